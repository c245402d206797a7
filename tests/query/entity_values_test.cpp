// Nodes and relationships inside lists and maps: they keep their identity
// through collect, literals, WITH, UNWIND and grouping, and come back out as
// entities that patterns, functions and writes accept.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "query/engine_fixture.hpp"

namespace graph::test {
namespace {

// The setup statements here take no parameters, and the expected rows are text in the form that
// rowsOf produces.
struct Case {
    std::string name;
    std::vector<std::string> setup;  // each run as its own statement after the fixture
    std::string query;
    std::vector<std::string> columns;
    // A node prints in parentheses and a string bare, so "Ann | true | (Ann)" means a name, a
    // boolean and the node itself. A query that returned just the name where a node is due would
    // fail.
    std::vector<std::string> rows;  // cells joined by " | "; any order unless ordered
    bool ordered = false;
};

// Turns results into text in layers: rowsOf walks the rows, cellText handles one cell, valueText
// goes down through lists and maps, and entityText prints the node or relationship found there.
class EntityValuesTest : public EngineTest {
protected:
    std::string entityText(const Node& node) const { return "(" + node.getProperty("name").toString() + ")"; }
    // An edge carries its type as a token id, so the name has to come from the data manager of the
    // open engine. Render a result before that engine is released or replaced.
    std::string entityText(const Edge& edge) const {
        return "[" + engine->getDataManager()->resolveTokenName(edge.getTypeId()) + "]";
    }

    // Nodes as (name), relationships as [TYPE], wherever they are.
    std::string valueText(const PropertyValue& value) const {
        // Handles an entity held inside a value, at whatever depth the recursion below meets it.
        if (value.isEntity()) {
            const auto& reference = value.get<EntityReference>();
            return reference.isNode() ? entityText(*reference.node()) : entityText(*reference.edge());
        }
        std::string text;
        if (value.holds<PropertyValue::List>()) {
            for (const auto& element : value.get<PropertyValue::List>()) {
                text += (text.empty() ? "" : ", ") + valueText(element);
            }
            return "[" + text + "]";
        }
        // Entries print in the map's own iteration order, not the order the query wrote them. The
        // projection {.name, city: c} is therefore expected as "{city: (Oslo), name: Ann}".
        if (value.holds<PropertyValue::Map>()) {
            for (const auto& [key, element] : value.get<PropertyValue::Map>()) {
                text += (text.empty() ? "" : ", ") + key + ": " + valueText(element);
            }
            return "{" + text + "}";
        }
        return value.toString();
    }

    // A returned entity may arrive as a node or edge cell or as a value that refers to one. Both
    // forms print alike, so the expected text doesn't depend on which the engine chose.
    std::string cellText(const query::ResultValue& cell) const {
        if (cell.isNode()) return entityText(cell.asNode());
        if (cell.isEdge()) return entityText(cell.asEdge());
        return valueText(cell.asValue());
    }

    // A column absent from a row prints as "missing", which keeps it apart from a null that the
    // query really returned.
    std::vector<std::string> rowsOf(const query::QueryResult& result, const std::vector<std::string>& columns) const {
        std::vector<std::string> rows;
        for (const auto& row : result.rows) {
            std::string text;
            for (const auto& name : columns) {
                auto cell = row.find(name);
                text += (text.empty() ? "" : " | ") + (cell == row.end() ? "missing" : cellText(cell->second));
            }
            rows.push_back(text);
        }
        return rows;
    }

