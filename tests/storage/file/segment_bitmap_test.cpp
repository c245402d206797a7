#include "storage/file/segment_bitmap.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace graph::storage::test {
namespace {

namespace L = DatabaseFileLayout;

uint64_t segmentAt(uint64_t ordinal) { return L::FILE_HEADER_SIZE + ordinal * L::SEGMENT_SIZE; }

TEST(SegmentBitmap, BitsNeedRoomAndStayOnTheGrid) {
    SegmentBitmap bits;
    // No room yet: nothing is set, and nothing reads as set.
    EXPECT_FALSE(bits.set(segmentAt(0)));
    EXPECT_FALSE(bits.test(segmentAt(0)));

    bits.reserve(segmentAt(70));
    struct Case {
        uint64_t offset;
        bool settable;
    };
    for (const Case c : {Case{segmentAt(0), true}, Case{segmentAt(63), true}, Case{segmentAt(64), true},
                         Case{segmentAt(70), true}, Case{0, false}, Case{segmentAt(5) + 1, false},
                         Case{segmentAt(1) - 1, false}}) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(bits.set(c.offset), c.settable);
        EXPECT_EQ(bits.test(c.offset), c.settable);
    }
    // Neighbours of a set bit stay clear.
    EXPECT_FALSE(bits.test(segmentAt(1)));
    EXPECT_FALSE(bits.test(segmentAt(62)));

    // Growing keeps what was set.
    bits.reserve(segmentAt(5000));
    EXPECT_TRUE(bits.test(segmentAt(63)));
    EXPECT_TRUE(bits.set(segmentAt(5000)));

    bits.clear(segmentAt(63));
    EXPECT_FALSE(bits.test(segmentAt(63)));
    EXPECT_TRUE(bits.test(segmentAt(64)));
    bits.clearAll();
    EXPECT_FALSE(bits.test(segmentAt(64)));
    EXPECT_FALSE(bits.test(segmentAt(5000)));
    EXPECT_TRUE(bits.set(segmentAt(5000)));
}

// A damaged link may name an offset far past any file: it gets no room.
TEST(SegmentBitmap, OffsetsPastTheLimitGetNoRoom) {
    SegmentBitmap bits;
    bits.reserve(L::MAX_SEGMENT_OFFSET / L::SEGMENT_SIZE * L::SEGMENT_SIZE + L::FILE_HEADER_SIZE);
    EXPECT_FALSE(bits.set(segmentAt(0)));
    bits.reserve(segmentAt(1));
    EXPECT_TRUE(bits.set(segmentAt(1)));
}

}  // namespace
}  // namespace graph::storage::test
