/*
 * Tests the registry that maps function names to ScalarFunction objects: the table of built-ins
 * with their argument counts, lookup by name, the classes behind certain names, replacement of an
 * entry, and the first access from two threads. The shared registry from getInstance is only read.
 * Replacement is tried on a local FunctionRegistry, which starts with the same 63 built-ins, so
 * the other tests are not affected.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <thread>

#include "query/functions/function_registry.hpp"
#include "query/functions/predicate_functions.hpp"

namespace graph::query::expressions {
namespace {

struct Registration {
    const char* name;
    std::size_t minArgs;
    std::size_t maxArgs;
};

// Used as maxArgs it means no upper limit, and the arity test expects the variadic flag for
// exactly these rows.
constexpr std::size_t kAny = SIZE_MAX;

// Every built-in in registration order; only those up to kAny are variadic.
const std::vector<Registration> kBuiltins = {
    {"toString", 1, 1}, {"upper", 1, 1}, {"lower", 1, 1}, {"substring", 2, 3}, {"trim", 1, 1}, {"length", 1, 1},
    {"startsWith", 2, 2}, {"endsWith", 2, 2}, {"contains", 2, 2}, {"replace", 3, 3}, {"left", 2, 2},
    {"right", 2, 2}, {"lTrim", 1, 1}, {"rTrim", 1, 1}, {"split", 2, 2}, {"reverse", 1, 1}, {"toUpper", 1, 1},
    {"toLower", 1, 1},
    {"abs", 1, 1}, {"ceil", 1, 1}, {"floor", 1, 1}, {"round", 1, 1}, {"sqrt", 1, 1}, {"sign", 1, 1},
    {"log", 1, 1}, {"log10", 1, 1}, {"exp", 1, 1}, {"pow", 2, 2}, {"sin", 1, 1}, {"cos", 1, 1}, {"tan", 1, 1},
    {"asin", 1, 1}, {"acos", 1, 1}, {"atan", 1, 1}, {"atan2", 2, 2}, {"rand", 0, 0}, {"pi", 0, 0}, {"e", 0, 0},
    {"head", 1, 1}, {"tail", 1, 1}, {"last", 1, 1}, {"range", 2, 3}, {"coalesce", 1, kAny}, {"size", 1, 1},
    {"nodes", 1, 1}, {"relationships", 1, 1},
    {"toInteger", 1, 1}, {"toFloat", 1, 1}, {"toBoolean", 1, 1},
    {"date", 0, 1}, {"datetime", 0, 1}, {"duration", 1, 1},
    {"timestamp", 0, 0}, {"randomUUID", 0, 0},
    {"all", 1, kAny}, {"any", 1, kAny}, {"none", 1, kAny}, {"single", 1, kAny},
    {"id", 1, 1}, {"labels", 1, 1}, {"type", 1, 1}, {"keys", 1, 1}, {"properties", 1, 1},
};

std::string lower(std::string s) {
    // The cast to unsigned char is needed because std::tolower has undefined behaviour for
    // negative values other than EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(FunctionRegistry, HoldsTheBuiltinsWithTheirArities) {
    const FunctionRegistry& registry = FunctionRegistry::getInstance();
    ASSERT_EQ(kBuiltins.size(), 63u);
    std::set<std::string> keys;
    for (const auto& b : kBuiltins) {
        // Adds the function name to any failure message within this pass of the loop.
        SCOPED_TRACE(b.name);
        const ScalarFunction* function = registry.lookupScalarFunction(b.name);
        // Stops the test on a missing function, since the next line dereferences the pointer.
        ASSERT_NE(function, nullptr);
        const FunctionSignature& s = function->getSignature();
        // The signature keeps the registered spelling, such as toString, while the key is in lower
        // case.
        EXPECT_EQ(s.name, b.name);
        EXPECT_EQ(s.minArgs, b.minArgs);
        EXPECT_EQ(s.maxArgs, b.maxArgs);
        EXPECT_EQ(s.variadic, b.maxArgs == kAny);
        keys.insert(lower(b.name));
    }
    const std::vector<std::string> names = registry.getRegisteredFunctionNames();
    // The count is checked apart from the set comparison below, because a set would hide a name
    // listed twice.
    EXPECT_EQ(names.size(), 63u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), keys);
    // The names upper and toUpper are separate entries, so replacing one leaves the other as it
    // was.
    EXPECT_TRUE(keys.count("upper") && keys.count("toupper") && keys.count("randomuuid"));
}

TEST(FunctionRegistry, KeysIgnoreLetterCaseOnly) {
    const FunctionRegistry& registry = FunctionRegistry::getInstance();
    const ScalarFunction* coalesce = registry.lookupScalarFunction("coalesce");
    ASSERT_NE(coalesce, nullptr);
    // Comparing addresses shows that every spelling leads to the same object and that a lookup
    // makes no copy.
    EXPECT_EQ(registry.lookupScalarFunction("COALESCE"), coalesce);
    EXPECT_EQ(registry.lookupScalarFunction("Coalesce"), coalesce);
    // A name is neither trimmed nor stripped of a prefix before the lookup, and an unknown one
    // gives null.
    EXPECT_EQ(registry.lookupScalarFunction(" coalesce"), nullptr);
    EXPECT_EQ(registry.lookupScalarFunction("db.coalesce"), nullptr);
    EXPECT_FALSE(registry.hasFunction(""));
    EXPECT_TRUE(registry.hasFunction("RANDOMuuid"));
}

TEST(FunctionRegistry, DynamicTypeTellsTheCallingConvention) {
    const FunctionRegistry& registry = FunctionRegistry::getInstance();
    for (const char* name : {"all", "any", "none", "single"}) {
        // A dynamic_cast of null is null, so an unregistered name fails here in the same way as
        // one of the wrong class.
        const auto* quantifier = dynamic_cast<const PredicateFunction*>(registry.lookupScalarFunction(name));
        ASSERT_NE(quantifier, nullptr) << name;
        EXPECT_EQ(quantifier->getName(), name);
    }
    for (const char* name : {"id", "labels", "type", "keys", "properties"}) {
        EXPECT_NE(dynamic_cast<const EntityIntrospectionFunction*>(registry.lookupScalarFunction(name)), nullptr)
            << name;
    }
    EXPECT_NE(dynamic_cast<const LambdaScalarFunction*>(registry.lookupScalarFunction("head")), nullptr);
    EXPECT_EQ(dynamic_cast<const EntityIntrospectionFunction*>(registry.lookupScalarFunction("head")), nullptr);
}

// Increments a counter when destroyed, which lets the test see when the registry lets go of a
// replaced function.
class CountedFunction : public LambdaScalarFunction {
public:
    CountedFunction(const char* name, std::atomic<int>& destroyed)
        : LambdaScalarFunction({name, 0, 0, false},
                               [](const std::vector<PropertyValue>&, const EvaluationContext&) {
                                   return PropertyValue(42);
                               }),
          destroyed_(destroyed) {}
    ~CountedFunction() override { ++destroyed_; }

private:
    std::atomic<int>& destroyed_;
};

TEST(FunctionRegistry, ALaterRegistrationReplacesTheKey) {
    FunctionRegistry registry;
    std::atomic<int> destroyed{0};
    registry.registerFunction(std::make_unique<CountedFunction>("ABS", destroyed));
    // The name ABS is reduced to the existing key abs, so the entry is replaced and the count
    // stays at 63.
    EXPECT_EQ(registry.getRegisteredFunctionNames().size(), 63u);
    EXPECT_EQ(registry.lookupScalarFunction("abs")->getSignature().name, "ABS");

    registry.registerFunction(std::make_unique<CountedFunction>("Abs", destroyed));
    // Replacing the first counted function destroys it at once, while the second is still
    // registered, hence exactly 1.
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(registry.lookupScalarFunction("abs")->getSignature().name, "Abs");
    EXPECT_EQ(registry.getRegisteredFunctionNames().size(), 63u);
    EXPECT_THROW(registry.registerFunction(nullptr), std::logic_error);
    // The process-wide registry is a different one and keeps its abs.
    EXPECT_EQ(FunctionRegistry::getInstance().lookupScalarFunction("abs")->getSignature().name, "abs");
}

// Two threads ask for the registry at once; exits with 0 when both got
// the same fully built one.
[[noreturn]] void askFromTwoThreads() {
    std::atomic<bool> go{false};
    const FunctionRegistry* seen[2] = {nullptr, nullptr};
    const auto ask = [&](int slot) {
        // Both threads spin until the flag is set, so that their first calls fall as close
        // together as possible.
        while (!go) {
        }
        // Each thread writes its own slot and the slots are read after both joins, so the array
        // needs no lock.
        seen[slot] = &FunctionRegistry::getInstance();
    };
    std::thread a(ask, 0);
    std::thread b(ask, 1);
    go = true;
    a.join();
    b.join();
    // The result leaves the child process as its exit code, the one thing the parent test looks
    // at.
    std::exit(seen[0] == seen[1] && seen[0]->getRegisteredFunctionNames().size() == 63 ? 0 : 1);
}

// In a fresh process, so that the two threads really are the first to ask.
TEST(FunctionRegistryDeathTest, FirstCallersOnTwoThreadsGetOneRegistry) {
    // This style starts the test program anew for the child instead of merely forking. A forked
    // child would inherit a registry that earlier tests had already built.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(askFromTwoThreads(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace graph::query::expressions
