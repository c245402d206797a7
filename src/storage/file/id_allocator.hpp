#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/entity_type.hpp"

namespace graph::storage {

class SegmentTracker;

// An ordered set of closed id ranges. Ranges never overlap or touch: adding a
// range merges it with its neighbours. The size is the number of ranges.
class IntervalSet {
public:
    // Nothing when last < first.
    void addRange(int64_t first, int64_t last);
    void add(int64_t id) { addRange(id, id); }
    // Removes and returns the smallest id; 0 when empty.
    int64_t pop();
    bool contains(int64_t id) const;
    // Takes one id out, splitting its range; false when absent.
    bool remove(int64_t id);
    // Takes out every id above last.
    void removeAbove(int64_t last);

    size_t size() const { return ranges_.size(); }
    bool empty() const { return ranges_.empty(); }
    void clear() { ranges_.clear(); }
    // First id to last id, both inclusive.
    const std::map<int64_t, int64_t>& getRanges() const { return ranges_; }

private:
    std::map<int64_t, int64_t> ranges_;
};

// Hands out the ids of new entities of one kind and takes back the ids of
// deleted ones. An id fixes its slot, so reuse is preferred to growth: freed
// ids wait in three caches, and a bounded scan of the kind's activity bitmaps
// finds inactive slots before the id space grows past the current maximum.
//
// No id is handed out twice while in use. The bitmap scan cannot tell a free
// slot from one whose id was reused but not yet saved (both are clear), so
// ids handed out of a cache or the scan are remembered until their slot is
// seen active or they are freed, and the scan skips them as well as the ids
// the caches hold.
class IDAllocator {
public:
    // maxId is the kind's highest-id counter kept by the file header manager;
    // it is read and changed in place.
    IDAllocator(EntityType entityType, std::shared_ptr<SegmentTracker> segmentTracker, int64_t& maxId);
    // Reports the ids dropped since the last report.
    ~IDAllocator();
    IDAllocator(const IDAllocator&) = delete;
    IDAllocator& operator=(const IDAllocator&) = delete;

    // Volatile cache (smallest first), then the L1 stack (last pushed first),
    // then the L2 cache (smallest first), then one disk-scan step, then
    // maxId + 1.
    int64_t allocate();
    // count fresh consecutive ids above maxId, never from the caches; returns
    // the first, or 0 (and no change) for count 0.
    int64_t allocateBatch(uint64_t count);
    // count ids for a batch insert that does not need them consecutive: the
    // ids waiting for reuse first, taken as allocate takes them (the disk
    // scan run to its end if need be), into reused in hand-out order; the
    // rest fresh and consecutive above maxId. Returns the first fresh id, 0
    // when the reused ones were enough.
    int64_t allocateBatchReusing(uint64_t count, std::vector<int64_t>& reused);
    // Returns the id of a deleted entity. An id whose slot is live on disk is
    // deactivated there and cached in L1 or L2; one that no slot holds goes
    // to the volatile cache. Throws std::runtime_error for an id below 1.
    void free(int64_t id);
    // While a write transaction runs its frees wait here: a rollback brings
    // the deleted entities back, and a freed id (or a cleared activity bit)
    // would let the next allocation overwrite one of them. commit releases
    // them as frees, in order; a rollback discards them and gives back
    // every id handed out since holdFrees, so an undone transaction leaves
    // the id space as it found it.
    void holdFrees();
    void releaseHeldFrees();
    void discardHeldFrees();
    bool isHoldingFrees() const;
    size_t getHeldFreeCount() const;

    // A point inside the held span (a statement's start) to undo back to.
    struct Mark {
        int64_t maxId = 0;
        size_t heldFrees = 0;
        size_t reused = 0;  // ids handed out of the caches since holdFrees
    };
    Mark mark() const;
    // A failed statement: its held frees go, the ids it took from the caches
    // go back to them and maxId returns to the mark. Only while holding.
    void undoTo(const Mark& mark);
    // Raises maxId to id (log replay of an entity); the id is in use, so it
    // leaves the caches.
    void ensureMaxId(int64_t id);
    int64_t getCurrentMaxId() const;
    void setCacheLimits(uint64_t l1Limit, uint64_t l2Limit, uint64_t volatileLimit);
    // Empties L1 and L2 and restarts the disk scan; the volatile cache stays.
    void clearPersistedCaches();
    // Empties all caches and restarts the disk scan: compaction has moved
    // entities and their ids.
    void resetAfterCompaction();

    // clearPersistedCaches, then reconcile maxId with the file.
    void initialize();
    // At open, with the highest id the kind's chain holds.
    void initializeFromScan(int64_t physicalMaxId);
    // Ids counted in maxId but held by no slot go to the volatile cache; a
    // file holding higher ids than maxId raises it.
    void recoverGaps(int64_t physicalMaxId);
    // Highest id any slot of the kind's chain has held; 0 for none.
    int64_t scanPhysicalMaxId() const;

    // For tests and statistics: the cache contents as they stand.
    size_t getL1CacheSize() const;
    size_t getL2CacheRanges() const;
    size_t getVolatileCacheRanges() const;

    // A full volatile cache drops ids (each a gap until compaction). The
    // first drop since the last report is logged at once; the rest are
    // counted and logged as one line by reportDroppedIds (at a commit's
    // save and at close).
    void reportDroppedIds();
    // Every id dropped since construction.
    uint64_t getDroppedIdCount() const;

private:
    static constexpr size_t MIN_PRUNE_AT = 8192;

    void freeLocked(int64_t id);
    void reportDroppedLocked();
    bool fetchInactiveIdsFromDisk();
    void validateId(int64_t id) const;
    int64_t handOutReused(int64_t id);
    // One id from the caches, 0 when they are empty (no disk scan).
    int64_t takeCachedLocked();
    bool isHeld(int64_t id) const;
    void cacheInactive(int64_t id);
    void removeFromCaches(int64_t id);
    void pruneHandedOut();
    void pruneHandedOutInSegment(int64_t startId, uint32_t usedSlots, const std::vector<bool>& bitmap);
    void giveBackLocked(int64_t maxId, size_t reusedFrom);

    const EntityType entityType_;
    const std::shared_ptr<SegmentTracker> segmentTracker_;
    int64_t& maxId_;
    uint64_t l1Limit_ = 4096;
    uint64_t l2Limit_ = 10000;
    uint64_t volatileLimit_ = 50000;
    IntervalSet volatileCache_;
    std::vector<int64_t> l1Cache_;
    IntervalSet l2Cache_;
    uint64_t scanCursor_ = 0;
    bool scanComplete_ = false;
    bool scanWrapped_ = false;
    // Ids handed out of a cache or the scan whose slot has not yet been seen
    // active: the scan must not collect them again.
    std::set<int64_t> handedOut_;
    size_t handedOutPruneAt_ = MIN_PRUNE_AT;
    uint64_t droppedIds_ = 0;    // since the last report
    uint64_t droppedTotal_ = 0;
    bool holdingFrees_ = false;
    std::vector<int64_t> heldFrees_;
    // While holding: maxId at holdFrees, and the ids handed out of the
    // caches since, in order, so that an undo can put them back.
    int64_t heldMaxId_ = 0;
    std::vector<int64_t> reusedWhileHeld_;
    // Guards every field above and the counter behind maxId.
    mutable std::mutex mutex_;
};

} // namespace graph::storage
