/*
 * Checks that adding edges as a batch leaves the same linked chains as adding them one by one in
 * the same order. A node holds the heads of its out chain and its in chain, and an edge holds next
 * and prev links for both. Most tests put the same repeatable edges into two databases, one by
 * batch and one by single adds, and compare every link; others compare with an earlier snapshot,
 * with what an observer heard, or with runs that save at other times. The comparison is usually
 * repeated after commit or rollback and once more on the reopened file.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "database/database_fixture.hpp"
#include "database/transaction.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/graph/entity_observer.hpp"

namespace graph::test {
namespace {

// Few nodes for many edges, so that chains grow long and most edges meet a head that is already
// there.
constexpr int64_t kNodes = 12;

// The ends of the graphs below are nodes 1..kNodes, stored under the ids
// nodeId gives: side by side, or spread so far apart that a batch's ends
// span many more ids than it has edges.
int64_t nodeId(int64_t node, int64_t spread) { return 1 + (node - 1) * spread; }

// Every chain field of the end nodes and of the given edges.
using Links = std::vector<std::tuple<int64_t, int64_t, int64_t, int64_t>>;

// Node rows come first and edge rows after them; a node has only three values, so a zero fills its
// tuple. Two results can be compared only when taken with the same lastEdge and spread.
Links linksOf(const storage::DataManager& data, int64_t lastEdge, int64_t spread = 1) {
    Links links;
    for (int64_t n = 1; n <= kNodes; ++n) {
        const Node node = data.getNode(nodeId(n, spread));
        links.emplace_back(node.getId(), node.getFirstOutEdgeId(), node.getFirstInEdgeId(), 0);
    }
    for (int64_t id = 1; id <= lastEdge; ++id) {
        const Edge edge = data.getEdge(id);
        links.emplace_back(edge.getNextOutEdgeId(), edge.getPrevOutEdgeId(), edge.getNextInEdgeId(),
                           edge.getPrevInEdgeId());
    }
    return links;
}

// Pairs of end nodes with self-loops and parallel edges among them.
std::vector<std::pair<int64_t, int64_t>> endsOf(uint32_t seed, size_t count) {
    // The standard fixes the numbers mt19937 gives for a seed, but not those of the distributions,
    // so plain remainders are used to get the same pairs on every platform.
    std::mt19937 random(seed);
    std::vector<std::pair<int64_t, int64_t>> ends;
    for (size_t i = 0; i < count; ++i) {
        const int64_t source = 1 + static_cast<int64_t>(random() % kNodes);
        // One draw in five forces a self-loop; the other draws can still hit the source by chance.
        const int64_t target = random() % 5 == 0 ? source : 1 + static_cast<int64_t>(random() % kNodes);
        ends.emplace_back(source, target);
        // A repeat comes on top of count, so the result holds at least count pairs and at most
        // twice as many. Code that needs the last edge id has to read it from an edge, not derive
        // it from count.
        if (random() % 7 == 0) ends.emplace_back(source, target);
    }
    return ends;
}

class BatchLinkTest : public DatabaseTest {
protected:
    // The end nodes (and the nodes between them) and some committed edges,
    // the same in both databases.
    static void seed(Database& database, int64_t spread = 1) {
        // Both databases must go through the same calls in the same order: edges are compared by
        // id, so equal ids have to mean equal edges.
        const auto data = database.getStorage()->getDataManager();
        Transaction tx = database.beginTransaction();
        // Makes every node up to the last end, not just the twelve ends, since an id is reached
        // only by filling those before it. With spread 8000 that is 88001 nodes.
        std::vector<Node> nodes(static_cast<size_t>(nodeId(kNodes, spread)), Node(0, 0));
        data->addNodes(nodes);
        for (const auto& [source, target] : endsOf(1, 15)) {
            Edge edge(0, nodeId(source, spread), nodeId(target, spread), 0);
            data->addEdge(edge);
        }
        tx.commit();
    }
};

// The single adds are the reference. Both databases begin with the same committed chains, so the
// new edges have to be linked in front of existing heads as well as to each other.
TEST_F(BatchLinkTest, ABatchLeavesTheChainsAsSingleAddsInVectorOrder) {
    for (const int64_t spread : {1, 8000}) {
        SCOPED_TRACE("node ids spread by " + std::to_string(spread));
        // Keeps the files of the two rounds apart, as both rounds work in one directory.
        const std::string name = "spread-" + std::to_string(spread);
        Database batched(dir.file(name + "-batch.db"), storage::OpenMode::OPEN_OR_CREATE, 64);
        Database single(dir.file(name + "-single.db"), storage::OpenMode::OPEN_OR_CREATE, 64);
        batched.open();
        single.open();
        seed(batched, spread);
        seed(single, spread);

        // Drawn once and used for both databases; another seed than the one in seed() gives other
        // edges than those already stored.
        const auto ends = endsOf(2, 40);
        std::vector<Edge> batch;
        for (const auto& [source, target] : ends) batch.emplace_back(0, nodeId(source, spread), nodeId(target, spread), 0);
        const auto data = batched.getStorage()->getDataManager();
        {
            Transaction tx = batched.beginTransaction();
            data->addEdges(batch);
            tx.commit();
        }
        {
            const auto singleData = single.getStorage()->getDataManager();
            Transaction tx = single.beginTransaction();
            for (const auto& [source, target] : ends) {
                Edge edge(0, nodeId(source, spread), nodeId(target, spread), 0);
                singleData->addEdge(edge);
            }
            tx.commit();
        }
        // The edges were built with id 0; addEdges has written the real ids into the caller's
        // vector, so the last one is the highest.
        const int64_t lastEdge = batch.back().getId();
        const Links expected = linksOf(*single.getStorage()->getDataManager(), lastEdge, spread);
        EXPECT_EQ(linksOf(*data, lastEdge, spread), expected);
        // The caller's edges carry their links as stored.
        for (const Edge& edge : batch) {
            const Edge stored = data->getEdge(edge.getId());
            EXPECT_EQ(edge.getNextOutEdgeId(), stored.getNextOutEdgeId());
            EXPECT_EQ(edge.getPrevOutEdgeId(), stored.getPrevOutEdgeId());
            EXPECT_EQ(edge.getNextInEdgeId(), stored.getNextInEdgeId());
            EXPECT_EQ(edge.getPrevInEdgeId(), stored.getPrevInEdgeId());
        }
        // Closed before the same file is opened again, so the comparison below reads what reached
        // the disk. The expected links are plain numbers and outlive both databases.
        batched.close();
        Database reopened(dir.file(name + "-batch.db"), storage::OpenMode::OPEN_EXISTING, 64);
        reopened.open();
        EXPECT_EQ(linksOf(*reopened.getStorage()->getDataManager(), lastEdge, spread), expected);
        reopened.close();
        single.close();
    }
}

TEST_F(BatchLinkTest, ARolledBackBatchLeavesTheChainsAsTheyWere) {
    db->open();
    seed(*db);
    const int64_t lastSeeded = 15 + 3;  // upper bound on the seeded edge ids
    // Taken after the seed has committed, so it is the state the rollback has to bring back.
    const Links before = linksOf(dm(), lastSeeded);
    {
        Transaction tx = db->beginTransaction();
        std::vector<Edge> batch;
        for (const auto& [source, target] : endsOf(3, 30)) batch.emplace_back(0, source, target, 0);
        // Changes the heads of committed nodes and the prev links of committed edges, which is
        // what the rollback has to undo.
        dm().addEdges(batch);
        // Touched again after the batch: the rollback still restores the
        // state before the transaction.
        Edge more(0, 1, 2, 0);
        dm().addEdge(more);
        tx.rollback();
    }
    EXPECT_EQ(linksOf(dm(), lastSeeded), before);
    // The same check on the reopened database shows that the rolled back links did not reach the
    // file either.
    reopen();
    EXPECT_EQ(linksOf(dm(), lastSeeded), before);
}

// Every chain field of the nodes up to lastNode and the edges up to
// lastEdge, and the edges' ends; a missing record reads as zeros.
Links allLinksOf(const storage::DataManager& data, int64_t lastNode, int64_t lastEdge) {
    Links links;
    for (int64_t id = 1; id <= lastNode; ++id) {
        const Node node = data.getNode(id);
        links.emplace_back(node.getFirstOutEdgeId(), node.getFirstInEdgeId(), 0, 0);
    }
    for (int64_t id = 1; id <= lastEdge; ++id) {
        const Edge edge = data.getEdge(id);
        links.emplace_back(edge.getNextOutEdgeId(), edge.getPrevOutEdgeId(), edge.getNextInEdgeId(),
                           edge.getPrevInEdgeId());
        links.emplace_back(edge.getSourceNodeId(), edge.getTargetNodeId(), 0, 0);
    }
    return links;
}

// Runs several batches with single adds between them in one transaction, so each write has to see
// heads that are not committed yet. Comparing with the single adds before the transaction ends
// tests the linking; comparing again afterwards tests the commit or rollback.
TEST_F(BatchLinkTest, SeveralBatchesOfOneTransactionLinkAsSingleAddsAndRollBackWhole) {
    struct Case {
        const char* name;
        std::vector<size_t> batches;
        bool endsAddedInTheTransaction;
        bool commit;
    };
    const std::vector<Case> cases = {
        {"committed ends, committed", {7, 13, 5}, false, true},
        {"ends added in the transaction, committed", {9, 9, 9}, true, true},
        {"committed ends, rolled back", {7, 13, 5}, false, false},
        {"ends added in the transaction, rolled back", {4, 20, 1}, true, false},
    };
    // Runs on through all cases, so no two batches draw the same seed, and it also makes the file
    // names below differ.
    uint32_t seedOfEnds = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Five letters alone would clash, as two cases start with "commi" and two with "ends ";
        // the seed at the start of the case (10, 13, 16 or 19) tells them apart.
        const std::string name = std::string(c.name).substr(0, 5) + std::to_string(seedOfEnds);
        Database batched(dir.file(name + "-batch.db"), storage::OpenMode::OPEN_OR_CREATE, 64);
        Database single(dir.file(name + "-single.db"), storage::OpenMode::OPEN_OR_CREATE, 64);
        batched.open();
        single.open();
        seed(batched);
        seed(single);
        const auto data = batched.getStorage()->getDataManager();
        const auto singleData = single.getStorage()->getDataManager();
        // The highest ids before the transaction mark where committed records end and those of the
        // transaction begin.
        const int64_t seededNodes = data->getIdAllocator(EntityType::Node)->getCurrentMaxId();
        const int64_t seededEdges = data->getIdAllocator(EntityType::Edge)->getCurrentMaxId();
        // Taken before the transaction begins, as the state a rollback must return to.
        const Links committed = allLinksOf(*data, seededNodes, seededEdges);

        Transaction tx = batched.beginTransaction();
        Transaction singleTx = single.beginTransaction();
        int64_t firstEnd = 1;
        if (c.endsAddedInTheTransaction) {
            std::vector<Node> nodes(kNodes, Node(0, 0));
            std::vector<Node> singleNodes(kNodes, Node(0, 0));
            data->addNodes(nodes);
            singleData->addNodes(singleNodes);
            // The new nodes have consecutive ids, so the first is enough to find the rest: after
            // 12 seeded nodes it is 13, and end 3 becomes 13 + 3 - 1 = 15.
            firstEnd = nodes.front().getId();
        }
        int64_t lastEdge = 0;
        for (const size_t size : c.batches) {
            std::vector<Edge> batch;
            for (const auto& [source, target] : endsOf(seedOfEnds++, size)) {
                batch.emplace_back(0, firstEnd + source - 1, firstEnd + target - 1, 0);
                Edge edge(0, firstEnd + source - 1, firstEnd + target - 1, 0);
                // Added in the order of the batch, on which the links depend.
                singleData->addEdge(edge);
            }
            data->addEdges(batch);
            // A single add between batches meets the heads the batch left.
            Edge between(0, firstEnd, firstEnd + 1, 0);
            // Copied before either add, because addEdge writes the new id and links into the edge
            // it is given.
            Edge singleBetween = between;
            data->addEdge(between);
            singleData->addEdge(singleBetween);
            lastEdge = between.getId();
        }
        // This is 12 when the ends are the seeded nodes and 24 when they were added in the
        // transaction.
        const int64_t lastNode = firstEnd + kNodes - 1;
        EXPECT_EQ(allLinksOf(*data, lastNode, lastEdge), allLinksOf(*singleData, lastNode, lastEdge));

        if (c.commit) {
            tx.commit();
            singleTx.commit();
        } else {
            tx.rollback();
            singleTx.rollback();
        }
        // Rolled back: the committed chains, and nothing under the ids the
        // transaction used.
        Links expected = allLinksOf(*singleData, lastNode, lastEdge);
        if (!c.commit) {
            expected = committed;
            // The snapshot has no rows for the transaction's nodes, so zero rows go in between its
            // node rows and its edge rows: 12 of them for new ends, none for committed ones.
            expected.insert(expected.begin() + seededNodes, static_cast<size_t>(lastNode - seededNodes), {0, 0, 0, 0});
            // Two zero rows for each edge id used by the transaction, matching the two rows
            // allLinksOf gives per edge.
            expected.resize(expected.size() + 2 * static_cast<size_t>(lastEdge - seededEdges), {0, 0, 0, 0});
            // The expected value no longer comes from the single adds here, so their rollback is
            // checked against it too.
            EXPECT_EQ(allLinksOf(*singleData, lastNode, lastEdge), expected);
        }
        EXPECT_EQ(allLinksOf(*data, lastNode, lastEdge), expected);
        batched.close();
        single.close();
        Database reopened(dir.file(name + "-batch.db"), storage::OpenMode::OPEN_EXISTING, 64);
        reopened.open();
        EXPECT_EQ(allLinksOf(*reopened.getStorage()->getDataManager(), lastNode, lastEdge), expected);
        reopened.close();
    }
}

// A missing end has no head to read or to move, but the other end of the same edge must still be
// linked. The pairs put the missing node at the source, at the target and at both ends, with edges
// between existing nodes' chains in the same batch.
TEST_F(BatchLinkTest, EdgesAtANodeThatDoesNotExistTakeNoLinkOfItsChain) {
    Database batched(dir.file("missing-batch.db"), storage::OpenMode::OPEN_OR_CREATE, 64);
    Database single(dir.file("missing-single.db"), storage::OpenMode::OPEN_OR_CREATE, 64);
    batched.open();
    single.open();
    seed(batched);
    seed(single);
    // Node 40 was never made; 3 has committed chains.
    const std::vector<std::pair<int64_t, int64_t>> ends = {{40, 3}, {3, 40}, {40, 40}, {3, 40}, {40, 5}, {5, 3}};
    std::vector<Edge> batch;
    for (const auto& [source, target] : ends) batch.emplace_back(0, source, target, 0);
    const auto data = batched.getStorage()->getDataManager();
    const auto singleData = single.getStorage()->getDataManager();
    // No transaction is open here, unlike in most tests of this file.
    data->addEdges(batch);
    for (const auto& [source, target] : ends) {
        Edge edge(0, source, target, 0);
        singleData->addEdge(edge);
    }
    const int64_t lastEdge = batch.back().getId();
    // Only the twelve real nodes are read, while the edge rows cover the new edges along with
    // their ends.
    EXPECT_EQ(allLinksOf(*data, kNodes, lastEdge), allLinksOf(*singleData, kNodes, lastEdge));
}

TEST_F(BatchLinkTest, LinksSurviveAutomaticSavesBetweenTheirReadsAndWrites) {
    // Outside a transaction a save may run in the middle of a link: between
    // reading an end node that was still new and writing it back.
    Links unsaved;
    // The first run saves nothing before its close: the others must match it.
    for (const uint64_t threshold : {uint64_t{1} << 30, uint64_t{3}, uint64_t{17}}) {
        SCOPED_TRACE("saves every " + std::to_string(threshold) + " changes");
        const std::string file = dir.file("autosave-" + std::to_string(threshold) + ".db");
        int64_t lastEdge = 0;
        Links seen;
        {
            Database database(file, storage::OpenMode::OPEN_OR_CREATE, 64);
            database.open();
            const auto data = database.getStorage()->getDataManager();
            // Set before the first write, so that the limit holds for the nodes as well as for the
            // edges.
            data->setMaxDirtyEntities(threshold);
            std::vector<Node> nodes(kNodes, Node(0, 0));
            data->addNodes(nodes);
            for (uint32_t round = 0; round < 3; ++round) {
                std::vector<Edge> batch;
                for (const auto& [source, target] : endsOf(20 + round, 9)) batch.emplace_back(0, source, target, 0);
                data->addEdges(batch);
                // Goes between the same two nodes each round, so a single add also has to link
                // onto the chains the batches leave.
                Edge single(0, 2, 3, 0);
                data->addEdge(single);
                lastEdge = single.getId();
            }
            // Read before the close, so it shows the links as the open database gives them,
            // whatever has been saved by then.
            seen = allLinksOf(*data, kNodes, lastEdge);
            database.close();
        }
        // The first round fills this and then compares with itself; the check gains its meaning in
        // the later rounds, so the largest limit has to stay first.
        if (unsaved.empty()) unsaved = seen;
        EXPECT_EQ(seen, unsaved);
        Database reopened(file, storage::OpenMode::OPEN_EXISTING, 64);
        reopened.open();
        // Every run must leave the same links in its file, however often it saved on the way.
        EXPECT_EQ(allLinksOf(*reopened.getStorage()->getDataManager(), kNodes, lastEdge), unsaved);
        reopened.close();
    }
}

// What the observers are told, kept as the records they last heard of.
class ChainMirror : public IEntityObserver {
public:
    void onNodeAdded(const Node& node) override { nodes[node.getId()] = node; }
    // A batch of nodes may be announced in this one call, so it fills the same map as the single
    // callback.
    void onNodesAdded(const std::vector<Node>& added) override {
        for (const Node& node : added) nodes[node.getId()] = node;
    }
    // Only the new state is kept. A record with id 0 is skipped, as it would otherwise leave an
    // entry under key 0. An update for an unknown id adds it, so a rollback that reports updates
    // but no deletes would leave entries the store doesn't have.
    void onNodeUpdated(const Node&, const Node& after) override {
        if (after.getId() != 0) nodes[after.getId()] = after;
    }
    void onNodeDeleted(const Node& node) override { nodes.erase(node.getId()); }
    void onEdgeAdded(const Edge& edge) override { edges[edge.getId()] = edge; }
    void onEdgeUpdated(const Edge&, const Edge& after) override {
        if (after.getId() != 0) edges[after.getId()] = after;
    }
    void onEdgeDeleted(const Edge& edge) override { edges.erase(edge.getId()); }

    std::map<int64_t, Node> nodes;
    std::map<int64_t, Edge> edges;
};

// Every chain of the nodes up to lastNode walked forward along the next
// links and back along the prev links: the same edges, each of the node,
// each once, and the walk back ends at the head.
void expectChainsWalkBothWays(const storage::DataManager& data, int64_t lastNode) {
    for (int64_t id = 1; id <= lastNode; ++id) {
        const Node node = data.getNode(id);
        // A missing node has no chains to walk; this skips ids that a rollback left empty.
        if (node.getId() == 0) continue;
        for (const bool outgoing : {true, false}) {
            SCOPED_TRACE("node " + std::to_string(id) + (outgoing ? " out" : " in"));
            std::vector<int64_t> forward;
            // Starts at 0 because the head of a chain must have no prev edge.
            int64_t prev = 0;
            for (int64_t at = outgoing ? node.getFirstOutEdgeId() : node.getFirstInEdgeId(); at != 0;) {
                const Edge edge = data.getEdge(at);
                // A missing edge reads as id 0, so a link to an edge that is gone ends the walk
                // here.
                ASSERT_EQ(edge.getId(), at);
                // Stops a chain that runs in a circle; the limit is well above the 3500 edges of
                // the largest test.
                ASSERT_LE(forward.size(), 10000u) << "the chain does not end";
                // A self-loop passes for both directions, as it lies in the out chain and the in
                // chain of its node with separate links for each.
                EXPECT_EQ(outgoing ? edge.getSourceNodeId() : edge.getTargetNodeId(), id);
                EXPECT_EQ(outgoing ? edge.getPrevOutEdgeId() : edge.getPrevInEdgeId(), prev);
                forward.push_back(at);
                prev = at;
                at = outgoing ? edge.getNextOutEdgeId() : edge.getNextInEdgeId();
            }
            std::vector<int64_t> backward;
            // Starts at the last edge the forward walk reached. The walk may go one edge beyond
            // the forward length and then stops, so prev links that run in a circle end with lists
            // of unequal size.
            for (int64_t at = prev; at != 0 && backward.size() <= forward.size();) {
                // Put in front, so the walk back yields the forward order and the lists compare
                // directly.
                backward.insert(backward.begin(), at);
                const Edge edge = data.getEdge(at);
                at = outgoing ? edge.getPrevOutEdgeId() : edge.getPrevInEdgeId();
            }
            EXPECT_EQ(backward, forward);
        }
    }
}

// Three views must agree at the end: the records observers were told of, the stored records, and
// the chains when walked. An observer that missed a changed head or neighbour would differ in the
// mirror even if the store is right.
TEST_F(BatchLinkTest, ObserversAndChainsAgreeWithTheStoreAfterCommitOrRollback) {
    // Batches and single adds over committed ends, ends added in the
    // transaction and a missing node, with self-loops; each write meets the
    // heads the earlier ones left.
    struct Case {
        const char* name;
        bool endsAddedInTheTransaction;
        bool commit;
        // A last single add refused half way, after its ends were linked.
        bool refusedAdd = false;
    };
    const std::vector<Case> cases = {
        {"committed ends, committed", false, true},
        {"committed ends, rolled back", false, false},
        {"new ends, committed", true, true},
        {"new ends, rolled back", true, false},
        {"committed ends, a refused add, rolled back", false, false, true},
        {"new ends, a refused add, rolled back", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each flag adds a letter, so no two cases share a file: the last case, rolled back with
        // new ends and a refused add, uses mirror-rnx.db.
        const std::string file =
            dir.file(std::string("mirror-") + (c.commit ? "c" : "r") + (c.endsAddedInTheTransaction ? "n" : "o") +
                     (c.refusedAdd ? "x" : "") + ".db");
        Database database(file, storage::OpenMode::OPEN_OR_CREATE, 64);
        database.open();
        seed(database);
        const auto data = database.getStorage()->getDataManager();
        auto mirror = std::make_shared<ChainMirror>();
        // Registered after the seed, so it has heard nothing of the committed records; the loops
        // below copy those in by hand.
        data->getObserverManager().registerObserver(mirror);
        const int64_t seededNodes = data->getIdAllocator(EntityType::Node)->getCurrentMaxId();
        const int64_t seededEdges = data->getIdAllocator(EntityType::Edge)->getCurrentMaxId();
        // The mirror starts from the committed store.
        for (int64_t id = 1; id <= seededNodes; ++id) mirror->nodes[id] = data->getNode(id);
        for (int64_t id = 1; id <= seededEdges; ++id) mirror->edges[id] = data->getEdge(id);

        int64_t lastEdge = seededEdges;
        {
            Transaction tx = database.beginTransaction();
            int64_t first = 1;
            if (c.endsAddedInTheTransaction) {
                std::vector<Node> nodes(kNodes, Node(0, 0));
                data->addNodes(nodes);
                first = nodes.front().getId();
            }
            // Starts at 40 again for each case, so all cases draw the same pairs and differ only
            // in the ends and the outcome. The four rounds use seeds 40 to 47.
            uint32_t seedOfEnds = 40;
            for (const size_t size : {6, 11, 1, 8}) {
                std::vector<Edge> batch;
                for (const auto& [source, target] : endsOf(seedOfEnds++, size)) {
                    batch.emplace_back(0, first + source - 1, first + target - 1, 0);
                }
                // A node never made: its edges take no link of its chains.
                batch.emplace_back(0, first, 500, 0);
                // Because of the edge to node 500, even the round of size 1 adds at least two
                // edges.
                data->addEdges(batch);
                for (const auto& [source, target] : endsOf(seedOfEnds++, 3)) {
                    Edge edge(0, first + source - 1, first + target - 1, 0);
                    data->addEdge(edge);
                    lastEdge = edge.getId();
                }
                // Makes sure each round has a self-loop, whatever the random pairs hold; it sits
                // at the third end, node 3 or node 15.
                Edge loop(0, first + 2, first + 2, 0);
                data->addEdge(loop);
                lastEdge = loop.getId();
            }
            // Walked while the transaction is still open, so a fault in linking shows before
            // commit or rollback can change the chains.
            expectChainsWalkBothWays(*data, first + kNodes - 1);
            if (c.refusedAdd) {
                Edge refused(0, first + 1, first + 3, 0);
                // An inactive edge is what makes addEdge throw, and only after links have been
                // changed, so the rollback has to undo a half finished add.
                refused.setActive(false);
                EXPECT_THROW(data->addEdge(refused), std::runtime_error);
                // Extends the checked range to the refused edge, which after the rollback must be
                // in neither the mirror nor the store.
                lastEdge = refused.getId();
            }
            if (c.commit) {
                tx.commit();
            } else {
                tx.rollback();
            }
        }
        const int64_t lastNode = data->getIdAllocator(EntityType::Node)->getCurrentMaxId();
        // Takes the store as a parameter so that the same check serves the open database and the
        // reopened one. An ASSERT in it leaves only the lambda, not the test.
        auto expectMirrorIsTheStore = [&](const storage::DataManager& store) {
            for (int64_t id = 1; id <= lastNode; ++id) {
                const Node stored = store.getNode(id);
                const auto heard = mirror->nodes.find(id);
                // Compares presence in both directions: the mirror must hold a node exactly when
                // the store does. After a rollback of new ends, node 13 must be missing from both.
                ASSERT_EQ(heard != mirror->nodes.end(), stored.getId() != 0) << "node " << id;
                if (stored.getId() == 0) continue;
                EXPECT_EQ(heard->second.getFirstOutEdgeId(), stored.getFirstOutEdgeId()) << "node " << id;
                EXPECT_EQ(heard->second.getFirstInEdgeId(), stored.getFirstInEdgeId()) << "node " << id;
            }
            for (int64_t id = 1; id <= lastEdge; ++id) {
                const Edge stored = store.getEdge(id);
                const auto heard = mirror->edges.find(id);
                ASSERT_EQ(heard != mirror->edges.end(), stored.getId() != 0) << "edge " << id;
                if (stored.getId() == 0) continue;
                EXPECT_EQ(std::make_tuple(heard->second.getNextOutEdgeId(), heard->second.getPrevOutEdgeId(),
                                          heard->second.getNextInEdgeId(), heard->second.getPrevInEdgeId()),
                          std::make_tuple(stored.getNextOutEdgeId(), stored.getPrevOutEdgeId(),
                                          stored.getNextInEdgeId(), stored.getPrevInEdgeId()))
                    << "edge " << id;
            }
        };
        expectMirrorIsTheStore(*data);
        expectChainsWalkBothWays(*data, lastNode);
        // Taken out before the close, so the mirror stays as it was when checked; the shared_ptr
        // keeps it alive for the check on the reopened file.
        data->getObserverManager().unregisterObserver(mirror.get());
        database.close();
        Database reopened(file, storage::OpenMode::OPEN_EXISTING, 64);
        reopened.open();
        // The mirror was filled before the close, so this compares what observers heard with what
        // the file holds.
        expectMirrorIsTheStore(*reopened.getStorage()->getDataManager());
        expectChainsWalkBothWays(*reopened.getStorage()->getDataManager(), lastNode);
        reopened.close();
    }
}

TEST_F(BatchLinkTest, ALargeBatchOverManyCommittedChainsLinksAsSingleAdds) {
    // Enough end nodes with committed chains that the batch notes hundreds
    // of stored heads, several of them twice (self-loops, both chains); the
    // ends side by side, or spread over more ids than the batch has ends.
    constexpr int64_t kMany = 700;
    for (const int64_t spread : {1, 8}) {
        SCOPED_TRACE("node ids spread by " + std::to_string(spread));
        const std::string name = "large-" + std::to_string(spread);
        // With spread 8 the 700 ends reach up to id 1 + 699 * 8 = 5593; with spread 1 the last id
        // is 700.
        const int64_t lastNode = nodeId(kMany, spread);
        Database batched(dir.file(name + "-batch.db"), storage::OpenMode::OPEN_OR_CREATE, 64);
        Database single(dir.file(name + "-single.db"), storage::OpenMode::OPEN_OR_CREATE, 64);
        batched.open();
        single.open();
        const auto data = batched.getStorage()->getDataManager();
        const auto singleData = single.getStorage()->getDataManager();
        // Starts afresh for each spread, so both runs draw the same node numbers, while the two
        // rounds of one run continue the sequence and differ.
        std::mt19937 random(7);
        auto randomEdges = [&](size_t count) {
            std::vector<std::pair<int64_t, int64_t>> ends;
            for (size_t i = 0; i < count; ++i) {
                const int64_t source = nodeId(1 + static_cast<int64_t>(random() % kMany), spread);
                ends.emplace_back(source, random() % 9 == 0
                                              ? source
                                              : nodeId(1 + static_cast<int64_t>(random() % kMany), spread));
            }
            return ends;
        };
        // Every id up to lastNode gets a node, including those between the ends, so no edge here
        // meets a missing node.
        for (Database* database : {&batched, &single}) {
            Transaction tx = database->beginTransaction();
            std::vector<Node> nodes(static_cast<size_t>(lastNode), Node(0, 0));
            database->getStorage()->getDataManager()->addNodes(nodes);
            tx.commit();
        }
        int64_t lastEdge = 0;
        // The first round builds chains on nodes without edges and commits them; the second then
        // finds stored heads for most of its ends.
        for (const size_t size : {1500, 2000}) {
            const auto ends = randomEdges(size);
            Transaction tx = batched.beginTransaction();
            Transaction singleTx = single.beginTransaction();
            std::vector<Edge> batch;
            for (const auto& [source, target] : ends) {
                batch.emplace_back(0, source, target, 0);
                Edge edge(0, source, target, 0);
                singleData->addEdge(edge);
            }
            data->addEdges(batch);
            lastEdge = batch.back().getId();
            // Compared before the commits, so the links are checked as the open transactions see
            // them.
            EXPECT_EQ(allLinksOf(*data, lastNode, lastEdge), allLinksOf(*singleData, lastNode, lastEdge));
            tx.commit();
            singleTx.commit();
        }
        // Read before the databases close, as the single adds serve as the reference for the
        // reopened file.
        const Links expected = allLinksOf(*singleData, lastNode, lastEdge);
        batched.close();
        single.close();
        Database reopened(dir.file(name + "-batch.db"), storage::OpenMode::OPEN_EXISTING, 64);
        reopened.open();
        EXPECT_EQ(allLinksOf(*reopened.getStorage()->getDataManager(), lastNode, lastEdge), expected);
        // Equality with the single adds would not show a fault common to both ways, so the chains
        // are walked as well.
        expectChainsWalkBothWays(*reopened.getStorage()->getDataManager(), lastNode);
        reopened.close();
    }
}

}  // namespace
}  // namespace graph::test
