#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "query/execution/operators/degree_count_operator.hpp"
#include "query/logical/match_operators.hpp"

namespace graph::storage {
class DataManager;
}

namespace graph::query::execution::operators {

// Stands for a scan of every node (with labels: of the nodes carrying all of
// them; with ranges: of those whose values lie in every range) under a
// grouping that only counts its rows: one empty row weighted by the number
// of nodes the scan and its range filters would give. Labels and activity
// come from the stored slots and the pending changes as the scan sees them;
// without ranges no node or property record is built, with them only the
// ranges' values are read.
class NodeCountOperator : public WeightedRowsOperator {
public:
    NodeCountOperator(std::shared_ptr<storage::DataManager> dataManager, std::string variable,
                      std::vector<std::string> labels, std::vector<logical::RangePredicate> ranges = {});

    void open() override;
    RecordBatch nextWeighted(std::vector<int64_t>& weights) override;
    // The weighted row repeated weight times.
    void close() override {}
    bool restartable() const override { return true; }
    std::vector<std::string> getOutputVariables() const override { return {}; }
    std::string toString() const override;

private:
    size_t countInRanges(const std::vector<int64_t>& tokens);

    std::shared_ptr<storage::DataManager> dataManager;
    std::string variable;
    std::vector<std::string> labels;
    std::vector<logical::RangePredicate> ranges;
    bool done = false;
};

}  // namespace graph::query::execution::operators
