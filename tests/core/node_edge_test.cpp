/*
 * Pins the byte layout of Node and Edge records and the rules for label slots and property maps.
 * Hand-written hex records are matched against encode, then decoded by the stream reader and the
 * buffer reader, and the results are compared field by field with a sample built through the
 * setters. The property map lives in memory only: adding to it leaves the encoded bytes alone, and
 * a decoded entity starts with an empty one. The map accessors are tested once for both classes
 * through typed tests.
 */
#include "core/edge.hpp"
#include "core/node.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/record_bytes.hpp"

namespace graph {
namespace {

using test::encode;
using test::fromHex;
using test::slotOf;

// Compares the fields that the record carries and leaves out the property map, which a decoded
// node never gets back. EXPECT lets one run report all differing fields.
void expectSameNode(const Node& a, const Node& b) {
    EXPECT_EQ(a.getId(), b.getId());
    EXPECT_EQ(a.getFirstOutEdgeId(), b.getFirstOutEdgeId());
    EXPECT_EQ(a.getFirstInEdgeId(), b.getFirstInEdgeId());
    EXPECT_EQ(a.getPropertyEntityId(), b.getPropertyEntityId());
    EXPECT_EQ(a.getPropertyStorageType(), b.getPropertyStorageType());
    EXPECT_EQ(a.getLabelIds(), b.getLabelIds());
    EXPECT_EQ(a.isActive(), b.isActive());
}

// id 0x0102030405060708, out -2, in 3, property link 4 as a blob chain,
// labels 5, 9, 0x1122 (count 3), live.
const std::string kNodeRecord = fromHex(
    "08 07 06 05 04 03 02 01 "
    "FE FF FF FF FF FF FF FF "
    "03 00 00 00 00 00 00 00 "
    "04 00 00 00 00 00 00 00 "
    "05 00 00 00 00 00 00 00 "
    "09 00 00 00 00 00 00 00 "
    "22 11 00 00 00 00 00 00 "
    "00 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00 00 00 "
    "03 "
    "02 00 00 00 "
    "01 ");

// Must mirror kNodeRecord. Label 5 comes from the constructor and takes the first slot; the two
// added labels follow in call order, which the byte comparison depends on.
Node sampleNode() {
    Node node(0x0102030405060708, 5);
    node.setFirstOutEdgeId(-2);
    node.setFirstInEdgeId(3);
    node.setPropertyEntityId(4, PropertyStorageType::BLOB);
    node.addLabelId(9);
    node.addLabelId(0x1122);
    return node;
}

TEST(NodeRecord, WritesEachFieldAtItsOffset) {
    // Four 8-byte ids take 32 bytes, six label slots 48, the label count 1, the storage type 4 and
    // the active flag 1, which makes 86.
    ASSERT_EQ(kNodeRecord.size(), 86u);
    Node node = sampleNode();
    EXPECT_EQ(encode(node), kNodeRecord);
    // The in-memory map is not part of the record.
    node.addProperty("name", PropertyValue("x"));
    EXPECT_EQ(encode(node), kNodeRecord);
    EXPECT_EQ(node.getSerializedSize(), 86u);
}

TEST(NodeRecord, BothReadersRestoreTheRecordWithAnEmptyMap) {
    std::istringstream is(kNodeRecord);
    const Node fromStream = Node::deserialize(is);
    const auto slot = slotOf(kNodeRecord);
    const Node fromSlot = Node::deserializeFromBuffer(slot.get());
    expectSameNode(fromStream, sampleNode());
    expectSameNode(fromSlot, sampleNode());
    EXPECT_EQ(fromStream.getLabelIds(), (std::vector<int64_t>{5, 9, 0x1122}));
    EXPECT_EQ(fromStream.getPropertyStorageType(), PropertyStorageType::BLOB);
    EXPECT_TRUE(fromStream.getProperties().empty());
    EXPECT_TRUE(fromSlot.getProperties().empty());
}

TEST(NodeRecord, ZeroSlotIsAnInactiveEmptyNode) {
    const auto slot = slotOf("");
    const Node node = Node::deserializeFromBuffer(slot.get());
    EXPECT_EQ(node.getId(), 0);
    // The active flag is stored as 1 for a live node, so a blank slot cannot pass for one.
    EXPECT_FALSE(node.isActive());
    EXPECT_TRUE(node.getLabelIds().empty());
    EXPECT_EQ(node.getPropertyStorageType(), PropertyStorageType::NONE);
}

TEST(NodeRecord, DamagedLabelCountStaysWithinTheSixSlots) {
    std::string record = kNodeRecord;
    // Offset 80 holds the label count, after 32 bytes of ids and 48 of labels. A count of 200 must
    // be limited to six, or reading the labels would run past the slots.
    record[80] = static_cast<char>(200);
    const auto slot = slotOf(record);
    Node node = Node::deserializeFromBuffer(slot.get());
    // With the count taken as six, the three unused slots show up as label 0.
    EXPECT_EQ(node.getLabelIds(), (std::vector<int64_t>{5, 9, 0x1122, 0, 0, 0}));
    // By its count the node is full, so adding is refused although three slots hold zero; a
    // removal then brings the count from six to five.
    EXPECT_FALSE(node.addLabelId(77));
    EXPECT_TRUE(node.removeLabelId(5));
    EXPECT_EQ(node.getLabelCount(), 5);
}

TEST(NodeRecord, ShortStreamIsAnError) {
    // 85 bytes lack only the active flag.
    for (size_t length : {size_t{0}, size_t{1}, size_t{85}}) {
        std::istringstream is(kNodeRecord.substr(0, length));
        EXPECT_THROW(Node::deserialize(is), std::runtime_error) << length << " bytes";
    }
}

TEST(NodeLabels, FollowTheSlotRules) {
    // Label id 0 means no label: the constructor stores nothing for it, and it can be neither
    // found, removed nor added.
    Node none(7, 0);
    EXPECT_TRUE(none.getLabelIds().empty());
    EXPECT_FALSE(none.hasLabelId(0));
    EXPECT_FALSE(none.removeLabelId(0));

    Node node(7, 3);
    EXPECT_EQ(node.getLabelIds(), std::vector<int64_t>{3});
    // Adding a label that is already there succeeds but takes no second slot.
    EXPECT_TRUE(node.addLabelId(3));
    EXPECT_EQ(node.getLabelCount(), 1);
    EXPECT_FALSE(node.addLabelId(0));

    // Together with label 3 these five fill all six slots, so the next new label is refused.
    for (int64_t label : {4, 5, 6, 7, 8}) {
        EXPECT_TRUE(node.addLabelId(label));
    }
    EXPECT_FALSE(node.addLabelId(9));
    EXPECT_EQ(node.getLabelCount(), 6);
    // A present label is accepted even on a full node, so the search for it has to come before the
    // check for space.
    EXPECT_TRUE(node.addLabelId(5));
    EXPECT_FALSE(node.hasLabelId(9));
}

TEST(NodeLabels, RemovalClosesTheGapAndZeroesTheFreedSlot) {
    Node node(1, 10);
    node.addLabelId(11);
    node.addLabelId(12);
    // Taking out the middle label moves 12 down into the second slot, so the used slots stay
    // contiguous and in order.
    EXPECT_TRUE(node.removeLabelId(11));
    EXPECT_EQ(node.getLabelIds(), (std::vector<int64_t>{10, 12}));
    EXPECT_FALSE(node.removeLabelId(11));
    EXPECT_TRUE(node.removeLabelId(12));
    EXPECT_TRUE(node.removeLabelId(10));
    EXPECT_EQ(node.getLabelCount(), 0);
    // Every slot is zero again: the label area reads as 48 zero bytes.
    EXPECT_EQ(encode(node).substr(32, 49), std::string(49, '\0'));
}

TEST(NodeLabels, SetLabelIdsReplacesAllOrRefuses) {
    Node node(1, 10);
    node.setLabelIds({4, 4, 6});
    // The repeated 4 is dropped and the order of first appearance is kept.
    EXPECT_EQ(node.getLabelIds(), (std::vector<int64_t>{4, 6}));
    EXPECT_THROW(node.setLabelIds({1, 2, 3, 4, 5, 6, 7}), std::invalid_argument);
    EXPECT_THROW(node.setLabelIds({1, 0}), std::invalid_argument);
    // Neither refused call changed anything, not even {1, 0}, whose first label was valid; the
    // input must be checked before the old labels go.
    EXPECT_EQ(node.getLabelIds(), (std::vector<int64_t>{4, 6}));
}

// id 1, source 0x0A0B, target 3, next out 4, prev out 5, next in 6, prev in
// -1, property link 8 as one property record, type 9, inactive.
const std::string kEdgeRecord = fromHex(
    "01 00 00 00 00 00 00 00 "
    "0B 0A 00 00 00 00 00 00 "
    "03 00 00 00 00 00 00 00 "
    "04 00 00 00 00 00 00 00 "
    "05 00 00 00 00 00 00 00 "
    "06 00 00 00 00 00 00 00 "
    "FF FF FF FF FF FF FF FF "
    "08 00 00 00 00 00 00 00 "
    "09 00 00 00 00 00 00 00 "
    "01 00 00 00 "
    "00 ");

// Must mirror kEdgeRecord. The constructor takes id, source, target and type in that order,
// although the type is stored near the end of the record. Marking the edge inactive covers the
// flag value that the node sample does not.
Edge sampleEdge() {
    Edge edge(1, 0x0A0B, 3, 9);
    edge.setNextOutEdgeId(4);
    edge.setPrevOutEdgeId(5);
    edge.setNextInEdgeId(6);
    edge.setPrevInEdgeId(-1);
    edge.setPropertyEntityId(8, PropertyStorageType::PROPERTY_ENTITY);
    edge.markInactive();
    return edge;
}

void expectSameEdge(const Edge& a, const Edge& b) {
    EXPECT_EQ(a.getId(), b.getId());
    EXPECT_EQ(a.getSourceNodeId(), b.getSourceNodeId());
    EXPECT_EQ(a.getTargetNodeId(), b.getTargetNodeId());
    EXPECT_EQ(a.getNextOutEdgeId(), b.getNextOutEdgeId());
    EXPECT_EQ(a.getPrevOutEdgeId(), b.getPrevOutEdgeId());
    EXPECT_EQ(a.getNextInEdgeId(), b.getNextInEdgeId());
    EXPECT_EQ(a.getPrevInEdgeId(), b.getPrevInEdgeId());
    EXPECT_EQ(a.getPropertyEntityId(), b.getPropertyEntityId());
    EXPECT_EQ(a.getTypeId(), b.getTypeId());
    EXPECT_EQ(a.getPropertyStorageType(), b.getPropertyStorageType());
    EXPECT_EQ(a.isActive(), b.isActive());
}

TEST(EdgeRecord, WritesEachFieldAtItsOffset) {
    // Nine 8-byte ids take 72 bytes, the storage type 4 and the active flag 1, which makes 77.
    ASSERT_EQ(kEdgeRecord.size(), 77u);
    Edge edge = sampleEdge();
    EXPECT_EQ(encode(edge), kEdgeRecord);
    edge.addProperty("w", PropertyValue(1.5));
    EXPECT_EQ(encode(edge), kEdgeRecord);
    EXPECT_EQ(edge.getSerializedSize(), 77u);
}

TEST(EdgeRecord, BothReadersRestoreTheRecord) {
    std::istringstream is(kEdgeRecord);
    expectSameEdge(Edge::deserialize(is), sampleEdge());
    const auto slot = slotOf(kEdgeRecord);
    const Edge fromSlot = Edge::deserializeFromBuffer(slot.get());
    expectSameEdge(fromSlot, sampleEdge());
    EXPECT_TRUE(fromSlot.getProperties().empty());
}

TEST(EdgeRecord, NewEdgeIsUnlinkedAndLive) {
    const Edge edge(5, 1, 2, 3);
    // The 40 zero bytes are the four edge links and the property link. Type 3 follows, then
    // storage type 0 and the active flag 1.
    EXPECT_EQ(encode(edge), fromHex("05 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 "
                                    "02 00 00 00 00 00 00 00 ") +
                                std::string(40, '\0') + fromHex("03 00 00 00 00 00 00 00 00 00 00 00 01 "));
}

TEST(EdgeRecord, ShortStreamIsAnError) {
    // 76 bytes lack only the active flag.
    for (size_t length : {size_t{0}, size_t{76}}) {
        std::istringstream is(kEdgeRecord.substr(0, length));
        EXPECT_THROW(Edge::deserialize(is), std::runtime_error) << length << " bytes";
    }
}

// The property-map accessors are the same on both classes.
template <class T>
class EntityProperties : public ::testing::Test {};
using EntityTypes = ::testing::Types<Node, Edge>;
// Each typed test below is compiled and run once with Node and once with Edge, so both need a
// default constructor and the same accessor names.
TYPED_TEST_SUITE(EntityProperties, EntityTypes);

TYPED_TEST(EntityProperties, AddOverwritesAndRemoveIgnoresMissingKeys) {
    TypeParam entity;
    entity.addProperty("k", PropertyValue(1));
    // The second add replaces the value even though its type differs, an integer by a string.
    entity.addProperty("k", PropertyValue("v"));
    EXPECT_EQ(entity.getProperty("k"), PropertyValue("v"));
    entity.removeProperty("absent");
    EXPECT_TRUE(entity.hasProperty("k"));
    entity.removeProperty("k");
    EXPECT_FALSE(entity.hasProperty("k"));
}

TYPED_TEST(EntityProperties, MissingKeyThrowsOutOfRange) {
    TypeParam entity;
    // The message is checked as well as the type, because it must name the missing key; FAIL
    // covers the case that nothing is thrown.
    try {
        entity.getProperty("age");
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Property age not found");
    }
}

TYPED_TEST(EntityProperties, TotalSizeIsTheSumOfKeyLengthsAndEstimates) {
    TypeParam entity;
    EXPECT_EQ(entity.getTotalPropertySize(), 0u);
    // "ab" + integer (2 + 8), "s" + three-byte string (1 + 3 + 8), "t" + bool (1 + 1).
    entity.setProperties({{"ab", PropertyValue(1)}, {"s", PropertyValue("xyz")}, {"t", PropertyValue(true)}});
    EXPECT_EQ(entity.getTotalPropertySize(), 24u);
}

} // namespace
} // namespace graph
