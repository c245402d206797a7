// Schema statements straight from parse-tree contexts.
#include <gtest/gtest.h>

#include <ostream>

#include "clause_handler_support.hpp"

namespace graph::parser::cypher::test {
namespace {

// Parameterised over PlanCase: each row of the table below runs as its own test, so covering
// another statement takes a new row and no new code.
class AdminPlanTest : public ::testing::TestWithParam<PlanCase> {};

// planTextOf parses the statement, runs its handler and prints the operator, so a change in a
// printed field fails the row. A statement with a syntax error throws out of the test body instead
// of being compared.
TEST_P(AdminPlanTest, BuildsSchemaOperator) {
  EXPECT_EQ(planTextOf(GetParam().query), GetParam().plan) << GetParam().query;
}

// Empty slots between commas are fields the statement left unset: DROP INDEX idx fills just the
// name and gives DropIndex[idx,,], while the ON :User(email) form leaves the name empty. Several
// keys are joined by a space, so u.email, u.name reads as email name. Both dim and dimension set
// the vector size, and L2 is the metric when none is given. The last slot of a constraint holds
// the type after IS :: and is empty for the other kinds.
INSTANTIATE_TEST_SUITE_P(
    Statements, AdminPlanTest,
    ::testing::Values(
        PlanCase{"SHOW INDEX", "ShowIndexes"},
        PlanCase{"SHOW CONSTRAINT", "ShowConstraints"},
        PlanCase{"DROP INDEX idx", "DropIndex[idx,,]"},
        PlanCase{"DROP INDEX ON :User(email)", "DropIndex[,User,email]"},
        PlanCase{"CREATE INDEX ON :User(email)", "CreateIndex[,User,email]"},
        PlanCase{"CREATE INDEX idx ON :User(email)", "CreateIndex[idx,User,email]"},
        PlanCase{"CREATE INDEX FOR (u:User) ON (u.email, u.name)", "CreateIndex[,User,email name]"},
        PlanCase{"CREATE INDEX idx FOR (u:User) ON (u.email)", "CreateIndex[idx,User,email]"},
        PlanCase{"CREATE VECTOR INDEX v ON :Doc(embedding) OPTIONS {dim: 128, metric: 'cosine'}",
                 "CreateVectorIndex[v,Doc,embedding,128,cosine]"},
        PlanCase{"CREATE VECTOR INDEX ON :Doc(embedding) OPTIONS {dimension: 4}",
                 "CreateVectorIndex[,Doc,embedding,4,L2]"},
        // A later key wins; unknown keys are passed over.
        PlanCase{"CREATE VECTOR INDEX ON :Doc(e) OPTIONS {dim: 4, dimension: 8, colour: 'red'}",
                 "CreateVectorIndex[,Doc,e,8,L2]"},
        PlanCase{"CREATE CONSTRAINT c FOR (u:User) REQUIRE u.email IS UNIQUE",
                 "CreateConstraint[c,node,unique,User,email,]"},
        PlanCase{"CREATE CONSTRAINT c FOR (u:User) REQUIRE u.email IS NOT NULL",
                 "CreateConstraint[c,node,not_null,User,email,]"},
        PlanCase{"CREATE CONSTRAINT c FOR (u:User) REQUIRE u.age IS :: INTEGER",
                 "CreateConstraint[c,node,property_type,User,age,INTEGER]"},
        PlanCase{"CREATE CONSTRAINT c FOR (u:User) REQUIRE (u.a, u.b) IS NODE KEY",
                 "CreateConstraint[c,node,node_key,User,a b,]"},
        PlanCase{"CREATE CONSTRAINT c FOR ()-[r:KNOWS]-() REQUIRE r.since IS :: STRING",
                 "CreateConstraint[c,edge,property_type,KNOWS,since,STRING]"},
        PlanCase{"DROP CONSTRAINT c", "DropConstraint[c,]"},
        PlanCase{"DROP CONSTRAINT c IF EXISTS", "DropConstraint[c,if exists]"}));

struct FailureCase {
  const char* query;
  // Owned text, unlike the literal pointers of PlanCase, because many rows build the message at
  // run time with unsupportedText and a pointer into that temporary would dangle.
  std::string message;
};

// Test names show the query.
std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.query; }

class AdminFailureTest : public ::testing::TestWithParam<FailureCase> {};

// failureOf yields "no error" when a plan is built, so a statement accepted by mistake fails here
// as a plain mismatch. The whole message is compared, punctuation included.
TEST_P(AdminFailureTest, Throws) { EXPECT_EQ(failureOf(GetParam().query), GetParam().message) << GetParam().query; }

// Expected by four rows: no OPTIONS at all, options without a dimension, dim: 0, and the misspelt
// key dimenson, which is passed over like an unknown key. Zero counts as not given, while -3 is
// refused with a message of its own.
const std::string kNeedsDimension = "Vector Index requires 'dimension'";

// The text in parentheses is the offending piece as the query wrote it, so a row also pins which
// part was blamed: for (u.email, v.name) it is v.name, not the first key. 4294967296 is 2^32, one
// more than 32 bits can hold, so it passes as an integer literal and fails on range. The last row
// has a valid key, r.a, which leaves NODE KEY on an edge pattern as the thing to refuse.
INSTANTIATE_TEST_SUITE_P(
    Statements, AdminFailureTest,
    ::testing::Values(
        FailureCase{"CREATE INDEX FOR (u) ON (u.email)", "CREATE INDEX pattern must specify a Label (e.g. :User)"},
        FailureCase{"CREATE INDEX FOR (u:User:Admin) ON (u.email)",
                    unsupportedText("CREATE INDEX", "a pattern with several labels ((u:User:Admin))")},
        FailureCase{"CREATE INDEX FOR (u:User) ON (u.email, v.name)",
                    unsupportedText("CREATE INDEX", "a key of a variable other than the pattern's (v.name)")},
        FailureCase{"CREATE INDEX FOR (:User) ON (u.email)",
                    unsupportedText("CREATE INDEX", "a key of a variable other than the pattern's (u.email)")},
        FailureCase{"CREATE INDEX FOR (u:User) ON (u.a.b)",
                    unsupportedText("CREATE INDEX", "a key of a nested property (u.a.b)")},
        FailureCase{"CREATE VECTOR INDEX ON :Doc(e)", kNeedsDimension},
        FailureCase{"CREATE VECTOR INDEX ON :Doc(e) OPTIONS {metric: 'cosine'}", kNeedsDimension},
        FailureCase{"CREATE VECTOR INDEX ON :Doc(e) OPTIONS {dim: 0}", kNeedsDimension},
        FailureCase{"CREATE VECTOR INDEX ON :Doc(e) OPTIONS {dimenson: 128}", kNeedsDimension},
        FailureCase{"CREATE VECTOR INDEX ON :Doc(e) OPTIONS {dim: 12.5}",
                    unsupportedText("CREATE VECTOR INDEX", "a dimension that is not a positive integer literal (12.5)")},
        FailureCase{"CREATE VECTOR INDEX ON :Doc(e) OPTIONS {dim: -3}",
                    unsupportedText("CREATE VECTOR INDEX", "a dimension that is not a positive integer literal (-3)")},
        FailureCase{"CREATE VECTOR INDEX ON :Doc(e) OPTIONS {dim: '128'}",
                    unsupportedText("CREATE VECTOR INDEX",
                                    "a dimension that is not a positive integer literal ('128')")},
        FailureCase{"CREATE VECTOR INDEX ON :Doc(e) OPTIONS {dim: 4294967296}",
                    unsupportedText("CREATE VECTOR INDEX",
                                    "a dimension that is not a positive 32-bit integer (4294967296)")},
        FailureCase{"CREATE VECTOR INDEX ON :Doc(e) OPTIONS {dim: 4, metric: cosine}",
                    unsupportedText("CREATE VECTOR INDEX", "a metric that is not a string literal (cosine)")},
        FailureCase{"CREATE CONSTRAINT c FOR (u:User) REQUIRE v.email IS UNIQUE",
                    unsupportedText("CREATE CONSTRAINT", "a key of a variable other than the pattern's (v.email)")},
        FailureCase{"CREATE CONSTRAINT c FOR ()-[r:KNOWS]-() REQUIRE s.since IS NOT NULL",
                    unsupportedText("CREATE CONSTRAINT", "a key of a variable other than the pattern's (s.since)")},
        FailureCase{"CREATE CONSTRAINT c FOR (u:User) REQUIRE (u.a, v.b) IS NODE KEY",
                    unsupportedText("CREATE CONSTRAINT", "a key of a variable other than the pattern's (v.b)")},
        FailureCase{"CREATE CONSTRAINT c FOR ()-[r:KNOWS]-() REQUIRE (r.a) IS NODE KEY",
                    "Unknown constraint body type for edge constraint"}));

// A body the grammar could not read leaves no known body behind.
TEST(AdminHandler, ConstraintWithoutBodyIsUnknown) {
  struct Case {
    const char* query;
    const char* message;
  };
  // Node and edge constraints go to separate handlers, and their messages differ, hence one case
  // for each.
  for (const auto& c : {Case{"CREATE CONSTRAINT c FOR (u:User) REQUIRE", "Unknown constraint body type"},
                        Case{"CREATE CONSTRAINT c FOR ()-[r:T]-() REQUIRE",
                             "Unknown constraint body type for edge constraint"}}) {
    // planOf would reject these texts as syntax errors before a handler ran, so the parse and the
    // walk are done by hand. The tree belongs to the parse, which has to outlive the walk.
    ParsedQuery parsed(c.query);
    EXPECT_FALSE(parsed.ok()) << c.query;
    HandlerFold fold;
    try {
      fold.visit(parsed.root());
      // Reached when no handler threw. The failure is non-fatal, so the second case still runs.
      ADD_FAILURE() << c.query << " gave " << describe(fold.root.get());
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.query;
    }
  }
}

}  // namespace
}  // namespace graph::parser::cypher::test
