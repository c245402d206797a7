#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace graph::query::execution {
class PhysicalOperator;
}

namespace graph::query {

// Physical trees of one cached read plan, kept between runs so that a
// repeated statement skips the conversion. A run takes an idle tree (or
// converts one), and gives it back after a clean end; close has freed the
// tree's run state by then, so an idle tree holds no rows and no ids.
//
// Every idle tree was converted at the same environment generation; a take
// or give-back at another one drops them. A retired pool (its plan left
// the cache, or the engine goes away) keeps nothing from then on, so no
// tree outlives the engine whose data it reads.
//
// Every operation runs under mutex_; trees are destroyed outside it.
class PhysicalTreePool {
public:
    using Tree = std::unique_ptr<execution::PhysicalOperator>;

    static constexpr size_t MAX_IDLE_TREES = 4;

    PhysicalTreePool() = default;
    ~PhysicalTreePool();
    PhysicalTreePool(const PhysicalTreePool&) = delete;
    PhysicalTreePool& operator=(const PhysicalTreePool&) = delete;

    // An idle tree converted at generation, or null.
    Tree take(uint64_t generation);
    // Keeps tree, converted at built, while the environment is still at
    // built (current) and fewer than MAX_IDLE_TREES are idle; else it is
    // destroyed.
    void giveBack(Tree tree, uint64_t built, uint64_t current);
    // Drops the idle trees and refuses every later give-back.
    void retire();

    size_t idleCount() const;

    // Whether every operator of the tree starts afresh at each open, so
    // that a closed tree gives what a new conversion would.
    static bool restartable(const execution::PhysicalOperator& root);

private:
    mutable std::mutex mutex_;  // guards everything below
    std::vector<Tree> idle_;
    uint64_t generation_ = 0;  // of every idle tree
    bool retired_ = false;
};

}  // namespace graph::query
