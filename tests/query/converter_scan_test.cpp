#include <gtest/gtest.h>

#include <algorithm>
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
        addNode({"Person"}, {{"name", PropertyValue("Ann")}, {"age", PropertyValue(30)}, {"score", PropertyValue(1.5)}});
        addNode({"Person"}, {{"name", PropertyValue("Bob")}, {"age", PropertyValue(30.0)}, {"score", PropertyValue(2.5)}});
        addNode({"Person", "Emp"}, {{"name", PropertyValue("Cy")}, {"age", PropertyValue(25)}, {"score", PropertyValue(3)}});
        addNode({"Person"}, {{"name", PropertyValue("Di")}, {"age", PropertyValue(40)}});
        addNode({"Emp"}, {{"name", PropertyValue("Ed")}, {"age", PropertyValue(31)}});
        addNode({"Pair"}, {{"name", PropertyValue("G")}, {"a", PropertyValue(1)}, {"b", PropertyValue(2)}});
        addNode({"Pair"}, {{"name", PropertyValue("H")}, {"a", PropertyValue(1)}, {"b", PropertyValue(2.0)}});
        addNode({"Pair"}, {{"name", PropertyValue("I")}, {"a", PropertyValue(1)}, {"b", PropertyValue(3)}});
        for (const std::string& index : GetParam().indexes) {
            bool created = false;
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
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.rows);
}

const std::string kAge30 = "MATCH (n:Person {age: 30}) RETURN n.name AS name";
const std::string kAnnAged30 = "MATCH (n:Person {name: 'Ann', age: 30}) RETURN n.name AS name";
const std::string kAbove25_5 = "MATCH (n:Person) WHERE n.age > 25.5 RETURN n.name AS name";
const std::string kAbove30 = "MATCH (n:Person) WHERE n.age > 30 RETURN n.name AS name";
const std::string kAgeAndScore = "MATCH (n:Person) WHERE n.age >= 30 AND n.score < 3 RETURN n.name AS name";
const std::string kPair = "MATCH (n:Pair {a: 1, b: 2}) RETURN n.name AS name";

const std::vector<ScanCase> kScanCases = {
    {"NoConditionFullScan", {}, "MATCH (n) WHERE n.age IS NOT NULL RETURN n.name AS name",
     {"Filter(Filter(n.age IS NOT NULL))", "FullScan"}, {"Ann", "Bob", "Cy", "Di", "Ed"}},
    {"OneLabelWithoutLabelIndex", {}, "MATCH (n:Person) RETURN n.name AS name", {"FullScan"},
     {"Ann", "Bob", "Cy", "Di"}},
    {"OneLabelWithLabelIndex", {"label"}, "MATCH (n:Person) RETURN n.name AS name", {"LabelScan(Person)"},
     {"Ann", "Bob", "Cy", "Di"}},
    {"TwoLabels", {"label"}, "MATCH (n:Person:Emp) RETURN n.name AS name",
     {"Filter(MultiLabel(n))", "LabelScan(Person:Emp)"}, {"Cy"}},
    {"LabelNeverStored", {"label"}, "MATCH (n:Person:Ghost) RETURN n.name AS name",
     {"Filter(MultiLabel(n))", "LabelScan(Person:Ghost)"}, {}},
    {"EqualityIndexed", {"age"}, kAge30, {"IndexScan(Person, age=30)"}, {"Ann", "Bob"}},
    {"EqualityUnindexed", {}, kAge30, {"Filter(n.age == 30 (Residual))", "FullScan"}, {"Ann", "Bob"}},
    {"EqualityLabelIndexed", {"label"}, kAge30, {"Filter(n.age == 30 (Residual))", "LabelScan(Person)"},
     {"Ann", "Bob"}},
    {"DoubleEqualityIndexed", {"age"}, "MATCH (n:Person {age: 30.0}) RETURN n.name AS name",
     {"IndexScan(Person, age=30)"}, {"Ann", "Bob"}},
    {"FirstEqualityIndexed", {"name"}, kAnnAged30,
     {"Filter(n.age == 30 (Residual))", "IndexScan(Person, name=Ann)"}, {"Ann"}},
    {"OnlySecondEqualityIndexed", {"age", "label"}, kAnnAged30,
     {"Filter(n.age == 30 (Residual))", "Filter(n.name == Ann (Residual))", "LabelScan(Person)"}, {"Ann"}},
    {"ExclusiveRangeIndexed", {"age"}, kAbove25_5, {"Filter(n.age range (Residual))", "RangeScan(Person, age range)"},
     {"Ann", "Bob", "Di"}},
    {"ExclusiveRangeUnindexed", {}, kAbove25_5, {"Filter(n.age range (Residual))", "FullScan"},
     {"Ann", "Bob", "Di"}},
    {"ExclusiveBoundEqualToStoredIndexed", {"age"}, kAbove30,
     {"Filter(n.age range (Residual))", "RangeScan(Person, age range)"}, {"Di"}},
    {"ExclusiveBoundEqualToStoredUnindexed", {}, kAbove30, {"Filter(n.age range (Residual))", "FullScan"}, {"Di"}},
    {"InclusiveRangeIndexedSecondRangeResidual", {"age"}, kAgeAndScore,
     {"Filter(n.score range (Residual))", "RangeScan(Person, age range)"}, {"Ann", "Bob"}},
    {"InclusiveRangesUnindexed", {}, kAgeAndScore,
     {"Filter(n.age range (Residual))", "Filter(n.score range (Residual))", "FullScan"}, {"Ann", "Bob"}},
    {"EqualityIndexBeatsRangeIndex", {"name", "age"},
     "MATCH (n:Person) WHERE n.name = 'Di' AND n.age > 30 RETURN n.name AS name",
     {"Filter(n.age range (Residual))", "IndexScan(Person, name=Di)"}, {"Di"}},
    {"CompositeIndexed", {"a,b"}, kPair, {"CompositeScan(Pair, [a,b])"}, {"G", "H"}},
    {"CompositeUnindexed", {}, kPair,
     {"Filter(n.b == 2 (Residual))", "Filter(n.a == 1 (Residual))", "FullScan"}, {"G", "H"}},
};

INSTANTIATE_TEST_SUITE_P(IndexCombinations, ConverterScanChoice, testing::ValuesIn(kScanCases),
                         [](const testing::TestParamInfo<ScanCase>& info) { return info.param.name; });

}  // namespace
}  // namespace graph::query::test
