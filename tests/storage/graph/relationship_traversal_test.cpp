#include "storage/graph/relationship_traversal.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/deletion_manager.hpp"
#include "storage/graph_storage_fixture.hpp"

namespace graph::storage::test {
namespace {

using Ids = std::vector<int64_t>;

class RelationshipChains : public GraphStorageTest {
protected:
    traversal::RelationshipTraversal& traversal() { return *dm->getRelationshipTraversal(); }

    static Ids nodeIds(const std::vector<Node>& nodes) {
        Ids ids;
        for (const Node& n : nodes) ids.push_back(n.getId());
        return ids;
    }
};

TEST_F(RelationshipChains, EachNewEdgeBecomesTheHeadOfBothChains) {
    const int64_t a = addNode().getId();
    const int64_t b = addNode().getId();
    const Edge e1 = addEdge(a, b);
    EXPECT_EQ(dm->getNode(a).getFirstOutEdgeId(), e1.getId());
    EXPECT_EQ(dm->getNode(b).getFirstInEdgeId(), e1.getId());
    EXPECT_EQ(e1.getNextOutEdgeId(), 0);
    EXPECT_EQ(e1.getNextInEdgeId(), 0);

    const Edge e2 = addEdge(a, b);
    EXPECT_EQ(e2.getNextOutEdgeId(), e1.getId());  // links end up in the caller's record
    EXPECT_EQ(e2.getNextInEdgeId(), e1.getId());
    EXPECT_EQ(e2.getPrevOutEdgeId(), 0);
    const Edge stored1 = dm->getEdge(e1.getId());
    EXPECT_EQ(stored1.getPrevOutEdgeId(), e2.getId());
    EXPECT_EQ(stored1.getPrevInEdgeId(), e2.getId());
    EXPECT_EQ(dm->getNode(a).getFirstOutEdgeId(), e2.getId());
    EXPECT_EQ(out(a), (Ids{e2.getId(), e1.getId()}));
    EXPECT_EQ(in(b), (Ids{e2.getId(), e1.getId()}));
    EXPECT_EQ(in(a), Ids{});

    // Parallel edges repeat the target per edge but name it once as a neighbour.
    EXPECT_EQ(nodeIds(traversal().getConnectedTargetNodes(a)), (Ids{b, b}));
    EXPECT_EQ(nodeIds(traversal().getConnectedSourceNodes(b)), (Ids{a, a}));
    EXPECT_EQ(nodeIds(traversal().getAllConnectedNodes(a)), Ids{b});
}

TEST_F(RelationshipChains, ASelfLoopLiesInBothChainsOfItsNode) {
    const int64_t n = addNode().getId();
    const Edge loop = addEdge(n, n);
    const Node node = dm->getNode(n);
    EXPECT_EQ(node.getFirstOutEdgeId(), loop.getId());
    EXPECT_EQ(node.getFirstInEdgeId(), loop.getId());
    const Edge stored = dm->getEdge(loop.getId());
    for (const int64_t link : {stored.getNextOutEdgeId(), stored.getPrevOutEdgeId(), stored.getNextInEdgeId(),
                               stored.getPrevInEdgeId()}) {
        EXPECT_EQ(link, 0);
    }
    EXPECT_EQ(out(n), Ids{loop.getId()});
    EXPECT_EQ(in(n), Ids{loop.getId()});
    EXPECT_EQ(idsOf(dm->findEdgesByNode(n, "both")), (Ids{loop.getId(), loop.getId()}));
    EXPECT_EQ(nodeIds(traversal().getAllConnectedNodes(n)), Ids{n});

    // The old heads of both chains are the same edge: both its prev links
    // change.
    const Edge second = addEdge(n, n);
    const Edge first = dm->getEdge(loop.getId());
    EXPECT_EQ(first.getPrevOutEdgeId(), second.getId());
    EXPECT_EQ(first.getPrevInEdgeId(), second.getId());
    EXPECT_EQ(out(n), (Ids{second.getId(), loop.getId()}));
    EXPECT_EQ(in(n), (Ids{second.getId(), loop.getId()}));
    expectChainsLinkedBack(n);
}

TEST_F(RelationshipChains, DirectionTextIsComparedExactly) {
    const int64_t a = addNode().getId();
    const int64_t b = addNode().getId();
    const Edge ab = addEdge(a, b);
    const Edge ba = addEdge(b, a);
    for (const std::string direction : {"both", "OUT", "In", ""}) {
        SCOPED_TRACE(direction);
        EXPECT_EQ(idsOf(dm->findEdgesByNode(a, direction)), (Ids{ab.getId(), ba.getId()}));
    }
    EXPECT_EQ(out(a), Ids{ab.getId()});
    EXPECT_EQ(in(a), Ids{ba.getId()});
}

// Removing any position of a chain leaves the others in order, their links
// consistent, and every other node's chains untouched.
TEST_F(RelationshipChains, RemovingHeadMiddleTailOrOnlyEdgeKeepsTheRestLinked) {
    struct Case {
        const char* name;
        size_t chainLength;
        size_t removed;  // index in newest-first order
    };
    const Case cases[] = {{"head", 5, 0}, {"middle", 5, 2}, {"tail", 5, 4}, {"only", 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t hub = addNode().getId();
        const int64_t other = addNode().getId();
        Ids chain;  // newest first
        for (size_t i = 0; i < c.chainLength; ++i) {
            // Alternate targets so the removed edge is also inside the
            // incoming chains of the other node and of the hub itself.
            const int64_t target = i % 2 == 0 ? other : hub;
            chain.insert(chain.begin(), addEdge(hub, target).getId());
        }
        const Ids otherBefore = in(other);
        Edge victim = dm->getEdge(chain[c.removed]);
        const bool intoOther = victim.getTargetNodeId() == other;
        dm->deleteEdge(victim);
        for (const int64_t link : {victim.getNextOutEdgeId(), victim.getPrevOutEdgeId(), victim.getNextInEdgeId(),
                                   victim.getPrevInEdgeId()}) {
            EXPECT_EQ(link, 0);
        }
        Ids expected = chain;
        expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(c.removed));
        EXPECT_EQ(out(hub), expected);
        Ids expectedOther = otherBefore;
        if (intoOther) std::erase(expectedOther, victim.getId());
        EXPECT_EQ(in(other), expectedOther);
        EXPECT_EQ(dm->getEdge(chain[c.removed]).getId(), 0);
        expectChainsLinkedBack(hub);
        expectChainsLinkedBack(other);
    }
}

// A caller's copy taken before later edges were linked carries old links;
// the edge is unlinked as it is stored.
TEST_F(RelationshipChains, DeletingThroughAnOldCopyUnlinksTheStoredEdge) {
    const int64_t a = addNode().getId();
    const int64_t b = addNode().getId();
    Edge copy = addEdge(a, b);  // head of both chains, no prev links
    const Edge newer = addEdge(a, b);
    const Edge newest = addEdge(b, a);
    dm->deleteEdge(copy);
    EXPECT_EQ(out(a), Ids{newer.getId()});
    EXPECT_EQ(in(b), Ids{newer.getId()});
    EXPECT_EQ(in(a), Ids{newest.getId()});
    expectChainsLinkedBack(a);
    expectChainsLinkedBack(b);
}

TEST_F(RelationshipChains, UnlinkClearsTheLinksOfTheRecordPassedWithoutWritingIt) {
    const int64_t a = addNode().getId();
    const int64_t b = addNode().getId();
    const Edge older = addEdge(a, b);
    const Edge newer = addEdge(a, b);
    Edge record = dm->getEdge(older.getId());
    traversal().unlinkEdge(record);
    EXPECT_EQ(record.getPrevOutEdgeId(), 0);
    EXPECT_EQ(record.getPrevInEdgeId(), 0);
    EXPECT_EQ(out(a), Ids{newer.getId()});
    EXPECT_EQ(in(b), Ids{newer.getId()});
    // The unlinked edge itself is as it was stored.
    EXPECT_EQ(dm->getEdge(older.getId()).getPrevOutEdgeId(), newer.getId());
}

TEST_F(RelationshipChains, ACycleInADamagedChainIsReportedNotFollowed) {
    for (int i = 0; i < 6; ++i) addNode();
    const int64_t seven = addNode().getId();
    ASSERT_EQ(seven, 7);
    const int64_t other = addNode().getId();
    const Edge e1 = addEdge(seven, other);
    addEdge(seven, other);
    const Edge e3 = addEdge(seven, other);
    const Edge in1 = addEdge(other, seven);
    const Edge in2 = addEdge(other, seven);

    // The oldest edge of each chain leads back to the newest.
    Edge damaged = dm->getEdge(e1.getId());
    damaged.setNextOutEdgeId(e3.getId());
    dm->updateEdge(damaged);
    Edge damagedIn = dm->getEdge(in1.getId());
    damagedIn.setNextInEdgeId(in2.getId());
    dm->updateEdge(damagedIn);

    const auto expectCycle = [&](const std::string& message, const auto& read) {
        try {
            read();
            ADD_FAILURE() << "no cycle reported: " << message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    };
    const std::string outMessage = "Cycle detected in outgoing edges linked-list for node 7";
    const std::string inMessage = "Cycle detected in incoming edges linked-list for node 7";
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "pending" : "after reopen");
        expectCycle(outMessage, [&] { out(seven); });
        expectCycle(outMessage, [&] { dm->findEdgesByNode(seven, "both"); });
        expectCycle(outMessage, [&] { traversal().getConnectedTargetNodes(seven); });
        expectCycle(outMessage, [&] { traversal().getAllConnectedNodes(seven); });
        expectCycle(inMessage, [&] { in(seven); });
        expectCycle(inMessage, [&] { traversal().getConnectedSourceNodes(seven); });
        // Deleting the node would have to walk its chains: refused whole.
        Node node = dm->getNode(seven);
        EXPECT_THROW(dm->deleteNode(node), std::runtime_error);
        EXPECT_TRUE(dm->getNode(seven).isActive());
        reopen();
    }
}

TEST_F(RelationshipChains, ALoopOfAnyShapeIsReportedAndALongSoundChainIsWalkedWhole) {
    // Chains built newest first; the oldest edge is damaged to lead back to
    // the edge `loopTo` places from the head (a tail before the loop, a loop
    // longer than the first rounds of the check, an edge naming itself).
    struct Case {
        const char* name;
        int length;
        int loopTo;  // -1: left sound
    };
    const Case cases[] = {
        {"an edge naming itself", 1, 0},
        {"the oldest edge naming itself", 5, 4},
        {"a long tail before a short loop", 40, 37},
        {"a loop longer than the tail", 40, 3},
        {"the whole chain", 33, 0},
        {"a sound long chain", 70, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t a = addNode().getId();
        const int64_t b = addNode().getId();
        Ids chain;  // head first
        for (int i = 0; i < c.length; ++i) chain.insert(chain.begin(), addEdge(a, b).getId());
        if (c.loopTo >= 0) {
            Edge oldest = dm->getEdge(chain.back());
            oldest.setNextOutEdgeId(chain[static_cast<size_t>(c.loopTo)]);
            oldest.setNextInEdgeId(chain[static_cast<size_t>(c.loopTo)]);
            dm->updateEdge(oldest);
            try {
                out(a);
                ADD_FAILURE() << "no cycle reported";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()),
                          "Cycle detected in outgoing edges linked-list for node " + std::to_string(a));
            }
            try {
                in(b);
                ADD_FAILURE() << "no cycle reported";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()),
                          "Cycle detected in incoming edges linked-list for node " + std::to_string(b));
            }
        } else {
            EXPECT_EQ(out(a), chain);
            EXPECT_EQ(in(b), chain);
        }
    }
}

