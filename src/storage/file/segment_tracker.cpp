#include "storage/file/segment_tracker.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <iostream>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_set>

#include "core/binary_io.hpp"
#include "core/checksum.hpp"
#include "core/entity_type.hpp"
#include "storage/file/file_header.hpp"
#include "storage/file/segment_index_manager.hpp"
#include "storage/file/storage_io.hpp"
#include "util/logger.hpp"

namespace graph::storage {

namespace L = DatabaseFileLayout;

namespace {

using ExclusiveLock = std::unique_lock<concurrent::ScalableSharedMutex>;
using SharedLock = std::shared_lock<concurrent::ScalableSharedMutex>;

std::string str(uint64_t v) { return std::to_string(v); }

// The type mismatch of a chain walk is reported on standard error as is.
void warn(const std::string& line) {
    std::cerr << line << std::endl;
}

// The id range a header claims must be addressable and its counters must fit
// its bitmap; anything else can only come from a damaged file.
bool headerLooksSound(const SegmentHeader& h) {
    return h.capacity <= L::SLOTS_PER_SEGMENT && h.usedSlots <= h.capacity && h.bitmapSize <= L::BITMAP_BYTES &&
           h.startId >= 0 && h.startId <= std::numeric_limits<int64_t>::max() - int64_t{L::SLOTS_PER_SEGMENT};
}

// startId <= id < startId + span, without overflowing.
bool idInSpan(int64_t startId, uint64_t span, int64_t id) {
    if (id < startId) return false;
    return static_cast<uint64_t>(id) - static_cast<uint64_t>(startId) < span;
}

void checkType(uint32_t type) {
    if (type >= kEntityTypeCount) throw std::invalid_argument("Invalid segment type");
}

void checkIndex(uint32_t index) {
    if (index >= L::SLOTS_PER_SEGMENT) {
        throw std::invalid_argument("Slot index " + std::to_string(index) + " is outside the segment bitmap");
    }
}

double freeFraction(const SegmentHeader& h) {
    if (h.capacity == 0) return 0.0;
    const double cap = h.capacity;
    if (h.inactiveCount < h.usedSlots) {
        return (cap - static_cast<double>(h.usedSlots) + static_cast<double>(h.inactiveCount)) / cap;
    }
    return 1.0;
}

}  // namespace

SlotAreaCrc describeSlotArea(const char* slotArea) {
    SlotAreaCrc d;
    d.crc = utils::calculateCrc(slotArea, L::SLOT_AREA_SIZE);
    uint64_t end = L::SLOT_AREA_SIZE;
    while (end > 0 && slotArea[end - 1] == 0) --end;
    d.zeroFrom = static_cast<uint32_t>((end + L::SLOT_SIZE - 1) / L::SLOT_SIZE);
    return d;
}

SegmentTracker::SegmentTracker(std::shared_ptr<StorageIO> storageIO, const FileHeader& header)
    : storageIO_(std::move(storageIO)) {
    initialize(header);
}

SegmentTracker::~SegmentTracker() = default;

void SegmentTracker::initialize(const FileHeader& header) {
    ExclusiveLock lock(mutex_);
    initializeRegistry();
    for (size_t t = 0; t < kEntityTypeCount; ++t) {
        typeRegistry_[static_cast<EntityType>(t)].headOffset = header.chainHeads[t];
    }
    segmentHeaders_.clear();
    crcListValid_ = false;
    freeSegments_.clear();
    dirtySegments_.clear();
    // A reloaded header has not been checked against its slots yet.
    validatedSegments_.clearAll();
    exemptSegments_.clear();
    knownSlotCrcs_.clear();
    staleCrcs_.clear();
    for (std::atomic<uint64_t>& damage : chainDamage_) damage.store(0);
    for (std::atomic<uint64_t>& damage : idDamage_) damage.store(0);
    loadSegments();
}

void SegmentTracker::initializeRegistry() {
    typeRegistry_.clear();
    for (size_t t = 0; t < kEntityTypeCount; ++t) typeRegistry_[static_cast<EntityType>(t)] = TypeInfo{};
}

void SegmentTracker::loadSegments() {
    bool anyChain = false;
    for (const auto& [type, info] : typeRegistry_) anyChain = anyChain || info.headOffset != 0;
    if (anyChain) prefetchChainHeaders();
    for (auto& [type, info] : typeRegistry_) loadSegmentChain(info.headOffset, static_cast<uint32_t>(type));
    // Room for a bit per segment loaded, so that checks find it.
    if (!segmentHeaders_.empty()) validatedSegments_.reserve(segmentHeaders_.rbegin()->first);
    // Only the walks above use it.
    std::vector<char>().swap(prefetched_);
    std::vector<uint16_t>().swap(prefetchedGot_);
}

void SegmentTracker::prefetchChainHeaders() {
    // Small files are walked with a read per segment as they come, and so
    // are files so large that the bytes read ahead would take hundreds of
    // megabytes; a thread takes at least kSegmentsPerThread segments.
    constexpr uint64_t kMinSegments = 16;
    constexpr uint64_t kMaxSegments = uint64_t{1} << 21;
    constexpr uint64_t kSegmentsPerThread = 256;
    // Each read waits on memory more than it works: at 1.9 GB (14,000
    // segments) eight threads took 6 ms where four took 10 and one 18.
    constexpr uint64_t kMaxThreads = 8;
    const uint64_t hardware = std::max<uint64_t>(std::thread::hardware_concurrency(), 1);
    prefetched_.clear();
    prefetchedGot_.clear();
    const int fd = storageIO_->getReadFd();
    struct stat st {};
    if (fd == -1 || ::fstat(fd, &st) != 0 || st.st_size <= static_cast<off_t>(L::FILE_HEADER_SIZE)) return;
    const uint64_t count = (static_cast<uint64_t>(st.st_size) - L::FILE_HEADER_SIZE) / L::SEGMENT_SIZE;
    if (count < kMinSegments || count > kMaxSegments) return;
    prefetched_.assign(count * kPrefetchBytes, 0);
    prefetchedGot_.assign(count, kNotPrefetched);
    // The chains link segments anywhere in the file, one read per header:
    // the reads go ahead in file order on a few threads (a disk serves them
    // side by side), and the walks then take the bytes from memory.
    auto readRange = [this](uint64_t first, uint64_t end) {
        char buf[L::SEGMENT_HEADER_SIZE + L::SLOT_SIZE];
        for (uint64_t k = first; k < end; ++k) {
            size_t got = 0;
            try {
                got = storageIO_->readAt(L::FILE_HEADER_SIZE + k * L::SEGMENT_SIZE, buf, sizeof buf);
            } catch (...) {
                continue;  // the walk reads it again and reports the failure
            }
            std::memcpy(prefetched_.data() + k * kPrefetchBytes, buf, std::min<size_t>(got, kPrefetchBytes));
            prefetchedGot_[k] = static_cast<uint16_t>(got);
        }
    };
    const size_t threads = std::clamp<uint64_t>(count / kSegmentsPerThread, 1, std::min(kMaxThreads, hardware));
    std::vector<std::thread> workers;
    try {
        for (size_t t = 1; t < threads; ++t) {
            workers.emplace_back(readRange, count * t / threads, count * (t + 1) / threads);
        }
    } catch (const std::system_error&) {
        // No thread to be had: what is not read ahead is read by the walk.
    }
    readRange(0, count / threads);
    for (std::thread& worker : workers) worker.join();
}

size_t SegmentTracker::readChainHeader(uint64_t offset, char* buf, size_t size) const {
    const uint64_t k = (offset - L::FILE_HEADER_SIZE) / L::SEGMENT_SIZE;
    if (k < prefetchedGot_.size() && prefetchedGot_[k] != kNotPrefetched) {
        const size_t got = std::min<size_t>(prefetchedGot_[k], size);
        std::memset(buf, 0, size);
        std::memcpy(buf, prefetched_.data() + k * kPrefetchBytes, std::min<size_t>(got, kPrefetchBytes));
        return got;
    }
    return storageIO_->readAt(offset, buf, size);
}

void SegmentTracker::loadSegmentChain(uint64_t headOffset, uint32_t type) {
    if (headOffset == 0) return;
    uint64_t current = headOffset;
    uint64_t lastGood = 0;
    // Every link is checked against the layout and against the segments
    // already seen, so a damaged chain cannot make this walk endless. A
    // segment is marked once its header was read, so its place lies in the
    // file and the marks stay as small as the file's segment count.
    std::vector<bool> visited;
    auto damaged = [&](const std::string& line) {
        log::Log::warn("{}", line);
        chainDamage_[type].store(current);
    };
    while (true) {
        if (!L::isSegmentBoundary(current)) {
            damaged("Invalid segment offset " + str(current) + " in chain of type " + str(type));
            break;
        }
        // The header and its first slot in one read: every record starts
        // with its own id, which must be the header's first id.
        char buf[L::SEGMENT_HEADER_SIZE + L::SLOT_SIZE] = {};
        const size_t got = readChainHeader(current, buf, sizeof buf);
        if (got < L::SEGMENT_HEADER_SIZE) {
            damaged("Segment chain cut by a short read at " + str(current));
            break;
        }
        const uint64_t ordinal = (current - L::FILE_HEADER_SIZE) / L::SEGMENT_SIZE;
        if (ordinal >= visited.size()) visited.resize(std::max<uint64_t>(ordinal + 1, visited.size() * 2));
        if (visited[ordinal]) {
            damaged("Segment chain loop detected at " + str(current));
            break;
        }
        visited[ordinal] = true;
        SegmentHeader h = SegmentHeader::readFrom(buf);
        if (h.dataType != type) {
            warn("Warning: Segment type mismatch at " + str(current));
            chainDamage_[type].store(current);
            break;
        }
        if (!headerLooksSound(h)) {
            damaged("Corrupt segment header at " + str(current));
            break;
        }
        h.segmentOffset = current;
        if (idDamage_[type].load() == 0) {
            std::string reason;
            const int64_t firstRecordId =
                got == sizeof buf ? utils::loadLE<int64_t>(buf + L::SEGMENT_HEADER_SIZE) : int64_t{0};
            // 0: a slot never written, which proves nothing.
            if (h.usedSlots > 0 && firstRecordId != 0 && firstRecordId != h.startId) {
                log::Log::warn("Segment at {} claims first id {} but its first slot holds id {}", current, h.startId,
                               firstRecordId);
                reason = "the first slot of this " + std::string(entityKindName(type)) + " segment holds id " +
                         std::to_string(firstRecordId) + ", not the first id in its header.";
            }
            // No write marks a slot live before the used range covers it:
            // a live bit past it means the count of used slots was damaged,
            // and the ids of the slots past it would read as missing.
            for (uint32_t slot = h.usedSlots; reason.empty() && slot < L::SLOTS_PER_SEGMENT; ++slot) {
                if (!h.getBit(slot)) continue;
                log::Log::warn("Segment at {} counts {} used slots but marks slot {} live", current, h.usedSlots, slot);
                reason = "the activity bitmap of this " + std::string(entityKindName(type)) + " segment marks slot " +
                         std::to_string(slot) + " live, past the " + std::to_string(h.usedSlots) +
                         " slots its header counts as used.";
            }
            if (!reason.empty()) {
                idDamageReason_[type] = std::move(reason);
                idDamage_[type].store(current);
            }
        }
        // Chains mostly run up the file: the new entry goes last.
        segmentHeaders_.insert_or_assign(segmentHeaders_.end(), current, h);
        noteHeaderCrc_locked(current);
        if (h.usedSlots == 0) staleCrcs_.insert(current);
        lastGood = current;
        if (h.nextSegmentOffset == 0) break;
        current = h.nextSegmentOffset;
    }
    if (lastGood != 0) typeRegistry_[static_cast<EntityType>(type)].tailOffset = lastGood;
}

void SegmentTracker::setSegmentIndexManager(const std::shared_ptr<SegmentIndexManager>& segmentIndexManager) {
    ExclusiveLock lock(mutex_);
    segmentIndexManager_ = segmentIndexManager;
}

std::shared_ptr<SegmentIndexManager> SegmentTracker::liveSegmentIndex() const { return segmentIndexManager_.lock(); }

void SegmentTracker::notifyIndexUpdate(const SegmentHeader& header, int64_t previousStartId) const {
    if (header.dataType >= kEntityTypeCount) return;
    if (auto index = liveSegmentIndex()) index->updateSegmentIndex(header, previousStartId);
}

// --- Header access ----------------------------------------------------------

void SegmentTracker::ensureSegmentCached_locked(uint64_t offset) {
    if (segmentHeaders_.count(offset) != 0) return;
    char buf[L::SEGMENT_HEADER_SIZE] = {};
    if (!L::isSegmentBoundary(offset) || storageIO_->readAt(offset, buf, sizeof buf) < sizeof buf) {
        throw std::runtime_error("Failed to read segment header at offset " + str(offset));
    }
    SegmentHeader h = SegmentHeader::readFrom(buf);
    h.segmentOffset = offset;
    h.needsCompaction = 0;
    h.headerChanged = 0;
    segmentHeaders_[offset] = h;
    noteHeaderCrc_locked(offset);
    if (h.usedSlots == 0) staleCrcs_.insert(offset);
}

SegmentHeader& SegmentTracker::getSegmentHeader_locked(uint64_t offset) {
    auto it = segmentHeaders_.find(offset);
    if (it == segmentHeaders_.end()) throw std::runtime_error("Segment not found at offset " + str(offset));
    return it->second;
}

SegmentHeader SegmentTracker::getSegmentHeader(uint64_t offset) {
    ExclusiveLock lock(mutex_);
    ensureSegmentCached_locked(offset);
    return getSegmentHeader_locked(offset);
}

bool SegmentTracker::copyCachedSegmentHeader(uint64_t offset, SegmentHeader& out) const {
    SharedLock lock(mutex_);
    const auto it = segmentHeaders_.find(offset);
    if (it == segmentHeaders_.end()) return false;
    out = it->second;
    return true;
}

SegmentHeader SegmentTracker::getSegmentHeaderCopy(uint64_t offset) const {
    {
        SharedLock lock(mutex_);
        auto it = segmentHeaders_.find(offset);
        if (it != segmentHeaders_.end()) return it->second;
    }
    char buf[L::SEGMENT_HEADER_SIZE] = {};
    if (!L::isSegmentBoundary(offset) || storageIO_->readAt(offset, buf, sizeof buf) < sizeof buf) {
        throw std::runtime_error("Segment not found at offset " + str(offset));
    }
    SegmentHeader h = SegmentHeader::readFrom(buf);
    h.segmentOffset = offset;
    return h;
}

void SegmentTracker::registerSegment(const SegmentHeader& header) {
    ExclusiveLock lock(mutex_);
    segmentHeaders_[header.segmentOffset] = header;
    noteHeaderCrc_locked(header.segmentOffset);
    // A header made afresh: its crc was taken from no slots.
    staleCrcs_.insert(header.segmentOffset);
    notifyIndexUpdate(header, -1);
}

bool SegmentTracker::getLastChainSegment(uint64_t& offset) const {
    SharedLock lock(mutex_);
    // The map is ordered by offset; free segments have left it.
    for (auto it = segmentHeaders_.rbegin(); it != segmentHeaders_.rend(); ++it) {
        if (it->second.dataType < kEntityTypeCount) {
            offset = it->first;
            return true;
        }
    }
    return false;
}

std::vector<SegmentHeader> SegmentTracker::getSegmentsByType(uint32_t type) const {
    SharedLock lock(mutex_);
    std::vector<SegmentHeader> out;
    for (const auto& [offset, h] : segmentHeaders_) {
        if (h.dataType == type) out.push_back(h);
    }
    return out;
}

// --- Chains -----------------------------------------------------------------

uint64_t SegmentTracker::getChainHead(uint32_t type) const {
    SharedLock lock(mutex_);
    auto it = typeRegistry_.find(static_cast<EntityType>(type));
    return it == typeRegistry_.end() ? 0 : it->second.headOffset;
}

uint64_t SegmentTracker::getChainTail(uint32_t type) const {
    SharedLock lock(mutex_);
    auto it = typeRegistry_.find(static_cast<EntityType>(type));
    return it == typeRegistry_.end() ? 0 : it->second.tailOffset;
}

void SegmentTracker::updateChainHead(uint32_t type, uint64_t offset) {
    checkType(type);
    ExclusiveLock lock(mutex_);
    typeRegistry_[static_cast<EntityType>(type)].headOffset = offset;
}

void SegmentTracker::updateChainTail(uint32_t type, uint64_t offset) {
    checkType(type);
    ExclusiveLock lock(mutex_);
    typeRegistry_[static_cast<EntityType>(type)].tailOffset = offset;
}

void SegmentTracker::updateSegmentLinks(uint64_t offset, uint64_t prev, uint64_t next) {
    ExclusiveLock lock(mutex_);
    ensureSegmentCached_locked(offset);
    SegmentHeader& h = getSegmentHeader_locked(offset);
    if (h.prevSegmentOffset == prev && h.nextSegmentOffset == next) return;
    if ((prev != h.prevSegmentOffset && prev == offset) || (next != h.nextSegmentOffset && next == offset)) {
        throw std::runtime_error("Self-loop detected");
    }
    h.prevSegmentOffset = prev;
    h.nextSegmentOffset = next;
    h.headerChanged = 1;
    markSegmentDirty(offset);
    if (next == 0 && h.dataType < kEntityTypeCount) typeRegistry_[static_cast<EntityType>(h.dataType)].tailOffset = offset;
}

// --- Free segments ------------------------------------------------------------

std::vector<uint64_t> SegmentTracker::getFreeSegments() const {
    SharedLock lock(mutex_);
    return std::vector<uint64_t>(freeSegments_.begin(), freeSegments_.end());
}

void SegmentTracker::removeFromFreeList(uint64_t offset) {
    ExclusiveLock lock(mutex_);
    freeSegments_.erase(offset);
}

namespace {

void insertSegmentOffsets(std::set<uint64_t>& into, const std::vector<uint64_t>& offsets) {
    for (const uint64_t offset : offsets) {
        if (!L::isSegmentBoundary(offset)) throw std::runtime_error("Invalid segment offset alignment");
        into.insert(offset);
    }
}

}  // namespace

void SegmentTracker::addFreeSegments(const std::vector<uint64_t>& offsets) {
    ExclusiveLock lock(mutex_);
    insertSegmentOffsets(freeSegments_, offsets);
}

void SegmentTracker::addSpareSegments(const std::vector<uint64_t>& offsets) {
    ExclusiveLock lock(mutex_);
    insertSegmentOffsets(spareSegments_, offsets);
}

uint64_t SegmentTracker::takeSpareSegment() {
    ExclusiveLock lock(mutex_);
    if (spareSegments_.empty()) return 0;
    const uint64_t offset = *spareSegments_.begin();
    spareSegments_.erase(spareSegments_.begin());
    return offset;
}

std::vector<uint64_t> SegmentTracker::getSpareSegments() const {
    SharedLock lock(mutex_);
    return std::vector<uint64_t>(spareSegments_.begin(), spareSegments_.end());
}

void SegmentTracker::removeSpareSegment(uint64_t offset) {
    ExclusiveLock lock(mutex_);
    spareSegments_.erase(offset);
}

void SegmentTracker::markSegmentFree(uint64_t offset) {
    ExclusiveLock lock(mutex_);
    if (!L::isSegmentBoundary(offset)) throw std::runtime_error("Invalid segment offset alignment");
    auto it = segmentHeaders_.find(offset);
    if (it != segmentHeaders_.end()) {
        const SegmentHeader& h = it->second;
        if (h.dataType < kEntityTypeCount) {
            TypeInfo& info = typeRegistry_[static_cast<EntityType>(h.dataType)];
            if (info.tailOffset == offset) info.tailOffset = h.prevSegmentOffset;
            if (auto index = liveSegmentIndex()) index->removeSegmentIndex(h);
        }
    }
    freeSegments_.insert(offset);
    segmentHeaders_.erase(offset);
    noteHeaderCrc_locked(offset);
    dirtySegments_.erase(offset);
    validatedSegments_.clear(offset);
    exemptSegments_.erase(offset);
    knownSlotCrcs_.erase(offset);
    staleCrcs_.insert(offset);

    SegmentHeader freed;
    freed.dataType = L::FREE_SEGMENT_TYPE;
    char buf[L::SEGMENT_HEADER_SIZE];
    freed.writeTo(buf);
    storageIO_->writeAt(offset, buf, sizeof buf);
}

// --- Ids ----------------------------------------------------------------------

uint64_t SegmentTracker::getSegmentOffsetForEntityId(EntityType type, int64_t id) {
    std::shared_ptr<SegmentIndexManager> index;
    {
        SharedLock lock(mutex_);
        index = liveSegmentIndex();
    }
    // Asked without holding the tracker's lock (tracker before index).
    if (index) {
        const uint64_t found = index->findSegmentForId(static_cast<uint32_t>(type), id);
        if (found != 0) return found;
    }
    ExclusiveLock lock(mutex_);
    auto reg = typeRegistry_.find(type);
    if (reg == typeRegistry_.end()) return 0;
    std::unordered_set<uint64_t> visited;
    for (uint64_t current = reg->second.headOffset; current != 0;) {
        if (!visited.insert(current).second) {
            throw std::runtime_error("Segment chain loop detected at offset " + str(current));
        }
        ensureSegmentCached_locked(current);
        const SegmentHeader& h = getSegmentHeader_locked(current);
        if (h.dataType != static_cast<uint32_t>(type)) {
            throw std::runtime_error("Segment type mismatch at offset " + str(current));
        }
        if (idInSpan(h.startId, h.capacity, id)) return current;
        current = h.nextSegmentOffset;
    }
    return 0;
}

bool SegmentTracker::isIdInUsedRange(uint64_t offset, int64_t id) {
    ExclusiveLock lock(mutex_);
    ensureSegmentCached_locked(offset);
    const SegmentHeader& h = getSegmentHeader_locked(offset);
    return idInSpan(h.startId, h.usedSlots, id);
}

// --- Header changes -------------------------------------------------------------

void SegmentTracker::markSegmentDirty(uint64_t offset) { dirtySegments_.insert(offset); }

void SegmentTracker::updateSegmentUsage(uint64_t offset, uint32_t usedSlots, uint32_t inactiveCount) {
    ExclusiveLock lock(mutex_);
    ensureSegmentCached_locked(offset);
    SegmentHeader& h = getSegmentHeader_locked(offset);
    const int64_t previousStartId = h.startId;
    if (h.usedSlots == usedSlots && h.inactiveCount == inactiveCount) return;
    h.usedSlots = usedSlots;
    h.inactiveCount = inactiveCount;
    h.headerChanged = 1;
    markSegmentDirty(offset);
    notifyIndexUpdate(h, previousStartId);
}

void SegmentTracker::updateSegmentHeader(uint64_t offset, const std::function<void(SegmentHeader&)>& change) {
    ExclusiveLock lock(mutex_);
    ensureSegmentCached_locked(offset);
    SegmentHeader& h = getSegmentHeader_locked(offset);
    const int64_t previousStartId = h.startId;
    if (!change) throw std::bad_function_call();
    change(h);
    h.headerChanged = 1;
    noteHeaderCrc_locked(offset);
    markSegmentDirty(offset);
    notifyIndexUpdate(h, previousStartId);
}

void SegmentTracker::markForCompaction(uint64_t offset, bool flag) {
    ExclusiveLock lock(mutex_);
    ensureSegmentCached_locked(offset);
    SegmentHeader& h = getSegmentHeader_locked(offset);
    if ((h.needsCompaction == 1) == flag) return;
    h.needsCompaction = flag ? 1 : 0;
    h.headerChanged = 1;
    markSegmentDirty(offset);
}

// --- Compaction bookkeeping -------------------------------------------------------

std::vector<SegmentHeader> SegmentTracker::getSegmentsNeedingCompaction(uint32_t type, double threshold) const {
    SharedLock lock(mutex_);
    std::vector<std::pair<double, SegmentHeader>> picked;
    for (const auto& [offset, h] : segmentHeaders_) {
        if (h.dataType != type) continue;
        const double fraction = freeFraction(h);
        if (h.needsCompaction != 0 || fraction >= threshold) picked.emplace_back(fraction, h);
    }
    std::stable_sort(picked.begin(), picked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<SegmentHeader> out;
    out.reserve(picked.size());
    for (auto& p : picked) out.push_back(p.second);
    return out;
}

double SegmentTracker::calculateFragmentationRatio(uint32_t type) const {
    SharedLock lock(mutex_);
    double total = 0.0;
    double active = 0.0;
    for (const auto& [offset, h] : segmentHeaders_) {
        if (h.dataType != type) continue;
        total += h.capacity;
        active += static_cast<double>(h.usedSlots) - static_cast<double>(h.inactiveCount);
    }
    if (total == 0.0) return 0.0;
    return std::clamp(1.0 - active / total, 0.0, 1.0);
}

// --- Activity bits ------------------------------------------------------------------

bool SegmentTracker::getBitmapBit(uint64_t offset, uint32_t index) const {
    checkIndex(index);
    SharedLock lock(mutex_);
    auto it = segmentHeaders_.find(offset);
    if (it == segmentHeaders_.end()) throw std::runtime_error("Segment not found at offset " + str(offset));
    return it->second.getBit(index);
}

void SegmentTracker::setBitmapBit(uint64_t offset, uint32_t index, bool active) {
    checkIndex(index);
    ExclusiveLock lock(mutex_);
    ensureSegmentCached_locked(offset);
    SegmentHeader& h = getSegmentHeader_locked(offset);
    if (h.getBit(index) == active) return;
    h.setBit(index, active);
    // Recounted rather than stepped: a slot at or above usedSlots was never
    // counted as inactive, so flipping it must not move the count.
    h.inactiveCount = h.countInactiveUsedSlots();
    h.headerChanged = 1;
    markSegmentDirty(offset);
}

void SegmentTracker::setEntityActiveRange(uint64_t offset, uint32_t start, uint32_t count, bool active) {
    if (count == 0) return;
    if (start >= L::SLOTS_PER_SEGMENT || count > L::SLOTS_PER_SEGMENT - start) {
        throw std::invalid_argument("Slot range is outside the segment bitmap");
    }
    ExclusiveLock lock(mutex_);
    ensureSegmentCached_locked(offset);
    SegmentHeader& h = getSegmentHeader_locked(offset);
    uint32_t flipped = 0;
    for (uint32_t i = start; i < start + count; ++i) {
        if (h.getBit(i) != active) {
            h.setBit(i, active);
            ++flipped;
        }
    }
    if (flipped == 0) return;
    h.inactiveCount = h.countInactiveUsedSlots();
    h.headerChanged = 1;
    markSegmentDirty(offset);
}

void SegmentTracker::batchSetEntityActive(uint64_t offset, const std::vector<std::pair<uint32_t, bool>>& changes) {
    if (changes.empty()) return;
    for (const auto& c : changes) checkIndex(c.first);
    ExclusiveLock lock(mutex_);
    ensureSegmentCached_locked(offset);
    SegmentHeader& h = getSegmentHeader_locked(offset);
    bool flipped = false;
    for (const auto& [index, active] : changes) {
        if (h.getBit(index) != active) {
            h.setBit(index, active);
            flipped = true;
        }
    }
    if (!flipped) return;
    h.inactiveCount = h.countInactiveUsedSlots();
    h.headerChanged = 1;
    markSegmentDirty(offset);
}

void SegmentTracker::updateActivityBitmap(uint64_t offset, const std::vector<bool>& bits) {
    if (bits.size() > L::SLOTS_PER_SEGMENT) {
        throw std::invalid_argument("Activity bitmap of " + std::to_string(bits.size()) +
                                    " bits does not fit a segment");
    }
    ExclusiveLock lock(mutex_);
    ensureSegmentCached_locked(offset);
    SegmentHeader& h = getSegmentHeader_locked(offset);
    const uint32_t n = static_cast<uint32_t>(bits.size());
    h.bitmapSize = (n + 7) / 8;
    std::memset(h.activityBitmap, 0, h.bitmapSize);
    for (uint32_t i = 0; i < n; ++i) h.setBit(i, bits[i]);
    h.inactiveCount = h.countInactiveUsedSlots();
    h.headerChanged = 1;
    markSegmentDirty(offset);
}

std::vector<bool> SegmentTracker::getActivityBitmap(uint64_t offset) const {
    SharedLock lock(mutex_);
    auto it = segmentHeaders_.find(offset);
    if (it == segmentHeaders_.end()) throw std::runtime_error("Segment not found");
    const SegmentHeader& h = it->second;
    const uint32_t used = std::min(h.usedSlots, L::SLOTS_PER_SEGMENT);
    std::vector<bool> bits(used);
    for (uint32_t i = 0; i < used; ++i) bits[i] = h.getBit(i);
    return bits;
}

uint32_t SegmentTracker::countActiveEntities(uint64_t offset) const {
    SharedLock lock(mutex_);
    auto it = segmentHeaders_.find(offset);
    if (it == segmentHeaders_.end()) throw std::runtime_error("Segment not found");
    const SegmentHeader& h = it->second;
    return h.inactiveCount < h.usedSlots ? h.usedSlots - h.inactiveCount : 0;
}

// --- Checksums ----------------------------------------------------------------------

bool SegmentTracker::readSlotArea(uint64_t offset, std::vector<char>& buffer) const {
    buffer.assign(L::SLOT_AREA_SIZE, 0);
    if (offset > L::MAX_SEGMENT_OFFSET) return false;
    return storageIO_->readAt(offset + L::SEGMENT_HEADER_SIZE, buffer.data(), buffer.size()) > 0;
}

void SegmentTracker::setPendingCrc(uint64_t offset, uint32_t crc) {
    ExclusiveLock lock(mutex_);
    // Nothing is known of its zeros.
    pendingCrcs_[offset] = PendingCrc{SlotAreaCrc{crc, L::SLOTS_PER_SEGMENT}, false};
}

void SegmentTracker::setPendingCrc(uint64_t offset, const SlotAreaCrc& area) {
    ExclusiveLock lock(mutex_);
    pendingCrcs_[offset] = PendingCrc{area, true};
}

std::optional<SlotAreaCrc> SegmentTracker::slotAreaCrc_locked(uint64_t offset) const {
    const auto it = knownSlotCrcs_.find(offset);
    if (it != knownSlotCrcs_.end()) return it->second;
    // The crc of the header as the file holds it, or as the last flush took
    // it, with no slot written since: what the slots must match, whether or
    // not a read has checked them yet. Whoever writes the slots patches it
    // from the old bytes of the slots it changes, so damage elsewhere in the
    // area stays a mismatch, where a checksum taken from a fresh read of the
    // area would take the damage in.
    const auto cached = segmentHeaders_.find(offset);
    if (cached == segmentHeaders_.end() || staleCrcs_.count(offset) != 0) return std::nullopt;
    return SlotAreaCrc{cached->second.crc, L::SLOTS_PER_SEGMENT};
}

std::optional<SlotAreaCrc> SegmentTracker::takeSlotAreaCrc(uint64_t offset) {
    ExclusiveLock lock(mutex_);
    const std::optional<SlotAreaCrc> known = slotAreaCrc_locked(offset);
    knownSlotCrcs_.erase(offset);
    // From here on only the taker's own record describes the slots.
    staleCrcs_.insert(offset);
    return known;
}

void SegmentTracker::noteZeroedSlotArea(uint64_t offset) {
    static const SlotAreaCrc zeros = [] {
        const std::vector<char> area(L::SLOT_AREA_SIZE, 0);
        return describeSlotArea(area.data());
    }();
    ExclusiveLock lock(mutex_);
    knownSlotCrcs_[offset] = zeros;
}

void SegmentTracker::discardPendingCrcs() {
    ExclusiveLock lock(mutex_);
    pendingCrcs_.clear();
}

bool SegmentTracker::calculateAndUpdateSegmentCrc(uint64_t offset, std::vector<char>& buffer) {
    knownSlotCrcs_.erase(offset);
    buffer.assign(L::SLOT_AREA_SIZE, 0);
    if (offset > L::MAX_SEGMENT_OFFSET) return false;
    const size_t got = storageIO_->readAt(offset + L::SEGMENT_HEADER_SIZE, buffer.data(), buffer.size());
    if (got == 0) return false;
    const SlotAreaCrc area = describeSlotArea(buffer.data());
    auto it = segmentHeaders_.find(offset);
    if (it != segmentHeaders_.end()) {
        it->second.crc = area.crc;
        noteHeaderCrc_locked(offset);
    }
    // A short read counts zeros past the end, which a later write may fill
    // with bytes never read: only a whole area is remembered.
    if (got < buffer.size()) return false;
    knownSlotCrcs_[offset] = area;
    return true;
}

void SegmentTracker::noteHeaderCrc_locked(uint64_t offset) {
    std::lock_guard<std::mutex> listLock(crcListMutex_);
    if (!crcListValid_) return;
    const auto at = std::lower_bound(crcListOffsets_.begin(), crcListOffsets_.end(), offset);
    const bool listed = at != crcListOffsets_.end() && *at == offset;
    const auto cached = segmentHeaders_.find(offset);
    if (listed && cached != segmentHeaders_.end()) {
        crcList_[static_cast<size_t>(at - crcListOffsets_.begin())] = cached->second.crc;
    } else if (listed || cached != segmentHeaders_.end()) {
        // A segment came or went: the next collection lists them afresh.
        crcListValid_ = false;
    }
}

std::vector<uint32_t> SegmentTracker::collectSegmentCrcs() const {
    std::vector<uint32_t> out;
    collectSegmentCrcs(out);
    return out;
}

void SegmentTracker::collectSegmentCrcs(std::vector<uint32_t>& out) const {
    SharedLock lock(mutex_);
    std::lock_guard<std::mutex> listLock(crcListMutex_);
    if (!crcListValid_) {
        crcListOffsets_.clear();
        crcList_.clear();
        crcListOffsets_.reserve(segmentHeaders_.size());
        crcList_.reserve(segmentHeaders_.size());
        // The map is ordered by offset.
        for (const auto& [offset, h] : segmentHeaders_) {
            crcListOffsets_.push_back(offset);
            crcList_.push_back(h.crc);
        }
        crcListValid_ = true;
    }
#ifndef NDEBUG
    // A header change that bypassed noteHeaderCrc_locked would put a stale
    // checksum into the file header.
    size_t i = 0;
    for (const auto& [offset, h] : segmentHeaders_) {
        if (i >= crcList_.size() || crcListOffsets_[i] != offset || crcList_[i] != h.crc) {
            throw std::logic_error("The segment checksum list no longer matches the cached headers.");
        }
        ++i;
    }
    if (i != crcList_.size()) throw std::logic_error("The segment checksum list no longer matches the cached headers.");
#endif
    out.assign(crcList_.begin(), crcList_.end());
}

void SegmentTracker::validateSegmentCrc(uint64_t offset) {
    auto it = segmentHeaders_.find(offset);
    if (it == segmentHeaders_.end()) return;
    const SegmentHeader& h = it->second;
    // Nothing describes the slots yet (a save is writing them): the read
    // goes on, and the segment stays to be checked once its header is
    // written with a checksum that describes them.
    const std::optional<uint32_t> expected = checkableCrc_locked(offset, h);
    if (!expected) {
        if (storedAsChanged_locked(offset, h)) exemptSegments_.insert(offset);
        return;
    }
    storageIO_->flushStream();
    std::vector<char> buffer;
    if (!readSlotArea(offset, buffer)) {
        throw std::runtime_error("Failed to read segment data at offset " + str(offset));
    }
    if (utils::calculateCrc(buffer.data(), buffer.size()) == *expected) {
        markChecked_locked(offset);
        return;
    }
    const int64_t last = static_cast<int64_t>(static_cast<uint64_t>(h.startId) + h.capacity - 1);
    throw std::runtime_error("Segment data corruption detected at offset " + str(offset) + ", entity ID range [" +
                             std::to_string(h.startId) + ", " + std::to_string(last) + "]: the checksum of this " +
                             entityKindName(h.dataType) + " segment does not match its slots.");
}

bool SegmentTracker::storedAsChanged_locked(uint64_t offset, const SegmentHeader& h) const {
    return h.headerChanged == 1 && dirtySegments_.count(offset) == 0;
}

std::optional<uint32_t> SegmentTracker::checkableCrc_locked(uint64_t offset, const SegmentHeader& h) const {
    if (h.usedSlots == 0 || storedAsChanged_locked(offset, h)) return std::nullopt;
    // A header changed by a bit, a link or a count still carries the crc of
    // the slots; a slot written through this tracker moved the known one
    // with it. Only a save's own writes, until their header is flushed,
    // leave nothing to check against.
    const std::optional<SlotAreaCrc> known = slotAreaCrc_locked(offset);
    if (!known) return std::nullopt;
    return known->crc;
}

bool SegmentTracker::needsSlotCheck(uint64_t offset) const {
    SharedLock lock(mutex_);
    return !validatedSegments_.test(offset) && (exemptSegments_.empty() || exemptSegments_.count(offset) == 0);
}

bool SegmentTracker::checkSlotArea(uint64_t offset, const uint8_t* slotArea) {
    // The shared lock on the common path: a reader checking a segment must
    // not stall the others, nor wait for all of them, as an exclusive hold
    // would; the bit it sets is atomic. Every write that changes the slots
    // or their crc holds the lock exclusively, so a crc found unchanged
    // under the shared lock still describes the slots.
    uint32_t expected = 0;
    uint32_t type = kEntityTypeCount;
    bool known = false;
    {
        SharedLock lock(mutex_);
        if (validatedSegments_.test(offset) || exemptSegments_.count(offset) != 0) return true;
        const auto it = segmentHeaders_.find(offset);
        if (it != segmentHeaders_.end()) {
            type = it->second.dataType;
            if (const std::optional<uint32_t> checkable = checkableCrc_locked(offset, it->second)) {
                expected = *checkable;
                known = true;
            } else if (!storedAsChanged_locked(offset, it->second)) {
                return true;  // nothing describes these slots yet: usable, but not checked
            }
        }
    }
    if (!known) {
        ExclusiveLock lock(mutex_);
        if (validatedSegments_.test(offset) || exemptSegments_.count(offset) != 0) return true;
        ensureSegmentCached_locked(offset);
        const SegmentHeader& h = segmentHeaders_.at(offset);
        const std::optional<uint32_t> checkable = checkableCrc_locked(offset, h);
        if (!checkable) {
            if (storedAsChanged_locked(offset, h)) exemptSegments_.insert(offset);
            return true;
        }
        expected = *checkable;
        type = h.dataType;
    }
    if (type < kEntityTypeCount) checkDemand_[type].store(offset, std::memory_order_relaxed);
    // Outside the lock: 128 KiB of checksum would stall every writer.
    const uint32_t actual = utils::calculateCrc(slotArea, L::SLOT_AREA_SIZE);
    if (actual != expected) return false;
    {
        SharedLock lock(mutex_);
        const auto it = segmentHeaders_.find(offset);
        // A write that came meanwhile leaves the check to the next read.
        if (it == segmentHeaders_.end() || checkableCrc_locked(offset, it->second) != expected) return true;
        if (validatedSegments_.set(offset)) return true;
    }
    // No room for the bit yet: made under the exclusive lock.
    ExclusiveLock lock(mutex_);
    const auto it = segmentHeaders_.find(offset);
    if (it != segmentHeaders_.end() && checkableCrc_locked(offset, it->second) == expected) markChecked_locked(offset);
    return true;
}

void SegmentTracker::markChecked_locked(uint64_t offset) {
    validatedSegments_.reserve(offset);
    validatedSegments_.set(offset);
}

void SegmentTracker::verifySlotArea(uint64_t offset) {
    if (!needsSlotCheck(offset)) return;
    std::vector<char> area;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!readSlotArea(offset, area)) {
            throw std::runtime_error("Failed to read segment data at offset " + str(offset));
        }
        if (checkSlotArea(offset, reinterpret_cast<const uint8_t*>(area.data()))) return;
    }
    throwChecksumMismatch(offset);
}

