/*
 * Runs the direct node, edge, path and traversal calls of the database object against a file in a
 * directory that each test gets for itself. Most tests build a small graph, turn what a traversal
 * or path search returns into a list of ids, and compare that list with the expected one. The
 * later tests mix these calls with BEGIN, ROLLBACK, close and a separate transaction object, to
 * pin down which transaction a direct call runs in and what is left after a failure.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/value_text.hpp"
#include "qav/qav.hpp"
#include "support/temp_dir.hpp"

namespace {

using qav::test::text;

class DirectOperations : public ::testing::Test {
protected:
    // Ids of the nodes reached from start along outgoing edges, in visit order.
    std::vector<int64_t> reached(int64_t start) {
        std::vector<int64_t> ids;
        db.bfs(start, [&](const qav::Node& node) {
            ids.push_back(node.id);
            return true;
        });
        return ids;
    }

    // Both ends are part of the path, so a search from a node to itself gives one id. An empty
    // list means no path within maxDepth or an unknown id.
    std::vector<int64_t> pathIds(int64_t from, int64_t to, int maxDepth) {
        std::vector<int64_t> ids;
        for (const auto& node : db.getShortestPath(from, to, maxDepth)) ids.push_back(node.id);
        return ids;
    }

    // The order of these three matters: path is built from dir and db from path, and destruction
    // runs backwards, so db goes before dir.
    graph::test::TempDir dir;
    std::string path = dir.file("graph.db");
    qav::Database db{path};
};

TEST_F(DirectOperations, NodesKeepDistinctLabelsAndStructuredProperties) {
    // One integer, one double and one string, so that the text form below (i1, d2.5, 'x') would
    // show an element that changed its type on the way through storage.
    auto tags = std::make_shared<qav::ValueList>();
    tags->items = {int64_t{1}, 2.5, std::string("x")};
    const int64_t a = db.createNode(std::vector<std::string>{"A", "A", "B"}, {{"name", std::string("n")}, {"tags", tags}});
    const int64_t plain = db.createNode("", {});

    std::vector<std::string> seen;
    db.bfs(a, [&](const qav::Node& node) {
        seen.push_back(text(std::make_shared<qav::Node>(node)));
        return true;
    });
    db.bfs(plain, [&](const qav::Node& node) {
        seen.push_back(text(std::make_shared<qav::Node>(node)));
        return true;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "node(" + std::to_string(a) + ":A:B label=A {name:'n',tags:[i1,d2.5,'x']})",
                        "node(" + std::to_string(plain) + " label= {})",
                    }));
}

TEST_F(DirectOperations, SeventhDistinctLabelIsRefused) {
    // The limit counts distinct names, so the second L6 takes no extra place and the node still
    // fits.
    const std::vector<std::string> six = {"L1", "L2", "L3", "L4", "L5", "L6", "L6", ""};
    std::vector<std::string> seen;
    db.bfs(db.createNode(six, {}), [&](const qav::Node& node) {
        seen = node.labels;
        return true;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"L1", "L2", "L3", "L4", "L5", "L6"}));

    // L7 is the seventh distinct name. The call has to throw instead of dropping the label.
    std::vector<std::string> seven = six;
    seven.push_back("L7");
    EXPECT_THROW(db.createNode(seven, {{"p", int64_t{1}}}), std::runtime_error);
}

TEST_F(DirectOperations, EmptyBatchesLeaveTheDatabaseClosed) {
    EXPECT_TRUE(db.createNodes("L", {}).empty());
    EXPECT_TRUE(db.createEdges("R", {}).empty());
    // Constructing the database object does not create the file, so its absence shows that the
    // empty batches returned before opening anything.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(DirectOperations, ShortestPathsFollowEdgeDirection) {
    // The ids come back in the order of the batch, which is what lets a to d be read off by
    // position.
    const auto ids = db.createNodes("P", {{{"i", int64_t{0}}}, {{"i", int64_t{1}}}, {{"i", int64_t{2}}}, {}});
    ASSERT_EQ(ids.size(), 4u);
    const int64_t a = ids[0], b = ids[1], c = ids[2], d = ids[3];
    // Two equally short ways lead from a to c, over b and over d.
    const auto edges = db.createEdges("R", {{a, b, {{"w", 1.5}}}, {b, c, {}}, {a, d, {}}, {d, c, {}}});
    EXPECT_EQ(edges.size(), 4u);
    // A longer detour must not win over the two-step paths.
    db.createEdge(c, a, "BACK", {});

    // Either middle node is a correct answer, so only the length and the two ends are checked.
    const auto path = db.getShortestPath(a, c, 5);
    ASSERT_EQ(path.size(), 3u);
    EXPECT_EQ(path.front().id, a);
    EXPECT_EQ(path.back().id, c);
    EXPECT_EQ(text(std::make_shared<qav::Node>(path.back())), "node(" + std::to_string(c) + ":P label=P {i:i2})");

    struct Case {
        int64_t from, to;
        int maxDepth;
        std::vector<int64_t> ids;
    };
    // maxDepth counts edges, not nodes: a to c takes two edges, so 5 finds it and 1 does not. From
    // b to d the only way is b, c, a, d, three edges with BACK in the middle.
    const std::vector<Case> cases = {
        {a, a, 5, {a}},
        {c, a, 5, {c, a}},  // along BACK only
        {b, d, 5, {b, c, a, d}},
        {a, c, 1, {}},  // two steps needed
        {b, a, 1, {}},
        {a, 999999, 5, {}},
    };
    for (const auto& k : cases) EXPECT_EQ(pathIds(k.from, k.to, k.maxDepth), k.ids) << k.from << "->" << k.to;
}

TEST_F(DirectOperations, TraversalVisitsEachReachableNodeOnceAndStopsOnFalse) {
    const auto ids = db.createNodes("P", {{}, {}, {}, {}, {}});
    const int64_t a = ids[0], b = ids[1], c = ids[2], d = ids[3], lonely = ids[4];
    // A diamond closed into a cycle: d can be reached over b and over c, and leads back to a.
    // Without a record of visited nodes, d would be reported twice or the walk would not end.
    db.createEdges("R", {{a, b, {}}, {a, c, {}}, {b, d, {}}, {c, d, {}}, {d, a, {}}});

    auto seen = reached(a);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.front(), a);
    // d is two steps away and so comes last, while the order of b and c is left open.
    EXPECT_EQ(seen.back(), d);
    EXPECT_EQ(reached(lonely), std::vector<int64_t>{lonely});
    // An unknown start is not an error, the callback is just not called.
    EXPECT_TRUE(reached(999999).empty());

    int calls = 0;
    db.bfs(a, [&](const qav::Node&) {
        ++calls;
        return false;
    });
    EXPECT_EQ(calls, 1);
    // The braces make an empty std::function, and the exception from calling it reaches the
    // caller.
    EXPECT_THROW(db.bfs(a, {}), std::bad_function_call);
}

TEST_F(DirectOperations, InsideBeginNothingIsCommittedAndRollbackUndoesIt) {
    // Created before BEGIN, so it is committed on its own and outlives the rollback.
    const int64_t kept = db.createNode("K", {});
    ASSERT_TRUE(db.execute("BEGIN").isSuccess());
    const int64_t inside = db.createNode("T", {{"p", int64_t{1}}});
    const int64_t edge = db.createEdge(kept, inside, "R", {});
    EXPECT_GT(edge, 0);
    // The traversal runs in the open transaction and sees its uncommitted node and edge.
    EXPECT_EQ(reached(kept), (std::vector<int64_t>{kept, inside}));
    ASSERT_TRUE(db.execute("ROLLBACK").isSuccess());

    // The edge must go as well as the node, or the walk from kept would still try to follow it.
    EXPECT_EQ(reached(kept), std::vector<int64_t>{kept});
    EXPECT_TRUE(reached(inside).empty());
}

TEST_F(DirectOperations, CloseEndsTheExplicitTransaction) {
    ASSERT_TRUE(db.execute("BEGIN").isSuccess());
    db.createNode("T", {});
    db.close();
    EXPECT_FALSE(db.hasActiveTransaction());
    // A statement after the close runs in a transaction of its own again.
    EXPECT_EQ(db.execute("COMMIT").getError(), "No active transaction to commit");
    // With no explicit transaction open this commits by itself, so it survives the second close,
    // and the traversal after that opens the database again.
    const int64_t after = db.createNode("T", {});
    db.close();
    EXPECT_EQ(reached(after), std::vector<int64_t>{after});
    // Exactly one T may be left. The one created after BEGIN was discarded by the first close.
    const auto labelled = db.execute("MATCH (n:T) RETURN id(n) AS id");
    ASSERT_TRUE(labelled.hasNext());
    labelled.next();
    EXPECT_EQ(text(labelled.get("id")), "i" + std::to_string(after));
    EXPECT_FALSE(labelled.hasNext());
}

TEST_F(DirectOperations, AnotherTransactionObjectIsNeverJoined) {
    const int64_t a = db.createNode("A", {});
    {
        qav::Transaction tx = db.beginTransaction();
        try {
            db.createNode("B", {});
            FAIL() << "joined a foreign transaction";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Another transaction is active: run the statement through that transaction");
        }
        // Reads are refused as well as writes while the other transaction is active.
        EXPECT_THROW(db.getShortestPath(a, a, 1), std::runtime_error);
        tx.rollback();
    }
    EXPECT_EQ(pathIds(a, a, 1), std::vector<int64_t>{a});
}

TEST_F(DirectOperations, EdgeToAMissingNodeLeavesNoEdge) {
    const int64_t a = db.createNode("A", {});
    EXPECT_THROW(db.createEdge(a, 424242, "R", {}), std::exception);
    // The first entry is valid and the second is not, so the batch fails after a good edge.
    EXPECT_THROW(db.createEdges("R", {{a, a, {}}, {a, 424243, {}}}), std::exception);
    EXPECT_EQ(reached(a), std::vector<int64_t>{a});
    // The node's edge chains are intact: a new edge still links.
    const int64_t b = db.createNode("B", {});
    db.createEdge(a, b, "R", {});
    EXPECT_EQ(reached(a), (std::vector<int64_t>{a, b}));
}

}  // namespace
