#pragma once

// The state behind the pimpl handles of the C++ interface. Internal: the C
// driver interface is the only other reader.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/value_conversion.hpp"
#include "database/database.hpp"
#include "database/transaction.hpp"
#include "qav/qav.hpp"
#include "query/query_result.hpp"

namespace qav {

// Refusal of a statement or direct operation while a read-write Transaction
// object (not the one begun by BEGIN) is active: it would otherwise land in
// that transaction behind its owner's back.
inline constexpr const char* kForeignTransactionActive =
    "Another transaction is active: run the statement through that transaction";

// Runs one statement or direct operation inside an explicit write
// transaction: when it fails, every change it made is taken back before the
// error propagates, and the transaction goes on as if it had not run.
template <class Work>
auto asStatement(graph::Transaction& transaction, Work&& work) {
    const bool opened = transaction.beginStatement();
    try {
        if constexpr (std::is_void_v<decltype(work())>) {
            work();
            if (opened) transaction.endStatement();
        } else {
            auto result = work();
            if (opened) transaction.endStatement();
            return result;
        }
    } catch (...) {
        // An undo that fails rolls the whole transaction back and throws
        // that instead.
        if (opened) transaction.undoStatement();
        throw;
    }
}

class DatabaseImpl {
public:
    explicit DatabaseImpl(const std::string& path);

    void openOnDemand();
    // The transaction a statement or direct operation needs: empty when it
    // joins the one begun by BEGIN; throws kForeignTransactionActive when a
    // read-write transaction of a Transaction object is active.
    std::optional<graph::Transaction> beginOwn(bool readOnly);
    std::shared_ptr<graph::storage::DataManager> dataManager() const;

    graph::Database database;
    std::optional<graph::Transaction> explicitTransaction;
};

// asStatement in the transaction begun by BEGIN; when the undo of a failed
// statement had to roll that transaction back, the slot is emptied.
template <class Work>
auto runInExplicit(DatabaseImpl& impl, Work&& work) {
    try {
        return asStatement(*impl.explicitTransaction, std::forward<Work>(work));
    } catch (...) {
        if (impl.explicitTransaction && !impl.explicitTransaction->isActive()) impl.explicitTransaction.reset();
        throw;
    }
}

class TransactionImpl {
public:
    TransactionImpl(graph::Transaction transaction, graph::Database* database)
        : transaction(std::move(transaction)), database(database) {}

    graph::Transaction transaction;
    graph::Database* database;  // not owned; outlives the transaction
};

class ResultImpl {
public:
    ResultImpl() = default;
    // Label and type names of the rows' entities are resolved here, once:
    // the result may outlive the storage they come from.
    ResultImpl(graph::query::QueryResult result, const graph::storage::DataManager* dataManager, double durationMs);
    static std::unique_ptr<ResultImpl> failure(std::string error);

    // An empty result for the engine to fill in queryResult: the spent one
    // this thread gave back last, with the storage of its row and column
    // lists, or a new one. A statement after statement on one thread then
    // allocates none of it again.
    static std::unique_ptr<ResultImpl> reuse();
    // What the constructor does, once queryResult is filled.
    void finish(const graph::storage::DataManager* dataManager, double durationMs);
    // Drops a spent result's rows and keeps it for this thread's next
    // reuse, unless the thread keeps one already.
    static void recycle(std::unique_ptr<ResultImpl> spent) noexcept;

    bool hasRow() const { return started && rowIndex < queryResult.rows.size(); }

    graph::query::QueryResult queryResult;
    TokenResolver names;
    uint64_t rowIndex = 0;
    bool started = false;
    std::vector<std::string> columnNames;
    int32_t entityMode = 0;  // 0 plain, 1 one node column, 2 one edge column
    std::string error;
};

// A one-row answer ("result" -> text) of BEGIN, COMMIT and ROLLBACK.
std::unique_ptr<ResultImpl> makeAnswer(const std::string& text, double durationMs);

// Reach into the handles for the C driver interface.
class DatabaseAccess {
public:
    static DatabaseImpl& impl(const Database& database) { return *database.impl_; }
};

}  // namespace qav
