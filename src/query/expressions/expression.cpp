/*
 * Spells operators as query text, sorts binary operators into arithmetic, comparison and logical
 * groups, and enforces the depth bound while a tree is built. The evaluator picks its branch
 * through the group tests. A node hands its children to includeChild during construction, so depth
 * grows from the leaves upward.
 */
#include "query/expressions/expression.hpp"

#include <stdexcept>

namespace graph::query::expressions {

std::string toString(BinaryOperatorType op) {
    switch (op) {
        case BinaryOperatorType::ADD: return "+";
        case BinaryOperatorType::SUBTRACT: return "-";
        case BinaryOperatorType::MULTIPLY: return "*";
        case BinaryOperatorType::DIVIDE: return "/";
        case BinaryOperatorType::MODULO: return "%";
        case BinaryOperatorType::POWER: return "^";
        case BinaryOperatorType::EQUAL: return "=";
        case BinaryOperatorType::NOT_EQUAL: return "<>";
        case BinaryOperatorType::LESS_THAN: return "<";
        case BinaryOperatorType::GREATER_THAN: return ">";
        case BinaryOperatorType::LESS_EQUAL: return "<=";
        case BinaryOperatorType::GREATER_EQUAL: return ">=";
        case BinaryOperatorType::IN: return "IN";
        case BinaryOperatorType::STARTS_WITH: return "STARTS WITH";
        case BinaryOperatorType::ENDS_WITH: return "ENDS WITH";
        case BinaryOperatorType::CONTAINS: return "CONTAINS";
        case BinaryOperatorType::REGEX_MATCH: return "=~";
        case BinaryOperatorType::AND: return "AND";
        case BinaryOperatorType::OR: return "OR";
        case BinaryOperatorType::XOR: return "XOR";
    }
    // Reached only by a number outside the enumeration. Leaving out a default case lets the
    // compiler warn about an operator without text.
    return "?";
}

std::string toString(UnaryOperatorType op) {
    switch (op) {
        case UnaryOperatorType::MINUS: return "-";
        case UnaryOperatorType::NOT: return "NOT";
    }
    return "?";
}

bool isArithmeticOperator(BinaryOperatorType op) {
    const auto v = static_cast<int32_t>(op);
    return v >= 0 && v <= 5;
}

// The gap at 12 leaves IN in no group, so a binary node still carrying it ends in the evaluator's
// unknown operator error.
bool isComparisonOperator(BinaryOperatorType op) {
    const auto v = static_cast<int32_t>(op);
    return (v >= 6 && v <= 11) || (v >= 13 && v <= 16);
}

bool isLogicalOperator(BinaryOperatorType op) {
    const auto v = static_cast<int32_t>(op);
    return v >= 17 && v <= 19;
}

void Expression::includeChild(const Expression* child) {
    if (!child) return;
    const std::size_t depth = child->getDepth() + 1;
    // A child of depth 999 gives 1000 and passes; one of depth 1000 throws before depth_ is
    // touched.
    if (depth > MAX_EXPRESSION_DEPTH) {
        throw std::runtime_error("Expression is nested too deeply: more than " +
                                 std::to_string(MAX_EXPRESSION_DEPTH) + " levels.");
    }
    // Keeps the maximum, so children of depths 3 and 1 give 4 in either order.
    if (depth > depth_) depth_ = depth;
}

}  // namespace graph::query::expressions
