#include "storage/page_buffer_pool.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <mutex>
#include <new>

#include "storage/database_file_layout.hpp"

namespace graph::storage {

namespace {

namespace L = DatabaseFileLayout;

// Segment buffers are carved from chunks of this size, aligned to the huge
// page size so the kernel can back them with huge pages.
constexpr size_t kHugePage = 2u << 20;
constexpr size_t kChunkBytes = 32u << 20;
constexpr size_t kSlotBytes = L::SEGMENT_SIZE;
constexpr size_t kSlotsPerChunk = kChunkBytes / kSlotBytes;
// At most this many wholly free chunks stay mapped (memory the process has
// touched costs no page fault on the next read); the rest are returned.
constexpr size_t kIdleChunksKept = 8;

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

class SegmentBufferArena {
public:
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
            chunk.freeSlots.push_back(static_cast<uint16_t>((at - chunk.base) / kSlotBytes));
            if (chunk.freeSlots.size() == kSlotsPerChunk && ++idle_ > kIdleChunksKept) {
                ::munmap(chunk.base, kChunkBytes);
                chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(i));
                --idle_;
            }
            return;
        }
    }

private:
    void* take(Chunk& chunk) {
        if (chunk.freeSlots.size() == kSlotsPerChunk) --idle_;
        const uint16_t slot = chunk.freeSlots.back();
        chunk.freeSlots.pop_back();
        return chunk.base + static_cast<size_t>(slot) * kSlotBytes;
    }

    static Chunk mapChunk() {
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
        chunk.freeSlots.reserve(kSlotsPerChunk);
        for (size_t k = kSlotsPerChunk; k-- > 0;) chunk.freeSlots.push_back(static_cast<uint16_t>(k));
        return chunk;
    }

    std::mutex mutex_;  // guards chunks_ and idle_
    std::vector<Chunk> chunks_;
    size_t idle_ = 0;  // chunks with every slot free
};

SegmentBufferArena& arena() {
    static SegmentBufferArena* const instance = new SegmentBufferArena;  // outlives every buffer
    return *instance;
}

// Built non-const, so that patchPage may change a page nobody else holds.
std::shared_ptr<const Page> makePage(uint64_t offset, PageBytes&& bytes) {
    return std::make_shared<Page>(Page{offset, std::move(bytes)});
}

}  // namespace

void* allocatePageBytes(size_t bytes) {
    if (kUseChunks && bytes == kSlotBytes) return arena().allocate();
    return ::operator new(bytes);
}

void freePageBytes(void* memory, size_t bytes) noexcept {
    if (memory == nullptr) return;
    if (kUseChunks && bytes == kSlotBytes) {
        arena().release(memory);
    } else {
        ::operator delete(memory);
    }
}

PageBufferPool::PageBufferPool(uint64_t capacity) : capacity_(capacity) {}

uint32_t PageBufferPool::slotOf(uint64_t offset) const {
    // Fibonacci hashing: segment offsets are evenly spaced, and the high
    // bits of the product spread them over the table.
    return static_cast<uint32_t>((offset * 0x9E3779B97F4A7C15ull) >> (64 - tableBits_));
}

uint32_t PageBufferPool::find(uint64_t offset) const {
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
        for (uint32_t e = head_; e != kNone; e = entries_[e].next) placeKey(entries_[e].offset, e);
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

void PageBufferPool::unlink(uint32_t e) const {
    Entry& entry = entries_[e];
    if (entry.prev != kNone) entries_[entry.prev].next = entry.next; else head_ = entry.next;
    if (entry.next != kNone) entries_[entry.next].prev = entry.prev; else tail_ = entry.prev;
    entry.prev = entry.next = kNone;
}

void PageBufferPool::pushFront(uint32_t e) const {
    Entry& entry = entries_[e];
    entry.prev = kNone;
    entry.next = head_;
    if (head_ != kNone) entries_[head_].prev = e; else tail_ = e;
    head_ = e;
}

std::shared_ptr<const Page> PageBufferPool::removeEntry(uint32_t e) {
    eraseKey(entries_[e].offset);
    unlink(e);
    --count_;
    freeEntries_.push_back(e);
    return std::move(entries_[e].page);
}

std::shared_ptr<const Page> PageBufferPool::getPage(uint64_t offset) const {
    std::unique_lock lock(mutex_);
    const uint32_t e = find(offset);
    if (e == kNone) {
        misses_.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    hits_.fetch_add(1, std::memory_order_relaxed);
    if (e != head_) {
        unlink(e);
        pushFront(e);
    }
    return entries_[e].page;
}

void PageBufferPool::putPage(uint64_t offset, PageBytes&& bytes) {
    if (capacity_ == 0) return;
    // Built outside the lock; holders of the old page keep their image.
    auto page = makePage(offset, std::move(bytes));
    std::shared_ptr<const Page> released;  // freed after the lock is dropped
    std::unique_lock lock(mutex_);
    if (const uint32_t e = find(offset); e != kNone) {
        released = std::move(entries_[e].page);
        entries_[e].page = std::move(page);
        if (e != head_) {
            unlink(e);
            pushFront(e);
        }
        return;
    }
    if (count_ >= std::min<uint64_t>(capacity_, kMaxPages)) released = removeEntry(tail_);
    uint32_t e;
    if (!freeEntries_.empty()) {
        e = freeEntries_.back();
        freeEntries_.pop_back();
    } else {
        e = static_cast<uint32_t>(entries_.size());
        entries_.emplace_back();
    }
    entries_[e].offset = offset;
    entries_[e].page = std::move(page);
    insertKey(offset, e);
    ++count_;
    pushFront(e);
}

bool PageBufferPool::patchPage(uint64_t offset, const std::function<bool(PageBytes&)>& change) {
    std::shared_ptr<const Page> released;  // freed after the lock is dropped
    std::unique_lock lock(mutex_);
    const uint32_t e = find(offset);
    if (e == kNone) return false;
    std::shared_ptr<const Page>& slot = entries_[e].page;
    bool kept;
    if (slot.use_count() == 1) {
        // No holder can appear while the lock is held; the fence orders this
        // write after the reads of holders that just let go.
        std::atomic_thread_fence(std::memory_order_acquire);
        kept = change(const_cast<Page*>(slot.get())->data);  // built non-const by makePage
    } else {
        PageBytes copy(slot->data.begin(), slot->data.end());
        kept = change(copy);
        if (kept) {
            released = std::move(slot);
            slot = makePage(offset, std::move(copy));
        }
    }
    if (!kept) released = removeEntry(e);
    return true;
}

void PageBufferPool::invalidate(uint64_t offset) {
    std::shared_ptr<const Page> released;
    std::unique_lock lock(mutex_);
    if (const uint32_t e = find(offset); e != kNone) released = removeEntry(e);
}

void PageBufferPool::clear() {
    std::vector<Entry> released;
    std::unique_lock lock(mutex_);
    released.swap(entries_);
    table_.clear();
    freeEntries_.clear();
    head_ = tail_ = kNone;
    count_ = 0;
}

uint64_t PageBufferPool::size() const {
    std::shared_lock lock(mutex_);
    return count_;
}

} // namespace graph::storage
