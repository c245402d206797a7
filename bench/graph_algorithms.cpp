// The graph algorithms at scale, over the synthetic graph of the query
// benchmarks (Person nodes, KNOWS edges) projected as ('Person', 'KNOWS'):
//   big   (200k persons, 1M edges): the projection build, PageRank (20
//         rounds, 0.85, through CALL and to convergence directly), components
//         and betweenness sampled from 100 sources;
//   small (10k, 50k): exact betweenness and closeness;
//   paths (100k, 500k): algo.shortestPath between random pairs (mt19937, 42).
// QAV_BENCH_PERSONS sets the big graph's persons (the others follow at 1/20
// and 1/2; edges are five per person).
//
// Built with the reference graph library when it is installed, the program
// also runs the same analyses there on the same projection and fails a run
// whose results differ: PageRank by more than 1e-6 per node (both run to
// convergence), components as partitions, betweenness and closeness by more
// than 1e-9 relative.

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
#include "storage/data_manager.hpp"
#include "storage/file_storage.hpp"
#include "scratch_dir.hpp"
#include "synthetic_graph.hpp"

#ifdef QAV_BENCH_IGRAPH
#include <igraph.h>
#endif

namespace graph {
namespace {

using query::algorithm::GraphAlgorithm;
using query::algorithm::GraphProjection;
using qav::bench::SyntheticGraph;

constexpr size_t kBatch = 10000;

int64_t bigPersons() {
    if (const char* env = std::getenv("QAV_BENCH_PERSONS")) {
        const long long n = std::atoll(env);
        if (n > 40) return n;
    }
    return 200000;
}

// One loaded database with its projection 'g' registered in the engine.
struct AlgorithmGraph {
    std::string path = qav::bench::freshDatabasePath();
    SyntheticGraph synthetic;
    std::unique_ptr<Database> db;
    std::shared_ptr<query::QueryEngine> engine;
    std::shared_ptr<storage::DataManager> dm;
    std::vector<int64_t> nodeIds;  // by person id
    std::shared_ptr<GraphProjection> projection;

    explicit AlgorithmGraph(int64_t persons) : synthetic(persons, 5 * persons) {
        db = std::make_unique<Database>(path, storage::OpenMode::CREATE_NEW, 10000);
        db->open();
        engine = db->getQueryEngine();
        dm = db->getStorage()->getDataManager();
        const int64_t person = dm->getOrCreateTokenId("Person");
        const int64_t knows = dm->getOrCreateTokenId("KNOWS");
        nodeIds.assign(static_cast<size_t>(persons) + 1, 0);
        std::vector<Node> nodes;
        for (int64_t first = 1; first <= persons; first += static_cast<int64_t>(kBatch)) {
            nodes.clear();
            for (int64_t id = first; id < first + static_cast<int64_t>(kBatch) && id <= persons; ++id) {
                Node node(0, person);
                node.setProperties({{"id", PropertyValue(id)}});
                nodes.push_back(std::move(node));
            }
            dm->addNodes(nodes);
            for (size_t i = 0; i < nodes.size(); ++i) nodeIds[static_cast<size_t>(first) + i] = nodes[i].getId();
        }
        std::vector<Edge> edges;
        const auto& all = synthetic.edges();
        for (size_t first = 0; first < all.size(); first += kBatch) {
            edges.clear();
            for (size_t i = first; i < first + kBatch && i < all.size(); ++i) {
                edges.emplace_back(0, nodeIds[static_cast<size_t>(all[i].source)],
                                   nodeIds[static_cast<size_t>(all[i].target)], knows);
            }
            dm->addEdges(edges);
        }
        db->getStorage()->flush();
        // The runs are timed here, not stopped by the default query limit.
        engine->execute("CALL dbms.setConfig('query.timeout_ms', 0)");
        engine->execute("CALL gds.graph.project('g', 'Person', 'KNOWS')");
        projection = engine->getPlanner()->getProjectionManager()->getProjection("g");
    }
    ~AlgorithmGraph() {
        projection.reset();
        engine.reset();
        db.reset();
        qav::bench::removeDatabaseDir(path);
    }
};

AlgorithmGraph& big() {
    static AlgorithmGraph g(bigPersons());
    return g;
}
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
    size_t seen = 0;
    for (auto _ : state) {
        seen = g.engine->execute("CALL " + call).rows.size();
        benchmark::DoNotOptimize(seen);
    }
    state.counters["nodes"] = static_cast<double>(g.projection->nodeIds.size());
    if (seen != rows) state.SkipWithError(("rows " + std::to_string(seen) + " != " + std::to_string(rows)).c_str());
}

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
        if (!result.rows.empty()) ++found;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_ShortestPathPairs)->Unit(benchmark::kMillisecond);

