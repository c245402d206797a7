#include "query/physical_tree_pool.hpp"

#include <utility>

#include "query/execution/physical_operator.hpp"

namespace graph::query {

PhysicalTreePool::~PhysicalTreePool() = default;

PhysicalTreePool::Tree PhysicalTreePool::take(uint64_t generation) {
    std::vector<Tree> stale;
    Tree tree;
    {
        std::lock_guard lock(mutex_);
        if (generation_ != generation) {
            stale.swap(idle_);
            generation_ = generation;
        } else if (!idle_.empty()) {
            tree = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    return tree;
}

void PhysicalTreePool::giveBack(Tree tree, uint64_t built, uint64_t current) {
    if (!tree || built != current) return;
    std::vector<Tree> stale;
    {
        std::lock_guard lock(mutex_);
        if (retired_) return;
        if (generation_ != built) {
            stale.swap(idle_);
            generation_ = built;
        }
        if (idle_.size() >= MAX_IDLE_TREES) return;
        idle_.push_back(std::move(tree));
    }
}

void PhysicalTreePool::retire() {
    std::vector<Tree> dropped;
    std::lock_guard lock(mutex_);
    retired_ = true;
    dropped.swap(idle_);
    // dropped is destroyed after the lock is released: declared first.
}

size_t PhysicalTreePool::idleCount() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

bool PhysicalTreePool::restartable(const execution::PhysicalOperator& root) {
    if (!root.restartable()) return false;
    for (const execution::PhysicalOperator* child : root.getChildren()) {
        if (child == nullptr || !restartable(*child)) return false;
    }
    return true;
}

}  // namespace graph::query
