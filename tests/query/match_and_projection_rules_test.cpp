/*
 * Runs queries against one small graph and compares their rows, or the error they raise, with
 * results worked out by hand. The rules covered are how patterns bind relationships, which names
 * are visible after a projection, when aggregates and repeated names are refused, and how number
 * literals are read. Each test hands a list of cases to check, which runs them in order on the
 * same graph, so a later case can see what an earlier one wrote.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "query/engine_fixture.hpp"

namespace graph::test {
namespace {

using Row = std::vector<PropertyValue>;
using List = PropertyValue::List;

// A chain a->b->c, a self-loop on s and two parallel edges p->q; every
// node has a name and a distinct num, every edge a name.
constexpr const char* GRAPH =
    "CREATE (a:A {name: 'a', num: 1})-[:CHAIN {name: 'ab'}]->(b:B {name: 'b', num: 2})"
    "-[:CHAIN {name: 'bc'}]->(c:C {name: 'c', num: 3}), "
    "(s:S {name: 's', num: 4})-[:LOOP {name: 'ss'}]->(s), "
    "(p:P {name: 'p', num: 5})-[:PAR {name: 'p1'}]->(q:Q {name: 'q', num: 6}), (p)-[:PAR {name: 'p2'}]->(q)";

// A case expects either rows or an error, depending on the constructor. Two arguments mean a query
// that must fail, three or four a query that must succeed. An empty error string marks success, so
// a failing case needs a message that is not empty.
struct Case {
    Case(std::string query, std::vector<std::string> columns, std::vector<Row> rows, bool ordered = false)
        : query(std::move(query)), columns(std::move(columns)), rows(std::move(rows)), ordered(ordered) {}
    Case(std::string query, std::string error) : query(std::move(query)), error(std::move(error)) {}

    std::string query;
    std::vector<std::string> columns;
    std::vector<Row> rows;  // in any order unless ordered
    bool ordered = false;
    std::string error;  // a part of the message when the query must fail
};

class MatchAndProjectionRules : public EngineTest {
protected:
    void SetUp() override { run(GRAPH); }

    // A case that goes wrong is recorded and the loop moves on, so one run reports all the
    // failures, each with its query in the trace.
    void check(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.query);
            query::QueryResult result;
            try {
                result = run(c.query);
            } catch (const std::exception& e) {
                if (c.error.empty()) {
                    ADD_FAILURE() << "failed: " << e.what();
                } else {
                    // Only a part of the message has to match, which lets a case name the telling
                    // words and leave out the rest.
                    EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
                }
                continue;
            }
            if (!c.error.empty()) {
                ADD_FAILURE() << "ran, but should fail with: " << c.error;
                continue;
            }
            std::vector<std::string> got;
            for (size_t i = 0; i < result.rows.size(); ++i) {
                std::string text;
                // Only the columns a case lists are compared. A query may return more, such as a
                // whole node, without the case having to spell it out.
                for (const auto& name : c.columns) text += column(result, name)[i].toString() + "|";
                got.push_back(text);
            }
            std::vector<std::string> want;
            for (const auto& row : c.rows) {
                std::string text;
                for (const auto& value : row) text += value.toString() + "|";
                want.push_back(text);
            }
            // Both sides are sorted, so duplicates still count: a row returned twice does not
            // equal a row expected once. Cases about ORDER BY set ordered and skip this step.
            if (!c.ordered) {
                std::sort(got.begin(), got.end());
                std::sort(want.begin(), want.end());
            }
            EXPECT_EQ(got, want);
        }
    }
};

// The loop on s can be followed from either end, but both ways give the same relationship and the
// same nodes, so it must yield one row and not two.
TEST_F(MatchAndProjectionRules, UndirectedPatternMatchesASelfLoopOnce) {
    check({
        {"MATCH (x:S)-[r]-(y) RETURN count(r) AS n", {"n"}, {{int64_t{1}}}},
        {"MATCH (x)-[r:LOOP]-(y) RETURN x.name AS x, y.name AS y", {"x", "y"}, {{"s", "s"}}},
    });
}

TEST_F(MatchAndProjectionRules, OneMatchBindsARelationshipOnce) {
    // On the chain, a to b and back to a would use ab twice, so only the walks from a to c and
    // from c to a remain. From p, the second hop has to return over the other parallel edge. The
    // loop on s is used up by the first hop, which leaves no rows, and count(*) turns that into 0.
    // With two MATCH clauses the choices are independent: 2 times 2 gives 4.
    check({
        {"MATCH (x)-[r1:CHAIN]-(y)-[r2:CHAIN]-(z) RETURN x.name AS x, z.name AS z", {"x", "z"},
         {{"a", "c"}, {"c", "a"}}},
        {"MATCH (x:P)-[r1]->(y)-[r2]-(z) RETURN r1.name AS r1, r2.name AS r2", {"r1", "r2"},
         {{"p1", "p2"}, {"p2", "p1"}}},
        {"MATCH (x:S)-[r1]-(y)-[r2]-(z) RETURN count(*) AS n", {"n"}, {{int64_t{0}}}},
        // A range of hops counts with the single hops around it.
        {"MATCH (x:A)-[r*1..2]-(y)-[s]-(z) RETURN y.name AS y, z.name AS z", {"y", "z"}, {{"b", "c"}}},
        {"MATCH (x:A)-[s]-(y)-[r*1..2]-(z) RETURN z.name AS z", {"z"}, {{"c"}}},
        // Separate pattern parts of one MATCH are one pattern.
        {"MATCH (x:P)-[r1]->(y), (u)-[r2:PAR]->(v) RETURN r1.name AS r1, r2.name AS r2", {"r1", "r2"},
         {{"p1", "p2"}, {"p2", "p1"}}},
        // Separate MATCH clauses may bind one relationship twice.
        {"MATCH (x:P)-[r1]->(y) MATCH (u)-[r2:PAR]->(v) RETURN count(*) AS n", {"n"}, {{int64_t{4}}}},
    });
}

TEST_F(MatchAndProjectionRules, OrderBySeesTheProjectedNames) {
    // The nums run from 1 to 6, so sorting by the negated value gives 6 first. In the second case
    // n must mean the projected number, because the node of that name cannot be multiplied. In the
    // third case m is the node under its new name, and its properties can still be read.
    check({
        {"MATCH (n) RETURN n.num AS x ORDER BY -x", {"x"},
         {{int64_t{6}}, {int64_t{5}}, {int64_t{4}}, {int64_t{3}}, {int64_t{2}}, {int64_t{1}}}, true},
        // The alias hides the node of the same name.
        {"MATCH (n) RETURN n.num AS n ORDER BY n * -1 LIMIT 2", {"n"}, {{int64_t{6}}, {int64_t{5}}}, true},
        {"MATCH (n) RETURN n.name AS nm, n AS m ORDER BY m.num DESC LIMIT 2", {"nm"}, {{"q"}, {"p"}}, true},
        {"MATCH (n) WITH n.num AS x ORDER BY -x LIMIT 2 RETURN x", {"x"}, {{int64_t{6}}, {int64_t{5}}}, true},
        // Above an aggregation only its columns are left.
        {"MATCH (n) RETURN count(*) AS c ORDER BY n.num", "ORDER BY reads n"},
    });
}

TEST_F(MatchAndProjectionRules, AnAggregateBesideANameThatIsNotGroupedIsRefused) {
    // In the accepted cases the groups are the nodes with outgoing edges: a, b and s have one each
    // and p has two. So p gives 5 + 2 = 7 in the first and 5 * 10 + 2 = 52 in the second, while c
    // and q start no edge and have no row.
    check({
        {"MATCH (me)-[r]->(you) RETURN me.num + count(you) AS v",
         "mixes an aggregate with the name me, which is not a grouping key"},
        {"MATCH (me)-[r]->(you) WITH me.name AS k, me.num * count(r) AS v RETURN v",
         "the name me, which is not a grouping key"},
        // Written as a grouping key, the same expression reads the key.
        {"MATCH (me)-[r]->(you) RETURN me.num AS k, me.num + count(you) AS v", {"k", "v"},
         {{int64_t{1}, int64_t{2}}, {int64_t{2}, int64_t{3}}, {int64_t{4}, int64_t{5}}, {int64_t{5}, int64_t{7}}}},
        {"MATCH (me)-[r]->(you) RETURN me, me.num * 10 + count(r) AS v", {"v"},
         {{int64_t{11}}, {int64_t{21}}, {int64_t{41}}, {int64_t{52}}}},
    });
}

TEST_F(MatchAndProjectionRules, PatternComprehensionBindsItsRelationshipAndTakesALoopOnce) {
    // The condition on p2 leaves one of the two parallel edges, so q is listed once. In the last
    // case r is already bound to p1 by the row. If the comprehension bound r afresh, it would list
    // p2 as well.
    check({
        {"MATCH (x:S) RETURN [(x)-[r]-(y) | y.name] AS names", {"names"}, {{List{"s"}}}},
        {"MATCH (n:A) RETURN [(n)-[r:CHAIN]->(m) | r.name] AS names", {"names"}, {{List{"ab"}}}},
        {"MATCH (n:P) RETURN [(n)-[r:PAR]->(m) WHERE r.name = 'p2' | m.name] AS names", {"names"}, {{List{"q"}}}},
        // A relationship the row binds already is the one the pattern takes.
        {"MATCH (n:P)-[r {name: 'p1'}]->(m) RETURN [(n)-[r]->(x) | r.name] AS names", {"names"}, {{List{"p1"}}}},
    });
}

TEST_F(MatchAndProjectionRules, WithWhereReadsDroppedNamesOnlyWithoutAggregation) {
    // Without aggregation each row still has its source row, so a.name can be read although only v
    // is projected, and c is kept by it. After count(*) a row stands for a whole group and a is
    // gone. In the last case x belongs to any, and only the num 1 of a equals one of its values.
    check({
        {"MATCH (a) WITH a.name AS v WHERE v = 'b' OR a.name = 'c' RETURN v", {"v"}, {{"b"}, {"c"}}},
        {"MATCH (a) WITH a.num AS v, count(*) AS c WHERE a.num > 1 RETURN v", "reads a"},
        // Names bound inside the condition are its own.
        {"MATCH (a:A) WITH a.num AS v WHERE any(x IN [1, 2] WHERE x = v) RETURN v", {"v"}, {{int64_t{1}}}},
    });
}

TEST_F(MatchAndProjectionRules, DuplicateColumnNamesAreRefused) {
    // The check applies to RETURN and WITH alike, and also when one of the two columns is an
    // aggregate.
    check({
        {"RETURN 1 AS a, 2 AS a", "The column name a is projected more than once"},
        {"MATCH (n:A) WITH n.num AS x, n.name AS x RETURN x", "column name x"},
        {"MATCH (n:A) RETURN n.num AS k, count(*) AS k", "column name k"},
    });
}

TEST_F(MatchAndProjectionRules, ANameKeepsOneKind) {
    // A name keeps its kind across clauses, within a single pattern and through a WITH that
    // renames it. The last case shows what stays allowed: x, r and y appear again as the kinds
    // they already have, and the repeated pattern just confirms the row, which leaves one.
    check({
        {"MATCH (x)-[r]->(y) MATCH (r) RETURN r",
         "Variable r is already bound as a relationship and cannot be used as a node."},
        {"MATCH p = (x:A)-[r]->(y) MATCH (p)-[s]->(t) RETURN p",
         "Variable p is already bound as a path and cannot be used as a node."},
        {"MATCH (x:A)-[r]->(y) MATCH (u)-[x]->(v) RETURN x",
         "Variable x is already bound as a node and cannot be used as a relationship."},
        {"MATCH (x)-[x]->(y) RETURN x", "Variable x is already bound as a node"},
        {"MATCH (x)-[r]->(y) WITH r AS e MATCH (e) RETURN e", "Variable e is already bound as a relationship"},
        {"MATCH (x:A)-[r]->(y) MATCH p = (y)-[s]->(z) MATCH (x)-[r]->(y) RETURN count(*) AS n", {"n"},
         {{int64_t{1}}}},
    });
}

TEST_F(MatchAndProjectionRules, TheSmallestIntegerIsALiteral) {
    // Without its sign the number is one more than the largest 64-bit integer, so the minus must
    // be read as part of the literal. Negating afterwards would come too late. The same has to
    // hold inside a list and to the left of IN.
    const PropertyValue smallest(std::numeric_limits<int64_t>::min());
    check({
        {"RETURN -9223372036854775808 AS v", {"v"}, {{smallest}}},
        {"RETURN [-9223372036854775808, -1] AS v", {"v"}, {{List{smallest, PropertyValue(int64_t{-1})}}}},
        {"RETURN -9223372036854775808 IN [-9223372036854775808] AS v", {"v"}, {{true}}},
        {"RETURN 9223372036854775807 AS v", {"v"}, {{std::numeric_limits<int64_t>::max()}}},
    });
}

// The error names the literal as written, wherever it stands.
TEST_F(MatchAndProjectionRules, NumberLiteralsOutOfRangeAreNamed) {
    const std::string integer = " is out of range: integers are 64-bit, from -9223372036854775808 to "
                                "9223372036854775807.";
    const std::string real = " is out of range: a float's magnitude is at most about 1.8e308.";
    // The integer cases include the nearest values past each end, 9223372036854775808 and
    // -9223372036854775809, and hexadecimal and octal forms must be quoted as they were typed. Hop
    // bounds have a smaller limit of their own: 0x80000000 is 2147483648, one too many. The final
    // count depends on the order of the cases: it finds no T node only if the CREATE with 1e999
    // failed before it wrote anything.
    check({
        {"RETURN 99999999999999999999 AS x", "The integer literal 99999999999999999999" + integer},
        {"RETURN 9223372036854775808 AS x", "The integer literal 9223372036854775808" + integer},
        {"RETURN -9223372036854775809 AS x", "The integer literal -9223372036854775809" + integer},
        {"RETURN 0x10000000000000000 AS x", "The integer literal 0x10000000000000000" + integer},
        {"RETURN -0x8000000000000001 AS x", "The integer literal -0x8000000000000001" + integer},
        {"RETURN 0o1777777777777777777777 AS x", "The integer literal 0o1777777777777777777777" + integer},
        {"RETURN 1e400 AS x", "The number literal 1e400" + real},
        {"RETURN -1.5E309 AS x", "The number literal -1.5E309" + real},
        {"RETURN [1, 99999999999999999999] AS x", "The integer literal 99999999999999999999" + integer},
        {"RETURN {a: [1e400]} AS x", "The number literal 1e400" + real},
        {"RETURN 1 + 1e400 AS x", "The number literal 1e400" + real},
        {"CREATE (:T {x: 1e999})", "The number literal 1e999" + real},
        {"MATCH (n {num: 99999999999999999999}) RETURN n", "The integer literal 99999999999999999999" + integer},
        {"MATCH (a)-[r:CHAIN {w: -1e400}]->(b) RETURN a", "The number literal -1e400" + real},
        {"UNWIND [1e400] AS v RETURN v", "The number literal 1e400" + real},
        {"MATCH (n) RETURN n LIMIT 99999999999999999999", "The integer literal 99999999999999999999" + integer},
        {"MATCH (n) RETURN n SKIP 0x1FFFFFFFFFFFFFFFF", "The integer literal 0x1FFFFFFFFFFFFFFFF" + integer},
        {"MATCH (a)-[*2147483648]->(b) RETURN a", "The hop bound 2147483648 is out of range: it is at most 2147483647."},
        {"MATCH (a), (b) RETURN shortestPath((a)-[*..0x80000000]->(b)) AS p",
         "The hop bound 0x80000000 is out of range: it is at most 2147483647."},
        {"RETURN -2.5 AS a, [-1.5e3] AS b, -0x10 AS c", {"a", "b", "c"},
         {{-2.5, PropertyValue(List{PropertyValue(-1500.0)}), int64_t{-16}}}},
        // An underflow is no overflow: it reads as the nearest double.
        {"RETURN 1e-400 AS x, -1e-400 = 0.0 AS z, 4.9e-324 > 0.0 AS y", {"x", "z", "y"}, {{0.0, true, true}}},
        {"MATCH (n:T) RETURN count(n) AS n", {"n"}, {{int64_t{0}}}},
    });
}

}  // namespace
}  // namespace graph::test
