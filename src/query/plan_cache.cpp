#include "query/plan_cache.hpp"

#include <array>
#include <iterator>
#include <utility>

#include "query/physical_tree_pool.hpp"

namespace graph::query::cache {

namespace {

// The entries this thread found before, of any cache. A pin is this thread's
// own hold on an entry: plans handed out from it share the pin's count, not
// the entry's, so threads running one text never write one count.
struct Pin {
    std::shared_ptr<PlanCache::Entry> entry;
};

struct FrontSlot {
    uint64_t cacheId = 0;
    const std::string* text = nullptr;  // the pinned entry's, while pin is set
    std::shared_ptr<Pin> pin;
};

// Few: a thread runs a handful of texts over and over, and a dead entry held
// here keeps its logical tree (not its physical trees) until it is noticed.
constexpr size_t FRONT_SLOTS = 8;

struct Front {
    std::array<FrontSlot, FRONT_SLOTS> slots;
    size_t next = 0;  // the slot to reuse when none is free
    size_t counter = 0;  // the hit counter this thread adds to
    bool counted = false;
};

thread_local Front front;

std::atomic<size_t> threadCount{0};

std::atomic<uint64_t> cacheIds{0};

// The hit counter this thread adds to, chosen on its first hit.
size_t counterOf(Front& mine, size_t counters) {
    if (!mine.counted) {
        mine.counter = threadCount.fetch_add(1, std::memory_order_relaxed) % counters;
        mine.counted = true;
    }
    return mine.counter;
}

// A plan with from's flags and kept trees and no tree of its own yet.
QueryPlan flagsOf(const QueryPlan& from) {
    QueryPlan copy;
    copy.mutatesData = from.mutatesData;
    copy.mutatesSchema = from.mutatesSchema;
    copy.cacheable = from.cacheable;
    copy.optimized = from.optimized;
    return copy;
}

// The cache's own entry: a clone of the given tree, held read-only from now on.
QueryPlan entryOf(const QueryPlan& plan) {
    QueryPlan copy = flagsOf(plan);
    copy.trees = plan.trees;
    if (plan.root) copy.shared = plan.root->clone();
    else copy.shared = plan.shared;
    return copy;
}

// A hit shares the entry's tree and kept trees through the thread's pin.
QueryPlan shareOf(const std::shared_ptr<Pin>& pin) {
    const QueryPlan& entry = pin->entry->plan;
    QueryPlan copy = flagsOf(entry);
    copy.shared = std::shared_ptr<const logical::LogicalOperator>(pin, entry.shared.get());
    if (entry.trees) copy.trees = std::shared_ptr<PhysicalTreePool>(pin, entry.trees.get());
    return copy;
}

}  // namespace

PlanCache::PlanCache(size_t capacity)
    : capacity_(capacity), id_(cacheIds.fetch_add(1, std::memory_order_relaxed) + 1) {}

PlanCache::~PlanCache() { clear(); }

std::optional<QueryPlan> PlanCache::get(const std::string& query) {
    Front& mine = front;
    for (FrontSlot& slot : mine.slots) {
        if (slot.cacheId != id_ || !slot.pin || *slot.text != query) continue;
        Entry& entry = *slot.pin->entry;
        if (entry.live.load(std::memory_order_acquire)) {
            // Written only when unset: a hot entry's line stays shared.
            if (!entry.referenced.load(std::memory_order_relaxed))
                entry.referenced.store(true, std::memory_order_relaxed);
            hits_[counterOf(mine, HIT_COUNTERS)].count.fetch_add(1, std::memory_order_relaxed);
            return shareOf(slot.pin);
        }
        slot.pin.reset();
        slot.text = nullptr;
        break;
    }

    std::shared_ptr<Entry> found;
    {
        std::lock_guard lock(mutex_);
        const auto at = index_.find(query);
        if (at == index_.end()) {
            misses_.fetch_add(1, std::memory_order_relaxed);
            return std::nullopt;
        }
        entries_.splice(entries_.begin(), entries_, at->second);
        found = *at->second;
        found->referenced.store(false, std::memory_order_relaxed);
    }
    hits_[counterOf(mine, HIT_COUNTERS)].count.fetch_add(1, std::memory_order_relaxed);

    // Dead entries leave the front here, off the hit path.
    FrontSlot* free = nullptr;
    for (FrontSlot& slot : mine.slots) {
        if (slot.pin && !slot.pin->entry->live.load(std::memory_order_acquire)) {
            slot.pin.reset();
            slot.text = nullptr;
        }
        if (!slot.pin && free == nullptr) free = &slot;
    }
    if (free == nullptr) {
        free = &mine.slots[mine.next];
        mine.next = (mine.next + 1) % FRONT_SLOTS;
    }
    free->cacheId = id_;
    free->text = &found->text;
    free->pin = std::make_shared<Pin>(Pin{std::move(found)});
    return shareOf(free->pin);
}

void PlanCache::drop(std::list<std::shared_ptr<Entry>>::iterator position) {
    Entry& entry = **position;
    entry.live.store(false, std::memory_order_release);
    if (entry.plan.trees) entry.plan.trees->retire();
    index_.erase(entry.text);
    entries_.erase(position);
}

void PlanCache::put(const std::string& query, const QueryPlan& plan) {
    if (!plan.tree() || capacity_ == 0) return;
    // The clone comes first, so a clone that throws leaves the cache as it was.
    auto entry = std::make_shared<Entry>();
    entry->text = query;
    entry->plan = entryOf(plan);

    std::lock_guard lock(mutex_);
    if (const auto found = index_.find(query); found != index_.end()) {
        // The kept trees go with the old tree unless the new plan brings them.
        Entry& old = **found->second;
        old.live.store(false, std::memory_order_release);
        if (old.plan.trees && old.plan.trees != entry->plan.trees) old.plan.trees->retire();
        const auto position = found->second;
        index_.erase(found);
        entries_.erase(position);
    }
    // A referenced tail goes round once more, at most one pass over the
    // list: hits on other threads may mark entries again meanwhile.
    size_t secondChances = entries_.size();
    while (entries_.size() >= capacity_) {
        const auto last = std::prev(entries_.end());
        if (secondChances > 0 && (*last)->referenced.exchange(false, std::memory_order_relaxed)) {
            --secondChances;
            entries_.splice(entries_.begin(), entries_, last);
            continue;
        }
        drop(last);
    }
    entries_.push_front(std::move(entry));
    index_.emplace(entries_.front()->text, entries_.begin());
}

void PlanCache::clear() {
    std::lock_guard lock(mutex_);
    while (!entries_.empty()) drop(entries_.begin());
}

uint64_t PlanCache::getHits() const {
    uint64_t total = 0;
    for (const HitCounter& counter : hits_) total += counter.count.load(std::memory_order_relaxed);
    return total;
}

uint64_t PlanCache::getMisses() const { return misses_.load(std::memory_order_relaxed); }

size_t PlanCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace graph::query::cache
