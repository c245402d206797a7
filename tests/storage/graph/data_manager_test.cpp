#include "storage/graph/data_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include "support/file_bytes.hpp"
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/index.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/state.hpp"
#include "storage/file/fixed_size_serializer.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file/integrity_checker.hpp"
#include "storage/file/segment_index_manager.hpp"
#include "storage/file/storage_io_faults.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/constraints/entity_validator.hpp"
#include "storage/graph/entity_managers.hpp"
#include "storage/graph/entity_observer.hpp"
#include "storage/graph/entity_observer_manager.hpp"
#include "storage/graph_storage_fixture.hpp"
#include "storage/pager/flush_snapshot.hpp"
#include "storage/pager/page_buffer_pool.hpp"
#include "storage/pager/persistence_manager.hpp"
#include "storage/pager/storage_writer.hpp"
#include "storage/segment_file_fixture.hpp"

namespace graph::storage::test {
namespace {

// The data manager of a database file opened through the file storage. A
// new file already holds the token registry's root (an index page and a
// state record); it is saved first, so nothing is pending. The page cache
// counts start afresh at every reopen, after the open's own reads.
class DataManagerFileTest : public GraphStorageTest {
protected:
    DataManagerFileTest() {
        save();
        startCacheCounts();
    }
    void reopen(size_t pageCache = kPageCache) {
        GraphStorageTest::reopen(pageCache);
        if (withoutMapping) dm->readWithoutMappingForTesting();
        startCacheCounts();
    }
    // Reads as where the file cannot be mapped: positional reads into the
    // cache. These tests count what the reads read, which depends on what
    // is checked already: no check runs ahead of them.
    void readWithoutMapping() {
        withoutMapping = true;
        precheckThreads = 0;
        storage->setPrecheckThreads(0);
        dm->readWithoutMappingForTesting();
    }
    void startCacheCounts() {
        dm->clearCache();
        hitsBefore = cache().getHits();
        missesBefore = cache().getMisses();
    }
    uint64_t hits() { return cache().getHits() - hitsBefore; }
    uint64_t misses() { return cache().getMisses() - missesBefore; }

    // Hides the fixture's labelled add: these tests name their nodes.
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

    // Another data manager over the open storage's components; it takes the
    // tracker's link to the segment index until restoreTrackerLink().
    std::shared_ptr<DataManager> secondDataManager(std::shared_ptr<StorageIO> io) const {
        return std::make_shared<DataManager>(nullptr, 4, storage->getHeader(), storage->getIdAllocators(),
                                             storage->getSegmentTracker(), std::move(io));
    }
    void restoreTrackerLink() const { tracker().setSegmentIndexManager(dm->getSegmentIndexManager()); }

    PageBufferPool& cache() { return dm->getPageBufferPool(); }
    // The file offset of the saved segment holding the node, as the segment
    // tracker finds it; the token registry's segments come before it.
    uint64_t nodeSegment(int64_t id = 1) const { return tracker().getSegmentOffsetForNodeId(id); }

