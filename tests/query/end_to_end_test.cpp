/*
 * Runs query statements against a real database file and compares what comes back with expected
 * rows. One test walks a table of cases: each case gets its own database, its setup statements go
 * through run() in order, then its query runs, and rowsOf turns the result into plain rows that
 * are compared as text. The remaining tests use the database the fixture opened and check what
 * such a table can't express, such as a thrown error, a token id or values that differ between
 * runs. An engine is released before the database it came from.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/temporal.hpp"
#include "query/engine_fixture.hpp"

namespace graph::test {
namespace {

using Row = std::vector<PropertyValue>;
using List = PropertyValue::List;
using Map = PropertyValue::Map;

// Carries its own parameters, so a setup statement can bind values just as the query under test
// can.
struct Step {
    std::string query;
    Params params;
};

// Filled by position in cases(), so a new field belongs at the end with a default, or the existing
// entries shift.
struct Case {
    std::string name;
    std::vector<Step> setup;  // run before the query, each as its own statement
    std::string query;
    Params params;
    // Used twice: compared with the result's own column list, and as the order in which rowsOf
    // lays out the cells. The cells in rows must follow the same order.
    std::vector<std::string> columns;
    std::vector<Row> rows;  // any order, unless ordered
    bool ordered = false;
};

class EndToEndTest : public EngineTest {
protected:
    // Starts with one empty row per result row and appends a column at a time. column() returns
    // one value for each result row, so the index i stays in range and the cells line up. A name
    // the result lacks gives nulls rather than an error, as does a cell that isn't a plain value.
    std::vector<Row> rowsOf(const query::QueryResult& result, const std::vector<std::string>& columns) const {
        std::vector<Row> rows(result.rows.size());
        for (const auto& name : columns) {
            const auto values = column(result, name);
            for (size_t i = 0; i < values.size(); ++i) rows[i].push_back(values[i]);
        }
        return rows;
    }
};

const Step fixture{FIXTURE, {}};
// Listed after fixture in the setups, so the index is created over nodes that already exist. The
// same age query also appears without it and must give the same names.
const Step ageIndex{"CREATE INDEX ON :Person(age)", {}};

// Write expected values with the kind the query returns: rowText puts the type name before the
// text, so an integer 1 and a string '1' don't match.
std::vector<Case> cases() {
    // Some answers worked out from the fixture: ages 30, 25 and 35.5 against 25.5 leave Ann and
    // Cy. KNOWS*1..2 from Ann reaches Bob in one hop and Cy in two, while *0..2 adds Ann herself
    // at length 0. Merging ids 1, 2 and 1 leaves two users, since the third finds the first.
    // Grouping by age > 26 puts Bob alone under false and two people under true, and false sorts
    // first.
    return {
        {"arithmetic", {}, "RETURN 1 + 2 * 3 AS v", {}, {"v"}, {{int64_t{7}}}},
        {"numeric comparison across integers and doubles",
         {fixture},
         "MATCH (n:Person) WHERE n.age > 25.5 RETURN n.name AS name",
         {},
         {"name"},
         {{"Ann"}, {"Cy"}}},
        {"numeric comparison over an index",
         {fixture, ageIndex},
         "MATCH (n:Person) WHERE n.age > 25.5 RETURN n.name AS name",
         {},
         {"name"},
         {{"Ann"}, {"Cy"}}},
        {"a second MATCH continues from the first",
         {fixture},
         "MATCH (a {name: 'Ann'}) MATCH (a)-->(b) RETURN b.name AS name",
         {},
         {"name"},
         {{"Bob"}, {"Oslo"}}},
        {"variable-length path binds its relationships",
         {fixture},
         "MATCH (a:Person {name: 'Ann'})-[r:KNOWS*1..2]->(x) RETURN x.name AS name, size(r) AS hops",
         {},
         {"name", "hops"},
         {{"Bob", int64_t{1}}, {"Cy", int64_t{2}}}},
        {"a named path's length is its hop count",
         {fixture},
         "MATCH p = (a:Person {name: 'Ann'})-[:KNOWS*0..2]->(x) RETURN x.name AS name, length(p) AS hops",
         {},
         {"name", "hops"},
         {{"Ann", int64_t{0}}, {"Bob", int64_t{1}}, {"Cy", int64_t{2}}}},
        {"an unknown label matches nothing", {fixture}, "MATCH (a)-->(b:Nope) RETURN b", {}, {"b"}, {}},
        {"equality with null holds for nothing", {fixture}, "MATCH (n) WHERE n.x = null RETURN n", {}, {"n"}, {}},
        {"OPTIONAL MATCH without a match yields one null row",
         {fixture},
         "OPTIONAL MATCH (n:Nope) RETURN n",
         {},
         {"n"},
         {{PropertyValue()}}},
        {"comma patterns read values bound before them",
         {fixture},
         "UNWIND $pairs AS p MATCH (a:Person {name: p.a}), (b:Person {name: p.b}) RETURN a.name AS a, b.name AS b",
         {{"pairs", List{Map{{"a", "Ann"}, {"b", "Bob"}}, Map{{"a", "Cy"}, {"b", "Ann"}}}}},
         {"a", "b"},
         {{"Ann", "Bob"}, {"Cy", "Ann"}}},
        {"parameter lookup over an index",
         {fixture, {"CREATE INDEX ON :Person(name)", {}}},
         "MATCH (n:Person {name: $name}) RETURN n.age AS age",
         {{"name", "Cy"}},
         {"age"},
         {{35.5}}},
        {"parameter equality stays exact over an index",
         {fixture, ageIndex},
         "MATCH (n:Person) WHERE n.age = $age RETURN n.name AS name",
         {{"age", int64_t{30}}},
         {"name"},
         {{"Ann"}}},
        {"UNWIND reads parameters", {}, "UNWIND [1, $x] AS v RETURN v", {{"x", "two"}}, {"v"},
         {{int64_t{1}}, {"two"}}},
        {"SET += stores a parameter map",
         {fixture,
          {"MATCH (n {name: 'Ann'}) SET n += $m", {{"m", Map{{"city", "Oslo"}, {"tags", List{int64_t{1}, 2.5}}}}}}},
         "MATCH (n {name: 'Ann'}) RETURN n.city AS city, n.tags AS tags, n.age AS age",
         {},
         {"city", "tags", "age"},
         {{"Oslo", List{int64_t{1}, 2.5}, int64_t{30}}}},
        {"CREATE stores node properties from parameters",
         {{"CREATE (:T {v: $v})", {{"v", List{"a", int64_t{2}}}}},
          {"CREATE (:T {v: $v})", {{"v", TemporalDate::fromYMD(2024, 2, 29)}}}},
         "MATCH (t:T) RETURN t.v AS v",
         {},
         {"v"},
         {{List{"a", int64_t{2}}}, {TemporalDate::fromYMD(2024, 2, 29)}}},
        {"CREATE stores edge properties from parameters",
         {{"CREATE ()-[:R {w: $w}]->()", {{"w", Map{{"k", true}}}}}},
         "MATCH ()-[r:R]->() RETURN r.w AS w",
         {},
         {"w"},
         {{Map{{"k", true}}}}},
        {"MERGE matches by parameter value",
         {{"MERGE (u:User {id: $id})", {{"id", int64_t{1}}}},
          {"MERGE (u:User {id: $id})", {{"id", int64_t{2}}}},
          {"MERGE (u:User {id: $id})", {{"id", int64_t{1}}}}},
         "MATCH (u:User) RETURN u.id AS id",
         {},
         {"id"},
         {{int64_t{1}}, {int64_t{2}}}},
        {"ORDER BY written as a grouping key sorts the groups",
         {fixture},
         "MATCH (n) RETURN n.name, count(*) ORDER BY n.name DESC",
         {},
         {"n.name", "count(*)"},
         {{"Oslo", int64_t{1}}, {"Cy", int64_t{1}}, {"Bob", int64_t{1}}, {"Ann", int64_t{1}}},
         true},
        {"ORDER BY written as an aggregate sorts on its result",
         {fixture},
         "MATCH ()-[r]->() RETURN type(r), count(*) ORDER BY count(*) DESC, type(r)",
         {},
         {"type(r)", "count(*)"},
         {{"KNOWS", int64_t{2}}, {"LIVES_IN", int64_t{1}}},
         true},
        {"WITH sorts its groups the same way",
         {fixture},
         "MATCH (n:Person) WITH n.age > 26 AS old, count(*) AS c ORDER BY n.age > 26 RETURN old, c",
         {},
         {"old", "c"},
         {{false, int64_t{1}}, {true, int64_t{2}}},
         true},
        {"WHERE after an in-query CALL reads names bound before it",
         {fixture, {"CALL dbms.setConfig('query.timeout_ms', 30000)", {}}},
         "MATCH (n:Person) CALL dbms.listConfig() YIELD key WHERE key = 'query.timeout_ms' AND n.age > 31 "
         "RETURN n.name AS name, key",
         {},
         {"name", "key"},
         {{"Cy", "query.timeout_ms"}}},
        {"aggregated columns keep the order RETURN writes them in",
         {fixture},
         "MATCH (a:Person)-[:KNOWS]->(b) RETURN count(*) AS c, a.name AS name, collect(b.name) AS friends, "
         "{k: a.name} AS m",
         {},
         {"c", "name", "friends", "m"},
         {{int64_t{1}, "Ann", List{"Bob"}, Map{{"k", "Ann"}}}, {int64_t{1}, "Bob", List{"Cy"}, Map{{"k", "Bob"}}}}},
    };
}

TEST_F(EndToEndTest, StatementsYieldTheirRows) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        TempDir caseDir;
        // In the first round this replaces the database the fixture constructor opened. Later
        // rounds find db empty, because the round before released it.
        db = std::make_unique<Database>(caseDir.file("case.db"), storage::OpenMode::OPEN_OR_CREATE, 256);
        db->open();
        engine = db->getQueryEngine();
        // An exception becomes a failure of this case alone, so the loop still reaches the release
        // below and the cases after it.
        try {
            for (const auto& step : c.setup) run(step.query, step.params);
            const auto result = run(c.query, c.params);
            // Needed beside the row check, because a missing column would otherwise pass as a
            // column of nulls.
            EXPECT_EQ(result.columns, c.columns);
            const auto rows = rowsOf(result, c.columns);
            if (c.ordered) {
                // Texts are compared in result order, so a right set of rows in the wrong order
                // fails.
                std::vector<std::string> got, want;
                for (const auto& row : rows) got.push_back(rowText(row));
                for (const auto& row : c.rows) want.push_back(rowText(row));
                EXPECT_EQ(got, want);
            } else {
                // Sorting both sides drops the order but keeps duplicates, so a row returned twice
                // still fails.
                EXPECT_EQ(sortedTexts(rows), sortedTexts(c.rows));
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        // Runs after a caught exception too. Both are released before caseDir goes out of scope,
        // so the database isn't open when its directory object is destroyed.
        engine.reset();
        db.reset();
    }
}

// Looking for a label must not register its name. The fixture has no Nope, so the lookup
// afterwards is expected to give 0.
TEST_F(EndToEndTest, UnmatchedLabelCreatesNoToken) {
    run(FIXTURE);
    run("MATCH (a)-->(b:Nope) RETURN b");
    EXPECT_EQ(db->getStorage()->getDataManager()->resolveTokenId("Nope"), 0);
}

// Builds and executes the plan by hand, because run() would see mutatesData and choose a
// read-write transaction.
TEST_F(EndToEndTest, WriteInAReadOnlyTransactionFailsAndStoresNothing) {
    query::QueryPlan plan = engine->buildPlan("CREATE (:T {v: 1})");
    ASSERT_TRUE(plan.mutatesData);
    {
        // The inner block ends this transaction, without a commit, before run() below begins its
        // own.
        Transaction txn = db->beginReadOnlyTransaction();
        query::QueryContext context;
        // The same mode run() sets for a read-only transaction; the context and the transaction
        // have to agree.
        context.transactionMode = 2;
        EXPECT_THROW(engine->executePlan(std::move(plan), context), std::runtime_error);
    }
    EXPECT_TRUE(run("MATCH (t:T) RETURN t").rows.empty());
}

// More groups than a grouping holds in memory: the rows past its budget go
// to temporary files and come back into the same answer.
TEST_F(EndToEndTest, AGroupingLargerThanItsMemoryBudgetGivesEveryGroup) {
    // A key k with three rows sums to 3k + 270000, so 20000 gives 330000. A key with two rows
    // reaches 270000 at most (key 0: 90000 + 180000), so the top three come from the three-row
    // keys. Their sums differ, which makes the order under LIMIT certain.
    const auto result = run(
        "UNWIND range(1, 200000) AS i WITH i % 90000 AS k, i RETURN k, count(*) AS c, sum(i) AS s, "
        "toString(k) AS t ORDER BY s DESC LIMIT 3");
    // Keys 1..20000 have three rows (k, k + 90000, k + 180000), the rest two.
    EXPECT_EQ(rowsOf(result, {"k", "c", "s"}),
              (std::vector<Row>{{int64_t{20000}, int64_t{3}, int64_t{330000}},
                                {int64_t{19999}, int64_t{3}, int64_t{329997}},
                                {int64_t{19998}, int64_t{3}, int64_t{329994}}}));
    // Repeats the grouping with string keys, 'n0' to 'n89999'. The row count alone shows a lost
    // group as too few, and a group split between memory and file as too many.
    const auto groups = run("UNWIND range(1, 200000) AS i WITH 'n' + toString(i % 90000) AS k RETURN k, count(*) AS c");
    EXPECT_EQ(groups.rows.size(), size_t{90000});
}

// The same text runs twice, so a value worked out once and reused with a stored plan or result
// would show up as equal.
TEST_F(EndToEndTest, RandDiffersBetweenRuns) {
    const auto first = column(run("RETURN rand() AS r"), "r");
    const auto second = column(run("RETURN rand() AS r"), "r");
    // The sizes are asserted first because indexing an empty vector below would be undefined.
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first[0], second[0]);
}

}  // namespace
}  // namespace graph::test
