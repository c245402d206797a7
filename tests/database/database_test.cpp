#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "database/database_fixture.hpp"
#include "database/transaction_manager.hpp"
#include "storage/file/fixed_size_serializer.hpp"
#include "storage/file/integrity_checker.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/state/system_state_manager.hpp"
#include "storage/wal/wal_manager.hpp"
#include "storage/wal/wal_record.hpp"

namespace graph::test {
namespace {

namespace fs = std::filesystem;
using storage::OpenMode;

// Runs body in a child process that ends with _exit: no destructor runs, as
// after a crash. The child's exit status must be 0.
void inChild(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        try {
            body();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
}

// The process ends right after the next durable log sync, as if it crashed
// between the commit record reaching the disk and the save of the file.
void dieAfterNextLogSync(Database& db, bool& armed) {
    storage::wal::WALManager::Hooks hooks;
    hooks.dataSync = [&armed](int fd) {
        const int rc = ::fdatasync(fd);
        if (armed) ::_exit(0);
        return rc;
    };
    db.getWALManager()->setHooksForTesting(hooks);
}

TEST_F(DatabaseTest, OpenOrCreateOnAMissingPathCreatesNothingUntilOpened) {
    EXPECT_FALSE(db->exists());
    EXPECT_FALSE(db->openIfExists());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(db->getQueryEngine());
    EXPECT_FALSE(db->getThreadPool());
    EXPECT_FALSE(db->getConfigManager());

    db->open();
    EXPECT_TRUE(db->isOpen());
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(db->getConfigManager());
    const auto pool = db->getThreadPool();
    ASSERT_TRUE(pool);
    EXPECT_EQ(db->getThreadPool(), pool);
    db->open();  // a second open does nothing
    EXPECT_TRUE(db->isOpen());
}

TEST_F(DatabaseTest, OpenErrorsOfTheStoragePropagateAndLeaveTheDatabaseClosed) {
    auto missing = makeDatabase(OpenMode::OPEN_EXISTING);
    EXPECT_THROW(
        {
            try {
                missing->open();
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "Database file does not exist: " + path);
                throw;
            }
        },
        std::runtime_error);
    EXPECT_FALSE(missing->isOpen());
    EXPECT_FALSE(missing->getConfigManager());
    EXPECT_FALSE(missing->openIfExists());

    db->open();
    db->close();
    auto again = makeDatabase(OpenMode::CREATE_NEW);
    EXPECT_THROW(again->open(), std::runtime_error);
    EXPECT_FALSE(again->openIfExists());
}

TEST_F(DatabaseTest, OnlyAWriteTransactionCreatesTheLogAndACleanCloseRemovesIt) {
    db->open();
    EXPECT_FALSE(db->hasActiveTransaction());
    {
        Transaction ro = db->beginReadOnlyTransaction();
        EXPECT_FALSE(db->hasActiveTransaction());
        ro.commit();
    }
    EXPECT_FALSE(fs::exists(walPath));

    Transaction tx = db->beginTransaction();
    EXPECT_TRUE(db->hasActiveTransaction());
    EXPECT_TRUE(fs::exists(walPath));
    const int64_t id = addNode();
    tx.commit();
    EXPECT_FALSE(db->hasActiveTransaction());

    db->close();
    EXPECT_FALSE(fs::exists(walPath));
    db->close();  // closed: nothing

    reopen();
    EXPECT_TRUE(nodeExists(id));
}

TEST_F(DatabaseTest, ReopenedObjectLogsItsWritesAgain) {
    db->open();
    {
        Transaction tx = db->beginTransaction();
        addNode();
        tx.commit();
    }
    db->close();
    db->open();
    Transaction tx = db->beginTransaction();
    const int64_t id = addNode(7);
    tx.commit();
    // The commit reached the log: header plus begin, images and commit.
    EXPECT_GT(walSize(), storage::wal::WAL_FILE_HEADER_SIZE);
    EXPECT_TRUE(nodeExists(id));
}

TEST_F(DatabaseTest, CommittedWorkOfEveryKindSurvivesACrashBeforeTheSave) {
    db->open();
    db->close();
    const std::string big(3000, 'x');
    inChild([&] {
        auto child = makeDatabase();
        child->open();
        bool armed = false;
        dieAfterNextLogSync(*child, armed);
        Transaction tx = child->beginTransaction();
        storage::DataManager& d = *child->getStorage()->getDataManager();
        Node na(0, 1);
        d.addNode(na);
        Node nb(0, 2);
        d.addNode(nb);
        d.addNodeProperties(na.getId(), PropertyMap{{"name", PropertyValue(std::string("alpha"))},
                                                    {"n", PropertyValue(int64_t{41})}});
        // Too long for a property record: a blob chain.
        d.addNodeProperties(nb.getId(), PropertyMap{{"big", PropertyValue(big)}});
        Edge edge(0, na.getId(), nb.getId(), 3);
        d.addEdge(edge);
        d.addEdgeProperties(edge.getId(), props("w", 5));
        d.addStateProperties("test.state", props("v", 9), false);
        armed = true;
        tx.commit();
        ::_exit(4);  // the hook ends the process before the commit returns
    });
    // Ids start at 1 in a fresh file.
    const int64_t a = 1;
    const int64_t b = 2;
    const int64_t e = 1;

    // The file never saw the transaction, the log holds it.
    ASSERT_TRUE(fs::exists(walPath));
    EXPECT_GT(walSize(), storage::wal::WAL_FILE_HEADER_SIZE);

    auto reopened = makeDatabase(OpenMode::OPEN_EXISTING);
    reopened->open();
    // Replayed by open, before any transaction, and the log cut back.
    EXPECT_EQ(walSize(), storage::wal::WAL_FILE_HEADER_SIZE);
    storage::DataManager& d = *reopened->getStorage()->getDataManager();
    EXPECT_TRUE(d.getNode(a).isActive());
    EXPECT_TRUE(d.getNode(b).isActive());
    const PropertyMap pa = d.getNodeProperties(a);
    ASSERT_EQ(pa.size(), 2u);
    EXPECT_EQ(pa.at("name").get<std::string>(), "alpha");
    EXPECT_EQ(pa.at("n").get<int64_t>(), 41);
    EXPECT_EQ(d.getNodeProperties(b).at("big").get<std::string>(), big);
    const Edge edge = d.getEdge(e);
    ASSERT_TRUE(edge.isActive());
    EXPECT_EQ(edge.getSourceNodeId(), a);
    EXPECT_EQ(edge.getTargetNodeId(), b);
    EXPECT_EQ(d.getEdgeProperties(e).at("w").get<int64_t>(), 5);
    EXPECT_EQ(d.getStateProperties("test.state").at("v").get<int64_t>(), 9);
    EXPECT_EQ(d.findEdgesByNode(a, "out").size(), 1u);
}

// A save patches the checksum of a segment that reads have checked instead
// of reading its slots again: after a crash between the log sync and the
// save, the replay and the saves that follow must leave every segment's
// checksum matching its slots.
TEST_F(DatabaseTest, SegmentsRewrittenAroundACrashBeforeTheSaveKeepTheirChecksums) {
    constexpr int64_t kNodes = 700;  // a full node segment and part of a second
    db->open();
    {
        Transaction tx = db->beginTransaction();
        for (int64_t i = 1; i <= kNodes; ++i) addNode(1);
        for (int64_t i = 1; i <= kNodes; ++i) addEdge(i, i % kNodes + 1);
        tx.commit();
    }
    db->close();
    // Every 37th node gets label 2 and a new edge, so both the nodes and the
    // old chain heads change in place.
    auto relabel = [](Database& d, int64_t first, int64_t label) {
        storage::DataManager& m = *d.getStorage()->getDataManager();
        for (int64_t id = 1; id <= kNodes; ++id) m.getNode(id);  // checks every segment
        for (int64_t id = first; id <= kNodes; id += 37) {
            Node node = m.getNode(id);
            node.addLabelId(label);
            m.updateNode(node);
            Edge edge(0, id, kNodes + 1 - id, 2);
            m.addEdge(edge);
        }
    };
    inChild([&] {
        auto child = makeDatabase(OpenMode::OPEN_EXISTING);
        child->open();
        bool armed = false;
        dieAfterNextLogSync(*child, armed);
        Transaction tx = child->beginTransaction();
        relabel(*child, 1, 2);
        armed = true;
        tx.commit();
        ::_exit(4);  // the hook ends the process before the commit returns
    });
    auto checksumsHold = [&] {
        const auto& storage = db->getStorage();
        return storage::IntegrityChecker(storage->getSegmentTracker(), storage->getStorageIO())
            .verifyIntegrity()
            .allValid;
    };
    reopen();
    EXPECT_TRUE(checksumsHold()) << "after the replay";
    {
        Transaction tx = db->beginTransaction();
        relabel(*db, 5, 3);
        tx.commit();
    }
    EXPECT_TRUE(checksumsHold()) << "after the next save";
    reopen();
    EXPECT_TRUE(checksumsHold()) << "after a reopen";
    for (int64_t id = 1; id <= kNodes; ++id) {
        std::vector<int64_t> labels{1};
        if ((id - 1) % 37 == 0) labels.push_back(2);
        if (id >= 5 && (id - 5) % 37 == 0) labels.push_back(3);
        EXPECT_EQ(dm().getNode(id).getLabelIds(), labels) << "node " << id;
        const size_t out = 1 + ((id - 1) % 37 == 0) + (id >= 5 && (id - 5) % 37 == 0);
        EXPECT_EQ(dm().findEdgesByNode(id, "out").size(), out) << "node " << id;
    }
}

TEST_F(DatabaseTest, RolledBackAndUnfinishedTransactionsAreNeverReplayed) {
    db->open();
    db->close();
    inChild([&] {
        auto child = makeDatabase();
        child->open();
        {
            Transaction tx = child->beginTransaction();
            Node kept(0, 1);
            child->getStorage()->getDataManager()->addNode(kept);
            tx.commit();
        }
        {
            Transaction tx = child->beginTransaction();
            Node dropped(0, 2);
            child->getStorage()->getDataManager()->addNode(dropped);
            tx.rollback();
        }
        Transaction open = child->beginTransaction();
        Node unfinished(0, 3);
        child->getStorage()->getDataManager()->addNode(unfinished);
        child->getWALManager()->sync();  // its records reach the disk, no commit record
        ::_exit(0);
    });
    reopen();
    storage::DataManager& d = dm();
    EXPECT_TRUE(nodeExists(1));
    const auto nodes = d.getNodesInRange(1, 100, 100);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].getLabelIds(), std::vector<int64_t>{1});
}

