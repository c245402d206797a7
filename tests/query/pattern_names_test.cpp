/*
 * Builds a table of statements whose patterns take property values from names bound elsewhere in
 * the query, and runs it through the statement table fixture. Each form is tried under MATCH and
 * OPTIONAL MATCH, and the whole set is repeated with an index on the property, which must not
 * change any row. Further cases cover OPTIONAL MATCH with unmatched rows and MERGE, where a second
 * query counts what the graph holds afterwards. Each case carries the statements that set up its
 * graph.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/statement_table.hpp"

namespace graph::test {
namespace {

using Row = std::vector<PropertyValue>;

using Case = StatementCase;

// K 1, and K 2 -[:R {w: 5}]-> K 3.
const std::string GRAPH = "CREATE (:K {t: 1}), (:K {t: 2})-[:R {w: 5}]->(:K {t: 3})";
const std::string INDEX = "CREATE INDEX ON :K(t)";

PropertyValue i(int64_t n) { return PropertyValue(n); }

// A pattern whose property values read a name an earlier clause (or an
// earlier or later part of the same clause) binds, and the t it finds.
struct Form {
    std::string name;
    std::string before;   // the clauses that bind the names read
    std::string pattern;  // read under MATCH and OPTIONAL MATCH alike
    // The t of the single row expected; a form must match exactly one node n.
    int64_t found;
};

// The only relationship runs from t 2 to t 3, so the forms that follow it find 3. The others reach
// their number through the map: with x.t = 1, for example, x.t + 1 asks for the node with t 2.
const std::vector<Form> FORMS = {
    {"a node map reads a property of an unwound map", "UNWIND [{t: 2}] AS r", "(n:K {t: r.t})", 2},
    {"a node map reads an unwound value", "UNWIND [2] AS r", "(n:K {t: r})", 2},
    {"a node map reads a function of an unwound value", "UNWIND ['2'] AS r", "(n:K {t: toInteger(r)})", 2},
    {"a node map reads a node of an earlier MATCH", "MATCH (x:K {t: 1})", "(n:K {t: x.t + 1})", 2},
    {"a node map reads a WITH alias", "UNWIND [1] AS u WITH u + 2 AS v", "(:K)-[:R]->(n:K {t: v})", 3},
    {"a named relationship map reads an unwound value", "UNWIND [5] AS w", "(:K)-[e:R {w: w}]->(n)", 3},
    {"an unnamed relationship map reads an unwound value", "UNWIND [5] AS w", "(:K)-[:R {w: w}]->(n)", 3},
    {"an incoming relationship map reads an unwound value", "UNWIND [5] AS w", "(n)<-[:R {w: w}]-(:K)", 3},
    {"a node map after a range of hops reads an unwound value", "UNWIND [3] AS r",
     "(:K {t: 2})-[:R*1..2]->(n:K {t: r})", 3},
    {"a node map in a named path reads an unwound value", "UNWIND [3] AS r", "p = (:K)-[:R]->(n {t: r})", 3},
    {"a chain node map reads the bound start node", "MATCH (x:K {t: 2})", "(x)-[:R]->(n {t: x.t + 1})", 3},
    {"a second part reads the first part and the input", "UNWIND [2] AS r", "(x:K {t: r}), (n:K {t: x.t + 1})",
     3},
    {"a first part reads a later part", "UNWIND [2] AS r", "(n:K {t: x.t + 1}), (x:K {t: r})", 3},
    {"a node map reads a parameter beside an unwound value", "UNWIND [0] AS z", "(n:K {t: $t + z})", 2},
};

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const bool indexed : {false, true}) {
        std::vector<std::string> setup = {GRAPH};
        // The index goes in front of the graph, so it exists before the nodes are created.
        if (indexed) setup.insert(setup.begin(), INDEX);
        const std::string suffix = indexed ? " (indexed)" : "";
        for (const auto& form : FORMS) {
            for (const std::string clause : {"MATCH", "OPTIONAL MATCH"}) {
                // The parameter t is passed with each form, although only the last one reads $t: 2
                // + 0 = 2. A match exists in all of them, so OPTIONAL MATCH has to return the same
                // row as MATCH.
                all.push_back({.name = clause + ": " + form.name + suffix,
                               .setup = setup,
                               .statement = form.before + " " + clause + " " + form.pattern + " RETURN n.t AS t",
                               .params = {{"t", i(2)}},
                               .columns = {"t"},
                               .rows = {{i(form.found)}}});
            }
        }

        // OPTIONAL MATCH extends each row on its own.
        all.push_back({.name = "OPTIONAL MATCH pairs each row with its own match" + suffix,
                       .setup = setup,
                       .statement = "UNWIND [1, 7, 3] AS r OPTIONAL MATCH (n:K {t: r}) RETURN r, n.t AS t",
                       .columns = {"r", "t"},
                       .rows = {{i(1), i(1)}, {i(7), {}}, {i(3), i(3)}}});
        // For x.t = 2 the map asks for w 5, which the relationship has, and 3 > 2 holds. For 1 it
        // asks for w 4 and for 3 there is no outgoing relationship, so these rows stay with a null
        // t. The WHERE belongs to the OPTIONAL MATCH and must not remove them.
        all.push_back({.name = "OPTIONAL MATCH with a map and a WHERE reading the input" + suffix,
                       .setup = setup,
                       .statement = "MATCH (x:K) OPTIONAL MATCH (x)-[e:R {w: x.t + 3}]->(n:K) WHERE n.t > x.t "
                                    "RETURN x.t AS x, n.t AS t",
                       .columns = {"x", "t"},
                       .rows = {{i(1), {}}, {i(2), i(3)}, {i(3), {}}}});
        // The row with 2 finds its node, and the check gives 2 * 10 + 2 = 22. The row with 7 finds
        // none: SET writes nothing for it, but the row is still returned.
        all.push_back({.name = "SET after OPTIONAL MATCH writes the node found" + suffix,
                       .setup = setup,
                       .statement = "UNWIND [2, 7] AS r OPTIONAL MATCH (n:K {t: r}) SET n.seen = r RETURN r",
                       .columns = {"r"},
                       .rows = {{i(2)}, {i(7)}},
                       .check = "MATCH (n:K) WHERE n.seen IS NOT NULL RETURN n.t * 10 + n.seen AS c",
                       .checkRows = {{i(22)}}});

        // MERGE finds what MATCH finds, and creates only what is missing.
        const std::string nodes = "MATCH (n:K) RETURN count(n) AS c";
        const std::string edges = "MATCH ()-[e:R]->() RETURN count(e) AS c";
        // The graph starts with three nodes and one relationship. Merging t 2 and 4 adds only the
        // node for 4, which makes four. With a.t + b.t = 2 + 3 = 5 the existing relationship is
        // found and the count stays 1, while w 5 and 6 add one relationship for the 6 and give 2.
        const std::vector<Case> merges = {
            {.name = "MERGE of a node whose map reads an unwound value",
             .statement = "UNWIND [2, 4] AS r MERGE (n:K {t: r}) RETURN n.t AS t",
             .rows = {{i(2)}, {i(4)}},
             .check = nodes,
             .checkRows = {{i(4)}}},
            {.name = "MERGE of a node whose map reads a property of an unwound map",
             .statement = "UNWIND [{t: 2}] AS r MERGE (n:K {t: r.t}) RETURN n.t AS t",
             .rows = {{i(2)}},
             .check = nodes,
             .checkRows = {{i(3)}}},
            {.name = "MERGE of a node whose map reads a node of an earlier MATCH",
             .statement = "MATCH (x:K {t: 1}) MERGE (n:K {t: x.t + 1}) RETURN n.t AS t",
             .rows = {{i(2)}},
             .check = nodes,
             .checkRows = {{i(3)}}},
            {.name = "MERGE of a relationship whose map reads both ends",
             .statement = "MATCH (a:K {t: 2}), (b:K {t: 3}) MERGE (a)-[e:R {w: a.t + b.t}]->(b) RETURN e.w AS t",
             .rows = {{i(5)}},
             .check = edges,
             .checkRows = {{i(1)}}},
            {.name = "MERGE of an unnamed relationship whose map reads an unwound value",
             .statement = "UNWIND [5, 6] AS w MATCH (a:K {t: 2}), (b:K {t: 3}) MERGE (a)-[:R {w: w}]->(b) "
                          "RETURN w AS t",
             .rows = {{i(5)}, {i(6)}},
             .check = edges,
             .checkRows = {{i(2)}}},
        };
        // Taken by value because the list is const: the copy receives the suffix, setup and column
        // name that these cases share, and is then moved into the table.
        for (Case merge : merges) {
            merge.name += suffix;
            merge.setup = setup;
            merge.columns = {"t"};
            all.push_back(std::move(merge));
        }
    }
    return all;
}

using PatternNamesTest = StatementTableTest;

TEST_F(PatternNamesTest, PatternValuesReadTheNamesBoundBeforeThem) { runTable(cases()); }

}  // namespace
}  // namespace graph::test
