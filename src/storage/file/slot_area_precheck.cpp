#include "storage/file/slot_area_precheck.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

#include "core/entity_type.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/file/segment_tracker.hpp"
#include "util/logger.hpp"

namespace graph::storage {

namespace L = DatabaseFileLayout;

namespace {

// Statements reach nodes, edges, their properties and index pages first.
constexpr std::array<EntityType, kEntityTypeCount> kOrder = {EntityType::Node,  EntityType::Edge,
                                                             EntityType::Property, EntityType::Index,
                                                             EntityType::Blob,  EntityType::State};

// Cached headers looked at per claim: the walk holds the tracker's lock.
constexpr size_t kScanLimit = 256;

// A save writing a segment while it is checked explains a mismatch; the
// check is tried again after it.
constexpr int kAttempts = 3;
constexpr auto kPause = std::chrono::milliseconds(1);

uint64_t pageSize() {
    static const uint64_t size = [] {
        const long got = ::sysconf(_SC_PAGESIZE);
        return got > 0 ? static_cast<uint64_t>(got) : uint64_t{4096};
    }();
    return size;
}

constexpr uint64_t kMinPage = 4096;
constexpr size_t kMaxPages = L::SEGMENT_SIZE / kMinPage + 2;

// Whether every page of the bytes is in the page cache. mincore answers for
// the file behind a mapping only to a process that may write the file, as
// an open database's owner may; to others it calls every page cached.
bool inPageCache(const uint8_t* bytes, uint64_t length) {
    const uint64_t page = pageSize();
    if (page < kMinPage) return false;
    const auto begin = reinterpret_cast<uintptr_t>(bytes) / page * page;
    const auto end = reinterpret_cast<uintptr_t>(bytes) + length;
    const size_t pages = (end - begin + page - 1) / page;
    std::array<unsigned char, kMaxPages> resident{};
    if (pages > resident.size()) return false;
    if (::mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()) != 0) return false;
    return std::all_of(resident.begin(), resident.begin() + static_cast<ptrdiff_t>(pages),
                       [](unsigned char r) { return (r & 1) != 0; });
}

// Maps cached pages in one call, where the checksum would fault them in one
// by one. Only a hint: the check reads the bytes either way.
void mapCachedPages(const uint8_t* bytes, uint64_t length) {
#ifdef MADV_POPULATE_READ
    static std::atomic<bool> unsupported{false};
    if (unsupported.load(std::memory_order_relaxed)) return;
    const uint64_t page = pageSize();
    const auto begin = reinterpret_cast<uintptr_t>(bytes) / page * page;
    const auto end = reinterpret_cast<uintptr_t>(bytes) + length;
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ) != 0 && errno == EINVAL) {
        unsupported.store(true, std::memory_order_relaxed);
    }
#else
    (void)bytes;
    (void)length;
#endif
}

}  // namespace

SlotAreaPrecheck::SlotAreaPrecheck(std::shared_ptr<SegmentTracker> tracker, FileView view)
    : tracker_(std::move(tracker)), view_(std::move(view)) {}

SlotAreaPrecheck::~SlotAreaPrecheck() { stop(); }

size_t SlotAreaPrecheck::threadsFor(size_t wanted) {
    const size_t hardware = std::max<size_t>(std::thread::hardware_concurrency(), 1);
    return std::min(wanted, hardware);
}

void SlotAreaPrecheck::start(size_t threads) {
    std::lock_guard control(controlMutex_);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();

    const size_t count = threadsFor(threads);
    std::lock_guard lock(mutex_);
    stopping_ = false;
    kind_ = 0;
    cursor_ = 0;
    running_ = 0;
    checked_.store(0);
    uncached_.store(0);
    mismatched_.store(0);
    for (size_t t = 0; t < count; ++t) {
        try {
            workers_.emplace_back([this] { run(); });
        } catch (const std::system_error& e) {
            // The reads check what no thread does.
            log::Log::warn("Cannot start a thread to check segment checksums ahead of need: {}", e.what());
            break;
        }
        ++running_;
    }
}

void SlotAreaPrecheck::stop() {
    std::lock_guard control(controlMutex_);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
}

void SlotAreaPrecheck::waitUntilDone() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return running_ == 0; });
}

SlotAreaPrecheck::Counts SlotAreaPrecheck::counts() const {
    return Counts{checked_.load(), uncached_.load(), mismatched_.load()};
}

void SlotAreaPrecheck::run() {
    (void)::pthread_setname_np(::pthread_self(), "qav-precheck");
    try {
        while (const uint64_t offset = claim()) checkSegment(offset);
    } catch (const std::exception& e) {
        // Left to the reads, which check every segment no thread has.
        log::Log::warn("Checking segment checksums ahead of need stopped: {}", e.what());
    }
    std::lock_guard lock(mutex_);
    --running_;
    changed_.notify_all();
}

uint64_t SlotAreaPrecheck::claim() {
    std::lock_guard lock(mutex_);
    while (!stopping_ && kind_ < kOrder.size()) {
        const uint64_t found = tracker_->nextUncheckedSegment(static_cast<uint32_t>(kOrder[kind_]), cursor_, kScanLimit);
        if (found != 0) return found;
        if (cursor_ == std::numeric_limits<uint64_t>::max()) {
            ++kind_;
            cursor_ = 0;
        }
    }
    return 0;
}

void SlotAreaPrecheck::checkSegment(uint64_t offset) {
    const uint8_t* bytes = view_ ? view_(offset, L::SEGMENT_SIZE) : nullptr;
    if (bytes == nullptr || !inPageCache(bytes + L::SEGMENT_HEADER_SIZE, L::SLOT_AREA_SIZE)) {
        uncached_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    mapCachedPages(bytes + L::SEGMENT_HEADER_SIZE, L::SLOT_AREA_SIZE);
    for (int attempt = 1;; ++attempt) {
        switch (tracker_->precheckSlotArea(offset, bytes + L::SEGMENT_HEADER_SIZE)) {
            case SegmentTracker::Precheck::Passed:
                checked_.fetch_add(1, std::memory_order_relaxed);
                return;
            case SegmentTracker::Precheck::Left:
                return;
            case SegmentTracker::Precheck::Mismatch:
                break;
        }
        if (attempt == kAttempts) break;
        if (!pause()) return;
    }
    mismatched_.fetch_add(1, std::memory_order_relaxed);
    log::Log::warn("{} The first statement that reads it fails with this error.",
                   tracker_->describeChecksumMismatch(offset));
}

bool SlotAreaPrecheck::pause() {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, kPause, [this] { return stopping_; });
}

}  // namespace graph::storage
