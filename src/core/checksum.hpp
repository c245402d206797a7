#pragma once

#include <cstdint>
#include <string>

namespace graph::utils {

// CRC-32 (reflected polynomial 0xEDB88320, preset and final complement), the
// checksum of segments, the file header and log records. "123456789" gives
// 0xCBF43926; an empty range gives 0.
uint32_t calculateCrc(const void* data, uint64_t length);

// Continues a CRC over further bytes: updateCrc(calculateCrc(a), b) is the
// CRC of a followed by b.
uint32_t updateCrc(uint32_t crc, const void* data, uint64_t length);

// How the CRC is computed: zlib's tables, or folded by carry-less multiply
// in 128-bit or 512-bit registers where the processor has them. updateCrc
// takes the fastest the processor has; every path gives the same CRC.
enum class CrcPath { Zlib, CarryLess, WideCarryLess };
bool crcPathAvailable(CrcPath path);
// updateCrc by the given path; throws std::invalid_argument when the
// processor lacks it.
uint32_t updateCrcBy(CrcPath path, uint32_t crc, const void* data, uint64_t length);

// The CRC of a totalLength-byte range, given its CRC before length bytes at
// position changed from oldBytes to newBytes (oldBytes null: they were all
// zero). Costs a CRC over the changed bytes only: the checksum is linear, so
// the change alone, carried to the end of the range, is folded into crc.
uint32_t patchCrc(uint32_t crc, uint64_t totalLength, uint64_t position, const void* oldBytes,
                  const void* newBytes, uint64_t length);

// The zlib stream (RFC 1950, default level) of the bytes. Throws
// std::runtime_error "Compression failed" when zlib refuses.
std::string zlibCompress(const std::string& data);

// Inflates a zlib stream that must yield at most expectedSize bytes; the
// result is shorter when the stream holds less. Throws std::runtime_error
// "Decompression failed" for a damaged or truncated stream and for one that
// inflates to more than expectedSize bytes. Memory grows with the bytes
// actually produced, so a damaged size field cannot force a huge allocation.
std::string zlibDecompress(const std::string& compressed, uint32_t expectedSize);

} // namespace graph::utils
