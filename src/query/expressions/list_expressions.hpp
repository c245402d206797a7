#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/property_value.hpp"
#include "query/expressions/expression.hpp"

namespace graph::query::expressions {

class IsNullExpression : public Expression {
public:
    IsNullExpression(std::unique_ptr<Expression> operand, bool negated);

    const Expression* getOperand() const { return operand_.get(); }
    bool isNegated() const { return negated_; }

    ExpressionType getExpressionType() const override { return ExpressionType::IS_NULL; }
    void accept(ExpressionVisitor& visitor) override;
    void accept(ConstExpressionVisitor& visitor) const override;
    std::string toString() const override;
    std::unique_ptr<Expression> clone() const override;

private:
    std::unique_ptr<Expression> operand_;
    bool negated_;
};

// A written list [a, b] or map {k: v}. When every element is a constant the
// node holds the folded value; otherwise it keeps the element expressions
// (constant ones included) and evaluates them for each row.
class ListLiteralExpression : public Expression {
public:
    using MapEntry = std::pair<std::string, std::unique_ptr<Expression>>;

    // A constant list or map; anything else throws std::runtime_error.
    explicit ListLiteralExpression(PropertyValue value);
    // The list [elements...]; folded when every element is a constant.
    explicit ListLiteralExpression(std::vector<std::unique_ptr<Expression>> elements);
    // The map {key: value, ...}; folded when every value is a constant. A
    // key written twice keeps the later value.
    explicit ListLiteralExpression(std::vector<MapEntry> entries);

    bool isConstant() const { return constant_; }
    bool isMap() const { return isMap_; }
    // The folded list or map; only meaningful when isConstant().
    const PropertyValue& getListValue() const { return listValue_; }
    // The element expressions of a list that could not be folded.
    const std::vector<std::unique_ptr<Expression>>& getElements() const { return elements_; }
    // The entries of a map that could not be folded.
    const std::vector<MapEntry>& getEntries() const { return entries_; }

    // A literal, or a ListLiteralExpression holding a constant.
    static bool isConstantExpression(const Expression* expression);

    ExpressionType getExpressionType() const override { return ExpressionType::LIST_LITERAL; }
    void accept(ExpressionVisitor& visitor) override;
    void accept(ConstExpressionVisitor& visitor) const override;
    std::string toString() const override;
    std::unique_ptr<Expression> clone() const override;

private:
    static PropertyValue constantValueOf(const Expression* expression);

    PropertyValue listValue_;
    bool constant_ = true;
    bool isMap_ = false;
    std::vector<std::unique_ptr<Expression>> elements_;
    std::vector<MapEntry> entries_;
};

// list[index] (isRange false) or list[start..end] (isRange true).
class ListSliceExpression : public Expression {
public:
    ListSliceExpression(std::unique_ptr<Expression> listExpression, std::unique_ptr<Expression> startExpression,
                        std::unique_ptr<Expression> endExpression, bool isRange);
    // base.key over any expression yielding a node, relationship, map or
    // temporal value (l[0].name, m.p.name, $p.name); no bounds. A property
    // read straight from a variable stays a VariableReferenceExpression.
    ListSliceExpression(std::unique_ptr<Expression> base, std::string propertyKey);

    const Expression* getListExpression() const { return listExpression_.get(); }
    const Expression* getStartExpression() const { return startExpression_.get(); }
    const Expression* getEndExpression() const { return endExpression_.get(); }
    bool isRange() const { return isRange_; }
    bool isPropertyAccess() const { return isPropertyAccess_; }
    const std::string& getPropertyKey() const { return propertyKey_; }

    ExpressionType getExpressionType() const override { return ExpressionType::LIST_SLICE; }
    void accept(ExpressionVisitor& visitor) override;
    void accept(ConstExpressionVisitor& visitor) const override;
    std::string toString() const override;
    std::unique_ptr<Expression> clone() const override;

private:
    std::unique_ptr<Expression> listExpression_;
    std::unique_ptr<Expression> startExpression_;
    std::unique_ptr<Expression> endExpression_;
    bool isRange_;
    bool isPropertyAccess_ = false;
    std::string propertyKey_;
};

// [v IN list WHERE p | e]; the type only chooses the text form.
class ListComprehensionExpression : public Expression {
public:
    enum class ComprehensionType : int32_t { FILTER = 0, EXTRACT = 1, REDUCE = 2 };

    ListComprehensionExpression(std::string variableName, std::unique_ptr<Expression> listExpression,
                                std::unique_ptr<Expression> whereExpression,
                                std::unique_ptr<Expression> projectionExpression, ComprehensionType comprehensionType);

    const std::string& getVariableName() const { return variableName_; }
    const Expression* getListExpression() const { return listExpression_.get(); }
    const Expression* getWhereExpression() const { return whereExpression_.get(); }
    const Expression* getProjectionExpression() const { return projectionExpression_.get(); }
    ComprehensionType getComprehensionType() const { return comprehensionType_; }

