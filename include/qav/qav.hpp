#pragma once

// The C++ interface of the qav graph database for host programs.
//
// A qav::Database stands for one database file. Statements run through
// execute(); every outcome, a failure included, comes back as a qav::Result
// whose cells are public values (qav::Value). Explicit transactions come two
// ways: the statements BEGIN, COMMIT and ROLLBACK, which the database object
// answers itself with one transaction of its own, or qav::Transaction
// objects.
//
// None of the objects here is synchronised: one object, one thread at a time.
// The one exception is Database::cancel(), which any thread may call.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

namespace qav {

inline constexpr int kVersionMajor = 1;
inline constexpr int kVersionMinor = 0;
inline constexpr int kVersionPatch = 0;

struct Node;
struct Edge;
struct ValueList;
struct ValueMap;

// The alternative's index is part of the interface:
// 0 null, 1 bool, 2 integer, 3 double, 4 string (also dates, date-times and
// durations as ISO text), 5 node, 6 edge, 7 list of floats (parameters
// only), 8 list of strings, 9 list of values, 10 map of values.
// Shared alternatives may hold a null pointer, which goes in as null.
using Value = std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<Node>,
                           std::shared_ptr<Edge>, std::vector<float>, std::vector<std::string>,
                           std::shared_ptr<ValueList>, std::shared_ptr<ValueMap>>;

using ValueMapType = std::unordered_map<std::string, Value>;
// Query parameters and the property maps of the direct graph operations.
using Params = ValueMapType;

struct Node {
    int64_t id = 0;
    std::string label;                // the first of labels, or empty
    std::vector<std::string> labels;  // in the node's label order
    std::unordered_map<std::string, Value> properties;
};

struct Edge {
    int64_t id = 0;
    int64_t source = 0;
    int64_t target = 0;
    std::string type;
    std::unordered_map<std::string, Value> properties;
};

struct ValueList {
    std::vector<Value> items;
};

struct ValueMap {
    std::unordered_map<std::string, Value> entries;
};

class DatabaseImpl;
class TransactionImpl;
class ResultImpl;
class Result;

namespace detail {
// The cell of the current row under exactly the column at that index, as the
// C driver interface reads it; null when no row is current or the index is
// out of range.
Value getTypedResultValue(const Result& result, int index);
}  // namespace detail

// A cursor over the rows of one statement's outcome. It owns every row;
// values handed out by get() are fresh copies that outlive the result.
class Result {
public:
    Result();
    explicit Result(std::unique_ptr<ResultImpl> impl);
    Result(Result&& other) noexcept;
    Result& operator=(Result&& other) noexcept;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ~Result();

    bool hasNext() const;
    // Advances to the next row; past the last one no row is current.
    void next() const;

    int getColumnCount() const;
    // Empty for an index out of range.
    std::string getColumnName(int index) const;
    // Milliseconds of execution as the API measured them.
    double getDuration() const;

    bool isSuccess() const;
    // Empty on success; "Result not initialized" for an empty result.
    std::string getError() const;

    // The current row's value for a column; null when no row is current or
    // nothing matches. "age" also finds a column "n.age" and "n.age" a column
    // "age"; a result of one node or edge column also answers the entity's
    // property names.
    Value get(const std::string& column) const;
    Value get(int index) const;

private:
    friend Value detail::getTypedResultValue(const Result& result, int index);
    std::unique_ptr<ResultImpl> impl_;
};

// An explicit transaction begun by Database::beginTransaction or
// beginReadOnlyTransaction. Destroying or assigning over an active one rolls
// it back. The database that began it must outlive it.
class Transaction {
public:
    Transaction();
    explicit Transaction(std::unique_ptr<TransactionImpl> impl);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&& other) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    // Throw std::runtime_error "Transaction not initialized" when empty, and
    // the engine's error when the transaction is no longer active.
    void commit();
    void rollback();

    bool isActive() const;
    bool isReadOnly() const;

    // Runs one statement inside this transaction; never throws for a failure
    // of the statement. BEGIN, COMMIT and ROLLBACK are ordinary statements
    // here.
    Result execute(const std::string& query, const Params& params) const;
    Result execute(const std::string& query) const;

private:
    std::unique_ptr<TransactionImpl> impl_;
};

// One database file, opened on demand by the first statement, transaction or
// direct operation, and again after close().
class Database {
public:
    explicit Database(const std::string& path);
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    Database(Database&&) = delete;
    Database& operator=(Database&&) = delete;
    // Rolls back a transaction begun by BEGIN, then closes the file.
    ~Database();

    // Throws when the file cannot be created or opened.
    void open() const;
    // False when the path does not exist or opening it failed.
    bool openIfExists() const;
    // Rolls back a transaction begun by BEGIN and closes the file.
    void close() const;
    // Writes pending changes of work done outside transactions to the file.
    void save() const;
    // 0 means the hardware's concurrency.
    void setThreadPoolSize(uint64_t size) const;
    // Stops every statement running on this database at the time of the
    // call, through execute() or a Transaction: each soon fails with
    // "Statement cancelled." and leaves nothing written (inside an explicit
    // transaction its own changes are taken back and the transaction goes
    // on). Statements begun afterwards run as usual. Any thread may call it,
    // while another runs a statement on this object; it does nothing when no
    // statement runs. Direct graph operations are not stopped.
    void cancel() const noexcept;

    Transaction beginTransaction();
    Transaction beginReadOnlyTransaction();
    // A read-write transaction is active (begun by BEGIN or a Transaction).
    bool hasActiveTransaction() const;

    // Runs one statement; never throws for a failure of the statement. BEGIN,
    // COMMIT and ROLLBACK (the first word, in any case) are answered here.
    // Another statement runs in a transaction of its own, or inside the one
    // begun by BEGIN; while a read-write Transaction object is active it is
    // refused: run it through that transaction.
    Result execute(const std::string& query, const Params& params) const;
    Result execute(const std::string& query) const;

    // Direct graph operations. They follow the transaction rules of execute()
    // but report failures as exceptions; a failed call leaves nothing behind
    // unless it ran inside a transaction begun by BEGIN.
    int64_t createNode(const std::string& label, const Params& properties) const;
    // At most six distinct labels; a seventh is refused.
    int64_t createNode(const std::vector<std::string>& labels, const Params& properties) const;
    std::vector<int64_t> createNodes(const std::string& label, const std::vector<Params>& properties) const;
    int64_t createEdge(int64_t sourceId, int64_t targetId, const std::string& type, const Params& properties) const;
    // Each description: source id, target id, properties.
    std::vector<int64_t> createEdges(const std::string& type,
                                     const std::vector<std::tuple<int64_t, int64_t, Params>>& edges) const;
    // Follows edges from source to target; empty when the end is not reached
    // within maxDepth steps.
    std::vector<Node> getShortestPath(int64_t startId, int64_t endId, int maxDepth) const;
    // Breadth-first along outgoing edges from the start node (itself first);
    // the visitor answers false to stop.
    void bfs(int64_t startId, const std::function<bool(const Node&)>& visitor) const;

private:
    friend class DatabaseAccess;
    std::unique_ptr<DatabaseImpl> impl_;
};

}  // namespace qav
