#include "storage/pager/page_buffer_pool.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <new>

#include "core/binary_io.hpp"
#include "storage/file/database_file_layout.hpp"

namespace graph::storage {

namespace {

namespace L = DatabaseFileLayout;

// Segment buffers and cached pages are carved from chunks of this size,
// aligned to the huge page size so the kernel can back them with huge pages:
// decoding a slot of a random cached page then costs no address-translation
// miss per 4 KiB.
constexpr size_t kHugePage = 2u << 20;
constexpr size_t kChunkBytes = 32u << 20;
constexpr size_t kSlotBytes = L::SEGMENT_SIZE;
// A cached page with the count block of its shared handle.
constexpr size_t kPageObjectBytes = PAGE_SIZE + 64;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer checks heap buffers only; keep page buffers there.
constexpr bool kUseChunks = false;
#else
constexpr bool kUseChunks = true;
#endif

struct Chunk {
    uint8_t* base = nullptr;
    std::vector<uint16_t> freeSlots;  // a stack of free slot numbers
};

// Fixed-size buffers from huge-page chunks. At most idleKept wholly free
// chunks stay mapped (memory the process has touched costs no page fault on
// the next read); the rest are returned.
class SegmentBufferArena {
public:
    // With returnFreed a freed buffer's memory goes back to the kernel at
    // once (slotBytes must then be whole memory pages).
    SegmentBufferArena(size_t slotBytes, size_t idleKept, bool returnFreed = false)
        : slotBytes_(slotBytes), slotsPerChunk_(kChunkBytes / slotBytes), idleKept_(idleKept), returnFreed_(returnFreed) {}

    void* allocate() {
        std::lock_guard lock(mutex_);
        // The first chunk with room: buffers crowd into the oldest chunks and
        // the newest ones empty out and can be returned.
        for (Chunk& chunk : chunks_) {
            if (!chunk.freeSlots.empty()) return take(chunk);
        }
        chunks_.push_back(mapChunk());
        ++idle_;
        return take(chunks_.back());
    }

    void release(void* memory) noexcept {
        auto* at = static_cast<uint8_t*>(memory);
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < chunks_.size(); ++i) {
            Chunk& chunk = chunks_[i];
            if (at < chunk.base || at >= chunk.base + kChunkBytes) continue;
            chunk.freeSlots.push_back(static_cast<uint16_t>((at - chunk.base) / slotBytes_));
            if (chunk.freeSlots.size() == slotsPerChunk_ && ++idle_ > idleKept_) {
                ::munmap(chunk.base, kChunkBytes);
                chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(i));
                --idle_;
            } else if (returnFreed_) {
                (void)::madvise(at, slotBytes_, MADV_DONTNEED);
            }
            return;
        }
    }

private:
    void* take(Chunk& chunk) {
        if (chunk.freeSlots.size() == slotsPerChunk_) --idle_;
        const uint16_t slot = chunk.freeSlots.back();
        chunk.freeSlots.pop_back();
        return chunk.base + static_cast<size_t>(slot) * slotBytes_;
    }

    Chunk mapChunk() const {
        // Over-allocated by one huge page, then trimmed to an aligned chunk.
        const size_t span = kChunkBytes + kHugePage;
        void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        const auto start = reinterpret_cast<uintptr_t>(mapped);
        const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
        if (aligned > start) ::munmap(mapped, aligned - start);
        const uintptr_t end = aligned + kChunkBytes;
        if (start + span > end) ::munmap(reinterpret_cast<void*>(end), start + span - end);
        Chunk chunk;
        chunk.base = reinterpret_cast<uint8_t*>(aligned);
        // Only a hint: without huge pages the chunk works the same.
        (void)::madvise(chunk.base, kChunkBytes, MADV_HUGEPAGE);
        chunk.freeSlots.reserve(slotsPerChunk_);
        for (size_t k = slotsPerChunk_; k-- > 0;) chunk.freeSlots.push_back(static_cast<uint16_t>(k));
        return chunk;
    }

