/*
 * Checks how SegmentTracker loads chains when it is built, caches segment headers, maps ids to
 * segments and writes headers back with their checksums. Tests either lay raw segments in the file
 * and let a tracker read them, or register made-up headers straight into the cache. Changes made
 * through the update calls stay in the cache until flushDirtySegments, while writeSegmentHeader
 * and markSegmentFree reach the file at once. Results are therefore checked on both sides, through
 * the tracker's getters and through raw reads of the file.
 */
#include "storage/file/segment_tracker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/checksum.hpp"
#include "core/node.hpp"
#include "storage/file/segment_index_manager.hpp"
#include "storage/segment_file_fixture.hpp"

namespace graph::storage::test {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// A line of the logger's warning level, as it appears on standard output.
std::string logWarning(const std::string& text) { return "\x1b[1;35m[WARN] " + text + "\x1b[0m\n"; }

// Returns an empty string when nothing is thrown, so comparing the result with a message also
// fails if the call unexpectedly succeeds.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Sets the bits of all used slots even when an inactive count is given, so counter and bitmap can
// disagree. Cases that pass a nonzero count therefore test the counters alone. The bound of 512
// keeps a larger used count from writing past the bitmap.
SegmentHeader cachedHeader(uint64_t offset, uint32_t type, int64_t startId, uint32_t used, uint32_t inactive = 0) {
    SegmentHeader h;
    h.segmentOffset = offset;
    h.startId = startId;
    h.capacity = 512;
    h.usedSlots = used;
    h.inactiveCount = inactive;
    h.dataType = type;
    h.bitmapSize = 64;
    for (uint32_t i = 0; i < used && i < 512; ++i) h.setBit(i, true);
    return h;
}

// --- Layout of the segment header --------------------------------------------

TEST(SegmentHeaderImage, FieldsSitAtTheirOffsets) {
    SegmentHeader h;
    // All eight bytes differ, so a swapped byte order or a shifted field shows up in the
    // comparison below.
    h.segmentOffset = 0x0102030405060708ULL;
    h.nextSegmentOffset = 131328;
    h.prevSegmentOffset = 5;
    h.startId = -2;
    h.capacity = 512;
    h.usedSlots = 3;
    h.inactiveCount = 1;
    h.dataType = 4;
    h.bitmapSize = 64;
    h.setBit(0, true);
    h.setBit(9, true);
    // The last bit lands in byte 511 / 8 = 63 of the bitmap, which is byte 52 + 63 = 115 of the
    // header, as 0x80. Bit 9 lands in byte 53 as 0x02 in the same way.
    h.setBit(511, true);
    h.crc = 0xA1B2C3D4;
    h.needsCompaction = 1;
    h.headerChanged = 1;
    char out[128];
    h.writeTo(out);
    const std::string b(out, 128);
    // The lengths are given explicitly because the expected bytes contain zeros, at which a plain
    // C string would end.
    EXPECT_EQ(b.substr(0, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    EXPECT_EQ(b.substr(8, 8), std::string("\x00\x01\x02\x00\x00\x00\x00\x00", 8));  // 131328 = 0x020100
    EXPECT_EQ(b.substr(16, 8), std::string("\x05\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(b.substr(24, 8), std::string(8, '\xFF').replace(0, 1, "\xFE"));
    // Five 4-byte counters in a row: capacity 512, 3 used, 1 inactive, kind 4 and a bitmap size of
    // 0x40 = 64.
    EXPECT_EQ(b.substr(32, 20), std::string("\x00\x02\0\0\x03\0\0\0\x01\0\0\0\x04\0\0\0\x40\0\0\0", 20));
    EXPECT_EQ(b[52], '\x01');
    EXPECT_EQ(b[53], '\x02');
    EXPECT_EQ(b[115], '\x80');
    EXPECT_EQ(b.substr(116, 4), std::string("\xD4\xC3\xB2\xA1", 4));
    EXPECT_EQ(b[120], 1);
    EXPECT_EQ(b[121], 1);
    // The buffer was not initialized, so these zeros show that writeTo fills the unused tail of
    // the header too.
    EXPECT_EQ(b.substr(122), std::string(6, '\0'));
    const SegmentHeader back = SegmentHeader::readFrom(out);
    EXPECT_EQ(back.nextSegmentOffset, 131328u);
    EXPECT_EQ(back.startId, -2);
    EXPECT_TRUE(back.getBit(511));
    EXPECT_FALSE(back.getBit(510));
}

// --- Loading at open ------------------------------------------------------------

class SegmentTrackerTest : public SegmentFileTest {
protected:
    void SetUp() override { createFile(); }

    // Writes the three-segment node chain 1, 513, 1025 behind the engine's back.
    void writeNodeChain() {
        // The arguments after the kind are start id, used slots, next link and previous link. The
        // chain head goes to the file alone, so a test must call openFile before it builds a
        // tracker.
        rawAppendSegment(0, 1, 512, kSeg1, 0);
        rawAppendSegment(0, 513, 512, kSeg2, kSeg0);
        rawAppendSegment(0, 1025, 10, 0, kSeg1);
        rawSetChainHead(0, kSeg0);
    }
};

TEST_F(SegmentTrackerTest, NewFileTracksNothing) {
    auto tracker = makeTracker();
    for (uint32_t t = 0; t < 6; ++t) {
        EXPECT_EQ(tracker->getChainHead(t), 0u);
        EXPECT_EQ(tracker->getChainTail(t), 0u);
        EXPECT_TRUE(tracker->getSegmentsByType(t).empty());
        EXPECT_EQ(tracker->getSegmentOffsetForEntityId(static_cast<EntityType>(t), 1), 0u);
    }
    EXPECT_TRUE(tracker->collectSegmentCrcs().empty());
}

TEST_F(SegmentTrackerTest, LoadsChainsWithHeadAndTail) {
    writeNodeChain();
    openFile();
    auto tracker = makeTracker();
    EXPECT_EQ(tracker->getChainHead(0), kSeg0);
    EXPECT_EQ(tracker->getChainTail(0), kSeg2);
    EXPECT_EQ(tracker->getSegmentsByType(0).size(), 3u);
    EXPECT_EQ(tracker->getSegmentOffsetForNodeId(513), kSeg1);
    // Id 1536 is 1025 + 511, the last one the third segment has room for, and it maps there
    // although only 10 slots are used. Id 1537 is the first past the capacity.
    EXPECT_EQ(tracker->getSegmentOffsetForNodeId(1536), kSeg2);
    EXPECT_EQ(tracker->getSegmentOffsetForNodeId(1537), 0u);
    EXPECT_EQ(tracker->getSegmentOffsetForEdgeId(1), 0u);
}

TEST_F(SegmentTrackerTest, DamagedChainsAreCutAndReported) {
    struct Case {
        const char* name;
        uint32_t storedType;
        uint64_t next;  // link out of the head segment
        std::string error;    // on standard error
        std::string warning;  // through the logger
        size_t cached;
        uint64_t tail;
    };
    // Lies on the segment grid but far behind the single segment in the file, so it passes the
    // offset check and fails when the header is read.
    const uint64_t beyondEnd = segmentAt(40);
    // A link is followed if it lies on the grid of 128 + n * 131200 and within range, which 12345
    // and 2^63 do not. In all cases loading goes on with what was read before the damage. Only a
    // head of the wrong kind leaves nothing cached and a tail of 0.
    const std::vector<Case> cases = {
        {"type mismatch at head", 1, 0, "Warning: Segment type mismatch at 128\n", "", 0, 0},
        {"self link", 0, kSeg0, "", logWarning("Segment chain loop detected at 128"), 1, kSeg0},
        {"link inside a segment", 0, 12345, "", logWarning("Invalid segment offset 12345 in chain of type 0"), 1,
         kSeg0},
        {"link beyond addressable range", 0, uint64_t{1} << 63, "",
         logWarning("Invalid segment offset 9223372036854775808 in chain of type 0"), 1, kSeg0},
        {"link past the end of the file", 0, beyondEnd, "",
         logWarning("Segment chain cut by a short read at " + std::to_string(beyondEnd)), 1, kSeg0},
    };
    for (const Case& c : cases) {
        createFile();
        rawAppendSegment(c.storedType, 1, 4, c.next, 0);
        rawSetChainHead(0, kSeg0);
        openFile();
        // Capturing has to begin before the tracker is built, because the chains are loaded and
        // the warnings printed during construction.
        CaptureStderr();
        CaptureStdout();
        auto tracker = makeTracker();
        EXPECT_EQ(GetCapturedStdout(), c.warning) << c.name;
        EXPECT_EQ(GetCapturedStderr(), c.error) << c.name;
        EXPECT_EQ(tracker->getSegmentsByType(0).size(), c.cached) << c.name;
        // The head stays as stored in the file even when the head segment itself was rejected;
        // cutting the chain shows in the tail and in the cached headers.
        EXPECT_EQ(tracker->getChainHead(0), kSeg0) << c.name;
        EXPECT_EQ(tracker->getChainTail(0), c.tail) << c.name;
    }
}

TEST_F(SegmentTrackerTest, ChainLoopStopsLoadingAndIdLookups) {
    rawAppendSegment(0, 1, 512, kSeg1, 0);
    rawAppendSegment(0, 513, 512, kSeg0, kSeg0);  // leads back to the head
    rawSetChainHead(0, kSeg0);
    openFile();
    CaptureStdout();
    auto tracker = makeTracker();
    EXPECT_EQ(GetCapturedStdout(), logWarning("Segment chain loop detected at 128"));
    EXPECT_EQ(tracker->getChainTail(0), kSeg1);
    // Id 600 lies in the second segment, 513 to 1024, so the walk ends before it would close the
    // loop.
    EXPECT_EQ(tracker->getSegmentOffsetForNodeId(600), kSeg1);
    // No segment holds 5000, so the walk comes back to the head and must throw instead of going
    // round forever.
    EXPECT_EQ(errorOf([&] { tracker->getSegmentOffsetForNodeId(5000); }),
              "Segment chain loop detected at offset 128");
}

TEST_F(SegmentTrackerTest, CorruptCountersCutTheChain) {
    rawAppendSegment(0, 1, 512, kSeg1, 0);
    rawAppendSegment(0, 513, 0, 0, kSeg0);
    // Overwrites the used count at byte 36 of the header with 0x0258 = 600, more than the capacity
    // of 512. The damaged segment is left out and the one before it becomes the tail.
    rawWrite(kSeg1 + 36, std::string("\x58\x02\0\0", 4));  // usedSlots 600 > capacity
    rawSetChainHead(0, kSeg0);
    openFile();
    CaptureStdout();
    auto tracker = makeTracker();
    EXPECT_EQ(GetCapturedStdout(), logWarning("Corrupt segment header at 131328"));
    EXPECT_EQ(tracker->getSegmentsByType(0).size(), 1u);
    EXPECT_EQ(tracker->getChainTail(0), kSeg0);
}

TEST_F(SegmentTrackerTest, LoadedHeadersKeepStoredFlagsOnDemandOnesClearThem) {
    rawAppendSegment(2, 1, 3, 0, 0);
    rawAppendSegment(3, 1, 3, 0, 0);
    // Bytes 120 and 121 are the needsCompaction and headerChanged flags. Both segments get them,
    // but just the first is reachable from a chain head, so the two ways of loading can be
    // compared.
    rawWrite(kSeg0 + 120, std::string("\x01\x01", 2));
    rawWrite(kSeg1 + 120, std::string("\x01\x01", 2));
    rawSetChainHead(2, kSeg0);
    openFile();
    auto tracker = makeTracker();
    const SegmentHeader loaded = tracker->getSegmentHeader(kSeg0);
    EXPECT_EQ(loaded.needsCompaction, 1);
    EXPECT_EQ(loaded.headerChanged, 1);
    const SegmentHeader onDemand = tracker->getSegmentHeader(kSeg1);  // not in any chain
    EXPECT_EQ(onDemand.needsCompaction, 0);
    EXPECT_EQ(onDemand.headerChanged, 0);
    EXPECT_EQ(onDemand.segmentOffset, kSeg1);
}

TEST_F(SegmentTrackerTest, HeaderReadsOfMissingSegmentsFail) {
    auto tracker = makeTracker();
    // The file ends after its 128-byte header, exactly where the first segment would begin, so the
    // read gets no bytes.
    EXPECT_EQ(errorOf([&] { tracker->getSegmentHeader(kSeg0); }), "Failed to read segment header at offset 128");
    EXPECT_EQ(errorOf([&] { tracker->getSegmentHeader(1000); }), "Failed to read segment header at offset 1000");
    EXPECT_EQ(errorOf([&] { tracker->getSegmentHeaderCopy(kSeg0); }), "Segment not found at offset 128");
}

TEST_F(SegmentTrackerTest, UncachedCopyIsNotCached) {
    rawAppendSegment(1, 7, 2, 0, 0);
    auto tracker = makeTracker();
    EXPECT_EQ(tracker->getSegmentHeaderCopy(kSeg0).startId, 7);
    // getSegmentsByType lists cached headers, so an empty result shows that the copy went to the
    // caller without entering the cache.
    EXPECT_TRUE(tracker->getSegmentsByType(1).empty());
}

// --- Ids ------------------------------------------------------------------------

TEST_F(SegmentTrackerTest, IdsMapByCapacityAndUsedRangeBySlots) {
    auto tracker = makeTracker();
    tracker->registerSegment(cachedHeader(kSeg0, 0, 1, 10));
    // Without an attached index the id lookup walks the chain from its head, so registering the
    // header alone would not make its ids reachable.
    tracker->updateChainHead(0, kSeg0);
    EXPECT_EQ(tracker->getSegmentOffsetForNodeId(512), kSeg0);
    // The two questions use different limits: mapping goes by capacity, ids 1 to 512, while the
    // used range goes by used slots, ids 1 to 10. Id 512 therefore maps to the segment and is
    // still outside its used range.
    EXPECT_EQ(tracker->getSegmentOffsetForNodeId(513), 0u);
    EXPECT_EQ(tracker->getSegmentOffsetForNodeId(0), 0u);
    for (int64_t id : {1, 10}) EXPECT_TRUE(tracker->isIdInUsedRange(kSeg0, id)) << id;
    for (int64_t id : {0, 11, 512}) EXPECT_FALSE(tracker->isIdInUsedRange(kSeg0, id)) << id;
}

TEST_F(SegmentTrackerTest, IdRangesNearTheLimitDoNotOverflow) {
    auto tracker = makeTracker();
    const int64_t max = std::numeric_limits<int64_t>::max();
    // Start plus capacity would exceed the int64_t range here. The largest id lies 100 past the
    // start, within the 512 slots, and must be found without forming that sum. The smallest id
    // tests the opposite extreme.
    tracker->registerSegment(cachedHeader(kSeg0, 0, max - 100, 512));
    tracker->updateChainHead(0, kSeg0);
    EXPECT_EQ(tracker->getSegmentOffsetForNodeId(max), kSeg0);
    EXPECT_EQ(tracker->getSegmentOffsetForNodeId(std::numeric_limits<int64_t>::min()), 0u);
    EXPECT_TRUE(tracker->isIdInUsedRange(kSeg0, max));
}

TEST_F(SegmentTrackerTest, AnAttachedSegmentIndexIsKeptCurrentAndMayGoAway) {
    auto tracker = makeTracker();
    auto index = std::make_shared<SegmentIndexManager>(tracker);
    tracker->setSegmentIndexManager(index);
    rawAppendSegment(1, 1, 0, 0, 0);
    tracker->registerSegment(cachedHeader(kSeg0, 1, 1, 0));
    EXPECT_EQ(index->findSegmentForId(1, 1), kSeg0);
    EXPECT_EQ(index->findSegmentForId(1, 5), 0u);
    tracker->updateSegmentUsage(kSeg0, 5, 0);
    EXPECT_EQ(index->findSegmentForId(1, 5), kSeg0);
    // Moving the start from 1 to 101 shifts the range of the five used slots to 101 to 105, and
    // the index must drop the old one.
    tracker->updateSegmentHeader(kSeg0, [](SegmentHeader& h) { h.startId = 101; });
    EXPECT_EQ(index->findSegmentForId(1, 1), 0u);
    EXPECT_EQ(index->findSegmentForId(1, 105), kSeg0);
    // Found through the index although no chain leads to the segment.
    EXPECT_EQ(tracker->getSegmentOffsetForEdgeId(103), kSeg0);

    tracker->markSegmentFree(kSeg0);
    EXPECT_EQ(index->findSegmentForId(1, 105), 0u);

    tracker->registerSegment(cachedHeader(kSeg1, 1, 1, 3));
    // Gives the tracker a chain to walk, which is its remaining way to find an id once the index
    // is gone. Id 400 is then found by capacity although four slots are used.
    tracker->updateChainHead(1, kSeg1);
    index.reset();  // the tracker works on without it
    tracker->updateSegmentUsage(kSeg1, 4, 0);
    EXPECT_EQ(tracker->getSegmentOffsetForEdgeId(400), kSeg1);
}

// --- Chains, links and free segments ------------------------------------------------

TEST_F(SegmentTrackerTest, UnchangedLinksMarkNothingAndSelfLinksAreRefused) {
    rawAppendSegment(0, 1, 1, 0, 0);
    rawSetChainHead(0, kSeg0);
    openFile();
    auto tracker = makeTracker();
    // The arguments are the previous link, then the next link. Both are already 0, so the header
    // must not become dirty.
    tracker->updateSegmentLinks(kSeg0, 0, 0);
    EXPECT_EQ(tracker->getSegmentHeader(kSeg0).headerChanged, 0);
    EXPECT_EQ(errorOf([&] { tracker->updateSegmentLinks(kSeg0, kSeg0, 0); }), "Self-loop detected");
    EXPECT_EQ(errorOf([&] { tracker->updateSegmentLinks(kSeg0, 0, kSeg0); }), "Self-loop detected");
    EXPECT_EQ(tracker->getSegmentHeader(kSeg0).headerChanged, 0);
    // A real change sets the flag in the cache; the new next link appears at byte 8 of the stored
    // header after the flush.
    tracker->updateSegmentLinks(kSeg0, 0, kSeg1);
    EXPECT_EQ(tracker->getSegmentHeader(kSeg0).headerChanged, 1);
    tracker->flushDirtySegments();
    EXPECT_EQ(rawLE<uint64_t>(kSeg0 + 8), kSeg1);
}

TEST_F(SegmentTrackerTest, FreeingChecksAlignmentAndWritesTheFreedHeader) {
    auto tracker = makeTracker();
    // Valid offsets are 128 + n * 131200. The list tries zero, the neighbours of the first
    // segment's offset and one byte past the second's.
    for (uint64_t bad : {uint64_t{0}, uint64_t{127}, uint64_t{129}, kSeg1 + 1}) {
        EXPECT_EQ(errorOf([&] { tracker->markSegmentFree(bad); }), "Invalid segment offset alignment") << bad;
    }
    EXPECT_EQ(fileSize(), 128u);
    // The offset lies beyond the end of the file, so writing the freed header makes the file
    // longer.
    tracker->markSegmentFree(kSeg1);  // never cached
    EXPECT_EQ(tracker->getFreeSegments(), std::vector<uint64_t>{kSeg1});
    // A freed header is all zero apart from its kind, 0xFF in the low byte at offset 44; even its
    // own offset is cleared.
    std::string freed(128, '\0');
    freed[44] = '\xFF';
    EXPECT_EQ(rawRead(kSeg1, 128), freed);
}

TEST_F(SegmentTrackerTest, FreeingTheTailMovesItBackAndReopenForgetsFreeSegments) {
    writeNodeChain();
    openFile();
    auto tracker = makeTracker();
    // Freeing a segment does not rewrite its neighbours, so the link to the tail is cut first. The
    // tracker then moves the tail to the freed segment's previous link, kSeg1.
    tracker->updateSegmentLinks(kSeg1, kSeg0, 0);
    tracker->markSegmentFree(kSeg2);
    EXPECT_EQ(tracker->getChainTail(0), kSeg1);
    EXPECT_EQ(tracker->getSegmentsByType(0).size(), 2u);
    EXPECT_EQ(tracker->getFreeSegments(), std::vector<uint64_t>{kSeg2});
    tracker->removeFromFreeList(kSeg2);
    tracker->removeFromFreeList(kSeg2);  // absent: nothing happens
    EXPECT_TRUE(tracker->getFreeSegments().empty());
    tracker->markSegmentFree(kSeg2);
    tracker->flushDirtySegments();
    openFile();
    // Free segments hang on no chain, and chains are what a new tracker reads, so its free list
    // starts empty.
    EXPECT_TRUE(makeTracker()->getFreeSegments().empty());
}

TEST_F(SegmentTrackerTest, ChainEndsOfUnknownKindsAreRefused) {
    auto tracker = makeTracker();
    EXPECT_THROW(tracker->updateChainHead(6, kSeg0), std::invalid_argument);
    EXPECT_THROW(tracker->updateChainTail(255, kSeg0), std::invalid_argument);
    // Reading an unknown kind yields 0, whereas setting one throws.
    EXPECT_EQ(tracker->getChainHead(255), 0u);
}

// --- Compaction bookkeeping ---------------------------------------------------------

TEST_F(SegmentTrackerTest, CompactionCandidatesAreOrderedByFreeFraction) {
    auto tracker = makeTracker();
    SegmentHeader zeroCapacity = cachedHeader(kSeg0, 2, 1, 0);
    // A capacity of 0 must not upset the division behind the fraction.
    zeroCapacity.capacity = 0;
    tracker->registerSegment(zeroCapacity);
    tracker->registerSegment(cachedHeader(kSeg1, 2, 513, 512, 100));  // free 100/512
    tracker->registerSegment(cachedHeader(kSeg2, 2, 1025, 5, 7));     // inactive >= used: 1.0
    tracker->registerSegment(cachedHeader(segmentAt(3), 2, 2000, 512, 0));

    // At a threshold of 0.1 the full segment and the one without capacity stay out. kSeg2 comes
    // first with 1.0, and kSeg1 follows with 100 / 512, about 0.195.
    auto picked = tracker->getSegmentsNeedingCompaction(2, 0.1);
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0].segmentOffset, kSeg2);
    EXPECT_EQ(picked[1].segmentOffset, kSeg1);

    // The mark admits a segment whatever its fraction, but the order still goes by the fraction,
    // so this one comes last.
    tracker->markForCompaction(kSeg0, true);
    picked = tracker->getSegmentsNeedingCompaction(2, 0.1);
    ASSERT_EQ(picked.size(), 3u);
    EXPECT_EQ(picked[2].segmentOffset, kSeg0);
}

TEST_F(SegmentTrackerTest, FragmentationRatio) {
    auto tracker = makeTracker();
    EXPECT_EQ(tracker->calculateFragmentationRatio(0), 0.0);
    tracker->registerSegment(cachedHeader(kSeg0, 0, 1, 512, 256));
    tracker->registerSegment(cachedHeader(kSeg1, 0, 513, 256, 0));
    // Of 1024 slots 512 are live, 512 - 256 in the first segment and 256 in the second. Slots that
    // were never used count as free just like deleted ones.
    EXPECT_DOUBLE_EQ(tracker->calculateFragmentationRatio(0), 0.5);
    tracker->registerSegment(cachedHeader(kSeg2, 1, 1, 3, 9));  // more inactive than used
    // Three used minus nine inactive would wrap around in unsigned arithmetic; the expected result
    // is the upper limit of 1.0.
    EXPECT_DOUBLE_EQ(tracker->calculateFragmentationRatio(1), 1.0);
}

TEST_F(SegmentTrackerTest, MarkForCompactionOnlyMarksChanges) {
    auto tracker = makeTracker();
    tracker->registerSegment(cachedHeader(kSeg0, 0, 1, 1));
    tracker->markForCompaction(kSeg0, false);
    EXPECT_EQ(tracker->getSegmentHeader(kSeg0).headerChanged, 0);
    tracker->markForCompaction(kSeg0, true);
    const SegmentHeader h = tracker->getSegmentHeader(kSeg0);
    EXPECT_EQ(h.needsCompaction, 1);
    EXPECT_EQ(h.headerChanged, 1);
}

// --- Activity bitmaps ---------------------------------------------------------------

TEST_F(SegmentTrackerTest, SettingABitToItsValueChangesNothing) {
    // The calls set bits that already have the value, cover a range of length zero or pass an
    // empty batch. None may mark the header dirty, since the flush would then write it and
    // lengthen the file.
    auto tracker = makeTracker();
    tracker->registerSegment(cachedHeader(kSeg0, 0, 1, 4, 0));
    tracker->setBitmapBit(kSeg0, 2, true);
    tracker->setEntityActiveRange(kSeg0, 0, 0, false);
    tracker->setEntityActiveRange(kSeg0, 0, 4, true);
    tracker->batchSetEntityActive(kSeg0, {});
    tracker->batchSetEntityActive(kSeg0, {{1, true}});
    const SegmentHeader h = tracker->getSegmentHeader(kSeg0);
    EXPECT_EQ(h.inactiveCount, 0u);
    EXPECT_EQ(h.headerChanged, 0);
    tracker->flushDirtySegments();
    EXPECT_EQ(fileSize(), 128u);  // nothing was dirty, nothing written
}

TEST_F(SegmentTrackerTest, InactiveCountFollowsTheBitsBelowUsedSlots) {
    auto tracker = makeTracker();
    tracker->registerSegment(cachedHeader(kSeg0, 0, 1, 10, 0));
    tracker->setEntityActive(kSeg0, 3, false);
    tracker->setEntityActive(kSeg0, 7, false);
    EXPECT_EQ(tracker->getSegmentHeader(kSeg0).inactiveCount, 2u);
    EXPECT_EQ(tracker->countActiveEntities(kSeg0), 8u);
    tracker->setEntityActive(kSeg0, 3, true);
    EXPECT_EQ(tracker->getSegmentHeader(kSeg0).inactiveCount, 1u);
    tracker->setEntityActive(kSeg0, 100, true);   // above usedSlots: never counted
    tracker->setEntityActive(kSeg0, 100, false);
    EXPECT_EQ(tracker->getSegmentHeader(kSeg0).inactiveCount, 1u);
    // Batch entries apply in order and may repeat a slot. Slot 7 is inactive beforehand, so the
    // count goes from 1 to 0, back to 1, and to 2 with slot 8.
    tracker->batchSetEntityActive(kSeg0, {{7, true}, {7, false}, {8, false}});
    EXPECT_EQ(tracker->getSegmentHeader(kSeg0).inactiveCount, 2u);
    // Slots 7 and 8 are inactive already, so the range adds eight and the total is 10, not 12.
    tracker->setEntityActiveRange(kSeg0, 0, 10, false);
    EXPECT_EQ(tracker->getSegmentHeader(kSeg0).inactiveCount, 10u);
    tracker->setEntityActiveRange(kSeg0, 0, 10, true);
    EXPECT_EQ(tracker->getSegmentHeader(kSeg0).inactiveCount, 0u);
}

// Appending after deletions: the new slots were never counted as inactive,
// so setting their bits must leave the earlier deletions counted.
TEST_F(SegmentTrackerTest, AppendingToASegmentKeepsEarlierDeletionsCounted) {
    auto tracker = makeTracker();
    rawAppendSegment(0, 1, 100, 0, 0);
    tracker->registerSegment(cachedHeader(kSeg0, 0, 1, 100, 0));
    for (uint32_t i : {4u, 40u, 41u, 60u, 99u}) tracker->setEntityActive(kSeg0, i, false);
    ASSERT_EQ(tracker->getSegmentHeader(kSeg0).inactiveCount, 5u);

    // Raises the used count first, as an append does. Bits 100 to 109 are still clear, but the
    // stored inactive count remains 5.
    tracker->updateSegmentHeader(kSeg0, [](SegmentHeader& h) { h.usedSlots = 110; });
    // Ten clear bits become set here. Subtracting them from the count would wipe out the five
    // deletions made earlier, which this test guards against.
    tracker->setEntityActiveRange(kSeg0, 100, 10, true);
    EXPECT_EQ(tracker->getSegmentHeader(kSeg0).inactiveCount, 5u);

    std::vector<std::pair<uint32_t, bool>> batch;
    for (uint32_t i = 110; i < 120; ++i) batch.emplace_back(i, true);
    tracker->updateSegmentHeader(kSeg0, [](SegmentHeader& h) { h.usedSlots = 120; });
    tracker->batchSetEntityActive(kSeg0, batch);
    const SegmentHeader h = tracker->getSegmentHeader(kSeg0);
    EXPECT_EQ(h.inactiveCount, 5u);
    // Compares the running counter with a fresh count of the clear bits, which must agree once the
    // new slots are marked.
    EXPECT_EQ(h.inactiveCount, h.countInactiveUsedSlots());
}

// Clear bits count only below the used slots, across byte and word edges.
TEST(SegmentHeaderBits, InactiveCountCoversExactlyTheUsedSlots) {
    struct Case {
        uint32_t usedSlots;
        std::vector<uint32_t> cleared;
        uint32_t expected;
    };
    // With 300 used slots, bits 5, 127, 128 and 299 count while 300 and 511 lie outside, giving 4.
    // With 600 used slots counting ends at the 512 bits that exist, so bit 511 still counts.
    const std::vector<Case> cases = {
        {0, {0, 1}, 0},
        {1, {0}, 1},
        {8, {7, 8}, 1},
        {63, {62, 63}, 1},
        {64, {0, 63, 64}, 2},
        {65, {64, 65}, 1},
        {300, {5, 127, 128, 299, 300, 511}, 4},
        {512, {0, 255, 256, 511}, 4},
        {600, {511}, 1},
    };
    for (const Case& c : cases) {
        SegmentHeader h;
        std::memset(h.activityBitmap, 0xFF, sizeof h.activityBitmap);
        h.usedSlots = c.usedSlots;
        for (uint32_t bit : c.cleared) h.setBit(bit, false);
        EXPECT_EQ(h.countInactiveUsedSlots(), c.expected) << "used " << c.usedSlots;
    }
}

TEST_F(SegmentTrackerTest, BitmapReadsAndWholeBitmapReplacement) {
    auto tracker = makeTracker();
    tracker->registerSegment(cachedHeader(kSeg0, 0, 1, 0, 0));
    EXPECT_TRUE(tracker->getActivityBitmap(kSeg0).empty());
    tracker->registerSegment(cachedHeader(kSeg1, 0, 513, 10, 3));
    // The count is used minus inactive, 10 - 3 = 7. It comes from the counters, since cachedHeader
    // set all ten bits.
    EXPECT_EQ(tracker->countActiveEntities(kSeg1), 7u);

    tracker->updateSegmentUsage(kSeg0, 4, 0);
    // Replacing the bitmap also resets its size and the inactive count. Four bits need one byte,
    // bits 0 and 2 make 0x05, and the two clear bits are the inactive slots.
    tracker->updateActivityBitmap(kSeg0, {true, false, true, false});
    const SegmentHeader h = tracker->getSegmentHeader(kSeg0);
    EXPECT_EQ(h.bitmapSize, 1u);
    EXPECT_EQ(h.activityBitmap[0], 0x05);
    EXPECT_EQ(h.inactiveCount, 2u);
    EXPECT_EQ(tracker->getActivityBitmap(kSeg0), (std::vector<bool>{true, false, true, false}));
    EXPECT_THROW(tracker->updateActivityBitmap(kSeg0, std::vector<bool>(513, true)), std::invalid_argument);
}

TEST_F(SegmentTrackerTest, BitOperationsRefuseUnknownSegmentsAndIndexes) {
    auto tracker = makeTracker();
    EXPECT_EQ(errorOf([&] { tracker->getBitmapBit(kSeg0, 0); }), "Segment not found at offset 128");
    EXPECT_EQ(errorOf([&] { tracker->getActivityBitmap(kSeg0); }), "Segment not found");
    EXPECT_EQ(errorOf([&] { tracker->countActiveEntities(kSeg0); }), "Segment not found");
    tracker->registerSegment(cachedHeader(kSeg0, 0, 1, 1));
    EXPECT_THROW(tracker->getBitmapBit(kSeg0, 512), std::invalid_argument);
    EXPECT_THROW(tracker->setBitmapBit(kSeg0, 512, true), std::invalid_argument);
    // The range would end at 500 + 13 = 513, one past the bitmap.
    EXPECT_THROW(tracker->setEntityActiveRange(kSeg0, 500, 13, true), std::invalid_argument);
    // The first entry is valid and the second is not. All indexes must be checked before the first
    // bit changes, or slot 0 would be left cleared.
    EXPECT_THROW(tracker->batchSetEntityActive(kSeg0, {{0, false}, {600, true}}), std::invalid_argument);
    EXPECT_TRUE(tracker->getBitmapBit(kSeg0, 0));  // the refused batch changed nothing
}

TEST_F(SegmentTrackerTest, HostileUsedSlotsStayInsideTheBitmap) {
    auto tracker = makeTracker();
    SegmentHeader h = cachedHeader(kSeg0, 0, 1, 0);
    // An absurd used count must be cut to the 512 bits that exist before it sets the size of the
    // result.
    h.usedSlots = 0xFFFFFFFF;
    tracker->registerSegment(h);
    EXPECT_EQ(tracker->getActivityBitmap(kSeg0).size(), 512u);
}

// --- Checksums and the header flush -------------------------------------------------------

TEST_F(SegmentTrackerTest, ChecksumsAreCollectedInOffsetOrder) {
    auto tracker = makeTracker();
    SegmentHeader a = cachedHeader(kSeg2, 0, 1025, 1);
    a.crc = 222;
    SegmentHeader b = cachedHeader(kSeg0, 1, 1, 1);
    b.crc = 111;
    // Registered with the higher offset first, so the expected order cannot come from the order of
    // registration.
    tracker->registerSegment(a);
    tracker->registerSegment(b);
    EXPECT_EQ(tracker->collectSegmentCrcs(), (std::vector<uint32_t>{111, 222}));
}

// Every way a cached header comes, goes or takes another checksum shows in
// the next collection, also after an earlier collection.
TEST_F(SegmentTrackerTest, CollectedChecksumsFollowEveryHeaderChange) {
    // The segments must exist on disk, because the flush and writeSegmentHeader below compute
    // checksums from their slot areas.
    rawAppendSegment(0, 1, 1, 0, 0);
    rawAppendSegment(1, 1, 1, 0, 0);
    rawAppendSegment(2, 1, 1, 0, 0);
    auto crcOf = [&](uint64_t offset) {
        const std::string area = rawRead(offset + 128, L::SLOT_AREA_SIZE);
        return utils::calculateCrc(area.data(), area.size());
    };
    auto tracker = makeTracker();
    auto header = [](uint64_t offset, uint32_t type, uint32_t crc) {
        SegmentHeader h = cachedHeader(offset, type, 1, 1);
        h.crc = crc;
        return h;
    };
    tracker->registerSegment(header(kSeg2, 2, 30));
    tracker->registerSegment(header(kSeg0, 0, 10));
    EXPECT_EQ(tracker->collectSegmentCrcs(), (std::vector<uint32_t>{10, 30}));

    tracker->registerSegment(header(kSeg1, 1, 20));  // comes between the two
    EXPECT_EQ(tracker->collectSegmentCrcs(), (std::vector<uint32_t>{10, 20, 30}));
    tracker->registerSegment(header(kSeg0, 0, 11));  // replaced
    EXPECT_EQ(tracker->collectSegmentCrcs(), (std::vector<uint32_t>{11, 20, 30}));
    tracker->updateSegmentHeader(kSeg2, [](SegmentHeader& h) { h.crc = 31; });
    EXPECT_EQ(tracker->collectSegmentCrcs(), (std::vector<uint32_t>{11, 20, 31}));

    // An update that alters nothing still marks the header dirty, which is what lets the flush
    // pick up the pending checksum set next.
    tracker->updateSegmentHeader(kSeg1, [](SegmentHeader&) {});
    tracker->setPendingCrc(kSeg1, 21);
    tracker->flushDirtySegments();  // kSeg1 and kSeg2 are dirty; only kSeg1 has a pending checksum
    // The flush replaces the made-up 31 with a checksum of the slots on disk, while kSeg1 takes
    // its pending 21. The untouched kSeg0 keeps 11.
    EXPECT_EQ(tracker->collectSegmentCrcs(), (std::vector<uint32_t>{11, 21, crcOf(kSeg2)}));

    // The 12 in the given header must not survive: the checksum is taken from the slots on disk.
    tracker->writeSegmentHeader(kSeg0, header(kSeg0, 0, 12));
    EXPECT_EQ(tracker->collectSegmentCrcs(), (std::vector<uint32_t>{crcOf(kSeg0), 21, crcOf(kSeg2)}));
    tracker->markSegmentFree(kSeg1);
    EXPECT_EQ(tracker->collectSegmentCrcs(), (std::vector<uint32_t>{crcOf(kSeg0), crcOf(kSeg2)}));
}

TEST_F(SegmentTrackerTest, FlushWritesChangedHeadersWithFreshChecksums) {
    // No used slot when it was read: its crc vouches for nothing, so the
    // flush takes one from the slots.
    rawAppendSegment(0, 1, 0, 0, 0);
    rawAppendSegment(1, 1, 2, 0, 0);
    rawWrite(kSeg0 + 128, "node bytes");
    auto tracker = makeTracker();
    // Reading brings both headers into the cache without making them dirty. Only the first is
    // changed afterwards, so the second shows whether the flush leaves clean headers alone.
    tracker->getSegmentHeader(kSeg0);
    tracker->getSegmentHeader(kSeg1);
    tracker->updateSegmentUsage(kSeg0, 2, 1);
    tracker->flushDirtySegments();

    const std::string area = rawRead(kSeg0 + 128, L::SLOT_AREA_SIZE);
    EXPECT_EQ(rawLE<uint32_t>(kSeg0 + 116), utils::calculateCrc(area.data(), area.size()));
    EXPECT_EQ(rawLE<uint32_t>(kSeg0 + 40), 1u);
    // The stored image says "written", so a reopened file checks the segment.
    EXPECT_EQ(rawRead(kSeg0 + 121, 1), std::string(1, '\0'));
    EXPECT_EQ(tracker->getSegmentHeader(kSeg0).headerChanged, 0);
    EXPECT_EQ(rawLE<uint32_t>(kSeg1 + 116), 0u);  // not dirty, not written
}

TEST_F(SegmentTrackerTest, PendingChecksumsAreUsedOnceAndDroppedByTheNextFlush) {
    rawAppendSegment(0, 1, 2, 0, 0);
    rawAppendSegment(0, 513, 0, 0, 0);
    auto tracker = makeTracker();
    tracker->getSegmentHeader(kSeg0);
    tracker->getSegmentHeader(kSeg1);

    tracker->setPendingCrc(kSeg0, 0xDEADBEEF);
    tracker->flushDirtySegments();  // nothing dirty: the pending value stays
    tracker->updateSegmentUsage(kSeg0, 3, 0);
    // A flush discards the pending values it did not use. This one must not reach the file later,
    // when kSeg1 becomes dirty and its slots have a different checksum.
    tracker->setPendingCrc(kSeg1, 0x12345678);  // kSeg1 is not dirty
    tracker->flushDirtySegments();
    // The pending value goes to disk as given and is not compared with the slots.
    EXPECT_EQ(rawLE<uint32_t>(kSeg0 + 116), 0xDEADBEEFu);

    tracker->updateSegmentUsage(kSeg1, 3, 0);
    tracker->flushDirtySegments();  // its pending value went with the last flush
    const std::string area = rawRead(kSeg1 + 128, L::SLOT_AREA_SIZE);
    EXPECT_EQ(rawLE<uint32_t>(kSeg1 + 116), utils::calculateCrc(area.data(), area.size()));
}

// A header rewritten without its slots (a link, a count, the whole header),
// with slots the tracker writes itself, or over a byte copy of another
// segment carries the checksum it had: slots that matched it still match,
// and damage no read has found stays a mismatch.
TEST_F(SegmentTrackerTest, RewrittenHeadersCarryTheirChecksum) {
    struct Case {
        const char* name;
        std::function<void(SegmentTracker&)> change;
        uint64_t checked;  // the segment whose stored crc is compared
    };
    const std::vector<Case> cases = {
        {"a link", [](SegmentTracker& t) { t.updateSegmentLinks(kSeg0, 0, kSeg1); }, kSeg0},
        {"the counts", [](SegmentTracker& t) { t.updateSegmentUsage(kSeg0, 3, 1); }, kSeg0},
        {"a bit", [](SegmentTracker& t) { t.setBitmapBit(kSeg0, 1, false); }, kSeg0},
        {"a slot", [](SegmentTracker& t) { t.writeEntity(kSeg0, 1, Node(2, 9)); }, kSeg0},
        {"a slot, then the whole header",
         [](SegmentTracker& t) {
             // Changes a slot and then writes the cached header back, so the checksum has to take
             // in the slot write before the whole header is written.
             t.writeEntity(kSeg0, 0, Node(1, 9));
             t.writeSegmentHeader(kSeg0, t.getSegmentHeader(kSeg0));
         },
         kSeg0},
        {"a copy elsewhere",
         [this](SegmentTracker& t) {
             rawWrite(kSeg1, rawRead(kSeg0, L::SEGMENT_SIZE));
             SegmentHeader moved = t.getSegmentHeader(kSeg0);
             moved.segmentOffset = kSeg1;
             // The third argument names the segment the bytes were copied from, so that its
             // checksum is carried to the new place.
             t.writeSegmentHeader(kSeg1, moved, kSeg0);
         },
         kSeg1},
    };
    auto crcOf = [&](uint64_t offset) {
        const std::string area = rawRead(offset + L::SEGMENT_HEADER_SIZE, L::SLOT_AREA_SIZE);
        return utils::calculateCrc(area.data(), area.size());
    };
    for (const Case& c : cases) {
        // Runs each change on sound and on damaged slots. A checksum simply computed anew would
        // pass the sound run but make the damaged segment look intact.
        for (const bool damaged : {false, true}) {
            createFile();
            rawAppendSegment(0, 1, 3, 0, 0);
            // Gives kSeg1 a place in the file as the target of the copy case.
            rawAppendSegment(L::FREE_SEGMENT_TYPE, 0, 0, 0, 0);
            for (uint32_t slot = 0; slot < 3; ++slot) {
                rawWrite(kSeg0 + L::SEGMENT_HEADER_SIZE + slot * L::SLOT_SIZE + 8, "node " + std::to_string(slot));
            }
            std::string crc(4, '\0');
            // Stores the checksum that matches the slots as just written. It must come before the
            // byte flip, otherwise the damage would be included in it.
            utils::storeLE<uint32_t>(crc.data(), crcOf(kSeg0));
            rawWrite(kSeg0 + 116, crc);
            // The flip hits slot 2, while the cases write to slots 0 and 1, so no change
            // overwrites the damage.
            if (damaged) rawFlipByte(kSeg0 + L::SEGMENT_HEADER_SIZE + 2 * L::SLOT_SIZE + 24);
            {
                auto tracker = makeTracker();
                tracker->getSegmentHeader(kSeg0);
                c.change(*tracker);
                tracker->flushDirtySegments();
            }
            // Sound slots must still match the stored checksum after the change, and damaged ones
            // must still differ from it.
            EXPECT_EQ(rawLE<uint32_t>(c.checked + 116) == crcOf(c.checked), !damaged)
                << c.name << (damaged ? ", damaged" : ", sound");
        }
    }
}

TEST_F(SegmentTrackerTest, WriteSegmentHeaderTakesTheChecksumFromDisk) {
    rawAppendSegment(4, 1, 1, 0, 0);
    // Byte 300 of the slot area lies behind the single used slot of 256 bytes, so the test shows
    // that the checksum covers the whole area and not just the used slots.
    rawWrite(kSeg0 + 128 + 300, "index page");
    auto tracker = makeTracker();
    SegmentHeader h = cachedHeader(kSeg0, 4, 1, 1);
    // Both values are wrong on purpose: the write must replace the checksum and clear the changed
    // flag, on disk and in the cache.
    h.crc = 5;
    h.headerChanged = 1;
    tracker->writeSegmentHeader(kSeg0, h);
    const std::string area = rawRead(kSeg0 + 128, L::SLOT_AREA_SIZE);
    const uint32_t expected = utils::calculateCrc(area.data(), area.size());
    EXPECT_EQ(rawLE<uint32_t>(kSeg0 + 116), expected);
    EXPECT_EQ(rawRead(kSeg0 + 121, 1), std::string(1, '\0'));
    const SegmentHeader cached = tracker->getSegmentHeader(kSeg0);
    EXPECT_EQ(cached.crc, expected);
    EXPECT_EQ(cached.headerChanged, 0);
}

TEST_F(SegmentTrackerTest, ConcurrentReadersSeeWholeHeaders) {
    auto tracker = makeTracker();
    tracker->registerSegment(cachedHeader(kSeg0, 0, 1, 512, 0));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int round = 0; round < 200; ++round) {
            // Touches 14 slots, 0 to 481 in steps of 37. Even rounds set them active and odd
            // rounds inactive, so from the second round on each call changes a bit and the counter
            // together.
            for (uint32_t i = 0; i < 512; i += 37) tracker->setEntityActive(kSeg0, i, round % 2 == 0);
        }
        stop = true;
    });
    bool consistent = true;
    while (!stop) {
        const SegmentHeader h = tracker->getSegmentHeader(kSeg0);
        // The getter returns a copy, and its counter must match its own bitmap. A mismatch would
        // mean that the copy was taken between the two changes. The result is collected here and
        // checked after the writer has been joined.
        consistent = consistent && h.inactiveCount == h.countInactiveUsedSlots();
    }
    writer.join();
    EXPECT_TRUE(consistent);
}

}  // namespace
}  // namespace graph::storage::test
