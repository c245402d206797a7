/*
 * Checks operators row by row: each table entry names two values, an operator and the value or
 * error that must come out. runBinaryCases turns the entry into a tree with valueOf, evaluates it
 * without a row and compares type as well as value. The tables fix the rules for null, mixed
 * types, integer overflow, NaN, regular expressions and calendar arithmetic. Sorting is tested on
 * the comparison functions directly, since its order differs from that of the operators.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "evaluation_support.hpp"
#include "query/expressions/value_comparison.hpp"

namespace graph::query::expressions::test {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
const double kNaN = std::nan("");

PropertyValue L(PropertyValue::List v) { return PropertyValue(std::move(v)); }

// One operator over two constant values, or an expected error message.
struct BinaryCase {
    PropertyValue left;
    Op op;
    PropertyValue right;
    PropertyValue expected;
    // When this is set, evaluation must fail with exactly this text and the expected value is
    // ignored.
    std::string error = "";
};

void runBinaryCases(const std::vector<BinaryCase>& cases) {
    for (const auto& c : cases) {
        auto expression = bin(valueOf(c.left), c.op, valueOf(c.right));
        const std::string label = c.left.toString() + " " + toString(c.op) + " " + c.right.toString();
        if (!c.error.empty()) {
            EXPECT_EQ(errorOf(*expression), c.error) << label;
            continue;
        }
        // The type names are printed too because an integer 2 and a double 2.0 both print as "2".
        const PropertyValue value = evaluateAlone(*expression);
        EXPECT_TRUE(sameValue(value, c.expected))
            << label << " gave " << value.toString() << " (" << value.typeName() << "), expected "
            << c.expected.toString() << " (" << c.expected.typeName() << ")";
    }
}

TEST(ExpressionOperators, Logic) {
    const PropertyValue N;
    // Null means unknown: false AND null is false because the other side cannot change it, while
    // true AND null stays null. Operands of other types are first read as true or false, so 1 AND
    // "x" is true.
    runBinaryCases({
        {false, Op::AND, N, false}, {true, Op::OR, N, true}, {true, Op::AND, N, N}, {N, Op::XOR, true, N},
        {N, Op::AND, N, N}, {N, Op::AND, false, false}, {N, Op::OR, false, N}, {true, Op::XOR, false, true},
        {1, Op::AND, "x", true}, {0, Op::OR, "", false},
    });
}

TEST(ExpressionOperators, Arithmetic) {
    // Integer division stays an integer only when it is exact: 8 / 2 is 4 but 7 / 2 is 3.5. A
    // remainder takes the sign of the left side, so -7 % 3 is -1. Adding to a string joins text,
    // "3" + 1 being "31", whereas the other operators read the string as a number and give a
    // double, "3" - 1 being 2.0.
    runBinaryCases({
        {7, Op::DIVIDE, 2, 3.5}, {8, Op::DIVIDE, 2, 4}, {-7, Op::DIVIDE, 2, -3.5}, {-7, Op::MODULO, 3, -1},
        {2, Op::POWER, 2, 4.0}, {"6", Op::MULTIPLY, 2, 12.0}, {"3", Op::SUBTRACT, 1, 2.0}, {"3", Op::ADD, 1, "31"},
        {"n: ", Op::ADD, 5, "n: 5"}, {5, Op::ADD, "x", "5x"}, {1.5, Op::ADD, "x", "1.5x"}, {true, Op::ADD, 1, 2.0},
        {PropertyValue(), Op::ADD, 1, PropertyValue()},
        // Doubles take the remainder as fmod, keeping the fraction.
        {7.5, Op::MODULO, 2, 1.5}, {7.9, Op::MODULO, 2.5, std::fmod(7.9, 2.5)}, {-7.5, Op::MODULO, 2, -1.5},
        {7.0, Op::DIVIDE, 0, PropertyValue(), "Division by zero"},
        {7, Op::MODULO, 0, PropertyValue(), "Division by zero"},
        {7, Op::DIVIDE, 0, PropertyValue(), "Division by zero"},
        {7.5, Op::MODULO, 0.0, PropertyValue(), "Division by zero"},
        {7.5, Op::MODULO, -0.0, PropertyValue(), "Division by zero"},
        {1.0, Op::DIVIDE, kNaN, kNaN},
        {L({1}), Op::ADD, L({2}), PropertyValue(), "Cannot convert LIST to DOUBLE"},
    });
}

TEST(ExpressionOperators, IntegerOverflowIsAnError) {
    const std::string overflow = "Integer overflow";
    // The smallest integer has no positive counterpart, so dividing it by -1 overflows. Its
    // remainder by -1 is still 0, a case that has to be handled apart, because C++ leaves that
    // operation undefined.
    runBinaryCases({
        {kMax, Op::ADD, 1, PropertyValue(), overflow},
        {kMin, Op::SUBTRACT, 1, PropertyValue(), overflow},
        {kMax, Op::MULTIPLY, 2, PropertyValue(), overflow},
        {kMin, Op::DIVIDE, -1, PropertyValue(), overflow},
        {kMin, Op::MODULO, -1, 0},
        {kMax, Op::SUBTRACT, kMax, 0},
        {kMin, Op::DIVIDE, 1, kMin},
    });
    // Negation meets the same limit: the smallest integer cannot be negated, the largest can.
    auto negation = un(UnaryOperatorType::MINUS, valueOf(kMin));
    EXPECT_EQ(errorOf(*negation), overflow);
    auto fine = un(UnaryOperatorType::MINUS, valueOf(kMax));
    EXPECT_EQ(evaluateAlone(*fine), PropertyValue(-kMax));
}

TEST(ExpressionOperators, Unary) {
    struct Case {
        UnaryOperatorType op;
        PropertyValue operand;
        PropertyValue expected;
    };
    // Minus turns a string or a boolean into a double first, so true becomes -1.0. NOT reads the
    // string "false" as false, and null passes through both operators.
    const std::vector<Case> cases = {
        {UnaryOperatorType::MINUS, 3, -3},         {UnaryOperatorType::MINUS, "2.5", -2.5},
        {UnaryOperatorType::MINUS, true, -1.0},    {UnaryOperatorType::NOT, 0, true},
        {UnaryOperatorType::NOT, "false", true},   {UnaryOperatorType::NOT, PropertyValue(), PropertyValue()},
        {UnaryOperatorType::MINUS, PropertyValue(), PropertyValue()},
    };
    for (const auto& c : cases) {
        auto expression = un(c.op, valueOf(c.operand));
        EXPECT_TRUE(sameValue(evaluateAlone(*expression), c.expected)) << expression->toString();
    }
    auto list = un(UnaryOperatorType::MINUS, constList({1}));
    EXPECT_EQ(errorOf(*list), "Cannot convert LIST to DOUBLE");
}

TEST(ExpressionOperators, EqualityIsTypeStrict) {
    const PropertyValue N;
    // An integer never equals a double here, not even inside a list, and NOT_EQUAL follows suit. A
    // null operand makes both operators null, even null against null.
    runBinaryCases({
        {1, Op::EQUAL, 1.0, false}, {"1", Op::EQUAL, 1, false}, {kNaN, Op::EQUAL, kNaN, false},
        {N, Op::EQUAL, N, N}, {N, Op::NOT_EQUAL, 1, N}, {L({1, 2}), Op::EQUAL, L({1, 2}), true},
        {L({1}), Op::EQUAL, L({1.0}), false}, {1, Op::NOT_EQUAL, 1.0, true},
    });
}

TEST(ExpressionOperators, OrderingComparesNumbersByExactValue) {
    // From 2^53 on a double cannot hold each integer: 2^53 + 1 would round to 2^53 and seem equal
    // to it.
    const int64_t twoTo53 = int64_t{1} << 53;
    // The largest integer likewise becomes 2^63 as a double, yet must compare as less than it.
    // Lists are decided by the first differing element, then by length. Between kinds, booleans
    // come before numbers and numbers before strings, and two maps tie, so <= is true and < is
    // false.
    runBinaryCases({
        {3, Op::LESS_THAN, 2.5, false}, {2, Op::LESS_THAN, 2.5, true}, {1, Op::LESS_THAN, 1.5, true},
        {2.5, Op::GREATER_THAN, 3, false}, {3, Op::LESS_EQUAL, 3.0, true}, {3, Op::GREATER_EQUAL, 3.0, true},
        {twoTo53 + 1, Op::GREATER_THAN, static_cast<double>(twoTo53), true},
        {static_cast<double>(twoTo53), Op::LESS_THAN, twoTo53 + 1, true},
        {kMax, Op::LESS_THAN, 9223372036854775808.0, true},
        {kMin, Op::GREATER_EQUAL, -9223372036854775808.0, true},
        {kMin, Op::GREATER_THAN, -std::numeric_limits<double>::infinity(), true},
        {-1, Op::GREATER_THAN, -1.5, true},
        // Against NaN every ordering is false.
        {1.0, Op::LESS_EQUAL, kNaN, false}, {kNaN, Op::GREATER_EQUAL, 1, false}, {kNaN, Op::LESS_THAN, kNaN, false},
        {L({kNaN}), Op::LESS_EQUAL, L({1}), false},
        // Lists use the same rule element by element.
        {L({3}), Op::LESS_THAN, L({2.5}), false}, {L({1, 2}), Op::LESS_THAN, L({1, 2.5}), true},
        {L({1}), Op::LESS_THAN, L({1, 0}), true},
        // Other pairs by the position of their kind.
        {"a", Op::GREATER_THAN, 5, true}, {true, Op::LESS_THAN, 0, true}, {"b", Op::GREATER_THAN, "abc", true},
        {PropertyValue::Map{{"a", 1}}, Op::LESS_EQUAL, PropertyValue::Map{{"b", 2}}, true},
        {PropertyValue::Map{{"a", 1}}, Op::LESS_THAN, PropertyValue::Map{{"b", 2}}, false},
        {TemporalDate(1), Op::LESS_THAN, TemporalDate(2), true},
    });
}

TEST(ValueComparison, SortOrderPutsNaNAfterEveryNumber) {
    // The two NaN values stand apart in the input, so they end up side by side only if the
    // comparison gives them a fixed place.
    std::vector<PropertyValue> values = {kNaN, 3, 2.5, "a", -1e300, int64_t{1} << 53, PropertyValue(), 2.0,
                                         kNaN, true};
    // std::sort needs a consistent order over its whole input, which the operators do not give,
    // since NaN is neither less than, equal to nor greater than a number there.
    std::sort(values.begin(), values.end(),
              [](const PropertyValue& a, const PropertyValue& b) { return compareValuesForSort(a, b) < 0; });
    // Kinds come out as null, boolean, number, string. The values are compared as text, where the
    // double 2.0 reads "2".
    const std::vector<std::string> expected = {"null", "true", "-1e+300", "2", "2.5", "3", "9007199254740992",
                                               "nan", "nan", "a"};
    ASSERT_EQ(values.size(), expected.size());
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i].toString(), expected[i]) << i;
    // Two NaN tie when sorting, while compareValues has no answer for NaN at all.
    EXPECT_EQ(compareValuesForSort(kNaN, kNaN), 0);
    EXPECT_FALSE(compareValues(kNaN, 1).has_value());
    // Ordering treats 2 and 2.0 as a tie although the equality operator tells them apart.
    EXPECT_EQ(*compareValues(2, 2.0), 0);
}

TEST(ExpressionOperators, StringTests) {
    const PropertyValue N;
    // Values that are not strings are tested by their text, so 123 starts with 1. A pattern has to
    // match the whole subject: "b" fails on "abc" and ".*b.*" succeeds. Nested bounds multiply,
    // ((a?){100}){100} standing for 10,000 copies, and are refused when the pattern is built,
    // whatever the subject. An escaped brace is a plain character and not a bound.
    runBinaryCases({
        {"abc", Op::STARTS_WITH, "", true}, {"ab", Op::ENDS_WITH, "abc", false}, {123, Op::STARTS_WITH, 1, true},
        {L({1, 2}), Op::CONTAINS, "1, 2", true}, {N, Op::STARTS_WITH, "a", N}, {"a", Op::REGEX_MATCH, N, N},
        {"abc", Op::REGEX_MATCH, "b", false}, {"abc", Op::REGEX_MATCH, ".*b.*", true},
        {"(", Op::REGEX_MATCH, "(", PropertyValue(), "Invalid regular expression: ("},
        // Back-references cannot be matched in bounded time and stack.
        {"aa", Op::REGEX_MATCH, "(a)\\1", PropertyValue(), "Invalid regular expression: (a)\\1"},
        // Bounds that multiply the automaton past the limit are refused too.
        {"a", Op::REGEX_MATCH, "((a?){100}){100}", PropertyValue(), "Invalid regular expression: ((a?){100}){100}"},
        {"a", Op::REGEX_MATCH, "(ab){400}", PropertyValue(), "Invalid regular expression: (ab){400}"},
        {"abc-1234", Op::REGEX_MATCH, "[a-z]{2,5}-\\d{4}", true},
        {"x{y", Op::REGEX_MATCH, "x\\{y", true},
    });
}

TEST(ExpressionOperators, RegexNeverCrashesOnLongSubjects) {
    // Long enough to exhaust the stack of a matcher that recurses once per character. The pattern
    // (a*)*c with no c to find would also take a backtracking matcher exponential time.
    const std::string subject(200'000, 'a');
    runBinaryCases({
        {subject, Op::REGEX_MATCH, ".*", true},
        {subject, Op::REGEX_MATCH, "(a|b)*", true},
        {subject + "b", Op::REGEX_MATCH, "(a*)*c", false},
    });
    // One character over the limit is refused with the same error as a malformed pattern.
    const std::string longPattern(ExpressionEvaluator::MAX_REGEX_PATTERN_LENGTH + 1, 'a');
    runBinaryCases({{"a", Op::REGEX_MATCH, longPattern, PropertyValue(), "Invalid regular expression: " + longPattern}});
}

TEST(ExpressionOperators, TemporalArithmetic) {
    const auto date = [](int y, int m, int d) { return PropertyValue(TemporalDate::fromYMD(y, m, d)); };
    const auto month = PropertyValue(TemporalDuration(1, 0, 0));
    const auto day = PropertyValue(TemporalDuration(0, 1, 0));
    // The 123 milliseconds are added to the count directly, and the rows below check that they are
    // still there after the arithmetic.
    const TemporalDateTime withMillis(TemporalDateTime::fromComponents(2024, 1, 31, 10, 20, 30, 0).getMillis() + 123);
    // 90,000,000 ms are 25 hours, so the difference comes out as 1 day and 3,600,000,000,000 ns.
    const TemporalDateTime later(withMillis.getMillis() + 90'000'000);
    // Adding a month keeps the day number and lets the excess run over: 31 January 2021 becomes 31
    // February, three days past the 28th, so 3 March; in the leap year 2020 it is 2 March. Two
    // dates subtract to a duration in days. Overflow is reported for months, days and milliseconds
    // alike, also when subtracting the smallest month count, which cannot be negated.
    runBinaryCases({
        {date(2021, 1, 31), Op::ADD, month, date(2021, 3, 3)},
        {date(2020, 1, 31), Op::ADD, month, date(2020, 3, 2)},
        {month, Op::ADD, date(2021, 1, 31), date(2021, 3, 3)},
        {date(2021, 3, 1), Op::SUBTRACT, day, date(2021, 2, 28)},
        {date(2021, 3, 1), Op::SUBTRACT, date(2021, 2, 28), day},
        {date(2021, 1, 1), Op::SUBTRACT, PropertyValue(TemporalDuration(13, 0, 0)), date(2019, 12, 1)},
        // Milliseconds survive.
        {withMillis, Op::ADD, PropertyValue(TemporalDuration()), withMillis},
        {withMillis, Op::ADD, month,
         TemporalDateTime(TemporalDateTime::fromComponents(2024, 3, 2, 10, 20, 30, 0).getMillis() + 123)},
        {later, Op::SUBTRACT, withMillis, PropertyValue(TemporalDuration(0, 1, 3'600'000'000'000))},
        {day, Op::ADD, day, PropertyValue(TemporalDuration(0, 2, 0))},
        {day, Op::ADD, 1, PropertyValue(), "Cannot convert temporal type to DOUBLE"},
        {date(2021, 1, 1), Op::MODULO, 2, PropertyValue(), "Cannot convert temporal type to DOUBLE"},
        {PropertyValue(TemporalDuration(kMax, 0, 0)), Op::ADD, month, PropertyValue(), "Integer overflow"},
        {date(2021, 1, 1), Op::ADD, PropertyValue(TemporalDuration(0, kMax, 0)), PropertyValue(), "Integer overflow"},
        {date(2021, 1, 1), Op::ADD, PropertyValue(TemporalDuration(kMax, 0, 0)), PropertyValue(), "Integer overflow"},
        {TemporalDateTime(kMax), Op::SUBTRACT, TemporalDateTime(kMin), PropertyValue(), "Integer overflow"},
        {date(2021, 1, 1), Op::SUBTRACT, PropertyValue(TemporalDuration(kMin, 0, 0)), PropertyValue(),
         "Integer overflow"},
    });
}

}  // namespace
}  // namespace graph::query::expressions::test
