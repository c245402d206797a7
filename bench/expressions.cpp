// Expression evaluation: a filter predicate over many rows, regular
// expression matching, shortest paths on grids and EXISTS on a node of high
// degree.
//
// Counters: rows or edges per second per core (one thread each). Grids are
// built once per size through the data manager, saved and reopened, so
// searches read through the page cache as queries do.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "query/execution/record.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/evaluation_context.hpp"
#include "query/expressions/expression_evaluation_helper.hpp"
#include "query/expressions/expression_evaluator.hpp"
#include "query/expressions/pattern_expressions.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/file_storage.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace graph;
using namespace graph::query::expressions;
using graph::query::execution::Record;
using graph::storage::DataManager;
using graph::storage::FileStorage;
using graph::storage::OpenMode;

// Used for building and for reading alike, so every storage in these benchmarks runs with the same
// cache size.
constexpr size_t kPageCache = 10000;

// Each operator node owns its operands, so holding the root keeps the whole tree alive. Over the
// rows of millionRows, ages 31 to 79 pass the first test and even row numbers pass the second;
// together that is 24 of every 80 rows, or 300,000 of the million.
std::unique_ptr<Expression> filterPredicate() {
    // n.age > 30 AND n.name STARTS WITH 'A'
    auto age = std::make_unique<BinaryOpExpression>(std::make_unique<VariableReferenceExpression>("n", "age"),
                                                    BinaryOperatorType::GREATER_THAN,
                                                    std::make_unique<LiteralExpression>(30));
    auto name = std::make_unique<BinaryOpExpression>(std::make_unique<VariableReferenceExpression>("n", "name"),
                                                     BinaryOperatorType::STARTS_WITH,
                                                     std::make_unique<LiteralExpression>("A"));
    return std::make_unique<BinaryOpExpression>(std::move(age), BinaryOperatorType::AND, std::move(name));
}

const std::vector<Record>& millionRows() {
    // A function-local static is built on the first call and kept until the process ends. The
    // benchmark library may call a benchmark several times to settle its iteration count, and
    // those calls share these rows.
    static const std::vector<Record> rows = [] {
        std::vector<Record> built(1'000'000);
        const char* names[] = {"Ann", "Bob", "Alice", "Carl"};
        for (size_t i = 0; i < built.size(); ++i) {
            Node node(static_cast<int64_t>(i + 1), 0);
            // The properties are set on the node itself, which is why the predicate can be
            // evaluated with a null data manager.
            node.setProperties({{"age", PropertyValue(static_cast<int64_t>(i % 80))}, {"name", names[i % 4]}});
            built[i].setNode("n", node);
        }
        return built;
    }();
    return rows;
}

void BM_FilterPredicate(benchmark::State& state) {
    const auto& rows = millionRows();
    const auto predicate = filterPredicate();
    size_t kept = 0;
    for (auto _ : state) {
        // Each true result adds 1. The sum is handed to DoNotOptimize after the loop, so the
        // compiler cannot drop the evaluations as unused.
        for (const Record& row : rows) kept += ExpressionEvaluationHelper::evaluateBool(predicate.get(), row, nullptr);
    }
    benchmark::DoNotOptimize(kept);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
}
BENCHMARK(BM_FilterPredicate)->Unit(benchmark::kMillisecond);

// subject =~ pattern for subjects of range(0) bytes.
void BM_RegexMatch(benchmark::State& state, const char* pattern) {
    // A run of the letter a matches both registered patterns in full: the alternation takes every
    // character and the optional c matches nothing.
    const std::string subject(static_cast<size_t>(state.range(0)), 'a');
    BinaryOpExpression match(std::make_unique<LiteralExpression>(subject), BinaryOperatorType::REGEX_MATCH,
                             std::make_unique<LiteralExpression>(pattern));
    // Both operands are literals, so no variable is looked up and an empty row is enough.
    const Record row;
    for (auto _ : state) benchmark::DoNotOptimize(ExpressionEvaluationHelper::evaluate(&match, row, nullptr));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * subject.size()));
}
BENCHMARK_CAPTURE(BM_RegexMatch, anything, ".*")->Arg(100)->Arg(50'000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RegexMatch, alternation, "(a|b)*c?")->Arg(100)->Arg(50'000)->Unit(benchmark::kMicrosecond);

// A side x side grid, each node linked to its right and lower neighbour,
// plus one node with no edges.
struct Grid {
    // Must stay declared before path, whose initialiser calls it.
    qav::bench::ScratchDir dir;
    std::string path = dir.file("grid.db");
    std::vector<int64_t> ids;
    int64_t isolated = 0;
    int64_t edges = 0;
};

