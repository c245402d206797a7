#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace graph::query::expressions {

// Value expressions are strict trees: every node owns its children through
// unique pointers, nothing is shared, and clone() is the only way to copy.
// A tree is read-only once built, so any number of threads may print, clone
// or evaluate one tree at once.
//
// Building, printing, cloning, evaluating and destroying all recurse once
// per level, so a tree may be at most MAX_EXPRESSION_DEPTH levels deep. Each
// node knows its depth from its children when it is built; a constructor or
// builder operation that would exceed the bound throws std::runtime_error
// and the tree is never made.
inline constexpr std::size_t MAX_EXPRESSION_DEPTH = 1000;

// Node kinds; the numbers are shared with the planner and never change.
enum class ExpressionType : int32_t {
    LITERAL = 0,
    VARIABLE = 1,
    PROPERTY_ACCESS = 2,
    BINARY_OP = 3,
    UNARY_OP = 4,
    FUNCTION_CALL = 5,
    CASE = 6,
    LIST_SLICE = 7,
    LIST_COMPREHENSION = 8,
    IS_NULL = 9,
    IN = 10,
    PARAMETER = 11,
    SHORTEST_PATH = 12,
    MAP_PROJECTION = 13,
    REDUCE = 14,
    QUANTIFIER_FUNCTION = 15,
    EXISTS = 16,
    PATTERN_COMPREHENSION = 17,
    LIST_LITERAL = 18,
};

enum class BinaryOperatorType : int32_t {
    ADD = 0,
    SUBTRACT = 1,
    MULTIPLY = 2,
    DIVIDE = 3,
    MODULO = 4,
    POWER = 5,
    EQUAL = 6,
    NOT_EQUAL = 7,
    LESS_THAN = 8,
    GREATER_THAN = 9,
    LESS_EQUAL = 10,
    GREATER_EQUAL = 11,
    IN = 12,  // only while the front end reads a chain; becomes InExpression
    STARTS_WITH = 13,
    ENDS_WITH = 14,
    CONTAINS = 15,
    REGEX_MATCH = 16,
    AND = 17,
    OR = 18,
    XOR = 19,
};

enum class UnaryOperatorType : int32_t { MINUS = 0, NOT = 1 };

// Direction of a pattern's relationship seen from its first node.
enum class PatternDirection : int32_t { OUTGOING = 0, INCOMING = 1, BOTH = 2 };

// "+", "-", ... as written in a query; "?" outside the enumeration.
std::string toString(BinaryOperatorType op);
std::string toString(UnaryOperatorType op);
bool isArithmeticOperator(BinaryOperatorType op);  // 0 to 5
bool isComparisonOperator(BinaryOperatorType op);  // 6 to 11, 13 to 16
bool isLogicalOperator(BinaryOperatorType op);     // 17 to 19

class ExpressionVisitor;
class ConstExpressionVisitor;

class Expression {
public:
    virtual ~Expression() = default;
    virtual ExpressionType getExpressionType() const = 0;
    // Calls the visitor's visit for this node's class and nothing else; the
    // visitor descends into children itself.
    virtual void accept(ExpressionVisitor& visitor) = 0;
    virtual void accept(ConstExpressionVisitor& visitor) const = 0;
    // Query-like text: names the outputs of grouping keys and shows in plan
    // text. Never parsed again.
    virtual std::string toString() const = 0;
    // A deep copy that shares nothing with this tree.
    virtual std::unique_ptr<Expression> clone() const = 0;

    // Levels from this node down to its deepest leaf; a leaf is 1.
    std::size_t getDepth() const { return depth_; }

protected:
    Expression() = default;
    Expression(const Expression&) = delete;
    Expression& operator=(const Expression&) = delete;

    // Raises the depth to one more than child's; throws when that passes
    // MAX_EXPRESSION_DEPTH. A null child changes nothing.
    void includeChild(const Expression* child);

private:
    std::size_t depth_ = 1;
};

class LiteralExpression;
class VariableReferenceExpression;
class BinaryOpExpression;
class UnaryOpExpression;
class FunctionCallExpression;
class CaseExpression;
class InExpression;
class ListSliceExpression;
class ListComprehensionExpression;
class ListLiteralExpression;
class IsNullExpression;
class QuantifierFunctionExpression;
class ExistsExpression;
class PatternComprehensionExpression;
class ReduceExpression;
class ParameterExpression;
class ShortestPathExpression;
class MapProjectionExpression;

// The visit order below is fixed and differs from the ExpressionType order.
class ExpressionVisitor {
public:
    virtual ~ExpressionVisitor() = default;
    virtual void visit(LiteralExpression* expression) = 0;
    virtual void visit(VariableReferenceExpression* expression) = 0;
    virtual void visit(BinaryOpExpression* expression) = 0;
    virtual void visit(UnaryOpExpression* expression) = 0;
    virtual void visit(FunctionCallExpression* expression) = 0;
    virtual void visit(CaseExpression* expression) = 0;
    virtual void visit(InExpression* expression) = 0;
    virtual void visit(ListSliceExpression* expression) = 0;
    virtual void visit(ListComprehensionExpression* expression) = 0;
    virtual void visit(ListLiteralExpression* expression) = 0;
    virtual void visit(IsNullExpression* expression) = 0;
    virtual void visit(QuantifierFunctionExpression* expression) = 0;
    virtual void visit(ExistsExpression* expression) = 0;
    virtual void visit(PatternComprehensionExpression* expression) = 0;
    virtual void visit(ReduceExpression* expression) = 0;
    virtual void visit(ParameterExpression* expression) = 0;
    virtual void visit(ShortestPathExpression* expression) = 0;
    virtual void visit(MapProjectionExpression* expression) = 0;
};

class ConstExpressionVisitor {
public:
    virtual ~ConstExpressionVisitor() = default;
    virtual void visit(const LiteralExpression* expression) = 0;
    virtual void visit(const VariableReferenceExpression* expression) = 0;
    virtual void visit(const BinaryOpExpression* expression) = 0;
    virtual void visit(const UnaryOpExpression* expression) = 0;
    virtual void visit(const FunctionCallExpression* expression) = 0;
    virtual void visit(const CaseExpression* expression) = 0;
    virtual void visit(const InExpression* expression) = 0;
    virtual void visit(const ListSliceExpression* expression) = 0;
    virtual void visit(const ListComprehensionExpression* expression) = 0;
    virtual void visit(const ListLiteralExpression* expression) = 0;
    virtual void visit(const IsNullExpression* expression) = 0;
    virtual void visit(const QuantifierFunctionExpression* expression) = 0;
    virtual void visit(const ExistsExpression* expression) = 0;
    virtual void visit(const PatternComprehensionExpression* expression) = 0;
    virtual void visit(const ReduceExpression* expression) = 0;
    virtual void visit(const ParameterExpression* expression) = 0;
    virtual void visit(const ShortestPathExpression* expression) = 0;
    virtual void visit(const MapProjectionExpression* expression) = 0;
};

}  // namespace graph::query::expressions
