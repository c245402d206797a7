/*
 * Executes the graph procedures: building and registering a named projection, dropping one, and
 * running analyses over one. The analyses share a single next(), which looks the projection up by
 * name, sets up the algorithm with the query's context and hands both to the subclass's run();
 * run() only calls its algorithm and shapes the result into rows. Work happens in next(), not in
 * the constructors, so a projection must be registered by the time next() runs. The projection
 * manager is the state that links these operators to each other.
 */
#include "query/procedures/gds_operators.hpp"

#include <utility>

#include "query/algorithm/graph_algorithm.hpp"
#include "query/algorithm/graph_projection.hpp"
#include "query/algorithm/graph_projection_manager.hpp"

namespace graph::query::execution::operators {

namespace {

// Turns (node id, value) pairs into rows, keeping their order. The value's type follows from the
// algorithm's result, so floating scores and component ids go through the same code: the pair (7,
// 0.25) with column "score" becomes nodeId 7, score 0.25. The column name must match the one the
// operator lists in getOutputVariables().
template <class Value>
std::vector<Record> scoreRows(const std::vector<std::pair<int64_t, Value>>& result, const char* column) {
    std::vector<Record> rows;
    rows.reserve(result.size());
    for (const auto& [id, value] : result) {
        Record row;
        row.setValue("nodeId", PropertyValue(id));
        row.setValue(column, PropertyValue(value));
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

GdsGraphProjectOperator::GdsGraphProjectOperator(std::shared_ptr<storage::DataManager> dataManager_,
                                                 std::shared_ptr<algorithm::GraphProjectionManager> projectionManager_,
                                                 std::string name_, std::string nodeLabel_, std::string edgeType_,
                                                 std::string weightProperty_)
    : dataManager(std::move(dataManager_)),
      projectionManager(std::move(projectionManager_)),
      name(std::move(name_)),
      nodeLabel(std::move(nodeLabel_)),
      edgeType(std::move(edgeType_)),
      weightProperty(std::move(weightProperty_)) {}

// Builds the whole projection before registering it, so other queries never find a half-built one
// under the name. If the build or the registration throws, done stays false and no row is
// produced.
RecordBatch GdsGraphProjectOperator::next() {
    if (done) return std::nullopt;
    // The query context goes into the build as well, since reading the stored graph is the long
    // part of this call.
    auto projection = std::make_shared<algorithm::GraphProjection>(
        algorithm::GraphProjection::build(dataManager, nodeLabel, edgeType, weightProperty, queryContext));
    // Both counts are taken before the move below, which leaves the local pointer null.
    const auto nodeCount = static_cast<int64_t>(projection->nodeIds.size());
    const int64_t edgeCount = projection->edgeCount;
    projectionManager->addProjection(name, std::move(projection));
    Record row;
    row.setValue("name", PropertyValue(name));
    row.setValue("nodeCount", PropertyValue(nodeCount));
    row.setValue("edgeCount", PropertyValue(edgeCount));
    done = true;
    return std::vector<Record>{std::move(row)};
}

GdsGraphDropOperator::GdsGraphDropOperator(std::shared_ptr<algorithm::GraphProjectionManager> projectionManager_,
                                           std::string name_)
    : projectionManager(std::move(projectionManager_)), name(std::move(name_)) {}

// Drops the name from the manager and echoes it in one row. An analysis that already fetched the
// projection holds its own shared pointer and can finish.
RecordBatch GdsGraphDropOperator::next() {
    if (done) return std::nullopt;
    projectionManager->dropProjection(name);
    Record row;
    row.setValue("name", PropertyValue(name));
    done = true;
    return std::vector<Record>{std::move(row)};
}

GdsAlgorithmOperator::GdsAlgorithmOperator(std::shared_ptr<storage::DataManager> dataManager_,
                                           std::shared_ptr<algorithm::GraphProjectionManager> projectionManager_,
                                           std::string graphName_)
    : dataManager(std::move(dataManager_)),
      projectionManager(std::move(projectionManager_)),
      graphName(std::move(graphName_)) {}

// The frame of every analysis. The name is resolved here on each run, so after a reopen the
// operator uses whatever projection is registered under it at that time.
RecordBatch GdsAlgorithmOperator::next() {
    if (done) return std::nullopt;
    // Held for the whole run: a concurrent drop frees it only afterwards.
    const std::shared_ptr<algorithm::GraphProjection> projection = projectionManager->getProjection(graphName);
    algorithm::GraphAlgorithm algorithm(dataManager);
    // Must come before run(), because the algorithm works under the limits of the context it is
    // given.
    algorithm.setQueryContext(queryContext);
    std::vector<Record> rows = run(algorithm, *projection);
    // No rows means the end of the stream, not an empty batch.
    if (rows.empty()) return std::nullopt;
    done = true;
    return rows;
}

GdsDijkstraOperator::GdsDijkstraOperator(std::shared_ptr<storage::DataManager> dataManager_,
                                         std::shared_ptr<algorithm::GraphProjectionManager> projectionManager_,
                                         std::string graphName_, int64_t startId_, int64_t endId_)
    : GdsAlgorithmOperator(std::move(dataManager_), std::move(projectionManager_), std::move(graphName_)),
      startId(startId_),
      endId(endId_) {}

// Shows the two ids but not the graph name; for ids 1 and 9 the text is "GdsDijkstra(1 -> 9)".
std::string GdsDijkstraOperator::toString() const {
    return "GdsDijkstra(" + std::to_string(startId) + " -> " + std::to_string(endId) + ")";
}

// Makes one row per node of the path, in path order. With edge weights 2 and 3 the costs are 0, 2
// and 5, and totalCost is 5 in all three rows. A path without nodes gives no rows, which ends the
// stream in next().
std::vector<Record> GdsDijkstraOperator::run(const algorithm::GraphAlgorithm& algorithm,
                                             const algorithm::GraphProjection& projection) const {
    algorithm::DijkstraResult path = algorithm.dijkstra(projection, startId, endId);
    std::vector<Record> rows;
    rows.reserve(path.nodes.size());
    // nodes and costs run in parallel, so one index serves both.
    for (size_t i = 0; i < path.nodes.size(); ++i) {
        Record row;
        // The id has to be read before the next line moves the node into the row.
        row.setValue("nodeId", PropertyValue(path.nodes[i].getId()));
        row.setNode("node", std::move(path.nodes[i]));
        row.setValue("cost", PropertyValue(path.costs[i]));
        row.setValue("totalCost", PropertyValue(path.totalCost));
        rows.push_back(std::move(row));
    }
    return rows;
}

GdsPageRankOperator::GdsPageRankOperator(std::shared_ptr<storage::DataManager> dataManager_,
                                         std::shared_ptr<algorithm::GraphProjectionManager> projectionManager_,
                                         std::string graphName_, int32_t maxIterations_, double dampingFactor_)
    : GdsAlgorithmOperator(std::move(dataManager_), std::move(projectionManager_), std::move(graphName_)),
      maxIterations(maxIterations_),
      dampingFactor(dampingFactor_) {}

std::vector<Record> GdsPageRankOperator::run(const algorithm::GraphAlgorithm& algorithm,
                                             const algorithm::GraphProjection& projection) const {
    // The last argument is fixed here; callers can set only the iteration limit and the damping
    // factor.
    return scoreRows(algorithm.pageRank(projection, maxIterations, dampingFactor, 1e-6), "score");
}

GdsWccOperator::GdsWccOperator(std::shared_ptr<storage::DataManager> dataManager_,
                               std::shared_ptr<algorithm::GraphProjectionManager> projectionManager_,
                               std::string graphName_)
    : GdsAlgorithmOperator(std::move(dataManager_), std::move(projectionManager_), std::move(graphName_)) {}

// Nodes with equal componentId belong to the same component.
std::vector<Record> GdsWccOperator::run(const algorithm::GraphAlgorithm& algorithm,
                                        const algorithm::GraphProjection& projection) const {
    return scoreRows(algorithm.connectedComponents(projection), "componentId");
}

GdsBetweennessOperator::GdsBetweennessOperator(std::shared_ptr<storage::DataManager> dataManager_,
                                               std::shared_ptr<algorithm::GraphProjectionManager> projectionManager_,
                                               std::string graphName_, int32_t samplingSize_)
    : GdsAlgorithmOperator(std::move(dataManager_), std::move(projectionManager_), std::move(graphName_)),
      samplingSize(samplingSize_) {}

// The sampling size is passed on unchanged, so its meaning is settled in the algorithm.
std::vector<Record> GdsBetweennessOperator::run(const algorithm::GraphAlgorithm& algorithm,
                                                const algorithm::GraphProjection& projection) const {
    return scoreRows(algorithm.betweennessCentrality(projection, samplingSize), "score");
}

GdsClosenessOperator::GdsClosenessOperator(std::shared_ptr<storage::DataManager> dataManager_,
                                           std::shared_ptr<algorithm::GraphProjectionManager> projectionManager_,
                                           std::string graphName_)
    : GdsAlgorithmOperator(std::move(dataManager_), std::move(projectionManager_), std::move(graphName_)) {}

// Takes no settings besides the graph name held in the base class.
std::vector<Record> GdsClosenessOperator::run(const algorithm::GraphAlgorithm& algorithm,
                                              const algorithm::GraphProjection& projection) const {
    return scoreRows(algorithm.closenessCentrality(projection), "score");
}

}  // namespace graph::query::execution::operators
