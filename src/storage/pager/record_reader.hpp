#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/binary_io.hpp"
#include "core/entity_type.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/pager/page_buffer_pool.hpp"
#include "storage/pager/saved_slots.hpp"

namespace graph {
class Node;
class Edge;
class Property;
class Blob;
class Index;
class State;
}  // namespace graph

namespace graph::storage {

class FileMapping;
class SegmentIndexManager;
class SegmentTracker;
class StorageIO;
struct FlushSnapshot;

// The entity kind of each record type; its number selects the segment chain.
template <class T>
struct EntityTypeOf;
template <> struct EntityTypeOf<Node> { static constexpr EntityType value = EntityType::Node; };
template <> struct EntityTypeOf<Edge> { static constexpr EntityType value = EntityType::Edge; };
template <> struct EntityTypeOf<Property> { static constexpr EntityType value = EntityType::Property; };
template <> struct EntityTypeOf<Blob> { static constexpr EntityType value = EntityType::Blob; };
template <> struct EntityTypeOf<Index> { static constexpr EntityType value = EntityType::Index; };
template <> struct EntityTypeOf<State> { static constexpr EntityType value = EntityType::State; };

// The record a by-id read gives when nothing live holds the id: id 0, every
// field zero, not active (a leaf for index pages).
template <class T>
T emptyEntity() {
    T entity;
    entity.setActive(false);
    return entity;
}

// Where id lies in a cached segment, placed by the first id the segment's
// own header gave when it was read: false when outside the segment.
inline bool slotInSegment(const CachedSegment& segment, int64_t id, uint64_t& slot) {
    if (id < segment.startId) return false;
    slot = static_cast<uint64_t>(id) - static_cast<uint64_t>(segment.startId);
    return slot < DatabaseFileLayout::SLOTS_PER_SEGMENT;
}

// The read path of the stored records: a record by id from the page cache,
// the mapped file or positional reads, each segment checked against its
// checksum before a slot of it is trusted. It knows nothing of pending
// changes or snapshots (the graph layer asks those first) and writes
// nothing but the cache. It owns the page cache and the read-only mapping
// of the file; the segment index places ids, the tracker checks segments.
//
// Every template is instantiated for Node, Edge, Property, Blob, Index and
// State, and the stored reads also for the slot images of slot_images.hpp.
//
// Thread-safe for reads: the page cache locks itself, and a reader that
// filled the cache from a segment read begun before the generation was
// bumped drops its page again.
class RecordReader {
public:
    // cacheCapacity counts segments' worth of bytes. Maps the file when
    // storageIO has a read descriptor.
    RecordReader(uint64_t cacheCapacity, std::shared_ptr<SegmentTracker> segmentTracker,
                 std::shared_ptr<SegmentIndexManager> segmentIndex, std::shared_ptr<StorageIO> storageIO);
    ~RecordReader();
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    // --- Page cache and mapping ---------------------------------------------
    PageBufferPool& getPageBufferPool() const { return *pageCache_; }
    // Bumped before pages are dropped after a save or a clear. A reader that
    // filled the cache from a segment read begun before a bump drops its
    // page again, so an image older than the save cannot stay cached.
    uint64_t cacheGeneration() const { return cacheGeneration_.load(); }
    void clearCache() const;
    // Cached segments take the slots a save wrote (see DataManager).
    void invalidateDirtySegments(const FlushSnapshot& snapshot) const;
    void invalidateDirtySegments(const SavedSlots& saved) const;
    // The mapping of the file stops here (records read from it before stay
    // readable); the descriptors are the file storage's.
    void closeFileHandles() const;
    // The file is about to be cut to size bytes (see FileMapping).
    void fileTruncating(uint64_t size) const;
    // Test seam: reads go through positional reads and copies in the page
    // cache, as where the file cannot be mapped.
    void readWithoutMappingForTesting() { mapping_.reset(); }
    // The file's raw bytes [offset, offset + length) where the mapping shows
    // them all, unchecked; null otherwise.
    const uint8_t* mappedFileBytes(uint64_t offset, uint64_t length) const;
    // One positional read; -1 without storage I/O or an open read
    // descriptor, else the number of bytes read.
    int64_t preadBytes(void* buffer, uint64_t count, int64_t offset) const;
    bool readDescriptorOpen() const;
    // Checks one segment image taken from a larger read against its
    // checksum when it has not passed yet, reading that segment again in
    // place on a mismatch (the read may have overlapped a save); a lasting
    // mismatch or a short read again is damage and throws.
    void verifySegmentImage(char* image, uint64_t offset) const;