    const size_t slotBytes_;
    const size_t slotsPerChunk_;
    const size_t idleKept_;
    const bool returnFreed_;
    std::mutex mutex_;  // guards chunks_ and idle_
    std::vector<Chunk> chunks_;
    size_t idle_ = 0;  // chunks with every slot free
};

SegmentBufferArena& arena() {
    static SegmentBufferArena* const instance = new SegmentBufferArena(kSlotBytes, 8);  // outlives every buffer
    return *instance;
}

// Cached segment images, each in whole memory pages: a cache at its budget
// turns images into single pages, and the memory an image leaves must not
// stay with the process beside them.
constexpr size_t kImageBytes = (L::SEGMENT_SIZE + 4095) / 4096 * 4096;

SegmentBufferArena& imageArena() {
    static SegmentBufferArena* const instance = new SegmentBufferArena(kImageBytes, 1, true);
    return *instance;
}

SegmentBufferArena& pageArena() {
    static SegmentBufferArena* const instance = new SegmentBufferArena(kPageObjectBytes, 2);
    return *instance;
}

// Puts a cached page and its count block into one buffer of the page arena.
template <class T>
struct PageObjectAllocator {
    using value_type = T;
    PageObjectAllocator() noexcept = default;
    template <class U>
    PageObjectAllocator(const PageObjectAllocator<U>&) noexcept {}
    // Chunk slots lie at multiples of kPageObjectBytes from a huge-page
    // boundary, so they keep the alignment of a page.
    static_assert(kPageObjectBytes % alignof(Page) == 0);
    T* allocate(size_t n) {
        const size_t bytes = n * sizeof(T);
        if (kUseChunks && bytes <= kPageObjectBytes) return static_cast<T*>(pageArena().allocate());
        return static_cast<T*>(::operator new(bytes, std::align_val_t(alignof(T))));
    }
    void deallocate(T* p, size_t n) noexcept {
        if (kUseChunks && n * sizeof(T) <= kPageObjectBytes) {
            pageArena().release(p);
        } else {
            ::operator delete(p, std::align_val_t(alignof(T)));
        }
    }
    friend bool operator==(const PageObjectAllocator&, const PageObjectAllocator&) noexcept { return true; }
};

std::shared_ptr<const Page> copyPage(const uint8_t* bytes) {
    return std::allocate_shared<Page>(PageObjectAllocator<Page>(), bytes);
}

constexpr std::align_val_t kBufferAlignment{alignof(Page)};

// Room for a whole segment image (SEGMENT_SIZE bytes), its pages' home.
std::shared_ptr<uint8_t> allocateImage() {
    auto* at = static_cast<uint8_t*>(kUseChunks ? imageArena().allocate() : ::operator new(kImageBytes, kBufferAlignment));
    return std::shared_ptr<uint8_t>(at, [](uint8_t* memory) {
        if (kUseChunks) {
            imageArena().release(memory);
        } else {
            ::operator delete(memory, kBufferAlignment);
        }
    });
}

std::shared_ptr<const uint8_t> copyImage(const uint8_t* from) {
    std::shared_ptr<uint8_t> image = allocateImage();
    std::memcpy(image.get(), from, L::SEGMENT_SIZE);
    return image;
}

// Points every page of segment into image.
void aliasPages(CachedSegment& segment, std::shared_ptr<const uint8_t> image) {
    static_assert(L::SEGMENT_HEADER_SIZE % alignof(Page) == 0 && kImageBytes % alignof(Page) == 0);
    const uint8_t* slots = image.get() + L::SEGMENT_HEADER_SIZE;
    for (uint32_t k = 0; k < PAGES_PER_SEGMENT; ++k)
        segment.pages[k] = std::shared_ptr<const Page>(image, reinterpret_cast<const Page*>(slots + uint64_t{k} * PAGE_SIZE));
    segment.image = std::move(image);
}

// Gives a segment pages of its own in place of those in its image, except
// the pages in drop, which it lets go.
void detachImage(CachedSegment& segment, uint64_t drop) {
    for (uint32_t k = 0; k < PAGES_PER_SEGMENT; ++k) {
        std::shared_ptr<const Page>& page = segment.pages[k];
        if ((drop & (uint64_t{1} << k)) != 0) {
            page.reset();
        } else if (page && segment.image) {
            page = copyPage(page->bytes);
        }
    }
    segment.image.reset();
    segment.mapped = false;
}

