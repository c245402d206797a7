// CREATE, MERGE, SET, DELETE and REMOVE straight from parse-tree contexts.
#include <gtest/gtest.h>

#include <ostream>

#include "clause_handler_support.hpp"
#include "cypher/helpers/pattern_builder.hpp"
#include "query/execution/operators/set_item.hpp"

namespace graph::parser::cypher::test {
namespace {

// One test body serves the three suites below; each PlanCase pairs a query with the exact text of
// its operator tree.
class WritePlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(WritePlanTest, BuildsOperatorTree) {
  // The text puts an operator's input in parentheses after it, so a plan reads from the inside
  // out: Set[n.x=1](NodeScan[n {}]) scans first and sets second. The query is printed on failure,
  // since the plan text alone doesn't tell which case it was.
  EXPECT_EQ(planTextOf(GetParam().query), GetParam().plan) << GetParam().query;
}

// The first braces of a created node or edge hold constant properties and the second hold computed
// ones, so {name: 'Ann', born: $year} gives {name='Ann'},{born=$year}. An edge stands above both
// of its end nodes because they must exist before it: a is innermost, then b, then the edge. When
// a key is repeated, the later value also removes the earlier one from the other braces.
INSTANTIATE_TEST_SUITE_P(
    Create, WritePlanTest,
    ::testing::Values(
        PlanCase{"CREATE (a:Person {name: 'Ann', born: $year})", "CreateNode[a:Person,{name='Ann'},{born=$year}]"},
        // Computed values stay expressions on every node and relationship.
        PlanCase{"CREATE (a)-[:KNOWS {since: 2020, w: $w}]->(b {name: $n})",
                 "CreateEdge[:KNOWS,a->b,{since=2020},{w=$w}](CreateNode[b,{},{name=$n}](CreateNode[a,{},{}]))"},
        // The arrow decides the direction.
        PlanCase{"CREATE (a)<-[r:R]-(b)", "CreateEdge[r:R,b->a,{},{}](CreateNode[b,{},{}](CreateNode[a,{},{}]))"},
        PlanCase{"MATCH (i) CREATE (a), (b)", "CreateNode[b,{},{}](CreateNode[a,{},{}](NodeScan[i {}]))"},
        // An unnamed end is the node created just before the relationship.
        PlanCase{"CREATE ()-[:R]->(b)-[:S]->()",
                 "CreateEdge[:S,b->,{},{}](CreateNode[,{},{}](CreateEdge[:R,->b,{},{}](CreateNode[b,{},{}](CreateNode[,{},"
                 "{}]))))"},
        // Bound names are reused, whether bound by the input or earlier in the clause.
        PlanCase{"MATCH (a) CREATE (a)-[r:R {w: a.x}]->(b)",
                 "CreateEdge[r:R,a->b,{},{w=a.x}](CreateNode[b,{},{}](NodeScan[a {}]))"},
        PlanCase{"CREATE (a)-[:R]->(b), (a)-[:S]->(c)",
                 "CreateEdge[:S,a->c,{},{}](CreateNode[c,{},{}](CreateEdge[:R,a->b,{},{}](CreateNode[b,{},{}]("
                 "CreateNode[a,{},{}]))))"},
        PlanCase{"CREATE (a)-[:R]->(a)", "CreateEdge[:R,a->a,{},{}](CreateNode[a,{},{}])"},
        // A key written twice keeps the later value, constant or not.
        PlanCase{"CREATE (a {x: $p, x: 1})", "CreateNode[a,{x=1},{}]"},
        PlanCase{"CREATE (a {x: 1, x: $p})", "CreateNode[a,{},{x=$p}]"}));

// The last two lists are the ON CREATE items and the ON MATCH items. Repeated ON MATCH parts are
// joined in written order even with an ON CREATE between them, giving [n.seen=1,n.x=2]. A merged
// edge keeps its ends as written and names the direction apart, so (a)<-[r:R]-(b) is a, b and
// "in", where CREATE swaps them to b->a. MERGE also takes a relationship without an arrow, as
// "both", which CREATE refuses.
INSTANTIATE_TEST_SUITE_P(
    Merge, WritePlanTest,
    ::testing::Values(
        PlanCase{"MERGE (n:Person {name: 'Ann'}) ON CREATE SET n.created = 1 ON MATCH SET n.seen = 2",
                 "MergeNode[n:Person,{name='Ann'},{},[n.created=1],[n.seen=2]]"},
        PlanCase{"MERGE (n:A) ON MATCH SET n.seen = 1 ON CREATE SET n.made = 1 ON MATCH SET n.x = 2",
                 "MergeNode[n:A,{},{},[n.made=1],[n.seen=1,n.x=2]]"},
        // Label and map items keep their kind.
        PlanCase{"MERGE (n:A) ON CREATE SET n:B, n += $m", "MergeNode[n:A,{},{},[n:B,n+=$m],[]]"},
        // The input is the innermost child; computed match values stay expressions.
        PlanCase{"MATCH (a) MERGE (b:B {k: a.k})", "MergeNode[b:B,{},{k=a.k},[],[]](NodeScan[a {}])"},
        PlanCase{"MERGE (a)-[:R]->(b)-[s:S]->(c) ON CREATE SET s.new = true",
                 "MergeEdge[b,s,c,S,out,{},{},[s.new=true],[]](MergeNode[c,{},{},[],[]](MergeEdge[a,,b,R,out,{},{},[],[]]("
                 "MergeNode[b,{},{},[],[]](MergeNode[a,{},{},[],[]]))))"},
        // Bound ends are not merged again.
        PlanCase{"MATCH (a), (b) MERGE (a)<-[r:R {w: $w, k: 1}]-(b) ON MATCH SET r.seen = 1",
                 "MergeEdge[a,r,b,R,in,{k=1},{w=$w},[],[r.seen=1]](Join(NodeScan[a {}], NodeScan[b {}]))"},
        PlanCase{"MATCH (a) MERGE (a)-[:R]-(b:B)",
                 "MergeEdge[a,,b,R,both,{},{},[],[]](MergeNode[b:B,{},{},[],[]](NodeScan[a {}]))"}));

// Items come out flat and in written order: n:L:M gives n:L and n:M, and REMOVE splits its labels
// the same way. DETACH changes only the operator's name, not its target list.
INSTANTIATE_TEST_SUITE_P(
    Updates, WritePlanTest,
    ::testing::Values(
        PlanCase{"MATCH (n) SET n.x = 1", "Set[n.x=1](NodeScan[n {}])"},
        PlanCase{"MATCH (n) SET n:Person, n += $m", "Set[n:Person,n+=$m](NodeScan[n {}])"},
        PlanCase{"MATCH (n) SET n:L:M", "Set[n:L,n:M](NodeScan[n {}])"},
        // Only a map literal written alone splits into one item per key.
        PlanCase{"MATCH (n) SET n += {a: 1, b: n.y}", "Set[n.a=1,n.b=n.y](NodeScan[n {}])"},
        PlanCase{"MATCH (n) SET n += coalesce({a: 1}, $m)", "Set[n+=coalesce({a: 1}, $m)](NodeScan[n {}])"},
        PlanCase{"MATCH (n)-[r]->(m) SET r.w = n.w + 1",
                 "Set[r.w=(n.w + 1)](Traversal[n,r,m,,out,,{},{}](NodeScan[n {}]))"},
        PlanCase{"MATCH (n)-[r]->(m) DELETE r, n", "Delete[r n](Traversal[n,r,m,,out,,{},{}](NodeScan[n {}]))"},
        PlanCase{"MATCH (n) DETACH DELETE n", "DetachDelete[n](NodeScan[n {}])"},
        PlanCase{"MATCH (n) REMOVE n.age, n:Temp:Old", "Remove[n.age,n:Temp,n:Old](NodeScan[n {}])"}));

// A query that must be refused, with the whole text of its error.
struct FailureCase {
  const char* query;
  std::string message;
};

// Test names show the query.
std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.query; }

// Kept apart from the plan tests because the parameter type differs; a case passes only on the
// exact message, not on just any failure.
class WriteFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WriteFailureTest, Throws) { EXPECT_EQ(failureOf(GetParam().query), GetParam().message) << GetParam().query; }

