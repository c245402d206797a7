// Cost per call of built-in functions through the expression evaluator, and
// of the registry lookup alone.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "query/execution/record.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/evaluation_context.hpp"
#include "query/expressions/expression_evaluator.hpp"
#include "query/expressions/list_expressions.hpp"
#include "query/functions/function_registry.hpp"

namespace {

using graph::PropertyValue;
using graph::query::execution::Record;
using namespace graph::query::expressions;

using ExprPtr = std::unique_ptr<Expression>;

// Arguments come by value and are moved in one by one, because a unique_ptr cannot be copied out
// of an initializer list. The comma fold keeps their order, so call("range", lit(1),
// lit(1'000'000)) passes 1 first; with no arguments, as for rand, the vector stays empty.
template <class... A>
ExprPtr call(const std::string& name, A... arguments) {
    std::vector<ExprPtr> args;
    (args.push_back(std::move(arguments)), ...);
    return std::make_unique<FunctionCallExpression>(name, std::move(args), false);
}
ExprPtr var(const std::string& name) { return std::make_unique<VariableReferenceExpression>(name); }
// T is deduced by value, so "abc" arrives as a const char* and 1 as an int, and that type selects
// the LiteralExpression constructor.
template <class T>
ExprPtr lit(T value) {
    return std::make_unique<LiteralExpression>(value);
}

// Evaluates the expression once per iteration against the row.
void run(benchmark::State& state, const Expression& expression, const Record& row) {
    // Built once before the loop, so the loop times evaluation alone. Callers may pass temporaries
    // for the expression and the row, since those live until run returns.
    const EvaluationContext context(row);
    ExpressionEvaluator evaluator(context);
    for (auto _ : state) benchmark::DoNotOptimize(evaluator.evaluate(&expression));
    state.SetItemsProcessed(state.iterations());
}

void BM_ToUpper(benchmark::State& state) { run(state, *call("ToUpper", lit("abc")), Record()); }
BENCHMARK(BM_ToUpper);

void BM_Abs(benchmark::State& state) {
    Record row;
    row.setValue("x", PropertyValue(-5));
    run(state, *call("ABS", var("x")), row);
}
BENCHMARK(BM_Abs);

void BM_Coalesce(benchmark::State& state) {
    run(state, *call("CoAlesce", std::make_unique<LiteralExpression>(), lit(1)), Record());
}
BENCHMARK(BM_Coalesce);

// The name is made before the loop to keep the string's construction out of the figure.
// BM_Coalesce calls the same name, so the two can be compared.
void BM_LookupOnly(benchmark::State& state) {
    const FunctionRegistry& registry = FunctionRegistry::getInstance();
    const std::string name = "CoAlesce";
    for (auto _ : state) benchmark::DoNotOptimize(registry.lookupScalarFunction(name));
}
BENCHMARK(BM_LookupOnly);

// 1 MiB of eight-byte fields: 131072 pieces.
void BM_Split1MiB(benchmark::State& state) {
    // Each append adds 8 bytes and 2^20 is a multiple of 8, so the text ends at exactly 1,048,576
    // bytes.
    std::string text;
    while (text.size() < (1u << 20)) text += "abcdefg,";
    Record row;
    row.setValue("s", PropertyValue(text));
    run(state, *call("split", var("s"), lit(",")), row);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Split1MiB)->Unit(benchmark::kMillisecond);

void BM_RangeMillion(benchmark::State& state) { run(state, *call("range", lit(1), lit(1'000'000)), Record()); }
BENCHMARK(BM_RangeMillion)->Unit(benchmark::kMillisecond);

void BM_Rand(benchmark::State& state) { run(state, *call("rand"), Record()); }
BENCHMARK(BM_Rand);

void BM_RandomUUID(benchmark::State& state) { run(state, *call("randomUUID"), Record()); }
BENCHMARK(BM_RandomUUID);

// The numbers 1 to 1000 are all above 0, so no element settles the answer early. The row holds
// only the list; x is bound by the quantifier.
void BM_AllOverThousand(benchmark::State& state) {
    PropertyValue::List list;
    for (int i = 1; i <= 1000; ++i) list.emplace_back(i);
    Record row;
    row.setValue("list", PropertyValue(std::move(list)));
    const QuantifierFunctionExpression all(
        "all", "x", var("list"),
        std::make_unique<BinaryOpExpression>(var("x"), BinaryOperatorType::GREATER_THAN, lit(0)));
    run(state, all, row);
}
BENCHMARK(BM_AllOverThousand)->Unit(benchmark::kMicrosecond);

}  // namespace
