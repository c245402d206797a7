/*
 * Checks the text that printResult draws for query results: the box, the cutting and padding of
 * cells, the footer with row count and duration, and the way nodes, edges and nested values are
 * written. The print helper collects a whole table in a string, and cellOf takes one cell out of
 * such a table so that values can be compared alone. Tests that draw tables use the ResultPrinter
 * fixture, which skips them when colour is on. Formatting helpers that draw no table are tested
 * without it.
 */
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
    // The search starts at the rule below the header, so the bar found belongs to the data row and
    // not to the header.
    const size_t row = text.find(bar + " ", text.find("\xE2\x94\x9C"));
    const size_t end = text.find(bar, row + bar.size());
    // Skips the bar, which is several bytes long, and the one blank of padding behind it.
    std::string cell = text.substr(row + bar.size() + 1, end - row - bar.size() - 1);
    // Drops the padding on the right, along with any blanks that end the value itself. A cell of
    // blanks only becomes empty, because npos + 1 wraps to 0.
    return cell.substr(0, cell.find_last_not_of(' ') + 1);
}

class ResultPrinter : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running. The expected tables contain no
        // escape sequences and could not match coloured output, even though print writes to a
        // string stream.
        if (graph::ansi::colorEnabled()) GTEST_SKIP() << "standard output is a terminal, so tables carry colour";
    }
};

}  // namespace