// The query text quoted in a message has lost its spaces: (a {x: 1}) is reported as (a{x:1}). A
// name counts as bound whether a MATCH or an earlier element of the same CREATE introduced it. A
// bound node may be an end of a new relationship, but alone it would leave nothing to create. When
// such a node also carries a label, the message about labels is the one that comes out.
INSTANTIATE_TEST_SUITE_P(
    Create, WriteFailureTest,
    ::testing::Values(
        FailureCase{"MATCH (a) CREATE (a:Person)",
                    unsupportedText("CREATE", "labels or properties on the bound variable a ((a:Person))")},
        FailureCase{"CREATE (a), (a {x: 1})",
                    unsupportedText("CREATE", "labels or properties on the bound variable a ((a{x:1}))")},
        FailureCase{"MATCH (a) CREATE (a)", unsupportedText("CREATE", "a single node that is already bound ((a))")},
        FailureCase{"CREATE (a), (a)", unsupportedText("CREATE", "a single node that is already bound ((a))")},
        FailureCase{"MATCH (a)-[r]->(b) CREATE (a)-[r:T]->(b)",
                    unsupportedText("CREATE", "the bound variable r as a new relationship")},
        FailureCase{"CREATE ()-[:R]->()", unsupportedText("CREATE", "a relationship between two unnamed nodes (-[:R]->)")},
        FailureCase{"CREATE (a)-[:A|B]->(b)", unsupportedText("CREATE", "a relationship with several types (:A|B)")},
        FailureCase{"CREATE (a)-[r]->(b)", unsupportedText("CREATE", "a relationship without a type (-[r]->)")},
        FailureCase{"CREATE (a)-->(b)", unsupportedText("CREATE", "a relationship without a type (-->)")},
        FailureCase{"CREATE (a)-[:R]-(b)", unsupportedText("CREATE", "a relationship without one direction (-[:R]-)")},
        FailureCase{"CREATE (a)-[:R*2]->(b)", unsupportedText("CREATE", "a variable-length relationship (-[:R*2]->)")},
        FailureCase{"CREATE p = (a)-[:R]->(b)", unsupportedText("CREATE", "a path variable (p=(a)-[:R]->(b))")},
        FailureCase{"CREATE (a $props)", unsupportedText("CREATE", "a property map given as a parameter ($props)")},
        FailureCase{"CREATE ((a)-[:R]->(b))",
                    unsupportedText("CREATE", "a pattern element written inside parentheses (((a)-[:R]->(b)))")}));

