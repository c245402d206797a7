#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/entity_type.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/file/fixed_size_serializer.hpp"
#include "storage/file/segment_bitmap.hpp"
#include "storage/file/segment_header.hpp"
#include "util/scalable_shared_mutex.hpp"

namespace graph::storage {

class StorageIO;
class SegmentIndexManager;
struct FileHeader;

struct SegmentTypeRegistry {
    // Head and tail of one kind's chain; 0 = none (or, for the tail, not
    // found when the file was opened).
    struct TypeInfo {
        uint64_t headOffset = 0;
        uint64_t tailOffset = 0;
    };
};

// The checksum of a segment's 131,072-byte slot area and how much of its end
// is known to hold only zeros: slots zeroFrom.. are all zero bytes.
struct SlotAreaCrc {
    uint32_t crc = 0;
    uint32_t zeroFrom = DatabaseFileLayout::SLOTS_PER_SEGMENT;
};
// Both, taken from a slot area image.
SlotAreaCrc describeSlotArea(const char* slotArea);

// The in-memory registry of segment headers that every storage component
// consults: the six per-kind chains loaded at open, the id-to-segment map,
// the segments freed since open, the headers that must be written, the
// checksums and the activity bitmaps. Every header change goes through here.
//
// One reader/writer lock guards all state. The tracker calls the segment
// index while holding it exclusively, so its lock always comes before the
// segment index's lock.
//
// Headers are handed out as copies: a cached header may be changed or
// evicted by another thread at any time.
class SegmentTracker {
public:
    using TypeInfo = SegmentTypeRegistry::TypeInfo;

    // Loads the chains named by the header's chain heads.
    SegmentTracker(std::shared_ptr<StorageIO> storageIO, const FileHeader& header);
    ~SegmentTracker();
    SegmentTracker(const SegmentTracker&) = delete;
    SegmentTracker& operator=(const SegmentTracker&) = delete;

    // (Re)loads the six chains. A damaged chain is cut where the damage is
    // and reported on standard error; the open goes on.
    void initialize(const FileHeader& header);
    // Non-owning: the tracker works without the index once it is gone.
    void setSegmentIndexManager(const std::shared_ptr<SegmentIndexManager>& segmentIndexManager);

    // --- Header access -----------------------------------------------------
    // A copy of the cached header, loading it into the cache when needed.
    SegmentHeader getSegmentHeader(uint64_t offset);
    // A copy of the cached header, or one read from the file without caching.
    SegmentHeader getSegmentHeaderCopy(uint64_t offset) const;
    // A copy of the cached header under the shared lock; false when it is
    // not cached.
    bool copyCachedSegmentHeader(uint64_t offset, SegmentHeader& out) const;
    // Caches the header under its segmentOffset, replacing a cached one.
    void registerSegment(const SegmentHeader& header);
    // Copies of all cached headers of one kind, in no particular order.
    // The offset of the last cached segment of the six kinds, and whether
    // there is one: the end of the data, found without copying a header.
    bool getLastChainSegment(uint64_t& offset) const;
    std::vector<SegmentHeader> getSegmentsByType(uint32_t type) const;

    // --- Chains ------------------------------------------------------------
    uint64_t getChainHead(uint32_t type) const;
    uint64_t getChainTail(uint32_t type) const;
    // Types above 5 are std::invalid_argument "Invalid segment type".
    void updateChainHead(uint32_t type, uint64_t offset);
    void updateChainTail(uint32_t type, uint64_t offset);
    // Sets both links of one segment; a link to itself is refused.
    void updateSegmentLinks(uint64_t offset, uint64_t prev, uint64_t next);

    // --- Free segments -----------------------------------------------------
    // Ascending offsets of the segments freed since the file was opened.
    std::vector<uint64_t> getFreeSegments() const;
    void removeFromFreeList(uint64_t offset);
    // Drops the header from the cache, adds the offset to the free set and
    // writes the freed header (zeros, dataType 255). Links are not touched.
    void markSegmentFree(uint64_t offset);
    // Adds segments the file already holds as free (their headers say so)
    // to the free set, writing nothing.
    void addFreeSegments(const std::vector<uint64_t>& offsets);
    // Spare segments: appended ahead of need at the end of the file, past
    // every used one, their slots zeros and their headers a free segment's.
    // Kept apart from the free set, which compaction works from.
    void addSpareSegments(const std::vector<uint64_t>& offsets);
    // The lowest spare segment, no longer spare; 0 when there is none.
    uint64_t takeSpareSegment();
    std::vector<uint64_t> getSpareSegments() const;  // ascending
    void removeSpareSegment(uint64_t offset);