TEST_F(DatabaseTest, FailedLogSyncFailsTheCommitAndSavesNothing) {
    db->open();
    Transaction tx = db->beginTransaction();
    const int64_t id = addNode(5, props("k", 1));
    // One failed sync; the log's own repair after it succeeds.
    storage::wal::WALManager::Hooks failing;
    failing.dataSync = [failed = false](int fd) mutable {
        if (failed) return ::fdatasync(fd);
        failed = true;
        errno = EIO;
        return -1;
    };
    db->getWALManager()->setHooksForTesting(failing);
    EXPECT_THROW(tx.commit(), std::runtime_error);
    EXPECT_TRUE(tx.isActive());
    EXPECT_TRUE(db->hasActiveTransaction());
    // The failed transaction can only roll back.
    EXPECT_THROW(tx.commit(), std::runtime_error);
    tx.rollback();
    EXPECT_FALSE(nodeExists(id));

    db->getWALManager()->setHooksForTesting({});
    Transaction next = db->beginTransaction();
    const int64_t later = addNode(6);
    next.commit();
    reopen();
    EXPECT_TRUE(nodeExists(later));
    const auto nodes = dm().getNodesInRange(1, 100, 100);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].getId(), later);
}

TEST_F(DatabaseTest, ClosingDuringAWriteTransactionSavesNoneOfItsChanges) {
    db->open();
    int64_t kept = 0;
    {
        Transaction tx = db->beginTransaction();
        kept = addNode(1);
        tx.commit();
    }
    Transaction tx = db->beginTransaction();
    const int64_t dropped = addNode(2);
    dm().addNodeProperties(kept, props("changed", 1));
    db->close();
    EXPECT_FALSE(fs::exists(walPath));
    EXPECT_THROW(tx.commit(), std::runtime_error);
    EXPECT_TRUE(tx.isActive());
    tx.rollback();
    EXPECT_FALSE(tx.isActive());
    EXPECT_FALSE(db->hasActiveTransaction());

    reopen();
    EXPECT_TRUE(nodeExists(kept));
    EXPECT_FALSE(nodeExists(dropped));
    EXPECT_TRUE(dm().getNodeProperties(kept).empty());
}