TEST_F(RelationshipChains, AChainThatNamesADeletedEdgeEndsThere) {
    const int64_t a = addNode().getId();
    const int64_t b = addNode().getId();
    const Edge oldest = addEdge(a, b);
    Edge middle = addEdge(a, b);
    const Edge newest = addEdge(a, b);
    // Retired behind the chains' back: they still name it.
    dm->getDeletionManager()->markEdgeInactive(middle);
    EXPECT_EQ(out(a), Ids{newest.getId()});
    EXPECT_EQ(in(b), Ids{newest.getId()});
    EXPECT_NE(dm->getEdge(oldest.getId()).getId(), 0);
}

TEST_F(RelationshipChains, AMissingNodeHasNoEdgesAndNoNeighbours) {
    addEdge(addNode().getId(), addNode().getId());
    const int64_t missing = 999;
    EXPECT_TRUE(traversal().getOutgoingEdges(missing).empty());
    EXPECT_TRUE(traversal().getIncomingEdges(missing).empty());
    EXPECT_TRUE(traversal().getAllConnectedEdges(missing).empty());
    EXPECT_TRUE(traversal().getConnectedTargetNodes(missing).empty());
    EXPECT_TRUE(traversal().getConnectedSourceNodes(missing).empty());
    EXPECT_TRUE(traversal().getAllConnectedNodes(missing).empty());
}