// The map slot starts out null and is filled on the first request for a side; later calls return
// the same grid and skip the build. Callers reach it before their timed loop, so building is not
// measured.
Grid& gridOf(int64_t side) {
    static std::map<int64_t, std::unique_ptr<Grid>> grids;
    auto& grid = grids[side];
    if (grid) return *grid;
    grid = std::make_unique<Grid>();
    FileStorage storage(grid->path, kPageCache, OpenMode::CREATE_NEW);
    storage.open();
    DataManager& dm = *storage.getDataManager();
    const int64_t link = dm.getOrCreateTokenId("LINK");
    // One node more than the grid needs: the last gets no edges and serves as the unreachable
    // target. Side 100 makes 10,001 nodes.
    std::vector<Node> nodes(static_cast<size_t>(side * side + 1), Node(0, 0));
    dm.addNodes(nodes);
    // Ids are read only after addNodes, which assigns them. The loop stops one short to keep the
    // isolated node out of the grid's ids.
    for (size_t i = 0; i + 1 < nodes.size(); ++i) grid->ids.push_back(nodes[i].getId());
    grid->isolated = nodes.back().getId();
    std::vector<Edge> edges;
    for (int64_t r = 0; r < side; ++r) {
        for (int64_t c = 0; c < side; ++c) {
            const int64_t at = grid->ids[static_cast<size_t>(r * side + c)];
            // Cells are numbered row by row, and the two tests keep the last column and last row
            // from linking past the border. With side 100, row 1 column 2 is cell 102 and links to
            // 103 and 202. In all there are 2 * side * (side - 1) edges, here 19,800.
            if (c + 1 < side) edges.emplace_back(0, at, grid->ids[static_cast<size_t>(r * side + c + 1)], link);
            if (r + 1 < side) edges.emplace_back(0, at, grid->ids[static_cast<size_t>((r + 1) * side + c)], link);
        }
    }
    dm.addEdges(edges);
    grid->edges = static_cast<int64_t>(edges.size());
    // Closed so that the benchmark can open the same file afresh.
    storage.close();
    return *grid;
}

// Corner to corner over relationships in both directions; range(1) 0 puts
// the target in another component, so the whole grid is searched.
void BM_ShortestPathGrid(benchmark::State& state) {
    const int64_t side = state.range(0);
    const bool reachable = state.range(1) != 0;
    Grid& grid = gridOf(side);
    FileStorage storage(grid.path, kPageCache, OpenMode::OPEN_EXISTING);
    storage.open();
    const std::shared_ptr<DataManager> dm = storage.getDataManager();
    Record row;
    row.setNode("a", dm->getNode(grid.ids.front()));
    row.setNode("b", dm->getNode(reachable ? grid.ids.back() : grid.isolated));
    ShortestPathExpression expression;
    expression.startVariable = "a";
    expression.endVariable = "b";
    expression.relationshipType = "LINK";
    expression.direction = PatternDirection::BOTH;
    // The shortest route between opposite corners takes 2 * (side - 1) steps, 198 for side 100, so
    // a limit of 200 leaves room. A limit below that would turn the reachable case into a null
    // result.
    expression.maxHops = static_cast<int32_t>(2 * side);
    const EvaluationContext context(row, dm.get());
    for (auto _ : state) {
        ExpressionEvaluator evaluator(context);
        const PropertyValue path = evaluator.evaluate(&expression);
        // Fails in both wrong cases: null though a path exists, and a path though the target is
        // isolated.
        if (path.isNull() == reachable) state.SkipWithError("unexpected search result");
    }
    // Every iteration counts as the grid's full number of edges, however many the search visited.
    state.counters["edges/s"] = benchmark::Counter(static_cast<double>(state.iterations() * grid.edges),
                                                   benchmark::Counter::kIsRate);
    storage.close();
}
BENCHMARK(BM_ShortestPathGrid)
    ->ArgsProduct({{100, 200}, {1, 0}})
    ->ArgNames({"side", "path"})
    ->Unit(benchmark::kMillisecond);

// EXISTS((hub)-[:LAST]->(b)) where the only LAST edge is the oldest of
// 10,000, so every candidate is looked at; and the first-match case.
void BM_ExistsHighDegree(benchmark::State& state, bool lastEdge) {
    // Declared before the storage, so it is destroyed after it. The graph is built anew for each
    // call, ahead of the timed loop, and read through the storage that wrote it, with no reopen in
    // between.
    qav::bench::ScratchDir dir;
    FileStorage storage(dir.file("hub.db"), kPageCache, OpenMode::CREATE_NEW);
    storage.open();
    const std::shared_ptr<DataManager> dm = storage.getDataManager();
    const int64_t last = dm->getOrCreateTokenId("LAST");
    const int64_t other = dm->getOrCreateTokenId("OTHER");
    std::vector<Node> nodes(10'001, Node(0, 0));
    dm->addNodes(nodes);
    std::vector<Edge> edges;
    // Starts at 1 so the hub is not linked to itself. The first edge is the single LAST one and
    // the other 9,999 are OTHER.
    for (size_t i = 1; i < nodes.size(); ++i) edges.emplace_back(0, nodes[0].getId(), nodes[i].getId(), i == 1 ? last : other);
    dm->addEdges(edges);
    Record row;
    row.setNode("hub", dm->getNode(nodes[0].getId()));
    // Only the hub is bound in the row; b is not, so the pattern does not fix the far node and the
    // relationship type decides the match.
    ExistsExpression exists("(hub)-[]->(b)", "hub", lastEdge ? "LAST" : "OTHER", "", PatternDirection::OUTGOING,
                            nullptr, "b");
    const EvaluationContext context(row, dm.get());
    for (auto _ : state) {
        ExpressionEvaluator evaluator(context);
        benchmark::DoNotOptimize(evaluator.evaluate(&exists));
    }
    state.counters["edges"] = static_cast<double>(edges.size());
    storage.close();
}
BENCHMARK_CAPTURE(BM_ExistsHighDegree, oldest_edge_matches, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExistsHighDegree, newest_edge_matches, false)->Unit(benchmark::kMillisecond);

}  // namespace