TEST_F(ResultPrinter, DrawsABoxTableWithAMissingCellAndARowCountFooter) {
    QueryResult r;
    r.columns = {"n", "name"};
    r.rows.push_back({{"n", PropertyValue(1)}, {"name", PropertyValue("Ann")}});
    // The second row has no "name" entry at all, while its "n" is a present null; both are shown
    // as null. The duration of 420'000 ns is 0.42 ms.
    r.rows.push_back({{"n", PropertyValue()}});
    EXPECT_EQ(print(r, 420'000),
              "┌──────┬──────┐\n"
              "│ n    │ name │\n"
              "├──────┼──────┤\n"
              "│ 1    │ Ann  │\n"
              "│ null │ null │\n"
              "└──────┴──────┘\n"
              "(2 rows, 0.42ms)\n");

    // With one row left the footer changes to the singular "row".
    r.rows.pop_back();
    EXPECT_NE(print(r, 420'000).find("\n(1 row, 0.42ms)\n"), std::string::npos);
}

TEST_F(ResultPrinter, AResultWithoutRowsPrintsOnlyTheFooter) {
    QueryResult r;
    r.columns = {"x"};
    // A column is defined, but without rows neither header nor frame is drawn. At exactly
    // 1'000'000'000 ns the footer switches from milliseconds to seconds.
    EXPECT_EQ(print(r, 1'000'000'000), "(0 rows, 1.00s)\n");
}

TEST_F(ResultPrinter, LongTextsAreCutTo27BytesAndAnEllipsis) {
    QueryResult r;
    const std::string longName(40, 'h');
    // The limit applies to headers as well as cells. The 40-letter header and the 31-letter value
    // are cut to 27 letters plus "...", while the value of exactly 30 stays whole.
    r.columns = {longName};
    r.rows.push_back({{longName, PropertyValue(std::string(31, 'v'))}});
    r.rows.push_back({{longName, PropertyValue(std::string(30, 'w'))}});
    const std::string text = print(r, 0);
    std::string dashes;
    // 30 columns of text plus a blank on each side make 32. The dash is a multi-byte character, so
    // the string is built by appending and not from a count and a char.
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

// Widths count terminal columns: two-byte letters take one, CJK takes two,
// a combining accent none.
TEST_F(ResultPrinter, MultiByteTextLinesUpByTerminalColumns) {
    QueryResult r;
    r.columns = {"name", "ü"};
    // "日本語" is the widest entry with 6 columns and sets the column width. The last name has six
    // code points but takes 5 columns, so it gets one blank of fill besides the usual padding.
    for (const char* name : {"Zoë", "Ελένη", "日本語", "Rene\u0301e"}) {
        r.rows.push_back({{"name", PropertyValue(name)}, {"ü", PropertyValue(1)}});
    }
    EXPECT_EQ(print(r, 0),
              "┌────────┬───┐\n"
              "│ name   │ ü │\n"
              "├────────┼───┤\n"
              "│ Zoë    │ 1 │\n"
              "│ Ελένη  │ 1 │\n"
              "│ 日本語 │ 1 │\n"
              "│ Rene\u0301e  │ 1 │\n"
              "└────────┴───┘\n"
              "(4 rows, 0.00ms)\n");
}

// Texts wider than 30 columns are cut to at most 27 and "...", never inside
// a character, so what is printed stays valid UTF-8.
TEST_F(ResultPrinter, LongMultiByteTextsAreCutBetweenCharacters) {
    auto times = [](const std::string& piece, int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += piece;
        return text;
    };
    // Whether to cut is decided at 30 columns, and where to cut at 27. Sixteen ideographs take 32
    // columns; thirteen fill 26 and a fourteenth would reach 28. With a leading "x" the thirteen
    // end exactly at 27. In the last case the accented letter fills column 27, and its accent
    // takes no column, so it stays with its letter.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {times("ü", 30), times("ü", 30)},                 // 60 bytes, 30 columns: whole
        {times("ü", 31), times("ü", 27) + "..."},
        {times("日", 15), times("日", 15)},               // 30 columns
        {times("日", 16), times("日", 13) + "..."},       // the 14th would straddle column 27
        {"x" + times("日", 16), "x" + times("日", 13) + "..."},
        {times("a", 26) + "e\u0301" + times("b", 5), times("a", 26) + "e\u0301..."},  // the accent stays
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(cellOf(PropertyValue(text)), shown) << text;

    QueryResult r;
    // The same cut between characters has to hold for a header: 31 two-byte letters become 27 and
    // "...".
    r.columns = {times("Ω", 31)};
    r.rows.push_back({{r.columns[0], PropertyValue(1)}});
    EXPECT_NE(print(r, 0).find("│ " + times("Ω", 27) + "... │\n"), std::string::npos);
}

TEST_F(ResultPrinter, CellsShowValuesNodesAndEdgesWithoutIds) {
    // Maps 5 to Person and every other id to KNOWS.
    const graph::TokenResolver names = [](int64_t id) { return id == 5 ? std::string("Person") : std::string("KNOWS"); };
    Node person(12, 5);
    person.addProperty("name", PropertyValue("Ann"));
    person.addProperty("age", PropertyValue(30));
    Node unnamed(3, 7);
    Edge knows(9, 1, 2, 4);
    knows.addProperty("since", PropertyValue(2020));
    // An empty resolver, for which a label id is shown as "?" and its number.
    const graph::TokenResolver none;
    struct Case {
        const char* name;
        ResultValue value;
        // Points at the local resolvers above, which outlive the table.
        const graph::TokenResolver* resolver;
        std::string text;
    };
    std::vector<Case> cases;
    // The properties were added as name, then age, and come out sorted by key. The text is exactly
    // 30 columns long, so it is just short enough to stay uncut.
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
    // make_shared copies the edge, so the reference owns a copy of its own and not the local
    // variable.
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
    // The unit is chosen before rounding: 999'999'999 ns is still below a second, so it is shown
    // as 1000.00ms and not as 1.00s.
    const Case cases[] = {
        {0, "0.00ms"},           {420'000, "0.42ms"},        {1'234'567, "1.23ms"},
        {999'999'999, "1000.00ms"}, {1'000'000'000, "1.00s"}, {1'500'000'000, "1.50s"},
    };
    for (const auto& c : cases) EXPECT_EQ(graph::formatDuration(c.ns), c.text) << c.ns;

    EXPECT_EQ(ResultValue::formatProps({}), "");
    // Keys are ordered by byte value, so the capital "B" comes before "a".
    EXPECT_EQ(ResultValue::formatProps({{"b", PropertyValue(1)}, {"B", PropertyValue(2)}, {"a", PropertyValue("x")}}),
              "{B: 2, a: x, b: 1}");
    EXPECT_EQ(ResultValue::resolveToken(7, {}), "?7");
    EXPECT_EQ(ResultValue::resolveToken(7, [](int64_t) { return std::string("L"); }), "L");
}
