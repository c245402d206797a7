/*
 * Runs write and read-only transactions against a real database and checks what each leaves
 * behind: gate state, snapshot version, entity values, observer events, log records and freed ids.
 * Changes go through the data manager while a handle is open, and the handle's commit, rollback or
 * destruction settles them. A thread holding the write transaction is refused another, so tests
 * end a writer before beginning the next one on the same thread. Several tests finish with one
 * shared check that no undo state is left, and some reopen the database to compare the stored
 * result. Error texts are compared word for word, so rewording a message breaks tests here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/database_fixture.hpp"
#include "database/transaction_manager.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/graph/entity_observer.hpp"
#include "storage/graph/transaction_context.hpp"
#include "storage/pager/flush_snapshot.hpp"
#include "storage/pager/persistence_manager.hpp"
#include "storage/wal/wal_manager.hpp"

namespace graph::test {
namespace {

using namespace std::chrono_literals;

// An empty result means the action threw nothing, so comparing it with an expected text also fails
// when the error never came. Exceptions not derived from std::exception pass through to the test.
std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Records the node events it hears, in order.
class EventLog : public IEntityObserver {
public:
    void onNodeAdded(const Node& node) override { events.push_back("added " + std::to_string(node.getId())); }
    // Writes the first label before and after the change, with 0 for a node without labels, so the
    // text shows which way a change went.
    void onNodeUpdated(const Node& before, const Node& after) override {
        events.push_back("updated " + std::to_string(after.getId()) + " label " +
                         std::to_string(before.getLabelIds().empty() ? 0 : before.getLabelIds()[0]) + "->" +
                         std::to_string(after.getLabelIds().empty() ? 0 : after.getLabelIds()[0]));
    }
    void onNodeDeleted(const Node& node) override {
        // Throws before the push, so a refused deletion leaves no entry in the log.
        if (failOnDelete) throw std::runtime_error("observer refuses");
        events.push_back("deleted " + std::to_string(node.getId()));
    }
    std::vector<std::string> events;
    // Switched on just before a rollback: undoing an addition raises a deletion event, which makes
    // the observer fail in the middle of the undo.
    bool failOnDelete = false;
};

class TransactionTest : public DatabaseTest {
protected:
    TransactionTest() {
        db->open();
        // The manager exists once the first transaction was asked for.
        db->beginReadOnlyTransaction().commit();
        // Fetched once and not refreshed, so the tests use it only before a reopen.
        manager = db->getTransactionManager();
    }
    // Every bit of undo state a write transaction sets is clear again.
    void expectNoWriteState() const {
        // Call this only when no handle is open on any thread: even a read-only one keeps the gate
        // above zero and fails the check.
        EXPECT_FALSE(db->hasActiveTransaction());
        // The gate holds 0 when free, -1 under a writer, and otherwise the number of open
        // read-only transactions.
        EXPECT_EQ(manager->getGateState(), 0);
        const auto& context = dm().getTransactionContext();
        EXPECT_FALSE(context->isActive());
        EXPECT_TRUE(context->getChangeRecords().empty());
        EXPECT_FALSE(dm().getPersistenceManager()->autoFlushSuppressed.load());
        EXPECT_FALSE(dm().getPersistenceManager()->isJournaling());
        // Ids freed by a deletion are held back while it can still be undone; an allocator still
        // holding them after the end would keep them from reuse.
        for (const auto& allocator : dm().getIdAllocators()) EXPECT_FALSE(allocator->isHoldingFrees());
    }
    // Replaces the whole label list with this one label, as an update of the stored node.
    void relabel(int64_t id, int64_t label) const {
        Node node = dm().getNode(id);
        node.setLabelIds({label});
        dm().updateNode(node);
    }
    // Gives 0 for a node without labels, which is why the tests label their nodes with non-zero
    // numbers.
    int64_t labelOf(int64_t id) const {
        const auto labels = dm().getNode(id).getLabelIds();
        return labels.empty() ? 0 : labels[0];
    }
    // Begins its own write transaction, so the calling thread must not hold one already. Each call
    // is one commit and raises the snapshot version by one.
    int64_t committedNode(int64_t label = 1) {
        Transaction tx = manager->begin();
        const int64_t id = addNode(label);
        tx.commit();
        return id;
    }

    TransactionManager* manager = nullptr;
};

TEST_F(TransactionTest, IdsComeFromOneCounterAcrossBothKinds) {
    // The fixture's read-only transaction was the first.
    Transaction w = manager->begin();
    EXPECT_EQ(w.getId(), 2u);
    w.commit();
    Transaction r = manager->beginReadOnly();
    EXPECT_EQ(r.getId(), 3u);
    EXPECT_TRUE(r.isReadOnly());
}

TEST_F(TransactionTest, TheGateAdmitsOneWriterOrManyReaders) {
    const std::string writeTimeout = "Transaction begin timed out: another transaction is active";
    const std::string readTimeout = "Read-only transaction begin timed out: a write transaction is blocking";
    {
        Transaction w = manager->begin(0ms);
        EXPECT_EQ(manager->getGateState(), -1);
        EXPECT_TRUE(manager->hasActiveTransaction());
        // Another thread waits for the writer until its deadline.
        std::string writeMessage;
        std::string readMessage;
        auto waited = std::chrono::steady_clock::duration::zero();
        // The waiting has to happen on a second thread: the writer's own thread would be refused
        // at once with a different message.
        std::thread other([&] {
            writeMessage = messageOf([&] { manager->begin(0ms); });
            // The clock starts after the 0 ms attempt, so the measured time covers only the 20 ms
            // read-only wait.
            const auto start = std::chrono::steady_clock::now();
            readMessage = messageOf([&] { manager->beginReadOnly(20ms); });
            waited = std::chrono::steady_clock::now() - start;
        });
        // The join must come before the checks, since the other thread fills the two messages and
        // the waiting time without a lock.
        other.join();
        EXPECT_EQ(writeMessage, writeTimeout);
        EXPECT_EQ(readMessage, readTimeout);
        EXPECT_GE(waited, 20ms);
        w.rollback();
    }
    {
        Transaction r1 = manager->beginReadOnly(0ms);
        Transaction r2 = manager->beginReadOnly(0ms);
        EXPECT_EQ(manager->getGateState(), 2);
        EXPECT_FALSE(manager->hasActiveTransaction());
        // A thread that holds only read-only transactions is not refused as a writer is: its begin
        // waits out the 5 ms and reports the time-out.
        EXPECT_EQ(messageOf([&] { manager->begin(5ms); }), writeTimeout);
        // Ending one of two readers takes the gate from 2 to 1; the second is released when its
        // handle leaves the scope.
        r1.commit();
        EXPECT_EQ(manager->getGateState(), 1);
    }
    EXPECT_EQ(manager->getGateState(), 0);
    expectNoWriteState();
}

// The writer's own thread would wait for itself: it is refused at once,
// whatever time-out it asks for, and its transaction carries on.
TEST_F(TransactionTest, TheWritersOwnThreadIsRefusedAnotherTransactionAtOnce) {
    Transaction w = manager->begin();
    const int64_t id = addNode(5);
    // A wait would end in the time-out's message instead.
    EXPECT_EQ(messageOf([&] { manager->begin(); }),
              "Transaction begin refused: this thread already holds the write transaction");
    EXPECT_EQ(messageOf([&] { manager->beginReadOnly(); }),
              "Read-only transaction begin refused: this thread holds the write transaction");
    // The refused begins left the gate with the first writer, whose commit below still stores its
    // node.
    EXPECT_EQ(manager->getGateState(), -1);
    w.commit();
    EXPECT_EQ(labelOf(id), 5);
    // Once it has ended, the same thread begins again as usual.
    Transaction next = manager->begin(0ms);
    next.rollback();
    expectNoWriteState();
}

TEST_F(TransactionTest, ReadersSeeTheSnapshotOfTheLastCommitAndCannotWrite) {
    {
        Transaction r = manager->beginReadOnly();
        // Still version 0 although the fixture has already committed a read-only transaction: only
        // write commits advance it.
        EXPECT_EQ(r.getSnapshot()->version, 0u);
        EXPECT_EQ(messageOf([&] { addNode(); }), "Cannot perform write operation in read-only transaction");
    }
    // The handle's end gave the thread its write access back.
    EXPECT_FALSE(storage::DataManager::readOnlyMode_);
    const int64_t id = committedNode(4);
    committedNode(5);
    Transaction r = manager->beginReadOnly();
    // Two write commits since version 0 give version 2, and the node from the first of them is
    // still visible in it.
    EXPECT_EQ(r.getSnapshot()->version, 2u);
    // The static pointer refers to the very snapshot the handle holds, so it must be cleared when
    // the transaction ends or it could outlive its target.
    EXPECT_EQ(storage::DataManager::currentSnapshot_, r.getSnapshot().get());
    EXPECT_EQ(labelOf(id), 4);
    r.commit();
    EXPECT_EQ(storage::DataManager::currentSnapshot_, nullptr);
}

TEST_F(TransactionTest, HandlesEndOnceAndMovedFromHandlesAreInert) {
    Transaction tx = manager->begin();
    const int64_t id = addNode();
    Transaction moved = std::move(tx);
    EXPECT_FALSE(tx.isActive());
    EXPECT_EQ(messageOf([&] { tx.commit(); }), "Cannot commit: transaction is not active");
    EXPECT_EQ(messageOf([&] { tx.rollback(); }), "Cannot rollback: transaction is not active");
    moved.commit();
    EXPECT_EQ(moved.getState(), Transaction::STATE_COMMITTED);
    EXPECT_EQ(messageOf([&] { moved.commit(); }), "Cannot commit: transaction is not active");
    EXPECT_TRUE(nodeExists(id));

    int64_t dropped = 0;
    {
        Transaction scoped = manager->begin();
        dropped = addNode();
    }
    // The scoped handle was neither committed nor rolled back; its destructor did the rollback.
    EXPECT_FALSE(nodeExists(dropped));
    expectNoWriteState();

    // Assigning over an active handle rolls it back first.
    Transaction holder = manager->begin();
    const int64_t overwritten = addNode();
    Transaction active = std::move(holder);
    // The holder was emptied by the move above, so the target ends up inactive as well as rolled
    // back.
    active = std::move(holder);
    EXPECT_FALSE(active.isActive());
    EXPECT_FALSE(nodeExists(overwritten));
    expectNoWriteState();
}

TEST_F(TransactionTest, RollbackSendsCompensatingEventsNewestFirst) {
    const int64_t saved = committedNode(1);
    auto events = std::make_shared<EventLog>();
    dm().getObserverManager().registerObserver(events);

    Transaction tx = manager->begin();
    const int64_t added = addNode(2);
    relabel(added, 3);
    Node doomed = dm().getNode(added);
    dm().deleteNode(doomed);
    relabel(saved, 9);
    // Drops the events of the forward changes, leaving only those the rollback sends.
    events->events.clear();
    tx.rollback();

    // The forward steps were: add with label 2, relabel 2 to 3, delete, relabel the saved node 1
    // to 9. Undone from the last, they give 9->1, the deleted node added back, 3->2, and finally
    // the addition itself deleted.
    const std::vector<std::string> expected = {
        "updated " + std::to_string(saved) + " label 9->1",
        "added " + std::to_string(added),
        "updated " + std::to_string(added) + " label 3->2",
        "deleted " + std::to_string(added),
    };
    EXPECT_EQ(events->events, expected);
    EXPECT_FALSE(nodeExists(added));
    EXPECT_EQ(labelOf(saved), 1);
    expectNoWriteState();
}

TEST_F(TransactionTest, RollbackUndoesOnlyTheTransactionsOwnChanges) {
    // Pending changes made outside any transaction, before it began.
    const int64_t outside = addNode(1);
    const int64_t saved = committedNode(2);
    // Added after the last commit, so the undo of its relabelling has to return to an unsaved
    // label 3, not to a stored one and not to no node at all.
    const int64_t touched = addNode(3);

    Transaction tx = manager->begin();
    relabel(touched, 30);
    relabel(saved, 20);
    dm().addNodeProperties(saved, props("p", 1));
    dm().addStateProperties("txn.key", props("v", 1), false);
    const int64_t inside = addNode(4);
    tx.rollback();

    EXPECT_TRUE(nodeExists(outside));
    EXPECT_EQ(labelOf(touched), 3);
    EXPECT_EQ(labelOf(saved), 2);
    EXPECT_TRUE(dm().getNodeProperties(saved).empty());
    EXPECT_TRUE(dm().getStateProperties("txn.key").empty());
    EXPECT_FALSE(nodeExists(inside));
    expectNoWriteState();

    // The outside changes still reach the file.
    db->close();
    reopen();
    EXPECT_TRUE(nodeExists(outside));
    EXPECT_EQ(labelOf(touched), 3);
    EXPECT_FALSE(nodeExists(inside));
}

TEST_F(TransactionTest, ARollbackKeepsStateKeysWrittenOutsideIt) {
    // Unsaved keys written outside any transaction: their records lie past
    // every stored state segment.
    dm().addStateProperties("saved.key", props("v", 1), false);
    db->getStorage()->flush();
    dm().addStateProperties("outside.small", props("v", 2), false);
    dm().addStateProperties("outside.blob", props("v", 3), true);
    // The file has value 1 for this key and the unsaved value is now 4. The rollback must return
    // to 4; going back to the stored state would lose this write.
    dm().addStateProperties("saved.key", props("v", 4), false);

    Transaction tx = manager->begin();
    dm().addStateProperties("txn.key", props("v", 5), false);
    dm().addStateProperties("outside.small", props("v", 6), false);
    dm().removeState("saved.key");
    tx.rollback();

    auto expectKeys = [&](const char* when) {
        EXPECT_EQ(dm().getStateProperties("saved.key"), props("v", 4)) << when;
        EXPECT_EQ(dm().getStateProperties("outside.small"), props("v", 2)) << when;
        EXPECT_EQ(dm().getStateProperties("outside.blob"), props("v", 3)) << when;
        EXPECT_TRUE(dm().getStateProperties("txn.key").empty()) << when;
    };
    expectKeys("after the rollback");
    expectNoWriteState();
    db->close();
    reopen();
    expectKeys("after a reopen");
}

TEST_F(TransactionTest, ARolledBackDeletionKeepsItsIdFromReuse) {
    const int64_t victim = committedNode(7);
    {
        Transaction tx = manager->begin();
        Node node = dm().getNode(victim);
        dm().deleteNode(node);
        EXPECT_FALSE(nodeExists(victim));
        // Not handed out again while the deletion can still be undone.
        EXPECT_NE(addNode(8), victim);
        tx.rollback();
    }
    EXPECT_TRUE(nodeExists(victim));
    // The undone deletion must discard the id it held back. Were the id released instead, this new
    // node would take it and overwrite the restored one.
    const int64_t later = committedNode(9);
    EXPECT_NE(later, victim);
    EXPECT_EQ(labelOf(victim), 7);

    reopen();
    EXPECT_TRUE(nodeExists(victim));
    EXPECT_EQ(labelOf(victim), 7);
    EXPECT_EQ(labelOf(later), 9);
}

TEST_F(TransactionTest, ACommittedDeletionReleasesItsIdForReuse) {
    const int64_t victim = committedNode(7);
    Transaction tx = manager->begin();
    Node node = dm().getNode(victim);
    dm().deleteNode(node);
    tx.commit();
    EXPECT_FALSE(nodeExists(victim));
    // The commit released the held id, and the next node added receives it.
    EXPECT_EQ(committedNode(8), victim);
    reopen();
    EXPECT_EQ(labelOf(victim), 8);
}

TEST_F(TransactionTest, AFailedBeginLeavesNoUndoStateBehind) {
    // No log file yet: the first record creates it, and its header's sync fails.
    storage::wal::WALManager::Hooks failing;
    // Fails the way a sync call does, with -1 and errno set, so that begin breaks off after it has
    // started its work.
    failing.dataSync = [](int) {
        errno = EIO;
        return -1;
    };
    db->getWALManager()->setHooksForTesting(failing);
    EXPECT_THROW(manager->begin(0ms), std::runtime_error);
    expectNoWriteState();

    db->getWALManager()->setHooksForTesting({});
    // With no time to wait, this begin succeeds only if the failed one gave the gate back.
    Transaction tx = manager->begin(0ms);
    EXPECT_TRUE(tx.isActive());
    tx.commit();
}

TEST_F(TransactionTest, AnObserverFailingDuringRollbackStillEndsTheTransactionCleanly) {
    auto events = std::make_shared<EventLog>();
    dm().getObserverManager().registerObserver(events);
    const int64_t saved = committedNode(1);

    Transaction tx = manager->begin();
    relabel(saved, 5);
    const int64_t added = addNode(2);
    events->failOnDelete = true;
    // The undo runs newest first, so the deletion event for the added node fails before the
    // relabelling is undone. The rollback finishes the rest and only then throws, naming both the
    // rollback and the observer's error.
    const std::string message = messageOf([&] { tx.rollback(); });
    EXPECT_NE(message.find("Transaction rolled back"), std::string::npos) << message;
    EXPECT_NE(message.find("observer refuses"), std::string::npos) << message;
    EXPECT_FALSE(tx.isActive());
    // The events after the failing one still went out.
    ASSERT_FALSE(events->events.empty());
    // The log still holds events from before the rollback, so only the last entry is compared.
    EXPECT_EQ(events->events.back(), "updated " + std::to_string(saved) + " label 5->1");
    EXPECT_FALSE(nodeExists(added));
    EXPECT_EQ(labelOf(saved), 1);
    expectNoWriteState();
}

TEST_F(TransactionTest, CommitLogsTheFinalImageOfEveryChangedEntity) {
    Transaction tx = manager->begin();
    const int64_t id = addNode(1, props("a", 1));
    relabel(id, 2);
    dm().addNodeProperties(id, props("a", 2));
    tx.commit();

    // Read back before a checkpoint: each (kind, id) pending at commit once.
    const auto records = db->getWALManager()->readRecords().records;
    int nodeImages = 0;
    int propertyImages = 0;
    for (const auto& record : records) {
        if (record.type != storage::wal::WALRecordType::ENTITY_CHANGE) continue;
        ASSERT_EQ(record.totalLength, 312u);
        const auto head = storage::wal::deserializeEntityPayload(record.payload.data());
        if (head.entityKind == 0) {
            ++nodeImages;
            // The node image starts 24 bytes into the payload, behind the head read above.
            const Node logged =
                Node::deserializeFromBuffer(reinterpret_cast<const char*>(record.payload.data() + 24));
            EXPECT_EQ(logged.getLabelIds(), std::vector<int64_t>{2});
        }
        if (head.entityKind == 2) ++propertyImages;
    }
    // The node was added, relabelled and given new properties, yet it is logged once, with label 2
    // from the last relabelling.
    EXPECT_EQ(nodeImages, 1);
    EXPECT_GE(propertyImages, 1);
    EXPECT_EQ(records.back().type, storage::wal::WALRecordType::COMMIT);
}

TEST_F(TransactionTest, ATokenMadeInARolledBackTransactionIsForgotten) {
    const int64_t kept = dm().getOrCreateTokenId("Kept");
    {
        Transaction tx = manager->begin();
        // Zero is what looking up an unknown name returns, so a created token must have another
        // id.
        EXPECT_NE(dm().getOrCreateTokenId("Gone"), 0);
        tx.rollback();
    }
    // The registry's caches and root followed the undo: the name is unknown
    // and making it again gives a token that resolves back to it.
    EXPECT_EQ(dm().resolveTokenId("Gone"), 0);
    const int64_t again = dm().getOrCreateTokenId("Gone");
    EXPECT_EQ(dm().resolveTokenName(again), "Gone");
    EXPECT_EQ(dm().resolveTokenId("Kept"), kept);
    expectNoWriteState();
}

// Scattered changes over several segments, as a commit writes them slot by
// slot: seen inside their transaction, kept by its commit, dropped by a
// rollback, and the same after a reopen.
TEST_F(TransactionTest, ScatteredChangesReadBackInTheTransactionAfterCommitAndAfterRollback) {
    constexpr int64_t kNodes = 1300;  // three node segments
    std::vector<int64_t> ids;
    {
        Transaction tx = db->beginTransaction();
        for (int64_t i = 0; i < kNodes; ++i) ids.push_back(addNode(1, props("v", 0)));
        tx.commit();
    }
    auto valueOf = [&](int64_t id) { return dm().getNodeProperties(id).at("v").get<int64_t>(); };
    // Indexes 3, 10, 17 and so on hold their node's own id, the others 0. The loop that writes
    // them starts at 3 and steps by 7 to match.
    auto expected = [&](size_t k) { return k % 7 == 3 ? ids[k] : int64_t{0}; };
    auto expectAll = [&](const char* when) {
        // The fatal assertion leaves only this lambda, at the first wrong node, instead of
        // reporting each of the 1300.
        for (size_t k = 0; k < ids.size(); ++k) ASSERT_EQ(valueOf(ids[k]), expected(k)) << when << ", node " << ids[k];
    };
    {
        Transaction tx = db->beginTransaction();
        for (size_t k = 3; k < ids.size(); k += 7) dm().addNodeProperties(ids[k], props("v", ids[k]));
        expectAll("inside the transaction");
        tx.commit();
    }
    expectAll("after the commit");
    {
        Transaction tx = db->beginTransaction();
        // Steps of 5 hit both kinds of node: index 5 must return to 0, while index 10 was changed
        // by the earlier commit and must return to its id.
        for (size_t k = 0; k < ids.size(); k += 5) dm().addNodeProperties(ids[k], props("v", -1));
        tx.rollback();
    }
    expectAll("after the rollback");
    reopen();
    expectAll("after a reopen");
}

}  // namespace
}  // namespace graph::test
