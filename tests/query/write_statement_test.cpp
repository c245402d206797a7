/*
 * Checks Cypher statements through a table: a row sets up a graph, names one statement, and states
 * either the rows it gives or the failure it ends in, then a query for what it left in the graph.
 * cases() builds the rows from the shared strings and count(), and the one test passes them to
 * runTable(), which comes from the StatementTableTest fixture. Rows are filled in by position, so
 * changing the order of the fields in Case changes the meaning of the whole table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/statement_table.hpp"

namespace graph::test {
namespace {

using Row = std::vector<PropertyValue>;

// What a statement gives: its columns and rows, or a failure whose text
// holds `error`. The check query then shows what the statement left behind.
struct Case {
    std::string name;
    // Statements that build the starting graph. A constraint is listed before the data it governs,
    // so the data is already subject to it. An empty list starts the row without any preparation.
    std::vector<std::string> setup;
    std::string statement;
    // Filled even when LIMIT 0 or SKIP leaves no rows, because the header does not depend on them.
    // Empty for a statement without RETURN and for one that must fail.
    std::vector<std::string> columns;  // in any order
    // Cells follow the order of `columns`: with {"a", "b"}, the row {"A", "B"} means A under a and
    // B under b. A cell that holds a whole node is written as the text "node", as the RETURN * row
    // does.
    std::vector<Row> rows;             // in any order
    // A fragment is enough: "login" shows that the message names the key property left out,
    // without fixing the rest of the wording.
    std::string error;                 // expected failure text, empty when it must succeed
    // Set in each row that expects a failure, since a refused statement must also leave the graph
    // as it was. Empty where the statement has nothing to write, as in the plain MATCH and UNION
    // rows.
    std::string check;                 // run afterwards, one column "c"
    std::vector<Row> checkRows;
};

// Makes a row of one integer cell, used for stored values as well as for counts, such as count(7)
// for n.i. The int64_t parameter fixes the type, which matters in the UNION rows: there count(1)
// has to stay distinct from the string {"1"} and the double {1.0}.
Row count(int64_t n) { return {PropertyValue(n)}; }

// Two nodes with no relationship between them: MATCH (a:A), (b:B) gives exactly one pair, and
// COUNT_RELS afterwards counts only what the tested statement made.
const std::string AB = "CREATE (:A), (:B)";
// The accepted row {i: 7} would be refused if the check ran on the bare node before its properties
// were attached. The refused rows write {j: 7}, so the node does have a property, only not the
// required one.
const std::string NOT_NULL = "CREATE CONSTRAINT nn FOR (n:N) REQUIRE n.i IS NOT NULL";
// The refused path CREATE (:A)-[:T]->(:B) is checked with COUNT_ALL instead of COUNT_RELS, because
// the two end nodes must vanish together with the relationship.
const std::string EDGE_NOT_NULL = "CREATE CONSTRAINT tn FOR ()-[r:T]-() REQUIRE r.w IS NOT NULL";
// A node key asks for both properties to be present and for the pair to be unique. The refused row
// omits login and so exercises the presence half.
const std::string NODE_KEY = "CREATE CONSTRAINT k FOR (u:User) REQUIRE (u.tenant, u.login) IS NODE KEY";
// The refused node repeats k: 1 but adds j: 2, so count(n.j) tells it apart from the node of the
// setup: 0 means nothing of it stayed.
const std::string UNIQUE = "CREATE CONSTRAINT u FOR (n:U) REQUIRE n.k IS UNIQUE";
const std::string TYPED = "CREATE CONSTRAINT ty FOR (n:Ty) REQUIRE n.k IS :: INTEGER";
// Has no label, so a stray node of whatever kind shows up. An aggregate gives one row even on an
// empty graph, which is why rows expect {count(0)} there and not an empty list.
const std::string COUNT_ALL = "MATCH (n) RETURN count(n) AS c";
// The arrow makes the pattern match each relationship once. Without a direction it would match
// from both ends and double the count.
const std::string COUNT_RELS = "MATCH ()-[r]->() RETURN count(r) AS c";

// Builds the table anew on each call. In the first group the result and the check differ on
// purpose: UNWIND range(1, 2500) with LIMIT 1 returns one row, yet the check expects 2500 nodes,
// since LIMIT cuts the rows returned and not the writes. For REMOVE the check uses count(n.x),
// which skips nulls, so 0 means that all three nodes lost x.
std::vector<Case> cases() {
    // Some expected numbers need working out. MATCH (), () over four nodes gives 4 * 4 = 16,
    // because two node patterns may bind the same node, unlike relationships. In the subquery over
    // two Q nodes, i = 1 sets x to 1 on both and i = 2 then overwrites both with 2, so the sum is
    // 4, while the outer query still returns two rows and not four.
    return {
        // Every write happens once, whatever LIMIT or SKIP leave of the rows.
        {"CREATE under LIMIT 1 over several batches",
         {},
         "UNWIND range(1, 2500) AS i CREATE (:X {i: i}) RETURN i LIMIT 1",
         {"i"},
         {count(1)},
         "",
         "MATCH (n:X) RETURN count(n) AS c",
         {count(2500)}},
        {"CREATE under LIMIT 0",
         {},
         "CREATE (n:N) RETURN n.v AS v LIMIT 0",
         {"v"},
         {},
         "",
         COUNT_ALL,
         {count(1)}},
        {"SET under LIMIT 1 over several batches",
         {"UNWIND range(1, 2500) AS i CREATE (:P)"},
         "MATCH (n:P) SET n.x = 1 RETURN n.x AS x LIMIT 1",
         {"x"},
         {count(1)},
         "",
         "MATCH (n:P) WHERE n.x = 1 RETURN count(n) AS c",
         {count(2500)}},
        {"REMOVE under LIMIT 0",
         {"UNWIND range(1, 3) AS i CREATE (:P {x: i})"},
         "MATCH (n:P) REMOVE n.x RETURN 1 AS one LIMIT 0",
         {"one"},
         {},
         "",
         "MATCH (n:P) RETURN count(n.x) AS c",
         {count(0)}},
        {"DELETE under LIMIT 0",
         {"UNWIND range(1, 3) AS i CREATE (:P)"},
         "MATCH (n:P) DELETE n RETURN 1 AS one LIMIT 0",
         {"one"},
         {},
         "",
         COUNT_ALL,
         {count(0)}},
        {"MERGE under LIMIT 0",
         {},
         "UNWIND range(1, 3) AS i MERGE (:M {i: i}) RETURN i LIMIT 0",
         {"i"},
         {},
         "",
         COUNT_ALL,
         {count(3)}},
        {"CREATE under SKIP past all rows",
         {},
         "UNWIND range(1, 3) AS i CREATE (:S) RETURN i SKIP 10",
         {"i"},
         {},
         "",
         COUNT_ALL,
         {count(3)}},

        // Unnamed elements of MERGE each have a name of their own.
        {"MERGE of two unnamed nodes", {}, "MERGE (:P) MERGE (:Q)", {}, {}, "",
         "MATCH (n) RETURN labels(n)[0] AS c", {{"P"}, {"Q"}}},
        {"MERGE of three unnamed nodes", {}, "MERGE (:P) MERGE (:Q) MERGE (:R)", {}, {}, "", COUNT_ALL, {count(3)}},
        {"repeated MERGE of one unnamed pattern", {}, "MERGE (:P {k: 1}) MERGE (:P {k: 1})", {}, {}, "", COUNT_ALL,
         {count(1)}},
        {"MERGE of unnamed nodes per row",
         {},
         "UNWIND ['x', 'y'] AS n MERGE (:City {name: n}) MERGE (:Country {name: n})",
         {},
         {},
         "",
         "MATCH (n:Country) RETURN n.name AS c",
         {{"x"}, {"y"}}},
        {"MERGE of two unnamed relationships",
         {AB},
         "MATCH (a:A), (b:B) MERGE (a)-[:T]->(b) MERGE (a)-[:U]->(b)",
         {},
         {},
         "",
         "MATCH ()-[r]->() RETURN type(r) AS c",
         {{"T"}, {"U"}}},

        // Unnamed elements of MATCH each have a name of their own.
        {"unnamed ends of separate pattern parts",
         {"CREATE (:A)-[:R]->(), (:B)-[:R]->()"},
         "MATCH (a:A)-->(x), (b:B)-->(y) RETURN labels(a)[0] AS a, labels(b)[0] AS b",
         {"a", "b"},
         {{"A", "B"}},
         "",
         "",
         {}},
        {"unnamed nodes of separate pattern parts",
         {"CREATE (:A)-[:R]->(), (:B)-[:R]->()"},
         "MATCH (:A), (:B) RETURN count(*) AS c",
         {"c"},
         {count(1)},
         "",
         "",
         {}},
        {"unnamed nodes of separate MATCH clauses",
         {"CREATE (:A)-[:R]->(), (:B)-[:R]->()"},
         "MATCH (:A) MATCH (:B) RETURN count(*) AS c",
         {"c"},
         {count(1)},
         "",
         "",
         {}},
        {"two unnamed nodes over four nodes",
         {"CREATE (:A)-[:R]->(), (:B)-[:R]->()"},
         "MATCH (), () RETURN count(*) AS c",
         {"c"},
         {count(16)},
         "",
         "",
         {}},
        // One MATCH binds a relationship once: two R edges give two ordered pairs.
        {"unnamed relationships of separate pattern parts",
         {"CREATE (:A)-[:R]->(), (:B)-[:R]->()"},
         "MATCH ()-[:R]->(), ()-[:R]->() RETURN count(*) AS c",
         {"c"},
         {count(2)},
         "",
         "",
         {}},
        {"RETURN * leaves unnamed elements out",
         {"CREATE (:A)-[:R]->(:B)"},
         "MATCH (a:A)-->(b) RETURN *",
         {"a", "b"},
         {{"node", "node"}},
         "",
         "",
         {}},

        // Constraints see the whole entity as it is created.
        {"not-null node through CREATE", {NOT_NULL}, "CREATE (:N {i: 7})", {}, {}, "",
         "MATCH (n:N) RETURN n.i AS c", {count(7)}},
        {"not-null node through MERGE", {NOT_NULL}, "MERGE (:N {i: 7})", {}, {}, "",
         "MATCH (n:N) RETURN n.i AS c", {count(7)}},
        {"not-null node per row", {NOT_NULL}, "UNWIND [1, 2] AS i CREATE (:N {i: i})", {}, {}, "", COUNT_ALL,
         {count(2)}},
        {"not-null node refused through CREATE", {NOT_NULL}, "CREATE (:N {j: 7})", {}, {}, "must not be null",
         COUNT_ALL, {count(0)}},
        {"not-null node refused through MERGE", {NOT_NULL}, "MERGE (:N {j: 7})", {}, {}, "must not be null",
         COUNT_ALL, {count(0)}},
        {"not-null node refused through SET", {NOT_NULL, "CREATE (:N {i: 1})"}, "MATCH (n:N) SET n.i = null", {}, {},
         "must not be null", "MATCH (n:N) RETURN n.i AS c", {count(1)}},
        {"not-null node kept through SET", {NOT_NULL, "CREATE (:N {i: 1})"}, "MATCH (n:N) SET n.i = 2", {}, {}, "",
         "MATCH (n:N) RETURN n.i AS c", {count(2)}},
        {"node key through CREATE", {NODE_KEY}, "CREATE (:User {tenant: 7, login: 'Ann'})", {}, {}, "", COUNT_ALL,
         {count(1)}},
        {"node key through MERGE", {NODE_KEY}, "MERGE (:User {tenant: 7, login: 'Ann'})", {}, {}, "", COUNT_ALL,
         {count(1)}},
        {"node key refused without a key property", {NODE_KEY}, "CREATE (:User {tenant: 7})", {}, {}, "login",
         COUNT_ALL, {count(0)}},
        {"unique through CREATE", {UNIQUE, "CREATE (:U {k: 1})"}, "CREATE (:U {k: 2})", {}, {}, "", COUNT_ALL,
         {count(2)}},
        {"unique refused through CREATE", {UNIQUE, "CREATE (:U {k: 1})"}, "CREATE (:U {k: 1, j: 2})", {}, {}, "k",
         "MATCH (n:U) RETURN count(n.j) AS c", {count(0)}},
        {"property type through CREATE", {TYPED}, "CREATE (:Ty {k: 1})", {}, {}, "", COUNT_ALL, {count(1)}},
        {"property type refused through MERGE", {TYPED}, "MERGE (:Ty {k: 'one'})", {}, {}, "k", COUNT_ALL,
         {count(0)}},
        {"not-null relationship through CREATE", {EDGE_NOT_NULL, AB},
         "MATCH (a:A), (b:B) CREATE (a)-[:T {w: 1}]->(b)", {}, {}, "", COUNT_RELS, {count(1)}},
        {"not-null relationship through MERGE", {EDGE_NOT_NULL, AB},
         "MATCH (a:A), (b:B) MERGE (a)-[:T {w: 1}]->(b)", {}, {}, "", COUNT_RELS, {count(1)}},
        {"not-null relationship of a created path", {EDGE_NOT_NULL}, "CREATE (:A)-[:T {w: 1}]->(:B)", {}, {}, "",
         COUNT_RELS, {count(1)}},
        {"not-null relationship of a created path refused", {EDGE_NOT_NULL}, "CREATE (:A)-[:T]->(:B)", {}, {},
         "must not be null", COUNT_ALL, {count(0)}},
        {"not-null relationship refused through CREATE", {EDGE_NOT_NULL, AB},
         "MATCH (a:A), (b:B) CREATE (a)-[:T]->(b)", {}, {}, "must not be null", COUNT_RELS, {count(0)}},
        {"not-null relationship refused through MERGE", {EDGE_NOT_NULL, AB},
         "MATCH (a:A), (b:B) MERGE (a)-[:T {v: 1}]->(b)", {}, {}, "must not be null", COUNT_RELS, {count(0)}},
        {"not-null relationship refused through SET", {EDGE_NOT_NULL, "CREATE (:A)-[:T {w: 1}]->(:B)"},
         "MATCH ()-[r:T]->() SET r.w = null", {}, {}, "must not be null", "MATCH ()-[r]->() RETURN r.w AS c",
         {count(1)}},

        // Writes that cannot be done as asked are refused before anything is written.
        {"labels on a bound node in CREATE", {"CREATE (:A)"}, "MATCH (a:A) CREATE (a:C {x: 1})", {}, {},
         "already bound", COUNT_ALL, {count(1)}},
        {"properties on a bound node in CREATE", {"CREATE (:A)"}, "MATCH (a:A) CREATE (a {x: 1})-[:T]->(:B)", {}, {},
         "already bound", COUNT_ALL, {count(1)}},
        {"one name twice with labels in CREATE", {}, "CREATE (a:A), (a:B)", {}, {}, "already bound", COUNT_ALL,
         {count(0)}},
        {"unbound variable in ON CREATE SET", {}, "MERGE (a:A) ON CREATE SET x.v = 1", {}, {}, "x", COUNT_ALL,
         {count(0)}},
        {"unbound variable in ON MATCH SET", {"CREATE (:A)"}, "MERGE (a:A) ON MATCH SET x.v = 1", {}, {}, "x",
         "MATCH (n:A) RETURN count(n.v) AS c", {count(0)}},
        {"unbound variable in DELETE", {"CREATE (:A)"}, "MATCH (a) DELETE x", {}, {}, "x", COUNT_ALL, {count(1)}},
        {"MERGE of a relationship without a type", {AB}, "MATCH (a:A), (b:B) MERGE (a)-->(b)", {}, {}, "type",
         COUNT_RELS, {count(0)}},
        {"CREATE of a relationship without a type", {AB}, "MATCH (a:A), (b:B) CREATE (a)-->(b)", {}, {}, "type",
         COUNT_RELS, {count(0)}},
        {"MERGE of a variable-length relationship", {AB}, "MATCH (a:A), (b:B) MERGE (a)-[:T*2]->(b)", {}, {},
         "variable-length", COUNT_RELS, {count(0)}},
        {"CREATE of a variable-length relationship", {AB}, "MATCH (a:A), (b:B) CREATE (a)-[:T*2]->(b)", {}, {},
         "variable-length", COUNT_RELS, {count(0)}},

        // A statement without RETURN has no result rows or columns.
        {"CREATE without RETURN", {}, "CREATE (n:N {v: 1})", {}, {}, "", COUNT_ALL, {count(1)}},
        {"DELETE without RETURN", {"CREATE (), ()"}, "MATCH (n) DELETE n", {}, {}, "", COUNT_ALL, {count(0)}},
        {"SET without RETURN", {"CREATE (), ()"}, "MATCH (n) SET n.x = 1", {}, {}, "",
         "MATCH (n) RETURN sum(n.x) AS c", {count(2)}},
        {"FOREACH without RETURN", {}, "FOREACH (i IN [1, 2] | CREATE (:F {i: i}))", {}, {}, "", COUNT_ALL,
         {count(2)}},

        // A unit subquery passes every row on once.
        {"unit subquery that matches nothing",
         {},
         "UNWIND [1, 2] AS i CALL { WITH i MATCH (n:Nope) SET n.x = i } RETURN i",
         {"i"},
         {count(1), count(2)},
         "",
         "",
         {}},
        {"unit subquery that matches several rows",
         {"CREATE (:Q), (:Q)"},
         "UNWIND [1, 2] AS i CALL { WITH i MATCH (n:Q) SET n.x = i } RETURN i",
         {"i"},
         {count(1), count(2)},
         "",
         "MATCH (n:Q) RETURN sum(n.x) AS c",
         {count(4)}},

        // UNION removes equal rows only.
        {"UNION keeps an integer and a string", {}, "RETURN 1 AS x UNION RETURN '1' AS x", {"x"},
         {count(1), {"1"}}, "", "", {}},
        {"UNION keeps an integer and a double", {}, "RETURN 1 AS x UNION RETURN 1.0 AS x", {"x"},
         {count(1), {1.0}}, "", "", {}},
        {"UNION keeps doubles that print alike", {}, "RETURN 1.0 AS x UNION RETURN 1.0000001 AS x", {"x"},
         {{1.0}, {1.0000001}}, "", "", {}},
        {"UNION drops equal rows", {}, "UNWIND [1, 1, 2] AS x RETURN x UNION RETURN 2 AS x", {"x"},
         {count(1), count(2)}, "", "", {}},
    };
}

using WriteStatementTest = StatementTableTest;

// The whole table is a single test to gtest, so a test filter cannot pick one row; the row's name
// is what tells the cases apart. New behaviour is covered by adding a row to cases().
TEST_F(WriteStatementTest, StatementsGiveTheirRowsAndLeaveTheirWrites) { runTable(cases()); }

}  // namespace
}  // namespace graph::test
