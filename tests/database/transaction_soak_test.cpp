// One writer and eight readers in tight loops on one database. The writer
// moves a conserved sum between nodes, rewires edges and replaces nodes
// (deleting one with its edges), and rolls back every few transactions
// instead of committing; every reader checks, inside its snapshot, that the
// sum holds, that every edge joins two live nodes, that the whole counts
// agree with what it walked and that a statement run in the same snapshot
// counts and sums the same. The gate
// must let both sides through: the writer keeps committing while the
// readers run back to back, and the readers keep getting snapshots.
//
// QAV_SOAK_SECONDS sets the length (default 2 s).

#include <gtest/gtest.h>

#include <iostream>
#include <stdexcept>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/database_fixture.hpp"
#include "database/transaction_manager.hpp"
#include "query/query_context.hpp"
#include "query/query_engine.hpp"
#include "storage/file/id_allocator.hpp"
#include "support/test_env.hpp"
#include "support/thread_faults.hpp"

namespace graph::test {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kAccounts = 24;
constexpr int64_t kStart = 100;
constexpr int64_t kTotal = kAccounts * kStart;
constexpr int kReaders = 8;

int soakSeconds() { return qav::test::envCount("QAV_SOAK_SECONDS", 2); }

int64_t balanceOf(const PropertyMap& map) {
    const auto it = map.find("balance");
    if (it == map.end() || it->second.getType() != PropertyType::INTEGER) return -1;
    return it->second.get<int64_t>();
}

class TransactionSoakTest : public DatabaseTest {
protected:
    // The writer's own view of what it committed.
    struct Model {
        std::vector<int64_t> nodes;
        std::vector<int64_t> edges;
    };

    void setBalance(int64_t id, int64_t value) const { dm().addNodeProperties(id, props("balance", value)); }
    int64_t balance(int64_t id) const { return balanceOf(dm().getNodeProperties(id)); }

    // One write transaction's worth of changes; returns the model after it.
    Model step(Model model, std::mt19937& random) const {
        auto pick = [&](const std::vector<int64_t>& ids) { return ids[random() % ids.size()]; };
        switch (random() % 4) {
            case 0:
            case 1: {  // move part of one balance to another node
                const int64_t from = pick(model.nodes);
                const int64_t to = pick(model.nodes);
                if (from == to) break;
                const int64_t have = balance(from);
                const int64_t amount = have == 0 ? 0 : static_cast<int64_t>(random() % (have + 1));
                setBalance(from, have - amount);
                setBalance(to, balance(to) + amount);
                break;
            }
            case 2: {  // add an edge, or drop one
                if (!model.edges.empty() && random() % 2 == 0) {
                    const size_t at = random() % model.edges.size();
                    Edge edge = dm().getEdge(model.edges[at]);
                    dm().deleteEdge(edge);
                    model.edges.erase(model.edges.begin() + static_cast<std::ptrdiff_t>(at));
                } else {
                    model.edges.push_back(addEdge(pick(model.nodes), pick(model.nodes)));
                }
                break;
            }
            default: {  // replace a node: its balance moves on, its edges go with it
                const size_t at = random() % model.nodes.size();
                const int64_t victim = model.nodes[at];
                int64_t heir = pick(model.nodes);
                if (heir == victim) heir = model.nodes[(at + 1) % model.nodes.size()];
                setBalance(heir, balance(heir) + balance(victim));
                Node node = dm().getNode(victim);
                dm().deleteNode(node);
                model.nodes.erase(model.nodes.begin() + static_cast<std::ptrdiff_t>(at));
                std::vector<int64_t> kept;
                for (int64_t id : model.edges) {
                    if (dm().getEdge(id).isActive()) kept.push_back(id);
                }
                model.edges = kept;
                const int64_t fresh = addNode(1, props("balance", 0));
                model.nodes.push_back(fresh);
                model.edges.push_back(addEdge(fresh, heir));
                break;
            }
        }
        return model;
    }

