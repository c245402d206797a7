/*
 * Checks the operator trees QueryPlanner builds, mainly which access path scanOp picks and which
 * filters it puts on top. Trees are compared as text through shape, and one test also runs the
 * scans to see which nodes they keep. The planner belongs to the engine, which comes from the
 * database, so a test that swaps the database has to replace the engine with it.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "index/index_manager.hpp"
#include "query/algorithm/graph_projection_manager.hpp"
#include "query/engine_fixture.hpp"
#include "query/execution/physical_operator.hpp"
#include "query/optimizer/optimizer.hpp"
#include "query/query_planner.hpp"

namespace graph::test {
namespace {

// Writes the operator first and then each child in brackets, recursively: a filter over a label
// scan becomes "Filter(...)[LabelScan(A)]".
std::string shape(const query::execution::PhysicalOperator* op) {
    std::string text = op->toString();
    for (auto* child : op->getChildren()) text += "[" + shape(child) + "]";
    return text;
}

class QueryPlannerTest : public EngineTest {
protected:
    // Looked up on each call, because a test may have replaced the engine since the last one.
    const query::QueryPlanner& planner() const { return *engine->getPlanner(); }
    void labelIndex() const { ASSERT_TRUE(engine->getIndexManager()->createIndex("labels", "node", "A", "")); }
    void propertyIndex(const std::string& key) const {
        ASSERT_TRUE(engine->getIndexManager()->createIndex("by_" + key, "node", "A", key));
    }
};

TEST_F(QueryPlannerTest, OwnsItsOptimizerAndProjections) {
    EXPECT_NE(planner().getOptimizer(), nullptr);
    EXPECT_NE(planner().getProjectionManager(), nullptr);
    EXPECT_EQ(planner().getDataManager(), engine->getDataManager());
}

TEST_F(QueryPlannerTest, ScanChoosesItsAccessPathAndFilters) {
    struct Case {
        std::string name;
        bool withLabelIndex;
        bool withNameIndex;
        std::vector<std::string> labels;
        std::string key;
        std::string shape;
    };
    // A property index is preferred to the label index and leaves no residual test on the key. Two
    // labels add a MultiLabel filter even above an index scan, and without a property index the
    // comparison with Ann becomes a residual filter on top.
    const std::vector<Case> cases = {
        {"bare", false, false, {}, "", "FullScan"},
        {"label without label index", false, false, {"A"}, "", "FullScan"},
        {"label with label index", true, false, {"A"}, "", "LabelScan(A)"},
        {"indexed key, no residual", true, true, {"A", "B"}, "name", "Filter(MultiLabel(n))[IndexScan(A:B, name=Ann)]"},
        {"unindexed key", true, false, {"A"}, "name", "Filter(n.name == Ann (Residual))[LabelScan(A)]"},
        {"two labels", false, false, {"A", "B"}, "name",
         "Filter(n.name == Ann (Residual))[Filter(MultiLabel(n))[FullScan]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir caseDir;
        // Every case starts with a fresh database, so indexes made for an earlier case cannot sway
        // the choice.
        engine.reset();
        db = std::make_unique<Database>(caseDir.file("case.db"), storage::OpenMode::OPEN_OR_CREATE, 64);
        db->open();
        engine = db->getQueryEngine();
        if (c.withLabelIndex) labelIndex();
        if (c.withNameIndex) propertyIndex("name");
        auto scan = planner().scanOp("n", c.labels, c.key, "Ann");
        EXPECT_EQ(shape(scan.get()), c.shape);
        // The single-label form with an empty label is the list form without labels.
        if (c.labels.empty()) {
            EXPECT_EQ(shape(planner().scanOp("n", "", c.key, "Ann").get()), c.shape);
        }
        // The database lives in caseDir, which ends with this round, so engine and database are
        // released first.
        engine.reset();
        db.reset();
    }
}

TEST_F(QueryPlannerTest, ScanFiltersKeepMatchingNodesOnly) {
    run("CREATE (:A:B {k: 30.0}), (:A:B {k: 30}), (:A {k: 30}), (:A:B {k: '30'})");
    struct Case {
        std::vector<std::string> labels;
        size_t rows;
    };
    // The numbers 30 and 30.0 both match the integer 30, the string '30' does not, and a node
    // needs all the labels listed. So A with B keeps two nodes, A alone adds the node without B,
    // and Never keeps none.
    const std::vector<Case> cases = {{{"A", "B"}, 2}, {{"A"}, 3}, {{"A", "Never"}, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.labels.back() + " " + std::to_string(c.labels.size()));
        Transaction txn = db->beginReadOnlyTransaction();
        EXPECT_EQ(engine->execute(planner().scanOp("n", c.labels, "k", int64_t{30})).rows.size(), c.rows);
        txn.commit();
    }
}

TEST_F(QueryPlannerTest, FactoriesPassTheirArgumentsOn) {
    EXPECT_EQ(planner().createIndexOp("i", "L", "")->toString(), "CreateIndex(label=L, props=)");
    EXPECT_EQ(planner().dropIndexOp("i")->toString(), "DropIndex(name=i)");
    EXPECT_EQ(planner().dropIndexOp("L", "k")->toString(), "DropIndex(label=L, key=k)");
    EXPECT_THROW(planner().optionalMatchOp(nullptr, planner().singleRowOp(), {}), std::invalid_argument);
    EXPECT_THROW(planner().optionalMatchOp(planner().singleRowOp(), nullptr, {}), std::invalid_argument);
    // The upper-case name is rejected as well, and the message repeats each name exactly as
    // passed.
    for (const std::string name : {"no.such.procedure", "DBMS.LISTCONFIG"}) {
        try {
            planner().callProcedureOp(name, {});
            ADD_FAILURE() << name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Unknown procedure: " + name);
        }
    }
}

}  // namespace
}  // namespace graph::test
