/*
 * Reduces the space that segments take up in the database file: it frees empty segments, packs
 * live entities to the front of a segment, merges thinly filled segments and moves whole segments
 * from the end of the file into free places nearer its start. beginPass decides which kinds of
 * entity may change ids, so it comes before packing and merging. An id is its segment's startId
 * plus its slot, so both of these renumber entities, and moveEntity then has the reference updater
 * rewrite the links to them. Moving a whole segment keeps startId, and so needs no such
 * permission.
 */
#include "storage/compaction/segment_compactor.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/index.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/property_storage_type.hpp"
#include "core/state.hpp"
#include "storage/compaction/entity_reference_updater.hpp"
#include "storage/compaction/live_entity_reader.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/file/file_header_manager.hpp"
#include "storage/file/segment_allocator.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/file/storage_io.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::storage {

namespace L = DatabaseFileLayout;

namespace {

// The log's own header; a log no longer than this holds no record.
constexpr uintmax_t kWalHeaderSize = 32;
constexpr size_t kMaxSegmentsPackedPerPass = 5;
// A segment is packed only when more than this share is free: of 100 slots, 70 live ones leave
// 0.30 and it stays, 69 leave 0.31 and it is packed.
constexpr double kPackLimit = 0.3;
constexpr uint64_t kCopyBufferSize = 65536;
// A blob chain longer than this is taken as damaged and left where it is.
constexpr size_t kMaxChainWalk = 1u << 20;

template <EntityType K>
struct RecordOf;
template <> struct RecordOf<EntityType::Node> { using type = Node; };
template <> struct RecordOf<EntityType::Edge> { using type = Edge; };
template <> struct RecordOf<EntityType::Property> { using type = Property; };
template <> struct RecordOf<EntityType::Blob> { using type = Blob; };
template <> struct RecordOf<EntityType::Index> { using type = Index; };
template <> struct RecordOf<EntityType::State> { using type = State; };

uint32_t liveCount(const SegmentHeader& h) { return h.inactiveCount < h.usedSlots ? h.usedSlots - h.inactiveCount : 0; }

// Slots never used count as free too: capacity 100 with 60 used and 20 of them inactive has 40
// live, so the result is 0.6. A capacity of 0 gives 0 instead of a division by zero.
double freeFraction(const SegmentHeader& h) {
    if (h.capacity == 0) return 0.0;
    if (h.inactiveCount >= h.usedSlots) return 1.0;
    return (static_cast<double>(h.capacity) - liveCount(h)) / static_cast<double>(h.capacity);
}

double liveFraction(const SegmentHeader& h) {
    return h.capacity == 0 ? 0.0 : static_cast<double>(liveCount(h)) / static_cast<double>(h.capacity);
}

// Keeps slot loops within the bitmap even if a header claims more used slots than a segment has.
uint32_t usedBound(const SegmentHeader& h) { return std::min(h.usedSlots, L::SLOTS_PER_SEGMENT); }

// Calls f.template operator()<Record>() for the kind's record class.
template <class F>
void withRecordOf(uint32_t kind, F&& f) {
    switch (kind) {
        case 0: f.template operator()<Node>(); break;
        case 1: f.template operator()<Edge>(); break;
        case 2: f.template operator()<Property>(); break;
        case 3: f.template operator()<Blob>(); break;
        case 4: f.template operator()<Index>(); break;
        case 5: f.template operator()<State>(); break;
        default: throw std::invalid_argument("Invalid entity type");
    }
}

// A log file that is missing or whose size cannot be read counts as empty. 32 bytes are just the
// header, 33 mean that records are present.
bool walHoldsRecords(const std::string& databasePath) {
    if (databasePath.empty()) return false;
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(databasePath + "-wal", ec);
    return !ec && size > kWalHeaderSize;
}

}  // namespace

SegmentCompactor::SegmentCompactor(std::shared_ptr<StorageIO> storageIO, std::shared_ptr<SegmentTracker> segmentTracker,
                                   std::shared_ptr<SegmentAllocator> segmentAllocator,
                                   std::shared_ptr<FileHeaderManager> fileHeaderManager)
    : storageIO_(std::move(storageIO)),
      segmentTracker_(std::move(segmentTracker)),
      segmentAllocator_(std::move(segmentAllocator)),
      fileHeaderManager_(std::move(fileHeaderManager)) {}

