/*
 * Exercises the in-memory registry of unsaved entity changes through a whole save: changes are
 * recorded, cut into a snapshot, then dropped by a commit. Recorded changes sit in an active map,
 * and a cut moves them to a flushing map, where they stay readable until the commit. A save that
 * fails is played by leaving the commit out, so the next cut has to merge old and new entries.
 * Most tests tell copies of one id apart by a version kept in the node's first-out-edge field. The
 * last two tests run writers, readers and a saver in parallel against one registry.
 */
#include "storage/pager/persistence_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "storage/pager/flush_snapshot.hpp"
#include "util/logger.hpp"

using graph::Blob;
using graph::Edge;
using graph::Index;
using graph::Node;
using graph::Property;
using graph::State;
using graph::storage::CommittedSnapshot;
using graph::storage::DirtyEntityInfo;
using graph::storage::EntityChangeType;
using graph::storage::FlushSnapshot;
using graph::storage::PersistenceManager;

namespace {

constexpr EntityChangeType ADDED = EntityChangeType::ADDED;
constexpr EntityChangeType MODIFIED = EntityChangeType::MODIFIED;
constexpr EntityChangeType DELETED = EntityChangeType::DELETED;

// Only the id is set and the other fields keep their defaults, so this suits tests that compare
// ids and change kinds but not versions.
template <class T>
T entity(int64_t id) {
    T e;
    e.setId(id);
    return e;
}

// A node whose first-out-edge field stands for its version, so tests can
// tell two copies of the same id apart.
Node node(int64_t id, int64_t version = 0) {
    Node n(id, 0);
    n.setFirstOutEdgeId(version);
    return n;
}

// Always yields an info with an entity in it; tests that need one without build the struct by
// hand.
template <class T>
DirtyEntityInfo<T> change(EntityChangeType type, const T& e) {
    return DirtyEntityInfo<T>{type, e};
}

class PersistenceManagerTest : public testing::Test {
protected:
    // Goes through the normal upsert, so a call also runs the automatic flush check. Tests that
    // count flushes have to set threshold and callback with that in mind.
    void recordNode(int64_t id, EntityChangeType type, int64_t version = 0) { pm.upsert(change(type, node(id, version))); }

    // Change kind and version the registry reports for a node id.
    std::optional<std::pair<EntityChangeType, int64_t>> nodeState(int64_t id) const {
        // Dereferences the entity without a test, which relies on a reported change having one: an
        // upsert without an entity stores nothing.
        auto info = pm.getDirtyInfo<Node>(id);
        if (!info) return std::nullopt;
        return std::make_pair(info->changeType, info->entity->getFirstOutEdgeId());
    }

    // A callback that saves as the file storage's would: cut and commit.
    void installSavingCallback() {
        // The commit matters as much as the cut: entries that are cut but not committed still
        // count toward the threshold, so without it the count would never fall after a flush.
        pm.autoFlushCallback = [this] {
            ++flushes;
            pm.createSnapshot();
            pm.commitSnapshot();
        };
    }

    // gtest builds a new fixture object for each test, so a threshold, callback or suppression set
    // in one test does not carry over to another.
    PersistenceManager pm;
    int flushes = 0;
};

} // namespace

// --- per-kind operations, the same for all six entity classes -------------

template <class T>
class ChangeRegistryKinds : public testing::Test {};
using EntityClasses = testing::Types<Node, Edge, Property, Blob, Index, State>;
TYPED_TEST_SUITE(ChangeRegistryKinds, EntityClasses);

// The addition is removed before any cut, so no save can have written it and it leaves no deletion
// behind.
TYPED_TEST(ChangeRegistryKinds, RecordsLooksUpAndForgetsChanges) {
    PersistenceManager pm;
    EXPECT_FALSE(pm.hasUnsavedChanges());
    pm.upsert(change(ADDED, entity<TypeParam>(5)));
    EXPECT_TRUE(pm.hasUnsavedChanges());
    EXPECT_TRUE(pm.isDirty<TypeParam>(5));
    EXPECT_FALSE(pm.isDirty<TypeParam>(6));
    auto info = pm.getDirtyInfo<TypeParam>(5);
    // Has to be an ASSERT, since the lines below dereference both the info and its entity.
    ASSERT_TRUE(info && info->entity);
    EXPECT_EQ(info->changeType, ADDED);
    EXPECT_EQ(info->entity->getId(), 5);
    EXPECT_EQ(pm.getAllDirtyInfos<TypeParam>().size(), 1u);

    pm.remove<TypeParam>(5);
    EXPECT_FALSE(pm.isDirty<TypeParam>(5));
    EXPECT_FALSE(pm.hasUnsavedChanges());
}

