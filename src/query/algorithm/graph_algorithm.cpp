#include "query/algorithm/graph_algorithm.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/edge.hpp"
#include "storage/data_manager.hpp"

namespace graph::query::algorithm {

GraphAlgorithm::GraphAlgorithm(std::shared_ptr<storage::DataManager> dataManager)
    : dataManager_(std::move(dataManager)) {}

bool GraphAlgorithm::exists(int64_t id) const {
    const Node node = dataManager_->getNode(id);
    return node.isActive() && node.getId() == id;
}

std::vector<int64_t> GraphAlgorithm::neighbours(int64_t id, const std::string& direction) const {
    std::vector<int64_t> out;
    for (const Edge& edge : dataManager_->findEdgesByNode(id, direction)) {
        if (direction == "out") {
            out.push_back(edge.getTargetNodeId());
        } else if (direction == "in") {
            out.push_back(edge.getSourceNodeId());
        } else {
            out.push_back(edge.getSourceNodeId() == id ? edge.getTargetNodeId() : edge.getSourceNodeId());
        }
    }
    return out;
}

std::vector<Node> GraphAlgorithm::findShortestPath(int64_t startId, int64_t endId, const std::string& direction,
                                                   int maxDepth) const {
    if (!exists(startId)) return {};
    if (startId == endId) return {dataManager_->getNode(startId)};

    // Parent of every discovered node; the start is its own.
    std::unordered_map<int64_t, int64_t> parent{{startId, startId}};
    std::deque<std::pair<int64_t, int>> queue{{startId, 0}};
    bool found = false;
    while (!queue.empty() && !found) {
        const auto [id, depth] = queue.front();
        queue.pop_front();
        if (depth >= maxDepth) continue;
        for (int64_t next : neighbours(id, direction)) {
            if (!parent.emplace(next, id).second) continue;
            if (next == endId) {
                found = true;
                break;
            }
            queue.emplace_back(next, depth + 1);
        }
    }
    if (!found) return {};

    std::vector<Node> path;
    for (int64_t id = endId;; id = parent.at(id)) {
        path.push_back(dataManager_->getNode(id));
        if (id == startId) break;
    }
    std::reverse(path.begin(), path.end());
    return path;
}

void GraphAlgorithm::breadthFirstTraversal(int64_t startId, const std::function<bool(int64_t, int)>& visitor,
                                           const std::string& direction) const {
    if (!exists(startId)) return;
    std::unordered_set<int64_t> seen{startId};
    std::deque<std::pair<int64_t, int>> queue{{startId, 0}};
    while (!queue.empty()) {
        const auto [id, depth] = queue.front();
        queue.pop_front();
        if (!visitor(id, depth)) return;
        for (int64_t next : neighbours(id, direction)) {
            if (seen.insert(next).second) queue.emplace_back(next, depth + 1);
        }
    }
}

}  // namespace graph::query::algorithm
