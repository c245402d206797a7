// Pattern expansions converted from query text: the filters stacked over a
// hop, and the rows they let through on a small graph.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/converter_fixture.hpp"
#include "query/converter_rows.hpp"

namespace graph::query::test {
namespace {

using std::string;
using std::vector;

struct RenderCase {
    string query;
    string plan;
};

TEST_F(ConverterTest, HopConditionsStackAsFiltersBottomUp) {
    const vector<RenderCase> cases = {
        // No condition: the bare expansion over its input.
        {"MATCH (a)-[r:KNOWS]->(b) RETURN b",
         "\nExecution Plan:\n"
         "└── Project(b)\n"
         "    └── Traversal(a - [r:KNOWS] -> b)\n"
         "        └── FullScan\n"},
        // Labels, then target properties, then edge properties.
        {"MATCH (a)-[r:KNOWS {since: 1999}]->(b:Person {name: 'Ann'}) RETURN b",
         "\nExecution Plan:\n"
         "└── Project(b)\n"
         "    └── Filter(EdgeProps(r))\n"
         "        └── Filter(TargetProps(b))\n"
         "            └── Filter(TargetLabel(b))\n"
         "                └── Traversal(a - [r:KNOWS] -> b)\n"
         "                    └── FullScan\n"},
        // A hop range filters its target the same way.
        {"MATCH (a)-[r:T*1..3]->(b:P:Q {x: 1}) RETURN r",
         "\nExecution Plan:\n"
         "└── Project(r)\n"
         "    └── Filter(TargetProps(b))\n"
         "        └── Filter(TargetLabel(b))\n"
         "            └── VarLengthTraversal(a -[*1..3]-> b)\n"
         "                └── FullScan\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(rendered(c.query), c.plan) << c.query;
}

// Ann -KNOWS{since: 1999}-> Bob -KNOWS{since: 2005}-> Dan, Ann -KNOWS{since:
// 1999.0}-> Cat -LIKES-> Ann. Bob's age is the double 30.0, Ann's the
// integer 30.
class TraversalRunTest : public ConverterTest {
protected:
    TraversalRunTest() {
        const int64_t ann = addNode({"Person"}, {{"name", "Ann"}, {"age", 30}});
        const int64_t bob = addNode({"Person"}, {{"name", "Bob"}, {"age", 30.0}});
        const int64_t cat = addNode({"Robot"}, {{"name", "Cat"}, {"age", 31}});
        const int64_t dan = addNode({"Person"}, {{"name", "Dan"}});
        addEdge(ann, bob, "KNOWS", {{"since", 1999}});
        addEdge(ann, cat, "KNOWS", {{"since", 1999.0}});
        addEdge(bob, dan, "KNOWS", {{"since", 2005}});
        addEdge(cat, ann, "LIKES");
    }
};

struct RowCase {
    string query;
    vector<string> rows;
};

TEST_F(TraversalRunTest, HopsReturnTheRowsTheirConditionsAdmit) {
    const vector<RowCase> cases = {
        {"MATCH (a {name: 'Ann'})-[:KNOWS]->(b) RETURN b.name ORDER BY b.name", {"Bob", "Cat"}},
        {"MATCH (b {name: 'Bob'})<-[:KNOWS]-(a) RETURN a.name", {"Ann"}},
        {"MATCH (a {name: 'Ann'})-[]-(b) RETURN b.name ORDER BY b.name", {"Bob", "Cat", "Cat"}},
        {"MATCH (a)-[:KNOWS]->(b:Person) RETURN a.name, b.name ORDER BY b.name", {"Ann|Bob", "Bob|Dan"}},
        // Anonymous nodes and relationships chain without constraining each other.
        {"MATCH (a)-->(b)-->(c) RETURN a.name, b.name, c.name ORDER BY a.name, c.name",
         {"Ann|Cat|Ann", "Ann|Bob|Dan", "Cat|Ann|Bob", "Cat|Ann|Cat"}},
        {"MATCH (a {name: 'Ann'})-->()-->(c) RETURN c.name ORDER BY c.name", {"Ann", "Dan"}},
        {"MATCH ()-[r:KNOWS]->(:Person) RETURN r.since ORDER BY r.since", {"1999", "2005"}},
        {"MATCH (a {name: 'Cat'})-[*2..2]->()-->(c) RETURN c.name ORDER BY c.name", {"Ann", "Dan"}},
        {"MATCH ()-[:KNOWS*1..2]->() RETURN count(*)", {"4"}},
        // A constant compares as =: an integer never equals a double, on
        // nodes and on edges.
        {"MATCH (a)-->(b {age: 30}) RETURN b.name ORDER BY b.name", {"Ann"}},
        {"MATCH (a)-->(b {age: 30.0}) RETURN b.name ORDER BY b.name", {"Bob"}},
        {"MATCH (a)-[r {since: 1999}]->(b) RETURN b.name ORDER BY b.name", {"Bob"}},
        {"MATCH (a)-[r {since: 1999.0}]->(b) RETURN b.name ORDER BY b.name", {"Cat"}},
        {"MATCH (a)-[r:KNOWS {since: 2005}]->(b:Person {name: 'Dan'}) RETURN a.name", {"Bob"}},
        {"MATCH (a)-->(b {age: 30, name: 'Cat'}) RETURN b.name", {}},
        // A label no node carries, alone or beside one that exists.
        {"MATCH (a)-->(b:Ghost) RETURN b.name", {}},
        {"MATCH (a)-->(b:Person:Ghost) RETURN b.name", {}},
        // A hop range binds its relationship variable to the list of hops.
        {"MATCH (a {name: 'Ann'})-[r:KNOWS*1..2]->(b) RETURN b.name, size(r) ORDER BY b.name",
         {"Bob|1", "Cat|1", "Dan|2"}},
        {"MATCH (a {name: 'Ann'})-[r:KNOWS*2..2]->(b) RETURN [x IN r | x.since]", {"[1999, 2005]"}},
        {"MATCH (a {name: 'Ann'})-[*1..2]->(b:Person {age: 30}) RETURN b.name ORDER BY b.name", {"Ann"}},
        // An unnamed hop range inside a named path keeps its relationships.
        {"MATCH p = (a {name: 'Ann'})-[:KNOWS*2..2]->(b) RETURN b.name, [x IN relationships(p) | x.since]",
         {"Dan|[1999, 2005]"}},
        {"MATCH p = (a {name: 'Cat'})-->()-[*1..1]->(b) RETURN b.name, size(relationships(p)) ORDER BY b.name",
         {"Bob|2", "Cat|2"}},
    };
    for (const auto& c : cases) EXPECT_EQ(rowTexts(run(c.query)), c.rows) << c.query;
}

TEST_F(TraversalRunTest, ReadingAnUnknownLabelRegistersNoToken) {
    EXPECT_TRUE(run("MATCH (a)-->(b:Ghost) RETURN b").rows.empty());
    EXPECT_TRUE(run("MATCH (a)-[*1..2]->(b:Phantom) RETURN b").rows.empty());
    EXPECT_EQ(dm().resolveTokenId("Ghost"), 0);
    EXPECT_EQ(dm().resolveTokenId("Phantom"), 0);
}

TEST_F(TraversalRunTest, ConditionOnTheHopsOfARangeIsRefusedNotIgnored) {
    EXPECT_NE(graph::test::errorOf([&] { run("MATCH (a)-[r:KNOWS*1..2 {since: 1999}]->(b) RETURN b"); })
                  .find("Properties on a variable-length relationship are not supported"),
              string::npos);
}

// The plan keeps the range as written, and the walk honours it: no depth
// limit applies by default.
TEST_F(ConverterTest, HopRangePassesItsBoundsAndTheWalkHonoursThem) {
    int64_t previous = addNode({}, {{"name", "n0"}});
    for (int i = 1; i <= 60; ++i) {
        const int64_t next = addNode({}, {{"name", "n" + std::to_string(i)}});
        addEdge(previous, next, "T");
        previous = next;
    }
    const string query = "MATCH (a {name: 'n0'})-[:T*1..100]->(b) RETURN count(b)";
    EXPECT_NE(rendered(query).find("VarLengthTraversal(a -[*1..100]-> b)"), string::npos);
    EXPECT_EQ(rowTexts(run(query)), vector<string>{"60"});
}

}  // namespace
}  // namespace graph::query::test