// Summing all six maps lets one body serve each kind: a total of 1 means the change was carried
// once, whichever map holds it.
TYPED_TEST(ChangeRegistryKinds, SnapshotCarriesTheKindsChanges) {
    PersistenceManager pm;
    pm.upsert(change(MODIFIED, entity<TypeParam>(3)));
    FlushSnapshot snapshot = pm.createSnapshot();
    const size_t total = snapshot.nodes.size() + snapshot.edges.size() + snapshot.properties.size() +
                         snapshot.blobs.size() + snapshot.indexes.size() + snapshot.states.size();
    EXPECT_EQ(total, 1u);
    pm.commitSnapshot();
    EXPECT_FALSE(pm.hasUnsavedChanges());
}

// Ids are unique only within a kind. Removing node 1 must leave the deletion of edge 1 in place,
// for lookups and for the cut.
TEST(ChangeRegistryKindsApart, SameIdInDifferentKindsIsTwoChanges) {
    PersistenceManager pm;
    pm.upsert(change(ADDED, node(1)));
    pm.upsert(change(DELETED, entity<Edge>(1)));
    pm.remove<Node>(1);
    EXPECT_FALSE(pm.isDirty<Node>(1));
    ASSERT_TRUE(pm.getDirtyInfo<Edge>(1));
    EXPECT_EQ(pm.getDirtyInfo<Edge>(1)->changeType, DELETED);
    FlushSnapshot snapshot = pm.createSnapshot();
    EXPECT_TRUE(snapshot.nodes.empty());
    EXPECT_EQ(snapshot.edges.size(), 1u);
}

// --- recording --------------------------------------------------------------

TEST_F(PersistenceManagerTest, LaterChangeReplacesEarlierOneOfTheSameId) {
    struct Case {
        EntityChangeType first;
        EntityChangeType second;
    };
    // The later kind is stored as given, not merged with the earlier one: ADDED then MODIFIED
    // reads MODIFIED, although no save has written the entity yet. Each pair gets its own id, so
    // no case sees the entries of another.
    const std::vector<Case> cases = {{ADDED, MODIFIED}, {ADDED, DELETED}, {MODIFIED, ADDED}, {DELETED, MODIFIED}};
    int64_t id = 1;
    for (const Case& c : cases) {
        recordNode(id, c.first, 1);
        recordNode(id, c.second, 2);
        EXPECT_EQ(nodeState(id), std::make_pair(c.second, int64_t{2})) << "id " << id;
        ++id;
    }
    // Two changes were recorded per id, so the four cases leave four entries, not eight.
    EXPECT_EQ(pm.getAllDirtyInfos<Node>().size(), cases.size());
}

TEST_F(PersistenceManagerTest, UpsertWithoutEntityRecordsNothingButChecksAutoFlush) {
    recordNode(1, ADDED, 7);
    // Set after node 1 is recorded, so that the one flush counted below can only come from the
    // upsert without an entity.
    pm.maxDirtyEntities = 0;
    pm.autoFlushCallback = [this] { ++flushes; };
    DirtyEntityInfo<Node> empty{DELETED, std::nullopt};
    pm.upsert(empty);
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(nodeState(1), std::make_pair(ADDED, int64_t{7}));
    EXPECT_EQ(pm.getAllDirtyInfos<Node>().size(), 1u);
}

TEST_F(PersistenceManagerTest, BatchRecordsInOrderWithTheGivenKind) {
    // Node 1 comes twice with versions 1 and 2. The later element wins, as with single upserts,
    // and three elements leave two entries.
    pm.upsertBatch(std::vector<Node>{node(1, 1), node(2, 1), node(1, 2)}, ADDED);
    EXPECT_EQ(nodeState(1), std::make_pair(ADDED, int64_t{2}));
    EXPECT_EQ(nodeState(2), std::make_pair(ADDED, int64_t{1}));
    EXPECT_EQ(pm.getAllDirtyInfos<Node>().size(), 2u);
}

