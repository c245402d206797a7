/*
 * Runs the entity managers against a real database file and checks what each change leaves behind.
 * The Kind specialisations tie an entity type to its manager and to a small sample, so one typed
 * suite puts six kinds through the same bodies; the tests after it cover batches, the page cache,
 * compaction and the lookup of states by key. A test changes entities through a manager or the
 * data manager, then reads the result from the pending changes, the id allocator, a segment header
 * or the reopened file. The place of save() matters, because the same call has another effect on
 * an entity already saved.
 */
#include "storage/graph/entity_managers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/index.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/state.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/segment_index_manager.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph_storage_fixture.hpp"
#include "storage/pager/page_buffer_pool.hpp"
#include "storage/pager/persistence_manager.hpp"
#include "util/logger.hpp"

namespace graph::storage::test {
namespace {

// The managers of the data manager of a database file opened through the
// file storage. A new file already holds the token registry's root (an
// index page and a state record); it is saved first, so nothing is pending.
class ManagerFileTest : public GraphStorageTest {
protected:
    ManagerFileTest() { save(); }

    // Gives the unsaved change held for an id, or an empty optional if there is none. An empty
    // result after an add means that the change was dropped again, not that it was written as a
    // deletion.
    template <class T>
    std::optional<DirtyEntityInfo<T>> pending(int64_t id) {
        return dm->getDirtyInfo<T>(id);
    }
};

// --- The rules every kind shares ------------------------------------------------

template <class T>
struct Kind;
// The manager is returned as the shared interface, so the typed tests can use only what it offers
// for every kind. make() builds an entity with id 0, which add() takes as "no id yet".
template <> struct Kind<Node> {
    static EntityManagerInterface<Node>& of(DataManager& dm) { return *dm.getNodeManager(); }
    static Node make() { return Node(0, 3); }
};
template <> struct Kind<Edge> {
    static EntityManagerInterface<Edge>& of(DataManager& dm) { return *dm.getEdgeManager(); }
    static Edge make() { return Edge(0, 1, 2, 3); }
};
template <> struct Kind<Property> {
    static EntityManagerInterface<Property>& of(DataManager& dm) { return *dm.getPropertyManager(); }
    static Property make() { return Property(0, 1, 0); }
};
template <> struct Kind<Blob> {
    static EntityManagerInterface<Blob>& of(DataManager& dm) { return *dm.getBlobManager(); }
    static Blob make() { return Blob(0, std::string("chunk")); }
};
template <> struct Kind<Index> {
    static EntityManagerInterface<Index>& of(DataManager& dm) { return *dm.getIndexEntityManager(); }
    static Index make() { return Index(0, Index::NodeType::LEAF, 1); }
};
// The sample has an empty key, so the shared tests do not depend on the lookup by key, which has
// its own tests below.
template <> struct Kind<State> {
    static EntityManagerInterface<State>& of(DataManager& dm) { return *dm.getStateManager(); }
    static State make() { return State(0, "", "piece"); }
};

// n is set after the base constructor has run, so it counts the ids the engine has already used.
// The registry's index page and state record take ids of their own, which is why the tests compare
// with n and not with 1.
template <class T>
class EveryManager : public ManagerFileTest {
protected:
    EntityManagerInterface<T>& manager() { return Kind<T>::of(*dm); }
    // The qualified call is needed: this function hides the base's allocator(EntityType), so the
    // plain name with an argument would not compile.
    IDAllocator& allocator() { return GraphStorageTest::allocator(EntityTypeOf<T>::value); }
    // The id a new entity of the kind gets first.
    const int64_t n = allocator().getCurrentMaxId() + 1;
};

using Kinds = testing::Types<Node, Edge, Property, Blob, Index, State>;
TYPED_TEST_SUITE(EveryManager, Kinds);

TYPED_TEST(EveryManager, AddAssignsTheNextIdOrKeepsAGivenOne) {
    TypeParam first = Kind<TypeParam>::make();
    this->manager().add(first);
    EXPECT_EQ(first.getId(), this->n);
    EXPECT_EQ(this->allocator().getCurrentMaxId(), this->n);
    const auto info = this->template pending<TypeParam>(this->n);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->changeType, EntityChangeType::ADDED);

