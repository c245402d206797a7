#include "query/optimizer/rules/sort_elimination_rule.hpp"

#include <algorithm>

#include "query/expressions/basic_expressions.hpp"
#include "query/logical/match_operators.hpp"
#include "query/logical/projection_operators.hpp"
#include "query/optimizer/rewrite_children.hpp"

namespace graph::query::optimizer::rules {

using expressions::ExpressionType;
using logical::LogicalOperator;
using logical::LogicalOpType;

std::unique_ptr<LogicalOperator> SortEliminationRule::apply(std::unique_ptr<LogicalOperator> root,
                                                            const Statistics& /*stats*/) {
    return rewrite(std::move(root));
}

std::unique_ptr<LogicalOperator> SortEliminationRule::rewrite(std::unique_ptr<LogicalOperator> op) {
    op = rewriteChildren(std::move(op), [this](auto child) { return rewrite(std::move(child)); });
    if (!op || op->getType() != LogicalOpType::Sort) return op;
    auto* sort = static_cast<logical::LogicalSort*>(op.get());
    if (sort->items.size() != 1 || !sort->items[0].ascending || !sort->items[0].expression ||
        sort->items[0].expression->getExpressionType() != ExpressionType::PROPERTY_ACCESS) {
        return op;
    }
    const auto* key = static_cast<const expressions::VariableReferenceExpression*>(sort->items[0].expression.get());

    const std::vector<LogicalOperator*> children = sort->getChildren();
    if (children.empty() || children[0] == nullptr || children[0]->getType() != LogicalOpType::NodeScan) return op;
    const auto* scan = static_cast<const logical::LogicalNodeScan*>(children[0]);
    if (scan->variable != key->getVariableName() || (scan->preferredScanKind != 2 && scan->preferredScanKind != 3)) {
        return op;
    }
    // The physical scan is chosen without looking at the preferred kind, so
    // no index order can be relied on. Only an equality on the sort key
    // makes every row's key the same and the sort a no-op.
    const bool fixed = std::any_of(scan->propertyFilters.begin(), scan->propertyFilters.end(),
                                   [&](const auto& entry) { return entry.first == key->getPropertyName(); });
    if (!fixed) return op;
    return sort->detachChild(0);
}

}  // namespace graph::query::optimizer::rules
