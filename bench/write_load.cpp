// Loading a graph through graph::Database write transactions: N Person nodes
// (id, name, age) and 5N edges between random distinct nodes, in three
// shapes: one transaction with one addNodes and one addEdges call, one
// transaction with batches of 10,000, and per-entity addNode/addEdge calls
// committed every 10,000 entities. Each load includes its commits.
//
// Peak resident memory (getrusage) is a process high-water mark: run one
// benchmark per process (--benchmark_filter) to read it for that load.
// The full size (1M nodes, 5M edges) runs when QAV_BENCH_LARGE is set.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "database/database.hpp"
#include "database/transaction.hpp"
#include "scratch_dir.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"

namespace {

using namespace graph;

// Shared by the batched calls and the per-entity commits, so both work in groups of the same size.
constexpr size_t kBatch = 10000;

double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

// Takes one random draw per node from the caller's generator, so several consecutive batches get
// the same ages as one large call. Ages run from 18 to 80, as the remainder is 0 to 62.
std::vector<Node> makeNodes(int64_t first, int64_t count, std::mt19937_64& random) {
    std::vector<Node> nodes;
    nodes.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        const int64_t id = first + i;
        // The entity id stays 0 until the data manager assigns one. The "id" property is separate
        // and counts up from first.
        Node node(0, 0);
        node.setProperties({{"id", PropertyValue(id)},
                            {"name", PropertyValue("p" + std::to_string(id))},
                            {"age", PropertyValue(static_cast<int64_t>(18 + random() % 63))}});
        nodes.push_back(std::move(node));
    }
    return nodes;
}

// Needs at least two nodes, since the second draw is taken modulo nodes - 1.
std::vector<Edge> makeEdges(int64_t count, int64_t nodes, std::mt19937_64& random) {
    std::vector<Edge> edges;
    edges.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        const int64_t src = 1 + static_cast<int64_t>(random() % static_cast<uint64_t>(nodes));
        int64_t dst = 1 + static_cast<int64_t>(random() % static_cast<uint64_t>(nodes - 1));
        // Skips the source without drawing again: with 5 nodes and source 3, the draws 1, 2, 3, 4
        // become 1, 2, 4, 5.
        if (dst >= src) ++dst;
        edges.emplace_back(0, src, dst, 0);
    }
    return edges;
}

enum class Shape { OneCall, Batches, PerEntity };

void load(Database& db, Shape shape, int64_t nodeCount, int64_t edgeCount) {
    const auto dm = db.getStorage()->getDataManager();
    // The fixed seed, with nodes drawn before edges in every shape, gives all three shapes the
    // same graph. Making the entities is part of the timed load.
    std::mt19937_64 random(42);
    if (shape == Shape::PerEntity) {
        size_t inTxn = 0;
        Transaction tx = db.beginTransaction();
        // The count runs on from nodes to edges. With 10,000 nodes and 50,000 edges this commits
        // six times, and the commit after the loops closes a seventh, empty transaction. The data
        // manager is never handed tx, so a new one must be begun before the next add.
        auto step = [&] {
            if (++inTxn < kBatch) return;
            tx.commit();
            tx = db.beginTransaction();
            inTxn = 0;
        };
        for (Node& node : makeNodes(1, nodeCount, random)) {
            // Copied before the node is added, then stored in a second call under the id that
            // addNode has put into the node.
            const PropertyMap properties = node.getProperties();
            dm->addNode(node);
            dm->addNodeProperties(node.getId(), properties);
            step();
        }
        for (Edge& edge : makeEdges(edgeCount, nodeCount, random)) {
            dm->addEdge(edge);
            step();
        }
        tx.commit();
        return;
    }
    Transaction tx = db.beginTransaction();
    if (shape == Shape::OneCall) {
        std::vector<Node> nodes = makeNodes(1, nodeCount, random);
        dm->addNodes(nodes);
        std::vector<Edge> edges = makeEdges(edgeCount, nodeCount, random);
        dm->addEdges(edges);
    } else {
        // The last batch may be smaller: 25,000 nodes go in as 10,000, 10,000 and 5,000. Starting
        // at done + 1 keeps the "id" property continuous across batches.
        for (int64_t done = 0; done < nodeCount; done += kBatch) {
            std::vector<Node> nodes = makeNodes(done + 1, std::min<int64_t>(kBatch, nodeCount - done), random);
            dm->addNodes(nodes);
        }
        // An edge may name any node, so all nodes go in first. The full edge list stays in memory
        // while each batch is copied out of it, which counts towards peak memory.
        std::vector<Edge> all = makeEdges(edgeCount, nodeCount, random);
        for (size_t done = 0; done < all.size(); done += kBatch) {
            std::vector<Edge> edges(all.begin() + static_cast<std::ptrdiff_t>(done),
                                    all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), done + kBatch)));
            dm->addEdges(edges);
        }
    }
    tx.commit();
}

void runLoad(benchmark::State& state, Shape shape) {
    const int64_t nodes = state.range(0);
    const int64_t edges = state.range(1);
    for (auto _ : state) {
        state.PauseTiming();
        // A new directory for each iteration, so every load starts with an empty database.
        qav::bench::ScratchDir dir;
        {
            Database db(dir.file("load.db"), storage::OpenMode::CREATE_NEW, 10000);
            db.open();
            state.ResumeTiming();
            load(db, shape, nodes, edges);
            // Closing and destroying the database happen with the timer stopped; the commits
            // inside load() are already counted.
            state.PauseTiming();
            db.close();
        }
        state.ResumeTiming();
    }
    // The library multiplies this by the iterations and divides by the time: 60,000 entities in
    // half a second show as 120,000.
    state.counters["entities_per_s"] =
        benchmark::Counter(static_cast<double>(nodes + edges), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_MiB"] = peakRssMiB();
}

// Separate functions give each shape its own name, so a filter can run one alone in a process.
void BM_LoadOneTransaction(benchmark::State& state) { runLoad(state, Shape::OneCall); }
void BM_LoadBatchesOf10k(benchmark::State& state) { runLoad(state, Shape::Batches); }
void BM_LoadPerEntity(benchmark::State& state) { runLoad(state, Shape::PerEntity); }

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({10000, 50000})->Args({100000, 500000});
    // Only the variable's presence counts, so even "0" enables the large size. It is read while
    // the benchmarks are registered, before main, and must be set when the process starts.
    if (std::getenv("QAV_BENCH_LARGE") != nullptr) b->Args({1000000, 5000000});
    // One iteration per size, so a run loads the graph once and the memory peak belongs to a
    // single load.
    b->Unit(benchmark::kMillisecond)->Iterations(1);
}

BENCHMARK(BM_LoadOneTransaction)->Apply(sizes);
BENCHMARK(BM_LoadBatchesOf10k)->Apply(sizes);
BENCHMARK(BM_LoadPerEntity)->Apply(sizes);

}  // namespace
