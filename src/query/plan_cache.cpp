#include "query/plan_cache.hpp"

#include "query/physical_tree_pool.hpp"

namespace graph::query::cache {

namespace {

// The cache's own entry: a clone of the given tree, held read-only from now on.
QueryPlan entryOf(const QueryPlan& plan) {
    QueryPlan copy;
    if (plan.root) copy.shared = plan.root->clone();
    else copy.shared = plan.shared;
    copy.mutatesData = plan.mutatesData;
    copy.mutatesSchema = plan.mutatesSchema;
    copy.cacheable = plan.cacheable;
    copy.optimized = plan.optimized;
    copy.trees = plan.trees;
    return copy;
}

// A hit shares the entry's tree; the flags and kept trees come along.
QueryPlan shareOf(const QueryPlan& entry) {
    QueryPlan copy;
    copy.shared = entry.shared;
    copy.mutatesData = entry.mutatesData;
    copy.mutatesSchema = entry.mutatesSchema;
    copy.cacheable = entry.cacheable;
    copy.optimized = entry.optimized;
    copy.trees = entry.trees;
    return copy;
}

void retireTrees(const QueryPlan& plan) {
    if (plan.trees) plan.trees->retire();
}

}  // namespace

PlanCache::PlanCache(size_t capacity) : capacity_(capacity) {}

PlanCache::~PlanCache() { clear(); }

std::optional<QueryPlan> PlanCache::get(const std::string& query) {
    std::lock_guard lock(mutex_);
    auto found = index_.find(query);
    if (found == index_.end()) {
        ++misses_;
        return std::nullopt;
    }
    ++hits_;
    entries_.splice(entries_.begin(), entries_, found->second);
    return shareOf(found->second->second);
}

void PlanCache::put(const std::string& query, const QueryPlan& plan) {
    if (!plan.tree() || capacity_ == 0) return;
    // The clone comes first, so a clone that throws leaves the cache as it was.
    std::lock_guard lock(mutex_);
    QueryPlan copy = entryOf(plan);
    auto found = index_.find(query);
    if (found != index_.end()) {
        if (found->second->second.trees != copy.trees) retireTrees(found->second->second);
        found->second->second = std::move(copy);
        entries_.splice(entries_.begin(), entries_, found->second);
        return;
    }
    if (entries_.size() >= capacity_) {
        index_.erase(entries_.back().first);
        retireTrees(entries_.back().second);
        entries_.pop_back();
    }
    entries_.emplace_front(query, std::move(copy));
    index_.emplace(query, entries_.begin());
}

void PlanCache::clear() {
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) retireTrees(entry.second);
    index_.clear();
    entries_.clear();
}

uint64_t PlanCache::getHits() const {
    std::lock_guard lock(mutex_);
    return hits_;
}

uint64_t PlanCache::getMisses() const {
    std::lock_guard lock(mutex_);
    return misses_;
}

size_t PlanCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace graph::query::cache
