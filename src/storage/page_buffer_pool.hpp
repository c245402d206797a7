#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace graph::storage {

// One cached segment image: the bytes read from the file at offset.
struct Page {
    uint64_t offset = 0;
    std::vector<uint8_t> data;
};

// A least-recently-used cache of whole segments keyed by file offset. Pages
// are handed out as shared handles to immutable images: a page evicted,
// replaced or invalidated by another thread stays readable for whoever still
// holds it, and is released when the last holder lets go.
class PageBufferPool {
public:
    // capacity 0 turns the pool off.
    explicit PageBufferPool(uint64_t capacity);

    // The cached page, now the most recently used; null on a miss.
    std::shared_ptr<const Page> getPage(uint64_t offset) const;
    // Caches the bytes (moved in, never copied) as the most recently used
    // page, replacing a page cached at the offset or evicting the least
    // recently used one when the pool is full.
    void putPage(uint64_t offset, std::vector<uint8_t>&& bytes);
    // Changes the cached page's bytes: in place when nobody but the pool
    // holds the page, else in a copy that replaces it (holders keep the
    // image they have). The pool is locked meanwhile, so change must not
    // call back into it. When change returns false the page is dropped;
    // false when none was cached.
    bool patchPage(uint64_t offset, const std::function<bool(std::vector<uint8_t>&)>& change);
    void invalidate(uint64_t offset);
    void clear();
    uint64_t size() const;

    uint64_t getCapacity() const { return capacity_; }

    // Buffers of released pages, kept for the next segment read: memory the
    // process has touched before costs a copy, fresh memory a page fault per
    // 4 KiB. Shared by every pool of the process and bounded in bytes.
    // takeSpareBuffer gives an empty vector when none is kept; a taken
    // buffer holds stale bytes of some earlier page.
    static std::vector<uint8_t> takeSpareBuffer();
    static void returnSpareBuffer(std::vector<uint8_t>&& buffer);
    // Lookups that found / did not find their page since construction or
    // the last resetCounters. A lookup racing with a reset may survive it.
    uint64_t getHits() const { return hits_.load(std::memory_order_relaxed); }
    uint64_t getMisses() const { return misses_.load(std::memory_order_relaxed); }
    void resetCounters() {
        hits_.store(0, std::memory_order_relaxed);
        misses_.store(0, std::memory_order_relaxed);
    }

private:
    using PageList = std::list<std::shared_ptr<const Page>>;

    const uint64_t capacity_;
    // Guards pages_ and pageMap_; taken exclusively by lookups too, since a
    // hit reorders the list.
    mutable std::shared_mutex mutex_;
    mutable PageList pages_;  // most recently used first
    std::unordered_map<uint64_t, PageList::iterator> pageMap_;
    mutable std::atomic<uint64_t> hits_{0};
    mutable std::atomic<uint64_t> misses_{0};
};

} // namespace graph::storage
