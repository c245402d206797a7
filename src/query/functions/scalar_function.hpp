#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/property_value.hpp"

namespace graph::query::expressions {

class EvaluationContext;
class Expression;

// The name and argument counts of one built-in. maxArgs is SIZE_MAX for no
// upper bound; a variadic function is checked against minArgs alone.
struct FunctionSignature {
    std::string name;
    std::size_t minArgs = 0;
    std::size_t maxArgs = 0;
    bool variadic = false;
};

// A built-in body: a plain function, so no state travels with it.
using ScalarFunctionCallback = PropertyValue (*)(const std::vector<PropertyValue>& args,
                                                 const EvaluationContext& context);

// One callable function. The evaluator picks the calling convention by the
// dynamic type: a PredicateFunction for quantifier expressions, an
// EntityIntrospectionFunction for the bound-variable convention, any other
// for evaluated arguments (nulls included).
class ScalarFunction {
public:
    explicit ScalarFunction(FunctionSignature signature) : signature_(std::move(signature)) {}
    virtual ~ScalarFunction();
    ScalarFunction(const ScalarFunction&) = delete;
    ScalarFunction& operator=(const ScalarFunction&) = delete;

    const FunctionSignature& getSignature() const { return signature_; }

    virtual PropertyValue evaluate(const std::vector<PropertyValue>& args, const EvaluationContext& context) const = 0;

private:
    const FunctionSignature signature_;
};

class LambdaScalarFunction : public ScalarFunction {
public:
    LambdaScalarFunction(FunctionSignature signature, ScalarFunctionCallback callback)
        : ScalarFunction(std::move(signature)), callback_(callback) {}
    ~LambdaScalarFunction() override;

    PropertyValue evaluate(const std::vector<PropertyValue>& args, const EvaluationContext& context) const override;

private:
    ScalarFunctionCallback callback_;
};

// Takes the bound variable, not a value: the evaluator passes the
// variable's name as the one string argument.
class EntityIntrospectionFunction : public ScalarFunction {
public:
    using ScalarFunction::ScalarFunction;
    ~EntityIntrospectionFunction() override;
};

class LambdaEntityIntrospectionFunction : public EntityIntrospectionFunction {
public:
    LambdaEntityIntrospectionFunction(FunctionSignature signature, ScalarFunctionCallback callback)
        : EntityIntrospectionFunction(std::move(signature)), callback_(callback) {}
    ~LambdaEntityIntrospectionFunction() override;

    PropertyValue evaluate(const std::vector<PropertyValue>& args, const EvaluationContext& context) const override;

private:
    ScalarFunctionCallback callback_;
};

// all, any, none and single: folded over a list with a predicate that
// binds a loop variable in the context given (a private copy).
class PredicateFunction : public ScalarFunction {
public:
    using ScalarFunction::ScalarFunction;
    ~PredicateFunction() override;

    // Always throws std::runtime_error: a quantifier needs its own syntax.
    PropertyValue evaluate(const std::vector<PropertyValue>& args, const EvaluationContext& context) const override;

    virtual std::string getName() const = 0;
    virtual PropertyValue evaluate(const std::string& variable, const std::unique_ptr<Expression>& list,
                                   const std::unique_ptr<Expression>& predicate, EvaluationContext& context) const = 0;
    virtual bool evaluatePredicate(const std::vector<PropertyValue>& values, const std::string& variable,
                                   const std::unique_ptr<Expression>& predicate, EvaluationContext& context) const = 0;
};

}  // namespace graph::query::expressions
