#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/property_value.hpp"
#include "query/execution/physical_operator.hpp"

namespace graph::storage {
class DataManager;
}
namespace graph::storage::state {
class SystemStateManager;
}

namespace graph::query::execution::operators {

// dbms.setConfig: stores one field of "sys.config" with the kind the caller
// gave it and answers one row (key, value, "OK"). Refused: a key that is not
// one of the engine's settings (the error lists them), null, lists, maps,
// temporal values, and any value that the setting's reader would ignore.
// Works once, at the first next().
class SetConfigOperator : public PhysicalOperator {
public:
    SetConfigOperator(std::shared_ptr<storage::DataManager> dataManager,
                      std::unique_ptr<storage::state::SystemStateManager> stateManager, std::string key,
                      PropertyValue value);
    ~SetConfigOperator() override;

    void open() override { done = false; }
    RecordBatch next() override;
    void close() override {}
    std::vector<std::string> getOutputVariables() const override { return {"key", "value", "status"}; }
    std::string toString() const override { return "SetConfig(" + key + ")"; }

private:
    std::shared_ptr<storage::DataManager> dataManager;
    std::unique_ptr<storage::state::SystemStateManager> stateManager;
    std::string key;
    PropertyValue value;
    bool done = false;
};

// dbms.listConfig (empty filter) and dbms.getConfig (one exact key): one row
// (key, value) per stored field of "sys.config", in the store's order; no
// row at all when nothing matches.
class ListConfigOperator : public PhysicalOperator {
public:
    ListConfigOperator(std::shared_ptr<storage::DataManager> dataManager,
                       std::unique_ptr<storage::state::SystemStateManager> stateManager, std::string keyFilter);
    ~ListConfigOperator() override;

    void open() override { done = false; }
    RecordBatch next() override;
    void close() override {}
    std::vector<std::string> getOutputVariables() const override { return {"key", "value"}; }
    std::string toString() const override { return "ListConfig()"; }

private:
    std::shared_ptr<storage::DataManager> dataManager;
    std::unique_ptr<storage::state::SystemStateManager> stateManager;
    std::string keyFilter;
    bool done = false;
};

}  // namespace graph::query::execution::operators
