// Parse trees of the clause, pattern and expression forms, compared in the
// runtime's parenthesised text (toStringTree) of the first node of a rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grammar_fixture.hpp"

namespace graph::parser::cypher {
namespace {

using test::ParsedQuery;
using std::string;

// Shorthands that spell out the fixed chains of the tree text.
string expr(const string& unary) {
  // Wraps one unary expression in the eight rule nodes that stand around it even when no operator
  // applies, so a plain operand still carries the whole chain. The closing run has to hold eight
  // parentheses, one for each level opened here. An argument may close powerExpression itself and
  // open another: x * 2 is passed as the unary of x, then ") * (powerExpression ", then the unary
  // of 2, and the closing run ends the second powerExpression instead of the first.
  return "(expression (orExpression (xorExpression (andExpression (notExpression "
         "(comparisonExpression (arithmeticExpression (powerExpression " +
         unary + "))))))))";
}
// The accessors text is appended without a separator, so a non-empty value has to bring its own
// leading space, as in " " + prop("age"). There is no parameter for a sign: the cases for -2 and
// -a.b[0] spell out unaryExpression by hand, with the minus as its first child.
string unary(const string& atom, const string& accessors = "") {
  return "(unaryExpression " + atom + accessors + ")";
}
// Keywords that serve as names take this form too: DROP INDEX ON expects (symbolicName ON).
string sym(const string& name) { return "(symbolicName " + name + ")"; }
// Positions that bind or target a name, such as the x of UNWIND ... AS x or the n inside a node
// pattern, hold this node directly. The same name read as a value needs atomVar.
string var(const string& name) { return "(variable " + sym(name) + ")"; }
// Besides feeding exprVar, this is the base of a propertyExpression: in SET n.x = 1 the n is an
// atom with no expression chain around it.
string atomVar(const string& name) { return "(atom " + var(name) + ")"; }
string atomInt(const string& digits) {
  // Token text is printed as it was typed, so atomInt("0x1F") keeps the hexadecimal spelling and
  // is not turned into 31. Range bounds such as *1..3 hold integerLiteral without the outer
  // levels, and .5 sits directly under numberLiteral, so those cases are written out.
  return "(atom (literal (numberLiteral (integerLiteral " + digits + "))))";
}
// The quotes are part of the token text, so the caller passes them along, and escapes stay
// undecoded. Unlike a number, a string has no rule node of its own below literal.
string atomStr(const string& quoted) { return "(atom (literal " + quoted + "))"; }
// Used where the grammar takes a complete expression. For RETURN DISTINCT with nothing after it,
// the expected item is exprVar("DISTINCT"): the word is read as a variable.
string exprVar(const string& name) { return expr(unary(atomVar(name))); }
// Fits list elements, SKIP and LIMIT amounts and the 10 of OF 10 ROWS. Operands of compare need
// unary(atomInt(...)) instead, because compare brings its own chain.
string exprInt(const string& digits) { return expr(unary(atomInt(digits))); }
// The file name of LOAD CSV is such an expression, whereas the FIELDTERMINATOR string is expected
// as a bare token, without this chain.
string exprStr(const string& quoted) { return expr(unary(atomStr(quoted))); }
// Labels, relationship types and property keys share this level; variables and procedure names go
// straight to symbolicName.
string schema(const string& name) { return "(schemaName " + sym(name) + ")"; }
// key("x") gives (propertyKeyName (schemaName (symbolicName x))).
string key(const string& name) { return "(propertyKeyName " + schema(name) + ")"; }
// The colon is a child of nodeLabel, so n:A:B becomes two of these nodes with just a space between
// them. Constraint patterns hold the colon and labelName directly, without nodeLabel, and
// therefore build on schema() instead.
string label(const string& name) { return "(nodeLabel : (labelName " + schema(name) + "))"; }
// For property reads inside an expression. The targets of SET and REMOVE and the properties of
// indexes and constraints are propertyExpression nodes, where the dot and the key follow the atom
// with no accessor node, so those cases call key().
string prop(const string& name) { return "(accessor . " + key(name) + ")"; }
// The " " is the separator that unary() leaves to its caller.
string exprProp(const string& v, const string& k) { return expr(unary(atomVar(v), " " + prop(k))); }
// A comparison of two plain operands joined by one operator token.
string compare(const string& leftUnary, const string& op, const string& rightUnary) {
  // The left operand closes its powerExpression and arithmeticExpression, so that the operator
  // becomes a direct child of comparisonExpression. The final eight parentheses then close the
  // right operand's two levels and the six shared ones. Both operands are unary texts: passing
  // exprVar("x") would nest a second full chain. For x > 1 the call is
  // compare(unary(atomVar("x")), ">", unary(atomInt("1"))).
  return "(expression (orExpression (xorExpression (andExpression (notExpression "
         "(comparisonExpression (arithmeticExpression (powerExpression " +
         leftUnary + ")) " + op + " (arithmeticExpression (powerExpression " + rightUnary +
         "))))))))";
}
// The inner parentheses are tokens of the query and are set off by spaces like other children. An
// empty inner text would leave two spaces in a row, where the tree text has one.
string node(const string& inner) { return "(nodePattern ( " + inner + " ))"; }
// The form for a node with a name but neither labels nor properties, such as (a).
string nodeVar(const string& name) { return node(var(name)); }
// No rule node encloses an entry: key, colon and value are direct children of mapLiteral, and the
// cases join entries with " , ". The value is a complete expression, so {a: 1} takes exprInt("1"),
// not atomInt("1").
string mapEntry(const string& k, const string& value) { return key(k) + " : " + value; }
// For an item without an alias. In n AS m the AS and the variable are further children of
// projectionItem, so that case is written by hand.
string item(const string& expression) { return "(projectionItem " + expression + ")"; }

// One row of the tables below. The fields are filled by position, so their order here has to match
// the order in the rows.
struct TreeCase {
  const char* query;
  // One of the Rule constants of CypherParser. The query has to contain a node of this rule, or
  // the test stops before comparing.
  size_t rule;
  // Compared character by character, spaces included. It is a string rather than a literal because
  // the helpers assemble it at run time.
  string expected;
};

// The fixture holds no state; the four tables feed it through separate instantiations.
class ParseTreeTest : public ::testing::TestWithParam<TreeCase> {};

// Parses the query, looks up the node to check and compares its text. The first three checks are
// fatal or guard a later step, so a query that fails to parse reports its syntax error and not a
// confusing tree difference.
TEST_P(ParseTreeTest, MatchesExpectedTreeText) {
  const TreeCase& c = GetParam();
  ParsedQuery q(c.query);
  // A tree can exist despite syntax errors, since the parser recovers, so ok() has to be checked
  // before any tree is trusted. The streamed part is evaluated just on failure, which keeps
  // front() from being called on an empty error list.
  ASSERT_TRUE(q.ok()) << c.query << "\n" << q.errors().front();
  // Where a rule nests in itself, the enclosing node counts as the first: for NOT (NOT a) the
  // expected text begins at the outer notExpression.
  auto* ctx = q.find(c.rule);
  // Fatal, because the next line dereferences the pointer.
  ASSERT_NE(ctx, nullptr) << c.query;
  // Passing the parser makes the text show rule names. A rule node without children is printed as
  // its bare name with no parentheses, which is why any(x IN xs) expects the plain word namespace
  // inside functionName.
  EXPECT_EQ(ctx->toStringTree(&q.parser()), c.expected) << c.query;
}

using P = CypherParser;

const std::vector<TreeCase> CLAUSES = {
    {"MATCH (n:Person) WHERE n.age > 30 RETURN n", P::RuleMatchStatement,
     "(matchStatement MATCH (pattern (patternPart (patternElement " +
         node(var("n") + " (nodeLabels " + label("Person") + ")") + "))) WHERE (where " +
         compare(unary(atomVar("n"), " " + prop("age")), ">", unary(atomInt("30"))) + "))"},
    {"OPTIONAL MATCH (a)-[r:KNOWS]->(b) RETURN b", P::RuleMatchStatement,
     "(matchStatement OPTIONAL MATCH (pattern (patternPart (patternElement " + nodeVar("a") +
         " (patternElementChain (relationshipPattern - (relationshipDetail [ " + var("r") +
         " (relationshipTypes : (relTypeName " + schema("KNOWS") + ")) ]) - >) " +
         nodeVar("b") + ")))))"},
    {"UNWIND [1, 2] AS x RETURN x", P::RuleUnwindStatement,
     "(unwindStatement UNWIND " +
         expr(unary("(atom (listLiteral [ " + exprInt("1") + " , " + exprInt("2") + " ]))")) +
         " AS " + var("x") + ")"},
    {"CALL db.labels() YIELD label RETURN label", P::RuleInQueryCallStatement,
     "(inQueryCallStatement CALL (explicitProcedureInvocation (procedureName (namespace " +
         sym("db") + " .) " + sym("labels") + ") ( )) YIELD (yieldItems (yieldItem " +
         var("label") + ")))"},
    {"CREATE (n:Person {name: 'A'})", P::RuleCreateStatement,
     "(createStatement CREATE (pattern (patternPart (patternElement " +
         node(var("n") + " (nodeLabels " + label("Person") + ") (properties (mapLiteral { " +
              mapEntry("name", exprStr("'A'")) + " }))") +
         "))))"},
    {"MERGE (n) ON CREATE SET n.c = 1 ON MATCH SET n.m = 2", P::RuleMergeStatement,
     "(mergeStatement MERGE (patternPart (patternElement " + nodeVar("n") +
         ")) ON CREATE (setStatement SET (setItem (propertyExpression " + atomVar("n") + " . " +
         key("c") + ") = " + exprInt("1") + ")) ON MATCH (setStatement SET (setItem " +
         "(propertyExpression " + atomVar("n") + " . " + key("m") + ") = " + exprInt("2") +
         ")))"},
    {"MATCH (n) SET n.x = 1, n += {a: 1}, n:A:B, n = {}", P::RuleSetStatement,
     "(setStatement SET (setItem (propertyExpression " + atomVar("n") + " . " + key("x") +
         ") = " + exprInt("1") + ") , (setItem " + var("n") + " + = " +
         expr(unary("(atom (literal (mapLiteral { " + mapEntry("a", exprInt("1")) + " })))")) +
         ") , (setItem " + var("n") + " (nodeLabels " + label("A") + " " + label("B") +
         ")) , (setItem " + var("n") + " = " + expr(unary("(atom (literal (mapLiteral { })))")) +
         "))"},
    {"MATCH (n) DETACH DELETE n, m", P::RuleDeleteStatement,
     "(deleteStatement DETACH DELETE " + exprVar("n") + " , " + exprVar("m") + ")"},
    {"MATCH (n) REMOVE n:A, n.x", P::RuleRemoveStatement,
     "(removeStatement REMOVE (removeItem " + var("n") + " (nodeLabels " + label("A") +
         ")) , (removeItem (propertyExpression " + atomVar("n") + " . " + key("x") + ")))"},
    {"FOREACH (x IN [1] | CREATE (:N))", P::RuleForeachStatement,
     "(foreachStatement FOREACH ( " + var("x") + " IN " +
         expr(unary("(atom (listLiteral [ " + exprInt("1") + " ]))")) +
         " | (updatingClause (createStatement CREATE (pattern (patternPart (patternElement " +
         node("(nodeLabels " + label("N") + ")") + "))))) ))"},
    {"CALL { MATCH (n) RETURN n } IN TRANSACTIONS OF 10 ROWS RETURN 1", P::RuleCallSubquery,
     "(callSubquery CALL { (singleQuery (readingClause (matchStatement MATCH (pattern "
     "(patternPart (patternElement " +
         nodeVar("n") +
         "))))) (returnStatement RETURN (projectionBody (projectionItems " + item(exprVar("n")) +
         ")))) } (inTransactionsClause IN TRANSACTIONS OF " + exprInt("10") + " ROWS))"},
    {"LOAD CSV WITH HEADERS FROM 'f.csv' AS row FIELDTERMINATOR ';' RETURN row",
     P::RuleLoadCsvStatement,
     "(loadCsvStatement LOAD CSV WITH HEADERS FROM " + exprStr("'f.csv'") + " AS " +
         var("row") + " FIELDTERMINATOR ';')"},
    {"WITH n ORDER BY n.x DESC SKIP 1 LIMIT 2 WHERE n.y = 1 RETURN n", P::RuleWithClause,
     "(withClause WITH (projectionBody (projectionItems " + item(exprVar("n")) +
         ") (orderStatement ORDER BY (sortItem " + exprProp("n", "x") +
         " DESC)) (skipStatement SKIP " + exprInt("1") + ") (limitStatement LIMIT " +
         exprInt("2") + ")) WHERE (where " +
         compare(unary(atomVar("n"), " " + prop("y")), "=", unary(atomInt("1"))) + "))"},
    {"RETURN DISTINCT n AS m ORDER BY m ASC, n", P::RuleReturnStatement,
     "(returnStatement RETURN (projectionBody DISTINCT (projectionItems (projectionItem " +
         exprVar("n") + " AS " + var("m") + ")) (orderStatement ORDER BY (sortItem " +
         exprVar("m") + " ASC) , (sortItem " + exprVar("n") + "))))"},
    {"RETURN DISTINCT", P::RuleReturnStatement,
     "(returnStatement RETURN (projectionBody (projectionItems " + item(exprVar("DISTINCT")) +
         ")))"},
    {"MATCH (n) RETURN *", P::RuleProjectionItems, "(projectionItems *)"},
    {"CALL dbms.listConfig YIELD *", P::RuleStandaloneCallStatement,
     "(standaloneCallStatement CALL (implicitProcedureInvocation (procedureName (namespace " +
         sym("dbms") + " .) " + sym("listConfig") + ")) YIELD *)"},
    {"CALL ns.proc(1) YIELD a AS x, b WHERE x > 1", P::RuleStandaloneCallStatement,
     "(standaloneCallStatement CALL (explicitProcedureInvocation (procedureName (namespace " +
         sym("ns") + " .) " + sym("proc") + ") ( " + exprInt("1") +
         " )) YIELD (yieldItems (yieldItem (procedureResultField " + sym("a") + ") AS " +
         var("x") + ") , (yieldItem " + var("b") + ") WHERE (where " +
         compare(unary(atomVar("x")), ">", unary(atomInt("1"))) + ")))"},
    {"RETURN 1 UNION RETURN 2 UNION ALL RETURN 3", P::RuleRegularQuery,
     "(regularQuery (singleQuery (returnStatement RETURN (projectionBody (projectionItems " +
         item(exprInt("1")) + ")))) UNION (singleQuery (returnStatement RETURN (projectionBody "
         "(projectionItems " + item(exprInt("2")) + ")))) UNION ALL (singleQuery (returnStatement "
         "RETURN (projectionBody (projectionItems " + item(exprInt("3")) + ")))))"},
    {"MATCH (a) WITH a MATCH (b) CREATE (c) RETURN c", P::RuleSingleQuery,
     "(singleQuery (readingClause (matchStatement MATCH (pattern (patternPart (patternElement " +
         nodeVar("a") + "))))) (withClause WITH (projectionBody (projectionItems " +
         item(exprVar("a")) + "))) (readingClause (matchStatement MATCH (pattern (patternPart "
         "(patternElement " + nodeVar("b") + "))))) (updatingClause (createStatement CREATE "
         "(pattern (patternPart (patternElement " + nodeVar("c") + "))))) (returnStatement RETURN "
         "(projectionBody (projectionItems " + item(exprVar("c")) + "))))"},
};

// Whole statements, administration commands and schema commands. Keywords match in either case but
// print as typed, so explain and show constraint stay in lower case. The first row starts at the
// root and so also shows the semicolon and <EOF> as children of cypher. Some keywords turn into
// names when nothing else fits: in DROP INDEX ON :Person(name) the ON is a keyword, in a bare DROP
// INDEX ON it is the index name, and DROP CONSTRAINT IF works the same way. The :: of a type
// constraint is two colon tokens and prints as ": :".
const std::vector<TreeCase> STATEMENTS = {
    {"explain RETURN 1;", P::RuleCypher,
     "(cypher (statement explain (query (regularQuery (singleQuery (returnStatement RETURN "
     "(projectionBody (projectionItems " +
         item(exprInt("1")) + "))))))) ; <EOF>)"},
    {"PROFILE BEGIN", P::RuleStatement,
     "(statement PROFILE (administrationStatement (transactionStatement BEGIN)))"},
    {"ROLLBACK transaction", P::RuleStatement,
     "(statement (administrationStatement (transactionStatement ROLLBACK transaction)))"},
    {"SHOW INDEXES", P::RuleAdministrationStatement,
     "(administrationStatement (showIndexesStatement SHOW INDEXES))"},
    {"show constraint", P::RuleAdministrationStatement,
     "(administrationStatement (showConstraintsStatement show constraint))"},
    {"DROP INDEX ON :Person(name)", P::RuleDropIndexStatement,
     "(dropIndexStatement DROP INDEX ON " + label("Person") + " ( " + key("name") + " ))"},
    {"DROP INDEX ON", P::RuleDropIndexStatement,
     "(dropIndexStatement DROP INDEX " + sym("ON") + ")"},
    {"CREATE INDEX FOR (p:Person) ON (p.name, p.age)", P::RuleCreateIndexStatement,
     "(createIndexStatement CREATE INDEX FOR " +
         node(var("p") + " (nodeLabels " + label("Person") + ")") + " ON ( (propertyExpression " +
         atomVar("p") + " . " + key("name") + ") , (propertyExpression " + atomVar("p") + " . " +
         key("age") + ") ))"},
    {"CREATE INDEX person_name ON :Person(name)", P::RuleCreateIndexStatement,
     "(createIndexStatement CREATE INDEX " + sym("person_name") + " ON " + label("Person") +
         " ( " + key("name") + " ))"},
    {"CREATE VECTOR INDEX emb ON :Doc(embedding) OPTIONS {dimension: 4}",
     P::RuleCreateIndexStatement,
     "(createIndexStatement CREATE VECTOR INDEX " + sym("emb") + " ON " + label("Doc") + " ( " +
         key("embedding") + " ) OPTIONS (mapLiteral { " + mapEntry("dimension", exprInt("4")) +
         " }))"},
    {"CREATE CONSTRAINT c FOR (p:Person) REQUIRE p.email IS UNIQUE",
     P::RuleCreateConstraintStatement,
     "(createConstraintStatement CREATE CONSTRAINT " + sym("c") +
         " FOR (constraintNodePattern ( " + var("p") + " : (labelName " + schema("Person") +
         ") )) REQUIRE (constraintBody (propertyExpression " + atomVar("p") + " . " +
         key("email") + ") IS UNIQUE))"},
    {"CREATE CONSTRAINT c FOR ()-[r:KNOWS]-() REQUIRE r.since IS :: INTEGER",
     P::RuleCreateConstraintStatement,
     "(createConstraintStatement CREATE CONSTRAINT " + sym("c") +
         " FOR (constraintEdgePattern ( ) - [ " + var("r") + " : (labelName " + schema("KNOWS") +
         ") ] - ( )) REQUIRE (constraintBody (propertyExpression " + atomVar("r") + " . " +
         key("since") + ") IS : : (constraintTypeName INTEGER)))"},
    {"CREATE CONSTRAINT k FOR (p:P) REQUIRE (p.a, p.b) IS NODE KEY", P::RuleConstraintBody,
     "(constraintBody ( (propertyExpression " + atomVar("p") + " . " + key("a") +
         ") , (propertyExpression " + atomVar("p") + " . " + key("b") + ") ) IS NODE KEY)"},
    {"CREATE CONSTRAINT n FOR (p:P) REQUIRE p.a IS NOT NULL", P::RuleConstraintBody,
     "(constraintBody (propertyExpression " + atomVar("p") + " . " + key("a") +
         ") IS NOT NULL)"},
    {"DROP CONSTRAINT c IF EXISTS", P::RuleDropConstraintStatement,
     "(dropConstraintStatement DROP CONSTRAINT " + sym("c") + " IF EXISTS)"},
    {"DROP CONSTRAINT IF", P::RuleDropConstraintStatement,
     "(dropConstraintStatement DROP CONSTRAINT " + sym("IF") + ")"},
};

// Paths, nodes and relationship details. Arrows are made of single-character tokens, so -> ends as
// "- >" and <-- prints as "< - -". A path is flat: (a)-[...]->(b)<--(c) gives one patternElement
// with a node and two sibling patternElementChain nodes, each holding a relationship and the node
// after it. A parenthesised path nests one patternElement in another, and the outer one is
// compared. The colon after | is optional and is kept just where it was typed. Missing range
// bounds leave no placeholder: *..5 gives "* .. (integerLiteral 5)".
const std::vector<TreeCase> PATTERNS = {
    {"MATCH p = (a)-[r:KNOWS|:LIKES*1..3 {since: 2000}]->(b)<--(c) RETURN p",
     P::RulePatternPart,
     "(patternPart " + var("p") + " = (patternElement " + nodeVar("a") +
         " (patternElementChain (relationshipPattern - (relationshipDetail [ " + var("r") +
         " (relationshipTypes : (relTypeName " + schema("KNOWS") + ") | : (relTypeName " +
         schema("LIKES") + ")) (rangeLiteral * (integerLiteral 1) .. (integerLiteral 3)) "
         "(properties (mapLiteral { " + mapEntry("since", exprInt("2000")) + " })) ]) - >) " +
         nodeVar("b") + ") (patternElementChain (relationshipPattern < - -) " + nodeVar("c") +
         ")))"},
    {"MATCH ((a)--(b)) RETURN a", P::RulePatternElement,
     "(patternElement ( (patternElement " + nodeVar("a") +
         " (patternElementChain (relationshipPattern - -) " + nodeVar("b") + ")) ))"},
    {"MATCH (n $props) RETURN n", P::RuleNodePattern,
     node(var("n") + " (properties (parameter $ " + sym("props") + "))")},
    {"MATCH (a)-[:T|U]-(b) RETURN a", P::RuleRelationshipTypes,
     "(relationshipTypes : (relTypeName " + schema("T") + ") | (relTypeName " + schema("U") +
         "))"},
    {"MATCH (a)-[*]->(b) RETURN a", P::RuleRangeLiteral, "(rangeLiteral *)"},
    {"MATCH (a)-[*..5]->(b) RETURN a", P::RuleRangeLiteral,
     "(rangeLiteral * .. (integerLiteral 5))"},
    {"MATCH (a)-[*0x2..]->(b) RETURN a", P::RuleRangeLiteral,
     "(rangeLiteral * (integerLiteral 0x2) ..)"},
};

// RETURN <expression>: the tree of the first expression.
const std::vector<TreeCase> EXPRESSIONS = {
    {"RETURN 1 + 2 * 3 - 4", P::RuleExpression,
     "(expression (orExpression (xorExpression (andExpression (notExpression "
     "(comparisonExpression (arithmeticExpression (powerExpression " +
         unary(atomInt("1")) + ") + (powerExpression " + unary(atomInt("2")) +
         ") * (powerExpression " + unary(atomInt("3")) + ") - (powerExpression " +
         unary(atomInt("4")) + "))))))))"},
    {"RETURN -2 ^ 3 ^ 2", P::RuleExpression,
     "(expression (orExpression (xorExpression (andExpression (notExpression "
     "(comparisonExpression (arithmeticExpression (powerExpression (unaryExpression - " +
         atomInt("2") + ") ^ " + unary(atomInt("3")) + " ^ " + unary(atomInt("2")) +
         "))))))))"},
    {"RETURN -a.b[0]", P::RuleExpression,
     expr("(unaryExpression - " + atomVar("a") + " " + prop("b") + " (accessor [ " +
          exprInt("0") + " ]))")},
    {"RETURN a[1..3]", P::RuleAccessor,
     "(accessor [ " + exprInt("1") + " .. " + exprInt("3") + " ])"},
    {"RETURN a[..]", P::RuleAccessor, "(accessor [ .. ])"},
    {"RETURN a[]", P::RuleAccessor, "(accessor [ ])"},
    {"RETURN a = b <> c", P::RuleComparisonExpression,
     "(comparisonExpression (arithmeticExpression (powerExpression " + unary(atomVar("a")) +
         ")) = (arithmeticExpression (powerExpression " + unary(atomVar("b")) +
         ")) <> (arithmeticExpression (powerExpression " + unary(atomVar("c")) + ")))"},
    {"RETURN n.name STARTS WITH 'A'", P::RuleComparisonExpression,
     "(comparisonExpression (arithmeticExpression (powerExpression " +
         unary(atomVar("n"), " " + prop("name")) +
         ")) STARTS WITH (arithmeticExpression (powerExpression " + unary(atomStr("'A'")) +
         ")))"},
    {"RETURN a < b IS NOT NULL", P::RuleComparisonExpression,
     "(comparisonExpression (arithmeticExpression (powerExpression " + unary(atomVar("a")) +
         ")) < (arithmeticExpression (powerExpression " + unary(atomVar("b")) +
         ")) IS NOT NULL)"},
    {"RETURN x BETWEEN 1 AND 10 AND y", P::RuleAndExpression,
     "(andExpression (notExpression (comparisonExpression (arithmeticExpression "
     "(powerExpression " +
         unary(atomVar("x")) + ")) BETWEEN (arithmeticExpression (powerExpression " +
         unary(atomInt("1")) + ")) AND (arithmeticExpression (powerExpression " +
         unary(atomInt("10")) + ")))) AND (notExpression (comparisonExpression "
         "(arithmeticExpression (powerExpression " + unary(atomVar("y")) + ")))))"},
    {"RETURN a OR b XOR c AND d", P::RuleOrExpression,
     "(orExpression (xorExpression (andExpression (notExpression (comparisonExpression "
     "(arithmeticExpression (powerExpression " +
         unary(atomVar("a")) + ")))))) OR (xorExpression (andExpression (notExpression "
         "(comparisonExpression (arithmeticExpression (powerExpression " + unary(atomVar("b")) +
         "))))) XOR (andExpression (notExpression (comparisonExpression (arithmeticExpression "
         "(powerExpression " + unary(atomVar("c")) + ")))) AND (notExpression "
         "(comparisonExpression (arithmeticExpression (powerExpression " + unary(atomVar("d")) +
         ")))))))"},
    {"RETURN NOT (NOT a)", P::RuleNotExpression,
     "(notExpression NOT (comparisonExpression (arithmeticExpression (powerExpression "
     "(unaryExpression (atom ( (expression (orExpression (xorExpression (andExpression "
     "(notExpression NOT (comparisonExpression (arithmeticExpression (powerExpression " +
         unary(atomVar("a")) + ")))))))) )))))))"},
    {"RETURN [x IN xs]", P::RuleAtom,
     "(atom (listLiteral [ " + compare(unary(atomVar("x")), "IN", unary(atomVar("xs"))) +
         " ]))"},
    {"RETURN [x IN xs WHERE x > 1 | x * 2]", P::RuleAtom,
     "(atom (listComprehension [ " + var("x") + " IN " + exprVar("xs") + " WHERE " +
         compare(unary(atomVar("x")), ">", unary(atomInt("1"))) + " | " +
         expr(unary(atomVar("x")) + ") * (powerExpression " + unary(atomInt("2"))) + " ]))"},
    {"RETURN any(x IN xs WHERE x > 0)", P::RuleAtom,
     "(atom (quantifierExpression any ( " + var("x") + " IN " + exprVar("xs") + " WHERE " +
         compare(unary(atomVar("x")), ">", unary(atomInt("0"))) + " )))"},
    {"RETURN any(x IN xs)", P::RuleAtom,
     "(atom (functionInvocation (functionName namespace " + sym("any") + ") ( " +
         compare(unary(atomVar("x")), "IN", unary(atomVar("xs"))) + " )))"},
    {"RETURN EXISTS((a)--(b))", P::RuleAtom,
     "(atom (existsExpression EXISTS ( (patternElement " + nodeVar("a") +
         " (patternElementChain (relationshipPattern - -) " + nodeVar("b") + ")) )))"},
    {"RETURN exists(n.name)", P::RuleAtom,
     "(atom (functionInvocation (functionName namespace " + sym("exists") + ") ( " +
         exprProp("n", "name") + " )))"},
    {"RETURN shortestPath((a)-[*]-(b))", P::RuleAtom,
     "(atom (shortestPathExpression shortestPath ( (patternElement " + nodeVar("a") +
         " (patternElementChain (relationshipPattern - (relationshipDetail [ (rangeLiteral *) "
         "]) -) " + nodeVar("b") + ")) )))"},
    {"RETURN CASE x WHEN 1 THEN 'one' ELSE 'other' END", P::RuleAtom,
     "(atom (caseExpression CASE " + exprVar("x") + " WHEN " + exprInt("1") + " THEN " +
         exprStr("'one'") + " ELSE " + exprStr("'other'") + " END))"},
    {"RETURN CASE WHEN a THEN 1 END", P::RuleAtom,
     "(atom (caseExpression CASE WHEN " + exprVar("a") + " THEN " + exprInt("1") + " END))"},
    {"RETURN count(*)", P::RuleAtom, "(atom count ( * ))"},
    {"RETURN count(DISTINCT n)", P::RuleAtom,
     "(atom (functionInvocation (functionName namespace " + sym("count") + ") ( DISTINCT " +
         exprVar("n") + " )))"},
    {"RETURN ns.sub.f(1, 2)", P::RuleAtom,
     "(atom (functionInvocation (functionName (namespace " + sym("ns") + " . " + sym("sub") +
         " .) " + sym("f") + ") ( " + exprInt("1") + " , " + exprInt("2") + " )))"},
    {"RETURN reduce(s = 0, x IN xs | s + x)", P::RuleAtom,
     "(atom (reduceExpression reduce ( " + var("s") + " = " + exprInt("0") + " , " + var("x") +
         " IN " + exprVar("xs") + " | " +
         expr(unary(atomVar("s")) + ") + (powerExpression " + unary(atomVar("x"))) + " )))"},
    {"RETURN n {.name, .*, total: n.a}", P::RuleAtom,
     "(atom (mapProjection " + var("n") + " { (mapProjectionElement . " + key("name") +
         ") , (mapProjectionElement . *) , (mapProjectionElement " + key("total") + " : " +
         exprProp("n", "a") + ") }))"},
    {"RETURN [(a)-[:KNOWS]->(b) WHERE b.age > 30 | b.name]", P::RuleAtom,
     "(atom (patternComprehension [ (patternElement " + nodeVar("a") +
         " (patternElementChain (relationshipPattern - (relationshipDetail [ (relationshipTypes "
         ": (relTypeName " + schema("KNOWS") + ")) ]) - >) " + nodeVar("b") + ")) WHERE " +
         compare(unary(atomVar("b"), " " + prop("age")), ">", unary(atomInt("30"))) + " | " +
         exprProp("b", "name") + " ]))"},
    {"RETURN {name: 'x', count: 2}", P::RuleAtom,
     "(atom (literal (mapLiteral { " + mapEntry("name", exprStr("'x'")) + " , " +
         mapEntry("count", exprInt("2")) + " })))"},
    {"RETURN $where", P::RuleAtom, "(atom (parameter $ " + sym("where") + "))"},
    {"RETURN $1", P::RuleAtom, "(atom (parameter $ 1))"},
    {"RETURN null", P::RuleAtom, "(atom (literal null))"},
    {"RETURN True", P::RuleAtom, "(atom (literal (booleanLiteral True)))"},
    {"RETURN 0x1F", P::RuleAtom, atomInt("0x1F")},
    {"RETURN .5", P::RuleAtom, "(atom (literal (numberLiteral .5)))"},
    {"RETURN \"a\\\"b\"", P::RuleAtom, atomStr("\"a\\\"b\"")},
    {"RETURN `odd name`", P::RuleAtom, atomVar("`odd name`")},
    {"RETURN (1)", P::RuleAtom, "(atom ( " + exprInt("1") + " ))"},
};

// Test names end in the row's position, so the OPTIONAL MATCH row runs as
// Clauses/ParseTreeTest.MatchesExpectedTreeText/1. Inserting a row in the middle renumbers those
// after it; appending keeps existing names stable.
INSTANTIATE_TEST_SUITE_P(Clauses, ParseTreeTest, ::testing::ValuesIn(CLAUSES));
// The prefix has to differ from the other instantiations of this fixture, because it is what tells
// their tests apart.
INSTANTIATE_TEST_SUITE_P(Statements, ParseTreeTest, ::testing::ValuesIn(STATEMENTS));
INSTANTIATE_TEST_SUITE_P(Patterns, ParseTreeTest, ::testing::ValuesIn(PATTERNS));
// Operators of one level come out as a flat list: 1 + 2 * 3 - 4 is a single arithmeticExpression
// with four powerExpression children, so the tree itself does not rank * above +. In -2 ^ 3 ^ 2
// the minus belongs to the first operand. Other rows pin down close calls: [x IN xs] is a list
// holding a comparison and becomes a listComprehension once WHERE and | follow, any(x IN xs)
// without WHERE is an ordinary function call, and the first AND in x BETWEEN 1 AND 10 AND y
// belongs to BETWEEN.
INSTANTIATE_TEST_SUITE_P(Expressions, ParseTreeTest, ::testing::ValuesIn(EXPRESSIONS));

}  // namespace
}  // namespace graph::parser::cypher
