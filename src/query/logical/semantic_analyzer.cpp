#include "query/logical/semantic_analyzer.hpp"

#include <string>
#include <unordered_map>

#include "cypher/ir/clause_records.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/expression_utils.hpp"
#include "query/expressions/list_expressions.hpp"

namespace graph::query::ir {

namespace {
using expressions::Expression;
using expressions::ExpressionType;
using expressions::ExpressionUtils;

// The name of a bare variable reference (no property), else null.
const std::string* bareName(const Expression* expression) {
    if (expression == nullptr || expression->getExpressionType() != ExpressionType::VARIABLE) return nullptr;
    return &static_cast<const expressions::VariableReferenceExpression*>(expression)->getVariableName();
}

std::unique_ptr<Expression> cloneOrNull(const Expression* expression) {
    return expression ? expression->clone() : nullptr;
}
}  // namespace

void SemanticAnalyzer::analyzeProjection(ProjectionBody& body) {
    body.hasAggregation = false;
    for (auto& item : body.items) {
        item.containsAggregate = ExpressionUtils::containsAggregate(item.expression.get());
        if (!item.containsAggregate) continue;
        body.hasAggregation = true;
        item.isAggregateCall = false;
        if (item.expression && item.expression->getExpressionType() == ExpressionType::FUNCTION_CALL) {
            const auto* call = static_cast<const expressions::FunctionCallExpression*>(item.expression.get());
            item.isAggregateCall = ExpressionUtils::isAggregateFunction(call->getFunctionName());
        }
    }
    if (body.hasAggregation) {
        // Above an aggregation only the item aliases are bound, so a key
        // written as one of the items (ORDER BY n.name, count(*)) must sort
        // on that item's column; evaluated as written it would read unbound
        // variables and sort on nulls or fail.
        for (auto& sortItem : body.orderBy) {
            if (!sortItem.expression) continue;
            const std::string key = sortItem.expression->toString();
            for (const auto& item : body.items) {
                if (item.expression && item.expression->toString() == key) {
                    sortItem.expression = std::make_shared<expressions::VariableReferenceExpression>(item.alias);
                    break;
                }
            }
        }
        return;
    }

    std::unordered_map<std::string, const Expression*> aliases;
    for (const auto& item : body.items) aliases[item.alias] = item.expression.get();
    auto aliased = [&](const Expression* expression) -> const Expression* {
        const auto* name = bareName(expression);
        if (name == nullptr) return nullptr;
        auto it = aliases.find(*name);
        return it == aliases.end() ? nullptr : it->second;
    };

    for (auto& sortItem : body.orderBy) {
        const Expression* key = sortItem.expression.get();
        if (key == nullptr) continue;
        if (const auto* target = aliased(key); target != nullptr) {
            sortItem.expression = ExpressionPtr(target->clone());
            continue;
        }
        if (key->getExpressionType() == ExpressionType::LIST_SLICE) {
            const auto* slice = static_cast<const expressions::ListSliceExpression*>(key);
            if (const auto* target = aliased(slice->getListExpression()); target != nullptr && slice->isPropertyAccess()) {
                sortItem.expression =
                    std::make_shared<expressions::ListSliceExpression>(target->clone(), slice->getPropertyKey());
            } else if (target != nullptr) {
                sortItem.expression = std::make_shared<expressions::ListSliceExpression>(
                    target->clone(), cloneOrNull(slice->getStartExpression()), cloneOrNull(slice->getEndExpression()),
                    slice->isRange());
            }
        }
    }
}

}  // namespace graph::query::ir