    // --- Ids ---------------------------------------------------------------
    // The segment covering the id (startId <= id < startId + capacity), 0
    // when none. Asks the segment index first, then walks the chain.
    uint64_t getSegmentOffsetForEntityId(EntityType type, int64_t id);
    uint64_t getSegmentOffsetForNodeId(int64_t id) { return getSegmentOffsetForEntityId(EntityType::Node, id); }
    uint64_t getSegmentOffsetForEdgeId(int64_t id) { return getSegmentOffsetForEntityId(EntityType::Edge, id); }
    uint64_t getSegmentOffsetForPropId(int64_t id) { return getSegmentOffsetForEntityId(EntityType::Property, id); }
    uint64_t getSegmentOffsetForBlobId(int64_t id) { return getSegmentOffsetForEntityId(EntityType::Blob, id); }
    uint64_t getSegmentOffsetForIndexId(int64_t id) { return getSegmentOffsetForEntityId(EntityType::Index, id); }
    uint64_t getSegmentOffsetForStateId(int64_t id) { return getSegmentOffsetForEntityId(EntityType::State, id); }
    // startId <= id < startId + usedSlots.
    bool isIdInUsedRange(uint64_t offset, int64_t id);

    // --- Header changes (mark the header changed and the segment dirty) ----
    void updateSegmentUsage(uint64_t offset, uint32_t usedSlots, uint32_t inactiveCount);
    // Applies change to the cached header; always marks it changed.
    void updateSegmentHeader(uint64_t offset, const std::function<void(SegmentHeader&)>& change);
    void markForCompaction(uint64_t offset, bool flag);

    // --- Compaction bookkeeping --------------------------------------------
    // Marked segments and those whose free fraction reaches the threshold,
    // most fragmented first.
    std::vector<SegmentHeader> getSegmentsNeedingCompaction(uint32_t type, double threshold) const;
    // 1 - live slots / capacity over the kind's cached headers, in [0, 1].
    double calculateFragmentationRatio(uint32_t type) const;

    // --- Activity bits -----------------------------------------------------
    // Slot indexes must be below 512 (std::invalid_argument otherwise). Every
    // change keeps inactiveCount equal to the clear bits below usedSlots.
    bool getBitmapBit(uint64_t offset, uint32_t index) const;
    bool isEntityActive(uint64_t offset, uint32_t index) const { return getBitmapBit(offset, index); }
    void setBitmapBit(uint64_t offset, uint32_t index, bool active);
    void setEntityActive(uint64_t offset, uint32_t index, bool active) { setBitmapBit(offset, index, active); }
    void setEntityActiveRange(uint64_t offset, uint32_t start, uint32_t count, bool active);
    void batchSetEntityActive(uint64_t offset, const std::vector<std::pair<uint32_t, bool>>& changes);
    // Replaces the whole bitmap (at most 512 bits).
    void updateActivityBitmap(uint64_t offset, const std::vector<bool>& bits);
    // One entry per used slot.
    std::vector<bool> getActivityBitmap(uint64_t offset) const;
    // usedSlots - inactiveCount (0 when inactiveCount is larger).
    uint32_t countActiveEntities(uint64_t offset) const;

