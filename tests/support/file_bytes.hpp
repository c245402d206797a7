#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace graph::test {

// Bytes of a closed or open database file read and written behind the
// storage's back, as damage at rest would leave them.

inline std::vector<char> readFileBytes(const std::string& path, uint64_t offset, size_t size) {
    std::vector<char> bytes(size);
    std::ifstream file(path, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(bytes.data(), static_cast<std::streamsize>(size));
    if (!file.good()) bytes.clear();
    return bytes;
}

// False when the file could not be written there.
inline bool writeFileBytes(const std::string& path, uint64_t offset, const void* data, size_t size) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    file.flush();
    return file.good();
}

}  // namespace graph::test
