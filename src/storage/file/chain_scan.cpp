/*
 * Walks one kind's segment chain through nextSegmentOffset, from the head until offset 0, and
 * turns each header into an id range. Each header is checked before its range is recorded, and the
 * first damaged one ends the scan with an exception, so a returned result covers the whole chain.
 * A head offset of 0 gives no segments and maxId 0.
 */
#include "storage/file/chain_scan.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/entity_type.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/segment_tracker.hpp"

namespace graph::storage {

namespace L = DatabaseFileLayout;

StorageBootstrap::StorageBootstrap(std::shared_ptr<SegmentTracker> segmentTracker)
    : segmentTracker_(std::move(segmentTracker)) {}

ChainScanResult StorageBootstrap::scanChain(uint64_t headOffset) const {
    ChainScanResult result;
    // Marked once the header is read, so the marks stay as small as the
    // file's segment count.
    std::vector<bool> visited;
    uint32_t chainType = 0;
    SegmentHeader h;
    for (uint64_t current = headOffset; current != 0;) {
        // The open cached the chain's headers: a copy under the shared lock.
        if (!segmentTracker_->copyCachedSegmentHeader(current, h)) h = segmentTracker_->getSegmentHeader(current);
        const uint64_t ordinal = (current - L::FILE_HEADER_SIZE) / L::SEGMENT_SIZE;
        // Doubling keeps the resizes few when the chain runs upward through the file; new entries
        // start false.
        if (ordinal >= visited.size()) visited.resize(std::max<uint64_t>(ordinal + 1, visited.size() * 2));
        if (visited[ordinal]) throw std::runtime_error("Segment chain loop detected at offset " + std::to_string(current));
        visited[ordinal] = true;
        // The head sets the kind for the rest, so for the head itself only the kEntityTypeCount
        // check can fail.
        if (current == headOffset) chainType = h.dataType;
        if (h.dataType >= kEntityTypeCount || h.dataType != chainType) {
            throw std::runtime_error("Segment type mismatch at offset " + std::to_string(current));
        }
        // The upper limit on startId keeps startId + usedSlots - 1 below from overflowing.
        if (h.capacity > L::SLOTS_PER_SEGMENT || h.usedSlots > h.capacity || h.startId < 0 ||
            h.startId > std::numeric_limits<int64_t>::max() - int64_t{L::SLOTS_PER_SEGMENT}) {
            throw std::runtime_error("Corrupt segment header at offset " + std::to_string(current));
        }
        SegmentIndexManager::SegmentIndex entry;
        entry.startId = h.startId;
        entry.segmentOffset = current;
        // Start 65 with 10 used slots gives the range 65 to 74. An empty segment is entered with
        // its start id as both ends and leaves maxId unchanged, as that id is not in use.
        if (h.usedSlots > 0) {
            entry.endId = h.startId + static_cast<int64_t>(h.usedSlots) - 1;
            if (entry.endId > result.maxId) result.maxId = entry.endId;
        } else {
            entry.endId = h.startId;
        }
        result.segments.push_back(entry);
        current = h.nextSegmentOffset;
    }
    return result;
}

}  // namespace graph::storage
