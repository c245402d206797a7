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

// Appends the chain's active edges to result.
void walkChain(const storage::DataManager& dm, int64_t nodeId, Direction direction, std::vector<Edge>& result) {
    const bool outgoing = direction == Direction::Outgoing;
    int64_t cursor = 0;
    {
        const Node node = dm.getNode(nodeId);
        cursor = outgoing ? node.getFirstOutEdgeId() : node.getFirstInEdgeId();
    }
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
}

std::vector<Edge> walkChain(const storage::DataManager& dm, int64_t nodeId, Direction direction) {
    std::vector<Edge> result;
    walkChain(dm, nodeId, direction, result);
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

namespace {

// A record read for a chain write-back, as it was read and as it is to be
// written.
template <class T>
struct LinkWrite {
    LinkWrite(const storage::DataManager& dm, int64_t id) : entity(dm.readForLinks<T>(id, pendingAdd)), before(entity) {}
    void write(const storage::DataManager& dm) const { dm.writeLinks(entity, before, pendingAdd); }

    bool pendingAdd = false;
    T entity;
    T before;
};

}  // namespace

void RelationshipTraversal::linkEdge(Edge& edge) const {
    const std::shared_ptr<storage::DataManager> dm = dataManager_.lock();
    if (!dm) return;
    const int64_t id = edge.getId();

    LinkWrite<Node> source(*dm, edge.getSourceNodeId());
    if (const int64_t head = source.entity.getFirstOutEdgeId(); head != 0) {
        LinkWrite<Edge> oldHead(*dm, head);
        oldHead.entity.setPrevOutEdgeId(id);
        edge.setNextOutEdgeId(head);
        source.entity.setFirstOutEdgeId(id);
        oldHead.write(*dm);
        source.write(*dm);
    } else {
        source.entity.setFirstOutEdgeId(id);
        source.write(*dm);
    }

    // Read after the source's write: for a self-loop it already carries the
    // new outgoing head.
    LinkWrite<Node> target(*dm, edge.getTargetNodeId());
    if (const int64_t head = target.entity.getFirstInEdgeId(); head != 0) {
        LinkWrite<Edge> oldHead(*dm, head);
        oldHead.entity.setPrevInEdgeId(id);
        edge.setNextInEdgeId(head);
        target.entity.setFirstInEdgeId(id);
        oldHead.write(*dm);
        target.write(*dm);
    } else {
        target.entity.setFirstInEdgeId(id);
        target.write(*dm);
    }

    bool pendingAdd = false;
    const Edge before = dm->readForLinks<Edge>(id, pendingAdd);
    dm->writeLinks(edge, before, pendingAdd);
}

void RelationshipTraversal::linkEdges(std::vector<Edge>& edges,
                                      const std::function<void(std::vector<Edge>&)>& storeNewEdges) const {
    const std::shared_ptr<storage::DataManager> dm = dataManager_.lock();
    if (!dm || edges.empty()) {
        storeNewEdges(edges);
        return;
    }
    int64_t minNode = INT64_MAX, maxNode = INT64_MIN;
    for (const Edge& edge : edges) {
        minNode = std::min({minNode, edge.getSourceNodeId(), edge.getTargetNodeId()});
        maxNode = std::max({maxNode, edge.getSourceNodeId(), edge.getTargetNodeId()});
    }

    // Each end node's chains depend only on the batch's edges at that node,
    // in vector order, and on its heads as stored, so every node is read and
    // written once, in ascending id order and at once: the registry's maps
    // are keyed by id and filled in id order, so that order keeps records
    // close together in memory, and a write right after its read finds the
    // record still in the cache.
    struct End {
        int64_t id = 0;
        bool missing = false;
        // The stored heads, and the batch's newest edge of each chain.
        int64_t oldOut = 0;
        int64_t oldIn = 0;
        int64_t newOut = 0;
        int64_t newIn = 0;
    };
    IdPositions endAt(minNode, maxNode, edges.size());
    std::vector<End> ends;
    ends.reserve(2 * edges.size());
    auto endOf = [&](int64_t id) -> size_t {
        size_t at = endAt.find(id);
        if (at == IdPositions::kNone) {
            at = ends.size();
            endAt.set(id, at);
            ends.push_back(End{id});
        }
        return at;
    };
    std::vector<std::pair<size_t, size_t>> endsOfEdge(edges.size());
    for (size_t i = 0; i < edges.size(); ++i) {
        const size_t source = endOf(edges[i].getSourceNodeId());
        const size_t target = endOf(edges[i].getTargetNodeId());
        ends[source].newOut = edges[i].getId();
        ends[target].newIn = edges[i].getId();
        endsOfEdge[i] = {source, target};
    }
    std::vector<size_t> order(ends.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ends[a].id < ends[b].id; });
    for (const size_t k : order) {
        End& end = ends[k];
        LinkWrite<Node> node(*dm, end.id);
        // A node that does not read back takes no link, as linkEdge leaves it.
        if (node.entity.getId() == 0) {
            end.missing = true;
            continue;
        }
        end.oldOut = node.entity.getFirstOutEdgeId();
        end.oldIn = node.entity.getFirstInEdgeId();
        if (end.newOut != 0) node.entity.setFirstOutEdgeId(end.newOut);
        if (end.newIn != 0) node.entity.setFirstInEdgeId(end.newIn);
        node.write(*dm);
    }

    // The edges' links as single adds in vector order set them: each edge's
    // next link names its node's head before it, that head's prev link
    // names the edge. A stored head gets its new prev link noted and is
    // read, changed and written after the batch is stored.
    struct PrevLink {
        int64_t id;
        bool outgoing;
        int64_t prev;
    };
    std::vector<PrevLink> storedHeads;
    // Positions of the batch's edges that head a chain so far, per end.
    constexpr size_t kStored = IdPositions::kNone;
    std::vector<std::pair<size_t, size_t>> headAt(ends.size(), {kStored, kStored});
    for (size_t i = 0; i < edges.size(); ++i) {
        const int64_t id = edges[i].getId();
        const auto [source, target] = endsOfEdge[i];
        if (!ends[source].missing) {
            if (const size_t at = headAt[source].first; at != kStored) {
                edges[at].setPrevOutEdgeId(id);
                edges[i].setNextOutEdgeId(edges[at].getId());
            } else if (const int64_t old = ends[source].oldOut; old != 0) {
                storedHeads.push_back({old, true, id});
                edges[i].setNextOutEdgeId(old);
            }
            headAt[source].first = i;
        }
        // For a self-loop this is the same end, already headed by the edge.
        if (!ends[target].missing) {
            if (const size_t at = headAt[target].second; at != kStored) {
                edges[at].setPrevInEdgeId(id);
                edges[i].setNextInEdgeId(edges[at].getId());
            } else if (const int64_t old = ends[target].oldIn; old != 0) {
                storedHeads.push_back({old, false, id});
                edges[i].setNextInEdgeId(old);
            }
            headAt[target].second = i;
        }
    }

    storeNewEdges(edges);
    // Stable: of two notes for one link the later wins, as it would in
    // single adds.
    std::stable_sort(storedHeads.begin(), storedHeads.end(),
                     [](const PrevLink& a, const PrevLink& b) { return a.id < b.id; });
    for (size_t at = 0; at < storedHeads.size();) {
        LinkWrite<Edge> head(*dm, storedHeads[at].id);
        for (const int64_t id = storedHeads[at].id; at < storedHeads.size() && storedHeads[at].id == id; ++at) {
            if (storedHeads[at].outgoing) {
                head.entity.setPrevOutEdgeId(storedHeads[at].prev);
            } else {
                head.entity.setPrevInEdgeId(storedHeads[at].prev);
            }
        }
        // A head that does not read back takes no link, as in linkEdge.
        if (head.entity.getId() != 0) head.write(*dm);
    }
}

