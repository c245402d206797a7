/*
 * Feeds hand-built batches to the operators that create nodes and edges, then compares both the
 * returned records and what storage holds afterwards. A test builds an operator, gives it input
 * with setChild, drains it and reads the result back through the data manager. A node operator
 * left without a child starts the query itself and makes a single row. Several failure cases also
 * check that a refused write left nothing behind.
 */
#include "query/execution/operators/create_node_operator.hpp"

#include "query/execution/operators/create_edge_operator.hpp"
#include "write_fixture.hpp"

namespace graph::test {
namespace {

using query::execution::operators::CreateEdgeOperator;
using query::execution::operators::CreateNodeOperator;

// Size n becomes one batch of n records that bind nothing, so a 0 gives an empty batch rather than
// no batch at all.
Batches emptyRecords(const std::vector<size_t>& sizes) {
    Batches batches;
    for (size_t n : sizes) batches.emplace_back(n);
    return batches;
}

class CreateNodeTest : public WriteOperatorTest {
protected:
    // The variable is "n" throughout, which the error checks below rely on. The operator comes
    // back without a child, so a test that needs input rows must call setChild before it drains.
    std::unique_ptr<CreateNodeOperator> create(std::vector<std::string> labels = {"Person"},
                                               PropertyMap literals = {},
                                               std::unordered_map<std::string, ExprPtr> computed = {}) {
        return std::make_unique<CreateNodeOperator>(dmPtr(), "n", std::move(labels), std::move(literals),
                                                    std::move(computed));
    }
};

TEST_F(CreateNodeTest, PendingNodesGoOutInBatchesOfAtLeastAThousand) {
    struct Case {
        std::vector<size_t> input;
        std::vector<size_t> output;
    };
    // Rows are gathered until at least 1000 are pending, and input batches are not split: the
    // first 600 are too few to send, and with the next 600 all 1200 go out together. What is left
    // at the end of input goes out as it is, like the last 500, and empty input batches give no
    // empty output.
    const std::vector<Case> cases = {
        {{1000, 1000, 500}, {1000, 1000, 500}},
        {{600, 600}, {1200}},
        {{0, 300, 0}, {300}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        // The cases share one store, so the ids used by a case are counted from the highest id
        // before it.
        const int64_t before = maxNodeId();
        auto op = create();
        op->setChild(source(emptyRecords(c.input)));
        std::vector<size_t> sizes;
        size_t total = 0;
        for (const auto& batch : drain(*op)) {
            sizes.push_back(batch.size());
            // Nodes are held back as pending first, but their ids must be assigned by the time the
            // batch leaves.
            for (const auto& r : batch) EXPECT_GT(r.findNode("n")->getId(), 0);
            total += batch.size();
        }
        EXPECT_EQ(sizes, c.output);
        EXPECT_EQ(maxNodeId() - before, static_cast<int64_t>(total));
    }
}

// With no child, next() gives one row and then reports the end. A second open() resets that, so
// the same operator makes another node and the store ends up with two.
TEST_F(CreateNodeTest, WithoutInputCreatesOneNodePerOpen) {
    auto op = create();
    op->open();
    auto first = op->next();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_FALSE(op->next());
    op->open();
    EXPECT_TRUE(op->next());
    EXPECT_EQ(liveNodes().size(), 2u);
}

TEST_F(CreateNodeTest, PropertiesAreStoredWithoutNullsAndComputedOnesWin) {
    Record row;
    row.setValue("x", PropertyValue(int64_t{7}));
    // k is 1 as a literal and 7 as computed from x, so 7 is stored. The computed null for gone
    // cancels the literal 2 instead of being ignored or stored as null, which leaves k alone.
    auto op = create({"A"}, {{"k", PropertyValue(int64_t{1})}, {"gone", PropertyValue(int64_t{2})}},
                     {{"k", var("x")}, {"gone", nullLit()}});
    op->setChild(oneRecord(row));
    auto rows = rowsOf(*op);
    ASSERT_EQ(rows.size(), 1u);
    const int64_t id = rows[0].findNode("n")->getId();
    EXPECT_EQ(dm().getNodeProperties(id), (PropertyMap{{"k", PropertyValue(int64_t{7})}}));
    // The node in the record has to show the final properties too, since operators further up read
    // them from there.
    EXPECT_EQ(rows[0].findNode("n")->getProperties(), dm().getNodeProperties(id));
}

TEST_F(CreateNodeTest, LabelsKeepOrderIgnoreRepeatsAndRefuseASeventh) {
    // Eight entries come down to six labels, because the empty string and the second L1 do not
    // count towards the limit.
    auto six = create({"L1", "", "L2", "L1", "L3", "L4", "L5", "L6"});
    auto rows = rowsOf(*six);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].findNode("n")->getLabelCount(), 6);

