#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace graph::query::execution {
class PhysicalOperator;
}
namespace graph::concurrent {
class ThreadPool;
}

namespace graph::query {

struct QueryContext;

// A physical tree ready to run: every operator already points at the
// tree's own context and at a thread pool, and the result columns are
// known, so a run only fills the context (parameters, mode, guard, depth)
// and opens the root. The context belongs to the tree and to the one run
// that holds it: runs of the same plan on other threads hold other trees.
struct PreparedTree {
    PreparedTree();
    ~PreparedTree();
    PreparedTree(const PreparedTree&) = delete;
    PreparedTree& operator=(const PreparedTree&) = delete;

    // Takes root over with a fresh context, points every operator at both
    // (pool may be null), and reads the columns. Null for a null root.
    static std::unique_ptr<PreparedTree> of(std::unique_ptr<execution::PhysicalOperator> root,
                                            concurrent::ThreadPool* pool);

    // Points every operator at pool, unless they point there already.
    void usePool(concurrent::ThreadPool* pool);

    std::unique_ptr<execution::PhysicalOperator> root;
    std::unique_ptr<QueryContext> context;
    std::vector<std::string> columns;  // the root's named output variables, in order
    concurrent::ThreadPool* threadPool = nullptr;
    uint64_t generation = 0;  // the environment's at the conversion, once kept
};

// Prepared trees of one cached read plan, kept between runs so that a
// repeated statement skips the conversion. A run takes an idle tree (or
// converts one), and gives it back after a clean end; close has freed the
// tree's run state by then and the run has emptied its context, so an idle
// tree holds no rows, no ids and no parameter values.
//
// A tree is held by one run at a time: take moves it out of its slot with
// one atomic exchange, and only giveBack puts it in a free slot again, so
// concurrent runs of one plan never share an operator or a context. Each
// thread starts at a slot of its own, so threads running one statement side
// by side share no lock or counter of the pool.
//
// A tree converted at another environment generation than the taker's is
// destroyed when taken, and one given back after its generation ended is
// destroyed at once. A retired pool (its plan left the cache, or the engine
// goes away) keeps nothing from then on, so no tree outlives the engine
// whose data it reads: a give-back that finds the pool retired after
// filling a slot empties that slot again.
class PhysicalTreePool {
public:
    using Tree = std::unique_ptr<PreparedTree>;

    // As many idle trees as reader threads commonly run one statement at once.
    static constexpr size_t MAX_IDLE_TREES = 16;

    PhysicalTreePool() = default;
    ~PhysicalTreePool();
    PhysicalTreePool(const PhysicalTreePool&) = delete;
    PhysicalTreePool& operator=(const PhysicalTreePool&) = delete;

    // An idle tree converted at generation, or null.
    Tree take(uint64_t generation);
    // Keeps tree, converted at built, while the environment is still at
    // built (current) and a slot is free; else it is destroyed.
    void giveBack(Tree tree, uint64_t built, uint64_t current);
    // Drops the idle trees and refuses every later give-back.
    void retire();

    // The trees idle now; exact only while no run takes or gives back.
    size_t idleCount() const;

    // Whether every operator of the tree starts afresh at each open, so
    // that a closed tree gives what a new conversion would.
    static bool restartable(const execution::PhysicalOperator& root);

private:
    // One cache line each: threads at neighbouring slots do not share one.
    struct alignas(64) Slot {
        std::atomic<PreparedTree*> idle{nullptr};
    };
    static size_t homeSlot();
    // Destroys what the slot held, if anything.
    static void empty(Slot& slot);

    Slot slots_[MAX_IDLE_TREES];
    std::atomic<bool> retired_{false};
};

}  // namespace graph::query
