/*
 * Checks settings before they are stored and serves the stored ones from atomic fields. A table of
 * rules drives the checks, while reload() copies the property map kept under CONFIG_KEY into the
 * fields, which the getters then read without touching the store. Changes arrive on two paths: a
 * state event for that key runs loadAndApplyAll(), and a rollback runs reloadAfterRollback(). Both
 * must reload first, because the apply functions push out whatever the fields hold. The
 * constructor reloads but applies nothing.
 */
#include "storage/system_config_manager.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/property_value.hpp"
#include "core/state.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/state/system_state_manager.hpp"
#include "util/logger.hpp"

namespace graph::config {

namespace {

// These names are the keys of the stored map as well as the names checked in the rule table. After
// a rename, a value stored under the old name is no longer found and the setting reads as its
// default.
constexpr const char* kThreadPoolSize = "thread.pool.size";
constexpr const char* kSlowLogEnabled = "query.slow_log.enabled";
constexpr const char* kSlowLogThresholdMs = "query.slow_log.threshold_ms";
constexpr const char* kStatsEnabled = "stats.enabled";
constexpr const char* kQueryTimeoutMs = "query.timeout_ms";
constexpr const char* kQueryMaxMemoryMb = "query.max_memory_mb";
constexpr const char* kQueryMaxVarLengthDepth = "query.max_var_length_depth";
constexpr const char* kLogLevel = "log.level";
constexpr const char* kCompactionEnabled = "storage.compaction.enabled";
constexpr const char* kPrecheckThreads = "storage.precheck.threads";

enum class SettingKind { Integer, Boolean, LogLevel };

// One row of the table below. The bounds are inclusive, and the text in accepts completes the
// message "takes ..., not ..." in checkSetting, so it has to be changed by hand together with the
// bounds.
struct SettingRule {
    const char* key;
    SettingKind kind;
    int64_t minimum;  // integers only
    int64_t maximum;
    const char* accepts;
};

// The ends of the int64_t range stand for "no bound on this side", so accepted() needs only one
// range test for every integer setting.
constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();
// A pool the system cannot start fails every statement of the next open,
// the one that would set a smaller size included.
constexpr int64_t kMaxThreadPoolSize = 1024;
// Checksums go at memory speed: more threads than this only compete with
// the statements.
constexpr int64_t kMaxPrecheckThreads = 64;

// Every setting, in name order, with what its reader uses as given. A value
// outside it would be stored, answered "OK" and then read as something else
// (a default, 1 for the pool, no limit for a negative memory limit).
constexpr SettingRule kSettings[] = {
    {kLogLevel, SettingKind::LogLevel, 0, 0, "'INFO' or 'DEBUG', in any letter case"},
    {kQueryMaxMemoryMb, SettingKind::Integer, 0, kHighest, "an integer of 0 or more (0: no limit)"},
    {kQueryMaxVarLengthDepth, SettingKind::Integer, 0, kHighest, "an integer of 0 or more (0: no limit)"},
    {kSlowLogEnabled, SettingKind::Boolean, 0, 0, "true or false (or an integer, 0 for false)"},
    {kSlowLogThresholdMs, SettingKind::Integer, 0, kHighest, "an integer of 0 or more"},
    // 0 or less is documented as no limit, so a negative timeout is used as such.
    {kQueryTimeoutMs, SettingKind::Integer, kLowest, kHighest, "an integer (0 or less: no limit)"},
    {kStatsEnabled, SettingKind::Boolean, 0, 0, "true or false (or an integer, 0 for false)"},
    {kCompactionEnabled, SettingKind::Boolean, 0, 0, "true or false (or an integer, 0 for false)"},
    {kPrecheckThreads, SettingKind::Integer, 0, kMaxPrecheckThreads, "an integer from 0 to 64 (0: none)"},
    {kThreadPoolSize, SettingKind::Integer, 0, kMaxThreadPoolSize,
     "an integer from 0 to 1024 (0: one thread per hardware thread)"},
};

// Matches the key exactly, letter case included. The list of names grows during the scan and is
// used only when no row matches. The returned reference stays valid because the table has static
// storage.
const SettingRule& ruleOf(const std::string& key) {
    std::string known;
    for (const SettingRule& rule : kSettings) {
        if (key == rule.key) return rule;
        known += (known.empty() ? "" : ", ") + std::string(rule.key);
    }
    // A misspelt key would be stored, answered "OK" and never read.
    throw std::runtime_error("Unknown setting '" + key + "'. The known settings are: " + known + ".");
}

std::string upperCased(std::string text) {
    // toupper is undefined for negative values other than EOF, which a plain char above 127 can
    // be, hence the cast to unsigned char first.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Kinds are matched strictly, without conversion: for thread.pool.size the integer 1024 passes,
// while 1025 and the double 2.0 are refused. Each holds() test comes before the get() of that
// type.
bool accepted(const SettingRule& rule, const PropertyValue& value) {
    switch (rule.kind) {
        case SettingKind::Integer:
            return value.holds<int64_t>() && value.get<int64_t>() >= rule.minimum &&
                   value.get<int64_t>() <= rule.maximum;
        case SettingKind::Boolean:
            // Its reader also takes an integer, non-zero being true.
            return value.holds<bool>() || value.holds<int64_t>();
        case SettingKind::LogLevel: {
            if (!value.holds<std::string>()) return false;
            const std::string level = upperCased(value.get<std::string>());
            return level == "INFO" || level == "DEBUG";
        }
    }
    return false;
}

// Strings quoted and floats with a point, so that the kind shows: 2.0 for
// an integer setting must not read as 2.
std::string shown(const PropertyValue& value) {
    if (value.holds<std::string>()) return "'" + value.get<std::string>() + "'";
    std::string text = value.toString();
    // A double printed with digits and a minus sign alone gets the suffix, so "2" becomes "2.0";
    // "2.5" or "1e+20" contains another character and stays as it is.
    if (value.holds<double>() && text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

// The two readings of a stored field that the settings use; anything else
// reads as the fallback.
int64_t integerOf(const PropertyMap& map, const char* field, int64_t fallback) {
    // Only the type is tested here, not the range, so a stored integer outside its rule comes
    // through unchanged and the getters have to cope with it.
    const auto it = map.find(field);
    return it != map.end() && it->second.holds<int64_t>() ? it->second.get<int64_t>() : fallback;
}

bool booleanOf(const PropertyMap& map, const char* field, bool fallback) {
    const auto it = map.find(field);
    if (it == map.end()) return fallback;
    if (it->second.holds<bool>()) return it->second.get<bool>();
    if (it->second.holds<int64_t>()) return it->second.get<int64_t>() != 0;
    return fallback;
}

}  // namespace

// A rolled-back write leaves the store as it was before, without any state
// event: the manager reads it again.
class SystemConfigManager::RollbackListener : public storage::IStorageEventListener {
public:
    explicit RollbackListener(SystemConfigManager& manager) : manager_(manager) {}
    void onStorageFlush() override {}
    void onTransactionRollback() override { manager_.reloadAfterRollback(); }

private:
    SystemConfigManager& manager_;  // owns this listener
};

SystemConfigManager::SystemConfigManager(std::shared_ptr<storage::state::SystemStateManager> stateStore,
                                         const std::shared_ptr<storage::FileStorage>& storage)
    : storage_(storage), stateStore_(std::move(stateStore)) {
    // Tests the member, since the parameter has already been moved from. A null storage, by
    // contrast, is accepted: no listener is registered and the storage settings are simply not
    // applied.
    if (!stateStore_) throw std::invalid_argument("SystemConfigManager needs a system-state store.");
    reload();
    if (storage) {
        rollbackListener_ = std::make_shared<RollbackListener>(*this);
        storage->registerEventListener(rollbackListener_);
    }
}

SystemConfigManager::~SystemConfigManager() = default;

// Called for the exception alone; the rule found is dropped.
void SystemConfigManager::checkKey(const std::string& key) { ruleOf(key); }

void SystemConfigManager::checkSetting(const std::string& key, const PropertyValue& value) {
    const SettingRule& rule = ruleOf(key);
    if (accepted(rule, value)) return;
    throw std::runtime_error("The setting '" + key + "' takes " + rule.accepts + ", not " + shown(value) + ".");
}

// A key that is absent goes back to its default instead of keeping the field's last value. The
// fields are stored one after another, so a concurrent reader may see some new values beside old
// ones.
void SystemConfigManager::reload() {
    const PropertyMap map = stateStore_->getAll(CONFIG_KEY);
    threadPoolSize_.store(integerOf(map, kThreadPoolSize, 1));
    slowLogEnabled_.store(booleanOf(map, kSlowLogEnabled, false));
    slowLogThresholdMs_.store(integerOf(map, kSlowLogThresholdMs, 1000));
    statsEnabled_.store(booleanOf(map, kStatsEnabled, true));
    timeoutMs_.store(integerOf(map, kQueryTimeoutMs, 30000));
    maxMemoryMb_.store(integerOf(map, kQueryMaxMemoryMb, 0));
    maxVarLengthDepth_.store(integerOf(map, kQueryMaxVarLengthDepth, 0));
    const auto level = map.find(kLogLevel);
    debugLevel_.store(level != map.end() && level->second.holds<std::string>() &&
                      upperCased(level->second.get<std::string>()) == "DEBUG");
    compactionEnabled_.store(booleanOf(map, kCompactionEnabled, false));
    precheckThreads_.store(integerOf(map, kPrecheckThreads, static_cast<int64_t>(storage::DEFAULT_PRECHECK_THREADS)));
}

void SystemConfigManager::reloadAfterRollback() {
    // Has to be read before reload() overwrites it.
    const bool debug = debugLevel_.load();
    reload();
    // Re-applied only when changed, so that a rollback writes no line of its own.
    if (debugLevel_.load() != debug) applyLogLevel();
    // These two need no such comparison: applyCompaction checks the storage's own state, and
    // applyPrecheck logs nothing.
    applyCompaction();
    applyPrecheck();
}

uint64_t SystemConfigManager::getThreadPoolSize() const {
    const int64_t size = threadPoolSize_.load(std::memory_order_relaxed);
    // A negative size must be caught before the cast, which would turn -1 into
    // 18446744073709551615. Zero passes through with its own meaning.
    return size < 0 ? 1 : static_cast<uint64_t>(size);
}

bool SystemConfigManager::isSlowLogEnabled() const { return slowLogEnabled_.load(std::memory_order_relaxed); }

int64_t SystemConfigManager::getSlowLogThresholdMs() const {
    return slowLogThresholdMs_.load(std::memory_order_relaxed);
}

bool SystemConfigManager::isStatsEnabled() const { return statsEnabled_.load(std::memory_order_relaxed); }

int64_t SystemConfigManager::getQueryTimeoutMs() const { return timeoutMs_.load(std::memory_order_relaxed); }

int64_t SystemConfigManager::getQueryMaxMemoryMb() const { return maxMemoryMb_.load(std::memory_order_relaxed); }

int64_t SystemConfigManager::getQueryMaxVarLengthDepth() const {
    return maxVarLengthDepth_.load(std::memory_order_relaxed);
}

SystemConfigManager::QueryLimits SystemConfigManager::getQueryLimits() const {
    // Three separate loads, so a reload in between can mix old and new limits. The values are
    // positional and must follow the field order of QueryLimits.
    return {getQueryTimeoutMs(), getQueryMaxMemoryMb(), getQueryMaxVarLengthDepth()};
}

void SystemConfigManager::applyLogLevel() const {
    if (debugLevel_.load()) {
        // Set before the call below, so that the message is logged with debugging already on.
        log::Log::debugEnabled_ = true;
        log::Log::debug("Configuration loaded: Log level set to DEBUG");
    } else {
        log::Log::debugEnabled_ = false;
    }
}

void SystemConfigManager::applyCompaction() const {
    const std::shared_ptr<storage::FileStorage> storage = storage_.lock();
    if (!storage) return;
    const bool enabled = compactionEnabled_.load();
    // Compares with what the storage has now, so repeated reloads neither set the flag again nor
    // log the change twice.
    if (storage->isCompactionEnabled() == enabled) return;
    storage->setCompactionEnabled(enabled);
    log::Log::info("Configuration applied: Storage Compaction is now {}", enabled ? "ENABLED" : "DISABLED");
}

namespace {

uint64_t precheckThreadsFrom(int64_t threads) {
    // Stored values may lie outside the rule, so they are clamped: -3 gives 0, 8 stays 8 and 500
    // gives 64.
    return threads < 0 ? 0 : static_cast<uint64_t>(std::min(threads, kMaxPrecheckThreads));
}

}  // namespace

uint64_t SystemConfigManager::getPrecheckThreads() const {
    return precheckThreadsFrom(precheckThreads_.load(std::memory_order_relaxed));
}

// Reads the store directly and needs no manager. An empty result means that no integer is stored,
// which keeps that case apart from a stored 0; getPrecheckThreads() would answer with the default
// there.
std::optional<uint64_t> SystemConfigManager::storedPrecheckThreads(const storage::state::SystemStateManager& store) {
    const PropertyMap map = store.getAll(CONFIG_KEY);
    const auto it = map.find(kPrecheckThreads);
    if (it == map.end() || !it->second.holds<int64_t>()) return std::nullopt;
    return precheckThreadsFrom(it->second.get<int64_t>());
}

void SystemConfigManager::applyPrecheck() const {
    const std::shared_ptr<storage::FileStorage> storage = storage_.lock();
    if (storage) storage->setPrecheckThreads(getPrecheckThreads());
}

void SystemConfigManager::loadAndApplyAll() {
    reload();
    applyLogLevel();
    applyCompaction();
    applyPrecheck();
}

// The event serves only as a signal: the settings are read from the store again, not from the
// state passed in, so the store must already return the new values when this runs.
void SystemConfigManager::onStateUpdated(const State& /*before*/, const State& after) {
    if (after.getKey() != CONFIG_KEY) return;
    log::Log::info("System configuration change detected. Reloading...");
    loadAndApplyAll();
}

}  // namespace graph::config
