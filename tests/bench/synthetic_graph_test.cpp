// Pins the benchmark graph: the generator must give the figures the
// reference runs were made with, or benchmark results stop being comparable.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>

#include "synthetic_graph.hpp"

namespace {

using qav::bench::SyntheticGraph;

// The graph is built on the first call and then shared, so both reference tests read one instance
// instead of each paying for its construction.
const SyntheticGraph& referenceGraph() {
    static const SyntheticGraph graph(100000, 500000);
    return graph;
}

TEST(SyntheticGraph, KeyStreamSumsMatchTheReferenceRuns) {
    struct Expected {
        int64_t nameAges, idAges, oneHop, twoHopDistinct;
    };
    // Row r belongs to repetition r, so kRepetitions may not exceed the number of rows; raising it
    // needs new rows first.
    const Expected expected[] = {
        {490791, 490781, 5057, 4925},
        {489710, 491493, 4921, 5138},
        {485300, 492188, 5001, 5176},
    };
    const SyntheticGraph& g = referenceGraph();
    for (int r = 0; r < qav::bench::kRepetitions; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(g.ageSum(g.nameKeys(r)), expected[r].nameAges);
        EXPECT_EQ(g.ageSum(g.idKeys(r)), expected[r].idAges);
        EXPECT_EQ(g.oneHopSum(g.oneHopKeys(r)), expected[r].oneHop);
        EXPECT_EQ(g.twoHopDistinctSum(g.twoHopKeys(r)), expected[r].twoHopDistinct);
    }
}

TEST(SyntheticGraph, AverageAgeByDecadeMatchesTheReferenceRuns) {
    const std::map<int64_t, double> expected = {
        {1, 18.497517},
        {7, 74.499624},
        {8, 80.0},
    };
    const std::map<int64_t, double> got = referenceGraph().averageAgeByDecade();
    // Eight integer keys with 1 as the smallest and 8 as the largest leave no room for a gap, so
    // every decade is present though only three averages are pinned.
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got.begin()->first, 1);
    EXPECT_EQ(got.rbegin()->first, 8);
    // The tolerance is half a unit in the sixth decimal place, the precision of the expected
    // figures.
    for (const auto& [decade, average] : expected) EXPECT_NEAR(got.at(decade), average, 5e-7) << decade;
}

TEST(SyntheticGraph, ValuesStayInTheirRanges) {
    const SyntheticGraph g(1000, 5000);
    std::set<int64_t> ages;
    for (int64_t id = 1; id <= g.persons(); ++id) ages.insert(g.age(id));
    // The set is sorted, so its ends are the minimum and maximum: both limits must be reached, not
    // merely respected.
    EXPECT_EQ(*ages.begin(), 18);
    EXPECT_EQ(*ages.rbegin(), 80);
    for (const auto& e : g.edges()) {
        EXPECT_NE(e.source, e.target);
        EXPECT_GE(e.source, 1);
        EXPECT_LE(e.target, g.persons());
        EXPECT_GE(e.target, 1);
        EXPECT_LE(e.source, g.persons());
    }
    // Ids for argument 2 lie in the third block of 1000 above persons(), clear of the graph's own
    // ids, which run from 1 to persons().
    for (const auto& [id, age] : g.writes(2)) {
        EXPECT_GT(id, g.persons() + 2000);
        EXPECT_LE(id, g.persons() + 3000);
        EXPECT_GE(age, 18);
        EXPECT_LE(age, 80);
    }
}

}  // namespace