    uint64_t hitsBefore = 0;
    uint64_t missesBefore = 0;
    bool withoutMapping = false;
};

// Installs a read-only transaction's view on this thread for one scope.
struct SnapshotScope {
    explicit SnapshotScope(const CommittedSnapshot* snapshot) { DataManager::currentSnapshot_ = snapshot; }
    ~SnapshotScope() { DataManager::currentSnapshot_ = nullptr; }
};

// --- Start-up -----------------------------------------------------------------

TEST_F(DataManagerFileTest, InitializeNeedsSharedOwnership) {
    DataManager plain(nullptr, 4, storage->getHeader(), storage->getIdAllocators(), storage->getSegmentTracker(),
                      storage->getStorageIO());
    restoreTrackerLink();
    EXPECT_THROW(plain.initialize(true), std::bad_weak_ptr);
    EXPECT_EQ(plain.getNodeManager(), nullptr);
    EXPECT_THROW(plain.getNode(1), std::logic_error);
}

TEST_F(DataManagerFileTest, InitializeFalseBuildsTheSegmentIndexesFromTheChainHeads) {
    addNode("a");
    save();

    // true: the caller's (here empty) indexes are kept.
    const std::shared_ptr<DataManager> kept = secondDataManager(storage->getStorageIO());
    kept->initialize(true);
    EXPECT_EQ(kept->findSegmentForEntityId<Node>(1), 0u);
    EXPECT_EQ(kept->getNode(1).getId(), 0);

    const std::shared_ptr<DataManager> built = secondDataManager(storage->getStorageIO());
    built->initialize(false);
    EXPECT_EQ(built->findSegmentForEntityId<Node>(1), nodeSegment());
    EXPECT_EQ(built->getNode(1).getId(), 1);
    restoreTrackerLink();
}

// --- Reads by id --------------------------------------------------------------

TEST_F(DataManagerFileTest, IdsThatHoldNothingGiveTheEmptyRecordOfEveryKind) {
    addNode("stored");
    save();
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
    node.setFirstOutEdgeId(3);
    dm->getNodeManager()->add(node);
    // Its end nodes do not exist, so linking changes no node.
    Edge edge(0, 7, 8, 9);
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
    for (const int64_t id : {node.getId(), edge.getId(), property.getId(), blob.getId()}) EXPECT_EQ(id, 1);
    // The token registry's root took the first index page and state record.
    const int64_t pageId = page.getId();
    const int64_t stateId = state.getId();
    EXPECT_EQ(pageId, 2);
    EXPECT_EQ(stateId, 2);
    save();
    reopen();

    const Node n = dm->getNode(1);
    EXPECT_TRUE(n.isActive());
    EXPECT_TRUE(n.hasLabelId(5));
    EXPECT_EQ(n.getFirstOutEdgeId(), 3);
    const Edge e = dm->getEdge(1);
    EXPECT_EQ(e.getTypeId(), 9);
    EXPECT_EQ(e.getSourceNodeId(), 7);
    EXPECT_EQ(e.getTargetNodeId(), 8);
    EXPECT_EQ(dm->getProperty(1).getPropertyValues().at("age"), PropertyValue(int64_t{36}));
    EXPECT_EQ(dm->getBlob(1).getDataAsString(), "payload");
    EXPECT_EQ(dm->getIndex(pageId).getTreeTag(), 2u);
    EXPECT_EQ(dm->getState(stateId).getKey(), "sys.test");
    EXPECT_EQ(dm->getState(stateId).getDataAsString(), "data");

    // The slot-only paths agree and leave the page cache alone.
    dm->clearCache();
    EXPECT_TRUE(dm->loadEdgeFromDisk(1).isActive());
    EXPECT_EQ(dm->loadPropertyFromDisk(1).getId(), 1);
    EXPECT_EQ(dm->loadBlobFromDisk(1).getId(), 1);
    EXPECT_EQ(dm->loadIndexFromDisk(pageId).getId(), pageId);
    EXPECT_EQ(dm->loadStateFromDisk(stateId).getId(), stateId);
    EXPECT_EQ(dm->loadEntityDirect<Node>(1).getId(), 1);
    EXPECT_EQ(cache().size(), 0u);
}

TEST_F(DataManagerFileTest, OneSegmentReadServesTheWholeSegmentAndASaveUpdatesIt) {
    for (int i = 0; i < 3; ++i) addNode("n");
    save();
    reopen();

    EXPECT_EQ(dm->getNode(1).getId(), 1);
    EXPECT_EQ(misses(), 1u);
    EXPECT_EQ(cache().size(), 1u);
    EXPECT_EQ(dm->getNode(2).getId(), 2);
    EXPECT_EQ(hits(), 1u);

    Node two = dm->getNode(2);
    two.addLabelId(42);
    dm->getNodeManager()->update(two);
    save();
    // The cached image carries the saved slot: the read is a hit, not stale.
    EXPECT_EQ(cache().size(), 1u);
    const uint64_t misses = cache().getMisses();
    EXPECT_TRUE(dm->getNode(2).hasLabelId(42));
    EXPECT_EQ(cache().getMisses(), misses);
    // Nor does a reopen find anything but what was saved.
    reopen();
    EXPECT_TRUE(dm->getNode(2).hasLabelId(42));
    EXPECT_FALSE(dm->getNode(1).hasLabelId(42));
}

TEST_F(DataManagerFileTest, WithoutAPageCacheEveryReadGoesToTheFile) {
    for (int i = 0; i < 3; ++i) addNode("n");
    save();
    reopen(/*pageCache=*/0);
    for (int round = 0; round < 2; ++round) {
        for (int64_t id = 1; id <= 3; ++id) EXPECT_EQ(dm->getNode(id).getId(), id);
    }
    EXPECT_EQ(cache().size(), 0u);
    EXPECT_EQ(misses(), 6u);
}

TEST_F(DataManagerFileTest, AShortLastSegmentIsReadSlotBySlotAndNotCached) {
    for (int i = 0; i < 3; ++i) addNode("n");
    save();
    dm->clearCache();
    ASSERT_EQ(nodeSegment() + L::SEGMENT_SIZE, std::filesystem::file_size(path));  // the last segment
    // Told first, as every cut of the file is: the mapping may have seen the
    // whole segment (the checks ahead of need read it).
    const uint64_t cutTo = nodeSegment() + L::SEGMENT_HEADER_SIZE + 3 * L::SLOT_SIZE;
    dm->fileTruncating(cutTo);
    std::filesystem::resize_file(path, cutTo);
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
    EXPECT_EQ(dm->getNode(1).getId(), 0);
    reopen();
    EXPECT_EQ(dm->getNode(1).getId(), 0);
}

TEST_F(DataManagerFileTest, APendingCopyIsReturnedUnchangedEvenWhenInactive) {
    addNode("a");
    save();
    Node inactive = dm->getNode(1);
    inactive.setActive(false);
    dm->setEntityDirty(DirtyEntityInfo<Node>{EntityChangeType::MODIFIED, inactive});
    const Node read = dm->getNode(1);
    EXPECT_EQ(read.getId(), 1);
    EXPECT_FALSE(read.isActive());
}

TEST_F(DataManagerFileTest, AnInactiveRecordInAnActiveSlotReadsAsEmpty) {
    addNode("a");
    save();
    // Read once, so the slot area passed its check: what follows tests the
    // record's decoding, not the checksum.
    ASSERT_EQ(dm->getNode(1).getId(), 1);
    Node dead(1, 0);
    dead.setActive(false);
    const std::vector<uint8_t> image = utils::FixedSizeSerializer::serializeToBuffer(dead, L::SLOT_SIZE);
    // Behind the storage's back, as a damaged file would hold it.
    ASSERT_TRUE(graph::test::writeFileBytes(path, nodeSegment() + L::SEGMENT_HEADER_SIZE, image.data(), image.size()));
    dm->clearCache();
    EXPECT_TRUE(tracker().isEntityActive(nodeSegment(), 0));
    EXPECT_EQ(dm->getNode(1).getId(), 0);
    EXPECT_EQ(dm->loadNodeFromDisk(1).getId(), 0);
}

TEST_F(DataManagerFileTest, ASlotBeyondTheEndOfTheFileGivesNoRecord) {
    EXPECT_FALSE(dm->readEntityFromDisk<Node>(static_cast<int64_t>(std::filesystem::file_size(path) + 4096)).has_value());
    EXPECT_FALSE(dm->readEntityFromDisk<Node>(-256).has_value());
}

TEST_F(DataManagerFileTest, AReadOnlySnapshotHidesLaterChangesButKeepsItsOwn) {
    Node a = addNode("a");
    Node b = addNode("b");
    save();
    a.addLabelId(1);
    dm->getNodeManager()->update(a);  // committed before the snapshot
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
        EXPECT_FALSE(dm->getNode(b.getId()).hasLabelId(3));  // the stored record
        EXPECT_EQ(dm->getNode(c.getId()).getId(), 0);
        // Range reads consult the change registry even here.
        EXPECT_EQ(dm->getNodesInRange(1, 3, 3).size(), 3u);
    }
    EXPECT_TRUE(dm->getNode(a.getId()).hasLabelId(2));
}

// Readers on several threads while every read evicts another segment's page:
// each read must decode its own image, never a page dropped meanwhile.
TEST_F(DataManagerFileTest, ConcurrentReadersSeeTheirRecordsWhilePagesAreEvicted) {
    std::vector<Node> nodes(1536);
    for (Node& n : nodes) n = Node(0, 0);
    dm->getNodeManager()->addBatch(nodes);
    save();
    reopen(/*pageCache=*/1);

    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            std::uniform_int_distribution<int64_t> pick(1, 1536);
            for (int i = 0; i < 1500; ++i) {
                const int64_t id = pick(rng);
                if (dm->getNode(id).getId() != id) ++wrong;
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
    EXPECT_EQ(ids(all), (std::vector<int64_t>{2, 6, 1, 3, 5}));
    EXPECT_TRUE(all[0].hasLabelId(9));

    EXPECT_EQ(ids(dm->getNodesInRange(1, 6, 3)), (std::vector<int64_t>{2, 6, 1}));
    EXPECT_EQ(ids(dm->getNodesInRange(1, 6, 1)), (std::vector<int64_t>{2}));

    // The widest range and limit give the same, without walking every id.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(ids(dm->getNodesInRange(1, kMax, std::numeric_limits<uint64_t>::max())),
              (std::vector<int64_t>{2, 6, 1, 3, 5}));
    EXPECT_EQ(ids(dm->getNodesInRange(3, kMax, 2)), (std::vector<int64_t>{6, 3}));
}

TEST_F(DataManagerFileTest, ARangeOverTwoSegmentsReturnsEveryLiveNodeOnce) {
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
    std::vector<int> seen(701, 0);
    for (const Node& n : all) ++seen[static_cast<size_t>(n.getId())];
    for (int64_t id = 1; id <= 700; ++id) EXPECT_EQ(seen[static_cast<size_t>(id)], id == 10 || id == 600 ? 0 : 1) << id;

    // A limit that ends inside the second segment still skips the pending ids.
    EXPECT_EQ(dm->getNodesInRange(1, 700, 600).size(), 600u);
    // A window inside the second segment only; the first contributes nothing.
    EXPECT_EQ(ids(dm->getNodesInRange(598, 602, 10)), (std::vector<int64_t>{598, 599, 601, 602}));
    EXPECT_EQ(dm->readEntitiesFromSegment<Node>(nodeSegment(1), 600, 700, 10).size(), 0u);
    EXPECT_EQ(dm->loadEntitiesFromSegment<Node>(nodeSegment(1), 1, 512, 3).size(), 3u);
}

// --- Pending-change helpers ---------------------------------------------------

TEST_F(DataManagerFileTest, PendingChangeHelpers) {
    Node zero;
    dm->setEntityDirty(DirtyEntityInfo<Node>{EntityChangeType::ADDED, zero});
    EXPECT_FALSE(dm->hasUnsavedChanges());

    Node added = addNode("new");
    dm->markEntityDeleted(added);
    EXPECT_FALSE(dm->getDirtyInfo<Node>(added.getId()).has_value());
    EXPECT_TRUE(added.isActive());

    Node saved = addNode("saved");
    save();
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
    EXPECT_EQ(dm->getDirtyEntityInfos<Node>(all).size(), 2u);
    EXPECT_EQ(dm->getDirtyEntityInfos<Node>({EntityChangeType::DELETED}).size(), 1u);
    EXPECT_EQ(dm->getDirtyEntityInfos<Node>({EntityChangeType::ADDED, EntityChangeType::ADDED,
                                             EntityChangeType::ADDED}).size(),
              1u);
    EXPECT_EQ(dm->findSegmentForEntityId<Node>(saved.getId()), nodeSegment(saved.getId()));
    EXPECT_NE(nodeSegment(saved.getId()), 0u);
    EXPECT_EQ(dm->findSegmentForEntityId<Node>(5000), 0u);
    EXPECT_EQ(dm->findSegmentForEntityId<Edge>(saved.getId()), 0u);
}

// --- Flush hooks --------------------------------------------------------------

TEST_F(DataManagerFileTest, AutomaticFlushRunsAtTheThresholdUnlessSuppressed) {
    int flushes = 0;
    dm->setAutoFlushCallback([&] { ++flushes; });
    dm->setMaxDirtyEntities(2);
    Node a = addNode("a");
    EXPECT_EQ(flushes, 0);

    dm->getPersistenceManager()->autoFlushSuppressed = true;  // a write transaction runs
    addNode("b");
    addNode("c");
    dm->checkAndTriggerAutoFlush();
    dm->getNodeManager()->update(a);
    EXPECT_EQ(flushes, 0);

    dm->getPersistenceManager()->autoFlushSuppressed = false;
    dm->checkAndTriggerAutoFlush();
    EXPECT_EQ(flushes, 1);
}

TEST_F(DataManagerFileTest, ASaveRefreshesTheCachedPagesOfTheSegmentsItWrote) {
    std::vector<Node> nodes(600);
    for (Node& n : nodes) n = Node(0, 0);
    dm->getNodeManager()->addBatch(nodes);
    save();
    reopen();
    dm->getNode(1);
    dm->getNode(513);
    ASSERT_EQ(cache().size(), 2u);

    dm->invalidateDirtySegments(FlushSnapshot{});
    EXPECT_EQ(cache().size(), 2u);

    for (int64_t id = 1; id <= 300; ++id) {
        Node n = dm->getNode(id);
        n.addLabelId(4);
        dm->getNodeManager()->update(n);
    }
    // Deleted too: the cached image must show the slot inactive.
    Node gone = dm->getNode(301);
    dm->deleteNode(gone);
    save();
    EXPECT_EQ(cache().size(), 2u);
    const uint64_t hits = cache().getHits();
    EXPECT_EQ(dm->getNode(513).getId(), 513);
    EXPECT_EQ(cache().getHits(), hits + 1);  // the untouched segment stayed warm
    EXPECT_TRUE(dm->getNode(300).hasLabelId(4));
    EXPECT_FALSE(dm->getNode(302).hasLabelId(4));
    EXPECT_EQ(dm->getNode(301).getId(), 0);
    EXPECT_EQ(cache().getHits(), hits + 4);  // all from the refreshed image
}

// The reads of the database file a scope made, as (offset, bytes), seen
// through the storage I/O seam.
class FileReadLog {
public:
    using Reads = std::vector<std::pair<uint64_t, size_t>>;
    FileReadLog() {
        take();
        setStorageIOFaultHookForTesting(record);
    }
    ~FileReadLog() { setStorageIOFaultHookForTesting(nullptr); }
    Reads take() {
        std::lock_guard lock(mutex());
        Reads seen;
        seen.swap(reads());
        return seen;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static Reads& reads() {
        static Reads r;
        return r;
    }
    static int record(StorageIOOperation operation, uint64_t offset, size_t size) {
        if (operation != StorageIOOperation::Read) return 0;
        std::lock_guard lock(mutex());
        reads().emplace_back(offset, size);
        return 0;
    }
};

// A segment is read whole, and its checksum verified, on its first read
// since the open; after that a miss reads only the page of the record once
// the cache is full, and the whole segment while it fits.
TEST_F(DataManagerFileTest, ARecordOfACheckedSegmentIsReadAsOnePage) {
    readWithoutMapping();
    std::vector<Node> nodes(600);
    for (Node& n : nodes) n = Node(0, 0);
    dm->getNodeManager()->addBatch(nodes);
    save();
    reopen();
    const uint64_t segment = nodeSegment();
    const auto pageAt = [&](uint64_t slot) {
        return segment + L::SEGMENT_HEADER_SIZE + slot / PAGE_SLOTS * PAGE_SIZE;
    };
    using Reads = FileReadLog::Reads;
    FileReadLog log;
    EXPECT_EQ(dm->getNode(1).getId(), 1);
    EXPECT_EQ(log.take(), (Reads{{segment, L::SEGMENT_SIZE}}));
    dm->clearCache();
    EXPECT_EQ(dm->getNode(300).getId(), 300);
    EXPECT_EQ(log.take(), (Reads{{segment, L::SEGMENT_SIZE}}));

    reopen(1);  // less than a segment: always full
    log.take();
    EXPECT_EQ(dm->getNode(1).getId(), 1);
    EXPECT_EQ(log.take(), (Reads{{segment, L::SEGMENT_SIZE}}));
    dm->clearCache();
    EXPECT_EQ(dm->getNode(300).getId(), 300);
    EXPECT_EQ(log.take(), (Reads{{pageAt(299), PAGE_SIZE}}));
    EXPECT_EQ(dm->getNode(289).getId(), 289);  // the same page
    EXPECT_EQ(dm->getNode(304).getId(), 304);
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(dm->getNode(305).getId(), 305);  // the next one
    EXPECT_EQ(log.take(), (Reads{{pageAt(304), PAGE_SIZE}}));
    EXPECT_EQ(cache().pageCount(), 2u);
}

// With the file mapped, a segment's slots are checked where the file lies
// and every record is decoded from there: no read, no copy in the cache,
// whatever its size.
TEST_F(DataManagerFileTest, RecordsOfTheMappedFileAreReadWithoutAFileReadOrACopy) {
    std::vector<Node> nodes(600);
    for (Node& n : nodes) n = Node(0, 0);
    dm->getNodeManager()->addBatch(nodes);
    save();
    for (const size_t pages : {size_t{1}, kPageCache}) {
        reopen(pages);
        FileReadLog log;
        for (const int64_t id : {1, 300, 305, 600}) EXPECT_EQ(dm->getNode(id).getId(), id);
        EXPECT_EQ(dm->getNodesWithProperties(1, 600).size(), 600u);
        EXPECT_EQ(dm->getNodesInRange(1, 600, 600).size(), 600u);
        EXPECT_TRUE(log.take().empty()) << pages;
        EXPECT_EQ(cache().pageCount(), 0u) << pages;
    }
}

// With the cache full, a walk reads each segment once for itself and keeps
// it from the cache: every record comes back, unsaved changes included, the
// cache's own page stays, and damage is still refused.
TEST_F(DataManagerFileTest, AWalkThroughAFullCacheReadsEachSegmentOnceAndLeavesTheCacheAlone) {
    readWithoutMapping();
    std::vector<Node> nodes;
    for (int i = 0; i < 1100; ++i) nodes.emplace_back(0, i % 7 + 1);
    dm->getNodeManager()->addBatch(nodes);
    save();
    reopen(1);
    Node changed = dm->getNode(5);
    changed.addLabelId(9);
    dm->getNodeManager()->update(changed);
    dm->clearCache();
    ASSERT_EQ(dm->getNode(700).getId(), 700);  // the cache's one page
    const uint64_t pagesBefore = cache().pageCount();
    ASSERT_EQ(pagesBefore, 1u);
    FileReadLog log;
    const std::vector<Node> all = dm->getNodesWithProperties(1, 1100);
    ASSERT_EQ(all.size(), 1100u);
    for (size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(all[i].getId(), static_cast<int64_t>(i + 1));
        ASSERT_TRUE(all[i].hasLabelId(static_cast<int64_t>(i % 7 + 1))) << i;
    }
    EXPECT_TRUE(all[4].hasLabelId(9));
    size_t nodeReads = 0;
    for (const auto& [offset, size] : log.take()) {
        if (offset == nodeSegment(1) || offset == nodeSegment(600) || offset == nodeSegment(1100)) {
            EXPECT_EQ(size, L::SEGMENT_SIZE);
            ++nodeReads;
        }
    }
    EXPECT_EQ(nodeReads, 3u);  // each node segment once, whole
    EXPECT_EQ(cache().pageCount(), pagesBefore);
    const uint64_t hitsBefore = cache().getHits();
    EXPECT_EQ(dm->getNode(701).getId(), 701);  // beside 700: the page the cache kept
    EXPECT_EQ(cache().getHits(), hitsBefore + 1);
    EXPECT_TRUE(log.take().empty());

    const uint64_t slotAt = nodeSegment(300) + L::SEGMENT_HEADER_SIZE + 299 * L::SLOT_SIZE;
    ASSERT_TRUE(graph::test::writeFileBytes(path, slotAt + 40, "\x7f", 1));
    reopen(1);
    EXPECT_THROW(dm->getNodesWithProperties(1, 1100), std::runtime_error);
}

// A damaged record is refused on either road: in a segment not checked
// since the open its checksum is verified over the whole slot area first;
// in a checked one a page read later still refuses a slot holding another
// record. (The format keeps one checksum per segment, so other bytes
// changed behind the storage's back after the segment passed are beyond
// it, as they were for a whole segment read again.)
TEST_F(DataManagerFileTest, DamagedRecordsAreRefusedWhetherReadWholeOrByPage) {
    // The damage comes while the file is open: only a check still to come
    // finds it, so none runs ahead of the reads.
    precheckThreads = 0;
    std::vector<Node> nodes(600);
    for (Node& n : nodes) n = Node(0, 0);
    dm->getNodeManager()->addBatch(nodes);
    save();
    struct Case {
        const char* name;
        bool checkedFirst;
        bool anotherRecord;  // else one byte of the record flipped
        const char* message;
    };
    const Case cases[] = {
        {"a flipped byte, first read since the open", false, false, "checksum"},
        {"another record, first read since the open", false, true, "checksum"},
        {"another record, page read from a checked segment", true, true, "holds the record of id 301"},
    };
    const Node other(301, 0);
    const std::vector<uint8_t> otherImage = utils::FixedSizeSerializer::serializeToBuffer(other, L::SLOT_SIZE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reopen();
        if (c.checkedFirst) {
            ASSERT_EQ(dm->getNode(1).getId(), 1);
            dm->clearCache();
        }
        const uint64_t slotAt = nodeSegment() + L::SEGMENT_HEADER_SIZE + 299 * L::SLOT_SIZE;
        // Behind the storage's back, as a damaged file would hold it.
        const std::vector<char> saved = graph::test::readFileBytes(path, slotAt, L::SLOT_SIZE);
        ASSERT_EQ(saved.size(), L::SLOT_SIZE);
        std::vector<char> damaged = saved;
        if (c.anotherRecord) {
            std::copy(otherImage.begin(), otherImage.end(), damaged.begin());
        } else {
            damaged[40] = static_cast<char>(damaged[40] ^ 0x10);
        }
        ASSERT_TRUE(graph::test::writeFileBytes(path, slotAt, damaged.data(), damaged.size()));
        try {
            const Node read = dm->getNode(300);
            ADD_FAILURE() << "read id " << read.getId() << " without an error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // A count and a scan of values read the slots' fields where they
        // lie, and refuse alike.
        const std::function<size_t()> walks[] = {
            [&] { return dm->countNodes({}, nullptr); },
            [&] {
                std::vector<PropertyValue> values;
                return dm->readSelectedNodeValues(1, 600, {"x"}, {}, values);
            },
            [&] { return dm->getNodesWithSelectedProperties(1, 600, {"x"}, {}).size(); },
        };
        for (const auto& walk : walks) {
            try {
                const size_t counted = walk();
                ADD_FAILURE() << "walked " << counted << " nodes without an error";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
        }
        ASSERT_TRUE(graph::test::writeFileBytes(path, slotAt, saved.data(), saved.size()));
    }
}

// The walks that read property slots where their segment is held refuse a
// slot holding another record, as the record read does, in a segment checked
// since the open (one not checked fails its checksum first).
TEST_F(DataManagerFileTest, APropertySlotHoldingAnotherRecordIsRefusedByEveryWalk) {
    precheckThreads = 0;
    std::vector<Node> nodes(600);
    for (Node& n : nodes) n = Node(0, 0);
    dm->getNodeManager()->addBatch(nodes);
    for (int64_t id = 1; id <= 600; ++id) dm->addNodeProperties(id, {{"x", id}, {"y", "v"}});
    save();
    reopen();
    const int64_t damagedId = dm->getNode(300).getPropertyEntityId();
    const int64_t otherId = dm->getNode(301).getPropertyEntityId();
    SegmentIndexManager::SegmentIndex entry;
    ASSERT_TRUE(dm->getSegmentIndexManager()->findSegmentEntryForId(static_cast<uint32_t>(EntityType::Property),
                                                                    damagedId, entry));
    ASSERT_TRUE(otherId >= entry.startId && otherId <= entry.endId);
    std::vector<PropertyValue> values;
    ASSERT_EQ(dm->readSelectedNodeValues(1, 600, {"x"}, {}, values), 600u);  // every segment checked
    dm->clearCache();
    const uint64_t slotAt = entry.segmentOffset + L::SEGMENT_HEADER_SIZE +
                            static_cast<uint64_t>(damagedId - entry.startId) * L::SLOT_SIZE;
    char id[8];
    utils::storeLE<int64_t>(id, otherId);
    ASSERT_TRUE(graph::test::writeFileBytes(path, slotAt, id, sizeof id));
    const std::string message = "holds the record of id " + std::to_string(otherId);
    const std::function<size_t()> walks[] = {
        [&] {
            values.clear();
            return dm->readSelectedNodeValues(1, 600, {"x"}, {}, values);
        },
        [&] { return dm->getNodesWithSelectedProperties(1, 600, {"x"}, {}).size(); },
        [&] { return dm->getNodeProperties(dm->getNode(300), {"y"}).size(); },
    };
    for (const auto& walk : walks) {
        dm->clearCache();
        try {
            const size_t read = walk();
            ADD_FAILURE() << "read " << read << " without an error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

// A save writes its slots into the pages the cache holds; a page it does
// not hold is read from the file afterwards, which has them.
TEST_F(DataManagerFileTest, ASaveReachesHeldPagesAndTheFileAlike) {
    readWithoutMapping();
    std::vector<Node> nodes(600);
    for (Node& n : nodes) n = Node(0, 0);
    dm->getNodeManager()->addBatch(nodes);
    save();
    reopen(/*pageCache=*/1);  // one segment's worth: not every page of it fits
    ASSERT_EQ(dm->getNode(1).getId(), 1);
    const std::shared_ptr<const CachedSegment> before = cache().peekSegment(nodeSegment());
    ASSERT_NE(before, nullptr);
    uint64_t absent = 0;
    while (absent < L::SLOTS_PER_SEGMENT && before->slot(absent) != nullptr) absent += PAGE_SLOTS;
    ASSERT_LT(absent, L::SLOTS_PER_SEGMENT);
    const int64_t held = 2;
    const auto notHeld = static_cast<int64_t>(absent) + 1;
    for (const int64_t id : {held, notHeld}) {
        Node n = dm->getNode(id);
        n.addLabelId(4);
        dm->getNodeManager()->update(n);
        EXPECT_TRUE(dm->getNode(id).hasLabelId(4)) << "pending, id " << id;
    }
    save();
    for (const int64_t id : {held, notHeld}) EXPECT_TRUE(dm->getNode(id).hasLabelId(4)) << "saved, id " << id;
    reopen();
    for (const int64_t id : {held, notHeld}) EXPECT_TRUE(dm->getNode(id).hasLabelId(4)) << "reopened, id " << id;
}

TEST_F(DataManagerFileTest, ScatteredUpdatesAndDeletesOfOneSegmentSurviveAReopen) {
    std::vector<Node> nodes(512);
    for (Node& n : nodes) n = Node(0, 0);
    dm->getNodeManager()->addBatch(nodes);
    save();
    // Three cases of slot patterns: one run, a few runs, many runs (written
    // as one span with the untouched slots between them).
    const std::vector<std::vector<int64_t>> rounds = {{7, 8, 9}, {1, 100, 200, 511}, {}};
    std::vector<int64_t> many;
    for (int64_t id = 3; id <= 500; id += 7) many.push_back(id);
    std::map<int64_t, int64_t> labels;
    int64_t label = 10;
    for (std::vector<int64_t> ids : rounds) {
        if (ids.empty()) ids = many;
        ++label;
        for (const int64_t id : ids) {
            Node n = dm->getNode(id);
            n.setLabelIds({label});
            dm->getNodeManager()->update(n);
            labels[id] = label;
        }
        Node gone = dm->getNode(ids.front() + 1);
        if (gone.getId() != 0 && labels.count(gone.getId()) == 0) {
            dm->deleteNode(gone);
            labels[gone.getId()] = -1;
        }
        save();
    }
    reopen();
    // The checksums handed over with the patched slot areas match the file.
    EXPECT_TRUE(storage->verifyIntegrity().allValid);
    for (int64_t id = 1; id <= 512; ++id) {
        SCOPED_TRACE(id);
        const Node n = dm->getNode(id);
        const auto it = labels.find(id);
        if (it != labels.end() && it->second == -1) {
            EXPECT_EQ(n.getId(), 0);
        } else {
            ASSERT_EQ(n.getId(), id);
            EXPECT_EQ(n.getLabelIds(), it == labels.end() ? std::vector<int64_t>{} : std::vector<int64_t>{it->second});
        }
    }
}

TEST_F(DataManagerFileTest, RawReadsNeedAnOpenReadDescriptor) {
    char buffer[8] = {};
    EXPECT_EQ(dm->preadBytes(buffer, sizeof buffer, 0), 8);
    EXPECT_EQ(std::string(buffer, 8), "<QAV-DB>");

    EXPECT_EQ(secondDataManager(std::make_shared<StorageIO>(nullptr, -1, -1))->preadBytes(buffer, sizeof buffer, 0),
              -1);
    EXPECT_EQ(secondDataManager(nullptr)->preadBytes(buffer, sizeof buffer, 0), -1);
    restoreTrackerLink();
}

// --- Write path ---------------------------------------------------------------

using Log = std::vector<std::string>;
using Ids = std::vector<int64_t>;

// Validator and observer at once. Each event line says whether the data
// manager already reads the entity back.
class Witness : public IEntityObserver, public constraints::IEntityValidator {
public:
    Witness(std::string name, Log& log, const DataManager& dm) : name_(std::move(name)), log_(log), dm_(dm) {}

    void validateNodeInsert(const Node&, const PropertyMap&) override { say("insertNode"); }
    void validateEdgeInsert(const Edge&, const PropertyMap&) override { say("insertEdge"); }
    void onNodeAdded(const Node& n) override { say("nodeAdded", n.getId(), stored(dm_.getNode(n.getId()))); }
    void onNodesAdded(const std::vector<Node>& nodes) override { say("nodesAdded", int64_t(nodes.size())); }
    void onNodeUpdated(const Node&, const Node& n) override {
        say("nodeUpdated", n.getId(), stored(dm_.getNode(n.getId())));
    }
    void onNodeDeleted(const Node& n) override { say("nodeDeleted", n.getId(), stored(dm_.getNode(n.getId()))); }
    void onEdgeAdded(const Edge& e) override { say("edgeAdded", e.getId(), stored(dm_.getEdge(e.getId()))); }
    void onEdgesAdded(const std::vector<Edge>& edges) override { say("edgesAdded", int64_t(edges.size())); }
    void onEdgeUpdated(const Edge&, const Edge& e) override {
        say("edgeUpdated", e.getId(), stored(dm_.getEdge(e.getId())));
    }
    void onEdgeDeleted(const Edge& e) override { say("edgeDeleted", e.getId(), stored(dm_.getEdge(e.getId()))); }

private:
    template <class T>
    static const char* stored(const T& read) {
        return read.getId() != 0 ? "stored" : "gone";
    }
    void say(const char* what, int64_t id = 0, const char* state = "") {
        std::string line = name_ + " " + what;
        if (id != 0) line += " " + std::to_string(id);
        if (*state != 0) line += std::string(" ") + state;
        log_.push_back(line);
    }

    std::string name_;
    Log& log_;
    const DataManager& dm_;
};

class DataManagerWrites : public GraphStorageTest {
protected:
    // Two witnesses, each registered as validator and as observer.
    void watch() {
        for (const char* name : {"w1", "w2"}) {
            auto witness = std::make_shared<Witness>(name, log, *dm);
            dm->getObserverManager().registerValidator(witness);
            dm->getObserverManager().registerObserver(witness);
        }
    }
    // Each line once per witness, w1 first.
    static Log both(std::initializer_list<std::string> lines) {
        Log expected;
        for (const std::string& line : lines) {
            expected.push_back("w1 " + line);
            expected.push_back("w2 " + line);
        }
        return expected;
    }

    Log log;
};

TEST_F(DataManagerWrites, ValidatorsComeBeforeAndObserversAfterEachWriteInRegistrationOrder) {
    watch();
    const int64_t a = addNode().getId();
    const int64_t b = addNode().getId();
    EXPECT_EQ(log, both({"insertNode", "nodeAdded 1 stored", "insertNode", "nodeAdded 2 stored"}));

    // The link writes are updates of their own, told before the addition.
    log.clear();
    Edge edge = addEdge(a, b);
    EXPECT_EQ(log, both({"insertEdge", "nodeUpdated 1 stored", "nodeUpdated 2 stored", "edgeUpdated 1 stored",
                         "edgeAdded 1 stored"}));

    log.clear();
    dm->updateNode(dm->getNode(a));  // no validator for updates
    EXPECT_EQ(log, both({"nodeUpdated 1 stored"}));

    log.clear();
    dm->deleteEdge(edge);
    EXPECT_EQ(log, both({"nodeUpdated 1 stored", "nodeUpdated 2 stored", "edgeDeleted 1 gone"}));

    log.clear();
    Node node = dm->getNode(b);
    dm->deleteNode(node);
    EXPECT_EQ(log, both({"nodeDeleted 2 gone"}));

    // Nothing to delete: nobody is told.
    log.clear();
    Node ghost(999, 0);
    dm->deleteNode(ghost);
    Edge ghostEdge(999, a, a, 0);
    dm->deleteEdge(ghostEdge);
    EXPECT_EQ(log, Log{});
}

class Rejecting : public constraints::IEntityValidator {
public:
    void validateNodeInsert(const Node& node, const PropertyMap&) override {
        if (node.hasLabelId(13)) throw std::runtime_error("Label 13 is refused.");
    }
    void validateEdgeInsert(const Edge& edge, const PropertyMap&) override {
        if (edge.getTypeId() == 13) throw std::runtime_error("Type 13 is refused.");
    }
};

TEST_F(DataManagerWrites, ARejectedInsertStoresNothingOfTheEntityOrItsBatch) {
    const int64_t a = addNode().getId();
    const int64_t b = addNode().getId();
    storage->save();
    dm->getObserverManager().registerValidator(std::make_shared<Rejecting>());
    watch();
    log.clear();
    const int64_t maxNode = storage->getIdAllocators()[0]->getCurrentMaxId();
    const auto expectRefused = [](const std::string& message, const std::function<void()>& write) {
        try {
            write();
            ADD_FAILURE() << "accepted: " << message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    };

    Node single(0, 13);
    expectRefused("Label 13 is refused.", [&] { dm->addNode(single); });
    EXPECT_EQ(single.getId(), 0);
    std::vector<Node> nodes = {Node(0, 1), Node(0, 13), Node(0, 1)};
    expectRefused("Label 13 is refused.", [&] { dm->addNodes(nodes); });
    for (const Node& n : nodes) EXPECT_EQ(n.getId(), 0);
    Edge edge(0, a, b, 13);
    expectRefused("Type 13 is refused.", [&] { dm->addEdge(edge); });
    std::vector<Edge> edges = {Edge(0, a, b, 1), Edge(0, b, a, 13)};
    expectRefused("Type 13 is refused.", [&] { dm->addEdges(edges); });

    EXPECT_FALSE(dm->hasUnsavedChanges());
    EXPECT_EQ(storage->getIdAllocators()[0]->getCurrentMaxId(), maxNode);
    EXPECT_EQ(out(a), Ids{});
    EXPECT_EQ(out(b), Ids{});
    // Only the validators ran; no observer heard a thing.
    for (const std::string& line : log) EXPECT_EQ(line.find("Added"), std::string::npos) << line;
}

TEST_F(DataManagerWrites, ReadOnlyModeRefusesEveryNodeAndEdgeWriteBeforeChangingAnything) {
    const int64_t a = addNode().getId();
    const int64_t b = addNode().getId();
    addEdge(a, b);
    storage->save();
    watch();
    log.clear();

    Node node = dm->getNode(a);
    Edge edge = dm->getEdge(1);
    Node fresh(0, 1);
    Edge freshEdge(0, a, b, 1);
    std::vector<Node> noNodes;
    std::vector<Edge> noEdges;
    std::vector<Node> someNodes = {Node(0, 1)};
    const std::pair<const char*, std::function<void()>> writes[] = {
        {"addNode", [&] { dm->addNode(fresh); }},
        {"addEdge", [&] { dm->addEdge(freshEdge); }},
        {"addNodes empty", [&] { dm->addNodes(noNodes); }},
        {"addEdges empty", [&] { dm->addEdges(noEdges); }},
        {"addNodes", [&] { dm->addNodes(someNodes); }},
        {"updateNode", [&] { dm->updateNode(node); }},
        {"updateEdge", [&] { dm->updateEdge(edge); }},
        {"updateEntity", [&] { dm->updateEntity(edge); }},
        {"deleteEdge", [&] { dm->deleteEdge(edge); }},
        {"deleteNode", [&] { dm->deleteNode(node); }},
    };
    for (const auto& [name, write] : writes) {
        SCOPED_TRACE(name);
        ReadOnlyScope readOnly;
        try {
            write();
            ADD_FAILURE() << "written in read-only mode";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Cannot perform write operation in read-only transaction");
        }
        EXPECT_FALSE(dm->hasUnsavedChanges());
    }
    EXPECT_EQ(fresh.getId(), 0);
    EXPECT_EQ(freshEdge.getId(), 0);
    EXPECT_TRUE(node.isActive());
    EXPECT_EQ(out(a), Ids{1});
    EXPECT_EQ(log, Log{});

    // Record pass-throughs belong to the storage components and run in
    // read-only transactions too.
    ReadOnlyScope readOnly;
    Blob blob(0, std::string("x"));
    dm->addBlobEntity(blob);
    EXPECT_NE(blob.getId(), 0);
}

TEST_F(DataManagerWrites, UpdatesTellTheStoredStateBeforeAndTheNewOneAfter) {
    struct Updates : IEntityObserver {
        void onNodeUpdated(const Node& before, const Node& after) override { seen.emplace_back(before, after); }
        std::vector<std::pair<Node, Node>> seen;
    };
    auto updates = std::make_shared<Updates>();
    const Node added = addNode(1);
    dm->getObserverManager().registerObserver(updates);

    Node changed = added;
    changed.addLabelId(2);
    dm->updateEntity(changed);
    ASSERT_EQ(updates->seen.size(), 1u);
    EXPECT_FALSE(updates->seen[0].first.hasLabelId(2));
    EXPECT_TRUE(updates->seen[0].second.hasLabelId(2));
    EXPECT_TRUE(dm->getNode(added.getId()).hasLabelId(2));

    Node inactive = dm->getNode(added.getId());
    inactive.setActive(false);
    try {
        dm->updateNode(inactive);
        FAIL() << "an inactive node was written";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Update inactive entity");
    }
    EXPECT_EQ(updates->seen.size(), 1u);
    EXPECT_TRUE(dm->getNode(added.getId()).isActive());
}

TEST_F(DataManagerWrites, BatchAddsNumberInOrderAndLinkLikeSingleAdds) {
    watch();
    std::vector<Node> nodes = {Node(0, 1), Node(500, 1), Node(0, 1)};
    dm->addNodes(nodes);
    EXPECT_EQ(nodes[2].getId(), nodes[0].getId() + 1);
    EXPECT_EQ(nodes[1].getId(), 500);
    for (const Node& n : nodes) EXPECT_TRUE(dm->getNode(n.getId()).hasLabelId(1));
    // Every node is validated before any is stored; then one batch event
    // per observer.
    EXPECT_EQ(log, (Log{"w1 insertNode", "w2 insertNode", "w1 insertNode", "w2 insertNode", "w1 insertNode",
                        "w2 insertNode", "w1 nodesAdded 3", "w2 nodesAdded 3"}));

    log.clear();
    const int64_t a = nodes[0].getId();
    const int64_t b = nodes[1].getId();
    std::vector<Edge> edges = {Edge(0, a, b, 1), Edge(0, a, b, 2)};
    dm->addEdges(edges);
    const int64_t e1 = edges[0].getId();
    const int64_t e2 = edges[1].getId();
    EXPECT_EQ(e2, e1 + 1);
    EXPECT_EQ(out(a), (Ids{e2, e1}));
    EXPECT_EQ(in(b), (Ids{e2, e1}));
    EXPECT_EQ(edges[1].getNextOutEdgeId(), e1);  // links end up in the caller's records
    expectChainsLinkedBack(a);
    expectChainsLinkedBack(b);
    // Edges of a batch are told one by one after all links were written.
    const auto added = [](const char* who, int64_t id) {
        return std::string(who) + " edgeAdded " + std::to_string(id) + " stored";
    };
    const Log tail(log.end() - 4, log.end());
    EXPECT_EQ(tail, (Log{added("w1", e1), added("w1", e2), added("w2", e1), added("w2", e2)}));

    log.clear();
    std::vector<Node> noNodes;
    std::vector<Edge> noEdges;
    dm->addNodes(noNodes);
    dm->addEdges(noEdges);
    EXPECT_EQ(log, Log{});
}

TEST_F(DataManagerWrites, AnObserverMayWriteAndItsErrorReachesTheCallerAfterTheChange) {
    // Adds a second node from inside the first one's event.
    struct Echo : IEntityObserver {
        explicit Echo(DataManager& dm) : dm(dm) {}
        void onNodeAdded(const Node& n) override {
            if (!n.hasLabelId(1)) return;
            Node echo(0, 2);
            dm.addNode(echo);
        }
        DataManager& dm;
    };
    struct Thrower : IEntityObserver {
        void onNodeAdded(const Node& n) override {
            if (n.hasLabelId(3)) throw std::runtime_error("observer failed");
        }
    };
    dm->getObserverManager().registerObserver(std::make_shared<Echo>(*dm));
    dm->getObserverManager().registerObserver(std::make_shared<Thrower>());
    const Node first = addNode(1);
    EXPECT_TRUE(dm->getNode(first.getId() + 1).hasLabelId(2));

    Node failing(0, 3);
    EXPECT_THROW(dm->addNode(failing), std::runtime_error);
    EXPECT_TRUE(dm->getNode(failing.getId()).hasLabelId(3));
}

TEST_F(DataManagerWrites, StateWritesTellObserversTheKeysHeadBeforeAndAfter) {
    struct States : IEntityObserver {
        void onStateUpdated(const State& before, const State& after) override {
            seen.emplace_back(before.getId(), after.getId());
        }
        std::vector<std::pair<int64_t, int64_t>> seen;
    };
    auto states = std::make_shared<States>();
    dm->getObserverManager().registerObserver(states);

    const PropertyMap first = {{"x", PropertyValue(int64_t{1})}, {"name", PropertyValue("qav")}};
    {
        ReadOnlyScope readOnly;  // state writes have no read-only check
        dm->addStateProperties("sys.test", first, false);
    }
    ASSERT_EQ(states->seen.size(), 1u);
    EXPECT_EQ(states->seen[0].first, 0);
    const int64_t head = states->seen[0].second;
    EXPECT_NE(head, 0);
    EXPECT_EQ(dm->getStateProperties("sys.test"), first);

    const PropertyMap second = {{"x", PropertyValue(int64_t{2})}};
    dm->addStateProperties("sys.test", second, true);
    ASSERT_EQ(states->seen.size(), 2u);
    EXPECT_EQ(states->seen[1], std::make_pair(head, head));
    reopen();
    EXPECT_EQ(dm->getStateProperties("sys.test"), second);

    dm->removeState("sys.test");
    EXPECT_EQ(dm->findStateByKey("sys.test").getId(), 0);
    EXPECT_TRUE(dm->getStateProperties("sys.test").empty());
    EXPECT_TRUE(dm->getStateProperties("sys.never").empty());
}

// Deleting a pending addition must not bring back a record the file holds
// under the same id: an older node whose id was handed out again, or the
// node itself when a save cut its addition before the deletion and writes it
// afterwards.
TEST_F(DataManagerWrites, ADeletionDuringASaveKeepsTheNodeOutOfTheFile) {
    const auto finishSave = [&](FlushSnapshot& cut) {
        storage->getStorageWriter()->writeSnapshot(cut, nullptr);
        storage->persistSegmentHeaders();
        dm->invalidateDirtySegments(cut);
        dm->commitFlushSnapshot();
    };
    addNode(7);  // id 1 stays
    storage->save();

    // Without a save in flight: a saved node's id handed out again before
    // its deletion was saved.
    Node saved = addNode(5);
    storage->save();
    dm->deleteNode(saved);
    Node successor = addNode(6);
    ASSERT_EQ(successor.getId(), saved.getId());
    dm->deleteNode(successor);
    EXPECT_EQ(dm->getNode(saved.getId()).getId(), 0);
    storage->save();
    EXPECT_EQ(dm->getNode(saved.getId()).getId(), 0);

    Node inFlight = addNode(1);
    const int64_t id = inFlight.getId();
    FlushSnapshot cut = dm->prepareFlushSnapshot();
    dm->deleteNode(inFlight);
    EXPECT_EQ(dm->getNode(id).getId(), 0);
    finishSave(cut);
    EXPECT_EQ(dm->getNode(id).getId(), 0);
    storage->save();
    EXPECT_EQ(dm->getNode(id).getId(), 0);

    Node again = addNode(2);
    const int64_t second = again.getId();
    cut = dm->prepareFlushSnapshot();
    dm->deleteNode(again);
    Node reuse = addNode(3);
    ASSERT_EQ(reuse.getId(), second);  // the freed id comes back first
    finishSave(cut);                   // the file now holds node 2 under that id
    EXPECT_TRUE(dm->getNode(second).hasLabelId(3));
    dm->deleteNode(reuse);
    EXPECT_EQ(dm->getNode(second).getId(), 0);

    reopen();
    EXPECT_EQ(dm->getNode(id).getId(), 0);
    EXPECT_EQ(dm->getNode(second).getId(), 0);
    const std::vector<Node> live = dm->getNodesInRange(1, 1000, 1000);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_TRUE(live[0].hasLabelId(7));
}

// A deleted entity's id goes back to its allocator once, at the deletion.
// When it is handed out again and a save of the deletion runs before the new
// entity is pending (an automatic flush fired by the add's own link writes),
// that save must not give the id back a second time: the next add would get
// it too and overwrite the live entity.
TEST_F(DataManagerWrites, ASaveOfADeletionDoesNotFreeTheIdAgainAfterItWasReused) {
    const int64_t a = addNode(1).getId();
    const int64_t b = addNode(1).getId();
    const int64_t c = addNode(1).getId();
    const int64_t d = addNode(1).getId();
    Edge old = addEdge(c, d);
    Node oldNode = addNode(2);
    save();

    // The deletion leaves c, d and the edge pending; the first link write
    // of the add reaches the threshold and flushes before the new edge is
    // pending itself.
    dm->setMaxDirtyEntities(4);
    dm->deleteEdge(old);
    const Edge first = addEdge(a, b, 3);
    const Edge second = addEdge(b, a, 4);
    EXPECT_EQ(first.getId(), old.getId());
    EXPECT_NE(second.getId(), first.getId());

    // Nodes: the deletion's save runs between the id's reuse and the add.
    dm->setMaxDirtyEntities(10000);
    dm->deleteNode(oldNode);
    const int64_t reused = allocator(EntityType::Node).allocate();
    EXPECT_EQ(reused, oldNode.getId());
    save();
    EXPECT_NE(allocator(EntityType::Node).allocate(), reused);

    reopen();
    EXPECT_EQ(dm->getEdge(first.getId()).getTypeId(), 3);
    EXPECT_EQ(dm->getEdge(second.getId()).getTypeId(), 4);
}

TEST_F(DataManagerWrites, ClosingTheStorageReleasesTheDataManager) {
    const int64_t a = addNode().getId();
    addEdge(a, addNode().getId());
    dm->addStateProperties("sys.test", {{"x", PropertyValue(int64_t{1})}}, false);
    dm->getObserverManager().registerObserver(std::make_shared<IEntityObserver>());
    const std::weak_ptr<DataManager> watch = dm;
    dm.reset();
    storage->close();
    EXPECT_TRUE(watch.expired());
    storage.reset();
}

// Thousands of nodes and edges written through the facade, single and in
// batches, with deletions of edges and of nodes with their edges and ids
// handed out again, compared against an in-memory model before and after
// saves and reopens.
TEST_F(DataManagerWrites, AGraphBuiltThroughTheFacadeMatchesItsModelAcrossReopens) {
    struct ModelEdge {
        int64_t source;
        int64_t target;
        int64_t type;
    };
    std::map<int64_t, int64_t> nodes;  // id -> label
    std::map<int64_t, ModelEdge> edges;
    std::map<int64_t, std::deque<int64_t>> outs, ins;  // newest first
    std::set<int64_t> goneNodes, goneEdges;
    std::mt19937 rng(20240611);

    const auto pick = [&](const auto& map) {
        auto it = map.begin();
        std::advance(it, std::uniform_int_distribution<size_t>(0, map.size() - 1)(rng));
        return it->first;
    };
    const auto noteNode = [&](const Node& n, int64_t label) {
        nodes[n.getId()] = label;
        goneNodes.erase(n.getId());
    };
    const auto noteEdge = [&](const Edge& e) {
        edges[e.getId()] = {e.getSourceNodeId(), e.getTargetNodeId(), e.getTypeId()};
        outs[e.getSourceNodeId()].push_front(e.getId());
        ins[e.getTargetNodeId()].push_front(e.getId());
        goneEdges.erase(e.getId());
    };
    const auto forgetEdge = [&](int64_t id) {
        const ModelEdge e = edges.at(id);
        std::erase(outs[e.source], id);
        std::erase(ins[e.target], id);
        edges.erase(id);
        goneEdges.insert(id);
    };
    const auto randomEndpoints = [&] {
        const int64_t source = pick(nodes);
        const bool loop = std::uniform_int_distribution<int>(0, 19)(rng) == 0;
        return std::make_pair(source, loop ? source : pick(nodes));
    };

    const auto round = [&](int r) {
        for (int i = 0; i < 400; ++i) {
            const int64_t label = r * 1000 + i + 1;
            noteNode(addNode(label), label);
        }
        for (int batch = 0; batch < 8; ++batch) {
            std::vector<Node> more(50, Node(0, r * 1000 + 900 + batch));
            dm->addNodes(more);
            for (const Node& n : more) noteNode(n, r * 1000 + 900 + batch);
        }
        for (int i = 0; i < 1000; ++i) {
            const auto [source, target] = randomEndpoints();
            noteEdge(addEdge(source, target, i % 7));
        }
        for (int batch = 0; batch < 20; ++batch) {
            std::vector<Edge> more;
            for (int i = 0; i < 25; ++i) {
                const auto [source, target] = randomEndpoints();
                more.emplace_back(0, source, target, 100 + i);
            }
            dm->addEdges(more);
            for (const Edge& e : more) noteEdge(e);
        }
        for (int i = 0; i < 150; ++i) {
            const int64_t id = pick(edges);
            Edge e = dm->getEdge(id);
            dm->deleteEdge(e);
            forgetEdge(id);
        }
        if (r == 0) storage->save();  // later changes meet saved records
        for (int i = 0; i < 40; ++i) {
            const int64_t id = pick(nodes);
            std::set<int64_t> attached(outs[id].begin(), outs[id].end());
            attached.insert(ins[id].begin(), ins[id].end());
            Node n = dm->getNode(id);
            dm->deleteNode(n);
            for (const int64_t e : attached) forgetEdge(e);
            nodes.erase(id);
            outs.erase(id);
            ins.erase(id);
            goneNodes.insert(id);
        }
    };

    const auto verify = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const auto& [id, label] : nodes) {
            const Node n = dm->getNode(id);
            ASSERT_EQ(n.getId(), id);
            ASSERT_TRUE(n.hasLabelId(label)) << id;
            const std::deque<int64_t>& o = outs[id];
            const std::deque<int64_t>& i = ins[id];
            ASSERT_EQ(out(id), Ids(o.begin(), o.end())) << "node " << id;
            ASSERT_EQ(in(id), Ids(i.begin(), i.end())) << "node " << id;
        }
        for (const auto& [id, e] : edges) {
            const Edge stored = dm->getEdge(id);
            ASSERT_EQ(stored.getId(), id);
            ASSERT_EQ(stored.getSourceNodeId(), e.source) << id;
            ASSERT_EQ(stored.getTargetNodeId(), e.target) << id;
            ASSERT_EQ(stored.getTypeId(), e.type) << id;
        }
        for (const int64_t id : goneNodes) ASSERT_EQ(dm->getNode(id).getId(), 0) << id;
        for (const int64_t id : goneEdges) ASSERT_EQ(dm->getEdge(id).getId(), 0) << id;
        const int64_t maxNode = nodes.rbegin()->first;
        EXPECT_EQ(dm->getNodesInRange(1, maxNode, nodes.size() + 10).size(), nodes.size());
    };

    round(0);
    round(1);
    verify("pending");
    reopen();
    verify("reopened");
    round(2);  // on top of the stored graph, with freed ids reused
    verify("changed after reopen");
    reopen();
    verify("reopened again");
    EXPECT_GT(nodes.size(), 2000u);
    EXPECT_GT(edges.size(), 3000u);
}

}  // namespace
}  // namespace graph::storage::test
