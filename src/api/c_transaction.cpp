/*
 * Lets C callers run a transaction through an opaque handle: begin, execute as often as needed,
 * commit or roll back, then close. A successful begin lists the new handle in its database handle
 * under that handle's mutex, and unregisterTransaction takes it out again. The finalized flag
 * decides what is still allowed: once commit or rollback has succeeded, execute, commit and
 * rollback are refused and close just frees the memory. Engine calls run inside a guard, so that
 * an exception becomes a status and does not cross into C.
 */
#include <memory>

#include "api/c_abi_error.hpp"
#include "api/c_handles.hpp"
#include "api/c_result_registry.hpp"

namespace {

using namespace qav::driver;

// Callers test the returned status as a condition, which relies on QAV_DRIVER_OK being zero.
qav_driver_status_t validateActiveTransaction(const qav_driver_txn_t* txn, qav_driver_error_t** error_out) {
    if (!txn) return nullArgument(error_out, "txn must not be null");
    if (txn->finalized) return setError(error_out, QAV_DRIVER_TRANSACTION_ERROR, "transaction is already finalized");
    return QAV_DRIVER_OK;
}

// A second call does nothing because the first sets finalized; close relies on this after a commit
// or rollback. The lock covers just the erase, and db is then cleared so that a finalized handle
// keeps no pointer to its database.
void unregisterTransaction(qav_driver_txn_t* txn) {
    if (!txn || txn->finalized) return;
    if (txn->db) {
        std::lock_guard<std::mutex> lock(txn->db->mutex);
        txn->db->transactions.erase(txn);
    }
    txn->db = nullptr;
    txn->finalized = true;
}

qav_driver_status_t beginTransaction(qav_driver_db_t* db, qav_driver_txn_t** txn_out, qav_driver_error_t** error_out,
                                     bool read_only) {
    clearError(error_out);
    if (!txn_out) return nullArgument(error_out, "txn_out must not be null");
    *txn_out = nullptr;
    if (!db || !db->database) return nullArgument(error_out, "db must not be null");
    return guardedFamily(error_out, QAV_DRIVER_TRANSACTION_ERROR, [&] {
        // Declared first so that, on a failure below, the handle (and the
        // engine transaction inside it, rolled back by its destructor) goes.
        auto handle = std::make_unique<qav_driver_txn_t>();
        handle->transaction =
            read_only ? db->database->beginReadOnlyTransaction() : db->database->beginTransaction();
        handle->db = db;
        {
            // Taken after the engine has begun the transaction, so that beginning does not hold up
            // other users of the mutex. If the insert throws, *txn_out is still null.
            std::lock_guard<std::mutex> lock(db->mutex);
            db->transactions.insert(handle.get());
        }
        *txn_out = handle.release();
        return QAV_DRIVER_OK;
    });
}

}  // namespace

extern "C" {

qav_driver_status_t qav_driver_txn_begin(qav_driver_db_t* db, qav_driver_txn_t** txn_out,
                                         qav_driver_error_t** error_out) {
    return beginTransaction(db, txn_out, error_out, false);
}

qav_driver_status_t qav_driver_txn_begin_read_only(qav_driver_db_t* db, qav_driver_txn_t** txn_out,
                                                   qav_driver_error_t** error_out) {
    return beginTransaction(db, txn_out, error_out, true);
}

qav_driver_status_t qav_driver_txn_execute(qav_driver_txn_t* txn, const char* cypher, const qav_driver_params_t* params,
                                           qav_driver_result_t** result_out, qav_driver_error_t** error_out) {
    clearError(error_out);
    if (!result_out) return nullArgument(error_out, "result_out must not be null");
    *result_out = nullptr;
    if (auto status = validateActiveTransaction(txn, error_out)) return status;
    if (!cypher) return nullArgument(error_out, "cypher must not be null");
    return guarded(error_out, [&] {
        auto handle = std::make_unique<qav_driver_result_t>();
        handle->query_result = params ? txn->transaction.execute(std::string(cypher), params->values)
                                      : txn->transaction.execute(std::string(cypher));
        if (!handle->query_result.isSuccess()) {
            std::string text = handle->query_result.getError();
            // The status is worked out from the text before the text is moved into the error.
            const qav_driver_status_t status = resultErrorStatus(text);
            return setError(error_out, status, std::move(text));
        }
        // Registered while the unique_ptr still owns the result, so that a throw here frees it.
        registerResultHandle(handle.get());
        *result_out = handle.release();
        return QAV_DRIVER_OK;
    }, catchTransactionException);
}

qav_driver_status_t qav_driver_txn_commit(qav_driver_txn_t* txn, qav_driver_error_t** error_out) {
    clearError(error_out);
    if (auto status = validateActiveTransaction(txn, error_out)) return status;
    return guarded(error_out, [&] {
        // The handle is finalized only once commit has returned. If commit throws, it stays
        // registered and the caller can still roll back or close it.
        txn->transaction.commit();
        unregisterTransaction(txn);
        return QAV_DRIVER_OK;
    }, catchTransactionException);
}

qav_driver_status_t qav_driver_txn_rollback(qav_driver_txn_t* txn, qav_driver_error_t** error_out) {
    clearError(error_out);
    if (auto status = validateActiveTransaction(txn, error_out)) return status;
    return guarded(error_out, [&] {
        // A transaction that the engine reports as no longer active is not rolled back again, yet
        // the handle is finalized and the call succeeds.
        if (txn->transaction.isActive()) txn->transaction.rollback();
        unregisterTransaction(txn);
        return QAV_DRIVER_OK;
    }, catchTransactionException);
}

qav_driver_status_t qav_driver_txn_close(qav_driver_txn_t* txn, qav_driver_error_t** error_out) {
    clearError(error_out);
    if (!txn) return QAV_DRIVER_OK;
    // A failed rollback is kept as the status and returned after the handle is freed, so a caller
    // must not close again on an error.
    const qav_driver_status_t status = guarded(error_out, [&] {
        if (!txn->finalized && txn->transaction.isActive()) txn->transaction.rollback();
        return QAV_DRIVER_OK;
    }, catchTransactionException);
    // Released in every case: the pointer is the driver's no longer.
    unregisterTransaction(txn);
    delete txn;
    return status;
}

}  // extern "C"
