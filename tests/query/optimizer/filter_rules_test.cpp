/*
 * Runs two rewrite rules on small hand-built plans: one shrinks boolean predicates and merges
 * stacked filters, the other moves filters towards the scans and turns literal comparisons into
 * scan filters and ranges. Most expected plans are built with the same helpers as the inputs and
 * compared as printed text, so both the shape of the tree and the order of predicates count. The
 * literal cases send one filter through both rules, then walk down whatever filters are left to
 * read the scan at the bottom. A rule takes ownership of the plan it is given, so the tests go on
 * with the root it returns.
 */
#include <gtest/gtest.h>

#include "query/logical/match_operators.hpp"
#include "query/optimizer/rules/filter_pushdown_rule.hpp"
#include "query/optimizer/rules/predicate_simplification_rule.hpp"
#include "query/optimizer/statistics.hpp"
#include "query/optimizer/plan_fixture.hpp"

namespace graph::query::optimizer::test {
namespace {

using rules::FilterPushdownRule;
using rules::PredicateSimplificationRule;

const Statistics kNoStats;

// Simplification then pushdown, as one pass runs them.
LogicalOperatorPtr simplifyAndPush(LogicalOperatorPtr root) {
    // The simplified root is moved straight into the pushdown, so the second rule works on what
    // the first left behind, including filters it merged into one AND.
    PredicateSimplificationRule simplify;
    FilterPushdownRule push;
    return push.apply(simplify.apply(std::move(root), kNoStats), kNoStats);
}

// The last three cases mark the limit of the folding. In (a AND true) AND b the outer node has no
// constant operand, so the foldable AND inside it stays; NOT over an AND is not rewritten either,
// and XOR with true is left alone.
TEST(PredicateSimplification, FoldsConstantsAtTheTopNodeOnly) {
    const Expr a = prop("n", "a");
    const Expr b = prop("n", "b");
    struct Case {
        Expr in;
        std::string out;  // empty: the very same expression comes back
    };
    const std::vector<Case> cases = {
        {notOf(notOf(a)), a->toString()},
        {bin(a, Op::AND, lit(true)), a->toString()},
        {bin(lit(true), Op::AND, b), b->toString()},
        {bin(a, Op::AND, lit(false)), lit(false)->toString()},
        {bin(a, Op::OR, lit(false)), a->toString()},
        {bin(lit(true), Op::OR, b), lit(true)->toString()},
        {notOf(bin(notOf(a), Op::AND, b)), ""},
        {bin(bin(a, Op::AND, lit(true)), Op::AND, b), ""},
        {bin(a, Op::XOR, lit(true)), ""},
    };
    for (const auto& c : cases) {
        const Expr out = PredicateSimplificationRule::simplifyExpr(c.in);
        if (c.out.empty()) {
            // Expr is a shared pointer, so this compares addresses: an unchanged expression must
            // come back as the same object, and an equal clone would fail.
            EXPECT_EQ(out, c.in) << c.in->toString();
        } else {
            EXPECT_EQ(out->toString(), c.out) << c.in->toString();
        }
    }
}

TEST(PredicateSimplification, DropsTrueFiltersAndMergesStackedOnes) {
    PredicateSimplificationRule rule;
    // x OR true folds to true, and a filter that lets every row through is removed, which leaves
    // the bare scan as the root.
    auto dropped = rule.apply(filter(scan("n"), bin(prop("n", "x"), Op::OR, lit(true))), kNoStats);
    EXPECT_EQ(dropped->getType(), logical::LogicalOpType::NodeScan);

    // A constant false filter has to stay, because dropping it would let every row through instead
    // of none.
    auto kept = rule.apply(filter(scan("n"), lit(false)), kNoStats);
    EXPECT_EQ(kept->toString(), "Filter(" + lit(false)->toString() + ")");

    const Expr x = bin(prop("n", "x"), Op::GREATER_THAN, param("p"));
    const Expr y = bin(prop("n", "y"), Op::LESS_THAN, param("q"));
    // The upper predicate is built anew rather than reusing x, so the rule must see that the two
    // are equal by content. One filter is left instead of x AND x.
    auto same = rule.apply(filter(filter(scan("n"), x), bin(prop("n", "x"), Op::GREATER_THAN, param("p"))),
                           kNoStats);
    EXPECT_EQ(text(same), text(filter(scan("n"), x)));

    // The predicate of the upper filter becomes the left operand and that of the lower one the
    // right, which is what lets the later split restore the original stacking.
    auto merged = rule.apply(filter(filter(scan("n"), y), x), kNoStats);
    EXPECT_EQ(text(merged), text(filter(scan("n"), bin(x, Op::AND, y))));
    // The pushdown splits the merge again: upper predicate on top.
    EXPECT_EQ(text(FilterPushdownRule().apply(std::move(merged), kNoStats)), text(filter(filter(scan("n"), y), x)));
}

// Copies of what the scan holds, since the plan itself is gone once fold returns.
struct ScanFold {
    std::vector<std::pair<std::string, PropertyValue>> propertyFilters;
    std::vector<logical::RangePredicate> ranges;
};

// Folds WHERE <predicate> over a scan of n; returns what the scan holds
// and the texts of the filters left above it.
std::pair<ScanFold, std::vector<std::string>> fold(const Expr& predicate) {
    auto root = simplifyAndPush(filter(scan("n", {"L"}), predicate));
    std::vector<std::string> filters;
    logical::LogicalOperator* op = root.get();
    // Filters are collected from the top down. The loop stops at the first node that is no filter,
    // and the unchecked cast after it relies on that node being the scan, which holds because fold
    // puts nothing else into the plan.
    while (op->getType() == logical::LogicalOpType::Filter) {
        filters.push_back(op->toString());
        op = op->getChildren()[0];
    }
    const auto* s = static_cast<const logical::LogicalNodeScan*>(op);
    // The two vectors are copied here, while root still owns the scan that s points to.
    return {{s->propertyFilters, s->rangePredicates}, filters};
}

// Prints each range as key, bounds and a trailing space. A null bound means no limit on that side
// and carries an inclusive flag, so age > 30 gives "age(30,null] " and age <= 9 gives "age[null,9]
// ".
std::string describe(const std::vector<logical::RangePredicate>& ranges) {
    std::string out;
    for (const auto& r : ranges) {
        out += r.key + (r.lowerInclusive ? "[" : "(") + r.lower.toString() + "," + r.upper.toString() +
               (r.upperInclusive ? "]" : ")") + " ";
    }
    return out;
}

TEST(FilterPushdown, FoldsLiteralComparisonsIntoTheScan) {
    const Expr age = prop("n", "age");
    const Expr x = prop("n", "x");
    struct Case {
        std::string name;
        Expr predicate;
        // Number of property filters expected in the scan; together with filtersLeft it shows
        // whether a conjunct was folded or stayed above.
        size_t equalities;
        std::string ranges;
        size_t filtersLeft;
    };
    // A literal on the left is mirrored first, so 30 < age gives the same range as age > 30.
    // Bounds on the same side of one key shrink to the tighter one: 30 and 40 leave 40, because
    // age > 40 already implies age > 30. When a second conjunct cannot join what the scan holds
    // for the key, the right-hand one is in the scan and the other stays as a filter, so both
    // conditions still apply.
    const std::vector<Case> cases = {
        {"split and fold both", bin(bin(age, Op::GREATER_THAN, lit(int64_t{30})), Op::AND,
                                    bin(prop("n", "name"), Op::EQUAL, lit("A"))),
         1, "age(30,null] ", 0},
        {"literal on the left", bin(lit(int64_t{30}), Op::LESS_THAN, age), 0, "age(30,null] ", 0},
        {"upper inclusive", bin(age, Op::LESS_EQUAL, lit(int64_t{9})), 0, "age[null,9] ", 0},
        {"tighter lower bound", bin(bin(age, Op::GREATER_THAN, lit(int64_t{30})), Op::AND,
                                    bin(age, Op::GREATER_THAN, lit(int64_t{40}))),
         0, "age(40,null] ", 0},
        {"equal bound, exclusive wins", bin(bin(age, Op::GREATER_THAN, lit(int64_t{40})), Op::AND,
                                            bin(age, Op::GREATER_EQUAL, lit(int64_t{40}))),
         0, "age(40,null] ", 0},
        // Integer and double bounds compare by value.
        {"double then integer", bin(bin(x, Op::GREATER_THAN, lit(3.5)), Op::AND, bin(x, Op::GREATER_THAN, lit(int64_t{5}))),
         0, "x(5,null] ", 0},
        {"integer then double", bin(bin(x, Op::LESS_THAN, lit(int64_t{5})), Op::AND, bin(x, Op::LESS_THAN, lit(3.5))),
         0, "x[null,3.5) ", 0},
        // A string bound does not compare with a number: it stays a filter.
        {"bounds of two kinds", bin(bin(x, Op::GREATER_THAN, lit("a")), Op::AND, bin(x, Op::GREATER_THAN, lit(int64_t{5}))),
         0, "x(5,null] ", 1},
        {"key taken", bin(bin(prop("n", "name"), Op::EQUAL, lit("A")), Op::AND, bin(prop("n", "name"), Op::EQUAL, lit("B"))),
         1, "", 1},
        // An equality with null is never true; a scan filter on null would be.
        {"equal null", bin(x, Op::EQUAL, nullLit()), 0, "", 1},
        {"greater than null", bin(x, Op::GREATER_THAN, nullLit()), 0, "", 1},
        {"greater than true", bin(x, Op::GREATER_THAN, lit(true)), 0, "", 1},
        {"parameter", bin(x, Op::EQUAL, param("p")), 0, "", 1},
        {"two properties", bin(x, Op::EQUAL, prop("n", "y")), 0, "", 1},
        {"other variable", bin(prop("m", "x"), Op::EQUAL, lit(int64_t{1})), 0, "", 1},
        // The scan would find 1.0 for 1; the query's = does not.
        {"integer equality", bin(x, Op::EQUAL, lit(int64_t{1})), 0, "", 1},
        {"double equality", bin(lit(1.0), Op::EQUAL, x), 0, "", 1},
    };
    for (const auto& c : cases) {
        const auto [scanFold, filters] = fold(c.predicate);
        EXPECT_EQ(scanFold.propertyFilters.size(), c.equalities) << c.name;
        EXPECT_EQ(describe(scanFold.ranges), c.ranges) << c.name;
        EXPECT_EQ(filters.size(), c.filtersLeft) << c.name;
    }
}

// The table above only counts; this pins down which of two equalities on one key goes where. The
// right-hand "B" ends up in the scan and the left-hand "A" stays as the filter above it.
TEST(FilterPushdown, KeyTakenKeepsTheFirstConjunctAsFilter) {
    const Expr first = bin(prop("n", "name"), Op::EQUAL, lit("A"));
    const auto [scanFold, filters] = fold(bin(first, Op::AND, bin(prop("n", "name"), Op::EQUAL, lit("B"))));
    ASSERT_EQ(scanFold.propertyFilters.size(), 1u);
    EXPECT_EQ(scanFold.propertyFilters[0].second, PropertyValue("B"));
    EXPECT_EQ(filters, std::vector<std::string>{"Filter(" + first->toString() + ")"});
}

TEST(FilterPushdown, MovesBelowProjectionsOnlyWhenNamesMeanTheSame) {
    FilterPushdownRule rule;
    const Expr test = bin(var("n"), Op::EQUAL, lit("A"));

    // WITH n WHERE n = 'A': n is n below the projection too.
    auto passes = rule.apply(filter(project(scan("n"), {{var("n"), "n"}}), test), kNoStats);
    EXPECT_EQ(text(passes), text(project(filter(scan("n"), test), {{var("n"), "n"}})));

    // WITH n.name AS n WHERE n = 'A' would test the node below.
    auto renamed = rule.apply(filter(project(scan("n"), {{prop("n", "name"), "n"}}), test), kNoStats);
    // Checking the root type is enough: had the filter moved down, the projection would be the
    // root.
    EXPECT_EQ(renamed->getType(), logical::LogicalOpType::Filter);

    // WITH n.x AS y WHERE y > 5: y exists only above the projection.
    const Expr y = bin(var("y"), Op::GREATER_THAN, lit(int64_t{5}));
    auto alias = rule.apply(filter(project(scan("n"), {{prop("n", "x"), "y"}}), y), kNoStats);
    EXPECT_EQ(alias->getType(), logical::LogicalOpType::Filter);
}

// A filter may enter a join input only if that input binds every variable the filter reads.
TEST(FilterPushdown, SendsAFilterIntoTheJoinSideThatBindsIt) {
    FilterPushdownRule rule;
    const Expr onB = bin(var("b"), Op::EQUAL, lit(int64_t{1}));
    auto right = rule.apply(filter(join(scan("a"), scan("b")), onB), kNoStats);
    EXPECT_EQ(text(right), text(join(scan("a"), filter(scan("b"), onB))));

    // Needs a from one input and b from the other, so neither side can evaluate it alone and it
    // has to wait for the joined row.
    const Expr both = bin(var("a"), Op::EQUAL, var("b"));
    auto stays = rule.apply(filter(join(scan("a"), scan("b")), both), kNoStats);
    EXPECT_EQ(stays->getType(), logical::LogicalOpType::Filter);

    // No variables: the left side is tried first.
    const Expr constant = bin(lit(int64_t{1}), Op::EQUAL, lit(int64_t{1}));
    auto left = rule.apply(filter(join(scan("a"), scan("b")), constant), kNoStats);
    EXPECT_EQ(text(left), text(join(filter(scan("a"), constant), scan("b"))));
}

TEST(FilterPushdown, MovesBelowHopsAndPastStuckFilters) {
    FilterPushdownRule rule;
    // The hop starts at a and binds the relationship r and the target b, so only a exists below
    // it.
    auto hop = [](LogicalOperatorPtr child) {
        return std::make_unique<logical::LogicalTraversal>(std::move(child), "a", "r", "b", "R", "out");
    };
    // Compared with a parameter on purpose: a literal string could be folded into the scan, while
    // this stays visible as a filter once it has moved.
    const Expr onA = bin(prop("a", "x"), Op::EQUAL, param("p"));
    const Expr onB = bin(prop("b", "y"), Op::EQUAL, lit("B"));
    // Reads r as well as a. Although a is known below the hop, r is not, so one unbound variable
    // is enough to keep the whole predicate above.
    const Expr onR = bin(prop("r", "w"), Op::EQUAL, var("a"));

    // A condition on the hop's start reaches the scan; one on its target or
    // relationship stays right above the hop.
    EXPECT_EQ(text(rule.apply(filter(hop(scan("a")), onA), kNoStats)), text(hop(filter(scan("a"), onA))));
    EXPECT_EQ(text(rule.apply(filter(hop(scan("a")), onB), kNoStats)), text(filter(hop(scan("a")), onB)));
    EXPECT_EQ(text(rule.apply(filter(hop(scan("a")), onR), kNoStats)), text(filter(hop(scan("a")), onR)));

    // Conjuncts in any order: the stuck one above the hop does not hold the
    // other back, and two stuck filters keep their order.
    EXPECT_EQ(text(rule.apply(filter(hop(scan("a")), bin(onB, Op::AND, onA)), kNoStats)),
              text(filter(hop(filter(scan("a"), onA)), onB)));
    // Neither conjunct can move below the hop. The left one, onB, ends up on top, the same
    // stacking that the split of a merged filter gives.
    EXPECT_EQ(text(rule.apply(filter(hop(scan("a")), bin(onB, Op::AND, onR)), kNoStats)),
              text(filter(filter(hop(scan("a")), onR), onB)));
}

}  // namespace
}  // namespace graph::query::optimizer::test