// Built non-const, so that the pool may change a segment nobody else holds.
std::shared_ptr<CachedSegment> makeSegment(uint64_t offset, int64_t startId) {
    auto segment = std::make_shared<CachedSegment>();
    segment->offset = offset;
    segment->startId = startId;
    return segment;
}

// No pages: a mapped segment's slots are read from its image alone.
std::shared_ptr<CachedSegment> makeMappedSegment(uint64_t offset, std::shared_ptr<const uint8_t> image) {
    std::shared_ptr<CachedSegment> segment = makeSegment(offset, utils::loadLE<int64_t>(reinterpret_cast<const char*>(image.get()) + 24));
    segment->image = std::move(image);
    segment->mapped = true;
    return segment;
}

uint32_t heldPages(const CachedSegment& segment) { return segment.pages.held(); }

}  // namespace

void* allocatePageBytes(size_t bytes) {
    if (kUseChunks && bytes == kSlotBytes) return arena().allocate();
    // Aligned like a page, so that a segment image can serve as its pages.
    return ::operator new(bytes, kBufferAlignment);
}

void freePageBytes(void* memory, size_t bytes) noexcept {
    if (memory == nullptr) return;
    if (kUseChunks && bytes == kSlotBytes) {
        arena().release(memory);
    } else {
        ::operator delete(memory, kBufferAlignment);
    }
}

uint8_t* SegmentPatch::slotForWrite(uint64_t i) {
    if (i >= uint64_t{PAGES_PER_SEGMENT} * PAGE_SLOTS || segment_->mapped) return nullptr;
    if (segment_->image) {
        // The image is this segment's alone when nothing but it and its own
        // pages hold it; else the patch writes into a copy of it.
        if (!imageCopied_ && (shared_ || segment_->image.use_count() != 1 + PAGES_PER_SEGMENT)) {
            aliasPages(*segment_, copyImage(segment_->image.get()));
        }
        imageCopied_ = true;
        // Built non-const by the pool.
        return const_cast<uint8_t*>(segment_->image.get()) + L::SEGMENT_HEADER_SIZE + i * (PAGE_SIZE / PAGE_SLOTS);
    }
    const auto k = static_cast<uint32_t>(i / PAGE_SLOTS);
    if (segment_->pages.get(k) == nullptr) return nullptr;
    std::shared_ptr<const Page>& page = segment_->pages[k];
    // A page this patch has not copied yet may be shared with a handle out
    // there (or with the segment's former image): write into a copy.
    if ((shared_ || page.use_count() > 1) && (copied_ & (uint64_t{1} << k)) == 0) page = copyPage(page->bytes);
    copied_ |= uint64_t{1} << k;
    // Built non-const by copyPage or the pool.
    return const_cast<Page*>(page.get())->bytes + (i % PAGE_SLOTS) * (PAGE_SIZE / PAGE_SLOTS);
}

PageBufferPool::PageBufferPool(uint64_t budgetBytes) : budget_(budgetBytes) {}

inline uint32_t PageBufferPool::slotOf(uint64_t offset) const {
    // Fibonacci hashing: segment offsets are evenly spaced, and the high
    // bits of the product spread them over the table.
    return static_cast<uint32_t>((offset * 0x9E3779B97F4A7C15ull) >> (64 - tableBits_));
}

inline uint32_t PageBufferPool::find(uint64_t offset) const {
    if (table_.empty()) return kNone;
    const uint32_t mask = static_cast<uint32_t>(table_.size() - 1);
    for (uint32_t at = slotOf(offset);; at = (at + 1) & mask) {
        const uint32_t e = table_[at];
        if (e == kNone || entries_[e].offset == offset) return e;
    }
}

