#pragma once

#include <memory>
#include <string>

#include "query/optimizer/optimizer_rule.hpp"

namespace graph::query::expressions {
class Expression;
}

namespace graph::query::optimizer::rules {

// Simplifies filter predicates, drops filters that are always true and
// merges a filter into the filter below it (an equal predicate once, two
// different ones as one AND, the upper predicate on the left).
class PredicateSimplificationRule : public OptimizerRule {
public:

    std::string getName() const override { return "PredicateSimplificationRule"; }
    std::unique_ptr<logical::LogicalOperator> apply(std::unique_ptr<logical::LogicalOperator> root,
                                                    const Statistics& stats) override;

    // e itself, or a new expression: NOT NOT x as x, boolean constants
    // folded out of AND and OR. Looks at the top node only.
    static std::shared_ptr<expressions::Expression> simplifyExpr(std::shared_ptr<expressions::Expression> e);

private:
    std::unique_ptr<logical::LogicalOperator> rewrite(std::unique_ptr<logical::LogicalOperator> op);
};

}  // namespace graph::query::optimizer::rules
