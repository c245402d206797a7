/*
 * Checks where an entity's property map ends up when it is stored: in one property record if the
 * encoding is small enough, in a blob chain if it is larger, or nowhere if the map is empty. The
 * first tests fix the encoded size, since the placement follows from it. The others run on a
 * storage fixture with the same order of calls: put a map on a node or edge, let the property
 * manager move it out and set the entity's reference, then update the entity so that lookups by id
 * find it. Replacement, failed stores, reopening, deletion and damaged chains are then checked
 * through the data manager.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/serializer.hpp"
#include "storage/chains/blob_chain_manager.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/entity_managers.hpp"
#include "storage/graph_storage_fixture.hpp"

namespace graph::storage::test {
namespace {

// Builds the text one value at a time because the expected encodings contain zero bytes, which
// would end a string made from a plain literal.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) out.push_back(static_cast<char>(v));
    return out;
}

std::string randomBytes(size_t n) {
    // The fixed seed gives the same bytes on each run. Noise also hardly shrinks under
    // compression, so a length chosen to exceed a limit stays meaningful even if the content is
    // packed.
    std::mt19937_64 random(7);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

// n integer properties with one-letter keys: S = 4 + 14 n.
PropertyMap integers(int n) {
    PropertyMap map;
    // Keys run up from 'a', so they stay distinct single characters even past 'z': n = 30 ends at
    // '~'.
    for (int i = 0; i < n; ++i) map[std::string(1, static_cast<char>('a' + i))] = PropertyValue(int64_t{i});
    return map;
}

// One string under key "k": S = 14 + length.
PropertyMap stringOfSize(uint32_t encodedSize) { return {{"k", PropertyValue(std::string(encodedSize - 14, 'v'))}}; }

// Measures a whole record as written, header included. The cases below show a constant 21 bytes on
// top of the encoded map: 235 gives 256 and 228 gives 249.
uint64_t recordBytes(const Property& record) {
    std::ostringstream out;
    record.serialize(out);
    return out.str().size();
}

TEST(PropertyManagerEncoding, OneEntryMapHasTheHandComputedBytesAndSize) {
    const PropertyMap map{{"a", PropertyValue(int64_t{1})}};
    std::ostringstream out;
    PropertyManager::serializeProperties(out, map);
    // Entry count in four little-endian bytes, key length in four more, the key 'a', one type tag,
    // then the integer in eight: 4 + 4 + 1 + 1 + 8 = 18.
    EXPECT_EQ(out.str(), bytes({1, 0, 0, 0, 1, 0, 0, 0, 0x61, 3, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(PropertyManager::calculateSerializedSize(map), 18u);

    std::istringstream in(out.str());
    EXPECT_EQ(PropertyManager::deserializeProperties(in), map);
}

TEST(PropertyManagerEncoding, SizeIsComputedWithoutEncodingForEveryValueKind) {
    const PropertyMap map{{"null", PropertyValue()},
                          {"bool", PropertyValue(true)},
                          {"int", PropertyValue(int64_t{-5})},
                          {"double", PropertyValue(2.5)},
                          {"text", PropertyValue(std::string("hello"))},
                          {"list", PropertyValue(PropertyValue::List{PropertyValue(int64_t{1}), PropertyValue("x")})},
                          {"map", PropertyValue(PropertyMap{{"inner", PropertyValue(false)}})}};
    std::ostringstream out;
    PropertyManager::serializeProperties(out, map);
    // The computed size must equal the real output for nested lists and maps too, because
    // placement is decided from this number. A size that is too low could pick a record for a map
    // that does not fit.
    EXPECT_EQ(PropertyManager::calculateSerializedSize(map), out.str().size());
    // An empty map still encodes its four-byte entry count.
    EXPECT_EQ(PropertyManager::calculateSerializedSize({}), 4u);
}

class PropertyStorage : public GraphStorageTest {
protected:
    // Looked up through dm on each call, so no reference to the manager is held across a reopen().
    PropertyManager& properties() { return *dm->getPropertyManager(); }

    // A node recorded with the map as its carried properties, then stored.
    Node storedNode(const PropertyMap& map) {
        // The node is added first because the stored properties record its id as their owner.
        // storeProperties then changes only this copy's reference, and without the update that
        // follows, a lookup by id would read a node that names no storage.
        Node node = addNode();
        node.setProperties(map);
        properties().storeProperties(node);
        dm->getNodeManager()->update(node);
        return node;
    }
};

TEST_F(PropertyStorage, TheExactEncodedSizeDecidesBetweenARecordAndAChain) {
    struct Case {
        const char* name;
        PropertyMap map;
        uint32_t encodedSize;
        PropertyStorageType placement;
        uint64_t recordSize;  // 0 for a chain
    };
    // The limit lies between 235 and 236 encoded bytes: with the 21 bytes of overhead, 235 fills a
    // 256-byte record exactly. Integer maps grow in steps of 14, so 4 + 14 * 16 = 228 still fits
    // and 4 + 14 * 17 = 242 does not.
    const std::vector<Case> cases = {
        {"235 bytes of one string", stringOfSize(235), 235, PropertyStorageType::PROPERTY_ENTITY, 256},
        {"236 bytes of one string", stringOfSize(236), 236, PropertyStorageType::BLOB, 0},
        {"sixteen integers", integers(16), 228, PropertyStorageType::PROPERTY_ENTITY, 249},
        {"seventeen integers", integers(17), 242, PropertyStorageType::BLOB, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PropertyManager::calculateSerializedSize(c.map), c.encodedSize);
        const Node node = storedNode(c.map);
        EXPECT_EQ(node.getPropertyStorageType(), c.placement);
        EXPECT_NE(node.getPropertyEntityId(), 0);
        // Storing moves the map out of the node, which keeps only the type and id of its storage.
        EXPECT_TRUE(node.getProperties().empty());
        if (c.placement == PropertyStorageType::PROPERTY_ENTITY) {
            const Property record = dm->getProperty(node.getPropertyEntityId());
            EXPECT_EQ(recordBytes(record), c.recordSize);
            EXPECT_EQ(record.getEntityId(), node.getId());
            // Owner type 0 stands for a node; edges use 1. Ids are unique only within a kind, so
            // the owner is identified by both values.
            EXPECT_EQ(record.getEntityType(), 0u);
        }
        EXPECT_EQ(dm->getNodeProperties(node.getId()), c.map);
    }
    // Both placements survive a save and a reopen.
    std::vector<int64_t> ids;
    for (const Case& c : cases) ids.push_back(storedNode(c.map).getId());
    reopen();
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(dm->getNodeProperties(ids[i]), cases[i].map) << cases[i].name;
}

TEST_F(PropertyStorage, EachStoreReleasesThePreviousStorageWhole) {
    struct Step {
        PropertyMap map;
        PropertyStorageType placement;
    };
    // Record -> record -> chain -> record -> chain -> nothing.
    const std::vector<Step> steps = {
        {integers(2), PropertyStorageType::PROPERTY_ENTITY}, {integers(3), PropertyStorageType::PROPERTY_ENTITY},
        {integers(20), PropertyStorageType::BLOB},          {integers(1), PropertyStorageType::PROPERTY_ENTITY},
        {integers(30), PropertyStorageType::BLOB},          {{}, PropertyStorageType::NONE},
    };
    Node node = addNode();
    int64_t previousId = 0;
    PropertyStorageType previousType = PropertyStorageType::NONE;
    std::vector<int64_t> previousChain;
    // Each round compares the new storage with what the round before left in previousId,
    // previousType and previousChain, so these are updated only after the checks.
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        node.setProperties(steps[i].map);
        properties().storeProperties(node);
        dm->getNodeManager()->update(node);
        EXPECT_EQ(node.getPropertyStorageType(), steps[i].placement);
        if (steps[i].placement == PropertyStorageType::NONE) {
            EXPECT_EQ(node.getPropertyEntityId(), 0);
        }

        // The old storage is gone; the new one names the same owner.
        if (previousType == PropertyStorageType::PROPERTY_ENTITY) {
            // Ids are compared only between two records. A record and a blob are numbered
            // separately, so equal numbers there would mean nothing.
            if (node.getPropertyStorageType() == previousType) {
                EXPECT_NE(node.getPropertyEntityId(), previousId);
            }
            // A lookup of a retired id yields an object with id 0 rather than an error.
            EXPECT_EQ(dm->getProperty(previousId).getId(), 0);
        }
        for (const int64_t blob : previousChain) EXPECT_EQ(dm->getBlob(blob).getId(), 0) << "blob " << blob;
        // Emptied on each round so that blobs already checked are not checked again after a step
        // that makes no chain.
        previousChain.clear();
        if (steps[i].placement == PropertyStorageType::BLOB) {
            previousChain = dm->getBlobChainManager()->getBlobChainIds(node.getPropertyEntityId());
            // An empty list would let the release check of the next round pass without looking at
            // a single blob.
            ASSERT_FALSE(previousChain.empty());
            const Blob head = dm->getBlob(node.getPropertyEntityId());
            EXPECT_EQ(head.getEntityId(), node.getId());
            EXPECT_EQ(head.getEntityType(), 0u);
        }
        EXPECT_EQ(dm->getNodeProperties(node.getId()), steps[i].map);
        previousId = node.getPropertyEntityId();
        previousType = node.getPropertyStorageType();
    }
}

TEST_F(PropertyStorage, AMapOverTheChainLimitChangesNothingAndLosesNothing) {
    // One starting map sits in a record (4 + 14 * 3 = 46 bytes) and the other in a chain (4 + 14 *
    // 25 = 354), so the failed store is tried against both kinds of old storage.
    for (const PropertyMap& before : {integers(3), integers(25)}) {
        SCOPED_TRACE(before.size());
        Node node = storedNode(before);
        const Node stored = dm->getNode(node.getId());

        Node attempt = stored;
        attempt.setProperties({{"huge", PropertyValue(randomBytes(Blob::MAX_BLOB_CHAIN_SIZE + 4096))}});
        // The throw has to come before the old storage is released; otherwise the stored node
        // would name something already gone.
        EXPECT_THROW(properties().storeProperties(attempt), std::runtime_error);
        // The caller's object still names the old storage, which is intact.
        EXPECT_EQ(attempt.getPropertyEntityId(), stored.getPropertyEntityId());
        EXPECT_EQ(attempt.getPropertyStorageType(), stored.getPropertyStorageType());
        EXPECT_EQ(dm->getNodeProperties(node.getId()), before);

        // Writes out the state left by the failed store, so the second read shows that nothing
        // half-done reached the file.
        storage->save();
        reopen();
        EXPECT_EQ(dm->getNodeProperties(node.getId()), before);
    }
}

TEST_F(PropertyStorage, NodesAndEdgesWithTheSameIdOwnDistinctStorage) {
    const Node a = addNode();
    const Node b = addNode();
    Edge edge = addEdge(a.getId(), b.getId());
    // Ids are per kind: the edge's id is also a node's.
    Node node = dm->getNode(edge.getId());
    ASSERT_EQ(node.getId(), edge.getId());

    // Two integers give records and twenty give chains. The second pass also replaces the first
    // pass's records, where releasing by id alone could hit the other entity's storage.
    for (int n : {2, 20}) {
        SCOPED_TRACE(n);
        node = dm->getNode(node.getId());
        edge = dm->getEdge(edge.getId());
        node.setProperties(integers(n));
        PropertyMap edgeMap = integers(n);
        // The extra entry makes the two maps differ, so reading the other owner's storage would
        // show up as a wrong map.
        edgeMap["edge"] = PropertyValue(true);
        edge.setProperties(edgeMap);
        properties().storeProperties(node);
        properties().storeProperties(edge);
        dm->getNodeManager()->update(node);
        dm->getEdgeManager()->update(edge);
        EXPECT_NE(node.getPropertyEntityId(), edge.getPropertyEntityId());
        // Both maps are read only after both stores, so that the edge's store is seen to leave the
        // node's properties in place.
        EXPECT_EQ(dm->getNodeProperties(node.getId()), integers(n));
        EXPECT_EQ(dm->getEdgeProperties(edge.getId()), edgeMap);
        if (edge.getPropertyStorageType() == PropertyStorageType::PROPERTY_ENTITY) {
            EXPECT_EQ(dm->getProperty(edge.getPropertyEntityId()).getEntityType(), 1u);
        } else {
            EXPECT_EQ(dm->getBlob(edge.getPropertyEntityId()).getEntityType(), 1u);
        }
    }
}

TEST_F(PropertyStorage, ExternalLookupsSeeOnlyTheStoredMap) {
    for (const int n : {2, 20}) {
        SCOPED_TRACE(n);
        Node node = storedNode(integers(n));
        // Added to the caller's copy without storing it, so the external lookup must not find it.
        node.addProperty("carried", PropertyValue(int64_t{1}));
        EXPECT_TRUE(properties().hasExternalProperty(node, "a"));
        EXPECT_FALSE(properties().hasExternalProperty(node, "carried"));
        EXPECT_FALSE(properties().hasExternalProperty(node, "zz"));
    }
    Node bare = addNode();
    bare.addProperty("a", PropertyValue(int64_t{1}));
    // The node carries "a" but has no external storage, and the answer depends on the latter
    // alone.
    EXPECT_FALSE(properties().hasExternalProperty(bare, "a"));

    // A chain that cannot be read answers false instead of failing.
    Node broken = storedNode(integers(20));
    Blob head = dm->getBlob(broken.getPropertyEntityId());
    // The local node still names the deleted head. The yes-or-no lookup turns that into false,
    // while reading the whole map throws.
    dm->deleteBlob(head);
    EXPECT_FALSE(properties().hasExternalProperty(broken, "a"));
    EXPECT_THROW(dm->getNodeProperties(broken.getId()), std::runtime_error);
}

TEST_F(PropertyStorage, TotalPropertySizeCountsCarriedAndStoredEntries) {
    Node node = storedNode({{"ab", PropertyValue(int64_t{1})}});
    const uint64_t stored = properties().calculateEntityTotalPropertySize<Node>(node.getId());
    // An entry counts as its key length plus its value size, here 2 for "ab" plus the integer. The
    // length prefixes and the entry count of the encoding are not part of this total.
    EXPECT_EQ(stored, 2 + property_utils::getPropertyValueSize(PropertyValue(int64_t{1})));
    EXPECT_EQ(properties().calculateEntityTotalPropertySize<Node>(987654), 0u);
}

TEST_F(PropertyStorage, DeletingAnEntityRetiresEveryBlobOfItsChain) {
    const Node a = addNode();
    const Node b = addNode();
    Edge edge = addEdge(a.getId(), b.getId());
    dm->addEdgeProperties(edge.getId(), {{"big", PropertyValue(randomBytes(500))}});
    // The properties were added by id, so the earlier copy does not know its storage; the re-read
    // edge carries the reference that the checks and the deletion use.
    edge = dm->getEdge(edge.getId());
    ASSERT_EQ(edge.getPropertyStorageType(), PropertyStorageType::BLOB);
    const std::vector<int64_t> chain = dm->getBlobChainManager()->getBlobChainIds(edge.getPropertyEntityId());
    ASSERT_EQ(chain.size(), 3u);

    // Saving first makes the deletion act on blobs already written to the file, not on ones still
    // pending.
    storage->save();
    dm->deleteEdge(edge);
    for (const int64_t id : chain) EXPECT_EQ(dm->getBlob(id).getId(), 0) << "blob " << id;
    // The freed ids are handed out again.
    std::vector<int64_t> reused;
    for (int i = 0; i < 3; ++i) reused.push_back(dm->getIdAllocator(EntityType::Blob)->allocate());
    // Both lists are sorted because only the set of reused ids matters, not the order in which the
    // allocator hands them out.
    std::sort(reused.begin(), reused.end());
    std::vector<int64_t> sortedChain = chain;
    std::sort(sortedChain.begin(), sortedChain.end());
    EXPECT_EQ(reused, sortedChain);
}

TEST_F(PropertyStorage, DeletingANodeWhoseChainIsBrokenStillDeletesTheNode) {
    Node node = storedNode(integers(20));
    Blob head = dm->getBlob(node.getPropertyEntityId());
    // The head reads back, but the rest of the chain is gone: the deletion
    // goes on regardless.
    const std::vector<int64_t> chain = dm->getBlobChainManager()->getBlobChainIds(head.getId());
    // Starts at 1 to keep the head. The ids were collected beforehand, since the chain can no
    // longer be followed once its blobs are deleted.
    for (size_t i = 1; i < chain.size(); ++i) {
        Blob blob = dm->getBlob(chain[i]);
        dm->deleteBlob(blob);
    }
    node = dm->getNode(node.getId());
    dm->deleteNode(node);
    EXPECT_EQ(dm->getNode(node.getId()).getId(), 0);
    // The part of the chain that can still be reached is released along with the node.
    EXPECT_EQ(dm->getBlob(head.getId()).getId(), 0);
}

}  // namespace
}  // namespace graph::storage::test
