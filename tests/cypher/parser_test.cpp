/*
 * Checks the parser from three sides: its rule and token tables, texts it has to accept, and texts
 * it has to reject. The table test compares the parser's vocabulary with the lexer's, since the
 * parser sees tokens just as type numbers and both sides must agree on them. The two parameterised
 * suites run each text through ParsedQuery and look at ok() and the first error, without examining
 * the shape of the tree. Acceptance is a matter of syntax alone, so texts with unbound names count
 * as valid.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CypherParserBaseVisitor.h"
#include "grammar_fixture.hpp"

namespace graph::parser::cypher {
namespace {

using test::ParsedQuery;
using P = CypherParser;

// Rule indexes follow the order of the rules in the grammar, so adding, removing or moving a rule
// shifts those after it and the numbers here have to follow. Two parsers are kept alive together
// so that the addresses of their tables can be compared.
TEST(CypherParserFrame, DescribesItsRulesAndSharesItsTables) {
  ParsedQuery a("RETURN 1");
  ParsedQuery b("RETURN 2");
  const auto& rules = a.parser().getRuleNames();
  // Fatal, because the checks below index up to 98, the last valid position for 99 rules.
  ASSERT_EQ(rules.size(), 99u);
  EXPECT_EQ(rules[0], "cypher");
  EXPECT_EQ(rules[45], "where");
  EXPECT_EQ(rules[83], "namespace");
  EXPECT_EQ(rules[98], "patternComprehension");
  EXPECT_EQ(a.parser().getGrammarFileName(), "CypherParser.g4");
  // One set of tables per process.
  EXPECT_EQ(&a.parser().getATN(), &b.parser().getATN());
  EXPECT_EQ(&a.parser().getVocabulary(), &b.parser().getVocabulary());

  // Nothing is tokenised here; the lexer exists to hand out its vocabulary. The stream is declared
  // first because the lexer keeps a pointer to it and must be destroyed before it.
  CaseInsensitiveInputStream input;
  CypherLexer lexer(&input);
  const auto& lv = lexer.getVocabulary();
  const auto& pv = a.parser().getVocabulary();
  // The loop takes its bound from the lexer alone, so a differing maximum has to stop the test
  // first.
  ASSERT_EQ(pv.getMaxTokenType(), lv.getMaxTokenType());
  // The maximum is itself a valid type, not a count, hence <=. The streamed number tells which
  // type disagrees.
  for (size_t t = 0; t <= lv.getMaxTokenType(); ++t) {
    // The literal name is the quoted spelling that error messages show, such as 'SKIP'; the
    // symbolic name is the identifier, such as K_INDEX.
    EXPECT_EQ(pv.getLiteralName(t), lv.getLiteralName(t)) << t;
    EXPECT_EQ(pv.getSymbolicName(t), lv.getSymbolicName(t)) << t;
  }
  // The loop compares run-time names; these two lines compare the constants that code is compiled
  // against.
  EXPECT_EQ(P::K_INDEX, CypherLexer::K_INDEX);
  EXPECT_EQ(P::LINE_COMMENT, CypherLexer::LINE_COMMENT);
}

// The parameter is a bare pointer, which is fine for string literals because they live as long as
// the program.
class AcceptedStatement : public ::testing::TestWithParam<const char*> {};

TEST_P(AcceptedStatement, ParsesWithoutErrors) {
  ParsedQuery q(GetParam());
  // The conditional keeps front() from being read when ok() holds.
  EXPECT_TRUE(q.ok()) << GetParam() << "\n" << (q.ok() ? "" : q.errors().front());
}

// Several entries sit next to a counterpart in the rejected list and mark a border of the grammar:
// DROP CONSTRAINT IF takes IF as the name, but adding EXISTS fails; (a IS NULL) = b needs its
// parentheses; NOT (NOT a) parses while NOT NOT a does not. SET n + = {a: 1} passes because += is
// two tokens that may be spaced apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptedStatement,
    ::testing::Values(
        "MATCH (n) RETURN n", "MATCH (n) RETURN n;", "RETURN 1", "WITH 1 AS x RETURN x",
        "UNWIND [1, 2] AS x RETURN x", "MATCH (n) SET n.x = 1", "MATCH (n) SET n.x = 1 RETURN n",
        "MATCH (a) WITH a MATCH (b) RETURN a, b", "WITH 1 AS x WITH x AS y RETURN y",
        "WITH n ORDER BY n.x LIMIT 1 WHERE n.y = 1 RETURN n", "RETURN n SKIP 1 LIMIT 10",
        "MATCH (n) RETURN n UNION MATCH (m) RETURN m UNION ALL MATCH (k) RETURN k",
        "CALL dbms.listConfig()", "CALL dbms.listConfig", "CALL dbms.listConfig() YIELD *",
        "CALL ns.proc() YIELD x RETURN x", "CALL ns.proc() YIELD x WHERE x = 'A'",
        "CALL proc(1, 'a') YIELD a AS x, b WHERE x > 1 RETURN x, b",
        "CALL { MATCH (n) RETURN n } RETURN 1",
        "CALL { CREATE (n) } IN TRANSACTIONS OF 100 ROWS RETURN 1",
        "MERGE (n:L {k: 1}) ON CREATE SET n.c = 1 ON MATCH SET n.m = 1 ON CREATE SET n.d = 2 "
        "RETURN n",
        "MATCH (n) SET n += {a: 1}", "MATCH (n) SET n + = {a: 1}",
        "MATCH (n) SET n:A:B, n.x = 1, n = {}", "MATCH (n) SET n.a.b = 1",
        "FOREACH (x IN [1, 2] | CREATE (:N {v: x}) MERGE (:M {v: x}))",
        "FOREACH (x IN [1] | FOREACH (y IN [2] | CREATE (:N)))",
        "LOAD CSV WITH HEADERS FROM 'file.csv' AS row FIELDTERMINATOR ';' RETURN row",
        "LOAD CSV FROM $src AS row RETURN row", "MATCH (n) DETACH DELETE n",
        "MATCH (a), (b) DELETE a, b", "RETURN DISTINCT n ORDER BY n.name DESC, n.age SKIP 1 LIMIT 10",
        "MATCH (n) RETURN *", "RETURN DISTINCT",
        // Statements, prefixes and schema commands.
        "EXPLAIN MATCH (n) RETURN n", "PROFILE CALL db.labels()", "EXPLAIN CREATE INDEX ON :A(b)",
        "explain match (n) return n", "BEGIN", "begin transaction", "Commit", "ROLLBACK transaction",
        "EXPLAIN COMMIT", "SHOW INDEXES", "show index", "SHOW CONSTRAINT",
        "CREATE INDEX ON :Person(name)", "CREATE INDEX person_name ON :Person(name)",
        "CREATE INDEX FOR (p:Person) ON (p.name, p.age)", "CREATE INDEX FOR (p:Person) ON (p.name)",
        "CREATE VECTOR INDEX emb ON :Doc(embedding) OPTIONS {dimension: 4}",
        "CREATE VECTOR INDEX ON :Doc(embedding)",
        "CREATE CONSTRAINT c FOR (p:Person) REQUIRE p.email IS UNIQUE",
        "CREATE CONSTRAINT c FOR ()-[r:KNOWS]-() REQUIRE r.since IS NOT NULL",
        "CREATE CONSTRAINT c FOR (p:Person) REQUIRE p.age IS :: INTEGER",
        "CREATE CONSTRAINT c FOR (p:Person) REQUIRE p.age IS ::INTEGER",
        "CREATE CONSTRAINT c FOR (p:Person) REQUIRE (p.first, p.last) IS NODE KEY",
        "CREATE CONSTRAINT c FOR (p:P) REQUIRE p.x IS :: boolean",
        "CREATE CONSTRAINT c FOR (p:P) REQUIRE p.x IS :: map",
        "DROP INDEX person_name_idx", "DROP INDEX ON :Person(name)", "DROP INDEX ON",
        "DROP INDEX ON;", "DROP INDEXES idx", "DROP INDEX match", "DROP CONSTRAINT c",
        "DROP CONSTRAINT c IF EXISTS", "DROP CONSTRAINT IF", "DROP CONSTRAINT unique",
        // Patterns.
        "MATCH () RETURN 1", "MATCH (n:Person:Admin {name: 'x'}) RETURN n",
        "MATCH (n $props) RETURN n", "MATCH (a)--(b) RETURN a", "MATCH (a)-->(b) RETURN a",
        "MATCH (a)<--(b) RETURN a", "MATCH (a)<-->(b) RETURN a",
        "MATCH (a)-[r:KNOWS|:LIKES*1..3 {since: 2000}]->(b) RETURN a",
        "MATCH (a)-[:KNOWS|LIKES]->(b) RETURN a", "MATCH (a)-[*]->(b) RETURN a",
        "MATCH (a)-[*2]->(b) RETURN a", "MATCH (a)-[*..3]->(b) RETURN a",
        "MATCH (a)-[*1..]->(b) RETURN a", "MATCH (a)-[*0x2..0o7]->(b) RETURN a",
        "MATCH p = (a)-[r]->(b)<-[s]-(c) RETURN p", "MATCH (a)-->(b), (b)-->(c) RETURN a",
        "MATCH ((a)-->(b)) RETURN a", "MATCH (match:Match) RETURN match",
        "MATCH (n:Index) RETURN n", "MATCH (n:Key:Node) RETURN n", "MATCH (a)-[:A|B|:C]->(b) RETURN a",
        // Expressions.
        "RETURN 1 + 2 * 3 - 4", "RETURN 2 ^ 3 ^ 2", "RETURN -2 ^ 2", "RETURN -a.b[0]",
        "RETURN a = b <> c < d", "RETURN x BETWEEN 1 AND 10 AND y", "RETURN a < b IS NOT NULL",
        "RETURN (a IS NULL) = b", "RETURN NOT (NOT a)", "RETURN n.name STARTS WITH 'A'",
        "RETURN n.name ENDS WITH 'A'", "RETURN n.name CONTAINS 'A'", "RETURN n.name =~ 'A.*'",
        "RETURN a[1], a[1..3], a[..3], a[1..], a[..], a[]", "RETURN [x IN xs]",
        "RETURN [x IN xs WHERE x > 1]", "RETURN [x IN xs | x * 2]",
        "RETURN [x IN xs WHERE x > 1 | x * 2]", "RETURN any(x IN xs WHERE x > 0)",
        "RETURN none(x IN xs WHERE x > 0), single(x IN xs WHERE x), all(x IN xs WHERE x)",
        "RETURN any(x IN xs)", "RETURN EXISTS((a)--(b))", "RETURN exists((a)-->(b) WHERE b.x)",
        "RETURN exists(n.name)", "RETURN shortestPath((a)-[r]-(b))",
        "RETURN shortestPath((a)-[*]-(b))", "RETURN allShortestPaths((a)-[*..5]-(b))",
        "RETURN CASE WHEN a THEN 1 END", "RETURN CASE x WHEN 1 THEN 'one' ELSE 'other' END",
        "RETURN f()", "RETURN ns.sub.f(1, 2)", "RETURN count(*)", "RETURN count(n)",
        "RETURN count(DISTINCT n)", "RETURN null, true, false", "RETURN {}, []",
        "RETURN {name: 'x', count: 2}", "RETURN reduce(s = 0, x IN xs | s + x)",
        "RETURN reduce(s = 0, x IN xs)", "RETURN n {.name, .*, total: n.a + n.b}",
        "RETURN [(a)-[:KNOWS]->(b) WHERE b.age > 30 | b.name]", "RETURN [(a)-->(b) | b]",
        "RETURN 0x1F, 0o17, 42, 3.14, .5, 1e3", "RETURN $where, $1, $`a b`", "RETURN NOT(x)",
        "RETURN not", "RETURN a.b.c", "RETURN `weird name`",
        "/* leading */ RETURN 1 // trailing", "RETURN 1 /* between */ + 2"));

