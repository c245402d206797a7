/*
 * Checks which names a clause can read, by running statements on small graphs and comparing rows
 * or failure text. The table covers the WHERE and ORDER BY that follow a projection, forms that
 * must be refused, and the WHERE of an OPTIONAL MATCH. Most rules come as a pair, one statement
 * that may read a name and one that may not because a DISTINCT or an aggregation has merged the
 * rows it came from. The single test at the end passes the whole table to the fixture's runTable.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/statement_table.hpp"

namespace graph::test {
namespace {

using Row = std::vector<PropertyValue>;

// What a statement gives on the graph its setup builds: its rows, or a
// failure whose text holds `error`.
struct Case {
    // Entries name the fields they set, and designated initializers must follow the order of
    // declaration. Moving a field here means reordering the entries as well.
    std::string name{};
    std::vector<std::string> setup{};
    std::string statement{};
    // Holds values for the $ names of the statement. In the avg case x is 1, which shifts the sort
    // key but not the returned average: (10 + 11 + 40 + 41) / 4 = 25.5.
    Params params{};
    // Refused statements leave this and `rows` out and set `error` instead.
    std::vector<std::string> columns{};
    // An empty list on a case without `error` is itself an expectation: the statement must succeed
    // and give no rows.
    std::vector<Row> rows{};  // in any order unless ordered
    // Set where the order is what the case proves. Sorted by age, A (10) comes before B (11);
    // sorted by age plus friends, B (11 + 1 = 12) comes before A (10 + 3 = 13). The rows are the
    // same in both cases, so without this flag they could not be told apart. Cases ending in LIMIT
    // 1 do not need it, since the one row that is left shows the order.
    bool ordered = false;
    // The text names the variable at fault, so a statement refused for some other reason does not
    // pass.
    std::string error{};  // expected failure text, empty when it must succeed
};

// A-[:K]->B, A-[:K]->C, A-[:K]->D; A has the most friends but is the youngest
// but one, so sorting by age and by age plus friends differ.
const std::string PEOPLE =
    "CREATE (a:P {name: 'A', age: 10}), (b:P {name: 'B', age: 11}), (c:P {name: 'C', age: 40}), "
    "(d:P {name: 'D', age: 41}), (a)-[:K]->(b), (a)-[:K]->(c), (a)-[:K]->(d)";
// One A with an edge to the first of two B nodes.
const std::string A_TO_B = "CREATE (a:A {n: 0}), (b1:B {n: 1}), (b2:B {n: 2}), (a)-[:T]->(b1)";
// a knows b, b knows c and d, and a knows c: only d is a friend of a friend
// whom a does not know.
const std::string TRIANGLE =
    "CREATE (a:X {n: 'a'})-[:KNOWS]->(b:X {n: 'b'})-[:KNOWS]->(c:X {n: 'c'}), (a)-[:KNOWS]->(c), "
    "(b)-[:KNOWS]->(:X {n: 'd'})";

// A cell written {} is a null, as in row({i(2), {}}), where the OPTIONAL MATCH found nothing for n
// = 2.
Row row(std::initializer_list<PropertyValue> cells) { return Row(cells); }
// Makes an integer cell; doubles are written directly, as 25.5 is.
PropertyValue i(int64_t n) { return PropertyValue(n); }

// Clause order decides the LIMIT case: sorting and LIMIT 1 leave A, and the WHERE for B then drops
// it, so no row remains. Filtering first would have returned B. On TRIANGLE the two-hop paths from
// a end in c and d; a knows c, so r is bound there, and only d passes r IS NULL. On A_TO_B the
// edge reaches the node with n = 1, which leaves n = 2.
std::vector<Case> cases() {
    // After an aggregation or DISTINCT one row can stand for several input rows, so a.age has no
    // single value and is refused, while a grouping key such as a.name can still be read. In the
    // last case a node pairs with each B whose a is larger: id 1 (a = 1) gets 3 and 4, id 3 (a =
    // 3) gets 4, and ids 2 and 4 find none and keep their row with a null.
    return {
        // WITH ... WHERE filters the rows of the WITH, reading the names bound before it too.
        {.name = "WHERE reads a name the WITH drops",
         .setup = {"CREATE (:P {name: 'A'}), (:P {name: 'B'})"},
         .statement = "MATCH (a) WITH a.name AS name WHERE a.name = 'B' RETURN name",
         .columns = {"name"},
         .rows = {row({"B"})}},
        {.name = "WHERE after DISTINCT reads a projected expression as its column",
         .setup = {"CREATE (:P {name: 'A'}), (:P {name: 'B'}), (:P {name: 'B'})"},
         .statement = "MATCH (a) WITH DISTINCT a.name AS name WHERE a.name = 'B' RETURN name",
         .columns = {"name"},
         .rows = {row({"B"})}},
        {.name = "WHERE reads the relationship of a failed OPTIONAL MATCH",
         .setup = {A_TO_B},
         .statement = "MATCH (a:A), (b:B) OPTIONAL MATCH (a)-[r]->(b) WITH b WHERE r IS NULL RETURN b.n AS n",
         .columns = {"n"},
         .rows = {row({i(2)})}},
        {.name = "WHERE reads a node of a failed OPTIONAL MATCH",
         .setup = {A_TO_B},
         .statement = "MATCH (b:B) OPTIONAL MATCH (a:A)-->(b) WITH b WHERE a IS NULL RETURN b.n AS n",
         .columns = {"n"},
         .rows = {row({i(2)})}},
        {.name = "friends of friends one does not know",
         .setup = {TRIANGLE},
         .statement = "MATCH (a)-[:KNOWS]->(b)-->(c) OPTIONAL MATCH (a)-[r:KNOWS]->(c) WITH c WHERE r IS NULL "
                      "RETURN c.n AS n",
         .columns = {"n"},
         .rows = {row({"d"})}},
        {.name = "WHERE runs after the LIMIT of its WITH",
         .setup = {"CREATE (:P {name: 'A'}), (:P {name: 'B'})"},
         .statement = "MATCH (a) WITH a.name AS name ORDER BY a.name LIMIT 1 WHERE a.name = 'B' RETURN name",
         .columns = {"name"},
         .rows = {}},
        {.name = "WHERE after an aggregating WITH cannot read a dropped name",
         .setup = {PEOPLE},
         .statement = "MATCH (a) WITH a.name AS name, count(*) AS c WHERE a.age > 1 RETURN name",
         .error = "WITH ... WHERE reads a, which is not in scope there"},
        {.name = "WHERE after DISTINCT cannot read a name it does not project",
         .setup = {PEOPLE},
         .statement = "MATCH (a) WITH DISTINCT a.name AS name WHERE a.age > 1 RETURN name",
         .error = "WITH ... WHERE reads a, which is not in scope there"},

        // ORDER BY above an aggregation reads what the projection computes.
        {.name = "ORDER BY an aggregate of the projection with a parameter",
         .setup = {PEOPLE},
         .statement = "MATCH (p) RETURN avg(p.age) AS a ORDER BY $x + avg(p.age) - 1000",
         .params = {{"x", PropertyValue(int64_t{1})}},
         .columns = {"a"},
         .rows = {row({25.5})}},
        {.name = "ORDER BY a key alias and an aggregate",
         .setup = {PEOPLE},
         .statement = "MATCH (me)--(you) RETURN me.age AS age, count(you.age) AS cnt ORDER BY age, "
                      "age + count(you.age)",
         .columns = {"age", "cnt"},
         .rows = {row({i(10), i(3)}), row({i(11), i(1)}), row({i(40), i(1)}), row({i(41), i(1)})},
         .ordered = true},
        {.name = "ORDER BY a key written as its expression",
         .setup = {PEOPLE},
         .statement = "MATCH (me)--(you) RETURN me.age AS age, count(you.age) AS cnt ORDER BY me.age + "
                      "count(you.age)",
         .columns = {"age", "cnt"},
         .rows = {row({i(11), i(1)}), row({i(10), i(3)}), row({i(40), i(1)}), row({i(41), i(1)})},
         .ordered = true},
        {.name = "ORDER BY of an aggregating WITH reads a key inside an expression",
         .setup = {PEOPLE},
         .statement = "MATCH (a) WITH a.name AS name, count(*) AS cnt ORDER BY a.name + 'C' DESC LIMIT 1 "
                      "RETURN name, cnt",
         .columns = {"name", "cnt"},
         .rows = {row({"D", i(1)})}},
        {.name = "ORDER BY reads a property of a grouped node under its alias",
         .setup = {PEOPLE},
         .statement = "MATCH (a) WITH a AS person, count(*) AS c ORDER BY a.name DESC LIMIT 1 "
                      "RETURN person.name AS name",
         .columns = {"name"},
         .rows = {row({"D"})}},
        {.name = "ORDER BY of a name neither projected nor grouped",
         .setup = {PEOPLE},
         .statement = "MATCH (a) RETURN a.name AS name, count(*) AS c ORDER BY a.age",
         .error = "ORDER BY reads a, which is not in scope there"},

        // Forms that mean nothing are refused.
        {.name = "CREATE of a bound node alone",
         .setup = {"CREATE (:P)"},
         .statement = "MATCH (a) CREATE (a)",
         .error = "CREATE cannot create the node a, which is already bound"},
        {.name = "MERGE redeclares a bound node with a new label",
         .statement = "CREATE (a:Foo) MERGE (a)-[r:KNOWS]->(a:Bar)",
         .error = "MERGE cannot add labels or properties to a, which is already bound"},
        {.name = "MERGE of a bound node with a new label",
         .setup = {"CREATE (:P)"},
         .statement = "MATCH (a:P) MERGE (a:Q)",
         .error = "MERGE cannot add labels or properties to a, which is already bound"},
        {.name = "RETURN * without names",
         .setup = {"CREATE (:P)"},
         .statement = "MATCH () RETURN *",
         .error = "RETURN * has no names to project"},
        {.name = "a list used as a node",
         .setup = {"CREATE (:P)-[:K]->(:P)"},
         .statement = "MATCH (n) WITH [n] AS users MATCH (users)-->(m) RETURN m",
         .error = "Variable users is already bound as a value and cannot be used as a node."},
        {.name = "a node taken from a list is still a node",
         .setup = {"CREATE (:P {n: 1})-[:K]->(:P {n: 2})"},
         .statement = "MATCH (n {n: 1}) WITH head(collect(n)) AS first MATCH (first)-->(m) RETURN m.n AS n",
         .columns = {"n"},
         .rows = {row({i(2)})}},

        // The WHERE of an OPTIONAL MATCH sees the row it extends.
        {.name = "OPTIONAL MATCH ... WHERE reads a name bound before it",
         .setup = {"CREATE (:A {id: 1, a: 1}), (:A {id: 2, a: 5}), (:B {id: 3, a: 3}), (:B {id: 4, a: 4})"},
         .statement = "MATCH (n) OPTIONAL MATCH (m:B) WHERE m.a > n.a RETURN n.id AS n, m.id AS m",
         .columns = {"n", "m"},
         .rows = {row({i(1), i(3)}), row({i(1), i(4)}), row({i(2), {}}), row({i(3), i(4)}), row({i(4), {}})}},
    };
}

using QueryScopeTest = StatementTableTest;

// Case, Row and cases() also exist in graph::test in the test of statement rows. The unnamed
// namespace keeps the two sets apart when both are linked into one program, so these must stay
// inside it.
TEST_F(QueryScopeTest, ClausesReadTheNamesInTheirScope) { runTable(cases()); }

}  // namespace
}  // namespace graph::test
