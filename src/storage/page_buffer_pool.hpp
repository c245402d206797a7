#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <new>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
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
