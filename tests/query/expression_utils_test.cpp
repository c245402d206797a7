/*
 * Exercises the tree walks of ExpressionUtils: recognising aggregate names, finding aggregates,
 * collecting variable names, and replacing each extracted aggregate by a variable named __agg_
 * plus a number. A rewrite returns a new tree and reports through two arguments that the caller
 * keeps, a vector of extracted items and a counter. The extraction tests pass the same pair to one
 * call after another, so the expected numbers and indexes depend on the calls before them, and
 * inserting a call shifts those that follow.
 */
#include <gtest/gtest.h>

#include "expression_builders.hpp"
#include "query/expressions/expression_utils.hpp"

namespace graph::query::expressions::test {
namespace {

// Sets the DISTINCT flag, the third constructor argument. The vector is filled with push_back
// because its elements can only be moved.
std::unique_ptr<FunctionCallExpression> distinctCall(const std::string& name, ExprPtr argument) {
    std::vector<ExprPtr> arguments;
    arguments.push_back(std::move(argument));
    return std::make_unique<FunctionCallExpression>(name, std::move(arguments), true);
}

TEST(ExpressionUtils, AggregateNames) {
    for (const std::string name : {"COUNT", "Count", "percentileCont", "stdevp", "collect"}) {
        EXPECT_TRUE(ExpressionUtils::isAggregateFunction(name)) << name;
    }
    // The whole name has to match: countall merely starts with an aggregate name and math.sum
    // merely ends with one.
    for (const std::string name : {"", "countDistinct", "math.sum", "countall"}) {
        EXPECT_FALSE(ExpressionUtils::isAggregateFunction(name)) << name;
    }
    EXPECT_EQ(ExpressionUtils::getAggregateFunctionNames().size(), 10u);
}

TEST(ExpressionUtils, ContainsAggregateAndCollectVariables) {
    EXPECT_FALSE(ExpressionUtils::containsAggregate(nullptr));
    // The temporary tree lives until the end of the full expression, so the raw pointer stays
    // valid during the call.
    EXPECT_TRUE(ExpressionUtils::containsAggregate(call("size", call("collect", var("x"))).get()));
    EXPECT_TRUE(ExpressionUtils::containsAggregate(comprehension("x", call("collect", var("y")), nullptr, var("x")).get()));
    EXPECT_TRUE(ExpressionUtils::containsAggregate(list(call("count", var("n")), var("m")).get()));
    QuantifierFunctionExpression all("all", "x", var("xs"), bin(var("x"), Op::GREATER_THAN, lit(0)));
    EXPECT_FALSE(ExpressionUtils::containsAggregate(&all));

    std::set<std::string> names;
    ExpressionUtils::collectVariables(
        bin(prop("n", "age"), Op::GREATER_THAN, bin(prop("m", "age"), Op::ADD, lit(1))).get(), names);
    // Names of variables are collected, not of properties, so age is absent.
    EXPECT_EQ(names, (std::set<std::string>{"n", "m"}));
    names.clear();
    ExpressionUtils::collectVariables(
        comprehension("x", prop("n", "items"), bin(var("x"), Op::GREATER_THAN, lit(0)), nullptr).get(), names);
    // The variable x is bound by the comprehension itself and is still reported, so a caller that
    // wants just the outer variables has to remove it.
    EXPECT_EQ(names, (std::set<std::string>{"n", "x"}));
    ShortestPathExpression path;
    path.startVariable = "a";
    std::unordered_set<std::string> unordered;
    ExpressionUtils::collectVariables(&path, unordered);
    // The end variable was left unset, and its empty name is collected like any other.
    EXPECT_EQ(unordered, (std::unordered_set<std::string>{"a", ""}));
    unordered.clear();
    ExpressionUtils::collectVariables(param("p").get(), unordered);
    ExpressionUtils::collectVariables(list(prop("row", "x")).get(), unordered);
    // The parameter adds nothing to the set, and the walk reaches the property access inside the
    // list.
    EXPECT_EQ(unordered, (std::unordered_set<std::string>{"row"}));
}

TEST(ExpressionUtils, ExtractsAggregatesIntoItems) {
    std::vector<logical::LogicalAggItem> items;
    size_t counter = 0;
    auto rewritten =
        ExpressionUtils::extractAndReplaceAggregates(bin(call("count", var("n")), Op::ADD, lit(1)).get(), items, counter);
    EXPECT_EQ(rewritten->toString(), "(__agg_0 + 1)");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].functionName, "count");
    EXPECT_EQ(items[0].argument->toString(), "n");
    EXPECT_EQ(items[0].alias, "__agg_0");
    EXPECT_FALSE(items[0].distinct);
    EXPECT_EQ(items[0].secondArgument, nullptr);
    EXPECT_EQ(counter, 1u);

