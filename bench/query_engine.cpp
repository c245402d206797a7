// Cypher through the query engine, as the API runs it: buildPlan (a cache
// hit after the first call), a transaction of its own (read-only for reads),
// executePlan, commit. Over the synthetic graph (100k Person, 500k KNOWS),
// loaded through the engine:
//   lookups by indexed name, 1-hop counts by indexed id, 2-hop distinct
//   counts, the age aggregation (as written, and by truncated decades),
//   durable one-row writes (one log sync per
//   commit), the bulk load itself, and buildPlan on a hit and on a miss.
// Each read and write benchmark runs one repetition r = 0, 1, 2 of its key
// stream once and fails unless its sum matches the generator's figure.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/database.hpp"
#include "database/transaction.hpp"
#include "query/query_context.hpp"
#include "query/query_engine.hpp"
#include "query/query_result.hpp"
#include "storage/file_storage.hpp"
#include "scratch_dir.hpp"
#include "synthetic_graph.hpp"

namespace graph {
namespace {

using Params = PropertyMap;
using qav::bench::SyntheticGraph;

constexpr size_t kLoadBatch = 10000;

// QAV_BENCH_PERSONS scales the graph down for a quick run (edges stay five
// per person); the checks follow the generator at any size.
int64_t persons() { return qav::bench::personsFromEnv(100000, 1); }

struct EngineGraph {
    std::string path = qav::bench::freshDatabasePath();
    SyntheticGraph synthetic{persons(), 5 * persons()};
    std::unique_ptr<Database> db;
    std::shared_ptr<query::QueryEngine> engine;
    double loadSeconds = 0;

