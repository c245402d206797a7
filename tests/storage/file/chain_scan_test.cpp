/*
 * Builds segment chains byte by byte in a fresh file and checks what the chain scan returns or
 * throws. Each test appends raw segments, points a chain head at the first one, and scans from
 * that head. A sound chain yields its segments in link order with their id ranges and highest id
 * in use; a damaged one ends in a runtime error naming an offset.
 */
#include "storage/file/chain_scan.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "storage/segment_file_fixture.hpp"

namespace graph::storage::test {
namespace {

class ChainScanTest : public SegmentFileTest {
protected:
    void SetUp() override { createFile(); }

    ChainScanResult scan(uint64_t head) {
        // Capture ends before the scan itself, so only output from building the tracker is
        // swallowed.
        testing::internal::CaptureStderr();  // damaged chains warn while loading
        auto tracker = makeTracker();
        testing::internal::GetCapturedStderr();
        return StorageBootstrap(tracker).scanChain(head);
    }
    // An empty result means the scan did not throw, so a damaged chain that gets accepted fails
    // the message comparison.
    std::string scanError(uint64_t head) {
        try {
            scan(head);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(ChainScanTest, NoHeadGivesNothing) {
    const ChainScanResult r = scan(0);
    EXPECT_EQ(r.maxId, 0);
    EXPECT_TRUE(r.segments.empty());
}

// With nothing used, the range is 1025 to 1025 rather than ending at 1024, and maxId stays 0
// because no id is taken.
TEST_F(ChainScanTest, EmptySegmentCoversItsStartIdOnly) {
    rawAppendSegment(3, 1025, 0, 0, 0);
    header.chainHeads[3] = kSeg0;
    const ChainScanResult r = scan(kSeg0);
    EXPECT_EQ(r.maxId, 0);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].startId, 1025);
    EXPECT_EQ(r.segments[0].endId, 1025);
    EXPECT_EQ(r.segments[0].segmentOffset, kSeg0);
}

TEST_F(ChainScanTest, ThreeSegmentsInChainOrder) {
    // Chain order differs from file order: 1 at kSeg2, 513 at kSeg0, 1025 at kSeg1.
    rawAppendSegment(0, 513, 512, kSeg1, kSeg2);
    rawAppendSegment(0, 1025, 10, 0, kSeg0);
    rawAppendSegment(0, 1, 512, kSeg0, 0);
    header.chainHeads[0] = kSeg2;
    const ChainScanResult r = scan(kSeg2);
    // The last segment starts at 1025 and uses 10 slots, so its highest id is 1025 + 10 - 1 =
    // 1034.
    EXPECT_EQ(r.maxId, 1034);
    ASSERT_EQ(r.segments.size(), 3u);
    const int64_t want[3][2] = {{1, 512}, {513, 1024}, {1025, 1034}};
    const uint64_t offsets[3] = {kSeg2, kSeg0, kSeg1};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.segments[i].startId, want[i][0]);
        EXPECT_EQ(r.segments[i].endId, want[i][1]);
        EXPECT_EQ(r.segments[i].segmentOffset, offsets[i]);
    }
}

TEST_F(ChainScanTest, DamagedChainsEndInAnErrorNamingTheOffset) {
    struct Case {
        const char* name;
        uint32_t secondType;
        uint64_t secondNext;
        uint32_t secondUsed;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"loop", 0, kSeg0, 5, "Segment chain loop detected at offset 128"},
        {"other kind", 2, 0, 5, "Segment type mismatch at offset 131328"},
        {"used beyond capacity", 0, 0, 513, "Corrupt segment header at offset 131328"},
        {"link past the end", 0, segmentAt(9), 5,
         "Failed to read segment header at offset " + std::to_string(segmentAt(9))},
        {"link inside a segment", 0, kSeg1 + 64, 5,
         "Failed to read segment header at offset " + std::to_string(kSeg1 + 64)},
    };
    for (const Case& c : cases) {
        // Each case needs a new file, since segments are appended and the second must land at
        // kSeg1, offset 131328.
        createFile();
        rawAppendSegment(0, 1, 512, kSeg1, 0);
        rawAppendSegment(c.secondType, 513, c.secondUsed, c.secondNext, kSeg0);
        header.chainHeads[0] = kSeg0;
        EXPECT_EQ(scanError(kSeg0), c.message) << c.name;
    }
}

}  // namespace
}  // namespace graph::storage::test
