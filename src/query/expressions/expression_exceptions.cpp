#include "query/expressions/expression_exceptions.hpp"

namespace graph::query::expressions {

// Out of line so the vtables live in one object file.
ExpressionEvaluationException::~ExpressionEvaluationException() = default;
TypeMismatchException::~TypeMismatchException() = default;
UndefinedVariableException::~UndefinedVariableException() = default;
DivisionByZeroException::~DivisionByZeroException() = default;

}  // namespace graph::query::expressions
