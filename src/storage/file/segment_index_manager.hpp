#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/scalable_shared_mutex.hpp"

namespace graph::storage {

class SegmentTracker;
struct SegmentHeader;

// Finds the segment that holds an id of one entity kind by binary search,
// without walking the segment chain. One list per kind, sorted by first id;
// the ranges of one list never overlap, so the list is sorted by last id too.
// The segment tracker keeps the lists current as headers change.
//
// A thread that keeps looking up ids in a list that does not change takes a
// copy of it and looks up there without the lock. Every change of a kind's
// list gives that kind a new generation, drawn from one process-wide
// counter, so a generation names one state of one list of one manager: a
// copy serves a lookup only while its kind still has the generation it was
// copied under, never for a list that changed since, nor for another manager.
class SegmentIndexManager {
public:
    struct SegmentIndex {
        int64_t startId = 0;
        // startId + usedSlots - 1, or startId for a segment with no used
        // slot: ids in the unwritten tail of a segment are not found.
        int64_t endId = 0;
        uint64_t segmentOffset = 0;
    };

    explicit SegmentIndexManager(std::shared_ptr<SegmentTracker> segmentTracker);

    // Remembers the six chain-head fields of the file header (kinds 0 to 5);
    // their owner keeps them alive as long as this manager. Unless deferBuild
    // is set, all six lists are then built from the chains.
    void initialize(const uint64_t& nodeHead, const uint64_t& edgeHead, const uint64_t& propertyHead,
                    const uint64_t& blobHead, const uint64_t& indexHead, const uint64_t& stateHead, bool deferBuild);
    // Rebuilds every list from the chains that start at the current heads.
    // Headers are read through the tracker before this manager's lock is
    // taken, so the tracker-then-index lock order holds.
    void buildSegmentIndexes();
    // Fills list from the chain at head. A chain that loops or meets a
    // segment of another kind ends there.
    void buildSegmentIndex(std::vector<SegmentIndex>& list, uint64_t head, uint32_t kind) const;
    static void sortSegmentIndex(std::vector<SegmentIndex>& list);
    // Replaces the kind's list with the given one, sorted.
    void setSegmentIndex(uint32_t kind, std::vector<SegmentIndex> list);
    // A copy of the kind's list; kinds above 5 are std::invalid_argument.
    std::vector<SegmentIndex> getSegmentIndexForType(uint32_t kind) const;

    // Offset of the segment whose used range holds the id; 0 when none.
    uint64_t findSegmentForId(uint32_t kind, int64_t id) const;
    // The entry whose used range holds the id, so a walk in id order can
    // tell which of the next ids lie in the same segment; false when none.
    bool findSegmentEntryForId(uint32_t kind, int64_t id, SegmentIndex& entry) const { return find(kind, id, entry); }
    // The generation of the kind's list (kind below 6). An entry found after
    // this was read still describes the list while it returns the same.
    uint64_t listGeneration(uint32_t kind) const { return generations_[kind].load(std::memory_order_acquire); }
    // Adds or moves the entry of a segment; previousStartId is the first id
    // the index may hold it under, -1 for a segment new to the index.
    void updateSegmentIndex(const SegmentHeader& header, int64_t previousStartId);
    // Drops the entry at the header's first id when it names that segment.
    void removeSegmentIndex(const SegmentHeader& header);

private:
    static constexpr size_t KINDS = 6;

    static void checkKind(uint32_t kind);

    std::shared_ptr<SegmentTracker> segmentTracker_;
    mutable concurrent::ScalableSharedMutex mutex_;  // guards segmentIndexes_ and chainHeadRefs_
    std::array<std::vector<SegmentIndex>, KINDS> segmentIndexes_;
    std::array<const uint64_t*, KINDS> chainHeadRefs_{};
    // Per kind, the generation of its list; raised under the exclusive lock
    // by every change of the list, read without the lock by lookups.
    std::array<std::atomic<uint64_t>, KINDS> generations_;

    // Under the exclusive lock, for a change of the kind's list.
    void listChanged(uint32_t kind);
    // The entry holding the id, from the thread's copy or the list.
    bool find(uint32_t kind, int64_t id, SegmentIndex& entry) const;
    // The same from the list, under the shared lock.
    [[gnu::noinline]] bool findLocked(uint32_t kind, int64_t id, SegmentIndex& entry) const;
};

} // namespace graph::storage
