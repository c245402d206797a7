#pragma once

#include <memory>
#include <string>

#include "query/optimizer/optimizer_rule.hpp"
#include <unordered_set>

namespace graph::query::optimizer::rules {

// Tells each projection which variables the operators above it need
// (requiredVariables). Changes nothing else.
class ProjectionPushdownRule : public OptimizerRule {
public:

    std::string getName() const override { return "ProjectionPushdownRule"; }
    std::unique_ptr<logical::LogicalOperator> apply(std::unique_ptr<logical::LogicalOperator> root,
                                                    const Statistics& stats) override;

private:
    static void propagate(logical::LogicalOperator* op, std::unordered_set<std::string> required);
};

}  // namespace graph::query::optimizer::rules
