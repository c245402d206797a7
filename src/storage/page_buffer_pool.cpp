#include "storage/page_buffer_pool.hpp"

#include <mutex>

namespace graph::storage {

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
    auto page = std::make_shared<const Page>(Page{offset, std::move(bytes)});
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
