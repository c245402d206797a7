/*
 * Checks which shell statements reach the write-ahead log. Each test opens a database in a
 * temporary directory, sends statements through run, and compares the log's sync count and file
 * offset from before and after. Reads must leave both unchanged and writes must raise both. The
 * second test also reopens the file to see that the nodes were kept.
 */
#include "shell/repl.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/database.hpp"
#include "storage/file_storage.hpp"
#include "storage/wal/wal_manager.hpp"
#include "support/temp_dir.hpp"

namespace {

struct LogState {
    uint64_t syncs;
    uint64_t bytes;
};

// Needs an existing log, as the manager is used without a null test. Both tests call it only after
// a writing statement has run.
LogState logState(const graph::Database& db) {
    const auto log = db.getWALManager();
    return {log->getSyncCount(), log->getFileOffset()};
}

// Runs one statement through the shell and answers what it printed.
std::string run(const graph::REPL& repl, const std::string& statement) {
    testing::internal::CaptureStdout();
    // The capture ends before the result is checked, so a failure message is not swallowed into
    // the captured text.
    const bool ok = repl.handleCommand(statement);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok) << statement;
    return out;
}

}  // namespace

TEST(ReplTransactions, StatementsThatChangeNothingLeaveTheLogAlone) {
    graph::test::TempDir dir;
    graph::Database db(dir.file("g.db"), graph::storage::OpenMode::OPEN_OR_CREATE, 64);
    db.open();
    const graph::REPL repl(db);
    run(repl, "CREATE (:P {name: 'Ann'})-[:KNOWS]->(:P {name: 'Bob'});");

    const std::vector<std::string> reads = {
        "RETURN 1 AS x;",
        "MATCH (p:P) RETURN p.name AS name ORDER BY name;",
        "MATCH (a:P)-[:KNOWS]->(b:P) RETURN a.name, b.name;",
        "MATCH (p:P) WHERE p.name = 'nobody' RETURN p;",
        "EXPLAIN MATCH (p:P) RETURN p;",
    };
    for (const auto& statement : reads) {
        const LogState before = logState(db);
        run(repl, statement);
        const LogState after = logState(db);
        EXPECT_EQ(after.syncs, before.syncs) << statement;
        EXPECT_EQ(after.bytes, before.bytes) << statement;
    }
}

TEST(ReplTransactions, StatementsThatWriteAreLoggedAndSeenByTheNextRead) {
    graph::test::TempDir dir;
    const std::string path = dir.file("g.db");
    {
        graph::Database db(path, graph::storage::OpenMode::OPEN_OR_CREATE, 64);
        db.open();
        const graph::REPL repl(db);
        run(repl, "RETURN 1 AS warmup;");
        const std::vector<std::string> writes = {
            "CREATE (:P {name: 'Ann'});",
            "MATCH (p:P) SET p.age = 30;",
            "CREATE INDEX p_name FOR (p:P) ON (p.name);",
            "MERGE (:P {name: 'Bob'});",
        };
        for (const auto& statement : writes) {
            const auto log = db.getWALManager();
            // Only a read has run before the first write, so there may be no log yet; that counts
            // as zero.
            const uint64_t syncsBefore = log ? log->getSyncCount() : 0;
            const uint64_t bytesBefore = log ? log->getFileOffset() : 0;
            run(repl, statement);
            const LogState after = logState(db);
            EXPECT_GT(after.syncs, syncsBefore) << statement;
            EXPECT_GT(after.bytes, bytesBefore) << statement;
        }
        // The age was set while Ann was the only node, and MERGE then added Bob without one, so
        // two nodes sum to 30.
        EXPECT_NE(run(repl, "MATCH (p:P) RETURN count(p) AS c, sum(p.age) AS s;").find("│ 2 │ 30 │"),
                  std::string::npos);
    }
    // The first database and its shell are destroyed at the end of the block above, before the
    // same path is opened again.
    graph::Database reopened(path, graph::storage::OpenMode::OPEN_EXISTING, 64);
    reopened.open();
    const graph::REPL repl(reopened);
    EXPECT_NE(run(repl, "MATCH (p:P) RETURN count(p) AS c;").find("│ 2 │"), std::string::npos);
}
