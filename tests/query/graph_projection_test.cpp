/*
 * Checks how a GraphProjection is built from stored nodes and edges, and how
 * GraphProjectionManager keeps projections under names. The build tests store a small graph
 * through the fixture, call build with a label, an edge type and a weight property, and compare
 * the node ids and the out- and in-lists. An empty string for one of these means no filter, or no
 * weights. The manager test needs no database and uses hand-made projections.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "query/algorithm/graph_projection.hpp"
#include "query/algorithm/graph_projection_manager.hpp"
#include "query/execution/operator_fixture.hpp"

namespace graph::query::algorithm {
namespace {

using execution::test::OperatorTest;

// Sorted so that the tests can list ids in the order of creation, whatever order the projection
// keeps.
std::vector<int64_t> sortedIds(const GraphProjection& p) {
    std::vector<int64_t> ids(p.nodeIds.begin(), p.nodeIds.end());
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Sorted by neighbour and then weight. Parallel edges stay as equal pairs, so their number is
// compared too.
std::vector<std::pair<int64_t, double>> entries(const std::vector<ProjectedEdge>& edges) {
    std::vector<std::pair<int64_t, double>> out;
    for (const auto& e : edges) out.emplace_back(e.nodeId, e.weight);
    std::sort(out.begin(), out.end());
    return out;
}

class GraphProjectionBuild : public OperatorTest {};

// An unknown label leaves no nodes and therefore no edges, while an unknown type removes the edges
// alone.
TEST_F(GraphProjectionBuild, EmptyDatabaseAndUnknownNamesGiveEmptyProjections) {
    auto empty = GraphProjection::build(dataManager(), "", "", "");
    EXPECT_TRUE(empty.nodeIds.empty());
    EXPECT_EQ(empty.edgeCount, 0);

    const int64_t a = addNode("A");
    const int64_t b = addNode("A");
    addEdge(a, b, "R");
    auto noLabel = GraphProjection::build(dataManager(), "Nope", "", "");
    EXPECT_TRUE(noLabel.nodeIds.empty());
    EXPECT_EQ(noLabel.edgeCount, 0);
    // An unknown edge type keeps the nodes but no edge, and creates no token.
    auto noType = GraphProjection::build(dataManager(), "A", "Nope", "");
    EXPECT_EQ(sortedIds(noType), (std::vector<int64_t>{a, b}));
    EXPECT_EQ(noType.edgeCount, 0);
    EXPECT_TRUE(noType.outEdges.empty());
    // 0 means the name has no token, so looking up the type during the build did not register it.
    EXPECT_EQ(dm().resolveTokenId("Nope"), 0);
}

// One node gets A as its second label, and must be found under A as well as under B.
TEST_F(GraphProjectionBuild, LabelInAnySlotSelectsTheNode) {
    const int64_t onlyA = addNode("A");
    const int64_t bThenA = addNode("B");
    Node node = dm().getNode(bThenA);
    node.addLabelId(token("A"));
    // The label was added to a node object held by the test; it has to be written back before a
    // build can see it.
    dm().updateNode(node);
    const int64_t onlyB = addNode("B");
    const int64_t unlabelled = addNode();
    // Added and removed again, so it must be missing from the results for A and for the empty
    // label alike.
    const int64_t deleted = addNode("A");
    deleteNode(deleted);

    EXPECT_EQ(sortedIds(GraphProjection::build(dataManager(), "A", "", "")),
              (std::vector<int64_t>{onlyA, bThenA}));
    EXPECT_EQ(sortedIds(GraphProjection::build(dataManager(), "B", "", "")),
              (std::vector<int64_t>{bThenA, onlyB}));
    EXPECT_EQ(sortedIds(GraphProjection::build(dataManager(), "", "", "")),
              (std::vector<int64_t>{onlyA, bThenA, onlyB, unlabelled}));
}

// An edge counts only if both of its ends are selected, so the one to the Q node is dropped
// although its source is in the projection.
TEST_F(GraphProjectionBuild, EdgesBetweenSelectedNodesOfTheType) {
    const int64_t a = addNode("P");
    const int64_t b = addNode("P");
    const int64_t outside = addNode("Q");
    addEdge(a, b, "R");
    addEdge(a, b, "R");  // parallel: a second entry
    addEdge(a, a, "R");  // self-loop: once in each list
    addEdge(a, outside, "R");
    addEdge(b, a, "S");

    auto all = GraphProjection::build(dataManager(), "P", "", "");
    EXPECT_FALSE(all.weighted);
    // Five edges are stored and one leaves the selection. What remains is two from a to b, the
    // self-loop, and the S edge from b to a.
    EXPECT_EQ(all.edgeCount, 4);
    EXPECT_EQ(entries(all.getOutNeighbors(a)), (std::vector<std::pair<int64_t, double>>{{a, 1}, {b, 1}, {b, 1}}));
    EXPECT_EQ(entries(all.getInNeighbors(a)), (std::vector<std::pair<int64_t, double>>{{a, 1}, {b, 1}}));
    EXPECT_EQ(entries(all.getInNeighbors(b)), (std::vector<std::pair<int64_t, double>>{{a, 1}, {a, 1}}));

    auto onlyR = GraphProjection::build(dataManager(), "P", "R", "");
    EXPECT_EQ(onlyR.edgeCount, 3);
    EXPECT_TRUE(onlyR.getOutNeighbors(b).empty());
    // The addresses are compared: a node without edges gets a reference to one shared empty list,
    // not a list of its own.
    EXPECT_EQ(&onlyR.getOutNeighbors(b), &GraphProjection::EMPTY_EDGES);
    EXPECT_TRUE(onlyR.getOutNeighbors(outside).empty());
    EXPECT_TRUE(onlyR.getInNeighbors(12345).empty());
    // Checked after the lookups above, so it also shows that asking for b's neighbours did not
    // insert an empty entry.
    EXPECT_FALSE(onlyR.outEdges.contains(b));
}

// Read in bulk, the lists still come in the order of each node's stored
// chain (newest relationship first), in-lists in the order sources come.
TEST_F(GraphProjectionBuild, ListsFollowTheStoredChains) {
    std::vector<int64_t> nodes;
    for (int i = 0; i < 6; ++i) nodes.push_back(addNode("P"));
    for (int round = 0; round < 3; ++round) {
        // The formula gives each node three different targets and no self-loop: node 0 points to
        // 1, 3 and 5, node 1 to 0, 2 and 4. Edges are added round by round, so the edges of one
        // node are not stored next to each other.
        for (size_t i = 0; i < nodes.size(); ++i) addEdge(nodes[i], nodes[(i * 5 + round * 2 + 1) % nodes.size()], "R");
    }
    // Joins node 0's chain under another type, so the listing must step over it without disturbing
    // the order of the rest.
    addEdge(nodes[0], nodes[1], "S");
    const GraphProjection projection = GraphProjection::build(dataManager(), "P", "R", "");
    const int64_t r = dataManager()->resolveTokenId("R");
    // The expected in-lists, filled while the sources are walked in the projection's own node
    // order; that order is what the last loop compares with.
    std::unordered_map<int64_t, std::vector<int64_t>> in;
    for (const int64_t source : projection.nodeIds) {
        std::vector<int64_t> chain;
        for (const Edge& edge : dataManager()->findEdgesByNode(source, "out")) {
            if (edge.getTypeId() == r) chain.push_back(edge.getTargetNodeId());
        }
        std::vector<int64_t> listed;
        for (const ProjectedEdge& edge : projection.getOutNeighbors(source)) {
            listed.push_back(edge.nodeId);
            in[edge.nodeId].push_back(source);
        }
        EXPECT_EQ(listed, chain) << source;
    }
    for (const auto& [target, sources] : in) {
        std::vector<int64_t> listed;
        for (const ProjectedEdge& edge : projection.getInNeighbors(target)) listed.push_back(edge.nodeId);
        EXPECT_EQ(listed, sources) << target;
    }
    // Six nodes with three R edges each; the S edge is not counted.
    EXPECT_EQ(projection.edgeCount, 18);
}

// Integers and doubles are used as weights. Text, even "7", a boolean or a missing property falls
// back to 1.0 and is no error.
TEST_F(GraphProjectionBuild, WeightsFromNumericPropertiesOnly) {
    struct Case {
        PropertyMap properties;
        double weight;
    };
    const std::vector<Case> cases = {
        {{{"w", PropertyValue(int64_t{3})}}, 3.0},
        {{{"w", PropertyValue(2.5)}}, 2.5},
        {{{"w", PropertyValue("7")}}, 1.0},
        {{{"w", PropertyValue(true)}}, 1.0},
        {{{"other", PropertyValue(int64_t{9})}}, 1.0},
    };
    // Each case has a target of its own, so the single entry in that target's in-list belongs to
    // the case of the same index.
    const int64_t hub = addNode("P");
    std::vector<int64_t> targets;
    for (const Case& c : cases) {
        targets.push_back(addNode("P"));
        addEdge(hub, targets.back(), "R", c.properties);
    }
    auto weighted = GraphProjection::build(dataManager(), "P", "R", "w");
    EXPECT_TRUE(weighted.weighted);
    auto unweighted = GraphProjection::build(dataManager(), "P", "R", "");
    for (size_t i = 0; i < cases.size(); ++i) {
        // Must hold before entry 0 is read.
        ASSERT_EQ(weighted.getInNeighbors(targets[i]).size(), 1u);
        EXPECT_DOUBLE_EQ(weighted.getInNeighbors(targets[i])[0].weight, cases[i].weight) << i;
        EXPECT_DOUBLE_EQ(unweighted.getInNeighbors(targets[i])[0].weight, 1.0) << i;
    }
}

// The node and the edge are added after the build, and the projection must still show two nodes
// and no edge.
TEST_F(GraphProjectionBuild, IsASnapshot) {
    const int64_t a = addNode("P");
    const int64_t b = addNode("P");
    auto before = GraphProjection::build(dataManager(), "P", "", "");
    addNode("P");
    addEdge(a, b, "R");
    EXPECT_EQ(before.nodeIds.size(), 2u);
    EXPECT_EQ(before.edgeCount, 0);
}

TEST(GraphProjectionManager, NamesAreKeptDroppedAndReused) {
    GraphProjectionManager manager;
    auto first = std::make_shared<GraphProjection>();
    // Marks the first projection, so that it can be told from the second, which is left as
    // constructed.
    first->edgeCount = 1;
    manager.addProjection("g", first);
    EXPECT_EQ(manager.getProjection("g"), first);

    auto second = std::make_shared<GraphProjection>();
    try {
        manager.addProjection("g", second);
        FAIL() << "a taken name was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Graph projection 'g' already exists");
    }
    // The same pointer as before: the refused call did not replace the entry.
    EXPECT_EQ(manager.getProjection("g"), first);

    // "G" differs from the stored name only in case, so names must match exactly. Looking up and
    // dropping an unknown name fail with the same message.
    for (const std::string name : {"G", "missing"}) {
        try {
            (void)manager.getProjection(name);
            FAIL() << name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Graph projection '" + name + "' not found");
        }
        try {
            manager.dropProjection(name);
            FAIL() << name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Graph projection '" + name + "' not found");
        }
    }

    // A running algorithm's reference outlives the drop.
    auto held = manager.getProjection("g");
    // Drops only the manager's own reference. The shared pointer taken just before keeps the
    // object alive, and its edge count of 1 is still readable below.
    manager.dropProjection("g");
    EXPECT_EQ(held->edgeCount, 1);
    EXPECT_THROW((void)manager.getProjection("g"), std::runtime_error);
    manager.addProjection("g", second);
    EXPECT_EQ(manager.getProjection("g"), second);
}

}  // namespace
}  // namespace graph::query::algorithm