    EngineGraph() {
        db = std::make_unique<Database>(path, storage::OpenMode::CREATE_NEW, 10000);
        db->open();
        engine = db->getQueryEngine();
        const auto start = std::chrono::steady_clock::now();
        run("CREATE INDEX ON :Person(id)");
        run("CREATE INDEX ON :Person(name)");
        for (int64_t first = 1; first <= synthetic.persons(); first += kLoadBatch) {
            PropertyValue::List rows;
            for (int64_t id = first; id < first + static_cast<int64_t>(kLoadBatch) && id <= synthetic.persons(); ++id)
                rows.push_back(PropertyValue::Map{
                    {"id", id}, {"name", SyntheticGraph::name(id)}, {"age", synthetic.age(id)}});
            run("UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name, age: r.age})", {{"rows", rows}});
        }
        // A match on values read from rows scans, so edges go one statement
        // each (two index lookups), many statements to a transaction.
        const auto& edges = synthetic.edges();
        const std::string createEdge = "MATCH (a:Person {id: $s}), (b:Person {id: $d}) CREATE (a)-[:KNOWS]->(b)";
        for (size_t first = 0; first < edges.size(); first += kLoadBatch) {
            Transaction txn = db->beginTransaction();
            for (size_t i = first; i < first + kLoadBatch && i < edges.size(); ++i) {
                query::QueryContext context;
                context.parameters = {{"s", edges[i].source}, {"d", edges[i].target}};
                engine->executePlan(engine->buildPlan(createEdge), context);
            }
            txn.commit();
        }
        db->getStorage()->flush();
        loadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    ~EngineGraph() {
        engine.reset();
        db.reset();
        qav::bench::removeDatabaseDir(path);
    }

    query::QueryResult run(const std::string& text, const Params& params = {}) const {
        query::QueryPlan plan = engine->buildPlan(text);
        const bool readOnly = !plan.mutatesData && !plan.mutatesSchema;
        Transaction txn = readOnly ? db->beginReadOnlyTransaction() : db->beginTransaction();
        query::QueryContext context;
        context.parameters = params;
        context.transactionMode = readOnly ? 2 : 0;
        query::QueryResult result = engine->executePlan(std::move(plan), context);
        txn.commit();
        return result;
    }
};

EngineGraph& graph() {
    static EngineGraph g;
    return g;
}

int64_t intCell(const query::QueryResult& result, const std::string& column) {
    if (result.rows.size() != 1) return -1;
    const auto& cell = result.rows[0].at(column);
    return cell.isValue() && cell.asValue().holds<int64_t>() ? cell.asValue().get<int64_t>() : -1;
}

// Runs the statement once per key of repetition range(0) and checks the sum.
template <class Keys, class Figure>
void keyedRead(benchmark::State& state, const std::string& text, const std::string& param, Keys keysOf,
               Figure figureOf, bool byName, const std::string& column) {
    EngineGraph& g = graph();
    const int r = static_cast<int>(state.range(0));
    const std::vector<int64_t> keys = keysOf(g.synthetic, r);
    int64_t sum = 0;
    size_t i = 0;
    for (auto _ : state) {
        const int64_t key = keys[i++ % keys.size()];
        const PropertyValue value = byName ? PropertyValue(SyntheticGraph::name(key)) : PropertyValue(key);
        sum += intCell(g.run(text, {{param, value}}), column);
    }
    const int64_t expected = figureOf(g.synthetic, keys);
    state.counters["sum"] = static_cast<double>(sum);
    if (i == keys.size() && sum != expected)
        state.SkipWithError(("sum " + std::to_string(sum) + " != " + std::to_string(expected)).c_str());
}

void BM_LookupByIndexedName(benchmark::State& state) {
    keyedRead(
        state, "MATCH (p:Person {name: $name}) RETURN p.age AS age", "name",
        [](const SyntheticGraph& s, int r) { return s.nameKeys(r); },
        [](const SyntheticGraph& s, const std::vector<int64_t>& k) { return s.ageSum(k); }, true, "age");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupByIndexedName)->DenseRange(0, 2)->ArgName("r")->Iterations(qav::bench::kNameKeys);

void BM_LookupByIndexedId(benchmark::State& state) {
    keyedRead(
        state, "MATCH (p:Person {id: $id}) RETURN p.age AS age", "id",
        [](const SyntheticGraph& s, int r) { return s.idKeys(r); },
        [](const SyntheticGraph& s, const std::vector<int64_t>& k) { return s.ageSum(k); }, false, "age");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupByIndexedId)->DenseRange(0, 2)->ArgName("r")->Iterations(qav::bench::kIdKeys);

void BM_OneHop(benchmark::State& state) {
    keyedRead(
        state, "MATCH (:Person {id: $id})-[:KNOWS]->() RETURN count(*) AS c", "id",
        [](const SyntheticGraph& s, int r) { return s.oneHopKeys(r); },
        [](const SyntheticGraph& s, const std::vector<int64_t>& k) { return s.oneHopSum(k); }, false, "c");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneHop)->DenseRange(0, 2)->ArgName("r")->Iterations(qav::bench::kOneHopKeys);

void BM_TwoHop(benchmark::State& state) {
    keyedRead(
        state, "MATCH (:Person {id: $id})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(DISTINCT c) AS c", "id",
        [](const SyntheticGraph& s, int r) { return s.twoHopKeys(r); },
        [](const SyntheticGraph& s, const std::vector<int64_t>& k) { return s.twoHopDistinctSum(k); }, false,
        "c");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TwoHop)->DenseRange(0, 2)->ArgName("r")->Iterations(qav::bench::kTwoHopKeys);

// The text groups by p.age / 10, which here is exact division (18 /
// 10 is 1.8): one group per distinct age, whose average is the age itself.
// The decade form truncates first and must give the generator's decades.
bool aggregationMatches(const query::QueryResult& result, const SyntheticGraph& synthetic, bool decades) {
    std::map<int64_t, double> expected;
    if (decades) {
        expected = synthetic.averageAgeByDecade();
    } else {
        for (int64_t id = 1; id <= synthetic.persons(); ++id) expected[synthetic.age(id)] = 0;
    }
    if (result.rows.size() != expected.size()) return false;
    for (const auto& row : result.rows) {
        const auto& b = row.at("b").asValue();
        const auto& a = row.at("a").asValue();
        if (!a.holds<double>()) return false;
        const double key = b.holds<int64_t>() ? static_cast<double>(b.get<int64_t>())
                                              : (b.holds<double>() ? b.get<double>() : -1);
        if (decades) {
            auto want = expected.find(static_cast<int64_t>(key));
            if (want == expected.end() || std::abs(a.get<double>() - want->second) > 1e-6) return false;
        } else if (std::abs(a.get<double>() - key * 10) > 1e-9) {
            return false;
        }
    }
    return true;
}

// range(0): 0 the text, 1 truncated decades.
void BM_AgeAggregation(benchmark::State& state) {
    EngineGraph& g = graph();
    const bool decades = state.range(0) != 0;
    const std::string text = decades ? "MATCH (p:Person) RETURN toInteger(p.age / 10) AS b, avg(p.age) AS a ORDER BY b"
                                     : "MATCH (p:Person) RETURN p.age / 10 AS b, avg(p.age) AS a ORDER BY b";
    query::QueryResult result;
    for (auto _ : state) result = g.run(text);
    if (!aggregationMatches(result, g.synthetic, decades)) state.SkipWithError("aggregation rows differ");
}
BENCHMARK(BM_AgeAggregation)->Arg(0)->Arg(1)->ArgName("decades")->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DurableSingleWrites(benchmark::State& state) {
    EngineGraph& g = graph();
    const int r = static_cast<int>(state.range(0));
    const auto writes = g.synthetic.writes(r);
    size_t i = 0;
    for (auto _ : state) {
        const auto& [id, age] = writes[i++ % writes.size()];
        g.run("CREATE (:Person {id: $id, name: $name, age: $age})",
              {{"id", id}, {"name", SyntheticGraph::name(id)}, {"age", age}});
    }
    int64_t sum = 0, expected = 0;
    for (const auto& [id, age] : writes) {
        expected += age;
        sum += intCell(g.run("MATCH (p:Person {id: $id}) RETURN p.age AS age", {{"id", id}}), "age");
    }
    state.counters["sum"] = static_cast<double>(sum);
    if (sum != expected) state.SkipWithError("written ages do not read back");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DurableSingleWrites)->DenseRange(0, 2)->ArgName("r")->Iterations(qav::bench::kWrites);

void BM_BulkLoad(benchmark::State& state) {
    EngineGraph& g = graph();
    for (auto _ : state) benchmark::DoNotOptimize(g.loadSeconds);
    state.counters["load_s"] = g.loadSeconds;
}
BENCHMARK(BM_BulkLoad)->Iterations(1);

void BM_BuildPlanHit(benchmark::State& state) {
    EngineGraph& g = graph();
    const std::string text = "MATCH (:Person {id: $id})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(DISTINCT c) AS c";
    g.engine->buildPlan(text);
    for (auto _ : state) benchmark::DoNotOptimize(g.engine->buildPlan(text));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildPlanHit)->Unit(benchmark::kMicrosecond);

void BM_BuildPlanMiss(benchmark::State& state) {
    EngineGraph& g = graph();
    int64_t n = 0;
    for (auto _ : state) {
        const std::string text =
            "MATCH (:Person {id: $id})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(DISTINCT c) AS c" + std::to_string(n++);
        benchmark::DoNotOptimize(g.engine->buildPlan(text));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildPlanMiss)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace graph
