/*
 * Drives the compactor step by step on a real file and checks through the data manager that the
 * surviving entities and their references are intact. A typical test adds nodes, deletes some,
 * starts a pass, calls one compaction step and then finishPass before it reads anything back. Node
 * segments hold 512 slots, and ids follow the slots, so packing and merging give nodes new ids.
 * The tests therefore recognise a node by the number stored in its label field, and take segment
 * offsets and expected ids from the ids noted at creation.
 */
#include "storage/compaction/segment_compactor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../graph_storage_fixture.hpp"
#include "core/blob.hpp"
#include "core/index.hpp"
#include "core/property_storage_type.hpp"
#include "storage/compaction/entity_reference_updater.hpp"
#include "storage/file/integrity_checker.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/segment_index_manager.hpp"
#include "storage/file/segment_tracker.hpp"

namespace graph::storage::test {
namespace {

namespace L = DatabaseFileLayout;

// A compactor over an open file storage, as the flush's pass builds it.
class SegmentCompactorTest : public GraphStorageTest {
protected:
    void SetUp() override { makeCompactor(); }

    // The compactor works on the parts of the storage that is open now, so it has to be built
    // again whenever that storage is replaced. Without the updater, beginPass opens no kind at
    // all.
    void makeCompactor() {
        compactor = std::make_shared<SegmentCompactor>(storage->getStorageIO(), storage->getSegmentTracker(),
                                                       storage->getSegmentAllocator(),
                                                       storage->getFileHeaderManager());
        compactor->setEntityReferenceUpdater(std::make_shared<EntityReferenceUpdater>(dm));
        compactor->setDatabasePath(path);
    }

    // The storage is closed and destroyed before its files are removed. The log has to go as well,
    // or the one written by an earlier case would block the next case's pass.
    void startFresh() {
        dm.reset();
        storage->close();
        storage.reset();
        std::filesystem::remove(path);
        std::filesystem::remove(path + "-wal");
        open(OpenMode::CREATE_NEW);
        makeCompactor();
    }

    // What the flush does once a pass has run: save the rewrites, refresh.
    void finishPass() {
        // The pass moves records underneath the data manager, so cached pages and the segment
        // index may still describe the old places. Both are renewed before the save, and the cache
        // is emptied again after it.
        dm->clearCache();
        dm->getSegmentIndexManager()->buildSegmentIndexes();
        storage->save();
        dm->clearCache();
    }

    // Nodes whose label field carries their number, so they can be found
    // again under new ids.
    std::vector<int64_t> addMarkedNodes(int count) {
        // Saved at once, because the compactor looks at segments in the file and not at pending
        // changes.
        std::vector<int64_t> ids;
        for (int i = 0; i < count; ++i) ids.push_back(addNode(kMark + i).getId());
        storage->save();
        return ids;
    }
    void deleteNodes(const std::vector<int64_t>& ids) {
        for (int64_t id : ids) {
            Node n = dm->getNode(id);
            dm->deleteNode(n);
        }
        // Only after the save do the segment headers count these slots as inactive.
        storage->save();
    }
    // Returns a copy, so a header fetched before a step still shows the old state after it.
    SegmentHeader header(uint64_t offset) { return storage->getSegmentTracker()->getSegmentHeader(offset); }
    uint64_t segmentOf(int64_t nodeId) {
        return storage->getSegmentTracker()->getSegmentOffsetForEntityId(EntityType::Node, nodeId);
    }
    // The marks of the live nodes with ids in [first, last].
    std::vector<int64_t> marks(int64_t first, int64_t last) {
        // Gives the marks in the order of the range read, which after a save is id order; several
        // tests compare the exact sequence. A node without a label would throw here.
        std::vector<int64_t> out;
        for (const Node& n : dm->getNodesInRange(first, last, UINT64_MAX)) out.push_back(n.getLabelIds().at(0));
        return out;
    }

