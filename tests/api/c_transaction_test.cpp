/*
 * Exercises explicit transactions of the C driver, from begin through execute to commit, rollback
 * or close. The fixture's helpers open a handle, run a statement in it and free the result, while
 * count looks at the stored graph from outside the transaction. Commit and rollback finalize a
 * handle, after which close is still accepted; closing an active handle undoes its statements. The
 * helpers work on the fixture's db, which one test exchanges for a database of its own and another
 * closes early, so both have to put that member right again.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "api/c_driver_fixture.hpp"
#include "api/failing_statement_cases.hpp"

namespace {

using qav::test::capture;
using qav::test::DriverTest;
using qav::test::invalid;
using qav::test::ok;
using qav::test::Outcome;

// Execute, commit and rollback on a finalized handle are all held to this same outcome.
const Outcome kFinalized{QAV_DRIVER_TRANSACTION_ERROR, "transaction is already finalized"};

class DriverTransaction : public DriverTest {
protected:
    // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
    // that returns one. After a failure the caller gets whatever the call left in txn, starting
    // from null.
    qav_driver_txn_t* begin(bool readOnly = false) {
        qav_driver_txn_t* txn = nullptr;
        const Outcome o = capture([&](auto e) {
            return readOnly ? qav_driver_txn_begin_read_only(db, &txn, e) : qav_driver_txn_begin(db, &txn, e);
        });
        EXPECT_EQ(o, ok());
        return txn;
    }

    // The result pointer starts as a made-up address, so a failing call that forgets to clear it
    // is told apart from one that sets it to null. The result is freed here, and callers judge the
    // outcome alone.
    Outcome execute(qav_driver_txn_t* txn, const char* cypher, const qav_driver_params_t* params = nullptr) {
        qav_driver_result_t* result = reinterpret_cast<qav_driver_result_t*>(0x5);
        const Outcome o = capture([&](auto e) { return qav_driver_txn_execute(txn, cypher, params, &result, e); });
        if (o.status == QAV_DRIVER_OK) {
            EXPECT_NE(result, nullptr);
        } else {
            EXPECT_EQ(result, nullptr) << "a failure leaves no result handle";
        }
        // The made-up address must not reach the free function. If the call left it in place, null
        // is passed instead, which is accepted.
        qav_driver_result_free(result == reinterpret_cast<qav_driver_result_t*>(0x5) ? nullptr : result);
        return o;
    }

    // Cypher takes no parameter in place of a label, so the label is pasted into the text. The -1
    // keeps a failed read apart from a true count of 0. Callers end their transactions first, so
    // the number shows what was really kept.
    int64_t count(const char* label) {
        const std::string query = std::string("MATCH (n:") + label + ") RETURN count(n) AS c";
        qav_driver_result_t* r = row(query.c_str());
        int64_t c = -1;
        EXPECT_EQ(qav_driver_result_get_int64(r, 0, &c, nullptr), QAV_DRIVER_OK);
        qav_driver_result_free(r);
        return c;
    }
};

TEST_F(DriverTransaction, CallsCheckArgumentsInOrder) {
    // Starts non-null so that the check after the table proves that a failing begin clears it.
    qav_driver_txn_t* txn = reinterpret_cast<qav_driver_txn_t*>(0x6);
    qav_driver_result_t* result = nullptr;
    // Several cases get more than one argument wrong at once, and the message tells which is
    // checked first. Begin with neither a database nor an out-pointer, for example, complains
    // about txn_out.
    const struct {
        const char* name;
        std::function<qav_driver_status_t(qav_driver_error_t**)> call;
        Outcome expected;
    } cases[] = {
        {"begin out first", [](auto e) { return qav_driver_txn_begin(nullptr, nullptr, e); },
         invalid("txn_out must not be null")},
        {"begin db", [&](auto e) { return qav_driver_txn_begin(nullptr, &txn, e); }, invalid("db must not be null")},
        {"read-only db", [&](auto e) { return qav_driver_txn_begin_read_only(nullptr, &txn, e); },
         invalid("db must not be null")},
        {"execute out first", [](auto e) { return qav_driver_txn_execute(nullptr, nullptr, nullptr, nullptr, e); },
         invalid("result_out must not be null")},
        {"execute txn", [&](auto e) { return qav_driver_txn_execute(nullptr, nullptr, nullptr, &result, e); },
         invalid("txn must not be null")},
        {"commit", [](auto e) { return qav_driver_txn_commit(nullptr, e); }, invalid("txn must not be null")},
        {"rollback", [](auto e) { return qav_driver_txn_rollback(nullptr, e); }, invalid("txn must not be null")},
        {"close null", [](auto e) { return qav_driver_txn_close(nullptr, e); }, ok()},
    };
    for (const auto& c : cases) EXPECT_EQ(capture(c.call), c.expected) << c.name;
    EXPECT_EQ(txn, nullptr);

    txn = begin();
    // The handle is active and the out-pointer valid, so the missing text is now the one thing
    // left to refuse.
    EXPECT_EQ(capture([&](auto e) { return qav_driver_txn_execute(txn, nullptr, nullptr, &result, e); }),
              invalid("cypher must not be null"));
    ASSERT_EQ(qav_driver_txn_commit(txn, nullptr), QAV_DRIVER_OK);
    // A finalized handle is checked before the text.
    EXPECT_EQ(capture([&](auto e) { return qav_driver_txn_execute(txn, nullptr, nullptr, &result, e); }), kFinalized);
    EXPECT_EQ(capture([&](auto e) { return qav_driver_txn_commit(txn, e); }), kFinalized);
    EXPECT_EQ(capture([&](auto e) { return qav_driver_txn_rollback(txn, e); }), kFinalized);
    // Close is the one call a finalized handle still accepts.
    EXPECT_EQ(capture([&](auto e) { return qav_driver_txn_close(txn, e); }), ok());
}

// Three transactions end in three ways, each under its own label, so the counts at the end cannot
// influence one another.
TEST_F(DriverTransaction, CommitKeepsAndRollbackOrCloseUndoTheStatements) {
    qav_driver_params_t* params = nullptr;
    ASSERT_EQ(qav_driver_params_create(&params, nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(qav_driver_params_set_string(params, "name", "kept", nullptr), QAV_DRIVER_OK);

    qav_driver_txn_t* kept = begin();
    EXPECT_EQ(execute(kept, "CREATE (:Kept {name: $name})", params), ok());
    EXPECT_EQ(execute(kept, "CREATE (:Kept)"), ok());
    EXPECT_EQ(qav_driver_txn_commit(kept, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(qav_driver_txn_close(kept, nullptr), QAV_DRIVER_OK);

    qav_driver_txn_t* undone = begin();
    EXPECT_EQ(execute(undone, "CREATE (:Undone)"), ok());
    EXPECT_EQ(qav_driver_txn_rollback(undone, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(qav_driver_txn_close(undone, nullptr), QAV_DRIVER_OK);

    // Neither committed nor rolled back: close alone has to undo the statement.
    qav_driver_txn_t* abandoned = begin();
    EXPECT_EQ(execute(abandoned, "CREATE (:Abandoned)"), ok());
    EXPECT_EQ(qav_driver_txn_close(abandoned, nullptr), QAV_DRIVER_OK);

    EXPECT_EQ(count("Kept"), 2);
    EXPECT_EQ(count("Undone"), 0);
    EXPECT_EQ(count("Abandoned"), 0);
    // Both Kept nodes were stored but only the first was given a name through $name, so this count
    // is 1 where the plain one is 2. It shows that the parameter reached the statement.
    qav_driver_result_t* named = row("MATCH (n:Kept) WHERE n.name = 'kept' RETURN count(n) AS c");
    int64_t c = 0;
    EXPECT_EQ(qav_driver_result_get_int64(named, 0, &c, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(c, 1);
    qav_driver_result_free(named);
    qav_driver_params_free(params, nullptr);
}

// After each refused statement the same handle is used again, which shows that the error did not
// finalize it.
TEST_F(DriverTransaction, FailedStatementsAreClassifiedAndLeaveTheHandleActive) {
    qav_driver_txn_t* readOnly = begin(true);
    EXPECT_EQ(execute(readOnly, "CREATE (:A)"),
              (Outcome{QAV_DRIVER_READ_ONLY_VIOLATION, "Read-only transaction cannot execute write queries"}));
    EXPECT_EQ(execute(readOnly, "RETURN 1 AS one"), ok());
    // Only the status is compared, since the wording of a syntax error belongs to the parser.
    const Outcome syntax = execute(readOnly, "RETURN (");
    EXPECT_EQ(syntax.status, QAV_DRIVER_EXECUTION_ERROR) << syntax;
    EXPECT_EQ(qav_driver_txn_commit(readOnly, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(qav_driver_txn_close(readOnly, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(count("A"), 0);

    // Transaction statements go to the engine here, which refuses them with
    // a text about transactions: a transaction error, the handle unharmed.
    qav_driver_txn_t* txn = begin();
    for (const char* statement : {"COMMIT", "BEGIN"}) {
        const Outcome refused = execute(txn, statement);
        EXPECT_EQ(refused.status, QAV_DRIVER_TRANSACTION_ERROR) << refused;
    }
    // Had the refused COMMIT or BEGIN ended or replaced the transaction, this write or the commit
    // after it would fail. The final count is 1 because the earlier CREATE in the read-only handle
    // stored nothing.
    EXPECT_EQ(execute(txn, "CREATE (:A)"), ok());
    EXPECT_EQ(qav_driver_txn_commit(txn, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(qav_driver_txn_close(txn, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(count("A"), 1);
}

// A statement failing part way inside a driver transaction leaves none of
// its writes; the handle stays usable and commits the statements around it.
TEST_F(DriverTransaction, AFailedStatementLeavesNoneOfItsWrites) {
    // One dump serves all cases, because the graph at the end must be the same whichever statement
    // failed.
    const std::vector<std::string> expected = qav::test::referenceDump(dir.file("reference.db"));
    for (const auto& c : qav::test::failingStatements()) {
        SCOPED_TRACE(c.name);
        // Each case has its own file, so nothing one case leaves behind can reach the next.
        const std::string file = dir.file(std::string(c.name) + ".db");
        qav_driver_db_t* handle = nullptr;
        ASSERT_EQ(qav_driver_db_open(file.c_str(), &handle, nullptr), QAV_DRIVER_OK);
        // The helpers work on db, so the swap points them at this case's database while handle
        // keeps the fixture's own. No ASSERT stands between here and the swap back, as an early
        // return would leave the fixture holding the wrong database.
        std::swap(db, handle);
        for (const std::string& statement : qav::test::seedStatements()) qav_driver_result_free(run(statement.c_str()));
        // Some cases fail because of a configured limit and name the setting; for the others limit
        // is null. The setting is changed outside the transaction, to 1 before it and to 0 after
        // it.
        const std::string limit = c.limit ? c.limit : "";
        if (c.limit) qav_driver_result_free(run(("CALL dbms.setConfig('" + limit + "', 1)").c_str()));
        qav_driver_txn_t* txn = begin();
        EXPECT_EQ(execute(txn, qav::test::kBeforeFailure), ok());
        const Outcome failed = execute(txn, c.statement);
        EXPECT_NE(failed.status, QAV_DRIVER_OK);
        // Looks for the expected text anywhere in the message, so words around it may differ.
        EXPECT_NE(failed.message.find(c.error), std::string::npos) << failed;
        EXPECT_EQ(execute(txn, qav::test::kAfterFailure), ok());
        EXPECT_EQ(qav_driver_txn_commit(txn, nullptr), QAV_DRIVER_OK);
        EXPECT_EQ(qav_driver_txn_close(txn, nullptr), QAV_DRIVER_OK);
        if (c.limit) qav_driver_result_free(run(("CALL dbms.setConfig('" + limit + "', 0)").c_str()));
        std::swap(db, handle);
        // The driver's handle is closed before the same file is opened through qav::Database for
        // the dump. An empty difference means the graphs agree.
        ASSERT_EQ(qav_driver_db_close(handle, nullptr), QAV_DRIVER_OK);
        EXPECT_EQ(qav::test::dumpDifference(qav::test::dumpGraph(qav::Database(file)), expected), "");
    }
}

// Two read-only transactions are open at once and both can read. While they are, the database
// refuses to close, and the refusal leaves both handles usable.
TEST_F(DriverTransaction, ReadOnlyHandlesMayRunSideBySide) {
    qav_driver_txn_t* first = begin(true);
    qav_driver_txn_t* second = begin(true);
    EXPECT_EQ(execute(first, "MATCH (n) RETURN n"), ok());
    EXPECT_EQ(execute(second, "MATCH (n) RETURN n"), ok());
    EXPECT_EQ(capture([&](auto e) { return qav_driver_db_close(db, e); }),
              (Outcome{QAV_DRIVER_TRANSACTION_ERROR, "database has active transactions"}));
    EXPECT_EQ(qav_driver_txn_rollback(first, nullptr), QAV_DRIVER_OK);
    // This handle was not finalized, so close also covers a read-only transaction that is still
    // active.
    EXPECT_EQ(qav_driver_txn_close(second, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(qav_driver_txn_close(first, nullptr), QAV_DRIVER_OK);
}

// The first handle has written and committed, the second was read-only and rolled back; neither is
// closed when the database goes.
TEST_F(DriverTransaction, FinalizedHandlesMayBeClosedAfterTheirDatabase) {
    qav_driver_txn_t* committed = begin();
    EXPECT_EQ(execute(committed, "CREATE (:A)"), ok());
    ASSERT_EQ(qav_driver_txn_commit(committed, nullptr), QAV_DRIVER_OK);
    qav_driver_txn_t* rolledBack = begin(true);
    ASSERT_EQ(qav_driver_txn_rollback(rolledBack, nullptr), QAV_DRIVER_OK);
    // Succeeds although two handles are still unclosed: active transactions block closing,
    // finalized ones do not.
    ASSERT_EQ(qav_driver_db_close(db, nullptr), QAV_DRIVER_OK);
    // Cleared so that nothing later uses the closed database through the fixture.
    db = nullptr;
    EXPECT_EQ(capture([&](auto e) { return qav_driver_txn_close(committed, e); }), ok());
    EXPECT_EQ(capture([&](auto e) { return qav_driver_txn_close(rolledBack, e); }), ok());
}

}  // namespace
