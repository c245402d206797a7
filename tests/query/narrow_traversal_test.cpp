/*
 * Checks that hops over relationships give the same rows whether a plan loads only the properties
 * it needs or whole maps. The fixture extends the base graph with awkward shapes, and one shared
 * query list is then compared on unsaved data, on saved data with a cold and a warm cache, and
 * inside an open transaction. A last test deletes part of a stored map to show which plans read
 * it. Both converter switches outlive a query, so they are set before each one and restored after
 * each test.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include "core/blob.hpp"
#include "core/node.hpp"
#include "engine_fixture.hpp"
#include "narrow_rows.hpp"
#include "query/physical_plan_converter.hpp"

namespace graph::test {
namespace {

// Hops, their filters and every way a plan may use what they bind; each
// must give the rows of whole-map loads.
const char* const kQueries[] = {
    "MATCH (a:Person {name: 'Ann'})-[:KNOWS]->(b) RETURN count(*) AS c",
    "MATCH (a:Person)-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(DISTINCT c) AS d, count(c) AS c",
    "MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN a.name AS a, c.name AS c, c.v AS v ORDER BY a, c, v",
    "MATCH (a)-[r:KNOWS]->(b) RETURN a.name AS a, r.since AS s, r.w AS w, b.age AS g ORDER BY a, s, w, g",
    "MATCH (a)-[r]->(b) WHERE b.age > 26 OR r.w = 1 RETURN a.name AS a, b.name AS b ORDER BY a, b",
    "MATCH (a)-[r:KNOWS {since: 1999}]->(b {name: 'Bob'}) RETURN a.name AS a, b.age AS g",
    "MATCH (a)-[r {w: 2}]->(b:Person) RETURN b.name AS b",
    "MATCH (a)-[r]-(b) RETURN a.name AS a, b.name AS b, r.since AS s ORDER BY a, b, s",
    "MATCH (a)-[r]->(b) RETURN b.bio AS bio, r.note AS note ORDER BY a.name, b.name",
    "MATCH (a)-[r]->(b) RETURN b.name AS n, count(*) AS c ORDER BY n",
    "MATCH (a)-[r]->(b) RETURN b, count(*) AS c ORDER BY b.name",
    "MATCH (a)-[r]->(b) WITH count(b) AS c, count(DISTINCT r) AS d RETURN c, d",
    "MATCH (a)-[r]->(b) RETURN DISTINCT b ORDER BY b.name",
    "MATCH (a)-[r]->(b) RETURN a.name AS a, b, r ORDER BY a, b.name, r.since",
    "MATCH (a {name: 'Ann'})-[r]->(b) RETURN b AS n ORDER BY b.name LIMIT 2",
    "MATCH (a)-[r]->(b) RETURN properties(r) AS p, keys(b) AS k ORDER BY a.name, b.name, r.since",
    "MATCH (a)-[r]->(b) RETURN b{.name, .age} AS m, type(r) AS t ORDER BY a.name, b.name, r.since",
    "MATCH (a)-[r]->(b) RETURN a.name AS a, collect(b.name) AS bs, collect(r) AS rs ORDER BY a",
    "MATCH (a)-[r]->(b) RETURN a.name AS a, collect(b) AS bs ORDER BY a",
    "MATCH (a)-[r]->(b) WITH b, r RETURN b.name AS n, r.since AS s ORDER BY n, s",
    "MATCH (a)-[r]->(b)-[s]->(c) WHERE a <> c RETURN c.name AS n ORDER BY n",
    "MATCH (a)-[r]->(b) WHERE r.since > 2000 RETURN b.name AS n, b.bio AS bio",
    "MATCH (a)-->(b)-->(a) RETURN a.name AS n ORDER BY n",
    "MATCH p = (a {name: 'Ann'})-[:KNOWS]->(b) RETURN p, b.name AS n ORDER BY n",
    "MATCH p = (a {name: 'Ann'})-[:KNOWS*1..2]->(b) RETURN nodes(p) AS ns, relationships(p) AS rs ORDER BY b.name",
    "MATCH (a {name: 'Ann'})-[r:KNOWS*1..2]->(x) RETURN x.name AS n, size(r) AS s ORDER BY n, s",
    "MATCH (a {name: 'Ann'})-[r:KNOWS*1..3]->(x) RETURN x.name AS n, r AS rs ORDER BY n",
    "MATCH (a {name: 'Ann'})-[*0..3]->(x) RETURN count(*) AS c, count(DISTINCT x) AS d",
    "MATCH (a {name: 'Ann'})-[r*1..3]->(x {v: 1}) RETURN x.v AS v",
    "MATCH (a {name: 'Ann'})-[*1..3]->(x) RETURN x ORDER BY x.name",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS]->(b) RETURN a.name AS a, b.name AS b, r.since AS s "
    "ORDER BY a, b, s",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS]->(b) RETURN a.name AS a, b ORDER BY a, b.name",
    "MATCH (a)-->(b) RETURN b.name AS n UNION MATCH (a)<--(b) RETURN b.name AS n",
    "MATCH (a {name: 'Bob'})-->(b) CALL { WITH b MATCH (b)-[r]->(c) RETURN c } RETURN b.name AS b, c",
    "MATCH (a {name: 'Ann'})-[r]->(b) RETURN exists((b)-->()) AS e, b.name AS n ORDER BY n",
    // An index lookup made from a parameter at conversion.
    "MATCH (:Person {name: $name})-[r]->(b) RETURN b.name AS b, r.since AS s ORDER BY b, s",
    "MATCH (a:Person {name: $name})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(DISTINCT c) AS c, a.age AS g",
};

class NarrowTraversalTest : public EngineTest {
protected:
    // The order matters: the index is created once the nodes exist, and the MATCH clauses rely on
    // names that the base graph already supplies.
    void SetUp() override {
        run(FIXTURE);
        // A loop, twins with equal maps, keys that some hops and nodes lack,
        // and maps long enough to be kept in blob chains.
        run("MATCH (c {name: 'Cy'}) CREATE (c)-[:KNOWS {since: 2005, w: 2}]->(c)");
        // Both twins hold {v: 1} but are separate nodes, so grouping or DISTINCT on b must keep
        // two rows where comparing maps alone would merge them. The first relationship has no
        // properties and the second has only w, so r.since is null on both.
        run("MATCH (b {name: 'Bob'}) CREATE (b)-[:KNOWS]->(:Twin {v: 1}), (b)-[:KNOWS {w: 1}]->(:Twin {v: 1})");
        // The long text sits on the relationship as well as on the node, so reads of r.note and of
        // b.bio are both covered.
        run("MATCH (a {name: 'Ann'}) CREATE (a)-[:KNOWS {since: 2001, note: $long}]->"
            "(:Giant {name: 'Big', age: 41, bio: $long})",
            {{"long", PropertyValue(longText())}});
        // Patterns that name the Person label can start from this index. Those written as (a
        // {name: 'Ann'}) carry no label, so the list covers starts of both kinds.
        run("CREATE INDEX ON :Person(name)");
    }
    // The last query of a test may have left both switches off, which would carry over into later
    // tests in the same process.
    void TearDown() override {
        query::PhysicalPlanConverter::setNarrowLoads(true);
        query::PhysicalPlanConverter::setDegreeCounts(true);
    }

    // Gives 822 characters: the products run from 0 to 942361, which makes 702 digits, and each of
    // the 120 numbers adds a semicolon. The numbers differ from one another, so a piece lost or
    // swapped while the text is put together would show in the compared rows.
    static std::string longText() {
        std::string text;
        for (int i = 0; i < 120; ++i) text += std::to_string(i * 7919) + ";";
        return text;
    }
    std::shared_ptr<storage::DataManager> dataManager() const { return db->getStorage()->getDataManager(); }

    // In the thread's current transaction, or in one of its own when none.
    std::vector<std::string> rowsWith(const std::string& text, bool narrow, bool inOpenTransaction = false) const {
        // Full loads expand every hop too: a count that reads degrees reads no map.
        query::PhysicalPlanConverter::setNarrowLoads(narrow);
        query::PhysicalPlanConverter::setDegreeCounts(narrow);
        // Passed with every query, though only those that mention $name use it.
        const Params params = {{"name", PropertyValue("Ann")}};
        if (!inOpenTransaction) return rowsWithProperties(run(text, params));
        // Building and executing the plan directly lets this context be handed over, so the query
        // sees the uncommitted changes. The switches above must be set before buildPlan, since
        // they steer the conversion.
        query::QueryContext context;
        context.parameters = params;
        context.transactionMode = 0;
        return rowsWithProperties(engine->executePlan(engine->buildPlan(text, query::Language::Cypher), context));
    }

    void expectFullLoadRows(bool inOpenTransaction = false, bool coldCache = false) const {
        for (const char* text : kQueries) {
            // The reference rows are taken first and kept as text. Clearing the cache between the
            // two runs then makes the narrow run fetch its records afresh instead of finding what
            // the full run left there.
            const std::vector<std::string> full = rowsWith(text, false, inOpenTransaction);
            if (coldCache) dataManager()->clearCache();
            EXPECT_EQ(rowsWith(text, true, inOpenTransaction), full) << text;
        }
    }
};

TEST_F(NarrowTraversalTest, UnsavedChangesGiveTheRowsOfFullLoads) { expectFullLoadRows(); }

// The first pass clears the cache before each narrow run. The second leaves it filled, so narrow
// loads also meet entries that full loads put there.
TEST_F(NarrowTraversalTest, SavedRecordsAndChainsGiveTheRowsOfFullLoads) {
    db->getStorage()->save();
    expectFullLoadRows(false, true);
    expectFullLoadRows();
}

TEST_F(NarrowTraversalTest, ChangesOfAnOpenTransactionGiveTheRowsOfFullLoads) {
    db->getStorage()->save();
    Transaction txn = db->beginTransaction();
    // The changes cover a new value and a new key on a saved node, changed relationship values, a
    // long text replaced by a short one, one of the two twins removed with its relationships, and
    // a node and relationship that exist only in this transaction. After the second change, the
    // relationships that had since 1999 hold 1998, so a filter on 1999 must not match them through
    // their saved values.
    for (const char* change : {
             "MATCH (b {name: 'Bob'}) SET b.age = 26, b.nick = 'B'",
             "MATCH ()-[r:KNOWS {since: 1999}]->() SET r.since = 1998, r.w = 1",
             "MATCH (x {name: 'Big'}) SET x.bio = 'short'",
             "MATCH (t:Twin) WITH t LIMIT 1 DETACH DELETE t",
             "MATCH (c {name: 'Cy'}) CREATE (c)-[:KNOWS {since: 2020}]->(:Person {name: 'Eve'})",
         }) {
        query::QueryContext context;
        context.transactionMode = 0;
        engine->executePlan(engine->buildPlan(change, query::Language::Cypher), context);
    }
    // The flag keeps the queries inside the transaction opened above, where these changes are
    // visible.
    expectFullLoadRows(true);
    txn.rollback();
}

// Damage under a map that nothing asks for stays unseen; a key read from
// the damaged map fails as the whole-map read does.
TEST_F(NarrowTraversalTest, OnlyTheMapsAPlanReadsAreRead) {
    db->getStorage()->save();
    // The id comes from a query, and the node record then gives the id of the blob that starts its
    // property chain.
    Node big = dataManager()->getNode(
        run("MATCH (x {name: 'Big'}) RETURN id(x) AS i").rows[0].at("i").asValue().get<int64_t>());
    Blob head = dataManager()->getBlob(big.getPropertyEntityId());
    // Without a stored chain there would be nothing to damage, and the checks below would prove
    // nothing.
    ASSERT_NE(head.getId(), 0);
    // Opened before the deletion so that the rollback at the end undoes it. The node itself is
    // left alone and still refers to the missing blob.
    Transaction txn = db->beginTransaction();
    dataManager()->deleteBlob(head);

    // The scan reads Ann's name only from the Person nodes; Big is not one.
    const std::string count = "MATCH (a:Person {name: 'Ann'})-[:KNOWS]->(b) RETURN count(*) AS c";
    // The expected text is one row with one cell, the count 2, followed by the column separator.
    // One of the two relationships leads to Big, so it is counted without its map being read.
    EXPECT_EQ(rowsWith(count, true, true), std::vector<std::string>{"2|"});
    // With both switches off the hop is expanded and Big's whole map is loaded, which runs into
    // the missing blob.
    EXPECT_THROW(rowsWith(count, false, true), std::runtime_error);

    const std::string name = "MATCH (a:Person {name: 'Ann'})-[:KNOWS]->(b) RETURN b.name AS n";
    // Both messages are kept so that they can be compared, which EXPECT_THROW alone would not
    // allow.
    std::string narrowError, fullError;
    try {
        rowsWith(name, true, true);
    } catch (const std::runtime_error& e) {
        narrowError = e.what();
    }
    try {
        rowsWith(name, false, true);
    } catch (const std::runtime_error& e) {
        fullError = e.what();
    }
    // If neither run threw, both strings would be empty and the comparison below would pass, so
    // this check has to stay.
    EXPECT_FALSE(fullError.empty());
    EXPECT_EQ(narrowError, fullError);
    txn.rollback();
}

}  // namespace
}  // namespace graph::test
