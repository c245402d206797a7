// A child process commits transactions that grow the label and property
// trees through many root splits and is killed at a random moment; the
// reopened database's indexes must answer exactly what a scan of the
// recovered entities gives.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/node.hpp"
#include "database/database.hpp"
#include "database/transaction.hpp"
#include "index/index_manager.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "support/temp_dir.hpp"
#include "support/test_env.hpp"

namespace graph::test {
namespace {

using storage::OpenMode;

// Runs in the forked child and never returns: it ends by the parent's SIGKILL, with code 2 when an
// acknowledgement cannot be written, or with code 3 on an exception. _exit skips the exit handlers
// that the child inherited from the test process.
[[noreturn]] void runWriter(const std::string& path, int ackFd) {
    try {
        Database db(path, OpenMode::OPEN_EXISTING, 64);
        db.open();
        auto indexes = std::make_shared<query::indexes::IndexManager>(db.getStorage());
        indexes->initialize();
        storage::DataManager& dm = *db.getStorage()->getDataManager();
        const int64_t label = dm.getOrCreateTokenId("L");
        std::vector<int64_t> ids;
        // k numbers the transactions and also supplies the data: transaction 9 gives its 25 nodes
        // k = 2 and s = "v9". Seven values of k therefore gather ever longer id lists.
        for (int64_t k = 1;; ++k) {
            Transaction tx = db.beginTransaction();
            for (int i = 0; i < 25; ++i) {
                Node node(0, label);
                dm.addNode(node);
                dm.addNodeProperties(node.getId(), PropertyMap{{"k", PropertyValue(k % 7)},
                                                               {"s", PropertyValue("v" + std::to_string(k))}});
                ids.push_back(node.getId());
            }
            // Changes and deletes of older nodes shrink the trees again.
            if (ids.size() > 50) {
                // ids grows by 25 per pass, so this starts in the third transaction: with 75 ids,
                // index 35 is set to 100 and index 30 is deleted. Later passes shift both by 25,
                // so a node set to 100 is never deleted afterwards.
                dm.addNodeProperties(ids[ids.size() - 40], PropertyMap{{"k", PropertyValue(int64_t{100})}});
                Node gone = dm.getNode(ids[ids.size() - 45]);
                if (gone.getId() != 0) dm.deleteNode(gone);
            }
            tx.commit();
            // Sent only after commit has returned, so each number the parent reads stands for a
            // finished commit.
            if (::write(ackFd, &k, sizeof k) != static_cast<ssize_t>(sizeof k)) ::_exit(2);
        }
    } catch (const std::exception& e) {
        (void)!::write(2, e.what(), std::char_traits<char>::length(e.what()));
        ::_exit(3);
    }
}

void verify(const std::string& path) {
    Database db(path, OpenMode::OPEN_EXISTING, 64);
    db.open();
    auto indexes = std::make_shared<query::indexes::IndexManager>(db.getStorage());
    indexes->initialize();
    storage::DataManager& dm = *db.getStorage()->getDataManager();
    // The highest allocated id bounds the scan. It is raised to at least 1 so that the range stays
    // valid when no node was recovered.
    const int64_t maxId = dm.getIdAllocator(EntityType::Node)->getCurrentMaxId();
    std::vector<int64_t> labelled;
    std::map<int64_t, std::vector<int64_t>> byK;
    for (const Node& node : dm.getNodesInRange(1, std::max<int64_t>(maxId, 1), 10000000)) {
        if (!node.isActive()) continue;
        labelled.push_back(node.getId());
        const PropertyMap map = dm.getNodeProperties(node.getId());
        const auto it = map.find("k");
        if (it != map.end()) byK[it->second.get<int64_t>()].push_back(node.getId());
    }
    std::sort(labelled.begin(), labelled.end());
    std::vector<int64_t> found = indexes->findNodeIdsByLabel("L");
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, labelled);
    // These are the values the writer can store: 0 to 6 from k % 7, and 100 from the later
    // changes. byK[k] yields an empty list for a value without holders, and then the index must
    // find nothing either.
    for (int64_t k : {0, 1, 2, 3, 4, 5, 6, 100}) {
        std::vector<int64_t> ids = indexes->findNodeIdsByProperty("k", PropertyValue(k));
        std::sort(ids.begin(), ids.end());
        std::vector<int64_t> expected = byK[k];
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ids, expected) << "k = " << k;
    }
    db.close();
}

int rounds() { return qav::test::envCount("QAV_CRASH_ROUNDS", 6); }

TEST(IndexCrashRecovery, IndexesMatchTheRecoveredEntitiesAfterAKill) {
    // The seed goes into the failure trace, because the kill point is drawn from it.
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int round = 0; round < rounds() && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        const std::string path = dir.file("crash.db");
        {
            // The inner scope closes and destroys this database before the fork, so the child
            // inherits no open one and the writer opens the file itself.
            Database created(path, OpenMode::CREATE_NEW, 64);
            created.open();
            auto indexes = std::make_shared<query::indexes::IndexManager>(created.getStorage());
            indexes->initialize();
            ASSERT_TRUE(indexes->createIndex("", "node", "", ""));
            ASSERT_TRUE(indexes->createIndex("", "node", "L", "k"));
            created.close();
        }
        int ack[2];
        ASSERT_EQ(::pipe(ack), 0);
        const pid_t pid = ::fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            ::close(ack[0]);
            runWriter(path, ack[1]);
        }
        ::close(ack[1]);
        // Between 4 and 33 acknowledged commits come before the kill. The short sleep after them
        // lets the writer run on, so the signal can land inside a transaction.
        const int64_t wanted = 4 + static_cast<int64_t>(random() % 30);
        int64_t k = 0;
        // A read returns 0 once the child has gone, which ends the loop early. That works only
        // because the parent closed its own copy of the write end; with it open, the read would
        // block forever.
        while (k < wanted && ::read(ack[0], &k, sizeof k) == static_cast<ssize_t>(sizeof k)) {
        }
        ::usleep(random() % 3000);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(ack[0]);
        // An exit with code 2 or 3 is not a death by signal, so a writer that failed by itself
        // stops the test before verify.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own, status " << status;
        verify(path);
    }
}

} // namespace
} // namespace graph::test