// With a threshold of 0 any check would call the callback, so zero calls show that an empty batch
// does not even reach the check. An upsert without an entity differs here: it does check.
TEST_F(PersistenceManagerTest, EmptyBatchChangesAndCallsNothing) {
    pm.maxDirtyEntities = 0;
    pm.autoFlushCallback = [this] { ++flushes; };
    pm.upsertBatch(std::vector<Node>{}, ADDED);
    EXPECT_EQ(flushes, 0);
    EXPECT_FALSE(pm.hasUnsavedChanges());
}

// An id cut into a snapshot and then changed again sits in both maps.
TEST_F(PersistenceManagerTest, IdInBothMapsReadsItsNewestChange) {
    recordNode(1, ADDED, 1);
    // The returned copy is not needed; the call matters for moving node 1 into the flushing map.
    pm.createSnapshot();
    recordNode(1, MODIFIED, 2);
    EXPECT_TRUE(pm.isDirty<Node>(1));
    EXPECT_EQ(nodeState(1), std::make_pair(MODIFIED, int64_t{2}));
    auto all = pm.getAllDirtyInfos<Node>();
    // Both maps hold node 1, yet the listing must give it once, with the newer copy.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].entity->getFirstOutEdgeId(), 2);

    // It counts twice toward the automatic flush.
    pm.maxDirtyEntities = 2;
    pm.autoFlushCallback = [this] { ++flushes; };
    // One flushing and one active entry make 2, which meets the threshold. Counting distinct ids
    // would give 1 and call nothing.
    pm.checkAndTriggerAutoFlush();
    EXPECT_EQ(flushes, 1);
}

// Many ids, so that both maps grow through several rehashes: every id keeps
// its newest change through a cut, newer changes, removals, a second cut
// over a failed save and the commit.
TEST_F(PersistenceManagerTest, ManyIdsInBothMapsKeepTheirNewestChange) {
    // Sets up three groups: ids up to kCut that are not multiples of 3 are only flushing,
    // multiples of 3 up to kCut are in both maps, and ids above kCut are only active. No callback
    // is installed, so passing the default threshold triggers no flush.
    constexpr int64_t kCut = 20000;
    constexpr int64_t kLast = 30000;
    std::vector<Node> first;
    for (int64_t id = 1; id <= kCut; ++id) first.push_back(node(id, 1));
    pm.upsertBatch(first, ADDED);
    pm.createSnapshot();
    // The expected state, updated next to each registry call. The version names the step that
    // wrote the entry: 1 before the cut, 2 for multiples of 3, 3 for the remaining ids above kCut.
    std::map<int64_t, std::pair<EntityChangeType, int64_t>> want;
    for (int64_t id = 1; id <= kCut; ++id) want[id] = {ADDED, 1};
    for (int64_t id = 3; id <= kLast; id += 3) {
        recordNode(id, MODIFIED, 2);
        want[id] = {MODIFIED, 2};
    }
    for (int64_t id = kCut + 1; id <= kLast; ++id) {
        if (id % 3 == 0) continue;
        recordNode(id, ADDED, 3);
        want[id] = {ADDED, 3};
    }
    // Starts above kCut on purpose: an id that is also flushing would turn into a deletion instead
    // of vanishing. The steps hit 20007, a multiple of 3, and 20014, which is not, so entries of
    // both later loops are removed.
    for (int64_t id = kCut + 7; id <= kLast; id += 7) {  // active only: forgotten
        pm.remove<Node>(id);
        want.erase(id);
    }

    auto expectNewest = [&](const std::string& step) {
        SCOPED_TRACE(step);
        // Ids 0 and kLast + 1 were never recorded, so the loop also covers misses at both ends,
        // besides the removed ids.
        for (int64_t id = 0; id <= kLast + 1; ++id) {
            const auto it = want.find(id);
            EXPECT_EQ(nodeState(id), it == want.end() ? std::nullopt : std::optional(it->second)) << "id " << id;
        }
        std::map<int64_t, int64_t> all;
        for (const auto& info : pm.getAllDirtyInfos<Node>()) {
            // emplace reports false for an id already present, which catches an entry listed once
            // from each map.
            EXPECT_TRUE(all.emplace(info.entity->getId(), info.entity->getFirstOutEdgeId()).second);
        }
        EXPECT_EQ(all.size(), want.size());
        const std::shared_ptr<CommittedSnapshot> committed = pm.captureCommittedSnapshot();
        // A failing ASSERT leaves only this lambda; the test itself goes on with its next step.
        ASSERT_EQ(committed->nodes.size(), want.size());
        for (const auto& [id, state] : want) {
            ASSERT_TRUE(committed->nodes.contains(id));
            EXPECT_EQ(committed->nodes.at(id).entity->getFirstOutEdgeId(), state.second);
        }
    };
    expectNewest("after the first cut");

    // The first save failed: the second cut merges the newer changes in.
    FlushSnapshot second = pm.createSnapshot();
    // The cut must return the 20000 ids of the first cut as well as the newer ones: 30000 recorded
    // less 1428 removed gives 28572.
    EXPECT_EQ(second.nodes.size(), want.size());
    for (const auto& [id, info] : second.nodes) EXPECT_EQ(info.entity->getFirstOutEdgeId(), want.at(id).second);
    expectNewest("after the second cut");

    pm.commitSnapshot();
    // Nothing was recorded after the second cut, so its commit empties the registry. Id kCut came
    // in with the first cut and was never changed again, so its loss here shows that carried-over
    // entries are dropped too.
    EXPECT_FALSE(pm.hasUnsavedChanges());
    EXPECT_FALSE(pm.isDirty<Node>(kCut));
}

