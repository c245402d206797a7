#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "query/query_plan.hpp"

namespace graph::query::cache {

// The logical plans of recently run query texts, keyed by the exact text,
// least recently used first out. The cache keeps its own clone of every plan
// put into it, never changed afterwards, and hands out plans sharing that
// read-only tree, so a hit copies no tree and no caller can change the
// entry; a plan's kept physical trees are shared, and retired when the entry
// leaves the cache (replaced, evicted, cleared, or the cache destroyed).
//
// Invariants: each text is once in entries_ and once in index_; never more
// than capacity entries; every stored plan has a tree. The counters only
// grow: clear drops entries, not counts.
//
// Every operation, clones included, runs under mutex_.
class PlanCache {
public:
    explicit PlanCache(size_t capacity);
    ~PlanCache();
    PlanCache(const PlanCache&) = delete;
    PlanCache& operator=(const PlanCache&) = delete;

    // A hit moves the entry to the front and counts; a miss counts.
    std::optional<QueryPlan> get(const std::string& query);
    // Stores a copy, replacing an entry of the same text, evicting the least
    // recently used entry when full. A plan without a root is not stored.
    void put(const std::string& query, const QueryPlan& plan);
    void clear();

    uint64_t getHits() const;
    uint64_t getMisses() const;
    size_t size() const;
    size_t getCapacity() const { return capacity_; }

private:
    using Entry = std::pair<std::string, QueryPlan>;

    const size_t capacity_;
    mutable std::mutex mutex_;  // guards everything below
    std::list<Entry> entries_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    uint64_t hits_ = 0;
    uint64_t misses_ = 0;
};

}  // namespace graph::query::cache
