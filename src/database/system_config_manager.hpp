#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "storage/entity_observer.hpp"

namespace graph {
class PropertyValue;
}  // namespace graph

namespace graph::storage {
class FileStorage;
}  // namespace graph::storage

namespace graph::storage::state {
class SystemStateManager;
}  // namespace graph::storage::state

namespace graph::config {

// The engine's named settings, kept as the fields of the system-state record
// "sys.config". Nothing is cached: every getter reads the record afresh, and
// a missing record, a missing field or a field of another kind reads as the
// setting's default.
//
// Two settings act on running components: "log.level" (the logger's debug
// switch) and "storage.compaction.enabled" (the file storage's compaction
// switch). As an entity observer the manager applies both again as soon as
// "sys.config" changes.
//
// The getters read through the state store, which takes no lock, so none
// may run while another thread writes "sys.config".
class SystemConfigManager : public IEntityObserver {
public:
    static constexpr const char* CONFIG_KEY = "sys.config";

    // Keeps the state store; holds the storage only weakly, so the manager
    // never keeps it alive.
    SystemConfigManager(std::shared_ptr<storage::state::SystemStateManager> stateStore,
                        const std::shared_ptr<storage::FileStorage>& storage);
    ~SystemConfigManager() override;

    // Refuses with std::runtime_error a key that is not one of the settings
    // (the error lists them).
    static void checkKey(const std::string& key);
    // checkKey, then refuses a value that the setting's reader would not use
    // as given: the error names the key, the value and what the key takes.
    // Null, lists, maps and temporal values are the caller's to refuse.
    static void checkSetting(const std::string& key, const PropertyValue& value);

    // "thread.pool.size": default 1; a negative value reads as 1, 0 (the
    // hardware's concurrency) is kept.
    uint64_t getThreadPoolSize() const;
    // "query.slow_log.enabled": default false.
    bool isSlowLogEnabled() const;
    // "query.slow_log.threshold_ms": default 1000.
    int64_t getSlowLogThresholdMs() const;
    // "stats.enabled": default true.
    bool isStatsEnabled() const;
    // "query.timeout_ms": default 30000.
    int64_t getQueryTimeoutMs() const;
    // "query.max_memory_mb": default 0, no limit.
    int64_t getQueryMaxMemoryMb() const;
    // "query.max_var_length_depth": default 0, no limit.
    int64_t getQueryMaxVarLengthDepth() const;

    // The three query limits above from one read of the record, as each
    // statement needs them all.
    struct QueryLimits {
        int64_t timeoutMs;
        int64_t maxMemoryMb;
        int64_t maxVarLengthDepth;
    };
    QueryLimits getQueryLimits() const;

    // Debug output on when "log.level" is "DEBUG" in any letter case, off
    // for every other value.
    void applyLogLevel() const;
    // Sets the file storage's compaction switch from
    // "storage.compaction.enabled"; nothing once the storage is gone.
    void applyCompaction() const;
    // applyLogLevel, then applyCompaction.
    void loadAndApplyAll() const;

    // Re-applies the settings when the changed record is "sys.config";
    // errors of the reads propagate into the notification.
    void onStateUpdated(const State& before, const State& after) override;

private:
    std::weak_ptr<storage::FileStorage> storage_;
    std::shared_ptr<storage::state::SystemStateManager> stateStore_;
};

}  // namespace graph::config
