/*
 * Translates segment headers to and from their fixed on-disk image and derives slot counts and id
 * ranges from their fields. Decoding accepts whatever bytes it is given, so the deriving methods
 * apply bounds themselves and stay within the bitmap and the id range even when a header is
 * damaged.
 */
#include "storage/file/segment_header.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "core/binary_io.hpp"

namespace graph::storage {

using utils::loadLE;
using utils::storeLE;

// The offsets must match those in readFrom, and out must have room for 128 bytes. The bitmap's 64
// bytes from 52 on put crc at 116.
void SegmentHeader::writeTo(char* out) const {
    storeLE<uint64_t>(out + 0, segmentOffset);
    storeLE<uint64_t>(out + 8, nextSegmentOffset);
    storeLE<uint64_t>(out + 16, prevSegmentOffset);
    storeLE<int64_t>(out + 24, startId);
    storeLE<uint32_t>(out + 32, capacity);
    storeLE<uint32_t>(out + 36, usedSlots);
    storeLE<uint32_t>(out + 40, inactiveCount);
    storeLE<uint32_t>(out + 44, dataType);
    storeLE<uint32_t>(out + 48, bitmapSize);
    std::memcpy(out + 52, activityBitmap, sizeof activityBitmap);
    storeLE<uint32_t>(out + 116, crc);
    out[120] = static_cast<char>(needsCompaction);
    out[121] = static_cast<char>(headerChanged);
    std::memset(out + 122, 0, 6);
}

// The reserved bytes are not read and stay zero from the defaults. The in buffer must hold the
// full 128 bytes.
SegmentHeader SegmentHeader::readFrom(const char* in) {
    SegmentHeader h;
    h.segmentOffset = loadLE<uint64_t>(in + 0);
    h.nextSegmentOffset = loadLE<uint64_t>(in + 8);
    h.prevSegmentOffset = loadLE<uint64_t>(in + 16);
    h.startId = loadLE<int64_t>(in + 24);
    h.capacity = loadLE<uint32_t>(in + 32);
    h.usedSlots = loadLE<uint32_t>(in + 36);
    h.inactiveCount = loadLE<uint32_t>(in + 40);
    h.dataType = loadLE<uint32_t>(in + 44);
    h.bitmapSize = loadLE<uint32_t>(in + 48);
    std::memcpy(h.activityBitmap, in + 52, sizeof h.activityBitmap);
    h.crc = loadLE<uint32_t>(in + 116);
    h.needsCompaction = static_cast<uint8_t>(in[120]);
    h.headerChanged = static_cast<uint8_t>(in[121]);
    return h;
}

uint32_t SegmentHeader::countInactiveUsedSlots() const {
    const uint32_t used = usedSlots < DatabaseFileLayout::SLOTS_PER_SEGMENT ? usedSlots
                                                                            : DatabaseFileLayout::SLOTS_PER_SEGMENT;
    // Bit i lies in byte i / 8 at bit i % 8, so eight bytes read as a
    // little-endian word hold bits 64w .. 64w + 63 in order.
    static_assert(DatabaseFileLayout::BITMAP_BYTES % 8 == 0);
    // Counts the set bits a word at a time and subtracts them from the used slots. With 70 used,
    // word 0 counts in full and word 1 is masked to its lowest 6 bits, so stray bits above
    // usedSlots do not count as live.
    uint32_t live = 0;
    for (uint32_t w = 0; w * 64 < used; ++w) {
        uint64_t word = loadLE<uint64_t>(reinterpret_cast<const char*>(activityBitmap) + w * 8);
        const uint32_t bits = used - w * 64;
        // A full word skips the mask, because shifting a 64-bit value by 64 is undefined.
        if (bits < 64) word &= (uint64_t{1} << bits) - 1;
        live += static_cast<uint32_t>(std::popcount(word));
    }
    return used - live;
}

uint32_t SegmentHeader::boundedUsedSlots() const {
    return std::min({usedSlots, capacity, DatabaseFileLayout::SLOTS_PER_SEGMENT});
}

bool SegmentHeader::idOverlap(int64_t from, int64_t to, int64_t& first, int64_t& last) const {
    const uint32_t used = boundedUsedSlots();
    // With no used slots, used - 1 would wrap around. On this return first and last are left
    // untouched, whereas a false from the final comparison has already overwritten them.
    if (used == 0 || from > to) return false;
    int64_t segLast = 0;
    // A last id past the range is held at the maximum instead of overflowing. Normally, startId 1
    // with 100 used slots ends at 100, and asking for 50..200 yields 50..100.
    if (__builtin_add_overflow(startId, static_cast<int64_t>(used - 1), &segLast)) {
        segLast = std::numeric_limits<int64_t>::max();
    }
    first = std::max(startId, from);
    last = std::min(segLast, to);
    return first <= last;
}

}  // namespace graph::storage
