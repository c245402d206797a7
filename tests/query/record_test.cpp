#include <gtest/gtest.h>

#include "query/execution/record.hpp"

namespace graph::query::execution {
namespace {

Node nodeWith(int64_t id, const std::string& key, const PropertyValue& value) {
    Node node(id, 0);
    node.setProperties({{key, value}});
    return node;
}

TEST(Record, BindingsLiveInThreeIndependentMaps) {
    Record record;
    EXPECT_FALSE(record.getNode("n"));
    EXPECT_FALSE(record.getValue("n"));
    record.setValue("v", PropertyValue());
    ASSERT_TRUE(record.getValue("v"));  // bound to null is not unbound
    EXPECT_TRUE(record.getValue("v")->isNull());

    record.setValue("n", 1);
    record.setNode("n", Node(5, 0));
    EXPECT_EQ(*record.getValue("n"), PropertyValue(1));
    EXPECT_EQ(record.getNode("n")->getId(), 5);
    EXPECT_FALSE(record.getEdge("n"));

    record.setNode("n", Node(6, 0));
    EXPECT_EQ(record.findNode("n")->getId(), 6);
}

TEST(Record, MergeOverwritesPerMapAndKeepsTheRest) {
    Record target;
    target.setNode("a", Node(1, 0));
    target.setValue("a", "kept");
    Record source;
    source.setNode("a", Node(2, 0));
    target.merge(source);
    EXPECT_EQ(target.getNode("a")->getId(), 2);
    EXPECT_EQ(*target.getValue("a"), PropertyValue("kept"));
    target.merge(Record());
    target.merge(target);
    EXPECT_EQ(target.getNode("a")->getId(), 2);
}

TEST(Record, JoinedGivesTheMergedCopyAndLeavesBothAlone) {
    Record left;
    left.setNode("a", Node(1, 0));
    left.setValue("a", "left");
    left.setValue("x", 1);
    left.setEdge("r", Edge(7, 1, 2, 0));
    Record right;
    right.setNode("a", Node(2, 0));
    right.setNode("b", Node(3, 0));
    right.setValue("x", 2);
    const Record joined = left.joined(right);
    Record merged = left;
    merged.merge(right);
    EXPECT_EQ(joined.getNodes(), merged.getNodes());
    EXPECT_EQ(joined.getEdges(), merged.getEdges());
    EXPECT_EQ(joined.getValues(), merged.getValues());
    EXPECT_EQ(joined.findNode("a")->getId(), 2);
    EXPECT_EQ(*joined.getValue("x"), PropertyValue(2));
    EXPECT_EQ(left.findNode("a")->getId(), 1);
    EXPECT_EQ(left.getNodes().size(), 1u);
    EXPECT_EQ(right.getValues().size(), 1u);
    EXPECT_EQ(Record().joined(right).getNodes(), right.getNodes());
}

TEST(Record, CopiesAreDeep) {
    Record first;
    first.setNode("n", nodeWith(1, "k", 1));
    Record copy(first);
    copy.setNode("n", nodeWith(1, "k", 2));
    copy.setValue("x", 3);
    EXPECT_EQ(first.getNode("n")->getProperties().at("k"), PropertyValue(1));
    EXPECT_FALSE(first.getValue("x"));
    Record moved(std::move(copy));
    EXPECT_EQ(moved.getNode("n")->getProperties().at("k"), PropertyValue(2));
}

}  // namespace
}  // namespace graph::query::execution
