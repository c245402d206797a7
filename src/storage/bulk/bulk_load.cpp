// Bulk loads: many records read straight from the file as last saved, in
// large positional reads, without the change registry, the page cache or
// the thread's snapshot.

#include <algorithm>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/binary_io.hpp"
#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/serializer.hpp"
#include "storage/file/coalesced_group.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/segment_index_manager.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/file/storage_io.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/pager/slot_codec.hpp"
#include "util/thread_pool.hpp"

namespace graph::storage {

namespace L = DatabaseFileLayout;

namespace {

using slot_codec::decodeSlot;

// A header read from the file may claim anything: never more slots than a
// segment has.
uint32_t boundedSlots(uint32_t usedSlots) { return std::min(usedSlots, L::SLOTS_PER_SEGMENT); }

// The slot of id in a segment starting at startId, or false when the id lies
// before the segment or at or past its used slots.
bool slotOf(int64_t id, int64_t startId, uint32_t usedSlots, uint64_t& slot) {
    // Must come before the subtraction, which would otherwise wrap for an id before the segment.
    if (id < startId) return false;
    // Unsigned, so the difference is right even where a signed one would overflow. With startId
    // 1001 and 100 used slots, id 1100 gives slot 99 and is accepted, while 1101 gives 100 and is
    // refused.
    slot = static_cast<uint64_t>(id) - static_cast<uint64_t>(startId);
    return slot < usedSlots;
}

// Pieces of this many segments (128 KiB each) are one read and one task.
constexpr uint64_t kPieceSegments = 4;

// A buffer per thread for the pieces it reads: sized once, never cleared.
char* pieceBuffer(uint64_t length) {
    // The pointer holds until the same thread asks for a larger piece. Bytes of the previous piece
    // stay in the buffer, so the caller must make sure its read filled the whole length.
    thread_local std::vector<char> buffer;
    if (buffer.size() < length) buffer.resize(length);
    return buffer.data();
}

// Ties a segment to the run of asked ids within its id range. Because the ids are sorted, that run
// is contiguous, and repeated ids lie side by side in it.
struct SegmentMatch {
    uint64_t segment = 0;  // position in the kind's segment-index list
    size_t first = 0;      // [first, end) of the sorted ids inside it
    size_t end = 0;
};

}  // namespace

// Reads each segment that overlaps [firstId, lastId] with one read covering all its used slots,
// then decodes the slots inside the range. Records come in the order of the segment index,
// inactive ones left out. The result is empty when no read descriptor is open or the range is
// reversed.
template <class T>
std::vector<T> DataManager::bulkLoadEntities(int64_t firstId, int64_t lastId) const {
    static_assert(std::is_same_v<T, Node> || std::is_same_v<T, Edge> || std::is_same_v<T, Property>,
                  "bulk loads read nodes, edges or property records");
    std::vector<T> result;
    if (!reader_->readDescriptorOpen() || firstId > lastId) return result;
    const uint32_t kind = static_cast<uint32_t>(EntityTypeOf<T>::value);
    std::vector<char> buffer;
    for (const SegmentIndexManager::SegmentIndex& entry : segmentIndexManager_->getSegmentIndexForType(kind)) {
        // Both ends are inclusive: for ids 150 to 250, a segment of 1 to 128 is passed over and
        // one of 129 to 256 is read.
        if (entry.endId < firstId || entry.startId > lastId) continue;
        const SegmentHeader header = segmentTracker_->getSegmentHeader(entry.segmentOffset);
        const uint32_t used = boundedSlots(header.usedSlots);
        if (used == 0) continue;
        const uint64_t length = uint64_t{used} * L::SLOT_SIZE;
        buffer.assign(length, 0);
        const int64_t got = preadBytes(buffer.data(), length,
                                       static_cast<int64_t>(entry.segmentOffset + L::SEGMENT_HEADER_SIZE));
        // A short read leaves the whole segment out of the result.
        if (got < static_cast<int64_t>(length)) continue;
        for (uint32_t s = 0; s < used; ++s) {
            int64_t id = 0;
            // Slot s holds id startId + s. A start id from the file close to the largest int64_t
            // could overflow here, and the later slots would too, so the loop ends.
            if (__builtin_add_overflow(header.startId, static_cast<int64_t>(s), &id)) break;
            if (id < firstId) continue;
            // Ids rise with the slot, so nothing after this one can be in range.
            if (id > lastId) break;
            T entity = decodeSlot<T>(buffer.data() + uint64_t{s} * L::SLOT_SIZE);
            if (entity.isActive()) result.push_back(std::move(entity));
        }
    }
    return result;
}

// The template body lives in this source file, so each type used elsewhere needs its instantiation
// here. A new type must also pass the static_assert above.
template std::vector<Node> DataManager::bulkLoadEntities<Node>(int64_t, int64_t) const;
template std::vector<Edge> DataManager::bulkLoadEntities<Edge>(int64_t, int64_t) const;
template std::vector<Property> DataManager::bulkLoadEntities<Property>(int64_t, int64_t) const;

// Finds the segments that hold asked ids by binary search, then reads them one by one on this
// thread or, with a pool, in groups of segments at a time. Ids without an active record are simply
// absent from the map.
std::unordered_map<int64_t, Property> DataManager::bulkLoadPropertyEntities(const std::vector<int64_t>& ids,
                                                                            concurrent::ThreadPool* pool) const {
    std::unordered_map<int64_t, Property> result;
    if (ids.empty() || !reader_->readDescriptorOpen()) return result;

    // Sorted in a copy, since the searches below need order and the caller's list stays as it is.
    std::vector<int64_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());

