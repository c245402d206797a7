/*
 * Tests the data manager against a real file: reads by id and by range, changes not yet saved, the
 * page cache and the hooks around a save. The fixture wires up the storage parts itself, so a test
 * can choose the cache size and whether the segment indexes are filled. Entities added through the
 * managers stay pending in memory until save() writes them, and reads look at the pending changes
 * before the cached page or the file. reopen() drops all of that state, so that what follows can
 * only come from the file. The expected numbers rest on segments of 512 slots and on ids that
 * start at 1 for each kind.
 */
#include "storage/data_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/state.hpp"
#include "index/index.hpp"
#include "segment_file_fixture.hpp"
#include "storage/chain_scan.hpp"
#include "storage/entity_managers.hpp"
#include "storage/fixed_size_serializer.hpp"
#include "storage/flush_snapshot.hpp"
#include "storage/id_allocator.hpp"
#include "storage/page_buffer_pool.hpp"
#include "storage/persistence_manager.hpp"
#include "storage/segment_allocator.hpp"
#include "storage/segment_index_manager.hpp"
#include "storage/storage_writer.hpp"

namespace graph::storage::test {
namespace {

// A data manager over a real file, built the way the file storage opens one:
// tracker, six ID allocators seeded from a chain scan, the segment index
// filled from the same scan, then initialize(true). save() is the storage's
// save sequence.
class DataManagerFileTest : public SegmentFileTest {
protected:
    void SetUp() override {
        createFile();
        build();
    }
    // Runs before the base class is torn down, so the parts are gone while the stream and the file
    // access still exist. It also ends the data manager before the compaction flag it points to.
    ~DataManagerFileTest() override { release(); }

    // A cacheCapacity of 0 turns page caching off. With scanChains false the segment indexes stay
    // empty unless indexesBuilt is false too, which makes initialize build them from the chain
    // heads.
    void build(uint64_t cacheCapacity = 16, bool scanChains = true, bool indexesBuilt = true) {
        // Comes first, since the highest ids and the chain heads used below are taken from the
        // file header.
        headerManager->extractFileHeaderInfo();
        tracker = makeTracker();
        // The position in the array is the numeric value of the entity type, and the chain heads
        // follow the same order.
        for (size_t k = 0; k < kEntityTypeCount; ++k) {
            allocators[k] = std::make_shared<IDAllocator>(static_cast<EntityType>(k), tracker,
                                                          headerManager->getCachedMaxIds()[k]);
            allocators[k]->clearPersistedCaches();
        }
        segmentAllocator = std::make_shared<SegmentAllocator>(io, tracker, headerManager);
        dm = std::make_shared<DataManager>(stream, cacheCapacity, header, allocators, tracker, io);
        const uint64_t* h = header.chainHeads;
        dm->getSegmentIndexManager()->initialize(h[0], h[1], h[2], h[3], h[4], h[5], true);
        if (scanChains) {
            StorageBootstrap bootstrap(tracker);
            for (uint32_t k = 0; k < kEntityTypeCount; ++k) {
                // One walk along the chain yields both the highest id for the allocator and the
                // segment list for the index.
                ChainScanResult scan = bootstrap.scanChain(h[k]);
                allocators[k]->initializeFromScan(scan.maxId);
                dm->getSegmentIndexManager()->setSegmentIndex(k, std::move(scan.segments));
            }
        }
        // Needs a data manager owned by a shared pointer, which is why it is created with
        // make_shared above.
        dm->initialize(indexesBuilt);
        dm->setCompactionPendingFlag(&compactionPending);
        writer = std::make_shared<StorageWriter>(io, tracker, segmentAllocator, dm, allocators, header);
    }