void PageBufferPool::insertKey(uint64_t offset, uint32_t entry) {
    // At most half full, so a probe always meets an empty slot soon.
    if (2 * (count_ + 1) > table_.size()) {
        const size_t size = std::max<size_t>(16, 2 * table_.size());
        table_.assign(size, kNone);
        tableBits_ = static_cast<uint32_t>(std::countr_zero(size));
        for (uint32_t e = 0; e < entries_.size(); ++e) {
            if (entries_[e].segment) placeKey(entries_[e].offset, e);
        }
    }
    placeKey(offset, entry);
}

void PageBufferPool::placeKey(uint64_t offset, uint32_t entry) {
    const uint32_t mask = static_cast<uint32_t>(table_.size() - 1);
    uint32_t at = slotOf(offset);
    while (table_[at] != kNone) at = (at + 1) & mask;
    table_[at] = entry;
}

void PageBufferPool::eraseKey(uint64_t offset) {
    const uint32_t mask = static_cast<uint32_t>(table_.size() - 1);
    uint32_t at = slotOf(offset);
    while (entries_[table_[at]].offset != offset) at = (at + 1) & mask;
    // Backward shift: later keys of the probe run move into the hole when
    // their home slot does not lie between the hole and where they sit.
    for (uint32_t next = (at + 1) & mask;; next = (next + 1) & mask) {
        const uint32_t e = table_[next];
        if (e == kNone) break;
        const uint32_t home = slotOf(entries_[e].offset);
        if (((next - home) & mask) >= ((next - at) & mask)) {
            table_[at] = e;
            at = next;
        }
    }
    table_[at] = kNone;
}

uint32_t PageBufferPool::addEntry(uint64_t offset, std::shared_ptr<const CachedSegment> segment) {
    uint32_t e;
    if (!freeEntries_.empty()) {
        e = freeEntries_.back();
        freeEntries_.pop_back();
    } else {
        e = static_cast<uint32_t>(entries_.size());
        entries_.emplace_back();
    }
    entries_[e].offset = offset;
    pages_ += heldPages(*segment);
    insertKey(offset, e);  // before the segment is set: a rehash places the entries holding one
    entries_[e].segment = std::move(segment);
    ++count_;
    return e;
}

void PageBufferPool::removeEntry(uint32_t e, Released& released) {
    eraseKey(entries_[e].offset);
    pages_ -= heldPages(*entries_[e].segment);
    --count_;
    freeEntries_.push_back(e);
    released.push_back(std::move(entries_[e].segment));
}

CachedSegment& PageBufferPool::own(uint32_t e, Released& released) {
    std::shared_ptr<const CachedSegment>& slot = entries_[e].segment;
    if (slot.use_count() == 1) {
        // No holder can appear while the lock is held exclusively; the fence
        // orders this change after the reads of holders that just let go.
        std::atomic_thread_fence(std::memory_order_acquire);
        return const_cast<CachedSegment&>(*slot);  // built non-const by makeSegment
    }
    std::shared_ptr<CachedSegment> copy = makeSegment(slot->offset, slot->startId);
    copy->pages = slot->pages;
    copy->image = slot->image;
    copy->mapped = slot->mapped;
    copy->referenced.store(slot->referenced.load(std::memory_order_relaxed), std::memory_order_relaxed);
    released.push_back(std::move(slot));
    CachedSegment& changed = *copy;
    slot = std::move(copy);
    return changed;
}

uint64_t PageBufferPool::bytesUsed() const {
    std::shared_lock lock(mutex_);
    return pages_ * kPageCost + count_ * kSegmentCost;
}

