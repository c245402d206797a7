/*
 * Runs built-in functions on constant arguments and compares the outcome with a table of expected
 * results. Each CallCase given to expectCalls is turned into a FunctionCallExpression by callOf
 * and evaluated through callFunction, so argument evaluation and lookup by name take part as well.
 * L and M shorten the list and map values that such tables hold.
 */
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "evaluation_support.hpp"
#include "query/execution/record.hpp"
#include "query/functions/function_registry.hpp"

namespace graph::query::expressions::test {

// One call of a built-in with constant arguments and what it must give:
// a value (compared by alternative and payload, NaN matching NaN) or the
// message of the exception it must throw.
struct CallCase {
    // The default lets a row leave out the error. An empty error means that a value is expected.
    CallCase(std::string name, PropertyValue::List args, PropertyValue expected, std::string error = "")
        : name(std::move(name)), args(std::move(args)), expected(std::move(expected)), error(std::move(error)) {}

    std::string name;
    PropertyValue::List args;
    PropertyValue expected;
    std::string error;
};

// Null gets its own literal node and does not go through valueOf.
inline ExprPtr argumentOf(const PropertyValue& value) { return value.isNull() ? nullLit() : valueOf(value); }

inline ExprPtr callOf(const std::string& name, const PropertyValue::List& args) {
    std::vector<ExprPtr> arguments;
    for (const auto& a : args) arguments.push_back(argumentOf(a));
    return std::make_unique<FunctionCallExpression>(name, std::move(arguments), false);
}

// Through the evaluator, as a query would call it.
inline PropertyValue callFunction(const std::string& name, const PropertyValue::List& args,
                                  const execution::Record& record = execution::Record(),
                                  storage::DataManager* dataManager = nullptr) {
    return evaluateIn(*callOf(name, args), record, nullptr, dataManager);
}

// Labels the trace of a row, so that a failure inside the loop shows which call it belongs to.
inline std::string describe(const CallCase& c) {
    std::string text = c.name + "(";
    for (std::size_t i = 0; i < c.args.size(); ++i) text += (i ? ", " : "") + c.args[i].toString();
    return text + ")";
}

inline void expectCalls(const std::vector<CallCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c));
        // Here the expected value is not looked at; tables put null in its place.
        if (!c.error.empty()) {
            try {
                callFunction(c.name, c.args);
                // Records the failure without leaving the loop, so the rows after it still run.
                ADD_FAILURE() << "no error";
            } catch (const std::exception& error) {
                // c.error is a std::string, so this compares the text and not two pointers. The
                // whole message has to match.
                EXPECT_EQ(error.what(), c.error);
            }
            continue;
        }
        const PropertyValue got = callFunction(c.name, c.args);
        EXPECT_TRUE(sameValue(got, c.expected)) << "got " << got.typeName() << " " << got.toString() << ", expected "
                                                << c.expected.typeName() << " " << c.expected.toString();
    }
}

inline PropertyValue::List L(std::initializer_list<PropertyValue> values) { return PropertyValue::List(values); }
inline PropertyValue::Map M(std::initializer_list<PropertyValue::Map::value_type> entries) {
    return PropertyValue::Map(entries);
}

}  // namespace graph::query::expressions::test
