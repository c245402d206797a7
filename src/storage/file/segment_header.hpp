#pragma once

#include <cstdint>

#include "storage/file/database_file_layout.hpp"

namespace graph::storage {

// The 128-byte header at the start of every segment. The struct has exactly
// the on-disk field order and widths; writeTo/readFrom move it field by field
// in little-endian order.
//
//   0 segmentOffset       8   own file offset (set from where it was read)
//   8 nextSegmentOffset   8   next segment of the chain, 0 = last
//  16 prevSegmentOffset   8   previous segment of the chain, 0 = first
//  24 startId             8   id held by slot 0
//  32 capacity            4   slots (512)
//  36 usedSlots           4   slots 0 .. usedSlots-1 have been written
//  40 inactiveCount       4   clear activity bits below usedSlots
//  44 dataType            4   entity kind 0..5, 255 = freed
//  48 bitmapSize          4   bitmap bytes in use, (capacity + 7) / 8
//  52 activityBitmap     64   bit i = bit (i % 8) of byte i / 8; set = live
// 116 crc                 4   CRC-32 of the 131,072-byte slot area
// 120 needsCompaction     1
// 121 headerChanged       1   in memory: changed since last written
// 122 reserved            6   zero
struct SegmentHeader {
    uint64_t segmentOffset = 0;
    uint64_t nextSegmentOffset = 0;
    uint64_t prevSegmentOffset = 0;
    int64_t startId = 0;
    uint32_t capacity = 0;
    uint32_t usedSlots = 0;
    uint32_t inactiveCount = 0;
    uint32_t dataType = 0;
    uint32_t bitmapSize = 0;
    uint8_t activityBitmap[DatabaseFileLayout::BITMAP_BYTES] = {};
    uint32_t crc = 0;
    uint8_t needsCompaction = 0;
    uint8_t headerChanged = 0;
    uint8_t reserved[6] = {};

    // Writes the 128-byte image to out (reserved bytes as zero).
    void writeTo(char* out) const;
    // Decodes a 128-byte image; nothing is validated here.
    static SegmentHeader readFrom(const char* in);

    // Bit index of the activity bitmap; index must be below 512.
    bool getBit(uint32_t index) const { return (activityBitmap[index / 8] >> (index % 8)) & 1u; }
    void setBit(uint32_t index, bool active) {
        const uint8_t mask = static_cast<uint8_t>(1u << (index % 8));
        if (active) activityBitmap[index / 8] |= mask;
        else activityBitmap[index / 8] &= static_cast<uint8_t>(~mask);
    }
    // Clear bits among the used slots (bounded by the bitmap's 512 bits):
    // the value inactiveCount must hold.
    uint32_t countInactiveUsedSlots() const;
    // Slots handed out, bounded by the segment's size whatever a damaged
    // header claims.
    uint32_t boundedUsedSlots() const;
    // The ids of [from, to] that the used slots hold, in first..last; false
    // when there are none. Computed without overflow for any stored startId.
    bool idOverlap(int64_t from, int64_t to, int64_t& first, int64_t& last) const;
};

static_assert(sizeof(SegmentHeader) == DatabaseFileLayout::SEGMENT_HEADER_SIZE,
              "the segment header is a 128-byte block");

}  // namespace graph::storage
