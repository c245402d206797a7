/*
 * Gives C callers a database handle: opening and closing it, saving, cancelling, creating nodes
 * and edges directly, and running statements. Calls clear the error slot and check their arguments
 * first, then guardedFamily turns exceptions from the work into a status whose fallback code suits
 * the operation. liveDbHandles records open handles from a successful open until close, while
 * db->transactions, under its own mutex, tells whether transaction handles are still out. Direct
 * creation and close refuse to run beside any active transaction; execute refuses only for
 * transaction handles.
 */
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "api/c_abi_error.hpp"
#include "api/c_handles.hpp"
#include "api/c_result_registry.hpp"

namespace {

using namespace qav::driver;

// Reads through the pointer, so it needs a handle that hasn't been closed. A handle without a
// database is refused just like a null one.
bool validDb(const qav_driver_db_t* db) { return db && db->database; }

// Handles made by an open and not yet released by a close: a second close of
// one handle finds it gone here and never reaches the freed memory.
std::mutex liveDbMutex;  // guards liveDbHandles
std::unordered_set<const qav_driver_db_t*> liveDbHandles;

void addLiveDb(const qav_driver_db_t* db) {
    std::lock_guard<std::mutex> lock(liveDbMutex);
    liveDbHandles.insert(db);
}

// Compares the address only and never reads the handle, so it can be asked about one that has
// already been deleted.
bool isLiveDb(const qav_driver_db_t* db) {
    std::lock_guard<std::mutex> lock(liveDbMutex);
    return liveDbHandles.count(db) != 0;
}

void removeLiveDb(const qav_driver_db_t* db) {
    std::lock_guard<std::mutex> lock(liveDbMutex);
    liveDbHandles.erase(db);
}

// Shared by both open functions. db_out is checked before it is written and set to null before the
// path is looked at, so every later failure leaves the caller with a null handle.
qav_driver_status_t openDatabase(const char* path, qav_driver_db_t** db_out, qav_driver_error_t** error_out,
                                 bool if_exists) {
    clearError(error_out);
    if (!db_out) return nullArgument(error_out, "db_out must not be null");
    *db_out = nullptr;
    if (!path) return nullArgument(error_out, "path must not be null");
    return guardedFamily(error_out, QAV_DRIVER_OPEN_FAILED, [&] {
        // Looked up before a handle is made, so a missing path creates nothing. Links are
        // followed, so one whose target is gone counts as missing. If the lookup itself throws,
        // the status is open failed, not not found.
        if (if_exists && !std::filesystem::exists(std::filesystem::status(path))) {
            return setError(error_out, QAV_DRIVER_NOT_FOUND, "database path does not exist");
        }
        auto handle = std::make_unique<qav_driver_db_t>();
        handle->database = std::make_unique<qav::Database>(path);
        // An existing file that fails to open is reported with the engine's
        // own text, not as a missing path: open() throws where
        // openIfExists() would only answer false.
        handle->database->open();
        // Done while the unique_ptr still owns the handle: if the insertion runs out of memory,
        // the handle is freed and db_out stays null.
        addLiveDb(handle.get());
        *db_out = handle.release();
        return QAV_DRIVER_OK;
    });
}

// Transaction handles first, then the database's own transactions (one begun
// by BEGIN, or an engine transaction).
qav_driver_status_t validateNoActiveTransaction(qav_driver_db_t* db, qav_driver_error_t** error_out) {
    {
        // The lock covers only the look at the set and is released before the database is asked,
        // since the mutex guards nothing else.
        std::lock_guard<std::mutex> lock(db->mutex);
        if (!db->transactions.empty()) {
            return setError(error_out, QAV_DRIVER_TRANSACTION_ERROR, "database has active transactions");
        }
    }
    // A handle without a database passes as idle. Callers test the returned status as a boolean,
    // which relies on QAV_DRIVER_OK being zero.
    if (db->database && db->database->hasActiveTransaction()) {
        return setError(error_out, QAV_DRIVER_TRANSACTION_ERROR, "database has active transactions");
    }
    return QAV_DRIVER_OK;
}

}  // namespace