SegmentCompactor::~SegmentCompactor() {
    entityReferenceUpdater_.reset();
    fileHeaderManager_.reset();
    segmentAllocator_.reset();
    segmentTracker_.reset();
    storageIO_.reset();
}

void SegmentCompactor::setEntityReferenceUpdater(std::shared_ptr<EntityReferenceUpdater> updater) {
    entityReferenceUpdater_ = std::move(updater);
}

// --- Which moves are safe --------------------------------------------------------

int SegmentCompactor::beginPass() {
    // All moves are forbidden until the checks below pass, so an early return leaves a pass that
    // can free and relocate segments but not renumber anything.
    idMovesAllowed_.fill(false);
    if (!entityReferenceUpdater_ || !entityReferenceUpdater_->lockDataManager()) return 0;
    // Replaying logged records after a renumbering would write them over
    // other entities.
    if (walHoldsRecords(databasePath_)) return 0;

    // The updater rewrites edges, nodes, property records and blobs when a node or edge moves, but
    // not the entries of index pages or the data of states. One active index page outside the
    // token registry, or one state under the vector prefix, is therefore enough to keep node and
    // edge ids fixed.
    bool secondaryData = false;
    for (const SegmentHeader& h : segmentTracker_->getSegmentsByType(toIndex(EntityType::Index))) {
        for (uint32_t i = 0; i < usedBound(h) && !secondaryData; ++i) {
            if (!h.getBit(i)) continue;
            const Index page = segmentTracker_->readEntity<Index>(h.segmentOffset, i);
            if (page.isActive() && page.getTreeTag() != static_cast<uint32_t>(IndexTreeTag::TOKEN_REGISTRY)) {
                secondaryData = true;
            }
        }
    }
    for (const SegmentHeader& h : segmentTracker_->getSegmentsByType(toIndex(EntityType::State))) {
        for (uint32_t i = 0; i < usedBound(h) && !secondaryData; ++i) {
            if (!h.getBit(i)) continue;
            const State state = segmentTracker_->readEntity<State>(h.segmentOffset, i);
            // Only the head of a chain carries the key, so later records are skipped; rfind with
            // position 0 is a prefix test.
            if (state.isActive() && state.getPrevStateId() == 0 && state.getKey().rfind("sys.vector.", 0) == 0) {
                secondaryData = true;
            }
        }
    }

    // Index and State stay false from the fill above. The return value is thus 4 without secondary
    // data, 2 with it, and 0 after an early return.
    idMovesAllowed_[toIndex(EntityType::Node)] = !secondaryData;
    idMovesAllowed_[toIndex(EntityType::Edge)] = !secondaryData;
    idMovesAllowed_[toIndex(EntityType::Property)] = true;
    idMovesAllowed_[toIndex(EntityType::Blob)] = true;
    return static_cast<int>(std::count(idMovesAllowed_.begin(), idMovesAllowed_.end(), true));
}

// A blob may move only if its chain's owner points back at the chain's head, because the updater
// can then find and rewrite that link. The walk goes from the blob to the head along the previous
// links; a missing piece, a loop or too long a chain gives false.
bool SegmentCompactor::blobChainMayMove(int64_t blobId) const {
    auto dm = entityReferenceUpdater_ ? entityReferenceUpdater_->lockDataManager() : nullptr;
    if (!dm) return false;
    SegmentTracker& tracker = *segmentTracker_;
    Blob blob = readLiveEntity<Blob>(*dm, tracker, blobId);
    if (blob.getId() == 0) return false;
    std::unordered_set<int64_t> seen{blob.getId()};
    while (blob.getPrevBlobId() != 0) {
        if (seen.size() > kMaxChainWalk) return false;
        Blob prev = readLiveEntity<Blob>(*dm, tracker, blob.getPrevBlobId());
        if (prev.getId() == 0 || !seen.insert(prev.getId()).second) return false;
        blob = prev;
    }
    const int64_t head = blob.getId();
    const int64_t owner = blob.getEntityId();
    // Chains whose owner does not name them (token names, index keys, other
    // components' data) are known by their head id elsewhere.
    if (owner == 0) return false;
    switch (blob.getEntityType()) {
        case 0: {
            const Node node = readLiveEntity<Node>(*dm, tracker, owner);
            return node.getId() != 0 && node.getPropertyEntityId() == head &&
                   node.getPropertyStorageType() == PropertyStorageType::BLOB;
        }
        case 1: {
            const Edge edge = readLiveEntity<Edge>(*dm, tracker, owner);
            return edge.getId() != 0 && edge.getPropertyEntityId() == head &&
                   edge.getPropertyStorageType() == PropertyStorageType::BLOB;
        }
        case 5: {
            const State state = readLiveEntity<State>(*dm, tracker, owner);
            return state.getId() != 0 && state.getBlobId() == head;
        }
        default:
            return false;
    }
}

