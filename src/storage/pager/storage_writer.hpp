#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/entity_type.hpp"
#include "storage/pager/persistence_manager.hpp"
#include "storage/pager/saved_slots.hpp"

namespace graph::concurrent {
class ThreadPool;
}  // namespace graph::concurrent

namespace graph::storage {

class StorageIO;
class SegmentTracker;
class SegmentAllocator;
class SegmentIndexManager;
class RecordReader;
class IDAllocator;
struct FileHeader;
struct SegmentHeader;
struct FlushSnapshot;
struct CachedSegment;

// One kind's changes of a flush snapshot, sorted by what the writer does
// with them. Copies, in the snapshot map's order.
template <class T>
struct SaveBatch {
    std::vector<T> added;
    std::vector<T> modified;
    std::vector<T> deleted;
};

// Entries without an entity and unknown change kinds are left out.
template <class T>
SaveBatch<T> classifyEntities(const DirtyEntityMap<T>& changes);

// Brings the pending changes of a save into the slots of the database file.
// An entity's id fixes its slot: new entities go into the used range of an
// existing segment or at the end of their kind's chain, modified and deleted
// ones are rewritten where they are. Nothing here syncs; the caller syncs
// once per save, writes the segment headers and commits the snapshot only
// when everything reached the file.
//
// Every segment whose slots change has its header marked changed, so the
// header flush stores a checksum over the slot area as written.
//
// One save at a time: the new-entity path reads, decides and updates headers
// without holding a lock across the steps.
class StorageWriter {
public:
    // Offset of the segment of the kind whose used id range holds the id, 0
    // for none: the segment index's answer.
    using SegmentLookup = std::function<uint64_t(EntityType, int64_t)>;

    // The writer of an open storage: ids are placed through the record
    // reader's segment index, the old bytes of changed slots come from the
    // file it maps, and it records the slots of the pages the reader caches.
    StorageWriter(std::shared_ptr<StorageIO> storageIO, std::shared_ptr<SegmentTracker> segmentTracker,
                  std::shared_ptr<SegmentAllocator> segmentAllocator, std::shared_ptr<RecordReader> reader,
                  std::array<std::shared_ptr<IDAllocator>, kEntityTypeCount> idAllocators, FileHeader& fileHeader);

    // The same writer over any lookup, e.g. segmentIndexLookup.
    StorageWriter(std::shared_ptr<StorageIO> storageIO, std::shared_ptr<SegmentTracker> segmentTracker,
                  std::shared_ptr<SegmentAllocator> segmentAllocator, SegmentLookup findSegment,
                  std::array<std::shared_ptr<IDAllocator>, kEntityTypeCount> idAllocators, FileHeader& fileHeader);
    ~StorageWriter();
    StorageWriter(const StorageWriter&) = delete;
    StorageWriter& operator=(const StorageWriter&) = delete;

    // The lookup the record reader answers with, taken straight from the index.
    static SegmentLookup segmentIndexLookup(std::shared_ptr<SegmentIndexManager> segmentIndex);

    // --- A whole save -------------------------------------------------------
    // New entities first (on this thread, kinds in EntityType order), then
    // modified and deleted ones in place, one task per kind on the pool when
    // it has more than one thread, then the pending checksums. Any failure is
    // thrown after every submitted task has finished; what was written stays
    // written and the snapshot is left for the caller not to commit.
    void writeSnapshot(FlushSnapshot& snapshot, concurrent::ThreadPool* pool);

    // --- Modified and deleted entities ---------------------------------------
    template <class T>
    void saveModifiedAndDeleted(const std::vector<T>& modified, const std::vector<T>& deleted);
    // Writes the given entities of one segment over their slots.
    template <class T>
    void rewriteSlots(uint64_t segmentOffset, const std::vector<const T*>& entities);
    // Rewrites the entity's slot and sets its activity bit from its active
    // flag. segmentOffset 0 looks the id up; no segment is an error.
    template <class T>
    void updateEntityInPlace(const T& entity, uint64_t segmentOffset);
    // Node and Edge: frees the id, then rewrites the slot when it exists.
    template <class T>
    void deleteEntityOnDisk(const T& entity);
    // Node and Edge: one slot's activity bit; offset 0 does nothing.
    template <class T>
    void updateBitmapForEntity(uint64_t segmentOffset, uint64_t entityId, bool active);

    // --- New entities ---------------------------------------------------------
    // Log replay of entities that lie in no segment: saveData into the
    // kind's chain with 512-slot segments.
    template <class T>
    void saveNewEntities(std::vector<T>& entities);
    // Ids inside a used range are rewritten there, all others continue the
    // chain; capacity is the slot count of segments allocated here. The
    // vector is not changed. chainHead is set when it was 0.
    template <class T>
    void saveData(std::vector<T>& entities, uint64_t& chainHead, uint32_t capacity);
    template <class T>
    void writePreAllocatedEntities(const std::unordered_map<uint64_t, std::vector<T>>& bySegment);
    // Sorts entities by id. A new segment never overlaps the id span of
    // another segment of the kind.
    template <class T>
    void writeNewSlotEntities(std::vector<T>& entities, uint64_t& chainHead, uint32_t capacity);

    // --- Slot runs and checksums ----------------------------------------------
    // Entities with consecutive ids into slots firstSlot.. of the segment with
    // one write; raises usedSlots to cover them and sets their bits.
    template <class T>
    void writeSegmentData(uint64_t segmentOffset, const std::vector<T>& entities, uint32_t firstSlot);
    void updateSegmentBitmap(uint64_t segmentOffset, uint64_t firstEntityId, uint32_t count, bool active) const;
    // The checksums of the segments written since the last call, for the
    // next header flush. Offsets not yet handled survive a failure.
    void flushPendingCrcs();
    SegmentHeader readSegmentHeader(uint64_t segmentOffset) const;

