#pragma once

// The synthetic graph in SQLite, the embedded relational engine the large
// graph is measured beside, held as users would hold it:
//   person(id INTEGER PRIMARY KEY, name TEXT, age INTEGER), index on name
//   knows(src INTEGER, dst INTEGER), indexes on src and on dst
// in WAL journal mode with synchronous=FULL, so a commit is durable when it
// returns, as a qav commit is.

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "synthetic_graph.hpp"

namespace qav::bench {

class SqliteStatement;

// One connection; every failure throws with SQLite's own message.
class SqliteDatabase {
public:
    SqliteDatabase() = default;
    explicit SqliteDatabase(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw std::runtime_error("SQLite cannot open " + path + ": " + message);
        }
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
    }
    SqliteDatabase(SqliteDatabase&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    SqliteDatabase& operator=(SqliteDatabase&& other) noexcept {
        if (this != &other) {
            close();
            db_ = std::exchange(other.db_, nullptr);
        }
        return *this;
    }
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;
    ~SqliteDatabase() { close(); }

    // The last connection's close checkpoints the log into the file.
    void close() {
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    bool isOpen() const { return db_ != nullptr; }

    void exec(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string message = error != nullptr ? error : sqlite3_errmsg(db_);
            sqlite3_free(error);
            throw std::runtime_error(std::string("SQLite failed on ") + sql + ": " + message);
        }
    }
    void fail(const char* what) const { throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db_)); }
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// A prepared statement, bound and stepped again for every key.
class SqliteStatement {
public:
    SqliteStatement(SqliteDatabase& db, const std::string& sql) : db_(&db) {
        if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK)
            db.fail(("SQLite cannot prepare " + sql).c_str());
    }
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement() { sqlite3_finalize(statement_); }

    SqliteStatement& bind(int index, int64_t value) {
        if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) db_->fail("SQLite cannot bind");
        return *this;
    }
    SqliteStatement& bind(int index, const std::string& value) {
        if (sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) !=
            SQLITE_OK)
            db_->fail("SQLite cannot bind");
        return *this;
    }
    // True while a row is there; false when the statement is done.
    bool step() {
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) db_->fail("SQLite step failed");
        return false;
    }
    int columns() const { return sqlite3_column_count(statement_); }
    int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    std::string text(int column) const {
        const auto* bytes = sqlite3_column_text(statement_, column);
        return bytes == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(bytes));
    }
    void reset() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    // Runs the statement to its end and answers the first column of its one
    // row (-1 without a row).
    int64_t single() {
        int64_t value = -1;
        if (step()) value = integer(0);
        while (step()) {
        }
        reset();
        return value;
    }

private:
    SqliteDatabase* db_;
    sqlite3_stmt* statement_ = nullptr;
};

inline void createSyntheticTables(SqliteDatabase& db) {
    db.exec("CREATE TABLE person(id INTEGER PRIMARY KEY, name TEXT NOT NULL, age INTEGER NOT NULL)");
    db.exec("CREATE TABLE knows(src INTEGER NOT NULL, dst INTEGER NOT NULL)");
}

inline const char* const kInsertPerson = "INSERT INTO person(id, name, age) VALUES (?1, ?2, ?3)";
inline const char* const kInsertKnows = "INSERT INTO knows(src, dst) VALUES (?1, ?2)";

inline void createSyntheticIndexes(SqliteDatabase& db) {
    db.exec("CREATE INDEX person_name ON person(name)");
    db.exec("CREATE INDEX knows_src ON knows(src)");
    db.exec("CREATE INDEX knows_dst ON knows(dst)");
}

// Writes the synthetic graph into a new SQLite file, in one transaction, the
// indexes built after the rows.
inline void loadSyntheticGraph(SqliteDatabase& db, const SyntheticGraph& synthetic) {
    createSyntheticTables(db);
    db.exec("BEGIN");
    {
        SqliteStatement insert(db, kInsertPerson);
        for (int64_t id = 1; id <= synthetic.persons(); ++id) {
            insert.bind(1, id).bind(2, SyntheticGraph::name(id)).bind(3, synthetic.age(id));
            insert.step();
            insert.reset();
        }
    }
    {
        SqliteStatement insert(db, kInsertKnows);
        for (const SyntheticEdge& e : synthetic.edges()) {
            insert.bind(1, e.source).bind(2, e.target);
            insert.step();
            insert.reset();
        }
    }
    createSyntheticIndexes(db);
    db.exec("COMMIT");
}

}  // namespace qav::bench
