/*
 * Evaluates single expressions for tests, against a given row or an empty one, and returns the
 * value or the error text. Each evaluation goes through evaluateIn, which builds a fresh context
 * and evaluator, so no loop variable carries over from one call to the next.
 */
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "expression_builders.hpp"
#include "query/execution/record.hpp"
#include "query/expressions/evaluation_context.hpp"
#include "query/expressions/expression_evaluator.hpp"
#include "query/expressions/expression_exceptions.hpp"

namespace graph::query::expressions::test {

inline PropertyValue evaluateIn(const Expression& expression, const execution::Record& record,
                                const ParameterMap* parameters = nullptr, storage::DataManager* dataManager = nullptr) {
    // Null parameters select the context constructor that takes none, which is not the same setup
    // as passing an empty map.
    if (parameters) {
        const EvaluationContext context(record, dataManager, *parameters);
        ExpressionEvaluator evaluator(context);
        return evaluator.evaluate(&expression);
    }
    const EvaluationContext context(record, dataManager);
    ExpressionEvaluator evaluator(context);
    return evaluator.evaluate(&expression);
}

inline PropertyValue evaluateAlone(const Expression& expression) { return evaluateIn(expression, execution::Record()); }

// The message of the ExpressionEvaluationException evaluation throws, or
// "no error".
inline std::string errorOf(const Expression& expression, const execution::Record& record = execution::Record(),
                           const ParameterMap* parameters = nullptr) {
    try {
        // Exceptions of other types are not caught and reach the calling test.
        evaluateIn(expression, record, parameters);
    } catch (const ExpressionEvaluationException& error) {
        return error.what();
    }
    return "no error";
}

// Compares alternative and payload; NaN matches NaN.
inline bool sameValue(const PropertyValue& a, const PropertyValue& b) {
    if (a.holds<double>() && b.holds<double>() && std::isnan(a.get<double>()) && std::isnan(b.get<double>())) {
        return true;
    }
    // Comparing the index first keeps integer 1 and double 1.0 apart, whatever == says about them.
    return a.index() == b.index() && a == b;
}

}  // namespace graph::query::expressions::test