// PageRank run until the ranks stop moving, the algorithm called directly.
std::vector<std::pair<int64_t, double>> convergedPageRank(const AlgorithmGraph& g) {
    return GraphAlgorithm(g.dm).pageRank(*g.projection, 1000, 0.85, 1e-10);
}

void BM_PageRankToConvergence(benchmark::State& state) {
    AlgorithmGraph& g = big();
    for (auto _ : state) benchmark::DoNotOptimize(convergedPageRank(g));
}
BENCHMARK(BM_PageRankToConvergence)->Unit(benchmark::kMillisecond);

#ifdef QAV_BENCH_IGRAPH

// The projection as a reference graph over positions 0..N-1 (ascending ids),
// one edge per projected edge, parallel edges kept.
struct ReferenceGraph {
    igraph_t graph{};
    std::vector<int64_t> ids;
    std::unordered_map<int64_t, igraph_integer_t> position;

    explicit ReferenceGraph(const GraphProjection& projection) {
        ids.assign(projection.nodeIds.begin(), projection.nodeIds.end());
        std::sort(ids.begin(), ids.end());
        for (size_t i = 0; i < ids.size(); ++i) position[ids[i]] = static_cast<igraph_integer_t>(i);
        igraph_vector_int_t edges;
        igraph_vector_int_init(&edges, 0);
        for (int64_t id : ids) {
            for (const auto& edge : projection.getOutNeighbors(id)) {
                igraph_vector_int_push_back(&edges, position.at(id));
                igraph_vector_int_push_back(&edges, position.at(edge.nodeId));
            }
        }
        igraph_create(&graph, &edges, static_cast<igraph_integer_t>(ids.size()), IGRAPH_DIRECTED);
        igraph_vector_int_destroy(&edges);
    }
    ~ReferenceGraph() { igraph_destroy(&graph); }

    std::vector<double> byPosition(const std::vector<std::pair<int64_t, double>>& scores) const {
        std::vector<double> out(ids.size());
        for (const auto& [id, score] : scores) out[static_cast<size_t>(position.at(id))] = score;
        return out;
    }
};

std::vector<double> toVector(const igraph_vector_t& v) {
    std::vector<double> out(static_cast<size_t>(igraph_vector_size(&v)));
    for (size_t i = 0; i < out.size(); ++i) out[i] = VECTOR(v)[i];
    return out;
}

// The largest difference, absolute or relative to the reference value.
double largestDifference(const std::vector<double>& ours, const std::vector<double>& reference, bool relative) {
    double worst = 0.0;
    for (size_t i = 0; i < ours.size(); ++i) {
        double d = std::fabs(ours[i] - reference[i]);
        if (relative && reference[i] != 0.0) d /= std::fabs(reference[i]);
        worst = std::max(worst, d);
    }
    return worst;
}

