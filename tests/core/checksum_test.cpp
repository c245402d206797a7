/*
 * Checks the CRC-32 functions against known values, a bit-by-bit definition and zlib, then the
 * compression pair by exact bytes, round trips and damaged input. calculateCrc starts a checksum,
 * updateCrc continues one over further bytes, updateCrcBy does so along a chosen path, and
 * patchCrc adjusts one after part of the range has changed. All of these must agree, so the tests
 * compare them over many lengths, alignments and splits. Random bytes come from generators with
 * fixed seeds, so a failure can be repeated.
 */
#include "core/checksum.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace graph::utils {
namespace {

TEST(Crc32, MatchesKnownChecksums) {
    struct Case {
        std::string input;
        uint32_t crc;
    };
    const Case cases[] = {
        {"", 0},
        {"a", 0xE8B7BE43u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {std::string("\0\0\0\0", 4), 0x2144DF1Cu},
    };
    for (const auto& c : cases) {
        // The length comes from size(), so the four zero bytes are all counted; their checksum is
        // not 0, unlike that of empty input.
        EXPECT_EQ(calculateCrc(c.input.data(), c.input.size()), c.crc) << '"' << c.input << '"';
    }
}

TEST(Crc32, UpdateContinuesOverASplitRange) {
    const std::string text = "123456789";
    // The cuts at 0 and 9 leave one side empty: an empty head gives 0, which must act as a fresh
    // start, and an empty tail must return the checksum unchanged.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        const uint32_t head = calculateCrc(text.data(), cut);
        EXPECT_EQ(updateCrc(head, text.data() + cut, text.size() - cut), 0xCBF43926u) << "cut at " << cut;
    }
}

// The bit-at-a-time definition of the checksum, to hold the fast paths to.
uint32_t referenceCrc(uint32_t crc, const unsigned char* p, size_t n) {
    // Inverting on entry undoes the inversion on exit of an earlier call, which is what lets a
    // finished checksum be continued.
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // The subtraction gives all ones when the low bit is set and zero otherwise, so the
        // polynomial is mixed in without a branch. For example, crc 1 shifts to 0 and becomes
        // 0xEDB88320, while crc 2 just becomes 1.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Every length around the block sizes of the fast paths, at every alignment,
// from a fresh start and continued from another checksum.
TEST(Crc32, EveryLengthAndAlignmentMatchesTheDefinition) {
    std::mt19937 rng(3);
    std::vector<unsigned char> bytes(140000 + 16);
    for (auto& b : bytes) b = static_cast<unsigned char>(rng());
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
    for (size_t n : {511, 512, 513, 1023, 4096, 4111, 131072}) lengths.push_back(n);
    for (const size_t n : lengths) {
        for (size_t align = 0; align < 16; ++align) {
            // Long ranges run only at offsets 0, 5, 10 and 15, since the reference works bit by
            // bit and would dominate the running time. The furthest case ends at 131072 + 15,
            // inside the buffer.
            if (n > 4111 && align % 5 != 0) continue;
            const unsigned char* p = bytes.data() + align;
            // ASSERT stops at the first mismatch, which would otherwise be repeated for thousands
            // of combinations.
            ASSERT_EQ(calculateCrc(p, n), referenceCrc(0, p, n)) << n << " bytes at +" << align;
            ASSERT_EQ(updateCrc(0x12345678u, p, n), referenceCrc(0x12345678u, p, n)) << n << " bytes at +" << align;
        }
    }
}

// Every path the processor has (zlib's own tables among them) gives zlib's
// CRC over every length around the fold sizes, at every alignment, fresh
// and continued.
TEST(Crc32, EveryPathMatchesZlib) {
    std::mt19937 rng(5);
    std::vector<unsigned char> bytes(140000 + 64);
    for (auto& b : bytes) b = static_cast<unsigned char>(rng());
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 1100; ++n) lengths.push_back(n);
    for (size_t n : {4095, 4096, 4111, 65536 + 48, 131072, 131072 + 128, 140000}) lengths.push_back(n);
    const CrcPath paths[] = {CrcPath::Zlib, CrcPath::CarryLess, CrcPath::WideCarryLess};
    int taken = 0;
    for (const CrcPath path : paths) {
        // Paths this processor lacks are skipped, so how much the test covers depends on the
        // machine. The count checked at the end keeps it from passing with no path run.
        if (!crcPathAvailable(path)) continue;
        ++taken;
        for (const size_t n : lengths) {
            for (size_t align = 0; align < 64; ++align) {
                if (n > 1100 && align % 7 != 0) continue;
                // The longest case, 140000 bytes at +63, ends at 140063 of 140064 bytes. The guard
                // matters when a longer length is added to the list.
                if (n + align > bytes.size()) continue;
                const unsigned char* p = bytes.data() + align;
                const uint32_t zlib = updateCrcBy(CrcPath::Zlib, 0, p, n);
                ASSERT_EQ(updateCrcBy(path, 0, p, n), zlib) << static_cast<int>(path) << ": " << n << " at +" << align;
                // A nonzero start shows that each path folds in the running checksum instead of
                // beginning afresh.
                ASSERT_EQ(updateCrcBy(path, 0x9e3779b9u, p, n), updateCrcBy(CrcPath::Zlib, 0x9e3779b9u, p, n))
                    << static_cast<int>(path) << ": " << n << " at +" << align;
                ASSERT_EQ(calculateCrc(p, n), zlib) << n << " at +" << align;
            }
        }
    }
    EXPECT_GE(taken, 1);
    EXPECT_EQ(updateCrcBy(CrcPath::Zlib, 0, "123456789", 9), 0xCBF43926u);
}

// A patched checksum must be the one a full recomputation gives, wherever the
// change lies and whatever the bytes were before, zeros included.
TEST(Crc32, PatchEqualsRecomputingTheWholeRange) {
    std::mt19937 rng(11);
    std::string before(4096, '\0');
    for (auto& ch : before) ch = static_cast<char>(rng());
    const std::string zeros(before.size(), '\0');
    struct Case {
        uint64_t position;
        uint64_t length;
    };
    // These cover both ends of the range: {3840, 256} and {4095, 1} finish exactly at 4096, {0,
    // 4096} replaces everything, and {2048, 0} changes nothing, so the checksum must come back as
    // it was.
    const Case cases[] = {{0, 1}, {0, 256}, {1000, 17}, {3840, 256}, {4095, 1}, {0, 4096}, {2048, 0}};
    for (const bool fromZeros : {false, true}) {
        const std::string& base = fromZeros ? zeros : before;
        for (const Case& c : cases) {
            std::string after = base;
            for (uint64_t i = 0; i < c.length; ++i) after[c.position + i] = static_cast<char>(rng());
            // patchCrc sees only the old and new bytes of the changed part, with its position and
            // the total size. A null pointer for the old bytes stands for zeros, which is why that
            // case uses the zero-filled base.
            const uint32_t patched =
                patchCrc(calculateCrc(base.data(), base.size()), base.size(), c.position,
                         fromZeros ? nullptr : base.data() + c.position, after.data() + c.position, c.length);
            EXPECT_EQ(patched, calculateCrc(after.data(), after.size()))
                << "at " << c.position << ", " << c.length << " bytes, from zeros " << fromZeros;
        }
    }
    // 90 + 11 = 101 runs one byte past the range of 100, so the patch is refused.
    EXPECT_THROW(patchCrc(0, 100, 90, nullptr, before.data(), 11), std::invalid_argument);
}

// Takes two digits and then steps by three, so exactly one separator must stand between bytes; the
// last byte needs none after it.
std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 3) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

