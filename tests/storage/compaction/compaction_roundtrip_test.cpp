// A large graph loses 90% of itself, is compacted in one flush and reopened:
// everything that survived must read back exactly, whatever ids it now has.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file/integrity_checker.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "support/temp_dir.hpp"

namespace graph::storage::test {
namespace {

// QAV_COMPACTION_NODES sets the size (100000 gives the 100,000 nodes and
// 300,000 edges of a full run, which takes most of a minute: building and
// deleting the graph through the write path takes nearly all of it, the pass
// itself under a second). By default the test runs smaller.
int nodeCount() {
    // atoi gives 0 for text that is not a number, so an unset, malformed, zero or negative value
    // falls through to the built-in size instead of producing an empty graph.
    if (const char* text = std::getenv("QAV_COMPACTION_NODES")) {
        const int n = std::atoi(text);
        if (n > 0) return n;
    }
#ifdef NDEBUG
    return 20000;
#else
    return 5000;  // debug and sanitizer builds
#endif
}
// Both sizes are fixed before main runs, and kEdges must stay below kNodes because it is computed
// from it. Changing the environment variable later in the process has no effect.
const int kNodes = nodeCount();
const int kEdges = 3 * kNodes;
constexpr int kStateKeys = 40;

// Edges name their ends by uid, not by stored node id, because compaction may renumber the nodes.
// A dead edge keeps its place in the vector, since the nodes' lists refer to edges by index.
struct EdgeModel {
    int64_t source = 0;  // node uid
    int64_t target = 0;
    std::string type;
    PropertyMap properties;
    bool alive = true;
};

struct NodeModel {
    // Kept sorted, so that it compares equal to what labelsOf returns.
    std::vector<std::string> labels;
    PropertyMap properties;
    bool alive = true;
    std::vector<int> out;  // edge model indexes, oldest first
    std::vector<int> in;
};

struct GraphModel {
    std::vector<NodeModel> nodes;  // index = uid
    std::vector<EdgeModel> edges;
    // A removed key stays here with an empty map, so that the comparison also proves the removal.
    std::map<std::string, PropertyMap> states;
};

// Long enough to put the node's map into a blob chain of several blobs.
std::string longText(int seed) { return std::string(700 + seed % 300, static_cast<char>('a' + seed % 26)); }

// The uid property is the identity that survives renumbering; uidOf reads it back. Odd uids also
// get a long text: uid 301 gives 701 characters of 'p', as 301 % 300 is 1 and 301 % 26 is 15.
PropertyMap nodeProperties(int uid) {
    PropertyMap p{{"uid", PropertyValue(int64_t{uid})}, {"name", PropertyValue("n" + std::to_string(uid))}};
    if (uid % 2 == 1) p["bio"] = PropertyValue(longText(uid));
    return p;
}

std::vector<std::string> labelsOf(const DataManager& dm, const Node& node) {
    std::vector<std::string> names;
    for (int64_t token : node.getLabelIds()) names.push_back(dm.resolveTokenName(token));
    std::sort(names.begin(), names.end());
    return names;
}

// Returns -1 for a node without a uid, which the caller reports as lost properties.
int64_t uidOf(const DataManager& dm, int64_t nodeId) {
    const PropertyMap p = dm.getNodeProperties(nodeId);
    auto it = p.find("uid");
    return it == p.end() ? -1 : it->second.get<int64_t>();
}

// Every surviving node, edge list, property, label and state value of the
// model must be read back, and nothing else.
void expectMatchesModel(const DataManager& dm, const GraphModel& model) {
    // The upper bound is raised to at least 1, so that a file without nodes is asked for the range
    // 1..1 and not for a reversed one.
    const int64_t maxNode = dm.getIdAllocator(EntityType::Node)->getCurrentMaxId();
    const std::vector<Node> stored = dm.getNodesInRange(1, std::max<int64_t>(maxNode, 1), UINT64_MAX);
    size_t alive = 0;
    for (const NodeModel& n : model.nodes) alive += n.alive ? 1 : 0;
    // Equal counts, together with the checks below that each uid is alive and seen once, make the
    // match one to one. A missing node therefore cannot hide behind a duplicate or a revived one.
    ASSERT_EQ(stored.size(), alive);

    std::vector<bool> seen(model.nodes.size(), false);
    for (const Node& node : stored) {
        const int64_t uid = uidOf(dm, node.getId());
        ASSERT_GE(uid, 0) << "node " << node.getId() << " lost its properties";
        ASSERT_LT(uid, static_cast<int64_t>(model.nodes.size()));
        const NodeModel& expected = model.nodes[uid];
        ASSERT_TRUE(expected.alive) << "deleted node uid " << uid << " is back";
        ASSERT_FALSE(seen[uid]) << "node uid " << uid << " appears twice";
        seen[uid] = true;
        EXPECT_EQ(labelsOf(dm, node), expected.labels) << "uid " << uid;
        EXPECT_EQ(dm.getNodeProperties(node.getId()), expected.properties) << "uid " << uid;

        // Chains are newest first.
        std::vector<int> outExpected, inExpected;
        // The model's lists still hold deleted edges, so these are filtered out before the order
        // is turned round. With out = {4, 9, 12} and edge 9 dead, the expected chain is {12, 4}.
        for (int e : expected.out) if (model.edges[e].alive) outExpected.push_back(e);
        for (int e : expected.in) if (model.edges[e].alive) inExpected.push_back(e);
        std::reverse(outExpected.begin(), outExpected.end());
        std::reverse(inExpected.begin(), inExpected.end());

        const std::vector<Edge> out = dm.findEdgesByNode(node.getId(), "out");
        ASSERT_EQ(out.size(), outExpected.size()) << "uid " << uid;
        for (size_t i = 0; i < out.size(); ++i) {
            // Edges are matched by position in the chain, as their ids may have changed too. A
            // lost, repeated or reordered link therefore shows up as a wrong endpoint, type or
            // property map.
            const EdgeModel& m = model.edges[outExpected[i]];
            EXPECT_EQ(out[i].getSourceNodeId(), node.getId());
            EXPECT_EQ(uidOf(dm, out[i].getTargetNodeId()), m.target);
            EXPECT_EQ(dm.resolveTokenName(out[i].getTypeId()), m.type);
            EXPECT_EQ(dm.getEdgeProperties(out[i].getId()), m.properties);
        }
        // The incoming side checks only the endpoints. Type and properties were compared through
        // the source's outgoing list, and a live edge always has a live source in this model.
        const std::vector<Edge> in = dm.findEdgesByNode(node.getId(), "in");
        ASSERT_EQ(in.size(), inExpected.size()) << "uid " << uid;
        for (size_t i = 0; i < in.size(); ++i) {
            EXPECT_EQ(in[i].getTargetNodeId(), node.getId());
            EXPECT_EQ(uidOf(dm, in[i].getSourceNodeId()), model.edges[inExpected[i]].source);
        }
    }
    for (const auto& [key, value] : model.states) EXPECT_EQ(dm.getStateProperties(key), value) << key;
}

TEST(CompactionRoundTrip, NinetyPercentDeletedReadsBackAfterCompactionAndReopen) {
    graph::test::TempDir dir;
    const std::string path = dir.file("big.db");
    // The fixed seed makes the run repeatable. The order of the draws is part of the test data, so
    // an extra draw anywhere changes everything after it.
    std::mt19937_64 rng(20261215);
    GraphModel model;

    auto storage = std::make_unique<FileStorage>(path, 10000, OpenMode::CREATE_NEW);
    storage->open();
    auto dm = storage->getDataManager();

    const std::vector<std::string> labelNames{"Person", "City", "Tag"};
    const std::vector<std::string> typeNames{"KNOWS", "LIVES_IN"};
    std::vector<int64_t> labelTokens, typeTokens;
    for (const auto& l : labelNames) labelTokens.push_back(dm->getOrCreateTokenId(l));
    for (const auto& t : typeNames) typeTokens.push_back(dm->getOrCreateTokenId(t));

    std::vector<Node> nodes;
    model.nodes.resize(kNodes);
    for (int uid = 0; uid < kNodes; ++uid) {
        // Id 0 means not yet assigned; addNodes fills in the real ids, which are read back from
        // the same vector below.
        Node node(0, labelTokens[uid % 3]);
        NodeModel& m = model.nodes[uid];
        m.labels.push_back(labelNames[uid % 3]);
        // The second label always differs from the first. Uid 14 gets Tag (14 % 3 = 2) and then
        // Person (15 % 3 = 0), which the sort turns into Person, Tag.
        if (uid % 7 == 0) {
            node.addLabelId(labelTokens[(uid + 1) % 3]);
            m.labels.push_back(labelNames[(uid + 1) % 3]);
        }
        std::sort(m.labels.begin(), m.labels.end());
        m.properties = nodeProperties(uid);
        nodes.push_back(node);
    }
    dm->addNodes(nodes);
    std::vector<int64_t> nodeIds(kNodes);
    for (int uid = 0; uid < kNodes; ++uid) {
        nodeIds[uid] = nodes[uid].getId();
        dm->addNodeProperties(nodeIds[uid], model.nodes[uid].properties);
    }

    model.edges.resize(kEdges);
    std::uniform_int_distribution<int> pick(0, kNodes - 1);
    std::vector<Edge> edges;
    for (int e = 0; e < kEdges; ++e) {
        EdgeModel& m = model.edges[e];
        // Both ends are drawn independently, so self-loops and parallel edges can occur. A
        // self-loop is entered in both lists of the same node.
        m.source = pick(rng);
        m.target = pick(rng);
        m.type = typeNames[e % 2];
        // Every third edge has a small map, and every sixtieth adds a long text to it. Edge 60
        // gets w = 30.0 and 760 characters of 'i'.
        if (e % 3 == 0) {
            m.properties = {{"w", PropertyValue(static_cast<double>(e) / 2)}};
            if (e % 60 == 0) m.properties["note"] = PropertyValue(longText(e));
        }
        edges.emplace_back(0, nodeIds[m.source], nodeIds[m.target], typeTokens[e % 2]);
        model.nodes[m.source].out.push_back(e);
        model.nodes[m.target].in.push_back(e);
    }
    // Nodes had to be added first, because the edges carry their stored ids. The order of this
    // batch decides the order of the chains that are compared later.
    dm->addEdges(edges);
    std::vector<int64_t> edgeIds(kEdges);
    for (int e = 0; e < kEdges; ++e) {
        edgeIds[e] = edges[e].getId();
        if (!model.edges[e].properties.empty()) dm->addEdgeProperties(edgeIds[e], model.edges[e].properties);
    }

    for (int k = 0; k < kStateKeys; ++k) {
        const std::string key = "app.key." + std::to_string(k);
        PropertyMap value{{"k", PropertyValue(int64_t{k})}};
        if (k % 3 == 0) value["text"] = PropertyValue(longText(k));
        // The last argument alternates with k while the long text follows k % 3, so all four
        // combinations of the two occur.
        dm->addStateProperties(key, value, k % 2 == 0);
        model.states[key] = value;
    }
    storage->save();
    const auto fullSize = std::filesystem::file_size(path);

    // 90% of the nodes go, with their edges; then a tenth of what is left of
    // the edges and a third of the state keys.
    std::bernoulli_distribution drop(0.9);
    // The model has to mark the edges on both sides of a deleted node itself. An edge may be
    // marked twice, when both ends go or when it is a self-loop.
    for (int uid = 0; uid < kNodes; ++uid) {
        if (!drop(rng)) continue;
        Node node = dm->getNode(nodeIds[uid]);
        dm->deleteNode(node);
        model.nodes[uid].alive = false;
        for (int e : model.nodes[uid].out) model.edges[e].alive = false;
        for (int e : model.nodes[uid].in) model.edges[e].alive = false;
    }
    std::bernoulli_distribution dropEdge(0.1);
    for (int e = 0; e < kEdges; ++e) {
        // The draw is made only for edges that are still alive, so dead ones do not use up random
        // numbers.
        if (!model.edges[e].alive || !dropEdge(rng)) continue;
        Edge edge = dm->getEdge(edgeIds[e]);
        dm->deleteEdge(edge);
        model.edges[e].alive = false;
    }
    // Steps through the same multiples of three that were given a long text, 14 of the 40 keys.
    for (int k = 0; k < kStateKeys; k += 3) {
        const std::string key = "app.key." + std::to_string(k);
        dm->removeState(key);
        model.states[key] = PropertyMap{};
    }

    // The stored ids noted while building are not used beyond this point, as the pass may give
    // them to other entities.
    storage->setCompactionEnabled(true);
    storage->flush();
    EXPECT_FALSE(dm->hasUnsavedChanges()) << "the pass's rewrites must be saved by the flush";
    {
        SCOPED_TRACE("same session, after the pass");
        // Checked before closing as well, so that stale state in memory is told apart from wrong
        // data in the file.
        expectMatchesModel(*dm, model);
    }
    dm.reset();
    storage->close();
    // One pass packs at most five segments per kind, so how much it gives
    // back depends on the size; it must give back something.
    EXPECT_LT(std::filesystem::file_size(path), fullSize) << "from " << fullSize;
    std::cout << "file size " << fullSize << " -> " << std::filesystem::file_size(path) << " bytes\n";

    // The new storage is constructed before the assignment destroys the old one, so the old one
    // must already be closed here.
    storage = std::make_unique<FileStorage>(path, 10000, OpenMode::OPEN_EXISTING);
    storage->open();
    dm = storage->getDataManager();
    EXPECT_TRUE(storage->verifyIntegrity().allValid);
    {
        SCOPED_TRACE("after reopen");
        expectMatchesModel(*dm, model);
    }

    // The renumbered file keeps working: new entities land in free ids and
    // read back after another reopen.
    Node fresh(0, labelTokens[0]);
    // The label token comes from the first session and must still mean Person after the compaction
    // and the reopen.
    dm->addNode(fresh);
    NodeModel freshModel;
    freshModel.labels = {"Person"};
    freshModel.properties = nodeProperties(kNodes);
    dm->addNodeProperties(fresh.getId(), freshModel.properties);
    // The new node's uid is kNodes, which is exactly the index it gets here; the model relies on
    // index and uid being equal.
    model.nodes.push_back(freshModel);
    dm.reset();
    storage->close();
    storage = std::make_unique<FileStorage>(path, 10000, OpenMode::OPEN_EXISTING);
    storage->open();
    dm = storage->getDataManager();
    {
        SCOPED_TRACE("after a new node and a second reopen");
        expectMatchesModel(*dm, model);
    }
    EXPECT_TRUE(storage->verifyIntegrity().allValid);
    dm.reset();
    storage->close();
}

}  // namespace
}  // namespace graph::storage::test
