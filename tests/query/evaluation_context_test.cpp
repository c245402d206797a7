/*
 * Checks how names resolve while an expression is evaluated and how values convert to booleans,
 * integers and doubles. The resolution tests fill a Record with a node, an edge and plain values,
 * wrap it in an EvaluationContext and lay loop variables over it, which a const context allows.
 * The conversion tests call static functions and need neither record nor context. The last test
 * covers the texts and the class hierarchy of the exceptions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "evaluation_support.hpp"

namespace graph::query::expressions::test {
namespace {

using execution::Record;

TEST(EvaluationContext, ResolvesLoopVariablesThenNodesEdgesAndValues) {
    Record record;
    Node node(7, 0);
    node.setProperties({{"name", "Ann"}});
    record.setNode("n", node);
    record.setEdge("r", Edge(9, 7, 7, 0));
    // A map value answers m.k just as a node answers n.name, while the plain integer s below has
    // no keys to look up.
    record.setValue("m", PropertyValue::Map{{"k", 1}});
    record.setValue("s", 5);
    const EvaluationContext context(record);

    // Nodes and edges resolve to references to themselves, which compare by
    // kind and id.
    const PropertyValue n = *context.resolveVariable("n");
    ASSERT_TRUE(n.isEntity());
    EXPECT_TRUE(n.get<EntityReference>().isNode());
    EXPECT_EQ(n.get<EntityReference>().getId(), 7);
    EXPECT_EQ(n.get<EntityReference>().node()->getProperty("name"), PropertyValue("Ann"));
    const PropertyValue r = *context.resolveVariable("r");
    ASSERT_TRUE(r.isEntity());
    EXPECT_TRUE(r.get<EntityReference>().isEdge());
    EXPECT_EQ(r.get<EntityReference>().getId(), 9);
    EXPECT_NE(n, r);
    EXPECT_EQ(*context.resolveProperty("n", "name"), PropertyValue("Ann"));
    // A key the node lacks gives an empty result, neither an exception nor a null value, so
    // callers must test the result before dereferencing it.
    EXPECT_FALSE(context.resolveProperty("n", "missing"));
    EXPECT_EQ(*context.resolveProperty("m", "k"), PropertyValue(1));
    EXPECT_FALSE(context.resolveProperty("s", "k"));
    EXPECT_FALSE(context.resolveVariable("unknown"));
    // This context was built without parameters, so a parameter lookup comes back empty too.
    EXPECT_FALSE(context.resolveParameter("p"));

    // From here on n is bound twice, in the row and as a loop variable. The loop value is a
    // string, which has no properties, so n.name must come back empty instead of falling through
    // to the node's "Ann".
    context.setVariable("n", "loop");
    EXPECT_EQ(*context.resolveVariable("n"), PropertyValue("loop"));
    // A loop variable hides the row binding for n.key as well.
    EXPECT_FALSE(context.resolveProperty("n", "name"));
    context.setVariable("n", PropertyValue::Map{{"name", "Bob"}});
    EXPECT_EQ(*context.resolveProperty("n", "name"), PropertyValue("Bob"));
    context.clearVariable("n");
    // Clearing a name that was never bound must do nothing, so cleanup code need not check first.
    context.clearVariable("never-bound");
    // Only the overlay was removed. The row binding was hidden, not overwritten, and shows through
    // again.
    EXPECT_EQ(*context.resolveVariable("n"), n);
    EXPECT_EQ(*context.resolveProperty("n", "name"), PropertyValue("Ann"));
}

TEST(EvaluationContext, ScopedVariableRestoresWhatWasThere) {
    Record record;
    const EvaluationContext context(record);
    context.setVariable("x", 1);
    {
        ScopedVariable inner(context, "x");
        inner.set(2);
        EXPECT_EQ(*context.resolveVariable("x"), PropertyValue(2));
    }
    // The inner scope ended at the brace above, and x is back at 1, its outer loop value, instead
    // of being unbound.
    EXPECT_EQ(*context.resolveVariable("x"), PropertyValue(1));
    try {
        // The scope is left by an exception here. The destructor still runs during unwinding, and
        // as y had no earlier value it must end up unbound.
        ScopedVariable y(context, "y");
        y.set(3);
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(context.resolveVariable("y"));
}

TEST(EvaluationContextConversions, ToBoolean) {
    // Among strings the match is on exact lowercase "false", so "False" and "no" count as true.
    // NaN is true although both zeros are false, and a date or duration is true even when it holds
    // zero, unlike a list or map without elements.
    const std::vector<std::pair<PropertyValue, bool>> cases = {
        {PropertyValue(), false}, {true, true}, {0, false}, {-3, true}, {0.0, false}, {-0.0, false},
        {std::nan(""), true}, {"false", false}, {"False", true}, {"true", true}, {"", false}, {"no", true},
        {PropertyValue::List{}, false}, {PropertyValue::List{1}, true}, {PropertyValue::Map{}, false},
        {TemporalDate(0), true}, {TemporalDuration(), true}};
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(EvaluationContext::toBoolean(value), expected) << value.toString();
    }
}

TEST(EvaluationContextConversions, ToIntegerAndToDouble) {
    // Doubles lose their fraction towards zero, so -3.9 gives -3 and not -4. Strings convert by
    // their leading number and ignore the rest: "42abc" gives 42 and "12.7" gives 12.
    const std::vector<std::pair<PropertyValue, int64_t>> integers = {
        {PropertyValue(), 0}, {true, 1}, {3.9, 3}, {-3.9, -3}, {"42abc", 42}, {"12.7", 12}, {"-0", 0},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        // Not a number or out of range: no trap, a defined result.
        {std::nan(""), 0}, {1e300, std::numeric_limits<int64_t>::max()},
        {-1e300, std::numeric_limits<int64_t>::min()}};
    for (const auto& [value, expected] : integers) {
        EXPECT_EQ(EvaluationContext::toInteger(value), expected) << value.toString();
    }
    // Leading spaces and a plus sign are refused. The last string is one above the int64_t
    // maximum: a string out of range throws, whereas a double out of range, such as 1e300, is
    // clamped.
    for (const std::string bad : {"", "-", " 1", "+1", "abc", "9223372036854775808"}) {
        try {
            EvaluationContext::toInteger(bad);
            // Reached only when nothing was thrown. ADD_FAILURE does not leave the loop, so the
            // remaining strings are still tried.
            ADD_FAILURE() << "converted '" << bad << "'";
        } catch (const TypeMismatchException& error) {
            EXPECT_EQ(error.what(), "Cannot convert string '" + bad + "' to integer");
            EXPECT_EQ(error.expectedType, PropertyType::INTEGER);
            EXPECT_EQ(error.actualType, PropertyType::STRING);
        }
    }
    EXPECT_EQ(EvaluationContext::toDouble(""), 0.0);
    // The double conversion differs from the integer one: it accepts leading spaces, but text
    // after the number, as in "2.5x" below, is an error.
    EXPECT_EQ(EvaluationContext::toDouble("  2.5"), 2.5);
    EXPECT_EQ(EvaluationContext::toDouble(int64_t{3}), 3.0);
    try {
        EvaluationContext::toDouble("2.5x");
        ADD_FAILURE();
    } catch (const TypeMismatchException& error) {
        EXPECT_STREQ(error.what(), "Cannot convert string '2.5x' to double");
    }

    // toInt picks the conversion to call; message and actual are what the exception must carry.
    struct Failure {
        PropertyValue value;
        bool toInt;
        std::string message;
        PropertyType actual;
    };
    // Temporal values report UNKNOWN as their actual type, so the message is the only place that
    // says what they were.
    const std::vector<Failure> failures = {
        {PropertyValue::List{}, true, "Cannot convert LIST to INTEGER", PropertyType::LIST},
        {PropertyValue::Map{}, true, "Cannot convert MAP to INTEGER", PropertyType::MAP},
        {TemporalDate(1), true, "Cannot convert temporal type to INTEGER", PropertyType::UNKNOWN},
        {PropertyValue::List{}, false, "Cannot convert LIST to DOUBLE", PropertyType::LIST},
        {TemporalDate(1), false, "Cannot convert temporal type to DOUBLE", PropertyType::UNKNOWN}};
    for (const auto& f : failures) {
        try {
            if (f.toInt) {
                EvaluationContext::toInteger(f.value);
            } else {
                EvaluationContext::toDouble(f.value);
            }
            ADD_FAILURE() << f.message;
        } catch (const TypeMismatchException& error) {
            // One side is a std::string, so this compares the text and not two pointers.
            EXPECT_EQ(error.what(), f.message);
            EXPECT_EQ(error.actualType, f.actual);
        }
    }
}

TEST(ExpressionExceptions, MessagesAndHierarchy) {
    const UndefinedVariableException undefined("x");
    EXPECT_STREQ(undefined.what(), "Undefined variable: x");
    EXPECT_EQ(undefined.variableName, "x");
    const DivisionByZeroException division;
    EXPECT_STREQ(division.what(), "Division by zero");
    // The cast has to start from a base reference, so that it tests at run time that a division by
    // zero can be caught as an ExpressionEvaluationException.
    const std::runtime_error& base = division;
    EXPECT_NE(dynamic_cast<const ExpressionEvaluationException*>(&base), nullptr);
}

}  // namespace
}  // namespace graph::query::expressions::test
