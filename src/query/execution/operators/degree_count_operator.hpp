#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/edge.hpp"
#include "query/execution/physical_operator.hpp"
#include "query/execution/token_lookup.hpp"
#include "storage/graph/relationship_traversal.hpp"

namespace graph::storage {
class DataManager;
}

namespace graph::query::execution::operators {

// Rows that each stand for weight rows alike in everything a grouping above
// reads; the grouping reads them with nextWeighted.
class WeightedRowsOperator : public PhysicalOperator {
public:
    // The weighted rows with their weights, weights[i] for row i.
    virtual RecordBatch nextWeighted(std::vector<int64_t>& weights) = 0;
    // Each weighted row as many times as its weight, for a reader that is
    // not a grouping.
    RecordBatch next() override;
};

// Stands for one hop under a grouping that counts the hop's rows and reads
// nothing of its relationship or far node: each input row with at least one
// matching relationship comes out once, weighted by the number of rows the
// hop would have made of it (its degree over the type and direction, a loop
// once under both directions). Neither end node nor any property of the
// relationships is read.
//
// Degrees come from the row's chains; past a few thousand rows, from one
// walk over every relationship in id order instead, which reads each
// stored segment once where chains would visit them at random.
//
// Without an input it stands for a hop from every node: one empty row
// weighted by the number of matches in the whole graph.
class DegreeCountOperator : public WeightedRowsOperator {
public:
    // direction: "out", "in", anything else both chains.
    DegreeCountOperator(std::shared_ptr<storage::DataManager> dataManager, std::unique_ptr<PhysicalOperator> child,
                        std::string sourceVariable, std::string edgeType, std::string direction);

    // Only relationships whose far node is live and carries every one of
    // labels count (the hop's condition on its far node); the far nodes'
    // labels are then read, from their slots once past the chain walks.
    void setTargetLabels(std::vector<std::string> labels) { targetLabels = std::move(labels); }

    void open() override;
    RecordBatch nextWeighted(std::vector<int64_t>& weights) override;
    void close() override;
    // The batches are the input's, passed up: they go back to it.
    void recycle(std::vector<Record>&& spent) override;
    bool restartable() const override { return true; }
    std::vector<std::string> getOutputVariables() const override;
    std::string toString() const override;
    std::vector<PhysicalOperator*> getChildren() const override;

private:
    int64_t chainDegree(int64_t nodeId);
    // Fills degrees_ from every matching relationship.
    void buildDegrees();

    std::shared_ptr<storage::DataManager> dataManager;
    std::unique_ptr<PhysicalOperator> child;
    std::string sourceVariable;
    std::string edgeType;
    std::string direction;
    traversal::RelationshipTraversal::ChainDirection chains;
    // 0 any type, -1 a name without a token (matches nothing); set by open.
    int64_t edgeTypeId = 0;
    TokenLookup typeLookup_;
    std::vector<std::string> targetLabels;
    // Their tokens, set by open; false when one has none (no far node carries it).
    std::vector<int64_t> targetTokens;
    std::vector<TokenLookup> labelLookups_;  // one per target label
    bool targetsPossible = true;
    // By node id: carries every target label; filled with the degrees' table.
    // A bit a node: at a million nodes 125 KiB beside the 1 MiB of degrees.
    std::vector<bool> labelled_;
    size_t rowsSeen = 0;
    bool tableBuilt = false;
    bool wholeGraphDone = false;
    // The degrees' table by node id, a byte a node: degrees in a graph are
    // mostly small. A count that reaches kSaturated goes on in overflow_.
    static constexpr uint8_t kSaturated = 0xff;
    std::vector<uint8_t> degrees_;
    std::unordered_map<int64_t, int64_t> overflow_;
    std::vector<traversal::EdgeLinks> edges_;
    std::vector<int64_t> loops_;
    std::vector<int64_t> farNodes_;  // of the edges that count, labels still to test
};

}  // namespace graph::query::execution::operators