    void save() {
        // Without pending changes a save leaves the file untouched.
        if (!dm->hasUnsavedChanges()) return;
        FlushSnapshot snapshot = dm->prepareFlushSnapshot();
        writer->writeSnapshot(snapshot, nullptr);
        // The segment headers must be written out before their checksums are collected, and the
        // combined checksum must be set before the file header goes out.
        tracker->flushDirtySegments();
        headerManager->updateAggregatedCrc(tracker->collectSegmentCrcs());
        headerManager->flushFileHeader();
        // The sync stands before the commit. If an earlier step throws, the commit is not reached
        // and the changes still count as pending.
        io->sync();
        dm->commitFlushSnapshot();
        // Done last, so that a page read again afterwards shows what has just been written.
        dm->invalidateDirtySegments(snapshot);
    }

    // Does not save first: pending changes are lost, and a test that wants to keep them has to
    // call save().
    void reopen(uint64_t cacheCapacity = 16, bool scanChains = true, bool indexesBuilt = true) {
        release();
        openFile();
        build(cacheCapacity, scanChains, indexesBuilt);
    }

    // Lets the parts go in the reverse order of build(), users before what they use.
    void release() {
        writer.reset();
        dm.reset();
        segmentAllocator.reset();
        allocators = {};
        tracker.reset();
    }

    // The manager writes the new id into the local node, so the returned copy carries it. Nothing
    // is in the file until save().
    Node addNode(const std::string& name) {
        Node node;
        node.addProperty("name", PropertyValue(name));
        dm->getNodeManager()->add(node);
        return node;
    }

    std::vector<int64_t> ids(const std::vector<Node>& nodes) {
        std::vector<int64_t> out;
        for (const Node& n : nodes) out.push_back(n.getId());
        return out;
    }

    // Belongs to the current data manager, so the reference must not be kept across a reopen.
    PageBufferPool& cache() { return dm->getPageBufferPool(); }

