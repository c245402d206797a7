// The logical plan: building the plans of the 20 typical queries of
// bench_cypher_parse from their clause records (records made once, outside
// the timing), cloning each plan as every plan-cache hit does, and MATCH
// clauses of many parts and long chains, to show that building grows
// linearly with the pattern.
#include <benchmark/benchmark.h>

#include "typical_queries.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CommonTokenStream.h"
#include "cypher/grammar/case_insensitive_input_stream.hpp"
#include "cypher/grammar/grammar_init.hpp"
#include "cypher/grammar/guarded_cypher_lexer.hpp"
#include "cypher/grammar/guarded_cypher_parser.hpp"
#include "cypher/helpers/expression_builder.hpp"
#include "cypher/ir/cypher_ast_builder.hpp"
#include "query/expressions/expression.hpp"
#include "query/logical/logical_operators.hpp"
#include "query/logical/logical_plan_builder.hpp"
#include "query/logical/semantic_analyzer.hpp"
#include "query/planner/procedure_registry.hpp"

namespace {

using namespace graph::parser::cypher;
using graph::query::ir::CypherASTBuilder;
using graph::query::ir::LogicalPlanBuilder;
using graph::query::logical::LogicalOperator;
using PlanPtr = std::unique_ptr<LogicalOperator>;
using Step = std::function<PlanPtr(LogicalPlanBuilder&, PlanPtr)>;
using qav::bench::typicalQueries;

namespace logical = graph::query::logical;
namespace ir = graph::query::ir;

// One reusable lexer-and-parser pipeline, as the front end drives it.
class Pipeline {
public:
  // Members are built in declaration order, so each stage takes the address of one that already
  // exists: input, lexer, tokens, parser. Reordering the fields would break this chain.
  Pipeline() : lexer_(&input_), tokens_(&lexer_), parser_(&tokens_) {
    // Drops ANTLR's default console listeners, so a syntax error prints nothing from here.
    lexer_.removeErrorListeners();
    parser_.removeErrorListeners();
  }
  // Reloads the text, then re-attaches each stage from input to parser, because setting the source
  // again is what makes a stage drop the position and buffered tokens of the previous text. The
  // returned tree belongs to the parser and is valid only until the next call.
  CypherParser::CypherContext* parse(const std::string& text) {
    input_.load(text);
    lexer_.setInputStream(&input_);
    tokens_.setTokenSource(&lexer_);
    parser_.setTokenStream(&tokens_);
    return parser_.cypher();
  }

private:
  CaseInsensitiveInputStream input_;
  GuardedCypherLexer lexer_;
  antlr4::CommonTokenStream tokens_;
  GuardedCypherParser parser_;
};

// Pairs a clause record with the builder call that consumes it. The record sits behind a
// shared_ptr because std::function needs a copyable callable: copying a step, as the UNION and
// FOREACH lambdas do, shares the record instead of duplicating it. The build callbacks take it by
// const reference, so one step can run in every iteration.
template <class Record, class Build>
Step step(Record record, Build build) {
  auto shared = std::make_shared<Record>(std::move(record));
  return [shared, build](LogicalPlanBuilder& b, PlanPtr plan) { return build(b, *shared, std::move(plan)); };
}

// Threads the plan through the steps in order, each taking ownership of the plan so far and
// returning the one that replaces it. With no steps the starting plan comes back unchanged, which
// is null by default.
PlanPtr fold(const std::vector<Step>& steps, LogicalPlanBuilder& builder, PlanPtr plan = nullptr) {
  for (const auto& s : steps) plan = s(builder, std::move(plan));
  return plan;
}

// The clause records of a tree as steps of the fold; the nested clauses
// (UNION, FOREACH, LOAD CSV) are wired the way the plan visitor wires them.
void collect(antlr4::tree::ParseTree* tree, std::vector<Step>& steps) {
  // Only a query of several parts is handled here. One with a single part fails the size test,
  // matches no other branch and reaches the final else, which walks its children.
  if (auto* c = dynamic_cast<CypherParser::RegularQueryContext*>(tree); c && c->singleQuery().size() > 1) {
    std::vector<std::vector<Step>> parts;
    // Each part gets its own step list, so its clauses start from a null plan and not from the end
    // of the part before.
    for (auto* q : c->singleQuery()) collect(q, parts.emplace_back());
    const bool all = !c->K_ALL().empty();
    steps.push_back([parts, all](LogicalPlanBuilder& b, PlanPtr) {
      PlanPtr plan = fold(parts[0], b);
      // Nests to the left: three parts give Union(Union(p0, p1), p2).
      for (size_t i = 1; i < parts.size(); ++i) {
        plan = std::make_unique<logical::LogicalUnion>(std::move(plan), fold(parts[i], b), all);
      }
      return plan;
    });
  } else if (auto* c = dynamic_cast<CypherParser::MatchStatementContext*>(tree)) {
    // The record is made now, while the tree is alive. The lambda holds no tree pointer and runs
    // only when the steps are folded, and the same goes for the clause branches below.
    steps.push_back(step(CypherASTBuilder::buildMatchClause(c),
                         [](auto& b, const auto& r, PlanPtr p) { return b.buildMatch(r, std::move(p)); }));
  } else if (auto* c = dynamic_cast<CypherParser::CreateStatementContext*>(tree)) {
    steps.push_back(step(CypherASTBuilder::buildCreateClause(c),
                         [](auto& b, const auto& r, PlanPtr p) { return b.buildCreate(r, std::move(p)); }));
  } else if (auto* c = dynamic_cast<CypherParser::MergeStatementContext*>(tree)) {
    steps.push_back(step(CypherASTBuilder::buildMergeClause(c),
                         [](auto& b, const auto& r, PlanPtr p) { return b.buildMerge(r, std::move(p)); }));
  } else if (auto* c = dynamic_cast<CypherParser::SetStatementContext*>(tree)) {
    steps.push_back(step(CypherASTBuilder::buildSetClause(c),
                         [](auto& b, const auto& r, PlanPtr p) { return b.buildSet(r, std::move(p)); }));
  } else if (auto* c = dynamic_cast<CypherParser::DeleteStatementContext*>(tree)) {
    steps.push_back(step(CypherASTBuilder::buildDeleteClause(c),
                         [](auto& b, const auto& r, PlanPtr p) { return b.buildDelete(r, std::move(p)); }));
  } else if (auto* c = dynamic_cast<CypherParser::ReturnStatementContext*>(tree)) {
    auto body = CypherASTBuilder::buildReturnClause(c);
    // The analysis takes the body before it moves into the shared record, so it runs once per
    // query here and stays out of the timed fold.
    ir::SemanticAnalyzer::analyzeProjection(body);
    steps.push_back(step(std::move(body), [](auto& b, const auto& r, PlanPtr p) { return b.buildReturn(r, std::move(p)); }));
  } else if (auto* c = dynamic_cast<CypherParser::WithClauseContext*>(tree)) {
    auto clause = CypherASTBuilder::buildWithClause(c);
    ir::SemanticAnalyzer::analyzeProjection(clause.body);
    steps.push_back(step(std::move(clause), [](auto& b, const auto& r, PlanPtr p) { return b.buildWith(r, std::move(p)); }));
  } else if (auto* c = dynamic_cast<CypherParser::UnwindStatementContext*>(tree)) {
    steps.push_back(step(CypherASTBuilder::buildUnwindClause(c),
                         [](auto& b, const auto& r, PlanPtr p) { return b.buildUnwind(r, std::move(p)); }));
  } else if (auto* c = dynamic_cast<CypherParser::StandaloneCallStatementContext*>(tree)) {
    steps.push_back(step(CypherASTBuilder::buildStandaloneCallClause(c),
                         [](auto& b, const auto& r, PlanPtr p) { return b.buildCall(r, std::move(p)); }));
  } else if (auto* c = dynamic_cast<CypherParser::CreateIndexByPatternContext*>(tree)) {
    // The incoming plan is ignored, so this step starts a new plan.
    steps.push_back(step(CypherASTBuilder::buildCreateIndexByPatternClause(c),
                         [](auto& b, const auto& r, PlanPtr) { return b.buildCreateIndex(r); }));
  } else if (auto* c = dynamic_cast<CypherParser::LoadCsvStatementContext*>(tree)) {
    logical::ExpressionPtr file(helpers::ExpressionBuilder::buildExpression(c->expression()));
    // Copied as a string because the step outlives the parse tree.
    const std::string variable = c->variable()->getText();
    const bool headers = c->K_HEADERS() != nullptr;
    steps.push_back([file, variable, headers](LogicalPlanBuilder&, PlanPtr p) {
      return PlanPtr(std::make_unique<logical::LogicalLoadCsv>(std::move(p), file, variable, headers));
    });
  } else if (auto* c = dynamic_cast<CypherParser::ForeachStatementContext*>(tree)) {
    logical::ExpressionPtr list(helpers::ExpressionBuilder::buildExpression(c->expression()));
    const std::string variable = c->variable()->getText();
    std::vector<Step> body;
    // The updating clauses go to a separate list and not to steps, since they form the inner plan
    // and must not be chained onto the outer one.
    for (auto* clause : c->updatingClause()) collect(clause, body);
    steps.push_back([list, variable, body](LogicalPlanBuilder& b, PlanPtr p) {
      // The inner plan is folded afresh on each run, on top of a single-row leaf, because the
      // operator takes ownership of it.
      auto inner = fold(body, b, std::make_unique<logical::LogicalSingleRow>());
      return PlanPtr(std::make_unique<logical::LogicalForeach>(std::move(p), variable, list, std::move(inner)));
    });
  } else {
    // Other nodes add no step of their own. Children are visited left to right, so steps follow
    // the order of clauses in the text.
    for (auto* child : tree->children) collect(child, steps);
  }
}

std::vector<Step> stepsOf(const std::string& text) {
  // Shared by all calls, so each call invalidates the previous tree; the steps returned earlier do
  // not point into it.
  static Pipeline pipeline;
  initializeGrammar();
  std::vector<Step> steps;
  collect(pipeline.parse(text), steps);
  return steps;
}

// The argument is an index into the typical queries, and at() throws if it is out of range.
// Parsing and the registry lookup stay outside the loop, while constructing the builder and
// destroying the finished plan are part of the measured time.
void BM_BuildTypicalPlan(benchmark::State& state) {
  const auto steps = stepsOf(typicalQueries().at(static_cast<size_t>(state.range(0))));
  const auto* registry = &graph::query::planner::ProcedureRegistry::instance();
  for (auto _ : state) {
    LogicalPlanBuilder builder(registry);
    benchmark::DoNotOptimize(fold(steps, builder));
  }
}
// Both ends are included, which gives 20 runs, one per query.
BENCHMARK(BM_BuildTypicalPlan)->DenseRange(0, 19)->Unit(benchmark::kNanosecond);

void BM_CloneTypicalPlan(benchmark::State& state) {
  const auto steps = stepsOf(typicalQueries().at(static_cast<size_t>(state.range(0))));
  LogicalPlanBuilder builder(nullptr);
  // Built once, so the loop measures only work on an existing plan. It must not be null, as the
  // loop dereferences it.
  const auto plan = fold(steps, builder);
  for (auto _ : state) benchmark::DoNotOptimize(plan->clone());
}
BENCHMARK(BM_CloneTypicalPlan)->DenseRange(0, 19)->Unit(benchmark::kNanosecond);

// The plan of the typical cached indexed lookup.
void BM_CloneIndexedLookup(benchmark::State& state) {
  const auto steps = stepsOf("MATCH (n:Person {id: $id}) RETURN n.name");
  LogicalPlanBuilder builder(nullptr);
  const auto plan = fold(steps, builder);
  for (auto _ : state) benchmark::DoNotOptimize(plan->clone());
}
BENCHMARK(BM_CloneIndexedLookup)->Unit(benchmark::kNanosecond);

// For example, node(3) is (n3:L {k: 3}). The index makes each variable distinct, so no two nodes
// in a pattern refer to the same one.
ir::NodePatternAST node(int64_t i) {
  ir::NodePatternAST n;
  n.variable = "n" + std::to_string(i);
  n.labels = {"L"};
  n.properties = {{"k", graph::PropertyValue(i)}};
  return n;
}

// MATCH (n0:L {k: 0}), (n1:L {k: 1}), ...
void BM_MatchManyParts(benchmark::State& state) {
  ir::MatchClause clause;
  for (int64_t i = 0; i < state.range(0); ++i) {
    ir::PatternPartAST part;
    part.startNode = node(i);
    clause.patternParts.push_back(std::move(part));
  }
  for (auto _ : state) {
    LogicalPlanBuilder builder(nullptr);
    benchmark::DoNotOptimize(builder.buildMatch(clause, nullptr));
  }
  // N is the number of pattern parts, the size against which the linear fit is made.
  state.SetComplexityN(state.range(0));
}
// The range yields both bounds and the powers of two between them: 25, 32, 64, 128 and 200.
BENCHMARK(BM_MatchManyParts)->RangeMultiplier(2)->Range(25, 200)->Complexity(benchmark::oN);

// MATCH (n0:L {k: 0})-[:R]->(n1:L {k: 1})-[:R]->...
void BM_MatchLongChain(benchmark::State& state) {
  ir::MatchClause clause;
  ir::PatternPartAST part;
  part.startNode = node(0);
  // Starts at 1 because node 0 is the start node, so N hops make N + 1 nodes: 25 hops link n0 to
  // n25.
  for (int64_t i = 1; i <= state.range(0); ++i) {
    ir::PatternChainAST hop;
    hop.relationship.type = "R";
    hop.relationship.direction = "out";
    hop.node = node(i);
    part.chain.push_back(std::move(hop));
  }
  clause.patternParts.push_back(std::move(part));
  for (auto _ : state) {
    LogicalPlanBuilder builder(nullptr);
    benchmark::DoNotOptimize(builder.buildMatch(clause, nullptr));
  }
  // N counts hops here, not nodes.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MatchLongChain)->RangeMultiplier(2)->Range(25, 200)->Complexity(benchmark::oN);

}  // namespace
