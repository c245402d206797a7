/*
 * Declares the operators that create, drop and analyse named graph projections. Project and drop
 * each stand alone, while the analyses derive from a common base that implements open() and next()
 * and leaves them only run(), the column names and a label. Every operator shares ownership of the
 * projection manager, through which a projection made by one call becomes visible to later calls.
 * The done flag gives each operator one productive next() between two calls of open(). Columns
 * named in getOutputVariables() have to agree with the keys the rows are filled with in the source
 * file.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "query/execution/physical_operator.hpp"

namespace graph::storage {
// Forward declarations are enough here: the classes appear only behind shared_ptr or as
// references, and a shared_ptr can be destroyed while its type is incomplete. That is why these
// operators need no destructor in the source file.
class DataManager;
}
namespace graph::query::algorithm {
class GraphAlgorithm;
class GraphProjection;
class GraphProjectionManager;
}  // namespace graph::query::algorithm

namespace graph::query::execution::operators {

// The gds.* procedures over named in-memory projections. Each does its whole
// work at the first next() and returns every row in one batch; an empty
// result ends the stream at once. None changes stored data.

// gds.graph.project: builds the projection, then registers it (a taken name
// fails after the build and keeps the registered one); one row.
class GdsGraphProjectOperator : public PhysicalOperator {
public:
    // Only stores its arguments; nothing is read from the graph until next().
    GdsGraphProjectOperator(std::shared_ptr<storage::DataManager> dataManager,
                            std::shared_ptr<algorithm::GraphProjectionManager> projectionManager, std::string name,
                            std::string nodeLabel, std::string edgeType, std::string weightProperty);

    // Reopening makes the next next() build and register again, which fails while the name from
    // the first run is still taken.
    void open() override { done = false; }
    RecordBatch next() override;
    void close() override {}
    std::vector<std::string> getOutputVariables() const override { return {"name", "nodeCount", "edgeCount"}; }
    std::string toString() const override { return "GdsGraphProject('" + name + "')"; }

private:
    std::shared_ptr<storage::DataManager> dataManager;
    std::shared_ptr<algorithm::GraphProjectionManager> projectionManager;
    std::string name;
    std::string nodeLabel;
    std::string edgeType;
    // Empty when the caller named no weight property.
    std::string weightProperty;
    // Set only after the projection is registered and the row is filled.
    bool done = false;
};

// Removes a registered projection by name and returns that name in one row. It needs no data
// manager, because it touches only the projection registry and not the stored graph.
class GdsGraphDropOperator : public PhysicalOperator {
public:
    GdsGraphDropOperator(std::shared_ptr<algorithm::GraphProjectionManager> projectionManager, std::string name);

    void open() override { done = false; }
    RecordBatch next() override;
    void close() override {}
    std::vector<std::string> getOutputVariables() const override { return {"name"}; }
    std::string toString() const override { return "GdsGraphDrop('" + name + "')"; }

private:
    std::shared_ptr<algorithm::GraphProjectionManager> projectionManager;
    std::string name;
    bool done = false;
};

// What the five analyses share: the projection looked up by name at the
// first next(), the algorithm run under the query's guard, rows in the
// algorithm's result order.
class GdsAlgorithmOperator : public PhysicalOperator {
public:
    void open() override { done = false; }
    RecordBatch next() override;
    void close() override {}

protected:
    // Protected because only the concrete analyses construct this base; each passes its shared
    // pointers and graph name up and keeps just its own settings.
    GdsAlgorithmOperator(std::shared_ptr<storage::DataManager> dataManager,
                         std::shared_ptr<algorithm::GraphProjectionManager> projectionManager, std::string graphName);
    // The one step an analysis supplies. next() calls it with a projection that stays alive for
    // the whole call, and takes an empty vector as the end of the stream. It is const, so a run
    // cannot alter the operator's settings and a reopened operator starts from the same ones.
    virtual std::vector<Record> run(const algorithm::GraphAlgorithm& algorithm,
                                    const algorithm::GraphProjection& projection) const = 0;

    std::shared_ptr<storage::DataManager> dataManager;
    std::shared_ptr<algorithm::GraphProjectionManager> projectionManager;
    // Kept as a name and not as a pointer, so an operator that has not run yet does not keep a
    // dropped projection in memory.
    std::string graphName;
    bool done = false;
};

// Rows nodeId, node, cost (travelled so far), totalCost along the cheapest
// path; none without a path.
class GdsDijkstraOperator : public GdsAlgorithmOperator {
public:
    // The two ids are stored unchecked; whether they occur in the projection matters only once the
    // algorithm runs.
    GdsDijkstraOperator(std::shared_ptr<storage::DataManager> dataManager,
                        std::shared_ptr<algorithm::GraphProjectionManager> projectionManager, std::string graphName,
                        int64_t startId, int64_t endId);
    std::vector<std::string> getOutputVariables() const override { return {"nodeId", "node", "cost", "totalCost"}; }
    std::string toString() const override;

private:
    // Private although the base declares it protected: it is meant to be reached through the
    // base's next() alone.
    std::vector<Record> run(const algorithm::GraphAlgorithm& algorithm,
                            const algorithm::GraphProjection& projection) const override;
    int64_t startId;
    int64_t endId;
};

// One row per result pair of the page rank run, with the node's id and its score. Both settings
// arrive already defaulted by the procedure's factory, which also keeps dampingFactor within 0 to
// 1.
class GdsPageRankOperator : public GdsAlgorithmOperator {
public:
    GdsPageRankOperator(std::shared_ptr<storage::DataManager> dataManager,
                        std::shared_ptr<algorithm::GraphProjectionManager> projectionManager, std::string graphName,
                        int32_t maxIterations, double dampingFactor);
    std::vector<std::string> getOutputVariables() const override { return {"nodeId", "score"}; }
    std::string toString() const override { return "GdsPageRank('" + graphName + "')"; }

private:
    std::vector<Record> run(const algorithm::GraphAlgorithm& algorithm,
                            const algorithm::GraphProjection& projection) const override;
    int32_t maxIterations;
    double dampingFactor;
};

// Labels nodes with the component they belong to. The label is an integer, unlike the scores of
// its sibling analyses, and has its own column name.
class GdsWccOperator : public GdsAlgorithmOperator {
public:
    GdsWccOperator(std::shared_ptr<storage::DataManager> dataManager,
                   std::shared_ptr<algorithm::GraphProjectionManager> projectionManager, std::string graphName);
    std::vector<std::string> getOutputVariables() const override { return {"nodeId", "componentId"}; }
    std::string toString() const override { return "GdsWCC('" + graphName + "')"; }

private:
    std::vector<Record> run(const algorithm::GraphAlgorithm& algorithm,
                            const algorithm::GraphProjection& projection) const override;
};

// Scores nodes by betweenness, with a sampling size as its only setting.
class GdsBetweennessOperator : public GdsAlgorithmOperator {
public:
    GdsBetweennessOperator(std::shared_ptr<storage::DataManager> dataManager,
                           std::shared_ptr<algorithm::GraphProjectionManager> projectionManager,
                           std::string graphName, int32_t samplingSize);
    std::vector<std::string> getOutputVariables() const override { return {"nodeId", "score"}; }
    std::string toString() const override { return "GdsBetweenness('" + graphName + "')"; }

private:
    std::vector<Record> run(const algorithm::GraphAlgorithm& algorithm,
                            const algorithm::GraphProjection& projection) const override;
    // 0 when the caller gave no sampling size.
    int32_t samplingSize;
};

// Scores nodes by closeness; its columns are the same as those of page rank and betweenness.
class GdsClosenessOperator : public GdsAlgorithmOperator {
public:
    GdsClosenessOperator(std::shared_ptr<storage::DataManager> dataManager,
                         std::shared_ptr<algorithm::GraphProjectionManager> projectionManager, std::string graphName);
    std::vector<std::string> getOutputVariables() const override { return {"nodeId", "score"}; }
    std::string toString() const override { return "GdsCloseness('" + graphName + "')"; }

private:
    std::vector<Record> run(const algorithm::GraphAlgorithm& algorithm,
                            const algorithm::GraphProjection& projection) const override;
};

}  // namespace graph::query::execution::operators
