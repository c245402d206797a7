/*
 * Runs the four list quantifiers, which test a predicate against the elements of a list and settle
 * on one true or false. Each evaluate() goes to quantify(), which evaluates the list expression
 * and calls back into the function's own evaluatePredicate(); that walks the elements through
 * answerFor() and stops as soon as the result is settled. The evaluation context is the shared
 * state: the loop variable is written into it before each predicate run, and the evaluators are
 * built over that same context. registerPredicateFunctions() hands one object of each kind to the
 * registry.
 */
#include "query/functions/predicate_functions.hpp"

#include <cstdint>
#include <optional>

#include "query/expressions/evaluation_context.hpp"
#include "query/expressions/expression_evaluator.hpp"
#include "query/expressions/expression_exceptions.hpp"
#include "query/functions/function_registry.hpp"
#include "query/query_context.hpp"

namespace graph::query::expressions {

namespace {

using List = PropertyValue::List;

// The quantifiers share one signature apart from the name: at least one argument and, being
// variadic, no check against the maximum.
FunctionSignature signatureOf(const char* name) { return FunctionSignature{name, 1, SIZE_MAX, true}; }

// The quantifiers' own reading of a predicate value; it differs from
// EvaluationContext::toBoolean for strings, maps and temporal values.
std::optional<bool> answerOf(const PropertyValue& value) {
    if (value.holds<bool>()) return value.get<bool>();
    if (value.holds<int64_t>()) return value.get<int64_t>() != 0;
    // Compared as a double, so 0.1 is true, while -0.0 equals 0.0 and is false.
    if (value.holds<double>()) return value.get<double>() != 0.0;
    if (value.holds<std::string>()) return !value.get<std::string>().empty();
    if (value.holds<List>()) return !value.get<List>().empty();
    return std::nullopt;
}

// The answer for one element. The variable is unbound again before the
// answer is used; when the predicate throws it stays bound in the copy
// the caller discards.
std::optional<bool> answerFor(ExpressionEvaluator& evaluator, const PropertyValue& element,
                              const std::string& variable, const std::unique_ptr<Expression>& predicate,
                              const EvaluationContext& context) {
    // Called for each element before the variable is bound, so a throw from here leaves this
    // element unbound.
    checkThreadGuard();
    context.setVariable(variable, element);
    // The evaluator was built over this same context, so the predicate runs with the element just
    // bound. Its value is reduced to an answer before the variable is cleared.
    const std::optional<bool> answer = answerOf(evaluator.evaluate(predicate.get()));
    context.clearVariable(variable);
    return answer;
}

// The common path of the four evaluate() methods. The outcome is a bool value or an exception,
// never null: a list expression that yields null or a single value throws.
PropertyValue quantify(const PredicateFunction& function, const std::string& variable,
                       const std::unique_ptr<Expression>& list, const std::unique_ptr<Expression>& predicate,
                       EvaluationContext& context) {
    ExpressionEvaluator evaluator(context);
    // Evaluated before the loop variable is bound, so the list expression cannot draw on the
    // elements. The local keeps the list alive while the fold reads its elements by reference.
    const PropertyValue values = evaluator.evaluate(list.get());
    if (!values.holds<List>()) {
        throw ExpressionEvaluationException(function.getName() + "() function requires a list as the second argument");
    }
    return PropertyValue(function.evaluatePredicate(values.get<List>(), variable, predicate, context));
}

}  // namespace

AllFunction::AllFunction() : PredicateFunction(signatureOf("all")) {}
AnyFunction::AnyFunction() : PredicateFunction(signatureOf("any")) {}
NoneFunction::NoneFunction() : PredicateFunction(signatureOf("none")) {}
SingleFunction::SingleFunction() : PredicateFunction(signatureOf("single")) {}
AllFunction::~AllFunction() = default;
AnyFunction::~AnyFunction() = default;
NoneFunction::~NoneFunction() = default;
SingleFunction::~SingleFunction() = default;

// Error texts take the name from getName(), while the signature gets its own literal in the
// constructor, so a rename has to change both.
std::string AllFunction::getName() const { return "all"; }
std::string AnyFunction::getName() const { return "any"; }
std::string NoneFunction::getName() const { return "none"; }
std::string SingleFunction::getName() const { return "single"; }

// Passing *this lets quantify() reach this class's evaluatePredicate() through the virtual call;
// the other three work the same way.
PropertyValue AllFunction::evaluate(const std::string& variable, const std::unique_ptr<Expression>& list,
                                    const std::unique_ptr<Expression>& predicate, EvaluationContext& context) const {
    return quantify(*this, variable, list, predicate, context);
}
PropertyValue AnyFunction::evaluate(const std::string& variable, const std::unique_ptr<Expression>& list,
                                    const std::unique_ptr<Expression>& predicate, EvaluationContext& context) const {
    return quantify(*this, variable, list, predicate, context);
}
PropertyValue NoneFunction::evaluate(const std::string& variable, const std::unique_ptr<Expression>& list,
                                     const std::unique_ptr<Expression>& predicate, EvaluationContext& context) const {
    return quantify(*this, variable, list, predicate, context);
}
PropertyValue SingleFunction::evaluate(const std::string& variable, const std::unique_ptr<Expression>& list,
                                       const std::unique_ptr<Expression>& predicate,
                                       EvaluationContext& context) const {
    return quantify(*this, variable, list, predicate, context);
}

// An element without an answer counts as false for all and is passed over
// by the other three.
bool AllFunction::evaluatePredicate(const std::vector<PropertyValue>& values, const std::string& variable,
                                    const std::unique_ptr<Expression>& predicate, EvaluationContext& context) const {
    ExpressionEvaluator evaluator(context);
    for (const PropertyValue& element : values) {
        // An empty optional is unequal to true, so both false and no answer end the loop. With the
        // answers true, none, true the result is false at the second element and the third is not
        // evaluated.
        if (answerFor(evaluator, element, variable, predicate, context) != true) return false;
    }
    return true;
}

bool AnyFunction::evaluatePredicate(const std::vector<PropertyValue>& values, const std::string& variable,
                                    const std::unique_ptr<Expression>& predicate, EvaluationContext& context) const {
    ExpressionEvaluator evaluator(context);
    for (const PropertyValue& element : values) {
        // The comparison with true matters: testing the optional itself would also accept one that
        // holds false.
        if (answerFor(evaluator, element, variable, predicate, context) == true) return true;
    }
    return false;
}

bool NoneFunction::evaluatePredicate(const std::vector<PropertyValue>& values, const std::string& variable,
                                     const std::unique_ptr<Expression>& predicate, EvaluationContext& context) const {
    ExpressionEvaluator evaluator(context);
    for (const PropertyValue& element : values) {
        // The same test as in any with the results swapped, so none is the exact opposite of any
        // for the same answers, an empty list included.
        if (answerFor(evaluator, element, variable, predicate, context) == true) return false;
    }
    return true;
}

bool SingleFunction::evaluatePredicate(const std::vector<PropertyValue>& values, const std::string& variable,
                                       const std::unique_ptr<Expression>& predicate,
                                       EvaluationContext& context) const {
    ExpressionEvaluator evaluator(context);
    bool found = false;
    for (const PropertyValue& element : values) {
        if (answerFor(evaluator, element, variable, predicate, context) == true) {
            // With the answers true, false, true, true the first sets found, the third returns
            // false here and the fourth is not evaluated.
            if (found) return false;
            found = true;
        }
    }
    return found;
}

// Ownership of each object passes on with its unique_ptr; nothing here keeps a pointer to it.
void registerPredicateFunctions(FunctionRegistry& registry) {
    registry.registerFunction(std::make_unique<AllFunction>());
    registry.registerFunction(std::make_unique<AnyFunction>());
    registry.registerFunction(std::make_unique<NoneFunction>());
    registry.registerFunction(std::make_unique<SingleFunction>());
}

}  // namespace graph::query::expressions
