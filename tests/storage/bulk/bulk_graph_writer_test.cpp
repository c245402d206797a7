/*
 * Checks that a graph written through the bulk writer ends up as the same records as one written
 * through the data manager's batched calls. The same pseudo-random graph is generated twice, each
 * time in an empty database, stored once by each road, saved, reopened and turned into text rows
 * that are compared one by one. The rows hold raw ids and chain links, so a difference in id
 * assignment or linking shows up as well as a wrong property. A second test covers refused batches
 * and the demand for an empty graph. Both tests add nodes before relationships, because
 * relationships name node ids.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property_value.hpp"
#include "storage/bulk/bulk_graph_writer.hpp"
#include "storage/graph/constraints/entity_validator.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph_storage_fixture.hpp"

namespace graph::storage::test {
namespace {

// Copies the map into a sorted one first, so equal maps give equal text whatever order PropertyMap
// iterates in. An empty map gives {}.
std::string describe(const PropertyMap& properties) {
    const std::map<std::string, PropertyValue> sorted(properties.begin(), properties.end());
    std::string text = "{";
    for (const auto& [key, value] : sorted) text += key + "=" + value.toString() + ";";
    return text + "}";
}

class BulkGraphWriterTest : public GraphStorageTest {
protected:
    // The graph as batches: labelled nodes, some with properties (one too
    // long for a property record), then relationships of three types with
    // self-loops, parallel ones, properties on some, and nodes left without.
    struct Batches {
        std::vector<std::vector<Node>> nodes;
        std::vector<std::vector<Edge>> edges;
    };
    // Repeatable by design: the seed is fixed and the tokens are created in a fixed order, so two
    // calls on empty databases give equal batches. Relationships name their ends before any node
    // is stored, which relies on the nodes receiving ids 1 to 700 in batch order.
    Batches graph() const {
        const int64_t a = dm->getOrCreateTokenId("A");
        const int64_t b = dm->getOrCreateTokenId("B");
        const std::vector<int64_t> types = {dm->getOrCreateTokenId("KNOWS"), dm->getOrCreateTokenId("LIKES"),
                                            dm->getOrCreateTokenId("SELF")};
        uint64_t seed = 12345;
        // The unsigned product wraps modulo 2^64. The shift drops the low 33 bits, which repeat
        // with short periods in such a generator, and leaves 31 bits for the remainder.
        auto next = [&seed](uint64_t bound) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            return (seed >> 33) % bound;
        };
        Batches batches;
        constexpr int kNodes = 700;
        for (int i = 0; i < kNodes; ++i) {
            // True at i = 0, so back() below has a batch to work on. 700 nodes give eight batches,
            // the last with 21 nodes.
            if (i % 97 == 0) batches.nodes.emplace_back();
            Node node(0, i % 3 == 2 ? b : a);
            // At i = 5 the first label is b already and b is added again, so a repeated label is
            // part of the input.
            if (i % 5 == 0) node.addLabelId(b);
            if (i % 4 != 3) node.setProperties({{"name", PropertyValue("n" + std::to_string(i))}});
            if (i == 10) node.setProperties({{"text", PropertyValue(std::string(20000, 'x'))}});
            batches.nodes.back().push_back(std::move(node));
        }
        // These start values are used: i = 0 is a multiple of 13, so the first relationship runs
        // from node 1 to itself.
        int64_t lastSource = 1, lastTarget = 1;
        for (int i = 0; i < 3000; ++i) {
            // 3,000 relationships give 15 batches, the last with 46.
            if (i % 211 == 0) batches.edges.emplace_back();
            // Nodes past 600 keep no relationship.
            int64_t source = 1 + static_cast<int64_t>(next(600));
            int64_t target = 1 + static_cast<int64_t>(next(600));
            if (i % 17 == 0) target = source;
            // Comes after the self-loop rule and overrides it: i = 221 is a multiple of both 17
            // and 13 and takes the ends of relationship 220. The type is still drawn anew, so
            // parallel relationships may differ in type.
            if (i % 13 == 0) source = lastSource, target = lastTarget;
            lastSource = source, lastTarget = target;
            Edge edge(0, source, target, types[next(3)]);
            if (i % 3 == 0) edge.setProperties({{"w", PropertyValue(static_cast<int64_t>(i))}});
            batches.edges.back().push_back(std::move(edge));
        }
        return batches;
    }

    // Every record as saved, read back after a reopen.
    std::vector<std::string> records() {
        // Saving and reopening first makes the rows come from the file and not from records still
        // held in memory.
        save();
        reopen();
        const int64_t all = std::numeric_limits<int64_t>::max();
        std::vector<std::string> rows;
        for (const Node& n : dm->getNodesInRange(1, all, 1u << 20)) {
            std::string labels;
            for (int64_t label : n.getLabelIds()) labels += ":" + std::to_string(label);
            // The chain heads and the property record id with its storage type go into the row, so
            // equal property maps stored differently still count as a difference.
            rows.push_back("node " + std::to_string(n.getId()) + labels + " heads " +
                           std::to_string(n.getFirstOutEdgeId()) + "/" + std::to_string(n.getFirstInEdgeId()) +
                           " props " + std::to_string(n.getPropertyEntityId()) + "/" +
                           std::to_string(static_cast<int>(n.getPropertyStorageType())) +
                           describe(dm->getNodeProperties(n.getId())));
        }
        for (const Edge& e : dm->getEdgesInRange(1, all, 1u << 20)) {
            rows.push_back("edge " + std::to_string(e.getId()) + " " + std::to_string(e.getSourceNodeId()) + "-" +
                           std::to_string(e.getTypeId()) + "->" + std::to_string(e.getTargetNodeId()) + " out " +
                           std::to_string(e.getPrevOutEdgeId()) + "<>" + std::to_string(e.getNextOutEdgeId()) +
                           " in " + std::to_string(e.getPrevInEdgeId()) + "<>" + std::to_string(e.getNextInEdgeId()) +
                           " props " + std::to_string(e.getPropertyEntityId()) + "/" +
                           std::to_string(static_cast<int>(e.getPropertyStorageType())) +
                           describe(dm->getEdgeProperties(e.getId())));
        }
        return rows;
    }
};

// Automatic saves every few dozen changes, in both: the bulk load's
// property records reach the file long before its nodes and relationships.
TEST_F(BulkGraphWriterTest, StoresTheRecordsTheBatchedWritesStore) {
    dm->setMaxDirtyEntities(64);
    Batches batched = graph();
    for (auto& nodes : batched.nodes) dm->addNodes(nodes);
    for (auto& edges : batched.edges) dm->addEdges(edges);
    const std::vector<std::string> expected = records();
    // Runs on the reopened batched graph and includes nodes 601 to 700, which have no
    // relationships.
    for (int64_t node = 1; node <= 700; ++node) expectChainsLinkedBack(node);

    // The writer accepts only an empty graph, and ids must start over for the two sets of rows to
    // be comparable. The dirty limit is set again afterwards.
    recreate();
    dm->setMaxDirtyEntities(64);
    Batches bulk = graph();
    BulkGraphWriter writer(*dm);
    for (auto& nodes : bulk.nodes) writer.addNodes(nodes);
    for (auto& edges : bulk.edges) writer.addEdges(edges);
    writer.finish();
    // The callers' records carry the same ids and properties as addNodes and
    // addEdges leave in theirs.
    for (size_t k = 0; k < bulk.edges.size(); ++k) {
        for (size_t i = 0; i < bulk.edges[k].size(); ++i) {
            EXPECT_EQ(bulk.edges[k][i].getId(), batched.edges[k][i].getId());
            EXPECT_EQ(bulk.edges[k][i].getPropertyEntityId(), batched.edges[k][i].getPropertyEntityId());
        }
    }
    const std::vector<std::string> stored = records();
    // Fatal on a mismatch, because the loop below indexes both lists by the same position.
    ASSERT_EQ(stored.size(), expected.size());
    for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i], expected[i]);
}

// Throws for relationships of one type and lets others pass, so a test can make a chosen member of
// a batch fail.
class RefuseType : public constraints::IEntityValidator {
public:
    explicit RefuseType(int64_t type) : type_(type) {}
    void validateEdgeInsert(const Edge& edge, const PropertyMap&) override {
        if (edge.getTypeId() == type_) throw std::runtime_error("refused");
    }

private:
    int64_t type_;
};

// A refused batch takes no id and leaves nothing held, as with addEdges;
// the writer is only for a graph it fills from empty.
TEST_F(BulkGraphWriterTest, RefusalsStoreNothing) {
    const int64_t knows = dm->getOrCreateTokenId("KNOWS");
    const int64_t nope = dm->getOrCreateTokenId("NOPE");
    dm->getObserverManager().registerValidator(std::make_shared<RefuseType>(nope));
    BulkGraphWriter writer(*dm);
    std::vector<Node> nodes{Node(0, knows), Node(0, knows)};
    writer.addNodes(nodes);

    // The first relationship is acceptable and the second is refused, which shows that a batch
    // fails as a whole.
    std::vector<Edge> refused{Edge(0, 1, 2, knows), Edge(0, 2, 1, nope)};
    EXPECT_THROW(writer.addEdges(refused), std::runtime_error);
    // Only nodes 1 and 2 exist, so target 3 is unknown to the writer.
    std::vector<Edge> foreignEnd{Edge(0, 1, 3, knows)};
    EXPECT_THROW(writer.addEdges(foreignEnd), std::logic_error);
    std::vector<Edge> fine{Edge(0, 2, 1, knows)};
    writer.addEdges(fine);
    // Id 1 proves that neither refused batch used up an id.
    EXPECT_EQ(fine.front().getId(), 1);
    writer.finish();
    EXPECT_EQ(out(2), std::vector<int64_t>{1});
    EXPECT_EQ(in(1), std::vector<int64_t>{1});
    EXPECT_EQ(dm->getEdgesInRange(1, 100, 100).size(), 1u);

    // Now the graph has nodes: no second writer.
    EXPECT_THROW(BulkGraphWriter{*dm}, std::logic_error);
}

}  // namespace
}  // namespace graph::storage::test
