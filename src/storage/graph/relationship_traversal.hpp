#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace graph {
class Node;
class Edge;
}  // namespace graph

namespace graph::storage {
class DataManager;
}

namespace graph::traversal {

// The fields of one edge that a walk of the chains needs.
struct EdgeLinks {
    int64_t id = 0;  // 0: no live edge
    int64_t sourceNodeId = 0;
    int64_t targetNodeId = 0;
    int64_t typeId = 0;
    int64_t nextOutEdgeId = 0;
    int64_t nextInEdgeId = 0;
    bool active = false;
};

// Keeps the two edge chains every node heads (outgoing through
// firstOutEdgeId / nextOutEdgeId / prevOutEdgeId, incoming through
// firstInEdgeId / nextInEdgeId / prevInEdgeId, newest first) consistent when
// an edge is linked or unlinked, and walks them for readers.
//
// Walks read records with the data manager's getNode / getEdge. Link
// write-backs go through DataManager::changeLinks and announceLinks, which
// carry the read-only check, the pending change, the undo record and the
// update event of updateNode / updateEdge; a record already pending is
// changed in place in the change registry, and an entity the transaction
// added keeps no undo record for its links (a rollback drops it whole).
// No lock of its own: link and unlink are read-modify-write sequences that
// rely on one writer at a time.
//
// Walks remember every edge id they have read, so a damaged chain that
// returns to an earlier edge throws instead of looping; a link to a missing
// or inactive edge ends the walk there.
class RelationshipTraversal {
public:
    enum class ChainDirection { Outgoing, Incoming, Both };

    // Kept weakly: the data manager owns the traversal. Once it is gone,
    // link and unlink do nothing and readers return empty lists.
    explicit RelationshipTraversal(const std::shared_ptr<storage::DataManager>& dataManager);

    // Puts a stored edge at the head of its source's outgoing and its
    // target's incoming chain; sets the edge's next links in edge and writes
    // it last.
    void linkEdge(Edge& edge) const;
    // The same for an edge with its id that is not stored yet: the chains
    // are written as linkEdge writes them, then storeNewEdge records the
    // edge once, links and all, and observers hear the edge's own link write
    // as after linkEdge. Refuses an inactive edge as linkEdge's write of it
    // does, after storing it as given.
    void linkNewEdge(Edge& edge, const std::function<void(const Edge&)>& storeNewEdge) const;
    // Links a batch of edges with ids, in vector order, into the chains as
    // one linkEdge per edge would leave them, but writes each end node and
    // each stored old head once for the whole batch, each in ascending id
    // order: first the end nodes, then the links are set in the caller's
    // edges and storeNewEdges records those edges, then the stored old heads
    // are written.
    void linkEdges(std::vector<Edge>& edges, const std::function<void(std::vector<Edge>&)>& storeNewEdges) const;
    // Splices the edge out of both chains using the links edge carries (the
    // edge as currently stored), then clears its four links in edge without
    // writing it.
    void unlinkEdge(Edge& edge) const;

    // Active edges, newest first.
    std::vector<Edge> getOutgoingEdges(int64_t nodeId) const;
    std::vector<Edge> getIncomingEdges(int64_t nodeId) const;
    // One node per edge, duplicates kept, in edge order.
    std::vector<Node> getConnectedTargetNodes(int64_t nodeId) const;
    std::vector<Node> getConnectedSourceNodes(int64_t nodeId) const;
    // Targets of the outgoing edges, then sources of the incoming ones, each
    // node once (the node itself when it has a self-loop).
    std::vector<Node> getAllConnectedNodes(int64_t nodeId) const;
    // Outgoing then incoming edges; a self-loop is listed twice.
    std::vector<Edge> getAllConnectedEdges(int64_t nodeId) const;
    // The walks above appended to out, whose storage a caller walking many
    // chains reuses; Both is getAllConnectedEdges.
    void appendEdges(int64_t nodeId, ChainDirection direction, std::vector<Edge>& out) const;
    // appendEdges on dm with each edge's links alone, read without building
    // the records (DataManager::getEdgeLinks).
    static void appendEdgeLinks(const storage::DataManager& dm, int64_t nodeId, ChainDirection direction,
                                std::vector<EdgeLinks>& out);

    // The chains of several nodes walked side by side: each round reads one
    // edge of every chain while the next edges of all of them are asked into
    // the processor's cache, so that their misses overlap instead of coming
    // one after another. A walk only reads ahead: finishWalk completes it
    // and gives the edges appendEdges gives, in its order, and any error of
    // a walk (a cycle, a damaged record) is raised by its finishWalk, so
    // errors come in the order of the nodes as with one appendEdges each.
    struct ChainWalk {
        int64_t nodeId = 0;
        ChainDirection direction = ChainDirection::Outgoing;
        std::vector<Edge> edges;  // read so far, then all
        // The chain under way and Brent's cycle check over it.
        bool outgoing = true;
        int64_t firstOut = 0;
        int64_t firstIn = 0;
        int64_t cursor = 0;
        int64_t saved = 0;
        uint64_t power = 1;
        uint64_t length = 0;
        bool started = false;  // the node was read
        bool stopped = true;   // read ahead no further
        bool failed = false;   // the read of the cursor's edge failed
        bool both() const { return direction == ChainDirection::Both; }
    };
    // Starts a walk per node (walks is resized to match) and reads ahead in
    // rounds while fewer than budget edges are read in all.
    void beginWalks(std::span<const int64_t> nodeIds, ChainDirection direction, std::vector<ChainWalk>& walks,
                    size_t budget) const;
    void finishWalk(ChainWalk& walk) const;

private:
    std::weak_ptr<storage::DataManager> dataManager_;
};

}  // namespace graph::traversal
