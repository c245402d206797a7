/*
 * Swaps a limit with the projection under it, so that the projection computes its items for fewer
 * rows. Children are rewritten first; the limit then moves one step and its new input is not
 * looked at again in this call.
 */
#include "query/optimizer/rules/limit_pushdown_rule.hpp"

#include "query/logical/projection_operators.hpp"
#include "query/optimizer/rewrite_children.hpp"

namespace graph::query::optimizer::rules {

using logical::LogicalOperator;
using logical::LogicalOpType;

std::unique_ptr<LogicalOperator> LimitPushdownRule::apply(std::unique_ptr<LogicalOperator> root,
                                                          const Statistics& /*stats*/) {
    return rewrite(std::move(root));
}

std::unique_ptr<LogicalOperator> LimitPushdownRule::rewrite(std::unique_ptr<LogicalOperator> op) {
    op = rewriteChildren(std::move(op), [this](auto child) { return rewrite(std::move(child)); });
    if (!op || op->getType() != LogicalOpType::Limit) return op;
    auto* limit = static_cast<logical::LogicalLimit*>(op.get());
    const std::vector<LogicalOperator*> children = limit->getChildren();
    if (children.empty() || children[0] == nullptr || children[0]->getType() != LogicalOpType::Project) return op;
    // DISTINCT has to see the rows before the limit does: of a, a, b, DISTINCT and then LIMIT 2
    // gives a, b, while limiting first leaves just a.
    if (static_cast<const logical::LogicalProject*>(children[0])->distinct) return op;

    std::unique_ptr<LogicalOperator> projection = limit->detachChild(0);
    std::unique_ptr<LogicalOperator> input = projection->detachChild(0);
    projection->setChild(0, std::make_unique<logical::LogicalLimit>(std::move(input), limit->count));
    return projection;
}

}  // namespace graph::query::optimizer::rules
