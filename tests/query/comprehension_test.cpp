/*
 * Builds expression trees by hand and checks the values they evaluate to, for list comprehensions,
 * reductions and map projections. Table cases go through evaluateAlone, or through evaluateIn with
 * a row to read from. The scope test differs: it keeps one context and one evaluator for all its
 * steps, because what a loop leaves behind in the local scope is the very thing it checks.
 */
#include <gtest/gtest.h>

#include "evaluation_support.hpp"

namespace graph::query::expressions::test {
namespace {

using execution::Record;
using PList = PropertyValue::List;

TEST(ListComprehension, FiltersAndProjects) {
    struct Case {
        ExprPtr expression;
        PropertyValue expected;
    };
    std::vector<Case> cases;
    // The filter x > 1 drops 1, and x * 10 runs on what is left, so 2 and 3 become 20 and 30.
    cases.push_back({comprehension("x", constList({1, 2, 3}), bin(var("x"), Op::GREATER_THAN, lit(1)),
                                   bin(var("x"), Op::MULTIPLY, lit(10))),
                     PropertyValue(PList{20, 30})});
    cases.push_back({comprehension("x", constList({}), nullptr, var("x")), PropertyValue(PList{})});
    // A null filter keeps each element, and a null projection yields the element itself.
    cases.push_back({comprehension("x", constList({1, 2}), nullptr, nullptr), PropertyValue(PList{1, 2})});
    // m.a reads the loop variable's map.
    cases.push_back({comprehension("m", constList({PropertyValue::Map{{"a", 1}}}), nullptr, prop("m", "a")),
                     PropertyValue(PList{1})});
    // The accumulator starts at 0 and becomes 1, 3 and 6. Over an empty list, as in the next case,
    // the body never runs and the start value 5 is the result.
    cases.push_back({reduce("s", lit(0), "x", constList({1, 2, 3}), bin(var("s"), Op::ADD, var("x"))), 6});
    cases.push_back({reduce("s", lit(5), "x", constList({}), bin(var("s"), Op::ADD, var("x"))), 5});
    for (const auto& c : cases) {
        EXPECT_EQ(evaluateAlone(*c.expression), c.expected) << c.expression->toString();
    }
    EXPECT_EQ(errorOf(*comprehension("x", nullLit(), nullptr, nullptr)), "List comprehension requires a list value");
    // 1 > 0 holds, but null > 0 is not a boolean. The filter must fail on it instead of dropping
    // the element as if it were false.
    EXPECT_EQ(errorOf(*comprehension("x", constList({1, PropertyValue()}), bin(var("x"), Op::GREATER_THAN, lit(0)),
                                     nullptr)),
              "WHERE clause must return a boolean value");
    EXPECT_EQ(errorOf(*reduce("s", lit(0), "x", nullLit(), var("s"))), "REDUCE requires a list expression");
}

TEST(ListComprehension, LoopVariablesPutBackOuterBindingsOnEveryExit) {
    Record row;
    row.setValue("x", "row");
    const EvaluationContext context(row);
    ExpressionEvaluator evaluator(context);

    // Inner comprehension reuses x; the outer x is visible again after it.
    auto inner = comprehension("x", constList({10}), nullptr, var("x"));
    // The second entry is read after the inner loop has bound x to 10. It must be 1 and then 2; a
    // 10 there would mean the inner loop had kept its binding.
    auto nested = comprehension("x", constList({1, 2}), nullptr, list(std::move(inner), var("x")));
    EXPECT_EQ(evaluator.evaluate(nested.get()),
              PropertyValue(PList{PropertyValue(PList{PropertyValue(PList{10}), 1}),
                                  PropertyValue(PList{PropertyValue(PList{10}), 2})}));
    EXPECT_TRUE(context.getLocalScope().empty());
    EXPECT_EQ(evaluator.evaluate(var("x").get()), PropertyValue("row"));

    // An outer loop binding survives an inner construct that fails.
    context.setVariable("s", "outer");
    // The first element gives 1 / 1; the second divides by zero, so the loop is left by an
    // exception while both s and x are bound.
    auto failing = reduce("s", lit(0), "x", constList({1, 0}), bin(lit(1), Op::DIVIDE, var("x")));
    EXPECT_THROW(evaluator.evaluate(failing.get()), DivisionByZeroException);
    EXPECT_EQ(*context.resolveVariable("s"), PropertyValue("outer"));
    // The row still holds x, so this lookup does not reach the row. x had no local binding before
    // the loop and must have none after it.
    EXPECT_FALSE(context.findVariable("x"));
    auto failingFilter = comprehension("s", constList({1}), lit(1), nullptr);
    EXPECT_THROW(evaluator.evaluate(failingFilter.get()), ExpressionEvaluationException);
    EXPECT_EQ(*context.resolveVariable("s"), PropertyValue("outer"));
}

TEST(MapProjection, PropertiesEntriesAndAll) {
    Record row;
    Node node(1, 0);
    node.setProperties({{"name", "Ann"}, {"age", 3}});
    row.setNode("n", node);
    Edge edge(2, 1, 1, 0);
    edge.setProperties({{"since", 2020}});
    row.setEdge("r", edge);
    row.setValue("m", PropertyValue::Map{{"a", 1}, {"b", 2}});

    auto project = [](const std::string& variable, std::vector<MapProjectionItem> items) {
        auto e = std::make_unique<MapProjectionExpression>(variable);
        // Items keep their order, and the cases where an explicit entry repeats a key rely on it:
        // the later item wins.
        for (auto& item : items) e->addItem(std::move(item));
        return e;
    };
    using T = MapProjectionItem::ItemType;
    const auto all = [] { return MapProjectionItem{T::ALL_PROPERTIES, "", nullptr}; };
    const auto key = [](const std::string& k) { return MapProjectionItem{T::PROPERTY, k, nullptr}; };

    struct Case {
        std::unique_ptr<MapProjectionExpression> expression;
        PropertyValue::Map expected;
    };
    std::vector<Case> cases;
    {
        // A repeated key gives one entry, and a property the node lacks gives null under its key
        // instead of being left out.
        std::vector<MapProjectionItem> items;
        items.push_back(key("name"));
        items.push_back(key("name"));
        items.push_back(key("missing"));
        cases.push_back({project("n", std::move(items)), {{"name", "Ann"}, {"missing", PropertyValue()}}});
    }
    {
        std::vector<MapProjectionItem> items;
        items.push_back(key("name"));
        items.push_back(MapProjectionItem{T::KEY_EXPRESSION, "name", lit("x")});
        cases.push_back({project("n", std::move(items)), {{"name", "x"}}});
    }
    {
        std::vector<MapProjectionItem> items;
        items.push_back(all());
        cases.push_back({project("n", std::move(items)), {{"name", "Ann"}, {"age", 3}}});
    }
    {
        std::vector<MapProjectionItem> items;
        items.push_back(all());
        cases.push_back({project("r", std::move(items)), {{"since", 2020}}});
    }
    {
        std::vector<MapProjectionItem> items;
        items.push_back(all());
        items.push_back(MapProjectionItem{T::KEY_EXPRESSION, "b", lit(9)});
        cases.push_back({project("m", std::move(items)), {{"a", 1}, {"b", 9}}});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(evaluateIn(*c.expression, row), PropertyValue(c.expected)) << c.expression->toString();
    }
    // A loop variable holding a map projects its entries.
    std::vector<MapProjectionItem> items;
    items.push_back(all());
    auto looped = comprehension("v", constList({PropertyValue::Map{{"k", 1}}}), nullptr, project("v", std::move(items)));
    EXPECT_EQ(evaluateIn(*looped, row), PropertyValue(PList{PropertyValue(PropertyValue::Map{{"k", 1}})}));
}

}  // namespace
}  // namespace graph::query::expressions::test
