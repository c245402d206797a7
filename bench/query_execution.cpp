// The executor, the guard and graph projections:
//   rows/s of QueryExecutor::execute over UNWIND of 1M literal values into a
//   projection of the bare variable, with and without a guard (30 s, plus a
//   memory limit that makes every 1024th test read the resident size), and
//   the same tree drained without the executor for reference;
//   ns per checkGuard, with a time limit only and with both limits;
//   conversion of a 20-operator logical plan (planned once by the front end
//   over a database with a property and a label index) into operators;
//   GraphProjection::build over the synthetic graph (100k Person nodes,
//   500k KNOWS edges, saved), unweighted and with a weight key no edge has
//   (every candidate edge's property map is loaded).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "database/database.hpp"
#include "cypher/cypher_parser_impl.hpp"
#include "index/constraint_manager.hpp"
#include "index/index_manager.hpp"
#include "query/algorithm/graph_projection.hpp"
#include "query/logical/plan_text.hpp"
#include "query/physical_plan_converter.hpp"
#include "query/query_plan.hpp"
#include "query/query_planner.hpp"
#include "query/execution/operators/project_operator.hpp"
#include "query/execution/operators/unwind_operator.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/query_context.hpp"
#include "query/query_executor.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/file_storage.hpp"
#include "scratch_dir.hpp"
#include "synthetic_graph.hpp"
#include "synthetic_graph_load.hpp"

namespace {

using namespace graph;
using namespace graph::query::execution;
using namespace graph::query::execution::operators;

constexpr int64_t kUnwindValues = 1000000;

const std::vector<PropertyValue>& unwindValues() {
    static const std::vector<PropertyValue> values = [] {
        std::vector<PropertyValue> out;
        out.reserve(kUnwindValues);
        for (int64_t i = 0; i < kUnwindValues; ++i) out.emplace_back(i);
        return out;
    }();
    return values;
}

std::unique_ptr<PhysicalOperator> unwindProject() {
    auto unwind = std::make_unique<UnwindOperator>(nullptr, "x", unwindValues());
    std::vector<ProjectItem> items{{std::make_shared<query::expressions::VariableReferenceExpression>("x"), "x"}};
    return std::make_unique<ProjectOperator>(std::move(unwind), std::move(items), false, nullptr);
}

// Sets the context on every operator, as the engine does.
void setContext(PhysicalOperator* op, const query::QueryContext* context) {
    op->queryContext = context;
    for (PhysicalOperator* child : op->getChildren()) setContext(child, context);
}

// range(0): 0 without a guard, 1 with one.
void BM_ExecuteUnwindProject(benchmark::State& state) {
    const bool guarded = state.range(0) != 0;
    size_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        query::QueryGuard guard(30000, 1 << 20);
        query::QueryContext context;
        if (guarded) context.guard = &guard;
        auto root = unwindProject();
        setContext(root.get(), &context);
        state.ResumeTiming();
        query::QueryResult result = query::QueryExecutor::execute(std::move(root));
        rows += result.rows.size();
        state.PauseTiming();
        result = {};
        state.ResumeTiming();
    }
    if (rows != static_cast<size_t>(kUnwindValues * state.iterations())) state.SkipWithError("wrong row count");
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExecuteUnwindProject)->Arg(0)->Arg(1)->ArgName("guard")->Unit(benchmark::kMillisecond);

// The operators alone: what the executor adds is the difference.
void BM_DrainUnwindProject(benchmark::State& state) {
    size_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto root = unwindProject();
        state.ResumeTiming();
        root->open();
        while (RecordBatch batch = root->next()) rows += batch->size();
        root->close();
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrainUnwindProject)->Unit(benchmark::kMillisecond);

