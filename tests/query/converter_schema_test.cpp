// Schema statements converted from query text: the operators they become,
// and a session of them run in order against one database.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "query/converter_fixture.hpp"
#include "query/converter_rows.hpp"
#include "query/logical/schema_operators.hpp"

namespace graph::query::test {
namespace {

using std::string;
using std::vector;

// Checks schema statements at two levels: the plan text each one is converted to, and the rows or
// errors that come back when statements are executed. The first test only renders plans, comparing
// the one operator under the plan header with a table of expected texts. The second skips query
// text and builds a drop operator by hand, so that it can hold a name and a definition at once.
// The last runs a table of steps against one database, where each step relies on the indexes,
// constraints and nodes left by the steps before it.
TEST_F(ConverterTest, SchemaStatementsBecomeTheirOperators) {
    const vector<std::pair<string, string>> cases = {
        {"CREATE INDEX idx ON :P(k)", "CreateIndex(label=P, props=k)"},
        {"CREATE INDEX FOR (u:User) ON (u.email, u.name)", "CreateIndex(label=User, props=email,name)"},
        {"DROP INDEX idx", "DropIndex(name=idx)"},
        {"DROP INDEX ON :User(email)", "DropIndex(label=User, key=email)"},
        {"SHOW INDEXES", "ShowIndexes()"},
        {"CREATE VECTOR INDEX v ON :Doc(e) OPTIONS {dim: 4}", "CreateVectorIndex(name=v, label=Doc, prop=e, dim=4)"},
        {"CREATE CONSTRAINT c FOR (u:User) REQUIRE u.age IS :: INTEGER",
         "CreateConstraint(name=c, type=property_type)"},
        {"DROP CONSTRAINT c IF EXISTS", "DropConstraint(name=c)"},
        {"SHOW CONSTRAINT", "ShowConstraints()"},
    };
    for (const auto& [query, plan] : cases) {
        EXPECT_EQ(rendered(query), "\nExecution Plan:\n└── " + plan + "\n") << query;
    }
}

// A name drops by name even when the statement also carries a definition.
TEST_F(ConverterTest, DropIndexByNameIgnoresTheDefinition) {
    // The two indexes let the final listing tell which one was dropped. Had the definition won,
    // User(age) would be gone and byName would remain.
    run("CREATE INDEX byName ON :User(email)");
    run("CREATE INDEX ON :User(age)");
    // The name points at the email index and the label and key at the age index, so the two cannot
    // be satisfied by the same drop.
    const logical::LogicalDropIndex drop("byName", "User", "age");
    auto op = physical(&drop);
    // The text has to be read before the next line, which moves the operator into execute.
    EXPECT_EQ(op->toString(), "DropIndex(name=byName)");
    EXPECT_EQ(rowTexts(execute(std::move(op))), vector<string>{"Index dropped"});
    EXPECT_EQ(rowTexts(run("SHOW INDEXES")), vector<string>{"index_node_User_age|property|NODE|User|age"});
}

// One statement of the session and its expected outcome. When error is set, rows is not looked at.
struct Step {
    string query;
    vector<string> rows;
    string error;  // empty: the statement succeeds with rows
};

TEST_F(ConverterTest, SchemaSessionCreatesShowsAndDrops) {
    // Stored before any index exists, so the later lookup by email depends on CREATE INDEX picking
    // up existing nodes. Its values also satisfy both constraints created later, and it is the
    // entity with id 1 that the duplicate email error names.
    addNode({"User"}, {{"email", "a@x"}, {"age", 3}});
    const vector<Step> steps = {
        {"CREATE INDEX idx ON :User(email)", {"Index created"}, ""},
        {"CREATE INDEX idx ON :User(email)", {"Failed or Exists"}, ""},
        {"CREATE INDEX FOR (u:User) ON (u.email, u.name)", {"Index created"}, ""},
        {"CREATE INDEX ON :User(age)", {"Index created"}, ""},
        {"SHOW INDEXES",
         {"index_node_User_age|property|NODE|User|age", "idx|property|NODE|User|email",
          "index_node_User_composite_email_name|composite|NODE|User|email,name"},
         ""},
        // The index built over the stored node answers the lookup.
        {"MATCH (u:User {email: 'a@x'}) RETURN u.age", {"3"}, ""},
        {"DROP INDEX idx", {"Index dropped"}, ""},
        {"DROP INDEX idx", {}, ""},
        {"DROP INDEX ON :User(age)", {"Index dropped"}, ""},
        {"SHOW INDEXES", {"index_node_User_composite_email_name|composite|NODE|User|email,name"}, ""},
        {"CREATE VECTOR INDEX v ON :Doc(e) OPTIONS {dim: 4, metric: 'L2'}", {}, ""},
        {"CREATE VECTOR INDEX v ON :Doc(e) OPTIONS {dim: 4}", {}, "Vector index 'v' already exists."},
        {"CREATE CONSTRAINT c FOR (u:User) REQUIRE u.age IS :: INTEGER", {"Constraint created"}, ""},
        {"CREATE CONSTRAINT u FOR (u:User) REQUIRE u.email IS UNIQUE", {"Constraint created"}, ""},
        {"SHOW CONSTRAINT", {"u|unique|node|User|email", "c|property_type|node|User|age"}, ""},
        {"CREATE (:User {age: 'x'})", {}, "Constraint violation: 'c' - property 'age' must be INTEGER, got STRING"},
        {"CREATE (:User {email: 'a@x'})", {},
         "Constraint violation: 'u' - duplicate value 'a@x' for property 'email' (existing entity id: 1)"},
        {"DROP CONSTRAINT c", {"Constraint dropped"}, ""},
        {"DROP CONSTRAINT c", {}, "Constraint 'c' does not exist"},
        {"DROP CONSTRAINT c IF EXISTS", {}, ""},
        {"CREATE (:User {age: 'x'}) RETURN 1", {"1"}, ""},
        {"SHOW CONSTRAINT", {"u|unique|node|User|email"}, ""},
    };
    // Listings promise no order.
    const auto sorted = [](vector<string> rows) {
        // The rows arrive by value, so sorting leaves the step table untouched. Sorting both sides
        // still compares duplicates: a row returned twice does not match one expected once.
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    for (const auto& step : steps) {
        // An empty error with empty rows is an expectation too: the second DROP INDEX idx must
        // succeed and return nothing, while the second DROP CONSTRAINT c must fail with its
        // message.
        if (step.error.empty()) {
            EXPECT_EQ(sorted(rowTexts(run(step.query))), sorted(step.rows)) << step.query;
        } else {
            EXPECT_EQ(graph::test::errorOf([&] { run(step.query); }), step.error) << step.query;
        }
    }
}

}  // namespace
}  // namespace graph::query::test
