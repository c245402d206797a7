#include "storage/graph/relationship_traversal.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::traversal {

namespace {

enum class Direction { Outgoing, Incoming };

[[noreturn]] void throwCycle(int64_t nodeId, bool outgoing) {
    throw std::runtime_error(std::string("Cycle detected in ") + (outgoing ? "outgoing" : "incoming") +
                             " edges linked-list for node " + std::to_string(nodeId));
}

// A chain whose links lead back on themselves never ends. Brent's cycle
// check finds that by comparing ids alone, so the walk keeps no set of
// visited edges and allocates nothing per edge: a chain that revisits an
// edge revisits the saved one within a few rounds of the loop. False when
// the cursor closes a cycle.
bool brentStep(RelationshipTraversal::ChainWalk& walk) {
    if (walk.cursor == walk.saved) return false;
    if (++walk.length == walk.power) {
        walk.saved = walk.cursor;
        walk.power *= 2;
        walk.length = 0;
    }
    return true;
}

// Reads the edge under the cursor and moves on: inactive edges are followed
// like active ones; a missing one reads back with no links and ends the walk.
void readStep(const storage::DataManager& dm, RelationshipTraversal::ChainWalk& walk, std::vector<Edge>& result) {
    Edge edge = dm.getEdge(walk.cursor);
    walk.cursor = walk.outgoing ? edge.getNextOutEdgeId() : edge.getNextInEdgeId();
    if (edge.isActive()) result.push_back(std::move(edge));
}

void startChain(RelationshipTraversal::ChainWalk& walk, bool outgoing) {
    walk.outgoing = outgoing;
    walk.cursor = outgoing ? walk.firstOut : walk.firstIn;
    walk.saved = 0;
    walk.power = 1;
    walk.length = 0;
}

// Appends the chain's active edges to result.
void walkChain(const storage::DataManager& dm, int64_t nodeId, Direction direction, std::vector<Edge>& result) {
    RelationshipTraversal::ChainWalk walk;
    {
        const Node node = dm.getNode(nodeId);
        walk.firstOut = node.getFirstOutEdgeId();
        walk.firstIn = node.getFirstInEdgeId();
    }
    startChain(walk, direction == Direction::Outgoing);
    while (walk.cursor != 0) {
        if (!brentStep(walk)) throwCycle(nodeId, walk.outgoing);
        readStep(dm, walk, result);
    }
}

// walkChain with each edge's links alone, from the chain's first edge. A
// chain's edges lie anywhere in the file, so each read mostly waits for
// memory; the next edge is asked into the processor's cache as soon as its
// id is known, so that the wait overlaps the page cache's lookup of it.
void walkChainLinks(const storage::DataManager& dm, int64_t nodeId, Direction direction, int64_t first,
                    storage::DataManager::ChainReads& reads, std::vector<EdgeLinks>& out) {
    RelationshipTraversal::ChainWalk walk;
    const bool outgoing = direction == Direction::Outgoing;
    (outgoing ? walk.firstOut : walk.firstIn) = first;
    startChain(walk, outgoing);
    while (walk.cursor != 0) {
        if (!brentStep(walk)) throwCycle(nodeId, walk.outgoing);
        const EdgeLinks links = dm.getEdgeLinks(walk.cursor, reads);
        walk.cursor = walk.outgoing ? links.nextOutEdgeId : links.nextInEdgeId;
        if (walk.cursor != 0) dm.prefetchEdge(walk.cursor, reads);
        if (links.active) out.push_back(links);
    }
}

std::vector<Edge> walkChain(const storage::DataManager& dm, int64_t nodeId, Direction direction) {
    std::vector<Edge> result;
    walkChain(dm, nodeId, direction, result);
    return result;
}

// Sorts items by id (idOf), keeping their order within an id: a
// least-significant-digit radix sort over the id span, which for the dense
// ids of a batch's old heads takes two passes instead of a comparison sort.
template <class T, class IdOf>
void sortByIdStable(std::vector<T>& items, const IdOf& idOf) {
    if (items.size() < 256) {
        std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return idOf(a) < idOf(b); });
        return;
    }
    int64_t low = INT64_MAX, high = INT64_MIN;
    for (const T& item : items) {
        low = std::min(low, idOf(item));
        high = std::max(high, idOf(item));
    }
    const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
    constexpr int kBits = 11;
    constexpr size_t kDigits = size_t{1} << kBits;
    std::vector<T> sorted(items.size());
    std::vector<size_t> at(kDigits + 1);
    for (int shift = 0; shift < 64 && (span >> shift) != 0; shift += kBits) {
        auto digit = [&](const T& item) {
            return static_cast<size_t>(((static_cast<uint64_t>(idOf(item)) - static_cast<uint64_t>(low)) >> shift) &
                                       (kDigits - 1));
        };
        std::fill(at.begin(), at.end(), 0);
        for (const T& item : items) ++at[digit(item) + 1];
        for (size_t d = 1; d <= kDigits; ++d) at[d] += at[d - 1];
        for (const T& item : items) sorted[at[digit(item)]++] = item;
        items.swap(sorted);
    }
}

}  // namespace