    std::shared_ptr<SegmentTracker> tracker;
    DataManager::IdAllocators allocators;
    std::shared_ptr<SegmentAllocator> segmentAllocator;
    std::shared_ptr<DataManager> dm;
    std::shared_ptr<StorageWriter> writer;
    std::atomic<bool> compactionPending{false};
};

// Installs a read-only transaction's view on this thread for one scope.
struct SnapshotScope {
    // The destructor resets the pointer to null and not to its former value, so these scopes must
    // not be nested.
    explicit SnapshotScope(const CommittedSnapshot* snapshot) { DataManager::currentSnapshot_ = snapshot; }
    ~SnapshotScope() { DataManager::currentSnapshot_ = nullptr; }
};

// --- Start-up -----------------------------------------------------------------

TEST_F(DataManagerFileTest, InitializeNeedsSharedOwnership) {
    // An object on the stack has no shared owner, so initialize throws before any manager exists.
    // Reads then fail with a logic error and do not touch a null manager.
    DataManager plain(stream, 4, header, allocators, tracker, io);
    EXPECT_THROW(plain.initialize(true), std::bad_weak_ptr);
    EXPECT_EQ(plain.getNodeManager(), nullptr);
    EXPECT_THROW(plain.getNode(1), std::logic_error);
}

TEST_F(DataManagerFileTest, InitializeFalseBuildsTheSegmentIndexesFromTheChainHeads) {
    addNode("a");
    save();

    // true: the caller's (here empty) indexes are kept.
    reopen(16, /*scanChains=*/false, /*indexesBuilt=*/true);
    // Offset 0 means that no segment is known for the id. The node is in the file, but without an
    // index entry it reads as the empty record.
    EXPECT_EQ(dm->findSegmentForEntityId<Node>(1), 0u);
    EXPECT_EQ(dm->getNode(1).getId(), 0);

    reopen(16, /*scanChains=*/false, /*indexesBuilt=*/false);
    EXPECT_EQ(dm->findSegmentForEntityId<Node>(1), kSeg0);
    EXPECT_EQ(dm->getNode(1).getId(), 1);
}

// --- Reads by id --------------------------------------------------------------

TEST_F(DataManagerFileTest, IdsThatHoldNothingGiveTheEmptyRecordOfEveryKind) {
    addNode("stored");
    save();
    // Id 2 falls into the stored node's segment but in a slot never used, and 999 lies beyond it.
    // The two extremes would expose an overflow in the slot arithmetic.
    for (const int64_t id : {int64_t{0}, int64_t{-1}, int64_t{2}, int64_t{999}, INT64_MIN, INT64_MAX}) {
        SCOPED_TRACE(id);
        const Node node = dm->getNode(id);
        EXPECT_EQ(node.getId(), 0);
        EXPECT_FALSE(node.isActive());
        EXPECT_EQ(node.getLabelCount(), 0);
        EXPECT_EQ(dm->getEdge(id).getId(), 0);
        EXPECT_FALSE(dm->getEdge(id).isActive());
        EXPECT_EQ(dm->getProperty(id).getId(), 0);
        EXPECT_FALSE(dm->getProperty(id).isActive());
        EXPECT_EQ(dm->getBlob(id).getId(), 0);
        EXPECT_FALSE(dm->getBlob(id).isActive());
        const Index page = dm->getIndex(id);
        EXPECT_EQ(page.getId(), 0);
        EXPECT_FALSE(page.isActive());
        EXPECT_EQ(page.getNodeType(), Index::NodeType::LEAF);
        EXPECT_EQ(dm->getState(id).getId(), 0);
        EXPECT_FALSE(dm->getState(id).isActive());
        EXPECT_EQ(dm->loadNodeFromDisk(id).getId(), 0);
        EXPECT_FALSE(dm->findAndReadEntity<Node>(id).has_value());
    }
}

TEST_F(DataManagerFileTest, PendingChangesAreSeenBeforeASave) {
    Node node = addNode("Ada");
    EXPECT_EQ(node.getId(), 1);
    Node read = dm->getNode(1);
    EXPECT_EQ(read.getId(), 1);
    EXPECT_EQ(read.getProperty("name"), PropertyValue("Ada"));  // the carried map comes with the copy

    // The registry does not see changes to the local copy until update hands them over. The direct
    // load, too, must prefer the pending version to the file.
    node.addLabelId(7);
    dm->getNodeManager()->update(node);
    EXPECT_TRUE(dm->getNode(1).hasLabelId(7));
    EXPECT_TRUE(dm->loadEntityDirect<Node>(1).hasLabelId(7));

    dm->getNodeManager()->remove(node);
    EXPECT_EQ(dm->getNode(1).getId(), 0);
    EXPECT_FALSE(dm->hasUnsavedChanges());  // never saved: the addition is simply dropped
}

TEST_F(DataManagerFileTest, SavedRecordsOfEveryKindReadBackFromTheFile) {
    Node node(0, 5);
    // The value is stored as given, although no edge 3 exists. It must still be 3 after the
    // reload, so adding the edge through its manager may not relink the node.
    node.setFirstOutEdgeId(3);
    dm->getNodeManager()->add(node);
    Edge edge(0, 1, 1, 9);
    dm->getEdgeManager()->add(edge);
    Property property(0, 1, 0);
    property.setProperties({{"age", PropertyValue(int64_t{36})}});
    dm->addPropertyEntity(property);
    Blob blob(0, std::string("payload"));
    dm->addBlobEntity(blob);
    Index page(0, Index::NodeType::LEAF, 2);
    dm->addIndexEntity(page);
    State state(0, "sys.test", "data");
    dm->addStateEntity(state);
    // Each kind counts its own ids, so the first entity of all six gets 1.
    for (const int64_t id : {node.getId(), edge.getId(), property.getId(), blob.getId(), page.getId(), state.getId()}) {
        EXPECT_EQ(id, 1);
    }
    save();
    // After this neither a pending change nor a cached page can answer for the file.
    reopen();

    const Node n = dm->getNode(1);
    EXPECT_TRUE(n.isActive());
    EXPECT_TRUE(n.hasLabelId(5));
    EXPECT_EQ(n.getFirstOutEdgeId(), 3);
    const Edge e = dm->getEdge(1);
    EXPECT_EQ(e.getTypeId(), 9);
    EXPECT_EQ(e.getSourceNodeId(), 1);
    EXPECT_EQ(dm->getProperty(1).getPropertyValues().at("age"), PropertyValue(int64_t{36}));
    EXPECT_EQ(dm->getBlob(1).getDataAsString(), "payload");
    EXPECT_EQ(dm->getIndex(1).getTreeTag(), 2u);
    EXPECT_EQ(dm->getState(1).getKey(), "sys.test");
    EXPECT_EQ(dm->getState(1).getDataAsString(), "data");

    // The slot-only paths agree and leave the page cache alone.
    dm->clearCache();
    EXPECT_TRUE(dm->loadEdgeFromDisk(1).isActive());
    EXPECT_EQ(dm->loadPropertyFromDisk(1).getId(), 1);
    EXPECT_EQ(dm->loadBlobFromDisk(1).getId(), 1);
    EXPECT_EQ(dm->loadIndexFromDisk(1).getId(), 1);
    EXPECT_EQ(dm->loadStateFromDisk(1).getId(), 1);
    EXPECT_EQ(dm->loadEntityDirect<Node>(1).getId(), 1);
    EXPECT_EQ(cache().size(), 0u);
}

TEST_F(DataManagerFileTest, OneSegmentReadServesTheWholeSegmentUntilASaveChangesIt) {
    for (int i = 0; i < 3; ++i) addNode("n");
    save();
    reopen();

    // The first read misses and loads the page of the whole segment, which is why the next id is
    // already a hit.
    EXPECT_EQ(dm->getNode(1).getId(), 1);
    EXPECT_EQ(cache().getMisses(), 1u);
    EXPECT_EQ(cache().size(), 1u);
    EXPECT_EQ(dm->getNode(2).getId(), 2);
    EXPECT_EQ(cache().getHits(), 1u);

    Node two = dm->getNode(2);
    two.addLabelId(42);
    dm->getNodeManager()->update(two);
    save();
    // The save drops the page it has made stale. If the page stayed, the label added above would
    // be missing from the next read.
    EXPECT_EQ(cache().size(), 0u);
    EXPECT_TRUE(dm->getNode(2).hasLabelId(42));
    EXPECT_EQ(cache().size(), 1u);
}

TEST_F(DataManagerFileTest, WithoutAPageCacheEveryReadGoesToTheFile) {
    for (int i = 0; i < 3; ++i) addNode("n");
    save();
    reopen(/*cacheCapacity=*/0);
    for (int round = 0; round < 2; ++round) {
        for (int64_t id = 1; id <= 3; ++id) EXPECT_EQ(dm->getNode(id).getId(), id);
    }
    EXPECT_EQ(cache().size(), 0u);
    // Two rounds over three ids give six misses, as nothing is kept between them.
    EXPECT_EQ(cache().getMisses(), 6u);
}

TEST_F(DataManagerFileTest, AShortLastSegmentIsReadSlotBySlotAndNotCached) {
    for (int i = 0; i < 3; ++i) addNode("n");
    save();
    dm->clearCache();
    // Cuts the file right after the third slot. A read of the full segment now comes up short, so
    // the records have to be fetched singly, and an incomplete page must not enter the cache.
    std::filesystem::resize_file(path, kSeg0 + L::SEGMENT_HEADER_SIZE + 3 * L::SLOT_SIZE);
    for (int64_t id = 1; id <= 3; ++id) EXPECT_EQ(dm->getNode(id).getId(), id);
    EXPECT_EQ(cache().size(), 0u);
}

TEST_F(DataManagerFileTest, ADeletionHidesTheNodeBeforeAndAfterTheSave) {
    addNode("a");
    save();
    Node node = dm->getNode(1);
    dm->getNodeManager()->remove(node);
    EXPECT_EQ(dm->getNode(1).getId(), 0);  // the slot is still active on disk
    save();
    // The change is no longer pending now, so the inactive slot in the file has to hide the node.
    EXPECT_EQ(dm->getNode(1).getId(), 0);
    reopen();
    EXPECT_EQ(dm->getNode(1).getId(), 0);
}

TEST_F(DataManagerFileTest, APendingCopyIsReturnedUnchangedEvenWhenInactive) {
    addNode("a");
    save();
    Node inactive = dm->getNode(1);
    inactive.setActive(false);
    // The change type decides: a pending DELETED entry reads as empty, while this MODIFIED one is
    // handed back as it is, inactive flag included.
    dm->setEntityDirty(DirtyEntityInfo<Node>{EntityChangeType::MODIFIED, inactive});
    const Node read = dm->getNode(1);
    EXPECT_EQ(read.getId(), 1);
    EXPECT_FALSE(read.isActive());
}

TEST_F(DataManagerFileTest, AnInactiveRecordInAnActiveSlotReadsAsEmpty) {
    addNode("a");
    save();
    Node dead(1, 0);
    dead.setActive(false);
    // The image is written straight into the first slot, behind the data manager's back, so the
    // cached page has to be cleared before reading.
    const std::vector<uint8_t> image = utils::FixedSizeSerializer::serializeToBuffer(dead, L::SLOT_SIZE);
    rawWrite(kSeg0 + L::SEGMENT_HEADER_SIZE, std::string(image.begin(), image.end()));
    dm->clearCache();
    // The segment's bitmap still calls the slot active and the record says otherwise. The read
    // must respect both, so it comes back empty.
    EXPECT_TRUE(tracker->isEntityActive(kSeg0, 0));
    EXPECT_EQ(dm->getNode(1).getId(), 0);
    EXPECT_EQ(dm->loadNodeFromDisk(1).getId(), 0);
}

TEST_F(DataManagerFileTest, ASlotBeyondTheEndOfTheFileGivesNoRecord) {
    // Takes a file offset and not an id. Past the end or negative, it reports no record instead of
    // a zero-filled one.
    EXPECT_FALSE(dm->readEntityFromDisk<Node>(static_cast<int64_t>(fileSize() + 4096)).has_value());
    EXPECT_FALSE(dm->readEntityFromDisk<Node>(-256).has_value());
}

TEST_F(DataManagerFileTest, AReadOnlySnapshotHidesLaterChangesButKeepsItsOwn) {
    Node a = addNode("a");
    Node b = addNode("b");
    save();
    a.addLabelId(1);
    dm->getNodeManager()->update(a);  // committed before the snapshot
    // Holds the pending changes as they stand now, so the first label on a is included although it
    // has not been saved.
    const std::shared_ptr<CommittedSnapshot> snapshot = dm->getPersistenceManager()->captureCommittedSnapshot();
    a.addLabelId(2);
    dm->getNodeManager()->update(a);  // after the snapshot: not seen
    b.addLabelId(3);
    dm->getNodeManager()->update(b);
    Node c = addNode("c");

    {
        SnapshotScope scope(snapshot.get());
        const Node readA = dm->getNode(a.getId());
        EXPECT_TRUE(readA.hasLabelId(1));
        EXPECT_FALSE(readA.hasLabelId(2));
        // The snapshot has no entry for b, so the read falls back to the file and skips the newer
        // pending change.
        EXPECT_FALSE(dm->getNode(b.getId()).hasLabelId(3));  // the stored record
        // Node c is neither in the snapshot nor in the file, so it does not exist for this reader.
        EXPECT_EQ(dm->getNode(c.getId()).getId(), 0);
        // Range reads consult the change registry even here.
        EXPECT_EQ(dm->getNodesInRange(1, 3, 3).size(), 3u);
    }
    EXPECT_TRUE(dm->getNode(a.getId()).hasLabelId(2));
}

// Readers on several threads while every read evicts another segment's page:
// each read must decode its own image, never a page dropped meanwhile.
TEST_F(DataManagerFileTest, ConcurrentReadersSeeTheirRecordsWhilePagesAreEvicted) {
    // 1536 nodes fill three segments, and with room for one page a random read usually has to
    // evict another.
    std::vector<Node> nodes(1536);
    for (Node& n : nodes) n = Node(0, 0);
    dm->getNodeManager()->addBatch(nodes);
    save();
    reopen(/*cacheCapacity=*/1);

    // The readers only count mismatches; the result is checked once, after all of them have been
    // joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            // Each thread has its own generator with its own seed, so the readers share nothing
            // but the data manager and the counter.
            std::mt19937 rng(static_cast<unsigned>(t));
            std::uniform_int_distribution<int64_t> pick(1, 1536);
            for (int i = 0; i < 1500; ++i) {
                const int64_t id = pick(rng);
                if (dm->getNode(id).getId() != id) ++wrong;
                // Adds explicit clearing to the evictions, 15 times per thread, while other
                // threads may be decoding a page.
                if (i % 100 == 0) dm->clearCache();
            }
        });
    }
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
}

