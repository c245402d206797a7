// toInteger, toFloat and toBoolean: null for null, otherwise the context's
// conversions with their errors.
#include "query/expressions/evaluation_context.hpp"
#include "query/functions/builtin_support.hpp"

namespace graph::query::expressions {

namespace {

using builtin::add;
using builtin::Args;
using builtin::missing;
using Context = EvaluationContext;

PropertyValue toIntegerFn(const Args& args, const Context&) {
    // This also guards args[0]: missing is true for an empty argument list as well as for a null,
    // so the conversion sees a present, non-null value.
    if (missing(args, 1)) return PropertyValue();
    return PropertyValue(Context::toInteger(args[0]));
}

PropertyValue toFloatFn(const Args& args, const Context&) {
    if (missing(args, 1)) return PropertyValue();
    // The result is held as a double; an error thrown by the conversion passes through to the
    // caller.
    return PropertyValue(Context::toDouble(args[0]));
}

PropertyValue toBooleanFn(const Args& args, const Context&) {
    if (missing(args, 1)) return PropertyValue();
    return PropertyValue(Context::toBoolean(args[0]));
}

}  // namespace

void registerTypeConversionFunctions(FunctionRegistry& registry) {
    // The mixed case is kept in the signature, while the registry files the function under
    // "tointeger".
    add(registry, "toInteger", 1, 1, toIntegerFn);
    add(registry, "toFloat", 1, 1, toFloatFn);
    add(registry, "toBoolean", 1, 1, toBooleanFn);
}

}  // namespace graph::query::expressions
