// Record building of the Cypher front end, apart from parsing: the 20
// typical queries of bench_cypher_parse, each timed for its parse and for
// building its clause records from the finished tree; and one long
// expression of mixed + and * at growing sizes, built from its tree, to
// show that building grows linearly with the number of terms.
#include <benchmark/benchmark.h>

#include "typical_queries.hpp"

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

namespace {

using namespace graph::parser::cypher;
using graph::query::ir::CypherASTBuilder;

using qav::bench::typicalQueries;

// One reusable lexer-and-parser pipeline, as the front end drives it.
class Pipeline {
public:
  // Each stage holds a pointer to the one before it, and members are initialised in the order they
  // are declared, not the order of this list. Keep the fields declared as input, lexer, tokens,
  // parser, or a stage would be built on a member that does not exist yet.
  Pipeline() : lexer_(&input_), tokens_(&lexer_), parser_(&tokens_) {
    // ANTLR attaches a listener that prints each error to the console. Without it a failed parse
    // stays silent and shows only through ok().
    lexer_.removeErrorListeners();
    parser_.removeErrorListeners();
  }

  // The parser owns the returned tree, so the pointer is good only while this pipeline lives and
  // until its next parse. A tree comes back after syntax errors too, since ANTLR recovers and goes
  // on; check ok() before using it.
  CypherParser::CypherContext* parse(const std::string& text) {
    input_.load(text);
    // Rewind from the text downwards: the lexer takes the new input, the token buffer drops the
    // tokens of the previous text, and the parser starts over with an error count of zero. Leaving
    // out a step would let state from the last query leak into this one.
    lexer_.setInputStream(&input_);
    tokens_.setTokenSource(&lexer_);
    parser_.setTokenStream(&tokens_);
    auto* tree = parser_.cypher();
    ok_ = parser_.getNumberOfSyntaxErrors() == 0;
    return tree;
  }
  bool ok() const { return ok_; }

private:
  CaseInsensitiveInputStream input_;
  GuardedCypherLexer lexer_;
  antlr4::CommonTokenStream tokens_;
  GuardedCypherParser parser_;
  bool ok_ = false;
};

// Builds the record of every clause in the tree; returns how many.
size_t buildRecords(antlr4::tree::ParseTree* tree) {
  // The first matching type ends the descent, so clauses nested inside a matched one are not
  // visited here; FOREACH is the exception. A tree holding one MATCH and one RETURN falls through
  // to the last branch at its root and returns 1 + 1 = 2.
  if (auto* c = dynamic_cast<CypherParser::MatchStatementContext*>(tree)) {
    benchmark::DoNotOptimize(CypherASTBuilder::buildMatchClause(c));
  } else if (auto* c = dynamic_cast<CypherParser::CreateStatementContext*>(tree)) {
    benchmark::DoNotOptimize(CypherASTBuilder::buildCreateClause(c));
  } else if (auto* c = dynamic_cast<CypherParser::MergeStatementContext*>(tree)) {
    benchmark::DoNotOptimize(CypherASTBuilder::buildMergeClause(c));
  } else if (auto* c = dynamic_cast<CypherParser::SetStatementContext*>(tree)) {
    benchmark::DoNotOptimize(CypherASTBuilder::buildSetClause(c));
  } else if (auto* c = dynamic_cast<CypherParser::DeleteStatementContext*>(tree)) {
    benchmark::DoNotOptimize(CypherASTBuilder::buildDeleteClause(c));
  } else if (auto* c = dynamic_cast<CypherParser::ReturnStatementContext*>(tree)) {
    benchmark::DoNotOptimize(CypherASTBuilder::buildReturnClause(c));
  } else if (auto* c = dynamic_cast<CypherParser::WithClauseContext*>(tree)) {
    benchmark::DoNotOptimize(CypherASTBuilder::buildWithClause(c));
  } else if (auto* c = dynamic_cast<CypherParser::UnwindStatementContext*>(tree)) {
    benchmark::DoNotOptimize(CypherASTBuilder::buildUnwindClause(c));
  } else if (auto* c = dynamic_cast<CypherParser::InQueryCallStatementContext*>(tree)) {
    benchmark::DoNotOptimize(CypherASTBuilder::buildInQueryCallClause(c));
  } else if (auto* c = dynamic_cast<CypherParser::StandaloneCallStatementContext*>(tree)) {
    benchmark::DoNotOptimize(CypherASTBuilder::buildStandaloneCallClause(c));
  } else if (auto* c = dynamic_cast<CypherParser::CreateIndexByPatternContext*>(tree)) {
    benchmark::DoNotOptimize(CypherASTBuilder::buildCreateIndexByPatternClause(c));
  } else if (auto* c = dynamic_cast<CypherParser::LoadCsvStatementContext*>(tree)) {
    // LOAD CSV has no record of its own; its file expression is built.
    benchmark::DoNotOptimize(helpers::ExpressionBuilder::buildExpression(c->expression()));
  } else if (auto* c = dynamic_cast<CypherParser::ForeachStatementContext*>(tree)) {
    // Only the list expression is built for FOREACH itself, so its body is walked separately. A
    // FOREACH with a SET and a CREATE inside counts 1 + 1 + 1 = 3.
    benchmark::DoNotOptimize(helpers::ExpressionBuilder::buildExpression(c->expression()));
    size_t built = 1;
    for (auto* clause : c->updatingClause()) built += buildRecords(clause);
    return built;
  } else {
    // Any other node adds nothing of its own and passes on the sum of its children; a leaf has
    // none and gives 0.
    size_t built = 0;
    for (auto* child : tree->children) built += buildRecords(child);
    return built;
  }
  return 1;
}

// The argument is an index into the typical queries. The parse before the loop checks the query
// and also fills the prediction caches, so the loop times warm parses.
void BM_Parse(benchmark::State& state) {
  initializeGrammar();
  const std::string& text = typicalQueries().at(static_cast<size_t>(state.range(0)));
  Pipeline pipeline;
  pipeline.parse(text);
  if (!pipeline.ok()) {
    state.SkipWithError("the query did not parse");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(pipeline.parse(text));
}

// One tree is parsed outside the timing and walked again in every iteration, so the pipeline must
// not parse anything else before the loop ends. The figure includes the type tests of the walk as
// well as the building.
void BM_BuildRecords(benchmark::State& state) {
  initializeGrammar();
  const std::string& text = typicalQueries().at(static_cast<size_t>(state.range(0)));
  Pipeline pipeline;
  auto* tree = pipeline.parse(text);
  if (!pipeline.ok()) {
    state.SkipWithError("the query did not parse");
    return;
  }
  size_t clauses = 0;
  for (auto _ : state) clauses = buildRecords(tree);
  state.counters["clauses"] = static_cast<double>(clauses);
}

void queryArguments(benchmark::internal::Benchmark* b) {
  // Keep this bound in step with the query list: at() throws for an index past its end, and a
  // query added after the twentieth would not be timed.
  for (int i = 0; i < 20; ++i) b->Arg(i);
}
BENCHMARK(BM_Parse)->Apply(queryArguments)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildRecords)->Apply(queryArguments)->Unit(benchmark::kMicrosecond);

// RETURN 1 + n.x * 2 * $p + ...: every third operator a +, so products of
// three terms; the tree stays far below the depth bound at 2,000 terms.
std::string mixedExpression(int64_t terms) {
  static const char* const operands[] = {"1", "n.x", "2", "$p", "3.5", "m.y"};
  std::string text = "RETURN ";
  for (int64_t i = 0; i < terms; ++i) {
    // The operator goes before its operand, so none precedes the first. Seven terms give 1 * n.x *
    // 2 + $p * 3.5 * m.y + 1.
    if (i > 0) text += (i % 3 == 0) ? " + " : " * ";
    text += operands[i % 6];
  }
  return text;
}

// Searches depth first and tests a node before its children, so the hit is the outermost
// expression, not one of its operands. Returns null if the tree has none.
CypherParser::ExpressionContext* firstExpression(antlr4::tree::ParseTree* node) {
  if (auto* hit = dynamic_cast<CypherParser::ExpressionContext*>(node)) return hit;
  for (auto* child : node->children) {
    if (auto* hit = firstExpression(child)) return hit;
  }
  return nullptr;
}

void BM_BuildMixedExpression(benchmark::State& state) {
  initializeGrammar();
  const std::string text = mixedExpression(state.range(0));
  Pipeline pipeline;
  auto* tree = pipeline.parse(text);
  if (!pipeline.ok()) {
    state.SkipWithError("the expression did not parse");
    return;
  }
  auto* expression = firstExpression(tree);
  if (!expression) {
    state.SkipWithError("no expression found");
    return;
  }
  // The result is a temporary, so destroying it is part of the measured time.
  for (auto _ : state) benchmark::DoNotOptimize(helpers::ExpressionBuilder::buildExpression(expression));
  state.SetComplexityN(state.range(0));
}
// Each size doubles the one before, so with linear building the time should about double at each
// step, and grow eightfold from 250 to 2000 terms.
BENCHMARK(BM_BuildMixedExpression)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

}  // namespace