    // Inside a read-only transaction: the sum holds and every edge of a
    // live node ends at a live node. Returns a description of the first fault.
    std::string checkSnapshot() const {
        const int64_t maxId = dm().getIdAllocator(EntityType::Node)->getCurrentMaxId();
        const std::vector<Node> nodes = dm().getNodesInRange(1, maxId, 1000000);
        int64_t sum = 0;
        std::set<int64_t> edges;  // a loop comes up twice in a walk of both directions
        for (const Node& node : nodes) {
            const int64_t value = balance(node.getId());
            if (value < 0) return "node " + std::to_string(node.getId()) + " has no balance";
            sum += value;
            for (const Edge& edge : dm().findEdgesByNode(node.getId(), "both")) {
                edges.insert(edge.getId());
                for (int64_t end : {edge.getSourceNodeId(), edge.getTargetNodeId()}) {
                    const Node other = dm().getNode(end);
                    if (other.getId() != end || !other.isActive()) {
                        return "edge " + std::to_string(edge.getId()) + " ends at the missing node " +
                               std::to_string(end);
                    }
                }
            }
        }
        if (sum != kTotal) return "the balances sum to " + std::to_string(sum);
        // Whole counts, whether kept from another snapshot or taken now,
        // see the same graph.
        if (const size_t counted = dm().countNodes({}, nullptr); counted != nodes.size())
            return "the node count says " + std::to_string(counted) + " of " + std::to_string(nodes.size());
        if (const size_t counted = dm().countEdges(0, nullptr).edges; counted != edges.size())
            return "the relationship count says " + std::to_string(counted) + " of " + std::to_string(edges.size());
        // The statement path (plan, operators, name lookups) reads the same
        // snapshot.
        query::QueryContext context;
        context.transactionMode = 2;
        const query::QueryResult result = db->getQueryEngine()->execute(
            "MATCH (n) RETURN count(n) AS nodes, sum(n.balance) AS total", context);
        if (result.rows.size() != 1) return "the statement gave " + std::to_string(result.rows.size()) + " rows";
        const int64_t stated = result.rows[0].at("nodes").asValue().get<int64_t>();
        const int64_t statedSum = result.rows[0].at("total").asValue().get<int64_t>();
        if (stated != static_cast<int64_t>(nodes.size()) || statedSum != sum) {
            return "the statement counts " + std::to_string(stated) + " nodes summing to " +
                   std::to_string(statedSum) + " of " + std::to_string(nodes.size());
        }
        return "";
    }
};

TEST_F(TransactionSoakTest, AWriterKeepsCommittingAmongBusyReadersAndEverySnapshotIsWhole) {
    db->open();
    Model model;
    {
        Transaction tx = db->beginTransaction();
        for (int64_t i = 0; i < kAccounts; ++i) model.nodes.push_back(addNode(1, props("balance", kStart)));
        for (int64_t i = 0; i + 1 < kAccounts; ++i) model.edges.push_back(addEdge(model.nodes[i], model.nodes[i + 1]));
        tx.commit();
    }

    const auto seconds = std::chrono::seconds(soakSeconds());
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::atomic<bool> stop{false};
    graph::test::ThreadFaults faults;
    const auto fault = [&](const std::string& text) { faults.add(text); };

    std::vector<int64_t> snapshots(kReaders, 0);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            while (!stop.load()) {
                try {
                    Transaction tx = db->beginReadOnlyTransaction();
                    const std::string problem = checkSnapshot();
                    if (!problem.empty()) fault("reader " + std::to_string(r) + ": " + problem);
                    tx.commit();
                    ++snapshots[r];
                } catch (const std::exception& e) {
                    fault("reader " + std::to_string(r) + ": " + e.what());
                }
            }
        });
    }

    int64_t commits = 0;
    int64_t rollbacks = 0;
    std::chrono::steady_clock::duration longestBegin{};
    std::mt19937 random(seed);
    const auto end = std::chrono::steady_clock::now() + seconds;
    while (std::chrono::steady_clock::now() < end) {
        try {
            const auto asked = std::chrono::steady_clock::now();
            Transaction tx = db->beginTransaction();
            longestBegin = std::max(longestBegin, std::chrono::steady_clock::now() - asked);
            Model next = step(model, random);
            if (random() % 4 == 0) {
                tx.rollback();
                ++rollbacks;
                continue;
            }
            tx.commit();
            model = std::move(next);
            ++commits;
        } catch (const std::exception& e) {
            fault(std::string("writer: ") + e.what());
            break;
        }
    }
    stop = true;
    for (auto& t : readers) t.join();

    faults.report();
    // Without a fair gate the writer's first begin waits out its 30 s time-out.
    EXPECT_GT(commits, 0);
    EXPECT_GT(rollbacks, 0);
    for (int r = 0; r < kReaders; ++r) EXPECT_GT(snapshots[r], 0) << "reader " << r;
    RecordProperty("writer_commits", static_cast<int>(commits));
    RecordProperty("longest_begin_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(longestBegin).count()));
    {
        Transaction tx = db->beginReadOnlyTransaction();
        EXPECT_EQ(checkSnapshot(), "");
        tx.commit();
    }
    std::cout << "soak: " << commits << " commits, " << rollbacks << " rollbacks, longest begin "
              << std::chrono::duration_cast<std::chrono::milliseconds>(longestBegin).count() << " ms, snapshots";
    for (int64_t n : snapshots) std::cout << ' ' << n;
    std::cout << '\n';
}

// A thread already inside a read-only transaction passes a waiting writer:
// the writer waits for that thread, so holding it back would stall both.
TEST_F(TransactionSoakTest, AThreadHoldingASnapshotMayBeginAnotherWhileAWriterWaits) {
    db->open();
    Transaction outer = db->beginReadOnlyTransaction();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        Transaction tx = db->beginTransaction();
        addNode();
        tx.commit();
        written = true;
    });
    // Until the writer is seen waiting; the nested begin must not wait for it.
    while (db->getTransactionManager()->getWritersWaiting() == 0) std::this_thread::yield();
    EXPECT_FALSE(written.load());
    // Another thread's reader queues behind the writer.
    std::thread other([&] {
        EXPECT_THROW(db->getTransactionManager()->beginReadOnly(0ms), std::runtime_error);
        storage::DataManager::readOnlyMode_ = false;
    });
    other.join();
    Transaction inner = db->getTransactionManager()->beginReadOnly(0ms);
    EXPECT_FALSE(written.load());
    inner.commit();
    outer.commit();
    writer.join();
    EXPECT_TRUE(written.load());
}

}  // namespace
}  // namespace graph::test
