#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "query/procedure_fixture.hpp"
#include "query/query_context.hpp"

namespace graph::test {
namespace {

struct LimitCase {
    const char* name;
    const char* key;
    const char* error;  // how the message starts
};

struct StatementCase {
    const char* name;
    std::string text;  // $start and $island are spelled out before the run
};

// A limit of 1 ms, with the guard's clock set a second ahead, or of 1 MiB
// (below any process) stops a statement at its first real test of the
// guard, however fast the machine: each statement here does thousands of
// steps of work on this graph.
const LimitCase kLimits[] = {
    {"Timeout", "query.timeout_ms", "Query exceeded timeout of 1ms"},
    {"Memory", "query.max_memory_mb", "Query exceeded memory limit of 1MB (current anonymous memory: "},
};

const std::vector<StatementCase>& statements() {
    static const std::vector<StatementCase> cases = {
        {"Projection", "CALL gds.graph.project('p', 'P', 'R')"},
        {"WeightedProjection", "CALL gds.graph.project('p', 'P', 'R', 'w')"},
        {"PageRank", "CALL gds.pageRank.stream('g')"},
        {"Components", "CALL gds.wcc.stream('g')"},
        {"Betweenness", "CALL gds.betweenness.stream('g')"},
        {"Closeness", "CALL gds.closeness.stream('g')"},
        {"DijkstraToAnIsland", "CALL gds.shortestPath.dijkstra.stream('g', $start, $island)"},
        {"StoredShortestPathToAnIsland", "CALL algo.shortestPath($start, $island, 100)"},
        {"CreateUnderUnwind",
         "UNWIND range(1, 20000) AS x CREATE (:T {x: x, s: reduce(a = 0, y IN range(1, 400) | a + y)})"},
        {"MergeUnderUnwind",
         "UNWIND range(1, 1000) AS x MERGE (t:P {i: x}) SET t.x = reduce(a = 0, y IN range(1, 20000) | a + y)"},
        {"Set", "MATCH (n:P) SET n.x = size([y IN range(1, 5000) WHERE y % 3 = 0])"},
        {"Delete", "MATCH (n:P) WITH n, size([y IN range(1, 5000) WHERE y % 3 = 0]) AS s DETACH DELETE n"},
        {"Foreach", "FOREACH (x IN range(1, 1000) | CREATE (:T {s: reduce(a = 0, y IN range(1, 20000) | a + y)}))"},
        {"Product", "MATCH (a:P), (b:P) RETURN count(*) AS c"},
        {"ProductIntoCreate", "MATCH (a:P), (b:P) WHERE id(a) < id(b) CREATE (a)-[:S]->(b)"},
        {"ProductIntoMerge", "MATCH (a:P), (b:P) MERGE (a)-[r:T]->(b)"},
        {"VariableLength", "MATCH p = (a)-[*1..8]->(b) RETURN count(p) AS c"},
        {"Distinct", "MATCH (a:P), (b:P) RETURN DISTINCT a.i + b.i AS s"},
        {"Sort", "MATCH (a:P), (b:P) RETURN a.i AS i ORDER BY i LIMIT 1"},
    };
    return cases;
}

// 3,000 :P {i} nodes with five :R {w} relationships each, a projection 'g'
// of them, and one :P {i: 0} that no relationship reaches.
class QueryLimits : public ProcedureTest, public testing::WithParamInterface<std::tuple<size_t, size_t>> {
protected:
    static constexpr int64_t kNodes = 3000;

    void SetUp() override {
        storage::DataManager& dm = *db->getStorage()->getDataManager();
        {
            Transaction txn = db->beginTransaction();
            const int64_t label = dm.getOrCreateTokenId("P");
            const int64_t type = dm.getOrCreateTokenId("R");
            std::vector<Node> nodes;
            for (int64_t i = 0; i <= kNodes; ++i) {
                nodes.emplace_back(0, label);
                nodes.back().setProperties({{"i", PropertyValue(i)}});
            }
            dm.addNodes(nodes);
            start = nodes[1].getId();
            island = nodes[0].getId();
            std::vector<Edge> edges;
            for (int64_t i = 1; i <= kNodes; ++i) {
                for (int64_t k = 1; k <= 5; ++k) {
                    const int64_t j = (i * 37 + k * 101) % kNodes + 1;
                    edges.emplace_back(0, nodes[static_cast<size_t>(i)].getId(), nodes[static_cast<size_t>(j)].getId(),
                                       type);
                    edges.back().setProperties({{"w", PropertyValue(k)}});
                }
            }
            dm.addEdges(edges);
            txn.commit();
        }
        run("CREATE INDEX ON :P(i)");
        run("CALL gds.graph.project('g', 'P', 'R')");
    }