// One blob that may not move holds back its whole segment, because packing and merging work on all
// live slots of a segment.
bool SegmentCompactor::segmentMayMove(uint32_t kind, const SegmentHeader& header) const {
    if (!canChangeIds(kind)) return false;
    if (kind != toIndex(EntityType::Blob)) return true;
    for (uint32_t i = 0; i < usedBound(header); ++i) {
        if (header.getBit(i) && !blobChainMayMove(header.startId + i)) return false;
    }
    return true;
}

// --- Moving one entity ------------------------------------------------------------

template <class T>
void SegmentCompactor::moveEntity(uint64_t fromOffset, uint32_t fromSlot, uint64_t toOffset, uint32_t toSlot) {
    auto dm = entityReferenceUpdater_ ? entityReferenceUpdater_->lockDataManager() : nullptr;
    if (!dm) throw std::logic_error("Entities cannot move without a reference updater");
    constexpr EntityType kind = EntityTypeOf<T>::value;

    const SegmentHeader from = segmentTracker_->getSegmentHeader(fromOffset);
    const SegmentHeader to = segmentTracker_->getSegmentHeader(toOffset);
    if (toSlot >= to.capacity || toSlot >= L::SLOTS_PER_SEGMENT) {
        throw std::logic_error("Compaction would write past the last slot of segment " + std::to_string(toOffset));
    }
    // Slot 7 of a segment with startId 1001 is id 1008; moved to slot 2 of one with startId 5001
    // it becomes 5003.
    const int64_t oldId = from.startId + fromSlot;
    const int64_t newId = to.startId + toSlot;

    T entity = segmentTracker_->readEntity<T>(fromOffset, fromSlot);
    // A reference rewritten earlier in this pass is still a pending change
    // under the old id: it travels with the entity and must not be saved
    // into the old slot later.
    if (auto pending = dm->getDirtyInfo<T>(oldId)) {
        if (pending->entity && pending->changeType != EntityChangeType::DELETED) entity = *pending->entity;
        dm->getPersistenceManager()->template remove<T>(oldId);
    }
    entity.setId(newId);

    // New place first, then the old one cleared: a failure in between leaves
    // a duplicate, never a lost entity.
    segmentTracker_->writeEntity<T>(toOffset, toSlot, entity);
    // The header grows to cover the new slot and never shrinks here: writing slot 8 makes
    // usedSlots at least 9 and bitmapSize at least 2 bytes. The bit is set before the inactive
    // slots are recounted, so the new entity is not counted among them.
    segmentTracker_->updateSegmentHeader(toOffset, [toSlot](SegmentHeader& h) {
        if (h.usedSlots <= toSlot) h.usedSlots = toSlot + 1;
        h.setBit(toSlot, true);
        h.bitmapSize = std::max(h.bitmapSize, (h.usedSlots + 7) / 8);
        h.inactiveCount = h.countInactiveUsedSlots();
    });
    segmentTracker_->setBitmapBit(fromOffset, fromSlot, false);

    // The entity passed on already has its new id, from which the updater takes the new link
    // value. Its rewrites become pending changes, and if one of those records moves later in the
    // pass, the pending lookup above picks them up.
    entityReferenceUpdater_->updateEntityReferences(oldId, &entity, static_cast<uint32_t>(kind));
}

