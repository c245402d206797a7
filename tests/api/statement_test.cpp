/*
 * Runs Cypher statements and direct write calls through the public database interface and checks
 * what they return and what they leave in the graph. Work goes through three routes: a statement
 * that commits on its own, BEGIN with COMMIT or ROLLBACK on the database, and a transaction
 * object. Many tests repeat the same steps on more than one route, since a failure or rollback
 * must have the same effect on each. Others cover cancelling, settings, reused plans and results,
 * and constraints. Results are compared as text, so a changed type shows up as well as a changed
 * value.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/api_impl.hpp"
#include "api/failing_statement_cases.hpp"
#include "api/value_text.hpp"
#include "storage/system_config_manager.hpp"
#include "storage/file_storage.hpp"
#include "util/logger.hpp"
#include "storage/graph/state/system_state_manager.hpp"
#include "qav/qav.hpp"
#include "support/temp_dir.hpp"

namespace {

using qav::test::text;

// Gives each test an empty database in its own temporary directory. The helpers turn a result into
// lines of text, one per row with cells separated by spaces, so an integer 3 and a string 'ann'
// read as "i3 'ann'".
class Statements : public ::testing::Test {
protected:
    // Every row's cells as text, columns in result order, or the error.
    static std::vector<std::string> rows(const qav::Result& result) {
        // An error becomes a single line with a prefix, so one comparison covers both outcomes and
        // a failed statement cannot pass for one without rows.
        if (!result.isSuccess()) return {"error: " + result.getError()};
        std::vector<std::string> out;
        while (result.hasNext()) {
            result.next();
            std::string row;
            for (int i = 0; i < result.getColumnCount(); ++i) row += (i ? " " : "") + text(result.get(i));
            out.push_back(row);
        }
        return out;
    }

    std::vector<std::string> run(const std::string& query, const qav::Params& params = {}) {
        return rows(db.execute(query, params));
    }

    std::string count(const std::string& label) {
        const auto r = run("MATCH (n:" + label + ") RETURN count(n) AS c");
        // A failed query also gives one line, so its error text is returned and appears in the
        // test's message. The question mark covers any other number of lines.
        return r.size() == 1 ? r.front() : "?";
    }

    // Declared in the order they depend on each other: the path needs the directory and the
    // database needs the path. Destruction runs the other way round.
    graph::test::TempDir dir;
    std::string path = dir.file("graph.db");
    qav::Database db{path};
};

TEST_F(Statements, StatementsWithoutReturnGiveAnEmptyResult) {
    // The order matters: the second statement changes the node the first one made and the third
    // deletes it, which is why the count at the end is 0.
    for (const char* statement : {"CREATE (n:N {v: 1})", "MATCH (n) SET n.x = 1", "MATCH (n) DELETE n"}) {
        SCOPED_TRACE(statement);
        const qav::Result result = db.execute(statement);
        ASSERT_TRUE(result.isSuccess()) << result.getError();
        EXPECT_EQ(result.getColumnCount(), 0);
        EXPECT_FALSE(result.hasNext());
    }
    EXPECT_EQ(count("N"), "i0");
}

TEST_F(Statements, OwnExplicitAndObjectTransactionsCommitOrUndo) {
    // Run outside any transaction, so it commits on its own and gives the later steps one stored
    // node.
    EXPECT_EQ(run("CREATE (:P {i: 1})"), std::vector<std::string>{});
    EXPECT_EQ(count("P"), "i1");

    ASSERT_TRUE(db.execute("BEGIN").isSuccess());
    run("CREATE (:P {i: 2})");
    EXPECT_EQ(count("P"), "i2");  // the statement sees its transaction's work
    ASSERT_TRUE(db.execute("ROLLBACK").isSuccess());
    EXPECT_EQ(count("P"), "i1");

    ASSERT_TRUE(db.execute("BEGIN").isSuccess());
    run("CREATE (:P {i: 3})");
    // The second BEGIN is refused but must leave the open transaction as it was. Nodes 3 and 4
    // then commit together, taking the count from 1 to 3.
    EXPECT_FALSE(db.execute("BEGIN").isSuccess());
    run("CREATE (:P {i: 4})");  // the first transaction is still in use
    ASSERT_TRUE(db.execute("COMMIT").isSuccess());
    EXPECT_EQ(count("P"), "i3");

    {
        qav::Transaction tx = db.beginTransaction();
        EXPECT_EQ(rows(tx.execute("CREATE (:P {i: 5})")), std::vector<std::string>{});
        // Three stored nodes and the one just created make 4 inside the transaction. The rollback
        // takes the count back to 3.
        EXPECT_EQ(rows(tx.execute("MATCH (n:P) RETURN count(n) AS c")), std::vector<std::string>{"i4"});
        tx.rollback();
    }
    EXPECT_EQ(count("P"), "i3");
    {
        qav::Transaction tx = db.beginTransaction();
        tx.execute("CREATE (:P {i: 6})");
        tx.commit();
    }
    EXPECT_EQ(count("P"), "i4");
    {
        // Neither commit nor rollback is called. Leaving the block destroys the transaction, which
        // has to undo node 7, so the count stays at 4.
        qav::Transaction dropped = db.beginTransaction();
        dropped.execute("CREATE (:P {i: 7})");
    }
    EXPECT_EQ(count("P"), "i4");
}

// Two hops from a key read the changes of an open transaction, and after its
// rollback or commit what the file then holds; rows come newest edge first.
TEST_F(Statements, HopsFromAKeySeeAnOpenTransactionsChanges) {
    run("CREATE INDEX ON :P(id)");
    for (int i = 1; i <= 6; ++i) run("CREATE (:P {id: " + std::to_string(i) + "})");
    run("CREATE (:Q {id: 8})");
    // Edges are created in this order, and the expected rows depend on it: from node 1 the edge to
    // 3 is newer than the one to 2, so rows through 3 come first.
    for (const auto& [from, to] : std::vector<std::pair<int, int>>{{1, 2}, {1, 3}, {2, 4}, {2, 5}, {3, 5}, {3, 6}})
        run("MATCH (a {id: " + std::to_string(from) + "}), (b {id: " + std::to_string(to) +
            "}) CREATE (a)-[:KNOWS]->(b)");
    // Node 3 also leads to a node labelled Q. The pattern asks for P at the far end, so this edge
    // must add no row even though it is the newest one of node 3.
    run("MATCH (a:P {id: 3}), (q:Q) CREATE (a)-[:KNOWS]->(q)");
    const std::string rowsQuery = "MATCH (a:P {id: $id})-[:KNOWS]->(b:P)-[:KNOWS]->(c:P) RETURN b.id AS b, c.id AS c";
    const std::string countQuery =
        "MATCH (a:P {id: $id})-[:KNOWS]->(b:P)-[:KNOWS]->(c:P) RETURN count(DISTINCT c) AS n";
    const qav::Params one{{"id", int64_t{1}}};
    // Before the change node 3 leads to 6 and 5, and node 2 to 5 and 4. The change removes 3 to 5
    // and adds 2 to 7, which as the newest edge comes first among the rows through 2.
    const std::vector<std::string> stored = {"i3 i6", "i3 i5", "i2 i5", "i2 i4"};
    const std::vector<std::string> changed = {"i3 i6", "i2 i7", "i2 i5", "i2 i4"};
    EXPECT_EQ(run(rowsQuery, one), stored);

    // ROLLBACK has to come first: it returns the graph to the stored rows, so the COMMIT pass can
    // make the same changes again from the same start.
    for (const char* end : {"ROLLBACK", "COMMIT"}) {
        SCOPED_TRACE(end);
        ASSERT_TRUE(db.execute("BEGIN").isSuccess());
        run("MATCH (b:P {id: 2}) CREATE (b)-[:KNOWS]->(:P {id: 7})");
        run("MATCH (:P {id: 3})-[r:KNOWS]->(:P {id: 5}) DELETE r");
        EXPECT_EQ(run(rowsQuery, one), changed);
        EXPECT_EQ(run(countQuery, one), std::vector<std::string>{"i4"});
        ASSERT_TRUE(db.execute(end).isSuccess());
        const bool kept = std::string(end) == "COMMIT";
        EXPECT_EQ(run(rowsQuery, one), kept ? changed : stored);
        // The stored rows end in 6, 5, 5 and 4, which is three distinct nodes. With the change
        // they end in 6, 7, 5 and 4, which is four.
        EXPECT_EQ(run(countQuery, one), std::vector<std::string>{kept ? "i4" : "i3"});
    }
}

// Each hop row keeps its own relationship and far node, with their
// properties, though later hops copy the row: read back in an open
// transaction, after its rollback and after its commit.
TEST_F(Statements, HopRowsKeepTheirOwnRelationshipAndFarNode) {
    run("CREATE INDEX ON :P(id)");
    // Node 4 is reached through both 2 and 3. Each weight is made of the ids at its two ends, 24
    // being the edge from 2 to 4, so a row that took another row's relationship or node would be
    // seen at once.
    run("CREATE (a:P {id: 1}), (b:P {id: 2}), (c:P {id: 3}), (d:P {id: 4}), "
        "(a)-[:R {w: 12}]->(b), (a)-[:R {w: 13}]->(c), (b)-[:R {w: 24}]->(d), (c)-[:R {w: 34}]->(d)");
    const std::string hops =
        "MATCH (a:P {id: $id})-[r:R]->(b:P)-[s:R]->(c:P) RETURN r.w AS r, b.id AS b, s.w AS s, c.id AS c, "
        "type(s) AS t";
    const std::string counts = "MATCH (a:P {id: $id})-[:R]->(b:P) RETURN count(*) AS n, collect(b.id) AS ids";
    const qav::Params one{{"id", int64_t{1}}};
    const std::vector<std::string> stored = {"i13 i3 i34 i4 'R'", "i12 i2 i24 i4 'R'"};
    // The new edge 15 leads the list as the newest one of node 1. Under node 3 the new edge 37
    // comes before 34, so one first hop now has to serve two rows.
    const std::vector<std::string> changed = {"i15 i5 i56 i6 'R'", "i13 i3 i37 i7 'R'",
                                              "i13 i3 i34 i4 'R'", "i12 i2 i24 i4 'R'"};
    EXPECT_EQ(run(hops, one), stored);
    // The collected ids follow the same newest-first order, so 3 stands before 2.
    EXPECT_EQ(run(counts, one), std::vector<std::string>{"i2 [i3,i2]"});
    for (const char* end : {"ROLLBACK", "COMMIT"}) {
        SCOPED_TRACE(end);
        ASSERT_TRUE(db.execute("BEGIN").isSuccess());
        run("MATCH (a:P {id: 1}) CREATE (a)-[:R {w: 15}]->(:P {id: 5})-[:R {w: 56}]->(:P {id: 6})");
        run("MATCH (c:P {id: 3}) CREATE (c)-[:R {w: 37}]->(:P {id: 7})");
        EXPECT_EQ(run(hops, one), changed);
        EXPECT_EQ(run(counts, one), std::vector<std::string>{"i3 [i5,i3,i2]"});
        ASSERT_TRUE(db.execute(end).isSuccess());
        const bool kept = std::string(end) == "COMMIT";
        EXPECT_EQ(run(hops, one), kept ? changed : stored);
        EXPECT_EQ(run(counts, one), std::vector<std::string>{kept ? "i3 [i5,i3,i2]" : "i2 [i3,i2]"});
    }
}

TEST_F(Statements, ReadingPlansRunInAReadOnlyTransactionOfTheirOwn) {
    run("CREATE (:P)");
    qav::Transaction reader = db.beginReadOnlyTransaction();
    // A write transaction could not begin beside the reader.
    EXPECT_EQ(count("P"), "i1");
    // The count ran beside this transaction and must not have ended it or taken its place.
    EXPECT_TRUE(reader.isActive());
}

TEST_F(Statements, ValuesKeepTheirTypesBothWays) {
    // Builds a map holding a list, inside a list that mixes integer, double and map, so types have
    // to survive at every level of nesting. 3.0 must stay a double and "007" a string.
    auto inner = std::make_shared<qav::ValueMap>();
    inner->entries = {{"x", 0.1234567}, {"y", std::vector<std::string>{"007"}}};
    auto list = std::make_shared<qav::ValueList>();
    list->items = {int64_t{1}, 3.0, inner};
    const qav::Params params = {
        {"s", std::vector<std::string>{"007", "4.5"}},
        {"l", list},
        {"who", std::make_shared<qav::Node>()},
    };
    // The node passed as a parameter arrives as null, while the values beside it are kept.
    EXPECT_EQ(run("RETURN $s AS s, $l AS l, $who AS who", params),
              std::vector<std::string>{"['007','4.5'] [i1,d3,{x:d0.1234567,y:['007']}] null"});
    // All digits of the sum are expected, so text that rounded it to 0.3 would fail. The date
    // comes back as a string.
    EXPECT_EQ(run("RETURN date('2024-02-29') AS d, 0.1 + 0.2 AS f"),
              std::vector<std::string>{"'2024-02-29' d0.30000000000000004"});

    run("CREATE (:P {name: 'a', l: [1, 0.1234567, 'x'], z: 3.0})");
    EXPECT_EQ(run("MATCH (n:P) RETURN n.l AS l, n.z AS z"), std::vector<std::string>{"[i1,d0.1234567,'x'] d3"});
    const auto nodes = db.execute("MATCH (n:P) RETURN n");
    ASSERT_TRUE(nodes.hasNext());
    nodes.next();
    // The result has one node column, so the name of a property reads it directly from that node.
    // The same list is then read through the node object.
    EXPECT_EQ(text(nodes.get("l")), "[i1,d0.1234567,'x']");
    const auto node = std::get<std::shared_ptr<qav::Node>>(nodes.get("n"));
    EXPECT_EQ(node->labels, std::vector<std::string>{"P"});
    EXPECT_EQ(text(node->properties.at("l")), "[i1,d0.1234567,'x']");
}

TEST_F(Statements, FailuresComeBackAsResultsAndUndoTheirWork) {
    const auto syntax = db.execute("MATC (n) RETURN n");
    EXPECT_FALSE(syntax.isSuccess());
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the text; what follows it is left open.
    EXPECT_EQ(syntax.getError().rfind("Syntax Error at line ", 0), 0u) << syntax.getError();
    EXPECT_EQ(syntax.getColumnCount(), 0);
    EXPECT_FALSE(syntax.hasNext());

    run("CREATE (:P {i: 1})");
    // The first row's node is made before the second row fails.
    EXPECT_EQ(run("UNWIND [1, 0] AS x CREATE (:P {v: 1 / x})"), std::vector<std::string>{"error: Division by zero"});
    EXPECT_EQ(count("P"), "i1");
    // The failed statement's own transaction must be closed as well as undone, or the BEGIN below
    // would be refused.
    EXPECT_FALSE(db.hasActiveTransaction());

    ASSERT_TRUE(db.execute("BEGIN").isSuccess());
    run("CREATE (:P {i: 2})");
    EXPECT_FALSE(db.execute("UNWIND [1, 0] AS x CREATE (:P {v: 1 / x})").isSuccess());
    ASSERT_TRUE(db.execute("COMMIT").isSuccess());
    // A node left over from the failed statement would have no i and would add a null row, so the
    // comparison covers the undo as well as the two committed nodes.
    EXPECT_EQ(run("MATCH (n:P) RETURN n.i AS i ORDER BY i"), (std::vector<std::string>{"i1", "i2"}));
}

// Each write kind failing part way inside a transaction: the failure takes
// back every write of the statement, and the transaction goes on and
// commits the statements around it, through a transaction object and
// through BEGIN.
TEST_F(Statements, AFailedStatementInATransactionLeavesNoneOfItsWrites) {
    // Computed once and shared by all cases: it holds the graph as the two statements around the
    // failure leave it, and each case must end up the same.
    const std::vector<std::string> expected = qav::test::referenceDump(dir.file("reference.db"));
    for (const bool throughBegin : {false, true}) {
        for (const auto& c : qav::test::failingStatements()) {
            SCOPED_TRACE(std::string(c.name) + (throughBegin ? " (BEGIN)" : " (transaction object)"));
            // Each case and route gets a file of its own, so nothing a case leaves behind can
            // affect the next one.
            const std::string path = dir.file(std::string(c.name) + (throughBegin ? "-begin" : "-object") + ".db");
            qav::Database db(path);
            for (const std::string& statement : qav::test::seedStatements()) {
                ASSERT_TRUE(db.execute(statement).isSuccess()) << statement;
            }
            const std::string limit = c.limit ? c.limit : "";
            if (c.limit) {
                // Set before the transaction begins, so that it is committed and is not part of
                // what the failure undoes. It therefore also applies to the two statements around
                // the failing one.
                ASSERT_TRUE(db.execute("CALL dbms.setConfig('" + limit + "', 1)").isSuccess());
            }
            // Left empty on the BEGIN route. The helper below uses that to choose between the
            // transaction object and the database, so both routes share the remaining steps.
            std::optional<qav::Transaction> tx;
            if (throughBegin) {
                ASSERT_TRUE(db.execute("BEGIN").isSuccess());
            } else {
                tx.emplace(db.beginTransaction());
            }
            const auto run = [&](const std::string& statement) {
                return tx ? tx->execute(statement) : db.execute(statement);
            };
            ASSERT_TRUE(run(qav::test::kBeforeFailure).isSuccess());
            const qav::Result failed = run(c.statement);
            ASSERT_FALSE(failed.isSuccess());
            // Looks for a part of the message, enough to show that the statement failed for the
            // intended reason and not for some other one.
            EXPECT_NE(failed.getError().find(c.error), std::string::npos) << failed.getError();
            // Finds the node made before the failure and changes it. This shows that the earlier
            // write is still there and that the transaction accepts more work.
            ASSERT_TRUE(run(qav::test::kAfterFailure).isSuccess());
            if (tx) {
                ASSERT_TRUE(tx->isActive());
                tx->commit();
            } else {
                ASSERT_TRUE(db.execute("COMMIT").isSuccess());
            }
            if (c.limit) {
                // Lifted before the dumps, whose queries would otherwise run under the limit while
                // the reference was taken without one. It has to wait until the transaction has
                // ended, so that it commits on its own.
                ASSERT_TRUE(db.execute("CALL dbms.setConfig('" + limit + "', 0)").isSuccess());
            }
            EXPECT_EQ(qav::test::dumpDifference(qav::test::dumpGraph(db), expected), "");
            db.close();
            // The dump's first query reopens the closed database, so this comparison is made
            // against what reached the file.
            EXPECT_EQ(qav::test::dumpDifference(qav::test::dumpGraph(db), expected), "") << "after a reopen";
        }
    }
}

// cancel() from another thread stops the statement running on the database,
// through execute(), inside BEGIN and inside a Transaction object: it fails,
// its writes are taken back, a transaction around it goes on, and the next
// statement runs.
TEST_F(Statements, CancelFromAnotherThreadStopsTheRunningStatement) {
    run("CREATE (:P {i: 1})");
    // A hundred thousand squared rows: only a cancel ends it before its time limit.
    const std::string endless = "UNWIND range(1, 100000) AS x UNWIND range(1, 100000) AS y CREATE (:Gone)";
    // Runs the statement on a second thread and calls cancel() every two milliseconds until it
    // ends. One call would not do: if it came before the statement had started, it would have no
    // effect and the statement would run on.
    const auto cancelled = [&](const std::function<qav::Result()>& statement) {
        std::future<qav::Result> result = std::async(std::launch::async, statement);
        while (result.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) db.cancel();
        return rows(result.get());
    };
    const std::vector<std::string> failure = {"error: Statement cancelled."};
    EXPECT_EQ(cancelled([&] { return db.execute(endless); }), failure);
    EXPECT_EQ(count("Gone"), "i0");

    ASSERT_TRUE(db.execute("BEGIN").isSuccess());
    run("CREATE (:P {i: 2})");
    // The cancelled statement runs between the creation of node 2 and the COMMIT, so only its own
    // writes may be lost.
    EXPECT_EQ(cancelled([&] { return db.execute(endless); }), failure);
    ASSERT_TRUE(db.execute("COMMIT").isSuccess());

    qav::Transaction tx = db.beginTransaction();
    ASSERT_TRUE(tx.execute("CREATE (:P {i: 3})").isSuccess());
    EXPECT_EQ(cancelled([&] { return tx.execute(endless); }), failure);
    ASSERT_TRUE(tx.isActive());
    tx.commit();

    // One node from each route must have survived: the one committed alone, the one from BEGIN and
    // the one from the transaction object.
    EXPECT_EQ(run("MATCH (n:P) RETURN n.i AS i ORDER BY i"), (std::vector<std::string>{"i1", "i2", "i3"}));
    EXPECT_EQ(count("Gone"), "i0");
    db.cancel();  // nothing runs: the next statement is not touched
    EXPECT_EQ(count("P"), "i3");
}

TEST_F(Statements, SlowQueriesAreLoggedStrictlyAboveTheThreshold) {
    // The store is fetched from the storage object just below, before any statement has run that
    // would open the database on demand.
    db.open();
    // The settings live in the system-state store; the configuration
    // procedures write them inside a statement's transaction.
    auto& store = *qav::DatabaseAccess::impl(db).database.getStorage()->getSystemStateManager();
    const std::string key = graph::config::SystemConfigManager::CONFIG_KEY;
    struct Case {
        bool enabled;
        int64_t thresholdMs;
        bool logged;
    };
    // Logging is expected with a threshold of 0, not with one of 3600000 ms, which no statement
    // here comes near, and not when the switch is off, even at 0.
    for (const Case c : {Case{true, 0, true}, Case{true, 3600000, false}, Case{false, 0, false}}) {
        // The store is written directly, not through a statement, so a transaction is opened
        // around the two writes and its commit makes them take effect.
        qav::Transaction writer = db.beginTransaction();
        store.set<bool>(key, "query.slow_log.enabled", c.enabled);
        store.set<int64_t>(key, "query.slow_log.threshold_ms", c.thresholdMs);
        writer.commit();
        testing::internal::CaptureStdout();
        db.execute("RETURN 1 AS one");
        db.execute("BEGIN");
        db.execute("COMMIT");
        {
            qav::Transaction tx = db.beginTransaction();
            // This transaction is dropped without a commit, which is harmless for a read. Its
            // statement is there to show that it adds no line of its own to the log.
            tx.execute("RETURN 2 AS two");
        }
        const std::string out = testing::internal::GetCapturedStdout();
        // The figure is the measured time truncated to whole milliseconds,
        // which a slow machine can push past 0.
        const bool logged = out.find("Slow query (") != std::string::npos &&
                            out.find("ms): RETURN 1 AS one") != std::string::npos;
        EXPECT_EQ(logged, c.logged) << out;
        // The first and the last match are at the same place when there is one line, and both are
        // npos when there is none. BEGIN, COMMIT and the transaction's statement must therefore
        // not be logged.
        EXPECT_EQ(out.find("Slow query"), out.rfind("Slow query")) << out;  // the one statement at most
    }
}

// The engine keeps the settings in memory: a change is seen by the next
// statement, a rolled-back one is gone again, and a reopen reads the file.
TEST_F(Statements, ASettingIsSeenByTheNextStatementAndGoesWithItsRollback) {
    ASSERT_TRUE(db.execute("CREATE (:H)-[:R]->(:H)-[:R]->(:H)").isSuccess());
    // On a chain of three nodes this finds two paths of one step and one path of two steps, so an
    // unlimited walk counts 3.
    const std::string walk = "MATCH (a)-[*1..2]->(b) RETURN count(*) AS c";
    // Tells by behaviour whether the limit applies: the full count means no, and an error naming
    // the setting means yes. Any other answer fails the checks inside.
    const auto limited = [&] {
        const std::vector<std::string> got = run(walk);
        if (got == std::vector<std::string>{"i3"}) return false;
        EXPECT_EQ(got.size(), 1u);
        EXPECT_NE(got.front().find("query.max_var_length_depth"), std::string::npos) << got.front();
        return true;
    };
    // The caller passes in how to execute, so the same helper works on the database and on a
    // transaction object. A failed ASSERT here leaves only the helper, not the test.
    const auto setDepth = [&](int depth, const std::function<qav::Result(const std::string&)>& execute) {
        const qav::Result set = execute("CALL dbms.setConfig('query.max_var_length_depth', " +
                                        std::to_string(depth) + ")");
        ASSERT_TRUE(set.isSuccess()) << set.getError();
    };
    const auto direct = [&](const std::string& q) { return db.execute(q); };
    EXPECT_FALSE(limited());
    // A depth of 1 is too short for the walk's two steps. From here on the committed value is 1,
    // and each attempt to set 0 that is undone must bring the limit back.
    setDepth(1, direct);
    EXPECT_TRUE(limited());

    // Through BEGIN: seen inside the transaction, gone with its rollback.
    ASSERT_TRUE(db.execute("BEGIN").isSuccess());
    // 0 lifts the limit. The walk that follows runs in the same transaction and has to see the
    // uncommitted value.
    setDepth(0, direct);
    EXPECT_FALSE(limited());
    ASSERT_TRUE(db.execute("ROLLBACK").isSuccess());
    EXPECT_TRUE(limited());

    // Through a transaction object, rolled back and dropped unfinished.
    {
        qav::Transaction tx = db.beginTransaction();
        setDepth(0, [&](const std::string& q) { return tx.execute(q); });
        tx.rollback();
    }
    EXPECT_TRUE(limited());
    {
        qav::Transaction tx = db.beginTransaction();
        setDepth(0, [&](const std::string& q) { return tx.execute(q); });
    }
    EXPECT_TRUE(limited());

    // A statement failing after its setConfig takes it back, on its own
    // and inside BEGIN.
    const std::string failing =
        "CALL dbms.setConfig('query.max_var_length_depth', 0) YIELD key WITH key UNWIND [1, 0] AS x "
        "RETURN 1 / x AS y";
    EXPECT_EQ(run(failing), std::vector<std::string>{"error: Division by zero"});
    EXPECT_TRUE(limited());
    ASSERT_TRUE(db.execute("BEGIN").isSuccess());
    EXPECT_EQ(run(failing), std::vector<std::string>{"error: Division by zero"});
    // Checked before the COMMIT as well as after it: the failed statement's setting must be gone
    // at once, while the transaction around it is still open.
    EXPECT_TRUE(limited());
    ASSERT_TRUE(db.execute("COMMIT").isSuccess());
    EXPECT_TRUE(limited());

    // The debug switch follows the rollback too.
    graph::log::Log::debugEnabled_ = false;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(db.execute("BEGIN").isSuccess());
    ASSERT_TRUE(db.execute("CALL dbms.setConfig('log.level', 'DEBUG')").isSuccess());
    // Read before the ROLLBACK but checked after the capture has ended, so a failed check does not
    // print its message into the captured output.
    const bool debugInside = graph::log::Log::debugEnabled_;
    ASSERT_TRUE(db.execute("ROLLBACK").isSuccess());
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(debugInside);
    EXPECT_FALSE(graph::log::Log::debugEnabled_);

    setDepth(0, direct);
    db.close();
    EXPECT_FALSE(limited()) << "after a reopen";
    // Both values are taken through a reopen. 0 behaves like a new database, so on its own it
    // would not show that the setting had been saved; 1 does.
    setDepth(1, direct);
    db.close();
    EXPECT_TRUE(limited()) << "after a reopen";
}

// One cached read statement run again and again in one transaction: each
// result keeps its own rows while later runs reuse the kept plan.
TEST_F(Statements, ResultsOfACachedStatementKeepTheirOwnRowsThroughLaterRuns) {
    db.execute("CREATE (:Person {id: 1, name: 'ann', age: 30}), (:Person {id: 2, name: 'bob', age: 41}), "
               "(:Person {id: 3, name: 'cy', age: 52})");
    // The index is created after the nodes, so it has to take in those already stored.
    db.execute("CREATE INDEX ON :Person(id)");
    const std::vector<std::pair<std::string, std::vector<std::string>>> forms = {
        {"MATCH (p:Person) WHERE p.id = $id RETURN p.age AS n", {"i30", "i41", "i52"}},
        {"MATCH (p:Person {id: $id}) RETURN p.name AS name, p.age AS n", {"'ann' i30", "'bob' i41", "'cy' i52"}},
    };
    for (const auto& [query, want] : forms) {
        SCOPED_TRACE(query);
        qav::Transaction tx = db.beginReadOnlyTransaction();
        std::vector<qav::Result> kept;
        // The results are collected unread while the same query runs again with other ids. Rows
        // shared with the plan would by now show the last run's values.
        for (int64_t id : {1, 2, 3}) kept.push_back(tx.execute(query, {{"id", id}}));
        // Id 9 matches nothing. The last run therefore leaves an empty result, which must neither
        // empty the earlier ones nor show one of their rows.
        kept.push_back(tx.execute(query, {{"id", int64_t{9}}}));
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(rows(kept[i]), std::vector<std::string>{want[i]});
        EXPECT_TRUE(rows(kept.back()).empty());
        tx.commit();
    }
}

// A thread's next statement takes the result its last one left behind:
// nothing of the last one (rows, columns, the cursor, the node-column
// answers) may show in the next, whatever shapes alternate, in a read-only
// transaction and statement by statement, across a write and a schema change.
TEST_F(Statements, EachStatementsResultShowsOnlyItsOwnRowsAndColumns) {
    db.execute("CREATE (:Person {id: 1, name: 'ann', age: 30}), (:Person {id: 2, name: 'bob', age: 41}), "
               "(:Person {id: 3, name: 'cy', age: 52})");
    db.execute("CREATE INDEX ON :Person(id)");
    // One statement with its expected outcome. For a failing statement the list holds just the
    // error line, and an empty probe means that only success is checked.
    struct Step {
        std::string query;
        qav::Params params;
        std::string probe;  // the name each row is read by
        std::vector<std::string> want;  // the column names joined, then each row's probe
    };
    const std::string byId = "MATCH (p:Person) WHERE p.id = $id RETURN p.age AS n";
    // The id query comes back between other shapes on purpose: after a node column, an empty
    // result, two columns, an error and two rows. Each of these could leave something behind that
    // its single row would reveal.
    const std::vector<Step> reads = {
        {byId, {{"id", int64_t{1}}}, "n", {"n", "i30"}},
        {byId, {{"id", int64_t{2}}}, "n", {"n", "i41"}},
        {"MATCH (p:Person) WHERE p.id = $id RETURN p", {{"id", int64_t{3}}}, "name", {"p", "'cy'"}},
        {byId, {{"id", int64_t{9}}}, "n", {"n"}},
        {"MATCH (p:Person {id: $id}) RETURN p.name AS name, p.age AS n", {{"id", int64_t{1}}}, "n", {"name,n", "i30"}},
        {"RETURN $missing AS m", {}, "m", {"error: Missing query parameter: $missing"}},
        {byId, {{"id", int64_t{3}}}, "n", {"n", "i52"}},
        {"UNWIND [1, 2] AS k RETURN k AS n", {}, "n", {"n", "i1", "i2"}},
        {byId, {{"id", int64_t{1}}}, "n", {"n", "i30"}},
    };
    std::vector<Step> statements = reads;
    // A write without RETURN has no columns, so the joined names are one empty string and no rows
    // follow.
    statements.push_back({"CREATE (:Person {id: 4, age: 63})", {}, "n", {""}});
    // Must find the node created by the step before, although the same query has already run
    // several times.
    statements.push_back({byId, {{"id", int64_t{4}}}, "n", {"n", "i63"}});
    statements.push_back({"CREATE INDEX ON :Person(age)", {}, "", {}});
    // The same query again after the schema change. A plan kept from before the new index must
    // still give the right row.
    statements.push_back({byId, {{"id", int64_t{2}}}, "n", {"n", "i41"}});
    statements.push_back({"MATCH (p:Person) WHERE p.age = $age RETURN p.id AS n", {{"age", int64_t{52}}}, "n",
                          {"n", "i3"}});
    const auto shown = [](const qav::Result& result, const std::string& probe) {
        if (!result.isSuccess()) return std::vector<std::string>{"error: " + result.getError()};
        std::string columns;
        // Unlike the fixture's rows(), this puts the column names first, so a column left over
        // from the previous result shows even when there are no rows.
        for (int i = 0; i < result.getColumnCount(); ++i) columns += (i ? "," : "") + result.getColumnName(i);
        std::vector<std::string> out{columns};
        while (result.hasNext()) {
            result.next();
            out.push_back(text(result.get(probe)));
        }
        return out;
    };
    {
        qav::Transaction tx = db.beginReadOnlyTransaction();
        // Only the reading steps run here, as the transaction is read-only. The longer list with
        // the writes follows outside it, each statement on its own.
        for (const Step& step : reads) {
            SCOPED_TRACE(step.query);
            EXPECT_EQ(shown(tx.execute(step.query, step.params), step.probe), step.want);
        }
        tx.commit();
    }
    for (const Step& step : statements) {
        SCOPED_TRACE(step.query);
        const qav::Result result = db.execute(step.query, step.params);
        if (step.probe.empty()) {
            EXPECT_TRUE(result.isSuccess()) << result.getError();
            continue;
        }
        EXPECT_EQ(shown(result, step.probe), step.want);
    }
}

// A result made on a thread that has ended reads whole and is freed on
// another; the ended thread's spare goes with it (the sanitizer build checks
// for leaks).
TEST_F(Statements, ResultsOfAThreadThatEndedReadWholeElsewhere) {
    db.execute("CREATE (:Person {id: 1, age: 30}), (:Person {id: 2, age: 41})");
    db.execute("CREATE INDEX ON :Person(id)");
    const std::string query = "MATCH (p:Person) WHERE p.id = $id RETURN p.age AS n";
    std::optional<qav::Result> moved;
    std::thread worker([&] {
        qav::Transaction tx = db.beginReadOnlyTransaction();
        // The first result is read and freed on the worker thread itself. The second is moved out
        // unread, so its rows are first read after that thread has ended.
        EXPECT_EQ(rows(tx.execute(query, {{"id", int64_t{1}}})), std::vector<std::string>{"i30"});
        moved.emplace(tx.execute(query, {{"id", int64_t{2}}}));
        tx.commit();
    });
    // Joining comes before any use of the moved result: it orders the two threads' accesses, and
    // the worker's thread-local objects are gone by then.
    worker.join();
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(rows(*moved), std::vector<std::string>{"i41"});
    // Frees the result on this thread, and the query after it shows that the database still
    // answers here.
    moved.reset();
    EXPECT_EQ(run(query, {{"id", int64_t{1}}}), std::vector<std::string>{"i30"});
}

// A kept plan takes each run's parameters into the map of its last run: a
// parameter the next run does not pass must be missing there, not the old
// value, both in a transaction and statement by statement.
TEST_F(Statements, AKeptPlanSeesOnlyTheParametersOfItsOwnRun) {
    db.execute("CREATE (:Person {id: 1, age: 30}), (:Person {id: 2, age: 41})");
    db.execute("CREATE INDEX ON :Person(id)");
    const std::string query = "MATCH (p:Person) WHERE p.id = $id RETURN p.age AS n, $x AS x";
    // Runs that omit a parameter follow runs that passed it. With the old x kept, the second step
    // would give "i41 i7" instead of an error; with the old id kept, the fourth would find node 2.
    // Id 9 gives no rows, which is not an error.
    const std::vector<std::pair<qav::Params, std::vector<std::string>>> steps = {
        {{{"id", int64_t{1}}, {"x", int64_t{7}}}, {"i30 i7"}},
        {{{"id", int64_t{2}}}, {"error: Missing query parameter: $x"}},
        {{{"id", int64_t{2}}, {"x", std::string("s")}}, {"i41 's'"}},
        {{{"x", int64_t{8}}}, {"error: Missing query parameter: $id"}},
        {{{"id", int64_t{9}}, {"x", int64_t{8}}}, {}},
        {{{"id", int64_t{1}}, {"x", int64_t{8}}}, {"i30 i8"}},
    };
    qav::Transaction tx = db.beginReadOnlyTransaction();
    for (const auto& [params, want] : steps) EXPECT_EQ(rows(tx.execute(query, params)), want);
    tx.commit();
    // The same steps again without a surrounding transaction, where each run begins and ends its
    // own.
    for (const auto& [params, want] : steps) EXPECT_EQ(run(query, params), want);
}

TEST_F(Statements, ResultsOutliveTheirDatabase) {
    auto owner = std::make_unique<qav::Database>(dir.file("other.db"));
    owner->execute("CREATE (:Person:Admin {name: 'ann'})-[:KNOWS {since: 2001}]->(:Person {name: 'bob'})");
    qav::Result nodes = owner->execute("MATCH (a)-[r:KNOWS]->(b) RETURN a, r");
    // Destroys the database before a single row has been read, so the result must hold its rows,
    // labels and type names itself.
    owner.reset();
    ASSERT_TRUE(nodes.hasNext());
    nodes.next();
    const auto a = std::get<std::shared_ptr<qav::Node>>(nodes.get("a"));
    EXPECT_EQ(a->labels, (std::vector<std::string>{"Person", "Admin"}));
    // The single label field holds the first of the node's labels.
    EXPECT_EQ(a->label, "Person");
    EXPECT_EQ(std::get<std::shared_ptr<qav::Edge>>(nodes.get("r"))->type, "KNOWS");
}

TEST_F(Statements, CloseKeepsCommittedWorkAndReopensOnDemand) {
    run("CREATE (:P)");
    ASSERT_TRUE(db.execute("BEGIN").isSuccess());
    run("CREATE (:P)");
    // Closing with a transaction open discards its work and ends it. The count that follows
    // reopens the file and finds one node, not two.
    db.close();
    EXPECT_FALSE(db.hasActiveTransaction());
    EXPECT_EQ(count("P"), "i1");
    // The statement after the close committed on its own.
    run("CREATE (:P)");
    db.close();
    // If the closed transaction were still in force after the reopen, the second node would have
    // been lost with this close. A count of 2 shows that it was committed.
    EXPECT_EQ(count("P"), "i2");
}

TEST_F(Statements, DirectWritesAreReadBackByQueries) {
    auto tags = std::make_shared<qav::ValueList>();
    tags->items = {int64_t{1}, 0.5};
    // Person is passed twice but must be stored once; the labels read back below are Person and
    // Admin.
    const int64_t a = db.createNode(std::vector<std::string>{"Person", "Person", "Admin"}, {{"name", std::string("ann")}, {"tags", tags}});
    const auto others = db.createNodes("Person", {{{"name", std::string("bob")}}, {{"name", std::string("cy")}}});
    db.createEdge(a, others[0], "KNOWS", {{"since", int64_t{2001}}});
    db.createEdges("KNOWS", {{others[0], others[1], {{"since", int64_t{2002}}}}});
    // Seven labels are refused, and so is an edge to an id that no node has. The count of 3 below
    // shows that neither call left a node behind.
    EXPECT_THROW(db.createNode(std::vector<std::string>{"A", "B", "C", "D", "E", "F", "G"}, {}), std::runtime_error);
    EXPECT_THROW(db.createEdge(a, 987654, "KNOWS", {}), std::runtime_error);

    EXPECT_EQ(run("MATCH (n) RETURN count(n) AS c"), std::vector<std::string>{"i3"});
    EXPECT_EQ(run("MATCH (x:Admin) RETURN x.name AS name, x.tags AS tags, labels(x) AS labels"),
              std::vector<std::string>{"'ann' [i1,d0.5] ['Person','Admin']"});
    EXPECT_EQ(run("MATCH (x)-[r:KNOWS]->(y) RETURN x.name AS x, r.since AS since, y.name AS y ORDER BY since"),
              (std::vector<std::string>{"'ann' i2001 'bob'", "'bob' i2002 'cy'"}));

    ASSERT_TRUE(db.execute("BEGIN").isSuccess());
    // A direct call made after BEGIN joins that transaction: the query sees the node, and the
    // ROLLBACK removes it.
    db.createNode("Temp", {});
    EXPECT_EQ(count("Temp"), "i1");
    ASSERT_TRUE(db.execute("ROLLBACK").isSuccess());
    EXPECT_EQ(count("Temp"), "i0");
}

TEST_F(Statements, RefusedDirectWritesLeaveNothingBehind) {
    ASSERT_TRUE(db.execute("CREATE CONSTRAINT u FOR (n:U) REQUIRE n.name IS UNIQUE").isSuccess());
    ASSERT_TRUE(db.execute("CREATE CONSTRAINT nn FOR (n:N) REQUIRE n.name IS NOT NULL").isSuccess());
    // This node holds the name the duplicates collide with and is the valid end of the edges. It
    // is the one node that must remain after each case.
    const int64_t a = db.createNode("U", {{"name", std::string("a")}});
    struct Case {
        std::string name;
        std::function<void()> write;
    };
    // Both batches start with a valid entry and fail on the second, so the undo has to cover the
    // whole call and not just the entry that was refused.
    const std::vector<Case> cases = {
        // The node is stored before its properties are refused.
        {"duplicate property", [&] { db.createNode("U", {{"name", std::string("a")}}); }},
        {"missing property", [&] { db.createNode("N", {}); }},
        {"batch with a duplicate", [&] { db.createNodes("U", {{{"name", std::string("b")}}, {{"name", std::string("a")}}}); }},
        {"seven labels", [&] { db.createNode(std::vector<std::string>{"A", "B", "C", "D", "E", "F", "G"}, {}); }},
        {"edge to nowhere", [&] { db.createEdge(a, a + 1000, "R", {}); }},
        {"edge batch to nowhere", [&] { db.createEdges("R", {{a, a, {}}, {a + 1000, a, {}}}); }},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(c.write(), std::runtime_error) << c.name;
        EXPECT_EQ(run("MATCH (n) RETURN count(n) AS c"), std::vector<std::string>{"i1"}) << c.name;
        EXPECT_EQ(run("MATCH ()-[r]->() RETURN count(r) AS c"), std::vector<std::string>{"i0"}) << c.name;
        // A transaction left open by a refused call would swallow the next case's work, so this is
        // checked each time.
        EXPECT_FALSE(db.hasActiveTransaction()) << c.name;
    }
}

// Constraints look at an entity as its statement or call leaves it: made
// first and given its properties after is no violation; still missing one
// at the end is, and leaves nothing behind, also inside BEGIN.
TEST_F(Statements, ConstraintsSeeEachEntityAsItsStatementOrCallLeavesIt) {
    for (const char* schema : {"CREATE CONSTRAINT nn FOR (n:N) REQUIRE n.i IS NOT NULL",
                               "CREATE CONSTRAINT k FOR (u:User) REQUIRE (u.tenant, u.login) IS NODE KEY",
                               "CREATE CONSTRAINT rn FOR ()-[r:R]-() REQUIRE r.w IS NOT NULL"}) {
        ASSERT_TRUE(db.execute(schema).isSuccess()) << schema;
    }
    // Both ends of every edge below. There are exactly two P nodes, so the condition id(a) < id(b)
    // in the edge statements selects one pair and gives one edge.
    const int64_t a = db.createNode("P", {});
    const int64_t b = db.createNode("P", {});
    struct Case {
        std::string name;
        std::function<void()> write;
        bool succeeds;
    };
    // Wraps a statement so that it throws on failure, as the direct calls do, and both kinds of
    // write can share one table. The text is captured by value because the wrapper runs after this
    // call has returned.
    const auto cypher = [&](const std::string& statement) {
        return [this, statement] {
            const qav::Result result = db.execute(statement);
            if (!result.isSuccess()) throw std::runtime_error(result.getError());
        };
    };
    // The first group ends with the required properties in place, even where they are set one by
    // one after the creation. The second group ends without one, including the case that sets it
    // and removes it again.
    const std::vector<Case> cases = {
        {"createNode", [&] { db.createNode("N", {{"i", int64_t{7}}}); }, true},
        {"createNode with labels", [&] { db.createNode(std::vector<std::string>{"N", "O"}, {{"i", int64_t{7}}}); }, true},
        {"createNodes", [&] { db.createNodes("N", {{{"i", int64_t{1}}}, {{"i", int64_t{2}}}}); }, true},
        {"createNode under a node key",
         [&] { db.createNode("User", {{"tenant", int64_t{1}}, {"login", std::string("a")}}); }, true},
        {"createEdge", [&] { db.createEdge(a, b, "R", {{"w", int64_t{1}}}); }, true},
        {"createEdges", [&] { db.createEdges("R", {{a, b, {{"w", int64_t{2}}}}, {b, a, {{"w", int64_t{3}}}}}); }, true},
        {"MERGE ON CREATE SET", cypher("MERGE (n:N {k: 1}) ON CREATE SET n.i = 2"), true},
        {"CREATE then SET", cypher("CREATE (n:N) SET n.i = 3"), true},
        {"node key SET one by one", cypher("CREATE (u:User) SET u.tenant = 2 SET u.login = 'b'"), true},
        {"edge SET after CREATE", cypher("MATCH (a:P), (b:P) WHERE id(a) < id(b) CREATE (a)-[r:R]->(b) SET r.w = 4"),
         true},
        {"createNode without the property", [&] { db.createNode("N", {{"j", int64_t{1}}}); }, false},
        {"createNodes with one without", [&] { db.createNodes("N", {{{"i", int64_t{1}}}, {{"j", int64_t{1}}}}); },
         false},
        {"createNode with half a node key", [&] { db.createNode("User", {{"tenant", int64_t{9}}}); }, false},
        {"createEdge without the property", [&] { db.createEdge(a, b, "R", {}); }, false},
        {"createEdges with one without", [&] { db.createEdges("R", {{a, b, {{"w", int64_t{5}}}}, {a, b, {}}}); },
         false},
        {"MERGE without ON CREATE SET", cypher("MERGE (n:N {k: 9})"), false},
        {"CREATE then SET another", cypher("CREATE (n:N) SET n.j = 1"), false},
        {"SET then REMOVE", cypher("CREATE (n:N) SET n.i = 1 REMOVE n.i"), false},
        {"edge without the property", cypher("MATCH (a:P), (b:P) WHERE id(a) < id(b) CREATE (a)-[:R]->(b)"), false},
    };
    // The pass without BEGIN has to come first, because its writes are stored and are what the
    // final counts measure.
    for (const bool inBegin : {false, true}) {
        // The node keys of the first pass are taken.
        if (inBegin) run("MATCH (u:User) DELETE u");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (inBegin ? " inside BEGIN" : ""));
            const std::vector<std::string> nodesBefore = run("MATCH (n) RETURN count(n) AS c");
            const std::vector<std::string> edgesBefore = run("MATCH ()-[r]->() RETURN count(r) AS c");
            if (inBegin) {
                ASSERT_TRUE(db.execute("BEGIN").isSuccess());
            }
            if (c.succeeds) {
                EXPECT_NO_THROW(c.write());
            } else {
                EXPECT_THROW(c.write(), std::runtime_error);
                // On the BEGIN pass these counts run inside the still open transaction, so the
                // refused write must be gone at once and not only after the ROLLBACK.
                EXPECT_EQ(run("MATCH (n) RETURN count(n) AS c"), nodesBefore);
                EXPECT_EQ(run("MATCH ()-[r]->() RETURN count(r) AS c"), edgesBefore);
            }
            if (inBegin) {
                // Also undoes the writes that succeeded, so the second pass adds nothing to the
                // final counts.
                ASSERT_TRUE(db.execute("ROLLBACK").isSuccess());
            } else {
                EXPECT_FALSE(db.hasActiveTransaction());
            }
        }
    }
    // Every entity the statements and calls stored keeps its constraints.
    EXPECT_EQ(run("MATCH (n:N) WHERE n.i IS NULL RETURN count(n) AS c"), std::vector<std::string>{"i0"});
    // From the first pass: one node each from the two createNode calls, two from createNodes, and
    // one each from MERGE and from CREATE then SET, which makes 6.
    EXPECT_EQ(run("MATCH (n:N) RETURN count(n) AS c"), std::vector<std::string>{"i6"});
    EXPECT_EQ(run("MATCH (u:User) WHERE u.tenant IS NULL OR u.login IS NULL RETURN count(u) AS c"),
              std::vector<std::string>{"i0"});
    EXPECT_EQ(run("MATCH ()-[r:R]->() WHERE r.w IS NULL RETURN count(r) AS c"), std::vector<std::string>{"i0"});
    // One edge from createEdge, two from createEdges and one from the statement that sets w after
    // creating the edge make 4.
    EXPECT_EQ(run("MATCH ()-[r:R]->() RETURN count(r) AS c"), std::vector<std::string>{"i4"});
}

}  // namespace
