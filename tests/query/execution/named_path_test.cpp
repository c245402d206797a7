/*
 * Checks the operator that binds a whole path to one variable as a list of maps, one for each node
 * or relationship. It takes rows from its child, picks the entities named in its node and edge
 * lists, and places them in turn: node, edge, node and so on. The last test puts a variable-length
 * walk below it, whose single edge variable stands for several hops.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "operator_fixture.hpp"
#include "query/execution/operators/named_path_operator.hpp"
#include "query/execution/operators/var_length_traversal_operator.hpp"

namespace graph::query::execution::test {
namespace {

using operators::NamedPathOperator;

class NamedPathTest : public OperatorTest {
protected:
    // "node:<id>" or "relationship:<id>" per element of the path bound to p.
    static std::vector<std::string> shape(const Record& row) {
        std::vector<std::string> out;
        for (const PropertyValue& element : row.findValue("p")->get<PropertyValue::List>()) {
            const auto& map = element.get<PropertyValue::Map>();
            out.push_back(map.at("_type").toString() + ":" + map.at("_id").toString());
        }
        return out;
    }
    // The two lists interlock: the first edge belongs between the first and second node, so a path
    // has one node more than edges.
    std::unique_ptr<NamedPathOperator> path(std::unique_ptr<PhysicalOperator> child, std::vector<std::string> nodes,
                                            std::vector<std::string> edges) const {
        return std::make_unique<NamedPathOperator>(std::move(child), dataManager(), "p", std::move(nodes),
                                                   std::move(edges));
    }
};

TEST_F(NamedPathTest, ListsBoundEntitiesInPathOrder) {
    const std::vector<int64_t> n = chain(3);
    Record full = nodeRow({{"a", n[0]}, {"b", n[1]}, {"c", n[2]}});
    full.setEdge("r", dm().getEdge(1));
    full.setEdge("s", dm().getEdge(2));
    // Neither b nor the edges are bound here, and p already has a value. The missing entities are
    // left out without an error, and the old p is replaced by the new list.
    Record missing = nodeRow({{"a", n[0]}, {"c", n[2]}});
    missing.setValue("p", PropertyValue("old"));
    // The last row binds nothing and still gets a list, an empty one. The empty second batch is
    // passed on as it is, hence the sizes 3 and 0.
    auto op = path(source({"a"}, {{full, missing, Record()}, {}}), {"a", "b", "c"}, {"r", "s"});
    const auto batches = drainBatches(*op);
    ASSERT_EQ(batchSizes(batches), (std::vector<size_t>{3, 0}));
    EXPECT_EQ(shape(batches[0][0]), (std::vector<std::string>{"node:1", "relationship:1", "node:2",
                                                               "relationship:2", "node:3"}));
    EXPECT_EQ(shape(batches[0][1]), (std::vector<std::string>{"node:1", "node:3"}));
    EXPECT_TRUE(shape(batches[0][2]).empty());
    const auto& first = batches[0][0].findValue("p")->get<PropertyValue::List>()[0].get<PropertyValue::Map>();
    // Besides its kind and id, an element carries the properties of the entity.
    EXPECT_EQ(first.at("name"), PropertyValue("n1"));
    EXPECT_EQ(op->toString(), "NamedPath(p)");
}

TEST_F(NamedPathTest, OwnEntriesWinOverPropertiesOfTheSameName) {
    // The node's own properties use the two reserved keys. The real id and kind must win, or a
    // reader of the path would take "x" for the id.
    const int64_t id = addNode("", {{"_id", PropertyValue("x")}, {"_type", PropertyValue("y")}});
    auto op = path(source({"a"}, {{nodeRow({{"a", id}})}}), {"a"}, {});
    const auto rows = drain(*op);
    const auto& map = rows[0].findValue("p")->get<PropertyValue::List>()[0].get<PropertyValue::Map>();
    EXPECT_EQ(map.at("_id"), PropertyValue(id));
    EXPECT_EQ(map.at("_type"), PropertyValue("node"));
}

// p = (a)-[*0..2]->(b) lists every hop with the nodes between them.
TEST_F(NamedPathTest, VariableLengthHopsAreListed) {
    const std::vector<int64_t> n = chain(3);
    // The name "__anon_1" ties the two operators together: the walk stores its hops under it, and
    // the path operator looks them up there.
    auto walk = std::make_unique<operators::VarLengthTraversalOperator>(
        dataManager(), source({"a"}, {{nodeRow({{"a", n[0]}})}}), "a", "b", "", 0, 2, "out", "__anon_1");
    auto op = path(std::move(walk), {"a", "b"}, {"__anon_1"});
    const auto rows = drain(*op);
    ASSERT_EQ(rows.size(), 3u);
    // With zero hops a and b are the same node, which must be listed once and not twice.
    EXPECT_EQ(shape(rows[0]), (std::vector<std::string>{"node:1"}));
    EXPECT_EQ(shape(rows[1]), (std::vector<std::string>{"node:1", "relationship:1", "node:2"}));
    // With two hops a is node 1 and b is node 3. Node 2 is bound to neither name, so it has to
    // come from the walk itself.
    EXPECT_EQ(shape(rows[2]),
              (std::vector<std::string>{"node:1", "relationship:1", "node:2", "relationship:2", "node:3"}));
}

}  // namespace
}  // namespace graph::query::execution::test