// --- remove -----------------------------------------------------------------

TEST_F(PersistenceManagerTest, RemoveForgetsChangesNoSaveHasCut) {
    // Removing an id that was never recorded must not create a deletion for it.
    pm.remove<Node>(9);
    EXPECT_FALSE(pm.hasUnsavedChanges());
    recordNode(1, ADDED);
    recordNode(2, ADDED);
    pm.remove<Node>(1);
    EXPECT_FALSE(pm.isDirty<Node>(1));
    EXPECT_TRUE(pm.isDirty<Node>(2));
    pm.maxDirtyEntities = 1;
    pm.autoFlushCallback = [this] { ++flushes; };
    pm.checkAndTriggerAutoFlush();
    EXPECT_EQ(flushes, 1);  // one change left, not two
}

// Deleting an entity whose addition a save has in flight: that save writes it
// alive, so the deletion has to follow with the next save.
TEST_F(PersistenceManagerTest, RemoveOfAdditionBeingSavedBecomesADeletion) {
    recordNode(1, ADDED, 4);
    FlushSnapshot inFlight = pm.createSnapshot();
    ASSERT_EQ(inFlight.nodes.size(), 1u);

    // Node 1 is now only in the flushing map. The removal answers with a new DELETED entry holding
    // an inactive copy of that node; version 4 shows that the copy comes from the recorded entity.
    pm.remove<Node>(1);
    auto info = pm.getDirtyInfo<Node>(1);
    ASSERT_TRUE(info && info->entity);
    EXPECT_EQ(info->changeType, DELETED);
    EXPECT_FALSE(info->entity->isActive());
    EXPECT_EQ(info->entity->getFirstOutEdgeId(), 4);

    // Drops the addition that was cut, while the deletion recorded after the cut stays for the
    // next one.
    pm.commitSnapshot();
    FlushSnapshot next = pm.createSnapshot();
    ASSERT_EQ(next.nodes.count(1), 1u);
    EXPECT_EQ(next.nodes.at(1).changeType, DELETED);
    EXPECT_FALSE(next.nodes.at(1).entity->isActive());
}

// The registry is not told that a save failed, so an uncommitted cut is treated like one in
// flight. The removal records a deletion, and in the retry it replaces the addition kept from the
// first cut.
TEST_F(PersistenceManagerTest, RemoveAfterFailedSaveStillDeletes) {
    recordNode(1, ADDED);
    pm.createSnapshot();  // the save fails: no commit
    pm.remove<Node>(1);
    FlushSnapshot retry = pm.createSnapshot();
    ASSERT_EQ(retry.nodes.count(1), 1u);
    EXPECT_EQ(retry.nodes.at(1).changeType, DELETED);
}

