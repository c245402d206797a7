#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "narrow_rows.hpp"
#include "query/execution/operators/aggregate_operator.hpp"
#include "query/physical_plan_converter.hpp"

namespace graph::test {
namespace {

// Counts of relationships, degrees grouped by the start node, and counts
// over scans with conditions: each must give the rows the general path
// gives (every hop expanded row by row, every map loaded whole).
const char* const kQueries[] = {
    // The relationships of a type, of any type, of a type never stored.
    "MATCH ()-[r:KNOWS]->() RETURN count(r) AS c",
    "MATCH ()-[r]->() RETURN count(*) AS c, count(r) AS d",
    "MATCH ()<-[r:LIVES_IN]-() RETURN count(r) AS c",
    "MATCH ()-[r:NOSUCH]->() RETURN count(r) AS c",
    // Both directions: a loop is one row, any other relationship two.
    "MATCH ()-[r:KNOWS]-() RETURN count(r) AS c",
    "MATCH ()-[r]-(b) RETURN count(b) AS c",
    // Degrees grouped by the start node, few and many start nodes.
    "MATCH (a)-[:KNOWS]->(b) RETURN a.name AS n, count(b) AS c ORDER BY c DESC, n LIMIT 10",
    "MATCH (a:Person)-[:KNOWS]-(b) RETURN a.name AS n, count(*) AS c ORDER BY n",
    "MATCH (a:Person)<-[r]-() RETURN a.name AS n, count(r) AS c ORDER BY n",
    "MATCH (a)-[:KNOWS]->(b) RETURN a, count(b) AS c ORDER BY a.name, a.i",
    "MATCH (a:Many)-[r:KNOWS]->() RETURN a.i % 10 AS k, count(r) AS c, sum(a.i) AS s ORDER BY k",
    "MATCH (a:Many)-[r]-() RETURN count(r) AS c, min(a.i) AS lo, max(a.i) AS hi, collect(DISTINCT a.i % 3) AS m",
    "MATCH (a:Many)<-[:LIKES]-(b) RETURN a.i % 2 AS k, count(b) AS c, avg(a.i) AS g ORDER BY k",
    "MATCH (:Person {name: $name})-[:KNOWS]->() RETURN count(*) AS c",
    "MATCH (a:Person) WHERE a.age > 26 MATCH (a)-[:KNOWS]->(b) RETURN count(b) AS c",
    // Shapes that keep the general path: the hop's ends read, bound or
    // distinct.
    "MATCH (a)-[r:KNOWS]->(b) RETURN count(DISTINCT b) AS c, count(b.name) AS n",
    "MATCH (a)-[r]->(a) RETURN count(r) AS c",
    "MATCH (a)-[r:KNOWS]->(b:Person) RETURN count(r) AS c",
    "MATCH (a)-[r:KNOWS {since: 1999}]->(b) RETURN count(r) AS c",
    "MATCH (a)-[r]->(b) RETURN type(r) AS t, count(*) AS c ORDER BY t",
    // Far nodes nothing reads but their ids.
    "MATCH (a:Many)-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(DISTINCT c) AS c",
    "MATCH (:Person {name: $name})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(DISTINCT c) AS c, count(c) AS n",
    "MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(a) RETURN count(*) AS c",
    // Counts over a scan with its conditions.
    "MATCH (p:Person) WHERE p.age > 26 RETURN count(p) AS c",
    "MATCH (p:Many) WHERE p.i > 100 AND p.i <= 2000 RETURN count(p) AS c, sum(p.i) AS s",
    "MATCH (p:Many) WHERE p.i % 3 = 0 RETURN p.i % 2 AS k, count(*) AS c ORDER BY k",
    "MATCH (p:Person) RETURN count(p) AS c, count(DISTINCT p) AS d",
    "MATCH (n) RETURN count(n) AS c",
    "MATCH (p:Person {name: $name}) RETURN count(p) AS c",
    // Groups by the thousand, which a low spill budget sends to temporary
    // files: degrees, a scan's values, rows of the general path; the hub's
    // degree past a byte.
    "MATCH (a:Many)-[:KNOWS]->(b) RETURN a.i AS i, count(b) AS c ORDER BY c DESC, i LIMIT 5",
    "MATCH (a:Many)-[:LIKES]-(b) RETURN a.i AS i, count(*) AS c ORDER BY c DESC, i LIMIT 5",
    "MATCH (p:Many) RETURN p.i AS k, count(*) AS c, sum(p.i) AS s, count(p) AS n ORDER BY s DESC LIMIT 5",
    "MATCH (p:Many) WHERE p.i > 10 RETURN toString(p.i) AS k, count(*) AS c ORDER BY k LIMIT 5",
    "MATCH (a:Many)-[r]-(b) RETURN a.i AS i, collect(type(r)) AS t, count(b.i) AS c ORDER BY i DESC LIMIT 5",
};

class DegreeCountRowsTest : public EngineTest {
protected:
    void SetUp() override {
        run(FIXTURE);
        // A loop, parallel relationships, one deleted, and more start nodes
        // than a walk of their chains serves: a ring with loops and a second
        // type among them.
        run("MATCH (c {name: 'Cy'}) CREATE (c)-[:KNOWS]->(c)");
        run("MATCH (a {name: 'Ann'}), (b {name: 'Bob'}) CREATE (a)-[:KNOWS]->(b), (b)-[:KNOWS]->(a)");
        run("MATCH (a {name: 'Ann'}), (c {name: 'Cy'}) CREATE (a)-[:GONE]->(c), (c)-[:KNOWS]->(a)");
        run("MATCH ()-[r:GONE]->() DELETE r");
        run("CREATE INDEX ON :Many(i)");
        run("UNWIND range(1, 3000) AS i CREATE (:Many {i: i})");
        run("UNWIND range(1, 3000) AS i MATCH (a:Many {i: i}), (b:Many {i: i % 3000 + 1}) CREATE (a)-[:KNOWS]->(b)");
        run("MATCH (a:Many) WHERE a.i % 7 = 0 CREATE (a)-[:KNOWS]->(a)");
        run("UNWIND range(5, 3000, 5) AS i MATCH (a:Many {i: i}), (b:Many {i: (i * 7) % 3000 + 1}) "
            "CREATE (a)-[:LIKES]->(b)");
        run("MATCH (a:Many {i: 12}), (p {name: 'Bob'}) CREATE (a)-[:KNOWS]->(p)");
        run("MATCH (a:Many {i: 2990}), (b:Many) WHERE b.i <= 600 CREATE (a)-[:LIKES]->(b)");
        run("CREATE INDEX ON :Person(name)");
    }
    size_t spillBudget = query::execution::operators::AggregateOperator::kDefaultSpillBudget;

