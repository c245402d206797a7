#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "query/query_plan.hpp"

namespace graph::query::cache {

// The logical plans of recently run query texts, keyed by the exact text.
// The cache keeps its own clone of every plan put into it, never changed
// afterwards, and hands out plans sharing that read-only tree, so a hit
// copies no tree and no caller can change the entry; a plan's kept physical
// trees are shared, and retired when the entry leaves the cache (replaced,
// evicted, cleared, or the cache destroyed).
//
// Hits take no lock. Each thread keeps a few entries it found before, each
// with the entry's live flag, which put and clear drop under the mutex the
// moment the entry leaves; a hit is a look at that flag, and plans handed
// out from there share one count of the thread's own, so threads running
// the same text touch no common line. The first lookup of a text on a thread
// goes through the mutex.
//
// Eviction is least recently used, approximately: a hit taken without the
// lock does not reorder the list but marks the entry referenced, and an
// eviction gives a referenced entry at the tail one more round at the front
// (a second chance) instead of dropping it.
//
// Invariants: each text is once in entries_ and once in index_; never more
// than capacity entries; every stored plan has a tree; an entry is live
// exactly while it is in entries_. The counters only grow: clear drops
// entries, not counts.
class PlanCache {
public:
    explicit PlanCache(size_t capacity);
    ~PlanCache();
    PlanCache(const PlanCache&) = delete;
    PlanCache& operator=(const PlanCache&) = delete;

    // A hit counts and marks the entry recently used; a miss counts.
    std::optional<QueryPlan> get(const std::string& query);
    // Stores a copy, replacing an entry of the same text, evicting the least
    // recently used entry when full. A plan without a root is not stored.
    void put(const std::string& query, const QueryPlan& plan);
    void clear();

    uint64_t getHits() const;
    uint64_t getMisses() const;
    size_t size() const;
    size_t getCapacity() const { return capacity_; }

    // One stored plan; shared with the threads that found it.
    struct Entry {
        std::string text;
        QueryPlan plan;
        std::atomic<bool> live{true};         // dropped once it leaves entries_
        std::atomic<bool> referenced{false};  // hit since it last reached the front
    };

private:
    // Hits counted per thread slot, one cache line each.
    struct alignas(64) HitCounter {
        std::atomic<uint64_t> count{0};
    };
    static constexpr size_t HIT_COUNTERS = 16;

    // Takes the entry out of the list and the index; the caller holds mutex_.
    void drop(std::list<std::shared_ptr<Entry>>::iterator position);

    const size_t capacity_;
    const uint64_t id_;  // tells this cache's thread entries from any other's
    mutable std::mutex mutex_;  // guards entries_ and index_
    std::list<std::shared_ptr<Entry>> entries_;  // most recently used first
    // Keyed by views of the entries' own texts.
    std::unordered_map<std::string_view, std::list<std::shared_ptr<Entry>>::iterator> index_;
    std::atomic<uint64_t> misses_{0};
    HitCounter hits_[HIT_COUNTERS];
};

}  // namespace graph::query::cache
