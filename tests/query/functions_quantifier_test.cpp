/*
 * Checks all, any, none and single, which fold a predicate over the elements of a list. The tests
 * build the quantifier expressions directly and cover the result table, the early stop, the errors
 * and the scope of the loop variable. The last test calls the same names as ordinary functions,
 * which has to fail.
 */
#include <cmath>

#include "function_support.hpp"

namespace graph::query::expressions::test {
namespace {

using execution::Record;

// The loop variable is fixed as x, so predicates have to refer to x. The name is not checked here:
// a wrong one shows up only when the expression is evaluated.
std::unique_ptr<QuantifierFunctionExpression> quantifier(const std::string& name, ExprPtr list, ExprPtr where) {
    return std::make_unique<QuantifierFunctionExpression>(name, "x", std::move(list), std::move(where));
}

// x > bound as the predicate.
ExprPtr above(int64_t bound) { return bin(var("x"), Op::GREATER_THAN, lit(bound)); }

// Over an empty list all and none are true, any and single false. An element whose predicate is
// null does not count as a match: it makes all false, and the other three pass over it. So single
// over null and 3 with x > 2 finds exactly one match and is true.
TEST(QuantifierFunctions, FoldTable) {
    const PropertyValue null;
    struct Case {
        const char* name;
        PropertyValue::List list;
        // A function and not a finished expression, because quantifier() takes the predicate over
        // while the rows are const. Only lambdas without captures convert to this pointer, so each
        // bound has its own lambda.
        ExprPtr (*predicate)();
        bool expected;
    };
    const auto gt0 = [] { return above(0); };
    const auto gt1 = [] { return above(1); };
    const auto gt2 = [] { return above(2); };
    const auto itself = [] { return var("x"); };
    // With x itself as the predicate, the text false counts as true because it is not empty,
    // although toBoolean gives false for it. NaN is true, while 0.0, empty text, an empty list,
    // maps and dates are false.
    const std::vector<Case> cases = {
        {"all", {}, gt0, true},
        {"any", {}, gt0, false},
        {"none", {}, gt0, true},
        {"single", {}, gt0, false},
        {"all", {1, 2}, gt0, true},
        {"all", {1, null}, gt0, false},
        {"any", {null, 2}, gt1, true},
        {"any", {null, 1}, gt1, false},
        {"none", {null}, gt1, true},
        {"none", {1, 2}, gt1, false},
        {"single", {null, 3}, gt2, true},
        {"single", {3, 4}, gt2, false},
        {"single", {1, 2}, gt2, false},
        // The quantifiers' own reading of non-boolean values.
        {"any", {"false"}, itself, true},
        {"all", {""}, itself, false},
        {"all", {0.0}, itself, false},
        {"all", {std::nan("")}, itself, true},
        {"all", {7}, itself, true},
        {"all", {L({})}, itself, false},
        {"any", {M({{"a", 1}})}, itself, false},
        {"all", {M({{"a", 1}})}, itself, false},
        {"none", {M({{"a", 1}})}, itself, true},
        {"any", {TemporalDate(1)}, itself, false},
        {"ALL", {1}, gt0, true},
    };
    for (const auto& c : cases) {
        const auto expression = quantifier(c.name, constList(c.list), c.predicate());
        SCOPED_TRACE(expression->toString());
        EXPECT_TRUE(sameValue(evaluateAlone(*expression), c.expected));
    }
}

// 10 / (x - 3) < 0 fails on the element 3: reaching it means the fold did
// not stop where it should have. It holds for 1 and 2, not for 5, and has
// no answer for null.
TEST(QuantifierFunctions, StopAtTheDecidingElement) {
    // For 1 the predicate computes 10 / -2 = -5 and for 2 it computes 10 / -1 = -10, both below 0;
    // for 5 it computes 10 / 2 = 5, which is not. For 3 the divisor is 0.
    const auto failsAtThree = [] {
        return bin(bin(lit(10), Op::DIVIDE, bin(var("x"), Op::SUBTRACT, lit(3))), Op::LESS_THAN, lit(0));
    };
    const PropertyValue null;
    // The second match, 2, already settles single as false, so 3 is not reached.
    EXPECT_FALSE(evaluateAlone(*quantifier("single", constList({1, 2, 3}), failsAtThree())).get<bool>());
    EXPECT_TRUE(evaluateAlone(*quantifier("any", constList({1, 3}), failsAtThree())).get<bool>());
    EXPECT_FALSE(evaluateAlone(*quantifier("all", constList({5, 3}), failsAtThree())).get<bool>());
    // A null answer decides all just as a false one does.
    EXPECT_FALSE(evaluateAlone(*quantifier("all", constList({null, 3}), failsAtThree())).get<bool>());
    EXPECT_FALSE(evaluateAlone(*quantifier("none", constList({1, 3}), failsAtThree())).get<bool>());
    // The counter-check: 1 holds, so all has to go on to 3 and fails there. It shows that the
    // predicate really raises an error when reached.
    EXPECT_EQ(errorOf(*quantifier("all", constList({1, 3}), failsAtThree())), "Division by zero");
}

// A null list is an error here, reported with the same message as any other value that is not a
// list.
TEST(QuantifierFunctions, ErrorsAndScope) {
    for (const char* name : {"all", "any", "none", "single"}) {
        EXPECT_EQ(errorOf(*quantifier(name, nullLit(), above(0))),
                  std::string(name) + "() function requires a list as the second argument");
        EXPECT_EQ(errorOf(*quantifier(name, lit(5), above(0))),
                  std::string(name) + "() function requires a list as the second argument");
    }
    // The name every is not known at all, whereas head is a known function of another kind, so the
    // two messages differ.
    EXPECT_EQ(errorOf(*quantifier("every", constList({1}), above(0))), "Unknown quantifier function: every");
    EXPECT_EQ(errorOf(*quantifier("head", constList({1}), above(0))), "Function head is not a quantifier function");

    // The loop variable stays in the quantifier's copy of the context; an
    // outer loop variable is visible inside the predicate.
    Record row;
    // The row has its own x, which the loop variable has to hide during the fold and leave
    // unchanged afterwards.
    row.setValue("x", PropertyValue("row"));
    const EvaluationContext context(row);
    context.setVariable("limit", PropertyValue(1));
    ExpressionEvaluator evaluator(context);
    const auto expression =
        quantifier("any", constList({1, 2}), bin(var("x"), Op::GREATER_THAN, var("limit")));
    EXPECT_TRUE(evaluator.evaluate(expression.get()).get<bool>());
    // findVariable does not report the row's x, so a null pointer here means that the loop left
    // nothing behind in the context. The evaluation below then finds the row's value again.
    EXPECT_EQ(context.findVariable("x"), nullptr);
    EXPECT_TRUE(sameValue(evaluator.evaluate(var("x").get()), "row"));
}

TEST(QuantifierFunctions, AsAnOrdinaryCallFail) {
    // The handler for the evaluator's own exception type comes first, so that such an exception
    // fails the test and cannot be accepted as a plain runtime error.
    try {
        evaluateAlone(*call("all", constList({1, 2})));
        FAIL() << "no error";
    } catch (const ExpressionEvaluationException&) {
        FAIL() << "a plain runtime error is expected";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "all() function has special Cypher syntax that requires custom argument parsing. The syntax is:\n"
                  "  all(variable IN list WHERE condition)\n"
                  "This function cannot be called through the standard function interface. "
                  "Please use it in a WHERE clause with the proper syntax.");
    }
    // The argument count is checked before the function gets to refuse, so a call without
    // arguments gives the count message.
    EXPECT_EQ(errorOf(*call("any")), "Invalid argument count for function 'any': expected 1+, got 0");
}

}  // namespace
}  // namespace graph::query::expressions::test