    TypeParam given = Kind<TypeParam>::make();
    // 42 differs from n, so the check on the maximum shows that a given id is stored as it stands
    // without moving the allocator.
    given.setId(42);
    this->manager().add(given);
    EXPECT_EQ(given.getId(), 42);
    EXPECT_EQ(this->allocator().getCurrentMaxId(), this->n);
    EXPECT_EQ(this->manager().get(42).getId(), 42);
}

TYPED_TEST(EveryManager, UpdatesKeepANewEntityNewAndModifyASavedOne) {
    TypeParam entity = Kind<TypeParam>::make();
    this->manager().add(entity);
    this->manager().update(entity);
    EXPECT_EQ(this->template pending<TypeParam>(this->n)->changeType, EntityChangeType::ADDED);
    // The save clears the pending add, so the next update is the first change to a stored entity
    // and shows as MODIFIED. Before it, the entity has to stay ADDED however often it is updated.
    this->save();
    this->manager().update(entity);
    EXPECT_EQ(this->template pending<TypeParam>(this->n)->changeType, EntityChangeType::MODIFIED);

    // Id 0 names no entity: the update returns without an error and records nothing under 0.
    TypeParam zero = Kind<TypeParam>::make();
    this->manager().update(zero);
    EXPECT_FALSE(this->template pending<TypeParam>(0).has_value());

    // An inactive copy is refused by an exception, and the pending version must still be the
    // active one from the update before it.
    TypeParam inactive = entity;
    inactive.setActive(false);
    try {
        this->manager().update(inactive);
        FAIL() << "an inactive entity was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Update inactive entity");
    }
    EXPECT_TRUE(this->template pending<TypeParam>(this->n)->entity->isActive());
}

TYPED_TEST(EveryManager, RemovalDropsAnUnsavedEntityAndDeletesASavedOne) {
    TypeParam unsaved = Kind<TypeParam>::make();
    this->manager().add(unsaved);
    this->manager().remove(unsaved);
    // Adding and removing before a save cancel out, so nothing is left to write for this id.
    EXPECT_FALSE(this->template pending<TypeParam>(this->n).has_value());
    EXPECT_TRUE(this->compactionPending().load());
    EXPECT_EQ(this->allocator().allocate(), this->n);  // the freed id comes back first

    // Cleared by hand, so that the flag seen after the second removal cannot be the one the first
    // removal set.
    this->compactionPending() = false;
    TypeParam saved = Kind<TypeParam>::make();
    // The allocate() above has taken n from the freed ids, so the entity is given n by hand; add()
    // would otherwise assign a different id.
    saved.setId(this->n);
    this->manager().add(saved);
    this->save();
    // The switch is static, so it has to be turned off again or later tests would log as well.
    log::Log::debugEnabled_ = true;
    testing::internal::CaptureStdout();
    this->manager().remove(saved);
    const std::string out = testing::internal::GetCapturedStdout();
    log::Log::debugEnabled_ = false;
    // The message names the kind by its index. Adding the index to '0' gives the right character
    // only for 0 to 9.
    const std::string digit(1, static_cast<char>('0' + toIndex(EntityTypeOf<TypeParam>::value)));
    EXPECT_NE(out.find("Entity of type " + digit + " with ID " + std::to_string(this->n) + " marked for deletion."), std::string::npos) << out;
    // remove() also switches off the caller's object, so a later update() with it would be refused
    // as inactive.
    EXPECT_FALSE(saved.isActive());
    EXPECT_EQ(this->template pending<TypeParam>(this->n)->changeType, EntityChangeType::DELETED);
    // A deleted entity reads as one with id 0, here while the deletion is pending and below from
    // the reopened file.
    EXPECT_EQ(this->manager().get(this->n).getId(), 0);
    EXPECT_TRUE(this->compactionPending().load());
    this->save();
    this->reopen();
    EXPECT_EQ(Kind<TypeParam>::of(*this->dm).get(this->n).getId(), 0);
}