// Walks side by side read ahead only: each finished walk holds exactly the
// edges appendEdges gives for its node, whatever the read-ahead budget and
// whether the records are pending or read back from the file.
TEST_F(RelationshipChains, WalksSideBySideGiveEachNodeItsOwnChain) {
    using Chain = traversal::RelationshipTraversal::ChainDirection;
    const int64_t hub = addNode().getId();
    const int64_t lone = addNode().getId();
    const int64_t loop = addNode().getId();
    const int64_t far = addNode().getId();
    for (int i = 0; i < 9; ++i) addEdge(hub, far);
    addEdge(far, hub);
    addEdge(loop, loop);
    addEdge(loop, hub);
    Edge retired = addEdge(hub, far);
    addEdge(hub, loop);
    dm->getDeletionManager()->markEdgeInactive(retired);
    // Repeated and missing nodes each get a walk of their own.
    const Ids nodes = {far, hub, lone, loop, hub, 999, far};
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "pending" : "after reopen");
        for (const Chain direction : {Chain::Outgoing, Chain::Incoming, Chain::Both}) {
            for (const size_t budget : {size_t{0}, size_t{1}, size_t{4}, size_t{1000}}) {
                SCOPED_TRACE("direction " + std::to_string(static_cast<int>(direction)) + ", budget " +
                             std::to_string(budget));
                std::vector<traversal::RelationshipTraversal::ChainWalk> walks;
                traversal().beginWalks(nodes, direction, walks, budget);
                ASSERT_EQ(walks.size(), nodes.size());
                for (size_t i = 0; i < nodes.size(); ++i) {
                    std::vector<Edge> expected;
                    traversal().appendEdges(nodes[i], direction, expected);
                    traversal().finishWalk(walks[i]);
                    EXPECT_EQ(idsOf(walks[i].edges), idsOf(expected)) << "node " << nodes[i];
                }
            }
        }
        save();
        reopen();
    }
}

