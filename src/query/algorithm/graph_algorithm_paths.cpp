/*
 * Finds paths and walks the graph from a start node. Dijkstra runs on the projection's out-lists,
 * while the hop-based searches read stored edges through getNeighbors as they go. All of them
 * search on ids; the functions that return nodes load them only once the search is over. The two
 * single-path searches record the node each one was reached from, with -1 behind the start, then
 * follow that chain back from the end and reverse it. The guard is consulted inside the loops, so
 * a limit can end a search midway.
 */
#include <algorithm>
#include <cmath>
#include <deque>
#include <queue>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "core/edge.hpp"
#include "query/algorithm/graph_algorithm.hpp"
#include "query/algorithm/graph_projection.hpp"
#include "query/query_context.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query::algorithm {

DijkstraResult GraphAlgorithm::dijkstra(const GraphProjection& projection, int64_t startId, int64_t endId) const {
    // Ids outside the projection return here, before the weights are checked, so they give an
    // empty result and not an exception.
    if (!projection.nodeIds.contains(startId) || !projection.nodeIds.contains(endId)) return {};
    if (projection.weighted) {
        // With a negative weight a settled node could still get cheaper, so
        // the answer would be wrong without any sign of it.
        for (const auto& [from, edges] : projection.outEdges) {
            for (const ProjectedEdge& edge : edges) {
                if (edge.weight < 0.0 || std::isnan(edge.weight)) {
                    throw std::runtime_error("Dijkstra cannot use the weight of the edge from node " +
                                             std::to_string(from) + " to node " + std::to_string(edge.nodeId) +
                                             ": weights must be numbers of 0 or more");
                }
            }
        }
    }
    if (startId == endId) {
        DijkstraResult result;
        result.nodes.push_back(loadNode(startId));
        result.costs.push_back(0.0);
        return result;
    }

    std::unordered_map<int64_t, double> dist{{startId, 0.0}};
    // The -1 ends the walk back from the end node.
    std::unordered_map<int64_t, int64_t> prev{{startId, -1}};
    using Entry = std::pair<double, int64_t>;  // equal distances: smaller id first
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
    heap.emplace(0.0, startId);
    while (!heap.empty()) {
        checkpoint();
        const auto [d, u] = heap.top();
        heap.pop();
        // With no negative weights, the first time a node is popped its distance is final, so the
        // search can stop here.
        if (u == endId) break;
        // The heap cannot lower an entry, so a cheaper route adds a second one. A node pushed at 5
        // and later at 3 is expanded when 3 is popped; the 5 is then greater than its dist and is
        // dropped.
        if (d > dist[u]) continue;  // stale entry
        const std::vector<ProjectedEdge>& out = projection.getOutNeighbors(u);
        checkpoint(guardWork(out.size()));
        for (const ProjectedEdge& edge : out) {
            const double nd = d + edge.weight;
            auto it = dist.find(edge.nodeId);
            if (it == dist.end() || nd < it->second) {
                dist[edge.nodeId] = nd;
                prev[edge.nodeId] = u;
                heap.emplace(nd, edge.nodeId);
            }
        }
    }
    if (!dist.contains(endId)) return {};

    std::vector<int64_t> ids;
    // Each dist entry was written together with its prev entry, so the lookups along this chain
    // find their keys.
    for (int64_t id = endId; id != -1; id = prev.at(id)) ids.push_back(id);
    std::reverse(ids.begin(), ids.end());
    DijkstraResult result;
    for (int64_t id : ids) {
        result.nodes.push_back(loadNode(id));
        result.costs.push_back(dist.at(id));
    }
    result.totalCost = dist.at(endId);
    return result;
}

std::vector<int64_t> GraphAlgorithm::getNeighbors(int64_t nodeId, const std::string& direction,
                                                  const std::string& edgeType) const {
    const std::vector<Edge> edges = dataManager_->findEdgesByNode(nodeId, direction);
    checkpoint(guardWork(edges.size()));
    int64_t typeFilter = 0;
    if (!edgeType.empty()) {
        // Edges carry a type id, not a name, so the name is resolved once before the loop. An id
        // of 0 means the name is unknown, and returning here keeps it from being taken below for
        // "no filter".
        typeFilter = dataManager_->resolveTokenId(edgeType);
        if (typeFilter == 0) return {};
    }
    std::vector<int64_t> out;
    out.reserve(edges.size());
    for (const Edge& edge : edges) {
        if (typeFilter != 0 && edge.getTypeId() != typeFilter) continue;
        // For an edge 3 -> 7 this gives 7 when asked from 3 and 3 when asked from 7. A self-loop
        // gives the node itself.
        out.push_back(edge.getSourceNodeId() == nodeId ? edge.getTargetNodeId() : edge.getSourceNodeId());
    }
    return out;
}