TYPED_TEST(EveryManager, RemovalIgnoresInactiveEntitiesAndIdZero) {
    TypeParam entity = Kind<TypeParam>::make();
    this->manager().add(entity);
    TypeParam inactive = entity;
    inactive.setActive(false);
    TypeParam zero = Kind<TypeParam>::make();
    log::Log::debugEnabled_ = true;
    testing::internal::CaptureStdout();
    // The inactive copy carries the same id as the pending add, so a removal that looked only at
    // the id would drop that add.
    this->manager().remove(inactive);
    this->manager().remove(zero);
    const std::string out = testing::internal::GetCapturedStdout();
    log::Log::debugEnabled_ = false;
    EXPECT_EQ(out, "");
    EXPECT_FALSE(this->compactionPending().load());
    EXPECT_EQ(this->template pending<TypeParam>(this->n)->changeType, EntityChangeType::ADDED);
}

// --- Batches ------------------------------------------------------------------

TEST_F(ManagerFileTest, GetBatchKeepsTheOrderAskedAndSkipsMissingIds) {
    for (int i = 0; i < 5; ++i) {
        Node n(0, 0);
        dm->getNodeManager()->add(n);
    }
    // Id 0 and the unknown 999 leave no gap in the result, while the repeated 5 is returned twice.
    // Four ids give two nodes, so results cannot be matched to ids by position.
    const std::vector<Node> nodes = dm->getNodeManager()->getBatch({5, 0, 5, 999});
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].getId(), 5);
    EXPECT_EQ(nodes[1].getId(), 5);
    EXPECT_EQ(dm->getNodeBatch({2, 1}).size(), 2u);
}

TEST_F(ManagerFileTest, AddBatchReservesConsecutiveIdsOnlyForEntitiesWithout) {
    // With the maximum at 100, the two nodes without an id get 101 and 102 and the one between
    // them keeps 7. Reserving for all three would end at 103.
    allocator(EntityType::Node).ensureMaxId(100);
    std::vector<Node> nodes = {Node(0, 0), Node(7, 0), Node(0, 0)};
    dm->getNodeManager()->addBatch(nodes);
    EXPECT_EQ(nodes[0].getId(), 101);
    EXPECT_EQ(nodes[1].getId(), 7);
    EXPECT_EQ(nodes[2].getId(), 102);
    EXPECT_EQ(allocator(EntityType::Node).getCurrentMaxId(), 102);
    for (const Node& n : nodes) EXPECT_EQ(dm->getDirtyInfo<Node>(n.getId())->changeType, EntityChangeType::ADDED);

    std::vector<Node> none;
    dm->getNodeManager()->addBatch(none);
    EXPECT_EQ(dm->getDirtyEntityInfos<Node>({EntityChangeType::ADDED}).size(), 3u);
    EXPECT_EQ(allocator(EntityType::Node).getCurrentMaxId(), 102);
}

TEST_F(ManagerFileTest, AnyManagerClearsThePageCacheOfAllKinds) {
    Node n(0, 0);
    dm->getNodeManager()->add(n);
    Blob b(0, std::string("x"));
    dm->addBlobEntity(b);
    save();
    dm->getNode(1);
    dm->getBlob(1);
    // An assertion, because with an empty pool the check after clearCache() would prove nothing.
    // One node read and one blob read bring in a page each.
    ASSERT_EQ(dm->getPageBufferPool().size(), 2u);
    dm->getIndexEntityManager()->clearCache();
    EXPECT_EQ(dm->getPageBufferPool().size(), 0u);
}

// A deletion flags its segment once 30 % of the slots can be reused: with 512
// slots that is 154 of them, never-used slots included.
TEST_F(ManagerFileTest, ASegmentIsFlaggedForCompactionFromThirtyPercentReclaimable) {
    struct Case {
        size_t used;
        size_t deletions;
        bool flagged;
    };
    // 30 % of 512 is 153.6, so 154 is the first count that reaches it. With 360 used, 152 free
    // slots and 1 deletion make 153; with 359 used, 153 and 1 make 154. A full segment has no free
    // slots, so deletions alone must get there.
    const Case cases[] = {{360, 1, false}, {359, 1, true}, {512, 153, false}, {512, 154, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.used) + " used, " + std::to_string(c.deletions) + " deleted");
        recreate();
        std::vector<Node> nodes(c.used, Node(0, 0));
        dm->getNodeManager()->addBatch(nodes);
        // Saved before the removals, since removing an unsaved node only drops its pending add and
        // marks no stored slot inactive.
        save();
        for (size_t k = 0; k < c.deletions; ++k) {
            Node node = dm->getNode(nodes[k].getId());
            dm->getNodeManager()->remove(node);
        }
        // No case has more than 512 nodes in its new file, so they share one segment and the first
        // node finds it for all.
        const SegmentHeader h = tracker().getSegmentHeader(tracker().getSegmentOffsetForNodeId(nodes[0].getId()));
        EXPECT_EQ(h.inactiveCount, c.deletions);
        EXPECT_EQ(h.needsCompaction != 0, c.flagged);
    }
}

