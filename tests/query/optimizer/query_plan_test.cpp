/*
 * Checks how finalizeQueryPlan turns a logical operator tree into a QueryPlan: which roots are
 * optimized and cacheable, how often the rule list runs, and what comes back without rules,
 * without an optimizer or without a tree. The trees are built by hand and given away by move, so a
 * text needed for comparison is taken first. Passes are counted by a rule put into the optimizer's
 * own rule list, which writes its count to an int of the test.
 */
#include <gtest/gtest.h>

#include <functional>

#include "query/logical/control_operators.hpp"
#include "query/logical/schema_operators.hpp"
#include "query/logical/update_operators.hpp"
#include "query/optimizer/optimizer.hpp"
#include "query/optimizer/plan_fixture.hpp"
#include "query/query_plan.hpp"

namespace graph::query::optimizer::test {
namespace {

using logical::LogicalOperator;
using logical::LogicalOpType;

// Each case passes true for data changes and false for schema changes, and both must come back as
// given whatever the root is; the two flags are not worked out from the tree.
TEST(QueryPlanFlags, TheRootDecidesOptimizingAndCaching) {
    using execution::operators::TransactionCommand;
    struct Case {
        // A factory instead of a finished tree, because the initializer list copies its elements
        // and a unique_ptr cannot be copied.
        std::function<LogicalOperatorPtr()> make;
        bool optimized;
        bool cacheable;
    };
    const std::vector<Case> cases = {
        {[] { return std::make_unique<logical::LogicalCreateIndex>("i", "L", "k"); }, false, false},
        {[] { return std::make_unique<logical::LogicalDropIndex>("i", "", ""); }, false, false},
        {[] { return std::make_unique<logical::LogicalShowIndexes>(); }, false, false},
        {[] { return std::make_unique<logical::LogicalCreateVectorIndex>("v", "L", "e", 3, "L2"); }, false, false},
        {[] { return std::make_unique<logical::LogicalCreateConstraint>("c", "node", "unique", "L",
                                                                        std::vector<std::string>{"k"}, ""); },
         false, false},
        {[] { return std::make_unique<logical::LogicalDropConstraint>("c", true); }, false, false},
        {[] { return std::make_unique<logical::LogicalShowConstraints>(); }, false, false},
        {[] { return std::make_unique<logical::LogicalTransactionControl>(TransactionCommand::BEGIN); }, false, false},
        {[] { return std::make_unique<logical::LogicalCallProcedure>("db.labels", std::vector<PropertyValue>{}); },
         false, true},
        {[] { return std::make_unique<logical::LogicalExplain>(filter(scan("n"), lit(true))); }, true, false},
        {[] { return std::make_unique<logical::LogicalProfile>(filter(scan("n"), lit(true))); }, true, false},
        {[] { return filter(scan("n"), lit(true)); }, true, true},
        {[] { return std::make_unique<logical::LogicalSingleRow>(); }, true, true},
    };
    Optimizer optimizer(nullptr);
    for (const auto& c : cases) {
        auto root = c.make();
        // The name and the text have to be read here, since root is empty once it has been moved
        // into the call.
        const std::string name = logical::toString(root->getType());
        const std::string before = text(root);
        QueryPlan plan = finalizeQueryPlan(std::move(root), true, false, &optimizer);
        EXPECT_EQ(plan.optimized, c.optimized) << name;
        EXPECT_EQ(plan.cacheable, c.cacheable) << name;
        EXPECT_TRUE(plan.mutatesData) << name;
        EXPECT_FALSE(plan.mutatesSchema) << name;
        // Roots that are not optimized keep the builder's plan; below
        // EXPLAIN and PROFILE the plan is optimized as it would run alone.
        if (!c.optimized) {
            EXPECT_EQ(text(plan.root), before) << name;
        }
        const LogicalOpType type = plan.root->getType();
        if (type == LogicalOpType::Explain || type == LogicalOpType::Profile) {
            // The filter on a literal true is dropped, which leaves the bare scan as the only
            // trace of the optimized child.
            EXPECT_EQ(plan.root->getChildren().at(0)->toString(), "NodeScan(n)") << name;
        }
    }

    // Both mutation flags go in as true and come out as false: a plan without a root cannot change
    // anything. The other two flags stay true.
    QueryPlan empty = finalizeQueryPlan(nullptr, true, true, &optimizer);
    EXPECT_EQ(empty.root, nullptr);
    EXPECT_FALSE(empty.mutatesData);
    EXPECT_FALSE(empty.mutatesSchema);
    EXPECT_TRUE(empty.cacheable);
    EXPECT_TRUE(empty.optimized);
}

// Counts its calls; optionally changes the root's text or a field below.
class CountingRule : public OptimizerRule {
public:
    // BelowRoot raises the count of the inner limit only. The root's own text does not show it, so
    // that change does not ask for another pass.
    enum class Touch { Nothing, Root, BelowRoot };
    CountingRule(Touch touch, int& calls) : touch_(touch), calls_(calls) {}
    std::string getName() const override { return "CountingRule"; }
    std::unique_ptr<LogicalOperator> apply(std::unique_ptr<LogicalOperator> root, const Statistics&) override {
        ++calls_;
        if (touch_ == Touch::Nothing) return root;
        // Only the plans of the touching cases are limits over limits.
        auto* top = static_cast<logical::LogicalLimit*>(root.get());
        // The count grows in each pass, so the root text never settles and only the pass limit
        // ends the run.
        if (touch_ == Touch::Root) ++top->count;
        if (touch_ == Touch::BelowRoot) ++static_cast<logical::LogicalLimit*>(top->getChildren()[0])->count;
        return root;
    }

private:
    Touch touch_;
    // Refers to a local of the test, so the count can still be read after the rule has been moved
    // into the optimizer. The int has to live as long as apply may be called.
    int& calls_;
};

TEST(QueryPlanPasses, RunUntilTheRootTextStaysAtMostTen) {
    struct Case {
        CountingRule::Touch touch;
        int passes;
    };
    for (const auto& c : std::vector<Case>{{CountingRule::Touch::Root, MAX_OPTIMIZER_PASSES},
                                           {CountingRule::Touch::BelowRoot, 1},
                                           {CountingRule::Touch::Nothing, 1}}) {
        Optimizer optimizer(nullptr);
        // Without the built-in rules nothing but the counting rule can alter the plan.
        optimizer.rules.clear();
        int calls = 0;
        optimizer.rules.push_back(std::make_unique<CountingRule>(c.touch, calls));
        QueryPlan plan = finalizeQueryPlan(limit(limit(scan("n"), 1), 1), false, false, &optimizer);
        // The pass that finds nothing to change is counted as well, so an untouched plan gives 1
        // and not 0.
        EXPECT_EQ(calls, c.passes);
        EXPECT_TRUE(plan.optimized);
    }
}

TEST(QueryPlanPasses, StackedFiltersAtTheRoot) {
    // A filter that can move: merged, split and pushed in the first pass;
    // the second pass changes nothing.
    const Expr x = bin(var("n"), Op::EQUAL, var("m"));
    // The condition x reads both join inputs and has to stay above the join, while y reads m alone
    // and can sink to that side.
    const Expr y = bin(var("m"), Op::EQUAL, lit(int64_t{2}));
    {
        Optimizer optimizer(nullptr);
        int passes = 0;
        optimizer.rules.push_back(std::make_unique<CountingRule>(CountingRule::Touch::Nothing, passes));
        QueryPlan plan = finalizeQueryPlan(filter(filter(join(scan("n"), scan("m")), y), x), false, false, &optimizer);
        EXPECT_EQ(text(plan.root), text(filter(join(scan("n"), filter(scan("m"), y)), x)));
        EXPECT_EQ(passes, 2);
    }
    // Two filters neither rule can remove: simplification merges them and
    // pushdown splits them again, so the root text changes in every pass.
    const Expr p = bin(prop("n", "a"), Op::EQUAL, param("p"));
    const Expr q = bin(prop("n", "b"), Op::EQUAL, param("q"));
    Optimizer optimizer(nullptr);
    int passes = 0;
    optimizer.rules.push_back(std::make_unique<CountingRule>(CountingRule::Touch::Nothing, passes));
    QueryPlan plan = finalizeQueryPlan(filter(filter(scan("n"), q), p), false, false, &optimizer);
    // All passes are used up, and the tree that comes out still reads like the one that went in.
    EXPECT_EQ(passes, MAX_OPTIMIZER_PASSES);
    EXPECT_EQ(text(plan.root), text(filter(filter(scan("n"), q), p)));
}

TEST(QueryPlanPasses, NoRulesOrNoOptimizerLeaveThePlan) {
    Optimizer empty(nullptr);
    empty.rules.clear();
    auto p1 = finalizeQueryPlan(filter(scan("n"), lit(true)), false, false, &empty);
    // The default rules would remove a filter on a literal true, so its presence shows that no
    // rule ran.
    EXPECT_EQ(p1.root->getType(), LogicalOpType::Filter);
    auto p2 = finalizeQueryPlan(filter(scan("n"), lit(true)), false, false, nullptr);
    EXPECT_EQ(p2.root->getType(), LogicalOpType::Filter);
    // The flag follows from the kind of root, not from work done: it is true even though there was
    // no optimizer to run.
    EXPECT_TRUE(p2.optimized);
    EXPECT_TRUE(p2.cacheable);
}

}  // namespace
}  // namespace graph::query::optimizer::test
