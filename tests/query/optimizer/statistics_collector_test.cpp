/*
 * Checks the totals and the per-label figures that StatisticsCollector reads from a small
 * database. The fixture's constructor creates the node index before a test adds its first node,
 * and label figures find their nodes through that index. Property figures also need the data
 * manager. Each call uses a newly built collector, and addLabelled fills a label up to and just
 * past the sample size of 10,000 nodes.
 */
#include <gtest/gtest.h>

#include <memory>

#include "index/index_manager_fixture.hpp"
#include "query/optimizer/statistics_collector.hpp"

namespace graph::test {
namespace {

using query::optimizer::StatisticsCollector;

class StatisticsCollectorTest : public IndexManagerTest {
protected:
    StatisticsCollectorTest() { EXPECT_TRUE(indexes->createIndex("", "node", "", "")); }

    StatisticsCollector collector() const { return StatisticsCollector(db->getStorage()->getDataManager(), indexes); }

    // count nodes of label L; node i has k = i % distinct, and z null on
    // every nullEvery-th node and true on the others.
    void addLabelled(int count, int distinct, int nullEvery) {
        for (int i = 0; i < count; ++i) {
            PropertyMap properties{{"k", PropertyValue(static_cast<int64_t>(i % distinct))}};
            properties["z"] = i % nullEvery == 0 ? PropertyValue() : PropertyValue(true);
            addNode({"L"}, properties);
        }
    }
};

TEST_F(StatisticsCollectorTest, TotalsCountLiveNodesAndEdges) {
    auto empty = collector().collect();
    EXPECT_EQ(empty.totalNodes, 0);
    EXPECT_EQ(empty.totalEdges, 0);
    EXPECT_TRUE(empty.labelStats.empty());

    const int64_t a = addNode({});
    EXPECT_EQ(collector().collect().totalNodes, 1);
    const int64_t b = addNode({"L"});
    addEdge(a, b, "R");
    auto stats = collector().collect();
    EXPECT_EQ(stats.totalNodes, 2);
    EXPECT_EQ(stats.totalEdges, 1);
    // Node b carries the label L, yet collect leaves this map empty; label figures are asked for
    // one label at a time with collectLabelStats.
    EXPECT_TRUE(stats.labelStats.empty());
}

TEST_F(StatisticsCollectorTest, WithoutManagersNothingIsRead) {
    addNode({"L"}, {{"k", PropertyValue(int64_t{1})}});
    StatisticsCollector none(nullptr, nullptr);
    EXPECT_EQ(none.collect().totalNodes, 0);
    EXPECT_EQ(none.collectLabelStats("L").nodeCount, 0);
    StatisticsCollector indexOnly(nullptr, indexes);
    auto label = indexOnly.collectLabelStats("L");
    // The count comes from the index alone. The property values would have to be read from the
    // nodes, which takes the data manager that is null here.
    EXPECT_EQ(label.nodeCount, 1);
    EXPECT_TRUE(label.propertyStats.empty());
}

TEST_F(StatisticsCollectorTest, LabelStatsCountDistinctTextsAndNulls) {
    addNode({"L"}, {{"k", PropertyValue(int64_t{1})}, {"z", PropertyValue()}, {"s", PropertyValue("1")}});
    addNode({"L"}, {{"k", PropertyValue(int64_t{1})}, {"z", PropertyValue()}, {"s", PropertyValue(int64_t{1})}});
    addNode({"L"}, {{"k", PropertyValue(int64_t{2})}, {"n", PropertyValue()}});
    addNode({"M"}, {{"k", PropertyValue(int64_t{3})}});

    auto stats = collector().collectLabelStats("L");
    EXPECT_EQ(stats.label, "L");
    EXPECT_EQ(stats.nodeCount, 3);
    ASSERT_EQ(stats.propertyStats.count("k"), 1u);
    // The values under L are 1, 1 and 2, so two are distinct; the 3 belongs to a node labelled M
    // and is left out.
    EXPECT_EQ(stats.propertyStats["k"].distinctCount, 2);
    EXPECT_EQ(stats.propertyStats["k"].nullCount, 0);
    // The string "1" and the integer 1 have one text form.
    EXPECT_EQ(stats.propertyStats["s"].distinctCount, 1);
    // Null in every node that holds it: no entry.
    EXPECT_EQ(stats.propertyStats.count("z"), 0u);
    EXPECT_EQ(stats.propertyStats.count("n"), 0u);
    // A label that no node has gives a count of zero, not an error.
    EXPECT_EQ(collector().collectLabelStats("Missing").nodeCount, 0);
}

TEST_F(StatisticsCollectorTest, LargeLabelsAreSampledAndScaled) {
    // One node over the sample: scale 1.0001. Every value distinct, so the
    // sample shows 10,000 and the estimate scales to the whole label.
    addLabelled(10001, 10001, 1000000);
    auto stats = collector().collectLabelStats("L");
    EXPECT_EQ(stats.nodeCount, 10001);
    // 10,000 distinct values in the sample times 10,001 / 10,000 gives 10,001.
    EXPECT_EQ(stats.propertyStats["k"].distinctCount, 10001);
}

TEST_F(StatisticsCollectorTest, ExactlyOneSampleIsNotScaled) {
    addLabelled(10000, 7, 4);
    auto stats = collector().collectLabelStats("L");
    EXPECT_EQ(stats.nodeCount, 10000);
    EXPECT_EQ(stats.propertyStats["k"].distinctCount, 7);
    // Null is not counted as a value, so true is the only one.
    EXPECT_EQ(stats.propertyStats["z"].distinctCount, 1);
    // Nodes 0, 4, 8 and so on up to 9996 hold null: 10000 / 4 = 2500.
    EXPECT_EQ(stats.propertyStats["z"].nullCount, 2500);
}

}  // namespace
}  // namespace graph::test
