/*
 * Lets tests write an expression tree as nested calls, such as bin(lit(1), op, var("x")). Each
 * builder takes its child expressions by value and moves them into the new node, so the root owns
 * the whole tree and a pointer passed in is empty afterwards. Literals, constant lists and
 * element-wise lists go through different node types, which lets a test choose how a value reaches
 * the evaluator.
 */
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/list_expressions.hpp"
#include "query/expressions/pattern_expressions.hpp"

// Short builders for expression trees in tests.
namespace graph::query::expressions::test {

using ExprPtr = std::unique_ptr<Expression>;

inline ExprPtr nullLit() { return std::make_unique<LiteralExpression>(); }
// The type of the argument picks the constructor of the literal: lit(1) and lit(1.0) give an
// integer and a double, which the evaluator keeps apart.
template <class T>
ExprPtr lit(T value) {
    return std::make_unique<LiteralExpression>(value);
}
inline ExprPtr var(const std::string& name) { return std::make_unique<VariableReferenceExpression>(name); }
inline ExprPtr prop(const std::string& name, const std::string& key) {
    return std::make_unique<VariableReferenceExpression>(name, key);
}
inline ExprPtr param(const std::string& name) { return std::make_unique<ParameterExpression>(name); }
inline ExprPtr bin(ExprPtr left, BinaryOperatorType op, ExprPtr right) {
    return std::make_unique<BinaryOpExpression>(std::move(left), op, std::move(right));
}
inline ExprPtr un(UnaryOperatorType op, ExprPtr operand) {
    return std::make_unique<UnaryOpExpression>(op, std::move(operand));
}
// Holds the list as one finished value, whereas list() below holds an expression for each element.
inline ExprPtr constList(PropertyValue::List values) {
    return std::make_unique<ListLiteralExpression>(PropertyValue(std::move(values)));
}
// Evaluates to a list holding the value, not to the value itself; valueOf takes it out again.
inline ExprPtr constant(PropertyValue value) {
    return std::make_unique<ListLiteralExpression>(PropertyValue(PropertyValue::List{std::move(value)}));
}

// Any constant value as an expression: lists and maps as literals, other
// values (temporal ones included) through a one-element list.
inline ExprPtr valueOf(const PropertyValue& v) {
    if (v.holds<PropertyValue::List>() || v.holds<PropertyValue::Map>()) {
        return std::make_unique<ListLiteralExpression>(v);
    }
    // valueOf(7) becomes [7][0]: the final false asks for the element at index 0 rather than for a
    // slice.
    return std::make_unique<ListSliceExpression>(constant(v), std::make_unique<LiteralExpression>(0), nullptr,
                                                 false);
}

template <class... E>
ExprPtr list(E... elements) {
    // The pointers can only be moved, which rules out an initializer list. The fold appends them
    // from left to right, and no arguments give an empty list.
    std::vector<ExprPtr> v;
    (v.push_back(std::move(elements)), ...);
    return std::make_unique<ListLiteralExpression>(std::move(v));
}

template <class... E>
ExprPtr call(const std::string& name, E... arguments) {
    std::vector<ExprPtr> v;
    (v.push_back(std::move(arguments)), ...);
    return std::make_unique<FunctionCallExpression>(name, std::move(v), false);
}

// With range false, start is the index of one element. With range true, either bound may be
// nullptr and is then open.
inline ExprPtr slice(ExprPtr list, ExprPtr start, ExprPtr end, bool range) {
    return std::make_unique<ListSliceExpression>(std::move(list), std::move(start), std::move(end), range);
}

inline ExprPtr comprehension(const std::string& variable, ExprPtr list, ExprPtr where, ExprPtr projection) {
    // FILTER is chosen only for a condition without a projection; both together, or neither, give
    // EXTRACT. This has to be settled before the moves below empty the two pointers.
    const auto type = where && !projection ? ListComprehensionExpression::ComprehensionType::FILTER
                                           : ListComprehensionExpression::ComprehensionType::EXTRACT;
    return std::make_unique<ListComprehensionExpression>(variable, std::move(list), std::move(where),
                                                         std::move(projection), type);
}

inline ExprPtr reduce(const std::string& acc, ExprPtr init, const std::string& variable, ExprPtr list, ExprPtr step) {
    return std::make_unique<ReduceExpression>(acc, std::move(init), variable, std::move(list), std::move(step));
}

// Compares against fixed values, while inList takes an expression that yields the list when
// evaluated.
inline std::unique_ptr<InExpression> inValues(ExprPtr left, std::vector<PropertyValue> values) {
    auto e = std::make_unique<InExpression>();
    e->setLeft(std::move(left));
    e->setValues(std::move(values));
    return e;
}
inline std::unique_ptr<InExpression> inList(ExprPtr left, ExprPtr listExpression) {
    auto e = std::make_unique<InExpression>();
    e->setLeft(std::move(left));
    e->setListExpression(std::move(listExpression));
    return e;
}

using Op = BinaryOperatorType;

}  // namespace graph::query::expressions::test