void BM_ReferencePageRank(benchmark::State& state) {
    AlgorithmGraph& g = big();
    const ReferenceGraph reference(*g.projection);
    igraph_vector_t ranks;
    igraph_vector_init(&ranks, 0);
    for (auto _ : state) {
        igraph_real_t value = 0;
        igraph_pagerank(&reference.graph, IGRAPH_PAGERANK_ALGO_PRPACK, &ranks, &value, igraph_vss_all(),
                        IGRAPH_DIRECTED, 0.85, nullptr, nullptr);
    }
    const double worst = largestDifference(reference.byPosition(convergedPageRank(g)), toVector(ranks), false);
    igraph_vector_destroy(&ranks);
    state.counters["maxDiff"] = worst;
    if (worst > 1e-6) state.SkipWithError("PageRank differs from the reference by more than 1e-6");
}
BENCHMARK(BM_ReferencePageRank)->Unit(benchmark::kMillisecond);

void BM_ReferenceComponents(benchmark::State& state) {
    AlgorithmGraph& g = big();
    const ReferenceGraph reference(*g.projection);
    igraph_vector_int_t membership;
    igraph_vector_int_init(&membership, 0);
    igraph_integer_t count = 0;
    for (auto _ : state) {
        igraph_connected_components(&reference.graph, &membership, nullptr, &count, IGRAPH_WEAK);
    }
    // The same partition: the pairing of the two labellings is one to one.
    std::map<int64_t, igraph_integer_t> ours;
    std::map<igraph_integer_t, int64_t> theirs;
    bool same = true;
    for (const auto& [id, component] : GraphAlgorithm(g.dm).connectedComponents(*g.projection)) {
        const igraph_integer_t label = VECTOR(membership)[reference.position.at(id)];
        same = same && ours.emplace(component, label).first->second == label &&
               theirs.emplace(label, component).first->second == component;
    }
    igraph_vector_int_destroy(&membership);
    state.counters["components"] = static_cast<double>(count);
    if (!same || static_cast<igraph_integer_t>(ours.size()) != count) {
        state.SkipWithError("components differ from the reference");
    }
}
BENCHMARK(BM_ReferenceComponents)->Unit(benchmark::kMillisecond);

void BM_ReferenceBetweenness(benchmark::State& state) {
    AlgorithmGraph& g = small();
    const ReferenceGraph reference(*g.projection);
    igraph_vector_t scores;
    igraph_vector_init(&scores, 0);
    for (auto _ : state) igraph_betweenness(&reference.graph, &scores, igraph_vss_all(), IGRAPH_UNDIRECTED, nullptr);
    const auto ours = reference.byPosition(GraphAlgorithm(g.dm).betweennessCentrality(*g.projection, 0));
    const double worst = largestDifference(ours, toVector(scores), true);
    igraph_vector_destroy(&scores);
    state.counters["maxRelDiff"] = worst;
    if (worst > 1e-9) state.SkipWithError("betweenness differs from the reference by more than 1e-9 relative");
}
BENCHMARK(BM_ReferenceBetweenness)->Unit(benchmark::kMillisecond);

void BM_ReferenceCloseness(benchmark::State& state) {
    AlgorithmGraph& g = small();
    const ReferenceGraph reference(*g.projection);
    igraph_vector_t scores;
    igraph_vector_init(&scores, 0);
    for (auto _ : state) {
        // Normalised over the nodes reached: reached / sum of distances.
        igraph_closeness(&reference.graph, &scores, nullptr, nullptr, igraph_vss_all(), IGRAPH_ALL, nullptr, true);
    }
    std::vector<double> expected = toVector(scores);
    for (double& v : expected) {
        if (std::isnan(v)) v = 0.0;  // an isolated node
    }
    const auto ours = reference.byPosition(GraphAlgorithm(g.dm).closenessCentrality(*g.projection));
    const double worst = largestDifference(ours, expected, true);
    igraph_vector_destroy(&scores);
    state.counters["maxRelDiff"] = worst;
    if (worst > 1e-9) state.SkipWithError("closeness differs from the reference by more than 1e-9 relative");
}
BENCHMARK(BM_ReferenceCloseness)->Unit(benchmark::kMillisecond);

#endif

}  // namespace
}  // namespace graph