// --- Empty segments ---------------------------------------------------------------

bool SegmentCompactor::processEmptySegments(uint32_t kind) const {
    // Offsets are gathered first, so that no segment is freed while the list of the kind is being
    // walked.
    std::vector<uint64_t> empty;
    for (const SegmentHeader& h : segmentTracker_->getSegmentsByType(kind)) {
        if (h.inactiveCount >= h.usedSlots) empty.push_back(h.segmentOffset);
    }
    for (uint64_t offset : empty) segmentAllocator_->deallocateSegment(offset);
    return !empty.empty();
}

void SegmentCompactor::processAllEmptySegments() const {
    for (uint32_t kind = 0; kind < kEntityTypeCount; ++kind) processEmptySegments(kind);
}

// --- Packing ----------------------------------------------------------------------

void SegmentCompactor::compactSegments(uint32_t kind, double threshold) {
    std::vector<SegmentHeader> candidates = segmentTracker_->getSegmentsNeedingCompaction(kind, threshold);
    if (candidates.empty()) return;
    if (kind >= kEntityTypeCount) throw std::invalid_argument("Invalid entity type");
    // With more than five candidates the ones with the most free space win; the rest are left as
    // they are.
    if (candidates.size() > kMaxSegmentsPackedPerPass) {
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const SegmentHeader& a, const SegmentHeader& b) { return freeFraction(a) > freeFraction(b); });
        candidates.resize(kMaxSegmentsPackedPerPass);
    }
    for (const SegmentHeader& h : candidates) {
        switch (kind) {
            case 0: compactSegmentImpl<EntityType::Node>(h.segmentOffset); break;
            case 1: compactSegmentImpl<EntityType::Edge>(h.segmentOffset); break;
            case 2: compactSegmentImpl<EntityType::Property>(h.segmentOffset); break;
            case 3: compactSegmentImpl<EntityType::Blob>(h.segmentOffset); break;
            case 4: compactSegmentImpl<EntityType::Index>(h.segmentOffset); break;
            default: compactSegmentImpl<EntityType::State>(h.segmentOffset); break;
        }
    }
}

template <EntityType K>
bool SegmentCompactor::compactSegmentImpl(uint64_t segmentOffset) {
    const SegmentHeader h = segmentTracker_->getSegmentHeader(segmentOffset);
    if (h.usedSlots == h.inactiveCount) {
        segmentAllocator_->deallocateSegment(segmentOffset);
        return true;
    }
    if (h.capacity == 0) return true;
    if (freeFraction(h) <= kPackLimit) return true;
    if (!segmentMayMove(toIndex(K), h)) return false;
    packSegment<typename RecordOf<K>::type>(segmentOffset);
    return true;
}

// Closes the gaps left by dead slots. Live slots 0, 2 and 5 become 0, 1 and 2: slot 0 stays, 2
// moves to 1, 5 moves to 2, and the ids drop by 1 and 3. The caller must have checked that the
// segment may move.
template <class T>
uint32_t SegmentCompactor::packSegment(uint64_t segmentOffset) {
    const SegmentHeader before = segmentTracker_->getSegmentHeader(segmentOffset);
    uint32_t n = 0;
    // n never passes i: a slot is overwritten only after it has been read.
    for (uint32_t i = 0; i < usedBound(before); ++i) {
        if (!before.getBit(i)) continue;
        if (i != n) moveEntity<T>(segmentOffset, i, segmentOffset, n);
        ++n;
    }
    // Read again to keep what the moves changed. They only ever raise usedSlots, so the lower
    // count has to be set here, and the bits from n up are cleared so that no slot beyond it looks
    // live.
    SegmentHeader after = segmentTracker_->getSegmentHeader(segmentOffset);
    after.usedSlots = n;
    after.inactiveCount = 0;
    after.bitmapSize = (n + 7) / 8;
    for (uint32_t j = n; j < L::SLOTS_PER_SEGMENT; ++j) after.setBit(j, false);
    segmentTracker_->writeSegmentHeader(segmentOffset, after);
    segmentTracker_->updateSegmentUsage(segmentOffset, n, 0);
    return n;
}

