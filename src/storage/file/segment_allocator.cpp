/*
 * Moves segments between the file's unused space and the per-kind chains, which are doubly linked
 * through the segment headers. An allocation settles on an offset, writes a fresh header there,
 * registers it with the tracker and only then links it behind the tail, since linking works on
 * registered headers. A release reverses the linking and marks the segment free. Chain heads are
 * held both by the tracker and by the in-memory file header, so a change of head has to reach
 * both.
 */
#include "storage/file/segment_allocator.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/entity_type.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/file/file_header_manager.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/file/storage_io.hpp"

namespace graph::storage {

namespace L = DatabaseFileLayout;

SegmentAllocator::SegmentAllocator(std::shared_ptr<StorageIO> storageIO, std::shared_ptr<SegmentTracker> segmentTracker,
                                   std::shared_ptr<FileHeaderManager> fileHeaderManager)
    : storageIO_(std::move(storageIO)),
      segmentTracker_(std::move(segmentTracker)),
      fileHeaderManager_(std::move(fileHeaderManager)) {}

uint64_t SegmentAllocator::allocateSegment(uint32_t type, uint32_t capacity) const {
    // Checked before the file is touched.
    if (type >= kEntityTypeCount) throw std::invalid_argument("Invalid segment type");
    return allocateSegmentAbove(type, capacity, findMaxId(type, segmentTracker_));
}

uint64_t SegmentAllocator::allocateSegmentAbove(uint32_t type, uint32_t capacity, uint64_t maxId) const {
    if (type >= kEntityTypeCount) throw std::invalid_argument("Invalid segment type");
    if (capacity > L::SLOTS_PER_SEGMENT) {
        throw std::invalid_argument("Segment capacity " + std::to_string(capacity) + " exceeds " +
                                    std::to_string(L::SLOTS_PER_SEGMENT) + " slots");
    }
    // Keeps startId + capacity within int64_t. The largest maxId accepted is max - 513: the
    // segment then starts at max - 512, and with 512 slots its end is exactly max.
    if (maxId >= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - L::SLOTS_PER_SEGMENT) {
        throw std::runtime_error("No entity ids are left for a new segment of kind " + std::to_string(type) + ".");
    }

    uint64_t offset;
    const std::vector<uint64_t> freeSegments = segmentTracker_->getFreeSegments();
    // Freed segments go first, then spares left from an earlier run, and the file grows only when
    // both are used up. Only the second branch notes a zeroed slot area, because a freed segment
    // may still hold its former records.
    if (!freeSegments.empty()) {
        offset = freeSegments.front();
        segmentTracker_->removeFromFreeList(offset);
    } else {
        offset = segmentTracker_->takeSpareSegment();
        // Offset 0 means that no spare was left. Growing the file may also restock the spare list
        // for later calls.
        if (offset == 0) offset = appendSegments();
        segmentTracker_->noteZeroedSlotArea(offset);
    }

    SegmentHeader header;
    header.segmentOffset = offset;
    header.startId = static_cast<int64_t>(maxId + 1);
    header.capacity = capacity;
    header.dataType = type;
    // Rounded up to whole bytes: 512 slots need 64 bytes, 9 slots need 2.
    header.bitmapSize = (capacity + 7) / 8;
    char image[L::SEGMENT_HEADER_SIZE];
    header.writeTo(image);
    // Written before it is registered, so that a write that throws leaves no tracked segment
    // without a header in the file.
    storageIO_->writeAt(offset, image, sizeof image);
    segmentTracker_->registerSegment(header);

    const uint64_t head = segmentTracker_->getChainHead(type);
    if (head == 0) {
        segmentTracker_->updateChainHead(type, offset);
        // The chain must be reachable from the file header once it is written.
        fileHeaderManager_->getFileHeader().chainHeads[type] = offset;
    } else {
        uint64_t tail = segmentTracker_->getChainTail(type);
        // A tail of 0 for a chain that has a head means the tail is not known, so it is found by
        // following the links. The visited set turns a damaged, circular chain into an error
        // instead of an endless walk.
        if (tail == 0) {
            std::unordered_set<uint64_t> visited;
            tail = head;
            while (true) {
                if (!visited.insert(tail).second) {
                    throw std::runtime_error("Segment chain loop detected at offset " + std::to_string(tail));
                }
                const uint64_t next = segmentTracker_->getSegmentHeader(tail).nextSegmentOffset;
                if (next == 0) break;
                tail = next;
            }
        }
        segmentTracker_->updateSegmentLinks(offset, tail, 0);
        // Both links are set in one call, so the old tail's own previous link is read first and
        // passed back unchanged. The new segment already points back at the tail by the time the
        // tail points to it.
        const SegmentHeader tailHeader = segmentTracker_->getSegmentHeader(tail);
        segmentTracker_->updateSegmentLinks(tail, tailHeader.prevSegmentOffset, offset);
    }
    segmentTracker_->updateChainTail(type, offset);
    // The fresh image carries crc 0, which matches no slot area: have the
    // next header flush store the real checksum.
    segmentTracker_->updateSegmentHeader(offset, [](SegmentHeader&) {});
    return offset;
}

uint64_t SegmentAllocator::appendSegments() const {
    // An append offset of 0 stands for none set; the file's size then tells where the end is.
    const uint64_t end = storageIO_->getAppendOffset() != 0 ? storageIO_->getAppendOffset() : storageIO_->fileSize();
    if (end < kRunsFrom) {
        const std::vector<char> zeros(L::SEGMENT_SIZE, 0);
        return storageIO_->append(zeros.data(), zeros.size());
    }
    // An eighth of the file, within the limits: at 16 MiB that is 2 MiB, raised to 4; at 64 MiB it
    // is 8 MiB; at 1 GiB it is 128 MiB, cut to 32. The count is then rounded up to whole segments,
    // so it is at least 1 and count - 1 below cannot wrap.
    const uint64_t bytes = std::clamp<uint64_t>(end / 8, kMinRun, kMaxRun);
    const uint64_t count = (bytes + L::SEGMENT_SIZE - 1) / L::SEGMENT_SIZE;
    const uint64_t first = storageIO_->appendZeros(count * L::SEGMENT_SIZE, kRunPiece, loading_);
    // The first segment is the caller's (its header written next); every
    // later one says it is free.
    char freed[L::SEGMENT_HEADER_SIZE];
    // One image serves the whole run, as segmentOffset stays 0 in it and is set from where a
    // header is read.
    SegmentHeader header;
    header.dataType = L::FREE_SEGMENT_TYPE;
    header.writeTo(freed);
    try {
        for (uint64_t k = 1; k < count; ++k) storageIO_->writeAt(first + k * L::SEGMENT_SIZE, freed, sizeof freed);
    } catch (...) {
        // Nothing refers to the run yet: the next append writes over it.
        storageIO_->setAppendOffset(first);
        throw;
    }
    // The spares are handed over only after all their headers are written, so a failure above
    // leaves the spare list as it was.
    std::vector<uint64_t> ahead;
    ahead.reserve(count - 1);
    for (uint64_t k = 1; k < count; ++k) ahead.push_back(first + k * L::SEGMENT_SIZE);
    segmentTracker_->addSpareSegments(ahead);
    return first;
}

uint64_t SegmentAllocator::findMaxId(uint32_t type, const std::shared_ptr<SegmentTracker>& segmentTracker) {
    uint64_t maxId = 0;
    std::unordered_set<uint64_t> visited;
    for (uint64_t current = segmentTracker->getChainHead(type); current != 0;) {
        if (!visited.insert(current).second) {
            throw std::runtime_error("Segment chain loop detected at offset " + std::to_string(current));
        }
        const SegmentHeader h = segmentTracker->getSegmentHeader(current);
        // The end is one past the segment's last id: startId 1 with 512 slots gives 513, and the
        // next segment then starts at 514. Every segment is visited, so the result does not depend
        // on the chain being in id order.
        const uint64_t end = static_cast<uint64_t>(h.startId) + h.capacity;
        // A negative startId is skipped, as it would turn into a huge number once cast to
        // unsigned.
        if (h.startId >= 0 && end > maxId) maxId = end;
        current = h.nextSegmentOffset;
    }
    return maxId;
}

void SegmentAllocator::deallocateSegment(uint64_t offset) const {
    const SegmentHeader h = segmentTracker_->getSegmentHeader(offset);
    // A segment already marked free carries type 255 and is refused here, before any link is
    // changed.
    if (h.dataType >= kEntityTypeCount) {
        throw std::runtime_error("Cannot release segment at offset " + std::to_string(offset) +
                                 ": it belongs to no entity kind");
    }
    const uint32_t type = h.dataType;
    // Read before the unlinking below, which may replace it; the comparison further down needs the
    // old head to tell whether the file header is out of date.
    const uint64_t head = segmentTracker_->getChainHead(type);

    // Each neighbour keeps its outer link and takes over the released segment's link on the other
    // side. Releasing B from A, B, C leaves A pointing to C and C back to A. Without a previous
    // segment, the next one becomes the head, or 0 if there is none.
    if (h.prevSegmentOffset != 0) {
        const SegmentHeader prev = segmentTracker_->getSegmentHeader(h.prevSegmentOffset);
        segmentTracker_->updateSegmentLinks(h.prevSegmentOffset, prev.prevSegmentOffset, h.nextSegmentOffset);
    } else {
        segmentTracker_->updateChainHead(type, h.nextSegmentOffset);
    }
    if (h.nextSegmentOffset != 0) {
        const SegmentHeader next = segmentTracker_->getSegmentHeader(h.nextSegmentOffset);
        segmentTracker_->updateSegmentLinks(h.nextSegmentOffset, h.prevSegmentOffset, next.nextSegmentOffset);
    }
    if (head == offset) updateFileHeaderChainHeads();
    segmentTracker_->markSegmentFree(offset);
}

void SegmentAllocator::updateFileHeaderChainHeads() const {
    FileHeader& header = fileHeaderManager_->getFileHeader();
    for (uint32_t t = 0; t < kEntityTypeCount; ++t) header.chainHeads[t] = segmentTracker_->getChainHead(t);
}

}  // namespace graph::storage
