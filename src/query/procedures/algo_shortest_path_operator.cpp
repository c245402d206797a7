/*
 * Runs a shortest path search between two node ids and yields the whole path as a single batch,
 * one row per node in path order. The constructor only stores the arguments; the search waits for
 * the first call to next.
 */
#include "query/procedures/algo_shortest_path_operator.hpp"

#include <utility>

#include "query/algorithm/graph_algorithm.hpp"

namespace graph::query::execution::operators {

AlgoShortestPathOperator::AlgoShortestPathOperator(std::unique_ptr<algorithm::GraphAlgorithm> algorithm_,
                                                   int64_t startId_, int64_t endId_, std::string direction_,
                                                   int32_t maxDepth_)
    : algorithm(std::move(algorithm_)),
      startId(startId_),
      endId(endId_),
      direction(std::move(direction_)),
      maxDepth(maxDepth_) {}

AlgoShortestPathOperator::~AlgoShortestPathOperator() = default;

std::string AlgoShortestPathOperator::toString() const {
    return "AlgoShortestPath(" + std::to_string(startId) + " -> " + std::to_string(endId) + ")";
}

RecordBatch AlgoShortestPathOperator::next() {
    if (done) return std::nullopt;
    // Handed over before the search starts, so that the algorithm has this run's context while it
    // works.
    algorithm->setQueryContext(queryContext);
    std::vector<Node> path = algorithm->findShortestPath(startId, endId, direction, maxDepth);
    if (path.empty()) return std::nullopt;
    // Counts nodes, not the steps between them: a path of 4 nodes gives steps 0 to 3 and
    // path_length 4 in every row.
    const auto length = static_cast<int64_t>(path.size());
    std::vector<Record> rows;
    rows.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        Record row;
        row.setValue("step", PropertyValue(static_cast<int64_t>(i)));
        // Moving a node out leaves the vector's size unchanged, so the loop bound holds.
        row.setNode("node", std::move(path[i]));
        row.setValue("path_length", PropertyValue(length));
        rows.push_back(std::move(row));
    }
    done = true;
    return rows;
}

}  // namespace graph::query::execution::operators
