// Edges loaded by UNWIND ... MATCH ... CREATE, many rows to a statement:
// the relationships are written a batch at a time, so the chains of a node
// that takes many edges in one batch, of nodes made earlier in the same
// transaction, and of a batch that fails part way must come out as single
// writes would leave them.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.hpp"

namespace graph::test {
namespace {

constexpr const char* kLoad =
    "UNWIND $rows AS r MATCH (a:P {id: r.s}), (b:P {id: r.d}) CREATE (a)-[:K]->(b)";
constexpr const char* kLoadWhere =
    "UNWIND $rows AS r MATCH (a:P), (b:P) WHERE a.id = r.s AND b.id = r.d CREATE (a)-[:K]->(b)";

using Pairs = std::vector<std::pair<int64_t, int64_t>>;

PropertyValue rowsOf(const Pairs& pairs) {
    PropertyValue::List rows;
    for (const auto& [s, d] : pairs) rows.push_back(PropertyValue::Map{{"s", s}, {"d", d}});
    return PropertyValue(std::move(rows));
}

class UnwindEdgeLoadTest : public EngineTest {
protected:
    // Persons 1..n by id, under the index the loads look up.
    void makePersons(int64_t n) {
        run("CREATE INDEX ON :P(id)");
        run("UNWIND range(1, $n) AS i CREATE (:P {id: i})", {{"n", n}});
    }

    // id -> number of K edges, read through the chains of each end: the
    // outgoing chains of the sources and the incoming chains of the targets.
    std::map<int64_t, int64_t> degrees(const std::string& pattern) const {
        std::map<int64_t, int64_t> out;
        const auto result = run("MATCH " + pattern + " RETURN a.id AS id, count(k) AS c");
        const auto ids = column(result, "id");
        const auto counts = column(result, "c");
        for (size_t i = 0; i < ids.size(); ++i) out[ids[i].get<int64_t>()] = counts[i].get<int64_t>();
        return out;
    }
    std::map<int64_t, int64_t> outDegrees() const { return degrees("(a:P)-[k:K]->()"); }
    std::map<int64_t, int64_t> inDegrees() const { return degrees("(a:P)<-[k:K]-()"); }

