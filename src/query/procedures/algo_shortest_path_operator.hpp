#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "query/execution/physical_operator.hpp"

namespace graph::query::algorithm {
class GraphAlgorithm;
}

namespace graph::query::execution::operators {

// algo.shortestPath: one fewest-hop path over stored edges of any type and
// either direction, one row per node (step from 0, node, path_length = the
// number of nodes); no row when there is no path within maxDepth hops.
class AlgoShortestPathOperator : public PhysicalOperator {
public:
    AlgoShortestPathOperator(std::unique_ptr<algorithm::GraphAlgorithm> algorithm, int64_t startId, int64_t endId,
                             std::string direction, int32_t maxDepth);
    ~AlgoShortestPathOperator() override;

    void open() override { done = false; }
    RecordBatch next() override;
    void close() override {}
    std::vector<std::string> getOutputVariables() const override { return {"step", "node", "path_length"}; }
    std::string toString() const override;

private:
    std::unique_ptr<algorithm::GraphAlgorithm> algorithm;
    int64_t startId;
    int64_t endId;
    std::string direction;
    int32_t maxDepth;
    bool done = false;
};

}  // namespace graph::query::execution::operators