    // --- Checksums and header writing --------------------------------------
    // A checksum the storage writer computed after its writes; the next
    // header flush stores it instead of re-reading the slot area.
    void setPendingCrc(uint64_t offset, uint32_t crc);
    // The same, with what is known of the area's zeros: the flush that
    // stores it keeps it for takeSlotAreaCrc.
    void setPendingCrc(uint64_t offset, const SlotAreaCrc& area);
    // Drops the checksums a failed save computed: a later write to those
    // slots may take another path, and the flush must then read them again.
    void discardPendingCrcs();
    // The checksum of the slot area as the file holds it, known without
    // reading it: the last header flush took it (or the area was appended
    // as zeros), or it is the crc of the header as stored (which the slots
    // must match, checked yet or not), and no slot write came since that
    // this tracker did not follow. Taking it forgets it: whoever takes it
    // is about to write the slots, and the next flush of the segment's
    // header learns it afresh.
    std::optional<SlotAreaCrc> takeSlotAreaCrc(uint64_t offset);
    // The segment's slot area was just appended to the file as zeros.
    void noteZeroedSlotArea(uint64_t offset);
    // The crc of every cached header, in ascending offset order.
    std::vector<uint32_t> collectSegmentCrcs() const;
    // The same into out, reusing its memory.
    void collectSegmentCrcs(std::vector<uint32_t>& out) const;
    // Writes every changed header, in ascending offset order, with the
    // checksum of its slots: the one a save computed, else the one carried
    // since the slots were last described, else one read from the file.
    // Does not sync.
    void flushDirtySegments();
    // Writes the given header at once, with the checksum of the slot area as
    // it stands on disk (carried where known, else read), and caches it.
    void writeSegmentHeader(uint64_t offset, const SegmentHeader& header);
    // The same for a segment whose slot area was just copied byte for byte
    // from the segment at slotsFrom: that one's checksum is carried.
    void writeSegmentHeader(uint64_t offset, const SegmentHeader& header, uint64_t slotsFrom);

    // --- Checking slots read from the file ---------------------------------
    // Whether a read must still check the segment's slot area before
    // trusting it: false once the slots passed a check against a checksum
    // that described them, since they were last written slot by slot, and
    // for a header loaded with the changed flag (exempt until written).
    bool needsSlotCheck(uint64_t offset) const;
    // Checks a slot area as read from the file (131,072 bytes) against the
    // checksum that describes the segment's slots: the crc of its header,
    // moved along with the slot writes this tracker followed. True, and
    // remembered, when it matches; true and not remembered when nothing
    // describes the slots yet (no used slot, or a save writing them until
    // its header flush); false on a mismatch (a save may have been writing
    // the segment while it was read: the caller reads again before it
    // gives up).
    bool checkSlotArea(uint64_t offset, const uint8_t* slotArea);
    // Reads the slot area from the file and checks it when needsSlotCheck;
    // raises the corruption error when it does not match.
    void verifySlotArea(uint64_t offset);

    // --- Checks ahead of need (see SlotAreaPrecheck) -----------------------
    // These never queue for the lock: they try it and yield, so that a
    // thread checking ahead of need is never the one a read waits behind
    // while the scheduler has put it aside.
    struct PrecheckTarget {
        uint64_t offset = 0;
        uint32_t crc = 0;  // the stored crc the slots are checked against
    };
    // Into out (room for max), in descending offset order: the cached
    // segments of the kind below cursor that no read has checked since they
    // were last written and whose stored crc describes their slots, all
    // within span bytes of the first. Looks at a bounded number of cached
    // headers and moves cursor to the last one it took or passed (0 once
    // none is left; start from UINT64_MAX). Returns how many it took.
    size_t nextPrecheckTargets(uint32_t type, uint64_t& cursor, uint64_t span, PrecheckTarget* out,
                               size_t max) const;
    // The same above cursor, in ascending offset order: the cached segments
    // of the kind above it, all within span bytes of the first. Moves cursor
    // to the last header looked at (UINT64_MAX once none is left above).
    size_t nextPrecheckTargetsAbove(uint32_t type, uint64_t& cursor, uint64_t span, PrecheckTarget* out,
                                    size_t max) const;
    // The last segment of the kind that a read had to check itself since
    // the previous call (0 for none): the checks ahead of need go on from
    // where the reads are.
    uint64_t takeCheckDemand(uint32_t type);
    // Remembers as checked each segment whose slots matched the crc it was
    // checked against, unless its header carries another crc by now (the
    // rule of checkSlotArea).
    void notePrecheckPasses(const PrecheckTarget* passed, size_t count);
    // Whether a mismatch found against target stands as damage: the segment
    // is still cached with that crc, describing its slots, and unchecked.
    // Otherwise a save wrote it meanwhile, and the reads check it.
    bool precheckMismatchStands(const PrecheckTarget& target) const;

