#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/file/database_file_layout.hpp"
#include "util/scalable_shared_mutex.hpp"
#include "util/slot_counter.hpp"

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

// A cached segment is held as pages of PAGE_SLOTS slots each, page k
// holding slots k * PAGE_SLOTS onwards of the slot area: a record always
// lies within one page, so a random read needs one page, not the segment.
inline constexpr uint32_t PAGE_SLOTS = 16;
inline constexpr uint64_t PAGE_SIZE = 4096;  // PAGE_SLOTS slots of 256 bytes
inline constexpr uint32_t PAGES_PER_SEGMENT = 32;

// Aligned so that every slot starts on a cache line: a slot straddling one
// more line costs a miss more per decode.
struct alignas(64) Page {
    explicit Page(const uint8_t* from) { std::memcpy(bytes, from, PAGE_SIZE); }
    uint8_t bytes[PAGE_SIZE];
};

// The page pointers of one cached segment, the table of them allocated at
// the first page held: a segment read from the mapped file holds no page and
// costs no table. Copies copy the pointers (the pages stay shared); an
// absent page reads as null.
class SegmentPages {
public:
    using Pointer = std::shared_ptr<const Page>;
    static constexpr size_t kTableBytes = sizeof(std::array<Pointer, PAGES_PER_SEGMENT>);
    SegmentPages() = default;
    SegmentPages(const SegmentPages& other) : table_(other.table_ ? std::make_unique<Table>(*other.table_) : nullptr) {}
    SegmentPages& operator=(const SegmentPages& other) {
        if (this != &other) table_ = other.table_ ? std::make_unique<Table>(*other.table_) : nullptr;
        return *this;
    }
    SegmentPages(SegmentPages&&) noexcept = default;
    SegmentPages& operator=(SegmentPages&&) noexcept = default;

    [[gnu::always_inline]] const Page* get(uint32_t k) const { return table_ ? (*table_)[k].get() : nullptr; }
    const Pointer& operator[](uint32_t k) const { return table_ ? (*table_)[k] : none(); }
    // For a change: makes the table when there is none.
    Pointer& operator[](uint32_t k) {
        if (!table_) table_ = std::make_unique<Table>();
        return (*table_)[k];
    }
    uint32_t held() const {
        uint32_t n = 0;
        if (table_)
            for (const Pointer& page : *table_) n += page ? 1 : 0;
        return n;
    }

private:
    using Table = std::array<Pointer, PAGES_PER_SEGMENT>;
    static const Pointer& none() {
        static const Pointer empty;
        return empty;
    }
    std::unique_ptr<Table> table_;
};

// What the pool holds of one segment: the first id its header gave when the
// segment was read whole, and the pages read since. A handle is immutable
// once handed out (a change builds a new one sharing the untouched pages),
// so whoever holds it may keep decoding while the pool drops or replaces
// it.
struct CachedSegment {
    uint64_t offset = 0;
    int64_t startId = 0;
    SegmentPages pages;
    // Set while every page lies in the one image the segment was read into:
    // a walk through the segment then runs over contiguous memory, as the
    // hardware prefetcher likes it. The pages share its ownership; the pool
    // copies the pages it keeps out of it before it drops any.
    std::shared_ptr<const uint8_t> image;
    // The image is the file itself, mapped read-only (see FileMapping): it
    // costs the pool no pages, follows every write to the file, and is
    // never written through.
    bool mapped = false;
    // Reference bits for the clock: bit k for page k, kSegmentBit for the
    // segment itself. Set by readers through touch, cleared by the hand.
    mutable std::atomic<uint64_t> referenced{0};
    static constexpr uint64_t kSegmentBit = uint64_t{1} << PAGES_PER_SEGMENT;

