/*
 * Builds vector indexes through the index manager and checks which node ids a search returns, and
 * in what order, as the data changes. The recall suite inserts vectors straight into an index and
 * measures its results against an exhaustive scan, before and after quantizer training and after a
 * reopen. The other tests write nodes instead, so the index has to follow property, label and
 * delete changes as well as rollbacks. Both look an index up by name through the manager when they
 * search.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/transaction.hpp"
#include "vector/diskann_index.hpp"
#include "vector/vector_index_manager.hpp"
#include "vector/vector_metric.hpp"
#include "vector_fixture.hpp"

namespace graph::test {
namespace {

using query::indexes::VectorIndexManager;
using vector::BFloat16;
using vector::MetricKind;
using vector::VectorMetric;

// Widening a float to double is exact, so the property holds the same values as the vector.
PropertyValue listOf(const std::vector<float>& v) {
    PropertyValue::List list;
    for (float x : v) list.emplace_back(static_cast<double>(x));
    return PropertyValue(list);
}

class VectorIndexManagerTest : public VectorStoreTest {
protected:
    VectorIndexManager& vectors() const { return *indexes->getVectorIndexManager(); }
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on without
    // the index. The property is always "embedding"; only the label can vary.
    void create(const std::string& name, int32_t dim, const std::string& metric, const std::string& label = "Doc") {
        ASSERT_TRUE(indexes->createVectorIndex(name, label, "embedding", dim, metric));
    }
    // Drops the distances but keeps the order of the search, so comparing with a literal list also
    // checks the ranking.
    std::vector<int64_t> nearest(const std::string& name, const std::vector<float>& q, uint64_t k) {
        std::vector<int64_t> out;
        for (const auto& [id, d] : vectors().getIndex(name)->search(q, k)) out.push_back(id);
        return out;
    }
};

// Exact neighbours over the vectors as the index stores them.
std::vector<int64_t> bruteForce(MetricKind metric, std::vector<float> q, const std::vector<int64_t>& ids,
                                const std::vector<std::vector<float>>& vectors, size_t k) {
    if (metric == MetricKind::Cosine) VectorMetric::normalize(q);
    std::vector<std::pair<float, int64_t>> all;
    for (size_t i = 0; i < vectors.size(); ++i) {
        std::vector<float> v = vectors[i];
        if (metric == MetricKind::Cosine) VectorMetric::normalize(v);
        // Narrowed after normalising, because truncating first would give other bits: a component
        // of 0.1 is compared as 0.099609375. The query keeps its full precision.
        v = vector::toFloat(vector::toBFloat16(v));
        all.emplace_back(VectorMetric::distance(metric, q.data(), v.data(), v.size()), ids[i]);
    }
    // Pairs sort by distance and then by id, so equal distances favour the lower id. Inner
    // products are negated by the metric, which lets ascending order mean nearest first for all
    // three.
    std::sort(all.begin(), all.end());
    std::vector<int64_t> out;
    for (size_t i = 0; i < k && i < all.size(); ++i) out.push_back(all[i].second);
    return out;
}

// The vectors go straight to the index the manager built (node writes are
// covered below), which keeps this run to seconds.
// One metric per case, so that the runs can go side by side.
class VectorRecallTest : public VectorIndexManagerTest, public testing::WithParamInterface<std::string> {};

TEST_P(VectorRecallTest, RecallStaysHighAcrossTrainingAndReopen) {
    const size_t dim = 16;
    const auto data = seededVectors(2100, dim, 11);
    const auto queries = seededVectors(30, dim, 12);
    std::vector<int64_t> ids;
    for (size_t i = 0; i < data.size(); ++i) ids.push_back(static_cast<int64_t>(i + 1));
    const std::string metric = GetParam();
    {
        const std::string name = "idx_" + metric;
        create(name, static_cast<int32_t>(dim), metric);
        // Count must be the number of vectors inserted so far, since the exact scan covers just
        // that prefix of the data. With 30 queries of 10 neighbours the divisor is 300, so a
        // recall of 0.9 needs 270 hits.
        auto recall = [&](size_t count) {
            const std::vector<int64_t> stored(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(count));
            const std::vector<std::vector<float>> held(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(count));
            double hits = 0;
            for (const auto& q : queries) {
                const auto truth = bruteForce(VectorMetric::parse(metric), q, stored, held, 10);
                const std::set<int64_t> want(truth.begin(), truth.end());
                for (int64_t id : nearest(name, q, 10)) hits += static_cast<double>(want.count(id));
            }
            return hits / (10.0 * static_cast<double>(queries.size()));
        };
        const auto index = vectors().getIndex(name);
        // Stops while the quantizer is still untrained, so the first recall is measured without
        // it. The remaining 600 inserts bring on training, and the second recall then covers
        // vectors added on both sides of that change.
        for (size_t i = 0; i < 1500; ++i) index->insert(ids[i], data[i]);
        EXPECT_FALSE(index->isPQTrained());
        EXPECT_GE(recall(1500), 0.9);
        for (size_t i = 1500; i < data.size(); ++i) index->insert(ids[i], data[i]);
        EXPECT_TRUE(index->isPQTrained());
        EXPECT_GE(recall(data.size()), 0.9);
        // From here the trained flag, the metric and the graph have to come from storage; the
        // index is looked up again by name instead of using the pointer taken before the reopen.
        reopen();
        EXPECT_TRUE(vectors().getIndex(name)->isPQTrained());
        EXPECT_EQ(vectors().getIndex(name)->getMetric(), VectorMetric::parse(metric));
        EXPECT_GE(recall(data.size()), 0.9);
    }
}

INSTANTIATE_TEST_SUITE_P(Metrics, VectorRecallTest, testing::Values("L2", "IP", "Cosine"));

TEST_F(VectorIndexManagerTest, CreationChecksItsArgumentsAndKeepsTheMetric) {
    EXPECT_THROW(vectors().createIndex("a", 0, "L2"), std::runtime_error);
    EXPECT_THROW(vectors().createIndex("a", 4, "manhattan"), std::runtime_error);
    EXPECT_FALSE(vectors().hasIndex("a"));
    // A refused creation must leave no stored state either, or the name would come back after a
    // reopen.
    EXPECT_TRUE(state().getAll("sys.vector.idx.a").empty());

    struct Case {
        std::string metric;
        int64_t code;
        MetricKind reopened;
    };
    // Spelling is not kept: the state holds a numeric code, and an empty name is stored as 0, the
    // same as L2. The third column is what that code must turn into after the reopen.
    const Case cases[] = {{"cosine", 2, MetricKind::Cosine}, {"Cosine", 2, MetricKind::Cosine},
                          {"IP", 1, MetricKind::InnerProduct}, {"l2", 0, MetricKind::L2}, {"", 0, MetricKind::L2}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        create("m" + std::to_string(i), 2, cases[i].metric);
        EXPECT_EQ(state().getAll("sys.vector.idx.m" + std::to_string(i)).at("metric"), PropertyValue(cases[i].code));
    }
    reopen();
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(vectors().hasIndex("m" + std::to_string(i)));
        EXPECT_EQ(vectors().getIndex("m" + std::to_string(i))->getMetric(), cases[i].reopened) << cases[i].metric;
    }
    EXPECT_THROW(vectors().getIndex("missing"), std::runtime_error);
}

TEST_F(VectorIndexManagerTest, NodeWritesKeepTheIndexCurrent) {
    // This node exists before the index does, so creation itself has to pick it up.
    const int64_t before = addNode({"Doc"}, {{"embedding", listOf({1, 0})}});
    create("docs", 2, "L2");
    EXPECT_EQ(nearest("docs", {1, 0}, 5), std::vector<int64_t>{before});

    const int64_t second = addNode({"Other", "Doc"}, {{"embedding", listOf({0, 1})}});
    // Text in the indexed property is accepted as an ordinary value but stays out of the index, so
    // this id is missing from the search below.
    const int64_t text = addNode({"Doc"}, {{"embedding", PropertyValue("1, 2")}});
    // A list that is not all numbers would be stored and left out: refused.
    EXPECT_THROW(addNode({"Doc"}, {{"embedding", PropertyValue(PropertyValue::List{1.0, "x"})}}), std::runtime_error);
    const int64_t integers = addNode({"Doc"}, {{"embedding", PropertyValue(PropertyValue::List{int64_t{2}, int64_t{2}})}});
    auto found = nearest("docs", {0, 1}, 10);
    // Sorting turns this into a check of membership alone. By distance to (0, 1) the order would
    // be second at 0, before at 2, integers at 5; the expected list is in order of creation.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<int64_t>{before, second, integers}));
    (void)text;

    // Three ways out of the index, one per remaining node: losing the property, losing the label
    // while keeping another one, and being deleted. The search must then come back empty, not with
    // stale ids.
    dm().removeNodeProperty(integers, "embedding");
    Node relabelled = dm().getNode(second);
    relabelled.removeLabelId(token("Doc"));
    dm().updateNode(relabelled);
    Node gone = dm().getNode(before);
    dm().deleteNode(gone);
    EXPECT_TRUE(nearest("docs", {0, 1}, 10).empty());
}

TEST_F(VectorIndexManagerTest, RollbackLeavesAUsableIndex) {
    int64_t kept = 0;
    {
        // The index is created and filled inside one transaction, so the commit has to keep both
        // for the rollback that follows.
        Transaction tx = db->beginTransaction();
        create("docs", 2, "L2");
        kept = addNode({"Doc"}, {{"embedding", listOf({1, 1})}});
        tx.commit();
    }
    {
        Transaction tx = db->beginTransaction();
        addNode({"Doc"}, {{"embedding", listOf({2, 2})}});
        addNode({"Doc"}, {{"embedding", listOf({3, 3})}});
        tx.rollback();
    }
    // The query sits on one of the undone vectors, which would rank first if the rollback had left
    // it in the index.
    EXPECT_EQ(nearest("docs", {3, 3}, 5), std::vector<int64_t>{kept});
    const int64_t later = addNode({"Doc"}, {{"embedding", listOf({3, 3})}});
    // The index must still take inserts after the rollback: later is at squared distance 0 and
    // kept at 4 + 4 = 8, so the order is fixed.
    EXPECT_EQ(nearest("docs", {3, 3}, 5), (std::vector<int64_t>{later, kept}));
}

} // namespace
} // namespace graph::test
