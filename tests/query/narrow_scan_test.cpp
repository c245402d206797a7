/*
 * Runs each query twice over a small graph of Person nodes, once with narrow property loads
 * switched on and once with them off, and requires the same rows. The run with the switch off is
 * the reference, so the expected figures are not written out. The switch outlives a test, so the
 * fixture puts it back on afterwards.
 */
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "narrow_rows.hpp"
#include "query/physical_plan_converter.hpp"

namespace graph::test {
namespace {

class NarrowScanTest : public EngineTest {
protected:
    void SetUp() override {
        run(FIXTURE);
        // An average, sum or count(p.age) must skip this node's null age, while count(p) still
        // counts it. A query that returns the whole node must still show the city.
        run("CREATE (:Person {name: 'Dee', city: 'Rome'})");  // no age, a key no query reads
        run("CREATE INDEX ON :Person(name)");
    }
    void TearDown() override { query::PhysicalPlanConverter::setNarrowLoads(true); }

    // The switch is set before the query is planned, and the rows are text before the next call
    // flips it.
    std::vector<std::string> rowsWith(const std::string& text, bool narrow) const {
        query::PhysicalPlanConverter::setNarrowLoads(narrow);
        return rowsWithProperties(run(text));
    }
};

TEST_F(NarrowScanTest, RowsEqualThoseOfFullLoads) {
    // In the range from 'B' up to 'D', "Bob" falls inside and "Dee" outside, because a longer
    // string sorts after its own prefix.
    const char* const queries[] = {
        "MATCH (p:Person) RETURN p.name AS n, p.age AS a ORDER BY n",
        "MATCH (p:Person) WHERE p.age > 26 RETURN p.name AS n ORDER BY n",
        "MATCH (p:Person) WHERE p.age IS NULL RETURN p.name AS n",
        "MATCH (p:Person) RETURN p.age / 10 AS b, avg(p.age) AS a ORDER BY b",
        "MATCH (p:Person) RETURN count(*) AS c, sum(p.age) AS s",
        "MATCH (p:Person) RETURN count(*) AS c",
        "MATCH (p:Person) WITH count(*) AS c RETURN c",
        "MATCH (p:Person) RETURN p.name AS n ORDER BY p.age DESC SKIP 1 LIMIT 2",
        "MATCH (p:Person) RETURN CASE WHEN p.age IN [25, 30] THEN p.name ELSE 'x' END AS c ORDER BY c",
        "MATCH (p:Person {name: 'Bob'}) RETURN p.age AS a",
        "MATCH (p:Person) WHERE p.name >= 'B' AND p.name < 'D' RETURN p.age AS a ORDER BY a",
        "MATCH (p:Person) WITH p.name AS n, p.age AS a WHERE a > 20 RETURN n ORDER BY n",
        "MATCH (p:Person) RETURN p ORDER BY p.name",
        "MATCH (p:Person) WITH p RETURN p.name AS n, p AS q ORDER BY n",
        "MATCH (p:Person) RETURN properties(p) AS m ORDER BY p.name",
        "MATCH (p:Person) RETURN keys(p) AS k ORDER BY p.name",
        "MATCH (p:Person) RETURN p{.age} AS m ORDER BY p.name",
        "MATCH (p:Person) RETURN collect(p) AS c",
        "MATCH (p:Person) RETURN count(p) AS c, count(p.age) AS d",
        "MATCH (p:Person) RETURN [x IN [p] | x.name] AS l ORDER BY p.name",
        "MATCH (p:Person) WHERE exists((p)-[:KNOWS]->()) RETURN p.name AS n ORDER BY n",
        "MATCH (p:Person)-[:KNOWS]->(q) RETURN p.name AS a, q AS b ORDER BY a",
        "MATCH (p) RETURN labels(p) AS l, p.name AS n ORDER BY n",
        "MATCH (p:Person {name: 'Ann'}) RETURN p",
    };
    for (const char* text : queries) {
        // Each call sets the switch itself, so it does not matter which operand is evaluated
        // first.
        EXPECT_EQ(rowsWith(text, true), rowsWith(text, false)) << text;
    }
}

TEST_F(NarrowScanTest, ExplainTextUnchanged) {
    for (const char* text : {"EXPLAIN MATCH (p:Person) RETURN p.age AS a",
                             "EXPLAIN MATCH (p:Person {name: 'Ann'}) WHERE p.age > 1 RETURN p.age AS a"}) {
        EXPECT_EQ(rowsWith(text, true), rowsWith(text, false)) << text;
    }
}

}  // namespace
}  // namespace graph::test
