#pragma once

#include <cstddef>
#include <cstdint>

#include "core/entity_type.hpp"

namespace graph::storage {

// The 128 bytes at offset 0 of every database file. The struct has exactly
// the on-disk field order and widths; writeTo/readFrom move it field by field
// in little-endian order, so the image does not depend on the host.
//
//   0  magic "<QAV-DB>"     8 bytes
//   8  chainHeads[6]        uint64, first segment of each kind (0 = none)
//  56  maxIds[6]            int64, highest id of each kind
// 104  version              uint32, 3
// 108  aggregatedCrc        uint32, CRC-32 over all segment checksums
// 112  lastSavedTxnId       uint64, the highest committed write transaction
//                           the file holds whole; 0 = not recorded
// 120  databaseId           uint64, names this file state to its write-ahead
//                           log (drawn anew whenever a log starts against
//                           the file); 0 = not recorded
//
// lastSavedTxnId lies in what used to be reserved, zero bytes: a file from
// before it reads as 0, for which recovery replays every committed
// transaction of the log as it always did, and a build that does not know
// the field writes it back unchanged. databaseId likewise lies in bytes an
// older build keeps as read; a file from before it gets one at its first
// open by this build.
struct FileHeader {
    static constexpr uint32_t CURRENT_VERSION = 3;
    static constexpr char MAGIC[8] = {'<', 'Q', 'A', 'V', '-', 'D', 'B', '>'};

    char magic[8] = {'<', 'Q', 'A', 'V', '-', 'D', 'B', '>'};
    uint64_t chainHeads[kEntityTypeCount] = {};
    int64_t maxIds[kEntityTypeCount] = {};
    uint32_t version = CURRENT_VERSION;
    uint32_t aggregatedCrc = 0;
    uint64_t lastSavedTxnId = 0;
    uint64_t databaseId = 0;

    // Writes the 128-byte image to out.
    void writeTo(char* out) const;
    // Decodes a 128-byte image; nothing is validated here.
    static FileHeader readFrom(const char* in);

    bool hasValidMagic() const;
};

static_assert(sizeof(FileHeader) == 128, "the file header is a 128-byte block");

}  // namespace graph::storage