// --- Range reads --------------------------------------------------------------

TEST_F(DataManagerFileTest, RangeBoundsAndLimits) {
    for (int i = 0; i < 5; ++i) addNode("n");
    save();
    struct Case {
        int64_t first, last;
        uint64_t limit;
        size_t expected;
    };
    // The length of the full id range is 2 to the power of 64, which wraps to 0 in 64 bits; that
    // row checks that the bounds cause no trouble. In the last row only ids 4 and 5 exist.
    const std::vector<Case> cases = {
        {3, 2, 10, 0},                // reversed
        {1, 5, 0, 0},                 // no room
        {3, 3, 10, 1},                // one id
        {1, 5, 1000, 5},              // limit above the interval's length
        {1, 5, 2, 2},                 // limit below the live count
        {INT64_MIN, INT64_MAX, 0, 0}, // the whole id space, no room
        {4, 100, 100, 2},             // beyond the last id
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
        EXPECT_EQ(dm->getNodesInRange(c.first, c.last, c.limit).size(), c.expected);
    }
}

TEST_F(DataManagerFileTest, PendingEntitiesComeFirstAndReplaceTheirStoredImages) {
    for (int i = 0; i < 5; ++i) addNode("n");
    save();
    Node two = dm->getNode(2);
    two.addLabelId(9);
    dm->getNodeManager()->update(two);
    Node fresh = addNode("fresh");  // beyond every segment's used slots
    ASSERT_EQ(fresh.getId(), 6);
    Node four = dm->getNode(4);
    dm->getNodeManager()->remove(four);

    const std::vector<Node> all = dm->getNodesInRange(1, 6, 6);
    // The pending 2 and 6 lead, then the stored nodes follow in id order. Node 2 is not repeated
    // from its old slot, and 4 is hidden by its pending deletion.
    EXPECT_EQ(ids(all), (std::vector<int64_t>{2, 6, 1, 3, 5}));
    EXPECT_TRUE(all[0].hasLabelId(9));

    // Pending entities use up the limit first: two of them leave room for one stored node, and
    // with a limit of 1 no stored node is returned.
    EXPECT_EQ(ids(dm->getNodesInRange(1, 6, 3)), (std::vector<int64_t>{2, 6, 1}));
    EXPECT_EQ(ids(dm->getNodesInRange(1, 6, 1)), (std::vector<int64_t>{2}));
}