std::vector<Node> GraphAlgorithm::findShortestPath(int64_t startId, int64_t endId, const std::string& direction,
                                                   int maxDepth) const {
    if (startId == endId) {
        // No phantom row for an id without a node.
        if (!exists(startId)) return {};
        return {loadNode(startId)};
    }

    // Also serves as the visited set: emplace fails for a node already reached, so the first and
    // therefore shortest way to it is kept.
    std::unordered_map<int64_t, int64_t> parent{{startId, -1}};
    std::unordered_map<int64_t, int> depth{{startId, 0}};
    std::deque<int64_t> queue{startId};
    bool found = false;
    while (!queue.empty() && !found) {
        checkpoint();
        const int64_t g = queue.front();
        queue.pop_front();
        const int d = depth.at(g);
        // A node at the depth limit is not expanded, so a path has at most maxDepth edges. With a
        // limit of 0 two different nodes are never connected.
        if (d >= maxDepth) continue;
        for (int64_t n : getNeighbors(g, direction, "")) {
            if (!parent.emplace(n, g).second) continue;
            // A node's parent is fixed when it is first reached, so the path
            // is known now; expanding the rest of the frontier changes nothing.
            if (n == endId) {
                found = true;
                break;
            }
            depth[n] = d + 1;
            queue.push_back(n);
        }
    }
    if (!found) return {};

    std::vector<Node> path;
    for (int64_t id = endId; id != -1; id = parent.at(id)) path.push_back(loadNode(id));
    std::reverse(path.begin(), path.end());
    return path;
}

void GraphAlgorithm::breadthFirstTraversal(int64_t startId, const std::function<bool(int64_t, int)>& visitor,
                                           const std::string& direction) const {
    if (!exists(startId)) return;
    std::unordered_set<int64_t> visited{startId};
    std::deque<std::pair<int64_t, int>> queue{{startId, 0}};
    while (!queue.empty()) {
        checkpoint();
        const auto [n, k] = queue.front();
        queue.pop_front();
        if (!visitor(n, k)) return;
        for (int64_t m : getNeighbors(n, direction, "")) {
            // Marking a node when it is queued, not when it is visited, keeps it from being queued
            // twice, and makes k its fewest-hop distance.
            if (visited.insert(m).second) queue.emplace_back(m, k + 1);
        }
    }
}

void GraphAlgorithm::depthFirstTraversal(int64_t startId, const std::function<bool(int64_t, int)>& visitor,
                                         const std::string& direction) const {
    if (!exists(startId)) return;
    std::unordered_set<int64_t> visited;
    std::vector<std::pair<int64_t, int>> stack{{startId, 0}};
    while (!stack.empty()) {
        checkpoint();
        const auto [n, k] = stack.back();
        stack.pop_back();
        // Nodes are marked when popped, so one can be on the stack several times and only its
        // first pop counts. The depth is that of the walk, not the fewest hops: with 1 -> 2, 1 ->
        // 3 and 2 -> 3, node 3 is visited at depth 2 by way of 2.
        if (!visited.insert(n).second) continue;
        if (!visitor(n, k)) return;
        const std::vector<int64_t> neighbours = getNeighbors(n, direction, "");
        // Pushed last to first, so the first neighbour is popped next.
        for (auto it = neighbours.rbegin(); it != neighbours.rend(); ++it) {
            if (!visited.contains(*it)) stack.emplace_back(*it, k + 1);
        }
    }
}

std::vector<Node> GraphAlgorithm::findAllPaths(int64_t startId, int minDepth, int maxDepth,
                                               const std::string& edgeType, const std::string& direction) const {
    if (!exists(startId)) return {};
    std::vector<int64_t> path;
    std::vector<int64_t> ids;
    dfsVariableLength(startId, 0, minDepth, maxDepth, edgeType, direction, path, ids);
    std::vector<Node> nodes;
    nodes.reserve(ids.size());
    // A node that ends several paths is loaded once for each of them, which keeps one result per
    // path.
    for (int64_t id : ids) nodes.push_back(loadNode(id));
    return nodes;
}

// Here path holds only the nodes of the current route. With 1 -> 2 -> 4 and 1 -> 3 -> 4 and both
// depth limits at 2, node 4 is therefore recorded twice, while a cycle is cut off. The recursion
// goes no deeper than maxDepth allows, but the number of routes can grow exponentially with it.
void GraphAlgorithm::dfsVariableLength(int64_t nodeId, int depth, int minDepth, int maxDepth,
                                       const std::string& edgeType, const std::string& direction,
                                       std::vector<int64_t>& path, std::vector<int64_t>& results) const {
    // Returning before the push leaves path as the caller had it.
    if (std::find(path.begin(), path.end(), nodeId) != path.end()) return;
    checkpoint();
    path.push_back(nodeId);
    // Recording before going deeper gives the pre-order; with minDepth 0 the start itself is the
    // first result.
    if (depth >= minDepth) results.push_back(nodeId);
    if (depth < maxDepth) {
        for (int64_t m : getNeighbors(nodeId, direction, edgeType)) {
            dfsVariableLength(m, depth + 1, minDepth, maxDepth, edgeType, direction, path, results);
        }
    }
    // Frees the node for other routes; without this, later branches would treat it as already
    // used.
    path.pop_back();
}

}  // namespace graph::query::algorithm
