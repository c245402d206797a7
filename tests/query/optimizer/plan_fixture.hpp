/*
 * Wraps the constructors of expressions and logical operators in free functions, so that a test
 * can write a whole plan as one nested call. Operators are owned by unique pointers and each
 * builder moves its children in, which means a plan can be used once; expressions are shared and
 * may appear in several plans. Printing a plan as text is how two trees are compared.
 */
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "query/expressions/basic_expressions.hpp"
#include "query/logical/control_operators.hpp"
#include "query/logical/match_operators.hpp"
#include "query/logical/plan_text.hpp"
#include "query/logical/projection_operators.hpp"

// Short builders for logical plans in optimizer tests.
namespace graph::query::optimizer::test {

using logical::LogicalOperatorPtr;
using Expr = std::shared_ptr<expressions::Expression>;
using Op = expressions::BinaryOperatorType;

// Integer arguments need int64_t{30}: a plain int converts equally well to int64_t, double and
// bool, so the call would be ambiguous.
inline Expr lit(int64_t v) { return std::make_shared<expressions::LiteralExpression>(v); }
inline Expr lit(double v) { return std::make_shared<expressions::LiteralExpression>(v); }
inline Expr lit(bool v) { return std::make_shared<expressions::LiteralExpression>(v); }
// Takes const char* because with a std::string parameter a quoted text would pick the bool
// overload, a pointer converting to bool without a user-defined conversion.
inline Expr lit(const char* v) { return std::make_shared<expressions::LiteralExpression>(std::string(v)); }
inline Expr nullLit() { return std::make_shared<expressions::LiteralExpression>(); }
inline Expr var(const std::string& name) { return std::make_shared<expressions::VariableReferenceExpression>(name); }
inline Expr prop(const std::string& name, const std::string& key) {
    return std::make_shared<expressions::VariableReferenceExpression>(name, key);
}
inline Expr param(const std::string& name) { return std::make_shared<expressions::ParameterExpression>(name); }
// Operands are cloned, so one Expr can serve in several predicates without the trees sharing
// nodes. Both must be non-null.
inline Expr bin(const Expr& left, Op op, const Expr& right) {
    return std::make_shared<expressions::BinaryOpExpression>(left->clone(), op, right->clone());
}
inline Expr notOf(const Expr& e) {
    return std::make_shared<expressions::UnaryOpExpression>(expressions::UnaryOperatorType::NOT, e->clone());
}

inline LogicalOperatorPtr scan(const std::string& v, std::vector<std::string> labels = {}) {
    return std::make_unique<logical::LogicalNodeScan>(v, std::move(labels));
}
// Unlike the operands of bin, the predicate is handed on without a clone.
inline LogicalOperatorPtr filter(LogicalOperatorPtr child, Expr predicate) {
    return std::make_unique<logical::LogicalFilter>(std::move(child), std::move(predicate));
}
inline LogicalOperatorPtr join(LogicalOperatorPtr left, LogicalOperatorPtr right) {
    return std::make_unique<logical::LogicalJoin>(std::move(left), std::move(right));
}
inline LogicalOperatorPtr project(LogicalOperatorPtr child, std::vector<std::pair<Expr, std::string>> items,
                                  bool distinct = false) {
    std::vector<logical::LogicalProjectItem> v;
    for (auto& [e, alias] : items) v.push_back({e, alias});
    return std::make_unique<logical::LogicalProject>(std::move(child), std::move(v), distinct);
}
// The bool of each item is true for ascending order.
inline LogicalOperatorPtr sort(LogicalOperatorPtr child, std::vector<std::pair<Expr, bool>> items) {
    std::vector<logical::LogicalSortItem> v;
    for (auto& [e, ascending] : items) v.push_back({e, ascending});
    return std::make_unique<logical::LogicalSort>(std::move(child), std::move(v));
}
inline LogicalOperatorPtr limit(LogicalOperatorPtr child, int64_t n) {
    return std::make_unique<logical::LogicalLimit>(std::move(child), n);
}

// Only borrows the plan, so it can still be passed to another rule afterwards.
inline std::string text(const LogicalOperatorPtr& root) { return logical::planText(root.get()); }

}  // namespace graph::query::optimizer::test
