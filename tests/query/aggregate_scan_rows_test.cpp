#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "narrow_rows.hpp"
#include "query/physical_plan_converter.hpp"

namespace graph::test {
namespace {

// Grouping straight over a node scan reads the rows as values, and other
// narrow reads take only the loaded keys of each node; with narrow loads off
// the same query runs over whole nodes. The data mixes what the
// value reads must get right: integers and doubles, strings, nulls and
// missing keys, several labels, and more nodes than one scan window holds.
class AggregateScanRowsTest : public EngineTest {
protected:
    void SetUp() override {
        run("UNWIND range(1, 1500) AS i CREATE (:Person {id: i, age: i % 83})");
        run("CREATE (:Person {id: 2001, age: 41.5, v: 2}), (:Person {id: 2002, v: '7'}), (:Person {id: 2003}), "
            "(:Person:Admin {id: 2004, age: 12, name: 'Ann', v: 2.0}), (:Admin {id: 2005, age: 99}), "
            "(:Person {id: 2006, v: [1]}), (:Person {id: 2007, age: -0.0, v: true}), (:Person {id: 2008, age: 0.0}), (:City {age: 3})");
        // A deleted node and an emptied key leave holes in the id run.
        run("MATCH (p:Person) WHERE p.id IN [5, 700] DETACH DELETE p");
        run("MATCH (p:Person {id: 6}) REMOVE p.age");
    }
    void TearDown() override { query::PhysicalPlanConverter::setNarrowLoads(true); }

    // Statement by statement inside one transaction the caller holds.
    query::QueryResult runIn(const std::string& text) const {
        query::QueryContext context;
        return engine->executePlan(engine->buildPlan(text, query::Language::Cypher), context);
    }

    std::vector<std::string> rowsWith(const std::string& text, bool narrow, bool inTransaction = false) const {
        query::PhysicalPlanConverter::setNarrowLoads(narrow);
        engine->getPlanCache().clear();
        std::vector<std::string> rows = rowsWithProperties(inTransaction ? runIn(text) : run(text));
        query::PhysicalPlanConverter::setNarrowLoads(true);
        engine->getPlanCache().clear();
        return rows;
    }

    static const std::vector<std::string>& queries() {
        static const std::vector<std::string> texts = {
            "MATCH (p:Person) RETURN toInteger(p.age / 10) AS b, avg(p.age) AS a ORDER BY b",
            "MATCH (p:Person) RETURN p.age / 10 AS b, avg(p.age) AS a ORDER BY b",
            "MATCH (p:Person) RETURN count(*) AS c, count(p.age) AS d, sum(p.id) AS s, min(p.age) AS lo",
            "MATCH (p:Person:Admin) RETURN p.name AS n, max(p.age) AS m",
            "MATCH (p) RETURN p.age IS NULL AS missing, count(*) AS c ORDER BY missing",
            "MATCH (p:Person) RETURN collect(DISTINCT p.age % 7) AS l",
            "MATCH (p:Person) RETURN p.id % 3 AS k, count(DISTINCT p.age) AS d, stDev(p.age) AS s ORDER BY k",
            "MATCH (p:Person) RETURN count(p) AS c",
            "MATCH (p:Person) RETURN avg(p.age) AS a, count(p.v) AS v, count(*) AS c, collect(p.v) AS l",
            "MATCH (p:Person) RETURN p.v AS v, count(*) AS c, collect(p.id) AS ids ORDER BY c, v",
            "MATCH (p:Person) RETURN count(DISTINCT p.v) AS d, min(p.v) AS lo, max(p.v) AS hi",
            // Groups a value decides: 0.0 and -0.0 group as one value but
            // print apart.
            "MATCH (p:Person) RETURN p.age AS a, count(*) AS c ORDER BY a",
            "MATCH (p:Person) RETURN toString(p.age) AS s, count(*) AS c ORDER BY s",
            "MATCH (p:Person) RETURN p.age % 5 AS a, toInteger(p.id / 500) AS b, sum(p.id) AS s ORDER BY a, b",
            "MATCH (p:Person) RETURN abs(p.age - 40) AS a, count(*) AS c, sum(p.id * 2) AS s ORDER BY a",
            "MATCH (p:Person) RETURN p.id AS i, p.age AS a ORDER BY i",
            "MATCH (p:Person) WHERE p.age > 70 RETURN p.id AS i, p.v AS v ORDER BY i",
            "MATCH (p:Person) RETURN CASE WHEN p.age > 40 THEN 'old' ELSE 'young' END AS g, count(*) AS c ORDER BY g",
        };
        return texts;
    }
};

TEST_F(AggregateScanRowsTest, RowsEqualThoseOverWholeNodes) {
    for (const std::string& text : queries()) {
        const std::vector<std::string> rows = rowsWith(text, true);
        EXPECT_FALSE(rows.empty()) << text;
        EXPECT_EQ(rows, rowsWith(text, false)) << text;
    }
}

// Additions, changes and deletions of the running transaction, not yet
// saved, are seen as the record path sees them.
TEST_F(AggregateScanRowsTest, PendingChangesOfTheTransactionAreSeen) {
    db->getStorage()->flush();
    Transaction txn = db->beginTransaction();
    runIn("CREATE (:Person {id: 3000, age: 500}), (:Person {id: 3001, age: 5.5})");
    runIn("MATCH (p:Person) WHERE p.id IN [10, 11, 12] SET p.age = p.age + 1000");
    runIn("MATCH (p:Person {id: 20}) SET p.age = null");
    runIn("MATCH (p:Person) WHERE p.id IN [30, 31] DETACH DELETE p");
    runIn("MATCH (p:Person {id: 40}) REMOVE p:Person");
    runIn("MATCH (p:Admin {id: 2005}) SET p:Person");
    for (const std::string& text : queries()) {
        EXPECT_EQ(rowsWith(text, true, true), rowsWith(text, false, true)) << text;
    }
    const query::QueryResult counted = runIn("MATCH (p:Person) RETURN count(*) AS c");
    ASSERT_EQ(counted.rows.size(), 1u);
    // 1500 + 7 from SetUp, 2 of them deleted; here 2 added, 2 deleted, one
    // label dropped, one gained.
    EXPECT_EQ(column(counted, "c")[0], PropertyValue(int64_t{1500 + 7 - 2 + 2 - 2 - 1 + 1}));
    txn.rollback();
}

// A failure in a row's expression surfaces as it does over whole nodes.
TEST_F(AggregateScanRowsTest, ExpressionErrorsSurfaceAlike) {
    const std::string text = "MATCH (p:Person) RETURN p.v / 10 AS b, count(*) AS c";
    std::string narrowError;
    std::string wholeError;
    for (const bool narrow : {true, false}) {
        query::PhysicalPlanConverter::setNarrowLoads(narrow);
        engine->getPlanCache().clear();
        try {
            run(text);
        } catch (const std::exception& e) {
            (narrow ? narrowError : wholeError) = e.what();
        }
    }
    EXPECT_FALSE(wholeError.empty());
    EXPECT_EQ(narrowError, wholeError);
}

}  // namespace
}  // namespace graph::test