    auto distinct = ExpressionUtils::extractAndReplaceAggregates(distinctCall("COUNT", prop("n", "x")).get(), items, counter);
    // The stored function name is in lower case, although the call was written COUNT.
    EXPECT_EQ(items[1].functionName, "count");
    EXPECT_TRUE(items[1].distinct);

    // Only the item matters here, so the rewritten tree is dropped. The percentile 0.9 goes into
    // secondArgument, which is null for aggregates with one argument.
    ExpressionUtils::extractAndReplaceAggregates(call("percentileDisc", prop("n", "x"), lit(0.9)).get(), items, counter);
    EXPECT_EQ(items[2].functionName, "percentiledisc");
    EXPECT_EQ(items[2].secondArgument->toString(), "0.9");

    auto upper = ExpressionUtils::extractAndReplaceAggregates(call("toUpper", call("max", var("n"))).get(), items, counter);
    // An ordinary function keeps its name and has its argument replaced. The number is 3 because
    // the calls above used 0 to 2.
    EXPECT_EQ(upper->toString(), "toUpper(__agg_3)");

    auto nested = ExpressionUtils::extractAndReplaceAggregates(call("sum", call("count", var("x"))).get(), items, counter);
    // Only the outer aggregate is extracted, and count(x) stays inside its argument. The counter
    // thus moves by one, from 4 to 5.
    EXPECT_EQ(items.back().argument->toString(), "count(x)");
    EXPECT_EQ(counter, 5u);

    auto whenThen = std::make_unique<CaseExpression>();
    whenThen->addBranch(bin(call("count", var("x")), Op::GREATER_THAN, lit(0)), call("sum", var("y")));
    auto rewrittenCase = ExpressionUtils::extractAndReplaceAggregates(whenThen.get(), items, counter);
    // The THEN part gets 5 and the condition gets 6, so numbers follow the order of rewriting and
    // not the reading order.
    EXPECT_EQ(rewrittenCase->toString(), "CASE WHEN (__agg_6 > 0) THEN __agg_5 ELSE null END");
}

TEST(ExpressionUtils, ExtractsAggregatesInsideClonedKindsOrRejectsThem) {
    std::vector<logical::LogicalAggItem> items;
    size_t counter = 0;
    // The aggregate feeds the comprehension: extracted.
    auto overCollect = ExpressionUtils::extractAndReplaceAggregates(
        comprehension("x", call("collect", var("n")), nullptr, bin(var("x"), Op::ADD, call("count", var("m")))).get(),
        items, counter);
    // The aggregate in the mapped part is accepted because count(m) does not read x, the variable
    // bound here.
    EXPECT_EQ(overCollect->toString(), "[x IN __agg_0 | (x + __agg_1)]");
    EXPECT_EQ(items.size(), 2u);

    auto projected = std::make_unique<MapProjectionExpression>("n");
    projected->addItem({MapProjectionItem::ItemType::KEY_EXPRESSION, "total", call("sum", prop("n", "v"))});
    EXPECT_EQ(ExpressionUtils::extractAndReplaceAggregates(projected.get(), items, counter)->toString(),
              "n {total: __agg_2}");
    auto sliced = slice(call("collect", var("n")), lit(0), nullptr, false);
    EXPECT_EQ(ExpressionUtils::extractAndReplaceAggregates(sliced.get(), items, counter)->toString(), "__agg_3[0]");

    // The aggregate reads the comprehension's own variable: rejected.
    const size_t before = items.size();
    try {
        ExpressionUtils::extractAndReplaceAggregates(
            comprehension("x", var("xs"), nullptr, call("count", var("x"))).get(), items, counter);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "Aggregate function count(x) reads the variable x that the enclosing list comprehension binds, "
                     "so it cannot be aggregated over the rows.");
    }
    EXPECT_EQ(items.size(), before);
    // A reduce binds two names, and the accumulator s is refused in an aggregate just as an
    // element variable is.
    EXPECT_THROW(ExpressionUtils::extractAndReplaceAggregates(
                     reduce("s", lit(0), "x", var("xs"), bin(var("s"), Op::ADD, call("sum", var("s")))).get(), items,
                     counter),
                 std::runtime_error);
}

}  // namespace
}  // namespace graph::query::expressions::test