    auto seven = create({"L1", "L2", "L3", "L4", "L5", "L6", "L7"});
    seven->setChild(source(emptyRecords({1})));
    const std::string message = errorOf([&] { drain(*seven); });
    EXPECT_NE(message.find("'n'"), std::string::npos) << message;
    // The one live node is from the first operator; the refused one added none.
    EXPECT_EQ(liveNodes().size(), 1u);
}

TEST_F(CreateNodeTest, BoundNodePassesThroughInOrderAndNullIsRefused) {
    const int64_t existing = addNode({"A"});
    // Only the middle of the three rows binds n. It has nothing to wait for, yet it must come out
    // between the two rows whose nodes are still to be created.
    Batches input(1);
    input[0].emplace_back();
    input[0].push_back(bindNode("n", existing));
    input[0].emplace_back();
    auto op = create();
    op->setChild(source(input));
    auto rows = rowsOf(*op);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_NE(rows[0].findNode("n")->getId(), existing);
    EXPECT_EQ(rows[1].findNode("n")->getId(), existing);
    EXPECT_NE(rows[2].findNode("n")->getId(), existing);

    // OPTIONAL MATCH (n:X) found nothing: CREATE (n)-... must not invent n.
    Record nullRow;
    // A null binding is not a missing one: n is present in this record, so the operator must fail
    // instead of treating the name as free.
    nullRow.setValue("n", PropertyValue());
    auto refused = create();
    refused->setChild(oneRecord(nullRow));
    EXPECT_NE(errorOf([&] { drain(*refused); }).find("'n'"), std::string::npos);
}

// Bound rows ride in the batch of the nodes created around them, so an
// edge CREATE above sees whole batches rather than one row at a time.
TEST_F(CreateNodeTest, BoundRowsStayInTheirBatchAmongCreatedOnes) {
    const int64_t existing = addNode({"A"});
    Batches input(2);
    for (size_t i = 0; i < 1000; ++i) {
        // Even rows are bound and odd ones are empty, so the first batch holds 500 nodes to create
        // among 500 that pass through.
        if (i % 2 == 0) {
            input[0].push_back(bindNode("n", existing));
        } else {
            input[0].emplace_back();
        }
    }
    // This batch has nothing to create, and still its 300 rows must arrive as one batch after the
    // 1000 before them.
    for (size_t i = 0; i < 300; ++i) input[1].push_back(bindNode("n", existing));
    const int64_t before = maxNodeId();
    auto op = create();
    op->setChild(source(input));
    std::vector<size_t> sizes;
    std::vector<Record> rows;
    for (auto& batch : drain(*op)) {
        sizes.push_back(batch.size());
        for (auto& r : batch) rows.push_back(std::move(r));
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{1000, 300}));
    ASSERT_EQ(rows.size(), 1300u);
    for (size_t i = 0; i < rows.size(); ++i) {
        const bool bound = i >= 1000 || i % 2 == 0;
        EXPECT_EQ(rows[i].findNode("n")->getId() == existing, bound) << i;
    }
    EXPECT_EQ(maxNodeId() - before, 500);
}

TEST_F(CreateNodeTest, WritesRefuseReadOnlyMode) {
    auto op = create();
    op->setChild(source(emptyRecords({3})));
    storage::DataManager::readOnlyMode_ = true;
    const std::string message = errorOf([&] { drain(*op); });
    // The flag is a static member and would outlast this test, so it is put back before anything
    // is checked.
    storage::DataManager::readOnlyMode_ = false;
    EXPECT_EQ(message, "Cannot perform write operation in read-only transaction");
    EXPECT_TRUE(liveNodes().empty());
}

class CreateEdgeTest : public WriteOperatorTest {};

TEST_F(CreateEdgeTest, EdgeRunsFromSourceToTargetWithComputedProperties) {
    const int64_t a = addNode({"A"});
    const int64_t b = addNode({"B"});
    Record row = bindNode("a", a);
    row.merge(bindNode("b", b));
    row.setValue("w", PropertyValue(int64_t{5}));
    // The literal since and the computed weight end up side by side on the edge, while the
    // computed null for none is dropped.
    CreateEdgeOperator op(dmPtr(), "r", "KNOWS", {{"since", PropertyValue(int64_t{2020})}}, "a", "b",
                          {{"weight", var("w")}, {"none", nullLit()}});
    op.setChild(oneRecord(row));
    auto rows = rowsOf(op);
    ASSERT_EQ(rows.size(), 1u);
    const Edge& e = *rows[0].findEdge("r");
    EXPECT_EQ(e.getSourceNodeId(), a);
    EXPECT_EQ(e.getTargetNodeId(), b);
    EXPECT_EQ(e.getTypeId(), token("KNOWS"));
    EXPECT_EQ(dm().getEdgeProperties(e.getId()),
              (PropertyMap{{"since", PropertyValue(int64_t{2020})}, {"weight", PropertyValue(int64_t{5})}}));
}

TEST_F(CreateEdgeTest, AnEndThatIsNotANodeIsAnErrorNamingIt) {
    const int64_t a = addNode({"A"});
    struct Case {
        const char* name;
        Record row;
    };
    // The end a is valid in all three rows and only b differs: not bound, bound to null, or bound
    // to the number 3. Each must give an error that names b.
    Record unbound = bindNode("a", a);
    Record null = bindNode("a", a);
    null.setValue("b", PropertyValue());
    Record plain = bindNode("a", a);
    plain.setValue("b", PropertyValue(int64_t{3}));
    for (const auto& [name, row] : std::vector<Case>{{"unbound", unbound}, {"null", null}, {"value", plain}}) {
        CreateEdgeOperator op(dmPtr(), "r", "T", {}, "a", "b");
        op.setChild(oneRecord(row));
        const std::string message = errorOf([&] { drain(op); });
        EXPECT_NE(message.find("'b'"), std::string::npos) << name << ": " << message;
    }
    // Looking from a in both directions shows that none of the three failures left a half-made
    // edge.
    EXPECT_TRUE(dm().findEdgesByNode(a, "both").empty());
}

}  // namespace
}  // namespace graph::test