RelationshipTraversal::RelationshipTraversal(const std::shared_ptr<storage::DataManager>& dataManager)
    : dataManager_(dataManager) {}

namespace {

// One record's chain write-back: change(record) sets its links and says
// whether it is to be written.
template <class T, class Change>
void changeOne(const storage::DataManager& dm, int64_t id, storage::LinkChange<T>& link, const Change& change) {
    const std::function<bool(size_t, T&)> call = [&change](size_t, T& entity) { return change(entity); };
    dm.changeLinks<T>(std::span<const int64_t>(&id, 1), std::span<storage::LinkChange<T>>(&link, 1), call);
}

// The write-backs of records sorted by id, in runs: change(k, record) for
// ids[k]. Each run's records are changed in the registry at once, then
// announced in id order.
template <class T>
void changeSorted(const storage::DataManager& dm, const std::vector<int64_t>& ids,
                  const std::function<bool(size_t, T&)>& change) {
    constexpr size_t kRun = 512;
    std::vector<storage::LinkChange<T>> links(std::min(kRun, ids.size()));
    for (size_t first = 0; first < ids.size(); first += kRun) {
        const size_t count = std::min(kRun, ids.size() - first);
        dm.changeLinks<T>(std::span<const int64_t>(ids).subspan(first, count),
                          std::span<storage::LinkChange<T>>(links).first(count),
                          [&change, first](size_t k, T& entity) { return change(first + k, entity); });
        for (size_t k = 0; k < count; ++k) dm.announceLinks(links[k]);
    }
}

// Puts the edge at the head of its source's outgoing and its target's
// incoming chain: the node names the edge, the old head's prev link names
// it, the edge's next link names the old head. Each node is read fresh, so
// a self-loop's node read for its second chain already carries the first
// chain's new head.
void linkEnds(const storage::DataManager& dm, Edge& edge) {
    const int64_t id = edge.getId();
    storage::LinkChange<Node> end;
    storage::LinkChange<Edge> oldHead;
    auto linkAtHead = [&](int64_t nodeId, bool outgoing) {
        int64_t head = 0;
        changeOne(dm, nodeId, end, [&](Node& node) {
            head = outgoing ? node.getFirstOutEdgeId() : node.getFirstInEdgeId();
            outgoing ? node.setFirstOutEdgeId(id) : node.setFirstInEdgeId(id);
            return true;
        });
        if (head != 0) {
            changeOne(dm, head, oldHead, [&](Edge& old) {
                outgoing ? old.setPrevOutEdgeId(id) : old.setPrevInEdgeId(id);
                return true;
            });
            outgoing ? edge.setNextOutEdgeId(head) : edge.setNextInEdgeId(head);
            // The old head's event comes before its node's.
            dm.announceLinks(oldHead);
        }
        dm.announceLinks(end);
    };
    linkAtHead(edge.getSourceNodeId(), true);
    linkAtHead(edge.getTargetNodeId(), false);
}

}  // namespace

