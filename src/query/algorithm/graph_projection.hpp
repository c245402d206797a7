#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace graph::storage {
class DataManager;
}
namespace graph::query {
struct QueryContext;
}

namespace graph::query::algorithm {

// One adjacency entry: the node at the other end (the target in an out-list,
// the source in an in-list) and the edge's weight.
struct ProjectedEdge {
    int64_t nodeId = 0;
    double weight = 1.0;
};

// An immutable in-memory copy of a labelled part of the stored graph, built
// whole by build and never changed afterwards, so readers need no lock.
//
// Invariants: both ends of every projected edge are in nodeIds; each edge is
// listed once in its source's out-list and once in its target's in-list with
// the same weight; edgeCount is the total length of the out-lists (and of
// the in-lists); a node without projected edges has no key in outEdges or
// inEdges. Parallel stored edges are separate entries; a self-loop is one
// entry in each of its node's lists and counts once.
class GraphProjection {
public:
    // Always empty; the neighbour lookups return it for nodes without a list.
    static const std::vector<ProjectedEdge> EMPTY_EDGES;

    // The active nodes carrying nodeLabel in any label slot (every active
    // node for an empty label) and the stored edges of edgeType (every type
    // for an empty one) between two of them. A name without a token selects
    // nothing; tokens are only looked up. With an empty weightProperty every
    // edge weighs 1.0 and no edge property is read; otherwise an integer or
    // double under that key is the weight and anything else gives 1.0.
    // Nodes and relationships are read in bulk, each stored segment once;
    // a node's out-list runs newest relationship first (the order of its
    // stored chain) and in-lists follow the order sources are iterated.
    // The query's guard, when given, is consulted per node and edge read.
    static GraphProjection build(const std::shared_ptr<storage::DataManager>& dataManager,
                                 const std::string& nodeLabel, const std::string& edgeType,
                                 const std::string& weightProperty, const QueryContext* context = nullptr);

    const std::vector<ProjectedEdge>& getOutNeighbors(int64_t nodeId) const;
    const std::vector<ProjectedEdge>& getInNeighbors(int64_t nodeId) const;

    std::unordered_set<int64_t> nodeIds;
    std::unordered_map<int64_t, std::vector<ProjectedEdge>> outEdges;
    std::unordered_map<int64_t, std::vector<ProjectedEdge>> inEdges;
    int64_t edgeCount = 0;
    bool weighted = false;
};

}  // namespace graph::query::algorithm
