/*
 * Binds physical operator trees to a context and thread pool once, then parks idle ones in an
 * array of atomic slots that threads search without a lock. Each slot holds a raw owning pointer:
 * an exchange takes it out for one thread alone, and a compare-exchange puts a tree in only where
 * the slot is null. The retired flag and the slots work as a pair, since retire sets the flag
 * before sweeping and giveBack reads it again after filling.
 */
#include "query/physical_tree_pool.hpp"

#include <utility>

#include "query/execution/physical_operator.hpp"
#include "query/query_context.hpp"
#include "query/query_engine.hpp"
#include "query/query_executor.hpp"

namespace graph::query {

// Constructor and destructor are defined here because the unique_ptr members need the complete
// operator and context types to delete them.
PreparedTree::PreparedTree() = default;
PreparedTree::~PreparedTree() = default;

std::unique_ptr<PreparedTree> PreparedTree::of(std::unique_ptr<execution::PhysicalOperator> root,
                                               concurrent::ThreadPool* pool) {
    if (!root) return nullptr;
    auto prepared = std::make_unique<PreparedTree>();
    prepared->context = std::make_unique<QueryContext>();
    QueryEngine::propagateQueryContext(root.get(), prepared->context.get());
    if (pool != nullptr) QueryEngine::propagateThreadPool(root.get(), pool);
    prepared->threadPool = pool;
    // The names are read while root is still held here, before it moves into the prepared tree;
    // anonymous variables get no column.
    for (std::string& name : root->getOutputVariables()) {
        if (!isAnonymousVariable(name)) prepared->columns.push_back(std::move(name));
    }
    prepared->root = std::move(root);
    return prepared;
}

void PreparedTree::usePool(concurrent::ThreadPool* pool) {
    if (pool == threadPool || !root) return;
    QueryEngine::propagateThreadPool(root.get(), pool);
    threadPool = pool;
}

PhysicalTreePool::~PhysicalTreePool() {
    for (Slot& slot : slots_) empty(slot);
}

size_t PhysicalTreePool::homeSlot() {
    static std::atomic<size_t> threads{0};
    // Drawn once per thread and shared by all pools. The 17th thread draws 16, and 16 % 16 puts it
    // at slot 0 along with the first.
    thread_local const size_t home = threads.fetch_add(1, std::memory_order_relaxed) % MAX_IDLE_TREES;
    return home;
}

void PhysicalTreePool::empty(Slot& slot) {
    // Of two threads emptying one slot, only one gets the pointer, so nothing is deleted twice;
    // deleting null does nothing.
    delete slot.idle.exchange(nullptr, std::memory_order_acq_rel);
}

PhysicalTreePool::Tree PhysicalTreePool::take(uint64_t generation) {
    const size_t home = homeSlot();
    for (size_t i = 0; i < MAX_IDLE_TREES; ++i) {
        Slot& slot = slots_[(home + i) % MAX_IDLE_TREES];
        // A look first: an empty slot costs no write to its line.
        if (slot.idle.load(std::memory_order_acquire) == nullptr) continue;
        // Another thread may empty the slot between the look and this exchange, so the result can
        // still be null.
        Tree tree(slot.idle.exchange(nullptr, std::memory_order_acq_rel));
        if (tree && tree->generation == generation) return tree;
        // Stale: destroyed here, and the search goes on.
    }
    return nullptr;
}

void PhysicalTreePool::giveBack(Tree tree, uint64_t built, uint64_t current) {
    // tree is held by value, so returning before the release below destroys it.
    if (!tree || built != current || retired_.load(std::memory_order_acquire)) return;
    tree->generation = built;
    const size_t home = homeSlot();
    for (size_t i = 0; i < MAX_IDLE_TREES; ++i) {
        Slot& slot = slots_[(home + i) % MAX_IDLE_TREES];
        PreparedTree* expected = nullptr;
        if (slot.idle.load(std::memory_order_relaxed) != nullptr) continue;
        // A thread that loses the race for this slot still owns its tree and tries the next one.
        if (!slot.idle.compare_exchange_strong(expected, tree.get(), std::memory_order_seq_cst)) continue;
        // The slot owns the tree from here on; without the release the local would delete it as
        // well.
        tree.release();
        // A retire that ran past this slot before the tree got there has
        // not seen it: it leaves again.
        if (retired_.load(std::memory_order_seq_cst)) empty(slot);
        return;
    }
    // Every slot is taken: the tree is destroyed.
}

void PhysicalTreePool::retire() {
    // The flag goes up before the sweep. In the other order, a give-back could read false and fill
    // a slot already swept.
    retired_.store(true, std::memory_order_seq_cst);
    for (Slot& slot : slots_) empty(slot);
}

size_t PhysicalTreePool::idleCount() const {
    size_t count = 0;
    for (const Slot& slot : slots_) count += slot.idle.load(std::memory_order_acquire) != nullptr ? 1 : 0;
    return count;
}

bool PhysicalTreePool::restartable(const execution::PhysicalOperator& root) {
    if (!root.restartable()) return false;
    // One operator that cannot restart, at any depth, or a null child rules out the whole tree.
    for (const execution::PhysicalOperator* child : root.getChildren()) {
        if (child == nullptr || !restartable(*child)) return false;
    }
    return true;
}

}  // namespace graph::query
