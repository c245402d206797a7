/*
 * Walks the plan from the root down, carrying the set of variable names asked for by the operators
 * passed on the way. A projection records the set that reaches it and starts a new one from what
 * its own items read; a filter adds the names in its predicate. The tree keeps its shape.
 */
#include "query/optimizer/rules/projection_pushdown_rule.hpp"

#include "query/expressions/expression_utils.hpp"
#include "query/logical/match_operators.hpp"
#include "query/logical/projection_operators.hpp"

namespace graph::query::optimizer::rules {

using logical::LogicalOperator;
using logical::LogicalOpType;

std::unique_ptr<LogicalOperator> ProjectionPushdownRule::apply(std::unique_ptr<LogicalOperator> root,
                                                               const Statistics& /*stats*/) {
    propagate(root.get(), {});
    return root;
}

void ProjectionPushdownRule::propagate(LogicalOperator* op, std::unordered_set<std::string> required) {
    if (op == nullptr) return;
    std::unordered_set<std::string> needed;
    switch (op->getType()) {
        case LogicalOpType::Project: {
            auto* project = static_cast<logical::LogicalProject*>(op);
            // An empty set means that nothing above has named a variable, as at the root, so the
            // projection's field is left as it is.
            if (!required.empty()) project->requiredVariables = required;
            for (const auto& item : project->items) {
                if (item.expression) expressions::ExpressionUtils::collectVariables(item.expression.get(), needed);
            }
            break;
        }
        case LogicalOpType::Aggregate:
            for (auto& name : op->getOutputVariables()) needed.insert(std::move(name));
            break;
        case LogicalOpType::Filter: {
            // If a is required and the predicate reads b, the input is asked for both a and b.
            needed = std::move(required);
            const auto* filter = static_cast<logical::LogicalFilter*>(op);
            if (filter->predicate) expressions::ExpressionUtils::collectVariables(filter->predicate.get(), needed);
            break;
        }
        default:
            needed = std::move(required);
            break;
    }
    // Each child gets its own copy of the whole set, so one side of a join may be asked for names
    // that the other side binds.
    for (LogicalOperator* child : op->getChildren()) propagate(child, needed);
}

}  // namespace graph::query::optimizer::rules