bool SegmentCompactor::packAnyKind(uint32_t kind, uint64_t segmentOffset) {
    withRecordOf(kind, [&]<class T>() { packSegment<T>(segmentOffset); });
    return true;
}

// Searches from the top down for the last active slot. With startId 101 and slot 6 the last active
// one, the result is 107; with none active it is 100, one below the segment's first id.
int64_t SegmentCompactor::calculateLastUsedIdInSegment(const SegmentHeader& header) const {
    for (uint32_t s = usedBound(header); s > 0; --s) {
        if (segmentTracker_->isEntityActive(header.segmentOffset, s - 1)) return header.startId + (s - 1);
    }
    return header.startId - 1;
}

// Takes the highest live id of each kind, or 0 for a kind without live entities, so a maximum can
// go down after packing or merging. The cached values are replaced only after the whole scan, so a
// scan that throws leaves them alone.
void SegmentCompactor::recalculateMaxIds() const {
    auto& maxIds = fileHeaderManager_->getCachedMaxIds();
    std::array<int64_t, kEntityTypeCount> computed{};
    for (uint32_t kind = 0; kind < kEntityTypeCount; ++kind) {
        for (const SegmentHeader& h : segmentTracker_->getSegmentsByType(kind)) {
            if (h.inactiveCount < h.usedSlots) computed[kind] = std::max(computed[kind], calculateLastUsedIdInSegment(h));
        }
    }
    for (uint32_t kind = 0; kind < kEntityTypeCount; ++kind) maxIds[kind] = computed[kind];
}

// --- Merging ----------------------------------------------------------------------

uint64_t SegmentCompactor::tailBoundary() const {
    const uint64_t size = calculateCurrentFileSize();
    // About the last fifth of the file is the tail, with its start rounded down to a multiple of
    // the segment size: a size of 10.5 segments leaves 8.4, so the boundary is 8 segments.
    return ((size - size / 5) / L::SEGMENT_SIZE) * L::SEGMENT_SIZE;
}

std::vector<uint64_t> SegmentCompactor::findCandidatesForMerge(uint32_t kind, double threshold) const {
    std::vector<uint64_t> out;
    for (const SegmentHeader& h : segmentTracker_->getSegmentsByType(kind)) {
        if (h.capacity != 0 && liveFraction(h) < threshold) out.push_back(h.segmentOffset);
    }
    return out;
}

// Empties the tail first: each tail segment, emptiest first, is merged into a front candidate or
// else into a tail candidate before it, and then the remaining front candidates are merged among
// themselves. Data always moves towards the start of the file, which leaves free segments nearer
// its end. The result is also true when empty candidates were merely freed.
bool SegmentCompactor::mergeSegments(uint32_t kind, double threshold) {
    const std::vector<uint64_t> candidates = findCandidatesForMerge(kind, threshold);
    if (candidates.size() < 2) return false;
    const uint64_t boundary = tailBoundary();

    auto fractionOf = [this](uint64_t offset) { return liveFraction(segmentTracker_->getSegmentHeader(offset)); };
    auto byFraction = [&](std::vector<uint64_t>& list) {
        std::vector<std::pair<double, uint64_t>> keyed;
        for (uint64_t o : list) keyed.emplace_back(fractionOf(o), o);
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < keyed.size(); ++i) list[i] = keyed[i].second;
    };

    std::vector<uint64_t> front, tail;
    for (uint64_t o : candidates) (o < boundary ? front : tail).push_back(o);
    std::sort(front.begin(), front.end());
    byFraction(tail);

    // Offsets freed during this call. The candidate lists still contain them, so each is skipped
    // as source and as target from then on.
    std::set<uint64_t> mergedAway;
    bool merged = false;
    auto releaseIfEmpty = [&](uint64_t source) {
        const SegmentHeader h = segmentTracker_->getSegmentHeader(source);
        if (h.inactiveCount < h.usedSlots) return false;
        segmentAllocator_->deallocateSegment(source);
        mergedAway.insert(source);
        merged = true;
        return true;
    };

    for (uint64_t source : tail) {
        if (mergedAway.count(source) != 0) continue;
        if (releaseIfEmpty(source)) continue;
        bool taken = false;
        for (uint64_t target : front) {
            if (mergedAway.count(target) != 0) continue;
            if (mergeIntoSegment(target, source, kind)) {
                taken = true;
                break;
            }
        }
        if (!taken) {
            std::vector<uint64_t> others;
            for (uint64_t o : tail) {
                if (o != source && mergedAway.count(o) == 0) others.push_back(o);
            }
            // Sorted by offset, so the loop can stop at the first target that is not in front of
            // the source.
            std::sort(others.begin(), others.end());
            for (uint64_t target : others) {
                if (target >= source) break;
                if (mergeIntoSegment(target, source, kind)) {
                    taken = true;
                    break;
                }
            }
        }
        if (taken) {
            mergedAway.insert(source);
            merged = true;
        }
    }

    std::vector<uint64_t> sources;
    for (uint64_t o : front) {
        if (mergedAway.count(o) == 0) sources.push_back(o);
    }
    // Sorted only now, because the tail merges above may have changed how full these segments are.
    byFraction(sources);
    for (uint64_t source : sources) {
        if (mergedAway.count(source) != 0) continue;
        if (releaseIfEmpty(source)) continue;
        for (uint64_t target : sources) {
            if (target == source || mergedAway.count(target) != 0 || target > source) continue;
            if (mergeIntoSegment(target, source, kind)) {
                mergedAway.insert(source);
                merged = true;
                break;
            }
        }
    }
    return merged;
}

