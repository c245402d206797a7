#include "query/procedures/config_operators.hpp"

#include <stdexcept>
#include <utility>

#include "storage/state/system_state_manager.hpp"

namespace graph::query::execution::operators {

namespace {

constexpr const char* CONFIG_KEY = "sys.config";

enum class SettingKind { Integer, Boolean, Text };

// The engine's settings, in name order, and the kind their readers take.
// Nothing reads any other key, and a value of another kind would be stored
// and then silently read as the default.
const std::vector<std::pair<std::string, SettingKind>>& settingKinds() {
    static const std::vector<std::pair<std::string, SettingKind>> kinds = {
        {"log.level", SettingKind::Text},
        {"query.max_memory_mb", SettingKind::Integer},
        {"query.max_var_length_depth", SettingKind::Integer},
        {"query.slow_log.enabled", SettingKind::Boolean},
        {"query.slow_log.threshold_ms", SettingKind::Integer},
        {"query.timeout_ms", SettingKind::Integer},
        {"stats.enabled", SettingKind::Boolean},
        {"storage.compaction.enabled", SettingKind::Boolean},
        {"thread.pool.size", SettingKind::Integer},
    };
    return kinds;
}

// A misspelt key would be stored, answered "OK" and never read.
SettingKind settingKind(const std::string& key) {
    std::string known;
    for (const auto& [name, kind] : settingKinds()) {
        if (name == key) return kind;
        known += (known.empty() ? "" : ", ") + name;
    }
    throw std::runtime_error("Unknown setting '" + key + "'. The known settings are: " + known + ".");
}

void checkKind(const std::string& key, const PropertyValue& value) {
    switch (settingKind(key)) {
        case SettingKind::Integer:
            if (!value.holds<int64_t>()) {
                throw std::runtime_error("The setting '" + key + "' takes an integer value");
            }
            break;
        case SettingKind::Boolean:
            // Its reader also takes an integer, non-zero being true.
            if (!value.holds<bool>() && !value.holds<int64_t>()) {
                throw std::runtime_error("The setting '" + key + "' takes a boolean value");
            }
            break;
        case SettingKind::Text:
            if (!value.holds<std::string>()) throw std::runtime_error("The setting '" + key + "' takes a string value");
            break;
    }
}

}  // namespace

SetConfigOperator::SetConfigOperator(std::shared_ptr<storage::DataManager> dataManager_,
                                     std::unique_ptr<storage::state::SystemStateManager> stateManager_,
                                     std::string key_, PropertyValue value_)
    : dataManager(std::move(dataManager_)),
      stateManager(std::move(stateManager_)),
      key(std::move(key_)),
      value(std::move(value_)) {}

SetConfigOperator::~SetConfigOperator() = default;

RecordBatch SetConfigOperator::next() {
    if (done) return std::nullopt;
    settingKind(key);
    if (value.isNull()) {
        // Storing nothing and answering "OK" would tell the caller a lie.
        throw std::runtime_error("Cannot use null as a config value for '" + key + "'");
    }
    if (value.holds<PropertyValue::List>() || value.holds<PropertyValue::Map>() || value.holds<TemporalDate>() ||
        value.holds<TemporalDateTime>() || value.holds<TemporalDuration>()) {
        throw std::runtime_error("Cannot use LIST, MAP, or temporal types as a config value");
    }
    checkKind(key, value);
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
    done = true;
    std::vector<Record> rows;
    for (const auto& [field, stored] : stateManager->getAll(CONFIG_KEY)) {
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