extern "C" {

qav_driver_status_t qav_driver_db_open(const char* path, qav_driver_db_t** db_out, qav_driver_error_t** error_out) {
    return openDatabase(path, db_out, error_out, false);
}

qav_driver_status_t qav_driver_db_open_if_exists(const char* path, qav_driver_db_t** db_out,
                                                 qav_driver_error_t** error_out) {
    return openDatabase(path, db_out, error_out, true);
}

// Closing null succeeds. With a transaction still active the call is refused and the handle stays
// open, so the caller can finish the transaction and close again.
qav_driver_status_t qav_driver_db_close(qav_driver_db_t* db, qav_driver_error_t** error_out) {
    clearError(error_out);
    if (!db) return QAV_DRIVER_OK;
    if (!isLiveDb(db)) return nullArgument(error_out, "db was already closed");
    return guardedFamily(error_out, QAV_DRIVER_INTERNAL_ERROR, [&] {
        if (auto status = validateNoActiveTransaction(db, error_out)) return status;
        if (db->database) db->database->close();
        // Follows close() on purpose: if that throws, the handle is still registered and intact,
        // and a further close is accepted.
        removeLiveDb(db);
        db->transactions.clear();
        // Destroys the database while the rest of the handle still exists. Left to delete, it
        // would go last, after the set and the mutex, as members are destroyed in reverse order.
        db->database.reset();
        delete db;
        return QAV_DRIVER_OK;
    });
}

// Doesn't look for active transactions, unlike close and the create functions. Whatever save()
// throws is reported as an internal error with its own text.
qav_driver_status_t qav_driver_db_save(qav_driver_db_t* db, qav_driver_error_t** error_out) {
    clearError(error_out);
    if (!validDb(db)) return nullArgument(error_out, "db must not be null");
    return guardedFamily(error_out, QAV_DRIVER_INTERNAL_ERROR, [&] {
        db->database->save();
        return QAV_DRIVER_OK;
    });
}

// Takes no lock and checks no transactions, so a cancel isn't turned away because a transaction is
// open.
qav_driver_status_t qav_driver_db_cancel(qav_driver_db_t* db, qav_driver_error_t** error_out) {
    clearError(error_out);
    if (!validDb(db)) return nullArgument(error_out, "db must not be null");
    db->database->cancel();
    return QAV_DRIVER_OK;
}

// Reports what the database itself answers; db->transactions isn't consulted. value_out is left
// untouched when the call fails.
qav_driver_status_t qav_driver_db_has_active_transaction(qav_driver_db_t* db, bool* value_out,
                                                         qav_driver_error_t** error_out) {
    clearError(error_out);
    if (!validDb(db)) return nullArgument(error_out, "db must not be null");
    if (!value_out) return nullArgument(error_out, "value_out must not be null");
    return guardedFamily(error_out, QAV_DRIVER_INTERNAL_ERROR, [&] {
        *value_out = db->database->hasActiveTransaction();
        return QAV_DRIVER_OK;
    });
}

qav_driver_status_t qav_driver_db_set_thread_pool_size(qav_driver_db_t* db, uint32_t pool_size,
                                                       qav_driver_error_t** error_out) {
    clearError(error_out);
    if (!validDb(db)) return nullArgument(error_out, "db must not be null");
    return guardedFamily(error_out, QAV_DRIVER_INTERNAL_ERROR, [&] {
        // The size is passed on as given, with no range check at this level, zero included.
        db->database->setThreadPoolSize(pool_size);
        return QAV_DRIVER_OK;
    });
}

qav_driver_status_t qav_driver_db_create_node(qav_driver_db_t* db, const char* label,
                                              const qav_driver_params_t* properties, int64_t* node_id_out,
                                              qav_driver_error_t** error_out) {
    clearError(error_out);
    if (!validDb(db)) return nullArgument(error_out, "db must not be null");
    if (!label) return nullArgument(error_out, "label must not be null");
    if (!node_id_out) return nullArgument(error_out, "node_id_out must not be null");
    return guardedFamily(error_out, QAV_DRIVER_EXECUTION_ERROR, [&] {
        // Refuses under a transaction begun by BEGIN as well, where execute would still run. With
        // both a missing label and an open transaction, the label is reported, as arguments are
        // checked first.
        if (auto status = validateNoActiveTransaction(db, error_out)) return status;
        *node_id_out = db->database->createNode(std::string(label), paramsMapOrEmpty(properties));
        return QAV_DRIVER_OK;
    });
}

// An empty label list is refused, while null properties simply mean none.
qav_driver_status_t qav_driver_db_create_node_with_labels(qav_driver_db_t* db, const char* const* labels,
                                                          uint32_t label_count, const qav_driver_params_t* properties,
                                                          int64_t* node_id_out, qav_driver_error_t** error_out) {
    clearError(error_out);
    if (!validDb(db)) return nullArgument(error_out, "db must not be null");
    if (!labels) return nullArgument(error_out, "labels must not be null");
    if (label_count == 0) return nullArgument(error_out, "label_count must be greater than zero");
    if (!node_id_out) return nullArgument(error_out, "node_id_out must not be null");
    return guardedFamily(error_out, QAV_DRIVER_EXECUTION_ERROR, [&] {
        if (auto status = validateNoActiveTransaction(db, error_out)) return status;
        std::vector<std::string> names;
        names.reserve(label_count);
        for (uint32_t i = 0; i < label_count; ++i) {
            // Checked while copying, before createNode, so a bad list creates nothing. With two
            // labels, "A" and null, "A" is copied, then the call returns invalid argument and
            // node_id_out keeps its value.
            if (!labels[i]) return nullArgument(error_out, "labels must not contain null values");
            names.emplace_back(labels[i]);
        }
        *node_id_out = db->database->createNode(names, paramsMapOrEmpty(properties));
        return QAV_DRIVER_OK;
    });
}

// The two ids aren't checked here; if createEdge throws over them, the caller gets an execution
// error with its text and edge_id_out stays unchanged.
qav_driver_status_t qav_driver_db_create_edge(qav_driver_db_t* db, int64_t source_id, int64_t target_id,
                                              const char* edge_type, const qav_driver_params_t* properties,
                                              int64_t* edge_id_out, qav_driver_error_t** error_out) {
    clearError(error_out);
    if (!validDb(db)) return nullArgument(error_out, "db must not be null");
    if (!edge_type) return nullArgument(error_out, "edge_type must not be null");
    if (!edge_id_out) return nullArgument(error_out, "edge_id_out must not be null");
    return guardedFamily(error_out, QAV_DRIVER_EXECUTION_ERROR, [&] {
        if (auto status = validateNoActiveTransaction(db, error_out)) return status;
        *edge_id_out =
            db->database->createEdge(source_id, target_id, std::string(edge_type), paramsMapOrEmpty(properties));
        return QAV_DRIVER_OK;
    });
}

qav_driver_status_t qav_driver_db_execute(qav_driver_db_t* db, const char* cypher, const qav_driver_params_t* params,
                                          qav_driver_result_t** result_out, qav_driver_error_t** error_out) {
    clearError(error_out);
    // Comes before the db check, unlike in the functions above, so that result_out can be set to
    // null ahead of every other refusal.
    if (!result_out) return nullArgument(error_out, "result_out must not be null");
    *result_out = nullptr;
    if (!validDb(db)) return nullArgument(error_out, "db must not be null");
    if (!cypher) return nullArgument(error_out, "cypher must not be null");
    return guardedFamily(error_out, QAV_DRIVER_EXECUTION_ERROR, [&] {
        // A statement sent here while a transaction handle is open would run
        // beside that transaction instead of in it; the driver must use the
        // handle. The database's own BEGIN transaction is not blocked here.
        {
            // Held only for this look at the set, so a long statement doesn't block other users of
            // the mutex.
            std::lock_guard<std::mutex> lock(db->mutex);
            if (!db->transactions.empty()) {
                return setError(error_out, QAV_DRIVER_TRANSACTION_ERROR, "database has active transactions");
            }
        }
        auto handle = std::make_unique<qav_driver_result_t>();
        handle->query_result = params ? db->database->execute(std::string(cypher), params->values)
                                      : db->database->execute(std::string(cypher));
        // A statement can fail without throwing, leaving its error in the result. Either way the
        // caller gets an execution error; here the text is taken out before the unregistered
        // handle is freed on return.
        if (!handle->query_result.isSuccess()) {
            return setError(error_out, QAV_DRIVER_EXECUTION_ERROR, handle->query_result.getError());
        }
        // Registered before the unique_ptr lets go, so an exception at this point still frees the
        // handle and result_out stays null.
        registerResultHandle(handle.get());
        *result_out = handle.release();
        return QAV_DRIVER_OK;
    });
}

}  // extern "C"