// In the first two cases version 2 is turned into a deletion, since the save in flight leaves the
// entity alive. In the last one the active entry simply goes, and the lookup falls back to the
// flushing deletion, which still has version 1.
TEST_F(PersistenceManagerTest, RemoveOfNewerAdditionOverFlushingChange) {
    struct Case {
        EntityChangeType flushing;
        std::optional<std::pair<EntityChangeType, int64_t>> afterRemove;
    };
    // Over an addition being saved the newer copy is deleted; over a deletion
    // being saved the slot ends inactive anyway and the active entry goes.
    const std::vector<Case> cases = {
        {ADDED, std::make_pair(DELETED, int64_t{2})},
        {MODIFIED, std::make_pair(DELETED, int64_t{2})},
        {DELETED, std::make_pair(DELETED, int64_t{1})},
    };
    for (const Case& c : cases) {
        // Each case reuses id 1, so it needs its own registry; a cut left uncommitted by the case
        // before would otherwise still be flushing.
        PersistenceManager fresh;
        fresh.upsert(change(c.flushing, node(1, 1)));
        fresh.createSnapshot();
        fresh.upsert(change(ADDED, node(1, 2)));
        fresh.remove<Node>(1);
        auto info = fresh.getDirtyInfo<Node>(1);
        ASSERT_TRUE(info);
        EXPECT_EQ(std::make_pair(info->changeType, info->entity->getFirstOutEdgeId()), *c.afterRemove)
            << "flushing kind " << static_cast<int>(c.flushing);
        EXPECT_EQ(fresh.getAllDirtyInfos<Node>().size(), 1u);
    }
}

// --- snapshots --------------------------------------------------------------

TEST_F(PersistenceManagerTest, EmptyRegistryCutsEmptySnapshot) {
    // Cutting and committing with nothing recorded is allowed and leaves the registry empty.
    FlushSnapshot snapshot = pm.createSnapshot();
    EXPECT_TRUE(snapshot.nodes.empty() && snapshot.edges.empty() && snapshot.properties.empty() &&
                snapshot.blobs.empty() && snapshot.indexes.empty() && snapshot.states.empty());
    pm.commitSnapshot();
    EXPECT_FALSE(pm.hasUnsavedChanges());
}

TEST_F(PersistenceManagerTest, CutChangesStayVisibleUntilCommit) {
    recordNode(1, ADDED, 1);
    // A second kind shows that one cut takes the changes of different kinds together and one
    // commit drops them together.
    pm.upsert(change(MODIFIED, entity<State>(2)));
    FlushSnapshot snapshot = pm.createSnapshot();
    EXPECT_EQ(snapshot.nodes.size(), 1u);
    EXPECT_EQ(snapshot.states.size(), 1u);
    EXPECT_EQ(nodeState(1), std::make_pair(ADDED, int64_t{1}));
    EXPECT_TRUE(pm.hasUnsavedChanges());

    // Changes after the cut wait for the next save.
    recordNode(2, ADDED, 1);
    // Drops only what the cut took: node 1 and state 2 go, and node 2, recorded after the cut,
    // stays.
    pm.commitSnapshot();
    EXPECT_FALSE(pm.isDirty<Node>(1));
    EXPECT_FALSE(pm.isDirty<State>(2));
    EXPECT_TRUE(pm.isDirty<Node>(2));
    FlushSnapshot next = pm.createSnapshot();
    EXPECT_EQ(next.nodes.size(), 1u);
    EXPECT_EQ(next.nodes.count(2), 1u);
    pm.commitSnapshot();
    EXPECT_FALSE(pm.hasUnsavedChanges());
}

TEST_F(PersistenceManagerTest, SnapshotIsACopyOfTheRegistry) {
    recordNode(1, ADDED, 1);
    FlushSnapshot snapshot = pm.createSnapshot();
    recordNode(1, MODIFIED, 2);
    // The caller owns the returned maps, so emptying them must not reach the registry.
    snapshot.nodes.clear();
    EXPECT_EQ(nodeState(1), std::make_pair(MODIFIED, int64_t{2}));
    // Removes the flushing version 1 only; version 2 was recorded after the cut and must outlive
    // the commit.
    pm.commitSnapshot();
    EXPECT_EQ(nodeState(1), std::make_pair(MODIFIED, int64_t{2}));
}

TEST_F(PersistenceManagerTest, FailedSaveKeepsItsChangesForTheNextCut) {
    recordNode(1, ADDED, 1);
    recordNode(2, ADDED, 1);
    pm.createSnapshot();  // the save fails: no commit
    recordNode(2, ADDED, 2);
    recordNode(3, MODIFIED, 1);
    EXPECT_TRUE(pm.hasUnsavedChanges());

    // Three sources meet here: node 1 comes unchanged from the failed cut, node 2 is in both maps
    // and takes version 2, and node 3 is new since that cut.
    FlushSnapshot retry = pm.createSnapshot();
    ASSERT_EQ(retry.nodes.size(), 3u);
    EXPECT_EQ(retry.nodes.at(1).entity->getFirstOutEdgeId(), 1);
    EXPECT_EQ(retry.nodes.at(2).entity->getFirstOutEdgeId(), 2);
    EXPECT_EQ(retry.nodes.at(3).changeType, MODIFIED);
    pm.commitSnapshot();
    EXPECT_FALSE(pm.hasUnsavedChanges());
}

