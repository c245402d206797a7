/*
 * Pins down how a record becomes a 256-byte slot and how that slot travels to the file and back.
 * The first tests call the serializer alone, on strings and buffers. The fixture tests allocate a
 * real segment, write and read through the tracker, and alter the file's raw bytes behind its
 * back. The tracker remembers which segments passed their checksum, so a test that damages a file
 * usually drops the tracker and reopens before it expects the damage to be seen. A checksum is
 * only looked at when the segment has used slots, so tests set the usage before saving.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/index.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/state.hpp"
#include "storage/file/fixed_size_serializer.hpp"
#include "storage/file/segment_allocator.hpp"
#include "storage/segment_file_fixture.hpp"

namespace graph::storage::test {
namespace {

using utils::FixedSizeSerializer;

// Gives the message of the exception thrown, or an empty string when nothing is thrown. Comparing
// it with an expected text therefore fails both on a wrong message and on a missing exception.
// Anything not derived from std::exception passes through.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A record of a chosen length: byte i is 'a' + i % 26.
struct SizedRecord {
    size_t length = 0;
    void serialize(std::ostream& os) const {
        for (size_t i = 0; i < length; ++i) os.put(static_cast<char>('a' + i % 26));
    }
    // Reads nothing and yields a record of length 0; the tests here only write these records.
    static SizedRecord deserialize(std::istream&) { return {}; }
};

// The record's own bytes without padding. Two entities with equal images agree in all they
// serialize, which spares the tests a comparison field by field.
template <typename T>
std::string image(const T& entity) {
    std::ostringstream os(std::ios::binary);
    entity.serialize(os);
    return os.str();
}

// --- The fixed-size image ------------------------------------------------------------

TEST(FixedSizeSerializer, PadsRecordsWithZerosAndRefusesLongerOnes) {
    struct Case {
        size_t length;
        bool fits;
    };
    // 256 is the longest record that fits and 257 the first refused. Length 0 must give a slot of
    // zeros only.
    for (const Case c : {Case{0, true}, Case{250, true}, Case{256, true}, Case{257, false}, Case{300, false}}) {
        const SizedRecord r{c.length};
        if (!c.fits) {
            EXPECT_EQ(errorOf([&] { FixedSizeSerializer::serializeToBuffer(r, 256); }),
                      "Object serialized size (" + std::to_string(c.length) + ") exceeds allocated fixed size (256)");
            // The stream form has to refuse the same lengths as the buffer form.
            std::ostringstream os;
            EXPECT_THROW(FixedSizeSerializer::serializeWithFixedSize(os, r, 256), std::runtime_error);
            continue;
        }
        const std::vector<uint8_t> buf = FixedSizeSerializer::serializeToBuffer(r, 256);
        // Fatal, because the loop below indexes all 256 bytes.
        ASSERT_EQ(buf.size(), 256u) << c.length;
        for (size_t i = 0; i < 256; ++i) {
            // For length 250, byte 249 is 'a' + 15 = 'p' and bytes 250 to 255 are zero.
            const uint8_t want = i < c.length ? static_cast<uint8_t>('a' + i % 26) : 0;
            ASSERT_EQ(buf[i], want) << "length " << c.length << " byte " << i;
        }
    }
}

TEST(FixedSizeSerializer, StreamFormPadsAfterWhatIsAlreadyThere) {
    std::ostringstream os(std::ios::binary);
    os << "prefix";
    FixedSizeSerializer::serializeWithFixedSize(os, SizedRecord{2}, 8);
    // The length is given because the literal holds zero bytes, at which the string would
    // otherwise end: 6 of prefix, 2 of record and 6 of padding make 14.
    EXPECT_EQ(os.str(), std::string("prefixab\0\0\0\0\0\0", 14));
}

TEST(FixedSizeSerializer, NodeImageIsTheRecordThen170Zeros) {
    // Each byte of the id differs, so a wrong byte order cannot go unnoticed.
    Node n(0x0102030405060708LL, 9);
    const std::vector<uint8_t> buf = FixedSizeSerializer::serializeToBuffer(n, 256);
    ASSERT_EQ(buf.size(), 256u);
    // The id leads the record, little-endian.
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 8),
              (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    // The node record takes 86 bytes, and 86 + 170 fills the slot.
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 86, buf.end()), std::vector<uint8_t>(170, 0));
}

TEST(FixedSizeSerializer, IndexPageImageIsUnpadded) {
    Index page(42, Index::NodeType::LEAF, 1);
    const std::string record = image(page);
    // An index page fills its slot exactly, so one more byte in its record would make it
    // unwritable.
    ASSERT_EQ(record.size(), 256u);
    const std::vector<uint8_t> buf = FixedSizeSerializer::serializeToBuffer(page, 256);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), record);
}

// --- Slot I/O through the tracker ---------------------------------------------------

class EntitySlotTest : public SegmentFileTest {
protected:
    void SetUp() override {
        createFile();
        tracker = makeTracker();
    }

    // A fresh segment of the kind at the end of the file.
    uint64_t newSegment(uint32_t type) {
        SegmentAllocator allocator(io, tracker, headerManager);
        return allocator.allocateSegment(type, 512);
    }

    // Writes the header flush and file header as a save does, then reopens.
    void saveAndReopen() {
        // The order matters: the file header's checksum is built from the segments' checksums, so
        // the segments are flushed first and the file header is written after both.
        tracker->flushDirtySegments();
        headerManager->updateAggregatedCrc(tracker->collectSegmentCrcs());
        headerManager->flushFileHeader();
        io->sync();
        // A new tracker knows only what the file holds; the old one would still remember which
        // segments it had checked.
        tracker.reset();
        openFile();
        tracker = makeTracker();
    }

    std::shared_ptr<SegmentTracker> tracker;
};

TEST_F(EntitySlotTest, EveryKindRoundTripsThroughItsSlot) {
    Node node(5, 77);
    node.setFirstOutEdgeId(11);
    node.setPropertyEntityId(3, PropertyStorageType::PROPERTY_ENTITY);
    Edge edge(6, 1, 2, 99);
    edge.setNextInEdgeId(40);
    Property property(7, 5, 0);
    property.setProperties({{"name", PropertyValue("Ada")}, {"age", PropertyValue(int64_t{36})}});
    Blob blob(8, std::string("blob payload"));
    blob.setNextBlobId(9);
    Index page(9, Index::NodeType::LEAF, 2);
    page.setNextLeafId(10);
    State state(10, "sys.config", "state data");

    const uint64_t segs[6] = {newSegment(0), newSegment(1), newSegment(2),
                              newSegment(3), newSegment(4), newSegment(5)};
    // Each record goes to slot id - 1, so every kind uses a different slot index.
    tracker->writeEntity(segs[0], 4, node);
    tracker->writeEntity(segs[1], 5, edge);
    tracker->writeEntity(segs[2], 6, property);
    tracker->writeEntity(segs[3], 7, blob);
    tracker->writeEntity(segs[4], 8, page);
    tracker->writeEntity(segs[5], 9, state);
    // The slot sits at segment + 128 + 256 * index.
    EXPECT_EQ(rawRead(segs[0] + 128 + 4 * 256, 86), image(node));

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "while open" : "after reopen");
        EXPECT_EQ(image(tracker->readEntity<Node>(segs[0], 4)), image(node));
        EXPECT_EQ(tracker->readEntity<Node>(segs[0], 4).getFirstOutEdgeId(), 11);
        EXPECT_EQ(image(tracker->readEntity<Edge>(segs[1], 5)), image(edge));
        const Property p = tracker->readEntity<Property>(segs[2], 6);
        // Properties are compared by entry rather than by image, so the order in which the map is
        // written does not matter.
        EXPECT_EQ(p.getProperties().at("name"), PropertyValue("Ada"));
        EXPECT_EQ(p.getProperties().size(), 2u);
        EXPECT_EQ(tracker->readEntity<Blob>(segs[3], 7).getDataAsString(), "blob payload");
        EXPECT_EQ(tracker->readEntity<Index>(segs[4], 8).getNextLeafId(), 10);
        EXPECT_EQ(image(tracker->readEntity<Index>(segs[4], 8)), image(page));
        const State s = tracker->readEntity<State>(segs[5], 9);
        EXPECT_EQ(s.getKey(), "sys.config");
        EXPECT_EQ(s.getDataAsString(), "state data");
        if (pass == 0) {
            // Ten used slots cover the highest index written, 9. With none used, the reads after
            // the reopen would skip the checksum.
            for (uint64_t seg : segs) tracker->updateSegmentUsage(seg, 10, 10);
            saveAndReopen();
        }
    }
}

// Writing a slot stores bytes and nothing more: a caller must also update the usage and the
// activity bits, as the corruption test below does.
TEST_F(EntitySlotTest, WriteLeavesTheBitmapAndCountsAlone) {
    const uint64_t seg = newSegment(0);
    tracker->writeEntity(seg, 0, Node(1, 0));
    const SegmentHeader h = tracker->getSegmentHeader(seg);
    EXPECT_FALSE(tracker->isEntityActive(seg, 0));
    EXPECT_EQ(h.usedSlots, 0u);
    EXPECT_EQ(h.headerChanged, 1);
}

TEST_F(EntitySlotTest, OversizedRecordWritesNothing) {
    const uint64_t seg = newSegment(2);
    // Clears the changed mark that the allocation may have left, so the 0 expected at the end
    // shows that the refused write did not set it.
    tracker->flushDirtySegments();
    Property big(1, 1, 0);
    big.setProperties({{"text", PropertyValue(std::string(300, 'x'))}});
    const std::string before = rawRead(seg + 128, 256);
    const std::string message = errorOf([&] { tracker->writeEntity(seg, 0, big); });
    EXPECT_EQ(message, "Object serialized size (" + std::to_string(image(big).size()) +
                           ") exceeds allocated fixed size (256)");
    EXPECT_EQ(rawRead(seg + 128, 256), before);
    EXPECT_EQ(tracker->getSegmentHeader(seg).headerChanged, 0);
}

TEST_F(EntitySlotTest, SlotBeyondTheEndOfTheFileIsAShortRead) {
    // The tracker is told of a segment that the file does not contain. Slot 3 would start at 128 +
    // 128 + 768 = 1024, past the end of the file.
    tracker->registerSegment([] {
        SegmentHeader h;
        h.segmentOffset = kSeg0;
        h.capacity = 512;
        h.startId = 1;
        return h;
    }());
    EXPECT_EQ(errorOf([&] { tracker->readEntity<Node>(kSeg0, 3); }),
              "Failed to read entity at offset " + std::to_string(kSeg0 + 128 + 3 * 256));
}

TEST_F(EntitySlotTest, MisuseOfSlotIndexOrSizeIsRefused) {
    const uint64_t seg = newSegment(0);
    // Slots run from 0 to 511, so 512 is the first index out of range.
    EXPECT_THROW(tracker->readEntity<Node>(seg, 512), std::invalid_argument);
    EXPECT_THROW(tracker->writeEntity(seg, 512, Node(1, 0)), std::invalid_argument);
    // A slot size other than 256 is refused even for a valid index.
    EXPECT_THROW(tracker->readEntity<Node>(seg, 0, 128), std::invalid_argument);
}

// The checksum of a saved segment guards its slots after a reopen.
TEST_F(EntitySlotTest, CorruptionInASavedSegmentIsCaughtOnRead) {
    const uint64_t seg = newSegment(0);
    ASSERT_EQ(seg, kSeg0);
    for (uint32_t i = 0; i < 3; ++i) tracker->writeEntity(seg, i, Node(1 + i, 0));
    tracker->updateSegmentUsage(seg, 3, 0);
    tracker->setEntityActiveRange(seg, 0, 3, true);
    saveAndReopen();
    // A 1 in this header byte would exempt the segment from the slot check, and the damage below
    // would go unreported.
    EXPECT_EQ(rawRead(kSeg0 + 121, 1), std::string(1, '\0'));
    EXPECT_EQ(tracker->readEntity<Node>(seg, 1).getId(), 2);

    // Hits byte 20 of slot 1. The reads below ask for slots 0 and 2, since one checksum covers the
    // whole segment and damage anywhere in it must fail every read.
    rawFlipByte(kSeg0 + 128 + 256 + 20);
    tracker.reset();
    openFile();
    tracker = makeTracker();
    // The range is that of all 512 slots, not of the three in use.
    const std::string expected = "Segment data corruption detected at offset 128, entity ID range [1, 512]: "
                                 "the checksum of this node segment does not match its slots.";
    EXPECT_EQ(errorOf([&] { tracker->readEntity<Node>(seg, 0); }), expected);
    // A failed check is not remembered as a pass.
    EXPECT_EQ(errorOf([&] { tracker->readEntity<Node>(seg, 2); }), expected);
}

TEST_F(EntitySlotTest, ChecksumIsLookedAtOnceUntilTheSegmentChanges) {
    const uint64_t seg = newSegment(0);
    tracker->writeEntity(seg, 0, Node(1, 0));
    tracker->updateSegmentUsage(seg, 1, 0);
    saveAndReopen();
    EXPECT_EQ(tracker->readEntity<Node>(seg, 0).getId(), 1);  // checked and passed
    // Byte 5000 lies in slot 19, which is unused: the checksum covers free slots as well.
    rawFlipByte(seg + 128 + 5000);
    EXPECT_NO_THROW(tracker->readEntity<Node>(seg, 0));      // not checked again
    tracker->writeEntity(seg, 1, Node(2, 0));                 // leaves the validated set
    // The write moved the checksum by its own slot only: the flipped byte
    // elsewhere is found by the next read, before and after the flush.
    const std::string expected = "Segment data corruption detected at offset " + std::to_string(seg) +
                                 ", entity ID range [1, 512]: the checksum of this node segment does not match its slots.";
    EXPECT_EQ(errorOf([&] { tracker->readEntity<Node>(seg, 0); }), expected);
    // The flush must not take a fresh checksum from the slots in the file, or the flipped byte
    // would be sealed in as valid.
    tracker->flushDirtySegments();
    EXPECT_EQ(errorOf([&] { tracker->readEntity<Node>(seg, 1); }), expected);
}

TEST_F(EntitySlotTest, SegmentsWithoutUsedSlotsOrWithChangedStoredHeadersAreExempt) {
    const uint64_t empty = newSegment(0);
    const uint64_t old = newSegment(1);
    tracker->writeEntity(old, 0, Edge(1, 1, 1, 1));
    tracker->updateSegmentUsage(old, 1, 0);
    saveAndReopen();
    // A file written before stored headers carried 0 at byte 121.
    rawWrite(old + 121, std::string(1, '\x01'));
    // Byte 7 belongs to slot 0, the very slot read below, so that read can only be expected not to
    // throw; its content is not compared.
    rawFlipByte(empty + 128 + 7);
    rawFlipByte(old + 128 + 9000);
    tracker.reset();
    openFile();
    tracker = makeTracker();
    EXPECT_NO_THROW(tracker->readEntity<Node>(empty, 0));
    EXPECT_EQ(tracker->readEntity<Edge>(old, 0).getId(), 1);
    EXPECT_FALSE(tracker->needsSlotCheck(old));
    // Written again, the header's checksum is checked: the flipped byte
    // is found.
    tracker->updateSegmentUsage(old, 2, 1);
    // Flushing stores the header anew and so ends the exemption. The checksum it carries still
    // does not match the byte flipped in slot 35.
    tracker->flushDirtySegments();
    EXPECT_TRUE(tracker->needsSlotCheck(old));
    EXPECT_EQ(errorOf([&] { tracker->readEntity<Edge>(old, 0); }),
              "Segment data corruption detected at offset " + std::to_string(old) + ", entity ID range [" +
                  std::to_string(tracker->getSegmentHeader(old).startId) + ", " +
                  std::to_string(tracker->getSegmentHeader(old).startId + 511) +
                  "]: the checksum of this edge segment does not match its slots.");
}

}  // namespace
}  // namespace graph::storage::test