    // Gives the message of the exception, or "no error" when the statement succeeds. The callers
    // search the text for the message they expect, so a success fails their check and shows why.
    std::string errorOf(const std::string& query) const {
        try {
            run(query);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }
};

// The test runs FIXTURE before each case, so setup lists only what comes on top of it.
std::vector<Case> cases() {
    // Row order is sorted away later, but the order inside a collected list is not: "[(Ann),
    // (Bob), (Cy)]" needs the nodes in that order. In the index case l[-1] counts from the end and
    // is Cy, and l[5] lies past the end, so it and its name are null. UNWIND [p, p] makes six rows
    // from three people, and grouping by identity folds them into three groups of 2. Deleting Oslo
    // leaves 3 of the 4 nodes.
    return {
        {"CollectKeepsNodes", {}, "MATCH (n:Person) RETURN collect(n) AS c", {"c"}, {"[(Ann), (Bob), (Cy)]"}},
        {"ListLiteralKeepsNodesAndRelationships",
         {},
         "MATCH (a:Person {name: 'Ann'})-[r:KNOWS]->(b) RETURN [a, r, b] AS l",
         {"l"},
         {"[(Ann), [KNOWS], (Bob)]"}},
        {"UnwoundNodesHaveProperties",
         {},
         "MATCH (n:Person) WITH collect(n) AS l UNWIND l AS m RETURN m.name AS name, id(m) = id(m) AS same, m AS m",
         {"name", "same", "m"},
         {"Ann | true | (Ann)", "Bob | true | (Bob)", "Cy | true | (Cy)"}},
        {"UnwoundRelationshipsHaveTypeAndProperties",
         {},
         "MATCH ()-[r:KNOWS]->() WITH collect(r) AS rs UNWIND rs AS k RETURN type(k) AS t, k.since AS s",
         {"t", "s"},
         {"KNOWS | 1999", "KNOWS | null"}},
        {"IndexedElementsAreNodes",
         {},
         "MATCH (n:Person) WITH collect(n) AS l "
         "RETURN l[0].name AS first, labels(l[-1]) AS labels, keys(l[1]) AS keys, l[0] AS node, l[5].name AS none",
         {"first", "labels", "keys", "node", "none"},
         {"Ann | [Person, Admin] | [age, name] | (Ann) | null"}},
        {"MapsHoldEntities",
         {},
         "MATCH (n:Person {name: 'Ann'})-[r:LIVES_IN]->(c) WITH {person: n, via: r, score: 3} AS m "
         "RETURN m.person.name AS name, m.score AS score, m.person AS p, type(m.via) AS t, m AS whole",
         {"name", "score", "p", "t", "whole"},
         {"Ann | 3 | (Ann) | LIVES_IN | {person: (Ann), score: 3, via: [LIVES_IN]}"}},
        {"MapProjectionHoldsEntities",
         {},
         "MATCH (a:Person {name: 'Ann'})-[:LIVES_IN]->(c) RETURN a {.name, city: c} AS m",
         {"m"},
         {"{city: (Oslo), name: Ann}"}},
        {"ComprehensionsReadElements",
         {},
         "MATCH (n:Person) WITH collect(n) AS l RETURN [x IN l WHERE x.age > 26 | x.name] AS names, "
         "[x IN l WHERE x.name = 'Bob'] AS bob, [x IN l | properties(x).name] AS viaProperties",
         {"names", "bob", "viaProperties"},
         {"[Ann, Cy] | [(Bob)] | [Ann, Bob, Cy]"}},
        {"EqualityFollowsIdentity",
         {},
         "MATCH (p:Person {name: 'Ann'}) WITH p, collect(p) AS l "
         "RETURN l[0] = p AS same, p IN l AS inside, l[0].name AS name",
         {"same", "inside", "name"},
         {"true | true | Ann"}},
        {"DistinctOverEntities",
         {},
         "MATCH (a)-[:KNOWS]->() WITH collect(a) AS l UNWIND l AS x RETURN collect(DISTINCT x) AS d",
         {"d"},
         {"[(Ann), (Bob)]"}},
        {"DistinctRowsOverEntityLists",
         {},
         "MATCH (p:Person) UNWIND [[p], [p]] AS l RETURN DISTINCT l AS l",
         {"l"},
         {"[(Ann)]", "[(Bob)]", "[(Cy)]"}},
        {"GroupingByUnwoundEntity",
         {},
         "MATCH (p:Person) UNWIND [p, p] AS x WITH x, count(*) AS c RETURN x.name AS name, c",
         {"name", "c"},
         {"Ann | 2", "Bob | 2", "Cy | 2"}},
        {"GroupingCollectsPerEntity",
         {},
         "MATCH (a:Person)-[:KNOWS]->(b) WITH a, collect(b) AS friends RETURN a.name AS a, "
         "[f IN friends | f.name] AS f",
         {"a", "f"},
         {"Ann | [Bob]", "Bob | [Cy]"}},
        {"OrderByEntityFollowsIdentity",
         {},
         "MATCH (p:Person) WITH collect(p) AS l UNWIND l AS x RETURN x.name AS n ORDER BY x DESC",
         {"n"},
         {"Cy", "Bob", "Ann"},
         true},
        {"PatternFromUnwoundNode",
         {},
         "MATCH (p:Person {name: 'Ann'}) WITH collect(p) AS people UNWIND people AS p "
         "MATCH (p)-[:KNOWS]->(f) RETURN f.name AS f",
         {"f"},
         {"Bob"}},
        {"SetThroughUnwoundNode",
         {},
         "MATCH (p:Person) WITH collect(p) AS l UNWIND l AS m SET m.v = 1 RETURN m.name AS n, m.v AS v",
         {"n", "v"},
         {"Ann | 1", "Bob | 1", "Cy | 1"}},
        {"SetIsSeenByLaterReadsOfTheList",
         {},
         "MATCH (p:Person {name: 'Ann'}) WITH collect(p) AS l FOREACH (m IN l | SET m.age = 31) "
         "RETURN l[0].age AS age, l AS l",
         {"age", "l"},
         {"31 | [(Ann)]"}},
        {"SetAndRemoveLastAcrossStatements",
         {"MATCH (p:Person) WITH collect(p) AS l FOREACH (m IN l | SET m.seen = true)",
          "MATCH (p:Person {name: 'Cy'}) WITH collect(p) AS l UNWIND l AS m REMOVE m.seen"},
         "MATCH (p:Person) WHERE p.seen RETURN p.name AS n",
         {"n"},
         {"Ann", "Bob"}},
        {"DeleteThroughUnwoundNode",
         {"MATCH (c:City) WITH collect(c) AS l UNWIND l AS x DETACH DELETE x"},
         "MATCH (n) RETURN count(*) AS c",
         {"c"},
         {"3"}},
        {"SubqueryImportsEntityLists",
         {},
         "MATCH (p:Person) WITH collect(p) AS l CALL { WITH l UNWIND l AS x RETURN x.name AS n } RETURN n",
         {"n"},
         {"Ann", "Bob", "Cy"}},
        {"PropertiesOfExpressions",
         {},
         "MATCH (n:City) WITH {b: {c: 5}} AS a, [null] AS l RETURN a.b.c AS c, a.b.missing AS missing, "
         "l[0].x AS none",
         {"c", "missing", "none"},
         {"5 | null | null"}},
    };
}

TEST_F(EntityValuesTest, EntitiesKeepTheirIdentityInsideValues) {
    // Makes a new file name for each case, case0.db, case1.db and so on. The directory is shared
    // and the open mode accepts an existing file, so a repeated name would bring back the data of
    // an earlier case.
    int number = 0;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // A fresh database per case: some cases write.
        engine.reset();
        // Closes the previous case's database, or the fixture's own in the first round, after its
        // engine and before the next one opens.
        db.reset();
        db = std::make_unique<Database>(dir.file("case" + std::to_string(number++) + ".db"),
                                        storage::OpenMode::OPEN_OR_CREATE, 256);
        db->open();
        engine = db->getQueryEngine();
        // The fixture and setup statements run outside the try, so an exception here ends the
        // whole test. One from the query fails only its own case.
        run(FIXTURE);
        for (const auto& step : c.setup) run(step);
        std::vector<std::string> rows;
        try {
            // Rendering happens inside the try as well, so an exception while reading an entity is
            // also reported under the case's name.
            rows = rowsOf(run(c.query), c.columns);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            // Skips the comparison, which would only add a second failure about empty rows.
            continue;
        }
        // A copy, because the case is const and sorting changes the list.
        std::vector<std::string> expected = c.rows;
        // Both sides are sorted as whole row texts. An ordered case skips this, so "Cy", "Bob",
        // "Ann" must arrive in just that sequence.
        if (!c.ordered) {
            std::sort(rows.begin(), rows.end());
            std::sort(expected.begin(), expected.end());
        }
        EXPECT_EQ(rows, expected);
    }
}

// Needs no fixture, since the query reads nothing but its parameter. $p.inner.k takes two steps:
// the first read gives a map, and the second reads 2 from it.
TEST_F(EntityValuesTest, ParameterMapsHaveProperties) {
    const PropertyValue::Map inner{{"k", 2}};
    const Params params{{"p", PropertyValue::Map{{"name", "X"}, {"inner", inner}}}};
    const auto result = run("RETURN $p.name AS n, $p.inner.k AS k", params);
    EXPECT_EQ(rowsOf(result, {"n", "k"}), std::vector<std::string>{"X | 2"});
}

// The counterpart of the PropertiesOfExpressions case: reading a property of a null element gives
// null, but reading one of the integer 1 is an error.
TEST_F(EntityValuesTest, PropertyOfAPlainValueIsAnError) {
    // Oslo supplies the one row that MATCH needs. On an empty database the expression would have
    // no row to be evaluated for, and no error would come.
    run(FIXTURE);
    const std::string error = errorOf("MATCH (n:City) WITH [1] AS l RETURN l[0].x AS x");
    EXPECT_NE(error.find("Cannot read the property 'x' of a value of type INTEGER"), std::string::npos) << error;
}

// An exception from execution leaves run() before its commit, and the counts at the end check that
// nothing of the refused statements stayed behind.
TEST_F(EntityValuesTest, StoringEntitiesIsRefusedAndWritesNothing) {
    run(FIXTURE);
    // Covers the ways an entity could reach a property: a list of nodes, a node in a map in a
    // list, a map merged with +=, a list of relationships, and the properties of a created node
    // and a created relationship.
    const std::vector<std::string> refused = {
        "MATCH (b:Person) WITH collect(b) AS l MATCH (a:Person {name: 'Ann'}) SET a.friends = l",
        "MATCH (b:Person {name: 'Bob'}) MATCH (a:Person {name: 'Ann'}) SET a.friends = [1, {k: b}]",
        "MATCH (b:Person {name: 'Bob'}) MATCH (a:Person {name: 'Ann'}) SET a += {friend: b}",
        "MATCH ()-[r:KNOWS]->() WITH collect(r) AS rs MATCH (a:Person {name: 'Ann'}) SET a.rels = rs",
        "MATCH (n:Person {name: 'Ann'}) CREATE ({p: n})",
        "MATCH (n:Person {name: 'Ann'}), (c:City) CREATE (n)-[:R {p: [n]}]->(c)",
    };
    for (const auto& query : refused) {
        SCOPED_TRACE(query);
        // The streamed call is evaluated only when the check fails, and it then runs the statement
        // a second time to show its message.
        EXPECT_NE(errorOf(query).find("Cannot store a node or relationship in the property"), std::string::npos)
            << errorOf(query);
    }
    // The statements share one database, so these checks cover them together. A node left by the
    // CREATE would make 5 here, and a stored relationship would make 4 below.
    EXPECT_EQ(rowsOf(run("MATCH (n) RETURN count(*) AS c"), {"c"}), std::vector<std::string>{"4"});
    EXPECT_EQ(rowsOf(run("MATCH ()-[r]->() RETURN count(r) AS c"), {"c"}), std::vector<std::string>{"3"});
    // Catches a SET that took effect before it was refused: friends, friend or rels would appear
    // among Ann's keys.
    EXPECT_EQ(rowsOf(run("MATCH (a:Person {name: 'Ann'}) RETURN keys(a) AS k"), {"k"}),
              std::vector<std::string>{"[age, name]"});
}

}  // namespace
}  // namespace graph::test
