#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "query/functions/function_registry.hpp"

// Shared by the family files only.
namespace graph::query::expressions::builtin {

using Args = std::vector<PropertyValue>;

// True when fewer than n arguments came or one of the first n is null: the
// test that comes before any conversion in most built-ins.
inline bool missing(const Args& args, std::size_t n) {
    if (args.size() < n) return true;
    for (std::size_t i = 0; i < n; ++i) {
        if (args[i].isNull()) return true;
    }
    return false;
}

inline void add(FunctionRegistry& registry, const char* name, std::size_t minArgs, std::size_t maxArgs,
                ScalarFunctionCallback callback, bool variadic = false) {
    registry.registerFunction(
        std::make_unique<LambdaScalarFunction>(FunctionSignature{name, minArgs, maxArgs, variadic}, callback));
}

}  // namespace graph::query::expressions::builtin
