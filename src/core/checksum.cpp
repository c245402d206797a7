#include "core/checksum.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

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

namespace {

// The bare remainder of a zero-started CRC carried over n zero bytes. Shifts
// by whole 256-byte blocks up to 128 KiB (the slots of a segment) come from
// a table; zlib builds any other shift from scratch.
uint32_t shiftOverZeros(uint32_t remainder, uint64_t n) {
    constexpr uint64_t kBlock = 256;
    constexpr uint64_t kBlocks = 512;
    static const std::vector<uLong> ops = [] {
        std::vector<uLong> t(kBlocks + 1);
        for (uint64_t j = 0; j <= kBlocks; ++j) t[j] = crc32_combine_gen(static_cast<z_off_t>(j * kBlock));
        return t;
    }();
    if (n % kBlock == 0 && n / kBlock <= kBlocks) {
        return static_cast<uint32_t>(crc32_combine_op(remainder, 0, ops[n / kBlock]));
    }
    return static_cast<uint32_t>(crc32_combine(remainder, 0, static_cast<z_off_t>(n)));
}

}  // namespace

uint32_t patchCrc(uint32_t crc, uint64_t totalLength, uint64_t position, const void* oldBytes,
                  const void* newBytes, uint64_t length) {
    if (length == 0) return crc;
    if (position > totalLength || length > totalLength - position) {
        throw std::invalid_argument("A checksum patch must lie inside its range.");
    }
    // Started from ~0, zlib's CRC yields the complement of the bare
    // polynomial remainder, which is linear in the bytes: the remainder of
    // the change old ^ new, carried to the end of the range, is what the
    // range's CRC changes by.
    uint32_t running = 0xFFFFFFFFu;
    if (oldBytes == nullptr) {
        running = updateCrc(running, newBytes, length);
    } else {
        constexpr uint64_t kChunk = 4096;
        unsigned char change[kChunk];
        const auto* a = static_cast<const unsigned char*>(oldBytes);
        const auto* b = static_cast<const unsigned char*>(newBytes);
        for (uint64_t done = 0; done < length;) {
            const uint64_t step = std::min(kChunk, length - done);
            for (uint64_t i = 0; i < step; ++i) change[i] = static_cast<unsigned char>(a[done + i] ^ b[done + i]);
            running = updateCrc(running, change, step);
            done += step;
        }
    }
    return crc ^ shiftOverZeros(~running, totalLength - position - length);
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
