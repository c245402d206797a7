#include <algorithm>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.hpp"
#include "index/index_manager.hpp"
#include "query/physical_tree_pool.hpp"
#include "query/plan_cache.hpp"

namespace graph::test {
namespace {

using List = PropertyValue::List;

Params ids(std::initializer_list<int64_t> values) {
    List list;
    for (int64_t v : values) list.emplace_back(v);
    return {{"id", PropertyValue(std::move(list))}};
}

// Five persons with ids 1..5, a chain of KNOWS and one LIKES.
constexpr const char* kData =
    "CREATE (a:Person {id: 1, name: 'A', age: 30}), (b:Person {id: 2, name: 'B', age: 25}), "
    "(c:Person {id: 3, name: 'C', age: 41}), (d:Person {id: 4, name: 'D', age: 19}), "
    "(e:Person {id: 5, name: 'E', age: 52}), "
    "(a)-[:KNOWS]->(b), (a)-[:KNOWS]->(c), (b)-[:KNOWS]->(c), (c)-[:KNOWS]->(d), (d)-[:LIKES]->(e)";

class KeptTreeRowsTest : public EngineTest {
protected:
    void SetUp() override {
        run(kData);
        run("CREATE INDEX ON :Person(id)");
    }

    std::vector<std::string> rows(const std::string& text, const Params& params = {}) const {
        const query::QueryResult result = run(text, params);
        std::vector<std::vector<PropertyValue>> cells;
        for (const auto& row : result.rows) {
            std::vector<PropertyValue> line;
            for (const std::string& name : result.columns) {
                const auto& cell = row.at(name);
                line.push_back(cell.isValue() ? cell.asValue() : PropertyValue("entity"));
            }
            cells.push_back(std::move(line));
        }
        return sortedTexts(cells);
    }

    // The rows of a tree converted for this run alone.
    std::vector<std::string> freshRows(const std::string& text, const Params& params = {}) const {
        engine->getPlanCache().clear();
        return rows(text, params);
    }

    size_t idleTrees(const std::string& text) const {
        const query::QueryPlan plan = engine->buildPlan(text);
        return plan.trees ? plan.trees->idleCount() : 0;
    }

