#pragma once

#include <memory>
#include <string>

#include "query/optimizer/optimizer_rule.hpp"

namespace graph::query::indexes {
class IndexManager;
}
namespace graph::query::logical {
class LogicalNodeScan;
}

namespace graph::query::optimizer::rules {

// Estimates the cost of each way to find a node scan's nodes and records
// the cheapest in the scan, plus the composite-index description the
// physical planner uses. Never restructures the tree. Without an index
// manager it does nothing.
class EnhancedIndexSelectionRule : public OptimizerRule {
public:
    explicit EnhancedIndexSelectionRule(std::shared_ptr<indexes::IndexManager> indexManager);

    std::string getName() const override { return "EnhancedIndexSelectionRule"; }
    std::unique_ptr<logical::LogicalOperator> apply(std::unique_ptr<logical::LogicalOperator> root,
                                                    const Statistics& stats) override;

    // Writes preferredScanKind and, when a composite index covers exactly
    // the equality keys, compositeIndex.
    void selectBestScan(logical::LogicalNodeScan* scan, const Statistics& stats) const;

    std::shared_ptr<indexes::IndexManager> indexManager;

private:
    void rewrite(logical::LogicalOperator* op, const Statistics& stats) const;
};

}  // namespace graph::query::optimizer::rules
