/*
 * Ties the life of a transaction to a handle, while the manager does the work of committing,
 * rolling back and undoing statements. The manager attaches the gate hold and any snapshot after
 * construction, and sets state_ when it ends the transaction. Destruction and move assignment both
 * finish an active transaction first, then release the hold, then drop the snapshot. The manager
 * is kept as a raw pointer, so it must outlive the handles that still refer to it.
 */
#include "database/transaction.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "database/transaction_manager.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/pager/flush_snapshot.hpp"
#include "util/logger.hpp"

namespace graph {

Transaction::Transaction(unsigned long id, TransactionManager& manager, std::shared_ptr<storage::FileStorage> storage)
    : id_(id), state_(STATE_ACTIVE), manager_(&manager), storage_(std::move(storage)) {}

Transaction::Transaction(Transaction&& other) noexcept
    : id_(other.id_),
      state_(other.state_),
      readOnly_(other.readOnly_),
      manager_(other.manager_),
      storage_(std::move(other.storage_)),
      readerHold_(other.readerHold_),
      writerHold_(other.writerHold_),
      snapshot_(std::move(other.snapshot_)) {
    // Without this the source's destructor would roll back the transaction that now belongs to
    // this handle and release its hold a second time.
    other.becomeInert();
}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
    if (this == &other) return *this;
    // Runs before the fields are overwritten, because the rollback needs this handle's old id,
    // manager and hold.
    endUnfinished();
    releaseHolds();
    snapshot_.reset();
    id_ = other.id_;
    state_ = other.state_;
    readOnly_ = other.readOnly_;
    manager_ = other.manager_;
    storage_ = std::move(other.storage_);
    readerHold_ = other.readerHold_;
    writerHold_ = other.writerHold_;
    snapshot_ = std::move(other.snapshot_);
    other.becomeInert();
    return *this;
}

void Transaction::endUnfinished() noexcept {
    if (!isActive() || manager_ == nullptr) return;
    // An exception leaving this noexcept function would end the process, so both handlers log and
    // go on.
    try {
        manager_->rollbackTransaction(*this);
    } catch (const std::exception& e) {
        log::Log::error("Rolling back transaction {} failed: {}", id_, e.what());
    } catch (...) {
        log::Log::error("Rolling back transaction {} failed", id_);
    }
    // Still active only when the rollback failed before it could end the
    // transaction: the manager clears what the transaction set.
    if (isActive()) manager_->abandon(*this);
}

Transaction::~Transaction() {
    endUnfinished();
    releaseHolds();
    snapshot_.reset();
    storage_.reset();
}

void Transaction::commit() {
    if (!isActive() || manager_ == nullptr) throw std::runtime_error("Cannot commit: transaction is not active");
    // When the log fails to write the commit record, this throws with the transaction still
    // active, so the caller can roll back or leave that to the destructor.
    manager_->commitTransaction(*this);
}

void Transaction::rollback() {
    if (!isActive() || manager_ == nullptr) throw std::runtime_error("Cannot rollback: transaction is not active");
    manager_->rollbackTransaction(*this);
}

bool Transaction::beginStatement() { return manager_ != nullptr && manager_->beginStatement(*this); }

void Transaction::endStatement() {
    if (manager_ != nullptr) manager_->endStatement(*this);
}

void Transaction::undoStatement() {
    if (manager_ != nullptr) manager_->undoStatement(*this);
}

// The manager calls this when it ends a transaction and the destructor calls it again; the cleared
// pointers make the second call do nothing. Going through the manager matters: releaseReader also
// lowers the thread's count of read holds, and releaseWriter gives waiting readers their turn
// before it opens the gate.
void Transaction::releaseHolds() {
    if (readerHold_ != nullptr) {
        if (manager_ != nullptr) manager_->releaseReader();
        else readerHold_->fetch_sub(1);
        readerHold_ = nullptr;
    }
    if (writerHold_ != nullptr) {
        if (manager_ != nullptr) manager_->releaseWriter();
        else writerHold_->store(0);
        writerHold_ = nullptr;
    }
}

void Transaction::becomeInert() {
    // With this state a later commit() or rollback() on the moved-from handle throws, and its
    // destructor has nothing to undo.
    state_ = STATE_ROLLED_BACK;
    manager_ = nullptr;
    readerHold_ = nullptr;
    writerHold_ = nullptr;
    snapshot_.reset();
    storage_.reset();
}

}  // namespace graph
