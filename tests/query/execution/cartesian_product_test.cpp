/*
 * Tests the operator that pairs each left row with each right row: the order of the pairs, the cut
 * into batches, empty inputs, names bound on both sides, and running twice. Inputs are prepared
 * batches, and results are read back as node ids or batch sizes. One test also counts the reads of
 * the left input, which has to be read in full when it writes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "operator_fixture.hpp"
#include "query/execution/operators/cartesian_product_operator.hpp"

namespace graph::query::execution::test {
namespace {

using operators::CartesianProductOperator;

// Binds name to nodes with consecutive ids: rowsOf("a", 1, 3) gives 1, 2 and 3.
std::vector<Record> rowsOf(const std::string& name, int64_t first, int count) {
    std::vector<Record> rows;
    for (int i = 0; i < count; ++i) rows.push_back(nodeRow({{name, first + i}}));
    return rows;
}

// Each side is a list of batches, not of rows. The names only declare the output variables and
// should fit what the rows bind.
std::unique_ptr<CartesianProductOperator> product(std::vector<std::vector<Record>> left,
                                                  std::vector<std::vector<Record>> right,
                                                  std::vector<std::string> leftNames = {"a"},
                                                  std::vector<std::string> rightNames = {"b"}) {
    return std::make_unique<CartesianProductOperator>(source(std::move(leftNames), std::move(left)),
                                                      source(std::move(rightNames), std::move(right)));
}

TEST(CartesianProduct, LeftMajorInBatchesOf1000) {
    auto op = product({rowsOf("a", 1, 3)}, {rowsOf("b", 10, 2)});
    const auto rows = drain(*op);
    EXPECT_EQ(nodeIds(rows, "a"), (std::vector<int64_t>{1, 1, 2, 2, 3, 3}));
    EXPECT_EQ(nodeIds(rows, "b"), (std::vector<int64_t>{10, 11, 10, 11, 10, 11}));

    // 40 left rows times 30 right rows make 1200 pairs, cut into 1000 and 200. The empty batch in
    // the middle of the left input must be skipped and not taken for its end.
    auto big = product({rowsOf("a", 1, 20), {}, rowsOf("a", 21, 20)}, {rowsOf("b", 100, 30)});
    const auto batches = drainBatches(*big);
    EXPECT_EQ(batchSizes(batches), (std::vector<size_t>{1000, 200}));
    // The last pair of the first batch has index 999, and 999 = 33 * 30 + 9. That is left id 1 +
    // 33 = 34, from the second filled left batch, and right id 100 + 9 = 109.
    EXPECT_EQ(batches[0].back().findNode("a")->getId(), 34);
    EXPECT_EQ(batches[0].back().findNode("b")->getId(), 109);
    EXPECT_EQ(big->getOutputVariables(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(big->toString(), "CartesianProduct");
}

TEST(CartesianProduct, EmptySidesEndAtOnce) {
    auto noRight = product({rowsOf("a", 1, 3)}, {{}});
    // Child 0 is the left input. The cast holds because the helper builds its inputs as
    // BatchSource.
    auto* left = static_cast<BatchSource*>(noRight->getChildren()[0]);
    noRight->open();
    EXPECT_FALSE(noRight->next().has_value());
    // The right side is looked at first. As it is empty there can be no pairs, and the left input
    // is never asked for a batch.
    EXPECT_EQ(left->nextCalls, 0);
    EXPECT_TRUE(drain(*product({{}}, {rowsOf("b", 1, 2)})).empty());

    // A left input that writes is read to its end all the same, once.
    CartesianProductOperator writing(source({"a"}, {rowsOf("a", 1, 3), rowsOf("a", 4, 1)}), source({"b"}, {{}}),
                                     true);
    auto* written = static_cast<BatchSource*>(writing.getChildren()[0]);
    writing.open();
    EXPECT_FALSE(writing.next().has_value());
    EXPECT_FALSE(writing.next().has_value());
    // Two batches and the end make three calls. The second next() above must not read the finished
    // input again.
    EXPECT_EQ(written->nextCalls, 3);
}

// A name both sides bind as a node (or edge) joins them on its id instead
// of letting the right side win: MATCH (a) WITH a MATCH (a)-->(b).
TEST(CartesianProduct, SharedNamesMustHoldEqualIds) {
    // Left ids are 1, 2 and 4. Id 1 finds one partner and id 2 finds two, while left 4 and right 3
    // find none and vanish.
    const std::vector<Record> right = {nodeRow({{"a", 1}, {"b", 10}}), nodeRow({{"a", 2}, {"b", 21}}),
                                       nodeRow({{"a", 2}, {"b", 22}}), nodeRow({{"a", 3}, {"b", 33}})};
    auto op = product({rowsOf("a", 1, 2), rowsOf("a", 4, 1)}, {right}, {"a"}, {"a", "b"});
    const auto rows = drain(*op);
    EXPECT_EQ(nodeIds(rows, "a"), (std::vector<int64_t>{1, 2, 2}));
    EXPECT_EQ(nodeIds(rows, "b"), (std::vector<int64_t>{10, 21, 22}));

    Record leftEdge = nodeRow({{"x", 1}});
    leftEdge.setEdge("r", Edge(5, 1, 2, 0));
    Record same = nodeRow({{"y", 2}});
    same.setEdge("r", Edge(5, 1, 2, 0));
    Record other = nodeRow({{"y", 3}});
    other.setEdge("r", Edge(6, 1, 3, 0));
    // This row does not bind r at all, so there is nothing to compare and it joins, while edge 6
    // against edge 5 is dropped.
    Record noEdge = nodeRow({{"y", 4}});
    const auto edgeRows = drain(*product({{leftEdge}}, {{same, other, noEdge}}, {"x", "r"}, {"y", "r"}));
    EXPECT_EQ(nodeIds(edgeRows, "y"), (std::vector<int64_t>{2, 4}));
}

TEST(CartesianProduct, ReopensAndEndsAfterClose) {
    auto op = product({rowsOf("a", 1, 2)}, {rowsOf("b", 5, 2)});
    EXPECT_EQ(drain(*op).size(), 4u);
    // Opening again must start both inputs from the beginning; leftover state would give fewer
    // than 2 * 2 rows.
    EXPECT_EQ(drain(*op).size(), 4u);
    EXPECT_FALSE(op->next().has_value());
}

}  // namespace
}  // namespace graph::query::execution::test