void RelationshipTraversal::linkEdge(Edge& edge) const {
    const std::shared_ptr<storage::DataManager> dm = dataManager_.lock();
    if (!dm) return;
    const int64_t id = edge.getId();
    linkEnds(*dm, edge);

    storage::LinkChange<Edge> self;
    changeOne(*dm, id, self, [&](Edge& stored) {
        stored.setNextOutEdgeId(edge.getNextOutEdgeId());
        stored.setPrevOutEdgeId(edge.getPrevOutEdgeId());
        stored.setNextInEdgeId(edge.getNextInEdgeId());
        stored.setPrevInEdgeId(edge.getPrevInEdgeId());
        return true;
    });
    // The edge's add record follows, and a rollback drops an added edge
    // whatever its links: no undo record for this write.
    dm->announceLinks(self, false);
}

void RelationshipTraversal::linkNewEdge(Edge& edge, const std::function<void(const Edge&)>& storeNewEdge) const {
    const std::shared_ptr<storage::DataManager> dm = dataManager_.lock();
    if (!dm) {
        storeNewEdge(edge);
        return;
    }
    storage::LinkChange<Edge> self;
    self.before = edge;
    linkEnds(*dm, edge);
    if (!edge.isActive()) {
        storeNewEdge(self.before);
        throw std::runtime_error("Update inactive entity");
    }
    storeNewEdge(edge);
    // As linkEdge's write of the stored edge: the event from the edge as
    // stored before linking, no undo record.
    self.after = edge;
    self.stored = true;
    dm->announceLinks(self, false);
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
    // written once, in ascending id order: the registry's maps are keyed by
    // id and filled in id order, so that order keeps records close together
    // in memory.
    struct End {
        int64_t id = 0;
        bool missing = false;
        // The stored heads, and the batch's newest edge of each chain.
        int64_t oldOut = 0;
        int64_t oldIn = 0;
        int64_t newOut = 0;
        int64_t newIn = 0;
    };
    // The batch's end nodes in id order, and the two ends of each edge as
    // positions among them. When the ends span few ids more than the batch
    // names, an array indexed by id finds them; otherwise a radix sort of
    // the (id, edge end) pairs does, so a batch over a large graph costs
    // in proportion to the batch, not to the graph.
    std::vector<End> ends;
    std::vector<std::pair<uint32_t, uint32_t>> endsOfEdge(edges.size());
    const size_t refs = 2 * edges.size();
    const uint64_t span = static_cast<uint64_t>(maxNode) - static_cast<uint64_t>(minNode);
    if (span < refs) {
        constexpr uint32_t kUnseen = UINT32_MAX;
        std::vector<uint32_t> at(static_cast<size_t>(span) + 1, kUnseen);
        auto slot = [&](int64_t id) -> uint32_t& {
            return at[static_cast<size_t>(static_cast<uint64_t>(id) - static_cast<uint64_t>(minNode))];
        };
        for (const Edge& edge : edges) {
            slot(edge.getSourceNodeId()) = 0;
            slot(edge.getTargetNodeId()) = 0;
        }
        for (size_t k = 0; k < at.size(); ++k) {
            if (at[k] == kUnseen) continue;
            at[k] = static_cast<uint32_t>(ends.size());
            ends.push_back(End{minNode + static_cast<int64_t>(k)});
        }
        for (size_t i = 0; i < edges.size(); ++i) {
            endsOfEdge[i] = {slot(edges[i].getSourceNodeId()), slot(edges[i].getTargetNodeId())};
        }
    } else {
        // A pair's second is twice the edge's position, plus one for its target end.
        std::vector<std::pair<int64_t, uint32_t>> pairs(refs);
        for (size_t i = 0; i < edges.size(); ++i) {
            pairs[2 * i] = {edges[i].getSourceNodeId(), static_cast<uint32_t>(2 * i)};
            pairs[2 * i + 1] = {edges[i].getTargetNodeId(), static_cast<uint32_t>(2 * i + 1)};
        }
        sortByIdStable(pairs, [](const std::pair<int64_t, uint32_t>& pair) { return pair.first; });
        ends.reserve(refs);
        for (size_t k = 0; k < pairs.size(); ++k) {
            if (k == 0 || pairs[k].first != pairs[k - 1].first) ends.push_back(End{pairs[k].first});
            const auto end = static_cast<uint32_t>(ends.size() - 1);
            auto& ofEdge = endsOfEdge[pairs[k].second / 2];
            (pairs[k].second % 2 == 0 ? ofEdge.first : ofEdge.second) = end;
        }
    }
    // The newest edge of each chain is the batch's last at that end.
    for (size_t i = 0; i < edges.size(); ++i) {
        ends[endsOfEdge[i].first].newOut = edges[i].getId();
        ends[endsOfEdge[i].second].newIn = edges[i].getId();
    }
    std::vector<int64_t> endIds(ends.size());
    for (size_t k = 0; k < ends.size(); ++k) endIds[k] = ends[k].id;
    changeSorted<Node>(*dm, endIds, [&](size_t k, Node& node) {
        End& end = ends[k];
        // A node that does not read back takes no link, as linkEdge leaves it.
        if (node.getId() == 0) {
            end.missing = true;
            return false;
        }
        end.oldOut = node.getFirstOutEdgeId();
        end.oldIn = node.getFirstInEdgeId();
        if (end.newOut != 0) node.setFirstOutEdgeId(end.newOut);
        if (end.newIn != 0) node.setFirstInEdgeId(end.newIn);
        return true;
    });

    // The edges' links as single adds in vector order set them: each edge's
    // next link names its node's head before it, that head's prev link
    // names the edge. A stored head gets its new prev link noted and is
    // changed after the batch is stored.
    struct PrevLink {
        int64_t id;
        bool outgoing;
        int64_t prev;
    };
    std::vector<PrevLink> storedHeads;
    // Positions of the batch's edges that head a chain so far, per end.
    constexpr size_t kStored = SIZE_MAX;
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
    sortByIdStable(storedHeads, [](const PrevLink& note) { return note.id; });
    std::vector<int64_t> headIds;
    std::vector<size_t> notesFrom;
    for (size_t at = 0; at < storedHeads.size(); ++at) {
        if (at == 0 || storedHeads[at].id != storedHeads[at - 1].id) {
            headIds.push_back(storedHeads[at].id);
            notesFrom.push_back(at);
        }
    }
    changeSorted<Edge>(*dm, headIds, [&](size_t k, Edge& head) {
        // A head that does not read back takes no link, as in linkEdge.
        if (head.getId() == 0) return false;
        for (size_t at = notesFrom[k]; at < storedHeads.size() && storedHeads[at].id == headIds[k]; ++at) {
            if (storedHeads[at].outgoing) {
                head.setPrevOutEdgeId(storedHeads[at].prev);
            } else {
                head.setPrevInEdgeId(storedHeads[at].prev);
            }
        }
        return true;
    });
}

