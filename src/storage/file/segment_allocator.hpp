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
    // Whether the saves from now on are loads: saves of many records, whose
    // new segments are read more than written from then on.
    void setLoading(bool loading) const { loading_ = loading; }
    // Copies the tracker's six chain heads into the in-memory file header.
    void updateFileHeaderChainHeads() const;
    // Largest startId + capacity over the kind's chain, 0 for none.
    static uint64_t findMaxId(uint32_t type, const std::shared_ptr<SegmentTracker>& segmentTracker);

private:
    // Past kRunsFrom bytes the file grows by a run of segments at once, an
    // eighth of its size within [kMinRun, kMaxRun], its space allocated in
    // one go; the segments past the first wait on the tracker's spare list
    // (a close cuts them off) with a free segment's header. During a load
    // the run's whole 2 MiB blocks are first read into the system's cache
    // as one page each, which a mapping later reads with one fault per
    // block instead of one per 4 KiB. Outside a load they come into the
    // cache as 4 KiB pages as they are written, which keep a small write
    // cheaper to make and to sync.
    static constexpr uint64_t kRunsFrom = uint64_t{8} << 20;
    static constexpr uint64_t kMinRun = uint64_t{4} << 20;
    static constexpr uint64_t kMaxRun = uint64_t{32} << 20;
    static constexpr uint64_t kRunPiece = uint64_t{2} << 20;

    // A segment at the end of the file, its slots zeros; returns its offset.
    uint64_t appendSegments() const;

    std::shared_ptr<StorageIO> storageIO_;
    std::shared_ptr<SegmentTracker> segmentTracker_;
    std::shared_ptr<FileHeaderManager> fileHeaderManager_;
    mutable bool loading_ = false;  // set and read by the saving thread only
};

}  // namespace graph::storage
