// MATCH and OPTIONAL MATCH straight from parse-tree contexts: the operator
// trees of the pattern forms, names already bound, and the forms the
// operators cannot express.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "clause_handler_support.hpp"
#include "cypher/helpers/operator_chain.hpp"
#include "cypher/helpers/pattern_builder.hpp"

namespace graph::parser::cypher::test {
namespace {

using helpers::OperatorChain;
using helpers::PatternBuilder;
using namespace query::logical;

// Checks how MATCH and OPTIONAL MATCH become operator trees by rendering each tree as text and
// comparing the whole string. Two tables carry the bulk of the cases: one pairs a query with the
// plan it must give, the other pairs a query with the error it must raise. The tests after them
// call the clause handler, the pattern builder and the chaining helper directly, to pass null
// arguments or swapped contexts. Tests that need parse contexts keep their ParsedQuery alive for
// as long as the contexts are used.
class MatchPlanTest : public ::testing::TestWithParam<PlanCase> {};

// The comparison covers the full text, so a change in operator order, an empty slot or the
// rendering itself fails the affected rows.
TEST_P(MatchPlanTest, BuildsOperatorTree) {
  EXPECT_EQ(planTextOf(GetParam().query), GetParam().plan) << GetParam().query;
}

// Parentheses hold an operator's inputs. Traversal slots are source, relationship, target, type,
// direction, target labels, target properties and relationship properties; VarLength has the hop
// range after the direction and no relationship properties. For (a)-[r:T {w: $p, k: 1, k: 2}]->(b
// {n: $q, m: 'x'}) the constants land in {m='x'} and {k=2}, while b.n = $q becomes the inner
// filter and r.w = $p the outer one. An omitted name, type or label leaves its slot empty, as in
// Traversal[a,,b,,both,,{},{}] for (a)--(b).
INSTANTIATE_TEST_SUITE_P(
    Patterns, MatchPlanTest,
    ::testing::Values(
        // Constants go to the scan, computed values to one filter each.
        PlanCase{"MATCH (a:Person {name: 'Ann', age: $age}) RETURN a",
                 "Filter[(a.age = $age)](NodeScan[a:Person {name='Ann'}])"},
        PlanCase{"MATCH (a:A:B {x: 1, x: 2}) RETURN a", "NodeScan[a:A:B {x=1,x=2}]"},
        // null is a constant in any letter case.
        PlanCase{"MATCH (a {x: null}) RETURN a", "NodeScan[a {x=null}]"},
        PlanCase{"MATCH (a {x: NULL}) RETURN a", "NodeScan[a {x=null}]"},
        PlanCase{"MATCH (a {x: 1 + 2}) RETURN a", "NodeScan[a {x=3}]"},
        PlanCase{"MATCH (a)-[r:KNOWS]->(b:Person) RETURN a",
                 "Traversal[a,r,b,KNOWS,out,:Person,{},{}](NodeScan[a {}])"},
        // Unnamed elements keep the empty name.
        PlanCase{"MATCH ()<-[:R]-(b) RETURN 1", "Traversal[,,b,R,in,,{},{}](NodeScan[ {}])"},
        PlanCase{"MATCH (a)-[*2]->()-[r]->(b) RETURN b",
                 "Traversal[,r,b,,out,,{},{}](VarLength[a,,,,out,2..2,,{}](NodeScan[a {}]))"},
        PlanCase{"MATCH (a)<-[:R]->(b) RETURN 1", "Traversal[a,,b,R,both,,{},{}](NodeScan[a {}])"},
        PlanCase{"MATCH (a)--(b) RETURN 1", "Traversal[a,,b,,both,,{},{}](NodeScan[a {}])"},
        // Target predicates first, then the relationship's; the later of a
        // duplicate relationship key wins.
        PlanCase{"MATCH (a)-[r:T {w: $p, k: 1, k: 2}]->(b {n: $q, m: 'x'}) RETURN a",
                 "Filter[(r.w = $p)](Filter[(b.n = $q)](Traversal[a,r,b,T,out,,{m='x'},{k=2}](NodeScan[a {}])))"},
        PlanCase{"MATCH (a)-[r]->(b)<-[s:S]-(c) RETURN a",
                 "Traversal[b,s,c,S,in,,{},{}](Traversal[a,r,b,,out,,{},{}](NodeScan[a {}]))"},
        // Hop bounds as written; an open maximum is the largest 32-bit value.
        PlanCase{"MATCH (a)-[r:T*]->(b) RETURN a", "VarLength[a,r,b,T,out,1..2147483647,,{}](NodeScan[a {}])"},
        PlanCase{"MATCH (a)-[*3]->(b) RETURN a", "VarLength[a,,b,,out,3..3,,{}](NodeScan[a {}])"},
        PlanCase{"MATCH (a)-[*2..5]->(b:L {x: 1}) RETURN a", "VarLength[a,,b,,out,2..5,:L,{x=1}](NodeScan[a {}])"},
        PlanCase{"MATCH (a)-[*2..]->(b) RETURN a", "VarLength[a,,b,,out,2..2147483647,,{}](NodeScan[a {}])"},
        PlanCase{"MATCH (a)-[*..4]->(b) RETURN a", "VarLength[a,,b,,out,1..4,,{}](NodeScan[a {}])"},
        PlanCase{"MATCH (a)-[*..]->(b) RETURN a", "VarLength[a,,b,,out,1..2147483647,,{}](NodeScan[a {}])"},
        PlanCase{"MATCH (a)-[*0..150]-(b) RETURN a", "VarLength[a,,b,,both,0..150,,{}](NodeScan[a {}])"},
        PlanCase{"MATCH (a)-[*100]->(b) RETURN a", "VarLength[a,,b,,out,100..100,,{}](NodeScan[a {}])"},
        PlanCase{"MATCH (a)-[*150]->(b) RETURN a", "VarLength[a,,b,,out,150..150,,{}](NodeScan[a {}])"},
        PlanCase{"MATCH (a)-[*20..]->(b) RETURN a", "VarLength[a,,b,,out,20..2147483647,,{}](NodeScan[a {}])"},
        // Parts: joined to each other; a single part over input joins its
        // scan first, so its filters sit above the join.
        PlanCase{"MATCH (a), (b) RETURN a", "Join(NodeScan[a {}], NodeScan[b {}])"},
        PlanCase{"MATCH (c) MATCH (a), (b) RETURN a",
                 "Join(Join(NodeScan[c {}], NodeScan[a {}]), NodeScan[b {}])"},
        PlanCase{"MATCH (c) MATCH (a {x: $p}) RETURN a",
                 "Filter[(a.x = $p)](Join(NodeScan[c {}], NodeScan[a {}]))"},
        // Each part is built on the rows so far: its filters read earlier names.
        PlanCase{"MATCH (a), (b {x: a.x}) RETURN b", "Filter[(b.x = a.x)](Join(NodeScan[a {}], NodeScan[b {}]))"},
        PlanCase{"MATCH (c) MATCH (a)-[r]->(b {y: c.y}), (d) RETURN d",
                 "Join(Filter[(b.y = c.y)](Traversal[a,r,b,,out,,{},{}](Join(NodeScan[c {}], NodeScan[a {}]))), "
                 "NodeScan[d {}])"},
        // A bound first node continues from the rows that carry it.
        PlanCase{"MATCH (a) MATCH (a)-[r]->(b) RETURN b", "Traversal[a,r,b,,out,,{},{}](NodeScan[a {}])"},
        PlanCase{"MATCH (a)-[r]->(b), (b)-[s]->(c) RETURN c",
                 "Traversal[b,s,c,,out,,{},{}](Traversal[a,r,b,,out,,{},{}](NodeScan[a {}]))"},
        PlanCase{"MATCH (x) MATCH (a), (x)-[r]->(b) RETURN b",
                 "Traversal[x,r,b,,out,,{},{}](Join(NodeScan[x {}], NodeScan[a {}]))"},
        PlanCase{"MATCH p = (a)-[r]->(b) RETURN p",
                 "NamedPath[p,a b,r](Traversal[a,r,b,,out,,{},{}](NodeScan[a {}]))"},
        PlanCase{"MATCH (a) WHERE a.x = 1 AND a.y < 2 RETURN a",
                 "Filter[((a.x = 1) AND (a.y < 2))](NodeScan[a {}])"},
        // OPTIONAL MATCH keeps its row of nulls even as the first clause.
        PlanCase{"OPTIONAL MATCH (a) RETURN a", "OptionalMatch[a](SingleRow, NodeScan[a {}])"},
        PlanCase{"MATCH (i) OPTIONAL MATCH (a)-[r]->(b) WHERE b.x > 1 RETURN a",
                 "OptionalMatch[a r b](NodeScan[i {}], Filter[(b.x > 1)](Traversal[a,r,b,,out,,{},{}](NodeScan[a "
                 "{}])))"},
        // The optional side is matched on its own, bound names included.
        PlanCase{"MATCH (a) OPTIONAL MATCH (a)-[r]->(b), (c) RETURN a",
                 "OptionalMatch[a r b c](NodeScan[a {}], Join(Traversal[a,r,b,,out,,{},{}](NodeScan[a {}]), "
                 "NodeScan[c {}]))"},
        PlanCase{"MATCH (p) OPTIONAL MATCH (p)-[r]->(f) WHERE f.age > p.age RETURN f",
                 "OptionalMatch[p r f](NodeScan[p {}], Filter[(f.age > p.age)](Traversal[p,r,f,,out,,{},{}](NodeScan[p "
                 "{}])))"},
        PlanCase{"MATCH (i) OPTIONAL MATCH p = (a)-[r]->(b) RETURN p",
                 "OptionalMatch[p a r b](NodeScan[i {}], NamedPath[p,a b,r](Traversal[a,r,b,,out,,{},{}](NodeScan[a "
                 "{}])))"}));

// One query that must be refused, with the two parts from which unsupportedText builds the
// expected message.
struct UnsupportedCase {
  // The pointers refer to string literals, which live for the whole program, so a case can be
  // copied and leaves nothing to free.
  const char* query;
  // Names the clause that fails, not the first one in the query: MATCH (i) OPTIONAL MATCH (a {x:
  // i.x}) expects OPTIONAL MATCH.
  const char* clause;
  // Where this quotes the pattern, the text appears without its spaces: [r*1..3 {w: 1}] becomes
  // [r*1..3{w:1}]. Conditions are quoted in rendered form, with spaces, as in (c.x = b.x).
  const char* form;
};

// Test names show the query.
std::ostream& operator<<(std::ostream& os, const UnsupportedCase& c) { return os << c.query; }

// A separate fixture is needed because TestWithParam fixes one parameter type, and this table uses
// another than the plan table.
class MatchUnsupportedTest : public ::testing::TestWithParam<UnsupportedCase> {};

// The exact message is compared, so a query refused for a different reason, or by a different
// clause, fails here too.
TEST_P(MatchUnsupportedTest, Throws) {
  const auto& c = GetParam();
  EXPECT_EQ(failureOf(c.query), unsupportedText(c.clause, c.form)) << c.query;
}

// Some rows sit just past what the plan table accepts: 2147483648 is one more than the largest hop
// bound. The binding rows depend on names collected from left to right. In (a)-[r]->(b)-[s]->(a)
// the first node binds a, so its return as a target is refused, whereas a bound name may start a
// pattern. In (a)-->()-->(b) the first arrow takes the empty relationship name and the second
// collides with it. Nodes and relationships are counted apart: ()<-[:R]-(b) has one unnamed
// element of each kind and is accepted.
INSTANTIATE_TEST_SUITE_P(
    Forms, MatchUnsupportedTest,
    ::testing::Values(
        UnsupportedCase{"MATCH (a)-[:A|B]->(b) RETURN a", "MATCH", "a relationship with several types (:A|B)"},
        UnsupportedCase{"OPTIONAL MATCH (a)-[:A|:B]->(b) RETURN a", "OPTIONAL MATCH",
                        "a relationship with several types (:A|:B)"},
        UnsupportedCase{"MATCH (a)-[*5..3]->(b) RETURN a", "MATCH",
                        "a hop range whose minimum exceeds its maximum (*5..3 reads as 5..3)"},
        UnsupportedCase{"MATCH (a)-[*0x10]->(b) RETURN a", "MATCH",
                        "a hop bound that is not a decimal 32-bit integer (0x10)"},
        UnsupportedCase{"MATCH (a)-[*1..0o7]->(b) RETURN a", "MATCH",
                        "a hop bound that is not a decimal 32-bit integer (0o7)"},
        UnsupportedCase{"MATCH (a)-[*..2147483648]->(b) RETURN a", "MATCH",
                        "a hop bound that is not a decimal 32-bit integer (2147483648)"},
        UnsupportedCase{"MATCH (a)-[r*1..3 {w: 1}]->(b) RETURN a", "MATCH",
                        "properties on a variable-length relationship ([r*1..3{w:1}])"},
        UnsupportedCase{"MATCH (a)-[{w: $p}]->(b) RETURN a", "MATCH",
                        "a computed property on an unnamed relationship ([{w:$p}])"},
        UnsupportedCase{"MATCH ({x: $p}) RETURN 1", "MATCH", "a computed property on an unnamed node (({x:$p}))"},
        UnsupportedCase{"MATCH (a $props) RETURN a", "MATCH", "a property map given as a parameter ($props)"},
        UnsupportedCase{"MATCH ((a)-->(b)) RETURN a", "MATCH",
                        "a pattern element written inside parentheses (((a)-->(b)))"},
        UnsupportedCase{"MATCH p = (a)-->(b) RETURN p", "MATCH",
                        "a named path with an unnamed node or relationship (p=(a)-->(b))"},
        // Names bound before are not bound again.
        UnsupportedCase{"MATCH (a) MATCH (a:Person) RETURN a", "MATCH",
                        "labels or properties on the bound variable a ((a:Person))"},
        UnsupportedCase{"MATCH (a), (b) MATCH (a)-->(b) RETURN a", "MATCH",
                        "the bound variable b at the end of a relationship (-->(b))"},
        UnsupportedCase{"MATCH (a)-[r]->(b)-[r]->(c) RETURN a", "MATCH",
                        "the bound variable r as a relationship (-[r]->)"},
        UnsupportedCase{"MATCH (a)-[r]->(b)-[s]->(a) RETURN a", "MATCH",
                        "the bound variable a at the end of a relationship (-[s]->(a))"},
        UnsupportedCase{"MATCH (a)-[r]->(b), (c)-[s]->(b) RETURN a", "MATCH",
                        "the bound variable b at the end of a relationship (-[s]->(b))"},
        // All unnamed elements go by the empty name, which the operators
        // would match as one.
        UnsupportedCase{"MATCH ()<-[:R]-() RETURN 1", "MATCH", "another unnamed node while one is bound (())"},
        UnsupportedCase{"MATCH (a)-[r]->(), (b)-[s]->() RETURN a", "MATCH",
                        "another unnamed node while one is bound (())"},
        UnsupportedCase{"MATCH (a)-->()-->(b) RETURN a", "MATCH", "another unnamed relationship while one is bound (-->)"},
        UnsupportedCase{"MATCH (a)-->(b) MATCH (b)-[:S]->(c) RETURN c", "MATCH",
                        "another unnamed relationship while one is bound (-[:S]->)"},
        UnsupportedCase{"MATCH (a)-[r]->() OPTIONAL MATCH (a)-[s]->(:X) RETURN a", "OPTIONAL MATCH",
                        "another unnamed node while one is bound ((:X))"},
        UnsupportedCase{"MATCH p = (a)-[r]->(b) MATCH p = (c)-[s]->(d) RETURN p", "MATCH",
                        "the bound variable p as a path"},
        // The optional side is matched apart from the rows before it.
        UnsupportedCase{"MATCH (a), (b) OPTIONAL MATCH (a)-->(c) WHERE c.x = b.x RETURN c", "OPTIONAL MATCH",
                        "a condition reading the variable b from before the clause ((c.x = b.x))"},
        UnsupportedCase{"MATCH (i) OPTIONAL MATCH (a {x: i.x}) RETURN a", "OPTIONAL MATCH",
                        "a condition reading the variable i from before the clause ((a.x = i.x))"}));

// Without a pattern nothing is matched, so the WHERE and the flag passed last have no effect and
// the input comes back as the same object.
TEST(MatchHandler, NullOrEmptyPatternReturnsInputWithoutWhere) {
  ParsedQuery parsed("MATCH (a) WHERE a.x = 1 RETURN a");
  ASSERT_TRUE(parsed.ok());
  // The WHERE comes from a real parse, so it is left out because the pattern is null and not
  // because the condition is missing.
  auto* where = parsed.first<CypherParser::WhereContext>();
  // The raw pointer is kept only to compare addresses; ownership passes to the unique_ptr in the
  // call, and the returned plan holds the operator afterwards.
  auto* input = new LogicalSingleRow();
  auto plan = PatternBuilder::buildMatchPattern(nullptr, std::unique_ptr<LogicalOperator>(input), nullptr, where, true);
  EXPECT_EQ(plan.get(), input);
  // With no input either, the result is null: no SingleRow is created as a placeholder.
  EXPECT_EQ(PatternBuilder::buildMatchPattern(nullptr, nullptr, nullptr, where, false), nullptr);
}

// Each handler gets the statement that the other one would normally receive, so the results show
// that the function called decides the kind of match and the keyword in the context does not.
TEST(MatchHandler, OptionalKeywordIsTheCallersChoice) {
  ParsedQuery parsed("MATCH (i) OPTIONAL MATCH (a) RETURN a");
  ASSERT_TRUE(parsed.ok());
  std::vector<CypherParser::MatchStatementContext*> matches;
  // A std::function is needed because the lambda calls itself by name, which an auto variable
  // cannot do in its own initializer.
  std::function<void(antlr4::tree::ParseTree*)> collect = [&](antlr4::tree::ParseTree* node) {
    // A node is recorded before its children are walked, so matches follows the order of the
    // query: index 0 is the clause with (i), index 1 the one with (a).
    if (auto* m = dynamic_cast<CypherParser::MatchStatementContext*>(node)) matches.push_back(m);
    // Terminal nodes have no children, so the recursion ends there.
    for (auto* child : node->children) collect(child);
  };
  collect(parsed.root());
  // Stops the test before the indexing below could run past the vector.
  ASSERT_EQ(matches.size(), 2u);
  // The input is null, so the handler puts a SingleRow on the left; that one row is what the row
  // of nulls can be attached to when nothing matches.
  auto first = clauses::ReadingClauseHandler::handleOptionalMatch(matches[0], nullptr, nullptr);
  EXPECT_EQ(describe(first.get()), "OptionalMatch[i](SingleRow, NodeScan[i {}])");
  // An input that is present is joined with the scan, even when it is a lone SingleRow, and the
  // result has no OptionalMatch although this clause is written with OPTIONAL.
  auto plain = clauses::ReadingClauseHandler::handleMatch(matches[1], std::make_unique<LogicalSingleRow>(), nullptr);
  EXPECT_EQ(describe(plain.get()), "Join(SingleRow, NodeScan[a {}])");
}

// A condition that cannot be translated is reported twice, as a warning on stderr and as the
// exception that reaches the caller, and both must carry the same text.
TEST(MatchHandler, WhereFailureWarnsAndRethrows) {
  // The list mixes the constant 1 with the property read a.y, which makes the translation of the
  // WHERE fail while the text itself still parses.
  ParsedQuery parsed("MATCH (a) WHERE a.x IN [1, a.y] RETURN a");
  ASSERT_TRUE(parsed.ok());
  auto* match = parsed.first<CypherParser::MatchStatementContext>();
  // Stays empty unless a runtime_error is caught, so it also tells whether the call threw.
  std::string message;
  ::testing::internal::CaptureStderr();
  // The exception is caught here so that the capture started above can be ended and the two texts
  // compared.
  try {
    clauses::ReadingClauseHandler::handleMatch(match, nullptr, nullptr);
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  // Ends the capture and hands the text back. It comes before the assertions because a failing
  // ASSERT returns from the test and would leave stderr redirected.
  const std::string warning = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(message.empty());
  // The comparison covers all of the captured output, so a second warning or a missing line end
  // fails as well.
  EXPECT_EQ(warning, "Warning: Failed to parse WHERE clause: " + message + "\n");
}

// chain takes the plan so far and the operator to put above it, and consumes both, so the helpers
// below make fresh objects for each call.
TEST(OperatorChain, HangsExistingUnderCreateOperatorsOnly) {
  auto scan = [] { return std::make_unique<LogicalNodeScan>("a", std::vector<std::string>{}); };
  auto node = [] {
    return std::make_unique<LogicalCreateNode>("n", std::vector<std::string>{},
                                               PropertyMap{});
  };
  // The new operator is the root and the scan its child, so rows flow from the scan into the
  // create.
  EXPECT_EQ(describe(OperatorChain::chain(scan(), node()).get()), "CreateNode[n,{},{}](NodeScan[a {}])");
  // The edge runs from a to b while the scan below supplies only a: chaining attaches the operator
  // without looking at the names it uses.
  auto edge = std::make_unique<LogicalCreateEdge>("r", "T", PropertyMap{}, "a", "b");
  EXPECT_EQ(describe(OperatorChain::chain(scan(), std::move(edge)).get()), "CreateEdge[r:T,a->b,{},{}](NodeScan[a {}])");
  // With nothing to hang below it, the create operator stays without a child.
  EXPECT_EQ(describe(OperatorChain::chain(nullptr, node()).get()), "CreateNode[n,{},{}]");
  // Without a new operator the result is null, and the scan passed in is destroyed and not
  // returned.
  EXPECT_EQ(OperatorChain::chain(scan(), nullptr), nullptr);
  // Another kind comes back as it was; existing is dropped.
  EXPECT_EQ(describe(OperatorChain::chain(scan(), std::make_unique<LogicalSingleRow>()).get()), "SingleRow");
}

}  // namespace
}  // namespace graph::parser::cypher::test
