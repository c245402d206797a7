/*
 * Checks that merging finds an existing node or edge by exact value and creates one only when
 * nothing matches. For nodes the lookup can go through a property index, the label index or a
 * scan, and all three must agree. What was created must be found by later merges, even by the next
 * row of the same batch. The tests also follow the set items that run after a create or a match,
 * and compare the returned record with storage.
 */
#include "query/execution/operators/merge_node_operator.hpp"

#include "query/execution/operators/merge_edge_operator.hpp"
#include "write_fixture.hpp"

namespace graph::test {
namespace {

using query::execution::operators::MergeEdgeOperator;
using query::execution::operators::MergeNodeOperator;
using query::execution::operators::SetItem;

class MergeNodeTest : public WriteOperatorTest {
protected:
    // The match properties come from literals, from expressions computed for each row, or from
    // both. Without a child the operator merges once.
    std::unique_ptr<MergeNodeOperator> merge(PropertyMap match,
                                             std::vector<std::string> labels = {"Person"},
                                             std::vector<SetItem> onCreate = {}, std::vector<SetItem> onMatch = {},
                                             std::unordered_map<std::string, ExprPtr> computed = {}) {
        return std::make_unique<MergeNodeOperator>(dmPtr(), indexes, "n", std::move(labels), std::move(match),
                                                   std::move(onCreate), std::move(onMatch), std::move(computed));
    }
    int64_t mergedId(MergeNodeOperator& op) {
        auto rows = rowsOf(op);
        EXPECT_EQ(rows.size(), 1u);
        // ASSERT macros need a function that returns void, so this one uses EXPECT and must guard
        // against an empty result itself; 0 then stands for no node.
        return rows.empty() ? 0 : rows[0].findNode("n")->getId();
    }
};

TEST_F(MergeNodeTest, MatchesByExactValueThroughEveryLookupPath) {
    struct Case {
        const char* name;
        bool propertyIndex;
        bool dropLabelIndex;
    };
    // Each case has its own label and key, so earlier cases' nodes never match.
    int n = 0;
    // The scan case has to come last, since the label index it drops stays dropped for the rest of
    // the loop.
    for (const auto& c : std::vector<Case>{{"label index", false, false}, {"property index", true, false},
                                           {"scan", false, true}}) {
        const std::string label = "P" + std::to_string(n);
        const std::string key = "age" + std::to_string(n++);
        if (c.propertyIndex) {
            // Created before the nodes, so they enter the index as they are written.
            ASSERT_TRUE(indexes->createIndex("", "node", label, key));
        }
        if (c.dropLabelIndex) indexes->dropIndexByName("node_label_idx");
        const int64_t asDouble = addNode({label}, {{key, PropertyValue(1.0)}});
        const int64_t asInt = addNode({label}, {{key, PropertyValue(int64_t{2})}});
        // Same key and value under another label; a lookup that ignored the label could return
        // this node.
        addNode({"Other"}, {{key, PropertyValue(int64_t{2})}});

        // The store holds 1.0 and the merge asks for the integer 1. Types must agree for a match,
        // so a new node is created.
        auto one = merge({{key, PropertyValue(int64_t{1})}}, {label});
        const int64_t created = mergedId(*one);
        EXPECT_NE(created, asDouble) << c.name;
        auto two = merge({{key, PropertyValue(int64_t{2})}}, {label});
        EXPECT_EQ(mergedId(*two), asInt) << c.name;
        // Finds the node that the first merge created, so a created node must be visible to the
        // lookup path in use.
        auto again = merge({{key, PropertyValue(int64_t{1})}}, {label});
        EXPECT_EQ(mergedId(*again), created) << c.name;
    }
}

TEST_F(MergeNodeTest, ValuesTheIndexCannotHoldFallBackToAScan) {
    // An index on this label and key exists but cannot hold a list. If the lookup trusted its
    // empty answer, the second merge would create a duplicate.
    ASSERT_TRUE(indexes->createIndex("", "node", "Person", "tags"));
    const PropertyValue tags(PropertyValue::List{PropertyValue("a"), PropertyValue("b")});
    auto first = merge({{"tags", tags}});
    const int64_t id = mergedId(*first);
    auto second = merge({{"tags", tags}});
    EXPECT_EQ(mergedId(*second), id);
    EXPECT_EQ(liveNodes().size(), 1u);
}

TEST_F(MergeNodeTest, ComputedMatchPropertiesComeFromEachRow) {
    Batches input(1);
    // The third row repeats the key of the first, so it has to find a node created moments earlier
    // in the same batch. Three rows leave two nodes.
    for (int64_t key : {5, 6, 5}) {
        Record row;
        row.setValue("row", PropertyValue(PropertyMap{{"id", PropertyValue(key)}}));
        input[0].push_back(row);
    }
    auto op = merge({}, {"User"}, {}, {}, {{"id", prop("row", "id")}});
    op->setChild(source(input));
    auto rows = rowsOf(*op);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].findNode("n")->getId(), rows[2].findNode("n")->getId());
    EXPECT_NE(rows[0].findNode("n")->getId(), rows[1].findNode("n")->getId());
    EXPECT_EQ(liveNodes().size(), 2u);

    // A null match value is an error, not a property to leave out of the comparison.
    auto nullKey = merge({{"id", PropertyValue()}});
    EXPECT_FALSE(errorOf([&] { drain(*nullKey); }).empty());
}

