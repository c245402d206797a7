// Cypher through the query engine, as the API runs it: buildPlan (a cache
// hit after the first call), a transaction of its own (read-only for reads),
// executePlan, commit. Over the synthetic graph (100k Person, 500k KNOWS),
// loaded through the engine:
//   lookups by indexed name, 1-hop counts by indexed id, 2-hop distinct
//   counts, the age aggregation (as written, and by truncated decades),
//   durable one-row writes (one log sync per
//   commit), the bulk load itself, and buildPlan on a hit and on a miss.
// The lookups and hops also run written the other way (the key in WHERE
// rather than in the pattern, a literal rather than a parameter), next to
// reads by id, edges loaded by UNWIND in batches, and PageRank followed by
// the names of its nodes, each form against the one it must keep up with;
// the lookup by id and the hops also run all in one read-only transaction.
// Each read and write benchmark runs one repetition r = 0, 1, 2 of its key
// stream once and fails unless its sum matches the generator's figure.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "database/database.hpp"
#include "synthetic_graph_load.hpp"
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
using qav::bench::SyntheticEdge;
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
        db = std::make_unique<Database>(path, storage::OpenMode::CREATE_NEW, storage::DEFAULT_PAGE_CACHE_CAPACITY);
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

// QAV_BENCH_KEYS caps every key stream (and so the iterations of a keyed
// read): a slow form can still be timed on a few keys.
size_t keyCap(size_t count) {
    if (const char* env = std::getenv("QAV_BENCH_KEYS")) {
        const long long n = std::atoll(env);
        if (n > 0 && static_cast<size_t>(n) < count) return static_cast<size_t>(n);
    }
    return count;
}

