// MATCH operators over the synthetic graph (100k Person nodes with id, name
// and age, "id" indexed; 500k random KNOWS edges), made through the data
// manager and saved:
//   one-hop count from a start node found by its key (index scan, traversal,
//   count), two-hop count(DISTINCT), a full scan with properties on pools of 1 and
//   4 threads, *1..3 from 1000 start nodes, an optional match over 100k
//   rows and a 1000 x 1000 product. time_per_row is the time per emitted row.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "database/database.hpp"
#include "util/thread_pool.hpp"
#include "index/index_manager.hpp"
#include "query/execution/node_scan_config.hpp"
#include "query/execution/operators/cartesian_product_operator.hpp"
#include "query/execution/operators/node_scan_operator.hpp"
#include "query/execution/operators/optional_match_operator.hpp"
#include "query/execution/operators/traversal_operator.hpp"
#include "query/execution/operators/var_length_traversal_operator.hpp"
#include "util/perf_trace.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/file_storage.hpp"
#include "scratch_dir.hpp"
#include "synthetic_graph.hpp"
#include "synthetic_graph_load.hpp"

namespace {

using namespace graph;
using namespace graph::query::execution;
using namespace graph::query::execution::operators;
using qav::bench::SyntheticGraph;

// The value both sizes the graph and is the row count BM_FullScan demands. With kEdges it gives
// five outgoing edges per person on average (500,000 / 100,000).
constexpr int64_t kPersons = 100000;
constexpr int64_t kEdges = 500000;

// Holds the loaded database and builds the operator trees for the benchmarks. Member order
// matters: dir comes first because the constructor asks it for the file path, and members are
// destroyed in reverse, so the index manager and the database go before the directory.
struct Graph {
    qav::bench::ScratchDir dir;
    SyntheticGraph synthetic{kPersons, kEdges};
    std::unique_ptr<Database> db;
    std::shared_ptr<query::indexes::IndexManager> indexes;

    // Both indexes are created before the graph is loaded. The second one, on Person and id, is
    // the one byKey's scan names, so a change to its label or property must be made there as well.
    Graph() {
        db = std::make_unique<Database>(dir.file("match.db"), storage::OpenMode::CREATE_NEW, storage::DEFAULT_PAGE_CACHE_CAPACITY);
        db->open();
        indexes = std::make_shared<query::indexes::IndexManager>(db->getStorage());
        indexes->initialize();
        indexes->createIndex("", "node", "", "");
        indexes->createIndex("", "node", "Person", "id");
        qav::bench::loadSyntheticGraph(*db, synthetic);
    }
    std::shared_ptr<storage::DataManager> dm() const { return db->getStorage()->getDataManager(); }

