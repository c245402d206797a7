// A child process commits transactions through the database object and is
// killed at a random moment; the reopened database must hold exactly the
// acknowledged transactions (and at most the one whose commit was under way
// when the kill came), each of them whole.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property_value.hpp"
#include "database/database.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "support/temp_dir.hpp"
#include "support/test_env.hpp"

namespace graph::test {
namespace {

using storage::OpenMode;

constexpr int64_t kCounterLabel = 1;
constexpr int64_t kPairLabel = 2;
constexpr int64_t kLinkType = 3;

int64_t intProperty(const PropertyMap& map, const std::string& key) {
    const auto it = map.find(key);
    if (it == map.end() || it->second.getType() != PropertyType::INTEGER) return -1;
    return it->second.get<int64_t>();
}

// Transaction k (from 1) adds nodes "a" and "b" tagged k, an edge a->b tagged
// k, sets "next" = k on the "a" node of transaction k-1 and moves the counter
// node's "last" to k (transaction 1 creates the counter). Every transaction
// thus adds and changes entities that a partial replay would leave visibly
// inconsistent. After each commit returns, k is written to the pipe.
[[noreturn]] void runWriter(const std::string& path, int ackFd) {
    try {
        Database db(path, OpenMode::OPEN_EXISTING, 64);
        db.open();
        storage::DataManager& dm = *db.getStorage()->getDataManager();
        int64_t counter = 0;
        int64_t previousA = 0;
        for (int64_t k = 1;; ++k) {
            Transaction tx = db.beginTransaction();
            if (counter == 0) {
                Node node(0, kCounterLabel);
                dm.addNode(node);
                counter = node.getId();
            }
            Node a(0, kPairLabel);
            dm.addNode(a);
            Node b(0, kPairLabel);
            dm.addNode(b);
            dm.addNodeProperties(a.getId(), PropertyMap{{"txn", PropertyValue(k)}, {"role", PropertyValue(std::string("a"))}});
            dm.addNodeProperties(b.getId(), PropertyMap{{"txn", PropertyValue(k)}, {"role", PropertyValue(std::string("b"))}});
            Edge edge(0, a.getId(), b.getId(), kLinkType);
            dm.addEdge(edge);
            dm.addEdgeProperties(edge.getId(), PropertyMap{{"txn", PropertyValue(k)}});
            if (previousA != 0) {
                PropertyMap older = dm.getNodeProperties(previousA);
                older["next"] = PropertyValue(k);
                dm.addNodeProperties(previousA, older);
            }
            dm.addNodeProperties(counter, PropertyMap{{"last", PropertyValue(k)}});
            tx.commit();
            previousA = a.getId();
            if (::write(ackFd, &k, sizeof k) != static_cast<ssize_t>(sizeof k)) ::_exit(2);
        }
    } catch (const std::exception& e) {
        (void)!::write(2, e.what(), std::char_traits<char>::length(e.what()));
        ::_exit(3);
    }
}

// The committed state as the reopened database shows it, checked whole.
// Returns the number of transactions present.
int64_t verifyDatabase(const std::string& path, int64_t acknowledged) {
    Database db(path, OpenMode::OPEN_EXISTING, 64);
    db.open();
    storage::DataManager& dm = *db.getStorage()->getDataManager();

    const std::vector<Node> nodes = dm.getNodesInRange(1, dm.getIdAllocator(EntityType::Node)->getCurrentMaxId(), 1000000);
    std::vector<Node> counters;
    std::map<int64_t, std::map<std::string, Node>> pairs;  // txn -> role -> node
    for (const Node& node : nodes) {
        const auto labels = node.getLabelIds();
        if (labels == std::vector<int64_t>{kCounterLabel}) {
            counters.push_back(node);
            continue;
        }
        EXPECT_EQ(labels, std::vector<int64_t>{kPairLabel}) << "node " << node.getId();
        const PropertyMap map = dm.getNodeProperties(node.getId());
        const int64_t txn = intProperty(map, "txn");
        const auto role = map.find("role");
        if (txn < 1 || role == map.end() || role->second.getType() != PropertyType::STRING) {
            ADD_FAILURE() << "node " << node.getId() << " lacks its transaction's properties";
            continue;
        }
        const std::string name = role->second.get<std::string>();
        EXPECT_TRUE(pairs[txn].emplace(name, node).second) << "two '" << name << "' nodes of transaction " << txn;
    }

    int64_t present = 0;
    if (!counters.empty()) {
        EXPECT_EQ(counters.size(), 1u);
        present = intProperty(dm.getNodeProperties(counters[0].getId()), "last");
    }
    // The commit under way at the kill may have reached the disk unacknowledged.
    EXPECT_TRUE(present == acknowledged || present == acknowledged + 1)
        << "present " << present << ", acknowledged " << acknowledged;
    EXPECT_EQ(static_cast<int64_t>(pairs.size()), present) << "transactions with nodes";
    EXPECT_EQ(static_cast<int64_t>(nodes.size()), present == 0 ? 0 : 1 + 2 * present);

    for (int64_t k = 1; k <= present; ++k) {
        const auto it = pairs.find(k);
        if (it == pairs.end() || it->second.size() != 2) {
            ADD_FAILURE() << "transaction " << k << " is not whole";
            continue;
        }
        const Node& a = it->second.at("a");
        const Node& b = it->second.at("b");
        const PropertyMap aMap = dm.getNodeProperties(a.getId());
        // The next transaction's change of this node came with it, or not at all.
        EXPECT_EQ(intProperty(aMap, "next"), k < present ? k + 1 : -1) << "transaction " << k;
        const std::vector<Edge> out = dm.findEdgesByNode(a.getId(), "out");
        if (out.size() != 1) {
            ADD_FAILURE() << "transaction " << k << " has " << out.size() << " outgoing edges";
            continue;
        }
        EXPECT_EQ(out[0].getTargetNodeId(), b.getId());
        EXPECT_EQ(out[0].getTypeId(), kLinkType);
        EXPECT_EQ(intProperty(dm.getEdgeProperties(out[0].getId()), "txn"), k);
        EXPECT_EQ(dm.findEdgesByNode(b.getId(), "in").size(), 1u);
    }
    db.close();
    return present;
}

int rounds() { return qav::test::envCount("QAV_CRASH_ROUNDS", 20); }

TEST(CrashRecovery, EveryAcknowledgedTransactionSurvivesAKillAndNoOtherIsVisible) {
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const int total = rounds();
    int64_t most = 0;
    for (int round = 0; round < total && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        const std::string path = dir.file("crash.db");
        {
            Database created(path, OpenMode::CREATE_NEW, 64);
            created.open();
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
        // From before the first commit to a few dozen commits in.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 150000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with status " << WEXITSTATUS(status);

        int64_t acknowledged = 0;
        int64_t value = 0;
        while (::read(ack[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
            EXPECT_EQ(value, acknowledged + 1);
            acknowledged = value;
        }
        ::close(ack[0]);

        if (std::getenv("QAV_CRASH_KEEP")) {
            std::filesystem::remove_all(std::getenv("QAV_CRASH_KEEP"));
            std::filesystem::create_directories(std::getenv("QAV_CRASH_KEEP"));
            std::filesystem::copy(dir.path(), std::getenv("QAV_CRASH_KEEP"), std::filesystem::copy_options::recursive);
        }
        const int64_t present = verifyDatabase(path, acknowledged);
        most = std::max(most, present);
        // Recovery is repeatable: a second open finds the same state.
        if (!HasFailure()) {
            EXPECT_EQ(verifyDatabase(path, present), present);
        }
    }
    RecordProperty("most_transactions", static_cast<int>(most));
}

}  // namespace
}  // namespace graph::test