TEST_F(DatabaseTest, CommitAfterCloseOfAnIdleTransactionThrowsAndRollbackEndsIt) {
    db->open();
    Transaction tx = db->beginTransaction();
    db->close();
    EXPECT_THROW(tx.commit(), std::runtime_error);
    tx.rollback();
    EXPECT_EQ(tx.getState(), Transaction::STATE_ROLLED_BACK);
    EXPECT_EQ(db->getTransactionManager()->getGateState(), 0);
}

TEST_F(DatabaseTest, FailedRecoveryKeepsTheLogForTheNextOpen) {
    db->open();
    db->close();
    {
        // A committed record whose image names another id than its own.
        storage::wal::WALManager log;
        log.open(path);
        log.writeBegin(1);
        log.writeEntityChange(1, 0, 0, 5, utils::FixedSizeSerializer::serializeToBuffer(Node(6, 1), 256));
        log.writeCommit(1);
    }
    const auto logged = walSize();
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto failing = makeDatabase(OpenMode::OPEN_EXISTING);
        EXPECT_THROW(failing->open(), std::runtime_error);
        EXPECT_FALSE(failing->isOpen());
        EXPECT_EQ(walSize(), logged);
    }
}

TEST_F(DatabaseTest, ALargeCommitCheckpointsTheLog) {
    db->open();
    Transaction tx = db->beginTransaction();
    // Over 1 MiB of 312-byte records.
    for (int i = 0; i < 3500; ++i) addNode();
    tx.commit();
    EXPECT_EQ(walSize(), storage::wal::WAL_FILE_HEADER_SIZE);
    reopen();
    EXPECT_TRUE(nodeExists(3500));
}

