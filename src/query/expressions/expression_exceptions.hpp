#pragma once

#include <stdexcept>
#include <string>

#include "core/property_value.hpp"

namespace graph::query::expressions {

// The failures of evaluating an expression or a built-in function; callers
// that catch std::runtime_error see the message.
class ExpressionEvaluationException : public std::runtime_error {
public:
    explicit ExpressionEvaluationException(const std::string& message) : std::runtime_error(message) {}
    ~ExpressionEvaluationException() override;
};

// A conversion got a value it cannot convert. The temporal alternatives are
// all reported with the actual type UNKNOWN (0).
class TypeMismatchException : public ExpressionEvaluationException {
public:
    TypeMismatchException(const std::string& message, PropertyType expectedType, PropertyType actualType)
        : ExpressionEvaluationException(message), expectedType(expectedType), actualType(actualType) {}
    ~TypeMismatchException() override;

    PropertyType expectedType;
    PropertyType actualType;
};

class UndefinedVariableException : public ExpressionEvaluationException {
public:
    explicit UndefinedVariableException(const std::string& variableName)
        : ExpressionEvaluationException("Undefined variable: " + variableName), variableName(variableName) {}
    ~UndefinedVariableException() override;

    std::string variableName;
};

class DivisionByZeroException : public ExpressionEvaluationException {
public:
    DivisionByZeroException() : ExpressionEvaluationException("Division by zero") {}
    ~DivisionByZeroException() override;
};

}  // namespace graph::query::expressions
