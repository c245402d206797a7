// The data manager's write and read paths at scale: creating nodes with
// three small properties and edges between random nodes, then saving; reads
// of random nodes with their properties after a reopen; listing the
// neighbours of a node of a given degree.
//
// Sizes are benchmark arguments; each benchmark is registered small (for a
// quick run, "/small" sizes) and at full size. Counters: entities per
// second and the process's peak resident set size in MiB (getrusage).

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/file_storage.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace graph;
using namespace graph::storage;

constexpr size_t kPageCache = 10000;  // pages, as a database opens with
constexpr size_t kBatch = 10000;

double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// Nodes 1..nodes with three small properties each, then edges between
// random nodes, all through the batch writes, then one save.
void buildGraph(DataManager& dm, int64_t nodes, int64_t edges, std::vector<int64_t>& nodeIds) {
    std::mt19937_64 random(42);
    nodeIds.reserve(static_cast<size_t>(nodes));
    std::vector<Node> batch;
    for (int64_t done = 0; done < nodes;) {
        batch.clear();
        for (size_t k = 0; k < kBatch && done < nodes; ++k, ++done) {
            Node node(0, 1 + done % 5);
            node.setProperties({{"id", PropertyValue(done)},
                                {"name", PropertyValue("node" + std::to_string(done))},
                                {"score", PropertyValue(static_cast<double>(done % 1000) / 10.0)}});
            batch.push_back(std::move(node));
        }
        dm.addNodes(batch);
        for (const Node& node : batch) nodeIds.push_back(node.getId());
    }
    std::vector<Edge> edgeBatch;
    for (int64_t done = 0; done < edges;) {
        edgeBatch.clear();
        for (size_t k = 0; k < kBatch && done < edges; ++k, ++done) {
            const int64_t source = nodeIds[random() % nodeIds.size()];
            const int64_t target = nodeIds[random() % nodeIds.size()];
            edgeBatch.emplace_back(0, source, target, 1 + done % 3);
        }
        dm.addEdges(edgeBatch);
    }
}

// One saved graph per size, shared by the benchmarks of that size; the
// first creation keeps its file.
struct SavedGraph {
    std::string path;
    std::vector<int64_t> nodeIds;
    SavedGraph() = default;
    SavedGraph(const SavedGraph&) = delete;
    SavedGraph& operator=(const SavedGraph&) = delete;
    ~SavedGraph() {
        if (!path.empty()) qav::bench::removeDatabaseDir(path);
    }
};

std::map<std::pair<int64_t, int64_t>, SavedGraph>& savedGraphs() {
    static std::map<std::pair<int64_t, int64_t>, SavedGraph> graphs;
    return graphs;
}

const SavedGraph& savedGraph(int64_t nodes, int64_t edges) {
    SavedGraph& graph = savedGraphs()[{nodes, edges}];
    if (graph.path.empty()) {
        graph.path = qav::bench::freshDatabasePath();
        FileStorage storage(graph.path, kPageCache, OpenMode::CREATE_NEW);
        storage.open();
        buildGraph(*storage.getDataManager(), nodes, edges, graph.nodeIds);
        storage.close();
    }
    return graph;
}

// args: node count, edge count
void BM_CreateAndSave(benchmark::State& state) {
    const int64_t nodes = state.range(0);
    const int64_t edges = state.range(1);
    for (auto _ : state) {
        const std::string path = qav::bench::freshDatabasePath();
        std::vector<int64_t> ids;
        {
            FileStorage storage(path, kPageCache, OpenMode::CREATE_NEW);
            storage.open();
            buildGraph(*storage.getDataManager(), nodes, edges, ids);
            storage.save();
            storage.close();
        }
        state.PauseTiming();
        SavedGraph& kept = savedGraphs()[{nodes, edges}];
        if (kept.path.empty()) {
            kept.path = path;
            kept.nodeIds = std::move(ids);
        } else {
            qav::bench::removeDatabaseDir(path);
        }
        state.ResumeTiming();
    }
    state.counters["entities/s"] =
        benchmark::Counter(static_cast<double>(nodes + edges) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["peakRSS_MiB"] = peakRssMiB();
}

// args: node count, edge count. Each iteration reads one random node and its
// property map after a reopen (cold cache at the start).
void BM_ReadByIdAfterReopen(benchmark::State& state) {
    const SavedGraph& graph = savedGraph(state.range(0), state.range(1));
    FileStorage storage(graph.path, kPageCache, OpenMode::OPEN_EXISTING);
    storage.open();
    const std::shared_ptr<DataManager> dm = storage.getDataManager();
    std::mt19937_64 random(7);
    for (auto _ : state) {
        const int64_t id = graph.nodeIds[random() % graph.nodeIds.size()];
        const Node node = dm->getNode(id);
        PropertyMap properties = dm->getNodeProperties(id);
        benchmark::DoNotOptimize(node);
        benchmark::DoNotOptimize(properties);
    }
    state.counters["reads/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peakRSS_MiB"] = peakRssMiB();
}

// arg: degree. A hub with that many outgoing edges among other nodes, saved
// and reopened; each iteration lists the hub's outgoing edges.
void BM_Neighbours(benchmark::State& state) {
    const int64_t degree = state.range(0);
    const std::string path = qav::bench::freshDatabasePath();
    int64_t hub = 0;
    {
        FileStorage storage(path, kPageCache, OpenMode::CREATE_NEW);
        storage.open();
        DataManager& dm = *storage.getDataManager();
        std::vector<Node> nodes(static_cast<size_t>(degree) + 1);
        dm.addNodes(nodes);
        std::vector<Edge> edges;
        for (int64_t k = 1; k <= degree; ++k) edges.emplace_back(0, nodes[0].getId(), nodes[k].getId(), 1);
        dm.addEdges(edges);
        hub = nodes[0].getId();
        storage.close();
    }
    FileStorage storage(path, kPageCache, OpenMode::OPEN_EXISTING);
    storage.open();
    const std::shared_ptr<DataManager> dm = storage.getDataManager();
    for (auto _ : state) {
        std::vector<Edge> out = dm->findEdgesByNode(hub, "out");
        if (static_cast<int64_t>(out.size()) != degree) state.SkipWithError("wrong degree");
        benchmark::DoNotOptimize(out);
    }
    state.counters["edges/s"] = benchmark::Counter(static_cast<double>(state.iterations() * degree),
                                                   benchmark::Counter::kIsRate);
    storage.close();
    qav::bench::removeDatabaseDir(path);
}

}  // namespace

BENCHMARK(BM_CreateAndSave)->Name("BM_CreateAndSave/small")->Args({10000, 20000})->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_CreateAndSave)->Name("BM_CreateAndSave/medium")->Args({100000, 200000})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CreateAndSave)->Args({1000000, 2000000})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReadByIdAfterReopen)->Name("BM_ReadByIdAfterReopen/small")->Args({10000, 20000});
BENCHMARK(BM_ReadByIdAfterReopen)->Name("BM_ReadByIdAfterReopen/medium")->Args({100000, 200000});
BENCHMARK(BM_ReadByIdAfterReopen)->Args({1000000, 2000000});
BENCHMARK(BM_Neighbours)->Name("BM_Neighbours/small")->Arg(10)->Arg(1000);
BENCHMARK(BM_Neighbours)->Arg(10)->Arg(10000);