// An unnamed node takes up the empty name, so a second one can't be told from the first:
// (:A)-[:R]->(:B) fails at (:B), and an unnamed node from an earlier MATCH counts too. CREATE is
// looser and refuses two unnamed nodes only as the ends of one relationship.
INSTANTIATE_TEST_SUITE_P(
    Merge, WriteFailureTest,
    ::testing::Values(
        FailureCase{"MATCH (n) MERGE (n)", unsupportedText("MERGE", "a single node that is already bound ((n))")},
        FailureCase{"MATCH (a) MERGE (a:X)-[:R]->(b)",
                    unsupportedText("MERGE", "labels or properties on the bound variable a ((a:X))")},
        FailureCase{"MATCH (a)-[r]->(b) MERGE (a)-[r:T]->(b)",
                    unsupportedText("MERGE", "the bound variable r as a new relationship")},
        FailureCase{"MERGE (:A)-[:R]->(:B)", unsupportedText("MERGE", "another unnamed node while one is bound ((:B))")},
        FailureCase{"MATCH ()-[:R]->(b) MERGE (:X)",
                    unsupportedText("MERGE", "another unnamed node while one is bound ((:X))")},
        FailureCase{"MERGE (a)-[:A|B]->(b)", unsupportedText("MERGE", "a relationship with several types (:A|B)")},
        FailureCase{"MERGE (a)-[r:R*2]->(b)", unsupportedText("MERGE", "a variable-length relationship (-[r:R*2]->)")},
        FailureCase{"MERGE (a)-[]->(b)", unsupportedText("MERGE", "a relationship without a type (-[]->)")},
        FailureCase{"MERGE p = (a)-[:R]->(b)", unsupportedText("MERGE", "a path variable (p=(a)-[:R]->(b))")}));

