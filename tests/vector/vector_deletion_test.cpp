// Deleting and rewriting indexed nodes must leave every other live node
// reachable by vector search: found by its own vector, and among the rows of
// a search asking for at least as many nodes as there are.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "query/procedure_fixture.hpp"
#include "support/test_env.hpp"

namespace graph::test {
namespace {

class VectorDeletionTest : public ProcedureTest {
protected:
    void reopen() {
        engine.reset();
        db->close();
        db = std::make_unique<Database>(path, storage::OpenMode::OPEN_EXISTING, 256);
        db->open();
        engine = db->getQueryEngine();
    }
    // The tags of a search's rows, nearest first.
    std::vector<int64_t> tags(const std::string& index, int64_t k, const PropertyValue& query) const {
        const auto result = run("CALL db.index.vector.queryNodes('" + index + "', $k, $q) YIELD node, score "
                                "RETURN node.tag AS tag",
                                {{"k", PropertyValue(k)}, {"q", query}});
        std::vector<int64_t> out;
        for (const PropertyValue& tag : column(result, "tag")) out.push_back(tag.get<int64_t>());
        return out;
    }
};

PropertyValue listOf(const std::vector<double>& v) { return PropertyValue(PropertyValue::List(v.begin(), v.end())); }

TEST_F(VectorDeletionTest, DeletingOneNodeLeavesTheOthersFound) {
    run("CREATE VECTOR INDEX kv ON :K(e) OPTIONS {dim: 4, metric: 'L2'}");
    run("UNWIND [1, 2, 3, 4] AS i CREATE (:K {tag: i, e: [toFloat(i), 0.0, 0.0, 5.0]})");
    const PropertyValue query = listOf({3, 0, 0, 5});
    EXPECT_EQ(tags("kv", 4, query), (std::vector<int64_t>{3, 2, 4, 1}));

    run("MATCH (n:K {tag: 2}) DELETE n");
    EXPECT_EQ(tags("kv", 4, query), (std::vector<int64_t>{3, 4, 1}));
    reopen();
    EXPECT_EQ(tags("kv", 4, query), (std::vector<int64_t>{3, 4, 1}));

    // The entry of the walk goes, and so do the nodes that remain one by one.
    run("MATCH (n:K {tag: 1}) DELETE n");
    EXPECT_EQ(tags("kv", 4, query), (std::vector<int64_t>{3, 4}));
    run("MATCH (n:K {tag: 3}) DELETE n");
    EXPECT_EQ(tags("kv", 4, query), (std::vector<int64_t>{4}));
    run("MATCH (n:K {tag: 4}) DELETE n");
    EXPECT_TRUE(tags("kv", 4, query).empty());
    run("CREATE (:K {tag: 5, e: [1.0, 1.0, 1.0, 1.0]})");
    EXPECT_EQ(tags("kv", 4, query), std::vector<int64_t>{5});
}

// A node's vector moved far away must not take its old neighbours' only
// way in with it.
TEST_F(VectorDeletionTest, MovingAVectorLeavesTheOthersFound) {
    run("CREATE VECTOR INDEX kv ON :K(e) OPTIONS {dim: 2, metric: 'L2'}");
    run("UNWIND range(1, 6) AS i CREATE (:K {tag: i, e: [toFloat(i), 0.0]})");
    run("MATCH (n:K) WHERE n.tag IN [2, 3, 4, 5] SET n.e = [100.0 * n.tag, 50.0]");
    auto all = tags("kv", 10, listOf({0, 0}));
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
}

// Random creates (one at a time and in batches), deletes (whose ids the next
// creates reuse), vector changes and removals, rolled-back transactions and
// reopens against a model of the live vectors. At every check each live node
// is among the 3 nearest to its own vector, and a search for as many nodes
// as are live returns them all.
class VectorDeletionModelTest : public VectorDeletionTest, public testing::WithParamInterface<unsigned> {
protected:
    // In two dimensions lists are short, and a lost edge is soon a lost node.
    static constexpr int kDim = 2;

    std::vector<double> randomVector() {
        std::vector<double> v(kDim);
        for (double& x : v) x = uniform(random);
        return v;
    }
    int64_t anyLive() {
        auto it = live.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(random() % live.size()));
        return it->first;
    }

