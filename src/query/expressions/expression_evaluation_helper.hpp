#pragma once

#include <cstdint>
#include <vector>

#include "core/property_value.hpp"
#include "query/expressions/evaluation_context.hpp"

namespace graph::query::execution {
class Record;
}

namespace graph::query::expressions {

class Expression;

// The operators' entry point: each call builds its own context and
// evaluator, so calls on different threads never share state. A null
// expression is null (false for evaluateBool); the data manager and the
// parameters may be null. Nothing is caught.
class ExpressionEvaluationHelper {
public:
    ExpressionEvaluationHelper() = delete;

    static PropertyValue evaluate(const Expression* expression, const execution::Record& record,
                                  storage::DataManager* dataManager);
    static PropertyValue evaluate(const Expression* expression, const execution::Record& record,
                                  storage::DataManager* dataManager, const ParameterMap* parameters);
    static bool evaluateBool(const Expression* expression, const execution::Record& record,
                             storage::DataManager* dataManager);
    static bool evaluateBool(const Expression* expression, const execution::Record& record,
                             storage::DataManager* dataManager, const ParameterMap* parameters);
    static int64_t evaluateInt(const Expression* expression, const execution::Record& record);
    static double evaluateDouble(const Expression* expression, const execution::Record& record);
    // Where the row holds the value a plain v.key reads, that value itself,
    // without a copy; null for any other expression or when the row lacks
    // the key (evaluate() then gives the answer: null, a temporal member, an
    // error). Valid while the record's bindings stay.
    static const PropertyValue* peekProperty(const Expression* expression, const execution::Record& record);
    // In record order on the calling thread, no data manager or parameters.
    static std::vector<PropertyValue> evaluateBatch(const Expression* expression,
                                                    const std::vector<execution::Record>& records);
};

}  // namespace graph::query::expressions
