/*
 * Builds a large random graph through the data manager, mirrors each write in an in-memory model,
 * and compares the two before and after the storage is reopened. The helpers write to the database
 * first and to the model second, because a new record's id is known only once the database has
 * assigned it. All random choices draw on one generator, so adding or reordering a single pick
 * changes the rest of the run. The comparison walks id ranges rather than the model's entries, so
 * it also notices deleted records that still read back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph_storage_fixture.hpp"

namespace graph::storage::test {
namespace {

// An in-memory model of the graph, kept next to the database through every
// write and compared with it in full.
struct Model {
    struct NodeState {
        std::vector<int64_t> labels;
        PropertyMap properties;
    };
    struct EdgeState {
        int64_t source = 0;
        int64_t target = 0;
        int64_t type = 0;
        PropertyMap properties;
    };
    // An id absent from these two maps must read back from the database as an empty record with id
    // 0.
    std::map<int64_t, NodeState> nodes;
    std::map<int64_t, EdgeState> edges;
    // Newest first, as the chains keep them.
    std::map<int64_t, std::vector<int64_t>> out;
    // An edge id stands in one list of out and one of in; a self-loop stands in both lists of the
    // same node.
    std::map<int64_t, std::vector<int64_t>> in;

    void addEdge(int64_t id, EdgeState state) {
        out[state.source].insert(out[state.source].begin(), id);
        in[state.target].insert(in[state.target].begin(), id);
        edges[id] = std::move(state);
    }
    void removeEdge(int64_t id) {
        // This is a reference into the map, so the entry may be erased only after both lists have
        // been updated through it.
        const EdgeState& e = edges.at(id);
        std::erase(out[e.source], id);
        std::erase(in[e.target], id);
        edges.erase(id);
    }
    void removeNode(int64_t id) {
        // A copy is needed because removeEdge edits these very lists while the loop below runs.
        std::vector<int64_t> attached = out[id];
        attached.insert(attached.end(), in[id].begin(), in[id].end());
        // A self-loop was collected twice, from out and from in. Without the sort and unique, its
        // second removal would make edges.at throw.
        std::sort(attached.begin(), attached.end());
        attached.erase(std::unique(attached.begin(), attached.end()), attached.end());
        for (const int64_t e : attached) removeEdge(e);
        out.erase(id);
        in.erase(id);
        nodes.erase(id);
    }
};

class DataManagerEndToEnd : public GraphStorageTest {
protected:
    // The fixed seed lets a failing run be repeated with the same sequence of random numbers.
    std::mt19937_64 random{20240611};

    // Gives a value from 0 to n - 1. n must be positive, since a remainder by zero is undefined.
    int64_t pick(int64_t n) { return static_cast<int64_t>(random() % static_cast<uint64_t>(n)); }
    template <class Map>
    int64_t anyKey(const Map& map) {
        // The map must not be empty, or pick would divide by zero. Map iterators step one entry at
        // a time, so a call takes time linear in the map's size.
        auto it = map.begin();
        std::advance(it, pick(static_cast<int64_t>(map.size())));
        return it->first;
    }

    // Mostly small maps; about one in eight holds a text long enough for a
    // blob chain.
    PropertyMap someProperties(int64_t seed) {
        PropertyMap map;
        // Zero to three numbered keys, with values derived from the seed: seed 12 with count 3
        // gives k0=120, k1=121 and k2=122. All the picks may miss, so an empty map is a normal
        // result.
        const int64_t count = pick(4);
        for (int64_t k = 0; k < count; ++k) map["k" + std::to_string(k)] = PropertyValue(seed * 10 + k);
        if (pick(3) == 0) map["name"] = PropertyValue("n" + std::to_string(seed));
        if (pick(8) == 0) map["text"] = PropertyValue(std::string(260 + pick(400), static_cast<char>('a' + pick(26))));
        if (pick(10) == 0) map["score"] = PropertyValue(static_cast<double>(seed) / 7.0);
        return map;
    }

    std::vector<int64_t> someLabels() {
        std::vector<int64_t> labels;
        // Draws up to three labels from 1 to 20. A repeated draw is dropped, not drawn again, so
        // the list can be shorter than the count picked, or empty.
        for (int64_t k = pick(4); k > 0; --k) {
            const int64_t label = 1 + pick(20);
            if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
        }
        return labels;
    }

    void addNodes(Model& model, int count) {
        // Half in one batch, half one by one followed by their properties.
        std::vector<Node> batch;
        // Runs parallel to batch: maps[i] holds the properties of batch[i] until the ids are
        // known.
        std::vector<PropertyMap> maps;
        for (int i = 0; i < count / 2; ++i) {
            Node node;
            node.setLabelIds(someLabels());
            maps.push_back(someProperties(i));
            node.setProperties(maps.back());
            batch.push_back(node);
        }
        dm->addNodes(batch);
        // Ids are read only now because addNodes writes them into the batch's own records.
        for (size_t i = 0; i < batch.size(); ++i) model.nodes[batch[i].getId()] = {batch[i].getLabelIds(), maps[i]};
        for (int i = 0; i < count / 2; ++i) {
            Node node;
            node.setLabelIds(someLabels());
            // The offset keeps these seeds apart from the batch half: with count 10000 the batch
            // uses 0 to 4999 and this loop 10000 to 14999.
            const PropertyMap properties = someProperties(i + count);
            dm->addNode(node);
            if (!properties.empty()) dm->addNodeProperties(node.getId(), properties);
            model.nodes[node.getId()] = {node.getLabelIds(), properties};
        }
    }

    // Even steps collect edges for batches and odd steps write one edge at once, so both write
    // paths extend the same nodes' chains. Endpoints are drawn independently and may coincide,
    // which gives self-loops.
    void addEdges(Model& model, int count) {
        std::vector<int64_t> ids;
        for (const auto& [id, state] : model.nodes) ids.push_back(id);
        std::vector<Edge> batch;
        std::vector<Model::EdgeState> states;
        for (int i = 0; i < count; ++i) {
            Model::EdgeState state{ids[pick(static_cast<int64_t>(ids.size()))],
                                   ids[pick(static_cast<int64_t>(ids.size()))], 1 + pick(5),
                                   pick(3) == 0 ? someProperties(i) : PropertyMap{}};
            if (i % 2 == 0) {
                Edge edge(0, state.source, state.target, state.type);
                edge.setProperties(state.properties);
                batch.push_back(edge);
                states.push_back(state);
                // The 500th batched edge comes at i = 998, when the single edges 1 to 997 are
                // already stored. The batch therefore counts as newer than they are, and the model
                // learns of it only at the flush to keep its lists in the same order.
                if (batch.size() == 500) flushBatch(model, batch, states);
            } else {
                Edge edge(0, state.source, state.target, state.type);
                dm->addEdge(edge);
                if (!state.properties.empty()) dm->addEdgeProperties(edge.getId(), state.properties);
                model.addEdge(edge.getId(), state);
            }
        }
        // Writes what is left below 500. With count 600 all 300 batched edges go here; with 30000
        // the last full batch has just gone and nothing remains.
        flushBatch(model, batch, states);
    }

    void flushBatch(Model& model, std::vector<Edge>& batch, std::vector<Model::EdgeState>& states) {
        if (batch.empty()) return;
        dm->addEdges(batch);
        // Going forward puts later edges of the batch in front, as separate adds would.
        for (size_t k = 0; k < batch.size(); ++k) model.addEdge(batch[k].getId(), states[k]);
        // Both vectors are emptied together, since states[k] must keep describing batch[k].
        batch.clear();
        states.clear();
    }

    // Deletions, property changes and label changes, in random order.
    void churn(Model& model, int steps) {
        for (int step = 0; step < steps; ++step) {
            // Two of the seven values share the node property case, so it comes up twice as often
            // as each other kind of change.
            switch (pick(7)) {
                case 0: {  // delete an edge
                    if (model.edges.empty()) break;
                    Edge edge = dm->getEdge(anyKey(model.edges));
                    dm->deleteEdge(edge);
                    model.removeEdge(edge.getId());
                    break;
                }
                case 1: {  // delete a node with whatever edges it still has
                    // No check for an empty map is needed: the test starts with 10000 nodes, and
                    // its 3500 churn steps can delete at most one node each.
                    const int64_t id = anyKey(model.nodes);
                    Node node = dm->getNode(id);
                    dm->deleteNode(node);
                    model.removeNode(id);
                    break;
                }
                case 2:
                case 3: {  // set a property: the complete map after the change
                    const int64_t id = anyKey(model.nodes);
                    PropertyMap map = model.nodes[id].properties;
                    if (pick(4) == 0) {
                        map["text"] = PropertyValue(std::string(300 + pick(300), 'z'));
                    } else {
                        // Keys run from k0 to k4 while new nodes start with k0 to k2 at most, so
                        // this both overwrites values and adds keys.
                        map["k" + std::to_string(pick(5))] = PropertyValue(int64_t{step});
                    }
                    dm->addNodeProperties(id, map);
                    model.nodes[id].properties = map;
                    break;
                }
                case 4: {  // remove a property, present or not
                    const int64_t id = anyKey(model.nodes);
                    PropertyMap& map = model.nodes[id].properties;
                    // No write ever stores a key named "absent", so choosing it checks that
                    // removing a missing property changes nothing.
                    const std::string key = map.empty() || pick(4) == 0 ? "absent" : map.begin()->first;
                    dm->removeNodeProperty(id, key);
                    map.erase(key);
                    break;
                }
                case 5: {  // edge properties
                    if (model.edges.empty()) break;
                    const int64_t id = anyKey(model.edges);
                    PropertyMap& map = model.edges[id].properties;
                    if (!map.empty() && pick(2) == 0) {
                        const std::string key = map.begin()->first;
                        dm->removeEdgeProperty(id, key);
                        map.erase(key);
                    } else {
                        // An empty map always comes here, since there is nothing to remove. New
                        // edges never carry "w", so its first use on an edge adds a key.
                        map["w"] = PropertyValue(static_cast<double>(step));
                        dm->addEdgeProperties(id, map);
                    }
                    break;
                }
                case 6: {  // relabel through a plain node update
                    const int64_t id = anyKey(model.nodes);
                    Node node = dm->getNode(id);
                    node.setLabelIds(someLabels());
                    dm->updateNode(node);
                    // Only the labels change in the model, so the later comparison also checks
                    // that a node update leaves the stored properties alone.
                    model.nodes[id].labels = node.getLabelIds();
                    break;
                }
            }
        }
    }

    // Keeps the order of the edges, so comparing the result with a model list checks the chain
    // order as well as its members.
    static std::vector<int64_t> idsOf(const std::vector<Edge>& edges) {
        std::vector<int64_t> ids;
        for (const Edge& e : edges) ids.push_back(e.getId());
        return ids;
    }

    void expectMatches(const Model& model, int64_t maxNodeId, int64_t maxEdgeId) {
        int mismatches = 0;
        // Counts a mismatch and says whether to print it: the first ten are reported, later ones
        // only counted. It must stay the last operand of each condition, so that it runs only when
        // something differs.
        auto fail = [&mismatches] { return ++mismatches <= 10; };
        for (int64_t id = 1; id <= maxNodeId; ++id) {
            const Node node = dm->getNode(id);
            const auto it = model.nodes.find(id);
            if (it == model.nodes.end()) {
                if (node.getId() != 0 && fail()) ADD_FAILURE() << "deleted node " << id << " reads back";
                continue;
            }
            if (node.getId() != id) {
                if (fail()) ADD_FAILURE() << "node " << id << " is missing";
                // Skips the remaining checks, which would report the same missing node again.
                continue;
            }
            if (node.getLabelIds() != it->second.labels && fail()) ADD_FAILURE() << "labels of node " << id;
            if (dm->getNodeProperties(id) != it->second.properties && fail()) {
                ADD_FAILURE() << "properties of node " << id;
            }
            // A node that never had an edge has no entry here, and the const model rules out
            // operator[], so a missing entry is compared as an empty list.
            const auto outIt = model.out.find(id);
            const auto inIt = model.in.find(id);
            const std::vector<int64_t> noEdges;
            if (idsOf(dm->findEdgesByNode(id, "out")) != (outIt == model.out.end() ? noEdges : outIt->second) &&
                fail()) {
                ADD_FAILURE() << "outgoing edges of node " << id;
            }
            if (idsOf(dm->findEdgesByNode(id, "in")) != (inIt == model.in.end() ? noEdges : inIt->second) && fail()) {
                ADD_FAILURE() << "incoming edges of node " << id;
            }
        }
        for (int64_t id = 1; id <= maxEdgeId; ++id) {
            const Edge edge = dm->getEdge(id);
            const auto it = model.edges.find(id);
            if (it == model.edges.end()) {
                if (edge.getId() != 0 && fail()) ADD_FAILURE() << "deleted edge " << id << " reads back";
                continue;
            }
            const Model::EdgeState& e = it->second;
            if ((edge.getId() != id || edge.getSourceNodeId() != e.source || edge.getTargetNodeId() != e.target ||
                 edge.getTypeId() != e.type) &&
                fail()) {
                ADD_FAILURE() << "edge " << id;
            }
            if (dm->getEdgeProperties(id) != e.properties && fail()) ADD_FAILURE() << "properties of edge " << id;
        }
        // Gives the full total, including mismatches beyond the ten printed.
        EXPECT_EQ(mismatches, 0);
    }
};

TEST_F(DataManagerEndToEnd, AChurnedGraphReadsBackWholeAfterSaveAndReopen) {
    Model model;
    addNodes(model, 10000);
    addEdges(model, 30000);
    // Saving here makes the churn change and delete stored records, not just pending additions.
    storage->save();
    churn(model, 3000);
    // Freed ids are handed out again.
    addNodes(model, 200);
    addEdges(model, 600);
    churn(model, 500);

    int64_t maxNode = 0;
    int64_t maxEdge = 0;
    for (const auto& [id, state] : model.nodes) maxNode = std::max(maxNode, id);
    for (const auto& [id, state] : model.edges) maxEdge = std::max(maxEdge, id);
    // Goes past the highest live id, so that ids deleted at the top or never used are checked to
    // read as empty too.
    maxNode += 100;
    maxEdge += 100;

    // The first pass reads through the manager that made the changes, the second through the
    // reopened storage. Both use the same model and bounds, so a difference only in the second
    // points to saving or loading.
    expectMatches(model, maxNode, maxEdge);
    reopen();
    expectMatches(model, maxNode, maxEdge);
}

}  // namespace
}  // namespace graph::storage::test