    // Raises "Segment data corruption detected at offset ..., entity ID
    // range [...]: " followed by the reason.
    [[noreturn]] void throwSegmentCorruption(uint64_t offset, const std::string& reason) const;
    // The same, for a slot area that does not match the segment's checksum.
    [[noreturn]] void throwChecksumMismatch(uint64_t offset) const;
    // The message of throwChecksumMismatch.
    std::string describeChecksumMismatch(uint64_t offset) const;
    // The offset at which the kind's chain was found damaged when it was
    // loaded; 0 for a whole chain. Reads of the kind cannot trust a miss.
    uint64_t getChainDamage(uint32_t type) const;
    // Raises the corruption error when a segment of the kind was found at
    // open whose header disagrees with its slots (another first id, or live
    // slots past its used count): some of its ids are then unreachable, so
    // no miss or range read of the kind is trusted.
    void checkSegmentIds(uint32_t type) const;

    // --- One entity slot ---------------------------------------------------
    // Decodes slot slotIndex of the segment. The segment's checksum is
    // checked the first time one of its slots is read after it changed.
    template <typename T>
    T readEntity(uint64_t segmentOffset, uint32_t slotIndex, uint64_t slotSize = DatabaseFileLayout::SLOT_SIZE) {
        std::istringstream in(readSlotImage(segmentOffset, slotIndex, slotSize), std::ios::in | std::ios::binary);
        return T::deserialize(in);
    }

    // Encodes the entity into slot slotIndex; bitmap and counters are the
    // caller's business. A record over slotSize bytes writes nothing.
    template <typename T>
    void writeEntity(uint64_t segmentOffset, uint32_t slotIndex, const T& entity,
                     uint64_t slotSize = DatabaseFileLayout::SLOT_SIZE) {
        checkSlot(slotIndex, slotSize);
        const std::vector<uint8_t> image = utils::FixedSizeSerializer::serializeToBuffer(entity, slotSize);
        writeSlotImage(segmentOffset, slotIndex, image.data(), image.size());
    }

    const std::shared_ptr<StorageIO>& getStorageIO() const { return storageIO_; }

private:
    // All members below the lock are guarded by it.
    void initializeRegistry();
    void loadSegments();
    void loadSegmentChain(uint64_t headOffset, uint32_t type);
    // Reads the header and the first record id of every segment of the file
    // ahead of the chain walks; small files are left to the walks.
    void prefetchChainHeaders();
    // What a read of size bytes (at most a header and a slot) at a segment
    // offset gives, taken from the prefetch when it holds the segment.
    size_t readChainHeader(uint64_t offset, char* buf, size_t size) const;

    SegmentHeader& getSegmentHeader_locked(uint64_t offset);
    void ensureSegmentCached_locked(uint64_t offset);
    void markSegmentDirty(uint64_t offset);
    // The checksum the segment's slots must match, when known without
    // reading them (see takeSlotAreaCrc); nothing is forgotten.
    std::optional<SlotAreaCrc> slotAreaCrc_locked(uint64_t offset) const;
    // False when the slot area could not be read whole (the crc is then
    // only updated when some of it was read).
    bool calculateAndUpdateSegmentCrc(uint64_t offset, std::vector<char>& buffer);
    void validateSegmentCrc(uint64_t offset);
    // Remembers the segment as checked, making room for its bit.
    void markChecked_locked(uint64_t offset);
    // The crc a check of the segment's slots compares against: one that
    // describes them as the file holds them. None while a save writes them
    // (until its header flush) or when no slot is used.
    std::optional<uint32_t> checkableCrc_locked(uint64_t offset, const SegmentHeader& h) const;
    // Loaded with the changed flag set and not changed since.
    bool storedAsChanged_locked(uint64_t offset, const SegmentHeader& h) const;
    bool readSlotArea(uint64_t offset, std::vector<char>& buffer) const;
    std::shared_ptr<SegmentIndexManager> liveSegmentIndex() const;
    // Brings the checksum list up to the cached header at offset after it
    // was added, replaced, removed or given another crc.
    void noteHeaderCrc_locked(uint64_t offset);
    void notifyIndexUpdate(const SegmentHeader& header, int64_t previousStartId) const;

