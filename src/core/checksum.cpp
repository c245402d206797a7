#include "core/checksum.hpp"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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


uint32_t zlibCrc(uint32_t crc, const Bytef* p, uint64_t length) {
    uLong c = crc;
    while (length > 0) {
        const uint64_t step = std::min(length, kMaxZlibChunk);
        c = crc32(c, p, static_cast<uInt>(step));
        p += step;
        length -= step;
    }
    return static_cast<uint32_t>(c);
}

#if defined(__x86_64__)

// Carry-less multiplication folds 64 bytes at a time into four 128-bit
// lanes, then the lanes into one, then 128 bits down to the 32-bit
// remainder (a bit-reflected Barrett reduction). The constants are powers
// of x modulo the polynomial, bit-reflected: x^(4*128+32) and x^(4*128-32)
// for the four-lane fold, x^(128+32) and x^(128-32) for the one-lane fold,
// x^64 for the last 32 bits, and the polynomial with its Barrett quotient.
// remainder is the bare register (no complement); n is a multiple of 16 and
// at least 64, p 16-byte aligned.
#define QAV_CLMUL __attribute__((target("pclmul,sse4.1")))

QAV_CLMUL inline __m128i load(const Bytef* q) { return _mm_load_si128(reinterpret_cast<const __m128i*>(q)); }

// x carried 128 bits further (k holds the two constants), plus next.
QAV_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

QAV_CLMUL uint32_t foldCrc(uint32_t remainder, const Bytef* p, uint64_t n) {
    const __m128i fold4 = _mm_set_epi64x(0x00000001c6e41596LL, 0x0000000154442bd4LL);
    const __m128i fold1 = _mm_set_epi64x(0x00000000ccaa009eLL, 0x00000001751997d0LL);
    const __m128i last = _mm_set_epi64x(0, 0x0000000163cd6124LL);
    const __m128i barrett = _mm_set_epi64x(0x00000001f7011641LL, 0x00000001db710641LL);
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);

    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(remainder)));
    __m128i x2 = load(p + 16);
    __m128i x3 = load(p + 32);
    __m128i x4 = load(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        x1 = fold(x1, fold4, load(p));
        x2 = fold(x2, fold4, load(p + 16));
        x3 = fold(x3, fold4, load(p + 32));
        x4 = fold(x4, fold4, load(p + 48));
        p += 64;
        n -= 64;
    }
    x1 = fold(x1, fold1, x2);
    x1 = fold(x1, fold1, x3);
    x1 = fold(x1, fold1, x4);
    while (n >= 16) {
        x1 = fold(x1, fold1, load(p));
        p += 16;
        n -= 16;
    }
    // 128 bits to 64, appending 32 zero bits.
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(fold1, x1, 0x01));
    // 64 to 32.
    __m128i x2b = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), last, 0x00), x2b);
    // Barrett reduction.
    x2b = x1;
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), barrett, 0x10);
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), barrett, 0x00);
    x1 = _mm_xor_si128(x1, x2b);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

#undef QAV_CLMUL

bool hasCarryLessMultiply() {
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return has;
}

#endif

}  // namespace

uint32_t updateCrc(uint32_t crc, const void* data, uint64_t length) {
    const auto* p = static_cast<const Bytef*>(data);
#if defined(__x86_64__)
    // zlib's table-driven CRC runs at a fraction of the folding speed; it
    // still takes the unaligned head and the tail under 16 bytes.
    constexpr uint64_t kMinFold = 128;
    if (length >= kMinFold && hasCarryLessMultiply()) {
        const uint64_t head = (16 - (reinterpret_cast<uintptr_t>(p) & 15)) & 15;
        crc = zlibCrc(crc, p, head);
        p += head;
        length -= head;
        const uint64_t body = length & ~static_cast<uint64_t>(15);
        crc = ~foldCrc(~crc, p, body);
        p += body;
        length -= body;
    }
#endif
    return zlibCrc(crc, p, length);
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
