#pragma once

#include <cstdint>
#include <memory>

namespace graph::storage {

class StorageIO;
class SegmentTracker;
class FileHeaderManager;

// Gives a kind a new segment (a freed one when known, else one appended to
// the file) as the new tail of its chain, and takes segments back. An
// allocation or release as a whole is not atomic: callers run one at a time.
class SegmentAllocator {
public:
    SegmentAllocator(std::shared_ptr<StorageIO> storageIO, std::shared_ptr<SegmentTracker> segmentTracker,
                     std::shared_ptr<FileHeaderManager> fileHeaderManager);

    // Offset of a segment with a fresh header (startId = findMaxId + 1),
    // linked as the kind's tail. Kinds above 5 and capacities above 512 are
    // std::invalid_argument.
    uint64_t allocateSegment(uint32_t type, uint32_t capacity) const;
    // The same for a caller that knows findMaxId's answer (it allocated the
    // kind's last segments itself), sparing a walk of the whole chain.
    uint64_t allocateSegmentAbove(uint32_t type, uint32_t capacity, uint64_t maxId) const;
    // Unlinks the segment from its chain and frees it.
    void deallocateSegment(uint64_t offset) const;
    // Copies the tracker's six chain heads into the in-memory file header.
    void updateFileHeaderChainHeads() const;
    // Largest startId + capacity over the kind's chain, 0 for none.
    static uint64_t findMaxId(uint32_t type, const std::shared_ptr<SegmentTracker>& segmentTracker);

private:
    std::shared_ptr<StorageIO> storageIO_;
    std::shared_ptr<SegmentTracker> segmentTracker_;
    std::shared_ptr<FileHeaderManager> fileHeaderManager_;
};

}  // namespace graph::storage