    std::string describeSegmentCorruption(uint64_t offset, const std::string& reason) const;
    // The stored crc does not describe the slots yet: a check passes them.
    bool crcIsStale_locked(uint64_t offset, const SegmentHeader& h) const;
    // A segment of the kind a check ahead of need may take: not checked yet,
    // and its crc current.
    bool precheckDue_locked(uint32_t type, uint64_t offset, const SegmentHeader& h) const;
    std::shared_lock<concurrent::ScalableSharedMutex> lockSharedYielding() const;
    std::unique_lock<concurrent::ScalableSharedMutex> lockYielding() const;
    static void checkSlot(uint32_t slotIndex, uint64_t slotSize);
    std::string readSlotImage(uint64_t segmentOffset, uint32_t slotIndex, uint64_t slotSize);
    void writeSlotImage(uint64_t segmentOffset, uint32_t slotIndex, const uint8_t* data, size_t size);

    std::shared_ptr<StorageIO> storageIO_;
    mutable concurrent::ScalableSharedMutex mutex_;
    std::map<uint64_t, SegmentHeader> segmentHeaders_;
    // The crc of every cached header in ascending offset order, kept beside
    // the map so a save does not walk every header of the file. Written under
    // the exclusive lock; rebuilt, when crcListValid_ is false, by a reader
    // holding the shared lock and crcListMutex_.
    mutable std::mutex crcListMutex_;
    mutable bool crcListValid_ = false;
    mutable std::vector<uint64_t> crcListOffsets_;
    mutable std::vector<uint32_t> crcList_;
    std::set<uint64_t> freeSegments_;
    std::set<uint64_t> spareSegments_;
    std::set<uint64_t> dirtySegments_;
    // Segments whose slots passed a check against a crc describing them.
    // Set under the shared lock by a check (see checkSlotArea), cleared
    // under the exclusive one by the writes that change the slots or crc.
    SegmentBitmap validatedSegments_;
    // Segments loaded with the changed flag set, as older files stored it:
    // their reads go unchecked until the header is written again.
    std::set<uint64_t> exemptSegments_;
    // remember: the checksum came with its zeros from the writer's own
    // record of its writes, so the flush may keep it as known.
    struct PendingCrc {
        SlotAreaCrc area;
        bool remember = false;
    };
    std::unordered_map<uint64_t, PendingCrc> pendingCrcs_;
    // Slot areas whose checksum is known without reading them (see
    // takeSlotAreaCrc). Dropped by any slot write that does not keep it.
    std::unordered_map<uint64_t, SlotAreaCrc> knownSlotCrcs_;
    // Segments whose cached crc may not describe their slots as the file
    // holds them: slots were written since it was taken (knownSlotCrcs_ may
    // still follow them), or it never described any (no used slot when the
    // header was read, a header made afresh or freed).
    std::unordered_set<uint64_t> staleCrcs_;
    // While the chains are loaded: per segment of the file, its header and
    // the id its first slot starts with, and how many bytes the read gave.
    static constexpr size_t kPrefetchBytes = DatabaseFileLayout::SEGMENT_HEADER_SIZE + sizeof(int64_t);
    static constexpr uint16_t kNotPrefetched = UINT16_MAX;
    std::vector<char> prefetched_;
    std::vector<uint16_t> prefetchedGot_;
    std::weak_ptr<SegmentIndexManager> segmentIndexManager_;
    std::map<EntityType, TypeInfo> typeRegistry_;
    // Read without the lock on every missed lookup.
    std::array<std::atomic<uint64_t>, kEntityTypeCount> chainDamage_{};
    // The first segment per kind whose header disagrees with its slots (the
    // first slot holds another id, or a live bit lies past the used slots),
    // and the sentence saying how.
    std::array<std::atomic<uint64_t>, kEntityTypeCount> idDamage_{};
    std::array<std::string, kEntityTypeCount> idDamageReason_{};
    // Per kind, the last segment a read checked itself (see
    // takeCheckDemand); written without the lock.
    std::array<std::atomic<uint64_t>, kEntityTypeCount> checkDemand_{};
};

}  // namespace graph::storage
