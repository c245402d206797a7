#include "storage/file/slot_area_precheck.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

#include "core/checksum.hpp"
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

// A save writing a segment while it is checked explains a mismatch; the
// check is tried again after it.
constexpr int kAttempts = 3;
constexpr auto kPause = std::chrono::milliseconds(1);

// Segments per claim: about 2 MiB, the span of one page table.
constexpr size_t kBatch = 16;
constexpr uint64_t kBatchSpan = kBatch * L::SEGMENT_SIZE;

// Segments per claim on the way up from a read: a few, so that the threads
// share the stretch just ahead of a scan instead of one of them holding it.
constexpr size_t kFollowBatch = 4;

// A read that checks a segment this little below where the threads already
// are on their way up (a scan they are ahead of) does not call them back.
constexpr uint64_t kFollowSlack = 4 * kBatchSpan;
// Calls that find nothing unchecked on the way up before the threads give
// up following (each looks at a bounded number of headers).
constexpr size_t kFollowCalls = 4;
// Segments taken on the way up from one read before the threads wait for
// the next: where the file is partly cached, touching a page can start the
// kernel's read-ahead of the stretch above, and a walk up without end would
// find that stretch cached next and so read on through the file.
constexpr size_t kFollowBudget = 64;

uint64_t pageSize() {
    static const uint64_t size = [] {
        const long got = ::sysconf(_SC_PAGESIZE);
        return got > 0 ? static_cast<uint64_t>(got) : uint64_t{4096};
    }();
    return size;
}

constexpr uint64_t kMinPage = 4096;
constexpr size_t kMaxPages = kBatchSpan / kMinPage + 2;

// Which pages of a range of the mapping the page cache holds. mincore
// answers for the file behind a mapping only to a process that may write
// the file, as an open database's owner may; to others it calls every page
// cached.
class Residency {
public:
    Residency(const uint8_t* bytes, uint64_t length) : page_(pageSize()) {
        begin_ = reinterpret_cast<uintptr_t>(bytes) / page_ * page_;
        const uintptr_t end = reinterpret_cast<uintptr_t>(bytes) + length;
        pages_ = (end - begin_ + page_ - 1) / page_;
        known_ = page_ >= kMinPage && pages_ <= resident_.size() &&
                 ::mincore(reinterpret_cast<void*>(begin_), end - begin_, resident_.data()) == 0;
    }
    // Whether every page of the bytes, which lie in the range, is cached.
    bool cached(const uint8_t* bytes, uint64_t length) const {
        if (!known_) return false;
        const size_t first = (reinterpret_cast<uintptr_t>(bytes) - begin_) / page_;
        const size_t last = (reinterpret_cast<uintptr_t>(bytes) + length - 1 - begin_) / page_;
        for (size_t k = first; k <= last; ++k) {
            if ((resident_[k] & 1) == 0) return false;
        }
        return true;
    }

private:
    uint64_t page_;
    uintptr_t begin_ = 0;
    size_t pages_ = 0;
    bool known_ = false;
    std::array<unsigned char, kMaxPages> resident_{};
};

// The page cache's count of a file's cached pages in a range, in one call
// that walks the cache's own entries: far cheaper than asking page by page
// (mincore) over a range the process has not mapped yet. Kernels before
// 6.5 lack the call, and older headers its number.
#ifdef SYS_cachestat
constexpr long kCachestat = SYS_cachestat;
#else
constexpr long kCachestat = 451;
#endif

struct CachestatRange {
    uint64_t off;
    uint64_t len;
};
struct Cachestat {
    uint64_t nrCache;
    uint64_t nrDirty;
    uint64_t nrWriteback;
    uint64_t nrEvicted;
    uint64_t nrRecentlyEvicted;
};

// Whether every page of the file's bytes [offset, offset + length) is
// cached; false also where the kernel cannot say.
bool allCached(int fd, uint64_t offset, uint64_t length) {
    static std::atomic<bool> unsupported{false};
    if (fd == -1 || length == 0 || unsupported.load(std::memory_order_relaxed)) return false;
    const uint64_t page = pageSize();
    const uint64_t begin = offset / page * page;
    const uint64_t end = (offset + length + page - 1) / page * page;
    CachestatRange range{begin, end - begin};
    Cachestat stat{};
    if (::syscall(kCachestat, fd, &range, &stat, 0) != 0) {
        if (errno == ENOSYS) unsupported.store(true, std::memory_order_relaxed);
        return false;
    }
    return stat.nrCache == (end - begin) / page;
}

}  // namespace

SlotAreaPrecheck::SlotAreaPrecheck(std::shared_ptr<SegmentTracker> tracker, FileView view, int fd)
    : tracker_(std::move(tracker)), view_(std::move(view)), fd_(fd) {}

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
    cursor_ = std::numeric_limits<uint64_t>::max();
    follow_.fill(0);
    followLeft_.fill(0);
    nextFollow_ = 0;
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
    // Work nobody waits for: a thread woken here (a lock it waited for)
    // must not take the processor from a statement; it runs on its turn.
    // Its share stays a full one, so no statement waits long for a lock it
    // holds. Where the policy is refused, the default one serves.
    const sched_param batch{};
    (void)::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &batch);
    try {
        std::array<SegmentTracker::PrecheckTarget, kBatch> targets{};
        while (const size_t count = claim(targets.data(), targets.size())) checkSegments(targets.data(), count);
    } catch (const std::exception& e) {
        // Left to the reads, which check every segment no thread has.
        log::Log::warn("Checking segment checksums ahead of need stopped: {}", e.what());
    }
    std::lock_guard lock(mutex_);
    --running_;
    changed_.notify_all();
}

