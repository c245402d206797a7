#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/node.hpp"

namespace graph::storage {
class DataManager;
}
namespace graph::query {
struct QueryContext;
}

namespace graph::query::algorithm {

class GraphProjection;

// The cheapest path a projection offers between two nodes.
struct DijkstraResult {
    std::vector<Node> nodes;   // start to end, properties loaded; empty: no path
    std::vector<double> costs;  // per node of nodes: the weight travelled to reach it
    double totalCost = 0.0;     // 0.0 for an empty or one-node path
};

// The graph algorithms: whole-graph analyses and Dijkstra over an immutable
// projection, fewest-hop searches and walks over the stored graph read
// through the data manager (and so through the calling thread's snapshot).
//
// Every operation is const and keeps nothing between calls. Scores come
// sorted highest first, components by component id and then node id; ids
// that name no node give empty results, not errors.
//
// A direction is "out" (source to target), "in" (target to source) or any
// other text for both ways. In the undirected walks a node's neighbours are
// its out-list followed by its in-list, one entry per stored edge.
class GraphAlgorithm {
public:
    explicit GraphAlgorithm(std::shared_ptr<storage::DataManager> dataManager);

    // The query whose guard the loops consult, so a time or memory limit
    // stops a long run; null (the default) checks nothing.
    void setQueryContext(const QueryContext* context) { context_ = context; }

    // Power iteration with damping, the rank of nodes without out-edges
    // spread over all nodes, stopping once the L1 change is below tolerance
    // or after maxIterations rounds (none when 0 or less).
    std::vector<std::pair<int64_t, double>> pageRank(const GraphProjection& projection, int maxIterations,
                                                     double dampingFactor, double tolerance) const;
    // Weakly connected components by union-find; a component's id is the id
    // of one of its members.
    std::vector<std::pair<int64_t, int64_t>> connectedComponents(const GraphProjection& projection) const;
    // Nodes reached over the sum of their hop distances, inside the node's
    // component, unscaled; 0.0 for a node that reaches nothing.
    std::vector<std::pair<int64_t, double>> closenessCentrality(const GraphProjection& projection) const;
    // Brandes' betweenness over undirected paths, halved. With 0 < samplingSize
    // < N only that many sources (shuffled by mt19937 seeded 42) are used and
    // the scores are scaled by N / samplingSize.
    std::vector<std::pair<int64_t, double>> betweennessCentrality(const GraphProjection& projection,
                                                                  int samplingSize) const;

    // Along stored edge directions, by weight; equal-cost ties keep the
    // first route found. Throws std::runtime_error when the projection holds
    // a negative or NaN weight, on which the search would be wrong.
    DijkstraResult dijkstra(const GraphProjection& projection, int64_t startId, int64_t endId) const;

    // The other end of every stored edge of the node in the direction, in
    // storage order, duplicates and self-loops kept; an empty edge type
    // means every type, an unknown one none.
    std::vector<int64_t> getNeighbors(int64_t nodeId, const std::string& direction,
                                      const std::string& edgeType) const;
    // The nodes of one fewest-hop path start to end, both included, at most
    // maxDepth edges long; the node alone when both ids name the same
    // existing node; empty when there is no such path or node.
    std::vector<Node> findShortestPath(int64_t startId, int64_t endId, const std::string& direction,
                                       int maxDepth) const;
    // Calls the visitor once per reached node (id, depth), the start first at
    // depth 0; false stops at once. Nothing is called for a missing start.
    void breadthFirstTraversal(int64_t startId, const std::function<bool(int64_t, int)>& visitor,
                               const std::string& direction) const;
    void depthFirstTraversal(int64_t startId, const std::function<bool(int64_t, int)>& visitor,
                             const std::string& direction) const;
    // The end node of every simple path from the start whose length lies in
    // [minDepth, maxDepth], in depth-first pre-order, once per path.
    std::vector<Node> findAllPaths(int64_t startId, int minDepth, int maxDepth, const std::string& edgeType,
                                   const std::string& direction) const;
    // The recursive step of findAllPaths; path is restored before it returns.
    void dfsVariableLength(int64_t nodeId, int depth, int minDepth, int maxDepth, const std::string& edgeType,
                           const std::string& direction, std::vector<int64_t>& path,
                           std::vector<int64_t>& results) const;

private:
    Node loadNode(int64_t id) const;
    bool exists(int64_t id) const;
    // Counts `work` steps against the query's guard (QueryGuard::count).
    void checkpoint(uint32_t work = 1) const;

    std::shared_ptr<storage::DataManager> dataManager_;
    const QueryContext* context_ = nullptr;
};

}  // namespace graph::query::algorithm
