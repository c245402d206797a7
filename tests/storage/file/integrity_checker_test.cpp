/*
 * Builds segments through the tracker, damages the file or the header counts, and checks what the
 * integrity checker reports. Two checks are covered: one compares each segment's checksum with its
 * bytes in the file, the other compares the clear bits of a segment's bitmap with the inactive
 * count in its header. The tracker has to flush before the first one, so that file and checksums
 * agree until the test breaks them.
 */
#include "storage/file/integrity_checker.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/checksum.hpp"
#include "core/node.hpp"
#include "storage/file/segment_allocator.hpp"
#include "storage/segment_file_fixture.hpp"

namespace graph::storage::test {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class IntegrityCheckerTest : public SegmentFileTest {
protected:
    void SetUp() override {
        createFile();
        tracker = makeTracker();
    }
    // Each call builds a new checker over the shared tracker and io, so no result carries over
    // from an earlier check.
    IntegrityChecker checker() const { return IntegrityChecker(tracker, io); }

    std::shared_ptr<SegmentTracker> tracker;
};

TEST_F(IntegrityCheckerTest, NoSegmentsIsValid) {
    const IntegrityReport r = checker().verifyIntegrity();
    EXPECT_TRUE(r.allValid);
    EXPECT_TRUE(r.segments.empty());
}

TEST_F(IntegrityCheckerTest, AFlippedSlotByteFailsOnlyItsSegment) {
    SegmentAllocator allocator(io, tracker, headerManager);
    const uint64_t nodes = allocator.allocateSegment(0, 512);
    const uint64_t edges = allocator.allocateSegment(1, 512);
    const uint64_t moreNodes = allocator.allocateSegment(0, 512);
    // Node ids start at the segment's startId of 1, so slot i holds id 1 + i; the usage and the
    // active bits are then set to match the four written slots.
    for (uint32_t i = 0; i < 4; ++i) tracker->writeEntity(nodes, i, Node(1 + i, 0));
    tracker->updateSegmentUsage(nodes, 4, 0);
    tracker->setEntityActiveRange(nodes, 0, 4, true);
    tracker->flushDirtySegments();
    EXPECT_TRUE(checker().verifyIntegrity().allValid);

    // Skips the 128-byte segment header and one 256-byte slot, then hits byte 3 of slot 1, which
    // lies inside the checksummed slot area.
    rawFlipByte(nodes + 128 + 256 + 3);
    const IntegrityReport r = checker().verifyIntegrity();
    EXPECT_FALSE(r.allValid);
    ASSERT_EQ(r.segments.size(), 3u);
    // Kind order, then the tracker's order within a kind.
    EXPECT_EQ(r.segments[0].segmentOffset, nodes);
    EXPECT_FALSE(r.segments[0].crcValid);
    EXPECT_EQ(r.segments[0].startId, 1);
    EXPECT_EQ(r.segments[0].capacity, 512u);
    EXPECT_EQ(r.segments[0].dataType, 0u);
    EXPECT_EQ(r.segments[1].segmentOffset, moreNodes);
    EXPECT_TRUE(r.segments[1].crcValid);
    EXPECT_EQ(r.segments[2].segmentOffset, edges);
    EXPECT_EQ(r.segments[2].dataType, 1u);
    EXPECT_TRUE(r.segments[2].crcValid);
}

TEST_F(IntegrityCheckerTest, ATruncatedSlotAreaCountsAsAMismatch) {
    SegmentAllocator allocator(io, tracker, headerManager);
    const uint64_t seg = allocator.allocateSegment(5, 512);
    tracker->flushDirtySegments();
    // Leaves the segment header whole but only 1000 of the slot area's 512 * 256 = 131,072 bytes,
    // so the checksum can't be computed over the full area.
    ASSERT_EQ(::ftruncate(writeFd, static_cast<off_t>(seg + 128 + 1000)), 0);
    const IntegrityReport r = checker().verifyIntegrity();
    EXPECT_FALSE(r.allValid);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_FALSE(r.segments[0].crcValid);
}

TEST_F(IntegrityCheckerTest, BitmapConsistency) {
    struct Case {
        uint32_t used;
        std::vector<uint32_t> activeSlots;
        uint32_t inactiveCount;
        bool consistent;
        std::string report;
    };
    // Only slots below used count: with 3 used and bits 0 and 2 set, slot 1 alone is inactive, and
    // the 509 clear bits after it are ignored.
    const std::vector<Case> cases = {
        {3, {0, 2}, 1, true, ""},
        {3, {0, 2}, 2, false, "Bitmap inconsistency detected: Counted 1 inactive items but header reports 2\n"},
        {0, {}, 0, true, ""},
        {512, {}, 512, true, ""},
    };
    for (const Case& c : cases) {
        SegmentHeader h;
        h.segmentOffset = kSeg0;
        h.capacity = 512;
        h.bitmapSize = 64;
        h.usedSlots = c.used;
        h.inactiveCount = c.inactiveCount;
        for (uint32_t i : c.activeSlots) h.setBit(i, true);
        // Every case registers its header at the same offset, so the check sees the current case's
        // counts.
        tracker->registerSegment(h);
        CaptureStderr();
        EXPECT_EQ(checker().verifyBitmapConsistency(kSeg0), c.consistent) << c.used << "/" << c.inactiveCount;
        EXPECT_EQ(GetCapturedStderr(), c.report);
    }
    CaptureStderr();
    // Offset 0 is the file header, not a segment: the check fails without printing a count
    // mismatch.
    EXPECT_FALSE(checker().verifyBitmapConsistency(0));
    EXPECT_EQ(GetCapturedStderr(), "");
}

}  // namespace
}  // namespace graph::storage::test
