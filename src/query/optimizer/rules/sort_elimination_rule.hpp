#pragma once

#include <memory>
#include <string>

#include "query/optimizer/optimizer_rule.hpp"

namespace graph::query::optimizer::rules {

// Drops an ascending one-key sort over an index-answered node scan where
// the order cannot matter: the scan fixes the sort key by an equality.
class SortEliminationRule : public OptimizerRule {
public:

    std::string getName() const override { return "SortEliminationRule"; }
    std::unique_ptr<logical::LogicalOperator> apply(std::unique_ptr<logical::LogicalOperator> root,
                                                    const Statistics& stats) override;

private:
    std::unique_ptr<logical::LogicalOperator> rewrite(std::unique_ptr<logical::LogicalOperator> op);
};

}  // namespace graph::query::optimizer::rules
