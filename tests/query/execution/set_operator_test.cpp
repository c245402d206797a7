/*
 * Runs single bound records through the set and remove operators and compares both sides of each
 * write: what the store holds afterwards and what the outgoing row binds. Items are coded by their
 * first field: 0 names one property, 1 a label, and 2 merges a whole map. The items of one
 * operator apply in order to the same row, so a later item sees what an earlier one wrote.
 */
#include "query/execution/operators/set_operator.hpp"

#include "query/execution/operators/remove_operator.hpp"
#include "write_fixture.hpp"

namespace graph::test {
namespace {

using query::execution::operators::RemoveItem;
using query::execution::operators::RemoveOperator;
using query::execution::operators::SetItem;
using query::execution::operators::SetOperator;

class SetOperatorTest : public WriteOperatorTest {
protected:
    // The operator gets only a pointer to context, a local, so the rows must be drained before
    // this returns; they go back by value.
    std::vector<Record> run(Record row, std::vector<SetItem> items, PropertyMap parameters = {}) {
        SetOperator op(dmPtr(), oneRecord(std::move(row)), std::move(items));
        query::QueryContext context;
        context.parameters = std::move(parameters);
        op.queryContext = &context;
        return rowsOf(op);
    }
};

TEST_F(SetOperatorTest, NullRemovesTheKeyAlsoInsideAMergedMap) {
    // Starting from a 0, c 3 and x 9, the null drops x, the merge sets a to 1 and its null drops
    // c, then y reads a as 1 and not the stored 0.
    const int64_t id = addNode({"A"}, {{"a", PropertyValue(int64_t{0})}, {"c", PropertyValue(int64_t{3})},
                                       {"x", PropertyValue(int64_t{9})}});
    auto rows = run(bindNode("n", id),
                    {{0, "n", "x", nullLit()}, {2, "n", "", param("props")}, {0, "n", "y", prop("n", "a")}},
                    {{"props", PropertyValue(PropertyMap{{"a", PropertyValue(int64_t{1})}, {"c", PropertyValue()}})}});
    const PropertyMap expected = {{"a", PropertyValue(int64_t{1})}, {"y", PropertyValue(int64_t{1})}};
    EXPECT_EQ(dm().getNodeProperties(id), expected);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].findNode("n")->getProperties(), expected);
}

TEST_F(SetOperatorTest, EdgesAndLabelsAreSet) {
    const int64_t a = addNode({"A"});
    const int64_t e = addEdge(a, a, "T", {{"w", PropertyValue(int64_t{1})}});
    Record row = bindNode("n", a);
    row.setEdge("r", dm().getEdge(e));
    // Node and edge are written from one row, and a label item naming an edge must not make the
    // run fail.
    run(row, {{1, "n", "B", nullptr}, {1, "r", "C", nullptr}, {0, "r", "w", lit(int64_t{2})}});
    EXPECT_TRUE(dm().getNode(a).hasLabelId(token("B")));
    EXPECT_EQ(dm().getEdgeProperties(e), (PropertyMap{{"w", PropertyValue(int64_t{2})}}));
}

TEST_F(SetOperatorTest, NullVariablesPassAndPlainValuesAreRefused) {
    Record null;
    null.setValue("n", PropertyValue());
    EXPECT_EQ(run(null, {{0, "n", "x", lit(int64_t{1})}}).size(), 1u);

    // An integer bound to n is a plain value, not a node.
    Record plain;
    plain.setValue("n", PropertyValue(int64_t{4}));
    EXPECT_NE(errorOf([&] { run(plain, {{0, "n", "x", lit(int64_t{1})}}); }).find("'n'"), std::string::npos);
    RemoveOperator remove(dmPtr(), oneRecord(plain), {RemoveItem{0, "n", "x"}});
    EXPECT_NE(errorOf([&] { drain(remove); }).find("'n'"), std::string::npos);
}

TEST_F(SetOperatorTest, SeventhLabelIsRefused) {
    const int64_t id = addNode({"L1", "L2", "L3", "L4", "L5", "L6"});
    EXPECT_NE(errorOf([&] { run(bindNode("n", id), {{1, "n", "L7", nullptr}}); }).find("'n'"), std::string::npos);
    // L6 is already on the node, so setting it adds nothing and passes even with six labels held.
    EXPECT_EQ(run(bindNode("n", id), {{1, "n", "L6", nullptr}}).size(), 1u);
}

TEST_F(SetOperatorTest, RemoveDropsPropertiesAndLabelsAndRefreshesTheBinding) {
    const int64_t id = addNode({"A", "B"}, {{"x", PropertyValue(int64_t{1})}, {"y", PropertyValue(int64_t{2})}});
    // Removing a label the node does not carry is no error, and the row must show the node without
    // x although it was bound before the removal.
    RemoveOperator op(dmPtr(), oneRecord(bindNode("n", id)), {{0, "n", "x"}, {1, "n", "A"}, {1, "n", "Missing"}});
    auto rows = rowsOf(op);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].findNode("n")->getProperties(), (PropertyMap{{"y", PropertyValue(int64_t{2})}}));
    EXPECT_FALSE(dm().getNode(id).hasLabelId(token("A")));
    EXPECT_TRUE(dm().getNode(id).hasLabelId(token("B")));
}

}  // namespace
}  // namespace graph::test
