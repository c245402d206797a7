#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "operator_fixture.hpp"
#include "query/execution/operators/optional_match_operator.hpp"

namespace graph::query::execution::test {
namespace {

using operators::OptionalMatchOperator;

std::unique_ptr<OptionalMatchOperator> optional(std::vector<std::vector<Record>> input,
                                                std::vector<std::vector<Record>> pattern) {
    return std::make_unique<OptionalMatchOperator>(source({"a"}, std::move(input)),
                                                   source({"a", "r", "b"}, std::move(pattern)),
                                                   std::vector<std::string>{"a", "r", "b"});
}

Record patternRow(int64_t a, int64_t edge, int64_t b) {
    Record row = nodeRow({{"a", a}, {"b", b}});
    row.setEdge("r", Edge(edge, a, b, 0));
    return row;
}

TEST(OptionalMatch, RowsJoinTheirOwnPatternRowsOrAreNullExtended) {
    const std::vector<Record> pattern = {patternRow(1, 10, 5), patternRow(2, 11, 6), patternRow(1, 12, 7)};
    Record input2 = nodeRow({{"a", 2}});
    input2.setValue("b", PropertyValue(9));
    auto op = optional({{nodeRow({{"a", 1}})}, {}, {input2, nodeRow({{"a", 3}})}}, {pattern});
    const auto rows = drain(*op);
    EXPECT_EQ(nodeIds(rows, "a"), (std::vector<int64_t>{1, 1, 2, 3}));
    EXPECT_EQ(nodeIds(rows, "b"), (std::vector<int64_t>{5, 7, 6, 0}));
    EXPECT_EQ(rows[3].findValue("r")->index(), 0u);
    EXPECT_EQ(rows[3].findValue("b")->index(), 0u);
    EXPECT_EQ(rows[3].findNode("a")->getId(), 3);
    EXPECT_EQ(op->getOutputVariables(), (std::vector<std::string>{"a", "a", "r", "b"}));
    EXPECT_EQ(op->toString(), "OptionalMatchOperator(required_vars=[a, r, b])");
}

// Each input row against the same pattern rows: shared node and edge names
// must hold equal ids, duplicates on either side repeat, and a row without
// a match keeps what it binds and gets nulls for the rest.
TEST(OptionalMatch, SharedNodeAndEdgeNamesDecideWhichPatternRowsBelong) {
    const std::vector<Record> pattern = {patternRow(1, 10, 5), patternRow(2, 11, 6), patternRow(1, 12, 7),
                                         patternRow(1, 10, 5)};
    auto withEdge = [](int64_t a, int64_t edge) {
        Record row = nodeRow({{"a", a}});
        row.setEdge("r", Edge(edge, a, 0, 0));
        return row;
    };
    struct Case {
        const char* name;
        Record input;
        std::vector<std::vector<int64_t>> rows;  // a, r, b ids; 0 where null
    };
    const std::vector<Case> cases = {
        {"one shared node", nodeRow({{"a", 1}}), {{1, 10, 5}, {1, 12, 7}, {1, 10, 5}}},
        {"node and edge", withEdge(1, 12), {{1, 12, 7}}},
        {"edge disagrees", withEdge(2, 99), {{2, 99, 0}}},
        {"another shared node", nodeRow({{"b", 5}}), {{1, 10, 5}, {1, 10, 5}}},
        {"no match", nodeRow({{"a", 4}}), {{4, 0, 0}}},
        {"nothing shared", Record(), {{1, 10, 5}, {2, 11, 6}, {1, 12, 7}, {1, 10, 5}}},
    };
    std::vector<Record> input;
    std::vector<std::vector<int64_t>> expected;
    for (const Case& c : cases) {
        // Each case twice: repeated input rows repeat their matches.
        for (int k = 0; k < 2; ++k) {
            input.push_back(c.input);
            expected.insert(expected.end(), c.rows.begin(), c.rows.end());
        }
    }
    const auto rows = drain(*optional({input}, {pattern}));
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<int64_t> want = expected[i];
        const Node* a = rows[i].findNode("a");
        const Edge* r = rows[i].findEdge("r");
        const Node* b = rows[i].findNode("b");
        EXPECT_EQ(a != nullptr ? a->getId() : 0, want[0]);
        EXPECT_EQ(r != nullptr ? r->getId() : 0, want[1]);
        EXPECT_EQ(b != nullptr ? b->getId() : 0, want[2]);
        for (const char* name : {"a", "r", "b"}) {
            const bool bound = rows[i].findNode(name) != nullptr || rows[i].findEdge(name) != nullptr;
            EXPECT_EQ(!bound, rows[i].findValue(name) != nullptr && rows[i].findValue(name)->isNull()) << name;
        }
    }
}

TEST(OptionalMatch, PatternSharingNothingBelongsToEveryRow) {
    Record loose = nodeRow({{"z", 8}});
    auto op = std::make_unique<OptionalMatchOperator>(source({"a"}, {{nodeRow({{"a", 1}}), nodeRow({{"a", 2}})}}),
                                                      source({"z"}, {{loose}}), std::vector<std::string>{"z"});
    EXPECT_EQ(nodeIds(drain(*op), "z"), (std::vector<int64_t>{8, 8}));
}

TEST(OptionalMatch, BatchesCloseAtRowBoundaries) {
    std::vector<Record> input;
    std::vector<Record> pattern;
    for (int64_t a = 1; a <= 1000; ++a) {
        input.push_back(nodeRow({{"a", a}}));
        const int copies = a == 1000 ? 5 : 1;
        for (int k = 0; k < copies; ++k) pattern.push_back(patternRow(a, 100 * a + k, 2));
    }
    EXPECT_EQ(batchSizes(drainBatches(*optional({input}, {pattern}))), (std::vector<size_t>{1004}));
    input.pop_back();
    input.push_back(nodeRow({{"a", 1}}));
    EXPECT_EQ(batchSizes(drainBatches(*optional({input}, {pattern}))), (std::vector<size_t>{1000}));
    auto empty = optional({}, {pattern});
    empty->open();
    EXPECT_FALSE(empty->next().has_value());
}

TEST(OptionalMatch, NullChildrenAreRefused) {
    EXPECT_THROW(OptionalMatchOperator(nullptr, source({}, {}), {}), std::invalid_argument);
    EXPECT_THROW(OptionalMatchOperator(source({}, {}), nullptr, {}), std::invalid_argument);
}

}  // namespace
}  // namespace graph::query::execution::test
