/*
 * Checks a result row as an ordered map from column name to cell: adding, finding, indexing,
 * copying and moving. Each test repeats its steps on rows of several sizes, because a row of one
 * cell is held differently from a longer one and callers must see no difference. The two helpers
 * read a row back, as its names in iteration order or as one integer cell, for comparison with
 * what was put in.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "query/query_result.hpp"

namespace {

using graph::PropertyValue;
using graph::query::ResultRow;
using graph::query::ResultValue;

std::vector<std::string> namesOf(const ResultRow& row) {
    std::vector<std::string> names;
    for (const auto& [name, cell] : row) names.push_back(name);
    return names;
}

// A missing name makes at() throw, so a lost cell fails the test instead of reading as 0.
int64_t intOf(const ResultRow& row, const std::string& name) { return row.at(name).asValue().get<int64_t>(); }

// A row of one cell keeps it in itself and moves it out when a second comes;
// every form must find the same cells in the order they were added.
TEST(ResultRow, CellsAreFoundByNameInTheOrderAddedWhateverTheirNumber) {
    struct Case {
        std::vector<std::string> names;
        bool reserveFirst;
    };
    // The names are deliberately not in alphabetical order: a row that sorted "b", "a" or "z", "m"
    // would fail the comparison of names.
    const std::vector<Case> cases = {
        {{}, false}, {{"n"}, false}, {{"n"}, true}, {{"b", "a"}, false}, {{"b", "a"}, true},
        {{"z", "a long column name past any short string", "m"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names.size());
        ResultRow row;
        if (c.reserveFirst) row.reserve(c.names.size());
        for (size_t i = 0; i < c.names.size(); ++i) {
            // Each cell holds its own position, so in {"b", "a"} b must read 0 and a must read 1;
            // cells swapped between names would show.
            EXPECT_TRUE(row.emplace(c.names[i], ResultValue(PropertyValue(static_cast<int64_t>(i)))).second);
        }
        EXPECT_EQ(namesOf(row), c.names);
        EXPECT_EQ(row.size(), c.names.size());
        EXPECT_EQ(row.empty(), c.names.empty());
        for (size_t i = 0; i < c.names.size(); ++i) {
            EXPECT_EQ(intOf(row, c.names[i]), static_cast<int64_t>(i));
            EXPECT_EQ(row.count(c.names[i]), 1u);
        }
        EXPECT_EQ(row.find("missing"), row.end());
        EXPECT_THROW(row.at("missing"), std::out_of_range);
    }
}

TEST(ResultRow, AnExistingNameKeepsItsCellAndIndexingAddsNull) {
    // With 0, 1 or 2 cells there already, "x" becomes the first, second or third cell, which
    // covers the step from one cell to two.
    for (const size_t before : {size_t{0}, size_t{1}, size_t{2}}) {
        ResultRow row;
        for (size_t i = 0; i < before; ++i) row.emplace("c" + std::to_string(i), ResultValue(PropertyValue(int64_t{7})));
        const auto [at, added] = row.emplace("x", ResultValue(PropertyValue(int64_t{1})));
        EXPECT_TRUE(added);
        const auto again = row.emplace("x", ResultValue(PropertyValue(int64_t{2})));
        EXPECT_FALSE(again.second);
        EXPECT_EQ(intOf(row, "x"), 1);
        // The first row["y"] adds the cell and the next line finds that same one. The size proves
        // it: with before = 2 the row holds c0, c1, x and y, which is 4.
        EXPECT_TRUE(row["y"].isValue());
        EXPECT_TRUE(row["y"].asValue().isNull());
        EXPECT_EQ(row.size(), before + 2);
    }
}

// Copies are independent; a moved-from row is empty and usable again.
TEST(ResultRow, CopiesStandAloneAndAMovedFromRowIsEmpty) {
    for (const std::vector<std::string>& names : {std::vector<std::string>{"n"}, std::vector<std::string>{"a", "b"}}) {
        ResultRow row;
        for (const std::string& name : names) row.emplace(name, ResultValue(PropertyValue(std::string("v-") + name)));
        ResultRow copy = row;
        copy[names.front()] = ResultValue(PropertyValue(std::string("changed")));
        EXPECT_EQ(row.at(names.front()).asValue().get<std::string>(), "v-" + names.front());

        ResultRow moved = std::move(row);
        EXPECT_EQ(namesOf(moved), names);
        EXPECT_TRUE(row.empty());  // NOLINT(bugprone-use-after-move): the promise under test
        EXPECT_EQ(row.find(names.front()), row.end());
        row.emplace("again", ResultValue(PropertyValue(int64_t{3})));
        EXPECT_EQ(namesOf(row), std::vector<std::string>{"again"});

        ResultRow assigned;
        assigned = std::move(moved);
        EXPECT_EQ(namesOf(assigned), names);
        EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
    }
}

}  // namespace
