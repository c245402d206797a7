#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "database/transaction.hpp"

namespace graph::storage {
class FileStorage;
enum class OpenMode : int;
}  // namespace graph::storage

namespace graph::storage::wal {
class WALManager;
}  // namespace graph::storage::wal

namespace graph::query {
class QueryEngine;
}  // namespace graph::query

namespace graph::config {
class SystemConfigManager;
}  // namespace graph::config

namespace graph::concurrent {
class ThreadPool;
}  // namespace graph::concurrent

namespace graph {

class TransactionManager;

// One opened database file and everything built on it: the file storage,
// the configuration, the worker pool, the write-ahead log and the
// transaction manager (and, once it exists, the query engine).
//
// open() replays a write-ahead log that a crash left behind before anything
// reads the file, so every road in (transactions, the shell's direct
// statements) starts from the committed state. close() saves and syncs the
// file first and removes the log only afterwards.
//
// open, close, setThreadPoolSize and destruction are not synchronised with
// anything: no other thread may use the database meanwhile.
class Database {
public:
    Database(const std::string& path, storage::OpenMode mode, unsigned long cacheCapacity);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    void open();
    bool isOpen() const;
    bool exists() const;
    // False for a missing path or a failed open.
    bool openIfExists();
    // A write transaction still active is rolled back first; throws when the
    // final save fails, and then keeps the log.
    void close();

    void ensureThreadPool();
    void ensureQueryEngine();
    void ensureWALAndTransactionManager();
    void ensureWALForWrites();

    // Empty while closed. Built on first use for each open; close drops it,
    // since a reopen brings a new data manager.
    std::shared_ptr<query::QueryEngine> getQueryEngine();
    // Empty while closed.
    std::shared_ptr<concurrent::ThreadPool> getThreadPool();

    // Open the database when it is closed.
    Transaction beginTransaction();
    Transaction beginReadOnlyTransaction();
    bool hasActiveTransaction() const;

    // The new pool reaches the storage and the engine before the old one is
    // joined. Only while no query runs.
    void setThreadPoolSize(unsigned long n);

    // The path as it was given to the constructor.
    const std::string& getPath() const { return path_; }
    std::shared_ptr<storage::FileStorage> getStorage() const { return storage_; }
    std::shared_ptr<config::SystemConfigManager> getConfigManager() const { return configManager_; }
    // Empty before the first open.
    std::shared_ptr<storage::wal::WALManager> getWALManager() const { return walManager_; }
    // Empty before the first transaction.
    TransactionManager* getTransactionManager() const { return transactionManager_.get(); }

private:
    // Keep this order: destruction runs backwards through it.
    std::shared_ptr<storage::FileStorage> storage_;
    std::shared_ptr<query::QueryEngine> queryEngine_;
    std::string path_;
    std::shared_ptr<config::SystemConfigManager> configManager_;
    std::shared_ptr<storage::wal::WALManager> walManager_;
    std::unique_ptr<TransactionManager> transactionManager_;
    std::shared_ptr<concurrent::ThreadPool> threadPool_;
    std::once_flag threadPoolOnce_;
    std::mutex queryEngineMutex_;  // guards building queryEngine_
    // Set once queryEngine_ is built, cleared by close: a statement finds the
    // engine without taking the mutex every thread would meet.
    std::atomic<bool> queryEngineBuilt_{false};
    std::once_flag walAndTransactionsOnce_;
    std::once_flag walForWritesOnce_;
};

}  // namespace graph