// --- The state manager's key map ------------------------------------------------

TEST_F(ManagerFileTest, StateKeysFollowAddsUpdatesAndRemovals) {
    EXPECT_EQ(dm->findStateByKey("sys.none").getId(), 0);

    State head(0, "sys.a", "value");
    dm->addStateEntity(head);
    // A later piece of a chain has an empty key and a link to the state before it. It must not
    // enter the key map, so the lookup of the empty key finds nothing.
    State piece(0, "", "more");
    piece.setPrevStateId(head.getId());
    dm->addStateEntity(piece);
    EXPECT_EQ(dm->findStateByKey("sys.a").getId(), head.getId());
    EXPECT_EQ(dm->findStateByKey("").getId(), 0);

    // A rename has to drop the old key as well as enter the new one, or "sys.a" would still lead
    // to the head.
    State renamed = head;
    renamed.setKey("sys.b");
    dm->updateStateEntity(renamed);
    EXPECT_EQ(dm->findStateByKey("sys.a").getId(), 0);
    EXPECT_EQ(dm->findStateByKey("sys.b").getId(), head.getId());

    // A refused update moves no key.
    State inactive = renamed;
    inactive.setKey("sys.c");
    inactive.setActive(false);
    EXPECT_THROW(dm->updateStateEntity(inactive), std::runtime_error);
    EXPECT_EQ(dm->findStateByKey("sys.c").getId(), 0);
    EXPECT_EQ(dm->findStateByKey("sys.b").getId(), head.getId());
    // Neither does an update without an id.
    State noId(0, "sys.b", "x");
    dm->updateStateEntity(noId);
    EXPECT_EQ(dm->findStateByKey("sys.b").getId(), head.getId());

    dm->deleteState(renamed);
    EXPECT_EQ(dm->findStateByKey("sys.b").getId(), 0);
}

TEST_F(ManagerFileTest, StateKeysAreFoundAgainAfterAReopen) {
    // The engine's own keys hold maps it reads at open; these keys are free.
    State a(0, "sys.test.a", "a");
    dm->addStateEntity(a);
    State piece(0, "", "tail");
    piece.setPrevStateId(a.getId());
    dm->addStateEntity(piece);
    State b(0, "sys.test.b", "b");
    dm->addStateEntity(b);
    State gone(0, "sys.gone", "c");
    dm->addStateEntity(gone);
    save();
    // Deleted only after a save, so the file has held this key and the second save must record
    // that it is gone.
    dm->deleteState(gone);
    save();
    const int64_t registryRoot = dm->findStateByKey("sys.dict.token_registry.root").getId();
    // Without this check, the comparison after the reopen could pass as 0 equal to 0.
    ASSERT_NE(registryRoot, 0);
    reopen();

    EXPECT_EQ(dm->findStateByKey("sys.test.a").getId(), a.getId());
    EXPECT_EQ(dm->findStateByKey("sys.test.a").getDataAsString(), "a");
    EXPECT_EQ(dm->findStateByKey("sys.test.b").getId(), b.getId());
    EXPECT_EQ(dm->findStateByKey("sys.dict.token_registry.root").getId(), registryRoot);
    EXPECT_EQ(dm->findStateByKey("sys.gone").getId(), 0);
}

TEST_F(ManagerFileTest, ChainHeadTest) {
    State head(4, "k", "");
    EXPECT_TRUE(StateManager::isChainHeadState(head));
    // Each variant starts from a fresh copy of head and changes one property, so a failure points
    // to the rule that broke: a head has no predecessor and is active.
    State next = head;
    next.setPrevStateId(3);
    EXPECT_FALSE(StateManager::isChainHeadState(next));
    State dead = head;
    dead.setActive(false);
    EXPECT_FALSE(StateManager::isChainHeadState(dead));
    EXPECT_FALSE(StateManager::isChainHeadState(State()));
}

}  // namespace
}  // namespace graph::storage::test