// Read ahead, a later node's damaged chain may be met first; its error
// still comes only when that node's walk is finished, after the earlier
// nodes' walks gave their edges.
TEST_F(RelationshipChains, AWalkSideBySideReportsItsDamageInNodeOrder) {
    using Chain = traversal::RelationshipTraversal::ChainDirection;
    const int64_t sound = addNode().getId();
    const int64_t longLoop = addNode().getId();
    const int64_t shortLoop = addNode().getId();
    const int64_t far = addNode().getId();
    addEdge(sound, far);
    addEdge(sound, far);
    auto loopBack = [&](int64_t node, int length) {
        Ids chain;  // head first
        for (int i = 0; i < length; ++i) chain.insert(chain.begin(), addEdge(node, far).getId());
        Edge oldest = dm->getEdge(chain.back());
        oldest.setNextOutEdgeId(chain.front());
        dm->updateEdge(oldest);
    };
    loopBack(longLoop, 30);
    loopBack(shortLoop, 1);
    std::vector<traversal::RelationshipTraversal::ChainWalk> walks;
    const Ids nodes = {sound, longLoop, shortLoop};
    traversal().beginWalks(nodes, Chain::Outgoing, walks, 1000);
    traversal().finishWalk(walks[0]);
    EXPECT_EQ(walks[0].edges.size(), 2u);
    const auto messageOf = [&](traversal::RelationshipTraversal::ChainWalk& walk) -> std::string {
        try {
            traversal().finishWalk(walk);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    };
    EXPECT_EQ(messageOf(walks[1]),
              "Cycle detected in outgoing edges linked-list for node " + std::to_string(longLoop));
    EXPECT_EQ(messageOf(walks[2]),
              "Cycle detected in outgoing edges linked-list for node " + std::to_string(shortLoop));
}

// The traversal does not keep the data manager alive; once the storage is
// closed a leftover instance reads nothing and writes nothing.
TEST_F(RelationshipChains, AnInstanceOutlivingTheDataManagerDoesNothing) {
    const int64_t a = addNode().getId();
    addEdge(a, a);
    auto leftover = std::make_shared<traversal::RelationshipTraversal>(dm);
    std::weak_ptr<DataManager> watch = dm;
    dm.reset();
    storage->close();
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(leftover->getOutgoingEdges(a).empty());
    EXPECT_TRUE(leftover->getAllConnectedNodes(a).empty());
    Edge edge(5, a, a, 0);
    leftover->linkEdge(edge);
    leftover->unlinkEdge(edge);
    EXPECT_EQ(edge.getNextOutEdgeId(), 0);
    storage.reset();
}

}  // namespace
}  // namespace graph::storage::test
