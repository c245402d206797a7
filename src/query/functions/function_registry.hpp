#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "query/functions/scalar_function.hpp"

namespace graph::query::expressions {

// The process-wide table of built-in functions, keyed by the name with every
// byte passed through tolower ("COALESCE" finds coalesce, " coalesce"
// nothing). Built once by the first getInstance and only read afterwards,
// so lookups take no lock. registerFunction must not run while another
// thread looks names up: replacing a key destroys the function it held.
class FunctionRegistry {
public:
    static FunctionRegistry& getInstance();

    // A registry holding the 63 built-ins.
    FunctionRegistry();
    ~FunctionRegistry();
    FunctionRegistry(const FunctionRegistry&) = delete;
    FunctionRegistry& operator=(const FunctionRegistry&) = delete;

    // Stores the function under its key; a function already there is
    // replaced and destroyed. Throws std::logic_error for a null function.
    void registerFunction(std::unique_ptr<ScalarFunction> function);

    // Valid until the key is registered again or the registry goes.
    const ScalarFunction* lookupScalarFunction(const std::string& name) const;
    bool hasFunction(const std::string& name) const;
    // Changes whenever registerFunction runs: a function looked up under an
    // earlier generation may be gone.
    uint64_t getGeneration() const { return generation_; }
    // Every key once, lower case, in no particular order.
    std::vector<std::string> getRegisteredFunctionNames() const;

private:
    void initializeBuiltinFunctions();

    std::unordered_map<std::string, std::unique_ptr<ScalarFunction>> functions_;
    uint64_t generation_ = 0;
};

// The families, registered in this order by the registry's constructor.
void registerStringFunctions(FunctionRegistry& registry);
void registerMathFunctions(FunctionRegistry& registry);
// range refuses to build more than this many elements.
inline constexpr long long MAX_RANGE_ELEMENTS = 10'000'000;
void registerListFunctions(FunctionRegistry& registry);
void registerTypeConversionFunctions(FunctionRegistry& registry);
void registerTemporalFunctions(FunctionRegistry& registry);
void registerUtilityFunctions(FunctionRegistry& registry);
void registerPredicateFunctions(FunctionRegistry& registry);

std::unique_ptr<ScalarFunction> makeIdFunction();
std::unique_ptr<ScalarFunction> makeLabelsFunction();
std::unique_ptr<ScalarFunction> makeTypeFunction();
std::unique_ptr<ScalarFunction> makeKeysFunction();
std::unique_ptr<ScalarFunction> makePropertiesFunction();

}  // namespace graph::query::expressions
