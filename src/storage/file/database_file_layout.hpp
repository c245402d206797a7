#pragma once

#include <cstdint>

namespace graph::storage {

// How the single database file is divided: a 128-byte file header followed
// directly by segments; segment k starts at 128 + k * SEGMENT_SIZE and holds
// a 128-byte segment header and SLOTS_PER_SEGMENT slots of SLOT_SIZE bytes.
// Slot i of a segment holds the entity whose id is the segment's startId + i.
namespace DatabaseFileLayout {

inline constexpr uint64_t FILE_HEADER_SIZE = 128;
inline constexpr uint64_t SEGMENT_HEADER_SIZE = 128;
inline constexpr uint64_t SLOT_SIZE = 256;
inline constexpr uint32_t SLOTS_PER_SEGMENT = 512;
inline constexpr uint64_t SLOT_AREA_SIZE = SLOT_SIZE * SLOTS_PER_SEGMENT;        // 131,072
inline constexpr uint64_t SEGMENT_SIZE = SEGMENT_HEADER_SIZE + SLOT_AREA_SIZE;   // 131,200
inline constexpr uint32_t FREE_SEGMENT_TYPE = 255;
inline constexpr uint32_t BITMAP_BYTES = (SLOTS_PER_SEGMENT + 7) / 8;             // 64

// Offsets beyond this cannot be addressed by positional I/O (off_t) and would
// overflow offset arithmetic; a link to one can only come from a damaged file.
inline constexpr uint64_t MAX_SEGMENT_OFFSET = uint64_t{1} << 62;

// True for 128 + k * SEGMENT_SIZE within the addressable range. Offset 0
// ("no segment") and every offset inside a segment are false.
constexpr bool isSegmentBoundary(uint64_t offset) {
    return offset >= FILE_HEADER_SIZE && offset <= MAX_SEGMENT_OFFSET &&
           (offset - FILE_HEADER_SIZE) % SEGMENT_SIZE == 0;
}

}  // namespace DatabaseFileLayout

}  // namespace graph::storage
