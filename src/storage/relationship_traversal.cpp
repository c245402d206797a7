#include "storage/relationship_traversal.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "storage/data_manager.hpp"

namespace graph::traversal {

namespace {

enum class Direction { Outgoing, Incoming };

std::vector<Edge> walkChain(const storage::DataManager& dm, int64_t nodeId, Direction direction) {
    const bool outgoing = direction == Direction::Outgoing;
    int64_t cursor = 0;
    {
        const Node node = dm.getNode(nodeId);
        cursor = outgoing ? node.getFirstOutEdgeId() : node.getFirstInEdgeId();
    }
    std::vector<Edge> result;
    // A chain whose links lead back on themselves never ends. Brent's cycle
    // check finds that by comparing ids alone, so the walk keeps no set of
    // visited edges and allocates nothing per edge: a chain that revisits an
    // edge revisits the saved one within a few rounds of the loop.
    int64_t saved = 0;
    uint64_t power = 1;
    uint64_t length = 0;
    while (cursor != 0) {
        if (cursor == saved) {
            throw std::runtime_error(std::string("Cycle detected in ") + (outgoing ? "outgoing" : "incoming") +
                                     " edges linked-list for node " + std::to_string(nodeId));
        }
        if (++length == power) {
            saved = cursor;
            power *= 2;
            length = 0;
        }
        Edge edge = dm.getEdge(cursor);
        // Inactive edges are followed like active ones; a missing one reads
        // back with no links and ends the walk.
        cursor = outgoing ? edge.getNextOutEdgeId() : edge.getNextInEdgeId();
        if (edge.isActive()) result.push_back(std::move(edge));
    }
    return result;
}

// Positions of a batch's entities by id. Ids of a batch mostly lie close
// together (new edges, the nodes of one load), so a span up to some times
// wider than the batch is an array indexed by id, which costs less to fill
// than a hash map costs to probe; any other span falls back to a hash map.
class IdPositions {
public:
    static constexpr size_t kNone = SIZE_MAX;

