/*
 * Checks the union operator: what its constructor refuses, which rows it keeps with and without
 * duplicates, and how it batches them. Two sources of one-column rows are joined left first, then
 * right, and the drained rows are compared as text, with type checks where text alone cannot tell
 * values apart. The keys that decide equality are also tested directly through serializeRecord.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "operator_fixture.hpp"
#include "query/execution/operators/union_operator.hpp"

namespace graph::query::execution::test {
namespace {

using operators::UnionOperator;

std::vector<Record> values(const std::vector<PropertyValue>& xs) {
    std::vector<Record> rows;
    for (const PropertyValue& x : xs) rows.push_back(valueRow("x", x));
    return rows;
}

// Text hides the type: the integer 1, the string and 1.0 all come out as "1".
std::vector<std::string> texts(const std::vector<Record>& rows) {
    std::vector<std::string> out;
    for (const Record& row : rows) out.push_back(row.findValue("x")->toString());
    return out;
}

TEST(Union, ConstructorErrors) {
    struct Case {
        std::unique_ptr<BatchSource> left, right;
        std::string message;
    };
    std::vector<Case> cases;
    cases.push_back({nullptr, source({"a"}, {}), "UnionOperator: left operator cannot be null"});
    cases.push_back({source({"a"}, {}), nullptr, "UnionOperator: right operator cannot be null"});
    cases.push_back({source({"a", "b"}, {}), source({"a", "c"}, {}),
                     "UnionOperator: left and right queries must have the same output columns.\n"
                     "Left: [a b ], Right: [a c ]"});
    // The loop variable is not const because the sources are moved into the operator. Construction
    // alone must throw.
    for (Case& c : cases) {
        try {
            UnionOperator op(std::move(c.left), std::move(c.right), true);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

// Equal as DISTINCT has it: 1, '1' and 1.0 read alike but are three rows.
TEST(Union, AllKeepsEverythingDistinctDropsEqualRows) {
    const auto left = values({PropertyValue(1), PropertyValue(2), PropertyValue(1)});
    const auto right = values({PropertyValue("1"), PropertyValue(3), PropertyValue(1.0), PropertyValue(3)});
    UnionOperator all(source({"x"}, {left}), source({"x"}, {right}), true);
    EXPECT_EQ(texts(drain(all)), (std::vector<std::string>{"1", "2", "1", "1", "3", "1", "3"}));
    UnionOperator distinct(source({"x"}, {left}), source({"x"}, {right}), false);
    const auto kept = drain(distinct);
    // The input in order is 1, 2, 1, '1', 3, 1.0, 3. The second integer 1 and the second 3 are
    // dropped, the first of each stays in place, and the type checks below show which "1" is
    // which.
    EXPECT_EQ(texts(kept), (std::vector<std::string>{"1", "2", "1", "3", "1"}));
    EXPECT_EQ(kept[2].findValue("x")->getType(), PropertyType::STRING);
    EXPECT_EQ(kept[4].findValue("x")->getType(), PropertyType::DOUBLE);
    EXPECT_EQ(distinct.toString(), "UnionOperator(UNIQUE)");
    EXPECT_EQ(all.toString(), "UnionOperator(ALL)");
}

TEST(Union, KeysAndRightRowsInHundreds) {
    UnionOperator keyed(source({"x", "y"}, {}), source({"x", "y"}, {}), false);
    Record row;
    row.setValue("x", PropertyValue(1));
    row.setValue("y", PropertyValue("a"));
    EXPECT_EQ(keyed.serializeRecord(row), "1|a");
    // With "x" unbound its place in the key is filled with NULL, so the other columns keep their
    // positions.
    Record partial;
    partial.setValue("y", PropertyValue(PropertyValue::List{PropertyValue(1), PropertyValue(2)}));
    EXPECT_EQ(keyed.serializeRecord(partial), "NULL|[1, 2]");
    // A node with id 1 and the number 1 must not share a key, or one of them would be dropped as a
    // duplicate.
    Record node = nodeRow({{"x", 1}});
    EXPECT_NE(keyed.serializeRecord(node), keyed.serializeRecord(valueRow("x", PropertyValue(1))));

    std::vector<PropertyValue> many;
    for (int i = 0; i < 250; ++i) many.emplace_back(i);
    UnionOperator distinct(source({"x"}, {values({PropertyValue(0)})}), source({"x"}, {values(many)}), false);
    // The left row 0 comes as its own batch. The right side offers 0 to 249, loses the 0 and sends
    // 249 rows as 100, 100 and 49.
    EXPECT_EQ(batchSizes(drainBatches(distinct)), (std::vector<size_t>{1, 100, 100, 49}));
    // Opened again after close, it starts over.
    EXPECT_EQ(drain(distinct).size(), 250u);
}

}  // namespace
}  // namespace graph::query::execution::test
