#include "database/database.hpp"

#include <exception>
#include <filesystem>
#include <utility>

#include "cypher/cypher_parser_impl.hpp"
#include "database/transaction_manager.hpp"
#include "index/index_manager.hpp"
#include "query/query_engine.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/transaction_context.hpp"
#include "storage/system_config_manager.hpp"
#include "storage/wal/wal_manager.hpp"
#include "util/logger.hpp"
#include "util/thread_pool.hpp"
#include "vector/vector_index_manager.hpp"

namespace graph {

Database::Database(const std::string& path, storage::OpenMode mode, unsigned long cacheCapacity)
    : storage_(std::make_shared<storage::FileStorage>(std::string(path), cacheCapacity, mode)), path_(path) {}

Database::~Database() {
    try {
        close();
    } catch (const std::exception& e) {
        // The log stays: the next open replays what the file may lack.
        log::Log::error("Closing database {} failed: {}", path_, e.what());
    } catch (...) {
        log::Log::error("Closing database {} failed", path_);
    }
    // The pool goes before the storage, which must not reach it any more.
    storage_->setThreadPool(nullptr);
    // After a failed close the engine and the storage's parts still hold
    // one another: the engine goes first (it withdraws what it registered
    // with the storage), then the storage lets go of the rest unsaved.
    builtEngine_.store(nullptr, std::memory_order_release);
    queryEngine_.reset();
    configManager_.reset();
    storage_->releaseAfterFailedClose();
}

void Database::open() {
    if (isOpen()) return;
    // One log for the life of this object; the storage opens it and replays
    // it at every open, so a reopened database logs its writes again.
    if (!walManager_) walManager_ = std::make_shared<storage::wal::WALManager>();
    storage_->setWALManager(walManager_);
    storage_->open();

    configManager_ = std::make_shared<config::SystemConfigManager>(storage_->getSystemStateManager(), storage_);
    configManager_->loadAndApplyAll();
    storage_->getDataManager()->getObserverManager().registerObserver(configManager_);
}

bool Database::isOpen() const { return storage_->isOpen(); }

bool Database::exists() const { return std::filesystem::exists(path_); }

bool Database::openIfExists() {
    if (isOpen()) return true;
    if (!exists()) return false;
    try {
        open();
    } catch (const std::exception& e) {
        log::Log::debug("Opening database {} failed: {}", path_, e.what());
        return false;
    } catch (...) {
        return false;
    }
    return isOpen();
}

void Database::close() {
    if (!isOpen()) return;
    // Uncommitted work must not reach the file with the final save.
    if (transactionManager_) transactionManager_->rollbackActiveForClose();
    storage_->close();
    // The engine's managers belong to this open's data manager, and the
    // final save above still asked them to store their roots.
    builtEngine_.store(nullptr, std::memory_order_release);
    queryEngine_.reset();
    // It holds the state store, and through it the closed data manager.
    configManager_.reset();
    // Only now that the file holds everything may the log go.
    if (walManager_) walManager_->close();
}

void Database::ensureThreadPool() {
    std::call_once(threadPoolOnce_, [this] {
        if (threadPool_) return;  // setThreadPoolSize came first
        const unsigned long size = configManager_ ? configManager_->getThreadPoolSize() : 1;
        threadPool_ = std::make_shared<concurrent::ThreadPool>(size);
        storage_->setThreadPool(threadPool_.get());
    });
}

void Database::ensureQueryEngine() {
    if (builtEngine_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(queryEngineMutex_);
    if (queryEngine_ || !isOpen()) return;
    ensureThreadPool();
    auto engine = std::make_shared<query::QueryEngine>(storage_);
    engine->setParserFactory(query::Language::Cypher, [](std::shared_ptr<query::QueryPlanner> planner) {
        return std::make_shared<parser::cypher::CypherParserImpl>(std::move(planner));
    });
    engine->setThreadPool(threadPool_.get());
    engine->setConfigManager(configManager_.get());
    engine->setCancelSource(&cancelSource_);
    engine->getIndexManager()->getVectorIndexManager()->setThreadPool(threadPool_.get());
    queryEngine_ = std::move(engine);
    builtEngine_.store(queryEngine_.get(), std::memory_order_release);
}

void Database::ensureWALAndTransactionManager() {
    std::call_once(walAndTransactionsOnce_, [this] {
        ensureThreadPool();
        // The log was opened, and replayed when needed, by open().
        transactionManager_ = std::make_unique<TransactionManager>(storage_, walManager_);
        builtTransactions_.store(transactionManager_.get(), std::memory_order_release);
    });
}

void Database::ensureWALForWrites() {
    std::call_once(walForWritesOnce_, [this] {
        if (!walManager_) {
            walManager_ = std::make_shared<storage::wal::WALManager>();
            storage_->setWALManager(walManager_);
        }
        if (transactionManager_) transactionManager_->setWALManager(walManager_);
    });
    // After a close and reopen the log is open again; a log closed under a
    // running object (a failed reopen) is opened here so writes stay logged.
    if (!walManager_->isOpen()) {
        walManager_->open(path_, storage_->getHeader().databaseId);
        if (const auto& dm = storage_->getDataManager()) {
            if (const auto& context = dm->getTransactionContext()) context->setWALManager(walManager_.get());
        }
    }
}

std::shared_ptr<query::QueryEngine> Database::getQueryEngine() {
    if (!isOpen()) return {};
    if (builtEngine_.load(std::memory_order_acquire) == nullptr) ensureQueryEngine();
    return queryEngine_;
}

query::QueryEngine* Database::queryEngine() {
    if (!isOpen()) return nullptr;
    if (query::QueryEngine* engine = builtEngine_.load(std::memory_order_acquire)) return engine;
    ensureQueryEngine();
    return queryEngine_.get();
}

storage::DataManager* Database::dataManager() const { return storage_->getDataManager().get(); }

std::shared_ptr<concurrent::ThreadPool> Database::getThreadPool() {
    if (!isOpen()) return {};
    ensureThreadPool();
    return threadPool_;
}

Transaction Database::beginTransaction() {
    if (!isOpen()) open();
    ensureWALAndTransactionManager();
    ensureWALForWrites();
    return transactionManager_->begin();
}

Transaction Database::beginReadOnlyTransaction() {
    if (!isOpen()) open();
    TransactionManager* manager = builtTransactions_.load(std::memory_order_acquire);
    if (manager == nullptr) {
        ensureWALAndTransactionManager();
        manager = transactionManager_.get();
    }
    return manager->beginReadOnly();
}

bool Database::hasActiveTransaction() const {
    // Through the published pointer: another thread may be creating the
    // manager right now.
    const TransactionManager* manager = builtTransactions_.load(std::memory_order_acquire);
    return manager != nullptr && manager->hasActiveTransaction();
}

void Database::setThreadPoolSize(unsigned long n) {
    auto pool = std::make_shared<concurrent::ThreadPool>(n);
    storage_->setThreadPool(pool.get());
    if (queryEngine_) {
        queryEngine_->setThreadPool(pool.get());
        queryEngine_->getIndexManager()->getVectorIndexManager()->setThreadPool(pool.get());
    }
    // The old pool is joined only once nobody points at it.
    std::swap(threadPool_, pool);
}

}  // namespace graph
