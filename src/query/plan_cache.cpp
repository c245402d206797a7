#include "query/plan_cache.hpp"

#include "query/physical_tree_pool.hpp"

namespace graph::query::cache {

namespace {

// A plan with from's flags and kept trees and no tree of its own yet.
QueryPlan flagsOf(const QueryPlan& from) {
    QueryPlan copy;
    copy.mutatesData = from.mutatesData;
    copy.mutatesSchema = from.mutatesSchema;
    copy.cacheable = from.cacheable;
    copy.optimized = from.optimized;
    copy.trees = from.trees;
    return copy;
}

// The cache's own entry: a clone of the given tree, held read-only from now on.
QueryPlan entryOf(const QueryPlan& plan) {
    QueryPlan copy = flagsOf(plan);
    if (plan.root) copy.shared = plan.root->clone();
    else copy.shared = plan.shared;
    return copy;
}

// A hit shares the entry's tree.
QueryPlan shareOf(const QueryPlan& entry) {
    QueryPlan copy = flagsOf(entry);
    copy.shared = entry.shared;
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
