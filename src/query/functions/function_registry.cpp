/*
 * Fills a table of functions when constructed and answers lookups by name from it. Registration
 * and lookup both pass the name through keyOf, so they agree on the key whatever the letter case.
 * Each registration also raises the generation, by which a holder of a looked-up pointer can tell
 * that the table has changed.
 */
#include "query/functions/function_registry.hpp"

#include <cctype>
#include <stdexcept>

namespace graph::query::expressions {

namespace {

std::string keyOf(const std::string& name) {
    std::string key = name;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a non-ASCII byte can be in a plain char.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

}  // namespace

FunctionRegistry& FunctionRegistry::getInstance() {
    // Construction is serialised by the language; a throwing constructor
    // leaves no registry and the next call tries again.
    static FunctionRegistry instance;
    return instance;
}

FunctionRegistry::FunctionRegistry() { initializeBuiltinFunctions(); }

FunctionRegistry::~FunctionRegistry() = default;

// Where two registrations share a key the later one wins, so the order of these calls matters.
void FunctionRegistry::initializeBuiltinFunctions() {
    registerStringFunctions(*this);
    registerMathFunctions(*this);
    registerListFunctions(*this);
    registerTypeConversionFunctions(*this);
    registerTemporalFunctions(*this);
    registerUtilityFunctions(*this);
    registerPredicateFunctions(*this);
    registerFunction(makeIdFunction());
    registerFunction(makeLabelsFunction());
    registerFunction(makeTypeFunction());
    registerFunction(makeKeysFunction());
    registerFunction(makePropertiesFunction());
}

void FunctionRegistry::registerFunction(std::unique_ptr<ScalarFunction> function) {
    if (!function) throw std::logic_error("FunctionRegistry::registerFunction needs a function.");
    // The key is taken before the function is moved into the map, after which the pointer is null.
    std::string key = keyOf(function->getSignature().name);
    functions_.insert_or_assign(std::move(key), std::move(function));
    ++generation_;
}

const ScalarFunction* FunctionRegistry::lookupScalarFunction(const std::string& name) const {
    const auto it = functions_.find(keyOf(name));
    return it == functions_.end() ? nullptr : it->second.get();
}

bool FunctionRegistry::hasFunction(const std::string& name) const { return lookupScalarFunction(name) != nullptr; }

std::vector<std::string> FunctionRegistry::getRegisteredFunctionNames() const {
    std::vector<std::string> names;
    names.reserve(functions_.size());
    for (const auto& entry : functions_) names.push_back(entry.first);
    return names;
}

}  // namespace graph::query::expressions
