#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/property_value.hpp"
#include "query/expressions/expression.hpp"

namespace graph::query::expressions {

class ScalarFunction;

// Constant scalars. Lists and maps are ListLiteralExpression nodes.
class LiteralExpression : public Expression {
public:
    enum class LiteralType : int32_t { NULL_VALUE = 0, BOOLEAN = 1, INTEGER = 2, DOUBLE = 3, STRING = 4 };

    LiteralExpression() = default;
    explicit LiteralExpression(bool value);
    explicit LiteralExpression(int64_t value);
    // Without these an int would be ambiguous and a string literal would
    // silently become a bool.
    explicit LiteralExpression(int value);
    explicit LiteralExpression(double value);
    explicit LiteralExpression(std::string value);
    explicit LiteralExpression(const char* value);

    LiteralType getLiteralType() const { return literalType_; }
    bool isNull() const { return literalType_ == LiteralType::NULL_VALUE; }
    bool isBoolean() const { return literalType_ == LiteralType::BOOLEAN; }
    bool isInteger() const { return literalType_ == LiteralType::INTEGER; }
    bool isDouble() const { return literalType_ == LiteralType::DOUBLE; }
    bool isString() const { return literalType_ == LiteralType::STRING; }
    // Each returns its own payload whatever the kind; zero for other kinds.
    bool getBooleanValue() const { return booleanValue_; }
    int64_t getIntegerValue() const { return integerValue_; }
    double getDoubleValue() const { return doubleValue_; }
    const std::string& getStringValue() const { return stringValue_; }
    // The payload as a value (null for NULL_VALUE).
    PropertyValue getValue() const;

    ExpressionType getExpressionType() const override { return ExpressionType::LITERAL; }
    void accept(ExpressionVisitor& visitor) override;
    void accept(ConstExpressionVisitor& visitor) const override;
    std::string toString() const override;
    std::unique_ptr<Expression> clone() const override;

private:
    std::string stringValue_;
    int64_t integerValue_ = 0;
    double doubleValue_ = 0.0;
    bool booleanValue_ = false;
    LiteralType literalType_ = LiteralType::NULL_VALUE;
};

// A variable, or variable.property (kind PROPERTY_ACCESS, even for an empty
// key).
class VariableReferenceExpression : public Expression {
public:
    explicit VariableReferenceExpression(std::string variableName);
    VariableReferenceExpression(std::string variableName, std::string propertyName);

    const std::string& getVariableName() const { return variableName_; }
    bool hasProperty() const { return hasProperty_; }
    const std::string& getPropertyName() const { return propertyName_; }

    ExpressionType getExpressionType() const override {
        return hasProperty_ ? ExpressionType::PROPERTY_ACCESS : ExpressionType::VARIABLE;
    }
    void accept(ExpressionVisitor& visitor) override;
    void accept(ConstExpressionVisitor& visitor) const override;
    std::string toString() const override;
    std::unique_ptr<Expression> clone() const override;

private:
    std::string variableName_;
    bool hasProperty_ = false;
    std::string propertyName_;
};

// $name or $0; the name is kept without the "$".
class ParameterExpression : public Expression {
public:
    ParameterExpression() = default;
    explicit ParameterExpression(std::string parameterName) : parameterName_(std::move(parameterName)) {}

    const std::string& getParameterName() const { return parameterName_; }
    void setParameterName(std::string name) { parameterName_ = std::move(name); }

    ExpressionType getExpressionType() const override { return ExpressionType::PARAMETER; }
    void accept(ExpressionVisitor& visitor) override;
    void accept(ConstExpressionVisitor& visitor) const override;
    std::string toString() const override;
    std::unique_ptr<Expression> clone() const override;

private:
    std::string parameterName_;
};

class BinaryOpExpression : public Expression {
public:
    BinaryOpExpression(std::unique_ptr<Expression> left, BinaryOperatorType op, std::unique_ptr<Expression> right);

    const Expression* getLeft() const { return left_.get(); }
    const Expression* getRight() const { return right_.get(); }
    BinaryOperatorType getOp() const { return op_; }

    ExpressionType getExpressionType() const override { return ExpressionType::BINARY_OP; }
    void accept(ExpressionVisitor& visitor) override;
    void accept(ConstExpressionVisitor& visitor) const override;
    std::string toString() const override;
    std::unique_ptr<Expression> clone() const override;

private:
    std::unique_ptr<Expression> left_;
    std::unique_ptr<Expression> right_;
    BinaryOperatorType op_;
};

class UnaryOpExpression : public Expression {
public:
    UnaryOpExpression(UnaryOperatorType op, std::unique_ptr<Expression> operand);

