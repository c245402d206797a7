#include "database/transaction_manager.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "storage/file/file_header_manager.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file/storage_io.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/entity_managers.hpp"
#include "storage/graph/transaction_context.hpp"
#include "storage/pager/flush_snapshot.hpp"
#include "storage/pager/persistence_manager.hpp"
#include "storage/wal/wal_manager.hpp"
#include "util/logger.hpp"
#include "util/perf_trace.hpp"

namespace graph {

namespace {

using Clock = std::chrono::steady_clock;

void sleepOneMillisecond() {
    timespec request{0, 1000000};
    timespec remaining{};
    while (::nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

uint64_t nanosSince(Clock::time_point start) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// Read-only transactions the calling thread holds. Such a thread must pass
// a waiting writer, or it would wait for a writer that waits for it.
thread_local int threadReadHolds = 0;

// The storage's data manager while it is open; null otherwise.
storage::DataManager* openDataManager(const std::shared_ptr<storage::FileStorage>& storage) {
    if (!storage || !storage->isOpen()) return nullptr;
    return storage->getDataManager().get();
}

// The highest transaction id the storage's file records as saved; 0 when
// closed or not recorded.
uint64_t lastSavedTxnId(const std::shared_ptr<storage::FileStorage>& storage) {
    if (!storage || !storage->isOpen() || !storage->getFileHeaderManager()) return 0;
    return storage->getFileHeaderManager()->getLastSavedTxnId();
}

}  // namespace

struct TransactionManager::SnapshotSlot {
    // Exclusive while a commit publishes, shared for getPublishedSnapshot.
    // A beginning reader reads without it: it holds the gate, so no commit
    // can publish meanwhile.
    std::shared_mutex lock;
    std::shared_ptr<storage::CommittedSnapshot> published = std::make_shared<storage::CommittedSnapshot>();
    std::atomic<unsigned long> versionCounter{1};
};

struct TransactionManager::StatementMark {
    unsigned long txnId = 0;
    storage::TransactionContext::Savepoint undo;
    std::vector<storage::IDAllocator::Mark> ids;  // per allocator
};

TransactionManager::TransactionManager(std::shared_ptr<storage::FileStorage> storage,
                                       std::shared_ptr<storage::wal::WALManager> log)
    : storage_(std::move(storage)), log_(std::move(log)), snapshotSlot_(std::make_unique<SnapshotSlot>()) {}

TransactionManager::~TransactionManager() = default;

void TransactionManager::setWALManager(std::shared_ptr<storage::wal::WALManager> log) { log_ = std::move(log); }

std::shared_ptr<storage::CommittedSnapshot> TransactionManager::getPublishedSnapshot() const {
    std::shared_lock lock(snapshotSlot_->lock);
    return snapshotSlot_->published;
}

// --- begin ------------------------------------------------------------------------------

Transaction TransactionManager::begin(std::chrono::milliseconds timeout) {
    if (holdsWriter()) {
        throw std::runtime_error("Transaction begin refused: this thread already holds the write transaction");
    }
    const auto deadline = Clock::now() + timeout;
    bool waiting = false;
    for (;;) {
        // The readers' turn ends once every reader it was given to is in.
        if (readersTurn_.load() && readersWaiting_.load() == 0) readersTurn_.store(false);
        if (!readersTurn_.load()) {
            int expected = 0;
            if (gate_.compare_exchange_strong(expected, -1)) break;
        }
        if (!waiting) {
            writersWaiting_.fetch_add(1);
            waiting = true;
        }
        if (Clock::now() >= deadline) {
            writersWaiting_.fetch_sub(1);
            throw std::runtime_error("Transaction begin timed out: another transaction is active");
        }
        sleepOneMillisecond();
    }
    if (waiting) writersWaiting_.fetch_sub(1);
    writerThread_.store(std::this_thread::get_id());
    const unsigned long id = drawWriteTxnId();
    bool begunInLog = false;
    try {
        if (log_ && log_->isOpen()) {
            log_->writeBegin(id);
            begunInLog = true;
        }
        if (storage::DataManager* dm = openDataManager(storage_)) {
            storage_->notifyTransactionBegin();
            // Held frees and the journal first: from the context's activation
            // on, every change must be undoable.
            for (const auto& allocator : dm->getIdAllocators()) {
                if (allocator) allocator->holdFrees();
            }
            dm->getPersistenceManager()->beginJournal();
            if (const auto& context = dm->getTransactionContext()) context->setActive(id);
            dm->getPersistenceManager()->autoFlushSuppressed.store(true);
        }
        writeActive_.store(true);
        Transaction tx(id, *this, storage_);
        tx.writerHold_ = &gate_;
        return tx;
    } catch (...) {
        clearWriteState();
        writeActive_.store(false);
        if (begunInLog) {
            // Ends the transaction in the log, which would otherwise count
            // it as one that may still join a group sync.
            try {
                log_->writeRollback(id);
            } catch (const std::exception& e) {
                log::Log::warn("Cannot write the rollback record of transaction {}: {}", id, e.what());
            }
        }
        releaseWriter();
        throw;
    }
}

Transaction TransactionManager::beginReadOnly(std::chrono::milliseconds timeout) {
    if (holdsWriter()) {
        throw std::runtime_error("Read-only transaction begin refused: this thread holds the write transaction");
    }
    // The clock is read only once the gate is not free at the first try:
    // an uncontended begin pays no clock read.
    std::optional<Clock::time_point> deadline;
    bool waiting = false;
    for (;;) {
        bool taken = false;
        const bool behindWriter = threadReadHolds == 0 && writersWaiting_.load() > 0 && !readersTurn_.load();
        if (!behindWriter) {
            int current = gate_.load();
            while (current >= 0) {
                if (gate_.compare_exchange_weak(current, current + 1)) {
                    taken = true;
                    break;
                }
            }
        }
        if (taken) break;
        if (!waiting) {
            readersWaiting_.fetch_add(1);
            waiting = true;
            deadline = Clock::now() + timeout;
        }
        if (Clock::now() >= *deadline) {
            readersWaiting_.fetch_sub(1);
            throw std::runtime_error("Read-only transaction begin timed out: a write transaction is blocking");
        }
        sleepOneMillisecond();
    }
    if (waiting) readersWaiting_.fetch_sub(1);
    ++threadReadHolds;
    // Nothing below throws, and the handle owns the hold from here on.
    Transaction tx(nextTxnId_.fetch_add(1), *this, storage_);
    tx.readOnly_ = true;
    tx.readerHold_ = &gate_;
    // No lock: only a commit replaces the published snapshot, and it does
    // so while holding the gate as writer, which the reader hold taken above
    // rules out; the gate's release and acquire order that publication
    // before this read.
    tx.snapshot_ = snapshotSlot_->published;
    storage::DataManager::currentSnapshot_ = tx.snapshot_.get();
    storage::DataManager::readOnlyMode_ = true;
    return tx;
}

unsigned long TransactionManager::drawWriteTxnId() {
    // Recovery replays only transactions above the id the file records, so
    // ids keep rising across sessions (and across other database objects
    // that wrote the file).
    const uint64_t floor = lastSavedTxnId(storage_);
    for (;;) {
        const unsigned long id = nextTxnId_.fetch_add(1);
        if (id > floor) return id;
        unsigned long next = id + 1;
        nextTxnId_.compare_exchange_strong(next, static_cast<unsigned long>(floor) + 1);
    }
}

void TransactionManager::releaseReader() {
    if (threadReadHolds > 0) --threadReadHolds;
    gate_.fetch_sub(1);
}

bool TransactionManager::holdsWriter() const {
    // Only this thread stores its own id, so a match cannot be stale.
    return gate_.load() == -1 && writerThread_.load() == std::this_thread::get_id();
}

void TransactionManager::releaseWriter() {
    writerThread_.store(std::thread::id{});
    // Before the gate opens: a writer must not slip in ahead of them.
    if (readersWaiting_.load() > 0) readersTurn_.store(true);
    gate_.store(0);
}

// --- ending -----------------------------------------------------------------------------

void TransactionManager::clearWriteState() {
    statement_.reset();
    storage::DataManager* dm = openDataManager(storage_);
    if (dm == nullptr) return;
    for (const auto& allocator : dm->getIdAllocators()) {
        if (allocator) allocator->discardHeldFrees();
    }
    const auto& registry = dm->getPersistenceManager();
    if (registry->isJournaling()) registry->rollbackJournal();
    if (const auto& context = dm->getTransactionContext()) context->clear();
    registry->autoFlushSuppressed.store(false);
}

void TransactionManager::endReadOnly(Transaction& tx, int32_t state) {
    storage::DataManager::currentSnapshot_ = nullptr;
    storage::DataManager::readOnlyMode_ = false;
    tx.snapshot_.reset();
    tx.state_ = state;
    tx.releaseHolds();
}

void TransactionManager::endWrite(Transaction& tx, int32_t state) {
    statement_.reset();
    tx.state_ = state;
    closedWriteTxn_.store(0);
    writeActive_.store(false);
    tx.releaseHolds();
}

void TransactionManager::logPendingImages(uint64_t txnId) const {
    storage::DataManager* dm = openDataManager(storage_);
    if (dm == nullptr) return;
    const auto& context = dm->getTransactionContext();
    if (!context) return;
    // The context logs through its own pointer; keep it on this manager's log.
    if (context->getWALManager() != log_.get()) context->setWALManager(log_.get());
    context->logPendingImages(*dm->getPersistenceManager(), txnId);
}

void TransactionManager::commitTransaction(Transaction& tx) {
    if (!tx.isActive()) return;
    if (tx.isReadOnly()) {
        endReadOnly(tx, Transaction::STATE_COMMITTED);
        return;
    }
    if (closedWriteTxn_.load() == tx.getId()) {
        throw std::runtime_error(
            "Cannot commit: the database was closed while the transaction was active, and its changes were "
            "rolled back.");
    }
    storage::DataManager* dm = openDataManager(storage_);
    if (dm == nullptr) throw std::runtime_error("Cannot commit: the database is closed.");
    const auto& registry = dm->getPersistenceManager();

    // Up to the durable commit record a failure leaves the transaction
    // active, with all its undo state, for the rollback.
    storage_->notifyTransactionCommit();
    const bool logged = log_ && log_->isOpen();
    if (logged) {
        logPendingImages(tx.getId());
        const auto start = Clock::now();
        try {
            log_->writeCommit(tx.getId());
        } catch (const std::exception& e) {
            if (!log_->mayHoldDroppedRecordsOf(tx.getId())) throw;
            const Fence fence = fenceFailedCommit(tx.getId());
            if (fence == Fence::Made) throw;
            // A failure reported here must never be applied later, and the
            // commit record may be on disk with nothing to stop its replay.
            std::string reason = e.what();
            if (!reason.empty() && reason.back() == '.') reason.pop_back();
            throw std::runtime_error(
                "The outcome of the commit of transaction " + std::to_string(tx.getId()) + " is unknown: " +
                reason + ". Its commit record may remain in the write-ahead log, which could not be cut back, " +
                (fence == Fence::Deferred
                     ? std::string("and only once the rollback has saved the earlier commits can the database "
                                   "file record that it failed; until then the next open may apply it.")
                     : std::string("and the database file could not record that it failed, so the next open may "
                                   "apply it.")));
        } catch (...) {
            if (log_->mayHoldDroppedRecordsOf(tx.getId())) fenceFailedCommit(tx.getId());
            throw;
        }
        debug::PerfTrace::addDuration("wal.commit_sync", nanosSince(start));
        lastLoggedCommit_ = std::max<uint64_t>(lastLoggedCommit_, tx.getId());
    }

    // From here on the transaction stands. The header claims only what
    // earlier saves that succeeded hold: this save may fail with part of it
    // on disk, and a commit logs only its own images, so a claim written
    // ahead of its data would hide this transaction from recovery. Recovery
    // replays the transactions after the claim; replaying the last saved one
    // again rewrites the images the file already holds.
    const auto& headerManager = storage_->getFileHeaderManager();
    const uint64_t savedBefore = headerManager->getLastSavedTxnId();
    // Its frees go out before the save, which writes the freed slots inactive.
    registry->endJournal();
    for (const auto& allocator : dm->getIdAllocators()) {
        if (allocator) allocator->releaseHeldFrees();
    }
    bool saved = false;
    const auto saveStart = Clock::now();
    try {
        storage_->save();
        saved = true;
        if (logged) headerManager->setLastSavedTxnId(std::max<uint64_t>(savedBefore, tx.getId()));
    } catch (const std::exception& e) {
        if (!logged) {
            // Nothing durable holds the transaction: it must be reported.
            if (const auto& context = dm->getTransactionContext()) context->clear();
            registry->autoFlushSuppressed.store(false);
            endWrite(tx, Transaction::STATE_COMMITTED);
            throw std::runtime_error(std::string("Commit failed: the changes could not be saved: ") + e.what());
        }
        // The log holds the transaction; the changes stay pending for the
        // next save, and the log is not cut until one succeeds.
        log::Log::error(
            "Transaction {} is committed in the write-ahead log, but saving it into the database file failed: {}. "
            "Its changes stay pending and are saved with the next commit or recovered at the next open.",
            tx.getId(), e.what());
    }
    debug::PerfTrace::addDuration("txn.save", nanosSince(saveStart));
    for (const auto& allocator : dm->getIdAllocators()) {
        if (allocator) allocator->reportDroppedIds();
    }
    // Taken after the save: what it wrote reads the same from the file, so
    // the snapshot holds only what is still pending (all of the transaction
    // when the save failed) instead of a copy of everything it changed.
    // A save that wrote everything leaves nothing to copy: readers then go
    // to the file, and an empty snapshot says the same without the copy.
    std::shared_ptr<storage::CommittedSnapshot> snapshot = registry->hasUnsavedChanges()
                                                               ? registry->captureCommittedSnapshot()
                                                               : std::make_shared<storage::CommittedSnapshot>();

    if (saved && logged && log_->exceedsCheckpointThreshold()) {
        const auto start = Clock::now();
        try {
            log_->checkpoint();
        } catch (const std::exception& e) {
            // Saved work only: replaying it again later rewrites the same images.
            log::Log::error("Checkpoint of the write-ahead log failed: {}", e.what());
        }
        debug::PerfTrace::addDuration("checkpoint", nanosSince(start));
    }

    {
        std::unique_lock lock(snapshotSlot_->lock);
        snapshot->version = snapshotSlot_->versionCounter.fetch_add(1);
        snapshotSlot_->published = std::move(snapshot);
    }
    if (const auto& context = dm->getTransactionContext()) context->clear();
    registry->autoFlushSuppressed.store(false);
    endWrite(tx, Transaction::STATE_COMMITTED);
}

TransactionManager::Fence TransactionManager::fenceFailedCommit(uint64_t txnId) {
    const auto& headerManager = storage_->getFileHeaderManager();
    const auto& io = storage_->getStorageIO();
    if (!headerManager || !io) {
        unfencedTxn_ = txnId;
        return Fence::Failed;
    }
    // The floor hides every transaction at or below it from the replay:
    // only while the file holds every logged commit may it rise.
    if (headerManager->getLastSavedTxnId() < lastLoggedCommit_) {
        unfencedTxn_ = txnId;
        return Fence::Deferred;
    }
    try {
        headerManager->writeLastSavedTxnId(*io, std::max<uint64_t>(headerManager->getLastSavedTxnId(), txnId));
        io->sync();
        unfencedTxn_ = 0;
        return Fence::Made;
    } catch (const std::exception& e) {
        unfencedTxn_ = txnId;
        log::Log::error("Cannot mark the failed commit of transaction {} in the database file: {}", txnId, e.what());
        return Fence::Failed;
    }
}

void TransactionManager::fenceAfterRollback(uint64_t txnId) {
    if (unfencedTxn_ == 0 || unfencedTxn_ != txnId) return;
    const auto& headerManager = storage_->getFileHeaderManager();
    try {
        // What is pending now is the work of earlier commits whose save
        // failed; once it is in the file, so is every logged commit.
        storage_->save();
        headerManager->setLastSavedTxnId(std::max<uint64_t>(headerManager->getLastSavedTxnId(), lastLoggedCommit_));
    } catch (const std::exception& e) {
        log::Log::error(
            "The commit of transaction {} may remain in the write-ahead log; saving the earlier commits failed "
            "({}), so the next open may still apply it.",
            txnId, e.what());
        return;
    }
    fenceFailedCommit(txnId);
}

void TransactionManager::rollbackTransaction(Transaction& tx) {
    if (!tx.isActive()) return;
    if (tx.isReadOnly()) {
        endReadOnly(tx, Transaction::STATE_ROLLED_BACK);
        return;
    }
    std::exception_ptr failure;
    storage::DataManager* dm = openDataManager(storage_);
    if (dm != nullptr && closedWriteTxn_.load() != tx.getId()) {
        // Events first, while the uncommitted state can still be read.
        if (const auto& context = dm->getTransactionContext()) {
            try {
                context->sendCompensatingEvents(*dm);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        try {
            clearWriteState();
            dm->clearCache();
            // Keys the transaction added or moved point at undone records.
            if (const auto& states = dm->getStateManager()) states->populateKeyToIdMap();
            // Tokens made inside it are gone with their chains and tree pages.
            dm->reloadTokenRegistry();
            storage_->notifyTransactionRollback();
            fenceAfterRollback(tx.getId());
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        if (log_ && log_->isOpen()) {
            try {
                log_->writeRollback(tx.getId());
            } catch (const std::exception& e) {
                // No commit record of the transaction is on disk, so
                // recovery ignores its records without this one.
                log::Log::warn("Cannot write the rollback record of transaction {}: {}", tx.getId(), e.what());
            }
        }
    }
    endWrite(tx, Transaction::STATE_ROLLED_BACK);
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("Transaction rolled back, but undoing it reported an error: ") +
                                     e.what());
        }
    }
}

// --- statements -------------------------------------------------------------------------

bool TransactionManager::beginStatement(Transaction& tx) {
    if (!tx.isActive() || tx.isReadOnly() || statement_ || closedWriteTxn_.load() == tx.getId()) return false;
    storage::DataManager* dm = openDataManager(storage_);
    if (dm == nullptr) return false;
    const auto& context = dm->getTransactionContext();
    const auto& registry = dm->getPersistenceManager();
    if (!context || !context->isActive() || !registry->isJournaling()) return false;
    // State the listeners keep in memory (index roots and the like) goes
    // into the store first, so that the undo reads back what the
    // statement found.
    storage_->notifyTransactionBegin();
    auto mark = std::make_unique<StatementMark>();
    mark->txnId = tx.getId();
    for (const auto& allocator : dm->getIdAllocators()) {
        mark->ids.push_back(allocator ? allocator->mark() : storage::IDAllocator::Mark{});
    }
    registry->beginStatement();
    mark->undo = context->setSavepoint();
    statement_ = std::move(mark);
    return true;
}

void TransactionManager::endStatement(Transaction& tx) {
    if (!statement_ || statement_->txnId != tx.getId()) return;
    statement_.reset();
    if (storage::DataManager* dm = openDataManager(storage_)) dm->getPersistenceManager()->endStatement();
}

void TransactionManager::undoStatement(Transaction& tx) {
    if (!statement_ || statement_->txnId != tx.getId()) return;
    const std::unique_ptr<StatementMark> mark = std::move(statement_);
    storage::DataManager* dm = openDataManager(storage_);
    // A close undid the whole transaction already.
    if (dm == nullptr || !tx.isActive() || closedWriteTxn_.load() == tx.getId()) return;
    const auto& context = dm->getTransactionContext();
    const auto& registry = dm->getPersistenceManager();
    try {
        // As a rollback does: events first, while the statement's state can
        // still be read, then the pending changes, then what is derived
        // from them.
        std::exception_ptr failure;
        try {
            context->sendCompensatingEvents(*dm, mark->undo);
        } catch (...) {
            failure = std::current_exception();
        }
        registry->rollbackStatement();
        const auto& allocators = dm->getIdAllocators();
        for (size_t k = 0; k < allocators.size() && k < mark->ids.size(); ++k) {
            if (allocators[k]) allocators[k]->undoTo(mark->ids[k]);
        }
        context->truncate(mark->undo);
        dm->clearCache();
        if (const auto& states = dm->getStateManager()) states->populateKeyToIdMap();
        dm->reloadTokenRegistry();
        storage_->notifyTransactionRollback();
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        const std::string reason = e.what();
        try {
            rollbackTransaction(tx);
        } catch (const std::exception& again) {
            log::Log::error("Rolling back transaction {} after a failed statement undo failed: {}", tx.getId(),
                            again.what());
        }
        throw std::runtime_error("The failed statement could not be undone (" + reason +
                                 "), so the whole transaction was rolled back.");
    }
}

void TransactionManager::abandon(Transaction& tx) {
    if (!tx.isActive()) return;
    if (tx.isReadOnly()) {
        endReadOnly(tx, Transaction::STATE_ROLLED_BACK);
        return;
    }
    try {
        clearWriteState();
    } catch (const std::exception& e) {
        log::Log::error("Clearing the state of transaction {} failed: {}", tx.getId(), e.what());
    }
    endWrite(tx, Transaction::STATE_ROLLED_BACK);
}

void TransactionManager::rollbackActiveForClose() {
    if (!writeActive_.load()) return;
    storage::DataManager* dm = openDataManager(storage_);
    if (dm == nullptr) return;
    const auto& context = dm->getTransactionContext();
    const unsigned long id = context ? context->getTransactionId() : 0;
    if (id == 0) return;
    log::Log::warn("Transaction {} is still active while the database closes; its changes are rolled back.", id);
    try {
        if (context) context->sendCompensatingEvents(*dm);
    } catch (const std::exception& e) {
        log::Log::error("Undoing transaction {} at close reported an error: {}", id, e.what());
    }
    clearWriteState();
    dm->clearCache();
    if (const auto& states = dm->getStateManager()) states->populateKeyToIdMap();
    dm->reloadTokenRegistry();
    try {
        storage_->notifyTransactionRollback();
    } catch (const std::exception& e) {
        log::Log::error("Reloading index state after undoing transaction {} failed: {}", id, e.what());
    }
    fenceAfterRollback(id);
    if (log_ && log_->isOpen()) {
        try {
            log_->writeRollback(id);
        } catch (const std::exception& e) {
            log::Log::warn("Cannot write the rollback record of transaction {}: {}", id, e.what());
        }
    }
    closedWriteTxn_.store(id);
}

}  // namespace graph
