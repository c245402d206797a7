// The chain walks and label tests that read a few fields of a record where
// the page cache holds it see what the whole records show: saved, pending,
// deleted and snapshot states alike.

#include <gtest/gtest.h>

#include <algorithm>
#include "support/file_bytes.hpp"
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/file/fixed_size_serializer.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file/segment_index_manager.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph_storage_fixture.hpp"
#include "storage/pager/flush_snapshot.hpp"
#include "storage/pager/persistence_manager.hpp"

namespace graph::storage::test {
namespace {

namespace L = DatabaseFileLayout;

class EdgeLinksTest : public GraphStorageTest {
protected:
    // Every node's walks in each direction and label tests, against the
    // records findEdgesByNode and getNode give.
    void expectSameAsRecords(const std::vector<int64_t>& nodes) {
        for (int pass = 0; pass < 2; ++pass) {  // the second in place
            for (const int64_t n : nodes) {
                for (const std::string direction : {"out", "in", "both"}) {
                    SCOPED_TRACE("node " + std::to_string(n) + " " + direction);
                    std::vector<Edge> edges;
                    dm->findEdgesByNode(n, direction, edges);
                    std::vector<DataManager::EdgeLinks> links;
                    dm->findEdgeLinksByNode(n, direction, links);
                    ASSERT_EQ(links.size(), edges.size());
                    for (size_t i = 0; i < edges.size(); ++i) {
                        EXPECT_EQ(links[i].id, edges[i].getId());
                        EXPECT_EQ(links[i].sourceNodeId, edges[i].getSourceNodeId());
                        EXPECT_EQ(links[i].targetNodeId, edges[i].getTargetNodeId());
                        EXPECT_EQ(links[i].typeId, edges[i].getTypeId());
                        EXPECT_EQ(links[i].nextOutEdgeId, edges[i].getNextOutEdgeId());
                        EXPECT_EQ(links[i].nextInEdgeId, edges[i].getNextInEdgeId());
                        EXPECT_TRUE(links[i].active);
                    }
                }
                const Node node = dm->getNode(n);
                EXPECT_EQ(dm->getNodeChainHeads(n),
                          std::make_pair(node.getFirstOutEdgeId(), node.getFirstInEdgeId()));
                for (const std::vector<int64_t>& labels :
                     {std::vector<int64_t>{}, {1}, {2}, {1, 2}, {3}}) {
                    bool carries = node.isActive();
                    for (int64_t l : labels) carries = carries && node.hasLabelId(l);
                    EXPECT_EQ(dm->nodeHasLabels(n, labels), carries) << "node " << n;
                }
            }
        }
    }
};

TEST_F(EdgeLinksTest, WalksAndLabelTestsSeeWhatTheRecordsShow) {
    std::vector<int64_t> nodes;
    for (int i = 0; i < 6; ++i) {
        Node node(0, i % 2 == 0 ? 1 : 2);
        if (i % 3 == 0) node.addLabelId(2);
        dm->addNode(node);
        nodes.push_back(node.getId());
    }
    nodes.push_back(12345);  // no such node
    std::vector<Edge> edges;
    for (size_t i = 0; i < nodes.size() - 1; ++i)
        for (size_t j = 0; j < nodes.size() - 1; ++j)
            if ((i + j) % 2 == 0) edges.push_back(addEdge(nodes[i], nodes[j], int64_t(1 + (i + j) % 3)));

    expectSameAsRecords(nodes);  // pending
    save();
    expectSameAsRecords(nodes);  // stored, then cached

    // Deletions and relabelling pending over the stored records.
    dm->deleteEdge(edges[3]);
    dm->deleteEdge(edges[7]);
    Node relabelled = dm->getNode(nodes[1]);
    relabelled.addLabelId(1);
    dm->updateNode(relabelled);
    Node gone = dm->getNode(nodes[4]);
    dm->deleteNode(gone);
    expectSameAsRecords(nodes);
    save();
    expectSameAsRecords(nodes);
}

TEST_F(EdgeLinksTest, ASnapshotHidesLaterChangesFromTheWalks) {
    const int64_t a = addNode(1).getId();
    const int64_t b = addNode(1).getId();
    addEdge(a, b, 1);
    save();
    const std::shared_ptr<CommittedSnapshot> snapshot = dm->getPersistenceManager()->captureCommittedSnapshot();
    addEdge(a, b, 2);  // after the snapshot
    Node relabelled = dm->getNode(b);
    relabelled.addLabelId(2);
    dm->updateNode(relabelled);

    DataManager::currentSnapshot_ = snapshot.get();
    std::vector<DataManager::EdgeLinks> links;
    dm->findEdgeLinksByNode(a, "out", links);
    const bool labelled = dm->nodeHasLabels(b, {2});
    DataManager::currentSnapshot_ = nullptr;
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].typeId, 1);
    EXPECT_FALSE(labelled);

