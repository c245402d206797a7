#include "query/logical/semantic_analyzer.hpp"

#include <string>
#include <unordered_map>

#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/expression_utils.hpp"
#include "query/ir/clause_records.hpp"
#include "query/logical/logical_plan_builder_support.hpp"

namespace graph::query::ir {

namespace {
using expressions::Expression;
using expressions::ExpressionType;
using expressions::ExpressionUtils;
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
        // Above an aggregation only the item aliases are bound, so a part of
        // a key written as one of the items (ORDER BY n.name, count(*) + 1)
        // must read that item's column; evaluated as written it would read
        // unbound variables and sort on nulls or fail.
        for (auto& sortItem : body.orderBy) {
            if (sortItem.expression) sortItem.expression = detail::readColumns(sortItem.expression.get(), body);
        }
        return;
    }

    // The sort runs below the projection, so a key reads each alias as the
    // expression it names, wherever the alias stands in it; names that are
    // no alias read the row before the projection.
    std::unordered_map<std::string, const Expression*> aliases;
    for (const auto& item : body.items) aliases[item.alias] = item.expression.get();
    for (auto& sortItem : body.orderBy) {
        if (!sortItem.expression) continue;
        sortItem.expression = ExpressionPtr(ExpressionUtils::substituteVariables(sortItem.expression.get(), aliases));
    }
}

}  // namespace graph::query::ir
