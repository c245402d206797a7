// CALL of a procedure, standalone or inside a query.
#include <set>

#include "cypher/clauses/reading_clause_handler.hpp"
#include "cypher/helpers/ast_extractor.hpp"
#include "cypher/helpers/expression_builder.hpp"
#include "cypher/helpers/pattern_builder_support.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/expression_utils.hpp"
#include "query/logical/match_operators.hpp"
#include "query/logical/projection_operators.hpp"
#include "query/logical/update_operators.hpp"

namespace graph::parser::cypher::clauses {

using helpers::AstExtractor;
using helpers::ExpressionBuilder;
using helpers::pattern_support::unsupported;
using OperatorPtr = ReadingClauseHandler::OperatorPtr;

namespace {

std::string procedureNameOf(CypherParser::ProcedureNameContext* name) {
    return AstExtractor::extractQualifiedName(name->namespace_(), name->symbolicName());
}

// The call runs once, apart from the rows before it: an argument is a
// constant or is computed without a row (a parameter). Each argument's tree
// stays beside its value so that parameters are read when the call runs.
OperatorPtr invocation(CypherParser::ExplicitProcedureInvocationContext* invocation) {
    std::vector<PropertyValue> arguments;
    std::vector<query::logical::ExpressionPtr> expressions;
    for (auto* argument : invocation->expression()) {
        query::logical::ExpressionPtr tree = ExpressionBuilder::buildExpression(argument);
        std::set<std::string> names;
        query::expressions::ExpressionUtils::collectVariables(tree.get(), names);
        if (!names.empty()) {
            unsupported("CALL", "an argument that reads the variable " + *names.begin() + " (" + argument->getText() +
                                    ")");
        }
        arguments.push_back(ExpressionBuilder::tryConstantValue(tree.get()).value_or(PropertyValue()));
        expressions.push_back(std::move(tree));
    }
    return std::make_unique<query::logical::LogicalCallProcedure>(procedureNameOf(invocation->procedureName()),
                                                                  std::move(arguments), std::move(expressions));
}

// The yielded fields under their names. A name the rows before the call
// bind already would be matched against them by the join, not bound anew.
OperatorPtr yield(OperatorPtr call, CypherParser::YieldItemsContext* items, const OperatorPtr& input) {
    if (!items) return call;
    const auto bound = helpers::pattern_support::boundBy(input.get());
    std::vector<query::logical::LogicalProjectItem> projected;
    for (auto* item : items->yieldItem()) {
        std::string alias = AstExtractor::extractVariable(item->variable());
        std::string field = item->procedureResultField() ? AstExtractor::nameOf(item->procedureResultField()) : alias;
        if (helpers::pattern_support::isBound(bound, alias)) {
            unsupported("CALL", "yielding the bound variable " + alias + " (" +
                                    (field == alias ? alias : field + " AS " + alias) + ")");
        }
        projected.push_back({std::make_shared<query::expressions::VariableReferenceExpression>(std::move(field)),
                             std::move(alias)});
    }
    return std::make_unique<query::logical::LogicalProject>(std::move(call), std::move(projected), false);
}

// The call's rows next to each row before it, then the items' WHERE, which
// may read the names of both.
OperatorPtr joined(OperatorPtr input, OperatorPtr plan, CypherParser::YieldItemsContext* items) {
    if (input) plan = std::make_unique<query::logical::LogicalJoin>(std::move(input), std::move(plan));
    if (auto* where = items ? items->where() : nullptr) {
        plan = std::make_unique<query::logical::LogicalFilter>(std::move(plan),
                                                               ExpressionBuilder::buildExpression(where->expression()));
    }
    return plan;
}

}  // namespace

OperatorPtr ReadingClauseHandler::handleStandaloneCall(CypherParser::StandaloneCallStatementContext* call,
                                                       OperatorPtr input, const PlannerPtr& /*planner*/) {
    OperatorPtr plan;
    if (auto* explicitCall = call->explicitProcedureInvocation()) {
        plan = invocation(explicitCall);
    } else {
        // CALL name: the procedure without arguments.
        plan = std::make_unique<query::logical::LogicalCallProcedure>(
            procedureNameOf(call->implicitProcedureInvocation()->procedureName()), std::vector<PropertyValue>{});
    }
    // YIELD * keeps every field as the procedure names it.
    plan = yield(std::move(plan), call->yieldItems(), input);
    return joined(std::move(input), std::move(plan), call->yieldItems());
}

OperatorPtr ReadingClauseHandler::handleInQueryCall(CypherParser::InQueryCallStatementContext* call,
                                                    OperatorPtr input, const PlannerPtr& /*planner*/) {
    OperatorPtr plan = invocation(call->explicitProcedureInvocation());
    auto* items = call->K_YIELD() ? call->yieldItems() : nullptr;
    plan = yield(std::move(plan), items, input);
    return joined(std::move(input), std::move(plan), items);
}

}  // namespace graph::parser::cypher::clauses
