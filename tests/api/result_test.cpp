/*
 * Checks the public result type on its own, with hand-built engine results wrapped directly and no
 * database behind them. The tests cover the order of the columns, the forward cursor, and the
 * lookup of cells by name and by position. Cells are compared through their text form, in which i
 * marks an integer, d a double and quotes a string. A cell can be read only after next() has made
 * a row current; before that, past the end and for unknown columns the answer is null.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/api_impl.hpp"
#include "api/value_text.hpp"
#include "core/node.hpp"
#include "query/query_result.hpp"

namespace {

using graph::PropertyValue;
using graph::query::QueryResult;
using graph::query::ResultValue;
using qav::test::text;

// Passes no object as the second argument and a fixed duration of 1.5, which the column test reads
// back.
qav::Result makeResult(QueryResult result) {
    return qav::Result(std::make_unique<qav::ResultImpl>(std::move(result), nullptr, 1.5));
}

std::vector<std::string> columnsOf(const qav::Result& result) {
    std::vector<std::string> names;
    for (int i = 0; i < result.getColumnCount(); ++i) names.push_back(result.getColumnName(i));
    return names;
}

TEST(ResultColumns, EngineOrderOrSortedKeysOfTheFirstRow) {
    QueryResult ordered;
    // The row's own keys would sort as a, b. The opposite order here shows that the engine's
    // column list decides when there is one.
    ordered.columns = {"b", "a"};
    ordered.rows = {{{"a", ResultValue(PropertyValue(int64_t{1}))}, {"b", ResultValue(PropertyValue(int64_t{2}))}}};
    EXPECT_EQ(columnsOf(makeResult(ordered)), (std::vector<std::string>{"b", "a"}));

    QueryResult unnamed;
    // With no column list the names come from the keys of the first row, in sorted order.
    unnamed.rows = {{{"zeta", ResultValue()}, {"Alpha", ResultValue()}, {"mid", ResultValue()}}};
    const auto result = makeResult(unnamed);
    EXPECT_EQ(columnsOf(result), (std::vector<std::string>{"Alpha", "mid", "zeta"}));
    // Positions just below and just above the valid range 0 to 2 give an empty name, not an
    // exception.
    EXPECT_EQ(result.getColumnName(-1), "");
    EXPECT_EQ(result.getColumnName(3), "");
    EXPECT_EQ(result.getDuration(), 1.5);
    EXPECT_TRUE(columnsOf(makeResult(QueryResult{})).empty());
}

TEST(ResultCursor, RowsAreReadOnlyWhileOneIsCurrent) {
    QueryResult two;
    two.columns = {"x"};
    two.rows = {{{"x", ResultValue(PropertyValue(int64_t{1}))}}, {{"x", ResultValue(PropertyValue(int64_t{2}))}}};
    const auto result = makeResult(two);
    EXPECT_EQ(text(result.get("x")), "null");  // before the first next
    EXPECT_EQ(text(result.get(0)), "null");
    std::vector<std::string> seen;
    // Three steps over two rows: the last next() runs past the end, after which both ways of
    // reading give null and not the last row again.
    for (int step = 0; step < 3; ++step) {
        EXPECT_EQ(result.hasNext(), step < 2);
        result.next();
        seen.push_back(text(result.get("x")) + "/" + text(result.get(0)));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"i1/i1", "i2/i2", "null/null"}));
    EXPECT_FALSE(result.hasNext());
}

TEST(ResultCursor, EmptyAndMovedFromResultsAreNotInitialized) {
    qav::Result source = makeResult(QueryResult{});
    // A result with no rows still counts as a success until it is moved from, unlike the
    // uninitialised ones below.
    EXPECT_TRUE(source.isSuccess());
    EXPECT_FALSE(source.hasNext());
    qav::Result target = std::move(source);
    EXPECT_TRUE(target.isSuccess());
    // The null pointer stands for a default-constructed result, so the moved-from and the
    // never-filled result go through the same checks.
    for (const qav::Result* r : {static_cast<const qav::Result*>(&source), static_cast<const qav::Result*>(nullptr)}) {
        const qav::Result empty;
        const qav::Result& result = r ? *r : empty;
        EXPECT_FALSE(result.isSuccess());
        EXPECT_EQ(result.getError(), "Result not initialized");
        EXPECT_EQ(result.getColumnCount(), 0);
        EXPECT_EQ(result.getDuration(), 0.0);
        EXPECT_FALSE(result.hasNext());
        // Calling next() without a row is allowed and leaves the reads at null.
        result.next();
        EXPECT_EQ(text(result.get("x")), "null");
    }
    const qav::Result failed(qav::ResultImpl::failure("boom"));
    EXPECT_FALSE(failed.isSuccess());
    EXPECT_EQ(failed.getError(), "boom");
    EXPECT_EQ(failed.getColumnCount(), 0);
    EXPECT_FALSE(failed.hasNext());
}

TEST(ResultGet, DottedNamesMatchOneWayEach) {
    QueryResult result;
    result.columns = {"n.name", "m.age", "age2"};
    result.rows = {{{"n.name", ResultValue(PropertyValue("ann"))},
                    {"m.age", ResultValue(PropertyValue(int64_t{41}))},
                    {"age2", ResultValue(PropertyValue(int64_t{7}))}}};
    // The row has three columns, so the lookup is by column name alone and no cell's properties
    // are searched.
    const auto r = makeResult(result);
    r.next();
    struct Case {
        std::string name;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"n.name", "'ann'"},  // exact
        {"name", "'ann'"},    // a short name finds the dotted key
        {"m.age", "i41"},
        {"n.age", "null"},  // a dotted key never answers another dotted name
        {"x.age2", "i7"},   // a dotted name finds the plain key
        {"ame", "null"},    // a suffix must follow the dot
        {"", "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(r.get(c.name)), c.value) << c.name;
    // Position 2 is the last column, so 3 and -1 lie outside the range and read as null.
    EXPECT_EQ(text(r.get(2)), "i7");
    EXPECT_EQ(text(r.get(3)), "null");
    EXPECT_EQ(text(r.get(-1)), "null");
}

TEST(ResultGet, OneEntityColumnAnswersItsPropertiesAndMissingCellsAreNull) {
    graph::Node node(5, 0);
    node.setProperties({{"age", PropertyValue(int64_t{30})}, {"tags", PropertyValue::List{1.0, "t"}}});
    QueryResult result;
    result.columns = {"n"};
    // The second row is an empty map although the column list names n, which gives the missing
    // cell read further down.
    result.rows = {{{"n", ResultValue(node)}}, {}};
    const auto r = makeResult(result);
    r.next();
    const std::string whole = "node(5 label= {age:i30,tags:[d1,'t']})";
    struct Case {
        std::string name;
        std::string value;
    };
    // With a single node column, the empty name and the column name give the whole node, and other
    // plain names are looked up among its properties. The dotted n.age finds nothing here.
    const std::vector<Case> cases = {
        {"", whole}, {"n", whole}, {"age", "i30"}, {"tags", "[d1,'t']"}, {"n.age", "null"}, {"nope", "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(r.get(c.name)), c.value) << c.name;
    EXPECT_EQ(text(r.get(0)), whole);
    // Each get is a fresh copy.
    EXPECT_NE(std::get<std::shared_ptr<qav::Node>>(r.get("n")), std::get<std::shared_ptr<qav::Node>>(r.get("n")));

    r.next();  // a row without the column
    EXPECT_EQ(text(r.get("n")), "null");
    EXPECT_EQ(text(r.get("age")), "null");
    EXPECT_EQ(text(qav::detail::getTypedResultValue(r, 0)), "null");
}

TEST(ResultGet, TypedValuesReadExactlyTheIndexedColumn) {
    QueryResult result;
    // The column is called name while the row's key is n.name. Reading by position through get()
    // still finds the cell by its dotted key, but the typed read needs the exact key and gives
    // null.
    result.columns = {"name", "l"};
    result.rows = {{{"n.name", ResultValue(PropertyValue("dotted"))},
                    {"l", ResultValue(PropertyValue(PropertyValue::List{int64_t{1}, PropertyValue::Map{{"k", 0.5}}}))}}};
    const auto r = makeResult(result);
    EXPECT_EQ(text(qav::detail::getTypedResultValue(r, 1)), "null");  // no row yet
    r.next();
    EXPECT_EQ(text(qav::detail::getTypedResultValue(r, 0)), "null");  // no dotted matching
    EXPECT_EQ(text(r.get(0)), "'dotted'");
    EXPECT_EQ(text(qav::detail::getTypedResultValue(r, 1)), "[i1,{k:d0.5}]");
    EXPECT_EQ(text(qav::detail::getTypedResultValue(r, 2)), "null");
    EXPECT_EQ(text(qav::detail::getTypedResultValue(r, -1)), "null");
}

}  // namespace
