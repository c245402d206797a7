/*
 * Runs the traversal operator over small stored graphs and checks which edge and target node each
 * input row is joined to. A test adds nodes and edges through the fixture, keeps the returned ids,
 * feeds hand-built rows from a source into a fresh operator and compares the drained rows with
 * those ids. Expected lists follow the newest-edge-first order of a node's chain, so the order of
 * the addEdge calls is part of each test. The cases go from direction, type and already bound
 * names to large batches, which must match the same rows run one at a time, and end with the query
 * guard's deadline.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "operator_fixture.hpp"
#include "query/execution/operators/traversal_operator.hpp"
#include "query/query_context.hpp"

namespace graph::query::execution::test {
namespace {

using operators::TraversalOperator;

class TraversalTest : public OperatorTest {
protected:
    // The source declares just the start column, even when the rows it carries bind more names. An
    // empty type sets no filter on the edge type. The rows are moved into the source, so a second
    // drain of the same input needs a new call.
    std::unique_ptr<TraversalOperator> hop(std::vector<std::vector<Record>> input, const std::string& from,
                                           const std::string& edge, const std::string& to, const std::string& type,
                                           const std::string& direction) const {
        return std::make_unique<TraversalOperator>(dataManager(), source({from}, std::move(input)), from, edge, to,
                                                   type, direction);
    }
};

TEST_F(TraversalTest, DirectionsAndLoops) {
    const int64_t five = addNode("", {{"name", PropertyValue("five")}});
    const int64_t seven = addNode();
    const int64_t into = addEdge(seven, five, "T", {{"w", PropertyValue(3)}});
    const int64_t loop = addNode();
    addEdge(loop, loop);

    struct Case {
        int64_t from;
        std::string direction;
        std::vector<int64_t> targets;
    };
    // With the single edge seven to five, "in" from five finds seven and "out" finds nothing,
    // while "both" finds the other end from either side. A loop is both outgoing and incoming, yet
    // "both" must give it once, not twice.
    const std::vector<Case> cases = {
        {five, "in", {seven}},  {five, "out", {}},        {seven, "out", {five}}, {seven, "both", {five}},
        {five, "both", {seven}}, {loop, "out", {loop}},   {loop, "in", {loop}},   {loop, "both", {loop}},
    };
    for (const Case& c : cases) {
        auto op = hop({{nodeRow({{"a", c.from}})}}, "a", "r", "b", "", c.direction);
        EXPECT_EQ(nodeIds(drain(*op), "b"), c.targets) << c.from << " " << c.direction;
    }
    // The same hop with a matching type also has to bring the edge and the target with their
    // stored properties, not just their ids.
    const auto rows = drain(*hop({{nodeRow({{"a", seven}})}}, "a", "r", "b", "T", "out"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].findEdge("r")->getId(), into);
    EXPECT_EQ(rows[0].findEdge("r")->getProperties().at("w"), PropertyValue(3));
    EXPECT_EQ(rows[0].findNode("b")->getProperties().at("name"), PropertyValue("five"));
}

TEST_F(TraversalTest, TypesFilterAndAnUnknownTypeMatchesNothing) {
    const int64_t a = addNode();
    const int64_t b = addNode();
    const int64_t c = addNode();
    addEdge(a, b, "KNOWS");
    addEdge(a, c, "LIKES");
    EXPECT_EQ(nodeIds(drain(*hop({{nodeRow({{"a", a}})}}, "a", "r", "x", "LIKES", "out")), "x"),
              (std::vector<int64_t>{c}));
    // Newest edge first in a chain.
    EXPECT_EQ(nodeIds(drain(*hop({{nodeRow({{"a", a}})}}, "a", "r", "x", "", "out")), "x"),
              (std::vector<int64_t>{c, b}));

    // Three input batches, the middle one empty, give three empty output batches. An empty batch
    // therefore does not mean the end of the stream, and a caller has to go on asking.
    auto op = hop({{nodeRow({{"a", a}})}, {}, {nodeRow({{"a", b}})}}, "a", "r", "x", "NEVER", "out");
    EXPECT_EQ(batchSizes(drainBatches(*op)), (std::vector<size_t>{0, 0, 0}));
}

TEST_F(TraversalTest, DeletedNeighbourAndUnboundSourceGiveNoRow) {
    const int64_t a = addNode();
    const int64_t gone = addNode();
    const int64_t kept = addNode();
    addEdge(a, gone);
    addEdge(a, kept);
    deleteNode(gone);

    // Just the first row binds a node under "a"; the second binds a plain value there and the
    // third binds nothing. Both are skipped without an error, and the first row loses its hop to
    // the deleted node.
    std::vector<Record> input = {nodeRow({{"a", a}}), valueRow("a", PropertyValue(int64_t{1})), Record()};
    EXPECT_EQ(nodeIds(drain(*hop({input}, "a", "r", "b", "", "out")), "b"), (std::vector<int64_t>{kept}));
}

// A name the row binds already restricts the hop: (a)-->(b)-->(a) closes
// the cycle instead of rebinding a.
TEST_F(TraversalTest, BoundTargetAndEdgeAreConditions) {
    const int64_t a = addNode();
    const int64_t b = addNode();
    const int64_t c = addNode();
    const int64_t ab = addEdge(a, b);
    addEdge(b, a);
    addEdge(b, c);
    const int64_t ab2 = addEdge(a, b);

    // From b there are edges to a and to c. The row binds "a" already, so the hop to c is dropped
    // and one row is left.
    auto cycle = hop({{nodeRow({{"a", a}, {"b", b}})}}, "b", "r2", "a", "", "out");
    EXPECT_EQ(nodeIds(drain(*cycle), "a"), (std::vector<int64_t>{a}));

    Record withEdge = nodeRow({{"a", a}});
    // Two parallel edges run from a to b. Binding "r" to the first one beforehand must leave that
    // edge alone as the match, though the target "x" is still free.
    withEdge.setEdge("r", Edge(ab, a, b, 0));
    const auto rows = drain(*hop({{withEdge}}, "a", "r", "x", "", "out"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].findEdge("r")->getId(), ab);

    // A target bound to a node no edge reaches gives nothing; parallel edges both reach it.
    EXPECT_TRUE(drain(*hop({{nodeRow({{"a", a}, {"x", c}})}}, "a", "r", "x", "", "out")).empty());
    EXPECT_EQ(drain(*hop({{nodeRow({{"a", a}, {"x", b}})}}, "a", "r", "x", "", "out")).size(), 2u);
    (void)ab2;
}

// Rows of one batch with several hops, none and one between them: each row's
// hops come together, in chain order, each with its own edge and target and
// the row's other bindings.
TEST_F(TraversalTest, EachHopOfARowGetsItsOwnEdgeAndTarget) {
    const int64_t a = addNode();
    const int64_t b = addNode();
    const int64_t lone = addNode();
    const int64_t x = addNode();
    const int64_t y = addNode();
    const int64_t ax = addEdge(a, x);
    const int64_t ay = addEdge(a, y);
    const int64_t bx = addEdge(b, x);
    const int64_t by = addEdge(b, y);
    const int64_t bb = addEdge(b, b);

    std::vector<Record> input;
    // The node without edges sits between the other two, so it must add no row and must not shift
    // the bindings of the rows after it.
    for (const int64_t from : {a, lone, b}) {
        Record row = nodeRow({{"s", from}});
        // The tag repeats the start id, so a row that picked up another row's bindings shows up as
        // a mismatch.
        row.setValue("tag", PropertyValue(from));
        input.push_back(std::move(row));
    }
    const auto rows = drain(*hop({input}, "s", "r", "t", "", "out"));
    struct Hop {
        int64_t from, edge, to;
    };
    // Edges come out in reverse order of adding: a got ax then ay, so ay is first; b got bx, by,
    // bb, so its loop leads.
    const std::vector<Hop> expected = {{a, ay, y}, {a, ax, x}, {b, bb, b}, {b, by, y}, {b, bx, x}};
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].findNode("s")->getId(), expected[i].from) << i;
        EXPECT_EQ(rows[i].findEdge("r")->getId(), expected[i].edge) << i;
        EXPECT_EQ(rows[i].findNode("t")->getId(), expected[i].to) << i;
        EXPECT_EQ(*rows[i].findValue("tag"), PropertyValue(expected[i].from)) << i;
    }
}

// A batch of rows has its chains read side by side, ahead of the rows;
// every direction gives the rows a batch of one row each gives, in the same
// order, pending or saved, with deleted edges and nodes in the chains and
// more rows and edges in the batch than are read ahead.
TEST_F(TraversalTest, ABatchGivesTheRowsOfItsRowsOneByOne) {
    const int64_t hub = addNode();
    const int64_t other = addNode();
    const int64_t lone = addNode();
    const int64_t gone = addNode();
    std::vector<int64_t> spokes;
    for (int i = 0; i < 3000; ++i) spokes.push_back(addNode());
    // Every third spoke edge from the hub is "U", so a filter on "T" keeps 2000 of the 3000 and
    // has to skip entries all along the chain. Each spoke also points at one shared node, which
    // gives that node a long incoming chain.
    for (int i = 0; i < 3000; ++i) {
        addEdge(hub, spokes[static_cast<size_t>(i)], i % 3 == 0 ? "U" : "T");
        addEdge(spokes[static_cast<size_t>(i)], other);
    }
    addEdge(hub, gone);
    addEdge(other, hub);
    addEdge(other, other);
    deleteNode(gone);
    // More rows than are walked side by side at once.
    std::vector<int64_t> froms = {hub, lone, other, spokes[7], hub, other};
    for (size_t i = 0; i < 40; ++i) froms.push_back(i % 10 == 0 ? hub : spokes[i]);
    // Comparing id triples in sequence catches a wrong order, a missing row and a duplicate, not
    // just a wrong set of targets.
    auto idsOf = [](const std::vector<Record>& rows) {
        std::vector<std::vector<int64_t>> ids;
        for (const Record& row : rows)
            ids.push_back({row.findNode("s")->getId(), row.findEdge("r")->getId(), row.findNode("t")->getId()});
        return ids;
    };
    // The first pass reads the graph before save() and the second after it, with the same
    // expectations.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "pending" : "saved");
        for (const std::string direction : {"out", "in", "both"}) {
            for (const std::string type : {"", "T"}) {
                SCOPED_TRACE(direction + " " + type);
                std::vector<Record> batch;
                std::vector<Record> oneByOne;
                for (const int64_t from : froms) {
                    batch.push_back(nodeRow({{"s", from}}));
                    // The reference result comes from a new operator per start node, each fed one
                    // batch of one row, appended in the order of the start nodes.
                    for (Record& row : drain(*hop({{nodeRow({{"s", from}})}}, "s", "r", "t", type, direction)))
                        oneByOne.push_back(std::move(row));
                }
                EXPECT_EQ(idsOf(drain(*hop({batch}, "s", "r", "t", type, direction))), idsOf(oneByOne));
            }
        }
        save();
    }
}

TEST_F(TraversalTest, GuardIsCheckedPerEdgeAndText) {
    const int64_t a = addNode();
    addEdge(a, addNode(), "KNOWS");
    auto op = hop({{nodeRow({{"a", a}})}}, "a", "r", "b", "KNOWS", "out");
    EXPECT_EQ(op->toString(), "Traversal(a - [r:KNOWS] -> b)");
    EXPECT_EQ(op->getOutputVariables(), (std::vector<std::string>{"a", "r", "b"}));
    QueryGuard guard(1, 0);
    // A deadline already in the past makes the test fail over at once, with no waiting.
    guard.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    guard.checkCounter = 1023;  // the next check is a full one
    QueryContext context;
    context.guard = &guard;
    op->queryContext = &context;
    // open() stands outside the expectation, so it must succeed; the timeout has to come from
    // next(), while edges are walked.
    op->open();
    EXPECT_THROW(op->next(), QueryTimeoutException);
}

}  // namespace
}  // namespace graph::query::execution::test