    const std::vector<SegmentIndexManager::SegmentIndex> segments =
        segmentIndexManager_->getSegmentIndexForType(static_cast<uint32_t>(EntityType::Property));
    std::vector<SegmentMatch> matches;
    for (uint64_t p = 0; p < segments.size(); ++p) {
        // For sorted ids 5, 40 and 300, a segment of 1 to 128 gets the range [0, 2). Segments that
        // hold none of the ids are never read.
        const auto from = std::lower_bound(sorted.begin(), sorted.end(), segments[p].startId);
        const auto to = std::upper_bound(from, sorted.end(), segments[p].endId);
        if (from < to) {
            matches.push_back({p, static_cast<size_t>(from - sorted.begin()), static_cast<size_t>(to - sorted.begin())});
        }
    }
    if (matches.empty()) return result;

    // A single segment gives a pool nothing to share out, so it is read here too.
    if (pool == nullptr || pool->getThreadCount() < 2 || matches.size() == 1) {
        result.reserve(ids.size());
        std::vector<char> buffer;
        for (const SegmentMatch& match : matches) {
            const uint64_t offset = segments[match.segment].segmentOffset;
            const SegmentHeader header = segmentTracker_->getSegmentHeaderCopy(offset);
            const uint32_t used = boundedSlots(header.usedSlots);
            if (used == 0) continue;
            const uint64_t length = uint64_t{used} * L::SLOT_SIZE;
            buffer.assign(length, 0);
            const int64_t got =
                preadBytes(buffer.data(), length, static_cast<int64_t>(offset + L::SEGMENT_HEADER_SIZE));
            if (got < static_cast<int64_t>(length)) continue;
            for (size_t i = match.first; i < match.end; ++i) {
                uint64_t slot = 0;
                // The index only chose the segment; the header decides whether the id has a used
                // slot in it.
                if (!slotOf(sorted[i], header.startId, used, slot)) continue;
                Property record = Property::deserializeFromBuffer(buffer.data() + slot * L::SLOT_SIZE);
                // A repeated id just writes its entry again, and if two segments hold the same id,
                // the later one in the index wins.
                if (record.isActive()) result.insert_or_assign(sorted[i], std::move(record));
            }
        }
        return result;
    }

    std::vector<uint64_t> requests;
    requests.reserve(matches.size());
    // requests stays parallel to matches, so an index into one is valid for the other. The group's
    // requestIndices lead back to the matches that way.
    for (const SegmentMatch& match : matches) requests.push_back(match.segment);
    const std::vector<CoalescedGroup> groups = buildCoalescedGroups(requests, segments);
    std::vector<std::vector<std::pair<int64_t, Property>>> found(matches.size());