// Moves the live entities of source to the end of target and frees source. Returns false when they
// do not fit, when ids may not change or when a segment is of another kind; source is then
// untouched, though target may have been packed.
bool SegmentCompactor::mergeIntoSegment(uint64_t targetOffset, uint64_t sourceOffset, uint32_t kind) {
    if (targetOffset == sourceOffset) return false;
    SegmentHeader target = segmentTracker_->getSegmentHeader(targetOffset);
    const SegmentHeader source = segmentTracker_->getSegmentHeader(sourceOffset);
    if (target.dataType != kind || source.dataType != kind) return false;
    const uint32_t capacity = std::min(target.capacity, L::SLOTS_PER_SEGMENT);
    const uint32_t incoming = liveCount(source);
    // Live counts decide whether the merge can work at all. With capacity 100, a target of 70 used
    // and 40 live slots and 50 incoming, 90 fits here, but 70 + 50 does not fit below, so target
    // is packed to 40 used slots first.
    if (capacity < liveCount(target) + incoming) return false;
    if (!segmentMayMove(kind, source)) return false;
    // Entities are appended above the used slots; a target with holes is
    // packed first, or the merge is refused.
    if (target.usedSlots + incoming > capacity) {
        if (!segmentMayMove(kind, target)) return false;
        packAnyKind(kind, targetOffset);
        target = segmentTracker_->getSegmentHeader(targetOffset);
        if (target.usedSlots + incoming > capacity) return false;
    }

    // All 64 bytes: bits past bitmapSize may be live (a save appends above a
    // packed segment's used slots without widening it).
    uint8_t bitmap[L::BITMAP_BYTES] = {};
    std::memcpy(bitmap, target.activityBitmap, L::BITMAP_BYTES);
    // processEntityImpl advances this after each move, so after the loop it is the new number of
    // used slots.
    uint32_t targetSlot = target.usedSlots;
    for (uint32_t i = 0; i < usedBound(source); ++i) {
        if (!source.getBit(i)) continue;
        switch (kind) {
            case 0: processEntityImpl<EntityType::Node>(sourceOffset, targetOffset, i, targetSlot, bitmap, source, target); break;
            case 1: processEntityImpl<EntityType::Edge>(sourceOffset, targetOffset, i, targetSlot, bitmap, source, target); break;
            case 2: processEntityImpl<EntityType::Property>(sourceOffset, targetOffset, i, targetSlot, bitmap, source, target); break;
            case 3: processEntityImpl<EntityType::Blob>(sourceOffset, targetOffset, i, targetSlot, bitmap, source, target); break;
            case 4: processEntityImpl<EntityType::Index>(sourceOffset, targetOffset, i, targetSlot, bitmap, source, target); break;
            case 5: processEntityImpl<EntityType::State>(sourceOffset, targetOffset, i, targetSlot, bitmap, source, target); break;
            default: throw std::invalid_argument("Invalid entity type");
        }
    }

    // Read again because moveEntity has changed the stored header since target was copied; writing
    // the old copy back would lose the new activity bits.
    SegmentHeader after = segmentTracker_->getSegmentHeader(targetOffset);
    after.usedSlots = targetSlot;
    after.bitmapSize = L::BITMAP_BYTES;
    after.inactiveCount = after.countInactiveUsedSlots();
    segmentTracker_->writeSegmentHeader(targetOffset, after);
    // Every slot of the source is clear now: this unlinks and frees it.
    segmentAllocator_->deallocateSegment(sourceOffset);
    return true;
}

