/*
 * Turns requested segment numbers into runs of segments lying back to back in the file, by sorting
 * them on file offset and noting in each run which requests its segments answer, in offset order.
 */
#include "storage/coalesced_group.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "storage/database_file_layout.hpp"

namespace graph::storage {

std::vector<CoalescedGroup> buildCoalescedGroups(const std::vector<uint64_t>& requests,
                                                 const std::vector<SegmentIndexManager::SegmentIndex>& segments) {
    std::vector<CoalescedGroup> groups;
    if (requests.empty()) return groups;

    std::vector<std::pair<uint64_t, uint64_t>> byOffset;  // (offset, request index)
    byOffset.reserve(requests.size());
    for (uint64_t i = 0; i < requests.size(); ++i) {
        if (requests[i] >= segments.size()) {
            throw std::out_of_range("A coalesced read asks for segment " + std::to_string(requests[i]) + " of " +
                                    std::to_string(segments.size()) + ".");
        }
        byOffset.emplace_back(segments[requests[i]].segmentOffset, i);
    }
    // Equal offsets fall back to the request index, so the result does not depend on the sort.
    std::sort(byOffset.begin(), byOffset.end());

    constexpr uint64_t segmentSize = DatabaseFileLayout::SEGMENT_SIZE;
    CoalescedGroup current{byOffset.front().first, 1, {byOffset.front().second}};
    for (size_t k = 1; k < byOffset.size(); ++k) {
        const auto& [offset, index] = byOffset[k];
        // Offsets S, 2S and 4S give one run of two and one of one; a segment requested twice fails
        // this test and starts a new run.
        if (offset == current.startOffset + current.segmentCount * segmentSize) {
            ++current.segmentCount;
            current.requestIndices.push_back(index);
        } else {
            groups.push_back(std::move(current));
            current = CoalescedGroup{offset, 1, {index}};
        }
    }
    groups.push_back(std::move(current));
    return groups;
}

}  // namespace graph::storage
