/*
 * Runs a SegmentAllocator against a real database file and checks what it leaves in three places:
 * the bytes on disk, the tracker's cached headers and chain ends, and the file header's chain
 * heads. The fixture builds a tracker and an allocator that share one io object and one header
 * manager, so a segment allocated through one is visible through the others. The cases cover
 * appending, reuse of freed segments, relinking on release and refusal of bad input.
 */
#include "storage/file/segment_allocator.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "storage/segment_file_fixture.hpp"

namespace graph::storage::test {
namespace {

class FreshFileAllocatorTest : public SegmentFileTest {
protected:
    void SetUp() override {
        createFile();
        build();
    }
    // Kept apart from SetUp so that a test can reopen the file and build a new tracker, which has
    // to learn the chains from disk again.
    void build() {
        tracker = makeTracker();
        allocator = std::make_shared<SegmentAllocator>(io, tracker, headerManager);
    }
    std::shared_ptr<SegmentTracker> tracker;
    std::shared_ptr<SegmentAllocator> allocator;
};

TEST_F(FreshFileAllocatorTest, FirstSegmentOfAKindIsAppendedAsHeadAndTail) {
    const uint64_t seg = allocator->allocateSegment(1, 512);
    EXPECT_EQ(seg, 128u);
    EXPECT_EQ(fileSize(), 128u + 131200u);
    EXPECT_EQ(tracker->getChainHead(1), seg);
    EXPECT_EQ(tracker->getChainTail(1), seg);
    EXPECT_EQ(header.chainHeads[1], seg);
    // The fresh header on disk: own offset, startId 1, capacity 512, kind, bitmap size.
    std::string expected(128, '\0');
    expected[0] = '\x80';
    expected[24] = 1;
    // Capacity 512 is 0x0200 in little-endian order, so byte 32 stays zero and byte 33 holds 2.
    expected[33] = 2;  // 512
    expected[44] = 1;
    expected[48] = 64;
    EXPECT_EQ(rawRead(seg, 128), expected);
    EXPECT_EQ(rawRead(seg + 128, L::SLOT_AREA_SIZE), std::string(L::SLOT_AREA_SIZE, '\0'));
}

TEST_F(FreshFileAllocatorTest, NextSegmentStartsAfterTheLastCapacityAndIsLinked) {
    const uint64_t first = allocator->allocateSegment(0, 512);
    const uint64_t second = allocator->allocateSegment(0, 512);
    // findMaxId yields start plus capacity, 1 + 512 = 513, and the next segment starts one higher.
    // The same sum gives 514 + 512 = 1026 below.
    EXPECT_EQ(tracker->getSegmentHeader(second).startId, 514);
    EXPECT_EQ(tracker->getSegmentHeader(first).nextSegmentOffset, second);
    EXPECT_EQ(tracker->getSegmentHeader(second).prevSegmentOffset, first);
    EXPECT_EQ(tracker->getChainTail(0), second);
    EXPECT_EQ(SegmentAllocator::findMaxId(0, tracker), 1026u);
    EXPECT_EQ(SegmentAllocator::findMaxId(3, tracker), 0u);

    // The links reach the file with the header flush and survive a reopen.
    tracker->flushDirtySegments();
    // The chain head is stored in the file header, so this flush is needed as well as the segment
    // flush before the file is reopened.
    headerManager->flushFileHeader();
    openFile();
    build();
    EXPECT_EQ(tracker->getChainTail(0), second);
    EXPECT_EQ(tracker->getSegmentOffsetForNodeId(600), second);
}

TEST_F(FreshFileAllocatorTest, FreedSegmentIsReusedWithoutGrowingTheFile) {
    const uint64_t a = allocator->allocateSegment(2, 512);
    allocator->allocateSegment(2, 512);
    allocator->deallocateSegment(a);
    // Measured after the release, so the comparison below shows growth caused by the reuse alone.
    const uint64_t size = fileSize();
    const uint64_t reused = allocator->allocateSegment(3, 512);
    EXPECT_EQ(reused, a);
    EXPECT_EQ(fileSize(), size);
    EXPECT_EQ(tracker->getSegmentHeader(reused).dataType, 3u);
    EXPECT_TRUE(tracker->getFreeSegments().empty());
}

// Releases the middle, then the head, then the last segment; each step relies on the links the
// step before it repaired. Offset 0 stands for no neighbour and for an empty chain.
TEST_F(FreshFileAllocatorTest, ReleasingHeadOrMiddleRelinksTheChain) {
    const uint64_t s1 = allocator->allocateSegment(4, 512);
    const uint64_t s2 = allocator->allocateSegment(4, 512);
    const uint64_t s3 = allocator->allocateSegment(4, 512);

    allocator->deallocateSegment(s2);
    EXPECT_EQ(tracker->getSegmentHeader(s1).nextSegmentOffset, s3);
    EXPECT_EQ(tracker->getSegmentHeader(s3).prevSegmentOffset, s1);

    allocator->deallocateSegment(s1);
    EXPECT_EQ(tracker->getChainHead(4), s3);
    EXPECT_EQ(header.chainHeads[4], s3);
    EXPECT_EQ(tracker->getSegmentHeader(s3).prevSegmentOffset, 0u);

    allocator->deallocateSegment(s3);
    EXPECT_EQ(tracker->getChainHead(4), 0u);
    EXPECT_EQ(tracker->getChainTail(4), 0u);
    EXPECT_EQ(header.chainHeads[4], 0u);
    EXPECT_EQ(tracker->getFreeSegments().size(), 3u);
}

TEST_F(FreshFileAllocatorTest, BadArgumentsAreRefusedBeforeTheFileGrows) {
    EXPECT_THROW(allocator->allocateSegment(6, 512), std::invalid_argument);
    EXPECT_THROW(allocator->allocateSegment(0, 513), std::invalid_argument);
    EXPECT_EQ(fileSize(), 128u);
    const uint64_t seg = allocator->allocateSegment(0, 512);
    tracker->markSegmentFree(seg);
    tracker->getSegmentHeader(seg);  // cached again as a freed segment
    EXPECT_THROW(allocator->deallocateSegment(seg), std::runtime_error);
}

TEST_F(FreshFileAllocatorTest, LoopingChainIsReportedNotWalkedForever) {
    rawAppendSegment(0, 1, 512, kSeg1, 0);
    rawAppendSegment(0, 513, 512, kSeg0, kSeg0);
    // Set in the header in memory before makeTracker, because the tracker loads its chains from
    // these heads when it is built.
    header.chainHeads[0] = kSeg0;
    testing::internal::CaptureStderr();
    tracker = makeTracker();
    testing::internal::GetCapturedStderr();
    allocator = std::make_shared<SegmentAllocator>(io, tracker, headerManager);
    EXPECT_THROW(allocator->allocateSegment(0, 512), std::runtime_error);
    // Two raw segments and nothing more: the allocation threw before it appended a third.
    EXPECT_EQ(fileSize(), 128u + 2 * 131200u);
}

}  // namespace
}  // namespace graph::storage::test