    dm->findEdgeLinksByNode(a, "out", links);
    EXPECT_EQ(links.size(), 2u);
    EXPECT_TRUE(dm->nodeHasLabels(b, {2}));
}

// A snapshot taken over a deletion not yet saved, then edges added and
// deleted after it, at a node with a loop and edges of two types: in every
// direction the walks under the snapshot give what its records give, and
// what the snapshot held.
TEST_F(EdgeLinksTest, WalksUnderASnapshotSeeItsOwnDeletionsAndNotLaterChanges) {
    const int64_t a = addNode(1).getId();
    const int64_t b = addNode(2).getId();
    const Edge loop = addEdge(a, a, 1);
    const Edge out = addEdge(a, b, 2);
    const Edge gone = addEdge(b, a, 1);
    const Edge laterGone = addEdge(b, a, 2);
    save();
    Edge stored = dm->getEdge(gone.getId());
    dm->deleteEdge(stored);  // pending when the snapshot is taken
    const std::shared_ptr<CommittedSnapshot> snapshot = dm->getPersistenceManager()->captureCommittedSnapshot();
    addEdge(a, b, 1);
    addEdge(a, a, 2);
    for (const int64_t id : {laterGone.getId(), loop.getId()}) {
        stored = dm->getEdge(id);
        dm->deleteEdge(stored);
    }

    struct Case {
        const char* direction;
        std::vector<int64_t> edges;  // a's, newest first
    };
    const Case cases[] = {
        {"out", {out.getId(), loop.getId()}},
        {"in", {laterGone.getId(), loop.getId()}},
        {"both", {out.getId(), loop.getId(), laterGone.getId(), loop.getId()}},
    };
    DataManager::currentSnapshot_ = snapshot.get();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.direction);
        std::vector<Edge> records;
        dm->findEdgesByNode(a, c.direction, records);
        std::vector<DataManager::EdgeLinks> links;
        dm->findEdgeLinksByNode(a, c.direction, links);
        std::vector<int64_t> ids;
        for (const DataManager::EdgeLinks& link : links) ids.push_back(link.id);
        std::vector<int64_t> recordIds;
        for (const Edge& edge : records) recordIds.push_back(edge.getId());
        EXPECT_EQ(ids, c.edges);
        EXPECT_EQ(recordIds, c.edges);
    }
    DataManager::currentSnapshot_ = nullptr;
}

