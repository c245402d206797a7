#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "query/query_result.hpp"
#include "shell/ansi.hpp"
#include "shell/result_printer.hpp"

using graph::Edge;
using graph::Node;
using graph::PropertyValue;
using graph::query::QueryResult;
using graph::query::ResultValue;

namespace {

std::string print(const QueryResult& result, int64_t ns, const graph::TokenResolver& resolver = {}) {
    std::ostringstream out;
    graph::printResult(result, resolver, ns, out);
    return out.str();
}

// The single cell of a one-column table, as drawn between its bars.
std::string cellOf(const ResultValue& value, const graph::TokenResolver& resolver = {}) {
    QueryResult r;
    r.columns = {"c"};
    r.rows.push_back({{"c", value}});
    const std::string text = print(r, 0, resolver);
    const std::string bar = "\xE2\x94\x82";
    const size_t row = text.find(bar + " ", text.find("\xE2\x94\x9C"));
    const size_t end = text.find(bar, row + bar.size());
    std::string cell = text.substr(row + bar.size() + 1, end - row - bar.size() - 1);
    return cell.substr(0, cell.find_last_not_of(' ') + 1);
}

class ResultPrinter : public ::testing::Test {
protected:
    void SetUp() override {
        if (graph::ansi::colorEnabled()) GTEST_SKIP() << "standard output is a terminal, so tables carry colour";
    }
};

}  // namespace

TEST_F(ResultPrinter, DrawsABoxTableWithAMissingCellAndARowCountFooter) {
    QueryResult r;
    r.columns = {"n", "name"};
    r.rows.push_back({{"n", PropertyValue(1)}, {"name", PropertyValue("Ann")}});
    r.rows.push_back({{"n", PropertyValue()}});
    EXPECT_EQ(print(r, 420'000),
              "┌──────┬──────┐\n"
              "│ n    │ name │\n"
              "├──────┼──────┤\n"
              "│ 1    │ Ann  │\n"
              "│ null │ null │\n"
              "└──────┴──────┘\n"
              "(2 rows, 0.42ms)\n");

    r.rows.pop_back();
    EXPECT_NE(print(r, 420'000).find("\n(1 row, 0.42ms)\n"), std::string::npos);
}

TEST_F(ResultPrinter, AResultWithoutRowsPrintsOnlyTheFooter) {
    QueryResult r;
    r.columns = {"x"};
    EXPECT_EQ(print(r, 1'000'000'000), "(0 rows, 1.00s)\n");
}

TEST_F(ResultPrinter, LongTextsAreCutTo27BytesAndAnEllipsis) {
    QueryResult r;
    const std::string longName(40, 'h');
    r.columns = {longName};
    r.rows.push_back({{longName, PropertyValue(std::string(31, 'v'))}});
    r.rows.push_back({{longName, PropertyValue(std::string(30, 'w'))}});
    const std::string text = print(r, 0);
    std::string dashes;
    for (int i = 0; i < 32; ++i) dashes += "─";
    EXPECT_EQ(text,
              "┌" + dashes + "┐\n"
              "│ " + std::string(27, 'h') + "... │\n"
              "├" + dashes + "┤\n"
              "│ " + std::string(27, 'v') + "... │\n"
              "│ " + std::string(30, 'w') + " │\n"
              "└" + dashes + "┘\n"
              "(2 rows, 0.00ms)\n");
}

TEST_F(ResultPrinter, CellsShowValuesNodesAndEdgesWithoutIds) {
    const graph::TokenResolver names = [](int64_t id) { return id == 5 ? std::string("Person") : std::string("KNOWS"); };
    Node person(12, 5);
    person.addProperty("name", PropertyValue("Ann"));
    person.addProperty("age", PropertyValue(30));
    Node unnamed(3, 7);
    Edge knows(9, 1, 2, 4);
    knows.addProperty("since", PropertyValue(2020));
    const graph::TokenResolver none;
    struct Case {
        const char* name;
        ResultValue value;
        const graph::TokenResolver* resolver;
        std::string text;
    };
    std::vector<Case> cases;
    cases.push_back({"node with label and sorted properties", person, &names, "(:Person {age: 30, name: Ann})"});
    cases.push_back({"node without a resolver", unnamed, &none, "(:?7)"});
    cases.push_back({"bare node", Node(), &none, "()"});
    cases.push_back({"edge with type and properties", knows, &names, "[:KNOWS {since: 2020}]"});
    cases.push_back({"edge without type", Edge(), &none, "[]"});
    cases.push_back({"present null", PropertyValue(), &none, "null"});
    cases.push_back({"boolean", PropertyValue(true), &none, "true"});
    cases.push_back({"double", PropertyValue(2.5), &none, "2.5"});
    cases.push_back({"list", PropertyValue(PropertyValue::List{PropertyValue(1), PropertyValue("a")}), &none, "[1, a]"});
    // Cells are cut at 30 bytes: a node without properties keeps this short.
    const PropertyValue personRef(graph::EntityReference(std::make_shared<const Node>(Node(4, 5))));
    const PropertyValue knowsRef(graph::EntityReference(std::make_shared<const Edge>(knows)));
    cases.push_back({"nodes in a list", PropertyValue(PropertyValue::List{personRef, PropertyValue(1)}), &names,
                     "[(:Person), 1]"});
    cases.push_back({"edge in a map", PropertyValue(PropertyValue::Map{{"k", knowsRef}}), &names,
                     "{k: [:KNOWS {since: 2020}]}"});
    for (const auto& c : cases) EXPECT_EQ(cellOf(c.value, *c.resolver), c.text) << c.name;
}

TEST(ResultPrinterText, FormatsDurationsAndProperties) {
    struct Case {
        int64_t ns;
        const char* text;
    };
    const Case cases[] = {
        {0, "0.00ms"},           {420'000, "0.42ms"},        {1'234'567, "1.23ms"},
        {999'999'999, "1000.00ms"}, {1'000'000'000, "1.00s"}, {1'500'000'000, "1.50s"},
    };
    for (const auto& c : cases) EXPECT_EQ(graph::formatDuration(c.ns), c.text) << c.ns;

    EXPECT_EQ(ResultValue::formatProps({}), "");
    EXPECT_EQ(ResultValue::formatProps({{"b", PropertyValue(1)}, {"B", PropertyValue(2)}, {"a", PropertyValue("x")}}),
              "{B: 2, a: x, b: 1}");
    EXPECT_EQ(ResultValue::resolveToken(7, {}), "?7");
    EXPECT_EQ(ResultValue::resolveToken(7, [](int64_t) { return std::string("L"); }), "L");
}
