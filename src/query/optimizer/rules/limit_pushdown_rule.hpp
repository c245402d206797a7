#pragma once

#include <memory>
#include <string>

#include "query/optimizer/optimizer_rule.hpp"

namespace graph::query::optimizer::rules {

// Moves a limit below a projection that is not DISTINCT, one projection
// per call.
class LimitPushdownRule : public OptimizerRule {
public:

    std::string getName() const override { return "LimitPushdownRule"; }
    std::unique_ptr<logical::LogicalOperator> apply(std::unique_ptr<logical::LogicalOperator> root,
                                                    const Statistics& stats) override;

private:
    std::unique_ptr<logical::LogicalOperator> rewrite(std::unique_ptr<logical::LogicalOperator> op);
};

}  // namespace graph::query::optimizer::rules
