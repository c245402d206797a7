#include "storage/page_buffer_pool.hpp"

#include <sys/mman.h>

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

std::shared_ptr<const Page> PageBufferPool::getPage(uint64_t offset) const {
    std::unique_lock lock(mutex_);
    auto it = pageMap_.find(offset);
    if (it == pageMap_.end()) {
        misses_.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    hits_.fetch_add(1, std::memory_order_relaxed);
    if (it->second != pages_.begin()) pages_.splice(pages_.begin(), pages_, it->second);
    return *it->second;
}

void PageBufferPool::putPage(uint64_t offset, PageBytes&& bytes) {
    if (capacity_ == 0) return;
    // Built outside the lock; holders of the old page keep their image.
    auto page = makePage(offset, std::move(bytes));
    std::shared_ptr<const Page> released;  // freed after the lock is dropped
    std::unique_lock lock(mutex_);
    auto it = pageMap_.find(offset);
    if (it != pageMap_.end()) {
        released = std::move(*it->second);
        *it->second = std::move(page);
        if (it->second != pages_.begin()) pages_.splice(pages_.begin(), pages_, it->second);
        return;
    }
    if (pages_.size() >= capacity_) {
        released = std::move(pages_.back());
        pageMap_.erase(released->offset);
        pages_.pop_back();
    }
    pages_.push_front(std::move(page));
    pageMap_[offset] = pages_.begin();
}

bool PageBufferPool::patchPage(uint64_t offset, const std::function<bool(PageBytes&)>& change) {
    std::shared_ptr<const Page> released;  // freed after the lock is dropped
    std::unique_lock lock(mutex_);
    auto it = pageMap_.find(offset);
    if (it == pageMap_.end()) return false;
    std::shared_ptr<const Page>& slot = *it->second;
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
    if (!kept) {
        released = std::move(slot);
        pages_.erase(it->second);
        pageMap_.erase(it);
    }
    return true;
}

void PageBufferPool::invalidate(uint64_t offset) {
    std::shared_ptr<const Page> released;
    std::unique_lock lock(mutex_);
    auto it = pageMap_.find(offset);
    if (it == pageMap_.end()) return;
    released = std::move(*it->second);
    pages_.erase(it->second);
    pageMap_.erase(it);
}

void PageBufferPool::clear() {
    PageList released;
    std::unique_lock lock(mutex_);
    released.swap(pages_);
    pageMap_.clear();
}

uint64_t PageBufferPool::size() const {
    std::shared_lock lock(mutex_);
    return pages_.size();
}

} // namespace graph::storage