    // Each group writes only the lists of its own matches; parallelFor waits
    // for every chunk before it returns or rethrows.
    pool->parallelFor(0, groups.size(), [&](unsigned long g) {
        const CoalescedGroup& group = groups[g];
        // Whole segments are read, headers included, so neighbours come in one read and the start
        // id and used count are taken from the same image as the slots.
        const uint64_t length = group.segmentCount * L::SEGMENT_SIZE;
        std::vector<char> run(length, 0);
        const int64_t got = preadBytes(run.data(), length, static_cast<int64_t>(group.startOffset));
        // A short read leaves the lists of every match in this group empty.
        if (got < static_cast<int64_t>(length)) return;
        for (uint64_t k = 0; k < group.segmentCount; ++k) {
            const char* image = run.data() + k * L::SEGMENT_SIZE;
            const int64_t startId = utils::loadLE<int64_t>(image + 24);
            const uint32_t used = boundedSlots(utils::loadLE<uint32_t>(image + 36));
            if (used == 0) continue;
            // The k-th segment of the group names its request, and so its match and its own list
            // in found.
            const uint64_t m = group.requestIndices[k];
            const SegmentMatch& match = matches[m];
            for (size_t i = match.first; i < match.end; ++i) {
                uint64_t slot = 0;
                if (!slotOf(sorted[i], startId, used, slot)) continue;
                Property record = Property::deserializeFromBuffer(image + L::SEGMENT_HEADER_SIZE + slot * L::SLOT_SIZE);
                if (record.isActive()) found[m].emplace_back(sorted[i], std::move(record));
            }
        }
    });

    // Counted first so that the map is sized once before the merge.
    size_t total = 0;
    for (const auto& list : found) total += list.size();
    result.reserve(total);
    // Merged on this thread in match order, so a later segment wins here just as on the
    // single-threaded path.
    for (auto& list : found) {
        for (auto& [id, record] : list) result.insert_or_assign(id, std::move(record));
    }
    return result;
}

