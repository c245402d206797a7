/*
 * Checks that deletion follows the order of the listed variables, and that detaching a node leaves
 * the edge chains of its neighbours intact. Rows bind nodes and edges that were stored beforehand;
 * the operator passes the rows on, and the tests then ask the data manager what is still active.
 */
#include "query/execution/operators/delete_operator.hpp"

#include "write_fixture.hpp"

namespace graph::test {
namespace {

using query::execution::operators::DeleteOperator;

class DeleteOperatorTest : public WriteOperatorTest {};

TEST_F(DeleteOperatorTest, PlainDeleteSeesEdgesAsTheyAreAtThatMoment) {
    const int64_t a = addNode({"A"});
    const int64_t b = addNode({"B"});
    const int64_t r = addEdge(a, b, "T");
    Record row = bindNode("n", b);
    row.setEdge("r", dm().getEdge(r));

    // The node is listed before the edge, so b still has r when its turn comes and a plain delete
    // refuses it, although the same row would have removed r next.
    DeleteOperator nodeFirst(dmPtr(), oneRecord(row), {"n", "r"}, false);
    EXPECT_EQ(errorOf([&] { drain(nodeFirst); }),
              "Cannot DELETE node " + std::to_string(b) + " because it still has relationships. Use DETACH DELETE.");
    EXPECT_TRUE(dm().getNode(b).isActive());

    // The same row with the order turned round: r is gone by the time b is checked.
    DeleteOperator edgeFirst(dmPtr(), oneRecord(row), {"r", "n"}, false);
    auto rows = rowsOf(edgeFirst);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].findNode("n"));  // the record still binds what it deleted
    EXPECT_FALSE(dm().getNode(b).isActive());
    EXPECT_TRUE(dm().findEdgesByNode(a, "both").empty());
}

TEST_F(DeleteOperatorTest, DetachDeleteOfALoopAndOfAnEdgeReachedTwiceKeepsOtherChainsWhole) {
    const int64_t a = addNode({"A"});
    const int64_t b = addNode({"B"});
    const int64_t c = addNode({"C"});
    addEdge(a, a, "LOOP");
    const int64_t ab = addEdge(a, b, "T");
    const int64_t cb = addEdge(c, b, "T");
    const int64_t bc = addEdge(b, c, "T");
    // a and b in one record, and b again in a second: a->b is reached from
    // both ends, the loop twice from a.
    Record row = bindNode("x", a);
    row.merge(bindNode("y", b));
    row.setEdge("e", dm().getEdge(ab));
    Batches input = {{row, bindNode("y", b)}};
    // For the first record the edge a->b goes first, then a with its loop, then b with the two
    // edges it shares with c. The second record names b again, which is deleted by then and must
    // cause neither an error nor a second unlinking.
    DeleteOperator op(dmPtr(), source(input), {"e", "x", "y"}, true);
    EXPECT_EQ(rowsOf(op).size(), 2u);

    EXPECT_FALSE(dm().getNode(a).isActive());
    EXPECT_FALSE(dm().getNode(b).isActive());
    EXPECT_FALSE(dm().getEdge(cb).isActive());
    EXPECT_FALSE(dm().getEdge(bc).isActive());
    EXPECT_TRUE(dm().getNode(c).isActive());
    // Both c->b and b->c were deleted from b's side, so they must have been taken out of c's chain
    // as well.
    EXPECT_TRUE(dm().findEdgesByNode(c, "both").empty());
    // A new edge on c links into a clean chain.
    const int64_t d = addNode({"D"});
    const int64_t cd = addEdge(c, d, "T");
    const auto edges = dm().findEdgesByNode(c, "both");
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].getId(), cd);
}

// A null has nothing to delete, so its row simply passes through. A string is neither node nor
// edge and gives an error that names the variable.
TEST_F(DeleteOperatorTest, NullIsANoOpAndPlainValueIsRefused) {
    Record null;
    null.setValue("n", PropertyValue());
    DeleteOperator ok(dmPtr(), oneRecord(null), {"n"}, true);
    EXPECT_EQ(rowsOf(ok).size(), 1u);
    Record plain;
    plain.setValue("n", PropertyValue("x"));
    DeleteOperator refused(dmPtr(), oneRecord(plain), {"n"}, true);
    EXPECT_NE(errorOf([&] { drain(refused); }).find("'n'"), std::string::npos);
}

}  // namespace
}  // namespace graph::test
