#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "storage/graph/txn_operation.hpp"

namespace graph::storage {
class FileStorage;
struct CommittedSnapshot;
}  // namespace graph::storage

namespace graph {

class TransactionManager;

// The move-only handle of one transaction, begun through the transaction
// manager. It ends exactly once: by commit(), by rollback(), by its
// destructor (a rollback) or by being moved from (inert afterwards).
//
// A transaction ends on the thread that began it: a read-only one sets the
// data manager's thread-local view on that thread.
class Transaction {
public:
    // One recorded change of the undo log.
    using TxnOperation = storage::TxnOperation;

    static constexpr int32_t STATE_ACTIVE = 0;
    static constexpr int32_t STATE_COMMITTED = 1;
    static constexpr int32_t STATE_ROLLED_BACK = 2;

    Transaction(unsigned long id, TransactionManager& manager, std::shared_ptr<storage::FileStorage> storage);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&& other) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    // Throw std::runtime_error when the transaction is no longer active.
    void commit();
    void rollback();
    // Statement-level undo of a write transaction (see TransactionManager).
    bool beginStatement();
    void endStatement();
    void undoStatement();

    bool isActive() const { return state_ == STATE_ACTIVE; }
    bool isReadOnly() const { return readOnly_; }
    unsigned long getId() const { return id_; }
    int32_t getState() const { return state_; }
    // The committed snapshot a read-only transaction reads; empty otherwise.
    const std::shared_ptr<storage::CommittedSnapshot>& getSnapshot() const { return snapshot_; }

private:
    friend class TransactionManager;

    // Each hold is released once; releasing clears it.
    // Rolls back a transaction still active (errors are logged, never
    // thrown), abandoning it when even that fails.
    void endUnfinished() noexcept;
    void releaseHolds();
    // Leaves this handle as a moved-from one.
    void becomeInert();

    unsigned long id_ = 0;
    int32_t state_ = STATE_ROLLED_BACK;
    bool readOnly_ = false;
    TransactionManager* manager_ = nullptr;
    std::shared_ptr<storage::FileStorage> storage_;
    std::atomic<int>* readerHold_ = nullptr;  // one reader count of the gate
    std::atomic<int>* writerHold_ = nullptr;  // the gate as writer
    std::shared_ptr<storage::CommittedSnapshot> snapshot_;
};

}  // namespace graph