    // The bytes of slot i (relative to startId), null when its page is not
    // held or i lies outside the segment.
    [[gnu::always_inline]] const uint8_t* slot(uint64_t i) const {
        if (i >= uint64_t{PAGES_PER_SEGMENT} * PAGE_SLOTS) return nullptr;
        // An image holds every page in a row: no page to look up.
        if (const uint8_t* whole = image.get()) return whole + DatabaseFileLayout::SEGMENT_HEADER_SIZE + i * (PAGE_SIZE / PAGE_SLOTS);
        const Page* page = pages.get(static_cast<uint32_t>(i / PAGE_SLOTS));
        return page != nullptr ? page->bytes + (i % PAGE_SLOTS) * (PAGE_SIZE / PAGE_SLOTS) : nullptr;
    }
    // Marks the page of slot i as used; a bit already set costs no write.
    [[gnu::always_inline]] void touch(uint64_t i) const {
        const uint64_t bit = kSegmentBit | (uint64_t{1} << ((i / PAGE_SLOTS) % PAGES_PER_SEGMENT));
        if ((referenced.load(std::memory_order_relaxed) & bit) != bit)
            referenced.fetch_or(bit, std::memory_order_relaxed);
    }
    bool whole() const { return pages.held() == PAGES_PER_SEGMENT; }
};

// Changes a cached segment's slots; handed to the change of patchSegment.
class SegmentPatch {
public:
    int64_t startId() const { return segment_->startId; }
    // The writable bytes of slot i, null when its page is not held or the
    // segment reads the mapped file (the file then holds what a later read
    // needs) or i lies outside.
    uint8_t* slotForWrite(uint64_t i);

private:
    friend class PageBufferPool;
    explicit SegmentPatch(CachedSegment* segment, bool shared) : segment_(segment), shared_(shared) {}
    CachedSegment* segment_;
    bool shared_;  // pages may be shared with handles out there: copy before writing
    uint64_t copied_ = 0;  // pages already copied for this patch
    bool imageCopied_ = false;  // the segment's image, copied for this patch
};

// A cached segment read in place: the pool's lock stays shared while the
// reading lives, so the segment neither changes nor goes and no handle is
// copied (a handle's count is a cache line that would move between the cores
// of concurrent readers on every read). Keep it short, on the thread that
// made it, and change nothing of the pool meanwhile.
class SegmentReading {
public:
    SegmentReading() = default;
    SegmentReading(SegmentReading&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), segment_(std::exchange(other.segment_, nullptr)) {}
    SegmentReading& operator=(SegmentReading&&) = delete;
    SegmentReading(const SegmentReading&) = delete;
    ~SegmentReading() {
        if (lock_ != nullptr) lock_->unlock_shared();
    }
    explicit operator bool() const { return segment_ != nullptr; }
    const CachedSegment& operator*() const { return *segment_; }
    const CachedSegment* operator->() const { return segment_; }

private:
    friend class PageBufferPool;
    SegmentReading(concurrent::ScalableSharedMutex* lock, const CachedSegment* segment)
        : lock_(lock), segment_(segment) {}
    concurrent::ScalableSharedMutex* lock_ = nullptr;
    const CachedSegment* segment_ = nullptr;
};

// A cache of segment pages within a byte budget, one directory entry per
// segment: a lookup finds every held page of a segment at once. A hit sets
// reference bits and takes the lock shared; eviction is a clock over the
// segments that drops the pages not used since the hand last passed, and
// a segment once none of its pages is held and it was not looked up since.
class PageBufferPool {
public:
    // What one held page costs against the budget, and one segment entry
    // (counted with a table of page pointers, which an entry without pages
    // does not hold: the budget fits as many entries as it always did).
    static constexpr uint64_t kPageCost = PAGE_SIZE + 64;
    static constexpr uint64_t kSegmentCost = sizeof(CachedSegment) + SegmentPages::kTableBytes + 64;

    // budgetBytes 0 turns the pool off.
    explicit PageBufferPool(uint64_t budgetBytes);