TEST(ZlibCompress, ProducesZlibStreams) {
    // Empty input still gives a full stream: the header 78 9C, the empty block 03 00 and the
    // Adler-32 value 1, high byte first.
    EXPECT_EQ(zlibCompress(""), fromHex("78 9C 03 00 00 00 00 01"));
    // Fixed-Huffman deflate block of "abc" and its Adler-32 0x024D0127.
    EXPECT_EQ(zlibCompress("abc"), fromHex("78 9C 4B 4C 4A 06 00 02 4D 01 27"));
}

TEST(ZlibDecompress, RoundTripsAnyBytes) {
    std::mt19937 rng(7);
    // Random bytes hardly compress, so this case feeds a large packed input to the decompressor,
    // while the repeated letter below feeds a tiny one.
    std::string noise(200 * 1024, '\0');
    for (auto& ch : noise) {
        ch = static_cast<char>(rng());
    }
    const std::string cases[] = {
        "",
        "abc",
        std::string("\0\x01\0\xFF", 4),
        std::string(300 * 1024, 'x'), // inflates far past the first output buffer
        noise,
    };
    for (const auto& s : cases) {
        // The exact length is passed, the smallest bound that may be accepted.
        EXPECT_EQ(zlibDecompress(zlibCompress(s), static_cast<uint32_t>(s.size())), s) << s.size() << " bytes";
    }
}

TEST(ZlibDecompress, ExpectedSizeIsAnUpperBound) {
    const std::string value(1000, 'q');
    const std::string packed = zlibCompress(value);
    EXPECT_EQ(zlibDecompress(packed, 1001), value);
    // A size field far beyond the data allocates nothing like it.
    EXPECT_EQ(zlibDecompress(packed, std::numeric_limits<uint32_t>::max()), value);
    try {
        // One byte below the true length of 1000 must fail instead of returning a shortened value.
        zlibDecompress(packed, 999);
        FAIL() << "a stream longer than expected was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Decompression failed");
    }
    // A bound of 0 admits only an empty value, which the round trip of "" relies on.
    EXPECT_THROW(zlibDecompress(zlibCompress("a"), 0), std::runtime_error);
}

TEST(ZlibDecompress, DamagedStreamsFail) {
    const std::string packed = zlibCompress(std::string(5000, 'z') + "tail");
    std::string badChecksum = packed;
    // The stream ends with its Adler-32, so flipping a bit of the last byte leaves the packed data
    // intact and only the final check can notice.
    badChecksum.back() = static_cast<char>(badChecksum.back() ^ 0x01);
    std::string badHeader = packed;
    badHeader[0] = 0x00;
    const std::string cases[] = {
        "",
        "not a zlib stream at all",
        packed.substr(0, packed.size() - 1), // trailer cut
        packed.substr(0, packed.size() / 2),
        badChecksum,
        badHeader,
    };
    for (const auto& s : cases) {
        try {
            // The undamaged value has 5004 bytes, well under 10000, so a refusal comes from the
            // damage and not from the size bound.
            zlibDecompress(s, 10000);
            ADD_FAILURE() << "accepted a damaged stream of " << s.size() << " bytes";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Decompression failed");
        }
    }
}

} // namespace
} // namespace graph::utils
