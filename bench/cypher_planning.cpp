// Planning cost on a plan-cache miss: parseToLogical over the 20 typical
// queries, cold (prediction caches emptied first) and warm, split into
// parsing (lexer and parser alone), the optimizer passes (over the built
// plan) and the whole call (the walk is the rest); threads on one facade
// and on one facade each; and a long expression and a long list at growing
// sizes.
#include <benchmark/benchmark.h>

#include "typical_queries.hpp"

#include <memory>
#include <string>
#include <vector>

#include "cypher/cypher_parser_impl.hpp"
#include "cypher/grammar/syntax_checker.hpp"
#include "query/optimizer/optimizer.hpp"
#include "query/query_plan.hpp"
#include "query/query_planner.hpp"

namespace {

using graph::parser::cypher::CypherParserImpl;
using graph::parser::cypher::SyntaxChecker;
using graph::query::QueryPlanner;
using qav::bench::typicalQueries;

std::shared_ptr<QueryPlanner> planner() { return std::make_shared<QueryPlanner>(nullptr, nullptr, nullptr); }

void planAll(const CypherParserImpl& parser, benchmark::State& state) {
    for (const auto& q : typicalQueries()) {
        auto plan = parser.parseToLogical(q);
        if (!plan.root) {
            state.SkipWithError("a typical query gave no plan");
            return;
        }
        benchmark::DoNotOptimize(plan.root.get());
    }
}

void BM_PlanTypicalCold(benchmark::State& state) {
    CypherParserImpl parser(planner());
    for (auto _ : state) {
        state.PauseTiming();
        SyntaxChecker::clearSharedCaches();
        state.ResumeTiming();
        planAll(parser, state);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(typicalQueries().size()));
}
BENCHMARK(BM_PlanTypicalCold)->Unit(benchmark::kMicrosecond);

void BM_PlanTypicalWarm(benchmark::State& state) {
    CypherParserImpl parser(planner());
    planAll(parser, state);
    for (auto _ : state) planAll(parser, state);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(typicalQueries().size()));
}
BENCHMARK(BM_PlanTypicalWarm)->Unit(benchmark::kMicrosecond);

// The parsing share of the warm figure.
void BM_ParseOnlyTypicalWarm(benchmark::State& state) {
    SyntaxChecker checker;
    for (const auto& q : typicalQueries()) checker.check(q);
    for (auto _ : state) {
        for (const auto& q : typicalQueries()) benchmark::DoNotOptimize(checker.check(q));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(typicalQueries().size()));
}
BENCHMARK(BM_ParseOnlyTypicalWarm)->Unit(benchmark::kMicrosecond);

// The passes' share: the built plans (as EXPLAIN keeps them), cloned and
// run through the default rules.
void BM_PassesTypical(benchmark::State& state) {
    auto p = planner();
    CypherParserImpl parser(p);
    std::vector<std::unique_ptr<graph::query::logical::LogicalOperator>> built;
    for (const auto& q : typicalQueries()) {
        auto plan = parser.parseToLogical("EXPLAIN " + q);
        auto children = plan.root->getChildren();
        if (!children.empty() && children[0] != nullptr) built.push_back(children[0]->clone());
    }
    for (auto _ : state) {
        for (const auto& root : built) {
            auto plan = graph::query::finalizeQueryPlan(root->clone(), false, false, p->getOptimizer());
            benchmark::DoNotOptimize(plan.root.get());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(built.size()));
}
BENCHMARK(BM_PassesTypical)->Unit(benchmark::kMicrosecond);

// Threads on one shared facade: calls take turns on its pipeline.
CypherParserImpl& sharedParser() {
    static CypherParserImpl parser(planner());
    return parser;
}
void BM_PlanTypicalSharedFacade(benchmark::State& state) {
    CypherParserImpl& parser = sharedParser();
    for (auto _ : state) planAll(parser, state);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(typicalQueries().size()));
}
BENCHMARK(BM_PlanTypicalSharedFacade)->Threads(1)->Threads(4)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One facade per thread: they still share the grammar's parse lock.
void BM_PlanTypicalFacadeEach(benchmark::State& state) {
    CypherParserImpl parser(planner());
    for (auto _ : state) planAll(parser, state);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(typicalQueries().size()));
}
BENCHMARK(BM_PlanTypicalFacadeEach)->Threads(1)->Threads(4)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// MATCH (n) WHERE n.x = 1 + n.y * 2 - ... RETURN n: time per byte stays flat.
void BM_PlanLongPredicate(benchmark::State& state) {
    std::string text = "MATCH (n) WHERE n.x = 1";
    for (int64_t i = 0; i < state.range(0); ++i) text += (i % 2 == 0) ? " + n.y * 2" : " - $p";
    text += " RETURN n";
    CypherParserImpl parser(planner());
    parser.parseToLogical(text);
    for (auto _ : state) benchmark::DoNotOptimize(parser.parseToLogical(text).root.get());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}
// Up to 256 terms: a longer chain passes the expression depth limit.
BENCHMARK(BM_PlanLongPredicate)->RangeMultiplier(4)->Range(16, 256)->Unit(benchmark::kMicrosecond);

// RETURN [1, 1, ..., 1]: a long literal list, as generated queries hold;
// time per element stays flat up to the token limit (two tokens an element).
void BM_PlanLongList(benchmark::State& state) {
    std::string text = "RETURN [1";
    for (int64_t i = 1; i < state.range(0); ++i) text += ", 1";
    text += "] AS l";
    CypherParserImpl parser(planner());
    parser.parseToLogical(text);
    for (auto _ : state) benchmark::DoNotOptimize(parser.parseToLogical(text).root.get());
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PlanLongList)->RangeMultiplier(8)->Range(64, 65536)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
