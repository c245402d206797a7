/*
 * Runs graph algorithms over small graphs whose results can be worked out by hand. One group
 * builds a graph with a CREATE query, projects it under a name and calls the gds procedures on
 * that name, so a projection must exist before a call and be dropped before its name is used
 * again. The other group skips projections and calls GraphAlgorithm on the stored graph for paths
 * and traversals. Nodes are known by one-letter names throughout, because their ids are known only
 * once the graph has been created.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "query/algorithm/graph_algorithm.hpp"
#include "query/procedure_fixture.hpp"

namespace graph::test {
namespace {

using Scores = std::map<std::string, double>;

// Nodes named by letters, all :P, and edges :R given as "AB" for A->B.
std::string graphText(const std::string& nodes, const std::vector<std::string>& edges) {
    // Everything goes into one CREATE so that the edges can refer to the node variables. The
    // variable is the letter in lower case and the name property keeps it as given: "AB" with edge
    // "AB" gives (a:P {name: 'A'}), (b:P {name: 'B'}), (a)-[:R]->(b). At least one node is needed,
    // or the text is a bare CREATE.
    std::string text = "CREATE ";
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (i > 0) text += ", ";
        text += "(" + std::string(1, static_cast<char>(std::tolower(nodes[i]))) + ":P {name: '" + nodes[i] + "'})";
    }
    for (const auto& e : edges) {
        text += ", (" + std::string(1, static_cast<char>(std::tolower(e[0]))) + ")-[:R]->(" +
                std::string(1, static_cast<char>(std::tolower(e[1]))) + ")";
    }
    return text;
}

// Works on one projection named 'g', which the score calls in the tables refer to by that name.
class GraphAlgorithms : public ProcedureTest {
protected:
    // The graph has to be stored before it is projected, since a projection does not pick up later
    // changes. A 'g' left from an earlier load must be dropped first, or the second query is
    // refused.
    void load(const std::string& nodes, const std::vector<std::string>& edges) {
        run(graphText(nodes, edges));
        run("CALL gds.graph.project('g', 'P', 'R')");
    }

    // Scores by node name, after checking they come highest first.
    Scores scores(const std::string& call) const {
        Scores out;
        // Infinity lets the first row pass whatever its score. The order has to be checked inside
        // the loop, because the map that is returned sorts by name and loses it.
        double previous = INFINITY;
        for (const auto& [name, value] : named("CALL " + call, "score")) {
            const double score = value.get<double>();
            EXPECT_LE(score, previous) << call << ": not sorted highest first";
            previous = score;
            out[name] = score;
        }
        return out;
    }

    // The size check comes first because the loop visits expected names only and would miss an
    // extra node. A failed ASSERT leaves just this helper, so the caller goes on with its next
    // case.
    static void expectScores(const Scores& actual, const Scores& expected, const std::string& what) {
        ASSERT_EQ(actual.size(), expected.size()) << what;
        for (const auto& [name, score] : expected) {
            ASSERT_TRUE(actual.contains(name)) << what << ": " << name;
            EXPECT_NEAR(actual.at(name), score, 1e-12) << what << ": " << name;
        }
    }
};

// One graph, one call on it and the score of every node; nodes and edges take the form graphText
// reads.
struct ScoreCase {
    std::string name;
    std::string nodes;
    std::vector<std::string> edges;
    std::string call;  // over the projection 'g'
    Scores expected;
};

// Closeness is the number of nodes reached over the sum of their distances, with edges walked both
// ways: X in the star reaches three nodes at 1 + 2 + 2, so 3 / 5 = 0.6. Betweenness counts each
// pair of ends once and shares it among the shortest paths. With AB doubled, two of the three
// paths from A to D pass B, so B scores 2/3 and C 1/3.
TEST_F(GraphAlgorithms, ScoresMatchHandComputedGraphs) {
    const double third = 1.0 / 3.0;
    // The one-round PageRank starts both nodes at 0.5 with damping 0.85. Each gets 0.15 / 2 =
    // 0.075 plus 0.85 * 0.5 / 2 = 0.2125 from B, which has no out-edge; that makes 0.2875 for A. B
    // also receives 0.85 * 0.5 = 0.425 from A, which gives 0.7125.
    const std::vector<ScoreCase> cases = {
        {"closeness of a star and an isolated node", "CXYZI", {"CX", "CY", "CZ"}, "gds.closeness.stream('g')",
         {{"C", 1.0}, {"X", 0.6}, {"Y", 0.6}, {"Z", 0.6}, {"I", 0.0}}},
        {"closeness of a path", "ABC", {"AB", "BC"}, "gds.closeness.stream('g')",
         {{"A", 2.0 / 3.0}, {"B", 1.0}, {"C", 2.0 / 3.0}}},
        {"betweenness of a path", "ABC", {"AB", "BC"}, "gds.betweenness.stream('g')",
         {{"A", 0.0}, {"B", 1.0}, {"C", 0.0}}},
        {"sampling zero uses every source", "ABC", {"AB", "BC"}, "gds.betweenness.stream('g', 0)",
         {{"A", 0.0}, {"B", 1.0}, {"C", 0.0}}},
        {"sampling all nodes or more is exact", "ABC", {"AB", "BC"}, "gds.betweenness.stream('g', 3)",
         {{"A", 0.0}, {"B", 1.0}, {"C", 0.0}}},
        {"betweenness of a four-cycle", "ABCD", {"AB", "BD", "AC", "CD"}, "gds.betweenness.stream('g')",
         {{"A", 0.5}, {"B", 0.5}, {"C", 0.5}, {"D", 0.5}}},
        {"a doubled edge is a second shortest path", "ABCD", {"AB", "AB", "BD", "AC", "CD"},
         "gds.betweenness.stream('g')", {{"A", 2.0 / 3.0}, {"B", 2.0 / 3.0}, {"C", third}, {"D", third}}},
        {"PageRank of a lone node", "A", {}, "gds.pageRank.stream('g')", {{"A", 1.0}}},
        {"PageRank without iterations", "ABC", {"AB", "BC"}, "gds.pageRank.stream('g', 0)",
         {{"A", third}, {"B", third}, {"C", third}}},
        // One round: B's rank is spread as dangling rank, A's flows to B.
        {"PageRank after one round", "AB", {"AB"}, "gds.pageRank.stream('g', 1)", {{"A", 0.2875}, {"B", 0.7125}}},
        {"PageRank with no damping is uniform", "ABC", {"AB", "AC"}, "gds.pageRank.stream('g', 20, 0)",
         {{"A", third}, {"B", third}, {"C", third}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run("MATCH (n) DETACH DELETE n");
        // On the first pass there is no 'g' to drop, so the call goes through errorOf, which takes
        // the error, and the answer is ignored.
        errorOf("CALL gds.graph.drop('g')");
        load(c.nodes, c.edges);
        expectScores(scores(c.call), c.expected, c.name);
    }
}

// Losing the rank of a node without out-edges would make the sum fall below 1 with each round. The
// order follows from the edges: D has no in-edge and gets only the share common to all nodes, B
// adds half of A's rank, and C is fed by A, B and D.
TEST_F(GraphAlgorithms, PageRankHandsOutExactlyOneUnitOfRank) {
    // C has no out-edge, so its rank is spread over all nodes each round.
    load("ABCD", {"AB", "BC", "AC", "DA", "DC"});
    const Scores ranks = scores("gds.pageRank.stream('g')");
    // Checked before summing, since the map would quietly merge two rows of the same name.
    ASSERT_EQ(ranks.size(), 4u);
    double sum = 0.0;
    for (const auto& [name, rank] : ranks) sum += rank;
    EXPECT_NEAR(sum, 1.0, 1e-12);
    EXPECT_GT(ranks.at("C"), ranks.at("B"));
    EXPECT_GT(ranks.at("B"), ranks.at("D"));
}

// From source A the only path through a middle node is A-B-C, so B earns 1, halved to 0.5 and
// scaled by 3 to 1.5; source C gives the same. With B as the source nothing passes through it and
// it scores 0. Which node is drawn is left open, but two equal calls must draw the same one.
TEST_F(GraphAlgorithms, SampledBetweennessIsReproducibleAndScaled) {
    load("ABC", {"AB", "BC"});
    const Scores first = scores("gds.betweenness.stream('g', 1)");
    EXPECT_EQ(scores("gds.betweenness.stream('g', 1)"), first);
    // One source, halved and scaled by 3 / 1: B scores 1.5 unless the source is B.
    EXPECT_EQ(first.at("A"), 0.0);
    EXPECT_EQ(first.at("C"), 0.0);
    EXPECT_TRUE(first.at("B") == 1.5 || first.at("B") == 0.0) << first.at("B");
}

TEST_F(GraphAlgorithms, ComponentsAreOrderedByComponentThenNode) {
    // In the second graph C points at B, so C can be reached from A only against an edge. Both
    // graphs must give the same components, as direction does not count.
    for (const std::vector<std::string>& edges : {std::vector<std::string>{"AB", "BC"}, {"AB", "CB"}}) {
        run("MATCH (n) DETACH DELETE n");
        errorOf("CALL gds.graph.drop('g')");
        load("ABCD", edges);
        // Read after each load, because the nodes of the previous round were deleted and the new
        // ones have ids of their own.
        const auto names = namesById();
        const auto result = run("CALL gds.wcc.stream('g')");
        ASSERT_EQ(result.columns, (std::vector<std::string>{"nodeId", "componentId"}));
        const auto nodes = column(result, "nodeId");
        const auto components = column(result, "componentId");
        ASSERT_EQ(nodes.size(), 4u);
        std::map<std::string, int64_t> componentOf;
        for (size_t i = 0; i < nodes.size(); ++i) {
            componentOf[names.at(nodes[i].get<int64_t>())] = components[i].get<int64_t>();
            if (i > 0) {
                const auto before = std::make_pair(components[i - 1].get<int64_t>(), nodes[i - 1].get<int64_t>());
                // Strictly less, so that the pairs are sorted and no node is listed twice. With
                // four rows this also means four different nodes, which the lookups by name below
                // rely on.
                EXPECT_LT(before, std::make_pair(components[i].get<int64_t>(), nodes[i].get<int64_t>()));
            }
        }
        EXPECT_EQ(componentOf["A"], componentOf["B"]);
        EXPECT_EQ(componentOf["B"], componentOf["C"]);
        // A component's id is the id of one of its nodes. D is alone, so its id is the only
        // choice; for the other three, any member is accepted.
        EXPECT_EQ(componentOf["D"], idOf("D"));
        const std::set<int64_t> members = {idOf("A"), idOf("B"), idOf("C")};
        EXPECT_TRUE(members.contains(componentOf["A"]));
    }
}

// nodes and costs run side by side: costs[i] is the cost from the start up to nodes[i]. Empty
// lists mean that no path is expected, and totalCost is then not looked at.
struct PathCase {
    std::string name;
    std::vector<std::pair<std::string, double>> edges;  // "AB" weight
    std::string from, to;
    std::vector<std::string> nodes;
    std::vector<double> costs;
    double totalCost;
};

// In the uneven case the costs run 0, then 1, then 1 + 3 = 4, while totalCost repeats 4 in every
// row. In the tie, C is first reached directly at cost 2; the detour through B also costs 2 and,
// not being cheaper, does not replace it.
TEST_F(GraphAlgorithms, DijkstraRowsCarryTheCostTravelledSoFar) {
    const std::vector<PathCase> cases = {
        {"cheaper detour", {{"AB", 1}, {"BC", 1}, {"AC", 5}}, "A", "C", {"A", "B", "C"}, {0, 1, 2}, 2},
        {"equal cost keeps the first route", {{"AB", 1}, {"BC", 1}, {"AC", 2}}, "A", "C", {"A", "C"}, {0, 2}, 2},
        {"uneven hops", {{"AB", 1}, {"BC", 3}}, "A", "C", {"A", "B", "C"}, {0, 1, 4}, 4},
        {"start is the end", {{"AB", 1}}, "B", "B", {"B"}, {0}, 0},
        {"edges are followed forwards only", {{"AB", 1}, {"BC", 3}}, "C", "A", {}, {}, 0},
        {"unweighted edges weigh one", {{"AB", -1}, {"BC", -1}}, "A", "C", {"A", "B", "C"}, {0, 1, 2}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run("MATCH (n) DETACH DELETE n");
        errorOf("CALL gds.graph.drop('w')");
        std::string text = "CREATE (a:P {name: 'A'}), (b:P {name: 'B'}), (c:P {name: 'C'})";
        for (const auto& [pair, weight] : c.edges) {
            text += ", (" + std::string(1, static_cast<char>(std::tolower(pair[0]))) + ")-[:R {w: " +
                    std::to_string(weight) + "}]->(" + std::string(1, static_cast<char>(std::tolower(pair[1]))) +
                    ")";
        }
        run(text);
        // The last case projects without weights.
        run(std::string("CALL gds.graph.project('w', 'P', 'R'") + (c.edges[0].second < 0 ? ")" : ", 'w')"));
        const auto result = run("CALL gds.shortestPath.dijkstra.stream('w', " + std::to_string(idOf(c.from)) + ", " +
                                std::to_string(idOf(c.to)) + ")");
        // Stops before the loop indexes into rows that are not there; with no path expected, the
        // loop body does not run.
        ASSERT_EQ(result.rows.size(), c.nodes.size());
        for (size_t i = 0; i < c.nodes.size(); ++i) {
            const auto& row = result.rows[i];
            ASSERT_TRUE(row.at("node").isNode());
            EXPECT_EQ(row.at("node").asNode().getProperties().at("name"), PropertyValue(c.nodes[i]));
            EXPECT_EQ(row.at("nodeId").asValue(), PropertyValue(idOf(c.nodes[i])));
            EXPECT_EQ(row.at("cost").asValue(), PropertyValue(c.costs[i]));
            EXPECT_EQ(row.at("totalCost").asValue(), PropertyValue(c.totalCost));
        }
    }
}

// The edge from B to C has the bad weight and lies on the only way to C, so the search must meet
// it and name both of its ends. X has another label and stays outside the projection, though A
// points to it.
TEST_F(GraphAlgorithms, DijkstraRefusesWeightsItCannotHandle) {
    run("CREATE (a:P {name: 'A'}), (b:P {name: 'B'}), (c:P {name: 'C'}), (x:Q {name: 'X'}), "
        "(a)-[:R {w: 1}]->(b), (b)-[:R {w: -2}]->(c), (a)-[:R {w: 0.5}]->(x)");
    run("CALL gds.graph.project('w', 'P', 'R', 'w')");
    const std::string a = std::to_string(idOf("A")), c = std::to_string(idOf("C"));
    EXPECT_EQ(errorOf("CALL gds.shortestPath.dijkstra.stream('w', " + a + ", " + c + ")"),
              "Dijkstra cannot use the weight of the edge from node " + std::to_string(idOf("B")) + " to node " + c +
                  ": weights must be numbers of 0 or more");
    // NaN comes in as a query parameter. It needs a case of its own because a test for weights
    // below 0 is false for NaN and would let it through.
    run("CREATE (e:N {name: 'E'}), (f:N {name: 'F'}), (e)-[:R {w: $nan}]->(f)", {{"nan", PropertyValue(std::nan(""))}});
    run("CALL gds.graph.project('nan', 'N', 'R', 'w')");
    EXPECT_EQ(errorOf("CALL gds.shortestPath.dijkstra.stream('nan', " + std::to_string(idOf("E")) + ", " +
                      std::to_string(idOf("F")) + ")"),
              "Dijkstra cannot use the weight of the edge from node " + std::to_string(idOf("E")) + " to node " +
                  std::to_string(idOf("F")) + ": weights must be numbers of 0 or more");
    // Ids outside the projection: no rows, no error.
    EXPECT_TRUE(run("CALL gds.shortestPath.dijkstra.stream('w', " + a + ", " + std::to_string(idOf("X")) + ")")
                    .rows.empty());
}

// Follows a projection name through its life: taken, refused a second time, looked up, dropped and
// taken again.
TEST_F(GraphAlgorithms, ProjectionsAreNamedOnceAndLookedUpByName) {
    load("AB", {"AB"});
    // A label that no node has still gives a projection that is registered, with zero counts, and
    // the procedures on it return no rows instead of an error.
    const auto project = run("CALL gds.graph.project('h', 'Nobody', 'R')");
    EXPECT_EQ(project.columns, (std::vector<std::string>{"name", "nodeCount", "edgeCount"}));
    EXPECT_EQ(column(project, "nodeCount"), (std::vector<PropertyValue>{PropertyValue(int64_t{0})}));
    EXPECT_EQ(column(project, "edgeCount"), (std::vector<PropertyValue>{PropertyValue(int64_t{0})}));
    for (const std::string call : {"gds.pageRank.stream('h')", "gds.wcc.stream('h')", "gds.betweenness.stream('h')",
                                   "gds.closeness.stream('h')"}) {
        EXPECT_TRUE(run("CALL " + call).rows.empty()) << call;
    }

    EXPECT_EQ(errorOf("CALL gds.graph.project('g', 'P', 'R')"), "Graph projection 'g' already exists");
    // Two rows, for A and B, show that the refused call left the first projection in place.
    EXPECT_EQ(run("CALL gds.wcc.stream('g')").rows.size(), 2u);  // the first one stays
    for (const std::string call : {"gds.graph.drop('nope')", "gds.pageRank.stream('nope')", "gds.wcc.stream('nope')",
                                   "gds.betweenness.stream('nope')", "gds.closeness.stream('nope')",
                                   "gds.shortestPath.dijkstra.stream('nope', 1, 2)"}) {
        EXPECT_EQ(errorOf("CALL " + call), "Graph projection 'nope' not found") << call;
    }
    EXPECT_EQ(column(run("CALL gds.graph.drop('g')"), "name"), (std::vector<PropertyValue>{PropertyValue("g")}));
    EXPECT_EQ(errorOf("CALL gds.wcc.stream('g')"), "Graph projection 'g' not found");
    // The name is free again after the drop. Empty label and type select everything, here both
    // nodes.
    EXPECT_EQ(column(run("CALL gds.graph.project('g', '', '')"), "nodeCount"),
              (std::vector<PropertyValue>{PropertyValue(int64_t{2})}));
}

// Both algorithms start from each of the 3001 nodes and reach all the others, about nine million
// visits in all, which does not fit into 1 ms. The error must come from inside the run.
TEST_F(GraphAlgorithms, QueryTimeoutStopsLongRuns) {
    run("CREATE (:Hub {name: 'hub'})");
    run("MATCH (c:Hub) UNWIND range(1, 3000) AS i CREATE (c)-[:R]->(:Leaf {name: 'leaf'})");
    // The hub and the leaves have different labels, so the label is left empty to take in both.
    run("CALL gds.graph.project('star', '', 'R')");
    // Set last, or building and projecting the graph could time out instead of the calls under
    // test.
    run("CALL dbms.setConfig('query.timeout_ms', 1)");
    for (const std::string call : {"gds.betweenness.stream('star')", "gds.closeness.stream('star')"}) {
        EXPECT_EQ(errorOf("CALL " + call), "Query exceeded timeout of 1ms") << call;
    }
}

// The searches that read the stored graph directly.
class StoredGraphSearches : public ProcedureTest {
protected:
    // Works on the database's own data manager, so it sees what the queries have stored without
    // any projection.
    query::algorithm::GraphAlgorithm algorithm() const {
        return query::algorithm::GraphAlgorithm(db->getStorage()->getDataManager());
    }
    // Turns a result into names in its own order, so paths can be compared as written. Each node
    // must have a name property, or at() throws.
    std::vector<std::string> names(const std::vector<Node>& nodes) const {
        std::vector<std::string> out;
        for (const auto& node : nodes) out.push_back(node.getProperties().at("name").toString());
        return out;
    }
};

// The chain A-B-C is two hops long, so a depth of 1 finds nothing and a depth of 2 is just enough.
// Direction "in" walks the edges backwards and still lists the path from the start given. A start
// that is also the end is a path of one node, even at depth 0.
TEST_F(StoredGraphSearches, ShortestPathFollowsDirectionAndDepth) {
    run(graphText("ABCD", {"AB", "BC"}));
    const int64_t a = idOf("A"), c = idOf("C"), d = idOf("D");
    struct Case {
        int64_t from, to;
        std::string direction;
        int maxDepth;
        std::vector<std::string> path;
    };
    const std::vector<Case> cases = {
        {a, c, "out", 1, {}},
        {a, c, "out", 2, {"A", "B", "C"}},
        {c, a, "out", 5, {}},
        {c, a, "in", 5, {"C", "B", "A"}},
        {c, a, "both", 5, {"C", "B", "A"}},
        {a, d, "both", 5, {}},
        {d, d, "out", 0, {"D"}},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(names(algorithm().findShortestPath(k.from, k.to, k.direction, k.maxDepth)), k.path)
            << k.from << "->" << k.to << " " << k.direction << " " << k.maxDepth;
    }
    // No node of that id: no path, not a node with id 0.
    EXPECT_TRUE(algorithm().findShortestPath(99999, 99999, "both", 5).empty());
}

// C can be reached from A directly and through B, and A also points at itself, so a traversal that
// did not remember its visits would report a node twice.
TEST_F(StoredGraphSearches, TraversalsVisitEachNodeOnceAtItsDepth) {
    run(graphText("ABC", {"AB", "BC", "AC", "AA"}));
    const int64_t a = idOf("A"), b = idOf("B"), c = idOf("C");
    const auto alg = algorithm();
    std::vector<int64_t> first;  // A's out-neighbours in storage order, without the self-loop
    // The empty type matches every edge. The expected visits are built from this list, so the test
    // does not fix which of B and C comes first.
    for (int64_t id : alg.getNeighbors(a, "out", "")) {
        if (id != a) first.push_back(id);
    }
    ASSERT_EQ(first.size(), 2u);
    using Visit = std::pair<int64_t, int>;
    // Records each visit with its depth. The visitor's return value says whether to go on, so
    // stopAfter 1 ends the walk right after the start node, and 100 is more than this graph can
    // reach.
    auto walk = [&](bool breadth, int stopAfter) {
        std::vector<Visit> visits;
        auto visitor = [&](int64_t id, int depth) {
            visits.emplace_back(id, depth);
            return static_cast<int>(visits.size()) < stopAfter;
        };
        if (breadth) {
            alg.breadthFirstTraversal(a, visitor, "out");
        } else {
            alg.depthFirstTraversal(a, visitor, "out");
        }
        return visits;
    };
    // C is at depth 1 and not 2, since breadth first finds it as A's own neighbour before going on
    // from B.
    EXPECT_EQ(walk(true, 100), (std::vector<Visit>{{a, 0}, {first[0], 1}, {first[1], 1}}));
    // Depth first goes on from the first neighbour; only B leads on to C.
    const std::vector<Visit> depthFirst = first[0] == b ? std::vector<Visit>{{a, 0}, {b, 1}, {c, 2}}
                                                        : std::vector<Visit>{{a, 0}, {c, 1}, {b, 1}};
    EXPECT_EQ(walk(false, 100), depthFirst);
    EXPECT_EQ(walk(true, 1), (std::vector<Visit>{{a, 0}}));
    EXPECT_EQ(walk(false, 1), (std::vector<Visit>{{a, 0}}));

    int calls = 0;
    // The result is true on every call, so the visitor would not be what stops a walk; a count of
    // 0 means it was not called at all for an id without a node.
    auto count = [&](int64_t, int) { return ++calls > 0; };
    alg.breadthFirstTraversal(99999, count, "both");
    alg.depthFirstTraversal(99999, count, "both");
    EXPECT_EQ(calls, 0);
}

// One entry per path, not per node, so C appears as often as there are ways to reach it. The
// self-loop on A adds none, because a path does not return to a node it has passed.
TEST_F(StoredGraphSearches, AllPathsListsEachSimplePathsEnd) {
    run(graphText("ABC", {"AB", "BC", "AC", "AA"}));
    run("MATCH (b {name: 'B'}), (c {name: 'C'}) CREATE (b)-[:OTHER]->(c)");
    const int64_t a = idOf("A");
    auto ends = [&](int minDepth, int maxDepth, const std::string& type) {
        auto list = names(algorithm().findAllPaths(a, minDepth, maxDepth, type, "out"));
        // Sorted because only the set of ends matters here, not the order in which paths are
        // found.
        std::sort(list.begin(), list.end());
        return list;
    };
    using Names = std::vector<std::string>;
    EXPECT_EQ(ends(1, 2, "R"), (Names{"B", "C", "C"}));  // C directly and through B
    // With a minimum depth of 0 the start counts as a path of its own.
    EXPECT_EQ(ends(0, 0, "R"), (Names{"A"}));
    EXPECT_EQ(ends(0, 2, "R"), (Names{"A", "B", "C", "C"}));
    EXPECT_EQ(ends(1, 2, ""), (Names{"B", "C", "C", "C"}));  // and through B by OTHER
    EXPECT_EQ(ends(1, 2, "MISSING"), Names{});
    EXPECT_TRUE(algorithm().findAllPaths(99999, 0, 2, "", "out").empty());
}

}  // namespace
}  // namespace graph::test
