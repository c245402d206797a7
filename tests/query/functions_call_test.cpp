/*
 * Checks what happens around a function call: name lookup, argument counts, the order of argument
 * evaluation, the DISTINCT flag and nesting. The expressions are built by hand and evaluated
 * directly, with a Record supplying variables where a test needs them.
 */
#include "function_support.hpp"

namespace graph::query::expressions::test {
namespace {

using execution::Record;

TEST(FunctionCalls, NamesAndArgumentCounts) {
    // An initializer list offers its elements only as const, so each ExprPtr would have to be
    // copied out of it. The lambda moves them in one by one and still leaves the vector const.
    const std::vector<std::pair<ExprPtr, std::string>> cases = [] {
        std::vector<std::pair<ExprPtr, std::string>> v;
        v.emplace_back(call("foo", lit(1)), "Unknown function: foo");
        v.emplace_back(call("Foo.Bar"), "Unknown function: Foo.Bar");
        // Aggregates are the plan builder's; none is registered.
        v.emplace_back(call("count", var("n")), "Unknown function: count");
        v.emplace_back(call("substring", lit("abc")),
                       "Invalid argument count for function 'substring': expected 2-3, got 1");
        // Lookup ignores case, but the message repeats the name as the call spelled it.
        v.emplace_back(call("SUBSTRING", lit("abc"), lit(1), lit(2), lit(3)),
                       "Invalid argument count for function 'SUBSTRING': expected 2-3, got 4");
        // A function without an upper limit shows its range as 1+, one with a fixed count as 0-0.
        v.emplace_back(call("coalesce"), "Invalid argument count for function 'coalesce': expected 1+, got 0");
        v.emplace_back(call("rand", lit(1)), "Invalid argument count for function 'rand': expected 0-0, got 1");
        v.emplace_back(call("pi", lit(1)), "Invalid argument count for function 'pi': expected 0-0, got 1");
        return v;
    }();
    for (const auto& [expression, message] : cases) {
        EXPECT_EQ(errorOf(*expression), message) << expression->toString();
    }
}

TEST(FunctionCalls, ArgumentsAreEvaluatedInOrderWithNulls) {
    Record row;
    row.setValue("a", PropertyValue());
    row.setValue("b", PropertyValue(2));
    EXPECT_TRUE(sameValue(evaluateIn(*call("COALESCE", var("a"), var("b")), row), 2));
    // toString does not pass null on as null: it gives the text.
    EXPECT_TRUE(sameValue(evaluateIn(*call("toString", var("a")), row), "null"));
    // The first failing argument decides the error.
    EXPECT_EQ(errorOf(*call("coalesce", var("undefined"), bin(lit(1), Op::DIVIDE, lit(0)))),
              "Undefined variable: undefined");
    // DISTINCT in a scalar call changes nothing.
    std::vector<ExprPtr> args;
    args.push_back(lit("ab"));
    const FunctionCallExpression distinct("toUpper", std::move(args), true);
    EXPECT_TRUE(sameValue(evaluateAlone(distinct), "AB"));
    // Nested calls and a call inside a comprehension.
    EXPECT_TRUE(sameValue(evaluateAlone(*call("size", call("split", lit("a,b,c"), lit(",")))), 3));
    // The argument s is bound by the comprehension, so the call is evaluated once for each
    // element.
    const auto upperAll = comprehension("s", constList({"a", "b"}), nullptr, call("upper", var("s")));
    EXPECT_TRUE(sameValue(evaluateAlone(*upperAll), L({"A", "B"})));
}

}  // namespace
}  // namespace graph::query::expressions::test
