/*
 * Runs query statements from one table and compares the columns and rows, or the failure text,
 * with what each entry expects. An entry brings its own graph: the setup statements build it, the
 * statement under test runs on it, and after a write a check query counts what is left. The
 * entries are grouped by rule: subscripts, elements of paths, equality of constants in patterns,
 * the conditions EXPLAIN prints, and names bound to null. The table is plain data, and a single
 * test hands it to the fixture's runTable.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/statement_table.hpp"

namespace graph::test {
namespace {

using Row = std::vector<PropertyValue>;

// What a read statement gives: its columns and rows, or a failure whose
// text holds `error`. The check query, when there is one, shows what a
// writing statement left behind. "{csv}" in a statement is the path of a
// file holding `csv`.
struct Case {
    std::string name;
    // The order matters. The index cases list the nodes before CREATE INDEX, so the index has to
    // take in nodes that already exist.
    std::vector<std::string> setup;
    std::string statement;
    // Keys are written without the dollar sign: {"key", "name"} makes n[$key] read the property
    // name.
    Params params;
    // Stays empty for the writing statements, which return nothing.
    std::vector<std::string> columns;  // in any order
    // The cells of a row follow the order of `columns` above: with "a", "b", "c" the row {1, NIL,
    // NIL} expects a = 1 and nulls for the other two. A node that is returned whole is expected as
    // the text "node".
    std::vector<Row> rows;             // in any order
    std::string error;                 // expected failure text, empty when it must succeed
    // Entries are filled by position, so a new field belongs at the end and needs a default, or
    // the existing entries would shift or stop compiling. The defaults from here on let an entry
    // stop at `error`; the CSV case has to spell out an empty check and empty checkRows to reach
    // `csv`.
    std::string check = {};            // run afterwards, one column "c"
    std::vector<Row> checkRows = {};
    // The first line holds the headers. One of them has a blank in it, which row['first name'] can
    // name and a plain row.key could not.
    std::string csv = {};
};

// A row of a single cell. A list result is written one(list({...})), which is one cell holding
// several elements, not several cells.
Row one(PropertyValue value) { return {std::move(value)}; }
// count(0) is one row holding 0, not an empty result: an aggregate without grouping keys gives a
// row even when nothing matched. The argument is an integer on purpose, as integers and doubles
// are told apart here.
Row count(int64_t n) { return {PropertyValue(n)}; }
PropertyValue list(PropertyValue::List values) { return PropertyValue(std::move(values)); }
// A row of NIL is not the same as no row: an OPTIONAL MATCH that finds nothing still gives one
// row, with null in it.
const PropertyValue NIL;

// Two nodes :P, x stored once as a double and once as an integer.
const std::string TWO_THIRTIES = "CREATE (:P {x: 30.0, k: 'a'}), (:P {x: 30, k: 'b'})";
// The same two lookups run with and without this index, so that an index lookup must separate 30
// from 30.0 just as a scan does.
const std::string INDEX_X = "CREATE INDEX ON :P(x)";
// 1 -U-> 2 -U-> 3: no T edge anywhere.
const std::string CHAIN = "CREATE (:N {id: 1})-[:U]->(:N {id: 2})-[:U]->(:N {id: 3})";
// From n = 1 one hop reaches n = 2, the one X with an edge to the Y; hence the expected [0, 1].
// The pattern (:X)-->() gives two paths that both hold n = 2, so deleting them meets that node
// twice. Deleting only the first path without DETACH must fail, since n = 2 still has its edge to
// the Y.
const std::string PATH = "CREATE (:X {n: 1})-[:T]->(:X {n: 2})-[:T]->(:Y)";
const std::string COUNT_NODES = "MATCH (n) RETURN count(n) AS c";
// The arrow makes each relationship match once; without a direction it would match from both ends
// and count double.
const std::string COUNT_RELS = "MATCH ()-[r]->() RETURN count(r) AS c";

// In TWO_THIRTIES the node 'a' stores 30.0 and 'b' stores 30, so {x: 30} must give only 'b' and
// {x: 30.0} only 'a'. With the composite index, {x: 30, k: 'a'} fits neither node, as 'a' has the
// double, and the count is 0. The rule reaches into lists as well: [1] does not match [1.0].
std::vector<Case> cases() {
    // The EXPLAIN cases need no setup, since they compare the plan and not data. Their rows run
    // from the last operator down to its input, indented two spaces for each level, and constants
    // from a pattern appear beside the WHERE conditions. In the null cases on CHAIN, no T edge
    // leaves node 1, so b is null, the next OPTIONAL MATCH leaves c null too, and the row is 1,
    // null, null. A plain MATCH on a null b drops the row, so its count is 0.
    return {
        // A subscript with a key reads maps, nodes and relationships.
        {"map by string key", {}, "UNWIND [{name: 'ann'}] AS row RETURN row['name'] AS v", {}, {"v"}, {one("ann")}, ""},
        {"map by absent key", {}, "UNWIND [{name: 'ann'}] AS row RETURN row['age'] AS v", {}, {"v"}, {one(NIL)}, ""},
        {"map by null key", {}, "UNWIND [{a: 1}] AS m RETURN m[null] AS v", {}, {"v"}, {one(NIL)}, ""},
        {"map by integer key", {}, "UNWIND [{a: 1}] AS m RETURN m[1] AS v", {}, {"v"}, {},
         "Cannot read the key 1 of a map"},
        {"csv row by a header with a blank",
         {},
         "LOAD CSV WITH HEADERS FROM 'file://{csv}' AS row RETURN row['first name'] AS v",
         {},
         {"v"},
         {one("Ann")},
         "",
         "",
         {},
         "first name,age\nAnn,3\n"},
        {"relationship by each of its keys",
         {"CREATE ()-[:T {w: 1, s: 'x'}]->()"},
         "MATCH ()-[r]->() RETURN [k IN keys(r) | r[k]] AS v",
         {},
         {"v"},
         {one(list({PropertyValue("x"), PropertyValue(int64_t{1})}))},
         ""},
        {"node by a parameter key",
         {"CREATE ({name: 'Ann'})"},
         "MATCH (n) RETURN n[$key] AS v",
         {{"key", PropertyValue("name")}},
         {"v"},
         {one("Ann")},
         ""},
        {"node by integer key", {"CREATE ({name: 'Ann'})"}, "MATCH (n) RETURN n[0] AS v", {}, {"v"}, {},
         "Cannot read the key 0 of a node"},
        {"missing node by key", {}, "OPTIONAL MATCH (n:Nope) RETURN n['name'] AS v", {}, {"v"}, {one(NIL)}, ""},

        // The elements of a path are nodes and relationships.
        {"path nodes in a pattern",
         {PATH},
         "MATCH p = (n:X {n: 1})-->() RETURN [x IN nodes(p) | size([(x)-->(:Y) | 1])] AS v",
         {},
         {"v"},
         {one(list({PropertyValue(int64_t{0}), PropertyValue(int64_t{1})}))},
         ""},
        {"path elements read through functions",
         {PATH},
         "MATCH p = (a:X {n: 1})-->(b) RETURN [x IN nodes(p) | id(x)] = [id(a), id(b)] AS ids, "
         "[x IN nodes(p) | labels(x)[0]] AS labels, [r IN relationships(p) | type(r)] AS types",
         {},
         {"ids", "labels", "types"},
         {{PropertyValue(true), list({PropertyValue("X"), PropertyValue("X")}), list({PropertyValue("T")})}},
         ""},
        {"path node bound by UNWIND", {PATH}, "MATCH p = (:X {n: 1})-->() UNWIND nodes(p) AS x RETURN x AS v", {},
         {"v"}, {one("node"), one("node")}, ""},
        {"SET through path nodes",
         {PATH},
         "MATCH p = (:X {n: 1})-->() FOREACH (x IN nodes(p) | SET x.seen = true)",
         {},
         {},
         {},
         "",
         "MATCH (n) WHERE n.seen RETURN count(n) AS c",
         {count(2)}},
        {"DELETE of path relationships",
         {PATH},
         "MATCH p = (:X {n: 1})-->()-->() UNWIND relationships(p) AS r DELETE r",
         {},
         {},
         {},
         "",
         COUNT_RELS,
         {count(0)}},
        {"DETACH DELETE of a path", {PATH}, "MATCH p = (:X)-->()-->() DETACH DELETE p", {}, {}, {}, "", COUNT_NODES,
         {count(0)}},
        {"DELETE of a whole path", {PATH}, "MATCH p = (:X)-->()-->() DELETE p", {}, {}, {}, "", COUNT_NODES,
         {count(0)}},
        {"DELETE of a path whose node has another relationship",
         {PATH},
         "MATCH p = (:X {n: 1})-->() DELETE p",
         {},
         {},
         {},
         "still has relationships"},
        {"DELETE of paths sharing nodes",
         {PATH},
         "MATCH p = (:X)-->() DETACH DELETE p",
         {},
         {},
         {},
         "",
         COUNT_NODES,
         {count(0)}},

        // A pattern's constant compares like =: an integer never equals a double.
        {"integer constant", {TWO_THIRTIES}, "MATCH (p:P {x: 30}) RETURN p.k AS v", {}, {"v"}, {one("b")}, ""},
        {"double constant", {TWO_THIRTIES}, "MATCH (p:P {x: 30.0}) RETURN p.k AS v", {}, {"v"}, {one("a")}, ""},
        {"integer constant with an index", {TWO_THIRTIES, INDEX_X}, "MATCH (p:P {x: 30}) RETURN p.k AS v", {},
         {"v"}, {one("b")}, ""},
        {"double constant with an index", {TWO_THIRTIES, INDEX_X}, "MATCH (p:P {x: 30.0}) RETURN p.k AS v", {},
         {"v"}, {one("a")}, ""},
        {"constants with a composite index",
         {TWO_THIRTIES, "CREATE INDEX FOR (p:P) ON (p.x, p.k)"},
         "MATCH (p:P {x: 30, k: 'a'}) RETURN count(p) AS v",
         {},
         {"v"},
         {count(0)},
         ""},
        {"constant on a hop's end",
         {"CREATE (q:Q), (q)-[:T]->(:P {x: 30.0}), (q)-[:T]->(:P {x: 30})"},
         "MATCH (:Q)-->(p:P {x: 30}) RETURN count(p) AS v",
         {},
         {"v"},
         {count(1)},
         ""},
        {"constant on a relationship",
         {"CREATE (q:Q), (q)-[:T {w: 1.0}]->(), (q)-[:T {w: 1}]->()"},
         "MATCH (:Q)-[r:T {w: 1}]->() RETURN count(r) AS v",
         {},
         {"v"},
         {count(1)},
         ""},
        {"list constant", {"CREATE (:P {x: [1.0]}), (:P {x: [1]})"}, "MATCH (p:P {x: [1]}) RETURN count(p) AS v", {},
         {"v"}, {count(1)}, ""},

        // EXPLAIN prints the conditions a scan or a hop evaluates.
        {"range inside a scan",
         {},
         "EXPLAIN MATCH (p:Person) WHERE p.age > 30 RETURN p.name",
         {},
         {"operator", "details"},
         {{"Project", "Project(p.name)"}, {"  NodeScan", "NodeScan(p:Person) [FullScan, (p.age > 30)]"}},
         ""},
        {"bounds and constants inside a scan",
         {},
         "EXPLAIN MATCH (p:Person {name: 'Ann'}) WHERE p.age >= 20 AND p.age < 40 RETURN p.name",
         {},
         {"operator", "details"},
         {{"Project", "Project(p.name)"},
          {"  NodeScan", "NodeScan(p:Person) [FullScan, (p.name = 'Ann'), (p.age >= 20), (p.age < 40)]"}},
         ""},
        {"constants inside a hop",
         {},
         "EXPLAIN MATCH (a)-[r:KNOWS {since: 1999}]->(b:Person {name: 'Bob'}) RETURN b.name",
         {},
         {"operator", "details"},
         {{"Project", "Project(b.name)"},
          {"  Traversal", "Traversal(a-[r:KNOWS]->b) [b:Person, (b.name = 'Bob'), (r.since = 1999)]"},
          {"    NodeScan", "NodeScan(a) [FullScan]"}},
         ""},
        {"constants inside a range of hops",
         {},
         "EXPLAIN MATCH (a)-[:KNOWS*1..2]->(b:Person {age: 3.5}) RETURN b.name",
         {},
         {"operator", "details"},
         {{"Project", "Project(b.name)"},
          {"  VarLengthTraversal", "VarLengthTraversal(a-[:KNOWS*1..2]->b) [b:Person, (b.age = 3.5)]"},
          {"    NodeScan", "NodeScan(a) [FullScan]"}},
         ""},

        // A name bound to null stays bound: a later pattern matches null to nothing.
        {"OPTIONAL MATCH of a null node", {CHAIN}, "OPTIONAL MATCH (b:Nope) OPTIONAL MATCH (b) RETURN b.id AS v", {},
         {"v"}, {one(NIL)}, ""},
        {"OPTIONAL MATCH from a null UNWIND value", {CHAIN},
         "UNWIND [null] AS b OPTIONAL MATCH (b)-->(c) RETURN c.id AS v", {}, {"v"}, {one(NIL)}, ""},
        {"OPTIONAL MATCH from a node an earlier one nulled",
         {CHAIN},
         "MATCH (a {id: 1}) OPTIONAL MATCH (a)-[:T]->(b) OPTIONAL MATCH (b)-[r]-(c) RETURN a.id AS a, b.id AS b, "
         "c.id AS c",
         {},
         {"a", "b", "c"},
         {{PropertyValue(int64_t{1}), NIL, NIL}},
         ""},
        {"OPTIONAL MATCH of a null relationship",
         {CHAIN},
         "OPTIONAL MATCH ()-[r:T]->() OPTIONAL MATCH (a)-[r]->(c) RETURN a.id AS a, c.id AS c",
         {},
         {"a", "c"},
         {{NIL, NIL}},
         ""},
        {"MATCH of a null node", {CHAIN}, "OPTIONAL MATCH (b:Nope) MATCH (b) RETURN count(*) AS v", {}, {"v"},
         {count(0)}, ""},
    };
}

using QueryRowsTest = StatementTableTest;

// The expected counts hold only when each case starts from an empty graph: COUNT_NODES counts
// nodes of every label, and many cases create the same PATH.
TEST_F(QueryRowsTest, StatementsGiveTheirRowsOrTheirError) { runTable(cases()); }

}  // namespace
}  // namespace graph::test