TEST_F(DatabaseTest, CloseReleasesTheDataManagerWithItsObservers) {
    db->open();
    // The configuration manager observes state changes and holds the state
    // store, which holds the data manager.
    std::weak_ptr<storage::DataManager> weak = db->getStorage()->getDataManager();
    Transaction tx = db->beginTransaction();
    addNode();
    tx.commit();
    db->close();
    EXPECT_TRUE(weak.expired());
    db->open();
    EXPECT_EQ(dm().getNode(1).getId(), 1);
}

TEST_F(DatabaseTest, CompactionAfterCommittedTransactionsKeepsWhatACrashReplays) {
    db->open();
    db->getStorage()->setCompactionEnabled(true);
    std::vector<int64_t> ids;
    {
        Transaction tx = db->beginTransaction();
        // Small enough that the log stays below its checkpoint size.
        std::vector<Node> nodes(700, Node(0, 1));
        dm().addNodes(nodes);
        for (int k = 0; k < 700; ++k) {
            dm().addNodeProperties(nodes[static_cast<size_t>(k)].getId(), props("n", k));
            ids.push_back(nodes[static_cast<size_t>(k)].getId());
        }
        tx.commit();
    }
    std::set<int64_t> kept;
    {
        Transaction tx = db->beginTransaction();
        for (int k = 0; k < 700; ++k) {
            if (k % 10 == 3) {
                kept.insert(k);
                continue;
            }
            Node node = dm().getNode(ids[static_cast<size_t>(k)]);
            dm().deleteNode(node);
        }
        tx.commit();
    }
    ASSERT_GT(walSize(), 32u);  // both transactions are in the log
    db->getStorage()->flush();
    // The log was cut before the pass moved anything.
    EXPECT_EQ(walSize(), 32u);

    // A crash now (the object dropped without a close) replays nothing old
    // over the moved entities.
    std::filesystem::copy_file(path, path + ".crash");
    std::filesystem::copy_file(walPath, walPath + ".crash");
    db->close();
    db.reset();
    std::filesystem::rename(path + ".crash", path);
    std::filesystem::rename(walPath + ".crash", walPath);
    db = makeDatabase(storage::OpenMode::OPEN_EXISTING);
    db->open();
    std::set<int64_t> seen;
    int64_t highest = 0;
    for (const Node& node : dm().getNodesInRange(1, 1 << 20, 1 << 20)) {
        highest = std::max(highest, node.getId());
        const PropertyMap map = dm().getNodeProperties(node.getId());
        ASSERT_EQ(map.count("n"), 1u) << "node " << node.getId();
        EXPECT_TRUE(seen.insert(map.at("n").get<int64_t>()).second);
    }
    EXPECT_EQ(seen, kept);
    EXPECT_LT(highest, 512) << "the survivors were packed to new ids";
}

}  // namespace
}  // namespace graph::test
