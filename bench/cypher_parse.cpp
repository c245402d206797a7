// Lex+parse throughput of the Cypher grammar: 20 typical queries parsed cold
// (the process-wide prediction caches emptied first) and warm, and one long
// expression at growing sizes to show that parse time grows linearly with the
// length of the text.
#include <benchmark/benchmark.h>

#include "typical_queries.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "cypher/grammar/syntax_checker.hpp"

namespace {

using graph::parser::cypher::SyntaxChecker;

using qav::bench::typicalQueries;

void parseAll(SyntaxChecker& checker, benchmark::State& state) {
  for (const auto& q : typicalQueries()) {
    if (!checker.check(q).empty()) {
      state.SkipWithError("a typical query did not parse");
      return;
    }
  }
}

// Every iteration starts from empty prediction caches, as the first queries
// of a process do.
void BM_TypicalQueriesCold(benchmark::State& state) {
  SyntaxChecker checker;
  for (auto _ : state) {
    state.PauseTiming();
    SyntaxChecker::clearSharedCaches();
    state.ResumeTiming();
    parseAll(checker, state);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(typicalQueries().size()));
}
BENCHMARK(BM_TypicalQueriesCold)->Unit(benchmark::kMicrosecond);

void BM_TypicalQueriesWarm(benchmark::State& state) {
  SyntaxChecker checker;
  parseAll(checker, state);
  for (auto _ : state) {
    parseAll(checker, state);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(typicalQueries().size()));
}
BENCHMARK(BM_TypicalQueriesWarm)->Unit(benchmark::kMicrosecond);

// RETURN t1 + t2 * t3 - ... with mixed operand forms.
std::string longExpression(int64_t terms) {
  static const char* const operands[] = {"1", "n.x", "2.5", "f(a)", "$p", "[1, 2][0]", "(a - b)"};
  static const char* const operators[] = {" + ", " * ", " - ", " / "};
  std::string text = "RETURN ";
  for (int64_t i = 0; i < terms; ++i) {
    if (i > 0) text += operators[i % 4];
    text += operands[i % 7];
  }
  return text;
}

void BM_LongExpression(benchmark::State& state) {
  SyntaxChecker checker;
  const std::string text = longExpression(state.range(0));
  if (!checker.check(text).empty()) {
    state.SkipWithError("the expression did not parse");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(checker.check(text));
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LongExpression)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(8000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

}  // namespace