void PageBufferPool::evict(Released& released) {
    // The hand visits each held page of an entry and then the entry itself:
    // a page (an entry) used since the hand last passed loses its bit and
    // stays, any other goes, until the pool is within its budget. Holders
    // may set bits meanwhile without the lock, so from the third turn on the
    // bits no longer save anything.
    const auto cost = [&](uint64_t pages) { return pages * kPageCost + count_ * kSegmentCost; };
    uint64_t visited = 0;
    while (cost(pages_) > budget_ && count_ > 0) {
        if (hand_ >= entries_.size()) {
            hand_ = 0;
            handPage_ = 0;
        }
        const uint32_t e = hand_;
        if (!entries_[e].segment) {
            ++hand_;
            handPage_ = 0;
            continue;
        }
        const bool spare = ++visited <= 2 * entries_.size();
        const CachedSegment& seen = *entries_[e].segment;
        uint64_t drop = 0;
        uint64_t dropped = 0;
        while (handPage_ < PAGES_PER_SEGMENT && cost(pages_ - dropped) > budget_) {
            const uint32_t k = handPage_++;
            if (!seen.pages[k]) continue;
            const uint64_t bit = uint64_t{1} << k;
            if (spare && (seen.referenced.load(std::memory_order_relaxed) & bit) != 0) {
                seen.referenced.fetch_and(~bit, std::memory_order_relaxed);
            } else {
                drop |= bit;
                ++dropped;
            }
        }
        if (drop != 0) {
            // A segment held as its image keeps the rest as pages of their
            // own: the image goes once no holder reads it.
            detachImage(own(e, released), drop);
            pages_ -= dropped;
        }
        if (handPage_ < PAGES_PER_SEGMENT) break;  // within the budget again
        const CachedSegment& now = *entries_[e].segment;
        const uint64_t bit = CachedSegment::kSegmentBit;
        if (heldPages(now) == 0 && (!spare || (now.referenced.load(std::memory_order_relaxed) & bit) == 0)) {
            removeEntry(e, released);
        } else {
            now.referenced.fetch_and(~bit, std::memory_order_relaxed);
        }
        ++hand_;
        handPage_ = 0;
    }
}

inline const std::shared_ptr<const CachedSegment>* PageBufferPool::lookUp(uint64_t offset, uint64_t slot) const {
    const uint32_t e = find(offset);
    if (e == kNone) {
        misses_.add();
        return nullptr;
    }
    const std::shared_ptr<const CachedSegment>& segment = entries_[e].segment;
    if (segment->slot(slot) != nullptr) {
        hits_.add();
        segment->touch(slot);
    } else {
        misses_.add();
        segment->referenced.fetch_or(CachedSegment::kSegmentBit, std::memory_order_relaxed);
    }
    return &segment;
}

std::shared_ptr<const CachedSegment> PageBufferPool::getSegment(uint64_t offset, uint64_t slot) const {
    std::shared_lock lock(mutex_);
    const std::shared_ptr<const CachedSegment>* segment = lookUp(offset, slot);
    return segment != nullptr ? *segment : nullptr;
}

SegmentReading PageBufferPool::readSegment(uint64_t offset, uint64_t slot) const {
    std::shared_lock lock(mutex_);
    const std::shared_ptr<const CachedSegment>* segment = lookUp(offset, slot);
    if (segment == nullptr) return {};
    return SegmentReading(lock.release(), segment->get());
}

std::shared_ptr<const CachedSegment> PageBufferPool::peekSegment(uint64_t offset) const {
    std::shared_lock lock(mutex_);
    const uint32_t e = find(offset);
    return e == kNone ? nullptr : entries_[e].segment;
}

std::shared_ptr<uint8_t> PageBufferPool::newImage() const { return allocateImage(); }

std::shared_ptr<const CachedSegment> PageBufferPool::uncachedSegment(uint64_t offset,
                                                                     std::shared_ptr<const PageBytes> image) {
    if (image->size() != L::SEGMENT_SIZE) return nullptr;
    std::shared_ptr<CachedSegment> segment = makeSegment(offset, utils::loadLE<int64_t>(reinterpret_cast<const char*>(image->data()) + 24));
    const uint8_t* bytes = image->data();
    aliasPages(*segment, std::shared_ptr<const uint8_t>(std::move(image), bytes));
    return segment;
}

void PageBufferPool::install(uint64_t offset, std::shared_ptr<CachedSegment> segment, uint64_t slot) {
    segment->touch(slot);
    Released released;  // freed after the lock is dropped
    std::unique_lock lock(mutex_);
    if (const uint32_t e = find(offset); e != kNone) removeEntry(e, released);
    addEntry(offset, std::move(segment));
    evict(released);
    lock.unlock();
}

