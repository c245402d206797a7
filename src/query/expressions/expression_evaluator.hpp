#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/property_value.hpp"
#include "query/expressions/expression.hpp"

namespace graph::query::expressions {

class EvaluationContext;

// Computes the value of an expression tree for one row. Each visit leaves
// the node's value in result() until evaluate() hands it out; children are
// evaluated through evaluate().
// An evaluator belongs to one thread; a tree may be evaluated by many
// evaluators at once.
class ExpressionEvaluator : public ConstExpressionVisitor {
public:
    // The longest text =~ matches and the longest pattern it compiles.
    // Patterns with back-references are refused too: everything accepted is
    // matched in time linear in the subject and stack bounded by the pattern.
    static constexpr std::size_t MAX_REGEX_PATTERN_LENGTH = 1000;

    explicit ExpressionEvaluator(const EvaluationContext& context) : context_(context) {}

    // Null for a null pointer.
    PropertyValue evaluate(const Expression* expression);
    const PropertyValue& result() const { return result_; }
    const EvaluationContext& context() const { return context_; }

    void visit(const LiteralExpression* expression) override;
    void visit(const VariableReferenceExpression* expression) override;
    void visit(const BinaryOpExpression* expression) override;
    void visit(const UnaryOpExpression* expression) override;
    void visit(const FunctionCallExpression* expression) override;
    void visit(const CaseExpression* expression) override;
    void visit(const InExpression* expression) override;
    void visit(const ListSliceExpression* expression) override;
    void visit(const ListComprehensionExpression* expression) override;
    void visit(const ListLiteralExpression* expression) override;
    void visit(const IsNullExpression* expression) override;
    void visit(const QuantifierFunctionExpression* expression) override;
    void visit(const ExistsExpression* expression) override;
    void visit(const PatternComprehensionExpression* expression) override;
    void visit(const ReduceExpression* expression) override;
    void visit(const ParameterExpression* expression) override;
    void visit(const ShortestPathExpression* expression) override;
    void visit(const MapProjectionExpression* expression) override;

    // Operator rules; operands already evaluated. Arithmetic and comparison
    // take non-null operands, logic takes nulls too.
    static PropertyValue evaluateUnary(UnaryOperatorType op, const PropertyValue& value);
    static PropertyValue evaluateLogical(BinaryOperatorType op, const PropertyValue& left, const PropertyValue& right);
    static PropertyValue evaluateArithmetic(BinaryOperatorType op, const PropertyValue& left,
                                            const PropertyValue& right);
    static PropertyValue evaluateComparison(BinaryOperatorType op, const PropertyValue& left,
                                            const PropertyValue& right);
    static bool propagateNull(const PropertyValue& left, const PropertyValue& right) {
        return left.isNull() || right.isNull();
    }
    static bool propagateNull(const PropertyValue& value) { return value.isNull(); }

private:
    // The number of matches of a pattern comprehension whose elements
    // need not be built: no WHERE, and a projection that cannot fail (none,
    // a literal, the pattern's own target or relationship or a property of
    // one). Absent for any other comprehension.
    std::optional<int64_t> matchCountOnly(const PatternComprehensionExpression* expression) const;
    // base.key over an evaluated base: null for null, a map's entry, a node's
    // or relationship's property as it is now, a temporal member; any other
    // base is an error.
    PropertyValue propertyOf(const PropertyValue& base, const std::string& key) const;
    // base[key] for a map, node or relationship: null for a null key, a
    // string key as base.key; any other key is an error naming it.
    PropertyValue keyOf(const PropertyValue& base, const PropertyValue& key) const;

    const EvaluationContext& context_;
    PropertyValue result_;
};

}  // namespace graph::query::expressions
