#include "core/checksum.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace graph::utils {

namespace {

// zlib counts bytes in uInt (32 bits); longer ranges are fed in pieces so the
// CRC always covers the whole range.
constexpr uint64_t kMaxZlibChunk = std::numeric_limits<uInt>::max();

// First output buffer of the inflater; it doubles from there up to the
// expected size as output actually arrives.
constexpr size_t kInitialInflateBuffer = 64 * 1024;

} // namespace

uint32_t updateCrc(uint32_t crc, const void* data, uint64_t length) {
    const auto* p = static_cast<const Bytef*>(data);
    uLong c = crc;
    while (length > 0) {
        const uint64_t step = std::min(length, kMaxZlibChunk);
        c = crc32(c, p, static_cast<uInt>(step));
        p += step;
        length -= step;
    }
    return static_cast<uint32_t>(c);
}

uint32_t calculateCrc(const void* data, uint64_t length) {
    return updateCrc(0, data, length);
}

uint32_t patchCrc(uint32_t crc, uint64_t totalLength, uint64_t position, const void* oldBytes,
                  const void* newBytes, uint64_t length) {
    if (length == 0) return crc;
    if (position > totalLength || length > totalLength - position) {
        throw std::invalid_argument("A checksum patch must lie inside its range.");
    }
    // Started from ~0, zlib's CRC yields the complement of the bare
    // polynomial remainder, which is linear in the bytes: the remainder of
    // old ^ new is the XOR of the two.
    uint32_t change = ~updateCrc(0xFFFFFFFFu, newBytes, length);
    if (oldBytes != nullptr) change ^= ~updateCrc(0xFFFFFFFFu, oldBytes, length);
    // Appending zero bytes to a zero-started CRC is what the combine step
    // does to its first CRC.
    const uint64_t after = totalLength - position - length;
    if (after != 0) change = static_cast<uint32_t>(crc32_combine(change, 0, static_cast<z_off_t>(after)));
    return crc ^ change;
}

std::string zlibCompress(const std::string& data) {
    uLongf outLength = compressBound(static_cast<uLong>(data.size()));
    std::string out(outLength, '\0');
    const int rc = compress(reinterpret_cast<Bytef*>(out.data()), &outLength,
                            reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()));
    if (rc != Z_OK) {
        throw std::runtime_error("Compression failed");
    }
    out.resize(outLength);
    return out;
}

std::string zlibDecompress(const std::string& compressed, uint32_t expectedSize) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) {
        throw std::runtime_error("Decompression failed");
    }
    struct Guard {
        z_stream* s;
        ~Guard() { inflateEnd(s); }
    } guard{&zs};

    std::string out(std::min<size_t>(expectedSize, kInitialInflateBuffer), '\0');
    size_t produced = 0;
    const auto* in = reinterpret_cast<const Bytef*>(compressed.data());
    uint64_t inLeft = compressed.size();
    // Once the expected size is reached, one spare byte tells a stream that
    // is merely finishing (its trailer) from one that holds too much.
    unsigned char spare = 0;
    bool probing = false;

    for (;;) {
        if (zs.avail_in == 0 && inLeft > 0) {
            const uint64_t step = std::min(inLeft, kMaxZlibChunk);
            zs.next_in = const_cast<Bytef*>(in);
            zs.avail_in = static_cast<uInt>(step);
            in += step;
            inLeft -= step;
        }
        if (!probing) {
            if (produced == out.size() && out.size() < expectedSize) {
                out.resize(std::min<size_t>(expectedSize, out.size() * 2 + 1));
            }
            if (produced == out.size()) {
                probing = true;
            }
        }
        if (probing) {
            zs.next_out = &spare;
            zs.avail_out = 1;
        } else {
            zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
            zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, kMaxZlibChunk));
        }
        const uInt before = zs.avail_out;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const uInt written = before - zs.avail_out;
        if (probing && written > 0) {
            throw std::runtime_error("Decompression failed");
        }
        if (!probing) {
            produced += written;
        }
        if (rc == Z_STREAM_END) {
            break;
        }
        // Z_BUF_ERROR means no progress was possible: the stream is cut off.
        if (rc != Z_OK) {
            throw std::runtime_error("Decompression failed");
        }
    }
    out.resize(produced);
    return out;
}

} // namespace graph::utils
