// Clause records built from query text: every clause of a statement is
// described field by field and compared with the text expected.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "cypher/ir/cypher_ast_builder.hpp"
#include "grammar_fixture.hpp"
#include "query/expressions/expression.hpp"

namespace graph::query::ir {
namespace {

using parser::cypher::test::ParsedQuery;
using std::string;

// An absent expression prints as "null", which is how label items in setItems look, as in
// (1,n,Person,null). A Cypher null literal whose own text is "null" reads the same, so a record
// cannot tell the two apart.
string text(const ExpressionPtr& e) { return e ? e->toString() : "null"; }

// Maps print in key order so that the text is stable.
template <class Map, class Print>
string sortedMap(const Map& map, Print print) {
  std::vector<string> entries;
  for (const auto& [key, value] : map) entries.push_back(key + ":" + print(value));
  // Whole "key:value" entries are compared, so the result does not depend on the map's iteration
  // order. Where one key is the start of another, the character after it decides: a1:2 comes
  // before a:1, because '1' sorts before ':'.
  std::sort(entries.begin(), entries.end());
  string out;
  // The comma goes in only once something has been written, so an empty map gives an empty string.
  // The callers test for emptiness first, to leave out the leading mark as well.
  for (const auto& e : entries) out += (out.empty() ? "" : ",") + e;
  return out;
}

// Constant properties print as " key=value" in stored order and unsorted, because order and
// duplicates are part of what is checked: {a: 1, b: x, c: 1 + 2, a: 2} gives "a=1 c=3 a=2". Values
// that depend on the row follow after "~" as sorted "key:text" pairs, here "~b:x".
string node(const NodePatternAST& n) {
  string out = "(" + n.variable;
  for (const auto& l : n.labels) out += ":" + l;
  for (const auto& [k, v] : n.properties) out += " " + k + "=" + v.toString();
  if (!n.propertyExpressions.empty()) out += " ~" + sortedMap(n.propertyExpressions, text);
  return out + ")";
}

// The direction prints as a word, because the closing "]-" is the same for each relationship.
// Constant properties sit in a keyed map here, unlike those of a node, so {k: 1, k: 2} leaves only
// k:2.
string relationship(const RelationshipPatternAST& r) {
  string out = "-[" + r.variable + ":" + r.type + " " + r.direction;
  // The bounds print as stored, with no reordering: *5..2 stays 5..2. A missing lower bound shows
  // as 1 and a missing upper bound as 2147483647, so *..3 reads 1..3 and *2.. reads 2..2147483647.
  if (r.variableLength) out += " *" + std::to_string(r.minHops) + ".." + std::to_string(r.maxHops);
  // Without a star the hop range must stay 1..1. The marker occurs in no expected text, so a stray
  // bound fails the case instead of going unnoticed.
  if (!r.variableLength && (r.minHops != 1 || r.maxHops != 1)) out += " bad-hops";
  if (!r.properties.empty()) out += " " + sortedMap(r.properties, [](const PropertyValue& v) { return v.toString(); });
  if (!r.propertyExpressions.empty()) out += " ~" + sortedMap(r.propertyExpressions, text);
  return out + "]-";
}

// Each chain step holds a relationship and the node it leads to, so the start node prints first
// and the steps follow from left to right. Parentheses around the whole pattern leave no trace: p
// = ((a)-[:T]->(b)) prints as p=(a)-[:T out]-(b).
string part(const PatternPartAST& p) {
  string out = p.pathVariable.empty() ? "" : p.pathVariable + "=";
  out += node(p.startNode);
  for (const auto& step : p.chain) out += relationship(step.relationship) + node(step.node);
  return out;
}

// Each item prints as (kind,variable,key,value), with the kind as its number. In the cases below,
// 0 is a property assignment, 1 a label and 2 a whole map added with +=. A written map is split
// up, so n += {a: 1, b: x} gives (0,n,a,1) (0,n,b,x), while m += props stays one item with an
// empty key.
string setItems(const std::vector<SetItemAST>& items) {
  string out;
  for (const auto& i : items) {
    out += " (" + std::to_string(i.kind) + "," + i.variable + "," + i.key + "," + text(i.value) + ")";
  }
  return out;
}

// RETURN and WITH share this printer. The parts come out in a fixed order, and an absent part
// prints nothing, so expected texts name only what the query uses.
string body(const ProjectionBody& b) {
  string out;
  if (b.distinct) out += " distinct";
  if (b.returnAll) out += " *";
  // An item without AS still has an alias, taken from the query text: a.b + 1 prints as "(a.b + 1)
  // AS a.b+1", where the expression has its own spacing and the alias has none.
  for (const auto& i : b.items) out += " " + text(i.expression) + " AS " + i.alias;
  for (const auto& s : b.orderBy) out += " order " + text(s.expression) + (s.ascending ? " asc" : " desc");
  // Presence is tested, not the value, so LIMIT 0 prints " limit 0" while a query without LIMIT
  // prints nothing.
  if (b.skip) out += " skip " + std::to_string(*b.skip);
  if (b.limit) out += " limit " + std::to_string(*b.limit);
  return out;
}

// "CALL!" marks the standalone form, so a call built through the wrong one of the two builder
// methods shows in the text.
string call(const CallClause& c) {
  string out = string(c.standalone ? "CALL! " : "CALL ") + c.procedureName + "(";
  for (size_t i = 0; i < c.arguments.size(); ++i) {
    // Each argument prints as value~expression, so both parallel lists are checked. A constant
    // fills both sides, as in 1~1, while x gives null~x because its value depends on the row. The
    // at() call throws if the expression list is shorter than the argument list, instead of
    // reading past its end.
    out += (i ? "," : "") + c.arguments[i].toString() + "~" + text(c.argumentExpressions.at(i));
  }
  out += ")";
  // The procedure's field comes first and the query's variable second: label AS l prints label>l.
  // Without an alias the field name serves for both, as in score>score.
  for (const auto& [field, variable] : c.yieldItems) out += " " + field + ">" + variable;
  if (c.where) out += " where " + text(c.where);
  return out;
}

// Every clause of the statement, in text order.
void describe(antlr4::tree::ParseTree* tree, string& out) {
  // Clauses are joined by " | ", with no separator before the first. The lambda writes to the
  // caller's string, so the recursive calls at the end of this function extend one shared text.
  auto add = [&](const string& s) { out += (out.empty() ? "" : " | ") + s; };
  // Each matched context is described and then returned from, so the walk does not go below it and
  // no part of a clause is reported a second time.
  if (auto* m = dynamic_cast<CypherParser::MatchStatementContext*>(tree)) {
    auto c = CypherASTBuilder::buildMatchClause(m);
    string s = c.optional ? "OPTIONAL MATCH" : "MATCH";
    for (const auto& p : c.patternParts) s += " " + part(p);
    if (c.where) s += " where " + text(c.where);
    add(s);
    return;
  }
  if (auto* m = dynamic_cast<CypherParser::CreateStatementContext*>(tree)) {
    string s = "CREATE";
    // Looping over a data member of a returned temporary is valid, since the loop's reference to
    // the member keeps the whole object alive until the loop ends. Calling an accessor that
    // returns a reference here would not give that guarantee in language versions before C++23.
    for (const auto& p : CypherASTBuilder::buildCreateClause(m).patternParts) s += " " + part(p);
    add(s);
    return;
  }
  if (auto* m = dynamic_cast<CypherParser::MergeStatementContext*>(tree)) {
    auto c = CypherASTBuilder::buildMergeClause(m);
    // The words "create" and "match" print even when their lists are empty. Repeated ON CREATE
    // parts gather in one list in text order: with ON MATCH between them, the two assignments
    // still print as create (0,n,c,1) (0,n,d,2).
    add("MERGE " + part(c.pattern) + " create" + setItems(c.onCreate) + " match" + setItems(c.onMatch));
    return;
  }
  if (auto* m = dynamic_cast<CypherParser::SetStatementContext*>(tree)) {
    add("SET" + setItems(CypherASTBuilder::buildSetClause(m).items));
    return;
  }
  if (auto* m = dynamic_cast<CypherParser::RemoveStatementContext*>(tree)) {
    string s = "REMOVE";
    for (const auto& i : CypherASTBuilder::buildRemoveClause(m).items) {
      // REMOVE items carry no value, so they print three fields instead of going through setItems.
      // The kind numbers agree with those of SET in the cases below: 0 for n.x and 1 for a label.
      s += " (" + std::to_string(i.kind) + "," + i.variable + "," + i.key + ")";
    }
    add(s);
    return;
  }
  if (auto* m = dynamic_cast<CypherParser::DeleteStatementContext*>(tree)) {
    auto c = CypherASTBuilder::buildDeleteClause(m);
    string s = c.detach ? "DETACH DELETE" : "DELETE";
    // The entries are plain strings, not expression trees. A record can therefore hold names such
    // as n and r, and DELETE n.friend is among the refused queries below.
    for (const auto& e : c.expressions) s += " " + e;
    add(s);
    return;
  }
  if (auto* m = dynamic_cast<CypherParser::ReturnStatementContext*>(tree)) {
    add("RETURN" + body(CypherASTBuilder::buildReturnClause(m)));
    return;
  }
  if (auto* m = dynamic_cast<CypherParser::WithClauseContext*>(tree)) {
    auto c = CypherASTBuilder::buildWithClause(m);
    // WHERE belongs to the WITH clause and not to ProjectionBody, so it prints after the ordering
    // and the limits.
    add("WITH" + body(c.body) + (c.where ? " where " + text(c.where) : ""));
    return;
  }
  if (auto* m = dynamic_cast<CypherParser::UnwindStatementContext*>(tree)) {
    auto c = CypherASTBuilder::buildUnwindClause(m);
    string s = "UNWIND " + c.alias;
    // Constant elements and the list expression are separate fields, and both print if set, so a
    // clause filling the wrong one fails. [1, 2, 1 + 2] folds to the values 1 2 3, while [1, $x]
    // stays a whole expression. An empty list is also kept as an expression and prints "~[]".
    for (const auto& v : c.listValues) s += " " + v.toString();
    if (c.listExpression) s += " ~" + text(c.listExpression);
    add(s);
    return;
  }
  if (auto* m = dynamic_cast<CypherParser::StandaloneCallStatementContext*>(tree)) {
    add(call(CypherASTBuilder::buildStandaloneCallClause(m)));
    return;
  }
  if (auto* m = dynamic_cast<CypherParser::InQueryCallStatementContext*>(tree)) {
    add(call(CypherASTBuilder::buildInQueryCallClause(m)));
    return;
  }
  if (auto* m = dynamic_cast<CypherParser::CreateIndexByPatternContext*>(tree)) {
    auto c = CypherASTBuilder::buildCreateIndexByPatternClause(m);
    string s = "INDEX " + c.name + " :" + c.label;
    for (const auto& p : c.properties) s += " " + p;
    add(s);
    return;
  }
  if (auto* m = dynamic_cast<CypherParser::CreateIndexByLabelContext*>(tree)) {
    auto c = CypherASTBuilder::buildCreateIndexByLabelClause(m);
    // This form is expected to hold a property, and at() throws if the list is empty. Only the
    // first one is printed.
    add("INDEX " + c.name + " :" + c.label + " " + c.properties.at(0));
    return;
  }
  if (auto* m = dynamic_cast<CypherParser::DropIndexByLabelContext*>(tree)) {
    auto c = CypherASTBuilder::buildDropIndexByLabelClause(m);
    // The quotes make an empty name visible: the form that drops by label and property gives ''.
    add("DROP INDEX '" + c.name + "' :" + c.label + " " + c.property);
    return;
  }
  if (auto* m = dynamic_cast<CypherParser::DropIndexByNameContext*>(tree)) {
    add("DROP INDEX '" + CypherASTBuilder::buildDropIndexByNameClause(m).name + "'");
    return;
  }
  if (auto* m = dynamic_cast<CypherParser::CreateVectorIndexContext*>(tree)) {
    auto c = CypherASTBuilder::buildCreateVectorIndexClause(m);
    add("VECTOR " + c.name + " :" + c.label + " " + c.property + " " + std::to_string(c.dimension) + " " +
        c.metric);
    return;
  }
  // Node and edge constraints are built into the same clause type, so one printer serves both. The
  // property type appears only when set, as in "::integer" for IS :: integer.
  auto constraint = [&](const CreateConstraintClause& c) {
    string s = "CONSTRAINT " + c.name + " " + c.entityType + " " + c.label + " " + c.constraintType;
    for (const auto& p : c.properties) s += " " + p;
    if (!c.propertyType.empty()) s += " ::" + c.propertyType;
    add(s);
  };
  if (auto* m = dynamic_cast<CypherParser::CreateNodeConstraintContext*>(tree)) {
    constraint(CypherASTBuilder::buildCreateNodeConstraintClause(m));
    return;
  }
  if (auto* m = dynamic_cast<CypherParser::CreateEdgeConstraintContext*>(tree)) {
    constraint(CypherASTBuilder::buildCreateEdgeConstraintClause(m));
    return;
  }
  // A context matched by no branch adds nothing itself and is only passed through. Children are
  // visited in stored order, which gives the clauses in text order, and a node without children
  // ends the recursion.
  for (auto* child : tree->children) describe(child, out);
}

// The parse result must outlive the walk, since the walk uses pointers into its tree. EXPECT_TRUE
// is used because the ASSERT macros need a function returning void. The walk therefore goes on
// after a failed parse, with that failure already recorded.
string describe(const string& query) {
  ParsedQuery parsed(query);
  EXPECT_TRUE(parsed.ok()) << query;
  string out;
  describe(parsed.root(), out);
  return out;
}

// If nothing throws, the records that were built come back after "no error: ", so the failed
// comparison shows what was accepted. The message is copied into the returned string before the
// exception object goes away.
string describeError(const string& query) {
  try {
    return "no error: " + describe(query);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Comparing the std::string from describe with a const char* compares contents, not addresses.
struct RecordCase {
  const char* query;
  const char* records;
};

class ClauseRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(ClauseRecordTest, BuildsExpectedFields) {
  EXPECT_EQ(describe(GetParam().query), GetParam().records) << GetParam().query;
}

INSTANTIATE_TEST_SUITE_P(
    Clauses, ClauseRecordTest,
    ::testing::Values(
        // Patterns: directions, hop ranges, constants and per-row values.
        RecordCase{"MATCH (a)-->(b), (a)<--(b), (a)--(b), (a)<-->(b) RETURN a",
                   "MATCH (a)-[: out]-(b) (a)-[: in]-(b) (a)-[: both]-(b) (a)-[: both]-(b) | RETURN a AS a"},
        RecordCase{"MATCH (a)-[*]->(b)-[*2]->(c)-[*..3]->(d)-[*2..]->(e)-[r:T*5..2]->(f) RETURN a",
                   "MATCH (a)-[: out *1..2147483647]-(b)-[: out *2..2]-(c)-[: out *1..3]-(d)-[: out *2..2147483647]-(e)"
                   "-[r:T out *5..2]-(f) | RETURN a AS a"},
        RecordCase{"MATCH (n:A:B {a: 1, b: x, c: 1 + 2, a: 2}) RETURN n",
                   "MATCH (n:A:B a=1 c=3 a=2 ~b:x) | RETURN n AS n"},
        RecordCase{"MATCH (n {a: null, b: NULL})-[{k: 1, k: 2}]->() RETURN n",
                   "MATCH (n a=null ~b:null)-[: out k:2]-() | RETURN n AS n"},
        RecordCase{"MATCH p = ((a)-[:T]->(b)) WHERE a.x = 1 RETURN p",
                   "MATCH p=(a)-[:T out]-(b) where (a.x = 1) | RETURN p AS p"},
        RecordCase{"OPTIONAL MATCH (`my node`:`Person`) RETURN `my node`",
                   "OPTIONAL MATCH (my node:Person) | RETURN my node AS my node"},
        RecordCase{"CREATE (a {x: 1})-[:R]->(b {y: $v, id: randomUUID(), l: [1, n.name]})",
                   "CREATE (a x=1)-[:R out]-(b ~id:randomUUID(),l:[1, n.name],y:$v)"},
        RecordCase{"MERGE (n:L {k: 1}) ON CREATE SET n.c = 1 ON MATCH SET n.m = 1 ON CREATE SET n.d = 2",
                   "MERGE (n:L k=1) create (0,n,c,1) (0,n,d,2) match (0,n,m,1)"},
        // Updates.
        RecordCase{"MATCH (n), (m) SET n.age = 30, n:Person:Admin, n += {a: 1, b: x}, m += props",
                   "MATCH (n) (m) | SET (0,n,age,30) (1,n,Person,null) (1,n,Admin,null) (0,n,a,1) (0,n,b,x)"
                   " (2,m,,props)"},
        RecordCase{"MATCH (n) SET n += coalesce($m, {a: 1})",
                   "MATCH (n) | SET (2,n,,coalesce($m, {a: 1}))"},
        RecordCase{"MATCH (n) REMOVE n.x, n:A:B", "MATCH (n) | REMOVE (0,n,x) (1,n,A) (1,n,B)"},
        RecordCase{"MATCH (n)-[r]->() DETACH DELETE n, r",
                   "MATCH (n)-[r: out]-() | DETACH DELETE n r"},
        // Projections.
        RecordCase{"MATCH (n) RETURN DISTINCT n.name, count(*) AS c ORDER BY c DESC SKIP 1 LIMIT 0x10",
                   "MATCH (n) | RETURN distinct n.name AS n.name count() AS c order c desc skip 1 limit 16"},
        RecordCase{"MATCH (a) WITH a, a.b + 1 WHERE a > 1 RETURN * LIMIT 0",
                   "MATCH (a) | WITH a AS a (a.b + 1) AS a.b+1 where (a > 1) | RETURN * limit 0"},
        // UNWIND: constants only when every element is one.
        RecordCase{"UNWIND [1, 2, 1 + 2] AS x RETURN x", "UNWIND x 1 2 3 | RETURN x AS x"},
        RecordCase{"UNWIND [1, $x] AS y RETURN y", "UNWIND y ~[1, $x] | RETURN y AS y"},
        RecordCase{"UNWIND [] AS y RETURN y", "UNWIND y ~[] | RETURN y AS y"},
        RecordCase{"UNWIND range(1, 3) AS y RETURN y", "UNWIND y ~range(1, 3) | RETURN y AS y"},
        // CALL: arguments keep their trees, YIELD and its WHERE are read.
        RecordCase{"MATCH (x) CALL p(1, 'a', x, $v) YIELD label AS l, score WHERE score > 1 RETURN l",
                   "MATCH (x) | CALL p(1~1,a~'a',null~x,null~$v) label>l score>score where (score > 1)"
                   " | RETURN l AS l"},
        RecordCase{"CALL db.labels", "CALL! db.labels()"},
        RecordCase{"CALL `db`.stats() YIELD a, b AS c WHERE a = 1", "CALL! db.stats() a>a b>c where (a = 1)"},
        // Schema statements.
        RecordCase{"CREATE INDEX idx FOR (n:User) ON (n.first, n.last)", "INDEX idx :User first last"},
        RecordCase{"CREATE INDEX ON :`User`(email)", "INDEX  :User email"},
        RecordCase{"DROP INDEX ON :User(email)", "DROP INDEX '' :User email"},
        RecordCase{"DROP INDEX idx", "DROP INDEX 'idx'"},
        RecordCase{"CREATE VECTOR INDEX v ON :Doc(embedding) OPTIONS {dim: 128, metric: 'cos\\u0069ne'}",
                   "VECTOR v :Doc embedding 128 cosine"},
        RecordCase{"CREATE VECTOR INDEX ON :Doc(e) OPTIONS {dimension: 0x40}", "VECTOR  :Doc e 64 L2"},
        RecordCase{"CREATE CONSTRAINT c FOR ()-[r:KNOWS]-() REQUIRE r.since IS NOT NULL",
                   "CONSTRAINT c edge KNOWS not_null since"},
        RecordCase{"CREATE CONSTRAINT k FOR (p:Person) REQUIRE (p.first, p.last) IS NODE KEY",
                   "CONSTRAINT k node Person node_key first last"},
        RecordCase{"CREATE CONSTRAINT t FOR (p:Person) REQUIRE p.age IS :: integer",
                   "CONSTRAINT t node Person property_type age ::integer"},
        RecordCase{"CREATE CONSTRAINT u FOR (p:Person) REQUIRE p.email IS UNIQUE",
                   "CONSTRAINT u node Person unique email"}));

TEST(ClauseRecordErrors, RefusesWhatARecordCannotHold) {
  struct Case {
    const char* query;
    const char* message;  // a prefix of the error text
  };
  // The numeric cases sit just past or well past a bound: 2147483648 is one more than the largest
  // hop count, and 0x100000000 is 2 to the power 32. LIMIT 1+1 is refused although it is constant,
  // as only a literal is taken. For 'abc' the text comes from std::stoi, whose message begins with
  // "stoi" in both libstdc++ and libc++.
  const Case cases[] = {
      {"MATCH (n) RETURN n SKIP $n", "SKIP requires an integer literal."},
      {"MATCH (n) RETURN n LIMIT x", "LIMIT requires an integer literal."},
      {"MATCH (n) RETURN n LIMIT 2.5", "LIMIT requires an integer literal."},
      {"MATCH (n) RETURN n LIMIT 1+1", "LIMIT requires an integer literal."},
      {"MATCH (n) RETURN n SKIP -2", "SKIP requires a count of 0 or more"},
      {"MATCH (n) RETURN n LIMIT -1", "LIMIT requires a count of 0 or more"},
      {"MATCH (n) SET n = {a: 1}", "SET n = ... (replacing every property) is not supported"},
      {"MATCH (n) SET n.a.b = 1", "SET n.a.b is not supported"},
      {"MATCH (n) REMOVE n.a.b", "REMOVE n.a.b is not supported"},
      {"MATCH (n) DELETE n.friend", "DELETE n.friend is not supported"},
      {"MATCH (a)-[:A|B]->(b) RETURN a", "A relationship pattern with several types (:A|B) is not supported"},
      {"MATCH (n $props) RETURN n", "A property map given as a parameter ($props) is not supported"},
      {"MATCH (a)-[*2147483648]->(b) RETURN a", "The hop bound 2147483648 is out of range: it is at most 2147483647."},
      {"CREATE VECTOR INDEX ON :Doc(e) OPTIONS {dimension: 0x100000000}",
       "The number 0x100000000 is out of range: it must lie between -2147483648 and 2147483647."},
      {"CREATE INDEX FOR (n) ON (n.x)", "CREATE INDEX pattern must specify a Label (e.g. :User)"},
      {"CREATE VECTOR INDEX ON :Doc(e)", "Vector Index requires 'dimension'"},
      {"CREATE VECTOR INDEX ON :Doc(e) OPTIONS {dimension: 0}", "Vector Index requires 'dimension'"},
      {"CREATE VECTOR INDEX ON :Doc(e) OPTIONS {dimension: -5}", "Vector Index requires 'dimension'"},
      {"CREATE VECTOR INDEX ON :Doc(e) OPTIONS {Dimension: 64}", "Vector Index requires 'dimension'"},
      {"CREATE VECTOR INDEX ON :Doc(e) OPTIONS {dimension: 'abc'}", "stoi"},
      {"CREATE VECTOR INDEX ON :Doc(e) OPTIONS {dimension: 8, metric: cosine}",
       "The vector index metric must be a string literal"},
  };
  for (const auto& c : cases) {
    string error = describeError(c.query);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: the result is 0 on a match and npos otherwise. Details after the fixed part of a
    // message stay unchecked.
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.query << ": " << error;
  }
}

TEST(ClauseRecordDefaults, RecordsStartAtTheirDefaults) {
  RelationshipPatternAST relationship;
  EXPECT_EQ(relationship.direction, "both");
  EXPECT_FALSE(relationship.variableLength);
  EXPECT_EQ(relationship.minHops, 1);
  EXPECT_EQ(relationship.maxHops, 1);
  CreateVectorIndexClause vector;
  // A dimension of 0 stands for "not given", which is why an explicit 0 gets the same error as a
  // missing option in the test above.
  EXPECT_EQ(vector.dimension, 0);
  EXPECT_EQ(vector.metric, "L2");
  ProjectionBody body;
  EXPECT_FALSE(body.skip.has_value());
  EXPECT_FALSE(body.limit.has_value());
  SortItem sort;
  EXPECT_TRUE(sort.ascending);
  // This builder method takes a name and a flag instead of a parse tree context, so the tree walk
  // in describe cannot reach it and it is called directly.
  EXPECT_EQ(CypherASTBuilder::buildDropConstraintClause("c", true).ifExists, true);
}

}  // namespace
}  // namespace graph::query::ir
