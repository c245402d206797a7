/*
 * Runs query text and hand-built logical trees through the converter and checks the rows, column
 * names, rendered text or error that come out. Query text takes the fixture's path from plan to
 * rows; trees are built by hand where a test needs an exact function name, an empty alias or a
 * filter with no predicate. Tests for refused input stop at conversion and execute nothing, so the
 * error has to come from there.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "query/converter_fixture.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/logical/control_operators.hpp"
#include "query/logical/match_operators.hpp"
#include "query/logical/projection_operators.hpp"
#include "query/logical/update_operators.hpp"

namespace graph::query::test {
namespace {

using expressions::LiteralExpression;
using expressions::VariableReferenceExpression;
using logical::LogicalOperatorPtr;

class ConverterProjection : public ConverterTest {
protected:
    static LogicalOperatorPtr unwind(std::vector<PropertyValue> values) {
        return std::make_unique<logical::LogicalUnwind>(std::make_unique<logical::LogicalSingleRow>(), "x",
                                                        std::move(values));
    }
    static std::shared_ptr<expressions::Expression> x() { return std::make_shared<VariableReferenceExpression>("x"); }
    static LogicalOperatorPtr aggregate(std::string function, std::shared_ptr<expressions::Expression> extra = {}) {
        logical::LogicalAggItem item{std::move(function), x(), "v", false, std::move(extra)};
        return std::make_unique<logical::LogicalAggregate>(unwind({1, 2, 3, 4}), std::vector<logical::ExpressionPtr>{},
                                                           std::vector<logical::LogicalAggItem>{item});
    }
};

TEST_F(ConverterProjection, AggregatesRunUnderTheirKind) {
    struct Case {
        std::string query;
        PropertyValue value;
    };
    // x % 2 is 1 or 0 over these values, hence two distinct ones. percentileCont interpolates at
    // position p * (n - 1): 0.9 * 3 = 2.7 falls between 3 and 4 and gives 3.7, while $p = 0.25
    // gives position 0.75 and so 1.75. percentileDisc returns one of the values themselves: 2 for
    // 0.5 and 1 for 0.25.
    const std::vector<Case> cases = {
        {"count(x)", 4},
        {"count(DISTINCT x % 2)", 2},
        {"sum(x)", 10},
        {"avg(x)", 2.5},
        {"min(x)", 1},
        {"max(x)", 4},
        {"collect(x)", PropertyValue::List{1, 2, 3, 4}},
        {"percentileDisc(x, 0.5)", 2},
        {"percentileCont(x, 0.9)", 3.7},
        {"percentileCont(x, 1)", 4.0},
        {"percentileCont(x, $p)", 1.75},
        {"percentileDisc(x, $p)", 1},
    };
    for (const Case& c : cases) {
        const QueryResult result =
            run("UNWIND [1, 2, 3, 4] AS x RETURN " + c.query + " AS v", {{"p", PropertyValue(0.25)}});
        ASSERT_EQ(result.rows.size(), 1u) << c.query;
        const PropertyValue v = column(result, "v")[0];
        // The type of the expected value picks the comparison. Computed fractions such as 3.7 need
        // a tolerance; counts, sums and lists must match exactly.
        if (c.value.holds<double>()) {
            // The percentile taken is what counts here, not the number's type.
            ASSERT_TRUE(v.holds<double>() || v.holds<int64_t>()) << c.query << " gave " << v.toString();
            const double got = v.holds<double>() ? v.get<double>() : static_cast<double>(v.get<int64_t>());
            EXPECT_NEAR(got, c.value.get<double>(), 1e-9) << c.query;
        } else {
            EXPECT_EQ(v, c.value) << c.query << " gave " << v.toString();
        }
    }
    // The mean is 5 and the squared deviations add up to 32. stdevp divides by 8 and gives sqrt(4)
    // = 2; stdev divides by 7 and gives sqrt(32 / 7), about 2.138.
    const QueryResult deviations = run("UNWIND [2, 4, 4, 4, 5, 5, 7, 9] AS x RETURN stdev(x) AS s, stdevp(x) AS p");
    EXPECT_NEAR(column(deviations, "p")[0].get<double>(), 2.0, 1e-9);
    EXPECT_NEAR(column(deviations, "s")[0].get<double>(), 2.138089935299395, 1e-9);
}

TEST_F(ConverterProjection, PercentilesAreNumbersWithinZeroAndOne) {
    struct Case {
        std::string argument;
        Parameters parameters;
    };
    // A string is refused even if it reads as a number in range, as "0.5" does. The integer 2 lies
    // outside the range, and null is refused as well.
    const std::vector<Case> cases = {
        {"'half'", {}},
        {"1.5", {}},
        {"-0.1", {}},
        {"$p", {{"p", PropertyValue("0.5")}}},
        {"$p", {{"p", PropertyValue(2)}}},
        {"null", {}},
    };
    for (const Case& c : cases) {
        // Planning stays outside the try block: these queries must plan without error, and the
        // refusal must come from the conversion.
        const QueryPlan p = plan("UNWIND [1, 2] AS x RETURN percentileCont(x, " + c.argument + ") AS v");
        try {
            physical(p.root.get(), c.parameters);
            ADD_FAILURE() << c.argument << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("PhysicalPlanConverter: the percentile must be a number between 0.0 "
                                                 "and 1.0, got "),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST_F(ConverterProjection, AggregateNamesMatchExactly) {
    // COUNT and Sum differ from accepted names in case alone. percentileDisc is refused here too,
    // although query text spelled that way is answered above.
    for (const std::string name : {"COUNT", "percentileDisc", "Sum", "median"}) {
        const LogicalOperatorPtr root = aggregate(name);
        try {
            physical(root.get());
            ADD_FAILURE() << name << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "PhysicalPlanConverter: unknown aggregate function: " + name);
        }
    }
}

TEST_F(ConverterProjection, GroupsWithoutAliasAreNamedByTheirExpression) {
    auto modulo = std::make_shared<expressions::BinaryOpExpression>(std::make_unique<VariableReferenceExpression>("x"),
                                                                    expressions::BinaryOperatorType::MODULO,
                                                                    std::make_unique<LiteralExpression>(int64_t{2}));
    auto literal = std::make_shared<LiteralExpression>(std::string("k"));
    logical::LogicalAggItem count{"count", x(), "c", false, nullptr};
    // Three keys get two aliases: x is named item, while the empty alias of the modulo key and the
    // absent one of the literal both fall back to the expression's text. Keys come before
    // aggregates in the column order, and the three distinct x values make three groups of one
    // row.
    const logical::LogicalAggregate root(unwind({1, 2, 3}), {x(), modulo, literal}, {count}, {"item", ""});

    const QueryResult result = execute(physical(&root));
    EXPECT_EQ(result.columns, (std::vector<std::string>{"item", modulo->toString(), literal->toString(), "c"}));
    EXPECT_EQ(column(result, "c"), (std::vector<PropertyValue>{1, 1, 1}));
}

TEST_F(ConverterProjection, RowShapingFollowsTheClauses) {
    struct Case {
        std::string query;
        std::vector<std::string> columns;
        std::vector<std::vector<PropertyValue>> rows;
    };
    const std::string pairs = "UNWIND [[1, 'b'], [1, 'b'], [2, 'a'], [1, 'a']] AS p WITH p[0] AS a, p[1] AS b ";
    // DISTINCT leaves (1, b), (2, a) and (1, a) before sorting. In the second case the order by b,
    // then a descending, is (2, a), (1, a), (1, b), (1, b); skipping one and taking two leaves (1,
    // a) and (1, b).
    const std::vector<Case> cases = {
        {pairs + "RETURN DISTINCT a, b ORDER BY a DESC, b", {"a", "b"}, {{2, "a"}, {1, "a"}, {1, "b"}}},
        {pairs + "RETURN a, b ORDER BY b, a DESC SKIP 1 LIMIT 2", {"a", "b"}, {{1, "a"}, {1, "b"}}},
        {pairs + "RETURN a, count(*) AS n ORDER BY a", {"a", "n"}, {{1, 3}, {2, 1}}},
        {pairs + "WITH a, b WHERE b = $wanted RETURN a ORDER BY a", {"a"}, {{1}, {2}}},
        {"UNWIND [3, 1, 2] AS x RETURN x * 10 AS y ORDER BY y", {"y"}, {{10}, {20}, {30}}},
    };
    for (const Case& c : cases) {
        const QueryResult result = run(c.query, {{"wanted", PropertyValue("a")}});
        EXPECT_EQ(result.columns, c.columns) << c.query;
        std::vector<std::vector<PropertyValue>> rows;
        for (size_t i = 0; i < result.rows.size(); ++i) {
            std::vector<PropertyValue> row;
            for (const auto& name : c.columns) row.push_back(column(result, name)[i]);
            rows.push_back(row);
        }
        EXPECT_EQ(rows, c.rows) << c.query;
    }
}

TEST_F(ConverterProjection, FilterDescribesItselfByTheLogicalText) {
    addNode({"P"}, {{"age", PropertyValue(35)}});
    addNode({"P"}, {{"age", PropertyValue(20)}});
    // No parameters are given here, so the filter must convert and describe itself with $min
    // unresolved. The value 30 arrives with the run below, which keeps 35 and drops 20.
    const std::string text = rendered("MATCH (n:P) WHERE n.age > $min RETURN n.age AS age");
    EXPECT_EQ(text,
              "\nExecution Plan:\n└── Project(n.age AS age)\n    └── Filter(Filter((n.age > $min)))\n"
              "        └── FullScan\n");
    EXPECT_EQ(column(run("MATCH (n:P) WHERE n.age > $min RETURN n.age AS age", {{"min", PropertyValue(30)}}), "age"),
              std::vector<PropertyValue>{35});

    const logical::LogicalFilter withoutPredicate(std::make_unique<logical::LogicalSingleRow>(), nullptr);
    EXPECT_EQ(physical(&withoutPredicate)->toString(), "Filter(Filter(null))");
}

}  // namespace
}  // namespace graph::query::test
