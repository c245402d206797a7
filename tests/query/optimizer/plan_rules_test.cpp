/*
 * Covers the optimizer's default rule list and the rules that reorder joins, push limits, remove
 * sorts and tell projections which variables are needed. Each test builds a small plan, applies
 * one rule directly and checks the returned root, by its printed text where the whole shape
 * matters and by its type where it is enough to know whether a node moved or vanished. Index
 * selection is not run here; the sort tests set the scan kind by hand instead.
 */
#include <gtest/gtest.h>

#include "query/logical/match_operators.hpp"
#include "query/logical/projection_operators.hpp"
#include "query/optimizer/optimizer.hpp"
#include "query/optimizer/plan_fixture.hpp"
#include "query/optimizer/rules/join_reorder_rule.hpp"
#include "query/optimizer/rules/limit_pushdown_rule.hpp"
#include "query/optimizer/rules/projection_pushdown_rule.hpp"
#include "query/optimizer/rules/sort_elimination_rule.hpp"
#include "query/optimizer/statistics.hpp"

namespace graph::query::optimizer::test {
namespace {

using rules::JoinReorderRule;
using rules::LimitPushdownRule;
using rules::ProjectionPushdownRule;
using rules::SortEliminationRule;

const Statistics kNoStats;

TEST(OptimizerRules, DefaultRulesInTheirOrder) {
    Optimizer optimizer(nullptr);
    std::vector<std::string> names;
    for (const auto& rule : optimizer.rules) names.push_back(rule->getName());
    // The order matters: sort elimination looks at the scan kind that index selection sets, so it
    // has to run later, and the pushdown works on predicates that are already simplified.
    EXPECT_EQ(names, (std::vector<std::string>{"PredicateSimplificationRule", "FilterPushdownRule",
                                               "ProjectionPushdownRule", "EnhancedIndexSelectionRule",
                                               "JoinReorderRule", "SortEliminationRule", "LimitPushdownRule"}));
    EXPECT_EQ(optimizer.getStatistics().totalNodes, 0);
    // Each rule must accept an empty plan and give back null.
    for (const auto& rule : optimizer.rules) EXPECT_EQ(rule->apply(nullptr, kNoStats), nullptr) << rule->getName();
}

TEST(JoinReorder, SmallestInputFirstAndLeftDeep) {
    Statistics stats;
    stats.totalNodes = 1000;
    stats.labelStats["A"] = {"A", 500, {}};
    stats.labelStats["B"] = {"B", 10, {}};
    stats.labelStats["C"] = {"C", 700, {}};
    JoinReorderRule rule;

    // B is estimated at 10 rows and A at 500, so b moves to the front.
    auto swapped = rule.apply(join(scan("a", {"A"}), scan("b", {"B"})), stats);
    EXPECT_EQ(text(swapped), text(join(scan("b", {"B"}), scan("a", {"A"}))));

    // Right-deep becomes left-deep even when every estimate is equal.
    auto leftDeep = rule.apply(join(scan("x"), join(scan("y"), scan("z"))), kNoStats);
    EXPECT_EQ(text(leftDeep), text(join(join(scan("x"), scan("y")), scan("z"))));

    // Two labels: the smaller count; no entry: totalNodes.
    EXPECT_EQ(JoinReorderRule::estimateCardinality(scan("n", {"A", "B"}).get(), stats), 10.0);
    // A label without an entry counts as all 1000 nodes, so the smaller of 1000 and 700 is taken.
    EXPECT_EQ(JoinReorderRule::estimateCardinality(scan("n", {"Missing", "C"}).get(), stats), 700.0);
    EXPECT_EQ(JoinReorderRule::estimateCardinality(scan("n").get(), stats), 1000.0);

    // An empty slot: the join is replaced by its one input.
    auto single = rule.apply(join(scan("a"), nullptr), kNoStats);
    EXPECT_EQ(single->getType(), logical::LogicalOpType::NodeScan);
}

TEST(LimitPushdown, MovesBelowOneNonDistinctProjection) {
    LimitPushdownRule rule;
    // A plain projection yields one row per input row, so ten rows below it are the same ten
    // above, and the rest need not be projected.
    auto pushed = rule.apply(limit(project(scan("n"), {{prop("n", "x"), "x"}}), 10), kNoStats);
    EXPECT_EQ(text(pushed), text(project(limit(scan("n"), 10), {{prop("n", "x"), "x"}})));

    // DISTINCT can merge rows, so ten input rows might give fewer than ten results; the limit has
    // to stay on top.
    auto distinct = rule.apply(limit(project(scan("n"), {{prop("n", "x"), "x"}}, true), 10), kNoStats);
    EXPECT_EQ(distinct->getType(), logical::LogicalOpType::Limit);

    // Below the sort, the limit would pick ten rows before they are ordered, not the first ten of
    // the ordered result.
    auto overSort = rule.apply(limit(sort(scan("n"), {{prop("n", "x"), true}}), 10), kNoStats);
    EXPECT_EQ(overSort->getType(), logical::LogicalOpType::Limit);
}

TEST(SortElimination, DropsASortOnlyWhereOrderCannotMatter) {
    struct Case {
        std::string name;
        int32_t kind;
        bool equalityOnKey;
        bool rangeOnKey;
        bool ascending;
        bool removed;
    };
    // An equality such as age = 30 gives every row the same age, so sorting by age changes
    // nothing. The rule still wants an index kind on the scan and an ascending key, which is why
    // the full scan and the descending case keep their sort despite the equality.
    const std::vector<Case> cases = {
        {"equality on the key, equality index", 2, true, false, true, true},
        {"equality on the key, range index", 3, true, true, true, true},
        // The physical scan ignores the preferred kind: a range gives no order.
        {"range on the key", 3, false, true, true, false},
        {"full scan", 0, true, false, true, false},
        {"descending", 2, true, false, false, false},
    };
    for (const auto& c : cases) {
        auto s = std::make_unique<logical::LogicalNodeScan>("n", std::vector<std::string>{"L"});
        s->preferredScanKind = c.kind;
        if (c.equalityOnKey) s->propertyFilters.emplace_back("age", PropertyValue(int64_t{30}));
        if (c.rangeOnKey) s->rangePredicates.push_back({"age", PropertyValue(int64_t{3}), PropertyValue(), false, true});
        auto root = SortEliminationRule().apply(sort(std::move(s), {{prop("n", "age"), c.ascending}}), kNoStats);
        // With the sort gone the scan becomes the root; otherwise the root is still the sort.
        EXPECT_EQ(root->getType() == logical::LogicalOpType::NodeScan, c.removed) << c.name;
    }

    auto s = std::make_unique<logical::LogicalNodeScan>("n", std::vector<std::string>{"L"});
    s->preferredScanKind = 2;
    s->propertyFilters.emplace_back("age", PropertyValue(int64_t{30}));
    // The equality fixes age but not name, so the second key still decides the order and the sort
    // must stay.
    auto twoKeys = SortEliminationRule().apply(sort(std::move(s), {{prop("n", "age"), true}, {prop("n", "name"), true}}),
                                               kNoStats);
    EXPECT_EQ(twoKeys->getType(), logical::LogicalOpType::Sort);
}

TEST(ProjectionPushdown, ProjectionsLearnWhatIsNeededAboveThem) {
    // Project(a) over Filter(x > 1) over Project(x) over Aggregate-free scan.
    auto inner = project(scan("n"), {{prop("n", "x"), "x"}, {var("n"), "a"}});
    auto root = project(filter(std::move(inner), bin(var("x"), Op::GREATER_THAN, lit(int64_t{1}))), {{var("a"), "a"}});
    // Both pointers are taken before the plan is moved into the rule and are read afterwards. That
    // works only because the rule annotates the projections in place; if it rebuilt them, these
    // would dangle.
    auto* top = static_cast<logical::LogicalProject*>(root.get());
    auto* lower = static_cast<logical::LogicalProject*>(root->getChildren()[0]->getChildren()[0]);
    root = ProjectionPushdownRule().apply(std::move(root), kNoStats);
    EXPECT_TRUE(top->requiredVariables.empty());
    // The top projection reads a and the filter between them reads x, so the lower one must supply
    // both. Nothing sits above the top projection, so its own set stays empty.
    EXPECT_EQ(lower->requiredVariables, (std::unordered_set<std::string>{"a", "x"}));
}

}  // namespace
}  // namespace graph::query::optimizer::test
