/*
 * Plans reads of neighbouring segments: buildCoalescedGroups sorts the requested segments by file
 * offset and joins those that touch, and splitCoalescedGroups cuts long groups down to a size
 * limit. Throughout, requestIndices holds one entry per segment in file order, so entry i tells
 * which request the group's segment i answers.
 */
#include "storage/file/coalesced_group.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "storage/file/database_file_layout.hpp"

namespace graph::storage {

std::vector<CoalescedGroup> buildCoalescedGroups(const std::vector<uint64_t>& requests,
                                                 const std::vector<SegmentIndexManager::SegmentIndex>& segments) {
    std::vector<CoalescedGroup> groups;
    if (requests.empty()) return groups;

    std::vector<std::pair<uint64_t, uint64_t>> byOffset;  // (offset, request index)
    byOffset.reserve(requests.size());
    for (uint64_t i = 0; i < requests.size(); ++i) {
        // requests holds positions in segments, not file offsets; one out of range is refused
        // before any group is built.
        if (requests[i] >= segments.size()) {
            throw std::out_of_range("A coalesced read asks for segment " + std::to_string(requests[i]) + " of " +
                                    std::to_string(segments.size()) + ".");
        }
        byOffset.emplace_back(segments[requests[i]].segmentOffset, i);
    }
    std::sort(byOffset.begin(), byOffset.end());

    constexpr uint64_t segmentSize = DatabaseFileLayout::SEGMENT_SIZE;
    CoalescedGroup current{byOffset.front().first, 1, {byOffset.front().second}};
    for (size_t k = 1; k < byOffset.size(); ++k) {
        const auto& [offset, index] = byOffset[k];
        // The offset must continue the group exactly. A segment requested twice repeats an offset,
        // so the repeat opens a new group, which a following neighbour then extends.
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

std::vector<CoalescedGroup> splitCoalescedGroups(std::vector<CoalescedGroup> groups, uint64_t maxSegments) {
    // A limit of 0 would keep the splitting loop below from advancing, so it counts as 1.
    maxSegments = std::max<uint64_t>(maxSegments, 1);
    std::vector<CoalescedGroup> pieces;
    pieces.reserve(groups.size());
    for (CoalescedGroup& group : groups) {
        if (group.segmentCount <= maxSegments) {
            pieces.push_back(std::move(group));
            continue;
        }
        // Ten segments with a limit of 4 become pieces of 4, 4 and 2, starting 0, 4 and 8 segments
        // in; each takes the matching slice of requestIndices.
        for (uint64_t first = 0; first < group.segmentCount; first += maxSegments) {
            const uint64_t count = std::min(maxSegments, group.segmentCount - first);
            CoalescedGroup piece{group.startOffset + first * DatabaseFileLayout::SEGMENT_SIZE, count, {}};
            piece.requestIndices.assign(group.requestIndices.begin() + static_cast<std::ptrdiff_t>(first),
                                        group.requestIndices.begin() + static_cast<std::ptrdiff_t>(first + count));
            pieces.push_back(std::move(piece));
        }
    }
    return pieces;
}

}  // namespace graph::storage
