/*
 * Checks how the index selection rule picks an access path for a node scan by comparing estimated
 * costs, and when it attaches a composite index description. The tests create indexes, build a
 * scan with chosen equality and range keys, and hand it to the rule together with made-up
 * statistics. The rule writes its choice into the scan itself, so the results are read from the
 * scan's fields afterwards.
 */
#include <gtest/gtest.h>

#include "index/index_manager_fixture.hpp"
#include "query/logical/match_operators.hpp"
#include "query/optimizer/rules/enhanced_index_selection_rule.hpp"
#include "query/optimizer/statistics.hpp"

namespace graph::test {
namespace {

using query::logical::LogicalNodeScan;
using query::optimizer::LabelStatistics;
using query::optimizer::PropertyStatistics;
using query::optimizer::Statistics;
using query::optimizer::rules::EnhancedIndexSelectionRule;

class IndexSelectionTest : public IndexManagerTest {
protected:
    // A scan of L with the given equality and range keys.
    static std::unique_ptr<LogicalNodeScan> scanOf(const std::vector<std::string>& equalities,
                                                   const std::vector<std::string>& ranges,
                                                   std::vector<std::string> labels = {"L"}) {
        auto scan = std::make_unique<LogicalNodeScan>("n", std::move(labels));
        // Values are numbered 1, 2, 3 and so on across both lists, so a test can tell which key a
        // value came from. For keys a and b the equalities are a = 1 and b = 2.
        int64_t v = 1;
        for (const auto& key : equalities) scan->propertyFilters.emplace_back(key, PropertyValue(v++));
        // Lower bound exclusive and upper bound null, so the predicate reads key > v.
        for (const auto& key : ranges) scan->rangePredicates.push_back({key, PropertyValue(v++), PropertyValue(), false, true});
        return scan;
    }

    static Statistics labelStats(int64_t distinctK) {
        Statistics stats;
        stats.totalNodes = 1000;
        LabelStatistics label{"L", 100, {}};
        // A negative count leaves k without an entry, which is a different case from an entry that
        // says 0 distinct values.
        if (distinctK >= 0) label.propertyStats["k"] = PropertyStatistics{distinctK, {}, {}, 0};
        stats.labelStats["L"] = label;
        return stats;
    }

    int32_t kindFor(std::unique_ptr<LogicalNodeScan> scan, const Statistics& stats) const {
        // The rule gets a borrowed pointer and edits the scan in place; the scan is destroyed when
        // this function returns, so only its kind survives.
        EnhancedIndexSelectionRule(indexes).selectBestScan(scan.get(), stats);
        return scan->preferredScanKind;
    }
};

TEST_F(IndexSelectionTest, CheapestAccessPathWins) {
    ASSERT_TRUE(indexes->createIndex("", "node", "", ""));
    ASSERT_TRUE(indexes->createIndex("", "node", "L", "k"));
    ASSERT_TRUE(indexes->createIndex("", "node", "L", "r"));
    // This index counts only when both k and m have equalities; with k alone the single-property
    // index is chosen.
    ASSERT_TRUE(indexes->createCompositeIndex("", "node", "L", {"k", "m"}));
    struct Case {
        std::string name;
        std::vector<std::string> equalities;
        std::vector<std::string> ranges;
        int64_t distinctK;  // -1: no statistics for k
        int32_t kind;
    };
    // The costs in the names are explanations; only the chosen kind is asserted. They fit 0.2 per
    // expected row: 100 nodes of L over 50 distinct values are 2 rows, hence 0.4, and selectivity
    // 1 keeps all 100, hence 20.
    const std::vector<Case> cases = {
        {"label only", {}, {}, -1, 1},
        {"equality with statistics: 0.4 beats 100", {"k"}, {}, 50, 2},
        {"equality without statistics: 2.0", {"k"}, {}, -1, 2},
        {"distinct 0 counts as selectivity 1: 20", {"k"}, {}, 0, 2},
        {"range: 6.0", {}, {"r"}, -1, 3},
        {"range 6.0 loses to equality 2.0", {"k"}, {"r"}, -1, 2},
        {"composite 0.2 beats equality 0.4", {"k", "m"}, {}, 50, 4},
        {"no property index on the key", {"q"}, {}, 50, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kindFor(scanOf(c.equalities, c.ranges), labelStats(c.distinctK)), c.kind) << c.name;
    }

    // All-zero statistics: nothing is cheaper than reading all nodes.
    EXPECT_EQ(kindFor(scanOf({"k", "m"}, {"r"}), Statistics{}), 0);
    // Label cost 10 equals best 10: the earlier kind stays.
    Statistics ten;
    // There is no entry for L, so its estimate falls back to the total of 10 nodes, which produces
    // the tie.
    ten.totalNodes = 10;
    EXPECT_EQ(kindFor(scanOf({}, {}), ten), 0);
    // No labels: never the label index.
    EXPECT_EQ(kindFor(scanOf({}, {}, {}), labelStats(-1)), 0);
}

TEST_F(IndexSelectionTest, CompositeDescriptionNeedsTheExactKeysInOrder) {
    ASSERT_TRUE(indexes->createCompositeIndex("", "node", "L", {"a", "b"}));
    EnhancedIndexSelectionRule rule(indexes);

    auto matching = scanOf({"a", "b"}, {});
    // With all-zero statistics no index is cheaper than the full scan, yet the description is
    // still expected: it depends on the keys, not on the kind that wins.
    rule.selectBestScan(matching.get(), Statistics{});
    ASSERT_TRUE(matching->compositeIndex.has_value());
    EXPECT_EQ(matching->compositeIndex->first, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(matching->compositeIndex->second, (std::vector<PropertyValue>{PropertyValue(int64_t{1}), PropertyValue(int64_t{2})}));

    auto reversed = scanOf({"b", "a"}, {});
    rule.selectBestScan(reversed.get(), Statistics{});
    EXPECT_FALSE(reversed->compositeIndex.has_value());

    // A leading part of the index keys is not enough.
    auto single = scanOf({"a"}, {});
    rule.selectBestScan(single.get(), Statistics{});
    EXPECT_FALSE(single->compositeIndex.has_value());

    auto untouched = scanOf({"a", "b"}, {});
    // Preset to a value other than the default, so that a rule without an index manager would be
    // caught if it reset the field.
    untouched->preferredScanKind = 3;
    EnhancedIndexSelectionRule(nullptr).selectBestScan(untouched.get(), Statistics{});
    EXPECT_EQ(untouched->preferredScanKind, 3);
    EXPECT_FALSE(untouched->compositeIndex.has_value());
}

}  // namespace
}  // namespace graph::test
