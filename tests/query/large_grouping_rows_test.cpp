/*
 * Builds a graph of 2100 numbered nodes with uneven fan-out and checks grouped counts, collected
 * lists and distinct counts against answers worked out in plain C++. SetUp and the expected values
 * both rest on targets, so the stored relationships and the checks come from one formula. Each
 * test sends its statements through runTwice, which compares two runs of the same text and hands
 * back the first result for the detailed checks. The queries only read the graph, so the second
 * run sees the same data.
 */
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine_fixture.hpp"

namespace graph::test {
namespace {

// More start nodes than two chunks of groups hold, degrees 0 to 4 with many
// ties: node i has i % 5 relationships, to targets(i).
constexpr int64_t kNodes = 2100;

// The remainder keeps each target within 1 to kNodes. The offsets for one start span at most 3 *
// 97 = 291, well below kNodes, so a start never names the same target twice. For i = 4 the list is
// 125, 222, 319, 416; for i = 5 it is empty.
std::vector<int64_t> targets(int64_t i) {
    std::vector<int64_t> out;
    for (int64_t t = 0; t < i % 5; ++t) out.push_back((i * 31 + t * 97) % kNodes + 1);
    return out;
}
// Must match the g: i % 7 that SetUp stores, because expected groups are computed from this and
// not read back.
int64_t groupOf(int64_t i) { return i % 7; }

class LargeGroupingRowsTest : public EngineTest {
protected:
    void SetUp() override {
        // The index covers the property by which the last statement finds both ends of the 4200
        // relationships.
        run("CREATE INDEX ON :P(i)");
        run("UNWIND range(1, $n) AS i CREATE (:P {i: i, g: i % 7})", {{"n", PropertyValue(kNodes)}});
        PropertyValue::List rows;
        for (int64_t i = 1; i <= kNodes; ++i) {
            for (int64_t j : targets(i))
                rows.emplace_back(PropertyValue::Map{{"s", PropertyValue(i)}, {"d", PropertyValue(j)}});
        }
        run("UNWIND $rows AS r MATCH (a:P {i: r.s}), (b:P {i: r.d}) CREATE (a)-[:R]->(b)",
            {{"rows", PropertyValue(rows)}});
    }