TEST_F(DataManagerFileTest, ARangeOverTwoSegmentsReturnsEveryLiveNodeOnce) {
    // The first segment takes 512 nodes and the second the other 188, so the boundary lies between
    // ids 512 and 513.
    std::vector<Node> nodes(700);
    for (Node& n : nodes) n = Node(0, 0);
    dm->getNodeManager()->addBatch(nodes);
    save();
    // Deleted and saved: inactive slots that must not count toward the limit.
    for (int64_t id : {int64_t{10}, int64_t{600}}) {
        Node n = dm->getNode(id);
        dm->getNodeManager()->remove(n);
    }
    save();
    // Pending modifications on both sides of the segment boundary.
    for (int64_t id : {int64_t{3}, int64_t{511}, int64_t{513}, int64_t{699}}) {
        Node n = dm->getNode(id);
        n.addLabelId(1);
        dm->getNodeManager()->update(n);
    }
    const std::vector<Node> all = dm->getNodesInRange(1, 700, 700);
    EXPECT_EQ(all.size(), 698u);
    // Counts per id, with position 0 unused. A size check alone would miss one node returned twice
    // while another is left out.
    std::vector<int> seen(701, 0);
    for (const Node& n : all) ++seen[static_cast<size_t>(n.getId())];
    for (int64_t id = 1; id <= 700; ++id) EXPECT_EQ(seen[static_cast<size_t>(id)], id == 10 || id == 600 ? 0 : 1) << id;

    // A limit that ends inside the second segment still skips the pending ids.
    EXPECT_EQ(dm->getNodesInRange(1, 700, 600).size(), 600u);
    // A window inside the second segment only; the first contributes nothing.
    EXPECT_EQ(ids(dm->getNodesInRange(598, 602, 10)), (std::vector<int64_t>{598, 599, 601, 602}));
    // The asked ids lie outside this segment's range, so the window is clipped to nothing.
    EXPECT_EQ(dm->readEntitiesFromSegment<Node>(kSeg0, 600, 700, 10).size(), 0u);
    EXPECT_EQ(dm->loadEntitiesFromSegment<Node>(kSeg0, 1, 512, 3).size(), 3u);
}