bool SegmentTracker::crcIsStale_locked(uint64_t offset, const SegmentHeader& h) const {
    return h.usedSlots == 0 || h.headerChanged == 1 || dirtySegments_.count(offset) != 0 ||
           pendingCrcs_.count(offset) != 0;
}

namespace {

// Tries the lock, yielding between tries and then sleeping a little, so the
// caller never waits in the lock's own queue.
template <class Lock>
Lock tryUntilTaken(concurrent::ScalableSharedMutex& mutex) {
    Lock lock(mutex, std::defer_lock);
    for (int tries = 0; !lock.try_lock(); ++tries) {
        if (tries < 64) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    return lock;
}

}  // namespace

bool SegmentTracker::precheckDue_locked(uint32_t type, uint64_t offset, const SegmentHeader& h) const {
    // A segment whose crc is stale is left to the reads, unmarked: only a
    // check against a current crc says anything of its slots.
    return h.dataType == type && !validatedSegments_.test(offset) && !crcIsStale_locked(offset, h);
}

SharedLock SegmentTracker::lockSharedYielding() const { return tryUntilTaken<SharedLock>(mutex_); }

ExclusiveLock SegmentTracker::lockYielding() const { return tryUntilTaken<ExclusiveLock>(mutex_); }

size_t SegmentTracker::nextPrecheckTargets(uint32_t type, uint64_t& cursor, uint64_t span, PrecheckTarget* out,
                                           size_t max) const {
    // Headers looked at per call: the walk holds the lock.
    constexpr size_t kScanLimit = 64;
    const SharedLock lock = lockSharedYielding();
    size_t taken = 0;
    auto it = segmentHeaders_.lower_bound(cursor);
    for (size_t looked = 0; it != segmentHeaders_.begin() && looked < kScanLimit && taken < max; ++looked) {
        const auto below = std::prev(it);
        if (taken > 0 && out[0].offset - below->first >= span) break;
        it = below;
        cursor = it->first;
        if (!precheckDue_locked(type, it->first, it->second)) continue;
        out[taken++] = PrecheckTarget{it->first, it->second.crc};
    }
    if (it == segmentHeaders_.begin()) cursor = 0;
    return taken;
}

size_t SegmentTracker::nextPrecheckTargetsAbove(uint32_t type, uint64_t& cursor, uint64_t span, PrecheckTarget* out,
                                                size_t max) const {
    constexpr size_t kScanLimit = 64;
    const SharedLock lock = lockSharedYielding();
    size_t taken = 0;
    auto it = segmentHeaders_.upper_bound(cursor);
    for (size_t looked = 0; it != segmentHeaders_.end() && looked < kScanLimit && taken < max; ++looked, ++it) {
        if (taken > 0 && it->first - out[0].offset >= span) break;
        cursor = it->first;
        if (!precheckDue_locked(type, it->first, it->second)) continue;
        out[taken++] = PrecheckTarget{it->first, it->second.crc};
    }
    if (it == segmentHeaders_.end()) cursor = UINT64_MAX;
    return taken;
}

uint64_t SegmentTracker::takeCheckDemand(uint32_t type) {
    return type < kEntityTypeCount ? checkDemand_[type].exchange(0, std::memory_order_relaxed) : 0;
}

void SegmentTracker::notePrecheckPasses(const PrecheckTarget* passed, size_t count) {
    if (count == 0) return;
    // Shared, as a read's check (see checkSlotArea).
    bool roomless = false;
    {
        const SharedLock lock = lockSharedYielding();
        for (size_t i = 0; i < count; ++i) {
            const auto it = segmentHeaders_.find(passed[i].offset);
            if (it != segmentHeaders_.end() && it->second.crc == passed[i].crc &&
                checkableCrc_locked(passed[i].offset, it->second) == passed[i].crc &&
                !validatedSegments_.set(passed[i].offset)) {
                roomless = true;
            }
        }
    }
    if (!roomless) return;
    const ExclusiveLock lock = lockYielding();
    for (size_t i = 0; i < count; ++i) {
        const auto it = segmentHeaders_.find(passed[i].offset);
        if (it != segmentHeaders_.end() && it->second.crc == passed[i].crc &&
            checkableCrc_locked(passed[i].offset, it->second) == passed[i].crc) {
            markChecked_locked(passed[i].offset);
        }
    }
}

bool SegmentTracker::precheckMismatchStands(const PrecheckTarget& target) const {
    const SharedLock lock = lockSharedYielding();
    const auto it = segmentHeaders_.find(target.offset);
    return it != segmentHeaders_.end() && it->second.crc == target.crc && !crcIsStale_locked(target.offset, it->second) &&
           checkableCrc_locked(target.offset, it->second) == target.crc && !validatedSegments_.test(target.offset);
}

void SegmentTracker::throwChecksumMismatch(uint64_t offset) const {
    throw std::runtime_error(describeChecksumMismatch(offset));
}

std::string SegmentTracker::describeChecksumMismatch(uint64_t offset) const {
    uint32_t type = 0;
    {
        SharedLock lock(mutex_);
        const auto it = segmentHeaders_.find(offset);
        if (it != segmentHeaders_.end()) type = it->second.dataType;
    }
    return describeSegmentCorruption(
        offset, std::string("the checksum of this ") + entityKindName(type) + " segment does not match its slots.");
}

void SegmentTracker::throwSegmentCorruption(uint64_t offset, const std::string& reason) const {
    throw std::runtime_error(describeSegmentCorruption(offset, reason));
}

std::string SegmentTracker::describeSegmentCorruption(uint64_t offset, const std::string& reason) const {
    SegmentHeader h;
    {
        SharedLock lock(mutex_);
        const auto it = segmentHeaders_.find(offset);
        if (it != segmentHeaders_.end()) h = it->second;
    }
    const int64_t last = static_cast<int64_t>(static_cast<uint64_t>(h.startId) + h.capacity - 1);
    return "Segment data corruption detected at offset " + str(offset) + ", entity ID range [" +
           std::to_string(h.startId) + ", " + std::to_string(last) + "]: " + reason;
}

void SegmentTracker::checkSegmentIds(uint32_t type) const {
    if (type >= kEntityTypeCount) return;
    const uint64_t offset = idDamage_[type].load(std::memory_order_acquire);
    if (offset == 0) return;
    std::string reason;
    {
        SharedLock lock(mutex_);
        reason = idDamageReason_[type];
    }
    throwSegmentCorruption(offset, reason);
}

uint64_t SegmentTracker::getChainDamage(uint32_t type) const {
    return type < kEntityTypeCount ? chainDamage_[type].load(std::memory_order_relaxed) : 0;
}

// --- Header writing -------------------------------------------------------------------

void SegmentTracker::flushDirtySegments() {
    ExclusiveLock lock(mutex_);
    if (dirtySegments_.empty()) return;
    const std::vector<uint64_t> listed(dirtySegments_.begin(), dirtySegments_.end());

    auto changed = [this](uint64_t offset) -> SegmentHeader* {
        auto it = segmentHeaders_.find(offset);
        return it != segmentHeaders_.end() && it->second.headerChanged == 1 ? &it->second : nullptr;
    };

    bool needsReread = false;
    for (uint64_t offset : listed) {
        if (changed(offset) && pendingCrcs_.count(offset) == 0 && !slotAreaCrc_locked(offset)) needsReread = true;
    }
    if (needsReread) storageIO_->flushStream();

    std::vector<char> buffer;
    // Checksums stored with the headers below: they then describe the file.
    std::vector<std::pair<uint64_t, SlotAreaCrc>> stored;
    // Headers whose crc, once written, describes the slots as they lie.
    std::set<uint64_t> described;
    // A checksum carried forward from the stored one vouches for the slots
    // no more than that one did: a segment no read has checked yet stays to
    // be checked, so damage it held before the save is still found.
    std::set<uint64_t> checkedBefore;
    for (uint64_t offset : listed) {
        if (validatedSegments_.test(offset)) checkedBefore.insert(offset);
    }
    for (uint64_t offset : listed) {
        SegmentHeader* h = changed(offset);
        if (h == nullptr) continue;
        auto pending = pendingCrcs_.find(offset);
        if (pending != pendingCrcs_.end()) {
            h->crc = pending->second.area.crc;
            noteHeaderCrc_locked(offset);
            if (pending->second.remember) stored.emplace_back(offset, pending->second.area);
            described.insert(offset);
        } else if (const std::optional<SlotAreaCrc> carried = slotAreaCrc_locked(offset)) {
            // Only the header changed (a link, a bit, a count), or every
            // slot write since was followed: the crc is carried. One taken
            // from the slots as they lie would take in damage no read found.
            h->crc = carried->crc;
            noteHeaderCrc_locked(offset);
            stored.emplace_back(offset, *carried);
            described.insert(offset);
        } else if (calculateAndUpdateSegmentCrc(offset, buffer)) {
            stored.emplace_back(offset, knownSlotCrcs_.at(offset));
            described.insert(offset);
        }
        knownSlotCrcs_.erase(offset);
    }
    pendingCrcs_.clear();

    for (uint64_t offset : listed) {
        SegmentHeader* h = changed(offset);
        if (h == nullptr) continue;
        // The stored image says "written": a reopened file checks this
        // segment's crc on its first slot read.
        SegmentHeader image = *h;
        image.headerChanged = 0;
        char buf[L::SEGMENT_HEADER_SIZE];
        image.writeTo(buf);
        storageIO_->writeAt(offset, buf, sizeof buf);
        h->headerChanged = 0;
        exemptSegments_.erase(offset);
        if (described.count(offset) != 0) staleCrcs_.erase(offset);
        if (checkedBefore.count(offset) != 0) {
            markChecked_locked(offset);
        } else {
            validatedSegments_.clear(offset);
        }
    }
    for (const auto& [offset, area] : stored) knownSlotCrcs_[offset] = area;
    dirtySegments_.clear();
    storageIO_->flushStream();
}

void SegmentTracker::writeSegmentHeader(uint64_t offset, const SegmentHeader& header) {
    writeSegmentHeader(offset, header, offset);
}

void SegmentTracker::writeSegmentHeader(uint64_t offset, const SegmentHeader& header, uint64_t slotsFrom) {
    ExclusiveLock lock(mutex_);
    SegmentHeader copy = header;
    // Carried where it is known: packing and merging patch it slot by slot,
    // and a moved segment's slots are the bytes its old place held.
    const std::optional<SlotAreaCrc> carried = slotAreaCrc_locked(slotsFrom);
    if (carried) {
        copy.crc = carried->crc;
    } else {
        // Nothing known of these slots: taken from them as they lie, and
        // taken again by the next flush of this header.
        storageIO_->flushStream();
        std::vector<char> buffer;
        if (readSlotArea(offset, buffer)) copy.crc = utils::calculateCrc(buffer.data(), buffer.size());
    }
    knownSlotCrcs_.erase(offset);
    staleCrcs_.insert(offset);
    copy.headerChanged = 0;
    char buf[L::SEGMENT_HEADER_SIZE];
    copy.writeTo(buf);
    storageIO_->writeAt(offset, buf, sizeof buf);
    if (carried) {
        knownSlotCrcs_[offset] = *carried;
        staleCrcs_.erase(offset);
    }
    copy.segmentOffset = offset;
    auto cached = segmentHeaders_.find(offset);
    const int64_t previousStartId = cached == segmentHeaders_.end() ? -1 : cached->second.startId;
    segmentHeaders_[offset] = copy;
    noteHeaderCrc_locked(offset);
    dirtySegments_.erase(offset);
    validatedSegments_.clear(offset);
    exemptSegments_.erase(offset);
    // A header written whole (packing, merging, a moved segment) changes the
    // id range the segment index must find it under.
    notifyIndexUpdate(copy, previousStartId);
}

// --- Slot I/O ---------------------------------------------------------------------------

void SegmentTracker::checkSlot(uint32_t slotIndex, uint64_t slotSize) {
    if (slotSize != L::SLOT_SIZE) {
        throw std::invalid_argument("Slot size must be " + std::to_string(L::SLOT_SIZE) + " bytes");
    }
    if (slotIndex >= L::SLOTS_PER_SEGMENT) {
        throw std::invalid_argument("Slot index " + std::to_string(slotIndex) + " is outside the segment");
    }
}

std::string SegmentTracker::readSlotImage(uint64_t segmentOffset, uint32_t slotIndex, uint64_t slotSize) {
    checkSlot(slotIndex, slotSize);
    ExclusiveLock lock(mutex_);
    ensureSegmentCached_locked(segmentOffset);
    if (!validatedSegments_.test(segmentOffset) && exemptSegments_.count(segmentOffset) == 0)
        validateSegmentCrc(segmentOffset);
    const uint64_t position = segmentOffset + L::SEGMENT_HEADER_SIZE + slotSize * slotIndex;
    std::string image(slotSize, '\0');
    if (storageIO_->readAt(position, image.data(), image.size()) < image.size()) {
        throw std::runtime_error("Failed to read entity at offset " + str(position));
    }
    return image;
}

void SegmentTracker::writeSlotImage(uint64_t segmentOffset, uint32_t slotIndex, const uint8_t* data, size_t size) {
    ExclusiveLock lock(mutex_);
    ensureSegmentCached_locked(segmentOffset);
    const std::optional<SlotAreaCrc> before = slotAreaCrc_locked(segmentOffset);
    knownSlotCrcs_.erase(segmentOffset);
    staleCrcs_.insert(segmentOffset);
    const uint64_t at = segmentOffset + L::SEGMENT_HEADER_SIZE + L::SLOT_SIZE * slotIndex;
    // The slot's old bytes move the checksum, so the rest of the area
    // keeps answering to the one it had.
    std::vector<char> old;
    if (before) {
        storageIO_->flushStream();
        old.assign(size, 0);
        storageIO_->readAt(at, old.data(), old.size());
    }
    storageIO_->writeAt(at, data, size);
    if (before) {
        const uint64_t position = static_cast<uint64_t>(slotIndex) * L::SLOT_SIZE;
        knownSlotCrcs_[segmentOffset] =
            SlotAreaCrc{utils::patchCrc(before->crc, L::SLOT_AREA_SIZE, position, old.data(), data, size),
                        std::max(before->zeroFrom, slotIndex + 1)};
    }
    getSegmentHeader_locked(segmentOffset).headerChanged = 1;
    markSegmentDirty(segmentOffset);
    validatedSegments_.clear(segmentOffset);
    exemptSegments_.erase(segmentOffset);
}

}  // namespace graph::storage
