/*
 * Reads named settings out of one system-state record and pushes two of them, the log level and
 * the compaction switch, into running components. The getters ask the state store on each call, so
 * a changed value is seen at the next read without a reload. The pushed pair follows a change only
 * when loadAndApplyAll runs, which onStateUpdated does once the record under CONFIG_KEY changes.
 * Defaults are supplied at the point of each read, and nothing here writes the record.
 */
#include "database/system_config_manager.hpp"

#include <cctype>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/state.hpp"
#include "util/logger.hpp"
#include "storage/file_storage.hpp"
#include "storage/state/system_state_manager.hpp"

namespace graph::config {

namespace {

// These strings are the field names inside the stored record: after renaming one, a value saved
// under the old name is no longer found and its getter returns the default.
constexpr const char* kThreadPoolSize = "thread.pool.size";
constexpr const char* kSlowLogEnabled = "query.slow_log.enabled";
constexpr const char* kSlowLogThresholdMs = "query.slow_log.threshold_ms";
constexpr const char* kStatsEnabled = "stats.enabled";
constexpr const char* kQueryTimeoutMs = "query.timeout_ms";
constexpr const char* kQueryMaxMemoryMb = "query.max_memory_mb";
constexpr const char* kQueryMaxVarLengthDepth = "query.max_var_length_depth";
constexpr const char* kLogLevel = "log.level";
constexpr const char* kCompactionEnabled = "storage.compaction.enabled";

}  // namespace

SystemConfigManager::SystemConfigManager(std::shared_ptr<storage::state::SystemStateManager> stateStore,
                                         const std::shared_ptr<storage::FileStorage>& storage)
    : storage_(storage), stateStore_(std::move(stateStore)) {
    // Every getter goes through the store; fail here rather than at the first read.
    if (!stateStore_) throw std::invalid_argument("SystemConfigManager needs a system-state store.");
}

SystemConfigManager::~SystemConfigManager() = default;

uint64_t SystemConfigManager::getThreadPoolSize() const {
    const int64_t size = stateStore_->get<int64_t>(CONFIG_KEY, kThreadPoolSize, 1);
    // The sign is tested before the cast, since -1 cast to uint64_t would ask for
    // 18446744073709551615 threads.
    return size < 0 ? 1 : static_cast<uint64_t>(size);
}

bool SystemConfigManager::isSlowLogEnabled() const {
    return stateStore_->get<bool>(CONFIG_KEY, kSlowLogEnabled, false);
}

int64_t SystemConfigManager::getSlowLogThresholdMs() const {
    return stateStore_->get<int64_t>(CONFIG_KEY, kSlowLogThresholdMs, 1000);
}

bool SystemConfigManager::isStatsEnabled() const {
    return stateStore_->get<bool>(CONFIG_KEY, kStatsEnabled, true);
}

int64_t SystemConfigManager::getQueryTimeoutMs() const {
    return stateStore_->get<int64_t>(CONFIG_KEY, kQueryTimeoutMs, 30000);
}

int64_t SystemConfigManager::getQueryMaxMemoryMb() const {
    return stateStore_->get<int64_t>(CONFIG_KEY, kQueryMaxMemoryMb, 0);
}

int64_t SystemConfigManager::getQueryMaxVarLengthDepth() const {
    return stateStore_->get<int64_t>(CONFIG_KEY, kQueryMaxVarLengthDepth, 0);
}

SystemConfigManager::QueryLimits SystemConfigManager::getQueryLimits() const {
    const PropertyMap map = stateStore_->getAll(CONFIG_KEY);
    // Works on the raw map, so it has to check the kind itself: a string "500" under
    // "query.timeout_ms" gives 30000, just as a missing field does.
    auto integer = [&map](const char* field, int64_t fallback) {
        const auto it = map.find(field);
        return it != map.end() && it->second.holds<int64_t>() ? it->second.get<int64_t>() : fallback;
    };
    // The fallbacks repeat those of the three single getters and must change together with them;
    // the order is that of the members of QueryLimits.
    return {integer(kQueryTimeoutMs, 30000), integer(kQueryMaxMemoryMb, 0), integer(kQueryMaxVarLengthDepth, 0)};
}

void SystemConfigManager::applyLogLevel() const {
    std::string level = stateStore_->get<std::string>(CONFIG_KEY, kLogLevel, "INFO");
    // std::toupper is undefined for negative values other than EOF, which a plain char can hold,
    // hence the cast to unsigned char.
    for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (level == "DEBUG") {
        log::Log::debugEnabled_ = true;
        log::Log::debug("Configuration loaded: Log level set to DEBUG");
    } else {
        log::Log::debugEnabled_ = false;
    }
}

void SystemConfigManager::applyCompaction() const {
    const std::shared_ptr<storage::FileStorage> storage = storage_.lock();
    if (!storage) return;
    const bool enabled = stateStore_->get<bool>(CONFIG_KEY, kCompactionEnabled, false);
    // Without this return, a change to any other setting would set the switch again and log a line
    // about it.
    if (storage->isCompactionEnabled() == enabled) return;
    storage->setCompactionEnabled(enabled);
    log::Log::info("Configuration applied: Storage Compaction is now {}", enabled ? "ENABLED" : "DISABLED");
}

void SystemConfigManager::loadAndApplyAll() const {
    applyLogLevel();
    applyCompaction();
}

void SystemConfigManager::onStateUpdated(const State& /*before*/, const State& after) {
    if (after.getKey() != CONFIG_KEY) return;
    log::Log::info("System configuration change detected. Reloading...");
    loadAndApplyAll();
}

}  // namespace graph::config
