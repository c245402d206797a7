#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/node.hpp"

namespace graph::storage {
class DataManager;
}

namespace graph::query::algorithm {

// Unweighted walks over the stored graph, read through the data manager (and
// so through the calling thread's snapshot). Every edge type is followed.
// A direction is "out" (source to target), "in" (target to source) or
// anything else for both ways.
class GraphAlgorithm {
public:
    explicit GraphAlgorithm(std::shared_ptr<storage::DataManager> dataManager);

    // The nodes of one shortest path from start to end, both included; only
    // nodes at a depth below maxDepth are expanded. The start node alone when
    // both ids are equal; empty when the end is not reached or the start node
    // does not exist.
    std::vector<Node> findShortestPath(int64_t startId, int64_t endId, const std::string& direction,
                                       int maxDepth) const;

    // Calls the visitor once per reached node (id, depth) in breadth-first
    // order, the start node first at depth 0; false stops at once. Nothing is
    // called when the start node does not exist.
    void breadthFirstTraversal(int64_t startId, const std::function<bool(int64_t, int)>& visitor,
                               const std::string& direction) const;

private:
    bool exists(int64_t id) const;
    std::vector<int64_t> neighbours(int64_t id, const std::string& direction) const;

    std::shared_ptr<storage::DataManager> dataManager_;
};

}  // namespace graph::query::algorithm