// The first three queries have no earlier clause and so no rows to work on. The others show which
// targets are accepted: a variable, or one property directly on it. Thus n.x passes but n.a.b does
// not, and (n).x is refused even though the parentheses hold just a variable.
INSTANTIATE_TEST_SUITE_P(
    Updates, WriteFailureTest,
    ::testing::Values(
        FailureCase{"SET n.x = 1", "SET clause must follow a MATCH or CREATE clause."},
        FailureCase{"DELETE n", "DELETE clause must follow a MATCH or CREATE clause."},
        FailureCase{"REMOVE n:Temp", "REMOVE clause must follow a MATCH or CREATE clause."},
        // Items are read before the clause order is checked.
        FailureCase{"SET n.a.b = 1", unsupportedText("SET", "setting a property of a nested property (n.a.b)")},
        FailureCase{"MATCH (n) SET n = {a: 1}",
                    unsupportedText("SET", "replacing every property of a variable (n={a:1})")},
        FailureCase{"MATCH (n) SET (n).x = 1",
                    unsupportedText("SET", "setting a property on something other than a variable ((n).x)")},
        FailureCase{"MATCH (n) REMOVE n.a.b",
                    unsupportedText("REMOVE", "removing a property of a nested property (n.a.b)")},
        FailureCase{"MATCH (n) DELETE n.friend",
                    unsupportedText("DELETE", "a target that is not a variable (n.friend)")}));

// A null context means there is nothing to add: CREATE hands its input back, SET yields no items,
// and MERGE, given no input either, yields no plan.
TEST(PatternBuilder, NullContextsGiveNothing) {
  using helpers::PatternBuilder;
  EXPECT_EQ(PatternBuilder::buildMergePattern(nullptr, nullptr, {}, {}, nullptr), nullptr);
  EXPECT_TRUE(PatternBuilder::extractSetItems(nullptr).empty());
  // Kept as a raw pointer only for the comparison below; the unique_ptr made on the next line owns
  // the object.
  auto* input = new query::logical::LogicalSingleRow();
  auto plan = PatternBuilder::buildCreatePattern(nullptr, std::unique_ptr<LogicalOperator>(input), nullptr);
  // Equal addresses show that the very same operator came back, not a copy or a wrapper around it.
  EXPECT_EQ(plan.get(), input);
}

// The exported element builders read the names the operator handed in binds.
TEST(PatternBuilder, ElementBuildersReuseNamesTheInputBinds) {
  using helpers::PatternBuilder;
  ParsedQuery parsed("MATCH (a)-[r]->(b) RETURN a");
  // Must stop the test here, because the element below is looked up in the parse result.
  ASSERT_TRUE(parsed.ok());
  auto* element = parsed.first<CypherParser::PatternElementContext>();
  // Makes a fresh scan on each call, because the builder takes ownership of the one it is given.
  auto input = [] { return std::make_unique<query::logical::LogicalNodeScan>("a", std::vector<std::string>{}); };
  // The input already binds a, so the traversal sits directly on it and no second scan of a
  // appears.
  EXPECT_EQ(describe(PatternBuilder::processMatchPatternElement(element, input()).get()),
            "Traversal[a,r,b,,out,,{},{}](NodeScan[a {}])");
  // Without an input the builder makes the scan of a itself, which gives the same text.
  EXPECT_EQ(describe(PatternBuilder::processMatchPatternElement(element, nullptr).get()),
            "Traversal[a,r,b,,out,,{},{}](NodeScan[a {}])");

  ParsedQuery created("CREATE (a)-[r:T]->(b)");
  ASSERT_TRUE(created.ok());
  // Declared with the base type because the builder takes the pointer by reference and puts the
  // new top operator into it; a unique_ptr to the scan type couldn't be passed there.
  std::unique_ptr<LogicalOperator> op = input();
  PatternBuilder::processCreatePatternElement(created.first<CypherParser::PatternElementContext>(), op);
  // Only b gets a CreateNode, since a comes from the scan.
  EXPECT_EQ(describe(op.get()), "CreateEdge[r:T,a->b,{},{}](CreateNode[b,{},{}](NodeScan[a {}]))");
}

}  // namespace
}  // namespace graph::parser::cypher::test