template <EntityType K>
void SegmentCompactor::processEntityImpl(uint64_t sourceOffset, uint64_t targetOffset, uint32_t sourceSlot,
                                         uint32_t& targetSlot, uint8_t* bitmap, const SegmentHeader& /*source*/,
                                         const SegmentHeader& target) {
    if (targetSlot >= std::min(target.capacity, L::SLOTS_PER_SEGMENT)) {
        throw std::logic_error("Merge would write past the last slot of segment " + std::to_string(targetOffset));
    }
    moveEntity<typename RecordOf<K>::type>(sourceOffset, sourceSlot, targetOffset, targetSlot);
    bitmap[targetSlot / 8] |= static_cast<uint8_t>(1u << (targetSlot % 8));
    ++targetSlot;
}

// --- Relocation ---------------------------------------------------------------------

uint64_t SegmentCompactor::calculateCurrentFileSize() const {
    // Taken from the segments the tracker knows, free ones included, and not from the file system:
    // the result is the end of the furthest segment, or the header size if there is none.
    uint64_t size = L::FILE_HEADER_SIZE;
    for (uint32_t kind = 0; kind < kEntityTypeCount; ++kind) {
        for (const SegmentHeader& h : segmentTracker_->getSegmentsByType(kind)) {
            size = std::max(size, h.segmentOffset + L::SEGMENT_SIZE);
        }
    }
    for (uint64_t offset : segmentTracker_->getFreeSegments()) size = std::max(size, offset + L::SEGMENT_SIZE);
    return size;
}

std::vector<uint64_t> SegmentCompactor::findRelocatableSegments() const {
    const uint64_t boundary = tailBoundary();
    std::vector<uint64_t> out;
    for (uint32_t kind = 0; kind < kEntityTypeCount; ++kind) {
        for (const SegmentHeader& h : segmentTracker_->getSegmentsByType(kind)) {
            if (h.segmentOffset >= boundary) out.push_back(h.segmentOffset);
        }
    }
    return out;
}

// Pairs the last segments of the file with the earliest free places. With free places 2 and 9 and
// movable segments 10 and 8, 10 moves to 2, and 8 stays because 9 lies behind it.
bool SegmentCompactor::relocateSegmentsFromEnd() const {
    std::vector<uint64_t> free = segmentTracker_->getFreeSegments();
    if (free.empty()) return false;
    std::sort(free.begin(), free.end());
    std::vector<uint64_t> movable = findRelocatableSegments();
    std::sort(movable.begin(), movable.end(), std::greater<>());

    bool moved = false;
    size_t next = 0;
    for (uint64_t s : movable) {
        if (next == free.size()) break;
        const uint64_t f = free[next++];
        if (f < s && moveSegment(s, f)) moved = true;
    }
    return moved;
}

