/*
 * Implements the direct graph calls, which create nodes and edges or walk the graph without a
 * query text. Each call hands its work as a lambda to inFrame, which supplies the transaction, the
 * data manager and the constraint checks. Unlike execute(), these calls let exceptions reach the
 * caller. Creating calls get ids from the data manager while storing, and the walking calls run
 * read-only and convert the nodes they meet to public ones.
 */
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "api/api_impl.hpp"
#include "core/edge.hpp"
#include "core/node.hpp"
#include "index/constraint_manager.hpp"
#include "query/algorithm/graph_algorithm.hpp"
#include "query/query_engine.hpp"
#include "storage/graph/data_manager.hpp"

namespace qav {

namespace {

graph::PropertyMap internalProperties(const Params& properties) {
    graph::PropertyMap out;
    out.reserve(properties.size());
    for (const auto& [key, value] : properties) out[key] = toInternal(value);
    return out;
}

// Opens on demand, begins the operation's own transaction unless it joins
// the one begun by BEGIN, and commits it after the work. An exception leaves
// the own transaction to its destructor, which rolls it back; in the one
// begun by BEGIN the call's changes are undone as a failed statement's.
template <class Work>
auto inFrame(DatabaseImpl& impl, bool readOnly, Work&& work) {
    impl.openOnDemand();
    std::optional<graph::Transaction> own = impl.beginOwn(readOnly);
    const auto dataManager = impl.dataManager();
    if (!dataManager) throw std::runtime_error("Storage not available");
    // Constraints see each entity as the whole call leaves it: a node is
    // stored before its properties.
    const auto engine = impl.database.getQueryEngine();
    // Null for reading calls and when there is no engine; the statement check below is then built
    // on a null manager.
    graph::storage::constraints::ConstraintManager* constraints =
        readOnly || !engine ? nullptr : engine->getConstraintManager().get();
    const auto checked = [&] {
        graph::storage::constraints::ConstraintStatement checks(constraints);
        auto result = work(dataManager);
        // Comes after all of the work, so the checks see the final state. If the work throws, this
        // is skipped and the exception goes on to the rollback.
        checks.finish();
        return result;
    };
    if (!own && impl.explicitTransaction) return runInExplicit(impl, checked);
    auto result = checked();
    // Commits only after checks.finish() has returned, so a violation thrown there leaves nothing
    // committed.
    if (own) own->commit();
    return result;
}

// The data manager links an edge to whatever ids it is given; an edge to a
// missing node would dangle in the chains of the other end.
void requireNode(const DataManagerPtr& dm, int64_t id) {
    const graph::Node node = dm->getNode(id);
    // A record that comes back inactive or with another id than the one asked for counts as
    // missing.
    if (!node.isActive() || node.getId() != id) {
        throw std::runtime_error("Cannot create edge: node " + std::to_string(id) + " does not exist");
    }
}

}  // namespace

int64_t Database::createNode(const std::string& label, const Params& properties) const {
    return inFrame(*impl_, false, [&](const DataManagerPtr& dm) {
        // The id 0 is a placeholder: addNode fills in the real one, so getId() means something
        // only after it.
        graph::Node node(0, dm->getOrCreateTokenId(label));
        dm->addNode(node);
        if (!properties.empty()) dm->addNodeProperties(node.getId(), internalProperties(properties));
        return node.getId();
    });
}

int64_t Database::createNode(const std::vector<std::string>& labels, const Params& properties) const {
    return inFrame(*impl_, false, [&](const DataManagerPtr& dm) {
        // Serves only the count: repeated and empty names do not use up the limit. Seven labels
        // with one of them repeated make six and pass.
        std::unordered_set<std::string> distinct;
        for (const auto& label : labels) {
            if (!label.empty()) distinct.insert(label);
        }
        // Refused before any token is made: a dropped label would be lost
        // without a word.
        if (distinct.size() > graph::Node::MAX_LABELS) throw std::runtime_error("A node holds at most 6 labels.");
        std::vector<int64_t> tokens;
        tokens.reserve(labels.size());
        for (const auto& label : labels) tokens.push_back(dm->getOrCreateTokenId(label));
        // The first label goes in through the constructor and the rest through addLabelId. With no
        // labels the token is 0.
        graph::Node node(0, tokens.empty() ? 0 : tokens.front());
        for (size_t i = 1; i < tokens.size(); ++i) node.addLabelId(tokens[i]);
        dm->addNode(node);
        if (!properties.empty()) dm->addNodeProperties(node.getId(), internalProperties(properties));
        return node.getId();
    });
}

std::vector<int64_t> Database::createNodes(const std::string& label, const std::vector<Params>& properties) const {
    // Returns before inFrame, so an empty batch neither opens the database nor begins a
    // transaction.
    if (properties.empty()) return {};
    return inFrame(*impl_, false, [&](const DataManagerPtr& dm) {
        const int64_t token = dm->getOrCreateTokenId(label);
        std::vector<graph::Node> nodes;
        nodes.reserve(properties.size());
        for (const auto& map : properties) {
            // The reference is used only within this round of the loop. The properties are put on
            // the node before it is stored, while createNode adds them afterwards.
            graph::Node& node = nodes.emplace_back(0, token);
            if (!map.empty()) node.setProperties(internalProperties(map));
        }
        // Writes the new ids into the nodes of the vector. Reading them back in order makes ids[i]
        // the node of properties[i].
        dm->addNodes(nodes);
        std::vector<int64_t> ids;
        ids.reserve(nodes.size());
        for (const auto& node : nodes) ids.push_back(node.getId());
        return ids;
    });
}

int64_t Database::createEdge(int64_t sourceId, int64_t targetId, const std::string& type,
                             const Params& properties) const {
    return inFrame(*impl_, false, [&](const DataManagerPtr& dm) {
        // Both ends are checked before the type token is made, so a refused edge does not leave a
        // new token behind.
        requireNode(dm, sourceId);
        requireNode(dm, targetId);
        graph::Edge edge(0, sourceId, targetId, dm->getOrCreateTokenId(type));
        dm->addEdge(edge);
        if (!properties.empty()) dm->addEdgeProperties(edge.getId(), internalProperties(properties));
        return edge.getId();
    });
}

std::vector<int64_t> Database::createEdges(const std::string& type,
                                           const std::vector<std::tuple<int64_t, int64_t, Params>>& edges) const {
    if (edges.empty()) return {};
    return inFrame(*impl_, false, [&](const DataManagerPtr& dm) {
        // A pass of its own over the whole batch: with a bad id in the last of 100 edges, the call
        // fails before the first one is added.
        for (const auto& [source, target, map] : edges) {
            requireNode(dm, source);
            requireNode(dm, target);
        }
        const int64_t token = dm->getOrCreateTokenId(type);
        std::vector<graph::Edge> batch;
        batch.reserve(edges.size());
        for (const auto& [source, target, map] : edges) {
            graph::Edge& edge = batch.emplace_back(0, source, target, token);
            if (!map.empty()) edge.setProperties(internalProperties(map));
        }
        dm->addEdges(batch);
        std::vector<int64_t> ids;
        ids.reserve(batch.size());
        for (const auto& edge : batch) ids.push_back(edge.getId());
        return ids;
    });
}

namespace {

Node loadPublicNode(const DataManagerPtr& dm, int64_t id) {
    graph::Node node = dm->getNode(id);
    // The properties are fetched by a separate call and must be set before the conversion, which
    // reads them from the node.
    node.setProperties(dm->getNodeProperties(id));
    return toPublicNode(node, dm);
}

}  // namespace

std::vector<Node> Database::getShortestPath(int64_t startId, int64_t endId, int maxDepth) const {
    return inFrame(*impl_, true, [&](const DataManagerPtr& dm) {
        const graph::query::algorithm::GraphAlgorithm algorithm(dm);
        std::vector<Node> path;
        // Only the ids of the path are used; each node is loaded again with its properties. The
        // path follows outgoing edges.
        for (const graph::Node& node : algorithm.findShortestPath(startId, endId, "out", maxDepth)) {
            path.push_back(loadPublicNode(dm, node.getId()));
        }
        return path;
    });
}

void Database::bfs(int64_t startId, const std::function<bool(const Node&)>& visitor) const {
    inFrame(*impl_, true, [&](const DataManagerPtr& dm) {
        const graph::query::algorithm::GraphAlgorithm algorithm(dm);
        // The visitor runs inside the read transaction, while the traversal is under way, and its
        // answer is passed back to the traversal. An exception it throws leaves bfs.
        algorithm.breadthFirstTraversal(
            startId, [&](int64_t id, int) { return visitor(loadPublicNode(dm, id)); }, "out");
        // inFrame keeps the work's result in a variable, which cannot be void, so a dummy value is
        // returned.
        return 0;
    });
}

}  // namespace qav
