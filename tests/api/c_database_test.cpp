/*
 * Tests the database handle of the C driver on real files: opening and closing, direct creation of
 * nodes and edges, running statements, cancelling, transactions and saving. Most checks go through
 * capture, which pairs the returned status with the error message so that both are compared at
 * once. The TEST cases open their own handles in a temporary directory, while the TEST_F cases
 * share the fixture's db, path, run and row. After a refused or undone write, countNodes shows
 * what the database really holds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "api/c_driver_fixture.hpp"
#include "qav/qav.hpp"

namespace {

using qav::test::capture;
using qav::test::DriverTest;
using qav::test::invalid;
using qav::test::ok;
using qav::test::Outcome;

// What a direct call on the handle must report while a transaction is open. Both parts are
// compared, so a change of wording in the driver breaks these tests too.
const Outcome kBlocked{QAV_DRIVER_TRANSACTION_ERROR, "database has active transactions"};

// Counts through the same public calls a client would use. The start value of -1 keeps a failed
// query from passing for an empty database. EXPECT is used because ASSERT can only return from a
// void function, so the null check on result has to guard the reads instead.
int64_t countNodes(qav_driver_db_t* db) {
    qav_driver_result_t* result = nullptr;
    EXPECT_EQ(qav_driver_db_execute(db, "MATCH (n) RETURN count(n) AS c", nullptr, &result, nullptr), QAV_DRIVER_OK);
    int64_t count = -1;
    if (result && qav_driver_result_next(result, nullptr) == QAV_DRIVER_ROW) {
        EXPECT_EQ(qav_driver_result_get_int64(result, 0, &count, nullptr), QAV_DRIVER_OK);
    }
    // Also reached when the query failed and result is still null, so the free call has to accept
    // null.
    qav_driver_result_free(result);
    return count;
}

TEST(DriverOpen, ChecksTheOutPointerFirstAndReportsMissingOrBrokenFiles) {
    graph::test::TempDir dir;
    const std::string missing = dir.file("missing.db");
    const std::string broken = dir.file("broken.db");
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before any open call reads it.
    std::ofstream(broken) << "this is not a database file, and it is long enough to have a header......"
                             "..................................................................";
    // An invalid address that is not null. It is never dereferenced; it only shows whether a
    // failing call resets the out pointer.
    qav_driver_db_t* db = reinterpret_cast<qav_driver_db_t*>(0x3);

    // Both the path and the out pointer are null here, so the message tells which of them is
    // checked first.
    EXPECT_EQ(capture([&](auto e) { return qav_driver_db_open(nullptr, nullptr, e); }),
              invalid("db_out must not be null"));
    EXPECT_EQ(capture([&](auto e) { return qav_driver_db_open(nullptr, &db, e); }), invalid("path must not be null"));
    EXPECT_EQ(db, nullptr);

    // The failure above set db to null, so it is poisoned again to make the next null check mean
    // something.
    db = reinterpret_cast<qav_driver_db_t*>(0x3);
    EXPECT_EQ(capture([&](auto e) { return qav_driver_db_open_if_exists(missing.c_str(), &db, e); }),
              (Outcome{QAV_DRIVER_NOT_FOUND, "database path does not exist"}));
    EXPECT_EQ(db, nullptr);
    // Looking for a file that is not there must not create it.
    EXPECT_FALSE(std::filesystem::exists(missing));

    // A file that is there but cannot be opened is no missing path: both
    // open calls report the engine's own text.
    const Outcome openBroken = capture([&](auto e) { return qav_driver_db_open(broken.c_str(), &db, e); });
    // The wording belongs to the engine, so only its presence is checked here; the second open
    // call is then held to exactly the same status and text.
    EXPECT_EQ(openBroken.status, QAV_DRIVER_OPEN_FAILED);
    EXPECT_FALSE(openBroken.message.empty());
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(capture([&](auto e) { return qav_driver_db_open_if_exists(broken.c_str(), &db, e); }), openBroken);
    EXPECT_EQ(db, nullptr);

    // The plain open creates the missing file. That is why open_if_exists, refused for this path
    // above, succeeds a few lines below.
    ASSERT_EQ(capture([&](auto e) { return qav_driver_db_open(missing.c_str(), &db, e); }), ok());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(capture([&](auto e) { return qav_driver_db_close(db, e); }), ok());
    EXPECT_TRUE(std::filesystem::exists(missing));
    ASSERT_EQ(capture([&](auto e) { return qav_driver_db_open_if_exists(missing.c_str(), &db, e); }), ok());
    EXPECT_EQ(qav_driver_db_close(db, nullptr), QAV_DRIVER_OK);
    // Closing null succeeds and does nothing, unlike closing a handle that was already closed.
    EXPECT_EQ(capture([](auto e) { return qav_driver_db_close(nullptr, e); }), ok());
}

// One owner per file: a second handle, through either API, is refused with
// the file's name while the first lives, and the first keeps its writes.
TEST(DriverOpen, AFileInUseIsRefusedUntilItsOwnerCloses) {
    graph::test::TempDir dir;
    const std::string path = dir.file("owned.db");
    // The message ends with the path exactly as it was passed to open, and the comparisons below
    // cover it in full.
    const Outcome inUse{QAV_DRIVER_OPEN_FAILED, "Database file is in use by another process or handle: " + path};
    qav_driver_db_t* owner = nullptr;
    ASSERT_EQ(capture([&](auto e) { return qav_driver_db_open(path.c_str(), &owner, e); }), ok());
    int64_t id = 0;
    // Written before the refused attempts, so the count of 1 further down shows that they did not
    // disturb the owner's data.
    ASSERT_EQ(qav_driver_db_create_node(owner, "A", nullptr, &id, nullptr), QAV_DRIVER_OK);

    qav_driver_db_t* second = reinterpret_cast<qav_driver_db_t*>(0x3);
    EXPECT_EQ(capture([&](auto e) { return qav_driver_db_open(path.c_str(), &second, e); }), inUse);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(capture([&](auto e) { return qav_driver_db_open_if_exists(path.c_str(), &second, e); }), inUse);
    {
        // The C++ API meets the same ownership rule in two ways: open throws the engine's text,
        // while openIfExists returns false. The inner block destroys this object before the owner
        // is used again.
        qav::Database other(path);
        try {
            other.open();
            // open has to throw; getting this far records a failure without ending the test.
            ADD_FAILURE() << "a second qav::Database opened the file";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), inUse.message);
        }
        EXPECT_FALSE(other.openIfExists());
    }
    EXPECT_EQ(countNodes(owner), 1);
    ASSERT_EQ(qav_driver_db_close(owner, nullptr), QAV_DRIVER_OK);

    // The same path opens once the owner has closed, and the node written through the first handle
    // is there.
    ASSERT_EQ(capture([&](auto e) { return qav_driver_db_open(path.c_str(), &second, e); }), ok());
    EXPECT_EQ(countNodes(second), 1);
    EXPECT_EQ(qav_driver_db_close(second, nullptr), QAV_DRIVER_OK);
}

// A handle closed once is gone: closing it again is refused at once,
// without reaching the released handle, and other handles keep working.
TEST(DriverOpen, ClosingAHandleTwiceIsRefusedAtOnce) {
    graph::test::TempDir dir;
    qav_driver_db_t* first = nullptr;
    qav_driver_db_t* other = nullptr;
    ASSERT_EQ(qav_driver_db_open(dir.file("first.db").c_str(), &first, nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(qav_driver_db_open(dir.file("other.db").c_str(), &other, nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(qav_driver_db_close(first, nullptr), QAV_DRIVER_OK);
    // Closing does not clear the caller's variable, so the same pointer value goes in a second
    // time and has to be recognised as closed.
    EXPECT_EQ(capture([&](auto e) { return qav_driver_db_close(first, e); }), invalid("db was already closed"));
    EXPECT_EQ(countNodes(other), 0);
    EXPECT_EQ(qav_driver_db_close(other, nullptr), QAV_DRIVER_OK);
    // The handle that stayed open through the refused close follows the same rule once it is
    // closed itself.
    EXPECT_EQ(qav_driver_db_close(other, nullptr), QAV_DRIVER_INVALID_ARGUMENT);
}

// Most failing calls leave several arguments wrong at once, so the message shows which check comes
// first. "node db" passes null for everything and must name db, while "execute out first" does the
// same and must name result_out. "labels zero" also lacks an out pointer, yet the count is
// reported.
TEST_F(DriverTest, DatabaseCallsCheckArgumentsInOrder) {
    int64_t id = 0;
    // Poisoned so that the check after the loop can tell whether a refused execute resets its out
    // pointer.
    qav_driver_result_t* result = reinterpret_cast<qav_driver_result_t*>(0x4);
    // The second entry is null. With a label count of 1 it is not reached, so that case can go on
    // to complain about the out pointer; with a count of 2 it is the error.
    const char* labels[] = {"A", nullptr};
    const struct {
        const char* name;
        std::function<qav_driver_status_t(qav_driver_error_t**)> call;
        Outcome expected;
    } cases[] = {
        {"save", [](auto e) { return qav_driver_db_save(nullptr, e); }, invalid("db must not be null")},
        {"cancel", [](auto e) { return qav_driver_db_cancel(nullptr, e); }, invalid("db must not be null")},
        {"cancel while idle", [&](auto e) { return qav_driver_db_cancel(db, e); }, ok()},
        {"active null db", [](auto e) { return qav_driver_db_has_active_transaction(nullptr, nullptr, e); },
         invalid("db must not be null")},
        {"active null out", [&](auto e) { return qav_driver_db_has_active_transaction(db, nullptr, e); },
         invalid("value_out must not be null")},
        {"pool", [](auto e) { return qav_driver_db_set_thread_pool_size(nullptr, 2, e); },
         invalid("db must not be null")},
        {"node db", [](auto e) { return qav_driver_db_create_node(nullptr, nullptr, nullptr, nullptr, e); },
         invalid("db must not be null")},
        {"node label", [&](auto e) { return qav_driver_db_create_node(db, nullptr, nullptr, nullptr, e); },
         invalid("label must not be null")},
        {"node out", [&](auto e) { return qav_driver_db_create_node(db, "A", nullptr, nullptr, e); },
         invalid("node_id_out must not be null")},
        {"labels db", [&](auto e) { return qav_driver_db_create_node_with_labels(nullptr, labels, 1, nullptr, &id, e); },
         invalid("db must not be null")},
        {"labels null", [&](auto e) { return qav_driver_db_create_node_with_labels(db, nullptr, 0, nullptr, &id, e); },
         invalid("labels must not be null")},
        {"labels zero", [&](auto e) { return qav_driver_db_create_node_with_labels(db, labels, 0, nullptr, nullptr, e); },
         invalid("label_count must be greater than zero")},
        {"labels out", [&](auto e) { return qav_driver_db_create_node_with_labels(db, labels, 1, nullptr, nullptr, e); },
         invalid("node_id_out must not be null")},
        {"labels entry", [&](auto e) { return qav_driver_db_create_node_with_labels(db, labels, 2, nullptr, &id, e); },
         invalid("labels must not contain null values")},
        {"edge db", [&](auto e) { return qav_driver_db_create_edge(nullptr, 0, 0, nullptr, nullptr, nullptr, e); },
         invalid("db must not be null")},
        {"edge type", [&](auto e) { return qav_driver_db_create_edge(db, 0, 0, nullptr, nullptr, nullptr, e); },
         invalid("edge_type must not be null")},
        {"edge out", [&](auto e) { return qav_driver_db_create_edge(db, 0, 0, "T", nullptr, nullptr, e); },
         invalid("edge_id_out must not be null")},
        {"execute out first", [](auto e) { return qav_driver_db_execute(nullptr, nullptr, nullptr, nullptr, e); },
         invalid("result_out must not be null")},
        {"execute db", [&](auto e) { return qav_driver_db_execute(nullptr, "RETURN 1", nullptr, &result, e); },
         invalid("db must not be null")},
        {"execute text", [&](auto e) { return qav_driver_db_execute(db, nullptr, nullptr, &result, e); },
         invalid("cypher must not be null")},
    };
    for (const auto& c : cases) EXPECT_EQ(capture(c.call), c.expected) << c.name;
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(countNodes(db), 0) << "a label list with a null entry creates nothing";
}

// Creates two nodes and an edge through the direct calls, then reads ids, labels and properties
// back with one query. This shows that both ways of working see the same data.
TEST_F(DriverTest, DirectCreationsAreReadBackByQuery) {
    qav_driver_params_t* props = nullptr;
    ASSERT_EQ(qav_driver_params_create(&props, nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(qav_driver_params_set_string(props, "name", "ann", nullptr), QAV_DRIVER_OK);
    const char* labels[] = {"Person", "Admin"};
    // Starting at -1 keeps an id that was not written from looking like a valid one.
    int64_t a = -1, b = -1, e = -1;
    ASSERT_EQ(capture([&](auto err) { return qav_driver_db_create_node_with_labels(db, labels, 2, props, &a, err); }),
              ok());
    ASSERT_EQ(capture([&](auto err) { return qav_driver_db_create_node(db, "Person", nullptr, &b, err); }), ok());
    ASSERT_EQ(capture([&](auto err) { return qav_driver_db_create_edge(db, a, b, "KNOWS", props, &e, err); }), ok());
    // One parameter set serves both the node and the edge. It is freed before the query, so the
    // values read below must come from the database and not from this set.
    qav_driver_params_free(props, nullptr);

    // The getters are called without a step in between, since row has already moved to the first
    // row. Columns count from 0 in the order of RETURN: x's id, name and labels, then y's id and
    // the edge's name.
    qav_driver_result_t* r =
        row("MATCH (x)-[k:KNOWS]->(y) RETURN id(x) AS a, x.name AS n, labels(x) AS l, id(y) AS b, k.name AS kn");
    ASSERT_NE(r, nullptr);
    int64_t got = -1;
    const char* text = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(qav_driver_result_get_int64(r, 0, &got, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(got, a);
    EXPECT_EQ(qav_driver_result_get_string(r, 1, &text, nullptr), QAV_DRIVER_OK);
    EXPECT_STREQ(text, "ann");
    EXPECT_EQ(qav_driver_result_get_list_count(r, 2, &count, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(count, 2u);
    // Column 2, entry 1: list entries also count from 0, and the labels keep the order in which
    // they were given, so "Admin" comes second.
    EXPECT_EQ(qav_driver_result_get_list_string(r, 2, 1, &text, nullptr), QAV_DRIVER_OK);
    EXPECT_STREQ(text, "Admin");
    EXPECT_EQ(qav_driver_result_get_int64(r, 3, &got, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(got, b);
    EXPECT_EQ(qav_driver_result_get_string(r, 4, &text, nullptr), QAV_DRIVER_OK);
    EXPECT_STREQ(text, "ann");
    // Only one edge matches, so the next step must report the end.
    EXPECT_EQ(qav_driver_result_next(r, nullptr), QAV_DRIVER_DONE);
    qav_driver_result_free(r);
}

TEST_F(DriverTest, FailuresOfDirectCreationsAndQueriesAreExecutionErrors) {
    const char* seven[] = {"A", "B", "C", "D", "E", "F", "G"};
    int64_t id = -1;
    // Every argument is well formed, so the refusal comes from the engine and not from the
    // argument checks. The message is printed if the test fails but is not compared.
    const Outcome tooMany =
        capture([&](auto e) { return qav_driver_db_create_node_with_labels(db, seven, 7, nullptr, &id, e); });
    EXPECT_EQ(tooMany.status, QAV_DRIVER_EXECUTION_ERROR) << tooMany;
    EXPECT_EQ(countNodes(db), 0);

    // The database is empty, so neither node 41 nor node 42 exists and the edge has nothing to
    // join.
    const Outcome danglingEdge =
        capture([&](auto e) { return qav_driver_db_create_edge(db, 41, 42, "T", nullptr, &id, e); });
    EXPECT_EQ(danglingEdge.status, QAV_DRIVER_EXECUTION_ERROR) << danglingEdge;

    qav_driver_result_t* result = reinterpret_cast<qav_driver_result_t*>(0x4);
    const Outcome syntax = capture([&](auto e) { return qav_driver_db_execute(db, "RETURN (", nullptr, &result, e); });
    EXPECT_EQ(syntax.status, QAV_DRIVER_EXECUTION_ERROR);
    // rfind with position 0 only tries the start of the text, so this is a prefix test; the line,
    // column and detail that follow are left open.
    EXPECT_EQ(syntax.message.rfind("Syntax Error at line ", 0), 0u) << syntax.message;
    EXPECT_EQ(result, nullptr);
    // Whatever the text says, a failed statement here is an execution error.
    const Outcome commit = capture([&](auto e) { return qav_driver_db_execute(db, "commit", nullptr, &result, e); });
    // This text contains "transaction", a word that resultErrorStatus sorts under transaction
    // errors. A statement run directly on the handle keeps the execution status all the same.
    EXPECT_EQ(commit, (Outcome{QAV_DRIVER_EXECUTION_ERROR, "No active transaction to commit"}));
}

// A cancel from another thread stops the statement running on the handle:
// an execution error that wrote nothing; the next statement runs.
TEST_F(DriverTest, CancelFromAnotherThreadStopsTheRunningStatement) {
    // The two ranges ask for 100000 times 100000, or ten billion, nodes, so the statement cannot
    // finish before a cancel arrives. It runs on its own thread because execute blocks until the
    // statement ends.
    std::future<Outcome> endless = std::async(std::launch::async, [this] {
        qav_driver_result_t* result = nullptr;
        return capture([&](auto e) {
            return qav_driver_db_execute(db, "UNWIND range(1, 100000) AS x UNWIND range(1, 100000) AS y CREATE (:Gone)",
                                         nullptr, &result, e);
        });
    });
    // A single cancel could arrive before the statement has started and find nothing to stop. It
    // is therefore repeated about every 2 ms until the other thread has its outcome.
    while (endless.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
        ASSERT_EQ(qav_driver_db_cancel(db, nullptr), QAV_DRIVER_OK);
    }
    EXPECT_EQ(endless.get(), (Outcome{QAV_DRIVER_EXECUTION_ERROR, "Statement cancelled."}));
    // Nodes created before the cancel took effect must be gone as well, and this count also shows
    // that the handle still accepts statements.
    EXPECT_EQ(countNodes(db), 0);
}

// A transaction begun with qav_driver_txn_begin locks the handle's direct calls, execute included,
// until commit or rollback. Only calls on txn itself go through meanwhile.
TEST_F(DriverTest, OpenTransactionsBlockCloseAndDirectWritesUntilFinalized) {
    qav_driver_txn_t* txn = nullptr;
    ASSERT_EQ(qav_driver_txn_begin(db, &txn, nullptr), QAV_DRIVER_OK);
    int64_t id = -1;
    qav_driver_result_t* result = nullptr;
    EXPECT_EQ(capture([&](auto e) { return qav_driver_db_close(db, e); }), kBlocked);
    EXPECT_EQ(capture([&](auto e) { return qav_driver_db_create_node(db, "A", nullptr, &id, e); }), kBlocked);
    // Nodes 1 and 2 do not exist, yet the answer is the blocked status and not an execution error,
    // so the transaction check comes before the nodes are looked up.
    EXPECT_EQ(capture([&](auto e) { return qav_driver_db_create_edge(db, 1, 2, "T", nullptr, &id, e); }), kBlocked);
    const char* labels[] = {"A"};
    EXPECT_EQ(capture([&](auto e) { return qav_driver_db_create_node_with_labels(db, labels, 1, nullptr, &id, e); }),
              kBlocked);
    // A statement here would run beside the handle's transaction, not in it.
    EXPECT_EQ(capture([&](auto e) { return qav_driver_db_execute(db, "CREATE (:A)", nullptr, &result, e); }),
              kBlocked);
    EXPECT_EQ(result, nullptr);

    // The handle still works after the refused close.
    qav_driver_result_t* created = nullptr;
    // Runs inside the transaction, so the rollback takes this node away again and the count below
    // is 0.
    ASSERT_EQ(qav_driver_txn_execute(txn, "CREATE (:A)", nullptr, &created, nullptr), QAV_DRIVER_OK);
    qav_driver_result_free(created);
    ASSERT_EQ(qav_driver_txn_rollback(txn, nullptr), QAV_DRIVER_OK);
    // Finalized but not yet closed: nothing blocks any more.
    EXPECT_EQ(countNodes(db), 0);
    EXPECT_EQ(capture([&](auto e) { return qav_driver_db_create_node(db, "A", nullptr, &id, e); }), ok());
    // Rollback ends the transaction but leaves the txn handle in place, so it still has to be
    // closed separately.
    EXPECT_EQ(qav_driver_txn_close(txn, nullptr), QAV_DRIVER_OK);
}

// BEGIN sent as a statement opens a transaction that belongs to the database itself. Later execute
// calls then run inside it, where they are refused beside a transaction from qav_driver_txn_begin.
// Direct creation and close stay blocked in both cases.
TEST_F(DriverTest, BeginThroughExecuteDrivesTheDatabasesOwnTransaction) {
    // Starts as true, so the false expected below must have been written by the call.
    bool active = true;
    ASSERT_EQ(qav_driver_db_has_active_transaction(db, &active, nullptr), QAV_DRIVER_OK);
    EXPECT_FALSE(active);
    // The result holds nothing of interest but belongs to the caller, so it is freed at once.
    qav_driver_result_free(run("BEGIN"));
    ASSERT_EQ(qav_driver_db_has_active_transaction(db, &active, nullptr), QAV_DRIVER_OK);
    EXPECT_TRUE(active);
    int64_t id = -1;
    EXPECT_EQ(capture([&](auto e) { return qav_driver_db_create_node(db, "A", nullptr, &id, e); }), kBlocked);
    EXPECT_EQ(capture([&](auto e) { return qav_driver_db_close(db, e); }), kBlocked);
    // Accepted although the direct create above was refused: the statement joins the open
    // transaction, and ROLLBACK then undoes it.
    qav_driver_result_free(run("CREATE (:A)"));
    qav_driver_result_free(run("ROLLBACK"));
    EXPECT_EQ(countNodes(db), 0);

    qav_driver_result_free(run("BEGIN"));
    qav_driver_result_free(run("CREATE (:A)"));
    // COMMIT takes a trailing semicolon and, unlike a plain write, answers with a row whose first
    // column is a text.
    qav_driver_result_t* committed = row("COMMIT;");
    const char* answer = nullptr;
    EXPECT_EQ(qav_driver_result_get_string(committed, 0, &answer, nullptr), QAV_DRIVER_OK);
    EXPECT_STREQ(answer, "Transaction committed");
    qav_driver_result_free(committed);
    EXPECT_EQ(countNodes(db), 1);
}

TEST_F(DriverTest, StatementsWithoutReturnGiveAnEmptyResult) {
    // The order matters: the first statement creates the node that the second changes and the
    // third deletes. Without it the later two would match nothing and prove little.
    for (const char* statement : {"CREATE (n:N {v: 1})", "MATCH (n) SET n.x = 1", "MATCH (n) DELETE n"}) {
        // Adds the statement to any failure message, since the checks are the same in each round.
        SCOPED_TRACE(statement);
        qav_driver_result_t* result = run(statement);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(qav_driver_result_column_count(result), 0u);
        EXPECT_EQ(qav_driver_result_next(result, nullptr), QAV_DRIVER_DONE);
        qav_driver_result_free(result);
    }
}

TEST_F(DriverTest, NullAndEmptyParameterSetsBehaveAlike) {
    qav_driver_params_t* empty = nullptr;
    ASSERT_EQ(qav_driver_params_create(&empty, nullptr), QAV_DRIVER_OK);
    // The casts give both entries one type, which the braced list needs before the loop can run
    // over it.
    for (const qav_driver_params_t* params : {static_cast<const qav_driver_params_t*>(nullptr),
                                              static_cast<const qav_driver_params_t*>(empty)}) {
        qav_driver_result_t* r = row("RETURN 1 AS one", params);
        int64_t one = 0;
        EXPECT_EQ(qav_driver_result_get_int64(r, 0, &one, nullptr), QAV_DRIVER_OK);
        EXPECT_EQ(one, 1);
        qav_driver_result_free(r);
    }
    qav_driver_params_free(empty, nullptr);
}

// Saves and closes the fixture's database, then opens the same path again to show that the node
// was written to the file.
TEST_F(DriverTest, ChangesSurviveSaveCloseAndReopen) {
    // Only checks that the setting is accepted; nothing below depends on the number of threads.
    EXPECT_EQ(capture([&](auto e) { return qav_driver_db_set_thread_pool_size(db, 2, e); }), ok());
    int64_t id = -1;
    ASSERT_EQ(qav_driver_db_create_node(db, "Kept", nullptr, &id, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(capture([&](auto e) { return qav_driver_db_save(db, e); }), ok());
    ASSERT_EQ(qav_driver_db_close(db, nullptr), QAV_DRIVER_OK);
    // The fixture shares db, so the closed handle is dropped at once. If the reopen fails and ends
    // the test, no closed handle is left behind.
    db = nullptr;
    // open_if_exists does not create a file, so success here already proves that the database is
    // on disk.
    ASSERT_EQ(qav_driver_db_open_if_exists(path.c_str(), &db, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(countNodes(db), 1);
}

}  // namespace
