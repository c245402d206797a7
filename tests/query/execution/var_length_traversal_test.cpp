/*
 * Runs VarLengthTraversalOperator over small graphs and compares the end nodes of the paths, in
 * the order they come out, with lists written by hand. Each test builds its graph through the
 * fixture, feeds start nodes bound to "a" into the operator and reads the ends back from "b".
 * Since the lists are ordered and keep repeats, they pin down both the order of the walk and the
 * number of paths to a node.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "operator_fixture.hpp"
#include "query/execution/operators/var_length_traversal_operator.hpp"
#include "query/query_context.hpp"

namespace graph::query::execution::test {
namespace {

using operators::VarLengthTraversalOperator;

class VarLengthTraversalTest : public OperatorTest {
protected:
    // Wraps the records as a single input batch with the one column "a". Nothing is walked until
    // the caller drains the operator.
    std::unique_ptr<VarLengthTraversalOperator> walk(std::vector<Record> input, int32_t minHops, int32_t maxHops,
                                                     const std::string& direction = "out",
                                                     const std::string& type = "",
                                                     const std::string& edgeVariable = "") const {
        return std::make_unique<VarLengthTraversalOperator>(dataManager(), source({"a"}, {std::move(input)}), "a",
                                                            "b", type, minHops, maxHops, direction, edgeVariable);
    }
    // Starts from one node and returns one id for each path, so a node reached by two paths is
    // listed twice.
    std::vector<int64_t> targets(int64_t start, int32_t minHops, int32_t maxHops,
                                 const std::string& direction = "out", const std::string& type = "") const {
        return nodeIds(drain(*walk({nodeRow({{"a", start}})}, minHops, maxHops, direction, type)), "b");
    }
};

TEST_F(VarLengthTraversalTest, ChainRanges) {
    const std::vector<int64_t> n = chain(4);  // a -> b -> c -> d
    struct Case {
        int32_t minHops, maxHops;
        std::vector<int64_t> targets;
    };
    // Zero hops yield the start node itself, a minimum above the maximum yields nothing, and 1..10
    // simply stops at d, where the chain ends.
    const std::vector<Case> cases = {
        {1, 2, {n[1], n[2]}}, {0, 2, {n[0], n[1], n[2]}}, {2, 2, {n[2]}}, {3, 2, {}}, {1, 10, {n[1], n[2], n[3]}},
    };
    for (const Case& c : cases) EXPECT_EQ(targets(n[0], c.minHops, c.maxHops), c.targets) << c.minHops << ".." << c.maxHops;
    // Going both ways adds nothing here: from b the edge back to a is already on the path.
    EXPECT_EQ(targets(n[0], 1, 2, "both"), (std::vector<int64_t>{n[1], n[2]}));
    EXPECT_EQ(targets(n[0], 1, 3, "out", "NEVER"), (std::vector<int64_t>{}));
    // A path of zero hops uses no edge, so a type that matches no edge still leaves the start
    // node.
    EXPECT_EQ(targets(n[0], 0, 3, "out", "NEVER"), (std::vector<int64_t>{n[0]}));
}

// Edges never repeat on a path, nodes may: cycles and loops are walked.
TEST_F(VarLengthTraversalTest, RelationshipUniquenessFindsCyclesLoopsAndParallelEdges) {
    const int64_t a = addNode();
    const int64_t b = addNode();
    addEdge(a, b);
    addEdge(b, a);
    // After a -> b -> a both edges are used, so the walk ends at two hops although five are
    // allowed.
    EXPECT_EQ(targets(a, 1, 5), (std::vector<int64_t>{b, a}));

    const int64_t looped = addNode();
    addEdge(looped, looped);
    EXPECT_EQ(targets(looped, 1, 1), (std::vector<int64_t>{looped}));
    EXPECT_EQ(targets(looped, 1, 3), (std::vector<int64_t>{looped}));

    const int64_t p = addNode();
    const int64_t q = addNode();
    addEdge(p, q);
    addEdge(p, q);
    // The two edges make two different paths, hence q twice.
    EXPECT_EQ(targets(p, 1, 2), (std::vector<int64_t>{q, q}));
}

TEST_F(VarLengthTraversalTest, TriangleInEdgeOrderAndDeletedNeighbour) {
    const int64_t a = addNode();
    const int64_t b = addNode();
    const int64_t c = addNode();
    addEdge(a, b);
    addEdge(b, c);
    addEdge(a, c);  // newest: walked first
    // c comes first by the direct edge, then b, then c again by way of b.
    EXPECT_EQ(targets(a, 1, 2), (std::vector<int64_t>{c, b, c}));
    deleteNode(b);
    // Without b, both the path ending there and the one passing through it are gone.
    EXPECT_EQ(targets(a, 1, 2), (std::vector<int64_t>{c}));
}

TEST_F(VarLengthTraversalTest, BindsThePathsRelationships) {
    const std::vector<int64_t> n = chain(3);
    // chain(3) creates two edges, so id 2 is the one from the second node to the third.
    const int64_t second = 2;  // edge ids follow creation order
    dm().addEdgeProperties(second, {{"_id", PropertyValue("mine")}, {"w", PropertyValue(5)}});
    const auto rows = drain(*walk({nodeRow({{"a", n[0]}})}, 0, 2, "out", "", "r"));
    // Has to stop the test on failure, since rows[2] is read below.
    ASSERT_EQ(rows.size(), 3u);
    std::vector<size_t> lengths;
    for (const Record& row : rows) lengths.push_back(row.findValue("r")->get<PropertyValue::List>().size());
    EXPECT_EQ(lengths, (std::vector<size_t>{0, 1, 2}));
    const auto& hops = rows[2].findValue("r")->get<PropertyValue::List>();
    const auto& last = hops[1].get<PropertyValue::Map>();
    // The edge's own property named "_id" does not hide its real id: the map holds 2, not "mine".
    EXPECT_EQ(last.at("_id"), PropertyValue(second));
    EXPECT_EQ(last.at("_type"), PropertyValue("relationship"));
    EXPECT_EQ(last.at("w"), PropertyValue(5));
    // The variables are known without opening the operator or giving it a row.
    EXPECT_EQ(walk({}, 1, 2, "out", "", "r")->getOutputVariables(), (std::vector<std::string>{"a", "b", "r"}));
}

TEST_F(VarLengthTraversalTest, BoundTargetIsWherePathsEnd) {
    const std::vector<int64_t> n = chain(4);
    // With b already bound, paths to the second and fourth node are walked but not returned.
    EXPECT_EQ(nodeIds(drain(*walk({nodeRow({{"a", n[0]}, {"b", n[2]}})}, 1, 3)), "b"), (std::vector<int64_t>{n[2]}));
}

// The query's depth limit never shortens an answer: a path that would grow
// past it fails the walk, and a range or a graph that ends first is walked.
TEST_F(VarLengthTraversalTest, DepthLimitOfTheQueryFailsOnlyWalksThatWouldPassIt) {
    const std::vector<int64_t> n = chain(4);  // paths of 1 to 3 hops from n[0]
    // Limit 2 fails with maxHops 100 because the path at the third node could still grow to the
    // fourth. Limit 3 passes because the fourth node has no further edge, and limit 0 stops
    // nothing.
    const struct {
        int32_t limit, maxHops;
        std::vector<int64_t> targets;  // empty: the walk fails
    } cases[] = {
        {2, 100, {}},
        {2, 2, {n[1], n[2]}},
        {3, 100, {n[1], n[2], n[3]}},
        {0, 100, {n[1], n[2], n[3]}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", maxHops " + std::to_string(c.maxHops));
        auto op = walk({nodeRow({{"a", n[0]}})}, 1, c.maxHops);
        QueryContext context;
        context.maxVarLengthDepth = c.limit;
        // The operator is handed a bare pointer, so the context has to live until the drain is
        // over.
        op->queryContext = &context;
        if (c.targets.empty()) {
            try {
                drain(*op);
                ADD_FAILURE() << "the walk passed its limit";
            } catch (const std::runtime_error& e) {
                // The error has to name the setting, so that a user knows what to raise.
                EXPECT_NE(std::string(e.what()).find("\"query.max_var_length_depth\""), std::string::npos) << e.what();
            }
        } else {
            EXPECT_EQ(nodeIds(drain(*op), "b"), c.targets);
        }
        // The text shows the range of the query, not the limit taken from the context.
        EXPECT_EQ(op->toString(), "VarLengthTraversal(a -[*1.." + std::to_string(c.maxHops) + "]-> b)");
    }
}

TEST_F(VarLengthTraversalTest, ResumesAcrossBatchesOf1000) {
    const int64_t hub = addNode();
    std::vector<Node> leaves(3000, Node(0, 0));
    dm().addNodes(leaves);
    // The ids are read back from the vector, which addNodes has filled in.
    for (const Node& leaf : leaves) addEdge(hub, leaf.getId());
    // The first row binds "a" to a number instead of a node. It adds no rows and does not end the
    // walk.
    std::vector<Record> input = {valueRow("a", PropertyValue(1)), nodeRow({{"a", hub}})};
    auto op = walk(input, 1, 1);
    // One input row gives 3000 results, so the operator must keep its place among the hub's edges
    // from one batch to the next.
    EXPECT_EQ(batchSizes(drainBatches(*op)), (std::vector<size_t>{1000, 1000, 1000}));
}

}  // namespace
}  // namespace graph::query::execution::test