    static constexpr int64_t kMark = 1000000;
    std::shared_ptr<SegmentCompactor> compactor;
};

TEST_F(SegmentCompactorTest, PackingRenumbersAndRewritesEdgesAndEveryBlobOfAPropertyChain) {
    const auto ids = addMarkedNodes(10);
    // Node 8 keeps a map long enough for a chain of several blobs, node 9 a
    // property record; an edge 8 -> 9 must follow both moves.
    std::string noise(1500, ' ');
    uint32_t x = 12345;
    // The unsigned arithmetic wraps by design, and the characters run from '!' (33) to 'z' (122).
    for (char& c : noise) c = static_cast<char>('!' + (x = x * 1103515245 + 12345) % 90);  // hardly compressible
    const PropertyMap chained{{"text", PropertyValue(noise)}};
    const PropertyMap small{{"n", PropertyValue(int64_t{9})}};
    dm->addNodeProperties(ids[8], chained);
    dm->addNodeProperties(ids[9], small);
    const Edge edge = addEdge(ids[8], ids[9]);
    storage->save();
    // Guards the set-up: if the map were stored in another way, the chain walk below would prove
    // nothing.
    ASSERT_EQ(dm->getNode(ids[8]).getPropertyStorageType(), PropertyStorageType::BLOB);
    // Seven of ten used slots are freed, well above the packing limit, and nodes 7, 8 and 9
    // remain.
    deleteNodes({ids[0], ids[1], ids[2], ids[3], ids[4], ids[5], ids[6]});

    ASSERT_EQ(compactor->beginPass(), 4);
    EXPECT_TRUE(compactor->compactSegmentImpl<EntityType::Node>(segmentOf(ids[9])));
    finishPass();

    const SegmentHeader h = header(segmentOf(ids[0]));
    EXPECT_EQ(h.usedSlots, 3u);
    EXPECT_EQ(h.inactiveCount, 0u);
    // Three live slots at the front are the three lowest bits, binary 111.
    EXPECT_EQ(h.activityBitmap[0], 0x07);
    EXPECT_EQ(marks(ids[0], ids[9]), (std::vector<int64_t>{kMark + 7, kMark + 8, kMark + 9}));

    // The survivors close up in order: 7 goes to the first slot, 8 to the second and 9 to the
    // third, and each takes the id that belongs to its slot.
    const int64_t moved8 = ids[1], moved9 = ids[2];
    EXPECT_EQ(dm->getNodeProperties(moved8), chained);
    EXPECT_EQ(dm->getNodeProperties(moved9), small);
    int blobs = 0;
    // Follows the chain to its end, as each blob stores its owner and rewriting only the first
    // would leave the rest behind.
    for (int64_t b = dm->getNode(moved8).getPropertyEntityId(); b != 0; b = dm->getBlob(b).getNextBlobId(), ++blobs) {
        EXPECT_EQ(dm->getBlob(b).getEntityId(), moved8) << "blob " << b << " still names the old owner";
    }
    EXPECT_GT(blobs, 1);
    const Edge e = dm->getEdge(edge.getId());
    EXPECT_EQ(e.getSourceNodeId(), moved8);
    EXPECT_EQ(e.getTargetNodeId(), moved9);
    EXPECT_EQ(out(moved8), std::vector<int64_t>{edge.getId()});
    EXPECT_EQ(in(moved9), std::vector<int64_t>{edge.getId()});
}

TEST_F(SegmentCompactorTest, PackingLimitIsAboveThirtyPercentFree) {
    const auto ids = addMarkedNodes(512);
    // 153 of 512 free is 0.2988: left alone; 154 is 0.3008: packed.
    std::vector<int64_t> gone;
    // Frees the even positions 0 to 304; position 306, the next even one, is deleted further down
    // to cross the limit.
    for (int i = 0; i < 153; ++i) gone.push_back(ids[2 * i]);
    deleteNodes(gone);
    compactor->beginPass();
    const uint64_t seg = segmentOf(ids[1]);
    // True is returned here too, although nothing is packed, so only the number of used slots
    // tells the two outcomes apart.
    EXPECT_TRUE(compactor->compactSegmentImpl<EntityType::Node>(seg));
    EXPECT_EQ(header(seg).usedSlots, 512u);
    deleteNodes({ids[306]});
    EXPECT_TRUE(compactor->compactSegmentImpl<EntityType::Node>(seg));
    finishPass();
    EXPECT_EQ(header(seg).usedSlots, 358u);
    EXPECT_EQ(marks(ids[0], ids[511]).size(), 358u);
}

TEST_F(SegmentCompactorTest, MergeIntoATargetWithHolesPacksItFirstAndNeverPassesTheLastSlot) {
    const auto ids = addMarkedNodes(1024);
    const uint64_t target = segmentOf(ids[0]), source = segmentOf(ids[600]);
    ASSERT_NE(target, source);
    // Target: 212 live spread over all 512 used slots; source: 250 live.
    // The live counts fit (462), the space above the target's used slots
    // (none) does not.
    std::vector<int64_t> gone;
    std::vector<int64_t> expected;
    // Three of every five go until 300 are gone, which happens at position 497. That leaves 200
    // live below position 500 and the last 12, which makes 212.
    for (int i = 0; i < 512; ++i) (i % 5 < 3 && gone.size() < 300 ? gone : expected).push_back(ids[i]);
    for (int i = 512; i < 1024; ++i) (i < 512 + 262 ? gone : expected).push_back(ids[i]);
    deleteNodes(gone);
    ASSERT_EQ(header(target).usedSlots - header(target).inactiveCount, 212u);

    compactor->beginPass();
    EXPECT_TRUE(compactor->mergeIntoSegment(target, source, 0));
    finishPass();

    // 212 + 250 = 462 fits into 512 slots once the holes are closed. The emptied source must be on
    // the free list.
    EXPECT_EQ(header(target).usedSlots, 462u);
    EXPECT_EQ(header(target).inactiveCount, 0u);
    EXPECT_EQ(storage->getSegmentTracker()->getFreeSegments(), std::vector<uint64_t>{source});
    std::vector<int64_t> want;
    // Works because the ids were handed out consecutively: the distance from the first id is the
    // number in the mark. The target's nodes come first, then the source's, each in their old
    // order.
    for (int64_t id : expected) want.push_back(kMark + id - ids[0]);
    EXPECT_EQ(marks(ids[0], ids[1023]), want);
}

TEST_F(SegmentCompactorTest, MergeThatCannotFitIsRefusedUnchanged) {
    const auto ids = addMarkedNodes(1024);
    const uint64_t target = segmentOf(ids[0]), source = segmentOf(ids[600]);
    std::vector<int64_t> gone;
    for (int i = 0; i < 212; ++i) gone.push_back(ids[i]);        // target keeps 300
    for (int i = 512; i < 512 + 262; ++i) gone.push_back(ids[i]);  // source keeps 250
    deleteNodes(gone);
    compactor->beginPass();
    // 300 + 250 = 550 live nodes exceed the 512 slots. The refusal must come before anything is
    // written, so no finishPass is needed before reading.
    EXPECT_FALSE(compactor->mergeIntoSegment(target, source, 0));
    EXPECT_EQ(header(target).usedSlots, 512u);
    EXPECT_EQ(header(source).usedSlots, 512u);
    EXPECT_EQ(marks(ids[0], ids[1023]).size(), 550u);
}

// Moves whose references cannot all be rewritten are not made.
TEST_F(SegmentCompactorTest, IdsStayWhereOtherDataNamesThem) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        int kindsOpen;
        bool nodesMove;
    };
    const std::vector<Case> cases{
        {"nothing else", [] {}, 4, true},
        {"an index page of a label index",
         [this] {
             Index page(0, Index::NodeType::LEAF, static_cast<uint32_t>(IndexTreeTag::NODE_LABEL));
             dm->addIndexEntity(page);
             storage->save();
         },
         2, false},
        {"a write-ahead log with records",
         [this] { std::ofstream(path + "-wal") << std::string(64, 'x'); }, 0, false},
        {"no reference updater", [this] { compactor->setEntityReferenceUpdater(nullptr); }, 0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startFresh();
        const auto ids = addMarkedNodes(10);
        deleteNodes({ids[0], ids[1], ids[2], ids[3], ids[4], ids[5]});
        // Must come before beginPass, which decides for the pass which kinds may move.
        c.arrange();
        EXPECT_EQ(compactor->beginPass(), c.kindsOpen);
        const bool packed = compactor->compactSegmentImpl<EntityType::Node>(segmentOf(ids[9]));
        EXPECT_EQ(packed, c.nodesMove);
        finishPass();
        const std::vector<int64_t> want{kMark + 6, kMark + 7, kMark + 8, kMark + 9};
        EXPECT_EQ(marks(ids[0], ids[9]), want);
        // The marks are the same whether or not the nodes moved. The first id was deleted, so it
        // is occupied again only if the survivors were packed to the front.
        EXPECT_EQ(dm->getNode(ids[0]).getId() != 0, c.nodesMove);
    }
}

TEST_F(SegmentCompactorTest, BlobsOfTokenNamesNeverMove) {
    const int64_t token = dm->getOrCreateTokenId("Person");
    // Fill the token's blob segment with chains that then go, so that it is
    // worth packing.
    std::vector<int64_t> nodes;
    for (int i = 0; i < 40; ++i) {
        nodes.push_back(addNode().getId());
        dm->addNodeProperties(nodes.back(), {{"t", PropertyValue(std::string(600, 'a' + i % 26))}});
    }
    storage->save();
    deleteNodes(nodes);
    // A token is the id of the blob that holds its name, so moving that blob would change the
    // token itself.
    const uint64_t blobs = storage->getSegmentTracker()->getSegmentOffsetForEntityId(EntityType::Blob, token);
    compactor->beginPass();
    EXPECT_FALSE(compactor->compactSegmentImpl<EntityType::Blob>(blobs));
    finishPass();
    EXPECT_EQ(dm->resolveTokenName(token), "Person");
    EXPECT_EQ(dm->getBlob(token).getId(), token);
}

TEST_F(SegmentCompactorTest, RelocationMovesTheLastSegmentToTheFreeFrontAndKeepsIds) {
    const auto ids = addMarkedNodes(5 * 512);
    std::vector<int64_t> gone(ids.begin(), ids.begin() + 512);  // the first node segment empties
    deleteNodes(gone);
    const uint64_t head = segmentOf(ids[0]);
    compactor->beginPass();
    // Puts the emptied first segment on the free list, where the relocation finds its destination.
    compactor->processAllEmptySegments();
    ASSERT_EQ(storage->getSegmentTracker()->getFreeSegments(), std::vector<uint64_t>{head});
    // The last segment starts one segment size before the end of the file. Its header is read now,
    // because the move gives that place up.
    const uint64_t last = compactor->calculateCurrentFileSize() - L::SEGMENT_SIZE;
    const SegmentHeader before = header(last);
    EXPECT_TRUE(compactor->relocateSegmentsFromEnd());
    finishPass();

    // The segment keeps its kind and ids at its new place; its old place is
    // the free end of the file.
    const SegmentHeader after = header(head);
    EXPECT_EQ(after.dataType, before.dataType);
    EXPECT_EQ(after.startId, before.startId);
    EXPECT_EQ(after.usedSlots, before.usedSlots);
    EXPECT_EQ(storage->getSegmentTracker()->getFreeSegments(), std::vector<uint64_t>{last});
    EXPECT_EQ(marks(ids[0], ids.back()).size(), 4u * 512);
    // Shows that the links between segments were corrected in the file and not only in memory. The
    // compactor still belongs to the storage from before, so only the data manager is used from
    // here on.
    reopen();
    EXPECT_EQ(marks(ids[0], ids.back()).size(), 4u * 512);
    EXPECT_EQ(dm->getNode(ids.back()).getLabelIds().at(0), kMark + 5 * 512 - 1);
    EXPECT_EQ(dm->resolveTokenName(dm->getOrCreateTokenId("Person")), "Person");
    EXPECT_TRUE(storage->verifyIntegrity().allValid);
}

}  // namespace
}  // namespace graph::storage::test