// Runs the statement once per key of repetition range(0) and checks the sum.
// A text with "{}" in it is a literal form: the key is written in its place.
// With oneTransaction, every statement runs in one read-only transaction
// begun before the first.
template <class Keys, class Figure>
void keyedRead(benchmark::State& state, const std::string& text, const std::string& param, Keys keysOf,
               Figure figureOf, bool byName, const std::string& column, bool oneTransaction = false) {
    EngineGraph& g = graph();
    const int r = static_cast<int>(state.range(0));
    std::vector<int64_t> keys = keysOf(g.synthetic, r);
    keys.resize(keyCap(keys.size()));
    const size_t slot = text.find("{}");
    std::optional<Transaction> reading;
    if (oneTransaction) reading.emplace(g.db->beginReadOnlyTransaction());
    const auto run = [&](const std::string& statement, const Params& params) {
        if (!reading) return g.run(statement, params);
        query::QueryContext context;
        context.parameters = params;
        context.transactionMode = 2;
        return g.engine->executePlan(g.engine->buildPlan(statement), std::move(context));
    };
    int64_t sum = 0;
    size_t i = 0;
    for (auto _ : state) {
        const int64_t key = keys[i++ % keys.size()];
        if (slot != std::string::npos) {
            const std::string written = byName ? "'" + SyntheticGraph::name(key) + "'" : std::to_string(key);
            sum += intCell(run(std::string(text).replace(slot, 2, written), {}), column);
            continue;
        }
        const PropertyValue value = byName ? PropertyValue(SyntheticGraph::name(key)) : PropertyValue(key);
        sum += intCell(run(text, {{param, value}}), column);
    }
    if (reading) reading->commit();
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
BENCHMARK(BM_LookupByIndexedName)->DenseRange(0, 2)->ArgName("r")->Iterations(keyCap(qav::bench::kNameKeys));

void BM_LookupByIndexedId(benchmark::State& state) {
    keyedRead(
        state, "MATCH (p:Person {id: $id}) RETURN p.age AS age", "id",
        [](const SyntheticGraph& s, int r) { return s.idKeys(r); },
        [](const SyntheticGraph& s, const std::vector<int64_t>& k) { return s.ageSum(k); }, false, "age");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupByIndexedId)->DenseRange(0, 2)->ArgName("r")->Iterations(keyCap(qav::bench::kIdKeys));

void BM_OneHop(benchmark::State& state) {
    keyedRead(
        state, "MATCH (:Person {id: $id})-[:KNOWS]->() RETURN count(*) AS c", "id",
        [](const SyntheticGraph& s, int r) { return s.oneHopKeys(r); },
        [](const SyntheticGraph& s, const std::vector<int64_t>& k) { return s.oneHopSum(k); }, false, "c");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneHop)->DenseRange(0, 2)->ArgName("r")->Iterations(keyCap(qav::bench::kOneHopKeys));

void BM_TwoHop(benchmark::State& state) {
    keyedRead(
        state, "MATCH (:Person {id: $id})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(DISTINCT c) AS c", "id",
        [](const SyntheticGraph& s, int r) { return s.twoHopKeys(r); },
        [](const SyntheticGraph& s, const std::vector<int64_t>& k) { return s.twoHopDistinctSum(k); }, false,
        "c");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TwoHop)->DenseRange(0, 2)->ArgName("r")->Iterations(keyCap(qav::bench::kTwoHopKeys));

// The same reads in the other forms. Each runs repetition 0 only.
struct KeyedForm {
    const char* text;
    bool byName;
    const char* column;
};

auto nameKeys = [](const SyntheticGraph& s, int r) { return s.nameKeys(r); };
auto idKeys = [](const SyntheticGraph& s, int r) { return s.idKeys(r); };
auto oneHopKeys = [](const SyntheticGraph& s, int r) { return s.oneHopKeys(r); };
auto twoHopKeys = [](const SyntheticGraph& s, int r) { return s.twoHopKeys(r); };
auto ageSum = [](const SyntheticGraph& s, const std::vector<int64_t>& k) { return s.ageSum(k); };
auto oneHopSum = [](const SyntheticGraph& s, const std::vector<int64_t>& k) { return s.oneHopSum(k); };
auto twoHopSum = [](const SyntheticGraph& s, const std::vector<int64_t>& k) { return s.twoHopDistinctSum(k); };

template <class Keys, class Figure>
void keyedForm(benchmark::State& state, KeyedForm form, Keys keys, Figure figure) {
    keyedRead(state, form.text, form.byName ? "name" : "id", keys, figure, form.byName, form.column);
    state.SetItemsProcessed(state.iterations());
}

void BM_LookupByNameWhere(benchmark::State& state) {
    keyedForm(state, {"MATCH (p:Person) WHERE p.name = $name RETURN p.age AS age", true, "age"}, nameKeys, ageSum);
}
BENCHMARK(BM_LookupByNameWhere)->Arg(0)->ArgName("r")->Iterations(keyCap(qav::bench::kNameKeys));

void BM_LookupByIdWhere(benchmark::State& state) {
    keyedForm(state, {"MATCH (p:Person) WHERE p.id = $id RETURN p.age AS age", false, "age"}, idKeys, ageSum);
}
BENCHMARK(BM_LookupByIdWhere)->Arg(0)->ArgName("r")->Iterations(keyCap(qav::bench::kIdKeys));

void BM_LookupByIdLiteral(benchmark::State& state) {
    keyedForm(state, {"MATCH (p:Person {id: {}}) RETURN p.age AS age", false, "age"}, idKeys, ageSum);
}
BENCHMARK(BM_LookupByIdLiteral)->Arg(0)->ArgName("r")->Iterations(keyCap(qav::bench::kIdKeys));

void BM_LookupByIdLiteralWhere(benchmark::State& state) {
    keyedForm(state, {"MATCH (p:Person) WHERE p.id = {} RETURN p.age AS age", false, "age"}, idKeys, ageSum);
}
BENCHMARK(BM_LookupByIdLiteralWhere)->Arg(0)->ArgName("r")->Iterations(keyCap(qav::bench::kIdKeys));

void BM_OneHopWhere(benchmark::State& state) {
    keyedForm(state, {"MATCH (a:Person)-[:KNOWS]->(b) WHERE a.id = $id RETURN count(b) AS c", false, "c"},
              oneHopKeys, oneHopSum);
}
BENCHMARK(BM_OneHopWhere)->Arg(0)->ArgName("r")->Iterations(keyCap(qav::bench::kOneHopKeys));

void BM_OneHopLiteral(benchmark::State& state) {
    keyedForm(state, {"MATCH (:Person {id: {}})-[:KNOWS]->() RETURN count(*) AS c", false, "c"}, oneHopKeys,
              oneHopSum);
}
BENCHMARK(BM_OneHopLiteral)->Arg(0)->ArgName("r")->Iterations(keyCap(qav::bench::kOneHopKeys));

void BM_OneHopLiteralWhere(benchmark::State& state) {
    keyedForm(state, {"MATCH (a:Person)-[:KNOWS]->(b) WHERE a.id = {} RETURN count(b) AS c", false, "c"},
              oneHopKeys, oneHopSum);
}
BENCHMARK(BM_OneHopLiteralWhere)->Arg(0)->ArgName("r")->Iterations(keyCap(qav::bench::kOneHopKeys));

void BM_TwoHopWhere(benchmark::State& state) {
    keyedForm(state,
              {"MATCH (a:Person)-[:KNOWS]->()-[:KNOWS]->(c) WHERE a.id = $id RETURN count(DISTINCT c) AS c", false,
               "c"},
              twoHopKeys, twoHopSum);
}
BENCHMARK(BM_TwoHopWhere)->Arg(0)->ArgName("r")->Iterations(keyCap(qav::bench::kTwoHopKeys));

// The lookup and the hops again, every statement in one read-only
// transaction: what a statement costs without a transaction of its own.
void BM_LookupByIdWhereInReadTransaction(benchmark::State& state) {
    keyedRead(state, "MATCH (p:Person) WHERE p.id = $id RETURN p.age AS age", "id", idKeys, ageSum, false, "age",
              true);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupByIdWhereInReadTransaction)->Arg(0)->ArgName("r")->Iterations(keyCap(qav::bench::kIdKeys));

void BM_OneHopInReadTransaction(benchmark::State& state) {
    keyedRead(state, "MATCH (:Person {id: $id})-[:KNOWS]->() RETURN count(*) AS c", "id", oneHopKeys, oneHopSum,
              false, "c", true);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneHopInReadTransaction)->Arg(0)->ArgName("r")->Iterations(keyCap(qav::bench::kOneHopKeys));

void BM_TwoHopInReadTransaction(benchmark::State& state) {
    keyedRead(state, "MATCH (:Person {id: $id})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(DISTINCT c) AS c", "id",
              twoHopKeys, twoHopSum, false, "c", true);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TwoHopInReadTransaction)->Arg(0)->ArgName("r")->Iterations(keyCap(qav::bench::kTwoHopKeys));

// Reads by id: persons were created in id order, so node id k is person k.
void BM_IdLookup(benchmark::State& state) {
    keyedForm(state, {"MATCH (p) WHERE id(p) = $id RETURN p.age AS age", false, "age"}, idKeys, ageSum);
}
BENCHMARK(BM_IdLookup)->Arg(0)->ArgName("r")->Iterations(keyCap(qav::bench::kIdKeys))->Unit(benchmark::kMicrosecond);

void BM_IdLookupList(benchmark::State& state) {
    EngineGraph& g = graph();
    std::vector<int64_t> keys = g.synthetic.idKeys(0);
    keys.resize(keyCap(keys.size()));
    int64_t sum = 0;
    size_t i = 0;
    for (auto _ : state) {
        const PropertyValue::List ids{PropertyValue(keys[i++ % keys.size()])};
        sum += intCell(g.run("MATCH (p) WHERE id(p) IN $ids RETURN p.age AS age", {{"ids", ids}}), "age");
    }
    if (i == keys.size() && sum != g.synthetic.ageSum(keys)) state.SkipWithError("ages differ");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdLookupList)->Iterations(keyCap(qav::bench::kIdKeys))->Unit(benchmark::kMicrosecond);

// Relationship k is the k-th generated edge; its source's id is the sum.
void BM_EdgeIdLookup(benchmark::State& state) {
    EngineGraph& g = graph();
    const std::vector<int64_t> keys = [&] {
        std::vector<int64_t> k = g.synthetic.idKeys(0);
        k.resize(keyCap(k.size()));
        return k;
    }();
    int64_t sum = 0;
    int64_t expected = 0;
    size_t i = 0;
    for (auto _ : state) {
        const int64_t key = keys[i++ % keys.size()];
        sum += intCell(g.run("MATCH (a)-[r]->() WHERE id(r) = $id RETURN a.id AS s", {{"id", key}}), "s");
    }
    for (const int64_t key : keys) expected += g.synthetic.edges()[static_cast<size_t>(key - 1)].source;
    if (i == keys.size() && sum != expected) state.SkipWithError("edge sources differ");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EdgeIdLookup)->Iterations(keyCap(qav::bench::kIdKeys))->Unit(benchmark::kMicrosecond);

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

// Loading the edges by UNWIND into a database of its own that holds the
// persons: range(0) edges a statement, each batch one transaction; the
// iterations walk the edge list. In-pattern keys or the WHERE form.
struct EdgeLoadGraph {
    std::string path = qav::bench::freshDatabasePath();
    std::unique_ptr<Database> db;
    std::shared_ptr<query::QueryEngine> engine;
    size_t next = 0;

    EdgeLoadGraph() {
        db = std::make_unique<Database>(path, storage::OpenMode::CREATE_NEW, storage::DEFAULT_PAGE_CACHE_CAPACITY);
        db->open();
        engine = db->getQueryEngine();
        engine->execute("CREATE INDEX ON :Person(id)");
        for (int64_t first = 1; first <= persons(); first += kLoadBatch) {
            PropertyValue::List rows;
            for (int64_t id = first; id < first + static_cast<int64_t>(kLoadBatch) && id <= persons(); ++id)
                rows.push_back(PropertyValue::Map{{"id", id}});
            Transaction txn = db->beginTransaction();
            query::QueryContext context;
            context.parameters = {{"rows", rows}};
            engine->executePlan(engine->buildPlan("UNWIND $rows AS r CREATE (:Person {id: r.id})"), context);
            txn.commit();
        }
    }
    ~EdgeLoadGraph() {
        engine.reset();
        db.reset();
        qav::bench::removeDatabaseDir(path);
    }
};

void edgeLoad(benchmark::State& state, const std::string& text) {
    EdgeLoadGraph g;
    const SyntheticGraph synthetic{persons(), 5 * persons()};
    const auto& edges = synthetic.edges();
    const size_t batch = static_cast<size_t>(state.range(0));
    int64_t created = 0;
    for (auto _ : state) {
        PropertyValue::List rows;
        for (size_t i = 0; i < batch; ++i, ++g.next) {
            const SyntheticEdge& e = edges[g.next % edges.size()];
            rows.push_back(PropertyValue::Map{{"s", e.source}, {"d", e.target}});
        }
        Transaction txn = g.db->beginTransaction();
        query::QueryContext context;
        context.parameters = {{"rows", rows}};
        g.engine->executePlan(g.engine->buildPlan(text), context);
        txn.commit();
    }
    created = intCell(g.engine->execute("MATCH ()-[k:KNOWS]->() RETURN count(k) AS c"), "c");
    if (created != static_cast<int64_t>(batch * state.iterations())) state.SkipWithError("edge count differs");
    state.SetItemsProcessed(static_cast<int64_t>(batch * state.iterations()));
}

void BM_UnwindEdges(benchmark::State& state) {
    edgeLoad(state, "UNWIND $rows AS r MATCH (a:Person {id: r.s}), (b:Person {id: r.d}) CREATE (a)-[:KNOWS]->(b)");
}
BENCHMARK(BM_UnwindEdges)->Arg(100)->Iterations(2)->ArgName("batch")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnwindEdges)->Arg(10000)->Iterations(20)->ArgName("batch")->Unit(benchmark::kMillisecond);

