#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "query/execution/operators/query_ordering.hpp"

namespace graph::test {
namespace {

constexpr int64_t kRows = 6000;

// Rows of a statement as texts, each cell "TYPE:text|" in column order.
std::vector<std::string> rowTexts(const query::QueryResult& result) {
    std::vector<std::string> texts;
    for (const auto& row : result.rows) {
        std::string text;
        for (const std::string& name : result.columns) {
            const auto& cell = row.at(name);
            text += cell.isValue() ? rowText({cell.asValue()}) : cell.isNode() ? "node:" + std::to_string(cell.asNode().getId()) + "|" : "other|";
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

// Ordering keys of every kind with many ties: nulls (no value), integers
// and doubles that tie on their value (2 and 2.0), NaN, strings, booleans,
// lists; w breaks some ties, i is the node's place in creation order.
class SortLimitRowsTest : public EngineTest {
protected:
    void SetUp() override {
        run("UNWIND range(0, $n - 1) AS i "
            "CREATE (:T {i: i, w: i % 4, v: CASE i % 8 "
            "WHEN 0 THEN null WHEN 1 THEN i % 5 WHEN 2 THEN toFloat(i % 5) WHEN 3 THEN $nan "
            "WHEN 4 THEN toString(i % 3) WHEN 5 THEN i % 2 = 0 WHEN 6 THEN [i % 2] ELSE (i % 5) + 0.5 END})",
            {{"n", PropertyValue(kRows)}, {"nan", PropertyValue(std::nan(""))}});
        run("MATCH (n:T) WHERE n.i % 11 = 0 DELETE n");
    }
};

// Each statement with SKIP/LIMIT gives exactly the rows the same statement
// without them gives from SKIP on, LIMIT of them.
TEST_F(SortLimitRowsTest, FirstRowsOfTheFullOrder) {
    const char* const statements[] = {
        "MATCH (n:T) RETURN n.i AS i, n.v AS v ORDER BY v",
        "MATCH (n:T) RETURN n.i AS i, n.v AS v ORDER BY v DESC",
        "MATCH (n:T) RETURN n.i AS i, n.v AS v, n.w AS w ORDER BY v DESC, w",
        "MATCH (n:T) RETURN n.i AS i, n.w AS w ORDER BY n.w DESC, n.v",
        "MATCH (n:T) RETURN n.i AS i ORDER BY n.w * $f, n.i % 7 DESC",
        "MATCH (n:T) RETURN n ORDER BY n.v",
        "MATCH (n:T) WITH n.v AS v, n.i AS i ORDER BY v DESC SKIP 2 LIMIT 900 RETURN i, v ORDER BY i",
        "MATCH (n:T) RETURN DISTINCT n.w AS w, n.i % 3 AS r ORDER BY w DESC",
        "MATCH (n:T) RETURN n.v AS v, count(*) AS c ORDER BY c DESC",
        "MATCH (n:T) RETURN n.w AS w, collect(n.i)[0] AS first ORDER BY w",
        "MATCH (n:T) WHERE n.w = 9 RETURN n.i AS i ORDER BY n.v",
    };
    struct Window {
        std::optional<int64_t> skip;
        std::optional<int64_t> limit;
    };
    const Window windows[] = {{std::nullopt, 0}, {std::nullopt, 1},   {std::nullopt, 13}, {3, 5},
                              {0, 40},           {4090, 20},          {std::nullopt, 5000}, {7, std::nullopt},
                              {kRows, 3},        {std::nullopt, kRows * 2}};
    const Params params = {{"f", PropertyValue(-1)}};
    for (const char* statement : statements) {
        const std::vector<std::string> all = rowTexts(run(statement, params));
        for (const Window& window : windows) {
            std::string text = statement;
            if (window.skip) text += " SKIP " + std::to_string(*window.skip);
            if (window.limit) text += " LIMIT " + std::to_string(*window.limit);
            const size_t from = std::min<size_t>(all.size(), static_cast<size_t>(window.skip.value_or(0)));
            const size_t to = window.limit ? std::min(all.size(), from + static_cast<size_t>(*window.limit)) : all.size();
            const std::vector<std::string> expected(all.begin() + static_cast<std::ptrdiff_t>(from),
                                                    all.begin() + static_cast<std::ptrdiff_t>(to));
            EXPECT_EQ(rowTexts(run(text, params)), expected) << text;
        }
    }
}

// Rows equal on every key keep the order they came in (the scan's, by node
// id; the :U nodes reuse the ids of deleted ones), with a limit or without, across the batches of the input and past
// the size from which a pool sorts in parallel.
TEST_F(SortLimitRowsTest, TiesKeepTheInputOrder) {
    run("UNWIND range(1, 9000) AS i CREATE (:U {i: i, k: i % 3})");
    for (const char* statement : {"MATCH (n:T) RETURN id(n) AS i, n.v AS v ORDER BY v",
                                  "MATCH (n:T) RETURN id(n) AS i, n.v AS v ORDER BY v DESC LIMIT 100",
                                  "MATCH (n:T) RETURN id(n) AS i, n.v AS v ORDER BY v SKIP 2000 LIMIT 1000",
                                  "MATCH (n:U) RETURN id(n) AS i, n.k AS v ORDER BY v DESC",
                                  "MATCH (n:U) RETURN id(n) AS i, n.k AS v ORDER BY v LIMIT 30"}) {
        const query::QueryResult result = run(statement);
        const std::vector<PropertyValue> keys = column(result, "v");
        const std::vector<PropertyValue> places = column(result, "i");
        ASSERT_FALSE(keys.empty()) << statement;
        size_t ties = 0;
        for (size_t r = 1; r < keys.size(); ++r) {
            // Equal under the query ordering: 2 and 2.0 tie, so do two NaNs.
            const bool tie = query::execution::operators::compareForOrderBy(keys[r - 1], keys[r]) == 0;
            if (!tie) continue;
            ++ties;
            EXPECT_LT(places[r - 1].get<int64_t>(), places[r].get<int64_t>()) << statement << " row " << r;
        }
        EXPECT_GT(ties, 0u) << statement;
    }
}

}  // namespace
}  // namespace graph::test