    // --- Stored records by id ------------------------------------------------
    // Offset of the segment whose used id range holds the id; 0 when none.
    template <class T>
    uint64_t findSegmentForEntityId(int64_t id) const;
    // The record in the file for id: page cache, whole segment, slot. Only
    // a live record with a non-zero id is returned, else the empty record.
    // walk says a walk through the segment follows: a miss caches all of it.
    template <class T>
    T readStoredEntity(int64_t id, bool walk = false) const;
    // The bytes of id's stored record handed to visit while the page cache
    // holds its segment (checked as every cached segment is), so a read of
    // a few fields needs no entity built. False, and visit not called,
    // where the cache does not hold the slot or the slot holds no record of
    // id: readStoredEntity then reads it, fills the cache and reports what
    // it finds. visit must not call back into the page cache.
    using SlotVisit = void (*)(void* context, const uint8_t* slot);
    bool visitCachedSlot(uint32_t kind, int64_t id, SlotVisit visit, void* context) const;
    // Where the segment index placed an id, kept from the prefetch of its
    // slot for the read that follows, so that the index is searched once.
    // It serves only while the index's list of the kind has not changed.
    struct SlotPlace {
        int64_t id = 0;  // 0: nothing placed
        uint64_t generation = 0;
        int64_t startId = 0;
        uint64_t segmentOffset = 0;
    };
    // prefetchSlots for one id, which leaves in place where the id lies (id
    // 0 there when the index holds no segment of it).
    void prefetchSlot(uint32_t kind, int64_t id, SlotPlace& place) const;
    // The slot visitCachedSlot would visit, placed by place where it was
    // filled for id and still serves, else by the segment index: slot set to
    // its bytes while the reading lives (see SegmentReading), an empty
    // reading where visitCachedSlot gives false.
    SegmentReading readCachedSlot(uint32_t kind, int64_t id, const SlotPlace& place, const uint8_t*& slot) const;
    // The record in the slot at a file offset; empty for a slot that cannot
    // be read whole or holds an inactive record.
    template <class T>
    std::optional<T> readEntityFromDisk(int64_t fileOffset) const;
    // The slot of id, placed through the segment index and the tracker.
    template <class T>
    std::optional<T> findAndReadEntity(int64_t id) const;
    // findAndReadEntity, or the empty record.
    template <class T>
    T loadFromDisk(int64_t id) const;
    // The active stored records of one segment within [startId, endId], in
    // slot order, at most limit.
    template <class T>
    std::vector<T> readEntitiesFromSegment(uint64_t segmentOffset, int64_t startId, int64_t endId,
                                           uint64_t limit) const;
    // A hint that the stored records of these ids of a kind are read next:
    // their slots in the mapped file are asked into the processor's cache.
    void prefetchSlots(uint32_t kind, const int64_t* ids, size_t count) const;

    // --- Walks in id order ---------------------------------------------------
    // The segment image a walk in id order read last, the used id range the
    // segment index gave for it and the cache generation it was taken at: a
    // save since then makes it stale. Ids in the range need no index lookup.
    struct HeldSegment {
        uint64_t offset = 0;
        int64_t firstId = 0;
        int64_t lastId = -1;
        uint64_t generation = 0;
        std::shared_ptr<const CachedSegment> page;
    };
    // readStoredEntity served from held when the id lies in its segment.
    template <class T>
    T readStoredEntityHeld(int64_t id, HeldSegment& held) const;
    // The checked slot of id where held holds its segment in memory, marked
    // used; null where readStoredEntityHeld must go the longer way. A read
    // of a few fields takes them from it without building an entity.
    const uint8_t* heldSlot(int64_t id, const HeldSegment& held) const;
    // heldSlot for a count: NotHeld where the longer read must serve id,
    // Empty for a slot holding no record, Record with slot set to the bytes
    // of id's record. A slot holding another record raises the corruption
    // error. The slots a page ahead are asked for.
    enum class HeldRead { NotHeld, Empty, Record };
    HeldRead heldRecord(uint32_t kind, int64_t id, const HeldSegment& held, const char*& slot) const;
    // The slots this far past the one a count reads are asked for: the
    // stride the hardware does not follow across pages.
    static constexpr int64_t kCountAhead = 32;
    static void prefetchAhead(const HeldSegment& held, int64_t id);