void PageBufferPool::putImage(uint64_t offset, std::shared_ptr<const uint8_t> image, uint64_t slot) {
    if (budget_ == 0) return;
    std::shared_ptr<CachedSegment> segment = makeSegment(offset, utils::loadLE<int64_t>(reinterpret_cast<const char*>(image.get()) + 24));
    aliasPages(*segment, std::move(image));
    install(offset, std::move(segment), slot);
}

std::shared_ptr<const CachedSegment> PageBufferPool::mappedSegment(uint64_t offset,
                                                                   std::shared_ptr<const uint8_t> image) {
    return makeMappedSegment(offset, std::move(image));
}

void PageBufferPool::putMapped(uint64_t offset, std::shared_ptr<const uint8_t> image, uint64_t slot) {
    if (budget_ == 0) return;
    install(offset, makeMappedSegment(offset, std::move(image)), slot);
}

void PageBufferPool::putSegment(uint64_t offset, const uint8_t* image, uint64_t slot, bool whole) {
    if (budget_ == 0) return;
    // Built outside the lock; holders of the old image keep theirs. While
    // the segment fits, it keeps its image whole; a pool at its budget
    // holds it as single pages, the hand's to drop one by one, and a random
    // read's segment only as the page it needed: the rest of it would push
    // out pages more likely to be read again.
    std::shared_ptr<CachedSegment> segment = makeSegment(offset, utils::loadLE<int64_t>(reinterpret_cast<const char*>(image) + 24));
    if (roomForSegment()) {
        aliasPages(*segment, copyImage(image));
    } else {
        for (uint32_t k = 0; k < PAGES_PER_SEGMENT; ++k) {
            if (whole || k == slot / PAGE_SLOTS)
                segment->pages[k] = copyPage(image + L::SEGMENT_HEADER_SIZE + uint64_t{k} * PAGE_SIZE);
        }
    }
    install(offset, std::move(segment), slot);
}

bool PageBufferPool::putPage(uint64_t offset, int64_t startId, uint32_t k, const uint8_t* bytes) {
    if (budget_ == 0 || k >= PAGES_PER_SEGMENT) return false;
    std::shared_ptr<const Page> page = copyPage(bytes);
    Released released;
    std::unique_lock lock(mutex_);
    uint32_t e = find(offset);
    if (e == kNone) {
        e = addEntry(offset, makeSegment(offset, startId));
    } else if (entries_[e].segment->startId != startId) {
        return false;
    }
    CachedSegment& segment = own(e, released);
    detachImage(segment, 0);
    if (!segment.pages[k]) ++pages_;
    segment.pages[k] = std::move(page);
    segment.touch(uint64_t{k} * PAGE_SLOTS);
    evict(released);
    lock.unlock();
    return true;
}

bool PageBufferPool::patchSegment(uint64_t offset, const std::function<bool(SegmentPatch&)>& change) {
    Released released;
    std::unique_lock lock(mutex_);
    const uint32_t e = find(offset);
    if (e == kNone) return false;
    const bool shared = entries_[e].segment.use_count() > 1;
    CachedSegment& segment = own(e, released);
    SegmentPatch patch(&segment, shared);
    if (!change(patch)) removeEntry(e, released);
    lock.unlock();
    return true;
}

void PageBufferPool::invalidate(uint64_t offset) {
    Released released;
    std::unique_lock lock(mutex_);
    if (const uint32_t e = find(offset); e != kNone) removeEntry(e, released);
    lock.unlock();
}

void PageBufferPool::clear() {
    std::vector<Entry> released;
    std::unique_lock lock(mutex_);
    released.swap(entries_);
    table_.clear();
    freeEntries_.clear();
    count_ = 0;
    pages_ = 0;
    hand_ = 0;
    handPage_ = 0;
    lock.unlock();
}

bool PageBufferPool::roomForSegment() const {
    std::shared_lock lock(mutex_);
    return (pages_ + PAGES_PER_SEGMENT) * kPageCost + (count_ + 1) * kSegmentCost <= budget_;
}

uint64_t PageBufferPool::size() const {
    std::shared_lock lock(mutex_);
    return count_;
}

uint64_t PageBufferPool::pageCount() const {
    std::shared_lock lock(mutex_);
    return pages_;
}

} // namespace graph::storage
