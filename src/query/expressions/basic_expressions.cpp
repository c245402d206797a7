/*
 * Builds, prints and deep-copies the expression nodes: constants, variables, parameters,
 * operators, function calls, CASE and IN. A node owns its children through unique_ptr and passes
 * those it is given to includeChild; clone() goes back through the constructors and setters, so
 * the copy makes the same calls for its own children. Visitors enter through accept, while
 * toString walks the tree to give its text. A function call also keeps the registry's answer for
 * its name, tagged with the registry generation and held in atomics, since threads share the tree.
 */
#include "query/expressions/basic_expressions.hpp"

#include <sstream>

#include "query/functions/function_registry.hpp"

namespace graph::query::expressions {

namespace {

// Uses the stream's default six significant digits and drops trailing zeros: 2.0 gives "2" and
// 0.1234567 gives "0.123457".
std::string formatDouble(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// An absent child prints as "null", the same text a null literal gives.
std::string textOf(const Expression* expression) { return expression ? expression->toString() : "null"; }

// Keeps an absent child absent, so the copy has the same shape as its source.
std::unique_ptr<Expression> cloneOf(const std::unique_ptr<Expression>& expression) {
    return expression ? expression->clone() : nullptr;
}

}  // namespace

// --- LiteralExpression ------------------------------------------------------

LiteralExpression::LiteralExpression(bool value) : booleanValue_(value), literalType_(LiteralType::BOOLEAN) {}
LiteralExpression::LiteralExpression(int64_t value) : integerValue_(value), literalType_(LiteralType::INTEGER) {}
// Widens to int64_t and delegates, so an int literal is of kind INTEGER like any other.
LiteralExpression::LiteralExpression(int value) : LiteralExpression(static_cast<int64_t>(value)) {}
LiteralExpression::LiteralExpression(double value) : doubleValue_(value), literalType_(LiteralType::DOUBLE) {}
LiteralExpression::LiteralExpression(std::string value)
    : stringValue_(std::move(value)), literalType_(LiteralType::STRING) {}
// The pointer must be non-null and the text zero-terminated, as std::string's constructor
// requires.
LiteralExpression::LiteralExpression(const char* value) : LiteralExpression(std::string(value)) {}

// The kind alone picks the payload. NULL_VALUE leaves the switch and takes the last return, a
// default-constructed value; with no default label, a compiler can warn when a new kind is not
// handled.
PropertyValue LiteralExpression::getValue() const {
    switch (literalType_) {
        case LiteralType::BOOLEAN: return PropertyValue(booleanValue_);
        case LiteralType::INTEGER: return PropertyValue(integerValue_);
        case LiteralType::DOUBLE: return PropertyValue(doubleValue_);
        case LiteralType::STRING: return PropertyValue(stringValue_);
        case LiteralType::NULL_VALUE: break;
    }
    return PropertyValue();
}

// Inside each class "this" has that class's own type, so overload resolution picks the visitor's
// visit for it. That is why the same one-line body is repeated per node and cannot move to the
// base class.
void LiteralExpression::accept(ExpressionVisitor& visitor) { visitor.visit(this); }
void LiteralExpression::accept(ConstExpressionVisitor& visitor) const { visitor.visit(this); }

// Strings are put in single quotes, so the string '1' and the integer 1 differ in the text, as do
// 'null' and null.
std::string LiteralExpression::toString() const {
    switch (literalType_) {
        case LiteralType::BOOLEAN: return booleanValue_ ? "true" : "false";
        case LiteralType::INTEGER: return std::to_string(integerValue_);
        case LiteralType::DOUBLE: return formatDouble(doubleValue_);
        case LiteralType::STRING: return "'" + stringValue_ + "'";
        case LiteralType::NULL_VALUE: break;
    }
    return "null";
}

// Each payload's type selects the matching constructor, which sets the kind again; a null literal
// comes from the default constructor.
std::unique_ptr<Expression> LiteralExpression::clone() const {
    switch (literalType_) {
        case LiteralType::BOOLEAN: return std::make_unique<LiteralExpression>(booleanValue_);
        case LiteralType::INTEGER: return std::make_unique<LiteralExpression>(integerValue_);
        case LiteralType::DOUBLE: return std::make_unique<LiteralExpression>(doubleValue_);
        case LiteralType::STRING: return std::make_unique<LiteralExpression>(stringValue_);
        case LiteralType::NULL_VALUE: break;
    }
    return std::make_unique<LiteralExpression>();
}

// --- VariableReferenceExpression ---------------------------------------------

VariableReferenceExpression::VariableReferenceExpression(std::string variableName)
    : variableName_(std::move(variableName)) {}

// The flag is set whatever the key is, so "n" with an empty key prints as "n." and remains a
// property access.
VariableReferenceExpression::VariableReferenceExpression(std::string variableName, std::string propertyName)
    : variableName_(std::move(variableName)), hasProperty_(true), propertyName_(std::move(propertyName)) {}

void VariableReferenceExpression::accept(ExpressionVisitor& visitor) { visitor.visit(this); }
void VariableReferenceExpression::accept(ConstExpressionVisitor& visitor) const { visitor.visit(this); }

std::string VariableReferenceExpression::toString() const {
    return hasProperty_ ? variableName_ + "." + propertyName_ : variableName_;
}

// The flag decides, not whether the key is empty: passing an empty key of a plain variable to the
// two-argument constructor would turn the copy into a property access.
std::unique_ptr<Expression> VariableReferenceExpression::clone() const {
    if (hasProperty_) return std::make_unique<VariableReferenceExpression>(variableName_, propertyName_);
    return std::make_unique<VariableReferenceExpression>(variableName_);
}

// --- ParameterExpression -----------------------------------------------------

void ParameterExpression::accept(ExpressionVisitor& visitor) { visitor.visit(this); }
void ParameterExpression::accept(ConstExpressionVisitor& visitor) const { visitor.visit(this); }
// Puts back the "$" that the kept name leaves out: name "id" prints as "$id".
std::string ParameterExpression::toString() const { return "$" + parameterName_; }
std::unique_ptr<Expression> ParameterExpression::clone() const {
    return std::make_unique<ParameterExpression>(parameterName_);
}

// --- BinaryOpExpression ------------------------------------------------------

BinaryOpExpression::BinaryOpExpression(std::unique_ptr<Expression> left, BinaryOperatorType op,
                                       std::unique_ptr<Expression> right)
    : left_(std::move(left)), right_(std::move(right)), op_(op) {
    // Read through the members, because the parameters were moved from in the initializer list and
    // are null by now.
    includeChild(left_.get());
    includeChild(right_.get());
}

void BinaryOpExpression::accept(ExpressionVisitor& visitor) { visitor.visit(this); }
void BinaryOpExpression::accept(ConstExpressionVisitor& visitor) const { visitor.visit(this); }

// Each binary node brings its own parentheses, so nesting is plain without knowing precedence. The
// namespace is spelled out because a bare toString would find this member function and hide the
// free one for operators.
std::string BinaryOpExpression::toString() const {
    return "(" + textOf(left_.get()) + " " + expressions::toString(op_) + " " + textOf(right_.get()) + ")";
}

std::unique_ptr<Expression> BinaryOpExpression::clone() const {
    return std::make_unique<BinaryOpExpression>(cloneOf(left_), op_, cloneOf(right_));
}

// --- UnaryOpExpression -------------------------------------------------------

UnaryOpExpression::UnaryOpExpression(UnaryOperatorType op, std::unique_ptr<Expression> operand)
    : operand_(std::move(operand)), op_(op) {
    includeChild(operand_.get());
}

void UnaryOpExpression::accept(ExpressionVisitor& visitor) { visitor.visit(this); }
void UnaryOpExpression::accept(ConstExpressionVisitor& visitor) const { visitor.visit(this); }

// The operator's text comes first, with the operand in parentheses, whichever operator it is.
std::string UnaryOpExpression::toString() const {
    return expressions::toString(op_) + "(" + textOf(operand_.get()) + ")";
}

std::unique_ptr<Expression> UnaryOpExpression::clone() const {
    return std::make_unique<UnaryOpExpression>(op_, cloneOf(operand_));
}

// --- FunctionCallExpression --------------------------------------------------

FunctionCallExpression::FunctionCallExpression(std::string functionName,
                                               std::vector<std::unique_ptr<Expression>> arguments, bool distinct)
    : functionName_(std::move(functionName)), arguments_(std::move(arguments)), distinct_(distinct) {
    // Walks the member, since the parameter vector has been moved from.
    for (const auto& argument : arguments_) includeChild(argument.get());
}

// Answers from the kept lookup while the registry generation matches, otherwise looks the name up
// and publishes the result. A missing function is kept too, as null, so an unknown name is not
// searched for again until the generation changes. Threads that miss together each do the lookup
// themselves; no lock is taken.
FunctionCallExpression::Resolved FunctionCallExpression::resolveFunction() const {
    const FunctionRegistry& registry = FunctionRegistry::getInstance();
    // Read before the lookup: if the registry changes in between, the result is stored under the
    // older generation and the next call looks again. Read afterwards, a stale result could pass
    // as current.
    const uint64_t generation = registry.getGeneration();
    // The acquire pairs with the release store below: a thread that sees this generation also sees
    // the function and flag stored before it, which is why relaxed loads are enough for those two.
    if (resolvedGeneration_.load(std::memory_order_acquire) == generation) {
        return {resolved_.load(std::memory_order_relaxed), resolvedTakesVariable_.load(std::memory_order_relaxed)};
    }
    const Resolved resolved{registry.lookupScalarFunction(functionName_), false};
    // On a null function the cast gives null, so an unknown name yields false here.
    const bool takesVariable = dynamic_cast<const EntityIntrospectionFunction*>(resolved.function) != nullptr;
    resolved_.store(resolved.function, std::memory_order_relaxed);
    resolvedTakesVariable_.store(takesVariable, std::memory_order_relaxed);
    // Must stay the last store. Published earlier, it would let another thread match the
    // generation and still read the previous function or flag.
    resolvedGeneration_.store(generation, std::memory_order_release);
    return {resolved.function, takesVariable};
}

void FunctionCallExpression::accept(ExpressionVisitor& visitor) { visitor.visit(this); }
void FunctionCallExpression::accept(ConstExpressionVisitor& visitor) const { visitor.visit(this); }

std::string FunctionCallExpression::toString() const {
    std::string text = functionName_ + "(";
    for (size_t i = 0; i < arguments_.size(); ++i) {
        if (i > 0) text += ", ";
        text += textOf(arguments_[i].get());
    }
    return text + ")";
}

// The kept lookup is not carried over: the copy starts at generation 0 and resolves its name on
// its first call.
std::unique_ptr<Expression> FunctionCallExpression::clone() const {
    std::vector<std::unique_ptr<Expression>> arguments;
    arguments.reserve(arguments_.size());
    for (const auto& argument : arguments_) arguments.push_back(cloneOf(argument));
    return std::make_unique<FunctionCallExpression>(functionName_, std::move(arguments), distinct_);
}

// --- CaseExpression ----------------------------------------------------------

CaseExpression::CaseExpression() : elseExpression_(std::make_unique<LiteralExpression>()) {}

// The test expression's presence is what marks a simple CASE; a null one leaves the node the same
// as a searched CASE.
CaseExpression::CaseExpression(std::unique_ptr<Expression> testExpression)
    : testExpression_(std::move(testExpression)), elseExpression_(std::make_unique<LiteralExpression>()) {
    includeChild(testExpression_.get());
}

void CaseExpression::addBranch(std::unique_ptr<Expression> whenExpression,
                               std::unique_ptr<Expression> thenExpression) {
    // Both calls come before the moves, after which the parameters are null. Branches keep the
    // order in which they are added.
    includeChild(whenExpression.get());
    includeChild(thenExpression.get());
    branches_.push_back(CaseBranch{std::move(whenExpression), std::move(thenExpression)});
}

void CaseExpression::setElseExpression(std::unique_ptr<Expression> elseExpression) {
    includeChild(elseExpression.get());
    elseExpression_ = std::move(elseExpression);
}

void CaseExpression::accept(ExpressionVisitor& visitor) { visitor.visit(this); }
void CaseExpression::accept(ConstExpressionVisitor& visitor) const { visitor.visit(this); }

std::string CaseExpression::toString() const {
    std::string text = "CASE";
    if (testExpression_) text += " " + testExpression_->toString();
    for (const auto& branch : branches_) {
        text += " WHEN " + textOf(branch.whenExpression.get()) + " THEN " + textOf(branch.thenExpression.get());
    }
    if (elseExpression_) text += " ELSE " + elseExpression_->toString();
    return text + " END";
}

std::unique_ptr<Expression> CaseExpression::clone() const {
    // The constructor is chosen by the test expression, then the branches are added again in
    // order, so includeChild runs for the copy's own children.
    auto copy = testExpression_ ? std::make_unique<CaseExpression>(testExpression_->clone())
                                : std::make_unique<CaseExpression>();
    for (const auto& branch : branches_) copy->addBranch(cloneOf(branch.whenExpression), cloneOf(branch.thenExpression));
    if (elseExpression_) copy->setElseExpression(elseExpression_->clone());
    return copy;
}

// --- InExpression ------------------------------------------------------------

void InExpression::setLeft(std::unique_ptr<Expression> left) {
    includeChild(left.get());
    left_ = std::move(left);
}

void InExpression::setValues(std::vector<PropertyValue> values) {
    values_ = std::move(values);
    // A non-null list expression takes precedence in toString and clone, so one left here would
    // hide the new values.
    listExpression_.reset();
}

// A null argument leaves neither form set, which then reads as an empty constant list and prints
// as "[]".
void InExpression::setListExpression(std::unique_ptr<Expression> listExpression) {
    includeChild(listExpression.get());
    listExpression_ = std::move(listExpression);
    values_.clear();
}

void InExpression::accept(ExpressionVisitor& visitor) { visitor.visit(this); }
void InExpression::accept(ConstExpressionVisitor& visitor) const { visitor.visit(this); }

// Constant values print in brackets, as in "(n.x IN [1, 2])"; a list expression supplies its own
// text.
std::string InExpression::toString() const {
    std::string list;
    if (listExpression_) {
        list = listExpression_->toString();
    } else {
        list = "[";
        for (size_t i = 0; i < values_.size(); ++i) {
            if (i > 0) list += ", ";
            list += values_[i].toString();
        }
        list += "]";
    }
    return "(" + textOf(left_.get()) + " IN " + list + ")";
}

std::unique_ptr<Expression> InExpression::clone() const {
    auto copy = std::make_unique<InExpression>();
    copy->setLeft(cloneOf(left_));
    // Just one setter is called, because each clears what the other sets.
    if (listExpression_) {
        copy->setListExpression(listExpression_->clone());
    } else {
        copy->setValues(values_);
    }
    return copy;
}

}  // namespace graph::query::expressions