// A commit acts on entries that were cut. Node 1 is still active, so a stray commit must not lose
// it.
TEST_F(PersistenceManagerTest, CommitWithNothingCutChangesNothing) {
    recordNode(1, ADDED);
    pm.commitSnapshot();
    EXPECT_TRUE(pm.isDirty<Node>(1));
}

TEST_F(PersistenceManagerTest, ClearAllDropsActiveAndFlushingChanges) {
    // Arranges node 1 as flushing, and node 2 and blob 3 as active, so the clearing has to reach
    // both maps and more than one kind.
    recordNode(1, ADDED);
    pm.createSnapshot();
    recordNode(2, ADDED);
    pm.upsert(change(ADDED, entity<Blob>(3)));
    pm.clearAll();
    EXPECT_FALSE(pm.hasUnsavedChanges());
    EXPECT_FALSE(pm.isDirty<Node>(1));
    // Entries left in the flushing map would show up again here, because a cut also returns what
    // an earlier uncommitted cut took.
    EXPECT_TRUE(pm.createSnapshot().nodes.empty());
}

// Covers each place an entry can be: node 1 in both maps, node 2 only flushing, edge 5 only
// active.
TEST_F(PersistenceManagerTest, CommittedSnapshotHoldsNewestOfBothMaps) {
    recordNode(1, ADDED, 1);
    recordNode(2, ADDED, 1);
    pm.createSnapshot();
    recordNode(1, MODIFIED, 2);
    pm.upsert(change(DELETED, entity<Edge>(5)));

    std::shared_ptr<CommittedSnapshot> snapshot = pm.captureCommittedSnapshot();
    EXPECT_EQ(snapshot->version, 0u);
    ASSERT_EQ(snapshot->nodes.size(), 2u);
    EXPECT_EQ(snapshot->nodes.at(1).changeType, MODIFIED);
    EXPECT_EQ(snapshot->nodes.at(1).entity->getFirstOutEdgeId(), 2);
    EXPECT_EQ(snapshot->nodes.at(2).entity->getFirstOutEdgeId(), 1);
    EXPECT_EQ(snapshot->edges.at(5).changeType, DELETED);

    // Capturing changes nothing in the registry, and later changes do not
    // reach the captured view.
    recordNode(1, MODIFIED, 3);
    // Empties the flushing map, from which node 2 was captured, while the captured view keeps its
    // own state.
    pm.commitSnapshot();
    EXPECT_EQ(snapshot->nodes.at(1).entity->getFirstOutEdgeId(), 2);
    EXPECT_EQ(nodeState(1), std::make_pair(MODIFIED, int64_t{3}));
}

// --- automatic flush --------------------------------------------------------

TEST_F(PersistenceManagerTest, AutoFlushFiresWhenPendingChangesReachThreshold) {
    // The default is pinned because the sizes below depend on it: 9998 in the batch and one more
    // make 9999, a single change short.
    EXPECT_EQ(pm.maxDirtyEntities.load(), 10000u);
    pm.autoFlushCallback = [this] { ++flushes; };
    std::vector<Node> batch;
    for (int64_t id = 1; id <= 9998; ++id) batch.push_back(node(id));
    pm.upsertBatch(batch, ADDED);
    recordNode(9999, ADDED);
    EXPECT_EQ(flushes, 0);
    pm.upsert(change(ADDED, entity<Index>(1)));  // the 10,000th change, of another kind
    EXPECT_EQ(flushes, 1);
}

TEST_F(PersistenceManagerTest, SuppressedAutoFlushCallsNothing) {
    pm.maxDirtyEntities = 1;
    pm.autoFlushCallback = [this] { ++flushes; };
    // Suppression has to cover each recording path: single upserts, a batch, and an upsert without
    // an entity. With a threshold of 1, the first recorded change would already have called.
    pm.autoFlushSuppressed = true;
    recordNode(1, ADDED);
    recordNode(2, MODIFIED);
    pm.upsertBatch(std::vector<Node>{node(3), node(4)}, ADDED);
    pm.upsert(DirtyEntityInfo<Node>{});
    EXPECT_EQ(flushes, 0);
    pm.autoFlushSuppressed = false;
    // Lifting the suppression does not flush by itself. The next recorded change runs the check,
    // and that makes one call, not one for each check missed.
    recordNode(5, ADDED);
    EXPECT_EQ(flushes, 1);
}

