// CALL and UNWIND straight from parse-tree contexts.
#include <gtest/gtest.h>

#include <ostream>

#include "clause_handler_support.hpp"

namespace graph::parser::cypher::test {
namespace {

// One fixture serves both tables below, which stay apart by their prefixes, Call and Unwind.
class CallUnwindPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(CallUnwindPlanTest, BuildsOperatorTree) {
  EXPECT_EQ(planTextOf(GetParam().query), GetParam().plan) << GetParam().query;
}

// Call[name, argument values, argument trees].
INSTANTIATE_TEST_SUITE_P(
    Call, CallUnwindPlanTest,
    ::testing::Values(
        PlanCase{"CALL db.labels()", "Call[db.labels,,]"},
        PlanCase{"CALL my.proc(1, 'a', [1, 2], 1 + 2)", "Call[my.proc,1;'a';[1, 2];3,1;'a';[1, 2];(1 + 2)]"},
        // A parameter is read when the call runs.
        PlanCase{"CALL my.proc($p, 2)", "Call[my.proc,null;2,$p;2]"},
        PlanCase{"CALL my.proc", "Call[my.proc,,]"},
        PlanCase{"CALL my.proc() YIELD *", "Call[my.proc,,]"},
        PlanCase{"CALL my.proc() YIELD score AS s, node", "Project[score AS s,node AS node](Call[my.proc,,])"},
        PlanCase{"CALL my.proc() YIELD score AS s WHERE s > 1",
                 "Filter[(s > 1)](Project[score AS s](Call[my.proc,,]))"},
        // An in-query call runs beside the rows before it.
        // Its WHERE sits above the join: it may read the rows before the call.
        PlanCase{"MATCH (n) CALL my.proc(1) YIELD node WHERE node.x = n.x RETURN node",
                 "Filter[(node.x = n.x)](Join(NodeScan[n {}], Project[node AS node](Call[my.proc,1,1])))"},
        PlanCase{"MATCH (n) CALL my.proc() RETURN n", "Join(NodeScan[n {}], Call[my.proc,,])"},
        PlanCase{"CALL my.proc() YIELD node RETURN node", "Project[node AS node](Call[my.proc,,])"}));

// The slots are alias, literal values and list expression, and the rows fill one of the last two.
// [1 + 1, 'a', null] is computed while planning to 2;'a';null and leaves the expression as "-",
// whereas [1, y] leaves the values empty and keeps the list as an expression. An empty list also
// takes the expression form, [], so it can be told from a list that is missing. With no clause
// before it, UNWIND reads from a SingleRow.
INSTANTIATE_TEST_SUITE_P(
    Unwind, CallUnwindPlanTest,
    ::testing::Values(
        PlanCase{"UNWIND [1, 2, 3] AS x RETURN x", "Unwind[x,1;2;3,-](SingleRow)"},
        PlanCase{"UNWIND [1 + 1, 'a', null] AS x RETURN x", "Unwind[x,2;'a';null,-](SingleRow)"},
        // Any element computed per row makes the whole list an expression.
        PlanCase{"MATCH (y) UNWIND [1, y] AS x RETURN x", "Unwind[x,,[1, y]](NodeScan[y {}])"},
        PlanCase{"UNWIND [] AS x RETURN x", "Unwind[x,,[]](SingleRow)"},
        PlanCase{"UNWIND $list AS x RETURN x", "Unwind[x,,$list](SingleRow)"},
        PlanCase{"UNWIND range(1, 3) AS x RETURN x", "Unwind[x,,range(1, 3)](SingleRow)"},
        PlanCase{"MATCH (n) UNWIND n.tags AS t RETURN t", "Unwind[t,,n.tags](NodeScan[n {}])"}));

TEST(UnwindHandler, AliasBoundBeforeIsRefused) {
  // x already names a node of the MATCH, so the alias would give one name two meanings.
  EXPECT_EQ(failureOf("MATCH (x) UNWIND [1, 2] AS x RETURN x"),
            unsupportedText("UNWIND", "the bound variable x as its alias"));
}

TEST(CallHandler, NamesOfTheRowsBeforeTheCallAreRefused) {
  // The call sits in its own branch of the Join, beside the scan of n, so its arguments have no
  // row of n to read.
  EXPECT_EQ(failureOf("MATCH (n) CALL my.proc(n.x) RETURN n"),
            unsupportedText("CALL", "an argument that reads the variable n (n.x)"));
  // The clash is found on the second yielded item, so the check goes past the first.
  EXPECT_EQ(failureOf("MATCH (node) CALL my.proc() YIELD score, node RETURN node"),
            unsupportedText("CALL", "yielding the bound variable node (node)"));
  // Here the name after AS clashes, not the procedure's own column name.
  EXPECT_EQ(failureOf("MATCH (n) CALL my.proc() YIELD node AS n RETURN n"),
            unsupportedText("CALL", "yielding the bound variable n (node AS n)"));
}

}  // namespace
}  // namespace graph::parser::cypher::test
