/*
 * Checks the conversions between the engine's graph::PropertyValue and the public qav::Value in
 * both directions, and those of query parameters and graph nodes. Results on the public side are
 * rendered with text() and compared as strings, while results on the engine side are compared
 * through PropertyValue equality. The value conversions run from tables of cases, so covering
 * another kind of value takes one more row.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/value_conversion.hpp"
#include "api/value_text.hpp"
#include "core/node.hpp"
#include "core/property_value.hpp"
#include "core/temporal.hpp"
#include "query/query_context.hpp"

namespace {

using graph::PropertyValue;
using qav::test::text;

// The shared pointer converts to the list alternative of qav::Value on return, so a result can be
// a case's input or an item nested in another list or map.
qav::Value list(std::vector<qav::Value> items) {
    auto out = std::make_shared<qav::ValueList>();
    out->items = std::move(items);
    return out;
}

qav::Value map(std::unordered_map<std::string, qav::Value> entries) {
    auto out = std::make_shared<qav::ValueMap>();
    out->entries = std::move(entries);
    return out;
}

TEST(ValueConversion, EngineValuesKeepTheirStructureAndPrecision) {
    struct Case {
        PropertyValue in;
        // Expected text() form: i marks an integer, d a double and single quotes a string, so an
        // integer 3 (i3) cannot pass for a double 3.0 (d3).
        std::string out;
    };
    const std::vector<Case> cases = {
        {PropertyValue(), "null"},
        {PropertyValue(true), "true"},
        {PropertyValue(int64_t{-5}), "i-5"},
        {PropertyValue(0.1234567), "d0.1234567"},
        {PropertyValue(std::string("abc")), "'abc'"},
        // Inside lists doubles keep every digit and integral ones stay doubles.
        {PropertyValue(PropertyValue::List{int64_t{1}, "a", true, 3.0, PropertyValue::List{int64_t{2}, 0.1234567}}),
         "[i1,'a',true,d3,[i2,d0.1234567]]"},
        {PropertyValue(PropertyValue::Map{{"k", PropertyValue::List{int64_t{1}}},
                                          {"m", PropertyValue::Map{{"x", PropertyValue()}}}}),
         "{k:[i1],m:{x:null}}"},
        {PropertyValue(PropertyValue::List{}), "[]"},
        {PropertyValue(PropertyValue::Map{}), "{}"},
        {PropertyValue(graph::TemporalDate::fromYMD(2024, 2, 29)), "'2024-02-29'"},
        {PropertyValue(graph::TemporalDateTime::fromComponents(2024, 2, 29, 13, 4, 5, 0)), "'2024-02-29T13:04:05'"},
        {PropertyValue(graph::TemporalDuration(0, 0, 0)), "'P0D'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(qav::toPublicValue(c.in)), c.out) << c.in.toString();
        // Both converters must agree on every row, which is why one expected text serves the two
        // calls.
        EXPECT_EQ(text(qav::toDriverAbiValue(c.in, nullptr)), c.out) << c.in.toString();
    }
}

// Nodes and edges become null even when their pointers are set, as do null list and map pointers.
// Each keeps its slot, so two such items give a list of two nulls, not an empty list.
TEST(ValueConversion, PublicValuesGoInAsEngineValues) {
    struct Case {
        std::string name;
        qav::Value in;
        PropertyValue out;
    };
    const std::vector<Case> cases = {
        {"null", qav::Value{}, PropertyValue()},
        {"scalars", list({true, int64_t{7}, 2.5, std::string("s")}),
         PropertyValue(PropertyValue::List{true, int64_t{7}, 2.5, "s"})},
        {"entities", list({std::make_shared<qav::Node>(), std::make_shared<qav::Edge>()}),
         PropertyValue(PropertyValue::List{PropertyValue(), PropertyValue()})},
        {"null containers", list({std::shared_ptr<qav::ValueList>(), std::shared_ptr<qav::ValueMap>()}),
         PropertyValue(PropertyValue::List{PropertyValue(), PropertyValue()})},
        // Widened exactly: the float nearest 0.1, not the double nearest.
        {"floats", std::vector<float>{0.1f, -2.0f}, PropertyValue(PropertyValue::List{double(0.1f), -2.0})},
        // Text that looks numeric is still text.
        {"strings", std::vector<std::string>{"42", "007", "4.5", "1e3", "abc", "", "7 "},
         PropertyValue(PropertyValue::List{"42", "007", "4.5", "1e3", "abc", "", "7 "})},
        {"nested", map({{"a", list({int64_t{1}, map({{"b", std::vector<float>{}}})})}}),
         PropertyValue(PropertyValue::Map{
             {"a", PropertyValue::List{int64_t{1}, PropertyValue::Map{{"b", PropertyValue::List{}}}}}})},
    };
    for (const auto& c : cases) EXPECT_EQ(qav::toInternal(c.in), c.out) << c.name;
    // The float nearest 0.1 widens to about 0.10000000149, so it must differ from the double 0.1.
    // A conversion that went through short decimal text would give 0.1 and fail here.
    EXPECT_NE(qav::toInternal(std::vector<float>{0.1f}), PropertyValue(PropertyValue::List{0.1}));
}

TEST(ValueConversion, ParametersMakeAQueryContextWithDefaults) {
    const auto context = qav::toQueryContext({{"n", int64_t{3}}, {"who", qav::Value{std::make_shared<qav::Node>()}}});
    EXPECT_EQ(context.transactionMode, 0);
    EXPECT_EQ(context.maxVarLengthDepth, 0);
    EXPECT_EQ(context.guard, nullptr);
    // ASSERT ends the test on a wrong count, before the lookups below, where at() throws for an
    // absent key.
    ASSERT_EQ(context.parameters.size(), 2u);
    EXPECT_EQ(context.parameters.at("n"), PropertyValue(int64_t{3}));
    // A node passed as a parameter keeps its key and arrives as null; it is not dropped.
    EXPECT_TRUE(context.parameters.at("who").isNull());
}

TEST(ValueConversion, NodeWithoutNamesKeepsIdAndStructuredProperties) {
    graph::Node node(12, 3);
    // Label id 3 comes from the constructor and 4 follows it, the order that the expected :L3:L4
    // relies on.
    node.addLabelId(4);
    node.setProperties({{"tags", PropertyValue::List{int64_t{1}, 3.0}}, {"meta", PropertyValue::Map{{"k", "v"}}}});
    // With a null resolver the label ids yield no names, so no labels are printed and label= stays
    // empty, while the id and properties survive. The keys are sorted by text(), hence meta before
    // tags.
    EXPECT_EQ(text(qav::Value(qav::toPublicNodePtr(node, nullptr))), "node(12 label= {meta:{k:'v'},tags:[i1,d3]})");
    const qav::TokenResolver names([](int64_t token) { return "L" + std::to_string(token); });
    EXPECT_EQ(text(qav::Value(qav::toPublicNodePtr(node, names))),
              "node(12:L3:L4 label=L3 {meta:{k:'v'},tags:[i1,d3]})");
}

}  // namespace
