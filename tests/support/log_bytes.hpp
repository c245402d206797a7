#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace graph::test {

// In one read: unoptimised test builds take a byte at a time through a
// stream iterator for seconds on a log of a few MiB.
inline std::vector<uint8_t> readLogFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// Where the records of a log's bytes end, walked by their length fields from
// behind the 32-byte header. The writer keeps zeros ahead of its next record,
// so the file may run on past this point.
inline size_t loggedLength(const std::vector<uint8_t>& bytes) {
    size_t end = std::min<size_t>(bytes.size(), 32);
    while (end + 32 <= bytes.size()) {
        const uint32_t length = bytes[end] | bytes[end + 1] << 8 | bytes[end + 2] << 16 |
                                static_cast<uint32_t>(bytes[end + 3]) << 24;
        if (length < 32 || end + length > bytes.size()) break;
        end += length;
    }
    return end;
}

inline bool zeroFrom(const std::vector<uint8_t>& bytes, size_t from) {
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(from, bytes.size())), bytes.end(),
                       [](uint8_t b) { return b == 0; });
}

}  // namespace graph::test