    IdPositions(int64_t minId, int64_t maxId, size_t count) : first_(minId) {
        const uint64_t span = static_cast<uint64_t>(maxId) - static_cast<uint64_t>(minId);
        if (minId <= maxId && span < 16 * static_cast<uint64_t>(count) + 65536) {
            dense_.assign(static_cast<size_t>(span) + 1, kNone);
        } else {
            sparse_.reserve(count);
        }
    }
    size_t find(int64_t id) const {
        if (!dense_.empty()) {
            const uint64_t at = static_cast<uint64_t>(id) - static_cast<uint64_t>(first_);
            return at < dense_.size() ? dense_[at] : kNone;
        }
        const auto it = sparse_.find(id);
        return it == sparse_.end() ? kNone : it->second;
    }
    // Only for ids within [minId, maxId].
    void set(int64_t id, size_t position) {
        if (!dense_.empty()) {
            dense_[static_cast<uint64_t>(id) - static_cast<uint64_t>(first_)] = position;
        } else {
            sparse_.insert_or_assign(id, position);
        }
    }

private:
    int64_t first_;
    std::vector<size_t> dense_;
    std::unordered_map<int64_t, size_t> sparse_;
};

}  // namespace

RelationshipTraversal::RelationshipTraversal(const std::shared_ptr<storage::DataManager>& dataManager)
    : dataManager_(dataManager) {}

void RelationshipTraversal::linkEdge(Edge& edge) const {
    const std::shared_ptr<storage::DataManager> dm = dataManager_.lock();
    if (!dm) return;
    const int64_t id = edge.getId();

    Node source = dm->getNode(edge.getSourceNodeId());
    if (const int64_t head = source.getFirstOutEdgeId(); head != 0) {
        Edge oldHead = dm->getEdge(head);
        oldHead.setPrevOutEdgeId(id);
        edge.setNextOutEdgeId(head);
        source.setFirstOutEdgeId(id);
        dm->updateEdge(oldHead);
        dm->updateNode(source);
    } else {
        source.setFirstOutEdgeId(id);
        dm->updateNode(source);
    }

    // Read after the source's write: for a self-loop it already carries the
    // new outgoing head.
    Node target = dm->getNode(edge.getTargetNodeId());
    if (const int64_t head = target.getFirstInEdgeId(); head != 0) {
        Edge oldHead = dm->getEdge(head);
        oldHead.setPrevInEdgeId(id);
        edge.setNextInEdgeId(head);
        target.setFirstInEdgeId(id);
        dm->updateEdge(oldHead);
        dm->updateNode(target);
    } else {
        target.setFirstInEdgeId(id);
        dm->updateNode(target);
    }

    dm->updateEdge(edge);
}

void RelationshipTraversal::linkEdges(std::vector<Edge>& edges,
                                      const std::function<void(std::vector<Edge>&)>& storeNewEdges) const {
    const std::shared_ptr<storage::DataManager> dm = dataManager_.lock();
    if (!dm) {
        storeNewEdges(edges);
        return;
    }
    if (edges.empty()) {
        storeNewEdges(edges);
        return;
    }
    int64_t minNode = INT64_MAX, maxNode = INT64_MIN, minEdge = INT64_MAX, maxEdge = INT64_MIN;
    for (const Edge& edge : edges) {
        minNode = std::min({minNode, edge.getSourceNodeId(), edge.getTargetNodeId()});
        maxNode = std::max({maxNode, edge.getSourceNodeId(), edge.getTargetNodeId()});
        minEdge = std::min(minEdge, edge.getId());
        maxEdge = std::max(maxEdge, edge.getId());
    }
    // End nodes as they stand, changed in place as the batch goes; a node
    // that does not read back takes no link, as linkEdge leaves it.
    constexpr size_t kMissing = IdPositions::kNone - 1;
    IdPositions nodeAt(minNode, maxNode, edges.size());
    std::vector<Node> nodes;
    auto node = [&](int64_t id) -> Node* {
        size_t at = nodeAt.find(id);
        if (at == IdPositions::kNone) {
            Node stored = dm->getNode(id);
            at = stored.getId() == 0 ? kMissing : nodes.size();
            nodeAt.set(id, at);
            if (at != kMissing) nodes.push_back(std::move(stored));
        }
        return at == kMissing ? nullptr : &nodes[at];
    };
    // An old chain head: an edge of the batch linked earlier, or a stored one.
    IdPositions linkedAt(minEdge, maxEdge, edges.size());
    std::unordered_map<int64_t, size_t> storedAt;
    std::vector<Edge> stored;
    auto head = [&](int64_t id) -> Edge& {
        if (id >= minEdge && id <= maxEdge) {
            if (const size_t at = linkedAt.find(id); at != IdPositions::kNone) return edges[at];
        }
        const auto [it, inserted] = storedAt.try_emplace(id, stored.size());
        if (inserted) stored.push_back(dm->getEdge(id));
        return stored[it->second];
    };

    for (size_t i = 0; i < edges.size(); ++i) {
        const int64_t id = edges[i].getId();
        if (Node* source = node(edges[i].getSourceNodeId())) {
            if (const int64_t old = source->getFirstOutEdgeId(); old != 0) {
                head(old).setPrevOutEdgeId(id);
                edges[i].setNextOutEdgeId(old);
            }
            source->setFirstOutEdgeId(id);
        }
        // For a self-loop this is the same node, already carrying the new
        // outgoing head.
        if (Node* target = node(edges[i].getTargetNodeId())) {
            if (const int64_t old = target->getFirstInEdgeId(); old != 0) {
                head(old).setPrevInEdgeId(id);
                edges[i].setNextInEdgeId(old);
            }
            target->setFirstInEdgeId(id);
        }
        linkedAt.set(id, i);
    }

    storeNewEdges(edges);
    for (const Edge& edge : stored) {
        // A head that does not read back takes no link, as in linkEdge.
        if (edge.getId() != 0) dm->updateEdge(edge);
    }
    for (const Node& n : nodes) dm->updateNode(n);
}

void RelationshipTraversal::unlinkEdge(Edge& edge) const {
    const std::shared_ptr<storage::DataManager> dm = dataManager_.lock();
    if (!dm) return;

    // Every neighbour is read fresh before it changes, so one touched twice
    // (a self-loop's node, an edge that is both neighbours) keeps both
    // changes.
    if (const int64_t prev = edge.getPrevOutEdgeId(); prev != 0) {
        Edge before = dm->getEdge(prev);
        before.setNextOutEdgeId(edge.getNextOutEdgeId());
        dm->updateEdge(before);
    } else {
        Node source = dm->getNode(edge.getSourceNodeId());
        source.setFirstOutEdgeId(edge.getNextOutEdgeId());
        dm->updateNode(source);
    }
    if (const int64_t next = edge.getNextOutEdgeId(); next != 0) {
        Edge after = dm->getEdge(next);
        after.setPrevOutEdgeId(edge.getPrevOutEdgeId());
        dm->updateEdge(after);
    }

    if (const int64_t prev = edge.getPrevInEdgeId(); prev != 0) {
        Edge before = dm->getEdge(prev);
        before.setNextInEdgeId(edge.getNextInEdgeId());
        dm->updateEdge(before);
    } else {
        Node target = dm->getNode(edge.getTargetNodeId());
        target.setFirstInEdgeId(edge.getNextInEdgeId());
        dm->updateNode(target);
    }
    if (const int64_t next = edge.getNextInEdgeId(); next != 0) {
        Edge after = dm->getEdge(next);
        after.setPrevInEdgeId(edge.getPrevInEdgeId());
        dm->updateEdge(after);
    }

    edge.setNextOutEdgeId(0);
    edge.setPrevOutEdgeId(0);
    edge.setNextInEdgeId(0);
    edge.setPrevInEdgeId(0);
}

std::vector<Edge> RelationshipTraversal::getOutgoingEdges(int64_t nodeId) const {
    const std::shared_ptr<storage::DataManager> dm = dataManager_.lock();
    if (!dm) return {};
    return walkChain(*dm, nodeId, Direction::Outgoing);
}

std::vector<Edge> RelationshipTraversal::getIncomingEdges(int64_t nodeId) const {
    const std::shared_ptr<storage::DataManager> dm = dataManager_.lock();
    if (!dm) return {};
    return walkChain(*dm, nodeId, Direction::Incoming);
}

std::vector<Node> RelationshipTraversal::getConnectedTargetNodes(int64_t nodeId) const {
    const std::shared_ptr<storage::DataManager> dm = dataManager_.lock();
    if (!dm) return {};
    std::vector<Node> result;
    for (const Edge& edge : walkChain(*dm, nodeId, Direction::Outgoing)) {
        result.push_back(dm->getNode(edge.getTargetNodeId()));
    }
    return result;
}

std::vector<Node> RelationshipTraversal::getConnectedSourceNodes(int64_t nodeId) const {
    const std::shared_ptr<storage::DataManager> dm = dataManager_.lock();
    if (!dm) return {};
    std::vector<Node> result;
    for (const Edge& edge : walkChain(*dm, nodeId, Direction::Incoming)) {
        result.push_back(dm->getNode(edge.getSourceNodeId()));
    }
    return result;
}

std::vector<Node> RelationshipTraversal::getAllConnectedNodes(int64_t nodeId) const {
    const std::shared_ptr<storage::DataManager> dm = dataManager_.lock();
    if (!dm) return {};
    std::vector<Node> result;
    std::unordered_set<int64_t> seen;
    for (const Edge& edge : walkChain(*dm, nodeId, Direction::Outgoing)) {
        if (seen.insert(edge.getTargetNodeId()).second) result.push_back(dm->getNode(edge.getTargetNodeId()));
    }
    for (const Edge& edge : walkChain(*dm, nodeId, Direction::Incoming)) {
        if (seen.insert(edge.getSourceNodeId()).second) result.push_back(dm->getNode(edge.getSourceNodeId()));
    }
    return result;
}

std::vector<Edge> RelationshipTraversal::getAllConnectedEdges(int64_t nodeId) const {
    const std::shared_ptr<storage::DataManager> dm = dataManager_.lock();
    if (!dm) return {};
    std::vector<Edge> result = walkChain(*dm, nodeId, Direction::Outgoing);
    std::vector<Edge> incoming = walkChain(*dm, nodeId, Direction::Incoming);
    result.insert(result.end(), incoming.begin(), incoming.end());
    return result;
}

}  // namespace graph::traversal