// Gives one map per entry of ids, at the same position; an id without an active record leaves its
// map empty. A null keys asks for every property, while an empty list asks for none and returns
// before any read.
std::vector<PropertyMap> DataManager::bulkLoadPropertyMaps(const std::vector<int64_t>& ids,
                                                           concurrent::ThreadPool* pool,
                                                           const std::vector<std::string>* keys) const {
    std::vector<PropertyMap> result(ids.size());
    if (ids.empty() || !reader_->readDescriptorOpen() || (keys != nullptr && keys->empty())) return result;

    // Sorting pairs keeps the way back to the caller's positions. Ids 7, 3, 7 become (3, 1), (7,
    // 0), (7, 2), so the record of 7 fills both result 0 and result 2.
    std::vector<std::pair<int64_t, size_t>> order;  // (id, position in ids), by id
    order.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) order.emplace_back(ids[i], i);
    // A scan asks in node order, which is mostly record order already.
    if (!std::is_sorted(order.begin(), order.end())) std::sort(order.begin(), order.end());

    const std::vector<SegmentIndexManager::SegmentIndex> segments =
        segmentIndexManager_->getSegmentIndexForType(static_cast<uint32_t>(EntityType::Property));
    std::vector<SegmentMatch> matches;
    std::vector<uint64_t> requests;
    auto byId = [](const std::pair<int64_t, size_t>& entry, int64_t id) { return entry.first < id; };
    for (uint64_t p = 0; p < segments.size(); ++p) {
        const auto from = std::lower_bound(order.begin(), order.end(), segments[p].startId, byId);
        // Walks on from the first match instead of searching again, so the cost is one step per id
        // found.
        auto to = from;
        while (to != order.end() && to->first <= segments[p].endId) ++to;
        if (from < to) {
            matches.push_back({p, static_cast<size_t>(from - order.begin()), static_cast<size_t>(to - order.begin())});
            // Pushed together with the match, because requestIndices are used as indices into
            // matches.
            requests.push_back(p);
        }
    }
    if (matches.empty()) return result;
    const std::vector<CoalescedGroup> pieces =
        splitCoalescedGroups(buildCoalescedGroups(requests, segments), kPieceSegments);

    // Each piece writes only the entries of its own matches.
    auto readPiece = [&](unsigned long g) {
        const CoalescedGroup& piece = pieces[g];
        const uint64_t length = piece.segmentCount * L::SEGMENT_SIZE;
        // Each thread has its own buffer, so pieces read at the same time do not overwrite each
        // other.
        char* run = pieceBuffer(length);
        const int64_t got = preadBytes(run, length, static_cast<int64_t>(piece.startOffset));
        // The buffer is not cleared between pieces, so after a short read its tail could still
        // hold records of an earlier one. Anything but a full read therefore ends the load with an
        // error.
        if (got != static_cast<int64_t>(length)) {
            throw std::runtime_error("The bulk read of property records read " + std::to_string(got) + " of " +
                                     std::to_string(length) + " bytes at file offset " +
                                     std::to_string(piece.startOffset) +
                                     ": the database file is shorter than its segment index says.");
        }
        for (uint64_t k = 0; k < piece.segmentCount; ++k) {
            char* image = run + k * L::SEGMENT_SIZE;
            const uint64_t offset = piece.startOffset + k * L::SEGMENT_SIZE;
            // Runs on the whole image before the start id, the used count or any record is taken
            // from it.
            verifySegmentImage(image, offset);
            const int64_t startId = utils::loadLE<int64_t>(image + 24);
            const uint32_t used = boundedSlots(utils::loadLE<uint32_t>(image + 36));
            const SegmentMatch& match = matches[piece.requestIndices[k]];
            for (size_t i = match.first; i < match.end; ++i) {
                uint64_t slot = 0;
                // An id in the index range but outside the used slots of the header keeps its
                // empty map.
                if (!slotOf(order[i].first, startId, used, slot)) continue;
                const char* record = image + L::SEGMENT_HEADER_SIZE + slot * L::SLOT_SIZE;
                PropertyMap& into = result[order[i].second];
                // Id, owner id, owner kind, the active flag, then the map.
                if (utils::loadLE<int64_t>(record) == 0 || utils::loadLE<uint8_t>(record + 20) == 0) continue;
                // The active flag is the byte at offset 20, so the encoded map starts at 21.
                // Decoding from here goes straight into the result without building a Property
                // first.
                const char* pos = record + 21;
                if (keys == nullptr) {
                    // Straight into the entry, which a damaged index may
                    // have filled from another segment already.
                    into.clear();
                    utils::decodePropertyMap(pos, record + L::SLOT_SIZE, into);
                    continue;
                }
                // The assignment replaces whatever the entry held, so this path needs no clear.
                into = utils::decodeSelectedProperties(pos, record + L::SLOT_SIZE, *keys);
            }
        }
    };
    // Segments whose id ranges overlap (a damaged index) would have two
    // tasks write one entry: read those in order on this thread.
    std::vector<std::pair<size_t, size_t>> spans;
    // Sorted by start, neighbours are enough to detect an overlap: [0, 3) and [3, 5) are disjoint,
    // while [0, 3) and [2, 5) share entry 2.
    for (const SegmentMatch& match : matches) spans.emplace_back(match.first, match.end);
    std::sort(spans.begin(), spans.end());
    bool disjoint = true;
    for (size_t i = 1; i < spans.size(); ++i) disjoint = disjoint && spans[i].first >= spans[i - 1].second;
    if (disjoint && pool != nullptr && pool->getThreadCount() > 1 && pieces.size() > 1) {
        // readPiece holds references to locals of this method, which is sound because parallelFor
        // returns only after all its chunks have ended.
        pool->parallelFor(0, pieces.size(), readPiece);
    } else {
        for (unsigned long g = 0; g < pieces.size(); ++g) readPiece(g);
    }
    return result;
}

}  // namespace graph::storage
