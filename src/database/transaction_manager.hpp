#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "database/transaction.hpp"

namespace graph::storage {
class FileStorage;
struct CommittedSnapshot;
}  // namespace graph::storage

namespace graph::storage::wal {
class WALManager;
}  // namespace graph::storage::wal

namespace graph {

// Admits transactions through one gate, one writer or any number of readers
// (never both), and carries out their commit and rollback.
//
// The gate is fair both ways. Once a writer waits, new readers wait behind
// it, so its wait is bounded by the readers already inside; a thread that
// already holds a read-only transaction is let in regardless, since the
// writer waits for that thread. When a writer leaves while readers wait,
// those readers go first: writers wait until every one of them is in.
//
// A write transaction becomes durable when its commit record is on disk:
// before it the after-image of every pending change, of all six entity
// kinds, goes to the log, so a crash before the save into the database file
// loses nothing. A failure up to that point leaves the transaction active
// and only a rollback can end it; a failed save after it keeps the changes
// pending for the next save and leaves the log uncut, and the commit stands.
// A commit that failed in the log, when the log could not cut its records
// back, raises the file's saved-transaction floor past it before throwing
// (at the rollback, after saving them, while earlier commits are only in
// the log), so no later open applies it; the log refuses further writes
// until the database is reopened. Where the floor is not raised before the
// commit throws, the commit does not report a failure: it reports that its
// outcome is unknown, since the next open may apply it.
//
// A rollback undoes exactly the transaction's own changes: the pending
// changes it found stay, the ids it freed are never released, and whatever
// fails along the way, the transaction ends with the undo state cleared.
class TransactionManager {
public:
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{30000};

    TransactionManager(std::shared_ptr<storage::FileStorage> storage,
                       std::shared_ptr<storage::wal::WALManager> log);
    ~TransactionManager();
    TransactionManager(const TransactionManager&) = delete;
    TransactionManager& operator=(const TransactionManager&) = delete;

    void setWALManager(std::shared_ptr<storage::wal::WALManager> log);

    // Throws std::runtime_error "Transaction begin timed out: another
    // transaction is active" when the gate stays taken until the deadline.
    // Both begins refuse at once a thread that holds the write transaction:
    // it would wait for itself.
    Transaction begin(std::chrono::milliseconds timeout);
    Transaction begin() { return begin(DEFAULT_TIMEOUT); }
    // Throws "Read-only transaction begin timed out: a write transaction is
    // blocking" when a writer holds the gate until the deadline.
    Transaction beginReadOnly(std::chrono::milliseconds timeout);
    Transaction beginReadOnly() { return beginReadOnly(DEFAULT_TIMEOUT); }

    // Nothing for a handle that is not active.
    void commitTransaction(Transaction& tx);
    void rollbackTransaction(Transaction& tx);
    // Last resort of a handle whose rollback threw: clears what the
    // transaction set and ends it without further undo.
    void abandon(Transaction& tx);

    // Statement-level undo inside a write transaction. beginStatement sets
    // a savepoint in the undo state and returns true; false (and nothing
    // set) for a read-only or inactive handle, or while a statement is open
    // already, which then covers the inner one. endStatement keeps the
    // statement's changes. undoStatement takes them all back, and the
    // transaction goes on as if the statement had not run; when that undo
    // fails the whole transaction is rolled back, and it throws
    // std::runtime_error saying so.
    bool beginStatement(Transaction& tx);
    void endStatement(Transaction& tx);
    void undoStatement(Transaction& tx);

    // The database is closing while a write transaction runs: its changes
    // are undone now, so the close saves none of them. The handle stays
    // active; its commit then throws and its rollback only ends it.
    void rollbackActiveForClose();

    // A write transaction is in progress.
    bool hasActiveTransaction() const { return writeActive_.load(); }
    // 0 free, -1 a writer, n > 0 readers.
    int getGateState() const { return gate_.load(); }
    // Writers waiting at the gate right now.
    int getWritersWaiting() const { return writersWaiting_.load(); }
    std::shared_ptr<storage::CommittedSnapshot> getPublishedSnapshot() const;

private:
    friend class Transaction;
    struct SnapshotSlot;

    // Release of a hold of the gate; every hold is released exactly once.
    void releaseReader();
    void releaseWriter();
    // The calling thread took the writer hold and has not released it.
    bool holdsWriter() const;
    // Above every id the file records as saved.
    unsigned long drawWriteTxnId();

    // Undo state of the data manager, change registry and allocators, set at
    // a write begin and cleared by whoever releases the writer hold.
    void clearWriteState();
    void endReadOnly(Transaction& tx, int32_t state);
    void endWrite(Transaction& tx, int32_t state);
    void logPendingImages(uint64_t txnId) const;
    // The log could not cut back the records of a commit that failed: the
    // database file's saved-transaction floor goes past it instead, so no
    // replay applies it. Deferred to the rollback, which first saves them,
    // while earlier commits are only in the log.
    enum class Fence { Made, Deferred, Failed };
    Fence fenceFailedCommit(uint64_t txnId);
    void fenceAfterRollback(uint64_t txnId);

    std::atomic<int> gate_{0};
    // Writers between their first try of the gate and taking it or giving up.
    std::atomic<int> writersWaiting_{0};
    // Readers that found the gate closed to them and have not yet got in.
    std::atomic<int> readersWaiting_{0};
    // Set by a writer leaving while readers wait: until they are all in,
    // readers pass waiting writers and no writer takes the gate.
    std::atomic<bool> readersTurn_{false};
    // The thread that took the writer hold; empty while no writer holds it.
    std::atomic<std::thread::id> writerThread_{};
    std::atomic<unsigned long> nextTxnId_{1};
    std::atomic<bool> writeActive_{false};
    std::shared_ptr<storage::FileStorage> storage_;
    std::shared_ptr<storage::wal::WALManager> log_;
    std::unique_ptr<SnapshotSlot> snapshotSlot_;
    // Id of the write transaction whose changes a close undid; 0 for none.
    std::atomic<unsigned long> closedWriteTxn_{0};
    // The newest transaction whose commit record was made durable; only the
    // writer's thread uses it and the next one.
    uint64_t lastLoggedCommit_ = 0;
    // A failed commit whose records may remain in the log, not yet fenced.
    uint64_t unfencedTxn_ = 0;
    // The open statement's savepoint; only the writer's thread uses it.
    struct StatementMark;
    std::unique_ptr<StatementMark> statement_;
};

}  // namespace graph
