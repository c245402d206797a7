#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "query/execution/operator_test_support.hpp"
#include "query/execution/operators/aggregate_operator.hpp"
#include "query/execution/operators/project_operator.hpp"
#include "query/expression_builders.hpp"
#include "query/expressions/expression_evaluation_helper.hpp"
#include "query/expressions/property_reader.hpp"

namespace graph::query::execution::operators {
namespace {

using execution::testing::BatchSourceOperator;
using execution::testing::drain;
namespace ex = expressions::test;
using L = PropertyValue::List;

std::shared_ptr<expressions::Expression> shared(ex::ExprPtr e) { return std::shared_ptr<expressions::Expression>(std::move(e)); }

Node nodeWith(int64_t id, PropertyMap properties) {
    Node node(id, 1);
    node.setProperties(std::move(properties));
    return node;
}

Edge edgeWith(int64_t id, PropertyMap properties) {
    Edge edge(id, 1, 2, 1);
    edge.setProperties(std::move(properties));
    return edge;
}

// Rows whose layout changes from one to the next, each with what v.year must
// read in it. Operators read them in this order, in one batch, so a reader
// that kept anything from an earlier row's layout gives a wrong value.
struct Case {
    const char* what;
    std::function<void(Record&)> bind;
    PropertyValue expected;
};

std::vector<Case> cases() {
    return {
        {"node with the key", [](Record& r) { r.setNode("v", nodeWith(1, {{"year", 1}})); }, PropertyValue(1)},
        {"node without the key", [](Record& r) { r.setNode("v", nodeWith(2, {{"other", 1}})); }, PropertyValue()},
        {"after other bindings",
         [](Record& r) {
             r.setNode("a", nodeWith(3, {{"year", 30}}));
             r.setNode("b", nodeWith(4, {{"year", 40}}));
             r.setNode("v", nodeWith(5, {{"year", 50}}));
         },
         PropertyValue(50)},
        {"edge", [](Record& r) { r.setEdge("v", edgeWith(6, {{"year", "e"}})); }, PropertyValue("e")},
        {"map value", [](Record& r) { r.setValue("v", PropertyValue(PropertyMap{{"year", 2.5}})); }, PropertyValue(2.5)},
        {"map value without the key", [](Record& r) { r.setValue("v", PropertyValue(PropertyMap{{"y", 1}})); },
         PropertyValue()},
        {"integer value", [](Record& r) { r.setValue("v", PropertyValue(5)); }, PropertyValue()},
        {"date value", [](Record& r) { r.setValue("v", PropertyValue(TemporalDate(0))); }, PropertyValue(1970)},
        {"unbound", [](Record& r) { r.setNode("u", nodeWith(7, {{"year", 7}})); }, PropertyValue()},
        {"node over a map of the same name",
         [](Record& r) {
             r.setValue("v", PropertyValue(PropertyMap{{"year", "map"}}));
             r.setNode("v", nodeWith(8, {{"year", "node"}}));
         },
         PropertyValue("node")},
        {"edge over a map of the same name",
         [](Record& r) {
             r.setValue("v", PropertyValue(PropertyMap{{"year", "map"}}));
             r.setEdge("v", edgeWith(9, {{"year", "edge"}}));
         },
         PropertyValue("edge")},
        {"node with the key again", [](Record& r) { r.setNode("v", nodeWith(10, {{"year", 10}})); }, PropertyValue(10)},
    };
}

// Each row also binds its position as i, bound first or last by turns so
// that v moves within the row.
std::vector<Record> caseRows(const std::string& name) {
    std::vector<Record> rows;
    const auto all = cases();
    for (size_t i = 0; i < all.size(); ++i) {
        Record r;
        if (i % 2 == 0) r.setValue("i", PropertyValue(static_cast<int64_t>(i)));
        Record bound;
        all[i].bind(bound);
        // Rename v to the name under test, keeping the binding's list.
        for (const auto& [key, node] : bound.getNodes()) r.setNode(key == "v" ? name : key, node);
        for (const auto& [key, edge] : bound.getEdges()) r.setEdge(key == "v" ? name : key, edge);
        for (const auto& [key, value] : bound.getValues()) r.setValue(key == "v" ? name : key, value);
        if (i % 2 != 0) r.setValue("i", PropertyValue(static_cast<int64_t>(i)));
        rows.push_back(std::move(r));
    }
    return rows;
}

std::unique_ptr<BatchSourceOperator> source(std::vector<Record> rows) {
    return std::make_unique<BatchSourceOperator>(std::vector<std::vector<Record>>{std::move(rows)});
}

int64_t positionOf(const Record& r) { return r.findValue("i")->get<int64_t>(); }

TEST(PropertyReads, AReaderGivesWhatTheEvaluatorFindsRowAfterRow) {
    const auto all = cases();
    const auto expr = shared(ex::prop("v", "year"));
    expressions::PropertyReader reader(expr.get());
    ASSERT_TRUE(reader.isPropertyAccess());
    const auto rows = caseRows("v");
    // Forwards, then backwards: each row follows rows of other layouts.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t k = 0; k < rows.size(); ++k) {
            const Record& r = rows[pass == 0 ? k : rows.size() - 1 - k];
            EXPECT_EQ(reader.peek(r), expressions::ExpressionEvaluationHelper::peekProperty(expr.get(), r))
                << all[static_cast<size_t>(positionOf(r))].what;
        }
    }
    EXPECT_FALSE(expressions::PropertyReader(shared(ex::var("v")).get()).isPropertyAccess());
    EXPECT_EQ(expressions::PropertyReader(nullptr).peek(rows[0]), nullptr);
}

