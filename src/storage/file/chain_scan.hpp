#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "storage/file/segment_index_manager.hpp"

namespace graph::storage {

class SegmentTracker;

struct ChainScanResult {
    // Highest id in use in the chain; 0 when no segment has a used slot.
    int64_t maxId = 0;
    // One entry per segment, head first.
    std::vector<SegmentIndexManager::SegmentIndex> segments;
};

// Used once while the storage opens: walks one kind's chain for its highest
// id and the id ranges the segment index is loaded with.
class StorageBootstrap {
public:
    explicit StorageBootstrap(std::shared_ptr<SegmentTracker> segmentTracker);

    // Throws std::runtime_error naming the offset when the chain is damaged:
    // a loop, a header that cannot be read, a segment of another kind than
    // the head's, or counters that do not fit the segment.
    ChainScanResult scanChain(uint64_t headOffset) const;

private:
    std::shared_ptr<SegmentTracker> segmentTracker_;
};

}  // namespace graph::storage
