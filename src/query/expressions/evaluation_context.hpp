#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/property_value.hpp"

namespace graph::storage {
class DataManager;
}
namespace graph::query::execution {
class Record;
}

namespace graph::query::expressions {

using ParameterMap = PropertyMap;

// What names mean while one expression is evaluated against one row: the
// row's bindings, the query parameters, and the loop variables that
// comprehensions, reduce and quantifiers bind. The record, data manager and
// parameters are borrowed and must outlive the context. A context belongs
// to one thread: loop variables change through const operations.
class EvaluationContext {
public:
    explicit EvaluationContext(const execution::Record& record);
    EvaluationContext(const execution::Record& record, storage::DataManager* dataManager);
    EvaluationContext(const execution::Record& record, const ParameterMap& parameters);
    EvaluationContext(const execution::Record& record, storage::DataManager* dataManager,
                      const ParameterMap& parameters);
    // The copy shares the record, data manager and parameters and holds its
    // own loop variables.
    EvaluationContext(const EvaluationContext&) = default;
    EvaluationContext& operator=(const EvaluationContext&) = delete;

    // Loop variables first; then a node or edge of the row (a reference to
    // it); then a value of the row. Empty when the name is unbound.
    std::optional<PropertyValue> resolveVariable(const std::string& name) const;
    // Exactly the key given (without "$"); empty when absent.
    std::optional<PropertyValue> resolveParameter(const std::string& name) const;
    // variable.key. A loop variable of that name is read first: its map
    // entry, or the property of the node or relationship it refers to.
    // Otherwise the row's node, edge, map value or reference. Empty when
    // nothing has the key.
    std::optional<PropertyValue> resolveProperty(const std::string& variable, const std::string& key) const;
    // The same lookup without a copy: the value where it is held, null when
    // nothing has the key. Valid until the row or the loop variables change.
    const PropertyValue* findProperty(const std::string& variable, const std::string& key) const;
    // The same for a row alone, as a context without loop variables reads it.
    static const PropertyValue* findRowProperty(const execution::Record& record, const std::string& variable,
                                                const std::string& key);

    void setVariable(const std::string& name, const PropertyValue& value) const;
    void clearVariable(const std::string& name) const;
    // The loop variable's value, or null when the name has no loop binding.
    const PropertyValue* findVariable(const std::string& name) const;

    const execution::Record& getRecord() const { return record_; }
    storage::DataManager* getDataManager() const { return dataManager_; }
    const ParameterMap* getParameters() const { return parameters_; }
    const ParameterMap& getLocalScope() const { return localScope_; }

    static bool isNull(const PropertyValue& value);
    static bool toBoolean(const PropertyValue& value);
    // NaN gives 0; doubles beyond the 64-bit range saturate.
    static int64_t toInteger(const PropertyValue& value);
    static double toDouble(const PropertyValue& value);
    static std::string toString(const PropertyValue& value);

private:
    const execution::Record& record_;
    storage::DataManager* dataManager_ = nullptr;
    const ParameterMap* parameters_ = nullptr;
    mutable ParameterMap localScope_;
};

// Binds a loop variable for its lifetime and puts back whatever the name
// meant before (an outer loop variable of the same name, or nothing) on
// every exit, exceptions included.
class ScopedVariable {
public:
    ScopedVariable(const EvaluationContext& context, std::string name);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

    void set(const PropertyValue& value) const { context_.setVariable(name_, value); }

private:
    const EvaluationContext& context_;
    std::string name_;
    std::optional<PropertyValue> saved_;
};

}  // namespace graph::query::expressions
