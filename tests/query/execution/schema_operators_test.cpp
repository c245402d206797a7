/*
 * Runs the operators that create, list and drop indexes, constraints and vector indexes against
 * the objects the fixture holds, and checks the rows or error text each one gives. State carries
 * over between the steps of a test, so their order matters: a second create meets what the first
 * one left, and a listing sees what was made before it. Refusals come in two forms, a row of text
 * for plain indexes and an exception for constraints and vector indexes.
 */
#include "query/execution/operators/create_constraint_operator.hpp"
#include "query/execution/operators/create_index_operator.hpp"
#include "query/execution/operators/create_vector_index_operator.hpp"
#include "query/execution/operators/drop_constraint_operator.hpp"
#include "query/execution/operators/drop_index_operator.hpp"
#include "query/execution/operators/show_constraints_operator.hpp"
#include "query/execution/operators/show_indexes_operator.hpp"
#include "write_fixture.hpp"

namespace graph::test {
namespace {

using namespace query::execution::operators;

// Dereferences the result column without a check, so it suits only operators that bind it in every
// row; the listing operators are read column by column instead.
std::vector<std::string> results(PhysicalOperator& op) {
    std::vector<std::string> out;
    for (const auto& r : rowsOf(op)) out.push_back(r.findValue("result")->toString());
    return out;
}

class SchemaOperatorsTest : public WriteOperatorTest {};

TEST_F(SchemaOperatorsTest, IndexesAreCreatedListedAndDropped) {
    CreateIndexOperator first(indexes, "", "Person", {"name"});
    EXPECT_EQ(results(first), (std::vector<std::string>{"Index created"}));
    CreateIndexOperator again(indexes, "", "Person", {"name"});
    EXPECT_EQ(results(again), (std::vector<std::string>{"Failed or Exists"}));
    CreateIndexOperator composite(indexes, "pair", "Person", {"a", "b"});
    EXPECT_EQ(results(composite), (std::vector<std::string>{"Index created"}));

    ShowIndexesOperator show(indexes);
    // The index on name is listed too, so other rows are skipped. The flag then proves that pair
    // was seen, since the loop alone would pass on an empty listing.
    bool sawComposite = false;
    for (const auto& r : rowsOf(show)) {
        if (r.findValue("name")->toString() != "pair") continue;
        sawComposite = true;
        EXPECT_EQ(r.findValue("type")->toString(), "composite");
        EXPECT_EQ(r.findValue("entity")->toString(), "NODE");
        EXPECT_EQ(r.findValue("properties")->toString(), "a,b");
    }
    EXPECT_TRUE(sawComposite);

    // With an empty name the index is found by label and property; the next drop goes by name
    // alone, and an unknown name gives no rows instead of an error.
    DropIndexOperator byDefinition(indexes, "", "Person", "name");
    EXPECT_EQ(results(byDefinition), (std::vector<std::string>{"Index dropped"}));
    DropIndexOperator missing(indexes, "nothing", "", "");
    EXPECT_TRUE(results(missing).empty());
}

TEST_F(SchemaOperatorsTest, ConstraintsAreCreatedListedAndDropped) {
    ShowConstraintsOperator none(constraints);
    EXPECT_TRUE(rowsOf(none).empty());
    CreateConstraintOperator create(constraints, "uniq", "node", "unique", "User", {"id"}, "");
    EXPECT_EQ(results(create), (std::vector<std::string>{"Constraint created"}));
    CreateConstraintOperator duplicate(constraints, "uniq", "node", "unique", "User", {"id"}, "");
    EXPECT_EQ(errorOf([&] { drain(duplicate); }), "Constraint 'uniq' already exists");

    ShowConstraintsOperator show(constraints);
    auto rows = rowsOf(show);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].findValue("type")->toString(), "unique");
    EXPECT_EQ(rows[0].findValue("entity")->toString(), "node");

    DropConstraintOperator drop(constraints, "uniq", false);
    EXPECT_EQ(results(drop), (std::vector<std::string>{"Constraint dropped"}));
    DropConstraintOperator missing(constraints, "uniq", false);
    EXPECT_EQ(errorOf([&] { drain(missing); }), "Constraint 'uniq' does not exist");
    // The last argument turns the error for a missing constraint, seen just above, into an empty
    // result.
    DropConstraintOperator ifExists(constraints, "uniq", true);
    EXPECT_TRUE(rowsOf(ifExists).empty());
}

TEST_F(SchemaOperatorsTest, VectorIndexGivesNoRowsAndRefusesADuplicateName) {
    CreateVectorIndexOperator create(indexes, "v", "Doc", "embedding", 4, "L2");
    EXPECT_TRUE(create.getOutputVariables().empty());
    EXPECT_TRUE(rowsOf(create).empty());
    CreateVectorIndexOperator again(indexes, "v", "Doc", "embedding", 4, "L2");
    EXPECT_EQ(errorOf([&] { drain(again); }), "Vector index 'v' already exists.");
}

}  // namespace
}  // namespace graph::test
