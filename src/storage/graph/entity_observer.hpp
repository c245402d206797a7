#pragma once

#include <vector>

namespace graph {

class Node;
class Edge;
class State;

// Told after a node, edge or system-state record has changed. Every handler
// does nothing unless overridden, so an observer overrides only the events
// it cares about. Handlers run with the observer manager's (recursive) lock
// held and may write through the data manager on the same thread; one that
// throws stops the notification of later observers, the change itself
// stays.
class IEntityObserver {
public:
    virtual ~IEntityObserver() = default;

    virtual void onNodeAdded(const Node& /*node*/) {}
    // One call per batch of addNodes; onNodeAdded is not called for them.
    virtual void onNodesAdded(const std::vector<Node>& /*nodes*/) {}
    virtual void onNodeUpdated(const Node& /*before*/, const Node& /*after*/) {}
    // The node as the caller passed it to the deletion.
    virtual void onNodeDeleted(const Node& /*node*/) {}
    // Links included; batch-added edges arrive here one by one too.
    virtual void onEdgeAdded(const Edge& /*edge*/) {}
    // Never called by the observer manager: see onEdgeAdded.
    virtual void onEdgesAdded(const std::vector<Edge>& /*edges*/) {}
    virtual void onEdgeUpdated(const Edge& /*before*/, const Edge& /*after*/) {}
    virtual void onEdgeDeleted(const Edge& /*edge*/) {}
    // The head record of a state key before and after; before has id 0 for
    // a new key.
    virtual void onStateUpdated(const State& /*before*/, const State& /*after*/) {}
};

}  // namespace graph
