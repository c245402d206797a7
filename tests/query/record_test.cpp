/*
 * Checks the record that carries a query's bindings: nodes, edges and values, each kind in a map
 * of its own under a name. The first tests fix the rules on small records: what one name may hold,
 * who wins a merge, and that copies are independent. The parameterized tests then repeat copying,
 * moving, assigning, clearing, merging and sharing at several sizes, since a few bindings are
 * stored inside the record and more are not. They build records with a fixed recipe and check them
 * against the same recipe afterwards.
 */
#include <gtest/gtest.h>

#include "query/execution/record.hpp"

namespace graph::query::execution {
namespace {

// Gives the node one property, so that tests can tell two nodes with the same id apart by their
// content.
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

    // One name may hold a value and a node at once; neither setter touches the other map, and
    // looking up an edge of that name still finds nothing.
    record.setValue("n", 1);
    record.setNode("n", Node(5, 0));
    EXPECT_EQ(*record.getValue("n"), PropertyValue(1));
    EXPECT_EQ(record.getNode("n")->getId(), 5);
    EXPECT_FALSE(record.getEdge("n"));

    // Binding a name again replaces the node: 6 takes the place of 5.
    record.setNode("n", Node(6, 0));
    EXPECT_EQ(record.findNode("n")->getId(), 6);
}

TEST(Record, MergeOverwritesPerMapAndKeepsTheRest) {
    Record target;
    target.setNode("a", Node(1, 0));
    // The source has a node "a" but no value "a", so the merge must replace the node and leave
    // this value alone.
    target.setValue("a", "kept");
    Record source;
    source.setNode("a", Node(2, 0));
    target.merge(source);
    EXPECT_EQ(target.getNode("a")->getId(), 2);
    EXPECT_EQ(*target.getValue("a"), PropertyValue("kept"));
    target.merge(Record());
    // Merging a record into itself reads and writes the same lists, and must neither lose nor
    // repeat a binding.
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
    // A copy followed by merge() is the yardstick: joined() must give the same three maps. The
    // right side wins on shared names, so a becomes node 2 and x becomes 2.
    Record merged = left;
    merged.merge(right);
    EXPECT_EQ(joined.getNodes(), merged.getNodes());
    EXPECT_EQ(joined.getEdges(), merged.getEdges());
    EXPECT_EQ(joined.getValues(), merged.getValues());
    EXPECT_EQ(joined.findNode("a")->getId(), 2);
    EXPECT_EQ(*joined.getValue("x"), PropertyValue(2));
    // The inputs are checked as well: left keeps node 1 under "a" and has not gained "b".
    EXPECT_EQ(left.findNode("a")->getId(), 1);
    EXPECT_EQ(left.getNodes().size(), 1u);
    EXPECT_EQ(right.getValues().size(), 1u);
    EXPECT_EQ(Record().joined(right).getNodes(), right.getNodes());
}

TEST(Record, CopiesAreDeep) {
    Record first;
    first.setNode("n", nodeWith(1, "k", 1));
    Record copy(first);
    // The copy gets a new node under the same name; the first record must still read k as 1.
    copy.setNode("n", nodeWith(1, "k", 2));
    copy.setValue("x", 3);
    EXPECT_EQ(first.getNode("n")->getProperties().at("k"), PropertyValue(1));
    EXPECT_FALSE(first.getValue("x"));
    Record moved(std::move(copy));
    EXPECT_EQ(moved.getNode("n")->getProperties().at("k"), PropertyValue(2));
}


// Records whose lists hold fewer, as many and more bindings than fit inside
// the record itself, with every way of copying and moving them.
class RecordSizes : public ::testing::TestWithParam<int> {
protected:
    // Uses the same name for a node, an edge and a value, with ids starting at 1. The values are
    // 40 characters long, more than common string types keep inside themselves, so copying them
    // involves separately allocated memory.
    static Record build(int count) {
        Record record;
        for (int i = 0; i < count; ++i) {
            const std::string name = "n" + std::to_string(i);
            record.setNode(name, nodeWith(i + 1, "k", "value number " + std::to_string(i)));
            record.setEdge(name, Edge(i + 1, 1, 2, 0));
            record.setValue(name, PropertyValue(std::string(40, static_cast<char>('a' + i))));
        }
        return record;
    }
    // A failed ASSERT leaves only this helper, not the test that called it. The size checks come
    // first because they also catch bindings left over from earlier contents, which lookups by
    // name would miss.
    static void expectBuilt(const Record& record, int count) {
        ASSERT_EQ(record.getNodes().size(), static_cast<size_t>(count));
        ASSERT_EQ(record.getEdges().size(), static_cast<size_t>(count));
        ASSERT_EQ(record.getValues().size(), static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            const std::string name = "n" + std::to_string(i);
            ASSERT_NE(record.findNode(name), nullptr) << name;
            EXPECT_EQ(record.findNode(name)->getId(), i + 1);
            EXPECT_EQ(record.findNode(name)->getProperties().at("k"),
                      PropertyValue("value number " + std::to_string(i)));
            EXPECT_EQ(record.findEdge(name)->getId(), i + 1);
            EXPECT_EQ(*record.findValue(name), PropertyValue(std::string(40, static_cast<char>('a' + i))));
        }
        // The name just past the last one must be unknown. For a count of 0 this is the one lookup
        // made, of "n0".
        EXPECT_EQ(record.findNode("n" + std::to_string(count)), nullptr);
    }
};

TEST_P(RecordSizes, CopiesMovesAndAssignmentsKeepEveryBinding) {
    const int count = GetParam();
    const Record source = build(count);
    expectBuilt(source, count);

    Record copied(source);
    expectBuilt(copied, count);
    Record moved(std::move(copied));
    expectBuilt(moved, count);
    EXPECT_TRUE(copied.getNodes().empty());  // NOLINT: a moved-from record is empty
    EXPECT_TRUE(copied.getValues().empty());
    copied.setNode("again", Node(99, 0));  // and usable
    EXPECT_EQ(copied.findNode("again")->getId(), 99);

    // Assignment over records of every other size, smaller and larger.
    for (int other : {0, 1, 2, 5}) {
        // The target already holds bindings. Assigning a record of 1 over one of 5 must also
        // remove n1 to n4.
        Record target = build(other);
        target = source;
        expectBuilt(target, count);
        Record moveTarget = build(other);
        // The source is needed again in the next round, so a copy of it is moved from.
        Record temporary(source);
        moveTarget = std::move(temporary);
        expectBuilt(moveTarget, count);
        EXPECT_TRUE(temporary.getEdges().empty());  // NOLINT
    }

    Record self = build(count);
    Record& alias = self;
    self = alias;
    expectBuilt(self, count);
    // Moving a record onto itself must keep its contents, which is more than the standard library
    // promises for its own containers.
    self = std::move(alias);
    expectBuilt(self, count);
    self.merge(self);
    expectBuilt(self, count);
}

TEST_P(RecordSizes, ClearThenReuseAndMergeAtEverySize) {
    const int count = GetParam();
    Record record = build(count);
    record.clear();
    expectBuilt(record, 0);
    record.setNode("x", Node(7, 0));
    EXPECT_EQ(record.findNode("x")->getId(), 7);
    record.clear();
    Record rebuilt = build(count);
    // Merging into a cleared record must give the same result as a fresh build.
    record.merge(rebuilt);
    expectBuilt(record, count);

    // Merging keeps the receiver's own names and replaces the shared ones.
    Record target;
    target.setNode("own", Node(50, 0));
    target.setNode("n0", Node(51, 0));
    target.merge(rebuilt);
    EXPECT_EQ(target.findNode("own")->getId(), 50);
    // For a count of 0 the target keeps "own" and its "n0", which makes 2. For 3 it holds "own"
    // and n0 to n2, which makes 4, as "n0" is shared and counted once.
    EXPECT_EQ(target.getNodes().size(), static_cast<size_t>(count) + (count == 0 ? 2 : 1));
    if (count > 0) {
        EXPECT_EQ(target.findNode("n0")->getId(), 1);
    }
}

TEST_P(RecordSizes, SharedEntitiesOutliveTheRecordsTheyCameFrom) {
    const int count = GetParam();
    Record kept;
    {
        Record source = build(count);
        // The names get a prefix, while the nodes and edges are shared with the source. The source
        // and its copy are destroyed at the end of this block, and the entities must stay readable
        // through `kept`.
        for (const auto& [name, node] : source.getNodes()) kept.setNode("copy_" + name, source.shareNode(name));
        for (const auto& [name, edge] : source.getEdges()) kept.setEdge("copy_" + name, source.shareEdge(name));
        Record copy(source);
        copy.merge(source);
    }
    for (int i = 0; i < count; ++i) {
        const std::string name = "copy_n" + std::to_string(i);
        ASSERT_NE(kept.findNode(name), nullptr);
        EXPECT_EQ(kept.findNode(name)->getProperties().at("k"), PropertyValue("value number " + std::to_string(i)));
        // build() gives each edge the target node 2, whatever its own id.
        EXPECT_EQ(kept.findEdge(name)->getTargetNodeId(), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(BindingCounts, RecordSizes, ::testing::Values(0, 1, 2, 3, 9));

}  // namespace
}  // namespace graph::query::execution
