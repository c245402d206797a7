/*
 * Exercises the index manager over a real database: creating and dropping indexes, filling them
 * from existing entities, and keeping them right through updates, transactions, flushes,
 * compaction and restarts. Tests change entities through the data manager, compare lookup answers
 * with ids they kept or with a scan of the store, and read the state records where the indexes
 * keep roots, flags and definitions. Many then reopen the file and ask again, which separates what
 * was stored from what was only in memory. Expected counts follow from the loops that insert the
 * data.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>

#include "core/index.hpp"
#include "database/transaction.hpp"
#include "index/entity_type_index_manager.hpp"
#include "index/index_manager_fixture.hpp"
#include "index/label_index.hpp"
#include "index/property_index.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file/segment_index_manager.hpp"

namespace graph::test {
namespace {

using query::indexes::IndexManager;

// Keeps the commas of a brace list inside one pair of parentheses; a bare braced map would be
// split into several arguments by the EXPECT macros.
PropertyMap fields(std::initializer_list<PropertyValue::Map::value_type> list) { return PropertyMap(list); }

TEST_F(IndexManagerTest, StateRecordsHoldTheRootsFlagsTypesAndDefinitions) {
    // The node is added before any index exists, so the answers after the reopen depend on
    // creation filling the trees from stored entities.
    const int64_t n = addNode({"Person"}, {{"age", PropertyValue(int64_t{30})}, {"name", PropertyValue("ann")}});
    ASSERT_TRUE(indexes->createIndex("", "node", "", ""));
    ASSERT_TRUE(indexes->createIndex("", "node", "Person", "age"));
    ASSERT_TRUE(indexes->createCompositeIndex("", "node", "Person", {"age", "name"}));
    db->getStorage()->flush();

    const auto nodeIndexes = indexes->getNodeIndexManager();
    const int64_t labelRoot = nodeIndexes->getLabelIndex()->getRootId();
    ASSERT_NE(labelRoot, 0);
    EXPECT_EQ(state().getAll("node.index.label"), fields({{"rootId", PropertyValue(labelRoot)}}));
    EXPECT_EQ(state().getAll("node.index.label.config"), fields({{"enabled", PropertyValue(true)}}));
    EXPECT_EQ(state().getAll("node.index.property.key_types"), fields({{"age", PropertyValue(int64_t{3})}}));
    const PropertyMap intRoots = state().getAll("node.index.property.int_roots");
    // Only "age" has a property index of its own, and its values are integers. "name" is indexed
    // only as part of the composite, so the string roots stay empty.
    ASSERT_EQ(intRoots.size(), 1u);
    EXPECT_EQ(intRoots.at("age").getType(), PropertyType::INTEGER);
    EXPECT_TRUE(state().getAll("node.index.property.string_roots").empty());
    EXPECT_EQ(state().getAll("node.index.property.composite_defs"), fields({{"age,name", PropertyValue("age,name")}}));
    EXPECT_EQ(state().getAll("node.index.property.composite_roots").count("age,name"), 1u);
    // An entry reads entity type, kind, label and keys, separated by '|', with the keys of a
    // composite joined by ','. An empty index name is replaced by one built from the same parts.
    EXPECT_EQ(state().getAll("sys.indexes"),
              fields({{"index_node__LABEL", PropertyValue("node|label||")},
                      {"index_node_Person_age", PropertyValue("node|property|Person|age")},
                      {"index_node_Person_composite_age_name", PropertyValue("node|composite|Person|age,name")}}));

    reopen();
    EXPECT_EQ(indexes->findNodeIdsByLabel("Person"), std::vector<int64_t>{n});
    EXPECT_EQ(indexes->findNodeIdsByProperty("age", PropertyValue(int64_t{30})), std::vector<int64_t>{n});
    EXPECT_EQ(indexes->findNodeIdsByCompositeIndex({"age", "name"}, {PropertyValue(int64_t{30}), PropertyValue("ann")}),
              std::vector<int64_t>{n});
}

TEST_F(IndexManagerTest, RefusedRequestsAnswerFalseAndStoreNothing) {
    // This index is what the first two cases collide with: one by its generated name, the other
    // because a key can be indexed only once per entity type, whatever the label.
    ASSERT_TRUE(indexes->createIndex("", "node", "Person", "name"));
    struct Case {
        const char* what;
        std::function<bool()> request;
    };
    // '|' and ',' are separators in the stored entries: label "a|b" with key "y" would give
    // "node|property|a|b|y", which has one field too many. Entity types must be spelled exactly
    // "node" or "edge".
    const std::vector<Case> cases{
        {"same name again", [&] { return indexes->createIndex("", "node", "Person", "name"); }},
        {"key already indexed under another label", [&] { return indexes->createIndex("", "node", "Movie", "name"); }},
        {"entity type Node", [&] { return indexes->createIndex("", "Node", "Person", "x"); }},
        {"entity type relationship", [&] { return indexes->createIndex("", "relationship", "", ""); }},
        {"label holding |", [&] { return indexes->createIndex("", "node", "a|b", "y"); }},
        {"key holding |", [&] { return indexes->createIndex("", "node", "P", "y|z"); }},
        {"composite for edges", [&] { return indexes->createCompositeIndex("", "edge", "T", {"a", "b"}); }},
        {"composite key holding ,", [&] { return indexes->createCompositeIndex("", "node", "P", {"a,b", "c"}); }},
        {"composite with an empty key", [&] { return indexes->createCompositeIndex("", "node", "P", {"a", ""}); }},
    };
    const PropertyMap before = state().getAll("sys.indexes");
    for (const Case& c : cases) EXPECT_FALSE(c.request()) << c.what;
    // A refused request must leave the list untouched, and the checks below make sure that no key
    // or flag stayed behind in memory either.
    EXPECT_EQ(state().getAll("sys.indexes"), before);
    EXPECT_FALSE(indexes->hasPropertyIndex("node", "y"));
    EXPECT_FALSE(indexes->hasPropertyIndex("Node", "name"));
    EXPECT_FALSE(indexes->hasLabelIndex("relationship"));
    EXPECT_FALSE(indexes->hasCompositeIndex("edge", {"a", "b"}));
}

TEST_F(IndexManagerTest, GeneratedNamesAndLogLines) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(indexes->createCompositeIndex("", "node", "P", {"first", "last"}));
    EXPECT_TRUE(indexes->createVectorIndex("", "Doc", "embedding", 3, "cosine"));
    // The repeated request finds the generated name in use, answers false and logs a line instead
    // of throwing.
    EXPECT_FALSE(indexes->createVectorIndex("", "Doc", "embedding", 3, "cosine"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Created composite index: index_node_P_composite_first_last (Label: P, Props: first,last)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Created vector index: vec_Doc_embedding (Label: Doc, Prop: embedding, Dim: 3)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Vector index 'vec_Doc_embedding' already exists."), std::string::npos) << out;
    EXPECT_EQ(indexes->getVectorIndexName("Doc", "embedding"), "vec_Doc_embedding");
    EXPECT_EQ(state().get<std::string>("sys.indexes", "vec_Doc_embedding", ""), "node|vector|Doc|embedding");
    // Dropping a vector index by name throws rather than answering false, so callers have to be
    // ready for an exception here.
    EXPECT_THROW(indexes->dropIndexByName("vec_Doc_embedding"), std::runtime_error);
}

TEST_F(IndexManagerTest, DroppingOneLabelEntryRemovesEveryLabelEntryOfThatEntityType) {
    ASSERT_TRUE(indexes->createIndex("node_label_idx", "node", "", ""));
    ASSERT_FALSE(indexes->createIndex("node_label_idx", "node", "", ""));
    // An entry for a single label is accepted beside the general one. Both stand for the same node
    // label index, which is why dropping either affects the other.
    ASSERT_TRUE(indexes->createIndex("", "node", "Person", ""));
    ASSERT_TRUE(indexes->createIndex("", "edge", "", ""));
    EXPECT_EQ(state().get<std::string>("sys.indexes", "node_label_idx", ""), "node|label||");
    EXPECT_TRUE(indexes->hasLabelIndex("node"));

    // Dropping the "Person" entry switches the node label index off and removes "node_label_idx"
    // with it. An entry left behind would list an index that no longer exists.
    EXPECT_TRUE(indexes->dropIndexByName("index_node_Person_LABEL"));
    EXPECT_FALSE(indexes->hasLabelIndex("node"));
    EXPECT_TRUE(indexes->hasLabelIndex("edge"));
    EXPECT_EQ(state().getAll("sys.indexes"), fields({{"index_edge__LABEL", PropertyValue("edge|label||")}}));
    // The entry went with the drop above, so the name is unknown now and the answer is false.
    EXPECT_FALSE(indexes->dropIndexByName("node_label_idx"));
    EXPECT_TRUE(indexes->dropIndexByName("index_edge__LABEL"));
    EXPECT_TRUE(indexes->listIndexesDetailed().empty());
    EXPECT_TRUE(state().getAll("sys.indexes").empty());
    EXPECT_TRUE(state().getAll("node.index.label.config").empty());
}

TEST_F(IndexManagerTest, DropByDefinitionTakesNodeEntriesOfDroppableKindsOnly) {
    // The edge index and the vector index share the label and key used below, so the first drop
    // has two near matches it must pass over.
    ASSERT_TRUE(indexes->createIndex("", "edge", "Person", "name"));
    ASSERT_TRUE(indexes->createVectorIndex("v", "Person", "name", 2, "l2"));
    // Answers false for the vector entry, unlike dropIndexByName, which throws when it is given a
    // vector index.
    EXPECT_FALSE(indexes->dropIndexByDefinition("Person", "name"));
    ASSERT_TRUE(indexes->createIndex("", "node", "Person", "name"));
    EXPECT_TRUE(indexes->dropIndexByDefinition("Person", "name"));
    EXPECT_FALSE(indexes->hasPropertyIndex("node", "name"));
    EXPECT_TRUE(indexes->hasPropertyIndex("edge", "name"));
}

TEST_F(IndexManagerTest, DroppingACompositeRemovesItsTreeEntryAndRecords) {
    // Added before the index, so the lookup below finds it only if creation filled the composite
    // tree.
    const int64_t n = addNode({"P"}, {{"a", PropertyValue(int64_t{1})}, {"b", PropertyValue(int64_t{2})}});
    ASSERT_TRUE(indexes->createCompositeIndex("c", "node", "P", {"a", "b"}));
    EXPECT_EQ(indexes->findNodeIdsByCompositeIndex({"a", "b"}, {PropertyValue(int64_t{1}), PropertyValue(int64_t{2})}),
              std::vector<int64_t>{n});
    // Flushing first gives the drop stored records to remove, not just state held in memory.
    db->getStorage()->flush();
    EXPECT_TRUE(indexes->dropIndexByName("c"));
    EXPECT_FALSE(indexes->hasCompositeIndex("node", {"a", "b"}));
    EXPECT_TRUE(state().getAll("node.index.property.composite_roots").empty());
    EXPECT_TRUE(state().getAll("node.index.property.composite_defs").empty());
    // A definition or root left in the state records would bring the index back at start-up. The
    // name and keys must also be free again for the creation that follows.
    reopen();
    EXPECT_FALSE(indexes->hasCompositeIndex("node", {"a", "b"}));
    EXPECT_TRUE(indexes->createCompositeIndex("c", "node", "P", {"a", "b"}));
}

TEST_F(IndexManagerTest, CompositeKeysKeepTypesAndExactValuesApart) {
    ASSERT_TRUE(indexes->createCompositeIndex("", "node", "P", {"age", "name"}));
    // The length is given because the string constructor would otherwise stop at the zero byte and
    // store only "a".
    const std::string nul("a\0b", 3);
    struct Row {
        PropertyValue age;
        PropertyValue name;
    };
    // Each group is a pair or triple that a careless key encoding would merge. 30, "30" and 30.0
    // share their text, and 1.0000001 and 1.0000002 agree to six decimals. "a\0b" with "c" and "a"
    // with "b\0c" become the same bytes when joined by a zero byte.
    const std::vector<Row> rows{{PropertyValue(int64_t{30}), PropertyValue("s")},
                                {PropertyValue("30"), PropertyValue("s")},
                                {PropertyValue(30.0), PropertyValue("s")},
                                {PropertyValue(1.0000001), PropertyValue("s")},
                                {PropertyValue(1.0000002), PropertyValue("s")},
                                {PropertyValue("null"), PropertyValue("s")},
                                {PropertyValue(nul), PropertyValue("c")},
                                {PropertyValue("a"), PropertyValue(std::string("b\0c", 3))},
                                {PropertyValue(int64_t{3}), PropertyValue("t")},
                                {PropertyValue(PropertyValue::List{PropertyValue(int64_t{3})}), PropertyValue("t")}};
    std::vector<int64_t> ids;
    // The nodes carry "Q" although the index was declared for "P", and they are still expected:
    // the composite tree is filled by keys, not by label.
    for (const Row& r : rows) ids.push_back(addNode({"Q"}, {{"age", r.age}, {"name", r.name}}));
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(indexes->findNodeIdsByCompositeIndex({"age", "name"}, {rows[i].age, rows[i].name}),
                  std::vector<int64_t>{ids[i]})
            << "row " << i;
    }
    const auto property = indexes->getNodeIndexManager()->getPropertyIndex();
    // A prefix matches whole values: 3 does not admit 30 or [3].
    EXPECT_EQ(property->findCompositePrefix({"age"}, {PropertyValue(int64_t{3})}), std::vector<int64_t>{ids[8]});
    // Row 6 also starts with "a" but goes on with a zero byte, so only row 7 may match.
    EXPECT_EQ(sorted(property->findCompositePrefix({"age"}, {PropertyValue("a")})), std::vector<int64_t>{ids[7]});
}

TEST_F(IndexManagerTest, ValuesOfEveryTypeAreFoundAndRangesReadBothNumericTrees) {
    ASSERT_TRUE(indexes->createIndex("", "node", "P", "v"));
    // The integer 5, the string "5" and the double 5.0 are all present, so an exact lookup that
    // mixed types would return more than one id.
    const std::vector<PropertyValue> values{PropertyValue(int64_t{5}), PropertyValue("5"), PropertyValue(5.0),
                                            PropertyValue(true), PropertyValue(int64_t{2}), PropertyValue(2.5),
                                            PropertyValue(int64_t{4})};
    std::vector<int64_t> ids;
    for (const PropertyValue& v : values) ids.push_back(addNode({"P"}, {{"v", v}}));
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(indexes->findNodeIdsByProperty("v", values[i]), std::vector<int64_t>{ids[i]}) << values[i].toString();
    }
    struct RangeCase {
        PropertyValue lower, upper;
        std::vector<int64_t> expected;
    };
    // Numeric bounds select integers and doubles together: 2 to 4 finds 2, 2.5 and 4. A null lower
    // bound leaves that side open. Reversed bounds, bounds of different kinds and boolean bounds
    // all give an empty answer, the last although true is stored.
    const std::vector<RangeCase> ranges{
        {PropertyValue(int64_t{2}), PropertyValue(int64_t{4}), {ids[4], ids[5], ids[6]}},
        {PropertyValue(2.1), PropertyValue(5.0), {ids[0], ids[2], ids[5], ids[6]}},
        {PropertyValue(), PropertyValue(int64_t{2}), {ids[4]}},
        {PropertyValue(int64_t{6}), PropertyValue(int64_t{2}), {}},
        {PropertyValue("0"), PropertyValue("9"), {ids[1]}},
        {PropertyValue(int64_t{0}), PropertyValue("9"), {}},
        {PropertyValue(false), PropertyValue(true), {}},
    };
    for (const RangeCase& r : ranges) {
        EXPECT_EQ(sorted(indexes->findNodeIdsByPropertyRange("v", r.lower, r.upper)), sorted(r.expected))
            << r.lower.toString() << ".." << r.upper.toString();
    }
    // Lists and null cannot be answered from the index, so a caller should ask this before relying
    // on a property lookup.
    EXPECT_FALSE(IndexManager::canAnswerPropertyLookup(PropertyValue(PropertyValue::List{})));
    EXPECT_FALSE(IndexManager::canAnswerPropertyLookup(PropertyValue()));
    EXPECT_TRUE(IndexManager::canAnswerPropertyLookup(PropertyValue("x")));
}

TEST_F(IndexManagerTest, LabelNamesNeverShareKeys) {
    ASSERT_TRUE(indexes->createIndex("", "node", "", ""));
    // "A" is a prefix of "AB" and of "A\0B", and "a" differs from it only in case, so a lookup
    // that matched prefixes or folded case would return extra ids. The 40-character name adds a
    // long key.
    const std::vector<std::string> names{"A", "AB", std::string("A\0B", 3), "a", "", std::string(40, 'L')};
    std::vector<int64_t> ids;
    for (const std::string& name : names) {
        if (name.empty()) continue;
        ids.push_back(addNode({name}));
    }
    // Counts only the names that are not empty, so it stays in line with ids, which has no entry
    // for the empty one.
    size_t k = 0;
    for (const std::string& name : names) {
        if (name.empty()) continue;
        EXPECT_EQ(indexes->findNodeIdsByLabel(name), std::vector<int64_t>{ids[k++]});
    }
    const auto label = indexes->getNodeIndexManager()->getLabelIndex();
    EXPECT_TRUE(label->hasLabel(ids[0], "A"));
    EXPECT_FALSE(label->hasLabel(ids[1], "A"));
}

TEST_F(IndexManagerTest, DeletesUseTheStoredPropertiesAndTakeTheNodesEdgesAlong) {
    ASSERT_TRUE(indexes->createIndex("", "node", "P", "k"));
    ASSERT_TRUE(indexes->createIndex("", "edge", "", ""));
    ASSERT_TRUE(indexes->createIndex("", "edge", "T", "w"));
    const int64_t a = addNode({"P"}, {{"k", PropertyValue(int64_t{1})}});
    const int64_t b = addNode({"P"});
    addEdge(a, b, "T", {{"w", PropertyValue(int64_t{9})}});
    db->getStorage()->flush();
    Node stored = dm().getNode(a);
    // After the flush the node comes back without its properties. The delete below passes this
    // bare node, so the index can drop its entry for k = 1 only by reading the stored properties.
    ASSERT_TRUE(stored.getProperties().empty());
    dm().deleteNode(stored);
    EXPECT_TRUE(indexes->findNodeIdsByProperty("k", PropertyValue(int64_t{1})).empty());
    // Deleting node a also deletes its edge to b, and that has to clear both the type index and
    // the property index of edges.
    EXPECT_TRUE(indexes->findEdgeIdsByType("T").empty());
    EXPECT_TRUE(indexes->findEdgeIdsByProperty("w", PropertyValue(int64_t{9})).empty());
}

TEST_F(IndexManagerTest, LookupsAreCountedWithTheirHits) {
    ASSERT_TRUE(indexes->createIndex("", "node", "", ""));
    addNode({"A"});
    indexes->findNodeIdsByLabel("A");
    indexes->findNodeIdsByLabel("A");
    indexes->findNodeIdsByLabel("none");
    // All three lookups count, but the one for "none" found nothing and so adds no hit.
    EXPECT_EQ(indexes->getLookupCount(), 3u);
    EXPECT_EQ(indexes->getHitCount(), 2u);
    indexes->resetStatistics();
    EXPECT_EQ(indexes->getLookupCount(), 0u);
}

TEST_F(IndexManagerTest, StartUpFillsAnEnabledLabelIndexWithoutATreeAndRegistersItsEntry) {
    // The fixture's database must let go of the file before a second one opens it.
    close();
    {
        // No index manager is attached here, so the nodes are written without reaching any index.
        Database plain(path, storage::OpenMode::OPEN_OR_CREATE, 64);
        plain.open();
        auto& data = *plain.getStorage()->getDataManager();
        for (int i = 0; i < 3; ++i) {
            Node node(0, data.getOrCreateTokenId("A"));
            data.addNode(node);
        }
        // Only the flag is set and no root is recorded. The next start therefore finds an index
        // that is switched on but has no tree and must build it.
        plain.getStorage()->getSystemStateManager()->set<bool>("node.index.label.config", "enabled", true);
        plain.close();
    }
    // The start-up messages are printed while open runs, so the capture has to surround it.
    testing::internal::CaptureStdout();
    open(storage::OpenMode::OPEN_EXISTING);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Bootstrapping Node Label Index..."), std::string::npos) << out;
    EXPECT_NE(out.find("Registered system index metadata: node_label_idx"), std::string::npos) << out;
    // The flag was set for nodes only, so the edge index must not be built.
    EXPECT_EQ(out.find("Bootstrapping Edge Type Index..."), std::string::npos) << out;
    EXPECT_EQ(indexes->findNodeIdsByLabel("A").size(), 3u);
    // The list was empty before, so this entry can come only from start-up, which registers it
    // under a fixed name.
    EXPECT_EQ(state().getAll("sys.indexes"), fields({{"node_label_idx", PropertyValue("node|label||")}}));
    EXPECT_NE(indexes->getNodeIndexManager()->getLabelIndex()->getRootId(), 0);
}

TEST_F(IndexManagerTest, BackFillReadsPendingEntitiesAndAutomaticFlushesNeverRunUnderAnIndexLock) {
    // A limit this low makes the 150 adds in each loop run into automatic flushes, before and
    // after the indexes exist.
    dm().setMaxDirtyEntities(16);
    // A flush under an index lock fails on that lock (or hangs), which the
    // storage reports on standard error.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 150; ++i) addNode({"A"}, {{"k", PropertyValue(int64_t{i % 7})}});
    ASSERT_TRUE(indexes->createIndex("", "node", "", ""));
    ASSERT_TRUE(indexes->createIndex("", "node", "A", "k"));
    for (int i = 0; i < 150; ++i) addNode({"A"}, {{"k", PropertyValue(int64_t{i % 7})}});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Exception during flush operation"), std::string::npos) << err;
    EXPECT_EQ(indexes->findNodeIdsByLabel("A").size(), 300u);
    // i % 7 equals 3 for i = 3, 10 and so on up to 143, which is 21 nodes per loop and 42 for
    // both.
    EXPECT_EQ(indexes->findNodeIdsByProperty("k", PropertyValue(int64_t{3})).size(), 42u);
    reopen();
    EXPECT_EQ(indexes->findNodeIdsByLabel("A").size(), 300u);
}

TEST_F(IndexManagerTest, RollbackRestoresRootsAndReadersUseTheCommittedOnes) {
    ASSERT_TRUE(indexes->createIndex("", "node", "", ""));
    {
        Transaction tx = db->beginTransaction();
        for (int i = 0; i < 200; ++i) addNode({"A"});
        tx.commit();
    }
    // Read after the first commit, this is the root the rollback has to bring back.
    const int64_t committedRoot = indexes->getNodeIndexManager()->getLabelIndex()->getRootId();
    {
        Transaction tx = db->beginTransaction();
        for (int i = 0; i < 400; ++i) addNode({"A"});
        // Inside the transaction the lookup sees its own uncommitted nodes: 200 committed plus 400
        // new.
        EXPECT_EQ(indexes->findNodeIdsByLabel("A").size(), 600u);
        tx.rollback();
    }
    // The root must go back along with the pages. A root kept from the rolled-back inserts would
    // point to a page that no longer belongs to the tree.
    EXPECT_EQ(indexes->getNodeIndexManager()->getLabelIndex()->getRootId(), committedRoot);
    EXPECT_EQ(indexes->findNodeIdsByLabel("A").size(), 200u);
    {
        // A read-only transaction must reach the same 200 nodes through the committed root.
        Transaction reader = db->beginReadOnlyTransaction();
        EXPECT_EQ(indexes->findNodeIdsByLabel("A").size(), 200u);
        reader.commit();
    }
    reopen();
    EXPECT_EQ(indexes->findNodeIdsByLabel("A").size(), 200u);
}

// Indexes made by a schema change inside a write transaction go with it:
// a rollback leaves no flag, record, list entry or tree page behind, a
// commit keeps them whole.
TEST_F(IndexManagerTest, AnIndexCreatedInATransactionStaysOrGoesWithIt) {
    std::vector<int64_t> people;
    {
        Transaction tx = db->beginTransaction();
        for (int i = 0; i < 300; ++i) people.push_back(addNode({"Person"}, {{"age", PropertyValue(int64_t{i % 30})}}));
        tx.commit();
    }
    // Counts the index pages that exist, over all ids ever given out. Comparing the count before
    // and after a rollback shows whether any tree page was left behind.
    auto livePages = [&] {
        const int64_t last = dm().getIdAllocator(EntityType::Index)->getCurrentMaxId();
        return dm().getEntitiesInRange<Index>(1, last, static_cast<uint64_t>(last)).size();
    };
    const size_t pagesBefore = livePages();
    const PropertyMap listedBefore = state().getAll("sys.indexes");
    auto createAll = [&] {
        ASSERT_TRUE(indexes->createIndex("", "node", "", ""));
        ASSERT_TRUE(indexes->createIndex("by_age", "node", "Person", "age"));
        ASSERT_TRUE(indexes->createCompositeIndex("", "node", "Person", {"age", "name"}));
        // The only node with a "name", and so the only one that can match the composite lookup of
        // 7 and "x". It is pushed last, so people.back() names it.
        people.push_back(addNode({"Person"}, {{"age", PropertyValue(int64_t{7})}, {"name", PropertyValue("x")}}));
    };
    auto expectNone = [&](const std::string& when) {
        EXPECT_FALSE(indexes->hasLabelIndex("node")) << when;
        EXPECT_FALSE(indexes->hasPropertyIndex("node", "age")) << when;
        EXPECT_FALSE(indexes->hasCompositeIndex("node", {"age", "name"})) << when;
        EXPECT_TRUE(indexes->listIndexesDetailed().empty()) << when;
        // The list is compared as a whole, while the records below must be empty, because no index
        // existed before the transaction.
        EXPECT_EQ(state().getAll("sys.indexes"), listedBefore) << when;
        for (const char* key : {"node.index.label", "node.index.label.config", "node.index.property.int_roots",
                                "node.index.property.key_types", "node.index.property.composite_roots",
                                "node.index.property.composite_defs"}) {
            EXPECT_TRUE(state().getAll(key).empty()) << when << ": " << key;
        }
        EXPECT_EQ(livePages(), pagesBefore) << when;
    };
    {
        Transaction tx = db->beginTransaction();
        createAll();
        // Age 7 comes from i = 7, 37 and so on up to 277, which is ten nodes, and createAll adds
        // the eleventh.
        EXPECT_EQ(indexes->findNodeIdsByProperty("age", PropertyValue(int64_t{7})).size(), 11u);
        tx.rollback();
    }
    // The node added by createAll was rolled back, so its id must leave the expected list too.
    people.pop_back();
    expectNone("after the rollback");
    reopen();
    expectNone("after a reopen");

    {
        Transaction tx = db->beginTransaction();
        // The same names are used again, so this succeeds only if the rollback released them.
        createAll();
        tx.commit();
    }
    auto expectAll = [&](const std::string& when) {
        // A reopen adds the system's own entry of the enabled label index.
        const PropertyMap listed = state().getAll("sys.indexes");
        for (const char* name : {"index_node__LABEL", "by_age", "index_node_Person_composite_age_name"}) {
            EXPECT_EQ(listed.count(name), 1u) << when << ": " << name;
        }
        EXPECT_EQ(sorted(indexes->findNodeIdsByLabel("Person")), sorted(people)) << when;
        EXPECT_EQ(indexes->findNodeIdsByProperty("age", PropertyValue(int64_t{7})).size(), 11u) << when;
        EXPECT_EQ(indexes->findNodeIdsByCompositeIndex({"age", "name"}, {PropertyValue(int64_t{7}), PropertyValue("x")}),
                  std::vector<int64_t>{people.back()})
            << when;
    };
    expectAll("after the commit");
    reopen();
    expectAll("after a reopen");
}

// Writes made outside any transaction and not yet flushed belong to no
// transaction: a later rollback must not take them out of the indexes.
TEST_F(IndexManagerTest, ARollbackKeepsUnflushedWritesMadeOutsideATransaction) {
    ASSERT_TRUE(indexes->createIndex("", "node", "", ""));
    ASSERT_TRUE(indexes->createIndex("", "node", "A", "k"));
    std::vector<int64_t> outside;
    // Written without a transaction or an explicit flush, so these entries may still be pending
    // when the transaction below starts. One hundred of them have k = 1.
    for (int i = 0; i < 300; ++i) outside.push_back(addNode({"A"}, {{"k", PropertyValue(int64_t{i % 3})}}));
    auto keyed = [&](int64_t v) { return sorted(indexes->findNodeIdsByProperty("k", PropertyValue(v))); };
    const std::vector<int64_t> before = keyed(1);
    ASSERT_EQ(before.size(), 100u);
    {
        Transaction tx = db->beginTransaction();
        // The same key and label as the outside writes, so the rollback has to take apart entries
        // that sit side by side in the trees.
        for (int i = 0; i < 50; ++i) addNode({"A"}, {{"k", PropertyValue(int64_t{1})}});
        tx.rollback();
    }
    EXPECT_EQ(keyed(1), before);
    EXPECT_EQ(sorted(indexes->findNodeIdsByLabel("A")), sorted(outside));
    // Checks the entities themselves as well, since the indexes could agree with each other and
    // still list nodes that are gone.
    for (int64_t id : outside) ASSERT_NE(dm().getNode(id).getId(), 0) << id;
    reopen();
    EXPECT_EQ(keyed(1), before);
    EXPECT_EQ(sorted(indexes->findNodeIdsByLabel("A")), sorted(outside));
}

// Index creation holds the index manager's lock while its flush calls the
// storage listeners; a commit calls the same listeners, which take that
// lock. Neither may wait on the other forever.
TEST_F(IndexManagerTest, SchemaChangesOutsideATransactionDoNotDeadlockWithCommits) {
    for (int i = 0; i < 50; ++i) addNode({"A"}, {{"k", PropertyValue(int64_t{i})}});
    std::atomic<bool> stop{false};
    // The results are not checked, because only the finish matters here. Each of the 40 rounds
    // creates the index over the existing nodes and drops it again.
    auto schema = std::async(std::launch::async, [&] {
        for (int round = 0; round < 40; ++round) {
            indexes->createIndex("by_k", "node", "A", "k");
            indexes->dropIndexByName("by_k");
        }
        stop.store(true);
    });
    auto writes = std::async(std::launch::async, [&] {
        // Commits go on until the schema thread is done, so the two overlap for as long as
        // possible.
        while (!stop.load()) {
            Transaction tx = db->beginTransaction();
            addNode({"A"}, {{"k", PropertyValue(int64_t{7})}});
            tx.commit();
        }
    });
    // Each wait has its own limit of 60 seconds, and the second starts only if the first
    // succeeded.
    const bool finished = schema.wait_for(std::chrono::seconds(60)) == std::future_status::ready &&
                          writes.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!finished) {
        // The threads cannot be joined: end the run rather than hang it.
        std::cerr << "Schema changes and commits deadlocked" << std::endl;
        // Returning instead would block, because the destructor of a future from std::async waits
        // for its task.
        std::abort();
    }
    // get rethrows an exception from the task, so a thread that failed rather than hung still
    // fails the test.
    schema.get();
    writes.get();
}

// A compaction pass frees the segments emptied by deletions and moves the
// segments at the end of the file, the index trees' pages and the blob
// chains of long keys among them, into the freed room.
TEST_F(IndexManagerTest, LookupsHoldAfterCompactionMovesTheTreesPages) {
    db->getStorage()->setCompactionEnabled(true);
    std::vector<int64_t> scratch;
    // Written and flushed before any index exists; deleting these nodes later is what empties
    // segments.
    for (int i = 0; i < 1500; ++i) scratch.push_back(addNode({"Scratch"}, {{"junk", PropertyValue(int64_t{i})}}));
    db->getStorage()->flush();

    // Long enough that every key of the label tree spills into a blob chain.
    const std::string label = "ALabelNameLongEnoughToSpillItsKeys";
    ASSERT_TRUE(indexes->createIndex("", "node", "", ""));
    ASSERT_TRUE(indexes->createIndex("by_k", "node", label, "k"));
    ASSERT_TRUE(indexes->createCompositeIndex("by_ks", "node", label, {"k", "s"}));
    std::map<int64_t, std::vector<int64_t>> byK;
    std::vector<int64_t> labelled;
    // There are only seven different texts, but each ends in 40 times 'v', which makes the second
    // part of every composite key long.
    auto text = [](int64_t k) { return "value " + std::to_string(k % 7) + std::string(40, 'v'); };
    auto addLabelled = [&](int64_t i) {
        // The first 1000 calls give each k one node. The later calls with i from 1000 to 1299 add
        // a second node to k = 0 to 299.
        const int64_t k = i % 1000;
        const int64_t id = addNode({label}, {{"k", PropertyValue(k)}, {"s", PropertyValue(text(k))}});
        byK[k].push_back(id);
        labelled.push_back(id);
    };
    for (int64_t i = 0; i < 1000; ++i) addLabelled(i);
    db->getStorage()->flush();

    auto indexSegments = [&] {
        std::set<uint64_t> offsets;
        for (const auto& s : dm().getSegmentIndexManager()->getSegmentIndexForType(4)) offsets.insert(s.segmentOffset);
        return offsets;
    };
    const std::set<uint64_t> before = indexSegments();
    for (int64_t id : scratch) {
        Node node = dm().getNode(id);
        dm().deleteNode(node);
    }
    db->getStorage()->flush();
    // Guards the rest of the test: if no index segment had changed its place, the lookups below
    // would prove nothing about moved pages.
    ASSERT_NE(indexSegments(), before) << "the pass moved no index page";

    auto expectLookups = [&](const std::string& when) {
        EXPECT_EQ(sorted(indexes->findNodeIdsByLabel(label)), sorted(labelled)) << when;
        // The filler nodes are gone, so their label must have no entries left.
        EXPECT_TRUE(indexes->findNodeIdsByLabel("Scratch").empty()) << when;
        for (const auto& [k, ids] : byK) {
            ASSERT_EQ(sorted(indexes->findNodeIdsByProperty("k", PropertyValue(k))), sorted(ids)) << when << ", k " << k;
            ASSERT_EQ(sorted(indexes->findNodeIdsByCompositeIndex({"k", "s"}, {PropertyValue(k), PropertyValue(text(k))})),
                      sorted(ids))
                << when << ", k " << k;
        }
        // Both ends count, so 101 keys are expected: 101 ids after the pass and 202 once the
        // second batch has doubled these keys.
        std::vector<int64_t> low;
        for (int64_t k = 100; k <= 200; ++k) low.insert(low.end(), byK[k].begin(), byK[k].end());
        EXPECT_EQ(sorted(indexes->findNodeIdsByPropertyRange("k", PropertyValue(int64_t{100}), PropertyValue(int64_t{200}))),
                  sorted(low))
            << when;
    };
    expectLookups("after the pass");
    // The moved trees take more entries.
    for (int64_t i = 1000; i < 1300; ++i) addLabelled(i);
    expectLookups("after more inserts");
    reopen();
    expectLookups("after a reopen");
}

TEST_F(IndexManagerTest, AFailedBackFillLeavesTheIndexesAsTheyWere) {
    // The test goes below the index manager here so that it can pass in its own back-fill task and
    // make it fail.
    const auto nodes = indexes->getNodeIndexManager();
    struct Case {
        const char* what;
        std::function<bool()> task;
    };
    const std::vector<Case> failures{{"task answers false", [] { return false; }},
                                     {"task throws", []() -> bool { throw std::runtime_error("read failed"); }}};
    for (const Case& c : failures) {
        // A failing task may surface as false or as an exception, and both are accepted. What
        // counts is the state afterwards, checked outside the try block.
        try {
            EXPECT_FALSE(nodes->createPropertyIndex("k", c.task)) << c.what;
        } catch (const std::runtime_error&) {
        }
        // A key still registered after the failure would claim an index without contents and could
        // get the later creation refused.
        EXPECT_FALSE(nodes->getPropertyIndex()->hasIndexedKey("k")) << c.what;
        try {
            EXPECT_FALSE(nodes->createLabelIndex(c.task)) << c.what;
        } catch (const std::runtime_error&) {
        }
        EXPECT_FALSE(indexes->hasLabelIndex("node")) << c.what;
        EXPECT_TRUE(state().getAll("node.index.label.config").empty()) << c.what;
    }
    // A retry then succeeds.
    EXPECT_TRUE(indexes->createIndex("", "node", "P", "k"));
    EXPECT_TRUE(indexes->createIndex("", "node", "", ""));
}

// Label, type and map changes mixed with the chain writes of edge adds
// (update events whose labels, type and maps stay the same) leave every
// index as the store says, after each change, after a commit or a rollback
// and after a reopen.
TEST_F(IndexManagerTest, UpdatesAndChainWritesKeepEveryIndexInStepWithTheStore) {
    ASSERT_TRUE(indexes->createIndex("", "node", "", ""));
    ASSERT_TRUE(indexes->createIndex("", "edge", "", ""));
    ASSERT_TRUE(indexes->createIndex("", "node", "Person", "age"));
    ASSERT_TRUE(indexes->createIndex("", "edge", "KNOWS", "w"));
    const std::vector<std::string> names{"Person", "Robot", "KNOWS", "LIKES"};
    // Holds old values beside new ones, such as 40 and 41 for the same node. An entry left under
    // the old value then shows up as an extra id.
    const std::vector<int64_t> values{1, 2, 5, 30, 40, 41};
    auto integer = [](int64_t v) { return PropertyValue(v); };

    // The store's answer to every lookup, from a scan.
    auto check = [&](const std::string& when) {
        for (const std::string& name : names) {
            const int64_t tokenId = token(name);
            std::vector<int64_t> nodes, edges;
            // The range up to 100 is ample for the few entities made here. A test that adds more
            // would have to widen it, or the scan would miss some.
            for (const Node& n : dm().getNodesInRange(1, 100, 100)) {
                if (n.hasLabelId(tokenId)) nodes.push_back(n.getId());
            }
            for (const Edge& e : dm().getEdgesInRange(1, 100, 100)) {
                if (e.getTypeId() == tokenId) edges.push_back(e.getId());
            }
            EXPECT_EQ(sorted(indexes->findNodeIdsByLabel(name)), nodes) << when << ", label " << name;
            EXPECT_EQ(sorted(indexes->findEdgeIdsByType(name)), edges) << when << ", type " << name;
        }
        for (const int64_t v : values) {
            std::vector<int64_t> nodes, edges;
            for (const Node& n : dm().getNodesInRange(1, 100, 100)) {
                // Properties are read by id from the store, not from the scanned node, so the
                // expected lists do not depend on what the scan loads.
                const PropertyMap map = dm().getNodeProperties(n.getId());
                if (map.contains("age") && map.at("age") == integer(v)) nodes.push_back(n.getId());
            }
            for (const Edge& e : dm().getEdgesInRange(1, 100, 100)) {
                const PropertyMap map = dm().getEdgeProperties(e.getId());
                if (map.contains("w") && map.at("w") == integer(v)) edges.push_back(e.getId());
            }
            EXPECT_EQ(sorted(indexes->findNodeIdsByProperty("age", integer(v))), nodes) << when << ", age " << v;
            EXPECT_EQ(sorted(indexes->findEdgeIdsByProperty("w", integer(v))), edges) << when << ", w " << v;
        }
    };

    const int64_t a = addNode({"Person"}, {{"age", integer(30)}});
    const int64_t b = addNode({"Person"}, {{"age", integer(40)}});
    const int64_t c = addNode({"Robot"});
    const int64_t e1 = addEdge(a, b, "KNOWS", {{"w", integer(1)}});
    // Starts without "w", so the later step that sets it to 5 adds a first entry instead of
    // replacing one.
    const int64_t e2 = addEdge(b, a, "KNOWS");
    // Flushed before the transactions below, so they change entities and trees that are already
    // stored.
    db->getStorage()->flush();
    check("committed");

    struct Step {
        const char* what;
        std::function<void()> apply;
    };
    // The steps build on each other and are checked one by one, so a failure names the step that
    // broke the match. Some change nothing an index holds, like the reordered labels or the edge
    // written back unchanged, and must neither lose nor duplicate an entry.
    const std::vector<Step> steps{
        {"edges on linked nodes",
         [&] {
             addEdge(a, b, "KNOWS", {{"w", integer(2)}});
             addEdge(b, b, "LIKES");
             addEdge(c, a, "LIKES");
         }},
        {"a label replaced",
         [&] {
             Node n = dm().getNode(a);
             n.removeLabelId(token("Person"));
             n.addLabelId(token("Robot"));
             dm().updateNode(n);
         }},
        {"a label added",
         [&] {
             Node n = dm().getNode(c);
             n.addLabelId(token("Person"));
             dm().updateNode(n);
         }},
        {"labels reordered",
         [&] {
             Node n = dm().getNode(c);
             // Node c already has both labels from the step before, so only their order changes
             // and both entries must remain.
             n.setLabelIds({token("Person"), token("Robot")});
             dm().updateNode(n);
         }},
        {"a type changed",
         [&] {
             Edge e = dm().getEdge(e1);
             // The entry has to move from "KNOWS" to "LIKES", while the edge's w = 1 stays
             // indexed.
             e.setTypeId(token("LIKES"));
             dm().updateEdge(e);
         }},
        {"an edge rewritten as it is", [&] { dm().updateEdge(dm().getEdge(e2)); }},
        {"values changed",
         [&] {
             dm().addNodeProperties(b, {{"age", integer(41)}});
             dm().addEdgeProperties(e2, {{"w", integer(5)}});
         }},
        {"a value removed", [&] { dm().removeNodeProperty(a, "age"); }},
        {"an edge deleted",
         [&] {
             // The edge is now of type "LIKES", so its entry must be removed there and not under
             // the type it was created with.
             Edge e = dm().getEdge(e1);
             dm().deleteEdge(e);
         }},
    };
    // The rollback round comes first because it leaves the starting state for the second round.
    // After a commit, e1 would be deleted and the steps could not run again.
    for (const bool commit : {false, true}) {
        const std::string mode = commit ? "commit" : "rollback";
        Transaction tx = db->beginTransaction();
        for (const Step& step : steps) {
            step.apply();
            check(mode + ": " + step.what);
        }
        commit ? tx.commit() : tx.rollback();
        check(mode + ": after it");
        // Checks the stored form too: after a rollback the file must hold the starting state, and
        // after a commit the changed one.
        reopen();
        check(mode + ": reopened");
    }
}

} // namespace
} // namespace graph::test