// The threshold is checked within the batch, not just at its end. Saves happen at 10000 and 20000
// entries, which leaves ids 20001 to 25000 pending. This needs the callback to commit, as cut
// entries would otherwise keep the count up.
TEST_F(PersistenceManagerTest, LargeBatchFlushesEachTimeTheThresholdIsReached) {
    installSavingCallback();
    std::vector<Node> batch;
    for (int64_t id = 1; id <= 25000; ++id) batch.push_back(node(id));
    pm.upsertBatch(batch, ADDED);
    EXPECT_EQ(flushes, 2);
    auto pending = pm.getAllDirtyInfos<Node>();
    ASSERT_EQ(pending.size(), 5000u);
    for (const auto& info : pending) EXPECT_GT(info.entity->getId(), 20000);
}

// An empty registry has 0 changes, which already meets a threshold of 0.
TEST_F(PersistenceManagerTest, ZeroThresholdCallsOnEveryCheck) {
    pm.maxDirtyEntities = 0;
    pm.autoFlushCallback = [this] { ++flushes; };
    pm.checkAndTriggerAutoFlush();
    pm.checkAndTriggerAutoFlush();
    EXPECT_EQ(flushes, 2);
}

TEST_F(PersistenceManagerTest, AutoFlushLogsOnlyWithACallback) {
    // A static flag shared by the whole process, so it is switched off again below; otherwise
    // later tests would log as well.
    graph::log::Log::debugEnabled_ = true;
    pm.maxDirtyEntities = 0;

    testing::internal::CaptureStdout();
    // Without a callback the check must end before its first log line, even though the threshold
    // is met.
    pm.checkAndTriggerAutoFlush();
    const std::string withoutCallback = testing::internal::GetCapturedStdout();

    pm.autoFlushCallback = [this] { ++flushes; };
    testing::internal::CaptureStdout();
    pm.checkAndTriggerAutoFlush();
    const std::string withCallback = testing::internal::GetCapturedStdout();
    graph::log::Log::debugEnabled_ = false;

    EXPECT_EQ(withoutCallback, "");
    EXPECT_NE(withCallback.find("Checking auto-flush conditions..."), std::string::npos);
    EXPECT_NE(withCallback.find("Auto-flush triggered: 0 dirty entities (threshold: 0)"), std::string::npos);
    EXPECT_EQ(flushes, 1);
}

// The change is stored before the callback runs, and the callback's exception passes through
// upsert to the caller. The caller sees an error, yet the change is still pending and is not
// rolled back.
TEST_F(PersistenceManagerTest, CallbackFailureReachesTheRecorderAfterRecording) {
    pm.maxDirtyEntities = 1;
    pm.autoFlushCallback = [] { throw std::runtime_error("flush failed"); };
    EXPECT_THROW(recordNode(1, ADDED), std::runtime_error);
    EXPECT_TRUE(pm.isDirty<Node>(1));
}

// --- concurrency ------------------------------------------------------------