    // The segment's entry, null when none; counts a hit when the page of
    // slot i is held (and marks it used), else a miss.
    std::shared_ptr<const CachedSegment> getSegment(uint64_t offset, uint64_t slot) const;
    // The same, read in place (see SegmentReading); empty when none.
    SegmentReading readSegment(uint64_t offset, uint64_t slot) const;
    // The entry without counting or marking anything.
    std::shared_ptr<const CachedSegment> peekSegment(uint64_t offset) const;
    // Caches a whole segment image (header and slot area as read from the
    // file), replacing what was held of it; the page of slot marked used.
    // A pool at its budget keeps only the page of slot unless whole asks
    // for every page.
    void putSegment(uint64_t offset, const uint8_t* image, uint64_t slot, bool whole = true);
    // A buffer for a whole segment image that putImage can keep as it is,
    // so that a read into it needs no copy.
    std::shared_ptr<uint8_t> newImage() const;
    void putImage(uint64_t offset, std::shared_ptr<const uint8_t> image, uint64_t slot);
    // Caches a segment whose image is the mapped file (SEGMENT_SIZE bytes
    // from its header on, its slots checked against their crc): an entry
    // without pages, the segment's slots read where the file lies.
    void putMapped(uint64_t offset, std::shared_ptr<const uint8_t> image, uint64_t slot);
    // The same without a pool.
    static std::shared_ptr<const CachedSegment> mappedSegment(uint64_t offset, std::shared_ptr<const uint8_t> image);
    // A segment over a whole image (SEGMENT_SIZE bytes, as read) that no
    // pool holds.
    static std::shared_ptr<const CachedSegment> uncachedSegment(uint64_t offset, std::shared_ptr<const PageBytes> image);
    // Adds page k (PAGE_SIZE bytes) of the segment whose slots start at
    // startId, making its entry when there is none; false, and nothing
    // cached, when its entry describes another first id.
    bool putPage(uint64_t offset, int64_t startId, uint32_t k, const uint8_t* bytes);
    // Changes the held slots of a cached segment under the pool's lock (the
    // change must not call back into it); holders keep the pages they have.
    // When change returns false the segment is dropped; false when none was
    // cached.
    bool patchSegment(uint64_t offset, const std::function<bool(SegmentPatch&)>& change);
    void invalidate(uint64_t offset);
    void clear();
    uint64_t size() const;        // segments with an entry
    uint64_t pageCount() const;   // pages held
    uint64_t bytesUsed() const;   // against the budget

    uint64_t getCapacity() const { return budget_; }
    // Whether a whole segment more fits the budget without evicting.
    bool roomForSegment() const;

    // Lookups that found / did not find their page since construction or
    // the last resetCounters. A lookup racing with a reset may survive it.
    uint64_t getHits() const { return hits_.load(); }
    uint64_t getMisses() const { return misses_.load(); }
    void resetCounters() {
        hits_.reset();
        misses_.reset();
    }

private:
    static constexpr uint32_t kNone = UINT32_MAX;

    struct Entry {
        uint64_t offset = 0;
        std::shared_ptr<const CachedSegment> segment;  // null for a free entry
    };
    using Released = std::vector<std::shared_ptr<const CachedSegment>>;

    uint32_t slotOf(uint64_t offset) const;
    // Inlined into every read's lookup, which is taken per record read.
    [[gnu::always_inline]] uint32_t find(uint64_t offset) const;  // the entry of offset, or kNone
    // getSegment's lookup and counting, under the lock.
    [[gnu::always_inline]] const std::shared_ptr<const CachedSegment>* lookUp(uint64_t offset, uint64_t slot) const;
    void insertKey(uint64_t offset, uint32_t entry);
    void placeKey(uint64_t offset, uint32_t entry);
    void eraseKey(uint64_t offset);
    uint32_t addEntry(uint64_t offset, std::shared_ptr<const CachedSegment> segment);
    void removeEntry(uint32_t entry, Released& released);
    // The entry's segment, changeable: itself when nobody else holds it,
    // else a copy put in its place (the old one goes to released).
    CachedSegment& own(uint32_t entry, Released& released);
    void evict(Released& released);
    // Puts segment in offset's place, the page of slot marked used.
    void install(uint64_t offset, std::shared_ptr<CachedSegment> segment, uint64_t slot);

    const uint64_t budget_;
    // Guards everything below but the counters; shared for lookups.
    mutable concurrent::ScalableSharedMutex mutex_;
    std::vector<Entry> entries_;
    std::vector<uint32_t> freeEntries_;
    // Open addressing with linear probing, at most half full: entry numbers
    // by offset, kNone for an empty slot. Its size is 1 << tableBits_.
    std::vector<uint32_t> table_;
    uint32_t tableBits_ = 0;
    uint64_t count_ = 0;   // entries in use
    uint64_t pages_ = 0;   // pages held
    uint32_t hand_ = 0;      // the clock's entry
    uint32_t handPage_ = 0;  // its next page; PAGES_PER_SEGMENT for the entry itself
    mutable concurrent::SlotCounter hits_;
    mutable concurrent::SlotCounter misses_;
};

} // namespace graph::storage
