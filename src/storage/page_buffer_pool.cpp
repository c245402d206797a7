#include "storage/page_buffer_pool.hpp"

#include <mutex>

#include "storage/database_file_layout.hpp"

namespace graph::storage {

namespace {

// At most this many bytes of spare page buffers are kept.
constexpr uint64_t kMaxSpareBytes = 256ull << 20;

struct SparePages {
    std::mutex mutex;  // guards buffers and bytes
    std::vector<std::vector<uint8_t>> buffers;
    uint64_t bytes = 0;
};

SparePages& spares() {
    static SparePages* const instance = new SparePages;  // outlives every pool
    return *instance;
}

// A page whose buffer goes back to the spares when its last holder lets go.
std::shared_ptr<const Page> makePage(uint64_t offset, std::vector<uint8_t>&& bytes) {
    return std::shared_ptr<const Page>(new Page{offset, std::move(bytes)}, [](const Page* page) {
        PageBufferPool::returnSpareBuffer(std::move(const_cast<Page*>(page)->data));
        delete page;
    });
}

}  // namespace

std::vector<uint8_t> PageBufferPool::takeSpareBuffer() {
    SparePages& s = spares();
    std::lock_guard lock(s.mutex);
    if (s.buffers.empty()) return {};
    std::vector<uint8_t> buffer = std::move(s.buffers.back());
    s.buffers.pop_back();
    s.bytes -= buffer.capacity();
    return buffer;
}

void PageBufferPool::returnSpareBuffer(std::vector<uint8_t>&& buffer) {
    // Only whole segment buffers are worth keeping.
    if (buffer.capacity() < DatabaseFileLayout::SEGMENT_SIZE) return;
    std::vector<uint8_t> kept = std::move(buffer);
    SparePages& s = spares();
    std::lock_guard lock(s.mutex);
    if (s.bytes + kept.capacity() > kMaxSpareBytes) return;  // freed after the lock is dropped
    s.bytes += kept.capacity();
    s.buffers.push_back(std::move(kept));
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

void PageBufferPool::putPage(uint64_t offset, std::vector<uint8_t>&& bytes) {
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

bool PageBufferPool::patchPage(uint64_t offset, const std::function<bool(std::vector<uint8_t>&)>& change) {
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
        std::vector<uint8_t> copy = takeSpareBuffer();
        copy.assign(slot->data.begin(), slot->data.end());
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