    // Runs the statement twice (the second run may reuse the first's
    // operator tree) and expects the same rows in the same order.
    query::QueryResult runTwice(const std::string& text) const {
        query::QueryResult first = run(text);
        const query::QueryResult second = run(text);
        EXPECT_EQ(second.rows.size(), first.rows.size()) << text;
        // A size mismatch is only recorded above, since a fatal assertion cannot be used in a
        // function that returns a value. The smaller size keeps r inside both results.
        for (size_t r = 0; r < std::min(first.rows.size(), second.rows.size()); ++r) {
            for (const std::string& name : first.columns) {
                const auto& a = first.rows[r].at(name);
                const auto& b = second.rows[r].at(name);
                // A value in one run and a node in the other lands in the else branch and fails
                // there, before any id is read.
                if (a.isValue() && b.isValue()) {
                    EXPECT_EQ(rowText({a.asValue()}), rowText({b.asValue()})) << text << " row " << r;
                } else {
                    EXPECT_EQ(a.isNode() && b.isNode() && a.asNode().getId() == b.asNode().getId(), true)
                        << text << " row " << r;
                }
            }
        }
        return first;
    }
};

TEST_F(LargeGroupingRowsTest, TopDegreesUnderOrderByAndLimit) {
    // With a second key the rows are fixed; without one, any ten of the
    // tied largest degrees, each once.
    struct Case {
        const char* text;
        bool ordered;
    };
    const Case cases[] = {
        {"MATCH (a:P)-[:R]->(b) RETURN a.i AS i, count(b) AS c ORDER BY c DESC, i LIMIT 10", true},
        {"MATCH (a:P)-[:R]->(b) RETURN a.i AS i, count(b) AS c ORDER BY c DESC LIMIT 10", false},
        {"MATCH (a:P)-[:R]->(b) RETURN a.i AS i, count(b.g) AS c ORDER BY c DESC, i SKIP 5 LIMIT 10", true},
    };
    for (const Case& c : cases) {
        const query::QueryResult result = runTwice(c.text);
        ASSERT_EQ(result.rows.size(), 10u) << c.text;
        const bool skips = std::string(c.text).find("SKIP") != std::string::npos;
        std::set<int64_t> seen;
        for (size_t r = 0; r < result.rows.size(); ++r) {
            const int64_t i = result.rows[r].at("i").asValue().get<int64_t>();
            // The largest degree is 4 and 420 nodes share it, so the limit cuts inside the tie
            // even after SKIP 5. count(b.g) agrees because every node has a g.
            EXPECT_EQ(result.rows[r].at("c").asValue().get<int64_t>(), 4) << c.text;
            EXPECT_EQ(i % 5, 4) << c.text;
            if (c.ordered) {
                // The tied nodes are 4, 9, 14 and so on, so row r holds 5r + 4. After SKIP 5, row
                // 0 is 5 * 5 + 4 = 29.
                EXPECT_EQ(i, 5 * static_cast<int64_t>(r + (skips ? 5 : 0)) + 4) << c.text;
            }
            seen.insert(i);
        }
        EXPECT_EQ(seen.size(), 10u) << c.text;
    }
}

TEST_F(LargeGroupingRowsTest, GroupsOfNodesCollectAndDistinctCounts) {
    // Grouped by the node itself: every start node once, bound as the node.
    const query::QueryResult byNode = runTwice("MATCH (a:P)-[:R]->(b) RETURN a, count(b) AS c, collect(b.i) AS l");
    // Nodes divisible by five have no outgoing relationship and are not matched: 2100 - 420 = 1680
    // groups.
    ASSERT_EQ(byNode.rows.size(), static_cast<size_t>(kNodes - kNodes / 5));
    std::set<int64_t> starts;
    for (const auto& row : byNode.rows) {
        ASSERT_TRUE(row.at("a").isNode());
        const int64_t i = row.at("a").asNode().getProperties().at("i").get<int64_t>();
        starts.insert(i);
        EXPECT_EQ(row.at("c").asValue().get<int64_t>(), i % 5) << i;
        std::vector<int64_t> listed;
        for (const PropertyValue& v : row.at("l").asValue().get<PropertyValue::List>()) listed.push_back(v.get<int64_t>());
        std::vector<int64_t> expected = targets(i);
        // The query sets no order inside the collected list, so only its contents are compared.
        std::sort(listed.begin(), listed.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listed, expected) << i;
    }
    EXPECT_EQ(starts.size(), byNode.rows.size());

    // Grouped by a value, with DISTINCT and plain counts side by side.
    std::map<int64_t, std::set<int64_t>> distinctGroups;
    std::map<int64_t, int64_t> counts;
    std::map<int64_t, std::set<int64_t>> distinctTargets;
    for (int64_t i = 1; i <= kNodes; ++i) {
        for (int64_t j : targets(i)) {
            distinctGroups[groupOf(i)].insert(groupOf(j));
            // i is unique per node, so distinct j values count the same as DISTINCT b.
            distinctTargets[groupOf(i)].insert(j);
            ++counts[groupOf(i)];
        }
    }
    const query::QueryResult byValue = runTwice(
        "MATCH (a:P)-[:R]->(b) RETURN a.g AS g, count(DISTINCT b.g) AS d, count(DISTINCT b) AS t, count(*) AS n "
        "ORDER BY g");
    ASSERT_EQ(byValue.rows.size(), counts.size());
    for (const auto& row : byValue.rows) {
        const int64_t g = row.at("g").asValue().get<int64_t>();
        EXPECT_EQ(row.at("d").asValue().get<int64_t>(), static_cast<int64_t>(distinctGroups[g].size())) << g;
        EXPECT_EQ(row.at("t").asValue().get<int64_t>(), static_cast<int64_t>(distinctTargets[g].size())) << g;
        EXPECT_EQ(row.at("n").asValue().get<int64_t>(), counts[g]) << g;
    }

    // One group per relationship's far node and start group: many groups,
    // each a pair of values.
    const query::QueryResult pairs =
        runTwice("MATCH (a:P)-[:R]->(b) RETURN b.i AS j, a.g AS g, count(*) AS n ORDER BY n DESC, j, g LIMIT 3");
    std::map<std::pair<int64_t, int64_t>, int64_t> pairCounts;
    for (int64_t i = 1; i <= kNodes; ++i)
        for (int64_t j : targets(i)) ++pairCounts[{j, groupOf(i)}];
    std::vector<std::pair<int64_t, std::pair<int64_t, int64_t>>> ranked;
    // Negating n lets one ascending sort match the ORDER BY: larger counts first, then smaller j,
    // then smaller g. A count of 2 is stored as -2 and sorts before -1.
    for (const auto& [key, n] : pairCounts) ranked.push_back({-n, key});
    std::sort(ranked.begin(), ranked.end());
    ASSERT_EQ(pairs.rows.size(), 3u);
    for (size_t r = 0; r < 3; ++r) {
        EXPECT_EQ(pairs.rows[r].at("n").asValue().get<int64_t>(), -ranked[r].first);
        EXPECT_EQ(pairs.rows[r].at("j").asValue().get<int64_t>(), ranked[r].second.first);
        EXPECT_EQ(pairs.rows[r].at("g").asValue().get<int64_t>(), ranked[r].second.second);
    }
}

}  // namespace
}  // namespace graph::test