    size_t getPendingCrcSegmentCount() const { return pendingCrcSegments.size(); }

    // The slots the last writeSnapshot changed in segments the page cache
    // held, for refreshing those pages once the save is durable. Valid until
    // the next writeSnapshot or releaseSavedSlots.
    const SavedSlots& getSavedSlots() const { return savedSlots; }
    void releaseSavedSlots() { SavedSlots().swap(savedSlots); }

private:
    static SegmentLookup lookupThrough(const RecordReader* reader);
    using PageSource = std::function<std::shared_ptr<const CachedSegment>(uint64_t)>;
    static PageSource pagesOf(const RecordReader* reader);
    // The file's bytes [offset, offset + length) where the mapped file shows
    // them all, else null.
    using FileView = std::function<const uint8_t*(uint64_t, uint64_t)>;
    static FileView viewOf(const RecordReader* reader);
    // Copies size bytes of the file at offset into out: from the mapped file
    // where it shows them (no system call), else by a read; what lies past
    // the end of the file reads as zeros. A copy, never a pointer into the
    // mapping: the slots are written over right after.
    void readFileBytes(uint64_t offset, char* out, size_t size) const;

    // The paths above over entities owned elsewhere (a save's snapshot), so
    // that a save copies no entity.
    template <class T>
    void saveModifiedAndDeletedRefs(const std::vector<const T*>& modified, const std::vector<const T*>& deleted);
    template <class T>
    void saveDataRefs(const std::vector<const T*>& entities, uint64_t& chainHead, uint32_t capacity);
    template <class T>
    void writePreAllocatedRefs(const std::unordered_map<uint64_t, std::vector<const T*>>& bySegment);
    // Sorts entities by id.
    template <class T>
    void writeNewSlotRefs(std::vector<const T*>& entities, uint64_t& chainHead, uint32_t capacity);
    template <class T>
    void writeSlotRun(uint64_t segmentOffset, const T* const* entities, size_t n, uint32_t firstSlot);

    template <class T>
    uint64_t findSegmentForEntityId(int64_t id) const;
    IDAllocator& allocatorFor(EntityType type) const;
    void setSlotActive(uint64_t segmentOffset, uint64_t entityId, bool active) const;
    // The header is marked changed so that its stored checksum follows a
    // slot rewrite that changed no header field.
    void markSlotsRewritten(uint64_t segmentOffset) const;
    void zeroSlots(uint64_t segmentOffset, uint32_t firstSlot, uint32_t count);
    // Every slot write of the writer: count slot images into slots
    // firstSlot.. of the segment. oldImage, when given, holds what those
    // slots held before; otherwise they are read when the checksum needs
    // them. Within writeSnapshot the segment's checksum is carried along
    // write by write, so the save never reads a whole slot area again.
    // changes, when given, says which slots (runs of absolute slot numbers)
    // the image changed and holds their former bytes back to back; every
    // other slot of the image is then what the file holds.
    struct ChangedSlots {
        const std::vector<std::pair<uint32_t, uint32_t>>* runs;
        const char* old;
    };
    void writeSlots(uint64_t segmentOffset, uint32_t firstSlot, uint32_t count, const char* image,
                    const char* oldImage, const ChangedSlots* changes = nullptr);
    struct SlotCrcState;
    struct SegmentWrite {
        SlotCrcState* state = nullptr;
        SavedSegmentSlots* saved = nullptr;  // null: this save's writes are not recorded
    };
    // The segment's records, opened at its first write since the last
    // flushPendingCrcs and its first write in this save. When area is given
    // and that first write read the whole slot area for its checksum, *area
    // points at the bytes read (until the thread's next such read); else it
    // stays null.
    SegmentWrite openSegmentWrite(uint64_t segmentOffset, const char** area);
    static void recordRun(SavedSegmentSlots* saved, uint32_t firstSlot, uint32_t count, const char* image);

    std::shared_ptr<StorageIO> storageIO;
    std::shared_ptr<SegmentTracker> segmentTracker;
    std::shared_ptr<SegmentAllocator> segmentAllocator;
    std::shared_ptr<RecordReader> reader;  // null when built over a plain lookup
    std::array<std::shared_ptr<IDAllocator>, kEntityTypeCount> idAllocators;
    FileHeader& fileHeader;
    // A segment written since the last flushPendingCrcs. known: crc is the
    // checksum of its slot area as the file now holds it, and slots
    // zeroFrom.. hold zeros; otherwise the flush reads the area.
    struct SlotCrcState {
        bool known = false;
        uint32_t crc = 0;
        uint32_t zeroFrom = 0;
    };
    // Guards the map's entries being added and removed; an entry itself is
    // only touched by the one task that saves its segment's kind.
    std::mutex pendingCrcMutex;
    std::unordered_map<uint64_t, SlotCrcState> pendingCrcSegments;
    // Set while writeSnapshot runs: only a save carries checksums along.
    bool carryChecksums = false;
    // Filled by the save under pendingCrcMutex (entries are only added; an
    // entry is touched by the one task that saves its segment's kind).
    SavedSlots savedSlots;
    SegmentLookup findSegment;
    PageSource cachedPage;  // empty when built over a plain lookup
    FileView fileView;      // likewise
};

}  // namespace graph::storage
