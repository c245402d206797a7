// The graph algorithms at scale, over the synthetic graph of the query
// benchmarks (Person nodes, KNOWS edges) projected as ('Person', 'KNOWS'):
//   big   (200k persons, 1M edges): the projection build, PageRank (20
//         rounds, 0.85, through CALL and to convergence directly), components
//         and betweenness sampled from 100 sources;
//   small (10k, 50k): exact betweenness and closeness;
//   paths (100k, 500k): algo.shortestPath between random pairs (mt19937, 42).
// QAV_BENCH_PERSONS sets the big graph's persons (the others follow at 1/20
// and 1/2; edges are five per person).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "database/database.hpp"
#include "query/algorithm/graph_algorithm.hpp"
#include "query/algorithm/graph_projection.hpp"
#include "query/algorithm/graph_projection_manager.hpp"
#include "query/query_engine.hpp"
#include "query/query_planner.hpp"
#include "query/query_result.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/file_storage.hpp"
#include "scratch_dir.hpp"
#include "synthetic_graph.hpp"

namespace graph {
namespace {

using query::algorithm::GraphAlgorithm;
using query::algorithm::GraphProjection;
using qav::bench::SyntheticGraph;

// Nodes or edges handed over per addNodes or addEdges call, which also bounds the buffers that the
// load reuses.
constexpr size_t kBatch = 10000;

int64_t bigPersons() { return qav::bench::personsFromEnv(200000, 40); }

// One loaded database with its projection 'g' registered in the engine.
struct AlgorithmGraph {
    std::string path = qav::bench::freshDatabasePath();
    SyntheticGraph synthetic;
    std::unique_ptr<Database> db;
    std::shared_ptr<query::QueryEngine> engine;
    std::shared_ptr<storage::DataManager> dm;
    // Person ids start at 1, so slot 0 is a filler and the vector has persons + 1 entries.
    std::vector<int64_t> nodeIds;  // by person id
    std::shared_ptr<GraphProjection> projection;

