/*
 * Runs the operators that write and read the fields kept under one system state key. Both go
 * through a state manager they own and answer in a single batch: open() clears the done flag, and
 * once it is set next() ends the stream. The writer checks key, kind and setting before it touches
 * the store, so a refused value leaves the stored one as it was. The reader fetches all fields of
 * the key and filters them by name.
 */
#include "query/procedures/config_operators.hpp"

#include <stdexcept>
#include <utility>

#include "storage/graph/state/system_state_manager.hpp"
#include "storage/system_config_manager.hpp"

namespace graph::query::execution::operators {

namespace {

// Writer and reader must use the same key, or a stored setting would not show up in the listing.
constexpr const char* CONFIG_KEY = "sys.config";

}  // namespace

SetConfigOperator::SetConfigOperator(std::shared_ptr<storage::DataManager> dataManager_,
                                     std::unique_ptr<storage::state::SystemStateManager> stateManager_,
                                     std::string key_, PropertyValue value_)
    : dataManager(std::move(dataManager_)),
      stateManager(std::move(stateManager_)),
      key(std::move(key_)),
      value(std::move(value_)) {}

// Defined here because the header only forward-declares SystemStateManager, and unique_ptr needs
// the complete type to delete it.
SetConfigOperator::~SetConfigOperator() = default;

RecordBatch SetConfigOperator::next() {
    if (done) return std::nullopt;
    config::SystemConfigManager::checkKey(key);
    if (value.isNull()) {
        // Storing nothing and answering "OK" would tell the caller a lie.
        throw std::runtime_error("Cannot use null as a config value for '" + key + "'");
    }
    if (value.holds<PropertyValue::List>() || value.holds<PropertyValue::Map>() || value.holds<TemporalDate>() ||
        value.holds<TemporalDateTime>() || value.holds<TemporalDuration>()) {
        throw std::runtime_error("Cannot use LIST, MAP, or temporal types as a config value");
    }
    config::SystemConfigManager::checkSetting(key, value);
    // The typed set keeps the caller's kind: true goes in as bool, 5 as int64_t and 5.0 as double.
    if (value.holds<bool>()) {
        stateManager->set<bool>(CONFIG_KEY, key, value.get<bool>(), false);
    } else if (value.holds<int64_t>()) {
        stateManager->set<int64_t>(CONFIG_KEY, key, value.get<int64_t>(), false);
    } else if (value.holds<double>()) {
        stateManager->set<double>(CONFIG_KEY, key, value.get<double>(), false);
    } else {
        stateManager->set<std::string>(CONFIG_KEY, key, value.get<std::string>(), false);
    }
    Record row;
    row.setValue("key", PropertyValue(key));
    row.setValue("value", value);
    row.setValue("status", PropertyValue("OK"));
    // Set last, so a call that threw leaves the operator ready to run again.
    done = true;
    return std::vector<Record>{std::move(row)};
}

ListConfigOperator::ListConfigOperator(std::shared_ptr<storage::DataManager> dataManager_,
                                       std::unique_ptr<storage::state::SystemStateManager> stateManager_,
                                       std::string keyFilter_)
    : dataManager(std::move(dataManager_)), stateManager(std::move(stateManager_)), keyFilter(std::move(keyFilter_)) {}

ListConfigOperator::~ListConfigOperator() = default;

RecordBatch ListConfigOperator::next() {
    if (done) return std::nullopt;
    // Set before the read, so an empty result is not fetched again until open().
    done = true;
    std::vector<Record> rows;
    for (const auto& [field, stored] : stateManager->getAll(CONFIG_KEY)) {
        // The match is exact and case-sensitive; an empty filter lets every field through.
        if (!keyFilter.empty() && keyFilter != field) continue;
        Record row;
        row.setValue("key", PropertyValue(field));
        row.setValue("value", stored);
        rows.push_back(std::move(row));
    }
    if (rows.empty()) return std::nullopt;
    return rows;
}

}  // namespace graph::query::execution::operators