    ExpressionType getExpressionType() const override { return ExpressionType::LIST_COMPREHENSION; }
    void accept(ExpressionVisitor& visitor) override;
    void accept(ConstExpressionVisitor& visitor) const override;
    std::string toString() const override;
    std::unique_ptr<Expression> clone() const override;

private:
    std::string variableName_;
    std::unique_ptr<Expression> listExpression_;
    std::unique_ptr<Expression> whereExpression_;
    std::unique_ptr<Expression> projectionExpression_;
    ComprehensionType comprehensionType_;
};

// all / any / none / single (v IN list WHERE p); the name is stored as given.
class QuantifierFunctionExpression : public Expression {
public:
    QuantifierFunctionExpression(std::string functionName, std::string variableName,
                                 std::unique_ptr<Expression> listExpression,
                                 std::unique_ptr<Expression> whereExpression);

    const std::string& getFunctionName() const { return functionName_; }
    const std::string& getVariableName() const { return variableName_; }
    const Expression* getListExpression() const { return listExpression_.get(); }
    const Expression* getWhereExpression() const { return whereExpression_.get(); }

    ExpressionType getExpressionType() const override { return ExpressionType::QUANTIFIER_FUNCTION; }
    void accept(ExpressionVisitor& visitor) override;
    void accept(ConstExpressionVisitor& visitor) const override;
    std::string toString() const override;
    std::unique_ptr<Expression> clone() const override;

private:
    std::string functionName_;
    std::string variableName_;
    std::unique_ptr<Expression> listExpression_;
    std::unique_ptr<Expression> whereExpression_;
};

// reduce(acc = init, v IN list | e)
class ReduceExpression : public Expression {
public:
    ReduceExpression(std::string accumulatorName, std::unique_ptr<Expression> initialExpression,
                     std::string variableName, std::unique_ptr<Expression> listExpression,
                     std::unique_ptr<Expression> expression);

    const std::string& getAccumulatorName() const { return accumulatorName_; }
    const Expression* getInitialExpression() const { return initialExpression_.get(); }
    const std::string& getVariableName() const { return variableName_; }
    const Expression* getListExpression() const { return listExpression_.get(); }
    const Expression* getExpression() const { return expression_.get(); }

    ExpressionType getExpressionType() const override { return ExpressionType::REDUCE; }
    void accept(ExpressionVisitor& visitor) override;
    void accept(ConstExpressionVisitor& visitor) const override;
    std::string toString() const override;
    std::unique_ptr<Expression> clone() const override;

private:
    std::string accumulatorName_;
    std::unique_ptr<Expression> initialExpression_;
    std::string variableName_;
    std::unique_ptr<Expression> listExpression_;
    std::unique_ptr<Expression> expression_;
};

// [(a)-[:T]->(b:L) WHERE p | e] over one hop from the node bound to a. Note
// the constructors take the projection before the predicate.
class PatternComprehensionExpression : public Expression {
public:
    PatternComprehensionExpression(std::string patternText, std::string sourceVariable, std::string targetVariable,
                                   std::string relationshipType, std::string targetLabel, PatternDirection direction,
                                   std::unique_ptr<Expression> projectionExpression,
                                   std::unique_ptr<Expression> whereExpression);
    PatternComprehensionExpression(std::string patternText, std::string targetVariable,
                                   std::unique_ptr<Expression> projectionExpression,
                                   std::unique_ptr<Expression> whereExpression);

    const std::string& getPatternText() const { return patternText_; }
    const std::string& getSourceVariable() const { return sourceVariable_; }
    const std::string& getTargetVariable() const { return targetVariable_; }
    const std::string& getRelationshipType() const { return relationshipType_; }
    const std::string& getTargetLabel() const { return targetLabel_; }
    // Empty when the pattern names no relationship.
    const std::string& getRelationshipVariable() const { return relationshipVariable_; }
    void setRelationshipVariable(std::string name) { relationshipVariable_ = std::move(name); }
    PatternDirection getDirection() const { return direction_; }
    const Expression* getProjectionExpression() const { return projectionExpression_.get(); }
    const Expression* getWhereExpression() const { return whereExpression_.get(); }

    ExpressionType getExpressionType() const override { return ExpressionType::PATTERN_COMPREHENSION; }
    void accept(ExpressionVisitor& visitor) override;
    void accept(ConstExpressionVisitor& visitor) const override;
    std::string toString() const override;
    std::unique_ptr<Expression> clone() const override;

private:
    std::string patternText_;
    std::string sourceVariable_;
    std::string targetVariable_;
    std::string relationshipType_;
    std::string targetLabel_;
    std::string relationshipVariable_;
    PatternDirection direction_;
    std::unique_ptr<Expression> projectionExpression_;
    std::unique_ptr<Expression> whereExpression_;
};

}  // namespace graph::query::expressions
