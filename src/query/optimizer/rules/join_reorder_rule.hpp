#pragma once

#include <memory>
#include <string>

#include "query/optimizer/optimizer_rule.hpp"
#include <vector>

namespace graph::query::optimizer::rules {

// Flattens each tree of joins and rebuilds it left-deep, smallest estimated
// input first; a join with one input becomes that input.
class JoinReorderRule : public OptimizerRule {
public:

    std::string getName() const override { return "JoinReorderRule"; }
    std::unique_ptr<logical::LogicalOperator> apply(std::unique_ptr<logical::LogicalOperator> root,
                                                    const Statistics& stats) override;

    static double estimateCardinality(const logical::LogicalOperator* op, const Statistics& stats);

private:
    static void flatten(std::unique_ptr<logical::LogicalOperator> op,
                        std::vector<std::unique_ptr<logical::LogicalOperator>>& inputs);
    std::unique_ptr<logical::LogicalOperator> rewrite(std::unique_ptr<logical::LogicalOperator> op,
                                                      const Statistics& stats);
};

}  // namespace graph::query::optimizer::rules
