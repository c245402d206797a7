// The writing operators at scale, each over a fresh database: CREATE of
// nodes with three properties (beside the data manager's own addNodes) and
// of edges, MERGE of keys over existing nodes with and without a property
// index, SET, DETACH DELETE, LOAD CSV and the CSV reader alone. Counters:
// entities (or rows) per second; the reader also MB/s. Each timed
// iteration includes closing its database (the save of what it wrote).

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "database/database.hpp"
#include "index/index_manager.hpp"
#include "query/execution/csv_reader.hpp"
#include "query/execution/operators/create_edge_operator.hpp"
#include "query/execution/operators/create_node_operator.hpp"
#include "query/execution/operators/delete_operator.hpp"
#include "query/execution/operators/load_csv_operator.hpp"
#include "query/execution/operators/merge_node_operator.hpp"
#include "query/execution/operators/set_operator.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/file_storage.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace graph;
using namespace graph::query::execution;
using namespace graph::query::execution::operators;

// Replays a fixed list of records in slices of at most kBatchSize. next copies its slice and
// leaves records_ intact, so open can rewind and the same rows come out again; the copying falls
// inside the measured time. An empty list ends at the first call. If kBatchSize were 1,000, 2,500
// records would come as 1,000, 1,000 and 500.
class Batches : public PhysicalOperator {
public:
    explicit Batches(std::vector<Record> records) : records_(std::move(records)) {}
    void open() override { position_ = 0; }
    RecordBatch next() override {
        if (position_ >= records_.size()) return std::nullopt;
        const size_t end = std::min(records_.size(), position_ + kBatchSize);
        std::vector<Record> out(records_.begin() + static_cast<long>(position_), records_.begin() + static_cast<long>(end));
        position_ = end;
        return out;
    }
    void close() override {}
    std::vector<std::string> getOutputVariables() const override { return {}; }
    std::string toString() const override { return "Batches"; }

private:
    std::vector<Record> records_;
    size_t position_ = 0;
};

struct Graph {
    qav::bench::ScratchDir dir;
    std::unique_ptr<Database> db;
    std::shared_ptr<query::indexes::IndexManager> indexes;
    Graph() {
        db = std::make_unique<Database>(dir.file("g.db"), storage::OpenMode::OPEN_OR_CREATE, storage::DEFAULT_PAGE_CACHE_CAPACITY);
        db->open();
        indexes = std::make_shared<query::indexes::IndexManager>(db->getStorage());
        indexes->initialize();
    }
    // Closing saves what was written, and it happens while this object still holds the index
    // manager. The manager is released next, then db and lastly the directory follow in reverse
    // member order.
    ~Graph() {
        db->close();
        indexes.reset();
    }
    std::shared_ptr<storage::DataManager> dm() const { return db->getStorage()->getDataManager(); }
    // Inserts the nodes in one call and returns their ids in insertion order. Each node starts
    // with id 0 and addNodes fills in the real one in place, so ids can be read only afterwards.
    // They are separate from the id property, which runs from 0 to count - 1 and is what
    // BM_MergeNodes looks up.
    std::vector<int64_t> nodes(int64_t count) const {
        std::vector<Node> batch;
        for (int64_t i = 0; i < count; ++i) {
            Node n(0, dm()->getOrCreateTokenId("P"));
            n.setProperties({{"id", PropertyValue(i)}, {"name", PropertyValue("n" + std::to_string(i))},
                             {"score", PropertyValue(0.5)}});
            batch.push_back(std::move(n));
        }
        dm()->addNodes(batch);
        std::vector<int64_t> ids;
        for (const auto& n : batch) ids.push_back(n.getId());
        return ids;
    }
};

size_t drain(PhysicalOperator& op) {
    size_t rows = 0;
    op.open();
    while (auto batch = op.next()) rows += batch->size();
    op.close();
    return rows;
}

PropertyMap threeProps() {
    return {{"id", PropertyValue(int64_t{1})}, {"name", PropertyValue("x")}, {"score", PropertyValue(0.5)}};
}

// At the end of the loop body op is destroyed before g, as it was declared later. The timer is
// running again by then, so the saving close in Graph's destructor is counted. The other
// benchmarks that use Graph time their close the same way.
void BM_CreateNodes(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Graph g;
        CreateNodeOperator op(g.dm(), "n", {"P"}, threeProps(), {});
        op.setChild(std::make_unique<Batches>(std::vector<Record>(count)));
        state.ResumeTiming();
        benchmark::DoNotOptimize(drain(op));
    }
    state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(count * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_AddNodesDirect(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Graph g;
        state.ResumeTiming();
        for (size_t done = 0; done < count; done += kBatchSize) {
            // The baseline for BM_CreateNodes: same label and properties, but no operator, source
            // or records. Building the nodes is timed here too, with the label's token looked up
            // once per batch.
            std::vector<Node> batch(kBatchSize, Node(0, g.dm()->getOrCreateTokenId("P")));
            for (auto& n : batch) n.setProperties(threeProps());
            g.dm()->addNodes(batch);
        }
    }
    state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(count * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CreateEdges(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Graph g;
        const auto ids = g.nodes(1000);
        std::vector<Record> rows(count);
        for (size_t i = 0; i < count; ++i) {
            rows[i].setNode("a", g.dm()->getNode(ids[i % ids.size()]));
            // The end points repeat after 1,000 rows: row 0 links node 0 to 1, row 3 links 3 to
            // 22, and row 1000 links 0 to 1 again. 500,000 rows thus form 1,000 distinct pairs of
            // 500 parallel edges each. No node is linked to itself, since i and 7i + 1 differ in
            // parity.
            rows[i].setNode("b", g.dm()->getNode(ids[(i * 7 + 1) % ids.size()]));
        }
        CreateEdgeOperator op(g.dm(), "r", "T", {}, "a", "b");
        op.setChild(std::make_unique<Batches>(std::move(rows)));
        state.ResumeTiming();
        benchmark::DoNotOptimize(drain(op));
    }
    state.counters["edges/s"] = benchmark::Counter(static_cast<double>(count * state.iterations()), benchmark::Counter::kIsRate);
}

// range(0) keys over range(1) nodes; range(2) 1 with a property index on id.
void BM_MergeNodes(benchmark::State& state) {
    const auto keys = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Graph g;
        // The index is made before the nodes go in. The registered runs use 10,000 keys with it
        // and 1,000 without, so compare them by merges/s and not by total time.
        if (state.range(2)) g.indexes->createIndex("", "node", "P", "id");
        g.nodes(state.range(1));
        std::vector<Record> rows(keys);
        for (size_t i = 0; i < keys; ++i) {
            rows[i].setValue("k", PropertyValue(static_cast<int64_t>(i * 2)));  // all below the 100k ids: every key is found
        }
        // The match key is an expression over the input row, so id takes the row's k: row 3 has k
        // = 6 and finds the node whose id property is 6.
        MergeNodeOperator op(g.dm(), g.indexes, "n", {"P"}, {}, {}, {},
                             {{"id", std::make_shared<query::expressions::VariableReferenceExpression>("k")}});
        op.setChild(std::make_unique<Batches>(std::move(rows)));
        state.ResumeTiming();
        benchmark::DoNotOptimize(drain(op));
    }
    state.counters["merges/s"] = benchmark::Counter(static_cast<double>(keys * state.iterations()), benchmark::Counter::kIsRate);
}