    int64_t edgeCount() const { return column(run("MATCH ()-[k:K]->() RETURN count(k) AS c"), "c")[0].get<int64_t>(); }
};

// A hub that takes most of a batch's edges, self-loops, a key that finds no
// node and one that finds two: edges as the cartesian pairs give them, each
// visible from both of its ends, before and after a reopen.
TEST_F(UnwindEdgeLoadTest, BatchesLinkEveryEdgeIntoBothChains) {
    makePersons(40);
    run("CREATE (:P {id: 7})");
    Pairs pairs;
    for (int64_t i = 0; i < 2400; ++i) pairs.emplace_back(1, 2 + i % 39);
    for (int64_t i = 0; i < 5; ++i) pairs.emplace_back(3, 3);
    pairs.emplace_back(999, 2);
    pairs.emplace_back(2, 999);
    pairs.emplace_back(4, 7);
    pairs.emplace_back(7, 7);

    // Removing edges from the middle of chains walks their links both ways.
    auto expected = [&](bool kept(int64_t), std::map<int64_t, int64_t>& out, std::map<int64_t, int64_t>& in) {
        auto copies = [](int64_t id) { return id == 7 ? 2 : id >= 1 && id <= 40 ? 1 : 0; };
        int64_t total = 0;
        for (const auto& [s, d] : pairs) {
            const int64_t n = copies(s) * copies(d);
            if (n == 0 || !kept(d)) continue;
            total += n;
            out[s] += n;
            in[d] += n;
        }
        return total;
    };
    std::map<int64_t, int64_t> wantOut, wantIn, leftOut, leftIn;
    const int64_t want = expected([](int64_t) { return true; }, wantOut, wantIn);
    const int64_t left = expected([](int64_t d) { return d % 3 != 0; }, leftOut, leftIn);

    for (const char* text : {kLoad, kLoadWhere}) {
        SCOPED_TRACE(text);
        run("MATCH ()-[k:K]->() DELETE k");
        ASSERT_EQ(edgeCount(), 0);
        run(text, {{"rows", rowsOf(pairs)}});
        EXPECT_EQ(edgeCount(), want);
        EXPECT_EQ(outDegrees(), wantOut);
        EXPECT_EQ(inDegrees(), wantIn);
    }
    engine.reset();
    db.reset();
    db = std::make_unique<Database>(path, storage::OpenMode::OPEN_EXISTING, 256);
    db->open();
    engine = db->getQueryEngine();
    EXPECT_EQ(edgeCount(), want);
    EXPECT_EQ(outDegrees(), wantOut);
    EXPECT_EQ(inDegrees(), wantIn);

    run("MATCH ()-[k:K]->(b:P) WHERE b.id % 3 = 0 DELETE k");
    EXPECT_EQ(edgeCount(), left);
    EXPECT_EQ(outDegrees(), leftOut);
    EXPECT_EQ(inDegrees(), leftIn);
}

// Nodes made earlier in the transaction, and edges an earlier statement of
// it gave them, take the next batch's edges at the heads of their chains.
TEST_F(UnwindEdgeLoadTest, EdgesJoinNodesAndChainsOfTheSameTransaction) {
    run("CREATE INDEX ON :P(id)");
    Pairs first, second;
    for (int64_t i = 0; i < 1500; ++i) first.emplace_back(1 + i % 3, 4 + i % 5);
    for (int64_t i = 0; i < 1500; ++i) second.emplace_back(4 + i % 5, 1 + i % 3);
    {
        Transaction txn = db->beginTransaction();
        auto execute = [&](const std::string& text, const Params& params) {
            query::QueryContext context;
            context.parameters = params;
            engine->executePlan(engine->buildPlan(text), context);
        };
        execute("UNWIND range(1, 9) AS i CREATE (:P {id: i})", {});
        execute(kLoad, {{"rows", rowsOf(first)}});
        execute(kLoad, {{"rows", rowsOf(second)}});
        txn.commit();
    }
    EXPECT_EQ(edgeCount(), 3000);
    const std::map<int64_t, int64_t> want{{1, 1000}, {2, 1000}, {3, 1000}, {4, 600},
                                          {5, 600},  {6, 600},  {7, 600},  {8, 600}, {9, 0}};
    auto either = outDegrees();
    for (const auto& [id, n] : inDegrees()) either[id] += n;
    std::map<int64_t, int64_t> got;
    for (const auto& [id, n] : want) got[id] = either.count(id) ? either[id] : 0;
    EXPECT_EQ(got, want);
}

// A row past the first thousand fails: nothing of the statement stays, and
// the chains take the next load as if it had never run.
TEST_F(UnwindEdgeLoadTest, ABatchThatFailsPartWayLeavesNoEdge) {
    makePersons(10);
    PropertyValue::List rows;
    for (int64_t i = 0; i < 2500; ++i) {
        rows.push_back(PropertyValue::Map{{"s", 1 + i % 10}, {"d", 1 + (i + 1) % 10}, {"z", i == 1800 ? 0 : 1}});
    }
    {
        Transaction txn = db->beginTransaction();
        query::QueryContext context;
        context.parameters = {{"rows", PropertyValue(rows)}};
        const std::string text =
            "UNWIND $rows AS r MATCH (a:P {id: r.s}), (b:P {id: r.d}) CREATE (a)-[:K {w: 10 / r.z}]->(b)";
        EXPECT_THROW(engine->executePlan(engine->buildPlan(text), context), std::runtime_error);
    }
    EXPECT_EQ(edgeCount(), 0);
    EXPECT_TRUE(outDegrees().empty());
    run(kLoad, {{"rows", rowsOf({{1, 2}, {2, 1}, {1, 1}})}});
    EXPECT_EQ(edgeCount(), 3);
    EXPECT_EQ(outDegrees(), (std::map<int64_t, int64_t>{{1, 2}, {2, 1}}));
    EXPECT_EQ(inDegrees(), (std::map<int64_t, int64_t>{{1, 2}, {2, 1}}));
}

}  // namespace
}  // namespace graph::test