void BM_UnwindEdgesWhere(benchmark::State& state) {
    edgeLoad(state,
             "UNWIND $rows AS r MATCH (a:Person), (b:Person) WHERE a.id = r.s AND b.id = r.d "
             "CREATE (a)-[:KNOWS]->(b)");
}
BENCHMARK(BM_UnwindEdgesWhere)->Arg(100)->Iterations(2)->ArgName("batch")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnwindEdgesWhere)->Arg(10000)->Iterations(20)->ArgName("batch")->Unit(benchmark::kMillisecond);

// PageRank over a projection of a smaller graph (5k persons, 20k edges),
// alone and followed by the names of its nodes by id.
struct RankGraph {
    std::string path = qav::bench::freshDatabasePath();
    SyntheticGraph synthetic{5000, 20000};
    std::unique_ptr<Database> db;
    std::shared_ptr<query::QueryEngine> engine;

    RankGraph() {
        db = std::make_unique<Database>(path, storage::OpenMode::CREATE_NEW, storage::DEFAULT_PAGE_CACHE_CAPACITY);
        db->open();
        qav::bench::loadSyntheticGraph(*db, synthetic);
        engine = db->getQueryEngine();
        engine->execute("CALL gds.graph.project('g', 'Person', 'KNOWS')");
    }
    ~RankGraph() {
        engine.reset();
        db.reset();
        qav::bench::removeDatabaseDir(path);
    }
};

void rankQuery(benchmark::State& state, const std::string& text) {
    RankGraph g;
    size_t rows = 0;
    for (auto _ : state) rows = g.engine->execute(text).rows.size();
    if (rows != static_cast<size_t>(g.synthetic.persons())) state.SkipWithError("one row per node expected");
}

void BM_PageRankAlone(benchmark::State& state) {
    rankQuery(state, "CALL gds.pageRank.stream('g') YIELD nodeId, score RETURN nodeId, score");
}
BENCHMARK(BM_PageRankAlone)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PageRankThenNames(benchmark::State& state) {
    rankQuery(state,
              "CALL gds.pageRank.stream('g') YIELD nodeId, score MATCH (p) WHERE id(p) = nodeId "
              "RETURN p.name AS name, score");
}
BENCHMARK(BM_PageRankThenNames)->Iterations(3)->Unit(benchmark::kMillisecond);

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
