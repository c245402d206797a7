/*
 * Allocates segments in a fresh file, frees some of them, and checks how far the truncator then
 * shortens the file and what stays on the free list. The allocator and the truncator share one
 * tracker, so a segment freed through the first is what the second finds to cut. Only an unbroken
 * run of free segments reaching the end of the file may go.
 */
#include "storage/file/file_truncator.hpp"

#include <gtest/gtest.h>

#include "storage/file/segment_allocator.hpp"
#include "storage/segment_file_fixture.hpp"

namespace graph::storage::test {
namespace {

class FileTruncatorTest : public SegmentFileTest {
protected:
    void SetUp() override {
        createFile();
        tracker = makeTracker();
        allocator = std::make_shared<SegmentAllocator>(io, tracker, headerManager);
        truncator = std::make_shared<FileTruncator>(io, path, tracker);
    }
    // Allocates n node segments and returns their offsets.
    std::vector<uint64_t> allocate(int n) {
        std::vector<uint64_t> out;
        for (int i = 0; i < n; ++i) out.push_back(allocator->allocateSegment(0, 512));
        return out;
    }
    std::shared_ptr<SegmentTracker> tracker;
    std::shared_ptr<SegmentAllocator> allocator;
    std::shared_ptr<FileTruncator> truncator;
};

TEST_F(FileTruncatorTest, NothingFreeLeavesTheFileAlone) {
    allocate(2);
    const uint64_t size = fileSize();
    EXPECT_FALSE(truncator->truncateFile(writeFd));
    EXPECT_EQ(fileSize(), size);
}

TEST_F(FileTruncatorTest, TrailingFreeSegmentsAreCut) {
    const auto segs = allocate(4);  // 128, 131,328, 262,528, 393,728
    allocator->deallocateSegment(segs[3]);
    allocator->deallocateSegment(segs[2]);
    // The offsets come back in ascending order although the later segment was freed first.
    EXPECT_EQ(truncator->findTruncatableSegments(), (std::vector<uint64_t>{kSeg2, kSeg2 + L::SEGMENT_SIZE}));
    EXPECT_TRUE(truncator->truncateFile(writeFd));
    EXPECT_EQ(fileSize(), 262528u);
    EXPECT_TRUE(tracker->getFreeSegments().empty());
}

TEST_F(FileTruncatorTest, OnlyTheFreeTailIsCutNotAFreeSegmentInTheMiddle) {
    const auto segs = allocate(3);
    allocator->deallocateSegment(segs[1]);
    EXPECT_FALSE(truncator->truncateFile(writeFd));  // in the middle only
    allocator->deallocateSegment(segs[2]);
    // Now both the middle and the end are free and nothing in use lies past
    // the first segment, so both are cut.
    EXPECT_TRUE(truncator->truncateFile(writeFd));
    // With segments at 128, 131,328 and 262,528, freeing the last two leaves the file ending at
    // 131,328.
    EXPECT_EQ(fileSize(), kSeg1);
}

TEST_F(FileTruncatorTest, MiddleSegmentStaysFreeWhenDataFollowsIt) {
    const auto segs = allocate(4);
    allocator->deallocateSegment(segs[1]);
    allocator->deallocateSegment(segs[3]);
    EXPECT_TRUE(truncator->truncateFile(writeFd));
    EXPECT_EQ(fileSize(), segs[3]);
    // The cut segment must leave the free list, since its offset now lies past the end, while the
    // one before live data stays reusable.
    EXPECT_EQ(tracker->getFreeSegments(), (std::vector<uint64_t>{segs[1]}));
}

TEST_F(FileTruncatorTest, EverySegmentFreeLeavesTheHeaderAlone) {
    const auto segs = allocate(2);
    allocator->deallocateSegment(segs[0]);
    allocator->deallocateSegment(segs[1]);
    EXPECT_TRUE(truncator->truncateFile(-1));  // by path
    // The 128 bytes left are the file header, which sits before the first segment.
    EXPECT_EQ(fileSize(), 128u);
    EXPECT_TRUE(stream->is_open());
}

}  // namespace
}  // namespace graph::storage::test
