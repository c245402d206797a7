/*
 * Gives out entity ids and takes them back, keeping three stores of reusable ids in front of a
 * counter that grows. A freed id goes to L1 or L2 when its slot on disk is inactive but used, and
 * to the volatile set when no used slot holds it; allocation drains these stores, then scans
 * activity bitmaps, then raises the maximum. Reused ids pass through handOutReused, which records
 * them so the scan skips them and an undo can return them. Public calls that touch the caches lock
 * the non-recursive mutex, and the Locked helpers expect it to be held already.
 */
#include "storage/file/id_allocator.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "storage/file/database_file_layout.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/segment_tracker.hpp"
#include "util/logger.hpp"

namespace graph::storage {

namespace {

constexpr int64_t kMaxId = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinId = std::numeric_limits<int64_t>::min();
// Segments one disk-scan step visits at most.
constexpr int kScanSegmentsPerStep = 20;

// One past the last id of a span, saturated: damaged start ids must not
// overflow.
int64_t spanEnd(int64_t startId, uint32_t count) {
    // The test subtracts from the maximum instead of adding to startId, so it cannot overflow
    // itself. Start 100 with count 4 gives 104, the first id after 100 to 103.
    return startId > kMaxId - static_cast<int64_t>(count) ? kMaxId : startId + static_cast<int64_t>(count);
}

} // namespace

// --- IntervalSet ---------------------------------------------------------------

void IntervalSet::addRange(int64_t first, int64_t last) {
    // An inverted range is ignored, so callers may pass an empty span.
    if (last < first) return;
    if (!ranges_.empty()) {
        auto highest = std::prev(ranges_.end());
        // Shortcut for ids arriving in ascending order: a range that starts right after the
        // highest one only extends it. The kMaxId test comes first because adding 1 to that value
        // would overflow.
        if (highest->second != kMaxId && first == highest->second + 1) {
            highest->second = last;
            return;
        }
    }
    auto next = ranges_.upper_bound(first);
    if (next != ranges_.begin()) {
        auto before = std::prev(next);
        // The range starting at or before first is merged when it overlaps or just touches. With
        // [1,3] and [7,9] stored, adding [4,6] takes in [1,3] here because 3 >= 3, and the new
        // range becomes [1,6]. The kMinId test keeps first - 1 from overflowing.
        if (first == kMinId || before->second >= first - 1) {
            first = before->first;
            last = std::max(last, before->second);
            ranges_.erase(before);
        }
    }
    // Absorbs each later range that overlaps or touches the grown one. In the same example 7 <= 6
    // + 1 holds, so [7,9] is erased and a single [1,9] is stored. Without this the set would hold
    // touching ranges and its size, which the cache limits are compared with, would be too high.
    while (next != ranges_.end() && (last == kMaxId || next->first <= last + 1)) {
        last = std::max(last, next->second);
        next = ranges_.erase(next);
    }
    ranges_[first] = last;
}

// The start of a range is its map key and cannot be changed in place, so the range is erased and
// its remainder inserted again: [5,8] returns 5 and leaves [6,8]. The 0 for an empty set is
// unambiguous to the allocator because the ids it caches start at 1.
int64_t IntervalSet::pop() {
    if (ranges_.empty()) return 0;
    auto lowest = ranges_.begin();
    const int64_t first = lowest->first;
    const int64_t last = lowest->second;
    ranges_.erase(lowest);
    if (first < last) ranges_.emplace(first + 1, last);
    return first;
}

bool IntervalSet::contains(int64_t id) const {
    // Only the range with the greatest start not above id can hold it, since ranges do not
    // overlap; one step back from upper_bound finds it.
    auto next = ranges_.upper_bound(id);
    if (next == ranges_.begin()) return false;
    return std::prev(next)->second >= id;
}

bool IntervalSet::remove(int64_t id) {
    auto next = ranges_.upper_bound(id);
    if (next == ranges_.begin()) return false;
    auto holder = std::prev(next);
    const int64_t first = holder->first;
    const int64_t last = holder->second;
    if (last < id) return false;
    // The bounds were copied above because the erase invalidates holder. Removing 4 from [1,9]
    // leaves [1,3] and [5,9]; at either end of the range only one piece is put back.
    ranges_.erase(holder);
    if (first < id) ranges_.emplace(first, id - 1);
    if (id < last) ranges_.emplace(id + 1, last);
    return true;
}

void IntervalSet::removeAbove(int64_t last) {
    // Ranges starting above last go whole. After that only the highest remaining range can still
    // reach past last, so trimming that one is enough: [1,3] and [5,9] cut at 6 become [1,3] and
    // [5,6].
    auto it = ranges_.upper_bound(last);
    ranges_.erase(it, ranges_.end());
    if (ranges_.empty()) return;
    auto highest = std::prev(ranges_.end());
    if (highest->second > last) highest->second = last;
}

// --- IDAllocator ---------------------------------------------------------------

IDAllocator::IDAllocator(EntityType entityType, std::shared_ptr<SegmentTracker> segmentTracker, int64_t& maxId)
    : entityType_(entityType), segmentTracker_(std::move(segmentTracker)), maxId_(maxId) {}

int64_t IDAllocator::allocate() {
    std::lock_guard lock(mutex_);
    const uint32_t kind = static_cast<uint32_t>(entityType_);
    // Pruning happens here, before an id is taken, so the set of remembered ids does not keep
    // those whose entities have since been saved.
    if (handedOut_.size() >= handedOutPruneAt_) pruneHandedOut();

    if (!volatileCache_.empty()) {
        const int64_t id = volatileCache_.pop();
        log::Log::debug("IDAllocator[{}]: Returning ID {} from VolatileCache", kind, id);
        return handOutReused(id);
    }
    if (!l1Cache_.empty()) {
        const int64_t id = l1Cache_.back();
        l1Cache_.pop_back();
        log::Log::debug("IDAllocator[{}]: Found ID {} in L1 Cache", kind, id);
        return handOutReused(id);
    }
    if (!l2Cache_.empty()) {
        const int64_t id = l2Cache_.pop();
        log::Log::debug("IDAllocator[{}]: Found ID {} in L2 Cache", kind, id);
        return handOutReused(id);
    }
    // One call runs at most one scan step, which bounds the disk work of a single allocation; if
    // the step yields nothing the id comes from growth and a later call continues the scan. The
    // extra check for an empty L1 matters because the step also returns true when L1 is at its
    // limit, which with a limit of 0 means no id to take.
    if (!scanComplete_ && fetchInactiveIdsFromDisk() && !l1Cache_.empty()) {
        const int64_t id = l1Cache_.back();
        l1Cache_.pop_back();
        log::Log::debug("IDAllocator[{}]: Found ID {} via Disk Scan", kind, id);
        return handOutReused(id);
    }
    if (maxId_ == kMaxId) throw std::runtime_error("IDAllocator: The id space of this entity kind is exhausted.");
    return ++maxId_;
}

int64_t IDAllocator::allocateBatch(uint64_t count) {
    if (count == 0) return 0;
    std::lock_guard lock(mutex_);
    // The negative test comes first so that kMaxId - maxId_ cannot overflow. The check precedes
    // any change, so a refused batch leaves the counter alone. With the maximum at 10, a batch of
    // 3 returns 11 and moves the maximum to 13.
    if (maxId_ < 0 || count > static_cast<uint64_t>(kMaxId - maxId_)) {
        throw std::runtime_error("IDAllocator: The id space of this entity kind is exhausted.");
    }
    const int64_t first = maxId_ + 1;
    maxId_ += static_cast<int64_t>(count);
    return first;
}

// Same order of caches as allocate, without the disk scan, so the caller decides when to read the
// disk. The caller holds the mutex.
int64_t IDAllocator::takeCachedLocked() {
    if (!volatileCache_.empty()) return handOutReused(volatileCache_.pop());
    if (!l1Cache_.empty()) {
        const int64_t id = l1Cache_.back();
        l1Cache_.pop_back();
        return handOutReused(id);
    }
    if (!l2Cache_.empty()) return handOutReused(l2Cache_.pop());
    return 0;
}

int64_t IDAllocator::allocateBatchReusing(uint64_t count, std::vector<int64_t>& reused) {
    reused.clear();
    if (count == 0) return 0;
    std::lock_guard lock(mutex_);
    if (handedOut_.size() >= handedOutPruneAt_) pruneHandedOut();
    while (reused.size() < count) {
        const int64_t id = takeCachedLocked();
        if (id != 0) {
            reused.push_back(id);
            continue;
        }
        if (scanComplete_) break;
        // A step that finds nothing still moves the cursor; two passes end it.
        fetchInactiveIdsFromDisk();
    }
    // Whatever the caches and the scan could not supply comes from growth. For count 5 with two
    // reused ids and a maximum of 100, fresh is 3, the result is 101 and the maximum becomes 103.
    const uint64_t fresh = count - reused.size();
    if (fresh == 0) return 0;
    if (maxId_ < 0 || fresh > static_cast<uint64_t>(kMaxId - maxId_)) {
        throw std::runtime_error("IDAllocator: The id space of this entity kind is exhausted.");
    }
    const int64_t first = maxId_ + 1;
    maxId_ += static_cast<int64_t>(fresh);
    return first;
}

void IDAllocator::free(int64_t id) {
    std::lock_guard lock(mutex_);
    // Checked before the id is queued, so an invalid id throws at the call that passed it and not
    // later, when the held frees are released.
    validateId(id);
    if (holdingFrees_) {
        heldFrees_.push_back(id);
        return;
    }
    freeLocked(id);
}

void IDAllocator::holdFrees() {
    std::lock_guard lock(mutex_);
    holdingFrees_ = true;
    heldFrees_.clear();
    // The counter's value now is the level a full rollback returns to. Starting a hold also
    // empties both lists, so positions recorded by mark count from this point.
    heldMaxId_ = maxId_;
    reusedWhileHeld_.clear();
}

void IDAllocator::releaseHeldFrees() {
    std::lock_guard lock(mutex_);
    holdingFrees_ = false;
    reusedWhileHeld_.clear();
    std::vector<int64_t> held;
    // The list is emptied before the first free runs. freeLocked is called instead of free because
    // the mutex is already held and cannot be locked twice.
    held.swap(heldFrees_);
    for (const int64_t id : held) freeLocked(id);
}

void IDAllocator::discardHeldFrees() {
    std::lock_guard lock(mutex_);
    // Must run before the lists are cleared, since it reads reusedWhileHeld_; position 0 gives
    // back every reused id of the hold. The held frees need no undoing, because nothing was
    // changed on disk or in the caches for them.
    if (holdingFrees_) giveBackLocked(heldMaxId_, 0);
    holdingFrees_ = false;
    heldFrees_.clear();
    reusedWhileHeld_.clear();
}

IDAllocator::Mark IDAllocator::mark() const {
    std::lock_guard lock(mutex_);
    // Both lists only grow between marks, so their lengths serve as positions to cut back to.
    return Mark{maxId_, heldFrees_.size(), reusedWhileHeld_.size()};
}

void IDAllocator::undoTo(const Mark& mark) {
    std::lock_guard lock(mutex_);
    if (!holdingFrees_) return;
    // Drops the frees queued after the mark and keeps the earlier ones, which still wait for the
    // commit. A mark is meaningful only within the hold in which it was taken.
    if (mark.heldFrees < heldFrees_.size()) heldFrees_.resize(mark.heldFrees);
    giveBackLocked(mark.maxId, mark.reused);
}

// The entities given ids since the mark were dropped unsaved. Fresh ids go
// back by lowering maxId, ids taken from the caches return to them.
void IDAllocator::giveBackLocked(int64_t maxIdThen, size_t reusedFrom) {
    const uint32_t kind = static_cast<uint32_t>(entityType_);
    if (maxId_ > maxIdThen) {
        // Never below what the file holds: an id a slot holds stays used.
        int64_t floor = maxIdThen;
        try {
            // With a mark at 100, a counter at 107 and a highest used slot of 103, the counter
            // falls to 103: ids 104 to 107 can be given out again, while 101 to 103 stay counted.
            // If the scan throws, floor becomes the present maximum and nothing is lowered.
            floor = std::max(floor, scanPhysicalMaxId());
        } catch (const std::exception& e) {
            floor = maxId_;
            log::Log::warn("IDAllocator[{}]: Ids of an undone change are not given back: {}", kind, e.what());
        }
        if (floor < maxId_) {
            maxId_ = floor;
            // Growth will produce the ids above the lowered maximum again, so a cached copy of one
            // would be handed out a second time.
            volatileCache_.removeAbove(maxId_);
            l2Cache_.removeAbove(maxId_);
            std::erase_if(l1Cache_, [this](int64_t id) { return id > maxId_; });
        }
    }
    // Newest first: the L1 stack then hands them out in their first order.
    for (size_t k = reusedWhileHeld_.size(); k > reusedFrom; --k) {
        const int64_t id = reusedWhileHeld_[k - 1];
        // Lowering the maximum has already given this id back; caching it too would offer it
        // twice.
        if (id > maxId_) continue;
        handedOut_.erase(id);
        try {
            const uint64_t offset = segmentTracker_->getSegmentOffsetForEntityId(entityType_, id);
            if (offset != 0) {
                const SegmentHeader header = segmentTracker_->getSegmentHeader(offset);
                // The id must lie in the segment's own span, and its slot below the fixed slot
                // count, before the slot index is used; a damaged header could otherwise lead
                // outside the bitmap. An id failing this test is treated as having no slot.
                if (id >= header.startId && id < spanEnd(header.startId, header.capacity) &&
                    id - header.startId < static_cast<int64_t>(DatabaseFileLayout::SLOTS_PER_SEGMENT)) {
                    const uint32_t slot = static_cast<uint32_t>(id - header.startId);
                    if (segmentTracker_->isEntityActive(offset, slot)) continue;  // live on disk: not free
                    if (segmentTracker_->isIdInUsedRange(offset, id)) {
                        cacheInactive(id);
                        continue;
                    }
                }
            }
        } catch (const std::runtime_error& e) {
            log::Log::warn("IDAllocator[{}]: ID {} of an undone change is not given back: {}", kind, id, e.what());
            continue;
        }
        // The limit counts ranges, not ids, so a run of a thousand neighbouring ids uses one
        // place. An id already present is let through even at the limit, because adding it again
        // changes nothing.
        if (volatileCache_.size() < volatileLimit_ || volatileCache_.contains(id)) {
            volatileCache_.add(id);
        } else {
            ++droppedIds_;
            ++droppedTotal_;
        }
    }
    // The ids past the mark have been dealt with, so cutting them off keeps a later undo of the
    // same hold from returning them again.
    if (reusedFrom < reusedWhileHeld_.size()) reusedWhileHeld_.resize(reusedFrom);
}

bool IDAllocator::isHoldingFrees() const {
    std::lock_guard lock(mutex_);
    return holdingFrees_;
}

size_t IDAllocator::getHeldFreeCount() const {
    std::lock_guard lock(mutex_);
    return heldFrees_.size();
}

void IDAllocator::freeLocked(int64_t id) {
    const uint32_t kind = static_cast<uint32_t>(entityType_);
    // An id above the maximum was never handed out; caching it would hand it
    // out a second time once the id space grows past it.
    if (id > maxId_) {
        log::Log::debug("IDAllocator[{}]: ID {} was never allocated. Skipping.", kind, id);
        return;
    }
    // The id is forgotten whichever branch follows, and the result is kept because it later tells
    // an unsaved reuse from a double free: both show an inactive slot in the used range.
    const bool reusedUnsaved = handedOut_.erase(id) > 0;

    const uint64_t offset = segmentTracker_->getSegmentOffsetForEntityId(entityType_, id);
    if (offset != 0) {
        const SegmentHeader header = segmentTracker_->getSegmentHeader(offset);
        if (id < header.startId || id >= spanEnd(header.startId, header.capacity)) return;
        const uint64_t slot = static_cast<uint64_t>(id - header.startId);
        if (slot >= DatabaseFileLayout::SLOTS_PER_SEGMENT) return;  // a damaged capacity
        const uint32_t slotIndex = static_cast<uint32_t>(slot);
        const bool active = segmentTracker_->isEntityActive(offset, slotIndex);
        const bool inUsedRange = segmentTracker_->isIdInUsedRange(offset, id);
        if (active) {
            // The bit is cleared before the id is cached, so a cached id's slot is already
            // inactive on disk. That lets L1 and L2 be emptied without losing ids, as the scan can
            // find them again.
            segmentTracker_->setEntityActive(offset, slotIndex, false);
            log::Log::debug("IDAllocator[{}]: Deactivated ID {} on disk.", kind, id);
            cacheInactive(id);
            return;
        }
        if (inUsedRange) {
            // A reused id whose entity was never saved: its slot is still
            // inactive on disk, so it is free again, not freed twice.
            if (reusedUnsaved) {
                cacheInactive(id);
                return;
            }
            log::Log::debug("IDAllocator[{}]: ID {} is already inactive (Double Free). Skipping.", kind, id);
            return;
        }
    }

    // Reached when no used slot holds the id, for example when its entity was never written. The
    // disk scan cannot find such an id later, so this set is the only place that remembers it.
    if (volatileCache_.size() < volatileLimit_) {
        volatileCache_.add(id);
        log::Log::debug("IDAllocator[{}]: Added ID {} to VolatileCache", kind, id);
    } else {
        // Counted, not logged one by one: a large delete can drop thousands.
        if (droppedIds_ == 0) {
            log::Log::warn("IDAllocator[{}]: VolatileCache full, dropping ID {}. Gap created.", kind, id);
        }
        ++droppedIds_;
        ++droppedTotal_;
    }
}

void IDAllocator::reportDroppedIds() {
    std::lock_guard lock(mutex_);
    reportDroppedLocked();
}

void IDAllocator::reportDroppedLocked() {
    // The first drop since the last report has its own line.
    if (droppedIds_ > 1) {
        log::Log::warn("IDAllocator[{}]: VolatileCache full, dropped {} IDs. Gaps created.",
                       static_cast<uint32_t>(entityType_), droppedIds_);
    }
    // Starting again at 0 makes the next drop log its own line. The running total is separate and
    // is not reset.
    droppedIds_ = 0;
}

uint64_t IDAllocator::getDroppedIdCount() const {
    std::lock_guard lock(mutex_);
    return droppedTotal_;
}

// Takes no lock: once destruction begins no other thread may be using the object. An exception
// leaving a destructor would end the program, hence the catch of everything.
IDAllocator::~IDAllocator() {
    try {
        reportDroppedLocked();
    } catch (...) {
        // A log line that cannot be written must not end the close.
    }
}

void IDAllocator::ensureMaxId(int64_t id) {
    std::lock_guard lock(mutex_);
    // Only ever raises the counter, so entities may be replayed in any order of ids.
    if (maxId_ < id) maxId_ = id;
    // Replay brings the entity back, so its id must not be handed out again,
    // for instance from the gaps recovered at open.
    removeFromCaches(id);
}

int64_t IDAllocator::getCurrentMaxId() const {
    std::lock_guard lock(mutex_);
    return maxId_;
}

void IDAllocator::setCacheLimits(uint64_t l1Limit, uint64_t l2Limit, uint64_t volatileLimit) {
    std::lock_guard lock(mutex_);
    // Contents already above a new limit are not trimmed; the limits are consulted when ids are
    // next added.
    l1Limit_ = l1Limit;
    l2Limit_ = l2Limit;
    volatileLimit_ = volatileLimit;
}

void IDAllocator::clearPersistedCaches() {
    std::lock_guard lock(mutex_);
    l1Cache_.clear();
    l2Cache_.clear();
    // A cursor of 0 makes the next scan step start at the chain's head. Clearing scanComplete_ is
    // what lets scanning resume after it has finished.
    scanCursor_ = 0;
    scanComplete_ = false;
    scanWrapped_ = false;
    // handedOut_ stays: those entities may still be waiting for their save.
}

void IDAllocator::resetAfterCompaction() {
    std::lock_guard lock(mutex_);
    log::Log::info("IDAllocator[{}]: Resetting ALL caches after compaction.", static_cast<uint32_t>(entityType_));
    volatileCache_.clear();
    l1Cache_.clear();
    l2Cache_.clear();
    // The flush saved every pending entity before compaction renumbered
    // them, so the remembered ids no longer mean anything.
    handedOut_.clear();
    handedOutPruneAt_ = MIN_PRUNE_AT;
    scanCursor_ = 0;
    scanComplete_ = false;
    scanWrapped_ = false;
}

void IDAllocator::initialize() {
    clearPersistedCaches();
    recoverGaps(scanPhysicalMaxId());
}

void IDAllocator::initializeFromScan(int64_t physicalMaxId) { recoverGaps(physicalMaxId); }

void IDAllocator::recoverGaps(int64_t physicalMaxId) {
    const uint32_t kind = static_cast<uint32_t>(entityType_);
    const int64_t logical = maxId_;
    // With a maximum of 10 and a highest used slot of 7, ids 8 to 10 become reusable. They go in
    // as one range, so the volatile limit is not consulted.
    if (physicalMaxId < logical) {
        // Never id 0 or below, whatever a damaged file says.
        const int64_t first = std::max<int64_t>(physicalMaxId, 0) + 1;
        if (first > logical) return;
        volatileCache_.addRange(first, logical);
        log::Log::info("IDAllocator[{}]: Recovered gaps [{}, {}]", kind, first, logical);
    } else if (physicalMaxId > logical) {
        log::Log::warn("IDAllocator[{}]: Detected stale header. Logical: {}, Physical: {}. Correcting to Physical Max.",
                       kind, logical, physicalMaxId);
        // Growth from a counter below the file's highest id would hand out ids that slots already
        // hold. A counter of 10 and a file holding 12 gives 12, so the next fresh id is 13.
        maxId_ = physicalMaxId;
    }
}

int64_t IDAllocator::scanPhysicalMaxId() const {
    const uint32_t kind = static_cast<uint32_t>(entityType_);
    int64_t highest = 0;
    std::unordered_set<uint64_t> visited;
    // The visited set ends the walk if a damaged chain loops back on itself. The maximum is taken
    // over the whole walk, so segments need not be ordered by id. No lock is taken here, because
    // giveBackLocked calls this with the mutex held.
    for (uint64_t offset = segmentTracker_->getChainHead(kind); offset != 0 && visited.insert(offset).second;) {
        SegmentHeader header;
        try {
            header = segmentTracker_->getSegmentHeader(offset);
        } catch (const std::runtime_error& e) {
            log::Log::warn("IDAllocator[{}]: Chain walk stopped at segment {}: {}", kind, offset, e.what());
            break;
        }
        if (header.dataType != kind) break;
        // Used slots count whether active or not, so a deleted entity's id still raises the
        // result. Start 101 with 3 used slots gives 103; an empty segment is skipped, as it would
        // otherwise report the id before its start.
        if (header.usedSlots > 0) highest = std::max(highest, spanEnd(header.startId, header.usedSlots) - 1);
        offset = header.nextSegmentOffset;
    }
    return highest;
}

size_t IDAllocator::getL1CacheSize() const {
    std::lock_guard lock(mutex_);
    return l1Cache_.size();
}

size_t IDAllocator::getL2CacheRanges() const {
    std::lock_guard lock(mutex_);
    return l2Cache_.size();
}

size_t IDAllocator::getVolatileCacheRanges() const {
    std::lock_guard lock(mutex_);
    return volatileCache_.size();
}

// Resumes the chain walk at scanCursor_ and moves inactive ids into L1. It returns true when it
// found an id or L1 is at its limit, so true alone does not promise an id. The caller holds the
// mutex.
bool IDAllocator::fetchInactiveIdsFromDisk() {
    if (scanComplete_) return false;
    const uint32_t kind = static_cast<uint32_t>(entityType_);
    const uint64_t head = segmentTracker_->getChainHead(kind);
    if (scanCursor_ == 0) {
        scanCursor_ = head;
        scanWrapped_ = head == 0;
        if (head == 0) {
            scanComplete_ = true;
            return false;
        }
    }

    bool found = false;
    int visited = 0;
    uint64_t current = scanCursor_;
    try {
        while (true) {
            const SegmentHeader header = segmentTracker_->getSegmentHeader(current);
            if (header.inactiveCount != 0) {
                const std::vector<bool> bitmap = segmentTracker_->getActivityBitmap(current);
                // Slots past usedSlots also have clear bits but have held no entity yet, so their
                // ids are not for the scan to collect.
                const size_t used = std::min<size_t>(bitmap.size(), header.usedSlots);
                for (size_t j = 0; j < used && l1Cache_.size() < l1Limit_; ++j) {
                    if (bitmap[j]) continue;
                    const int64_t id = header.startId + static_cast<int64_t>(j);
                    // A clear bit is not enough: the id may wait in a cache
                    // or belong to an entity not saved yet.
                    if (id < 1 || id > maxId_ || isHeld(id)) continue;
                    l1Cache_.push_back(id);
                    found = true;
                }
                // The bitmap is already in memory, so remembered ids whose slots are now active
                // are forgotten without another read.
                pruneHandedOutInSegment(header.startId, static_cast<uint32_t>(used), bitmap);
            } else if (!handedOut_.empty()) {
                // Every used slot is live: reused ids in it have been saved.
                handedOut_.erase(handedOut_.lower_bound(header.startId),
                                 handedOut_.lower_bound(spanEnd(header.startId, header.usedSlots)));
            }
            ++visited;
            const uint64_t next = header.nextSegmentOffset;
            if (l1Cache_.size() >= l1Limit_) {
                // The cursor moves on even if this segment has more clear slots; they are not
                // revisited in this walk.
                scanCursor_ = next;
                return true;
            }
            if (next == 0) break;
            if (visited >= kScanSegmentsPerStep) {
                scanCursor_ = next;
                return found;
            }
            current = next;
        }
    } catch (const std::runtime_error& e) {
        // A segment that cannot be read ends the scan; ids then come from
        // the caches and from growth until the caches are reset.
        log::Log::warn("IDAllocator[{}]: Disk scan stopped at segment {}: {}", kind, current, e.what());
        scanCursor_ = 0;
        scanComplete_ = true;
        scanWrapped_ = false;
        return found;
    }

    // End of the chain: walk it once more before the scan counts as done.
    if (scanWrapped_) {
        scanCursor_ = 0;
        scanComplete_ = true;
        scanWrapped_ = false;
    } else {
        scanWrapped_ = true;
        scanCursor_ = head;
    }
    return found;
}

void IDAllocator::validateId(int64_t id) const {
    if (id < 1) throw std::runtime_error("IDAllocator: Invalid ID " + std::to_string(id));
}

int64_t IDAllocator::handOutReused(int64_t id) {
    handedOut_.insert(id);
    // The order of this list matters: marks cut it by length and an undo walks it backwards.
    if (holdingFrees_) reusedWhileHeld_.push_back(id);
    return id;
}

bool IDAllocator::isHeld(int64_t id) const {
    // The ordered lookups run first; the linear search through L1 is reached only when they all
    // miss.
    return handedOut_.count(id) != 0 || volatileCache_.contains(id) || l2Cache_.contains(id) ||
           std::find(l1Cache_.begin(), l1Cache_.end(), id) != l1Cache_.end();
}

void IDAllocator::cacheInactive(int64_t id) {
    // The L1 limit counts ids, whereas the L2 limit counts ranges.
    if (l1Cache_.size() < l1Limit_) {
        l1Cache_.push_back(id);
    } else if (l2Cache_.size() < l2Limit_) {
        l2Cache_.add(id);
    }
    // Otherwise the slot stays inactive on disk and a later scan finds it.
}

void IDAllocator::removeFromCaches(int64_t id) {
    volatileCache_.remove(id);
    l2Cache_.remove(id);
    if (!l1Cache_.empty()) std::erase(l1Cache_, id);
}

void IDAllocator::pruneHandedOutInSegment(int64_t startId, uint32_t usedSlots, const std::vector<bool>& bitmap) {
    // The set is ordered, so only the ids inside the segment's span are visited. With start 100,
    // bits 1,0,1,0 and remembered ids 100, 101 and 102, the first and last are forgotten and 101
    // stays, its slot still being clear.
    auto it = handedOut_.lower_bound(startId);
    const int64_t end = spanEnd(startId, usedSlots);
    while (it != handedOut_.end() && *it < end) {
        const size_t slot = static_cast<size_t>(*it - startId);
        if (slot < bitmap.size() && bitmap[slot]) {
            it = handedOut_.erase(it);
        } else {
            ++it;
        }
    }
}

// Forgets reused ids whose slots have become live, one bitmap per segment.
void IDAllocator::pruneHandedOut() {
    try {
        auto it = handedOut_.begin();
        while (it != handedOut_.end()) {
            const int64_t id = *it;
            const uint64_t offset = segmentTracker_->getSegmentOffsetForEntityId(entityType_, id);
            if (offset == 0) {
                ++it;
                continue;
            }
            const SegmentHeader header = segmentTracker_->getSegmentHeader(offset);
            const int64_t end = spanEnd(header.startId, header.capacity);
            if (id < header.startId || id >= end) {
                ++it;
                continue;
            }
            const std::vector<bool> bitmap = segmentTracker_->getActivityBitmap(offset);
            pruneHandedOutInSegment(header.startId, static_cast<uint32_t>(bitmap.size()), bitmap);
            // The call above may have erased the element it pointed to, so the position is looked
            // up afresh. Jumping to the end of the span also avoids reading the same bitmap for
            // the next id.
            it = handedOut_.lower_bound(end);
        }
    } catch (const std::runtime_error& e) {
        log::Log::warn("IDAllocator[{}]: Could not check reused ids against the disk: {}",
                       static_cast<uint32_t>(entityType_), e.what());
    }
    // Doubling spreads the cost of pruning: 10000 ids left set the next prune at 20000, while 3000
    // left give the minimum of 8192. It is also set after a failed read, so an unreadable segment
    // does not trigger a new attempt on every allocation.
    handedOutPruneAt_ = std::max(MIN_PRUNE_AT, 2 * handedOut_.size());
}

} // namespace graph::storage