size_t SlotAreaPrecheck::claim(SegmentTracker::PrecheckTarget* out, size_t max) {
    std::lock_guard lock(mutex_);
    while (!stopping_ && kind_ < kOrder.size()) {
        if (const size_t taken = claimFollowing_locked(out, max)) return taken;
        const size_t taken =
            tracker_->nextPrecheckTargets(static_cast<uint32_t>(kOrder[kind_]), cursor_, kBatchSpan, out, max);
        if (taken != 0) return taken;
        if (cursor_ == 0) {
            ++kind_;
            cursor_ = std::numeric_limits<uint64_t>::max();
        }
    }
    return 0;
}

size_t SlotAreaPrecheck::claimFollowing_locked(SegmentTracker::PrecheckTarget* out, size_t max) {
    for (uint32_t kind = 0; kind < kEntityTypeCount; ++kind) {
        const uint64_t demand = tracker_->takeCheckDemand(kind);
        if (demand == 0) continue;
        uint64_t& follow = follow_[kind];
        if (follow <= demand || follow - demand > kFollowSlack) follow = demand;
        followLeft_[kind] = kFollowBudget;
    }
    for (size_t n = 0; n < kEntityTypeCount; ++n) {
        const uint32_t kind = static_cast<uint32_t>((nextFollow_ + n) % kEntityTypeCount);
        uint64_t& follow = follow_[kind];
        for (size_t calls = 0; follow != 0; ++calls) {
            if (calls == kFollowCalls) {
                // Checked for a stretch up from there: the sweep does the rest.
                follow = 0;
                break;
            }
            const size_t taken = tracker_->nextPrecheckTargetsAbove(kind, follow, kFollowBatch * L::SEGMENT_SIZE, out,
                                                                    std::min({max, kFollowBatch, followLeft_[kind]}));
            if (follow == std::numeric_limits<uint64_t>::max()) follow = 0;
            followLeft_[kind] -= taken;
            if (followLeft_[kind] == 0) follow = 0;
            if (taken != 0) {
                nextFollow_ = kind + 1;
                // Handed on as the sweep's are, from the top down.
                std::reverse(out, out + taken);
                return taken;
            }
        }
    }
    return 0;
}

void SlotAreaPrecheck::checkSegments(const SegmentTracker::PrecheckTarget* targets, size_t count) {
    // Claimed from the top down.
    const uint64_t first = targets[count - 1].offset;
    const uint64_t length = targets[0].offset + L::SEGMENT_SIZE - first;
    const uint8_t* base = view_ ? view_(first, length) : nullptr;
    if (base == nullptr) {
        uncached_.fetch_add(count, std::memory_order_relaxed);
        return;
    }
    auto slotsOf = [&](uint64_t offset) { return base + (offset - first) + L::SEGMENT_HEADER_SIZE; };
    // The checksum faults the pages in, each under the mapping's own lock:
    // asking for them ahead (MADV_POPULATE_READ) saved no time and held the
    // whole address space's lock, which a statement's allocations then
    // waited for while the scheduler had put this thread aside.
    std::array<bool, kBatch> cached{};
    if (allCached(fd_, first, length)) {
        cached.fill(true);
    } else {
        const Residency residency(base, length);
        for (size_t i = 0; i < count; ++i) cached[i] = residency.cached(slotsOf(targets[i].offset), L::SLOT_AREA_SIZE);
    }
    // Lowest first, and each pass told at once (under the tracker's shared
    // lock): a scan coming up behind finds them checked.
    std::array<size_t, kBatch> mismatched{};
    size_t mismatches = 0;
    for (size_t i = count; i-- > 0 && !stopping_.load(std::memory_order_relaxed);) {
        if (!cached[i]) {
            uncached_.fetch_add(1, std::memory_order_relaxed);
        } else if (utils::calculateCrc(slotsOf(targets[i].offset), L::SLOT_AREA_SIZE) == targets[i].crc) {
            tracker_->notePrecheckPasses(&targets[i], 1);
            checked_.fetch_add(1, std::memory_order_relaxed);
        } else {
            mismatched[mismatches++] = i;
        }
    }
    for (size_t k = 0; k < mismatches; ++k) recheck(targets[mismatched[k]], slotsOf(targets[mismatched[k]].offset));
}

void SlotAreaPrecheck::recheck(const SegmentTracker::PrecheckTarget& target, const uint8_t* slotArea) {
    for (int attempt = 1; attempt < kAttempts; ++attempt) {
        if (!tracker_->precheckMismatchStands(target) || !pause()) return;
        if (utils::calculateCrc(slotArea, L::SLOT_AREA_SIZE) == target.crc) {
            tracker_->notePrecheckPasses(&target, 1);
            checked_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    if (!tracker_->precheckMismatchStands(target)) return;
    mismatched_.fetch_add(1, std::memory_order_relaxed);
    log::Log::warn("{} The first statement that reads it fails with this error.",
                   tracker_->describeChecksumMismatch(target.offset));
}

bool SlotAreaPrecheck::pause() {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, kPause, [this] { return stopping_.load(); });
}

}  // namespace graph::storage