// Reads every node back from the data manager, in the order of ids, so the rows carry the state
// stored at the time of the call. BM_DetachDelete therefore calls it after adding its edges.
std::vector<Record> boundNodes(const Graph& g, const std::vector<int64_t>& ids) {
    std::vector<Record> rows(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) rows[i].setNode("n", g.dm()->getNode(ids[i]));
    return rows;
}

void BM_Set(benchmark::State& state) {
    const auto count = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        Graph g;
        auto rows = boundNodes(g, g.nodes(count));
        // flag is not among the properties that Graph::nodes writes, so each row adds a property
        // and does not overwrite one.
        SetOperator op(g.dm(), std::make_unique<Batches>(std::move(rows)),
                       {SetItem{0, "n", "flag", std::make_shared<query::expressions::LiteralExpression>(int64_t{1})}});
        state.ResumeTiming();
        benchmark::DoNotOptimize(drain(op));
    }
    state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(count * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DetachDelete(benchmark::State& state) {
    const auto count = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        Graph g;
        const auto ids = g.nodes(count);
        // Links the nodes in a chain: 10,000 nodes get 9,999 edges, and each inner node has two to
        // detach. Comparing i + 1 with the size keeps an empty list from wrapping around, as
        // size() - 1 would on an unsigned zero.
        for (size_t i = 0; i + 1 < ids.size(); ++i) {
            Edge e(0, ids[i], ids[i + 1], 0);
            g.dm()->addEdge(e);
        }
        DeleteOperator op(g.dm(), std::make_unique<Batches>(boundNodes(g, ids)), {"n"}, true);
        state.ResumeTiming();
        benchmark::DoNotOptimize(drain(op));
    }
    state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(count * state.iterations()), benchmark::Counter::kIsRate);
}

std::string csvFile(const qav::bench::ScratchDir& dir, int64_t rows) {
    const std::string path = dir.file("rows.csv");
    std::ofstream out(path);
    out << "id,name,city,score,note\n";
    // The city is quoted because it contains the separator, so a reader must not split inside it:
    // i = 157 gives 157,name157,"City, 7",57,x, which is five fields. The stream is flushed and
    // closed when the function returns, before the caller opens the file.
    for (int64_t i = 0; i < rows; ++i) out << i << ",name" << i << ",\"City, " << i % 50 << "\"," << i % 100 << ",x\n";
    return path;
}

void BM_LoadCsv(benchmark::State& state) {
    qav::bench::ScratchDir dir;
    const std::string path = csvFile(dir, state.range(0));
    for (auto _ : state) {
        LoadCsvOperator op(nullptr, std::make_shared<query::expressions::LiteralExpression>(path), "row", true, ",");
        benchmark::DoNotOptimize(drain(op));
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.range(0) * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CsvReader(benchmark::State& state) {
    qav::bench::ScratchDir dir;
    const std::string path = csvFile(dir, state.range(0));
    const auto bytes = static_cast<double>(std::filesystem::file_size(path));
    for (auto _ : state) {
        // Each iteration makes a new reader and so reads the file from its start. Summing the
        // field counts gives DoNotOptimize a result that depends on every row.
        CsvReader reader(path, ",");
        size_t fields = 0;
        while (reader.hasNext()) fields += reader.nextRow().size();
        benchmark::DoNotOptimize(fields);
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.range(0) * state.iterations()), benchmark::Counter::kIsRate);
    // bytes includes the header line, while rows/s counts data rows alone. A 4,000,000-byte file
    // read 3 times in 0.06 s gives 200 MB/s.
    state.counters["MB/s"] = benchmark::Counter(bytes * static_cast<double>(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

// A fixed iteration count also bounds the paused setup, which the benchmarks that build a Graph
// repeat each time. Without UseRealTime the per-second counters are based on CPU time, not on
// wall-clock time.
BENCHMARK(BM_CreateNodes)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AddNodesDirect)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CreateEdges)->Arg(500000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MergeNodes)->Args({10000, 100000, 1})->Args({1000, 100000, 0})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Set)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DetachDelete)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LoadCsv)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CsvReader)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
