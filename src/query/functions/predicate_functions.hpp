#pragma once

#include "query/functions/scalar_function.hpp"

namespace graph::query::expressions {

// The quantifiers. evaluate(variable, list, predicate, context) evaluates
// the list, binds the variable to each element in turn in the context (a
// private copy the caller discards) and folds the predicate's answers:
//
//            empty   no answer     true                      false
//   all      true    stop, false   go on                     stop, false
//   any      false   go on         stop, true                go on
//   none     true    go on         stop, false               go on
//   single   false   go on         second one: stop, false   go on
//
// A predicate value is an answer when it is a bool, a number (non-zero is
// true, NaN too), a string or a list (non-empty is true; "false" is true);
// null, maps and temporal values give no answer.
class AllFunction : public PredicateFunction {
public:
    AllFunction();
    ~AllFunction() override;
    using PredicateFunction::evaluate;

    std::string getName() const override;
    PropertyValue evaluate(const std::string& variable, const std::unique_ptr<Expression>& list,
                           const std::unique_ptr<Expression>& predicate, EvaluationContext& context) const override;
    bool evaluatePredicate(const std::vector<PropertyValue>& values, const std::string& variable,
                           const std::unique_ptr<Expression>& predicate, EvaluationContext& context) const override;
};

class AnyFunction : public PredicateFunction {
public:
    AnyFunction();
    ~AnyFunction() override;
    using PredicateFunction::evaluate;

    std::string getName() const override;
    PropertyValue evaluate(const std::string& variable, const std::unique_ptr<Expression>& list,
                           const std::unique_ptr<Expression>& predicate, EvaluationContext& context) const override;
    bool evaluatePredicate(const std::vector<PropertyValue>& values, const std::string& variable,
                           const std::unique_ptr<Expression>& predicate, EvaluationContext& context) const override;
};

class NoneFunction : public PredicateFunction {
public:
    NoneFunction();
    ~NoneFunction() override;
    using PredicateFunction::evaluate;

    std::string getName() const override;
    PropertyValue evaluate(const std::string& variable, const std::unique_ptr<Expression>& list,
                           const std::unique_ptr<Expression>& predicate, EvaluationContext& context) const override;
    bool evaluatePredicate(const std::vector<PropertyValue>& values, const std::string& variable,
                           const std::unique_ptr<Expression>& predicate, EvaluationContext& context) const override;
};

class SingleFunction : public PredicateFunction {
public:
    SingleFunction();
    ~SingleFunction() override;
    using PredicateFunction::evaluate;

    std::string getName() const override;
    PropertyValue evaluate(const std::string& variable, const std::unique_ptr<Expression>& list,
                           const std::unique_ptr<Expression>& predicate, EvaluationContext& context) const override;
    bool evaluatePredicate(const std::vector<PropertyValue>& values, const std::string& variable,
                           const std::unique_ptr<Expression>& predicate, EvaluationContext& context) const override;
};

}  // namespace graph::query::expressions