void RelationshipTraversal::unlinkEdge(Edge& edge) const {
    const std::shared_ptr<storage::DataManager> dm = dataManager_.lock();
    if (!dm) return;

    // Every neighbour is read fresh before it changes, so one touched twice
    // (a self-loop's node, an edge that is both neighbours) keeps both
    // changes.
    if (const int64_t prev = edge.getPrevOutEdgeId(); prev != 0) {
        LinkWrite<Edge> before(*dm, prev);
        before.entity.setNextOutEdgeId(edge.getNextOutEdgeId());
        before.write(*dm);
    } else {
        LinkWrite<Node> source(*dm, edge.getSourceNodeId());
        source.entity.setFirstOutEdgeId(edge.getNextOutEdgeId());
        source.write(*dm);
    }
    if (const int64_t next = edge.getNextOutEdgeId(); next != 0) {
        LinkWrite<Edge> after(*dm, next);
        after.entity.setPrevOutEdgeId(edge.getPrevOutEdgeId());
        after.write(*dm);
    }

    if (const int64_t prev = edge.getPrevInEdgeId(); prev != 0) {
        LinkWrite<Edge> before(*dm, prev);
        before.entity.setNextInEdgeId(edge.getNextInEdgeId());
        before.write(*dm);
    } else {
        LinkWrite<Node> target(*dm, edge.getTargetNodeId());
        target.entity.setFirstInEdgeId(edge.getNextInEdgeId());
        target.write(*dm);
    }
    if (const int64_t next = edge.getNextInEdgeId(); next != 0) {
        LinkWrite<Edge> after(*dm, next);
        after.entity.setPrevInEdgeId(edge.getPrevInEdgeId());
        after.write(*dm);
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
    std::vector<Edge> result;
    appendEdges(nodeId, ChainDirection::Both, result);
    return result;
}

void RelationshipTraversal::appendEdges(int64_t nodeId, ChainDirection direction, std::vector<Edge>& out) const {
    const std::shared_ptr<storage::DataManager> dm = dataManager_.lock();
    if (!dm) return;
    if (direction != ChainDirection::Incoming) walkChain(*dm, nodeId, Direction::Outgoing, out);
    if (direction != ChainDirection::Outgoing) walkChain(*dm, nodeId, Direction::Incoming, out);
}

}  // namespace graph::traversal
