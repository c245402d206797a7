/*
 * Checks how statements and transaction objects behave at the public interface, and how nodes and
 * edges come out of a query as values. One fixture serves three suites through aliases, and gives
 * each test a database file of its own. Many checks reduce a result to a short text, either the
 * first value or the error, and compare it exactly, so the wording of the error messages is part
 * of what is tested. An explicit transaction, begun by statement or as an object, is followed
 * through hasActiveTransaction.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/value_text.hpp"
#include "qav/qav.hpp"
#include "support/temp_dir.hpp"

namespace {

using qav::test::text;

constexpr const char* kForeign = "Another transaction is active: run the statement through that transaction";

class DatabaseFixture : public ::testing::Test {
protected:
    // The single answer of a successful statement, or its error text.
    static std::string outcome(const qav::Result& result) {
        // The error is looked at first, since a failed result has no row to read. A result starts
        // before its first row, so next() has to come before get().
        if (!result.isSuccess()) return "error: " + result.getError();
        if (!result.hasNext()) return "no rows";
        result.next();
        return text(result.get(0));
    }

    // Members are built in this order and destroyed in reverse: db needs path, path needs dir, and
    // db is gone before dir is.
    graph::test::TempDir dir;
    std::string path = dir.file("graph.db");
    qav::Database db{path};
};

using TransactionStatements = DatabaseFixture;

TEST_F(TransactionStatements, FirstWordDecidesWhoAnswers) {
    // The steps share one database and run in order, so activeAfter of one step is the state the
    // next one starts from. Moving or removing a step changes what the later ones should answer.
    struct Step {
        std::string query;
        std::string outcome;  // empty: the engine answered, not the API
        bool activeAfter;
    };
    // Leading blanks and letter case do not matter, and whatever follows the first word is
    // ignored: "ROLLBACK; RETURN 1" rolls back and returns no 1. An underscore or a dot directly
    // after the keyword makes it a different word, so BEGIN_WORK goes to the engine and starts
    // nothing.
    const std::vector<Step> steps = {
        {"  \tcommit", "error: No active transaction to commit", false},
        {"rollback", "error: No active transaction to rollback", false},
        {"\nBegin", "'Transaction started'", true},
        {"BEGIN", "error: Nested transactions are not supported: transaction already active", true},
        {"COMMIT;", "'Transaction committed'", false},
        {"begin transaction now", "'Transaction started'", true},
        {"ROLLBACK; RETURN 1", "'Transaction rolled back'", false},
        {"BEGIN_WORK", "", false},
        {"commit.x", "", false},
        {"", "", false},
        {"   ", "", false},
    };
    for (const auto& step : steps) {
        const auto result = db.execute(step.query);
        if (step.outcome.empty()) {
            EXPECT_FALSE(result.isSuccess()) << step.query;
            // Searching backwards from position 0 can only match at the start, so this is a prefix
            // test. The line number and the rest of the message are left open.
            EXPECT_EQ(result.getError().rfind("Syntax Error at line ", 0), 0u) << step.query << ": " << result.getError();
        } else {
            EXPECT_EQ(outcome(result), step.outcome) << step.query;
        }
        EXPECT_EQ(db.hasActiveTransaction(), step.activeAfter) << step.query;
    }
}

TEST_F(TransactionStatements, AnswerIsOneRowInAResultColumn) {
    const auto result = db.execute("BEGIN");
    ASSERT_TRUE(result.isSuccess());
    EXPECT_EQ(result.getColumnCount(), 1);
    EXPECT_EQ(result.getColumnName(0), "result");
    EXPECT_GE(result.getDuration(), 0.0);
    EXPECT_TRUE(result.hasNext());
    // Before the first next() there is no current row, and get answers null instead of throwing.
    EXPECT_EQ(text(result.get("result")), "null");
    result.next();
    EXPECT_EQ(text(result.get("result")), "'Transaction started'");
    EXPECT_EQ(text(result.get(0)), "'Transaction started'");
    EXPECT_FALSE(result.hasNext());
}

TEST_F(TransactionStatements, StatementsAreRefusedWhileATransactionObjectIsActive) {
    qav::Transaction tx = db.beginTransaction();
    EXPECT_TRUE(db.hasActiveTransaction());
    EXPECT_EQ(outcome(db.execute("CREATE (:X)")), std::string("error: ") + kForeign);
    // A plain read is refused too: while the object is active, statements have to go through it.
    EXPECT_EQ(outcome(db.execute("MATCH (n) RETURN n")), std::string("error: ") + kForeign);
    tx.rollback();
    EXPECT_FALSE(db.hasActiveTransaction());
}

using TransactionObjects = DatabaseFixture;

TEST_F(TransactionObjects, LifecycleAndMisuse) {
    qav::Transaction empty;
    EXPECT_FALSE(empty.isActive());
    EXPECT_FALSE(empty.isReadOnly());
    EXPECT_EQ(outcome(empty.execute("RETURN 1")), "error: Transaction is not active");
    // Both ways of ending are tried on the same empty object. Its message differs from the one for
    // a transaction that has already ended, checked further down.
    for (auto end : {&qav::Transaction::commit, &qav::Transaction::rollback}) {
        try {
            (empty.*end)();
            ADD_FAILURE() << "an empty transaction ended";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Transaction not initialized");
        }
    }

    qav::Transaction tx = db.beginTransaction();
    EXPECT_TRUE(tx.isActive());
    EXPECT_FALSE(tx.isReadOnly());
    // The move hands over the one running transaction: the source turns inactive and only the
    // target can still commit it.
    qav::Transaction moved = std::move(tx);
    EXPECT_FALSE(tx.isActive());
    EXPECT_TRUE(moved.isActive());
    moved.commit();
    EXPECT_FALSE(moved.isActive());
    EXPECT_EQ(outcome(moved.execute("RETURN 1")), "error: Transaction is not active");
    try {
        moved.commit();
        ADD_FAILURE() << "committed twice";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot commit: transaction is not active");
    }
    EXPECT_THROW(moved.rollback(), std::runtime_error);

    // Assigning over an active transaction ends it, so the gate is free.
    qav::Transaction first = db.beginTransaction();
    first = qav::Transaction();
    EXPECT_FALSE(db.hasActiveTransaction());
    // This one is still active when the test body ends. As a local it is destroyed before the
    // fixture's db.
    qav::Transaction second = db.beginTransaction();
    EXPECT_TRUE(second.isActive());
}

TEST_F(TransactionObjects, ReadOnlyTransactionRefusesWrites) {
    qav::Transaction tx = db.beginReadOnlyTransaction();
    EXPECT_TRUE(tx.isReadOnly());
    // A read-only transaction does not count as the active one here, unlike one from
    // beginTransaction.
    EXPECT_FALSE(db.hasActiveTransaction());
    EXPECT_EQ(outcome(tx.execute("CREATE (:X)")), "error: Read-only transaction cannot execute write queries");
    // The refused write leaves the transaction open, so the caller can go on reading in it.
    EXPECT_TRUE(tx.isActive());
}

}  // namespace

namespace {

using EntityValues = DatabaseFixture;

TEST_F(EntityValues, ListsAndMapsHoldPublicNodesAndEdges) {
    ASSERT_TRUE(db.execute("CREATE (:P {name: 'a'})-[:R {w: 2}]->(:P {name: 'b'})").isSuccess());
    // Matching x by name fixes which end is which, so y, the second list item, has to be node b.
    const qav::Result result =
        db.execute("MATCH (x {name: 'a'})-[k]->(y) RETURN [x, y] AS l, {rel: k, n: 1} AS m, id(y) AS iy");
    ASSERT_TRUE(result.isSuccess()) << result.getError();
    ASSERT_TRUE(result.hasNext());
    result.next();
    // std::get throws if the value holds another type, so each of these lines also checks the
    // type.
    const auto list = std::get<std::shared_ptr<qav::ValueList>>(result.get("l"));
    ASSERT_EQ(list->items.size(), 2u);
    const auto node = std::get<std::shared_ptr<qav::Node>>(list->items[1]);
    EXPECT_EQ(node->id, std::get<int64_t>(result.get("iy")));
    EXPECT_EQ(node->labels, std::vector<std::string>{"P"});
    EXPECT_EQ(text(node->properties.at("name")), "'b'");
    const auto map = std::get<std::shared_ptr<qav::ValueMap>>(result.get("m"));
    const auto edge = std::get<std::shared_ptr<qav::Edge>>(map->entries.at("rel"));
    EXPECT_EQ(edge->type, "R");
    // The edge inside the map points at the same id as the node inside the list, so ids agree
    // across both containers.
    EXPECT_EQ(edge->target, node->id);
    EXPECT_EQ(text(edge->properties.at("w")), "i2");
}

}  // namespace
