#include "query/physical_tree_pool.hpp"

#include <utility>

#include "query/execution/physical_operator.hpp"
#include "query/query_context.hpp"
#include "query/query_engine.hpp"
#include "query/query_executor.hpp"

namespace graph::query {

PreparedTree::PreparedTree() = default;
PreparedTree::~PreparedTree() = default;
PreparedTree::PreparedTree(PreparedTree&&) noexcept = default;
PreparedTree& PreparedTree::operator=(PreparedTree&&) noexcept = default;

PreparedTree PreparedTree::of(std::unique_ptr<execution::PhysicalOperator> root, concurrent::ThreadPool* pool) {
    PreparedTree prepared;
    if (!root) return prepared;
    prepared.context = std::make_unique<QueryContext>();
    QueryEngine::propagateQueryContext(root.get(), prepared.context.get());
    if (pool != nullptr) QueryEngine::propagateThreadPool(root.get(), pool);
    prepared.threadPool = pool;
    for (std::string& name : root->getOutputVariables()) {
        if (!isAnonymousVariable(name)) prepared.columns.push_back(std::move(name));
    }
    prepared.root = std::move(root);
    return prepared;
}

void PreparedTree::usePool(concurrent::ThreadPool* pool) {
    if (pool == threadPool || !root) return;
    QueryEngine::propagateThreadPool(root.get(), pool);
    threadPool = pool;
}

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