void RelationshipTraversal::unlinkEdge(Edge& edge) const {
    const std::shared_ptr<storage::DataManager> dm = dataManager_.lock();
    if (!dm) return;

    // Every neighbour is read fresh before it changes, so one touched twice
    // (a self-loop's node, an edge that is both neighbours) keeps both
    // changes.
    storage::LinkChange<Node> node;
    storage::LinkChange<Edge> neighbour;
    auto setEdge = [&](int64_t id, auto set) {
        changeOne(*dm, id, neighbour, [&](Edge& e) {
            set(e);
            return true;
        });
        dm->announceLinks(neighbour);
    };
    auto setNode = [&](int64_t id, auto set) {
        changeOne(*dm, id, node, [&](Node& n) {
            set(n);
            return true;
        });
        dm->announceLinks(node);
    };
    if (const int64_t prev = edge.getPrevOutEdgeId(); prev != 0) {
        setEdge(prev, [&](Edge& e) { e.setNextOutEdgeId(edge.getNextOutEdgeId()); });
    } else {
        setNode(edge.getSourceNodeId(), [&](Node& n) { n.setFirstOutEdgeId(edge.getNextOutEdgeId()); });
    }
    if (const int64_t next = edge.getNextOutEdgeId(); next != 0) {
        setEdge(next, [&](Edge& e) { e.setPrevOutEdgeId(edge.getPrevOutEdgeId()); });
    }
    if (const int64_t prev = edge.getPrevInEdgeId(); prev != 0) {
        setEdge(prev, [&](Edge& e) { e.setNextInEdgeId(edge.getNextInEdgeId()); });
    } else {
        setNode(edge.getTargetNodeId(), [&](Node& n) { n.setFirstInEdgeId(edge.getNextInEdgeId()); });
    }
    if (const int64_t next = edge.getNextInEdgeId(); next != 0) {
        setEdge(next, [&](Edge& e) { e.setPrevInEdgeId(edge.getPrevInEdgeId()); });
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

void RelationshipTraversal::appendEdgeLinks(const storage::DataManager& dm, int64_t nodeId,
                                            ChainDirection direction, std::vector<EdgeLinks>& out) {
    const auto [firstOut, firstIn] = dm.getNodeChainHeads(nodeId);
    const bool outgoing = direction != ChainDirection::Incoming;
    const bool incoming = direction != ChainDirection::Outgoing;
    // Both chains' first edges asked for at once: the wait for the incoming
    // one overlaps the walk of the outgoing chain.
    storage::DataManager::ChainReads outReads;
    storage::DataManager::ChainReads inReads;
    if (outgoing && firstOut != 0) dm.prefetchEdge(firstOut, outReads);
    if (incoming && firstIn != 0) dm.prefetchEdge(firstIn, inReads);
    if (outgoing) walkChainLinks(dm, nodeId, Direction::Outgoing, firstOut, outReads, out);
    if (incoming) walkChainLinks(dm, nodeId, Direction::Incoming, firstIn, inReads, out);
}

void RelationshipTraversal::beginWalks(std::span<const int64_t> nodeIds, ChainDirection direction,
                                       std::vector<ChainWalk>& walks, size_t budget) const {
    walks.resize(nodeIds.size());
    const std::shared_ptr<storage::DataManager> dm = dataManager_.lock();
    for (size_t i = 0; i < walks.size(); ++i) {
        ChainWalk& walk = walks[i];
        walk.nodeId = nodeIds[i];
        walk.direction = direction;
        walk.edges.clear();
        walk.started = false;
        walk.stopped = true;
        walk.failed = false;
    }
    if (!dm) return;
    dm->prefetchNodes(nodeIds.data(), nodeIds.size());
    std::vector<int64_t> next;
    next.reserve(nodeIds.size());
    try {
        for (size_t i = 0; i < nodeIds.size(); ++i) {
            ChainWalk& walk = walks[i];
            const Node node = dm->getNode(walk.nodeId);
            walk.firstOut = node.getFirstOutEdgeId();
            walk.firstIn = node.getFirstInEdgeId();
            startChain(walk, direction != ChainDirection::Incoming);
            if (walk.cursor == 0 && walk.both()) startChain(walk, false);
            walk.started = true;
            walk.stopped = false;
            if (walk.cursor != 0) next.push_back(walk.cursor);
        }
    } catch (const std::exception&) {
        // The walk that failed stays unstarted: finishWalk reads it again
        // in row order and throws there.
    }
    size_t taken = 0;
    while (!next.empty() && taken < budget) {
        dm->prefetchEdges(next.data(), next.size());
        next.clear();
        for (ChainWalk& walk : walks) {
            if (walk.stopped) continue;
            if (walk.cursor == 0 || !brentStep(walk)) {
                // Done, or a cycle finishWalk reports in row order.
                walk.stopped = true;
                continue;
            }
            const size_t before = walk.edges.size();
            try {
                readStep(*dm, walk, walk.edges);
            } catch (const std::exception&) {
                // Undone: finishWalk reads this edge again and throws there.
                walk.stopped = true;
                walk.failed = true;
                continue;
            }
            taken += walk.edges.size() - before + 1;
            if (walk.cursor == 0 && walk.both() && walk.outgoing) startChain(walk, false);
            if (walk.cursor != 0) next.push_back(walk.cursor);
        }
    }
}

void RelationshipTraversal::finishWalk(ChainWalk& walk) const {
    const std::shared_ptr<storage::DataManager> dm = dataManager_.lock();
    if (!dm) {
        walk.edges.clear();
        return;
    }
    if (!walk.started) {
        walk.edges.clear();
        appendEdges(walk.nodeId, walk.direction, walk.edges);
        return;
    }
    while (true) {
        if (walk.cursor == 0) {
            if (!walk.both() || !walk.outgoing) return;
            startChain(walk, false);
            continue;
        }
        if (!walk.failed && !brentStep(walk)) throwCycle(walk.nodeId, walk.outgoing);
        walk.failed = false;
        readStep(*dm, walk, walk.edges);
    }
}

}  // namespace graph::traversal
