/*
 * Converts the file header between its struct and the 128-byte image, one little-endian field at a
 * time; writeTo and readFrom use the same fixed offsets, so a change to one needs the same change
 * to the other.
 */
#include "storage/file/file_header.hpp"

#include <cstring>

#include "core/binary_io.hpp"

namespace graph::storage {

using utils::loadLE;
using utils::storeLE;

void FileHeader::writeTo(char* out) const {
    std::memcpy(out, magic, 8);
    // The offsets leave room for exactly six kinds: chain heads fill bytes 8 to 55 and ids 56 to
    // 103, so maxIds[2] lies at 72.
    for (size_t i = 0; i < kEntityTypeCount; ++i) {
        storeLE<uint64_t>(out + 8 + 8 * i, chainHeads[i]);
        storeLE<int64_t>(out + 56 + 8 * i, maxIds[i]);
    }
    storeLE<uint32_t>(out + 104, version);
    storeLE<uint32_t>(out + 108, aggregatedCrc);
    storeLE<uint64_t>(out + 112, lastSavedTxnId);
    storeLE<uint64_t>(out + 120, databaseId);
}

FileHeader FileHeader::readFrom(const char* in) {
    FileHeader h;
    std::memcpy(h.magic, in, 8);
    for (size_t i = 0; i < kEntityTypeCount; ++i) {
        h.chainHeads[i] = loadLE<uint64_t>(in + 8 + 8 * i);
        h.maxIds[i] = loadLE<int64_t>(in + 56 + 8 * i);
    }
    h.version = loadLE<uint32_t>(in + 104);
    h.aggregatedCrc = loadLE<uint32_t>(in + 108);
    h.lastSavedTxnId = loadLE<uint64_t>(in + 112);
    h.databaseId = loadLE<uint64_t>(in + 120);
    return h;
}

bool FileHeader::hasValidMagic() const { return std::memcmp(magic, MAGIC, 8) == 0; }

}  // namespace graph::storage