    void TearDown() override {
        query::execution::operators::AggregateOperator::setDefaultSpillBudget(
            query::execution::operators::AggregateOperator::kDefaultSpillBudget);
        query::PhysicalPlanConverter::setDegreeCounts(true);
        query::PhysicalPlanConverter::setNarrowLoads(true);
    }

    std::vector<std::string> rowsWith(const std::string& text, bool general, bool inOpenTransaction) const {
        // The general path holds its groups in memory.
        query::execution::operators::AggregateOperator::setDefaultSpillBudget(
            general ? std::numeric_limits<size_t>::max() : spillBudget);
        query::PhysicalPlanConverter::setDegreeCounts(!general);
        query::PhysicalPlanConverter::setNarrowLoads(!general);
        const Params params = {{"name", PropertyValue("Ann")}};
        if (!inOpenTransaction) return rowsWithProperties(run(text, params));
        query::QueryContext context;
        context.parameters = params;
        context.transactionMode = 0;
        return rowsWithProperties(engine->executePlan(engine->buildPlan(text, query::Language::Cypher), context));
    }

    void expectGeneralRows(bool inOpenTransaction = false, bool coldCache = false) const {
        for (const char* text : kQueries) {
            const std::vector<std::string> general = rowsWith(text, true, inOpenTransaction);
            if (coldCache) db->getStorage()->getDataManager()->clearCache();
            EXPECT_EQ(rowsWith(text, false, inOpenTransaction), general) << text;
        }
    }
};

TEST_F(DegreeCountRowsTest, UnsavedChangesGiveTheRowsOfTheGeneralPath) { expectGeneralRows(); }

TEST_F(DegreeCountRowsTest, GroupsSentToTemporaryFilesGiveTheRowsOfTheGeneralPath) {
    spillBudget = 1;
    expectGeneralRows();
    expectGeneralRows(true);
}

TEST_F(DegreeCountRowsTest, SavedRecordsGiveTheRowsOfTheGeneralPath) {
    db->getStorage()->save();
    expectGeneralRows(false, true);
    expectGeneralRows();
}

// Relationships deleted and made in the open transaction, a node deleted
// with its relationships: the counts see the transaction's own changes.
TEST_F(DegreeCountRowsTest, ChangesOfAnOpenTransactionGiveTheRowsOfTheGeneralPath) {
    db->getStorage()->save();
    Transaction txn = db->beginTransaction();
    for (const char* change : {
             "MATCH (a:Many)-[r:KNOWS]->() WHERE a.i % 4 = 0 DELETE r",
             "MATCH (b {name: 'Bob'}) DETACH DELETE b",
             "MATCH (a:Many {i: 3}) CREATE (a)-[:KNOWS]->(a), (a)-[:KNOWS]->(:Person {name: 'Eve'})",
             "MATCH (a:Many), (c {name: 'Cy'}) WHERE a.i > 2990 CREATE (c)-[:KNOWS]->(a), (a)-[:LIKES]->(c)",
             "MATCH (p:Many) WHERE p.i < 50 SET p.i = p.i + 5000",
         }) {
        query::QueryContext context;
        context.transactionMode = 0;
        engine->executePlan(engine->buildPlan(change, query::Language::Cypher), context);
    }
    expectGeneralRows(true);
    txn.rollback();
    expectGeneralRows();
}

// size() of a pattern comprehension counts its matches without building
// the list; reduce() over the same comprehension builds it. Both must agree
// on every node, before and after a save.
TEST_F(DegreeCountRowsTest, SizesOfPatternComprehensionsCountTheirMatches) {
    const char* const comprehensions[] = {
        "[(a)-[:KNOWS]->(b) | b]",
        "[(a)-[:KNOWS]-(b) | b.name]",  // a loop is one match
        "[(a)<-[r]-(b) | r]",
        "[(a)-[r:KNOWS]->(b) | r.since]",
        "[(a)-[:KNOWS]->(b:Person) | 1]",
        "[(a)-[:KNOWS]->(b) WHERE b.name = 'Bob' | b]",
        "[(a)-[:KNOWS]->(b) | a.name]",
        "[(a)-[:NOSUCH]->(b) | b]",
        "[(a)-[:KNOWS]->(c) | c]",  // c is bound by the MATCH: only that node
    };
    auto expectAgreement = [&](const char* when) {
        for (const char* c : comprehensions) {
            const std::string text = std::string("MATCH (a), (c {name: 'Cy'}) RETURN a.name AS n, a.i AS i, size(") + c +
                                     ") AS s, reduce(k = 0, x IN " + c + " | k + 1) AS r";
            const query::QueryResult result = run(text);
            ASSERT_EQ(result.rows.size(), 3004u) << text;
            for (const auto& row : result.rows) {
                ASSERT_EQ(row.at("s").asValue(), row.at("r").asValue())
                    << when << ": " << text << " at " << row.at("n").asValue().toString() << "/"
                    << row.at("i").asValue().toString();
            }
        }
    };
    expectAgreement("unsaved");
    db->getStorage()->save();
    expectAgreement("saved");
    const query::QueryResult figures = run(
        "MATCH (c {name: 'Cy'}) RETURN size([(c)-[:KNOWS]-(x) | x]) AS both, size([(c)-[:KNOWS]->(x) | 0]) AS out");
    ASSERT_EQ(figures.rows.size(), 1u);
    // Cy: Bob->Cy, the loop, Cy->Ann.
    EXPECT_EQ(figures.rows[0].at("both").asValue(), PropertyValue(int64_t{3}));
    EXPECT_EQ(figures.rows[0].at("out").asValue(), PropertyValue(int64_t{2}));
}

// The figures themselves, so both paths cannot agree on a wrong one.
TEST_F(DegreeCountRowsTest, CountsMatchTheGraph) {
    struct Case {
        const char* text;
        int64_t count;
    };
    // KNOWS: 2 from the fixture, Cy's loop, 3 more, 3000 in the ring, 428
    // loops and one to Bob.
    const Case cases[] = {
        {"MATCH ()-[r:KNOWS]->() RETURN count(r) AS c", 3435},
        {"MATCH ()-[r:KNOWS]-() RETURN count(r) AS c", 2 * 3435 - 429},
        {"MATCH ()-[r:GONE]->() RETURN count(r) AS c", 0},
        {"MATCH (a {name: 'Bob'})-[:KNOWS]-() RETURN count(*) AS c", 5},
        {"MATCH (a:Many)-[:KNOWS]->() RETURN count(*) AS c", 3429},
        // The hub: 600 and the one every fifth node has; late among the rows,
        // so its degree comes from the table.
        {"MATCH (a:Many)-[:LIKES]-() RETURN a.i AS i, count(*) AS c ORDER BY c DESC LIMIT 1", 601},
    };
    for (const Case& c : cases) {
        const query::QueryResult result = run(c.text);
        ASSERT_EQ(result.rows.size(), 1u) << c.text;
        EXPECT_EQ(result.rows[0].at("c").asValue(), PropertyValue(c.count)) << c.text;
    }
}

// Keyed hop counts inside a read-only transaction after commits that
// deleted and made relationships at the same nodes, a loop and a far node's
// new label, read where they are stored: loops, several types and each
// direction, the far node labelled or not, the key in WHERE or in the
// pattern.
TEST_F(DegreeCountRowsTest, KeyedHopCountsInAReadOnlyTransactionSeeTheLastCommit) {
    const char* const hops[] = {
        "MATCH (a:Person {name: $name})-[:KNOWS]->() RETURN count(*) AS c",
        "MATCH (a:Person)-[:KNOWS]->() WHERE a.name = $name RETURN count(*) AS c",
        "MATCH (a:Person {name: $name})<-[:KNOWS]-() RETURN count(*) AS c",
        "MATCH (a:Person {name: $name})-[:KNOWS]-() RETURN count(*) AS c",
        "MATCH (a:Person {name: $name})-[]-() RETURN count(*) AS c",
        "MATCH (a:Person {name: $name})-[r]->() RETURN count(r) AS c",
        "MATCH (a:Person {name: $name})-[:KNOWS]->(b:Person) RETURN count(*) AS c",
        "MATCH (a:Person)-[:KNOWS]-(b:Admin) WHERE a.name = $name RETURN count(b) AS c",
        "MATCH (a:Person {name: $name})<-[r]-(:Person) RETURN count(r) AS c",
    };
    const char* const names[] = {"Ann", "Bob", "Cy"};
    auto count = [&](const char* text, const char* name, bool general) {
        query::PhysicalPlanConverter::setDegreeCounts(!general);
        query::QueryContext context;
        context.parameters = {{"name", PropertyValue(name)}};
        context.transactionMode = 2;
        const query::QueryResult result =
            engine->executePlan(engine->buildPlan(text, query::Language::Cypher), context);
        return result.rows.size() == 1 ? result.rows[0].at("c").asValue() : PropertyValue();
    };
    // Every count by both paths, which must agree, in a read-only transaction.
    auto counts = [&](const char* when) {
        Transaction reader = db->beginReadOnlyTransaction();
        std::vector<PropertyValue> seen;
        for (const char* text : hops) {
            for (const char* name : names) {
                const PropertyValue general = count(text, name, true);
                EXPECT_EQ(count(text, name, false), general) << when << ": " << text << " from " << name;
                seen.push_back(general);
            }
        }
        reader.commit();
        return seen;
    };

    db->getStorage()->save();
    run("MATCH ({name: 'Ann'})-[r:KNOWS {since: 1999}]->() DELETE r");
    run("MATCH (a {name: 'Ann'}), (c {name: 'Cy'}) CREATE (a)-[:KNOWS]->(c), (c)-[:LIKES]->(c)");
    run("MATCH ({name: 'Bob'})-[r:KNOWS]->({name: 'Cy'}) DELETE r");
    run("MATCH (a {name: 'Ann'}) SET a:Admin");
    const std::vector<PropertyValue> committed = counts("committed");
    // KNOWS of Ann: ->Bob, ->Cy, Bob->, Cy->; of Bob: ->Ann, Ann->, Many 12->;
    // of Cy: the loop, ->Ann, Ann->.
    const int64_t knows[][3] = {{2, 1, 2}, {2, 1, 2}, {2, 2, 2}, {4, 3, 3}};
    for (size_t hop = 0; hop < 4; ++hop) {
        for (size_t name = 0; name < 3; ++name) {
            EXPECT_EQ(committed[3 * hop + name], PropertyValue(knows[hop][name]))
                << hops[hop] << " from " << names[name];
        }
    }
    // Cy of any type both ways: the two loops once each, Cy->Ann, Ann->Cy.
    EXPECT_EQ(committed[3 * 4 + 2], PropertyValue(int64_t{4}));
    // Again with every segment read from the file.
    db->getStorage()->getDataManager()->clearCache();
    EXPECT_EQ(counts("cold"), committed);
}

// A keyed hop count run again and again keeps its tree between runs (the
// scan's batches and the count's row handed back and built in again): each
// run gives its own key's count, nothing of the run before, a key without a
// node included.
TEST_F(DegreeCountRowsTest, AKeptHopCountGivesEachRunItsOwnKeysCount) {
    const char* const texts[] = {
        "MATCH (a:Many {i: $i})-[:KNOWS]->() RETURN count(*) AS c",
        "MATCH (a:Many)-[:KNOWS]->() WHERE a.i = $i RETURN count(*) AS c",
        "MATCH (a:Many {i: $i})-[:KNOWS]->(b:Many) RETURN count(*) AS c",
    };
    struct Case {
        int64_t i;
        int64_t any;   // KNOWS out of Many i
        int64_t many;  // of them, to a Many
    };
    // 7 and 14 have their loops beside the ring; 12 its KNOWS to Bob.
    const Case cases[] = {{1, 1, 1}, {7, 2, 2}, {12, 2, 1}, {0, 0, 0}, {14, 2, 2}, {3, 1, 1}, {0, 0, 0}, {12, 2, 1}};
    for (size_t t = 0; t < std::size(texts); ++t) {
        for (int pass = 0; pass < 2; ++pass) {
            for (const Case& c : cases) {
                const query::QueryResult result = run(texts[t], {{"i", PropertyValue(c.i)}});
                ASSERT_EQ(result.rows.size(), 1u) << texts[t] << " at " << c.i;
                EXPECT_EQ(result.rows[0].at("c").asValue(), PropertyValue(t == 2 ? c.many : c.any))
                    << texts[t] << " at " << c.i;
            }
        }
    }
}

}  // namespace
}  // namespace graph::test