// Where the last row held the name or key, the next row holds a name or key
// of the same length that differs in one byte: the reader must not take it.
TEST(PropertyReads, AReaderTellsNamesAndKeysApartByEveryByte) {
    for (size_t length = 1; length <= 20; ++length) {
        const std::string name(length, 'b');
        const auto expr = shared(ex::prop(name, name));
        for (size_t at = 0; at < length; ++at) {
            std::string near = name;
            near[at] = 'a';  // sorts before name
            expressions::PropertyReader reader(expr.get());
            Record first;
            first.setNode(name, nodeWith(1, {{name, 1}}));
            Record keyMoved;
            keyMoved.setNode(name, nodeWith(2, {{near, 2}, {name, 3}}));
            Record nameMoved;
            nameMoved.setNode(near, nodeWith(3, {{name, 4}}));
            nameMoved.setNode(name, nodeWith(4, {{name, 5}}));
            Record neither;
            neither.setNode(near, nodeWith(5, {{name, 6}}));
            const std::vector<std::pair<const Record*, PropertyValue>> reads = {
                {&first, PropertyValue(1)}, {&keyMoved, PropertyValue(3)}, {&first, PropertyValue(1)},
                {&nameMoved, PropertyValue(5)}, {&first, PropertyValue(1)}};
            for (const auto& [row, expected] : reads) {
                const PropertyValue* got = reader.peek(*row);
                ASSERT_NE(got, nullptr) << "length " << length << ", byte " << at;
                EXPECT_EQ(*got, expected) << "length " << length << ", byte " << at;
            }
            EXPECT_EQ(reader.peek(neither), nullptr) << "length " << length << ", byte " << at;
        }
    }
}

TEST(PropertyReads, ProjectionReadsEachRowByItsOwnLayout) {
    const auto all = cases();
    for (bool distinct : {false, true}) {
        ProjectOperator project(source(caseRows("v")), {{shared(ex::var("i")), "i"}, {shared(ex::prop("v", "year")), "y"}},
                                distinct, nullptr);
        const auto out = drain(project);
        ASSERT_EQ(out.size(), all.size()) << "distinct " << distinct;
        for (const Record& r : out) {
            const auto& c = all[static_cast<size_t>(positionOf(r))];
            EXPECT_EQ(*r.findValue("y"), c.expected) << c.what << ", distinct " << distinct;
        }
    }
}

TEST(PropertyReads, AggregateKeysAndArgumentsReadEachRowByItsOwnLayout) {
    const auto all = cases();
    // Grouped by position, each group holds one row: its key column and
    // collect (which drops nulls) show what the row read.
    AggregateOperator agg(source(caseRows("v")), {{5, shared(ex::prop("v", "year")), "c"}},
                          {{shared(ex::var("i")), "i"}, {shared(ex::prop("v", "year")), "y"}}, nullptr);
    const auto out = drain(agg);
    ASSERT_EQ(out.size(), all.size());
    for (const Record& r : out) {
        const auto& c = all[static_cast<size_t>(positionOf(r))];
        EXPECT_EQ(*r.findValue("y"), c.expected) << c.what;
        EXPECT_EQ(*r.findValue("c"), PropertyValue(c.expected.isNull() ? L{} : L{c.expected})) << c.what;
    }
}

TEST(PropertyReads, ANameReboundByAProjectionIsReadUnderItsNewName) {
    // WITH w AS v, i: the aggregate reads v.year from what w was bound to,
    // while the input's own v (a node of another year) is gone.
    // Rows where w is unbound are left out: projecting an unbound name fails.
    std::vector<Record> rows;
    for (Record& r : caseRows("w")) {
        if (r.findNode("w") == nullptr && r.findEdge("w") == nullptr && r.findValue("w") == nullptr) continue;
        r.setNode("v", nodeWith(99, {{"year", 99}}));
        rows.push_back(std::move(r));
    }
    auto project = std::make_unique<ProjectOperator>(
        source(std::move(rows)), std::vector<ProjectItem>{{shared(ex::var("w")), "v"}, {shared(ex::var("i")), "i"}},
        false, nullptr);
    AggregateOperator agg(std::move(project), {{5, shared(ex::prop("v", "year")), "c"}}, {{shared(ex::var("i")), "i"}},
                          nullptr);
    const auto all = cases();
    const auto out = drain(agg);
    ASSERT_EQ(out.size(), all.size() - 1);
    for (const Record& r : out) {
        const auto& c = all[static_cast<size_t>(positionOf(r))];
        EXPECT_EQ(*r.findValue("c"), PropertyValue(c.expected.isNull() ? L{} : L{c.expected})) << c.what;
    }
}

}  // namespace
}  // namespace graph::query::execution::operators
