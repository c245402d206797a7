/*
 * Runs the query engine on a real database, from query text through the plan cache and the
 * transaction mode check to execution under the configured limits. Hit and miss counts show which
 * texts were planned anew, and settings written by setConfig govern the executions that follow.
 * The closing tests cover ownership of the engine, its pool, its observers and the storage; there
 * the fixture's own shared pointers must be released before a weak pointer can expire.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "index/index_manager.hpp"
#include "query/engine_fixture.hpp"
#include "query/execution/physical_operator.hpp"
#include "query/physical_plan_converter.hpp"
#include "query/query_builder.hpp"
#include "query/query_planner.hpp"
#include "storage/graph/entity_observer_manager.hpp"
#include "storage/graph/state/system_state_manager.hpp"
#include "storage/system_config_manager.hpp"
#include "util/perf_trace.hpp"
#include "util/thread_pool.hpp"

namespace graph::test {
namespace {

using query::Language;
using query::QueryContext;
using query::QueryPlan;

// Gives the text of the std::exception that the action throws, or an empty string when it ends
// normally. One comparison thus checks both that a call failed and why, and a mismatch prints the
// actual message.
std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Adds stored settings and the plan cache's counters to the engine fixture. The counters add up
// over the whole test, so a test that loads data first compares against a count taken after
// loading.
class QueryEngineTest : public EngineTest {
protected:
    // Committed, so read-only transactions see it too.
    void setConfig(const std::string& field, int64_t value) const {
        Transaction txn = db->beginTransaction();
        db->getStorage()->getSystemStateManager()->set("sys.config", field, value);
        txn.commit();
    }
    uint64_t hits() const { return engine->getPlanCache().getHits(); }
    uint64_t misses() const { return engine->getPlanCache().getMisses(); }
};

TEST_F(QueryEngineTest, RepeatedTextIsServedFromTheCacheSharingItsTree) {
    // The parameter is bound at each run and is not part of the key, so runs with x = 2 and x = 5
    // use one plan.
    const std::string text = "UNWIND [1, $x] AS v RETURN v";
    const auto first = column(run(text, {{"x", int64_t{2}}}), "v");
    EXPECT_EQ(misses(), 1u);
    const auto second = column(run(text, {{"x", int64_t{5}}}), "v");
    EXPECT_EQ(hits(), 1u);
    EXPECT_EQ(misses(), 1u);
    EXPECT_EQ(first, (std::vector<PropertyValue>{int64_t{1}, int64_t{2}}));
    EXPECT_EQ(second, (std::vector<PropertyValue>{int64_t{1}, int64_t{5}}));

    // Hits share the cached tree instead of copying it.
    QueryPlan a = engine->buildPlan(text);
    QueryPlan b = engine->buildPlan(text);
    ASSERT_TRUE(a.tree() && b.tree());
    EXPECT_EQ(a.tree(), b.tree());

    // Keys are exact: white space and letter case make new texts.
    run("unwind [1, $x] AS v RETURN v", {{"x", int64_t{1}}});
    run("UNWIND [1, $x] AS v  RETURN v", {{"x", int64_t{1}}});
    // Three texts were planned: the original, the one with lower-case unwind and the one with two
    // spaces before RETURN.
    EXPECT_EQ(misses(), 3u);
}

// One cached plan serves every run of its text: each run sees its own
// parameters, and a run that fails leaves the plan as good as before.
TEST_F(QueryEngineTest, ACachedPlanGivesEachRunItsOwnRowsAndSurvivesAFailure) {
    run(FIXTURE);
    const std::string hop = "MATCH (a:Person {name: $who})-[:KNOWS]->(b:Person) RETURN b.name AS v, 6 / $d AS q";
    const std::string pairs =
        "MATCH (a:Person {name: $who})-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN count(DISTINCT c) / $d AS v";
    struct Case {
        std::string text;
        Params params;
        std::vector<PropertyValue> v;  // empty: the run fails
    };
    // The order matters: failing runs come before good runs of the same text, so state left behind
    // by a failure would show in a later case. For example, Bob has no path of two hops and
    // expects 0; a Cy left over from Ann's runs would make it 1.
    const Case cases[] = {
        {hop, {{"who", std::string("Ann")}, {"d", int64_t{2}}}, {std::string("Bob")}},
        {hop, {{"who", std::string("Bob")}, {"d", int64_t{0}}}, {}},
        {hop, {{"who", std::string("Bob")}, {"d", int64_t{3}}}, {std::string("Cy")}},
        {hop, {{"who", std::string("Cy")}, {"d", int64_t{3}}}, {}},
        {pairs, {{"who", std::string("Ann")}, {"d", int64_t{0}}}, {}},
        {pairs, {{"who", std::string("Ann")}, {"d", int64_t{1}}}, {int64_t{1}}},
        {pairs, {{"who", std::string("Bob")}, {"d", int64_t{1}}}, {int64_t{0}}},
        {hop, {{"who", std::string("Ann")}, {"d", int64_t{1}}}, {std::string("Bob")}},
    };
    const uint64_t missesBefore = misses();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " who=" + c.params.at("who").toString() + " d=" + c.params.at("d").toString());
        // A zero divisor marks the failing runs, not an empty v: Cy with d = 3 also has an empty
        // v, because Cy knows nobody and the run succeeds with no rows.
        const bool fails = c.params.at("d") == PropertyValue(int64_t{0});
        if (fails) {
            EXPECT_EQ(messageOf([&] { run(c.text, c.params); }), "Division by zero");
            continue;
        }
        EXPECT_EQ(column(run(c.text, c.params), "v"), c.v);
    }
    // Eight runs use two texts, so there are two misses; a failed run does not force its text to
    // be planned again.
    EXPECT_EQ(misses(), missesBefore + 2);
}

TEST_F(QueryEngineTest, OtherLanguagesAreServedOnlyFromTheCache) {
    const auto other = static_cast<Language>(1);
    run("RETURN 1 AS v");
    // The cache is asked before the language matters, so a text planned under the default language
    // is served here as well.
    EXPECT_TRUE(engine->buildPlan("RETURN 1 AS v", other).tree());
    EXPECT_EQ(messageOf([&] { engine->buildPlan("RETURN 2 AS v", other); }), "Unsupported query language.");
    // The refused text counts as a miss, since the lookup comes first, but it leaves no entry.
    EXPECT_EQ(misses(), 2u);
    EXPECT_EQ(engine->getPlanCache().size(), 1u);
}

TEST_F(QueryEngineTest, SchemaChangesEmptyTheCacheAndKeepTheCounts) {
    run("RETURN 1 AS v");
    run("RETURN 1 AS v");
    ASSERT_EQ(engine->getPlanCache().size(), 1u);
    run("CREATE INDEX ON :Person(name)");
    EXPECT_EQ(engine->getPlanCache().size(), 0u);
    EXPECT_EQ(hits(), 1u);
    // The misses are the first RETURN and the index statement itself; the repeated RETURN was the
    // hit.
    EXPECT_EQ(misses(), 2u);
    run("RETURN 1 AS v");
    // The same text has to be planned again, because its entry went with the schema change.
    EXPECT_EQ(misses(), 3u);
}

TEST_F(QueryEngineTest, ParseErrorsCacheNothing) {
    run("RETURN 1 AS v");
    EXPECT_THROW(engine->buildPlan("MATCH (n RETURN n"), std::runtime_error);
    // The lookup happens before parsing, so the broken text is counted although nothing is stored
    // for it.
    EXPECT_EQ(misses(), 2u);
    EXPECT_EQ(engine->getPlanCache().size(), 1u);
}

TEST_F(QueryEngineTest, TransactionModeIsCheckedBeforeAnyWork) {
    const std::string readOnly = "Read-only transaction cannot execute write queries";
    const std::string readWrite = "Read-write transaction cannot execute schema-modifying queries";
    struct Case {
        bool mutatesData;
        bool mutatesSchema;
        int32_t mode;
        std::string error;
    };
    // Mode 2 refuses every kind of change, while mode 1 refuses only schema changes. A plan that
    // changes both therefore gets the read-only message under mode 2 and the schema message under
    // mode 1.
    const std::vector<Case> cases = {
        {true, false, 2, readOnly},  {false, true, 2, readOnly}, {true, true, 2, readOnly},
        {false, true, 1, readWrite}, {true, true, 1, readWrite},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.mutatesData ? " data" : "") + (c.mutatesSchema ? " schema" : ""));
        // A root the converter would refuse proves the check comes first.
        QueryPlan plan = engine->buildPlan("RETURN 1 AS v");
        // The flags are set by hand on a plan that only reads, so the refusal can come from
        // nothing but the flags and the mode.
        plan.mutatesData = c.mutatesData;
        plan.mutatesSchema = c.mutatesSchema;
        QueryContext context;
        context.transactionMode = c.mode;
        EXPECT_EQ(messageOf([&] { engine->executePlan(std::move(plan), context); }), c.error);
    }
    // The modes that admit a plan run it; an empty plan runs under every mode.
    for (int32_t mode : {0, 1, 2}) {
        QueryContext context;
        context.transactionMode = mode;
        EXPECT_EQ(engine->executePlan(engine->buildPlan("RETURN 1 AS v"), context).rows.size(), 1u);
        QueryPlan empty;
        const auto result = engine->executePlan(std::move(empty), context);
        EXPECT_TRUE(result.rows.empty() && result.columns.empty());
    }
}

TEST_F(QueryEngineTest, ReadWriteModeRunsDataChanges) {
    QueryContext context;
    context.transactionMode = 1;
    // The plan is run directly with executePlan, so the test opens and commits the transaction
    // itself.
    Transaction txn = db->beginTransaction();
    engine->executePlan(engine->buildPlan("CREATE (:T {v: 1})"), context);
    txn.commit();
    EXPECT_EQ(column(run("MATCH (t:T) RETURN t.v AS v"), "v"), (std::vector<PropertyValue>{int64_t{1}}));
}

// A walk that would pass the configured depth fails, naming the setting;
// one that the graph or the written bound ends first runs.
TEST_F(QueryEngineTest, ConfiguredDepthReplacesTheCallersDepthAndFailsDeeperWalks) {
    run("CREATE (:N {i: 0})-[:E]->(:N {i: 1})-[:E]->(:N {i: 2})-[:E]->(:N {i: 3})");
    const std::string text = "MATCH (a:N {i: 0})-[:E*1..5]->(b) RETURN b.i AS i";
    QueryContext context;
    // A depth of 1 would leave one row. All three nodes after i = 0 are found, so the caller's
    // value is not the one applied.
    context.maxVarLengthDepth = 1;
    EXPECT_EQ(engine->executePlan(engine->buildPlan(text), context).rows.size(), 3u);

    // The pattern allows 5 hops and the graph offers 3, so the third hop passes the limit of 2 and
    // the query fails instead of returning a shortened result.
    setConfig("query.max_var_length_depth", 2);
    const std::string error = messageOf([&] { engine->executePlan(engine->buildPlan(text), QueryContext{}); });
    EXPECT_NE(error.find("\"query.max_var_length_depth\""), std::string::npos) << error;
    // The leading space keeps a number that merely ends in 2, such as 12, from matching.
    EXPECT_NE(error.find(" 2 hops"), std::string::npos) << error;
    EXPECT_EQ(engine->executePlan(engine->buildPlan("MATCH (a:N {i: 0})-[:E*1..2]->(b) RETURN b"), QueryContext{})
                  .rows.size(),
              2u);
    // The range is open, but only two hops follow i = 1, so the graph ends the walk before the
    // limit is passed.
    EXPECT_EQ(engine->executePlan(engine->buildPlan("MATCH (a:N {i: 1})-[:E*]->(b) RETURN b"), QueryContext{})
                  .rows.size(),
              2u);

    // Zero lifts the limit, and the query that failed above returns its three rows again.
    setConfig("query.max_var_length_depth", 0);
    EXPECT_EQ(engine->executePlan(engine->buildPlan(text), QueryContext{}).rows.size(), 3u);
}

// LOAD CSV refuses what is not a file, and a source that never ends stops
// at the line limit or the query's time-out, well within the test's time.
TEST_F(QueryEngineTest, LoadCsvRefusesADirectoryAndStopsOnEndlessInput) {
    const std::string directory = dir.path().string();
    EXPECT_EQ(messageOf([&] { run("LOAD CSV FROM $f AS row RETURN count(*) AS c", {{"f", directory}}); }),
              "Cannot open CSV file " + directory + ": Is a directory");

    setConfig("query.timeout_ms", 1000);
    const std::string timeout = "Query exceeded timeout of 1000ms";
    // Zero bytes hold no line break, so the first source is one line that grows until it meets the
    // size limit or the time-out. Random bytes contain line breaks often, so there the lines stay
    // short and only the time-out can end the query.
    const struct {
        const char* source;
        std::vector<std::string> errors;  // whichever limit a busy machine meets first
    } cases[] = {
        {"/dev/zero", {"/dev/zero line 1 is longer than 64 MiB.", timeout}},  // one endless line
        {"/dev/urandom", {timeout}},                                                        // endless lines
    };
    for (const auto& c : cases) {
        const std::string error =
            messageOf([&] { run("LOAD CSV FROM $f AS row RETURN count(*) AS c", {{"f", c.source}}); });
        EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), error), c.errors.end()) << c.source << ": " << error;
    }
}

// Lays the nodes out in one straight line, so every expected count can be worked out by hand: a
// chain of n nodes has exactly one path from any node to any later one.
class VariableLengthChainTest : public QueryEngineTest {
protected:
    // (:L {k: 1})-[:NEXT]->(:L {k: 2}) ... up to k = length.
    void chain(int length) const {
        run("UNWIND range(1, $n) AS k CREATE (:L {k: k})", {{"n", int64_t{length}}});
        // Each node is joined only to its successor, so 150 nodes get 149 edges.
        run("MATCH (a:L), (b:L) WHERE b.k = a.k + 1 CREATE (a)-[:NEXT]->(b)");
    }
    PropertyValue single(const std::string& text) const {
        const auto values = column(run(text), "c");
        // With any other number of rows the result is a text such as "rows: 0", which equals no
        // integer count, so the check fails and prints what came back.
        return values.size() == 1 ? values.front() : PropertyValue("rows: " + std::to_string(values.size()));
    }
};

// An open range has no upper bound, and a written one holds as written.
TEST_F(VariableLengthChainTest, RangesReachEveryLengthTheGraphHolds) {
    chain(150);
    // From k = 1 to k = 150 is 149 hops. So *149 just reaches the end, *..148 stops one short and
    // counts 0, and *101.. ends on k = 102 to 150, which is 49 nodes.
    const struct {
        const char* text;
        int64_t count;
    } cases[] = {
        {"MATCH (a:L {k: 1})-[*]->(b:L {k: 150}) RETURN count(*) AS c", 1},
        {"MATCH (a:L {k: 1})-[:NEXT*]->(b:L {k: 150}) RETURN count(*) AS c", 1},
        {"MATCH (a:L {k: 150})<-[*]-(b:L {k: 1}) RETURN count(*) AS c", 1},
        {"MATCH (a:L {k: 1})-[*1..200]->(b:L {k: 150}) RETURN count(*) AS c", 1},
        {"MATCH (a:L {k: 1})-[*149]->(b:L {k: 150}) RETURN count(*) AS c", 1},
        {"MATCH (a:L {k: 1})-[*..148]->(b:L {k: 150}) RETURN count(*) AS c", 0},
        {"MATCH (a:L {k: 1})-[*101..]->(b) RETURN count(*) AS c", 49},
        {"MATCH (a:L {k: 1})-[*]->(b) RETURN count(*) AS c", 149},
        {"MATCH (a:L {k: 1}), (b:L {k: 150}) RETURN length(shortestPath((a)-[*]->(b))) AS c", 149},
    };
    for (const auto& c : cases) EXPECT_EQ(single(c.text), PropertyValue(c.count)) << c.text;
}

TEST_F(VariableLengthChainTest, OpenRangeCountsEveryPathOfAChain) {
    chain(30);
    // Every pair with a before b gives one path: 30 * 29 / 2 = 435.
    EXPECT_EQ(single("MATCH p = (a)-[*]->(b) RETURN count(p) AS c"), PropertyValue(int64_t{435}));
}

TEST_F(QueryEngineTest, ParameterLookupOfAnIndexedKeyScansTheIndex) {
    run("CREATE INDEX ON :Person(name)");
    run("CREATE (:Person {name: 'Ann'}), (:Person {name: 'Bob'})");
    const QueryPlan plan = engine->buildPlan("MATCH (p:Person {name: $name}) RETURN p.name AS n");
    // The converter is called directly, with the parameter's value handed to it, so that the
    // physical tree can be inspected without being run.
    const query::PhysicalPlanConverter converter(engine->getDataManager(), engine->getIndexManager(),
                                                 engine->getConstraintManager(), nullptr, 0, 0, {{"name", "Bob"}});
    const auto root = converter.convert(plan.root.get());
    std::string scans;
    // Held in a std::function because the lambda has to call itself by name to descend.
    std::function<void(const query::execution::PhysicalOperator*)> walk = [&](const auto* op) {
        // Scans are the leaves of the tree. Their texts are joined, so a second scan beside the
        // index scan would also break the comparison.
        if (op->getChildren().empty()) scans += op->toString();
        for (const auto* child : op->getChildren()) walk(child);
    };
    walk(root.get());
    EXPECT_EQ(scans, "IndexScan(Person, name = $name)");
}

TEST_F(QueryEngineTest, ConfiguredTimeoutStopsALongQuery) {
    setConfig("query.timeout_ms", 1);
    EXPECT_EQ(messageOf([&] { run("UNWIND range(1, 1000000) AS x WITH x WHERE x % 7 = 0 RETURN count(x) AS c"); }),
              "Query exceeded timeout of 1ms");
    // Read per execution: lifting the limit applies to the next query.
    setConfig("query.timeout_ms", 0);
    // The same million rows that ran out of time above are now counted to the end.
    EXPECT_EQ(column(run("UNWIND range(1, 1000000) AS x RETURN count(x) AS c"), "c"),
              (std::vector<PropertyValue>{int64_t{1000000}}));
}

TEST_F(QueryEngineTest, CallersGuardIsReplacedByTheConfiguredOne) {
    // The deadline lies an hour in the past, so a run that used this guard would fail. Counting
    // all 5000 rows shows that the engine put its own guard in the context's place.
    query::QueryGuard expired(1, 0);
    expired.deadline = std::chrono::steady_clock::now() - std::chrono::hours(1);
    expired.checkCounter = 1023;  // the next check is a real one
    QueryContext context;
    context.guard = &expired;
    const auto result =
        engine->executePlan(engine->buildPlan("UNWIND range(1, 5000) AS x RETURN count(x) AS c"), context);
    EXPECT_EQ(column(result, "c"), (std::vector<PropertyValue>{int64_t{5000}}));
}

TEST_F(QueryEngineTest, ExecuteTracesPlanningUnderParse) {
    // Trace entries are shared through static calls, so whatever was recorded earlier is cleared
    // before counting.
    debug::PerfTrace::reset();
    debug::PerfTrace::setEnabled(true);
    engine->execute("RETURN 1 AS v");
    auto entries = debug::PerfTrace::snapshotAndReset();
    // Switched off again so that later tests in the same process are not traced.
    debug::PerfTrace::setEnabled(false);
    ASSERT_TRUE(entries.count("parse"));
    EXPECT_EQ(entries["parse"].count, 1u);
}

TEST_F(QueryEngineTest, ReadyTreeRunsWithThePoolAndNoContext) {
    concurrent::ThreadPool pool(2);
    engine->setThreadPool(&pool);
    query::QueryBuilder builder(engine->getPlanner());
    builder.unwind({int64_t{1}, int64_t{2}, int64_t{3}}, "x").skip_(1).return_({"x"});
    auto root = builder.build();
    std::vector<query::execution::PhysicalOperator*> all;
    std::function<void(query::execution::PhysicalOperator*)> walk = [&](query::execution::PhysicalOperator* op) {
        all.push_back(op);
        for (auto* child : op->getChildren()) walk(child);
    };
    walk(root.get());
    // The three operators are the unwind, the skip and the return.
    ASSERT_EQ(all.size(), 3u);
    query::QueryEngine::propagateThreadPool(root.get(), &pool);
    // The pointers in all belong to the tree under root, so they are checked before root is moved
    // into execute.
    for (auto* op : all) EXPECT_EQ(op->threadPool, &pool);

    const auto result = engine->execute(std::move(root));
    EXPECT_EQ(column(result, "x"), (std::vector<PropertyValue>{int64_t{2}, int64_t{3}}));
    // The local pool dies with this test, so the engine is given the database's pool back first.
    engine->setThreadPool(db->getThreadPool().get());
}

TEST_F(QueryEngineTest, ThreadsMixingCachedAndNewTextsGetTheirOwnRows) {
    constexpr int threads = 4;
    constexpr int rounds = 40;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                // With fewer than 1000 rounds, x differs for every thread and round, so a row that
                // strayed from another run gives a wrong sum.
                const int64_t x = t * 1000 + i;
                try {
                    const auto cached = column(run("RETURN $x + 1 AS v", {{"x", x}}), "v");
                    // The literal t * rounds + i runs from 0 to 159 without repeats, so these
                    // texts differ from one another; only the one with 1 equals the shared text.
                    const auto fresh =
                        column(run("RETURN $x + " + std::to_string(t * rounds + i) + " AS v", {{"x", x}}), "v");
                    if (cached != std::vector<PropertyValue>{x + 1} ||
                        fresh != std::vector<PropertyValue>{x + t * rounds + i})
                        ++wrong;
                } catch (const std::exception&) {
                    // An exception leaving a thread's function would end the whole process, so it
                    // is counted as a wrong result instead.
                    ++wrong;
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(wrong.load(), 0);
    // Each of the 4 * 40 * 2 = 320 runs must be counted once. Only the sum is checked, because
    // several threads may miss the shared text at the same moment.
    EXPECT_EQ(hits() + misses(), static_cast<uint64_t>(2 * threads * rounds));
}

TEST_F(QueryEngineTest, DatabaseBuildsOneEnginePerOpen) {
    EXPECT_EQ(db->getQueryEngine(), engine);
    EXPECT_EQ(engine->getThreadPool(), db->getThreadPool().get());
    run("RETURN 1 AS v");
    const std::weak_ptr<query::QueryEngine> first = engine;
    // The fixture's own reference has to go first, otherwise the engine would outlive close and
    // the weak pointer could not expire.
    engine.reset();
    db->close();
    EXPECT_TRUE(first.expired());
    EXPECT_FALSE(db->getQueryEngine());

    db->open();
    engine = db->getQueryEngine();
    ASSERT_TRUE(engine);
    // The run before closing was a miss, so a zero here shows a new engine with a new cache.
    EXPECT_EQ(engine->getPlanCache().getMisses(), 0u);
    EXPECT_EQ(column(run("RETURN 2 AS v"), "v"), (std::vector<PropertyValue>{int64_t{2}}));
}

TEST_F(QueryEngineTest, NewPoolReachesTheEngine) {
    db->setThreadPoolSize(3);
    const auto pool = db->getThreadPool();
    EXPECT_EQ(pool->getThreadCount(), 3u);
    // The engine holds a plain pointer to the pool, so it must be told of the new one when the
    // size changes.
    EXPECT_EQ(engine->getThreadPool(), pool.get());
    EXPECT_EQ(column(run("UNWIND range(1, 10000) AS x WITH x WHERE x > 5000 RETURN count(x) AS c"), "c"),
              (std::vector<PropertyValue>{int64_t{5000}}));
}

TEST_F(QueryEngineTest, DroppedEngineWithdrawsItsRegistrations) {
    auto& observers = db->getStorage()->getDataManager()->getObserverManager();
    // Counted before the second engine exists, so that any difference afterwards belongs to that
    // engine alone.
    const size_t observerCount = observers.observerCount();
    const size_t validatorCount = observers.validatorCount();
    auto second = std::make_shared<query::QueryEngine>(db->getStorage());
    EXPECT_GT(observers.observerCount(), observerCount);
    EXPECT_GT(observers.validatorCount(), validatorCount);
    // Held weakly, so the test itself does not keep the index manager alive.
    const std::weak_ptr<query::indexes::IndexManager> indexManager = second->getIndexManager();
    second.reset();
    EXPECT_TRUE(indexManager.expired());
    EXPECT_EQ(observers.observerCount(), observerCount);
    // The index manager's own checks (entry capacity, vector dimensions)
    // stay, harmless once their owner is gone.
    EXPECT_EQ(observers.validatorCount(), validatorCount + 2);
}

TEST_F(QueryEngineTest, DestroyedDatabaseFreesItsStorage) {
    // These statements leave an index, data and used plans behind, giving the engine and storage
    // real state to release.
    run("CREATE INDEX ON :Person(name)");
    run("CREATE (:Person {name: 'Ann'})");
    run("MATCH (p:Person {name: 'Ann'}) RETURN p.name");
    const std::weak_ptr<storage::FileStorage> storage = db->getStorage();
    // The fixture's engine is released before the database. Storage then expires only if no cycle
    // of shared pointers still holds it.
    engine.reset();
    db.reset();
    EXPECT_TRUE(storage.expired());
}

}  // namespace
}  // namespace graph::test
