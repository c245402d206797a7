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

// The last 128 bits of a fold down to the 32-bit remainder.
QAV_CLMUL uint32_t reduce128(__m128i x1) {
    const __m128i fold1 = _mm_set_epi64x(0x00000000ccaa009eLL, 0x00000001751997d0LL);
    const __m128i last = _mm_set_epi64x(0, 0x0000000163cd6124LL);
    const __m128i barrett = _mm_set_epi64x(0x00000001f7011641LL, 0x00000001db710641LL);
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    // 128 bits to 64, appending 32 zero bits.
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(fold1, x1, 0x01));
    // 64 to 32.
    __m128i x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), last, 0x00), x2);
    // Barrett reduction.
    x2 = x1;
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), barrett, 0x10);
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), barrett, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

// One 128-bit lane x carried on over the n bytes at p (n a multiple of 16).
QAV_CLMUL __m128i foldLane(__m128i x1, const Bytef* p, uint64_t n) {
    const __m128i fold1 = _mm_set_epi64x(0x00000000ccaa009eLL, 0x00000001751997d0LL);
    for (; n >= 16; p += 16, n -= 16) x1 = fold(x1, fold1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return x1;
}

QAV_CLMUL uint32_t foldCrc(uint32_t remainder, const Bytef* p, uint64_t n) {
    const __m128i fold4 = _mm_set_epi64x(0x00000001c6e41596LL, 0x0000000154442bd4LL);
    const __m128i fold1 = _mm_set_epi64x(0x00000000ccaa009eLL, 0x00000001751997d0LL);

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
    return reduce128(foldLane(x1, p, n));
}

// The same four lanes at a time in each of four 512-bit registers, 256 bytes
// a round: x^(2048+32) and x^(2048-32) carry a lane to its place four
// registers on, the 4-lane constants above one register on. n is a multiple
// of 16 and at least 256.
#define QAV_WIDE_CLMUL __attribute__((target("avx512f,avx512vl,vpclmulqdq,pclmul,sse4.1")))

QAV_WIDE_CLMUL inline __m512i foldWide(__m512i x, __m512i k, __m512i next) {
    // 0x96: the three-way exclusive or.
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11), next,
                                     0x96);
}

// The 128-bit pair (high, low) in each of the four lanes.
QAV_WIDE_CLMUL inline __m512i lanes(long long high, long long low) {
    return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

QAV_WIDE_CLMUL inline __m512i loadWide(const Bytef* q) { return _mm512_loadu_si512(q); }

QAV_WIDE_CLMUL uint32_t foldCrcWide(uint32_t remainder, const Bytef* p, uint64_t n) {
    const __m512i fold16 = lanes(0x00000001322d1430LL, 0x000000011542778aLL);
    const __m512i fold4 = lanes(0x00000001c6e41596LL, 0x0000000154442bd4LL);
    const __m128i fold1 = _mm_set_epi64x(0x00000000ccaa009eLL, 0x00000001751997d0LL);

    __m512i x1 = _mm512_xor_si512(loadWide(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(remainder))));
    __m512i x2 = loadWide(p + 64);
    __m512i x3 = loadWide(p + 128);
    __m512i x4 = loadWide(p + 192);
    p += 256;
    n -= 256;
    while (n >= 256) {
        x1 = foldWide(x1, fold16, loadWide(p));
        x2 = foldWide(x2, fold16, loadWide(p + 64));
        x3 = foldWide(x3, fold16, loadWide(p + 128));
        x4 = foldWide(x4, fold16, loadWide(p + 192));
        p += 256;
        n -= 256;
    }
    x1 = foldWide(x1, fold4, x2);
    x1 = foldWide(x1, fold4, x3);
    x1 = foldWide(x1, fold4, x4);
    for (; n >= 64; p += 64, n -= 64) x1 = foldWide(x1, fold4, loadWide(p));
    // The register's four lanes into one.
    __m128i y = _mm512_maskz_extracti32x4_epi32(0xF, x1, 0);
    y = fold(y, fold1, _mm512_maskz_extracti32x4_epi32(0xF, x1, 1));
    y = fold(y, fold1, _mm512_maskz_extracti32x4_epi32(0xF, x1, 2));
    y = fold(y, fold1, _mm512_maskz_extracti32x4_epi32(0xF, x1, 3));
    return reduce128(foldLane(y, p, n));
}

#undef QAV_WIDE_CLMUL
#undef QAV_CLMUL

bool hasCarryLessMultiply() {
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return has;
}

// The processor has the 512-bit carry-less multiply and the system saves
// its registers.
bool hasWideCarryLessMultiply() {
    static const bool has = hasCarryLessMultiply() && __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("vpclmulqdq");
    return has;
}

#endif

uint32_t crcBy(CrcPath path, uint32_t crc, const Bytef* p, uint64_t length) {
#if defined(__x86_64__)
    // zlib's table-driven CRC runs at a fraction of the folding speed; it
    // still takes the unaligned head and the tail under 16 bytes.
    constexpr uint64_t kMinFold = 128;
    constexpr uint64_t kMinWideFold = 512;
    if (path == CrcPath::WideCarryLess && length < kMinWideFold) path = CrcPath::CarryLess;
    if (path != CrcPath::Zlib && length >= kMinFold) {
        const uint64_t head = (16 - (reinterpret_cast<uintptr_t>(p) & 15)) & 15;
        crc = zlibCrc(crc, p, head);
        p += head;
        length -= head;
        const uint64_t body = length & ~static_cast<uint64_t>(15);
        crc = ~(path == CrcPath::WideCarryLess ? foldCrcWide(~crc, p, body) : foldCrc(~crc, p, body));
        p += body;
        length -= body;
    }
#else
    (void)path;
#endif
    return zlibCrc(crc, p, length);
}

CrcPath bestCrcPath() {
#if defined(__x86_64__)
    if (hasWideCarryLessMultiply()) return CrcPath::WideCarryLess;
    if (hasCarryLessMultiply()) return CrcPath::CarryLess;
#endif
    return CrcPath::Zlib;
}

}  // namespace

bool crcPathAvailable(CrcPath path) {
    switch (path) {
        case CrcPath::Zlib:
            return true;
#if defined(__x86_64__)
        case CrcPath::CarryLess:
            return hasCarryLessMultiply();
        case CrcPath::WideCarryLess:
            return hasWideCarryLessMultiply();
#endif
        default:
            return false;
    }
}

uint32_t updateCrcBy(CrcPath path, uint32_t crc, const void* data, uint64_t length) {
    if (!crcPathAvailable(path)) throw std::invalid_argument("This processor cannot take that checksum path.");
    return crcBy(path, crc, static_cast<const Bytef*>(data), length);
}

uint32_t updateCrc(uint32_t crc, const void* data, uint64_t length) {
    static const CrcPath best = bestCrcPath();
    return crcBy(best, crc, static_cast<const Bytef*>(data), length);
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
