/*
 * Checks which access path the converter chooses for a node scan, which conditions it leaves as
 * residual filters above that scan, and which rows come back. A table of queries runs over one
 * small graph under different sets of indexes, comparing both the rendered plan and the names
 * returned. Further tests convert stored plans again after an index is created or dropped, and
 * build scans with composite keys by hand. The last two call the predicate functions directly,
 * where equality tells integers from doubles while ranges compare numbers by value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "query/converter_fixture.hpp"
#include "query/execution/record.hpp"
#include "query/logical/match_operators.hpp"
#include "query/logical/projection_operators.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/physical_plan_predicates.hpp"

namespace graph::query::test {
namespace {

// The access path and its residual filters, and the rows they give, over
// a graph mixing integer and double values of one key.
struct ScanCase {
    // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
    // just letters, digits or underscores.
    std::string name;
    std::vector<std::string> indexes;  // "label", "age", "name", "score", "a,b"
    std::string query;                 // returns "name"
    std::vector<std::string> plan;     // the rendered operators below the projection
    std::vector<std::string> rows;     // names, sorted
};

void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.name; }

class ConverterScanChoice : public ConverterTest, public testing::WithParamInterface<ScanCase> {
protected:
    void SetUp() override {
        // The values sit on the edges the queries test. Ann's 30 and Bob's 30.0 are equal by value
        // but differ in kind, Cy's score 3 just fails score < 3, Di has no score, and Ed, aged 31,
        // has no Person label. Names aside, G and H differ only in the kind of b.
        addNode({"Person"}, {{"name", PropertyValue("Ann")},
                             {"age", PropertyValue(30)},
                             {"score", PropertyValue(1.5)},
                             {"tags", PropertyValue(PropertyValue::List{PropertyValue(1), PropertyValue(2.0)})}});
        addNode({"Person"},
                {{"name", PropertyValue("Bob")}, {"age", PropertyValue(30.0)}, {"score", PropertyValue(2.5)}});
        addNode({"Person", "Emp"},
                {{"name", PropertyValue("Cy")}, {"age", PropertyValue(25)}, {"score", PropertyValue(3)}});
        addNode({"Person"}, {{"name", PropertyValue("Di")}, {"age", PropertyValue(40)}});
        addNode({"Emp"}, {{"name", PropertyValue("Ed")}, {"age", PropertyValue(31)}});
        addNode({"Pair"}, {{"name", PropertyValue("G")}, {"a", PropertyValue(1)}, {"b", PropertyValue(2)}});
        addNode({"Pair"}, {{"name", PropertyValue("H")}, {"a", PropertyValue(1)}, {"b", PropertyValue(2.0)}});
        addNode({"Pair"}, {{"name", PropertyValue("I")}, {"a", PropertyValue(1)}, {"b", PropertyValue(3)}});
        // Indexes are made after the nodes are stored, so an index scan returns rows only if
        // creating the index also fills it from existing nodes.
        for (const std::string& index : GetParam().indexes) {
            bool created = false;
            // The label index has an empty property name. A name with a comma stands for the one
            // composite index on Pair, whatever its text; other names become the property of a
            // Person index.
            if (index == "label") {
                created = indexes->createIndex("byLabel", "node", "Person", "");
            } else if (index.find(',') != std::string::npos) {
                created = indexes->createCompositeIndex("pair", "node", "Pair", {"a", "b"});
            } else {
                created = indexes->createIndex("by_" + index, "node", "Person", index);
            }
            ASSERT_TRUE(created) << index;
        }
    }
};

// Each operator is drawn four spaces deeper than its parent, which fits because these plans are
// single chains: with a filter over a scan, the filter sits at 4 spaces and the scan at 8.
std::string expectedPlan(const std::vector<std::string>& below) {
    std::string text = "\nExecution Plan:\n└── Project(n.name AS name)\n";
    std::string indent = "    ";
    for (const std::string& line : below) {
        text += indent + "└── " + line + "\n";
        indent += "    ";
    }
    return text;
}

TEST_P(ConverterScanChoice, RendersItsAccessPathAndReturnsItsRows) {
    const ScanCase& c = GetParam();
    EXPECT_EQ(rendered(c.query), expectedPlan(c.plan));
    std::vector<std::string> names;
    for (const PropertyValue& v : column(run(c.query), "name")) names.push_back(v.toString());
    // Row order can depend on the access path, so names are sorted before comparing, and the table
    // must list its rows in sorted order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.rows);
}

// Naming the queries lets indexed and unindexed cases run the same text. They must stay above
// kScanCases: objects in one file are initialized in order of definition, and the table copies
// these strings.
const std::string kAge30 = "MATCH (n:Person {age: 30}) RETURN n.name AS name";
const std::string kAnnAged30 = "MATCH (n:Person {name: 'Ann', age: 30}) RETURN n.name AS name";
const std::string kAbove25_5 = "MATCH (n:Person) WHERE n.age > 25.5 RETURN n.name AS name";
const std::string kAbove30 = "MATCH (n:Person) WHERE n.age > 30 RETURN n.name AS name";
const std::string kAgeAndScore = "MATCH (n:Person) WHERE n.age >= 30 AND n.score < 3 RETURN n.name AS name";
// Bounded on both sides by numbers: only numbers lie in between, all of them
// in the index. One side alone also holds for strings and lists, which no
// numeric tree holds, so that range scans.
const std::string kBetween25_5 = "MATCH (n:Person) WHERE n.age > 25.5 AND n.age <= 1000 RETURN n.name AS name";
const std::string kBetween30 = "MATCH (n:Person) WHERE n.age > 30 AND n.age <= 1000 RETURN n.name AS name";
// The upper bound 1000 lies above each stored age, so it opens the range index without changing
// the rows of kAgeAndScore.
const std::string kBoundedAgeAndScore =
    "MATCH (n:Person) WHERE n.age >= 30 AND n.age <= 1000 AND n.score < 3 RETURN n.name AS name";
const std::string kPair = "MATCH (n:Pair {a: 1, b: 2}) RETURN n.name AS name";

// Without a composite index the first equality decides: an index on name serves kAnnAged30, an
// index on age does not. A condition answered by an equality or composite index loses its residual
// filter. A range with an exclusive bound keeps its filter above the RangeScan, while the
// inclusive age range of kBoundedAgeAndScore does not. List equalities stay on a full scan despite
// the tags index. Rendered values do not show their kind: 30.0 prints as 30, so the rows have to
// prove the difference.
const std::vector<ScanCase> kScanCases = {
    {"NoConditionFullScan",
     {},
     "MATCH (n) WHERE n.age IS NOT NULL RETURN n.name AS name",
     {"Filter(Filter(n.age IS NOT NULL))", "FullScan"},
     {"Ann", "Bob", "Cy", "Di", "Ed"}},
    {"OneLabelWithoutLabelIndex",
     {},
     "MATCH (n:Person) RETURN n.name AS name",
     {"FullScan"},
     {"Ann", "Bob", "Cy", "Di"}},
    {"OneLabelWithLabelIndex",
     {"label"},
     "MATCH (n:Person) RETURN n.name AS name",
     {"LabelScan(Person)"},
     {"Ann", "Bob", "Cy", "Di"}},
    {"TwoLabels",
     {"label"},
     "MATCH (n:Person:Emp) RETURN n.name AS name",
     {"Filter(MultiLabel(n))", "LabelScan(Person:Emp)"},
     {"Cy"}},
    {"LabelNeverStored",
     {"label"},
     "MATCH (n:Person:Ghost) RETURN n.name AS name",
     {"Filter(MultiLabel(n))", "LabelScan(Person:Ghost)"},
     {}},
    // A pattern's constant compares as =: 30 is not 30.0.
    {"EqualityIndexed", {"age"}, kAge30, {"IndexScan(Person, age=30)"}, {"Ann"}},
    {"EqualityUnindexed", {}, kAge30, {"Filter(n.age == 30 (Residual))", "FullScan"}, {"Ann"}},
    {"EqualityLabelIndexed", {"label"}, kAge30, {"Filter(n.age == 30 (Residual))", "LabelScan(Person)"}, {"Ann"}},
    {"DoubleEqualityIndexed",
     {"age"},
     "MATCH (n:Person {age: 30.0}) RETURN n.name AS name",
     {"IndexScan(Person, age=30)"},
     {"Bob"}},
    {"FirstEqualityIndexed",
     {"name"},
     kAnnAged30,
     {"Filter(n.age == 30 (Residual))", "IndexScan(Person, name=Ann)"},
     {"Ann"}},
    {"OnlySecondEqualityIndexed",
     {"age", "label"},
     kAnnAged30,
     {"Filter(n.age == 30 (Residual))", "Filter(n.name == Ann (Residual))", "LabelScan(Person)"},
     {"Ann"}},
    {"ExclusiveRangeIndexed",
     {"age"},
     kBetween25_5,
     {"Filter(n.age range (Residual))", "RangeScan(Person, age range)"},
     {"Ann", "Bob", "Di"}},
    {"ExclusiveRangeUnindexed", {}, kAbove25_5, {"Filter(n.age range (Residual))", "FullScan"}, {"Ann", "Bob", "Di"}},
    {"OneSidedRangeIndexedScans", {"age"}, kAbove30, {"Filter(n.age range (Residual))", "FullScan"}, {"Di"}},
    {"ExclusiveBoundEqualToStoredIndexed",
     {"age"},
     kBetween30,
     {"Filter(n.age range (Residual))", "RangeScan(Person, age range)"},
     {"Di"}},
    {"ExclusiveBoundEqualToStoredUnindexed", {}, kAbove30, {"Filter(n.age range (Residual))", "FullScan"}, {"Di"}},
    {"InclusiveRangeIndexedSecondRangeResidual",
     {"age"},
     kBoundedAgeAndScore,
     {"Filter(n.score range (Residual))", "RangeScan(Person, age range)"},
     {"Ann", "Bob"}},
    {"InclusiveRangesUnindexed",
     {},
     kAgeAndScore,
     {"Filter(n.age range (Residual))", "Filter(n.score range (Residual))", "FullScan"},
     {"Ann", "Bob"}},
    {"EqualityIndexBeatsRangeIndex",
     {"name", "age"},
     "MATCH (n:Person) WHERE n.name = 'Di' AND n.age > 30 RETURN n.name AS name",
     {"Filter(n.age range (Residual))", "IndexScan(Person, name=Di)"},
     {"Di"}},
    {"ListEqualityOnIndexedKey",
     {"tags"},
     "MATCH (n:Person {tags: [1, 2.0]}) RETURN n.name AS name",
     {"Filter(n.tags == [1, 2] (Residual))", "FullScan"},
     {"Ann"}},
    {"ListEqualityOfOtherKinds",
     {"tags"},
     "MATCH (n:Person {tags: [1, 2]}) RETURN n.name AS name",
     {"Filter(n.tags == [1, 2] (Residual))", "FullScan"},
     {}},
    {"CompositeIndexed", {"a,b"}, kPair, {"CompositeScan(Pair, [a,b])"}, {"G"}},
    {"CompositeUnindexed",
     {},
     kPair,
     {"Filter(n.b == 2 (Residual))", "Filter(n.a == 1 (Residual))", "FullScan"},
     {"G"}},
};

INSTANTIATE_TEST_SUITE_P(IndexCombinations, ConverterScanChoice, testing::ValuesIn(kScanCases),
                         [](const testing::TestParamInfo<ScanCase>& info) { return info.param.name; });

// ConverterScanChoice cannot serve here, since its SetUp calls GetParam, which a plain TEST_F has
// no value for.
class ConverterScan : public ConverterTest {};

// Plans are cached as logical plans: each conversion decides the access
// path from the indexes of that moment, whatever the optimizer stored.
TEST_F(ConverterScan, AccessPathFollowsTheIndexesAtConversion) {
    addNode({"Person"}, {{"name", PropertyValue("Ann")}, {"age", PropertyValue(30)}});
    addNode({"Person"}, {{"name", PropertyValue("Bob")}, {"age", PropertyValue(31)}});
    addNode({"Person"}, {{"name", PropertyValue("Cy")}, {"age", PropertyValue(31.0)}});
    // One plan is made before the index exists and one after, so the two may differ in what the
    // optimizer stored. Conversion has to give the same access path for both.
    const QueryPlan unindexed = plan("MATCH (n:Person {age: 31}) RETURN n.name AS name");
    ASSERT_TRUE(indexes->createIndex("byAge", "node", "Person", "age"));
    const QueryPlan indexed = plan("MATCH (n:Person {age: 31}) RETURN n.name AS name");

    struct Step {
        const QueryPlan* plan;
        std::string scan;
    };
    auto check = [&](const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            // Each plan is converted twice, once to render and once to run, because execute takes
            // ownership of the operators. The logical tree is passed as a pointer to const and
            // stays usable for the next conversion.
            const std::string text = debug::PlanVisualizer::visualize(physical(step.plan->root.get()).get());
            EXPECT_NE(text.find(step.scan), std::string::npos) << text;
            EXPECT_EQ(column(execute(physical(step.plan->root.get())), "name"), std::vector<PropertyValue>{"Bob"});
        }
    };
    check({{&unindexed, "IndexScan(Person, age=31)"}, {&indexed, "IndexScan(Person, age=31)"}});
    ASSERT_TRUE(indexes->dropIndexByName("byAge"));
    // Without the index both plans need the residual filter, even the one planned while the index
    // existed.
    check({{&unindexed, "Filter(n.age == 31 (Residual))"}, {&indexed, "Filter(n.age == 31 (Residual))"}});
}

// Composite descriptions the optimizer only makes for exact key sets.
TEST_F(ConverterScan, CompositeScanKeepsResidualsForOtherKeysOnly) {
    const int64_t match =
        addNode({"Pair"}, {{"a", PropertyValue(1)}, {"b", PropertyValue(2)}, {"c", PropertyValue(3)}});
    // This node shares a = 1 and b = 2 with the match, so lookups on those keys find both, and the
    // filter on c has to remove this one.
    addNode({"Pair"}, {{"a", PropertyValue(1)}, {"b", PropertyValue(2)}, {"c", PropertyValue(4)}});
    ASSERT_TRUE(indexes->createCompositeIndex("pair", "node", "Pair", {"a", "b"}));
    // The index on a exists in both cases. It loses to the composite scan for the keys a and b,
    // and takes over when a is the only composite key, leaving b and c to filters.
    ASSERT_TRUE(indexes->createIndex("byA", "node", "Pair", "a"));

    struct Case {
        std::vector<std::string> compositeKeys;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"a", "b"}, "\nExecution Plan:\n└── Filter(n.c == 3 (Residual))\n    └── CompositeScan(Pair, [a,b])\n"},
        // One key never makes a composite lookup: the equality index answers a.
        {{"a"},
         "\nExecution Plan:\n└── Filter(n.c == 3 (Residual))\n    └── Filter(n.b == 2 (Residual))\n"
         "        └── IndexScan(Pair, a=1)\n"},
    };
    for (const Case& c : cases) {
        logical::LogicalNodeScan scan("n", {"Pair"},
                                      {{"a", PropertyValue(1)}, {"b", PropertyValue(2)}, {"c", PropertyValue(3)}});
        std::vector<PropertyValue> values;
        for (const auto& key : c.compositeKeys) values.push_back(key == "a" ? PropertyValue(1) : PropertyValue(2));
        scan.compositeIndex.emplace(c.compositeKeys, values);
        scan.preferredScanKind = 4;
        auto root = physical(&scan);
        EXPECT_EQ(debug::PlanVisualizer::visualize(root.get()), c.expected);
        EXPECT_EQ(column(execute(std::move(root)), "n"), std::vector<PropertyValue>{match});
    }
}

TEST(ResidualPredicates, EqualityKeepsKindsAndRangesCompareNumbersByValue) {
    const PropertyValue nan(std::nan(""));
    const PropertyValue big(int64_t{9007199254740993});  // 2^53 + 1: no double holds it
    using List = PropertyValue::List;
    using Map = PropertyValue::Map;
    struct Equality {
        PropertyValue stored, wanted;
        bool matches;
    };
    // Kind counts inside lists and maps too: 30 does not match 30.0, and [1, 2.0] does not match
    // [1.0, 2]. A list of another length or a map with another key does not match either. Null
    // matches null, but NaN does not match itself.
    const std::vector<Equality> equalities = {
        {PropertyValue(30), PropertyValue(30.0), false},
        {PropertyValue(30.0), PropertyValue(30), false},
        {PropertyValue(30), PropertyValue(30), true},
        {PropertyValue(30), PropertyValue(30.5), false},
        {big, PropertyValue(9007199254740992.0), false},
        {nan, nan, false},
        {PropertyValue("30"), PropertyValue(30), false},
        {PropertyValue(), PropertyValue(), true},
        {PropertyValue(true), PropertyValue(1), false},
        {PropertyValue(List{PropertyValue(1), PropertyValue(2.0)}),
         PropertyValue(List{PropertyValue(1.0), PropertyValue(2)}), false},
        {PropertyValue(List{PropertyValue(1), PropertyValue(2.0)}),
         PropertyValue(List{PropertyValue(1), PropertyValue(2.0)}), true},
        {PropertyValue(List{PropertyValue(1)}), PropertyValue(List{PropertyValue(1), PropertyValue(2)}), false},
        {PropertyValue(Map{{"k", PropertyValue(1)}}), PropertyValue(Map{{"k", PropertyValue(1.0)}}), false},
        {PropertyValue(Map{{"k", PropertyValue(1)}}), PropertyValue(Map{{"k", PropertyValue(1)}}), true},
        {PropertyValue(Map{{"k", PropertyValue(1)}}), PropertyValue(Map{{"j", PropertyValue(1)}}), false},
    };
    for (const Equality& c : equalities) {
        EXPECT_EQ(propertyValueMatches(c.stored, c.wanted), c.matches)
            << c.stored.toString() << " vs " << c.wanted.toString();
    }

    struct Range {
        PropertyValue stored, lower;
        bool lowerInclusive;
        PropertyValue upper;
        bool upperInclusive;
        bool inside;
    };
    // A null bound leaves that side of the range open.
    const PropertyValue none;
    const PropertyValue map(Map{{"k", PropertyValue(1)}});
    // Here 30 equals 30.0, so it fails the exclusive bound 30.0 and passes the inclusive one. 2^53
    // + 1 must count as greater than 2^53; converting it to double would round it to 2^53 and put
    // it outside the exclusive bound. NaN fails against the bound 100 but passes when both sides
    // are open. A map equal to its bounds is inside when they are inclusive and outside when the
    // lower one is exclusive.
    const std::vector<Range> ranges = {
        {PropertyValue(30), PropertyValue(25.5), false, none, true, true},
        {PropertyValue(30), PropertyValue(30.0), false, none, true, false},
        {PropertyValue(30), PropertyValue(30.0), true, none, true, true},
        {PropertyValue(30.0), none, true, PropertyValue(30), true, true},
        {PropertyValue(30.0), none, true, PropertyValue(30), false, false},
        {PropertyValue(29.5), PropertyValue(29), true, PropertyValue(30), false, true},
        {big, PropertyValue(9007199254740992.0), false, none, true, true},
        {nan, none, true, PropertyValue(100), true, false},
        {nan, none, true, none, true, true},
        {PropertyValue("b"), PropertyValue("a"), false, PropertyValue("c"), false, true},
        {map, map, true, map, true, true},
        {map, map, false, none, true, false},
    };
    for (const Range& c : ranges) {
        EXPECT_EQ(propertyValueInRange(c.stored, c.lower, c.lowerInclusive, c.upper, c.upperInclusive), c.inside)
            << c.stored.toString() << " in " << c.lower.toString() << ".." << c.upper.toString();
    }
}

TEST(ResidualPredicates, MultiLabelNeedsEveryLabelOnABoundNode) {
    Node node(1, 7);
    node.addLabelId(9);
    execution::Record bound;
    bound.setNode("n", node);
    struct Case {
        std::vector<int64_t> ids;
        const execution::Record* record;
        bool passes;
    };
    const execution::Record empty;
    // The order of the ids does not matter, but each must be on the node. An id of 0 counts as a
    // label the node lacks and is not skipped. When n is not bound in the record, the predicate
    // gives false.
    const std::vector<Case> cases = {
        {{7, 9}, &bound, true},  {{9, 7}, &bound, true}, {{7, 8}, &bound, false},
        {{7, 0}, &bound, false}, {{7}, &empty, false},
    };
    for (const Case& c : cases) EXPECT_EQ(multiLabelPredicate("n", c.ids)(*c.record), c.passes);
}

}  // namespace
}  // namespace graph::query::test
