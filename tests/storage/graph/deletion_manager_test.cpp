#include "storage/graph/deletion_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/binary_io.hpp"
#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph_storage_fixture.hpp"

namespace graph::storage::test {
namespace {

using Ids = std::vector<int64_t>;

class Deletion : public GraphStorageTest {
protected:
    DeletionManager& deletion() { return *dm->getDeletionManager(); }

    // A property record owned by the node, linked from it.
    int64_t attachPropertyRecord(Node& node) {
        Property record(0, node.getId(), 0);
        record.setProperties({{"name", PropertyValue("x")}});
        dm->addPropertyEntity(record);
        node = dm->getNode(node.getId());
        node.setPropertyEntityId(record.getId(), PropertyStorageType::PROPERTY_ENTITY);
        dm->updateNode(node);
        return record.getId();
    }
};

// The other nodes' chains stay whole when a node goes with its edges: each
// edge is unlinked from both chains before it is deleted, wherever it sits.
TEST_F(Deletion, DeletingANodeRemovesItsEdgesAndKeepsEveryOtherChainWhole) {
    const int64_t a = addNode().getId();
    const int64_t b = addNode().getId();
    const int64_t c = addNode().getId();
    std::vector<Edge> kept;
    std::vector<Edge> gone;
    // a's edges sit in the middle of b's and c's chains.
    kept.push_back(addEdge(b, c));
    gone.push_back(addEdge(a, b));
    kept.push_back(addEdge(c, b));
    gone.push_back(addEdge(a, a));
    gone.push_back(addEdge(c, a));
    kept.push_back(addEdge(b, b));
    gone.push_back(addEdge(b, a));
    kept.push_back(addEdge(b, c));
    gone.push_back(addEdge(a, c));
    const Ids bOut = out(b), bIn = in(b), cOut = out(c), cIn = in(c);

    Node node = dm->getNode(a);
    dm->deleteNode(node);

    EXPECT_EQ(dm->getNode(a).getId(), 0);
    for (const Edge& e : gone) EXPECT_EQ(dm->getEdge(e.getId()).getId(), 0) << e.getId();
    const auto without = [&](Ids ids) {
        for (const Edge& e : gone) std::erase(ids, e.getId());
        return ids;
    };
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "pending" : "after reopen");
        EXPECT_EQ(out(b), without(bOut));
        EXPECT_EQ(in(b), without(bIn));
        EXPECT_EQ(out(c), without(cOut));
        EXPECT_EQ(in(c), without(cIn));
        expectChainsLinkedBack(b);
        expectChainsLinkedBack(c);
        for (const Edge& e : kept) EXPECT_EQ(dm->getEdge(e.getId()).getTypeId(), e.getTypeId());
        reopen();
    }
    // The freed edge ids are handed out again without breaking a chain.
    const Edge reused = addEdge(b, c);
    EXPECT_NE(std::find_if(gone.begin(), gone.end(), [&](const Edge& e) { return e.getId() == reused.getId(); }),
              gone.end());
    EXPECT_EQ(out(b).front(), reused.getId());
    expectChainsLinkedBack(b);
    expectChainsLinkedBack(c);
}

TEST_F(Deletion, ANodeTakesItsPropertyRecordAlong) {
    Node node = addNode();
    const int64_t record = attachPropertyRecord(node);
    Node other = addNode();
    const int64_t otherRecord = attachPropertyRecord(other);
    dm->deleteNode(node);
    EXPECT_EQ(dm->getProperty(record).getId(), 0);
    EXPECT_EQ(dm->getProperty(otherRecord).getId(), otherRecord);
}