TEST_F(MergeNodeTest, OnCreateAndOnMatchFollowTheSetRules) {
    const int64_t other = addNode({"Other"});
    Record row = bindNode("m", other);
    row.setValue("extra", PropertyValue(PropertyMap{{"p", PropertyValue(int64_t{1})}, {"name", PropertyValue()}}));
    // The leading number selects the kind of item: 0 sets one property, 1 adds a label and needs
    // no expression, 2 merges a map into the properties. An item may also change another bound
    // variable, here m.
    const std::vector<SetItem> onCreate = {
        {0, "n", "created", lit(int64_t{1})},
        {1, "n", "Fresh", nullptr},
        {2, "n", "", var("extra")},
        {0, "m", "touched", lit(int64_t{1})},
    };
    const std::vector<SetItem> onMatch = {{0, "n", "name", nullLit()}, {0, "n", "seen", lit(int64_t{1})}};
    auto create = merge({{"name", PropertyValue("ann")}}, {"Person"}, onCreate, onMatch);
    create->setChild(oneRecord(row));
    auto rows = rowsOf(*create);
    ASSERT_EQ(rows.size(), 1u);
    const Node& n = *rows[0].findNode("n");
    // The label must be on the node in the record as well as on the stored one.
    EXPECT_TRUE(n.hasLabelId(token("Fresh")));
    EXPECT_TRUE(dm().getNode(n.getId()).hasLabelId(token("Fresh")));
    // The merged map's null removes the match key it names.
    EXPECT_EQ(dm().getNodeProperties(n.getId()),
              (PropertyMap{{"created", PropertyValue(int64_t{1})}, {"p", PropertyValue(int64_t{1})}}));
    EXPECT_EQ(dm().getNodeProperties(other), (PropertyMap{{"touched", PropertyValue(int64_t{1})}}));

    // The first merge removed name, so it is put back; otherwise the next merge would find nothing
    // and create a node.
    dm().addNodeProperties(n.getId(), {{"name", PropertyValue("ann")}});
    // This operator has no input row, so extra and m are unbound. It works because the create
    // items are not evaluated on a match.
    auto match = merge({{"name", PropertyValue("ann")}}, {"Person"}, onCreate, onMatch);
    EXPECT_EQ(mergedId(*match), n.getId());
    const PropertyMap after = dm().getNodeProperties(n.getId());
    EXPECT_EQ(after.count("name"), 0u);
    EXPECT_EQ(after.at("seen"), PropertyValue(int64_t{1}));
}

// Nodes hold at most six labels. One stored with fewer than asked for would not match the next
// time, and each merge would add another.
TEST_F(MergeNodeTest, SeventhLabelIsRefusedInsteadOfDuplicating) {
    auto op = merge({}, {"L1", "L2", "L3", "L4", "L5", "L6", "L7"});
    EXPECT_NE(errorOf([&] { drain(*op); }).find("'n'"), std::string::npos);
    EXPECT_TRUE(liveNodes().empty());
}

class MergeEdgeTest : public WriteOperatorTest {};

TEST_F(MergeEdgeTest, DirectionDecidesWhatMatchesAndWhatIsCreated) {
    struct Case {
        std::string direction;
        bool matchesExisting;
        bool createdForward;
    };
    for (const auto& c : std::vector<Case>{{"out", true, true}, {"in", false, false}, {"both", true, true}}) {
        // New nodes for each case, so that edges of an earlier direction cannot match.
        const int64_t a = addNode({"A"});
        const int64_t b = addNode({"B"});
        const int64_t existing = addEdge(a, b, "KNOWS");
        Record row = bindNode("a", a);
        row.merge(bindNode("b", b));
        MergeEdgeOperator op(dmPtr(), indexes, "a", "r", "b", "KNOWS", {}, c.direction, {}, {});
        op.setChild(oneRecord(row));
        auto rows = rowsOf(op);
        ASSERT_EQ(rows.size(), 1u);
        const Edge& e = *rows[0].findEdge("r");
        // The stored edge runs from a to b. That fits "out" and "both"; for "in" the edge would
        // have to run from b to a, so a new one is created with b as its source.
        EXPECT_EQ(e.getId() == existing, c.matchesExisting) << c.direction;
        EXPECT_EQ(e.getSourceNodeId() == a, c.createdForward) << c.direction;
    }
}

TEST_F(MergeEdgeTest, PropertiesMatchExactlyAndUnresolvedEndsFail) {
    const int64_t a = addNode({"A"});
    const int64_t b = addNode({"B"});
    // Stored as the double 2020.0 while the merge asks for the integer 2020, so this edge must not
    // match.
    const int64_t stored = addEdge(a, b, "KNOWS", {{"since", PropertyValue(2020.0)}});
    Record row = bindNode("a", a);
    row.merge(bindNode("b", b));
    MergeEdgeOperator op(dmPtr(), indexes, "a", "r", "b", "KNOWS", {{"since", PropertyValue(int64_t{2020})}}, "out",
                         {{0, "r", "new", lit(int64_t{1})}}, {});
    op.setChild(oneRecord(row));
    auto rows = rowsOf(op);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].findEdge("r")->getId(), stored);
    // The create item must show on the edge in the record, not just in storage.
    EXPECT_EQ(rows[0].findEdge("r")->getProperties().at("new"), PropertyValue(int64_t{1}));

    MergeEdgeOperator unresolved(dmPtr(), indexes, "a", "r", "b", "KNOWS", {}, "out", {}, {});
    // The row binds only a. An edge merge does not create a missing end but reports both names.
    unresolved.setChild(oneRecord(bindNode("a", a)));
    EXPECT_EQ(errorOf([&] { drain(unresolved); }),
              "MERGE edge requires source (a) and target (b) nodes to be resolved");
}

}  // namespace
}  // namespace graph::test