// Text and the first error reported, "line:column message"; null where only
// the rejection matters.
struct Rejected {
  const char* text;
  // Lines count from 1 and columns from 0. In "MATCH (n) RETURN n;;" the first semicolon is at
  // column 18 and the second, the surplus one, at 19, hence "1:19".
  const char* firstError;
};

class RejectedStatement : public ::testing::TestWithParam<Rejected> {};

TEST_P(RejectedStatement, ReportsTheFirstErrorWhereItOccurs) {
  const Rejected& c = GetParam();
  ParsedQuery q(c.text);
  // Fatal, since a text that parses has no first error to read below.
  ASSERT_FALSE(q.ok()) << c.text;
  if (c.firstError != nullptr) {
    // The whole message is compared, so it depends on the runtime's wording too. Expected sets are
    // listed by token type, so renumbering tokens in the lexer reorders them.
    EXPECT_EQ(q.errors().front(), c.firstError) << c.text;
  }
  // The default strategy recovers, so a tree comes back all the same.
  EXPECT_NE(q.root(), nullptr);
}

// Positions name the offending token, not the start of the clause: on the third line "  LIMIT 1
// SKIP 2" the SKIP is at column 10, hence "3:10". The "no viable alternative" messages join the
// token texts without the skipped blanks, which gives 'SHOWCONSTRAINTS'. Input with nothing but a
// comment fails at its end, here "2:0" after the newline. In the last row the message comes from
// the lexer: it drops the '!', and the remaining RETURN 1 = 2 would parse, so the rejection rests
// on lexer errors being collected as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedStatement,
    ::testing::Values(
        Rejected{"MATCH (n) RETURN n;;", "1:19 extraneous input ';' expecting <EOF>"},
        Rejected{"RETURN n LIMIT 10 SKIP 1", "1:18 mismatched input 'SKIP' expecting {<EOF>, ';'}"},
        Rejected{"SHOW CONSTRAINTS", "1:5 no viable alternative at input 'SHOWCONSTRAINTS'"},
        Rejected{"BEGIN TRANSACTIONS",
                 "1:6 extraneous input 'TRANSACTIONS' expecting {<EOF>, ';'}"},
        Rejected{"CREATE INDEX ON :Person(name, age)", "1:28 mismatched input ',' expecting ')'"},
        Rejected{"", "1:0 mismatched input '<EOF>' expecting {'CALL', 'CREATE', 'DELETE', "
                     "'DETACH', 'MATCH', 'MERGE', 'OPTIONAL', 'REMOVE', 'RETURN', 'SET', 'WITH', "
                     "'UNWIND', 'SHOW', 'DROP', 'BEGIN', 'COMMIT', 'ROLLBACK', 'FOREACH', "
                     "'LOAD', 'EXPLAIN', 'PROFILE'}"},
        Rejected{"  /* only a comment */ \n", "2:0 mismatched input '<EOF>' expecting {'CALL', "
                     "'CREATE', 'DELETE', 'DETACH', 'MATCH', 'MERGE', 'OPTIONAL', 'REMOVE', "
                     "'RETURN', 'SET', 'WITH', 'UNWIND', 'SHOW', 'DROP', 'BEGIN', 'COMMIT', "
                     "'ROLLBACK', 'FOREACH', 'LOAD', 'EXPLAIN', 'PROFILE'}"},
        Rejected{"MATCH (n) RETURN n; RETURN 1", "1:20 mismatched input 'RETURN' expecting <EOF>"},
        Rejected{"MATCH (n)", "1:9 no viable alternative at input 'MATCH(n)'"},
        Rejected{"MATCH (n)\nRETURN n\n  LIMIT 1 SKIP 2", "3:10 mismatched input 'SKIP' expecting "
                 "{<EOF>, ';'}"},
        Rejected{"EXPLAIN PROFILE MATCH (n) RETURN n", nullptr},
        Rejected{"EXPLAIN", nullptr},
        Rejected{"MATCH (a) WITH a MATCH (b) WITH a, b RETURN a", nullptr},
        Rejected{"CREATE (n) WITH n RETURN n", nullptr},
        Rejected{"CREATE (n) MATCH (m) RETURN m", nullptr},
        Rejected{"WITH n WHERE n.y = 1 ORDER BY n.x RETURN n", nullptr},
        Rejected{"RETURN *, a", nullptr},
        Rejected{"CALL ns.proc YIELD x RETURN x", nullptr},
        Rejected{"CALL ns.proc() YIELD * RETURN x", nullptr},
        Rejected{"CALL { CREATE (n) } IN TRANSACTIONS OF 100 ROWS", nullptr},
        Rejected{"MERGE (a), (b)", nullptr},
        Rejected{"MATCH (n) SET n.x += 1", nullptr},
        Rejected{"FOREACH (x IN [1] | MATCH (n))", nullptr},
        Rejected{"LOAD CSV FROM 'f' AS row FIELDTERMINATOR $t RETURN row", nullptr},
        Rejected{"EXPLAIN PROFILE BEGIN", nullptr},
        Rejected{"CREATE INDEX ON :Person", nullptr},
        Rejected{"CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE", nullptr},
        Rejected{"CREATE CONSTRAINT c FOR ()-[r:KNOWS]->() REQUIRE r.x IS UNIQUE", nullptr},
        Rejected{"CREATE CONSTRAINT c FOR ()<-[r:KNOWS]-() REQUIRE r.x IS UNIQUE", nullptr},
        Rejected{"CREATE CONSTRAINT c FOR (a)-[r:KNOWS]-(b) REQUIRE r.x IS UNIQUE", nullptr},
        Rejected{"CREATE CONSTRAINT c FOR ()-[:KNOWS]-() REQUIRE r.x IS UNIQUE", nullptr},
        Rejected{"CREATE CONSTRAINT c FOR (:Person) REQUIRE p.x IS UNIQUE", nullptr},
        Rejected{"CREATE CONSTRAINT c FOR (p) REQUIRE p.x IS UNIQUE", nullptr},
        Rejected{"CREATE CONSTRAINT c FOR (p:Person:Admin) REQUIRE p.x IS UNIQUE", nullptr},
        Rejected{"CREATE CONSTRAINT c FOR (p:P) REQUIRE p.x IS :: DATE", nullptr},
        Rejected{"DROP INDEX ON :Person", nullptr},
        Rejected{"DROP CONSTRAINT IF EXISTS", nullptr},
        Rejected{"MATCH (a)-(b) RETURN a", nullptr},
        Rejected{"MATCH (a)-[*1..3 :KNOWS]->(b) RETURN a", nullptr},
        Rejected{"MATCH (a)-[*-1..2]->(b) RETURN a", nullptr},
        Rejected{"MATCH (a)-[*1.5]->(b) RETURN a", nullptr},
        Rejected{"MATCH (a)-[A|:B]->(b) RETURN a", nullptr},
        Rejected{"RETURN 'it''s'", nullptr},
        Rejected{"MATCH (n Person) RETURN n", nullptr},
        Rejected{"MATCH p = shortestPath((a)-[*]-(b)) RETURN p", nullptr},
        Rejected{"RETURN $1.5", nullptr},
        Rejected{"RETURN $0x1F", nullptr},
        Rejected{"RETURN a IS NULL = b", nullptr},
        Rejected{"RETURN NOT NOT a", nullptr},
        Rejected{"RETURN [1, 2,]", nullptr},
        Rejected{"RETURN {'name': 'x'}", nullptr},
        Rejected{"RETURN reduce(s = 0 x IN xs | s)", nullptr},
        Rejected{"RETURN n {}", nullptr},
        Rejected{"RETURN n {name}", nullptr},
        Rejected{"RETURN [(a)-->(b)]", nullptr},
        Rejected{"RETURN 1 /* unterminated", nullptr},
        Rejected{"RETURN 1 != 2", "1:9 token recognition error at: '!'"}));

}  // namespace
}  // namespace graph::parser::cypher