// A property record that cannot be read fails the deletion instead of
// reporting the node deleted with its storage left behind.
TEST_F(Deletion, AnUnreadablePropertyRecordFailsTheNodeDeletion) {
    Node node = addNode();
    const int64_t record = attachPropertyRecord(node);
    storage->save();

    // Damage the record's map in the file: one entry whose key runs past
    // the slot.
    const uint64_t segment = dm->findSegmentForEntityId<Property>(record);
    ASSERT_NE(segment, 0u);
    const SegmentHeader header = dm->getSegmentTracker()->getSegmentHeader(segment);
    const uint64_t slot = segment + DatabaseFileLayout::SEGMENT_HEADER_SIZE +
                          DatabaseFileLayout::SLOT_SIZE * static_cast<uint64_t>(record - header.startId);
    {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        char damage[8];
        utils::storeLE<uint32_t>(damage, 1);
        utils::storeLE<uint32_t>(damage + 4, 100000);
        file.seekp(static_cast<std::streamoff>(slot + 21));
        file.write(damage, sizeof damage);
    }
    dm->clearCache();

    Node current = dm->getNode(node.getId());
    EXPECT_THROW(dm->deleteNode(current), std::runtime_error);
    EXPECT_TRUE(dm->getNode(node.getId()).isActive());
    EXPECT_FALSE(dm->getDirtyInfo<Node>(node.getId()).has_value());
}

TEST_F(Deletion, PropertyStorageIsLeftAloneWithoutAUsableLink) {
    Node owner = addNode();
    const int64_t record = attachPropertyRecord(owner);
    struct Case {
        const char* name;
        int64_t id;
        PropertyStorageType type;
    };
    const Case cases[] = {
        {"property entity with id 0", 0, PropertyStorageType::PROPERTY_ENTITY},
        {"unknown storage type", record, static_cast<PropertyStorageType>(3)},
        {"no storage", record, PropertyStorageType::NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node node = addNode();
        node.setPropertyEntityId(c.id, c.type);
        dm->updateNode(node);
        dm->deleteNode(node);
        EXPECT_EQ(dm->getProperty(record).getId(), record);
        deletion().deletePropertyEntity(c.id, c.type);
        EXPECT_EQ(dm->getProperty(record).getId(), record);
    }
    // A record already gone is not retired a second time.
    dm->deleteNode(owner);
    storage->save();
    deletion().deletePropertyEntity(record, PropertyStorageType::PROPERTY_ENTITY);
    EXPECT_FALSE(dm->getDirtyInfo<Property>(record).has_value());
}

TEST_F(Deletion, ActivityQueriesFollowTheSegmentBitmap) {
    const int64_t saved = addNode().getId();
    const int64_t edge = addEdge(saved, saved).getId();
    storage->save();
    const int64_t unsaved = addNode().getId();
    EXPECT_TRUE(deletion().isNodeActive(saved));
    EXPECT_TRUE(deletion().isEdgeActive(edge));
    EXPECT_FALSE(deletion().isNodeActive(unsaved));  // pending additions are not seen
    EXPECT_FALSE(deletion().isNodeActive(100000));   // no segment holds it
    Node node = dm->getNode(saved);
    dm->deleteNode(node);
    EXPECT_FALSE(deletion().isNodeActive(saved));
    EXPECT_FALSE(deletion().isEdgeActive(edge));
}

TEST_F(Deletion, FragmentationIsTheReclaimableShareOfEachSegment) {
    EXPECT_TRUE(deletion().analyzeSegmentFragmentation(static_cast<uint32_t>(EntityType::Edge)).empty());
    std::vector<Node> nodes(4, Node(0, 0));
    dm->addNodes(nodes);
    storage->save();
    auto ratios = deletion().analyzeSegmentFragmentation(static_cast<uint32_t>(EntityType::Node));
    ASSERT_EQ(ratios.size(), 1u);
    EXPECT_DOUBLE_EQ(ratios.begin()->second, 508.0 / 512.0);
    // Every used slot inactive: the whole segment is reclaimable.
    for (Node& node : nodes) dm->deleteNode(node);
    ratios = deletion().analyzeSegmentFragmentation(static_cast<uint32_t>(EntityType::Node));
    EXPECT_DOUBLE_EQ(ratios.begin()->second, 1.0);
}

// A node added and deleted before any save never reaches the file; its id
// comes back.
TEST_F(Deletion, ANeverSavedNodeIsDroppedAndItsIdFreed) {
    Node node = addNode();
    dm->deleteNode(node);
    EXPECT_FALSE(dm->getDirtyInfo<Node>(node.getId()).has_value());
    EXPECT_EQ(addNode().getId(), node.getId());
}

}  // namespace
}  // namespace graph::storage::test