// The segment's startId and slots stay as they are, so no id changes and the updater is not
// needed. The source is released last, after the copy, the new header and the neighbours' links
// are in place.
bool SegmentCompactor::moveSegment(uint64_t sourceOffset, uint64_t targetOffset) const {
    if (sourceOffset == targetOffset) return true;
    const SegmentHeader old = segmentTracker_->getSegmentHeader(sourceOffset);
    segmentTracker_->removeFromFreeList(targetOffset);
    SegmentHeader moved = old;
    moved.segmentOffset = targetOffset;
    if (!copySegmentData(sourceOffset, targetOffset)) return false;
    segmentTracker_->writeSegmentHeader(targetOffset, moved, sourceOffset);
    updateSegmentChain(targetOffset, old);
    segmentTracker_->markSegmentFree(sourceOffset);
    return true;
}

bool SegmentCompactor::copySegmentData(uint64_t sourceOffset, uint64_t targetOffset) const {
    // Flushed first, so that the reads below do not miss writes still held by the stream.
    storageIO_->flushStream();
    std::vector<char> buffer(kCopyBufferSize);
    for (uint64_t position = 0; position < L::SEGMENT_SIZE; position += kCopyBufferSize) {
        const size_t piece = static_cast<size_t>(std::min(kCopyBufferSize, L::SEGMENT_SIZE - position));
        if (storageIO_->readAt(sourceOffset + position, buffer.data(), piece) < piece) return false;
        storageIO_->writeAt(targetOffset + position, buffer.data(), piece);
    }
    return true;
}

// Redirects whatever pointed at the old offset: the chain's head and tail and the links of both
// neighbours. For a chain of one segment, head and tail both change.
void SegmentCompactor::updateSegmentChain(uint64_t newOffset, const SegmentHeader& oldHeader) const {
    const uint32_t kind = oldHeader.dataType;
    bool headChanged = false;
    if (segmentTracker_->getChainHead(kind) == oldHeader.segmentOffset) {
        segmentTracker_->updateChainHead(kind, newOffset);
        headChanged = true;
    }
    if (segmentTracker_->getChainTail(kind) == oldHeader.segmentOffset) segmentTracker_->updateChainTail(kind, newOffset);
    if (const uint64_t p = oldHeader.prevSegmentOffset; p != 0) {
        // The neighbour's other link is read from its current header and passed back unchanged,
        // since the call sets both links.
        segmentTracker_->updateSegmentLinks(p, segmentTracker_->getSegmentHeader(p).prevSegmentOffset, newOffset);
    }
    if (const uint64_t q = oldHeader.nextSegmentOffset; q != 0) {
        segmentTracker_->updateSegmentLinks(q, newOffset, segmentTracker_->getSegmentHeader(q).nextSegmentOffset);
    }
    if (headChanged) segmentAllocator_->updateFileHeaderChainHeads();
}

bool SegmentCompactor::isSegmentAtEndOfFile(uint64_t segmentOffset) const {
    const uint64_t size = calculateCurrentFileSize();
    // With 10 segments' worth of size, a segment at 9 leaves 0 and counts as last; one at 8 leaves
    // a whole segment and does not.
    return size - segmentOffset - L::SEGMENT_SIZE < L::SEGMENT_SIZE;
}

uint64_t SegmentCompactor::findFreeSegmentNotAtEnd() const {
    const uint64_t size = calculateCurrentFileSize();
    for (uint64_t offset : segmentTracker_->getFreeSegments()) {  // ascending
        // The subtraction cannot wrap, because the size covers each free segment whole. A result
        // of 0 stands for no suitable place.
        if (offset < size - L::SEGMENT_SIZE) return offset;
    }
    return 0;
}

#define QAV_COMPACTOR_KIND(K)                                                                                     \
    template bool SegmentCompactor::compactSegmentImpl<K>(uint64_t);                                              \
    template void SegmentCompactor::processEntityImpl<K>(uint64_t, uint64_t, uint32_t, uint32_t&, uint8_t*,       \
                                                         const SegmentHeader&, const SegmentHeader&);
QAV_COMPACTOR_KIND(EntityType::Node)
QAV_COMPACTOR_KIND(EntityType::Edge)
QAV_COMPACTOR_KIND(EntityType::Property)
QAV_COMPACTOR_KIND(EntityType::Blob)
QAV_COMPACTOR_KIND(EntityType::Index)
QAV_COMPACTOR_KIND(EntityType::State)
#undef QAV_COMPACTOR_KIND

}  // namespace graph::storage
