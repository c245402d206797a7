/*
 * Holds the out-of-line parts of the function classes. The two callback classes hand arguments and
 * context unchanged to their stored function pointer and return its result, while the quantifiers'
 * base refuses this calling convention by throwing.
 */
#include "query/functions/scalar_function.hpp"

#include <sstream>
#include <stdexcept>

namespace graph::query::expressions {

ScalarFunction::~ScalarFunction() = default;
LambdaScalarFunction::~LambdaScalarFunction() = default;
EntityIntrospectionFunction::~EntityIntrospectionFunction() = default;
LambdaEntityIntrospectionFunction::~LambdaEntityIntrospectionFunction() = default;
PredicateFunction::~PredicateFunction() = default;

PropertyValue LambdaScalarFunction::evaluate(const std::vector<PropertyValue>& args,
                                             const EvaluationContext& context) const {
    return callback_(args, context);
}

PropertyValue LambdaEntityIntrospectionFunction::evaluate(const std::vector<PropertyValue>& args,
                                                          const EvaluationContext& context) const {
    return callback_(args, context);
}

// Both parameters are ignored: a quantifier needs its predicate unevaluated, once per element,
// which a list of finished values cannot give.
PropertyValue PredicateFunction::evaluate(const std::vector<PropertyValue>&, const EvaluationContext&) const {
    std::ostringstream text;
    // getName() is virtual, so the text names the quantifier that was called.
    text << getName() << "() function has special Cypher syntax that requires "
         << "custom argument parsing. The syntax is:\n"
         << "  " << getName() << "(variable IN list WHERE condition)\n"
         << "This function cannot be called through the standard function interface. "
         << "Please use it in a WHERE clause with the proper syntax.";
    throw std::runtime_error(text.str());
}

}  // namespace graph::query::expressions