// --- Pending-change helpers ---------------------------------------------------

TEST_F(DataManagerFileTest, PendingChangeHelpers) {
    // An entity without an id cannot be tracked, so it must not be registered as a change.
    Node zero;
    dm->setEntityDirty(DirtyEntityInfo<Node>{EntityChangeType::ADDED, zero});
    EXPECT_FALSE(dm->hasUnsavedChanges());

    Node added = addNode("new");
    // The node was never saved, so there is nothing to delete in the file: the pending addition is
    // dropped and the caller's object stays active.
    dm->markEntityDeleted(added);
    EXPECT_FALSE(dm->getDirtyInfo<Node>(added.getId()).has_value());
    EXPECT_TRUE(added.isActive());

    Node saved = addNode("saved");
    save();
    // A stored node needs a deletion record, and the flag is cleared on the caller's object as
    // well as on the registered copy.
    dm->markEntityDeleted(saved);
    EXPECT_FALSE(saved.isActive());
    const auto info = dm->getDirtyInfo<Node>(saved.getId());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->changeType, EntityChangeType::DELETED);
    ASSERT_TRUE(info->entity.has_value());
    EXPECT_FALSE(info->entity->isActive());

    addNode("another");
    const std::vector<EntityChangeType> all = {EntityChangeType::ADDED, EntityChangeType::MODIFIED,
                                               EntityChangeType::DELETED};
    // One deletion and one addition are pending. Naming a type more than once in the filter must
    // not return its entities more than once.
    EXPECT_EQ(dm->getDirtyEntityInfos<Node>(all).size(), 2u);
    EXPECT_EQ(dm->getDirtyEntityInfos<Node>({EntityChangeType::DELETED}).size(), 1u);
    EXPECT_EQ(dm->getDirtyEntityInfos<Node>({EntityChangeType::ADDED, EntityChangeType::ADDED,
                                             EntityChangeType::ADDED}).size(),
              1u);
    // A pending deletion leaves the segment index alone, as the slot still exists in the file.
    // Each kind has its own index, so the same number finds no edge segment.
    EXPECT_EQ(dm->findSegmentForEntityId<Node>(saved.getId()), kSeg0);
    EXPECT_EQ(dm->findSegmentForEntityId<Node>(5000), 0u);
    EXPECT_EQ(dm->findSegmentForEntityId<Edge>(saved.getId()), 0u);
}