// range(0): 0 time limit only, 1 time and memory limits.
void BM_CheckGuard(benchmark::State& state) {
    query::QueryGuard guard(1000LL * 3600 * 24, state.range(0) != 0 ? 1 << 20 : 0);
    query::QueryContext context;
    context.guard = &guard;
    const query::QueryContext* reader = &context;
    benchmark::DoNotOptimize(reader);
    for (auto _ : state) {
        reader->checkGuard();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckGuard)->Arg(0)->Arg(1)->ArgName("memory");

// A database wired as the engine wires its managers, and one plan of
// twenty logical operators over it.
struct ConversionSetup {
    qav::bench::ScratchDir dir;
    std::unique_ptr<Database> db;
    std::shared_ptr<query::indexes::IndexManager> indexes;
    std::shared_ptr<storage::constraints::ConstraintManager> constraints;
    query::QueryPlan plan;

    ConversionSetup() {
        db = std::make_unique<Database>(dir.file("convert.db"), storage::OpenMode::CREATE_NEW, 10000);
        db->open();
        indexes = std::make_shared<query::indexes::IndexManager>(db->getStorage());
        indexes->initialize();
        constraints = std::make_shared<storage::constraints::ConstraintManager>(db->getStorage(), indexes);
        constraints->initialize();
        db->getStorage()->getDataManager()->getObserverManager().registerValidator(constraints);
        indexes->createIndex("byLabel", "node", "Person", "");
        indexes->createIndex("byAge", "node", "Person", "age");
        auto planner = std::make_shared<query::QueryPlanner>(db->getStorage()->getDataManager(), indexes, constraints);
        const parser::cypher::CypherParserImpl parser(planner);
        plan = parser.parseToLogical(
            "MATCH (a:Person:Emp {name: 'Ann', city: 'Oslo'}), (b:Person) WHERE a.age > 30 AND b.score < 2 "
            "OPTIONAL MATCH (c:Team) "
            "WITH a, b, c, a.age + b.age AS s WHERE s > $min "
            "UNWIND [1, 2, 3] AS k "
            "RETURN a.name AS an, s, count(k) AS n, collect(b.name) AS names ORDER BY s DESC SKIP 1 LIMIT 100 "
            "UNION ALL MATCH (d:Person) WHERE d.age < $max UNWIND [0] AS z WITH d, z ORDER BY d.name LIMIT 5 "
            "RETURN d.name AS an, z AS s, 0 AS n, [] AS names");
    }
    ~ConversionSetup() {
        db->close();
        constraints.reset();
        indexes.reset();
    }
};

void BM_ConvertPlan(benchmark::State& state) {
    static ConversionSetup setup;
    const size_t operators = query::logical::collectPlanRows(setup.plan.root.get()).size();
    const auto& dm = setup.db->getStorage()->getDataManager();
    for (auto _ : state) {
        const query::PhysicalPlanConverter converter(dm, setup.indexes, setup.constraints);
        auto root = converter.convert(setup.plan.root.get());
        benchmark::DoNotOptimize(root);
    }
    if (operators != 20) {
        for (const auto& [op, details] : query::logical::collectPlanRows(setup.plan.root.get())) {
            fprintf(stderr, "%s %s\n", op.c_str(), details.c_str());
        }
        state.SkipWithError("the plan no longer has 20 operators");
    }
    state.counters["operators"] = static_cast<double>(operators);
}
BENCHMARK(BM_ConvertPlan)->Unit(benchmark::kMicrosecond);

struct ProjectionGraph {
    qav::bench::ScratchDir dir;
    std::unique_ptr<Database> db;

    ProjectionGraph(int64_t persons, int64_t edgeCount) {
        qav::bench::SyntheticGraph synthetic(persons, edgeCount);
        db = std::make_unique<Database>(dir.file("projection.db"), storage::OpenMode::CREATE_NEW, 10000);
        db->open();
        qav::bench::loadSyntheticGraph(*db, synthetic);
    }
};

ProjectionGraph& projectionGraph() {
    static ProjectionGraph graph(100000, 500000);
    return graph;
}

// range(0): 0 unweighted, 1 weighted by a key no edge has.
void BM_GraphProjectionBuild(benchmark::State& state) {
    const auto& dm = projectionGraph().db->getStorage()->getDataManager();
    const std::string weight = state.range(0) != 0 ? "w" : "";
    int64_t edges = 0;
    for (auto _ : state) {
        auto projection = query::algorithm::GraphProjection::build(dm, "Person", "KNOWS", weight);
        edges = projection.edgeCount;
        benchmark::DoNotOptimize(projection);
    }
    if (edges != 500000) state.SkipWithError("wrong edge count");
    state.counters["edges"] = static_cast<double>(edges);
}
BENCHMARK(BM_GraphProjectionBuild)->Arg(0)->Arg(1)->ArgName("weighted")->Unit(benchmark::kMillisecond);

}  // namespace