    // The order of the load matters: edges need the stored ids of both ends, so every node goes in
    // first, and the projection is made once the edges are there. With 200,000 persons the
    // generator is asked for 1,000,000 edges.
    explicit AlgorithmGraph(int64_t persons) : synthetic(persons, 5 * persons) {
        db = std::make_unique<Database>(path, storage::OpenMode::CREATE_NEW, storage::DEFAULT_PAGE_CACHE_CAPACITY);
        db->open();
        engine = db->getQueryEngine();
        dm = db->getStorage()->getDataManager();
        const int64_t person = dm->getOrCreateTokenId("Person");
        const int64_t knows = dm->getOrCreateTokenId("KNOWS");
        nodeIds.assign(static_cast<size_t>(persons) + 1, 0);
        std::vector<Node> nodes;
        // Batches start at person 1, 10001, 20001 and so on; the second bound of the inner loop
        // cuts the last one short when persons is not a multiple of kBatch.
        for (int64_t first = 1; first <= persons; first += static_cast<int64_t>(kBatch)) {
            nodes.clear();
            for (int64_t id = first; id < first + static_cast<int64_t>(kBatch) && id <= persons; ++id) {
                Node node(0, person);
                node.setProperties({{"id", PropertyValue(id)}});
                nodes.push_back(std::move(node));
            }
            dm->addNodes(nodes);
            // The nodes were made with id 0, and their stored ids are read back from the same
            // vector after addNodes. Entry i of a batch is person first + i: in the batch starting
            // at 10001, entry 5 fills nodeIds[10006].
            for (size_t i = 0; i < nodes.size(); ++i) nodeIds[static_cast<size_t>(first) + i] = nodes[i].getId();
        }
        std::vector<Edge> edges;
        const auto& all = synthetic.edges();
        for (size_t first = 0; first < all.size(); first += kBatch) {
            edges.clear();
            for (size_t i = first; i < first + kBatch && i < all.size(); ++i) {
                // The generator names the ends by person id; the edge needs the stored node ids.
                edges.emplace_back(0, nodeIds[static_cast<size_t>(all[i].source)],
                                   nodeIds[static_cast<size_t>(all[i].target)], knows);
            }
            dm->addEdges(edges);
        }
        db->getStorage()->flush();
        // The runs are timed here, not stopped by the default query limit.
        engine->execute("CALL dbms.setConfig('query.timeout_ms', 0)");
        // The benchmarks' CALL statements refer to this projection by the name 'g', and the next
        // line fetches it by that name, so it must be registered first.
        engine->execute("CALL gds.graph.project('g', 'Person', 'KNOWS')");
        projection = engine->getPlanner()->getProjectionManager()->getProjection("g");
    }
    // The projection and engine handles are dropped before the database, and the directory is
    // removed only once the database object is gone.
    ~AlgorithmGraph() {
        projection.reset();
        engine.reset();
        db.reset();
        qav::bench::removeDatabaseDir(path);
    }
};

// Built on the first call and kept until the program exits, so a filtered run loads only the
// graphs it uses and repeated runs of a benchmark share one load. Callers fetch the graph before
// their timing loop, which keeps the load out of the figures.
AlgorithmGraph& big() {
    static AlgorithmGraph g(bigPersons());
    return g;
}
// An exact run starts from every node, so it gets a smaller graph: 10,000 sources over 50,000
// edges by default, against 100 sources over 1,000,000 edges in the sampled run.
AlgorithmGraph& small() {
    static AlgorithmGraph g(bigPersons() / 20);
    return g;
}
AlgorithmGraph& paths() {
    static AlgorithmGraph g(bigPersons() / 2);
    return g;
}

// Runs the CALL once per iteration and checks the row count.
void callRows(benchmark::State& state, AlgorithmGraph& g, const std::string& call, size_t rows) {
    // Overwritten by each iteration, so the check after the loop compares the row count of the
    // last one, outside the timing.
    size_t seen = 0;
    for (auto _ : state) {
        seen = g.engine->execute("CALL " + call).rows.size();
        benchmark::DoNotOptimize(seen);
    }
    state.counters["nodes"] = static_cast<double>(g.projection->nodeIds.size());
    if (seen != rows) state.SkipWithError(("rows " + std::to_string(seen) + " != " + std::to_string(rows)).c_str());
}

// Builds a fresh projection from the data manager each time and leaves the registered 'g' alone.
// The edge count is compared with the generator's, so an edge lost in the load or in the build
// fails the benchmark.
void BM_ProjectionBuild(benchmark::State& state) {
    AlgorithmGraph& g = big();
    int64_t edges = 0;
    for (auto _ : state) {
        const GraphProjection projection = GraphProjection::build(g.dm, "Person", "KNOWS", "");
        edges = projection.edgeCount;
    }
    state.counters["edges"] = static_cast<double>(edges);
    if (edges != g.synthetic.edgeCount()) state.SkipWithError("edge count differs from the generator");
}
BENCHMARK(BM_ProjectionBuild)->Unit(benchmark::kMillisecond);

void BM_PageRankStream(benchmark::State& state) {
    callRows(state, big(), "gds.pageRank.stream('g', 20, 0.85)", big().projection->nodeIds.size());
}
BENCHMARK(BM_PageRankStream)->Unit(benchmark::kMillisecond);

void BM_WccStream(benchmark::State& state) {
    callRows(state, big(), "gds.wcc.stream('g')", big().projection->nodeIds.size());
}
BENCHMARK(BM_WccStream)->Unit(benchmark::kMillisecond);

// Sampling limits the sources, not the output: a row is still expected for each projected node.
void BM_BetweennessSampledStream(benchmark::State& state) {
    callRows(state, big(), "gds.betweenness.stream('g', 100)", big().projection->nodeIds.size());
}
BENCHMARK(BM_BetweennessSampledStream)->Unit(benchmark::kMillisecond);

void BM_BetweennessExactStream(benchmark::State& state) {
    callRows(state, small(), "gds.betweenness.stream('g')", small().projection->nodeIds.size());
}
BENCHMARK(BM_BetweennessExactStream)->Unit(benchmark::kMillisecond);

void BM_ClosenessExactStream(benchmark::State& state) {
    callRows(state, small(), "gds.closeness.stream('g')", small().projection->nodeIds.size());
}
BENCHMARK(BM_ClosenessExactStream)->Unit(benchmark::kMillisecond);

// The generator is seeded on entry and advances across iterations, so each run walks the same
// sequence of pairs. Draws lie in 1 to persons, both included, and so never hit the filler slot 0
// of nodeIds. Both ends are drawn independently and may coincide.
void BM_ShortestPathPairs(benchmark::State& state) {
    AlgorithmGraph& g = paths();
    std::mt19937 random(42);
    std::uniform_int_distribution<int64_t> pick(1, g.synthetic.persons());
    int64_t found = 0;
    for (auto _ : state) {
        const int64_t from = g.nodeIds[static_cast<size_t>(pick(random))];
        const int64_t to = g.nodeIds[static_cast<size_t>(pick(random))];
        const auto result =
            g.engine->execute("CALL algo.shortestPath(" + std::to_string(from) + ", " + std::to_string(to) + ")");
        // A pair without a path is not an error here; the counter is the total of pairs that gave
        // rows, and depends on the number of iterations.
        if (!result.rows.empty()) ++found;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_ShortestPathPairs)->Unit(benchmark::kMillisecond);

// PageRank run until the ranks stop moving, the algorithm called directly.
std::vector<std::pair<int64_t, double>> convergedPageRank(const AlgorithmGraph& g) {
    // At most 1000 rounds, with 1e-10 as the tolerance that ends them sooner. The call works on
    // the projection itself, so no statement is run and no result rows are built.
    return GraphAlgorithm(g.dm).pageRank(*g.projection, 1000, 0.85, 1e-10);
}

void BM_PageRankToConvergence(benchmark::State& state) {
    AlgorithmGraph& g = big();
    for (auto _ : state) benchmark::DoNotOptimize(convergedPageRank(g));
}
BENCHMARK(BM_PageRankToConvergence)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace graph