// A chain of edges made one after another lies in one segment, which the
// walk reads its later edges from: damage there is refused as a read of
// the edge alone refuses it, on the first read since the open (the
// segment's checksum) and in a segment checked before (a slot holding
// another record).
TEST_F(EdgeLinksTest, WalksThroughOneSegmentRefuseItsDamage) {
    precheckThreads = 0;  // only a check still to come finds the damage
    const int64_t a = addNode(1).getId();
    const int64_t b = addNode(1).getId();
    std::vector<int64_t> chain;  // a's outgoing chain, newest first
    for (int i = 0; i < 8; ++i) chain.insert(chain.begin(), addEdge(a, b, 1).getId());
    save();
    const int64_t damagedId = chain[3];  // read from the segment the walk holds
    struct Case {
        const char* name;
        bool checkedFirst;
        const char* message;
    };
    const Case cases[] = {
        {"first read since the open", false, "checksum"},
        {"page of a checked segment", true, "holds the record of id"},
    };
    const std::vector<uint8_t> otherImage =
        utils::FixedSizeSerializer::serializeToBuffer(Edge(chain[0], a, b, 1), L::SLOT_SIZE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reopen();
        std::vector<DataManager::EdgeLinks> links;
        if (c.checkedFirst) {
            dm->findEdgeLinksByNode(a, "out", links);
            ASSERT_EQ(links.size(), chain.size());
            dm->clearCache();
        }
        SegmentTracker& segments = *storage->getSegmentTracker();
        const uint64_t segment = segments.getSegmentOffsetForEdgeId(damagedId);
        const int64_t startId = segments.getSegmentHeader(segment).startId;
        ASSERT_EQ(segments.getSegmentOffsetForEdgeId(chain.back()), segment);
        const uint64_t slotAt =
            segment + L::SEGMENT_HEADER_SIZE + static_cast<uint64_t>(damagedId - startId) * L::SLOT_SIZE;
        // Behind the storage's back: another edge's record in the slot.
        const std::vector<char> saved = graph::test::readFileBytes(path, slotAt, L::SLOT_SIZE);
        ASSERT_EQ(saved.size(), L::SLOT_SIZE);
        ASSERT_TRUE(graph::test::writeFileBytes(path, slotAt, otherImage.data(), otherImage.size()));
        try {
            dm->findEdgeLinksByNode(a, "out", links);
            ADD_FAILURE() << "walked " << links.size() << " edges without an error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        ASSERT_TRUE(graph::test::writeFileBytes(path, slotAt, saved.data(), saved.size()));
    }
}

// One node's edges a segment's slots or more apart: each edge of a walk
// lies in another segment than the one before, which the walk places once
// for its prefetch and its read. Stored, after a compaction that moves and
// renumbers what is left, and after a reopen, the walks give what the
// records give.
TEST_F(EdgeLinksTest, ChainsSpreadOverSegmentsWalkAsTheirRecords) {
    constexpr int kNodes = 600;  // more than a segment's slots
    std::vector<int64_t> nodes;
    for (int i = 0; i < kNodes; ++i) nodes.push_back(addNode(1 + i % 2).getId());
    std::vector<Edge> edges;
    for (int round = 0; round < 4; ++round)
        for (int i = 0; i < kNodes; ++i)
            edges.emplace_back(0, nodes[i], nodes[(i * 7 + round) % kNodes], 1 + round % 2);
    dm->addEdges(edges);
    save();
    SegmentIndexManager& index = *dm->getSegmentIndexManager();
    const auto edgeSegments = [&] { return index.getSegmentIndexForType(static_cast<uint32_t>(EntityType::Edge)); };
    ASSERT_GE(edgeSegments().size(), 4u);
    std::vector<int64_t> sample;
    for (int i = 0; i < kNodes; i += 37) sample.push_back(nodes[i]);
    {
        SCOPED_TRACE("stored");
        expectSameAsRecords(sample);
    }

    // Nine edges in ten go, from every segment, so that the pass moves them.
    for (size_t i = 0; i < edges.size(); ++i) {
        if (i % 10 == 0) continue;
        Edge stored = dm->getEdge(edges[i].getId());
        dm->deleteEdge(stored);
    }
    const auto before = edgeSegments();
    storage->setCompactionEnabled(true);
    storage->flush();
    const auto after = edgeSegments();
    ASSERT_FALSE(after.size() == before.size() &&
                 std::equal(after.begin(), after.end(), before.begin(), [](const auto& x, const auto& y) {
                     return x.startId == y.startId && x.endId == y.endId && x.segmentOffset == y.segmentOffset;
                 }))
        << "the compaction moved no edge segment";
    std::vector<int64_t> live;
    const int64_t maxNode = allocator(EntityType::Node).getCurrentMaxId();
    for (int64_t id = 1; id <= maxNode; ++id)
        if (dm->getNode(id).isActive()) live.push_back(id);
    ASSERT_EQ(live.size(), static_cast<size_t>(kNodes));
    size_t walked = 0;
    for (const int64_t n : live) {
        std::vector<DataManager::EdgeLinks> links;
        dm->findEdgeLinksByNode(n, "out", links);
        walked += links.size();
    }
    EXPECT_EQ(walked, (edges.size() + 9) / 10);
    {
        SCOPED_TRACE("after the compaction");
        expectSameAsRecords(live);
    }
    reopen();
    {
        SCOPED_TRACE("after a reopen");
        expectSameAsRecords(live);
    }
}

// A damaged segment that a walk reaches from an edge in another segment is
// refused as a read of the edge alone refuses it.
TEST_F(EdgeLinksTest, WalksAcrossSegmentsRefuseTheDamageOfTheNext) {
    precheckThreads = 0;  // only a check still to come finds the damage
    const int64_t a = addNode(1).getId();
    const int64_t b = addNode(1).getId();
    const int64_t filler = addNode(1).getId();
    std::vector<int64_t> chain;  // a's outgoing chain, newest first
    for (int i = 0; i < 3; ++i) {
        chain.insert(chain.begin(), addEdge(a, b, 1).getId());
        std::vector<Edge> between(L::SLOTS_PER_SEGMENT, Edge(0, filler, filler, 2));
        dm->addEdges(between);
    }
    save();
    SegmentTracker& segments = *storage->getSegmentTracker();
    const int64_t damagedId = chain[1];
    const uint64_t segment = segments.getSegmentOffsetForEdgeId(damagedId);
    ASSERT_NE(segments.getSegmentOffsetForEdgeId(chain[0]), segment);
    const int64_t startId = segments.getSegmentHeader(segment).startId;
    reopen();
    {
        // A neighbour's slot of the next edge, behind the storage's back.
        const uint64_t slotAt =
            segment + L::SEGMENT_HEADER_SIZE + static_cast<uint64_t>(damagedId + 1 - startId) * L::SLOT_SIZE;
        ASSERT_TRUE(graph::test::writeFileBytes(path, slotAt + 8, "\x5a", 1));
    }
    std::vector<DataManager::EdgeLinks> links;
    try {
        dm->findEdgeLinksByNode(a, "out", links);
        ADD_FAILURE() << "walked " << links.size() << " edges without an error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("checksum"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace graph::storage::test
