#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <shared_mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace graph::storage {

// Memory for segment images. A buffer of exactly one segment comes from large
// chunks the kernel may back with huge pages, so that decoding a slot of a
// random cached segment costs no address-translation miss per 4 KiB; freed
// buffers go back to their chunk, which stays mapped for the next read while
// few chunks are idle. Other sizes come from the heap.
void* allocatePageBytes(size_t bytes);
void freePageBytes(void* memory, size_t bytes) noexcept;

// Elements are default-initialised: a buffer resized for a read is not
// zero-filled first, since the read overwrites it whole.
template <class T>
struct PageAllocator {
    using value_type = T;
    PageAllocator() noexcept = default;
    template <class U>
    PageAllocator(const PageAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(allocatePageBytes(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { freePageBytes(p, n * sizeof(T)); }
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    friend bool operator==(const PageAllocator&, const PageAllocator&) noexcept { return true; }
};

using PageBytes = std::vector<uint8_t, PageAllocator<uint8_t>>;

// One cached segment image: the bytes read from the file at offset.
struct Page {
    uint64_t offset = 0;
    PageBytes data;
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
    void putPage(uint64_t offset, PageBytes&& bytes);
    // Changes the cached page's bytes: in place when nobody but the pool
    // holds the page, else in a copy that replaces it (holders keep the
    // image they have). The pool is locked meanwhile, so change must not
    // call back into it. When change returns false the page is dropped;
    // false when none was cached.
    bool patchPage(uint64_t offset, const std::function<bool(PageBytes&)>& change);
    void invalidate(uint64_t offset);
    void clear();
    uint64_t size() const;

    uint64_t getCapacity() const { return capacity_; }

    // Lookups that found / did not find their page since construction or
    // the last resetCounters. A lookup racing with a reset may survive it.
    uint64_t getHits() const { return hits_.load(std::memory_order_relaxed); }
    uint64_t getMisses() const { return misses_.load(std::memory_order_relaxed); }
    void resetCounters() {
        hits_.store(0, std::memory_order_relaxed);
        misses_.store(0, std::memory_order_relaxed);
    }

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    // Entry numbers are 32-bit; no pool holds more pages than this.
    static constexpr uint64_t kMaxPages = 1ull << 31;

    // A cached page and its neighbours in recency order, kept in one flat
    // array so a hit touches a few cache lines rather than list and hash
    // nodes scattered over the heap.
    struct Entry {
        uint64_t offset = 0;
        uint32_t prev = kNone;  // the next more recently used
        uint32_t next = kNone;  // the next less recently used
        std::shared_ptr<const Page> page;
    };

    uint32_t slotOf(uint64_t offset) const;
    uint32_t find(uint64_t offset) const;  // the entry of offset, or kNone
    void insertKey(uint64_t offset, uint32_t entry);
    void placeKey(uint64_t offset, uint32_t entry);
    void eraseKey(uint64_t offset);
    void unlink(uint32_t entry) const;
    void pushFront(uint32_t entry) const;
    // Drops the entry and hands its page back, to be freed unlocked.
    std::shared_ptr<const Page> removeEntry(uint32_t entry);

    const uint64_t capacity_;
    // Guards everything below but the counters; taken exclusively by
    // lookups too, since a hit reorders the recency list.
    mutable std::shared_mutex mutex_;
    mutable std::vector<Entry> entries_;  // grows as pages come, up to capacity
    std::vector<uint32_t> freeEntries_;   // entries of dropped pages, for reuse
    // Open addressing with linear probing, at most half full: entry numbers
    // by offset, kNone for an empty slot. Its size is 1 << tableBits_.
    std::vector<uint32_t> table_;
    uint32_t tableBits_ = 0;
    mutable uint32_t head_ = kNone;  // most recently used
    mutable uint32_t tail_ = kNone;  // least recently used
    uint64_t count_ = 0;
    mutable std::atomic<uint64_t> hits_{0};
    mutable std::atomic<uint64_t> misses_{0};
};

} // namespace graph::storage