    // keys: the start node's keys to load, as the plan converter finds them;
    // absent, its whole map.
    std::unique_ptr<PhysicalOperator> byKey(int64_t key,
                                            std::optional<std::vector<std::string>> keys = std::nullopt) const {
        NodeScanConfig config;
        config.loadKeys = std::move(keys);
        config.kind = NodeScanKind::IndexScan;
        config.variable = "a";
        config.labels = {"Person"};
        config.propertyKey = "id";
        config.propertyValue = PropertyValue(key);
        return std::make_unique<NodeScanOperator>(dm(), indexes, config);
    }
    std::unique_ptr<PhysicalOperator> fullScan(const std::string& variable) const {
        NodeScanConfig config;
        config.variable = variable;
        return std::make_unique<NodeScanOperator>(dm(), indexes, config);
    }
    // keys: the target's and the edge's keys to load, as the plan converter
    // finds them (none for the counts); absent, whole maps.
    std::unique_ptr<PhysicalOperator> hop(std::unique_ptr<PhysicalOperator> child, const std::string& from,
                                          const std::string& edge, const std::string& to,
                                          std::optional<std::vector<std::string>> keys = std::nullopt) const {
        // One key list serves both the target node and the edge. Moving child in hands over the
        // whole tree below it, so hops nest: one hop becomes the child of the next.
        return std::make_unique<TraversalOperator>(dm(), std::move(child), from, edge, to, "KNOWS", "out", keys, keys);
    }
};

// An empty list is not the same as no list: passed as the optional keys it is present and asks for
// zero properties, whereas leaving the argument out loads whole maps.
const std::vector<std::string> kNoKeys;

// The static local is built on the first call and shared by later ones, so the load happens once
// per process. The benchmarks call this before their timed loop, which keeps the load out of their
// figures.
Graph& graphOnce() {
    static Graph graph;
    return graph;
}

// Runs op through open, next until no batch comes back, and close. An empty batch adds zero rows
// and does not end the loop. A batch is destroyed before the next is fetched, so the callback must
// not keep references to its records; that destruction is part of the measured time.
template <class F>
size_t drainCounting(PhysicalOperator& op, F&& each) {
    size_t rows = 0;
    op.open();
    while (RecordBatch batch = op.next()) {
        rows += batch->size();
        for (const Record& record : *batch) each(record);
    }
    op.close();
    return rows;
}

void BM_OneHopCount(benchmark::State& state) {
    Graph& g = graphOnce();
    const std::vector<int64_t> keys = g.synthetic.oneHopKeys(0);
    size_t i = 0;
    int64_t total = 0;
    int64_t rows = 0;
    for (auto _ : state) {
        // The tree is built, drained and destroyed inside the timed loop, so operator setup counts
        // towards each query. The index wraps, so iterations beyond the number of keys start again
        // from the first key.
        auto op = g.hop(g.byKey(keys[i++ % keys.size()], kNoKeys), "a", "r", "b", kNoKeys);
        const size_t count = drainCounting(*op, [](const Record&) {});
        total += static_cast<int64_t>(count);
        rows += static_cast<int64_t>(count);
    }
    // The reference sum takes each key once, so it is comparable only when the iteration count
    // equals the number of keys; otherwise the check is passed over. With three keys of 4, 6 and 5
    // neighbours, three iterations must total 15.
    if (state.iterations() == static_cast<int64_t>(keys.size()) && total != g.synthetic.oneHopSum(keys)) {
        state.SkipWithError("wrong one-hop counts");
    }
    state.counters["counts/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // kIsRate divides the rows by the elapsed seconds and kInvert turns the result over: 5,000
    // rows in 0.01 s are 500,000 rows per second, shown as 2 microseconds per row.
    state.counters["time_per_row"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate |
                                                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_OneHopCount)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The one-hop count's start: the index scan alone (descent, start record).
void BM_IndexScanStart(benchmark::State& state) {
    Graph& g = graphOnce();
    const std::vector<int64_t> keys = g.synthetic.oneHopKeys(0);
    size_t i = 0;
    for (auto _ : state) {
        auto op = g.byKey(keys[i++ % keys.size()], kNoKeys);
        // A key must match exactly one person, so a missing node and a duplicate are both reported
        // as an error.
        if (drainCounting(*op, [](const Record&) {}) != 1) state.SkipWithError("no start node");
    }
    state.counters["scans/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IndexScanStart)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TwoHopCountDistinct(benchmark::State& state) {
    Graph& g = graphOnce();
    const std::vector<int64_t> keys = g.synthetic.twoHopKeys(0);
    size_t i = 0;
    int64_t total = 0;
    int64_t rows = 0;
    for (auto _ : state) {
        auto op = g.hop(g.hop(g.byKey(keys[i++ % keys.size()], kNoKeys), "a", "r", "b", kNoKeys), "b", "s", "c", kNoKeys);
        std::unordered_set<int64_t> distinct;
        // rows counts each path, while the set keeps each end node once per query: paths ending at
        // ids 4, 4 and 9 add 3 to rows and 2 to total. Filling and freeing the set is timed too.
        rows += static_cast<int64_t>(
            drainCounting(*op, [&](const Record& record) { distinct.insert(record.findNode("c")->getId()); }));
        total += static_cast<int64_t>(distinct.size());
    }
    if (state.iterations() == static_cast<int64_t>(keys.size()) && total != g.synthetic.twoHopDistinctSum(keys)) {
        state.SkipWithError("wrong two-hop counts");
    }
    state.counters["counts/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["time_per_row"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate |
                                                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_TwoHopCountDistinct)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FullScan(benchmark::State& state) {
    Graph& g = graphOnce();
    concurrent::ThreadPool pool(static_cast<unsigned long>(state.range(0)));
    int64_t rows = 0;
    // The scan's own phases, as PROFILE traces them (the rest of the time is
    // the consumer's: destroying the rows).
    debug::PerfTrace::reset();
    debug::PerfTrace::setEnabled(true);
    for (auto _ : state) {
        auto op = g.fullScan("n");
        op->threadPool = &pool;
        const size_t count = drainCounting(*op, [](const Record&) {});
        if (count != static_cast<size_t>(kPersons)) state.SkipWithError("wrong scan count");
        rows += static_cast<int64_t>(count);
    }
    debug::PerfTrace::setEnabled(false);
    for (const auto& [name, entry] : debug::PerfTrace::snapshotAndReset()) {
        // totalNs adds up over the whole loop, so it is turned into milliseconds and averaged:
        // 300,000,000 ns over 10 iterations is shown as 30 ms.
        state.counters[name + "_ms"] = static_cast<double>(entry.totalNs) / 1e6 / static_cast<double>(state.iterations());
    }
    state.counters["time_per_row"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate |
                                                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_FullScan)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VarLength1To3(benchmark::State& state) {
    Graph& g = graphOnce();
    const std::vector<int64_t> keys = g.synthetic.oneHopKeys(1);
    int64_t rows = 0;
    for (auto _ : state) {
        for (const int64_t key : keys) {
            // Each key gets its own scan and traversal, so one iteration covers all the keys.
            // byKey gets no key list here, so start nodes load their whole property maps, unlike
            // in the hop counts.
            auto op = std::make_unique<VarLengthTraversalOperator>(g.dm(), g.byKey(key), "a", "b", "KNOWS", 1, 3,
                                                                   "out");
            rows += static_cast<int64_t>(drainCounting(*op, [](const Record&) {}));
        }
    }
    state.counters["time_per_row"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate |
                                                                                benchmark::Counter::kInvert);
    state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_VarLength1To3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OptionalMatch100k(benchmark::State& state) {
    Graph& g = graphOnce();
    int64_t rows = 0;
    for (auto _ : state) {
        // Both sides begin with their own full scan and share the name a; the list repeats the
        // names the hop binds. time_per_row divides by the rows that come out, not by the 100,000
        // that go in.
        OptionalMatchOperator op(g.fullScan("a"), g.hop(g.fullScan("a"), "a", "r", "b"), {"a", "r", "b"});
        rows += static_cast<int64_t>(drainCounting(op, [](const Record&) {}));
    }
    state.counters["time_per_row"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate |
                                                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_OptionalMatch100k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Product1000x1000(benchmark::State& state) {
    Graph& g = graphOnce();
    int64_t rows = 0;
    for (auto _ : state) {
        NodeScanConfig left;
        left.kind = NodeScanKind::RangeScan;
        left.variable = "a";
        left.propertyKey = "id";
        left.lowerBound = PropertyValue(int64_t{1});
        left.upperBound = PropertyValue(int64_t{1000});
        // Copied after the bounds are set, so both sides cover ids 1 to 1000. The variable must
        // then differ, as both nodes end up in one joined row.
        NodeScanConfig right = left;
        right.variable = "b";
        CartesianProductOperator op(std::make_unique<NodeScanOperator>(g.dm(), g.indexes, left),
                                    std::make_unique<NodeScanOperator>(g.dm(), g.indexes, right));
        rows += static_cast<int64_t>(drainCounting(op, [](const Record&) {}));
    }
    // Both bounds are included, giving 1,000 rows a side and 1,000,000 pairs an iteration. The
    // library picks the iteration count here, so the expected total scales with it: 3 iterations
    // need 3,000,000 rows.
    if (rows != 1000000 * state.iterations()) state.SkipWithError("wrong product size");
    state.counters["time_per_row"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate |
                                                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_Product1000x1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
