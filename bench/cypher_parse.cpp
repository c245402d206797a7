// Lex+parse throughput of the Cypher grammar: 20 typical queries parsed cold
// (the process-wide prediction caches emptied first) and warm, and one long
// expression at growing sizes to show that parse time grows linearly with the
// length of the text.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "cypher/grammar/syntax_checker.hpp"

namespace {

using graph::parser::cypher::SyntaxChecker;

const std::vector<std::string>& typicalQueries() {
  static const std::vector<std::string> queries = {
      "MATCH (n:Person) WHERE n.age > 30 RETURN n.name, n.age ORDER BY n.age DESC LIMIT 10",
      "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.name = $name RETURN b.name",
      "CREATE (n:Person {name: 'Alice', age: 30, tags: ['a', 'b']}) RETURN n",
      "MATCH (a {id: 1}), (b {id: 2}) CREATE (a)-[:KNOWS {since: 2020}]->(b)",
      "MERGE (c:City {name: $city}) ON CREATE SET c.created = timestamp() "
      "ON MATCH SET c.seen = c.seen + 1 RETURN c",
      "MATCH (n:Person) WITH n.city AS city, count(*) AS total WHERE total > 5 "
      "RETURN city, total ORDER BY total DESC",
      "UNWIND range(1, 100) AS i CREATE (:Item {i: i, sq: i * i})",
      "MATCH (n) OPTIONAL MATCH (n)-[r]->(m) RETURN n, count(r) AS degree",
      "MATCH (a:Person {name: 'A'}), (b:Person {name: 'B'}) "
      "RETURN length(shortestPath((a)-[*..6]-(b)))",
      "MATCH (n:Person) RETURN n.name, CASE WHEN n.age < 18 THEN 'minor' "
      "WHEN n.age < 65 THEN 'adult' ELSE 'senior' END AS grp",
      "MATCH (n:Person) WHERE n.name STARTS WITH 'A' AND NOT n.email IS NULL "
      "RETURN n {.name, .email}",
      "MATCH (n:Person) RETURN [x IN n.scores WHERE x > 50 | x * 2] AS high, "
      "reduce(s = 0, x IN n.scores | s + x) AS total",
      "MATCH (a:Person) RETURN a.name, [(a)-[:KNOWS]->(f) | f.name] AS friends",
      "MATCH (n:Person) WHERE any(t IN n.tags WHERE t = 'vip') SET n:Vip, n.flag = true",
      "MATCH (n:Temp) DETACH DELETE n",
      "CALL db.index.vector.queryNodes('emb', 5, [0.1, 0.2, 0.3]) YIELD node, score "
      "RETURN node.name, score",
      "LOAD CSV WITH HEADERS FROM 'file:///people.csv' AS row "
      "CREATE (:Person {name: row.name, age: toInteger(row.age)})",
      "CREATE INDEX person_name FOR (p:Person) ON (p.name)",
      "MATCH (n:Person) RETURN n.name AS name UNION MATCH (c:Company) RETURN c.name AS name",
      "FOREACH (x IN [1, 2, 3] | CREATE (:Num {v: x}))",
  };
  return queries;
}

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
