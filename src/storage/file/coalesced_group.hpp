#pragma once

#include <cstdint>
#include <vector>

#include "storage/file/segment_index_manager.hpp"

namespace graph::storage {

// A run of segments of one entity kind that lie next to each other in the
// file, fetched with one positional read.
struct CoalescedGroup {
    uint64_t startOffset = 0;
    uint64_t segmentCount = 0;
    // For the k-th segment of the run, the index into the request list of
    // the entry that asked for it.
    std::vector<uint64_t> requestIndices;
};

// Groups the requested segments (indexes into segments) into runs of exactly
// consecutive segments, in ascending startOffset. A segment requested twice
// does not continue its own run. Throws std::out_of_range for a request
// outside segments.
std::vector<CoalescedGroup> buildCoalescedGroups(const std::vector<uint64_t>& requests,
                                                 const std::vector<SegmentIndexManager::SegmentIndex>& segments);

// The same runs cut into pieces of at most maxSegments segments (at least
// one), in the same order, so that a pool has work for every thread even
// when the whole kind lies in one run.
std::vector<CoalescedGroup> splitCoalescedGroups(std::vector<CoalescedGroup> groups, uint64_t maxSegments);

}  // namespace graph::storage