    // --- Damage ---------------------------------------------------------------
    // A stored record under another id than its slot's is damage.
    void checkRecordId(uint32_t kind, uint64_t offset, int64_t stored, int64_t id) const;
    // A miss in a kind whose chain was cut at open cannot be trusted.
    void checkChainWhole(uint32_t kind, int64_t id) const;

private:
    // A cache miss: the page of the slot alone when the segment's slots
    // passed their check since they were last written (placed by the first
    // id of its cached entry, else the one the segment index gives), unless
    // whole asks for the segment, for a walk through it; else the whole
    // segment, checked, then cached.
    template <class T>
    T readThroughSegment(uint64_t offset, int64_t id, int64_t indexedStart, bool whole) const;
    // Reads the whole segment into buffer and checks it against its
    // checksum when it has not passed yet; false on a short read.
    bool readSegmentImage(uint64_t offset, PageBytes& buffer) const;
    bool readSegmentImage(uint64_t offset, uint8_t* buffer) const;  // SEGMENT_SIZE bytes
    // The segment for a walk that reaches it while the cache is full (or
    // off): the pool's entry when it holds the page of slot, else the whole
    // segment read and checked like any miss but kept by the walk alone, so
    // that a scan does not push out the pages random reads come back to.
    // Null while the cache has room, or for a short last segment.
    std::shared_ptr<const CachedSegment> walkSegment(uint64_t offset, uint64_t slot) const;
    // The segment (SEGMENT_SIZE bytes from its header on) where the mapped
    // file holds it, its slots checked against their crc unless they passed
    // since last written; null when the mapping cannot show it all. Raises
    // the corruption error for slots that do not match.
    const uint8_t* mappedSegmentBytes(uint64_t offset) const;

    std::unique_ptr<PageBufferPool> pageCache_;
    std::shared_ptr<SegmentTracker> segmentTracker_;
    std::shared_ptr<SegmentIndexManager> segmentIndexManager_;
    std::shared_ptr<StorageIO> storageIO_;
    // The file mapped read-only, null without a read descriptor. Shared
    // with the cached segments that read from it.
    std::shared_ptr<FileMapping> mapping_;
    mutable std::atomic<uint64_t> cacheGeneration_{0};
};

[[gnu::always_inline]] inline const uint8_t* RecordReader::heldSlot(int64_t id, const HeldSegment& held) const {
    if (id < held.firstId || id > held.lastId || !held.page || cacheGeneration_.load() != held.generation)
        return nullptr;
    uint64_t slot = 0;
    if (!slotInSegment(*held.page, id, slot)) return nullptr;
    const uint8_t* bytes = held.page->slot(slot);
    if (bytes != nullptr) held.page->touch(slot);
    return bytes;
}

[[gnu::always_inline]] inline void RecordReader::prefetchAhead(const HeldSegment& held, int64_t id) {
    uint64_t slot = 0;
    if (!held.page || !slotInSegment(*held.page, id + kCountAhead, slot)) return;
    if (const uint8_t* bytes = held.page->slot(slot)) {
        __builtin_prefetch(bytes);
        __builtin_prefetch(bytes + 64);
    }
}

[[gnu::always_inline]] inline RecordReader::HeldRead RecordReader::heldRecord(uint32_t kind, int64_t id,
                                                                              const HeldSegment& held,
                                                                              const char*& slot) const {
    const uint8_t* bytes = heldSlot(id, held);
    if (bytes == nullptr) return HeldRead::NotHeld;
    prefetchAhead(held, id);
    slot = reinterpret_cast<const char*>(bytes);
    // A count's slots begin with their record's id.
    const auto stored = utils::loadLE<int64_t>(slot);
    if (stored == id) return HeldRead::Record;
    checkRecordId(kind, held.offset, stored, id);
    return HeldRead::Empty;
}

}  // namespace graph::storage