// One writer keeps raising each node's version while a saver keeps cutting
// (its saves never commit) and readers look ids up. A reader must always find
// an id once it has been written, and never see its version go back, however
// the cut moves entries between the two maps.
TEST(ChangeRegistryConcurrency, ReadersSeeNewestChangeWhileCutsRun) {
    PersistenceManager pm;
    constexpr int64_t kIds = 32;
    constexpr int64_t kRounds = 100;
    std::atomic<int64_t> written{0};  // ids 1..written have their first version
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    // Holds the writer back until the other four threads have started, so that its rounds overlap
    // with cuts and lookups.
    std::latch othersRunning(4);  // the saver and three readers

    std::thread writer([&] {
        othersRunning.wait();
        for (int64_t round = 1; round <= kRounds; ++round) {
            for (int64_t id = 1; id <= kIds; ++id) {
                pm.upsert(change(round == 1 ? ADDED : MODIFIED, node(id, round)));
                // Published only after the upsert has returned, so a reader that loads n may rely
                // on ids 1 to n being present.
                if (round == 1) written = id;
            }
        }
        done = true;
    });
    std::thread saver([&] {
        // Each cut merges the active entries into the flushing ones. As no commit follows, nothing
        // is ever dropped, and a missed lookup is a real failure.
        othersRunning.count_down();
        while (!done) pm.createSnapshot();
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            // Each reader keeps its own record of versions, indexed by id, so element 0 stays
            // unused.
            std::vector<int64_t> lastSeen(kIds + 1, 0);
            int64_t id = 1 + r;
            othersRunning.count_down();
            while (!done) {
                const int64_t known = written.load();
                if (known == 0) continue;
                // Walks round the ids written so far: with 32 known, 31 leads to 32 and 32 back to
                // 1. The result always lies in 1 to known.
                id = id % known + 1;
                auto info = pm.getDirtyInfo<Node>(id);
                // The order matters: the tests for a missing info and a missing entity come first
                // and guard the dereferences after them. isDirty is asked separately because it
                // must agree with the lookup.
                if (!info || !info->entity || info->entity->getId() != id ||
                    info->entity->getFirstOutEdgeId() < lastSeen[id] || !pm.isDirty<Node>(id)) {
                    ++failures;
                    continue;
                }
                lastSeen[id] = info->entity->getFirstOutEdgeId();
            }
        });
    }
    writer.join();
    saver.join();
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(failures, 0);

    // All threads have been joined, so this cut merges whatever is still active and must hold each
    // id at the version of the last round.
    FlushSnapshot last = pm.createSnapshot();
    ASSERT_EQ(last.nodes.size(), static_cast<size_t>(kIds));
    for (const auto& [id, info] : last.nodes) EXPECT_EQ(info.entity->getFirstOutEdgeId(), kRounds) << "id " << id;
}

// Writers of different kinds and ids proceed together; a saver cuts and
// commits one save at a time. Every change ends up saved exactly once or
// still pending.
TEST(ChangeRegistryConcurrency, ConcurrentWritersAndOneSaverLoseNothing) {
    PersistenceManager pm;
    constexpr int64_t kPerWriter = 2000;
    std::atomic<bool> done{false};
    // Plain vectors without a lock: only the saver fills them while it runs, and the main thread
    // touches them only after joining it.
    std::vector<int64_t> savedNodes;
    std::vector<int64_t> savedEdges;
    auto collect = [&](const FlushSnapshot& s) {
        for (const auto& [id, info] : s.nodes) savedNodes.push_back(id);
        for (const auto& [id, info] : s.edges) savedEdges.push_back(id);
    };
    std::thread saver([&] {
        while (!done) {
            // A single thread does both cut and commit, so each commit drops exactly the entries
            // that were just collected. A cut by another thread in between could add entries that
            // the commit drops uncollected.
            collect(pm.createSnapshot());
            pm.commitSnapshot();
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            // The id ranges do not overlap: the first writer takes 1 to 2000 and the second 2001
            // to 4000, so each id is recorded once.
            for (int64_t i = 1; i <= kPerWriter; ++i) pm.upsert(change(ADDED, node(w * kPerWriter + i)));
        });
    }
    writers.emplace_back([&] {
        std::vector<Edge> edges;
        for (int64_t i = 1; i <= kPerWriter; ++i) edges.push_back(entity<Edge>(i));
        pm.upsertBatch(edges, ADDED);
    });
    for (std::thread& t : writers) t.join();
    // Set only once the writers are done. The saver may stop before it has seen their last
    // changes, which is why one more cut follows the join.
    done = true;
    saver.join();
    collect(pm.createSnapshot());
    pm.commitSnapshot();

    std::sort(savedNodes.begin(), savedNodes.end());
    std::sort(savedEdges.begin(), savedEdges.end());
    // Size and sorted content together prove the claim: a lost change makes the list too short,
    // and one saved twice makes it too long or shifts the sequence 1 to 4000.
    ASSERT_EQ(savedNodes.size(), static_cast<size_t>(2 * kPerWriter));
    ASSERT_EQ(savedEdges.size(), static_cast<size_t>(kPerWriter));
    for (int64_t i = 0; i < 2 * kPerWriter; ++i) EXPECT_EQ(savedNodes[i], i + 1);
    for (int64_t i = 0; i < kPerWriter; ++i) EXPECT_EQ(savedEdges[i], i + 1);
    EXPECT_FALSE(pm.hasUnsavedChanges());
}
