/*
 * Evaluates an expression against a record in a single call and converts the result for callers
 * that want a boolean or a number. The evaluate forms set up a context and an evaluator on the
 * stack, and the typed and batch forms go through them. peekProperty needs neither and reads
 * straight from the record.
 */
#include "query/expressions/expression_evaluation_helper.hpp"

#include "query/execution/record.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/expression_evaluator.hpp"

namespace graph::query::expressions {

PropertyValue ExpressionEvaluationHelper::evaluate(const Expression* expression, const execution::Record& record,
                                                   storage::DataManager* dataManager) {
    if (!expression) return PropertyValue();
    // Declared before the evaluator that works on it, so it is destroyed after it.
    const EvaluationContext context(record, dataManager);
    ExpressionEvaluator evaluator(context);
    return evaluator.evaluate(expression);
}

PropertyValue ExpressionEvaluationHelper::evaluate(const Expression* expression, const execution::Record& record,
                                                   storage::DataManager* dataManager,
                                                   const ParameterMap* parameters) {
    if (!expression) return PropertyValue();
    // The context takes the parameters by reference, so a null pointer cannot be passed on. The
    // shorter form leaves them unset, and a parameter in the expression then throws.
    if (!parameters) return evaluate(expression, record, dataManager);
    const EvaluationContext context(record, dataManager, *parameters);
    ExpressionEvaluator evaluator(context);
    return evaluator.evaluate(expression);
}

const PropertyValue* ExpressionEvaluationHelper::peekProperty(const Expression* expression,
                                                             const execution::Record& record) {
    // static_cast checks nothing at run time, so this type test is what makes the cast below
    // valid.
    if (expression == nullptr || expression->getExpressionType() != ExpressionType::PROPERTY_ACCESS) return nullptr;
    const auto* access = static_cast<const VariableReferenceExpression*>(expression);
    // Outside any loop only the row binds names, so a hit points into the row.
    return EvaluationContext::findRowProperty(record, access->getVariableName(), access->getPropertyName());
}

// A null result counts as false, so a comparison that yields null for a missing property does not
// accept the row.
bool ExpressionEvaluationHelper::evaluateBool(const Expression* expression, const execution::Record& record,
                                              storage::DataManager* dataManager) {
    return EvaluationContext::toBoolean(evaluate(expression, record, dataManager));
}

bool ExpressionEvaluationHelper::evaluateBool(const Expression* expression, const execution::Record& record,
                                              storage::DataManager* dataManager, const ParameterMap* parameters) {
    return EvaluationContext::toBoolean(evaluate(expression, record, dataManager, parameters));
}

// A null result gives 0, while a list, a map or unreadable text throws from toInteger.
int64_t ExpressionEvaluationHelper::evaluateInt(const Expression* expression, const execution::Record& record) {
    return EvaluationContext::toInteger(evaluate(expression, record, nullptr));
}

double ExpressionEvaluationHelper::evaluateDouble(const Expression* expression, const execution::Record& record) {
    return EvaluationContext::toDouble(evaluate(expression, record, nullptr));
}

// A null expression gives one null per record. If one record throws, the values gathered so far
// are dropped and the caller gets only the exception.
std::vector<PropertyValue> ExpressionEvaluationHelper::evaluateBatch(const Expression* expression,
                                                                     const std::vector<execution::Record>& records) {
    std::vector<PropertyValue> values;
    values.reserve(records.size());
    for (const auto& record : records) values.push_back(evaluate(expression, record, nullptr));
    return values;
}

}  // namespace graph::query::expressions