    const Expression* getOperand() const { return operand_.get(); }
    UnaryOperatorType getOp() const { return op_; }

    ExpressionType getExpressionType() const override { return ExpressionType::UNARY_OP; }
    void accept(ExpressionVisitor& visitor) override;
    void accept(ConstExpressionVisitor& visitor) const override;
    std::string toString() const override;
    std::unique_ptr<Expression> clone() const override;

private:
    std::unique_ptr<Expression> operand_;
    UnaryOperatorType op_;
};

// Calls of built-in and aggregate functions; the name keeps its case and its
// namespace dots. DISTINCT is not part of the text.
class FunctionCallExpression : public Expression {
public:
    FunctionCallExpression(std::string functionName, std::vector<std::unique_ptr<Expression>> arguments,
                           bool distinct = false);

    const std::string& getFunctionName() const { return functionName_; }
    const std::vector<std::unique_ptr<Expression>>& getArguments() const { return arguments_; }
    bool isDistinct() const { return distinct_; }
    // The registered function of this name (null when there is none) and
    // whether it takes the bound variable rather than values. Found once
    // and kept while the registry does not change, since rows call it over
    // and over.
    struct Resolved {
        const ScalarFunction* function = nullptr;
        bool takesVariable = false;
    };
    Resolved resolveFunction() const;

    ExpressionType getExpressionType() const override { return ExpressionType::FUNCTION_CALL; }
    void accept(ExpressionVisitor& visitor) override;
    void accept(ConstExpressionVisitor& visitor) const override;
    std::string toString() const override;
    std::unique_ptr<Expression> clone() const override;

private:
    std::string functionName_;
    std::vector<std::unique_ptr<Expression>> arguments_;
    bool distinct_ = false;
    // Plans are shared between threads: the lookup is published with its
    // registry generation (0: none yet; the registry's is never 0 once built).
    mutable std::atomic<const ScalarFunction*> resolved_{nullptr};
    mutable std::atomic<bool> resolvedTakesVariable_{false};
    mutable std::atomic<uint64_t> resolvedGeneration_{0};
};

struct CaseBranch {
    std::unique_ptr<Expression> whenExpression;
    std::unique_ptr<Expression> thenExpression;
};

// A simple CASE (with a test expression) or a searched CASE. Without a
// written ELSE it still holds a null literal as its ELSE.
class CaseExpression : public Expression {
public:
    CaseExpression();
    explicit CaseExpression(std::unique_ptr<Expression> testExpression);

    void addBranch(std::unique_ptr<Expression> whenExpression, std::unique_ptr<Expression> thenExpression);
    void setElseExpression(std::unique_ptr<Expression> elseExpression);

    const Expression* getTestExpression() const { return testExpression_.get(); }
    const std::vector<CaseBranch>& getBranches() const { return branches_; }
    const Expression* getElseExpression() const { return elseExpression_.get(); }

    ExpressionType getExpressionType() const override { return ExpressionType::CASE; }
    void accept(ExpressionVisitor& visitor) override;
    void accept(ConstExpressionVisitor& visitor) const override;
    std::string toString() const override;
    std::unique_ptr<Expression> clone() const override;

private:
    std::unique_ptr<Expression> testExpression_;
    std::vector<CaseBranch> branches_;
    std::unique_ptr<Expression> elseExpression_;
};

// left IN list: either constant values or a list expression, never both.
class InExpression : public Expression {
public:
    InExpression() = default;

    void setLeft(std::unique_ptr<Expression> left);
    // Setting a list expression drops any constant values, and the reverse.
    void setValues(std::vector<PropertyValue> values);
    void setListExpression(std::unique_ptr<Expression> listExpression);

    const Expression* getLeft() const { return left_.get(); }
    const std::vector<PropertyValue>& getValues() const { return values_; }
    const Expression* getListExpression() const { return listExpression_.get(); }

    ExpressionType getExpressionType() const override { return ExpressionType::IN; }
    void accept(ExpressionVisitor& visitor) override;
    void accept(ConstExpressionVisitor& visitor) const override;
    std::string toString() const override;
    std::unique_ptr<Expression> clone() const override;

private:
    std::unique_ptr<Expression> left_;
    std::vector<PropertyValue> values_;
    std::unique_ptr<Expression> listExpression_;
};

}  // namespace graph::query::expressions
