#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/entity_type.hpp"

namespace graph::storage {

class StorageIO;
class SegmentTracker;
class SegmentAllocator;
class FileHeaderManager;
class EntityReferenceUpdater;
struct SegmentHeader;

// The work of a compaction pass over the database file: empty segments go
// back to the free set, sparse segments are packed to their lowest slots,
// nearly empty segments are emptied into others, segments near the end of
// the file move into free segments nearer its start, and the highest ids are
// worked out again.
//
// An entity's id fixes its slot, so packing and merging give the entities
// they move new ids; each move is handed to the reference updater. Such moves
// are made only where every reference to the moved entity can be rewritten
// (see beginPass); relocation keeps every id and is always allowed.
//
// Slots and headers are written as the steps go, with no journal. Each move
// writes the entity into its new slot and marks it live in the tracker
// before the old slot is cleared, so the pass always reads what it wrote.
// No lock of its own: a pass runs under the space manager's mutex.
class SegmentCompactor {
public:
    SegmentCompactor(std::shared_ptr<StorageIO> storageIO, std::shared_ptr<SegmentTracker> segmentTracker,
                     std::shared_ptr<SegmentAllocator> segmentAllocator,
                     std::shared_ptr<FileHeaderManager> fileHeaderManager);
    ~SegmentCompactor();
    SegmentCompactor(const SegmentCompactor&) = delete;
    SegmentCompactor& operator=(const SegmentCompactor&) = delete;

    void setEntityReferenceUpdater(std::shared_ptr<EntityReferenceUpdater> updater);
    // The database file's path: a write-ahead log beside it ("-wal") that
    // still holds records names entities by their current ids.
    void setDatabasePath(std::string path) { databasePath_ = std::move(path); }

    // Decides, once per pass, which kinds may change ids. None without a
    // reference updater or while the write-ahead log holds records. Index
    // pages and state records never move (system-state values, index entries
    // and the state key map name them). Nodes and edges stay while any index
    // page other than the token registry's, or a vector index key, exists,
    // since those hold node and edge ids. Returns the number of kinds open.
    int beginPass();
    bool canChangeIds(uint32_t kind) const { return kind < kEntityTypeCount && idMovesAllowed_[kind]; }

    // --- Empty segments, packing, max ids ---------------------------------
    bool processEmptySegments(uint32_t kind) const;
    void processAllEmptySegments() const;
    // Packs at most 5 of the kind's segments whose free fraction reaches the
    // threshold (or that are marked), most fragmented first.
    void compactSegments(uint32_t kind, double threshold);
    // Packs one segment when its free fraction is above 0.3; an empty one is
    // released. False when the segment's entities may not change ids.
    template <EntityType K>
    bool compactSegmentImpl(uint64_t segmentOffset);
    int64_t calculateLastUsedIdInSegment(const SegmentHeader& header) const;
    void recalculateMaxIds() const;

    // --- Merging -------------------------------------------------------------
    std::vector<uint64_t> findCandidatesForMerge(uint32_t kind, double threshold) const;
    bool mergeSegments(uint32_t kind, double threshold);
    // Appends the source's live entities above the target's used slots and
    // frees the source. A target whose free tail is too short is packed
    // first when it may be; no slot past the segment's capacity is written.
    bool mergeIntoSegment(uint64_t targetOffset, uint64_t sourceOffset, uint32_t kind);
    template <EntityType K>
    void processEntityImpl(uint64_t sourceOffset, uint64_t targetOffset, uint32_t sourceSlot, uint32_t& targetSlot,
                           uint8_t* bitmap, const SegmentHeader& source, const SegmentHeader& target);

    // --- Relocation ------------------------------------------------------------
    bool relocateSegmentsFromEnd() const;
    std::vector<uint64_t> findRelocatableSegments() const;
    bool moveSegment(uint64_t sourceOffset, uint64_t targetOffset) const;
    bool copySegmentData(uint64_t sourceOffset, uint64_t targetOffset) const;
    void updateSegmentChain(uint64_t newOffset, const SegmentHeader& oldHeader) const;
    // The end of the last segment the tracker knows (header included).
    uint64_t calculateCurrentFileSize() const;
    bool isSegmentAtEndOfFile(uint64_t segmentOffset) const;
    uint64_t findFreeSegmentNotAtEnd() const;

    const std::shared_ptr<SegmentTracker>& getSegmentTracker() const { return segmentTracker_; }

private:
    // Moves one live entity to another slot with a new id, keeps the
    // tracker's bits and counters current, and rewrites its references.
    template <class T>
    void moveEntity(uint64_t fromOffset, uint32_t fromSlot, uint64_t toOffset, uint32_t toSlot);
    // Packs without the 0.3 rule; the count of live entities kept.
    template <class T>
    uint32_t packSegment(uint64_t segmentOffset);
    bool packAnyKind(uint32_t kind, uint64_t segmentOffset);
    // Whether every live entity of the segment may move.
    bool segmentMayMove(uint32_t kind, const SegmentHeader& header) const;
    bool blobChainMayMove(int64_t blobId) const;
    uint64_t tailBoundary() const;

    std::shared_ptr<StorageIO> storageIO_;
    std::shared_ptr<SegmentTracker> segmentTracker_;
    std::shared_ptr<SegmentAllocator> segmentAllocator_;
    std::shared_ptr<FileHeaderManager> fileHeaderManager_;
    std::shared_ptr<EntityReferenceUpdater> entityReferenceUpdater_;
    std::string databasePath_;
    std::array<bool, kEntityTypeCount> idMovesAllowed_{};
};

}  // namespace graph::storage
