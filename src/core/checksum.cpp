#include "core/checksum.hpp"

#include <immintrin.h>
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

#define QAV_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

QAV_CLMUL_TARGET inline __m128i load(const uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x times the two constants of k (low and high halves), added to next.
QAV_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// The same CRC by carry-less multiplication: four 128-bit lanes fold 64
// bytes per step, then the lanes fold into one and a Barrett reduction gives
// the 32-bit remainder. Works on the CRC register without the complements;
// length is a multiple of 16 and at least 64.
QAV_CLMUL_TARGET uint32_t foldCrc(uint32_t reg, const uint8_t* p, uint64_t length) {
    // x^(4*128+32), x^(4*128-32): folding across 64 bytes, bit-reflected.
    const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
    // x^(128+32), x^(128-32): folding across 16 bytes.
    const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
    const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124LL);
    // Barrett reduction: the polynomial and its quotient mu, bit-reflected.
    const __m128i poly = _mm_set_epi64x(0x1f7011641LL, 0x1db710641LL);
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);

    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x2 = load(p + 16);
    __m128i x3 = load(p + 32);
    __m128i x4 = load(p + 48);
    p += 64;
    length -= 64;
    while (length >= 64) {
        x1 = fold(x1, k1k2, load(p));
        x2 = fold(x2, k1k2, load(p + 16));
        x3 = fold(x3, k1k2, load(p + 32));
        x4 = fold(x4, k1k2, load(p + 48));
        p += 64;
        length -= 64;
    }
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    while (length >= 16) {
        x1 = fold(x1, k3k4, load(p));
        p += 16;
        length -= 16;
    }
    // 128 to 64 bits, then 64 to 32 bits (appending the 32 zero bits).
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(k3k4, x1, 0x01));
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(t, x1), 1));
}

bool hasCarrylessMultiply() {
    static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return supported;
}

uint32_t zlibCrc(uint32_t crc, const uint8_t* p, uint64_t length) {
    uLong c = crc;
    while (length > 0) {
        const uint64_t step = std::min(length, kMaxZlibChunk);
        c = crc32(c, p, static_cast<uInt>(step));
        p += step;
        length -= step;
    }
    return static_cast<uint32_t>(c);
}

} // namespace

uint32_t updateCrc(uint32_t crc, const void* data, uint64_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    // Segment checksums run over 128 KiB on every first read of a segment:
    // the folded form is an order of magnitude faster than the table.
    if (length >= 64 && hasCarrylessMultiply()) {
        const uint64_t folded = length & ~uint64_t{15};
        crc = ~foldCrc(~crc, p, folded);
        p += folded;
        length -= folded;
    }
    return zlibCrc(crc, p, length);
}

uint32_t calculateCrc(const void* data, uint64_t length) {
    return updateCrc(0, data, length);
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
