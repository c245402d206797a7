/*
 * Checks that the query engine refuses two kinds of faulty statement before they write: those that
 * read a name nothing binds, and those that put an aggregate where no projection computes it.
 * Constant tables hold the statements, two builder functions turn them into StatementCase values,
 * and runTable runs each of those on a new database. Refusals are tried both on a two-person graph
 * and on an empty one, and a follow-up query then shows that the graph is unchanged. Beside the
 * refused statements stand accepted ones with their expected rows, so a check that refuses too
 * much fails here as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/statement_table.hpp"

namespace graph::test {
namespace {

using Row = std::vector<PropertyValue>;

using Case = StatementCase;

// a (3) knows b (5).
const std::string PEOPLE = "CREATE (:Person {name: 'a', age: 3})-[:KNOWS]->(:Person {name: 'b', age: 5})";
// Every node with its property count, label count and outgoing relationships.
const std::string SHAPE =
    "MATCH (n) OPTIONAL MATCH (n)-[e]->() WITH n, count(e) AS d "
    "RETURN n.name + ':' + toString(size(keys(n))) + ':' + toString(size(labels(n))) + ':' + toString(d) AS c";
// What SHAPE gives right after PEOPLE, as name:properties:labels:outgoing. Node a has name and
// age, the label Person and the one KNOWS edge, hence "a:2:1:1"; b differs only in having no
// outgoing edge. A change to PEOPLE must be carried over to these rows.
const std::vector<Row> PEOPLE_SHAPE = {{PropertyValue("a:2:1:1")}, {PropertyValue("b:2:1:0")}};

// Takes int64_t so that a plain literal such as i(2) becomes an integer cell; the one
// floating-point result in the tables, an average, is written as PropertyValue(4.0) instead.
PropertyValue i(int64_t n) { return PropertyValue(n); }
PropertyValue s(const char* text) { return PropertyValue(std::string(text)); }
// Wraps the values as one list cell, so {{list({s("A")})}} is a single row with a single column,
// not a row of several cells.
PropertyValue list(std::vector<PropertyValue> values) { return PropertyValue(PropertyValue::List(std::move(values))); }

// A statement reading a name that no clause binds, and its twin, in which a
// clause or construct binds that name.
struct Pair {
    std::string name;
    std::string refused;
    // Appended to "Undefined variable: " to form the expected error, which need only occur
    // somewhere in the exception's text.
    std::string missing;  // the name the refusal names
    std::string twin;
    std::vector<std::string> columns;
    // Cells stand in the order of `columns`, because the runner picks each result cell by column
    // name in that order. These are the rows of the twin; the refused statement gives none.
    std::vector<Row> rows;
    // Set where the twin tests ORDER BY over several rows; otherwise both sides are sorted before
    // they are compared.
    bool ordered = false;
    // Handed to the twin alone. In the pairs that turn b into $b, the refused statement therefore
    // runs without a parameter of that name.
    Params params{};
    std::string twinSetup{};  // run after PEOPLE for the twin
};

// Entries are filled by position, so reordering the fields of Pair breaks them. Expected rows
// follow from PEOPLE, where a is 3 and b is 5: UNWIND [7] sets x to 7 on two nodes, so sum(a.x) is
// 14; the FOREACH label makes two labels per node; count(b.age) is 0 after REMOVE because count
// skips nulls. In the CALL subquery pair the name is bound outside but not imported, and once it
// is, a has one older person and b has none.
const std::vector<Pair> PAIRS = {
    {"a property in RETURN", "MATCH (a:Person) RETURN b.name AS x", "b",
     "MATCH (a:Person)-[:KNOWS]->(b) RETURN b.name AS x", {"x"}, {{s("b")}}},
    {"a property in WHERE, bound by WITH", "MATCH (a:Person) WHERE b.age > 1 RETURN a.name AS x", "b",
     "MATCH (a:Person) WITH a, a AS b WHERE b.age > 4 RETURN a.name AS x", {"x"}, {{s("b")}}},
    {"the target of SET", "MATCH (a:Person) SET b.x = 1", "b",
     "MATCH (a:Person) WITH a AS b SET b.x = 1 RETURN count(b) AS x", {"x"}, {{i(2)}}},
    {"a SET value, bound by UNWIND", "MATCH (a:Person) SET a.x = b", "b",
     "MATCH (a:Person) UNWIND [7] AS b SET a.x = b RETURN sum(a.x) AS x", {"x"}, {{i(14)}}},
    {"a label SET, bound by FOREACH", "MATCH (a:Person) FOREACH (x IN [a] | SET b:L)", "b",
     "MATCH (a:Person) FOREACH (b IN [a] | SET b:L) RETURN size(labels(a)) AS x", {"x"}, {{i(2)}, {i(2)}}},
    {"a map merged by SET, given as a parameter", "MATCH (a:Person) SET a += b", "b",
     "MATCH (a:Person) SET a += $b RETURN sum(a.x) AS x", {"x"}, {{i(2)}}, false,
     {{"b", PropertyValue(PropertyMap{{"x", i(1)}})}}},
    {"the target of REMOVE", "MATCH (a:Person) REMOVE b.age", "b",
     "MATCH (b:Person) REMOVE b.age RETURN count(b.age) AS x", {"x"}, {{i(0)}}},
    {"a function argument, bound by a list comprehension", "MATCH (a:Person) RETURN toUpper(b.name) AS x", "b",
     "MATCH (a:Person) RETURN [b IN [a] | toUpper(b.name)] AS x", {"x"}, {{list({s("A")})}, {list({s("B")})}}},
    {"a list literal, bound by a pattern comprehension", "MATCH (a:Person) RETURN [b] AS x", "b",
     "MATCH (a:Person {name: 'a'}) RETURN [(a)-[:KNOWS]->(b) | b.name] AS x", {"x"}, {{list({s("b")})}}},
    {"a map literal, bound by CALL ... YIELD", "MATCH (a:Person) RETURN {k: b} AS x", "b",
     "CALL dbms.listConfig() YIELD key AS b RETURN {k: b}.k AS x", {"x"}, {{s("query.timeout_ms")}}, false, {},
     "CALL dbms.setConfig('query.timeout_ms', 30000)"},
    {"ORDER BY, reading an alias", "MATCH (a:Person) RETURN a.name AS n ORDER BY b.age", "b",
     "MATCH (a:Person) RETURN a.name AS n ORDER BY n DESC", {"n"}, {{s("b")}, {s("a")}}, true},
    {"ORDER BY, reading a name before the projection", "MATCH (a:Person) RETURN a.name AS n ORDER BY b", "b",
     "MATCH (a:Person) RETURN a.name AS n ORDER BY a.age DESC", {"n"}, {{s("b")}, {s("a")}}, true},
    {"ORDER BY above an aggregation", "MATCH (a:Person) RETURN count(*) AS c ORDER BY b", "b",
     "MATCH (a:Person) RETURN count(*) AS c ORDER BY c", {"c"}, {{i(2)}}},
    {"WITH ... WHERE", "MATCH (a:Person) WITH a.name AS n WHERE b > 1 RETURN n", "b",
     "MATCH (a:Person) WITH a.name AS n WHERE n > 'a' RETURN n", {"n"}, {{s("b")}}},
    {"UNWIND, given a parameter", "UNWIND b AS x RETURN x", "b", "UNWIND $b AS x RETURN x", {"x"}, {{i(1)}},
     false, {{"b", list({i(1)})}}},
    {"a CREATE property", "MATCH (a:Person {name: 'a'}) CREATE (:C {v: b})", "b",
     "UNWIND [1] AS b CREATE (c:C {v: b}) RETURN c.v AS x", {"x"}, {{i(1)}}},
    {"a MERGE property", "MERGE (:C {v: b})", "b", "UNWIND [1] AS b MERGE (c:C {v: b}) RETURN c.v AS x", {"x"},
     {{i(1)}}},
    {"an ON CREATE SET value", "MERGE (c:C) ON CREATE SET c.v = b", "b",
     "MERGE (c:C) ON CREATE SET c.v = 1 RETURN c.v AS x", {"x"}, {{i(1)}}},
    {"a FOREACH list", "FOREACH (x IN b | CREATE (:C))", "b",
     "MATCH (a:Person) FOREACH (b IN [a.age] | SET a.x = b) RETURN a.x AS x", {"x"}, {{i(3)}, {i(5)}}},
    {"a FOREACH body", "FOREACH (x IN [1] | CREATE (:C {v: b}))", "b",
     "FOREACH (b IN [1] | CREATE (:C {v: b}))", {}, {}},
    {"a CALL subquery that does not import it",
     "MATCH (a:Person) CALL { MATCH (c:Person) WHERE c.age > a.age RETURN count(c) AS k } RETURN a.name AS n, k",
     "a", "MATCH (a:Person) CALL { WITH a MATCH (c:Person) WHERE c.age > a.age RETURN count(c) AS k } "
          "RETURN a.name AS n, k",
     {"n", "k"}, {{s("a"), i(1)}, {s("b"), i(0)}}},
    {"an EXISTS condition",
     "MATCH (a:Person) WHERE EXISTS((a)-[:KNOWS]->(c) WHERE c.age > b) RETURN a.name AS x", "b",
     "MATCH (a:Person) WHERE EXISTS((a)-[:KNOWS]->(c) WHERE c.age > a.age) RETURN a.name AS x", {"x"},
     {{s("a")}}},
    {"a UNION branch", "RETURN 1 AS x UNION RETURN b AS x", "b",
     "UNWIND [1] AS b RETURN b AS x UNION RETURN 2 AS x", {"x"}, {{i(1)}, {i(2)}}},
    {"a list comprehension's variable outside it", "RETURN [x IN [1] | x] AS l, x AS y", "x",
     "RETURN [x IN [1] | x] AS l, 2 AS y", {"l", "y"}, {{list({i(1)}), i(2)}}},
    {"a pattern comprehension's node outside it",
     "MATCH (a:Person {name: 'a'}) RETURN [(a)-->(c) | c.name] AS l, c.name AS y", "c",
     "MATCH (a:Person {name: 'a'})-->(c) RETURN [(a)-->(c) | c.name] AS l, c.name AS y", {"l", "y"},
     {{list({s("b")}), s("b")}}},
    {"a shortest path's end", "MATCH (a:Person {name: 'a'}) RETURN length(shortestPath((a)-[*]-(b))) AS x", "b",
     "MATCH (a:Person {name: 'a'}), (b:Person {name: 'b'}) RETURN length(shortestPath((a)-[*]-(b))) AS x", {"x"},
     {{i(1)}}},
    {"an OPTIONAL MATCH property", "MATCH (a:Person) OPTIONAL MATCH (n:Person {name: b.name}) RETURN n.age AS x",
     "b", "MATCH (b:Person {name: 'b'}) OPTIONAL MATCH (n:Person {name: b.name}) RETURN n.age AS x", {"x"},
     {{i(5)}}},
    {"EXPLAIN", "EXPLAIN MATCH (a:Person) RETURN b", "b", "MATCH (a:Person {name: 'b'}) RETURN a.age AS x",
     {"x"}, {{i(5)}}},
};

// Turns each pair into three cases: the refused statement on PEOPLE, the same on an empty graph,
// and the twin. A new entry in PAIRS is thus covered without any change here.
std::vector<Case> undefinedNameCases() {
    std::vector<Case> all;
    for (const auto& pair : PAIRS) {
        // Built afresh for each pair, so one pair's extra setup cannot reach the next. PEOPLE goes
        // first because the extra step is meant to run on top of it.
        std::vector<std::string> twinSetup = {PEOPLE};
        // An empty string means no extra step; if pushed, it would be run as a statement of its
        // own.
        if (!pair.twinSetup.empty()) twinSetup.push_back(pair.twinSetup);
        // Refused on any graph, before anything is written.
        all.push_back({.name = "refused: " + pair.name,
                       .setup = {PEOPLE},
                       .statement = pair.refused,
                       .error = "Undefined variable: " + pair.missing,
                       .check = SHAPE,
                       .checkRows = PEOPLE_SHAPE});
        // With no setup, MATCH (a:Person) yields no rows, so an error raised only while evaluating
        // a row would never appear; this case passes only if the refusal does not depend on data.
        // The count still returns one row on an empty graph, and it would be 1 if a statement such
        // as MERGE (:C {v: b}) had written its node.
        all.push_back({.name = "refused on an empty graph: " + pair.name,
                       .statement = pair.refused,
                       .error = "Undefined variable: " + pair.missing,
                       .check = "MATCH (n) RETURN count(n) AS c",
                       .checkRows = {{i(0)}}});
        // No error is set, so a twin that throws fails the test. This ties the refusal to the
        // missing binding and not to the clause itself being unsupported. The initializers must
        // keep the field order of StatementCase, as C++ requires of designated initializers.
        all.push_back({.name = "twin: " + pair.name,
                       .setup = twinSetup,
                       .statement = pair.twin,
                       .params = pair.params,
                       .columns = pair.columns,
                       .rows = pair.rows,
                       .ordered = pair.ordered});
    }
    return all;
}

// An aggregate where no projection computes it, and the place named.
struct Misplaced {
    std::string statement;
    // Repeats the function name as the statement spells it, so COUNT(a) is reported as COUNT(…).
    // The "…" is one character, not three dots, and the text is matched literally.
    std::string error;
};

// The place named is the nearest enclosing construct: an aggregate in a list comprehension inside
// RETURN is reported against the comprehension. The last entry is refused although its RETURN
// aggregates, since sum(n.age) is not among the projected expressions; VALID holds the accepted
// counterpart, which orders by the same avg(n.age) it returns.
const std::vector<Misplaced> MISPLACED = {
    {"MATCH (a) WHERE count(a) > 1 RETURN a", "Invalid use of the aggregating function count(…) in WHERE"},
    {"MATCH (a) WHERE COUNT(a) > 1 RETURN a", "Invalid use of the aggregating function COUNT(…) in WHERE"},
    {"MATCH (n) RETURN [x IN [1, 2, 3] | count(*)] AS l",
     "Invalid use of the aggregating function count(…) in a list comprehension"},
    {"MATCH (n) RETURN [x IN [1, 2, 3] WHERE x < count(*)] AS l",
     "Invalid use of the aggregating function count(…) in a list comprehension"},
    {"MATCH (n) RETURN any(x IN [1] WHERE x < sum(n.age)) AS b",
     "Invalid use of the aggregating function sum(…) in the condition of any(…)"},
    {"MATCH (n) RETURN reduce(s = 0, x IN [1] | s + max(n.age)) AS r",
     "Invalid use of the aggregating function max(…) in the step of reduce(…)"},
    {"MATCH (n) RETURN [(n)-->(m) | collect(m.age)] AS l",
     "Invalid use of the aggregating function collect(…) in a pattern comprehension"},
    {"MATCH (n) RETURN count(count(*)) AS c",
     "Invalid use of the aggregating function count(…) in the arguments of count(…)"},
    {"MATCH (n) WHERE EXISTS((n)-->(m) WHERE m.age > avg(n.age)) RETURN n",
     "Invalid use of the aggregating function avg(…) in WHERE"},
    {"MATCH (n) WITH n WHERE count(*) > 1 RETURN n", "Invalid use of the aggregating function count(…) in WHERE"},
    {"MATCH (n) SET n.c = count(*)", "Invalid use of the aggregating function count(…) in SET"},
    {"MATCH (n {age: count(*)}) RETURN n", "Invalid use of the aggregating function count(…) in a property map"},
    {"MATCH (n) MATCH (n)-[:KNOWS {w: min(n.age)}]->(m) RETURN m",
     "Invalid use of the aggregating function min(…) in a property map"},
    {"CREATE (:Q {v: count(*)})", "Invalid use of the aggregating function count(…) in a property map"},
    {"MERGE (q:Q) ON CREATE SET q.c = count(*)",
     "Invalid use of the aggregating function count(…) in ON CREATE SET"},
    {"UNWIND [count(*)] AS x RETURN x", "Invalid use of the aggregating function count(…) in UNWIND"},
    {"FOREACH (x IN [count(*)] | CREATE (:Q))", "Invalid use of the aggregating function count(…) in FOREACH"},
    {"MATCH (n) RETURN n.age AS a ORDER BY count(*)", "Invalid use of the aggregating function count(…) in ORDER BY"},
    {"MATCH (n) RETURN n.age AS a, count(*) AS c ORDER BY sum(n.age)",
     "Invalid use of the aggregating function sum(…) in ORDER BY"},
};

// A valid aggregate and its rows on the empty graph and on PEOPLE.
struct Valid {
    std::string statement;
    std::vector<std::string> columns;
    // {} means no row at all, while {{PropertyValue()}} means one row holding null. An aggregate
    // without a grouping key still gives a row on an empty graph, count as 0 and avg as null; with
    // a key such as n.name there are no groups and so no rows.
    std::vector<Row> empty;
    std::vector<Row> people;
    bool ordered = false;
};

// On PEOPLE the collected ages are 3 and 5: one exceeds 4, reduce gives 0 + 3 + 5 = 8, and avg
// gives 4.0. Here collect supplies the list that a comprehension or reduce walks, which is
// allowed, unlike an aggregate in the part evaluated per element. In the last entry the empty
// graph's count of 0 fails c > 0, which leaves no row.
const std::vector<Valid> VALID = {
    {"MATCH (n) RETURN count(*) AS c", {"c"}, {{i(0)}}, {{i(2)}}},
    {"MATCH (n) RETURN count(n) + 1 AS c", {"c"}, {{i(1)}}, {{i(3)}}},
    {"MATCH (n) RETURN size([x IN collect(n.age) WHERE x > 4]) AS c", {"c"}, {{i(0)}}, {{i(1)}}},
    {"MATCH (n) RETURN reduce(s = 0, x IN collect(n.age) | s + x) AS c", {"c"}, {{i(0)}}, {{i(8)}}},
    {"MATCH (n) RETURN any(x IN collect(n.age) WHERE x > 4) AS c", {"c"}, {{PropertyValue(false)}},
     {{PropertyValue(true)}}},
    {"MATCH (n) RETURN CASE WHEN count(*) > 1 THEN 'many' ELSE 'few' END AS c", {"c"}, {{s("few")}},
     {{s("many")}}},
    {"MATCH (n) RETURN n.name AS k, count(*) AS c ORDER BY c DESC, k", {"k", "c"}, {},
     {{s("a"), i(1)}, {s("b"), i(1)}}, true},
    {"MATCH (n) RETURN avg(n.age) AS a ORDER BY avg(n.age)", {"a"}, {{PropertyValue()}}, {{PropertyValue(4.0)}}},
    {"MATCH (n) WITH count(*) AS c WHERE c > 0 RETURN c", {"c"}, {}, {{i(2)}}},
};

std::vector<Case> aggregateCases() {
    std::vector<Case> all;
    // The whole of both tables runs once per graph, since a refusal must not depend on whether
    // MATCH finds anything. Names repeat within a pass; runTable adds the statement to the trace,
    // which tells the cases apart.
    for (const bool people : {false, true}) {
        const std::string graph = people ? " (people)" : " (empty)";
        std::vector<std::string> setup;
        if (people) setup.push_back(PEOPLE);
        for (const auto& misplaced : MISPLACED) {
            // The follow-up query has to suit the graph. On PEOPLE, a SET n.c that ran would turn
            // "a:2:1:1" into "a:3:1:1"; on the empty graph, a CREATE that ran would make the count
            // 1. The vector type is spelled out because a conditional expression cannot take a
            // bare braced list.
            all.push_back({.name = "refused" + graph,
                           .setup = setup,
                           .statement = misplaced.statement,
                           .error = misplaced.error,
                           .check = people ? SHAPE : "MATCH (n) RETURN count(n) AS c",
                           .checkRows = people ? PEOPLE_SHAPE : std::vector<Row>{{i(0)}}});
        }
        for (const auto& valid : VALID) {
            // Picks the expected rows that belong to this pass's graph. `check` stays empty, so
            // the runner compares only the returned rows.
            all.push_back({.name = "valid" + graph,
                           .setup = setup,
                           .statement = valid.statement,
                           .columns = valid.columns,
                           .rows = people ? valid.people : valid.empty,
                           .ordered = valid.ordered});
        }
    }
    return all;
}

using StatementChecksTest = StatementTableTest;

TEST_F(StatementChecksTest, ANameNoClauseBindsIsRefusedBeforeTheStatementRuns) { runTable(undefinedNameCases()); }

TEST_F(StatementChecksTest, AnAggregateWhereNoneIsAllowedIsRefusedOnAnyGraph) { runTable(aggregateCases()); }

}  // namespace
}  // namespace graph::test
