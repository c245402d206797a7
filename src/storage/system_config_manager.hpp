#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "storage/graph/entity_observer.hpp"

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
// "sys.config". A missing record, a missing field or a field of another kind
// reads as the setting's default.
//
// Every statement reads several settings, so the manager keeps them in
// memory. The record changes only through writes it observes: as an entity
// observer it reloads when "sys.config" is written, and as a listener of the
// file storage after a write transaction or a statement was rolled back; a
// manager is made at every open. Values written to the store behind its
// back are not seen until then.
//
// Three settings act on running components: "log.level" (the logger's debug
// switch), "storage.compaction.enabled" (the file storage's compaction
// switch) and "storage.precheck.threads" (the threads of the file storage's
// checks ahead of need); the manager applies them again whenever the record
// changes.
//
// The getters may run on any thread while the record is reloaded: each
// value is read whole, though the values of one reload may be seen mixed
// with those of the one before.
class SystemConfigManager : public IEntityObserver {
public:
    static constexpr const char* CONFIG_KEY = "sys.config";

    // Keeps the state store and reads the settings; holds the storage only
    // weakly, so the manager never keeps it alive. Errors of the read
    // propagate.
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
    // "storage.precheck.threads": default 4; a value outside 0 to 64 reads
    // as the nearest bound.
    uint64_t getPrecheckThreads() const;
    // The same read from the store, for the file storage to start its checks
    // with at open, before any manager is made; nullopt when the record has
    // no integer there.
    static std::optional<uint64_t> storedPrecheckThreads(const storage::state::SystemStateManager& store);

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
    // Sets the file storage's precheck threads from
    // "storage.precheck.threads"; nothing once the storage is gone.
    void applyPrecheck() const;
    // Reads the record again, then applyLogLevel, applyCompaction and
    // applyPrecheck.
    void loadAndApplyAll();

    // Reloads and re-applies when the changed record is "sys.config";
    // errors of the read propagate into the notification.
    void onStateUpdated(const State& before, const State& after) override;

private:
    class RollbackListener;

    // Reads "sys.config" once into the values below.
    void reload();
    // After a rollback: reload, and apply the switches if they changed.
    void reloadAfterRollback();

    std::weak_ptr<storage::FileStorage> storage_;
    std::shared_ptr<storage::state::SystemStateManager> stateStore_;
    // Registered with the storage through a weak reference, so it goes with
    // the manager.
    std::shared_ptr<RollbackListener> rollbackListener_;

    // The settings as last read; written only by reload.
    std::atomic<int64_t> threadPoolSize_{1};
    std::atomic<bool> slowLogEnabled_{false};
    std::atomic<int64_t> slowLogThresholdMs_{1000};
    std::atomic<bool> statsEnabled_{true};
    std::atomic<int64_t> timeoutMs_{30000};
    std::atomic<int64_t> maxMemoryMb_{0};
    std::atomic<int64_t> maxVarLengthDepth_{0};
    std::atomic<bool> debugLevel_{false};
    std::atomic<bool> compactionEnabled_{false};
    std::atomic<int64_t> precheckThreads_{4};
};

}  // namespace graph::config