    // Runs text once so that its tree is kept, then after each change
    // compares the kept tree's rows with a fresh conversion's and with
    // what the change must give.
    void expectAfterChange(const std::string& text, const std::string& change,
                           const std::vector<std::string>& before, const std::vector<std::string>& after) {
        expectAfterChange(text, change, [&] { run(change); }, before, after);
    }
    void expectAfterChange(const std::string& text, const std::string& name, const std::function<void()>& change,
                           const std::vector<std::string>& before, const std::vector<std::string>& after) {
        SCOPED_TRACE(text + " / " + name);
        EXPECT_EQ(rows(text), before);
        ASSERT_EQ(idleTrees(text), 1u);
        change();
        EXPECT_EQ(rows(text), after);
        EXPECT_EQ(freshRows(text), after);
    }
};

TEST_F(KeptTreeRowsTest, AKeptTreeGivesTheRowsOfAFreshOneAsParametersChange) {
    struct Case {
        std::string text;
        std::vector<Params> params;
        // A tree that holds a parameter's value is never kept.
        bool kept = true;
    };
    const auto id = [](int64_t v) { return Params{{"id", PropertyValue(v)}}; };
    const std::vector<Case> cases = {
        {"MATCH (p:Person {id: $id}) RETURN p.name AS n", {id(1), id(3), id(9), id(3)}},
        {"MATCH (p:Person) WHERE id(p) = $id RETURN p.name AS n", {id(1), id(2), id(-1), id(2)}},
        // A key of another kind, null and a double equal to an id match nothing.
        {"MATCH (p:Person) WHERE p.id = $id RETURN p.name AS n",
         {id(2), {{"id", PropertyValue("2")}}, {{"id", PropertyValue()}}, {{"id", PropertyValue(2.0)}}, id(5)}},
        {"MATCH (a:Person {id: $id})-[:KNOWS]->(b) RETURN b.name AS n", {id(1), id(3), id(5), id(1)}},
        {"MATCH (a:Person {id: $id})-[:KNOWS]->()-[:KNOWS]->(c) RETURN DISTINCT c.name AS n", {id(1), id(2), id(4)}},
        {"MATCH (a:Person {id: $id})-[:KNOWS*1..3]->(b) RETURN b.name AS n", {id(1), id(4), id(2)}},
        {"MATCH (a:Person {id: $id}) OPTIONAL MATCH (a)-[:KNOWS]->(b) RETURN a.name AS a, b.name AS b",
         {id(1), id(4), id(5)}},
        {"MATCH (p:Person) WHERE p.age > $id RETURN count(p) AS c, sum(p.age) AS s", {id(20), id(40), id(99)}},
        {"MATCH (p:Person) WHERE p.age > $id RETURN p.name AS n ORDER BY n LIMIT 2", {id(20), id(40), id(99)}},
        {"MATCH (p:Person) RETURN percentileDisc(p.age, $id) AS q",
         {{{"id", PropertyValue(0.0)}}, {{"id", PropertyValue(1.0)}}, {{"id", PropertyValue(0.5)}}},
         false},
        {"UNWIND $id AS x RETURN x", {ids({1, 2, 3}), ids({}), ids({7})}},
        {"UNWIND $id AS x MATCH (p:Person {id: x}) RETURN p.name AS n",
         {ids({1, 5}), ids({2}), ids({})}},
        {"MATCH (p:Person {id: $id}) RETURN p.name AS n UNION MATCH (p:Person) WHERE p.age < 20 RETURN p.name AS n",
         {id(1), id(4), id(2)}},
        {"MATCH (a:Person {id: $id}), (b:Person) WHERE b.age > a.age RETURN b.name AS n", {id(1), id(5), id(4)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        rows(c.text, c.params.front());
        for (const Params& params : c.params) {
            const std::vector<std::string> kept = rows(c.text, params);
            EXPECT_EQ(kept, freshRows(c.text, params));
        }
        EXPECT_EQ(idleTrees(c.text), c.kept ? 1u : 0u);
    }
}

// A kept scan builds its rows in the records of the batch its last run
// handed back: a run of fewer rows, of none, or of a node lacking the
// properties asked for must show nothing of the rows before it.
TEST_F(KeptTreeRowsTest, ARunShowsNothingOfTheRowsOfTheRunBefore) {
    run("CREATE (:Person {id: 6})");
    struct Step {
        std::vector<int64_t> ids;
        std::vector<std::string> want;
    };
    const std::vector<Step> steps = {
        {{1, 2, 3}, {"INTEGER:30|STRING:A|", "INTEGER:25|STRING:B|", "INTEGER:41|STRING:C|"}},
        {{6}, {"NULL:null|NULL:null|"}},
        {{}, {}},
        {{4, 6}, {"INTEGER:19|STRING:D|", "NULL:null|NULL:null|"}},
        {{2}, {"INTEGER:25|STRING:B|"}},
    };
    for (const std::string text : {"MATCH (p:Person) WHERE p.id IN $id RETURN p.age AS a, p.name AS n",
                                   "MATCH (p:Person) WHERE p.id IN $id RETURN p.age AS n, p.name AS p"}) {
        SCOPED_TRACE(text);
        for (const Step& step : steps) {
            std::vector<std::string> want = step.want;
            std::sort(want.begin(), want.end());
            List list(step.ids.begin(), step.ids.end());
            EXPECT_EQ(rows(text, {{"id", PropertyValue(std::move(list))}}), want);
        }
        EXPECT_EQ(idleTrees(text), 1u);
    }
}

TEST_F(KeptTreeRowsTest, AKeptTreeSeesDataChangedBetweenRuns) {
    expectAfterChange("MATCH (p:Person) WHERE p.age > 40 RETURN p.name AS n", "CREATE (:Person {id: 6, name: 'F', age: 70})",
                      {"STRING:C|", "STRING:E|"}, {"STRING:C|", "STRING:E|", "STRING:F|"});
    expectAfterChange("MATCH (a:Person {id: 1})-[:KNOWS]->(b) RETURN b.name AS n",
                      "MATCH (a:Person {id: 1})-[k:KNOWS]->(b:Person {id: 2}) DELETE k", {"STRING:B|", "STRING:C|"},
                      {"STRING:C|"});
    expectAfterChange("MATCH (p:Person {id: 4}) RETURN p.age AS a", "MATCH (p:Person {id: 4}) SET p.age = 20",
                      {"INTEGER:19|"}, {"INTEGER:20|"});
}

// Labels and types named before they exist resolve to "no token" when the
// tree is built; once created, a kept tree must see their nodes.
TEST_F(KeptTreeRowsTest, AKeptTreeSeesLabelsAndTypesCreatedAfterItWasBuilt) {
    expectAfterChange("MATCH (n:Later) RETURN count(n) AS c", "CREATE (:Later)", {"INTEGER:0|"}, {"INTEGER:1|"});
    expectAfterChange("MATCH (n:Person:Chief) RETURN n.name AS n", "MATCH (p:Person {id: 2}) SET p:Chief", {},
                      {"STRING:B|"});
    expectAfterChange("MATCH (a:Person {id: 1})-->(b:Boss) RETURN b.name AS n", "MATCH (p:Person {id: 3}) SET p:Boss",
                      {}, {"STRING:C|"});
    expectAfterChange("MATCH (n:Person:Lead) RETURN count(n.name) AS c", "MATCH (p:Person {id: 5}) SET p:Lead",
                      {"INTEGER:0|"}, {"INTEGER:1|"});
    expectAfterChange("MATCH (a:Person {id: 5})-[:MENTORS]->(b) RETURN b.name AS n",
                      "MATCH (a:Person {id: 5}), (b:Person {id: 1}) CREATE (a)-[:MENTORS]->(b)", {}, {"STRING:A|"});
}

// Through the index manager, as a host program may: the plan cache is not
// emptied, so the kept trees themselves must notice.
TEST_F(KeptTreeRowsTest, AKeptTreeFollowsIndexesCreatedAndDropped) {
    const auto& indexes = engine->getIndexManager();
    // Committed, as a statement's change would be, so readers see it.
    const auto committed = [&](const std::function<bool()>& change) {
        Transaction txn = db->beginTransaction();
        ASSERT_TRUE(change());
        txn.commit();
    };
    const std::string byName = "MATCH (p:Person {name: 'C'}) RETURN p.id AS i";
    expectAfterChange(byName, "index created", [&] { committed([&] { return indexes->createIndex("", "node", "Person", "name"); }); },
                      {"INTEGER:3|"}, {"INTEGER:3|"});
    run("CREATE (:Person {id: 7, name: 'C'})");
    expectAfterChange(byName, "index dropped", [&] { committed([&] { return indexes->dropIndexByDefinition("Person", "name"); }); },
                      {"INTEGER:3|", "INTEGER:7|"}, {"INTEGER:3|", "INTEGER:7|"});
    // The index the tree looks up is gone: its rows come from a scan again,
    // new nodes included.
    const std::string byId = "MATCH (p:Person {id: 2}) RETURN p.name AS n";
    expectAfterChange(byId, "index dropped", [&] { committed([&] { return indexes->dropIndexByDefinition("Person", "id"); }); },
                      {"STRING:B|"}, {"STRING:B|"});
    run("CREATE (:Person {id: 2, name: 'B2'})");
    EXPECT_EQ(rows("MATCH (p:Person {id: 2}) RETURN p.name AS n"), (std::vector<std::string>{"STRING:B2|", "STRING:B|"}));
}

// Each schema statement retires the kept trees of every cached plan: the
// next run of the same text plans and converts anew, against the indexes
// now there, and keeps that tree instead.
TEST_F(KeptTreeRowsTest, ACachedStatementRunsANewPlanAfterEachSchemaStatement) {
    const std::string byName = "MATCH (p:Person) WHERE p.name = $n RETURN p.id AS i";
    const std::string byId = "MATCH (p:Person {id: $id})-[:KNOWS]->(b) RETURN count(*) AS c";
    const auto name = [](const char* n) { return Params{{"n", PropertyValue(std::string(n))}}; };
    const auto id = [](int64_t v) { return Params{{"id", PropertyValue(v)}}; };
    struct Step {
        std::string schema;
        std::string text;
        Params params;
        std::vector<std::string> rows;
    };
    const std::vector<Step> steps = {
        {"CREATE INDEX ON :Person(name)", byName, name("C"), {"INTEGER:3|"}},
        {"CREATE CONSTRAINT older FOR (p:Person) REQUIRE p.age IS UNIQUE", byName, name("D"), {"INTEGER:4|"}},
        {"DROP INDEX ON :Person(name)", byName, name("B"), {"INTEGER:2|"}},
        // The tree kept before this drop looks the id up in its index.
        {"DROP INDEX ON :Person(id)", byId, id(1), {"INTEGER:2|"}},
        {"DROP CONSTRAINT older", byId, id(3), {"INTEGER:1|"}},
        {"CREATE INDEX ON :Person(id)", byId, id(2), {"INTEGER:1|"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.schema);
        rows(step.text, step.params);
        const std::shared_ptr<query::PhysicalTreePool> before = engine->buildPlan(step.text).trees;
        ASSERT_TRUE(before);
        ASSERT_EQ(before->idleCount(), 1u);
        const uint64_t misses = engine->getPlanCache().getMisses();
        run(step.schema);
        EXPECT_EQ(before->idleCount(), 0u);
        // Written after the change, so only a plan that sees it finds them.
        run("CREATE (:Person {id: 10, name: 'C'})");
        run("MATCH (p:Person {id: 10}) DETACH DELETE p");
        EXPECT_EQ(rows(step.text, step.params), step.rows);
        // The schema statement, the two writes and the read itself.
        EXPECT_EQ(engine->getPlanCache().getMisses(), misses + 4);
        const std::shared_ptr<query::PhysicalTreePool> after = engine->buildPlan(step.text).trees;
        ASSERT_TRUE(after);
        EXPECT_NE(after, before);
        EXPECT_EQ(after->idleCount(), 1u);
        EXPECT_EQ(rows(step.text, step.params), freshRows(step.text, step.params));
    }
}

TEST_F(KeptTreeRowsTest, ARunStoppedEarlyOrFailedLeavesNextRunsWhole) {
    const std::string limited = "MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS a, b.name AS b ORDER BY a, b LIMIT 2";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rows(limited), freshRows(limited));
    const std::string stopped = "UNWIND $id AS x MATCH (p:Person {id: x}) RETURN p.name AS n LIMIT 1";
    EXPECT_EQ(rows(stopped, ids({1, 2, 3})), (std::vector<std::string>{"STRING:A|"}));
    EXPECT_EQ(rows(stopped, ids({4, 5})), (std::vector<std::string>{"STRING:D|"}));

    // A division by zero fails the run part way through its rows.
    const std::string failing = "UNWIND $id AS x MATCH (p:Person {id: x}) RETURN p.age / (x - 2) AS q";
    EXPECT_EQ(rows(failing, ids({1})), (std::vector<std::string>{"INTEGER:-30|"}));
    EXPECT_THROW(rows(failing, ids({1, 2, 3})), std::runtime_error);
    EXPECT_EQ(rows(failing, ids({3, 4})), (std::vector<std::string>{"DOUBLE:9.5|", "INTEGER:41|"}));
}

// A read inside a write transaction runs the kept tree too, and sees what
// the transaction has written so far, as a fresh conversion would.
TEST_F(KeptTreeRowsTest, AReadInAWriteTransactionRunsAKeptTreeAndSeesItsWrites) {
    const std::string read = "MATCH (p:Person) WHERE p.id = $id RETURN p.name AS n";
    const auto inWrite = [&](int64_t id) {
        query::QueryContext context;
        context.parameters = {{"id", PropertyValue(id)}};
        context.transactionMode = 1;
        std::vector<PropertyValue> names;
        for (const auto& row : engine->executePlan(engine->buildPlan(read), context).rows)
            names.push_back(row.at("n").asValue());
        return names;
    };
    {
        Transaction txn = db->beginTransaction();
        // The first run converts and keeps its tree; the next ones run it.
        EXPECT_EQ(inWrite(2), (std::vector<PropertyValue>{PropertyValue("B")}));
        EXPECT_EQ(idleTrees(read), 1u);
        EXPECT_EQ(inWrite(1), (std::vector<PropertyValue>{PropertyValue("A")}));
        query::QueryContext context;
        context.transactionMode = 1;
        engine->executePlan(engine->buildPlan("CREATE (:Person {id: 9, name: 'I'})"), context);
        EXPECT_EQ(inWrite(9), (std::vector<PropertyValue>{PropertyValue("I")}));
        EXPECT_EQ(idleTrees(read), 1u);
        txn.rollback();
    }
    EXPECT_EQ(rows(read, {{"id", int64_t{9}}}), std::vector<std::string>{});
    EXPECT_EQ(freshRows(read, {{"id", int64_t{9}}}), std::vector<std::string>{});
    // Writes convert every run and keep nothing.
    EXPECT_FALSE(engine->buildPlan("MATCH (p:Person {id: 1}) SET p.seen = true").trees);
    // Runs in turn share one tree.
    for (int i = 0; i < 10; ++i) rows(read, {{"id", int64_t{3}}});
    EXPECT_EQ(idleTrees(read), 1u);
}

// Eight threads, each in its own read-only transaction, run the same
// cached statements with their own parameters: every run holds a tree of
// its own, and the trees handed back serve the other threads' later runs.
TEST_F(KeptTreeRowsTest, ConcurrentRunsOfOnePlanEachGetTheirOwnTree) {
    struct Statement {
        std::string text;
        std::vector<PropertyValue> byId;  // the answer for ids 1..5
    };
    const std::vector<Statement> statements = {
        {"MATCH (p:Person) WHERE p.id = $id RETURN p.name AS c",
         {PropertyValue("A"), PropertyValue("B"), PropertyValue("C"), PropertyValue("D"), PropertyValue("E")}},
        {"MATCH (a:Person {id: $id})-[:KNOWS]->(b:Person) RETURN count(*) AS c",
         {int64_t{2}, int64_t{1}, int64_t{1}, int64_t{0}, int64_t{0}}},
        {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE a.id = $id RETURN count(DISTINCT c) AS c",
         {int64_t{2}, int64_t{1}, int64_t{0}, int64_t{0}, int64_t{0}}},
    };
    for (const Statement& statement : statements) rows(statement.text, {{"id", int64_t{1}}});
    constexpr int kThreads = 8;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Transaction txn = db->beginReadOnlyTransaction();
            for (int i = 0; i < 150; ++i) {
                const Statement& statement = statements[static_cast<size_t>(i + t) % statements.size()];
                const int64_t id = (t + i) % 5 + 1;
                query::QueryContext context;
                context.parameters = {{"id", PropertyValue(id)}};
                context.transactionMode = 2;
                const query::QueryResult result = engine->executePlan(engine->buildPlan(statement.text), context);
                if (result.rows.size() != 1 ||
                    result.rows.front().at("c").asValue() != statement.byId[static_cast<size_t>(id - 1)]) {
                    ++wrong;
                }
            }
            txn.commit();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    for (const Statement& statement : statements) {
        EXPECT_GE(idleTrees(statement.text), 1u);
        EXPECT_LE(idleTrees(statement.text), query::PhysicalTreePool::MAX_IDLE_TREES);
    }
}

}  // namespace
}  // namespace graph::test
