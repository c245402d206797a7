// Writing clauses converted from query text and run: what each write leaves
// in the graph, read back by a later query.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "query/converter_fixture.hpp"
#include "query/converter_rows.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/logical/match_operators.hpp"
#include "query/logical/update_operators.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query::test {
namespace {

using std::string;
using std::vector;

// Checks writing clauses from their plan down to the stored graph. The first test compares
// rendered plans only. The next ones run writes and read the result with a later query, or expect
// a refusal with an exact message and then look at what is stored. The last test builds SET and
// REMOVE operators by hand, to pass item kinds directly instead of through query text. Tables that
// execute several write cases wipe the graph before each one, so that a case sees only its own
// data.
TEST_F(ConverterTest, WritesBecomeTheirOperatorsOverTheirInput) {
    // The plan text shows only part of a write. SET gives a count, 3 for a label, a property and a
    // map merge, and the actions of MERGE do not appear at all, so their effect has to be checked
    // by running them. A relationship without a variable gets a generated one, here __anon_0.
    const vector<std::pair<string, string>> cases = {
        {"CREATE (n:P {a: 1, b: $x})", "\nExecution Plan:\n└── CreateNode(var=n, labels=P)\n"},
        {"MATCH (a), (b) CREATE (a)-[:T {w: 2}]->(b)",
         "\nExecution Plan:\n"
         "└── CreateEdge(var=__anon_0, type=T, src=a, tgt=b)\n"
         "    └── CartesianProduct\n"
         "        ├── FullScan\n"
         "        └── FullScan\n"},
        {"MATCH (n) SET n:L, n.x = 1, n += {y: 2}", "\nExecution Plan:\n└── Set(3 items)\n    └── FullScan\n"},
        {"MATCH (n) REMOVE n:L, n.x", "\nExecution Plan:\n└── Remove(2 items)\n    └── FullScan\n"},
        {"MATCH (a), (b) DETACH DELETE a, b",
         "\nExecution Plan:\n"
         "└── DetachDelete(a, b)\n"
         "    └── CartesianProduct\n"
         "        ├── FullScan\n"
         "        └── FullScan\n"},
        {"MERGE (n:Person {name: 'Ann'}) ON CREATE SET n.created = 1 ON MATCH SET n.seen = 2",
         "\nExecution Plan:\n└── MergeNode(n:Person)\n"},
        {"MATCH (a), (b) MERGE (a)-[r:T]->(b)",
         "\nExecution Plan:\n"
         "└── MergeEdge(a)-[r:T]->(b)\n"
         "    └── CartesianProduct\n"
         "        ├── FullScan\n"
         "        └── FullScan\n"},
    };
    for (const auto& [query, plan] : cases) EXPECT_EQ(rendered(query), plan) << query;
}

// One scenario of writes followed by a single read. The name is printed on failure, since several
// scenarios share similar queries.
struct WriteCase {
    string name;
    vector<string> writes;  // run in order, each with the parameters
    // Run without the parameters, so its text must not use them. It may write as well: the FOREACH
    // case takes n.s from 0 through 1 and 3 to 6 and returns it in the same query.
    string read;
    vector<string> rows;
};

TEST_F(ConverterTest, WritesReadBack) {
    // One set serves all the cases. The null under drop is deliberate: after += the property must
    // read back as null, while keep, which the map does not mention, stays 1.
    const Parameters parameters = {
        {"x", 5},
        {"name", "A"},
        {"m", PropertyMap{{"add", 3}, {"drop", PropertyValue()}}},
    };
    // Each case expects exactly one row, so the order of rows does not matter, and a MERGE that
    // wrongly created a second node would show up as an extra row. In the case of later rows, a.s
    // goes 0, 1, 3, 6 as x runs over 1, 2, 3. Reading the value from before the query each time
    // would end at 3 instead.
    const vector<WriteCase> cases = {
        {"create with a literal and a parameter",
         {"CREATE (n:P {name: 'A', v: $x})"},
         "MATCH (n:P) RETURN n.name, n.v",
         {"A|5"}},
        {"create a relationship with a computed property",
         {"CREATE (a:P {name: 'A'})-[:T {w: $x + 1}]->(b:P {name: 'B'})"},
         "MATCH (a)-[r:T]->(b) RETURN a.name, r.w, b.name",
         {"A|6|B"}},
        {"+= merges the map into the properties",
         {"CREATE (n:P {keep: 1, drop: 2})", "MATCH (n:P) SET n += $m"},
         "MATCH (n:P) RETURN n.keep, n.add, n.drop",
         {"1|3|null"}},
        {"a label set after a property keeps the property",
         {"CREATE (n:P {name: 'A'})", "MATCH (n:P) SET n.x = 1, n:L"},
         "MATCH (n:L) RETURN n.name, n.x",
         {"A|1"}},
        {"a label set after a new relationship keeps the relationship",
         {"CREATE (a:P {name: 'A'})", "MATCH (a:P) CREATE (a)-[:T]->(b:Q) SET a:L"},
         "MATCH (a:L)-[:T]->(b:Q) RETURN a.name, labels(a)",
         {"A|[P, L]"}},
        {"a label removed after a new relationship keeps the relationship",
         {"CREATE (a:P:L {name: 'A'})", "MATCH (a:P) CREATE (a)-[:T]->(b:Q) REMOVE a:L"},
         "MATCH (a:P)-[:T]->(b:Q) RETURN a.name, labels(a)",
         {"A|[P]"}},
        {"remove a property and a label nothing carries",
         {"CREATE (n:P {name: 'A', x: 1})", "MATCH (n:P) REMOVE n.x, n:Nothing"},
         "MATCH (n:P) RETURN n.name, n.x, labels(n)",
         {"A|null|[P]"}},
        {"detach delete takes the relationships along",
         {"CREATE (a:P {name: 'A'})-[:T]->(b:P {name: 'B'})", "MATCH (a:P {name: 'A'}) DETACH DELETE a"},
         "MATCH (n:P) OPTIONAL MATCH (n)-[r]-() RETURN n.name, r",
         {"B|null"}},
        {"merge creates once, then matches",
         {"MERGE (n:P {name: $name}) ON CREATE SET n.created = 1 ON MATCH SET n.seen = 2",
          "MERGE (n:P {name: $name}) ON CREATE SET n.created = 1 ON MATCH SET n.seen = 2"},
         "MATCH (n:P) RETURN n.name, n.created, n.seen",
         {"A|1|2"}},
        {"merge actions keep their kind",
         {"MERGE (n:P {name: 'A'}) ON CREATE SET n:New, n += {x: 1}",
          "MERGE (n:P {name: 'A'}) ON MATCH SET n:Seen, n += $m"},
         "MATCH (n:New:Seen) RETURN n.x, n.add",
         {"1|3"}},
        {"merge of a relationship between bound nodes",
         {"CREATE (a:P {name: 'A'}), (b:P {name: 'B'})",
          "MATCH (a:P {name: 'A'}), (b:P {name: 'B'}) MERGE (a)-[r:T]->(b) ON CREATE SET r.n = 1 ON MATCH SET r.n = r.n + 1",
          "MATCH (a:P {name: 'A'}), (b:P {name: 'B'}) MERGE (a)-[r:T]->(b) ON CREATE SET r.n = 1 ON MATCH SET r.n = r.n + 1"},
         "MATCH (:P)-[r:T]->(:P) RETURN r.n",
         {"2"}},
        {"later rows of one query read what earlier rows wrote",
         {"CREATE (a:P {s: 0}), (b:Q {s: 0})-[:T {w: 0}]->(:Q)",
          "MATCH (a:P), (b:Q)-[r:T]->() UNWIND [1, 2, 3] AS x SET a.s = a.s + x, b.s = a.s, r.w = r.w + x"},
         "MATCH (a:P), (b:Q)-[r:T]->() RETURN a.s, b.s, r.w",
         {"6|6|6"}},
        {"each FOREACH element reads what the one before wrote, and so do the clauses after",
         {"CREATE (n:P {s: 0})"},
         "MATCH (n:P) FOREACH (x IN [1, 2, 3] | SET n.s = n.s + x) RETURN n.s",
         {"6"}},
    };
    for (const auto& c : cases) {
        // The reads match by label across the whole graph, so nodes left by the case before would
        // add rows to this one.
        run("MATCH (n) DETACH DELETE n");
        for (const auto& write : c.writes) run(write, parameters);
        EXPECT_EQ(rowTexts(run(c.read)), c.rows) << c.name;
    }
}

// Each refusal must carry its exact message, and the node stored beforehand must come through all
// of them unchanged.
TEST_F(ConverterTest, WritesRefuseWhatTheyCannotApply) {
    run("CREATE (n:P {name: 'A'})");
    // The OPTIONAL MATCH case finds no Missing node but still yields a row with m null, which is
    // what makes CREATE run and meet the null end.
    const vector<std::pair<string, string>> cases = {
        {"MATCH (n:P) SET n += 5", "SET n += ... needs a map, but got the value 5."},
        {"MATCH (n:P) WITH n, 3 AS v SET v.x = 1", "SET needs a node or a relationship, but variable 'v' holds the value 3."},
        // A bound end of a new relationship must hold a node.
        {"OPTIONAL MATCH (m:Missing) CREATE (m)-[:T]->(:Q)",
         "CREATE of a relationship needs a node at both ends, but 'm' is null."},
        {"MATCH (n:P) UNWIND [1] AS v CREATE (n)-[:T]->(v)",
         "CREATE of a relationship needs a node at both ends, but 'v' is not a node."},
        {"MATCH (n:P) CREATE (n)-[r:T]->(:Q) CREATE (r)-[:U]->(n)",
         "CREATE of a relationship needs a node at both ends, but 'r' is a relationship."},
    };
    for (const auto& [query, message] : cases) EXPECT_EQ(graph::test::errorOf([&] { run(query); }), message) << query;
    // Read once after all the refusals: there is still one P node and it has gained no property,
    // so the refused SET items left nothing on it.
    EXPECT_EQ(rowTexts(run("MATCH (n:P) RETURN properties(n)")), vector<string>{"{name: A}"});
}

// A node deleted earlier in the query is still bound in its records; a
// relationship to it is refused and none is stored.
TEST_F(ConverterTest, RelationshipsToNodesDeletedEarlierInTheQueryAreRefused) {
    // Binds both nodes before the delete, so the record still holds the deleted one when CREATE or
    // MERGE reaches it. The nodes have no relationships, which lets a plain DELETE take them.
    const string ends = "MATCH (a:P {name: 'A'}), (b:P {name: 'B'}) ";
    const vector<std::pair<string, string>> cases = {
        {ends + "DELETE b CREATE (a)-[:T]->(b)",
         "CREATE of a relationship needs a node at both ends, but 'b' has been deleted."},
        {ends + "DELETE a CREATE (a)-[:T]->(b)",
         "CREATE of a relationship needs a node at both ends, but 'a' has been deleted."},
        {ends + "DELETE b MERGE (a)-[:T]->(b)",
         "MERGE of a relationship needs a node at both ends, but 'b' has been deleted."},
    };
    for (const auto& [query, message] : cases) {
        // Every case gets a new pair, so none depends on whether the refused query before it kept
        // or undid its DELETE.
        run("MATCH (n) DETACH DELETE n");
        run("CREATE (:P {name: 'A'}), (:P {name: 'B'})");
        EXPECT_EQ(graph::test::errorOf([&] { run(query); }), message) << query;
        // Nothing stored names the deleted node.
        const auto data = db->getStorage()->getDataManager();
        // Reads the stored edges directly by id, from 1 to one past the highest id handed out. A
        // MATCH reaches relationships through their nodes and could miss one whose end is gone.
        EXPECT_TRUE(data->getEdgesInRange(1, data->getIdAllocator(EntityType::Edge)->getCurrentMaxId() + 1, 100).empty())
            << query;
    }
}

// Item kinds come through the conversion as SET and REMOVE apply them: 1 a
// label, 2 a map merge, anything else a property.
TEST_F(ConverterTest, ItemKindsOutsideTheKnownOnesWriteProperties) {
    using logical::LogicalRemoveItem;
    using logical::LogicalSetItem;
    // The property exists from the start so that the REMOVE below has something to take away.
    addNode({"P"}, {{"gone", 1}});
    auto literal = [](int64_t v) { return std::make_shared<expressions::LiteralExpression>(v); };
    // Covers four items in one SET: kind 1 adds label L and needs no expression, kind 2 merges a
    // map and has no property key, and kinds 0 and 7 both write a property. The items run on the
    // nodes labelled P, a label that stays in place while L is added.
    logical::LogicalSet set({LogicalSetItem{1, "n", "L", nullptr}, LogicalSetItem{0, "n", "x", literal(1)},
                             LogicalSetItem{2, "n", "", std::make_shared<expressions::ParameterExpression>("m")},
                             LogicalSetItem{7, "n", "y", literal(2)}},
                            std::make_unique<logical::LogicalNodeScan>("n", std::vector<string>{"P"}));
    const Parameters parameters = {{"m", PropertyMap{{"z", 3}}}};
    // The parameters go to the conversion and to the execution alike, because the map for kind 2
    // comes from the parameter m.
    execute(physical(&set, parameters), parameters);

    // Scans by L, the label the SET has just added, so this step finds the node only if kind 1 was
    // applied as a label. Kind 4 is neither a label nor a map merge and so removes the property
    // gone.
    logical::LogicalRemove remove({LogicalRemoveItem{4, "n", "gone"}},
                                  std::make_unique<logical::LogicalNodeScan>("n", std::vector<string>{"L"}));
    execute(physical(&remove));
    // Each column answers for one item: x is 1 from kind 0, y is 2 from kind 7, z is 3 from the
    // merged map, and gone is null after the REMOVE. Matching on L checks the label.
    EXPECT_EQ(rowTexts(run("MATCH (n:L) RETURN n.x, n.y, n.z, n.gone")), vector<string>{"1|2|3|null"});
}

}  // namespace
}  // namespace graph::query::test