// --- Flush hooks --------------------------------------------------------------

TEST_F(DataManagerFileTest, AutomaticFlushRunsAtTheThresholdUnlessSuppressed) {
    int flushes = 0;
    dm->setAutoFlushCallback([&] { ++flushes; });
    // One pending node stays below the threshold of 2. The callback only counts and saves nothing,
    // so the changes keep piling up.
    dm->setMaxDirtyEntities(2);
    Node a = addNode("a");
    EXPECT_EQ(flushes, 0);

    dm->getPersistenceManager()->autoFlushSuppressed = true;  // a write transaction runs
    addNode("b");
    addNode("c");
    // Even the explicit check must stay silent while suppressed, with three nodes pending.
    dm->checkAndTriggerAutoFlush();
    dm->getNodeManager()->update(a);
    EXPECT_EQ(flushes, 0);

    dm->getPersistenceManager()->autoFlushSuppressed = false;
    // Lifting the suppression triggers nothing by itself; the next check does, and it calls back
    // once, however far the threshold has been passed.
    dm->checkAndTriggerAutoFlush();
    EXPECT_EQ(flushes, 1);
}

TEST_F(DataManagerFileTest, ASaveDropsOnlyThePagesOfTheSegmentsItWrote) {
    std::vector<Node> nodes(600);
    for (Node& n : nodes) n = Node(0, 0);
    dm->getNodeManager()->addBatch(nodes);
    save();
    reopen();
    // Loads one page from each of the two segments, so that it shows later which of them was
    // dropped.
    dm->getNode(1);
    dm->getNode(513);
    ASSERT_EQ(cache().size(), 2u);

    dm->invalidateDirtySegments(FlushSnapshot{});
    EXPECT_EQ(cache().size(), 2u);

    // All 300 changes lie in the first segment, so the save may drop only that page.
    for (int64_t id = 1; id <= 300; ++id) {
        Node n = dm->getNode(id);
        n.addLabelId(4);
        dm->getNodeManager()->update(n);
    }
    save();
    EXPECT_EQ(cache().size(), 1u);
    const uint64_t hits = cache().getHits();
    EXPECT_EQ(dm->getNode(513).getId(), 513);
    EXPECT_EQ(cache().getHits(), hits + 1);  // the untouched segment stayed warm
    EXPECT_TRUE(dm->getNode(300).hasLabelId(4));
}

TEST_F(DataManagerFileTest, RawReadsNeedAnOpenReadDescriptor) {
    char buffer[8] = {};
    EXPECT_EQ(dm->preadBytes(buffer, sizeof buffer, 0), 8);
    // The buffer has no terminating zero, so the length is passed explicitly.
    EXPECT_EQ(std::string(buffer, 8), "<QAV-DB>");

    // Without a valid read descriptor the result is -1, and the same holds below when there is no
    // file access object at all.
    auto closedIo = std::make_shared<StorageIO>(stream, -1, -1);
    auto closed = std::make_shared<DataManager>(stream, 4, header, allocators, tracker, closedIo);
    EXPECT_EQ(closed->preadBytes(buffer, sizeof buffer, 0), -1);
    auto withoutIo = std::make_shared<DataManager>(stream, 4, header, allocators, tracker, nullptr);
    EXPECT_EQ(withoutIo->preadBytes(buffer, sizeof buffer, 0), -1);
    // Restore the tracker's link to the data manager under test.
    tracker->setSegmentIndexManager(dm->getSegmentIndexManager());
}

}  // namespace
}  // namespace graph::storage::test