    // What a statement could leave behind: counts of nodes, relationships
    // and marked entities.
    std::string written() const {
        std::string counts;
        for (const char* text : {"MATCH (n) RETURN count(n) AS c", "MATCH ()-[r]->() RETURN count(r) AS c",
                                 "MATCH (n) WHERE n.x IS NOT NULL RETURN count(n) AS c"}) {
            counts += column(run(text), "c").front().toString() + " ";
        }
        return counts + errorOf("CALL gds.graph.drop('p')");
    }

    std::string text(const std::string& statement) const {
        std::string out = statement;
        for (const auto& [name, id] : {std::pair<std::string, int64_t>{"$start", start}, {"$island", island}}) {
            size_t at = out.find(name);
            for (; at != std::string::npos; at = out.find(name)) out.replace(at, name.size(), std::to_string(id));
        }
        return out;
    }

    int64_t start = 0;
    int64_t island = 0;
};

// Each statement fails with the limit's error and leaves nothing written,
// whichever operators it runs through.
TEST_P(QueryLimits, StopTheStatementAndWriteNothing) {
    const LimitCase& limit = kLimits[std::get<0>(GetParam())];
    const StatementCase& statement = statements()[std::get<1>(GetParam())];
    const std::string before = written();
    run(std::string("CALL dbms.setConfig('") + limit.key + "', 1)");
    query::QueryGuard::setClockAheadForTesting(std::chrono::seconds(1));
    const std::string error = errorOf(text(statement.text));
    query::QueryGuard::setClockAheadForTesting(std::chrono::nanoseconds(0));
    run(std::string("CALL dbms.setConfig('") + limit.key + "', 0)");
    EXPECT_EQ(error.substr(0, std::string(limit.error).size()), limit.error);
    EXPECT_EQ(written(), before);
}

INSTANTIATE_TEST_SUITE_P(Statements, QueryLimits,
                         testing::Combine(testing::Range<size_t>(0, std::size(kLimits)),
                                          testing::Range<size_t>(0, statements().size())),
                         [](const testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
                             return std::string(kLimits[std::get<0>(info.param)].name) +
                                    statements()[std::get<1>(info.param)].name;
                         });

using StatementCancel = ProcedureTest;

// Statements that would run until their time limit, each stopped by cancel
// requests sent from another thread while it runs: it fails, writes
// nothing, and the next statement runs as usual.
TEST_F(StatementCancel, StopsTheRunningStatementAndWritesNothing) {
    run("CREATE (:P {i: 1}), (:P {i: 2})-[:R]->(:P {i: 3})");
    const std::vector<std::string> statements = {
        "UNWIND range(1, 100000) AS x UNWIND range(1, 100000) AS y RETURN count(*) AS c",
        "UNWIND range(1, 100000) AS x UNWIND range(1, 100000) AS y CREATE (:Gone {x: x})",
        "MATCH (p:P) UNWIND range(1, 100000) AS x UNWIND range(1, 100000) AS y SET p.x = y",
        "UNWIND range(1, 100000) AS x MERGE (g:Gone {x: x}) ON CREATE SET g.y = x",
        "FOREACH (x IN range(1, 100000) | FOREACH (y IN range(1, 100000) | CREATE (:Gone)))",
        "MATCH (p:P) WITH p, reduce(a = 0, y IN range(1, 10000000) | a + y) AS s DETACH DELETE p",
    };
    const auto written = [this] {
        return column(run("MATCH (n) RETURN count(n) AS c"), "c").front().toString() + " " +
               column(run("MATCH ()-[r]->() RETURN count(r) AS c"), "c").front().toString() + " " +
               column(run("MATCH (n) WHERE n.x IS NOT NULL RETURN count(n) AS c"), "c").front().toString();
    };
    const std::string before = written();
    for (const std::string& statement : statements) {
        SCOPED_TRACE(statement);
        std::future<std::string> error = std::async(std::launch::async, [&] { return errorOf(statement); });
        while (error.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
            db->cancelRunningStatements();
        }
        EXPECT_EQ(error.get(), "Statement cancelled.");
        EXPECT_EQ(written(), before);
    }
}

// A cancel request reaches only the statements running when it is made: one
// made while nothing runs is spent.
TEST_F(StatementCancel, ARequestWhileNothingRunsIsSpent) {
    db->cancelRunningStatements();
    EXPECT_EQ(column(run("UNWIND range(1, 5000) AS x RETURN count(x) AS c"), "c"),
              (std::vector<PropertyValue>{int64_t{5000}}));
}

}  // namespace
}  // namespace graph::test
