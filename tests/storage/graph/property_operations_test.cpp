/*
 * Checks how properties of nodes and edges are stored, read and removed, and what validators and
 * observers are shown. A small map goes into one property record and a larger one into a chain of
 * blobs; the entity keeps the kind of storage and its id. One Recorder is registered in both
 * roles, so its list shows the validation, then the update event sent once the map is stored.
 * nodeWith() and expectSeen() clear that list, so a check covers only what came after them. After
 * reopen(), a test that goes on using the recorder calls watch() again.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "storage/chains/blob_chain_manager.hpp"
#include "storage/graph/constraints/entity_validator.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/entity_managers.hpp"
#include "storage/graph/entity_observer.hpp"
#include "storage/graph_storage_fixture.hpp"
#include "storage/pager/persistence_manager.hpp"

namespace graph::storage::test {
namespace {

// Keys are single letters from 'a', values count up from base: integers(3, 10) is a=10, b=11,
// c=12. Maps of different sizes share their first keys, which the merging tests rely on. The keys
// are letters only up to n = 26.
PropertyMap integers(int n, int64_t base = 0) {
    PropertyMap map;
    for (int i = 0; i < n; ++i) map[std::string(1, static_cast<char>('a' + i))] = PropertyValue(base + i);
    return map;
}

// The fixed seed gives the same bytes on every run. Random bytes hardly compress, so the value
// stays about n bytes long however it is stored.
std::string randomBytes(size_t n) {
    std::mt19937_64 random(11);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

// Every validation and update event, with the maps it was shown.
struct Seen {
    std::string what;  // "validate" or "updated"
    int64_t id = 0;
    // The old map comes first and the new one second, for validations and updates alike.
    PropertyMap first;
    PropertyMap second;
};

class Recorder : public IEntityObserver, public constraints::IEntityValidator {
public:
    void validateNodeUpdate(const Node& node, const PropertyMap& oldMap, const PropertyMap& newMap) override {
        // A stored record carries no properties itself, so the map has to be filled in before
        // validators are asked. For a node that does not exist, both sides are empty.
        EXPECT_EQ(node.getProperties(), oldMap) << "the entity carries its complete old map";
        seen.push_back({"validate", node.getId(), oldMap, newMap});
        // Thrown after the call is recorded, so a refused change still shows its validation.
        if (reject) throw std::runtime_error("rejected");
    }
    void validateEdgeUpdate(const Edge& edge, const PropertyMap& oldMap, const PropertyMap& newMap) override {
        seen.push_back({"validate", edge.getId(), oldMap, newMap});
    }
    void onNodeUpdated(const Node& before, const Node& after) override {
        // These maps are taken from the two entities, so an event sent with bare records would
        // show up as empty maps.
        seen.push_back({"updated", after.getId(), before.getProperties(), after.getProperties()});
    }
    void onEdgeUpdated(const Edge& before, const Edge& after) override {
        seen.push_back({"updated", after.getId(), before.getProperties(), after.getProperties()});
    }
    // An add is logged with two empty maps even if the node carries properties, so expected
    // entries for it hold {} twice.
    void onNodeAdded(const Node& node) override { seen.push_back({"added", node.getId(), {}, {}}); }

    std::vector<Seen> seen;
    bool reject = false;
};

class PropertyOperations : public GraphStorageTest {
protected:
    PropertyOperations() { watch(); }

    // Registers a new recorder in both roles with the current data manager. Calling it again
    // starts with an empty list and with reject off.
    void watch() {
        recorder = std::make_shared<Recorder>();
        dm->getObserverManager().registerValidator(recorder);
        dm->getObserverManager().registerObserver(recorder);
    }

    void expectSeen(const std::vector<Seen>& expected) {
        // The size check guards the indexing below. A failure here leaves only this helper, so the
        // calling test goes on, with the list not cleared.
        ASSERT_EQ(recorder->seen.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(recorder->seen[i].what, expected[i].what);
            EXPECT_EQ(recorder->seen[i].id, expected[i].id);
            EXPECT_EQ(recorder->seen[i].first, expected[i].first);
            EXPECT_EQ(recorder->seen[i].second, expected[i].second);
        }
        recorder->seen.clear();
    }

    // A node whose map is stored, with nothing seen.
    int64_t nodeWith(const PropertyMap& map) {
        // Adding the node and storing its map are themselves recorded, so the list is emptied
        // before the id is handed to the test.
        const int64_t id = addNode().getId();
        dm->addNodeProperties(id, map);
        recorder->seen.clear();
        return id;
    }

    std::shared_ptr<Recorder> recorder;
};

TEST_F(PropertyOperations, ASetValidatesOnceStoresAndSendsOneEventWithTheCompleteMaps) {
    // Small to small, small to chain, chain to chain and chain back to small.
    struct Case {
        PropertyMap before;
        PropertyMap after;
    };
    // Two or three integers fit in a record, while 20 keys or one string of 300 characters need a
    // chain. In the third case the 20 old keys get new values, a going from 0 to 5, and a 21st is
    // added.
    const std::vector<Case> cases = {
        {integers(2), integers(3)},
        {integers(2), integers(20)},
        {integers(20), integers(21, 5)},
        {{{"big", PropertyValue(std::string(300, 'x'))}}, {{"big", PropertyValue("small")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after.size());
        const int64_t id = nodeWith(c.before);
        // Read before the change, because the old storage kind and id are needed afterwards to
        // check that the old storage was released.
        const Node stored = dm->getNode(id);

        // The complete map after the change (keys of before are all in after
        // or overwritten: the test maps share their keys).
        dm->addNodeProperties(id, c.after);
        PropertyMap expected = c.before;
        for (const auto& [k, v] : c.after) expected[k] = v;
        // One validation and one event cover the whole map, whatever the number of keys, so even
        // 21 keys give two entries.
        expectSeen({{"validate", id, c.before, expected}, {"updated", id, c.before, expected}});

        const Node now = dm->getNode(id);
        EXPECT_TRUE(now.getProperties().empty()) << "the record carries no properties once they are stored";
        // Ids can be compared only within one kind of storage. Records and blobs are numbered
        // separately, so a record and a chain may well have the same id.
        if (now.getPropertyStorageType() == stored.getPropertyStorageType()) {
            EXPECT_NE(now.getPropertyEntityId(), stored.getPropertyEntityId()) << "new storage, never patched";
        }
        if (stored.getPropertyStorageType() == PropertyStorageType::PROPERTY_ENTITY) {
            EXPECT_EQ(dm->getProperty(stored.getPropertyEntityId()).getId(), 0) << "old record released";
        } else {
            EXPECT_EQ(dm->getBlob(stored.getPropertyEntityId()).getId(), 0) << "old chain released";
        }
        EXPECT_EQ(dm->getNodeProperties(id), expected);
    }
}

TEST_F(PropertyOperations, CreatingANodeThenStoringItsPropertiesSendsAnAddThenOneEqualUpdate) {
    Node node(0, 3);
    node.setProperties(integers(2));
    dm->addNode(node);
    EXPECT_EQ(dm->getNodeProperties(node.getId()), integers(2)) << "carried properties count before storage";
    // The carried map already counts as the old one, so storing the same map again shows equal
    // maps on both sides.
    dm->addNodeProperties(node.getId(), integers(2));
    expectSeen({{"added", node.getId(), {}, {}},
                {"validate", node.getId(), integers(2), integers(2)},
                {"updated", node.getId(), integers(2), integers(2)}});
    const Node stored = dm->getNode(node.getId());
    EXPECT_TRUE(stored.getProperties().empty());
    EXPECT_EQ(stored.getPropertyStorageType(), PropertyStorageType::PROPERTY_ENTITY);
    // Carried properties do not reach the file, so finding the map after this shows that it was
    // stored.
    reopen();
    EXPECT_EQ(dm->getNodeProperties(node.getId()), integers(2));
}

TEST_F(PropertyOperations, StoredValuesWinOverCarriedOnes) {
    const int64_t id = nodeWith({{"a", PropertyValue(int64_t{2})}});
    Node node = dm->getNode(id);
    // Key a is now carried as 1 and stored as 2, while b is only carried. Reading merges the two:
    // a gives 2, and b is added with 5.
    node.addProperty("a", PropertyValue(int64_t{1}));
    node.addProperty("b", PropertyValue(int64_t{5}));
    dm->updateNode(node);
    EXPECT_EQ(dm->getNodeProperties(id), (PropertyMap{{"a", PropertyValue(int64_t{2})}, {"b", PropertyValue(int64_t{5})}}));
}

TEST_F(PropertyOperations, RemovingKeysKeepsEachMapInItsKindOfStorage) {
    struct Case {
        const char* name;
        PropertyMap start;
        std::string key;
        PropertyStorageType placementAfter;
        bool sameStorage;  // rewritten in place
    };
    // A record with keys left is rewritten under its own id, while a chain is replaced by a new
    // one. Keys of integers(17) run from 'a' to 'q', so removing "q" leaves 16 keys, still kept in
    // a chain. Removing the last key releases the storage and leaves the entity with NONE and id
    // 0.
    const std::vector<Case> cases = {
        {"record keeps the rest in place", integers(3), "b", PropertyStorageType::PROPERTY_ENTITY, true},
        {"last key of a record", integers(1), "a", PropertyStorageType::NONE, false},
        {"chain keeps even a small rest in a chain", integers(17), "q", PropertyStorageType::BLOB, false},
        {"last key of a chain", {{"big", PropertyValue(std::string(300, 'x'))}}, "big", PropertyStorageType::NONE,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t id = nodeWith(c.start);
        const Node before = dm->getNode(id);
        std::vector<int64_t> oldChain;
        if (before.getPropertyStorageType() == PropertyStorageType::BLOB) {
            // Collected before the removal, because the chain cannot be followed once it is
            // released. All its blobs are checked later, not only the first.
            oldChain = dm->getBlobChainManager()->getBlobChainIds(before.getPropertyEntityId());
        }

        dm->removeNodeProperty(id, c.key);
        PropertyMap rest = c.start;
        rest.erase(c.key);
        expectSeen({{"validate", id, c.start, rest}, {"updated", id, c.start, rest}});

        const Node after = dm->getNode(id);
        EXPECT_EQ(after.getPropertyStorageType(), c.placementAfter);
        if (c.placementAfter == PropertyStorageType::NONE) {
            EXPECT_EQ(after.getPropertyEntityId(), 0);
        }
        // This checks both directions: the id must be the same after a rewrite in place and must
        // differ in the other cases, where it is a new chain or 0.
        EXPECT_EQ(after.getPropertyEntityId() == before.getPropertyEntityId(), c.sameStorage);
        if (before.getPropertyStorageType() == PropertyStorageType::PROPERTY_ENTITY && !c.sameStorage) {
            EXPECT_EQ(dm->getProperty(before.getPropertyEntityId()).getId(), 0);
        }
        for (const int64_t blob : oldChain) EXPECT_EQ(dm->getBlob(blob).getId(), 0) << "blob " << blob;
        EXPECT_EQ(dm->getNodeProperties(id), rest);
    }
    // And so they stay after a save.
    const int64_t kept = nodeWith(integers(17));
    dm->removeNodeProperty(kept, "a");
    reopen();
    PropertyMap rest = integers(17);
    rest.erase("a");
    EXPECT_EQ(dm->getNodeProperties(kept), rest);
    EXPECT_EQ(dm->getNode(kept).getPropertyStorageType(), PropertyStorageType::BLOB);
}

TEST_F(PropertyOperations, RemovingAbsentKeysOrEntitiesWritesNothingButStillTellsOnce) {
    const int64_t id = nodeWith(integers(2));
    const Node before = dm->getNode(id);
    // The record made by nodeWith() is still unsaved and is part of this count. Storing the map
    // anew would show up as another id or another count.
    const uint64_t pendingBefore = dm->getPersistenceManager()->getAllDirtyInfos<Property>().size();
    dm->removeNodeProperty(id, "zz");
    expectSeen({{"validate", id, integers(2), integers(2)}, {"updated", id, integers(2), integers(2)}});
    EXPECT_EQ(dm->getNode(id).getPropertyEntityId(), before.getPropertyEntityId());
    EXPECT_EQ(dm->getPersistenceManager()->getAllDirtyInfos<Property>().size(), pendingBefore);

    // Removing from a node that does not exist raises no error, unlike adding to one. The events
    // carry id 0, as that is what the read returned, and not the id asked for.
    dm->removeNodeProperty(424242, "a");
    expectSeen({{"validate", 0, {}, {}}, {"updated", 0, {}, {}}});
}

TEST_F(PropertyOperations, ARemovedKeyIsGoneEvenWhenTheRecordAlsoCarriedACopy) {
    // A caller's bound entity written back carries its stored map again.
    for (const int n : {3, 20}) {
        // 3 keys lie in a record and 20 in a chain, so both ways of removing a key are covered.
        SCOPED_TRACE(n);
        const int64_t id = nodeWith(integers(n));
        Node bound = dm->getNode(id);
        // The node now holds its map twice, stored and carried. Reads add carried keys that
        // storage lacks, so a removal that touched only the storage would let "a" come back from
        // the carried copy.
        bound.setProperties(dm->getNodeProperties(id));
        bound.addLabelId(9);
        dm->updateNode(bound);
        recorder->seen.clear();

        dm->removeNodeProperty(id, "a");
        PropertyMap rest = integers(n);
        rest.erase("a");
        EXPECT_EQ(dm->getNodeProperties(id), rest);
        storage->save();
        reopen();
        // The next round uses the recorder again, and it has to be registered with the reopened
        // data manager.
        watch();
        EXPECT_EQ(dm->getNodeProperties(id), rest);
    }
}

TEST_F(PropertyOperations, AFailedChangeChangesNothingAndTellsNobody) {
    const int64_t id = nodeWith(integers(3));
    const Node stored = dm->getNode(id);

    // Over the chain limit: validated, then refused by the storage.
    EXPECT_THROW(dm->addNodeProperties(id, {{"huge", PropertyValue(randomBytes(Blob::MAX_BLOB_CHAIN_SIZE + 4096))}}),
                 std::runtime_error);
    // Only the validation is there, since the storage threw before an event could be sent.
    ASSERT_EQ(recorder->seen.size(), 1u);
    EXPECT_EQ(recorder->seen[0].what, "validate");
    recorder->seen.clear();
    // The flag silences update events, so it has to be off on the error path too, or later changes
    // would go unheard.
    EXPECT_FALSE(dm->getObserverManager().propertyUpdateInProgress);
    EXPECT_EQ(dm->getNode(id).getPropertyEntityId(), stored.getPropertyEntityId());
    EXPECT_EQ(dm->getNodeProperties(id), integers(3));

    // Rejected by a validator: nothing stored, no event.
    recorder->reject = true;
    EXPECT_THROW(dm->addNodeProperties(id, integers(5)), std::runtime_error);
    EXPECT_THROW(dm->removeNodeProperty(id, "a"), std::runtime_error);
    recorder->reject = false;
    // One validation for the add and one for the removal; neither change got as far as its event.
    ASSERT_EQ(recorder->seen.size(), 2u);
    recorder->seen.clear();
    EXPECT_EQ(dm->getNodeProperties(id), integers(3));

    // The checks so far may have read unsaved data. This one shows that the file holds the old map
    // as well.
    storage->save();
    reopen();
    EXPECT_EQ(dm->getNodeProperties(id), integers(3));
}

TEST_F(PropertyOperations, AddingToAMissingEntityThrowsAfterTheValidators) {
    try {
        dm->addNodeProperties(777, integers(1));
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // The message names the id that was asked for, while the validators are shown the node
        // that was read, with id 0.
        EXPECT_STREQ(e.what(), "Cannot add properties to non-existent or inactive: 777");
    }
    // Validators are asked before the node's existence is checked, so they see an empty old map
    // and the requested one as new.
    expectSeen({{"validate", 0, {}, integers(1)}});
    EXPECT_THROW(dm->addEdgeProperties(778, integers(1)), std::runtime_error);
}

TEST_F(PropertyOperations, ReadOnlyModeRefusesEveryChangeBeforeTheValidators) {
    const int64_t node = nodeWith(integers(2));
    const int64_t a = addNode().getId();
    const int64_t edge = addEdge(node, a).getId();
    recorder->seen.clear();
    const std::vector<std::function<void()>> changes = {
        [&] { dm->addNodeProperties(node, integers(3)); },
        [&] { dm->addEdgeProperties(edge, integers(3)); },
        [&] { dm->removeNodeProperty(node, "a"); },
        [&] { dm->removeEdgeProperty(edge, "a"); },
        // The managers' own entry points write storage too.
        [&] { dm->getNodeManager()->addProperties(node, integers(3)); },
        [&] { dm->getNodeManager()->removeProperty(node, "a"); },
    };
    // In force until the end of the test, so the last read also runs in read-only mode and shows
    // that reading stays allowed.
    ReadOnlyScope readOnly;
    for (size_t i = 0; i < changes.size(); ++i) {
        try {
            changes[i]();
            // Unlike FAIL(), this does not leave the test, so one change that runs does not hide
            // the result of the others.
            ADD_FAILURE() << "change " << i << " ran";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Cannot perform write operation in read-only transaction") << i;
        }
    }
    EXPECT_TRUE(recorder->seen.empty());
    EXPECT_EQ(dm->getNodeProperties(node), integers(2));
}

TEST_F(PropertyOperations, EdgePropertiesGoThroughTheSameSteps) {
    const int64_t a = addNode().getId();
    const int64_t b = addNode().getId();
    const int64_t edge = addEdge(a, b).getId();
    recorder->seen.clear();
    dm->addEdgeProperties(edge, integers(20));
    // The edge is new and had no properties, so the old side is empty.
    expectSeen({{"validate", edge, {}, integers(20)}, {"updated", edge, {}, integers(20)}});
    dm->removeEdgeProperty(edge, "a");
    PropertyMap rest = integers(20);
    rest.erase("a");
    expectSeen({{"validate", edge, integers(20), rest}, {"updated", edge, integers(20), rest}});
    // The chain links of the edge survive its property changes.
    EXPECT_EQ(out(a), std::vector<int64_t>{edge});
    EXPECT_EQ(in(b), std::vector<int64_t>{edge});
    reopen();
    EXPECT_EQ(dm->getEdgeProperties(edge), rest);
    // Storing a map rewrites the edge's own record, which also holds its chain links, so they are
    // checked from the file too.
    EXPECT_EQ(out(a), std::vector<int64_t>{edge});
}

// The reads that take an entity already read skip reading it again and must
// give what the reads by id give, from every kind of storage.
TEST_F(PropertyOperations, MapsOfAnEntityJustReadAreTheMapsReadById) {
    const int64_t inRecord = nodeWith(integers(3));
    const int64_t inChain = nodeWith(integers(20));
    const int64_t bare = addNode().getId();
    // This node ends up with a stored and a carried part, the case where a read has to merge two
    // maps.
    const int64_t carried = nodeWith({{"a", PropertyValue(int64_t{2})}});
    Node carrying = dm->getNode(carried);
    carrying.addProperty("b", PropertyValue(int64_t{5}));
    dm->updateNode(carrying);
    // deleteNode() takes an entity, so the node is read here and its id kept apart for the reads
    // after the deletion.
    Node deleted = dm->getNode(nodeWith(integers(2)));
    const int64_t deletedId = deleted.getId();
    const int64_t edge = addEdge(inRecord, inChain).getId();
    dm->addEdgeProperties(edge, integers(4, 10));
    const int64_t chainEdge = addEdge(inChain, bare).getId();
    dm->addEdgeProperties(chainEdge, integers(20, 10));
    dm->deleteNode(deleted);

    for (const bool saved : {false, true}) {
        SCOPED_TRACE(saved ? "reopened" : "unsaved");
        if (saved) reopen();
        for (const int64_t id : {inRecord, inChain, bare, carried, deletedId}) {
            // The two ways of reading are compared with each other, so this holds for the carried
            // node in both rounds, although its key b is gone after the reopen.
            EXPECT_EQ(dm->getNodeProperties(dm->getNode(id)), dm->getNodeProperties(id)) << "node " << id;
        }
        EXPECT_EQ(dm->getNodeProperties(dm->getNode(inChain)), integers(20));
        if (!saved) {  // a carried map is in memory only
            EXPECT_EQ(dm->getNodeProperties(dm->getNode(carried)),
                      (PropertyMap{{"a", PropertyValue(int64_t{2})}, {"b", PropertyValue(int64_t{5})}}));
        }
        // Reading a deleted node gives one with id 0, for which the map is empty and not an error.
        EXPECT_TRUE(dm->getNodeProperties(dm->getNode(deletedId)).empty());
        EXPECT_EQ(dm->getEdgeProperties(dm->getEdge(edge)), integers(4, 10));
        EXPECT_EQ(dm->getEdgeProperties(dm->getEdge(chainEdge)), integers(20, 10));
    }
}

TEST_F(PropertyOperations, ManagersOfOtherKindsHaveNoProperties) {
    const int64_t id = nodeWith(integers(2));
    const int64_t recordId = dm->getNode(id).getPropertyEntityId();
    EntityManagerInterface<Property>& properties = *dm->getPropertyManager();
    // The interface offers these calls for property records as well, but they do nothing there:
    // reading gives an empty map, and adding and removing raise no error.
    EXPECT_TRUE(properties.getProperties(recordId).empty());
    // The id is that of a real record holding a=0 and b=1, so a call that did write to it would
    // change the map compared below.
    properties.addProperties(recordId, integers(5));
    properties.removeProperty(recordId, "a");
    EXPECT_EQ(dm->getProperty(recordId).getProperties(), integers(2));
}

TEST_F(PropertyOperations, ScanReadsFillNodesFromPreloadedOrDirectRecords) {
    const int64_t small = nodeWith(integers(2));
    const int64_t big = nodeWith(integers(20));
    const int64_t bare = addNode().getId();
    const Node smallNode = dm->getNode(small);
    const Node bigNode = dm->getNode(big);

    EXPECT_EQ(dm->getNodePropertiesDirect(smallNode), integers(2));
    EXPECT_EQ(dm->getNodePropertiesDirect(bigNode), integers(20));
    EXPECT_TRUE(dm->getNodePropertiesDirect(dm->getNode(bare)).empty());
    // A default node points to no storage and gives an empty map, so callers need not check for
    // one first.
    EXPECT_TRUE(dm->getNodePropertiesDirect(Node()).empty());

    // Keyed by the id of the property record, not of the node. It holds only the small node's
    // record, so the big node's map has to come from its chain.
    std::unordered_map<int64_t, Property> records;
    records.emplace(smallNode.getPropertyEntityId(), dm->getProperty(smallNode.getPropertyEntityId()));
    EXPECT_EQ(dm->getNodePropertiesFromMap(smallNode, records), integers(2));
    EXPECT_EQ(dm->getNodePropertiesFromMap(bigNode, records), integers(20)) << "chains are read";
    Node carrying = smallNode;
    carrying.setProperties({{"z", PropertyValue(int64_t{9})}});
    // The node still points to its record, but the map passed in is empty. The result is the
    // carried map alone; a read of storage would have added a and b.
    EXPECT_EQ(dm->getNodePropertiesFromMap(carrying, {}), carrying.getProperties()) << "a missing record costs nothing";
}

TEST_F(PropertyOperations, BatchAddsStoreEveryMapAndKeepTheChainLinks) {
    std::vector<Node> nodes(3);
    nodes[0].setProperties(integers(2));
    nodes[2].setProperties(integers(20));
    // The batch writes ids and storage kinds back into the caller's vector. The node without a map
    // stands between the other two, so a map given to the wrong node would be noticed.
    dm->addNodes(nodes);
    EXPECT_EQ(nodes[0].getPropertyStorageType(), PropertyStorageType::PROPERTY_ENTITY);
    EXPECT_EQ(nodes[1].getPropertyStorageType(), PropertyStorageType::NONE);
    EXPECT_EQ(nodes[2].getPropertyStorageType(), PropertyStorageType::BLOB);

    // Two edges between the same nodes: the second relinks the first.
    std::vector<Edge> edges = {Edge(0, nodes[0].getId(), nodes[1].getId(), 1),
                               Edge(0, nodes[0].getId(), nodes[1].getId(), 1)};
    edges[0].setProperties(integers(3));
    edges[1].setProperties(integers(18));
    // Each new edge goes to the front of its lists, so storing the second makes it the predecessor
    // of the first. The lists therefore read edges[1], edges[0].
    dm->addEdges(edges);
    EXPECT_EQ(edges[0].getPrevOutEdgeId(), edges[1].getId()) << "the caller's copy carries the stored links";
    EXPECT_EQ(edges[0].getPrevInEdgeId(), edges[1].getId());

    // The first round checks the state before the reopen, the second what the file gives back,
    // both against the same vectors.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(dm->getNodeProperties(nodes[0].getId()), integers(2));
        EXPECT_TRUE(dm->getNodeProperties(nodes[1].getId()).empty());
        EXPECT_EQ(dm->getNodeProperties(nodes[2].getId()), integers(20));
        EXPECT_EQ(dm->getEdgeProperties(edges[0].getId()), integers(3));
        EXPECT_EQ(dm->getEdgeProperties(edges[1].getId()), integers(18));
        EXPECT_EQ(out(nodes[0].getId()), (std::vector<int64_t>{edges[1].getId(), edges[0].getId()}));
        EXPECT_EQ(in(nodes[1].getId()), (std::vector<int64_t>{edges[1].getId(), edges[0].getId()}));
        expectChainsLinkedBack(nodes[0].getId());
        expectChainsLinkedBack(nodes[1].getId());
        reopen();
    }
}

}  // namespace
}  // namespace graph::storage::test
