/*
 * Builds expression trees, evaluates them against a record and compares the value or the error
 * text. The tests cover lookups in the row and the parameters, null handling, CASE and IN, lists
 * and slices, and the static helper that also accepts a null expression. The last one evaluates a
 * single tree from several threads at once, which holds only while evaluation keeps its state
 * outside the tree.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "evaluation_support.hpp"
#include "query/expressions/expression_evaluation_helper.hpp"

namespace graph::query::expressions::test {
namespace {

using execution::Record;

// One variable for each kind of thing a property can be read from: a node, a map, a date and a
// duration. The duration is 1 month, 2 days and 3.5 seconds, with the seconds given in
// nanoseconds.
Record personRow() {
    Record record;
    Node node(7, 0);
    node.setProperties({{"name", "Ann"}, {"age", 42}});
    record.setNode("n", node);
    record.setValue("m", PropertyValue::Map{{"key", "v"}});
    record.setValue("d", TemporalDate::fromYMD(2024, 2, 29));
    record.setValue("p", TemporalDuration(1, 2, 3'500'000'000));
    return record;
}

TEST(ExpressionEvaluator, VariablesPropertiesAndParameters) {
    const Record row = personRow();
    const ParameterMap parameters = {{"limit", 10}};
    struct Case {
        ExprPtr expression;
        PropertyValue expected;
    };
    // Filled by push_back because a case owns its expression and cannot be copied out of an
    // initializer list.
    std::vector<Case> cases;
    // A node variable is a reference to the node, equal to any reference to node 7.
    cases.push_back({var("n"), PropertyValue(EntityReference(std::make_shared<const Node>(Node(7, 0))))});
    cases.push_back({prop("n", "name"), "Ann"});
    // A property the node lacks is null, as is a field its type does not have, such as the hour of
    // a date further down.
    cases.push_back({prop("n", "missing"), PropertyValue()});
    cases.push_back({prop("x", "name"), PropertyValue()});  // unbound x: null, not an error
    cases.push_back({prop("m", "key"), "v"});
    cases.push_back({prop("d", "epochDays"), static_cast<int64_t>(TemporalDate::fromYMD(2024, 2, 29).getDays())});
    cases.push_back({prop("d", "month"), int64_t{2}});
    cases.push_back({prop("d", "hour"), PropertyValue()});
    // Whole seconds only: 3.5 gives 3.
    cases.push_back({prop("p", "seconds"), int64_t{3}});
    cases.push_back({prop("p", "days"), int64_t{2}});
    cases.push_back({param("limit"), 10});
    for (const auto& c : cases) {
        EXPECT_TRUE(sameValue(evaluateIn(*c.expression, row, &parameters), c.expected)) << c.expression->toString();
    }
    // The bare name of an unbound variable is an error, although a property read through it is
    // null.
    EXPECT_EQ(errorOf(*var("x"), row), "Undefined variable: x");
    EXPECT_EQ(errorOf(*param("other"), row, &parameters), "Missing query parameter: $other");
    // Without a parameter map even a name that exists elsewhere counts as missing.
    EXPECT_EQ(errorOf(*param("limit"), row), "Missing query parameter: $limit");
}

TEST(ExpressionEvaluator, BothOperandsAreAlwaysEvaluated) {
    // The left side already settles the AND as false, yet the division on the right still runs and
    // its error comes through.
    auto expression = bin(lit(false), Op::AND, bin(bin(lit(1), Op::DIVIDE, lit(0)), Op::EQUAL, lit(1)));
    EXPECT_EQ(errorOf(*expression), "Division by zero");
}

TEST(ExpressionEvaluator, IsNullInAndCase) {
    const PropertyValue N;
    struct Case {
        ExprPtr expression;
        PropertyValue expected;
    };
    std::vector<Case> cases;
    cases.push_back({std::make_unique<IsNullExpression>(nullLit(), false), true});
    // The second argument negates the test, making it IS NOT NULL.
    cases.push_back({std::make_unique<IsNullExpression>(nullLit(), true), false});
    // No match, because the integer 2 and the double 2.0 are different values to IN.
    cases.push_back({inValues(lit(2), {1, 2.0}), false});
    // Among fixed values null is found like any other value, and when absent the answer is false,
    // not null.
    cases.push_back({inValues(nullLit(), {PropertyValue()}), true});
    cases.push_back({inValues(nullLit(), {1}), false});
    // A null list makes the answer null, while a right-hand side of another type is an error, as
    // checked at the end.
    cases.push_back({inList(lit(1), nullLit()), N});
    cases.push_back({inList(lit(1), list(lit(3), bin(lit(0), Op::ADD, lit(1)))), true});
    auto simple = std::make_unique<CaseExpression>(lit(1));
    // The integer 1 does not match the branch for 1.0, so the ELSE value is taken.
    simple->addBranch(lit(1.0), lit("a"));
    simple->setElseExpression(lit("b"));
    cases.push_back({std::move(simple), "b"});
    auto nullTest = std::make_unique<CaseExpression>(nullLit());
    // Null does not match null in a simple CASE, so this ends in the ELSE value 2.
    nullTest->addBranch(nullLit(), lit(1));
    nullTest->setElseExpression(lit(2));
    cases.push_back({std::move(nullTest), 2});
    // Pairs of a WHEN condition and the expected result. Null does not take the branch and, with
    // no ELSE, gives null; "yes" counts as true; the string "false" counts as false and falls to
    // ELSE.
    for (const std::pair<PropertyValue, PropertyValue>& when :
         {std::pair<PropertyValue, PropertyValue>{PropertyValue(), N}, {"yes", 1}, {"false", 2}}) {
        auto searched = std::make_unique<CaseExpression>();
        searched->addBranch(valueOf(when.first), lit(1));
        // Just the third pair gets an ELSE, so the first shows what happens without one.
        if (when.second == PropertyValue(2)) searched->setElseExpression(lit(2));
        cases.push_back({std::move(searched), when.second});
    }
    for (const auto& c : cases) {
        EXPECT_TRUE(sameValue(evaluateAlone(*c.expression), c.expected)) << c.expression->toString();
    }
    EXPECT_EQ(errorOf(*inList(lit(1), lit(5))), "IN requires a list value on the right-hand side");
}

TEST(ExpressionEvaluator, ListLiteralsReadTheRow) {
    const Record row = personRow();
    auto names = list(prop("n", "name"), lit(1));
    EXPECT_EQ(evaluateIn(*names, row), PropertyValue(PropertyValue::List{"Ann", 1}));
    std::vector<ListLiteralExpression::MapEntry> entries;
    entries.emplace_back("name", prop("n", "name"));
    entries.emplace_back("name", prop("n", "age"));  // written twice: the later wins
    ListLiteralExpression map(std::move(entries));
    EXPECT_EQ(evaluateIn(map, row), PropertyValue(PropertyValue::Map{{"name", 42}}));
}

TEST(ExpressionEvaluator, IndexesAndSlices) {
    const PropertyValue::List l123 = {1, 2, 3};
    struct Case {
        ExprPtr start;
        ExprPtr end;
        bool range;
        PropertyValue::List list;
        PropertyValue expected;
    };
    std::vector<Case> cases;
    // Negative indexes count from the end, so -1 is the last element. Positions outside the list,
    // 3 and -4 here, give null rather than an error.
    cases.push_back({lit(-1), nullptr, false, l123, 3});
    cases.push_back({lit(3), nullptr, false, l123, PropertyValue()});
    cases.push_back({lit(-4), nullptr, false, l123, PropertyValue()});
    // A fractional index is cut to its whole part: 1.9 reads index 1, which holds 2.
    cases.push_back({lit(1.9), nullptr, false, l123, 2});
    // The end is exclusive: 1 to 3 takes indexes 1 and 2.
    cases.push_back({lit(1), lit(3), true, {1, 2, 3, 4}, PropertyValue(PropertyValue::List{2, 3})});
    cases.push_back({lit(-2), nullptr, true, l123, PropertyValue(PropertyValue::List{2, 3})});
    // Bounds that cross or start past the end give an empty list, and bounds that reach too far,
    // as 10 and -10 below, are cut to the list.
    cases.push_back({lit(2), lit(1), true, l123, PropertyValue(PropertyValue::List{})});
    cases.push_back({lit(5), nullptr, true, l123, PropertyValue(PropertyValue::List{})});
    cases.push_back({nullptr, lit(10), true, l123, PropertyValue(l123)});
    cases.push_back({lit(-10), nullptr, true, l123, PropertyValue(l123)});
    // Extreme indexes must neither wrap around when the length is added nor be converted into a
    // valid position, so both this and 1e300 give null.
    cases.push_back({lit(std::numeric_limits<int64_t>::min()), nullptr, false, l123, PropertyValue()});
    cases.push_back({lit(1e300), nullptr, false, l123, PropertyValue()});
    for (auto& c : cases) {
        auto expression = slice(constList(c.list), std::move(c.start), std::move(c.end), c.range);
        EXPECT_TRUE(sameValue(evaluateAlone(*expression), c.expected)) << expression->toString();
    }
    EXPECT_EQ(errorOf(*slice(constList(l123), lit("a"), nullptr, false)), "List index must be integer");
    // A null index is an error here, unlike an index that is out of range.
    EXPECT_EQ(errorOf(*slice(constList(l123), nullLit(), nullptr, false)), "List index must be integer");
    EXPECT_EQ(errorOf(*slice(constList(l123), nullptr, nullptr, false)), "List slice requires index");
    EXPECT_EQ(errorOf(*slice(constList(l123), lit("a"), nullptr, true)), "List start index must be integer");
    EXPECT_EQ(errorOf(*slice(constList(l123), nullptr, lit("a"), true)), "List end index must be integer");
    EXPECT_EQ(errorOf(*slice(nullLit(), lit(0), nullptr, false)), "Cannot slice non-list value");
    EXPECT_EQ(errorOf(*slice(lit("abc"), lit(0), nullptr, false)), "Cannot slice non-list value");
}

TEST(ExpressionEvaluator, UnregisteredNamesAreUnknown) {
    EXPECT_EQ(errorOf(*call("foo", lit(1))), "Unknown function: foo");
    // An aggregate name is not known to this evaluator either.
    EXPECT_EQ(errorOf(*call("count", var("n"))), "Unknown function: count");
    // Quantifiers are looked up apart from functions and have an error text of their own.
    QuantifierFunctionExpression every("every", "x", constList({1}), lit(true));
    EXPECT_EQ(errorOf(every), "Unknown quantifier function: every");
}

TEST(ExpressionEvaluationHelper, ConvertsAndHandlesNulls) {
    const Record row;
    const std::vector<Record> rows(3);
    // A null expression yields the neutral value of the requested type: null, false, 0 or 0.0. A
    // batch still gets one result for each row.
    EXPECT_TRUE(ExpressionEvaluationHelper::evaluate(nullptr, row, nullptr).isNull());
    EXPECT_FALSE(ExpressionEvaluationHelper::evaluateBool(nullptr, row, nullptr));
    EXPECT_EQ(ExpressionEvaluationHelper::evaluateInt(nullptr, row), 0);
    EXPECT_EQ(ExpressionEvaluationHelper::evaluateDouble(nullptr, row), 0.0);
    EXPECT_EQ(ExpressionEvaluationHelper::evaluateBatch(nullptr, rows).size(), 3u);
    EXPECT_TRUE(ExpressionEvaluationHelper::evaluateBatch(lit(1).get(), {}).empty());
    // Of these two strings "false" converts to false and "no" to true.
    EXPECT_FALSE(ExpressionEvaluationHelper::evaluateBool(lit("false").get(), row, nullptr));
    EXPECT_TRUE(ExpressionEvaluationHelper::evaluateBool(lit("no").get(), row, nullptr));
    // The leading digits are used and the rest is dropped; a list has no such reading and throws.
    EXPECT_EQ(ExpressionEvaluationHelper::evaluateInt(lit("12abc").get(), row), 12);
    EXPECT_THROW(ExpressionEvaluationHelper::evaluateInt(constList({1}).get(), row), TypeMismatchException);
    const ParameterMap parameters = {{"x", 5}};
    EXPECT_EQ(ExpressionEvaluationHelper::evaluate(param("x").get(), row, nullptr, &parameters), PropertyValue(5));
    EXPECT_THROW(ExpressionEvaluationHelper::evaluate(param("x").get(), row, nullptr, nullptr),
                 ExpressionEvaluationException);
}

TEST(ExpressionEvaluator, EightThreadsEvaluateOneTree) {
    // (n.age > 30 AND n.name STARTS WITH 'A') plus a comprehension that
    // binds loop variables in each thread's own context.
    auto predicate = bin(bin(prop("n", "age"), Op::GREATER_THAN, lit(30)), Op::AND,
                         bin(prop("n", "name"), Op::STARTS_WITH, lit("A")));
    auto tree = list(std::move(predicate),
                     comprehension("x", constList({1, 2, 3}), nullptr, bin(var("x"), Op::MULTIPLY, prop("n", "age"))));
    std::vector<Record> rows(64);
    for (size_t i = 0; i < rows.size(); ++i) {
        Node node(static_cast<int64_t>(i + 1), 0);
        // Age equals the row index and names alternate, so neither half of the predicate settles
        // the answer for the rows above 30.
        node.setProperties({{"age", static_cast<int64_t>(i)}, {"name", i % 2 ? "Al" : "Bo"}});
        rows[i].setNode("n", node);
    }
    std::vector<std::thread> threads;
    // One counter for each thread, sized beforehand, so no two threads write to the same element
    // and no lock is needed.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                for (size_t i = 0; i < rows.size(); ++i) {
                    const auto value = ExpressionEvaluationHelper::evaluate(tree.get(), rows[i], nullptr);
                    const auto age = static_cast<int64_t>(i);
                    // Row 31 gives [true, [31, 62, 93]]; row 32 is named "Bo" and gives [false,
                    // [32, 64, 96]].
                    const PropertyValue expected(PropertyValue::List{
                        age > 30 && i % 2 == 1, PropertyValue(PropertyValue::List{age, 2 * age, 3 * age})});
                    if (value != expected) ++mismatches[t];
                }
            }
        });
    }
    // The counters may be read only after the join, when the threads have finished writing.
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace graph::query::expressions::test
