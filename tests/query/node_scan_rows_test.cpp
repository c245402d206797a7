#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine_fixture.hpp"

namespace graph::test {
namespace {

// Enough nodes for several loads of a parallel scan: :A {i} for i = 1..N,
// every third also :B; two whole segments' worth deleted, and every 97th.
constexpr int64_t kNodes = 40000;

bool stored(int64_t i) { return !(i > 10000 && i <= 11100) && i % 97 != 0; }

class NodeScanRowsTest : public EngineTest {
protected:
    void SetUp() override {
        run("UNWIND range(1, $n) AS i CREATE (:A {i: i})", {{"n", PropertyValue(kNodes)}});
        run("MATCH (n:A) WHERE n.i % 3 = 0 SET n:B");
        run("MATCH (n:A) WHERE (n.i > 10000 AND n.i <= 11100) OR n.i % 97 = 0 DELETE n");
    }

    // A statement inside the transaction the test holds open.
    query::QueryResult runInOpen(const std::string& text, const Params& params = {}) const {
        query::QueryPlan plan = engine->buildPlan(text, query::Language::Cypher);
        query::QueryContext context;
        context.parameters = params;
        return engine->executePlan(std::move(plan), context);
    }

    struct Case {
        const char* statement;
        std::function<bool(int64_t)> keeps;  // of the nodes there are
    };
    static std::vector<Case> cases() {
        return {
            {"MATCH (n) RETURN n.i AS i", [](int64_t) { return true; }},
            {"MATCH (n:A:B) RETURN n.i AS i", [](int64_t i) { return i % 3 == 0; }},
            {"MATCH (n:B) RETURN n.i AS i", [](int64_t i) { return i % 3 == 0; }},
            {"MATCH (n) WHERE n.i > 35000 RETURN n.i AS i", [](int64_t i) { return i > 35000; }},
        };
    }

    static std::vector<int64_t> integers(const std::vector<PropertyValue>& values) {
        std::vector<int64_t> out;
        for (const PropertyValue& v : values) out.push_back(v.holds<int64_t>() ? v.get<int64_t>() : -1);
        return out;
    }

    // Every case's rows: each wanted node once, in ascending id order
    // (created nodes may reuse the ids of deleted ones); and a grouping over
    // the scan's values.
    void expectRows(const std::function<bool(int64_t)>& exists, const std::function<bool(int64_t)>& labelledB,
                    const std::function<query::QueryResult(const std::string&)>& execute) const {
        for (const Case& c : cases()) {
            std::vector<int64_t> expected;
            for (int64_t i = 1; i <= kNodes + 100; ++i) {
                // The :B cases follow the label as it now stands.
                const bool wanted = std::string(c.statement).find(":B") == std::string::npos ? c.keeps(i) : labelledB(i);
                if (exists(i) && wanted) expected.push_back(i);
            }
            std::string statement = c.statement;
            statement.insert(statement.find(" AS i") + 5, ", id(n) AS id");
            const query::QueryResult result = execute(statement);
            std::vector<int64_t> values = integers(column(result, "i"));
            const std::vector<int64_t> ids = integers(column(result, "id"));
            EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()) &&
                        std::adjacent_find(ids.begin(), ids.end()) == ids.end())
                << statement;
            std::sort(values.begin(), values.end());
            EXPECT_EQ(values, expected) << statement;
        }
        std::map<int64_t, int64_t> counts;
        for (int64_t i = 1; i <= kNodes + 100; ++i)
            if (exists(i)) ++counts[i % 4];
        std::vector<int64_t> expected;
        for (const auto& [k, n] : counts) expected.push_back(n);
        EXPECT_EQ(integers(column(execute("MATCH (n:A) RETURN n.i % 4 AS k, count(*) AS c ORDER BY k"), "c")),
                  expected);
    }
};

TEST_F(NodeScanRowsTest, EveryNodeOnceInIdOrderOnOneThreadAndOnAPool) {
    for (const unsigned long threads : {1ul, 4ul}) {
        SCOPED_TRACE(threads);
        db->setThreadPoolSize(threads);
        engine = db->getQueryEngine();
        expectRows([](int64_t i) { return i <= kNodes && stored(i); }, [](int64_t i) { return i % 3 == 0; },
                   [&](const std::string& text) { return run(text); });
    }
}

// Pending creates, deletes and label removals of an open transaction are
// seen by its scans (on a pool too); after the rollback the stored rows are
// back.
TEST_F(NodeScanRowsTest, PendingChangesOfTheOpenTransaction) {
    db->setThreadPoolSize(4);
    engine = db->getQueryEngine();
    {
        Transaction txn = db->beginTransaction();
        runInOpen("UNWIND range($from, $to) AS i CREATE (n:A {i: i}) SET n:B",
                  {{"from", PropertyValue(kNodes + 1)}, {"to", PropertyValue(kNodes + 100)}});
        runInOpen("MATCH (n:A) WHERE n.i % 101 = 0 DELETE n");
        runInOpen("MATCH (n:B) WHERE n.i % 5 = 0 REMOVE n:B");
        auto exists = [](int64_t i) { return (i > kNodes || stored(i)) && i % 101 != 0; };
        auto labelledB = [](int64_t i) { return (i > kNodes || i % 3 == 0) && i % 5 != 0; };
        expectRows(exists, labelledB, [&](const std::string& text) { return runInOpen(text); });
        txn.rollback();
    }
    expectRows([](int64_t i) { return i <= kNodes && stored(i); }, [](int64_t i) { return i % 3 == 0; },
               [&](const std::string& text) { return run(text); });
}

}  // namespace
}  // namespace graph::test