    // Runs one random change; the model follows.
    void step(const std::function<void(const std::string&, const Params&)>& exec) {
        const unsigned kind = random() % 20;
        if (kind < 8 || live.size() < 3) {
            const int64_t tag = ++lastTag;
            const auto v = randomVector();
            exec("CREATE (:K {tag: $t, e: $e})", {{"t", PropertyValue(tag)}, {"e", listOf(v)}});
            live[tag] = v;
        } else if (kind < 10) {
            PropertyValue::List rows;
            const int n = 2 + static_cast<int>(random() % 30);
            for (int i = 0; i < n; ++i) {
                const int64_t tag = ++lastTag;
                const auto v = randomVector();
                rows.emplace_back(PropertyValue::Map{{"t", PropertyValue(tag)}, {"e", listOf(v)}});
                live[tag] = v;
            }
            exec("UNWIND $rows AS r CREATE (:K {tag: r.t, e: r.e})", {{"rows", PropertyValue(rows)}});
        } else if (kind < 16) {
            const int64_t tag = anyLive();
            exec("MATCH (n:K {tag: $t}) DELETE n", {{"t", PropertyValue(tag)}});
            live.erase(tag);
        } else if (kind < 18) {
            const int64_t tag = anyLive();
            const auto v = randomVector();
            exec("MATCH (n:K {tag: $t}) SET n.e = $e", {{"t", PropertyValue(tag)}, {"e", listOf(v)}});
            live[tag] = v;
        } else if (kind < 19) {
            const int64_t tag = anyLive();
            exec("MATCH (n:K {tag: $t}) REMOVE n.e", {{"t", PropertyValue(tag)}});
            live[tag].clear();
        } else {
            // Moved, then deleted.
            const int64_t tag = anyLive();
            exec("MATCH (n:K {tag: $t}) SET n.e = $e", {{"t", PropertyValue(tag)}, {"e", listOf(randomVector())}});
            exec("MATCH (n:K {tag: $t}) DELETE n", {{"t", PropertyValue(tag)}});
            live.erase(tag);
        }
    }

    void check(const std::string& where) {
        SCOPED_TRACE(where);
        std::set<int64_t> expected;
        for (const auto& [tag, v] : live) {
            if (!v.empty()) expected.insert(tag);
        }
        for (const auto& [tag, v] : live) {
            if (v.empty()) continue;
            const auto found = tags("kv", 3, listOf(v));
            ASSERT_NE(std::find(found.begin(), found.end(), tag), found.end()) << "node " << tag << " not found";
        }
        const auto k = static_cast<int64_t>(expected.size());
        for (int64_t wanted : {k, k + 5}) {
            const auto found = tags("kv", wanted, listOf(randomVector()));
            ASSERT_EQ(std::set<int64_t>(found.begin(), found.end()), expected) << "k " << wanted;
        }
    }

    std::mt19937 random{GetParam()};
    std::uniform_real_distribution<double> uniform{-1.0, 1.0};
    std::map<int64_t, std::vector<double>> live;  // tag -> vector, empty when it has none
    int64_t lastTag = 0;
};

TEST_P(VectorDeletionModelTest, EveryLiveNodeStaysFound) {
    run("CREATE VECTOR INDEX kv ON :K(e) OPTIONS {dim: " + std::to_string(kDim) + ", metric: 'L2'}");
    auto committed = [&](const std::string& text, const Params& params) { run(text, params); };
    const int steps = qav::test::envCount("QAV_VECTOR_MODEL_STEPS", 300);
    for (int i = 0; i < steps && !HasFailure(); ++i) {
        const unsigned phase = random() % 40;
        if (phase == 0) {
            reopen();
            check("reopen at step " + std::to_string(i));
        } else if (phase == 1) {
            // Undone work: its ids are given back and reused.
            const auto before = live;
            const int64_t lastBefore = lastTag;
            Transaction tx = db->beginTransaction();
            auto inside = [&](const std::string& text, const Params& params) {
                query::QueryContext context;
                context.parameters = params;
                context.transactionMode = 0;
                engine->executePlan(engine->buildPlan(text, query::Language::Cypher), context);
            };
            for (int k = 0; k < 4; ++k) step(inside);
            tx.rollback();
            live = before;
            lastTag = lastBefore;
        } else {
            step(committed);
        }
        if (i % 10 == 9) check("step " + std::to_string(i));
    }
    reopen();
    check("final reopen");
}

// The fixed seeds once lost live nodes after deletes and moves.
// QAV_VECTOR_MODEL_SEEDS adds that many fresh seeds, QAV_VECTOR_MODEL_SEED
// replays one alone; every run's seed is in its name.
std::vector<unsigned> seeds() {
    if (const char* seed = std::getenv("QAV_VECTOR_MODEL_SEED")) {
        return {static_cast<unsigned>(std::strtoul(seed, nullptr, 10))};
    }
    std::vector<unsigned> out{2u, 4u, 8u, 9u, 13u, 14u};
    std::random_device device;
    for (int i = qav::test::envCount("QAV_VECTOR_MODEL_SEEDS", 0); i > 0; --i) out.push_back(device());
    return out;
}

INSTANTIATE_TEST_SUITE_P(Seeds, VectorDeletionModelTest, testing::ValuesIn(seeds()),
                         [](const testing::TestParamInfo<unsigned>& info) {
                             return "seed_" + std::to_string(info.param);
                         });

} // namespace
} // namespace graph::test
