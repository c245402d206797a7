#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/entity_type.hpp"
#include "engine_fixture.hpp"
#include "narrow_rows.hpp"
#include "query/physical_plan_converter.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/file/segment_tracker.hpp"

namespace graph::test {
namespace {

namespace L = storage::DatabaseFileLayout;

// Counts over a scan of every node, of labels, and of labels with ranges:
// each must give the rows of the general path (every node scanned and
// filtered, every count taken row by row).
const char* const kQueries[] = {
    // Every node, several labels, labels never stored.
    "MATCH (n) RETURN count(n) AS c",
    "MATCH (n) RETURN count(*) AS c, count(n) AS d",
    "MATCH (n:Person) RETURN count(n) AS c",
    "MATCH (n:Person:Admin) RETURN count(*) AS c",
    "MATCH (n:Admin:Person) RETURN count(n) AS c",
    "MATCH (n:Many) RETURN count(n) AS c",
    "MATCH (n:NoSuch) RETURN count(n) AS c",
    "MATCH (n:Person:NoSuch) RETURN count(n) AS c",
    // Ranges no index answers: integers, doubles, strings, mixed kinds.
    "MATCH (p:Person) WHERE p.age > 26 RETURN count(p) AS c",
    "MATCH (p) WHERE p.age < 31 RETURN count(*) AS c",
    "MATCH (p:Many) WHERE p.i > 100 AND p.i <= 2000 RETURN count(p) AS c",
    "MATCH (p:Many) WHERE p.i >= 2.5 AND p.i < 7.5 RETURN count(p) AS c",
    "MATCH (p:Many) WHERE p.s > 'm' RETURN count(p) AS c",
    "MATCH (p:Many) WHERE p.i > 10 AND p.s <= 'k' RETURN count(p) AS c",
    "MATCH (p:Many:Odd) WHERE p.i >= 1500 RETURN count(p) AS c",
    // Ranges on an indexed key: one bound (no range lookup), both bounds
    // (a range lookup); and shapes that keep the general path.
    "MATCH (p:Many) WHERE p.k > 2990 RETURN count(p) AS c",
    "MATCH (p:Many) WHERE p.k > 2900 AND p.k <= 2990 RETURN count(p) AS c",
    "MATCH (p:Person) RETURN count(DISTINCT p) AS c",
    "MATCH (p:Person) RETURN count(p.age) AS c",
    "MATCH (p:Person) RETURN count(p) AS c, sum(p.age) AS s",
    "MATCH (p:Many) RETURN p.i % 2 AS k, count(p) AS c ORDER BY k",
    "MATCH (p:Person {name: 'Ann'}) RETURN count(p) AS c",
    "MATCH (p:Many) WHERE p.i % 3 = 0 RETURN count(p) AS c",
    // Relationships of a type, of any type, both directions.
    "MATCH ()-[r:KNOWS]->() RETURN count(r) AS c",
    "MATCH ()-[r]->() RETURN count(*) AS c",
    "MATCH ()-[r:KNOWS]-() RETURN count(r) AS c",
    "MATCH ()-[r:NOSUCH]->() RETURN count(r) AS c",
    // Degrees of a hop whose far node must carry labels, by few start nodes
    // (their chains) and by many (one walk over the relationships).
    "MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.name AS n, count(b) AS c ORDER BY n",
    "MATCH (a:Many)-[:KNOWS]->(b:Person) RETURN a.s AS n, count(b) AS c ORDER BY c DESC, n LIMIT 10",
    "MATCH (a:Many)-[:KNOWS]->(b:Many) RETURN a.s AS n, count(b) AS c ORDER BY c DESC, n LIMIT 10",
    "MATCH (a)-[:KNOWS]->(b:Odd) RETURN count(b) AS c",
    "MATCH (a:Many)<-[:KNOWS]-(b:Many:Odd) RETURN a.k % 5 AS k, count(*) AS c ORDER BY k",
    "MATCH (a:Many)-[r:KNOWS]-(b:Many) RETURN a.k % 3 AS k, count(r) AS c ORDER BY k",
    "MATCH (a:Person)-[r]-(b:Person) RETURN a.name AS n, count(r) AS c ORDER BY n",
    "MATCH (a)-[:KNOWS]->(b:Many:Person) RETURN count(*) AS c",
    "MATCH (a)-[:KNOWS]->(b:NoSuch) RETURN count(b) AS c",
};

class NodeCountRowsTest : public EngineTest {
protected:
    void SetUp() override {
        run(FIXTURE);
        // Several node segments (512 slots each), one of them emptied by
        // deletes, nodes with two labels, values of several kinds.
        run("UNWIND range(1, 3000) AS i CREATE (:Many {i: i, k: i, s: toString(i)})");
        run("MATCH (p:Many) WHERE p.i % 2 = 1 SET p:Odd");
        run("MATCH (p:Many) WHERE p.i % 10 = 0 SET p.i = toFloat(p.i)");
        run("MATCH (p:Many) WHERE p.k > 700 AND p.k <= 1300 DETACH DELETE p");
        run("MATCH (p:Many) WHERE p.k % 97 = 0 DELETE p");
        run("CREATE (:Person {name: 'Dee', age: 'forty'}), (:Person {name: 'Eli'})");
        // The index before the pairs are looked up: without it, 1,200 scans
        // of 3,000 nodes outran the time limit under the sanitizers.
        run("CREATE INDEX ON :Many(k)");
        run("UNWIND range(2, 2400, 2) AS i MATCH (a:Many {k: i}), (b:Many {k: i + 1}) CREATE (a)-[:KNOWS]->(b)");
        run("MATCH (a:Many) WHERE a.k % 50 = 0 CREATE (a)-[:KNOWS]->(a)");
        run("MATCH (a:Many), (p:Person {name: 'Cy'}) WHERE a.k % 13 = 0 CREATE (a)-[:KNOWS]->(p)");
        run("MATCH (a:Many {k: 3}), (p:Person {name: 'Ann'}) CREATE (p)-[:KNOWS]->(a), (p)-[:KNOWS]->(p)");
    }
    void TearDown() override { query::PhysicalPlanConverter::setDegreeCounts(true); }

    std::vector<std::string> rowsWith(const std::string& text, bool general, bool inOpenTransaction) const {
        query::PhysicalPlanConverter::setDegreeCounts(!general);
        if (!inOpenTransaction) return rowsWithProperties(run(text));
        query::QueryContext context;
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

    void changeInOpenTransaction(const char* change) const {
        query::QueryContext context;
        context.transactionMode = 0;
        engine->executePlan(engine->buildPlan(change, query::Language::Cypher), context);
    }
};

TEST_F(NodeCountRowsTest, UnsavedChangesGiveTheRowsOfTheGeneralPath) { expectGeneralRows(); }

TEST_F(NodeCountRowsTest, SavedRecordsGiveTheRowsOfTheGeneralPath) {
    db->getStorage()->save();
    expectGeneralRows(false, true);
    expectGeneralRows();
}

TEST_F(NodeCountRowsTest, ALabelIndexGivesTheSameRows) {
    run("CALL dbms.createLabelIndex()");
    expectGeneralRows();
    db->getStorage()->save();
    expectGeneralRows(false, true);
}

// Creates, deletes, label and value changes of the open transaction are
// counted as the scan sees them, and gone again after its rollback.
TEST_F(NodeCountRowsTest, ChangesOfAnOpenTransactionGiveTheRowsOfTheGeneralPath) {
    db->getStorage()->save();
    for (const bool labelIndex : {false, true}) {
        SCOPED_TRACE(labelIndex ? "label index" : "no label index");
        if (labelIndex) run("CALL dbms.createLabelIndex()");
        Transaction txn = db->beginTransaction();
        for (const char* change : {
                 "MATCH (p:Many) WHERE p.k > 2900 DETACH DELETE p",
                 "MATCH (b {name: 'Bob'}) DETACH DELETE b",
                 "UNWIND range(1, 700) AS i CREATE (:Many:Person {i: i * 3, s: 'new'})",
                 "MATCH (p:Many) WHERE p.k >= 10 AND p.k < 40 SET p:Admin:Person",
                 "MATCH (p:Many:Odd) WHERE p.k < 200 REMOVE p:Many",
                 "MATCH (p:Many) WHERE p.k > 2000 AND p.k < 2100 SET p.i = p.i + 10000",
                 "MATCH (a:Many {k: 2}), (b:Many {k: 5}) CREATE (a)-[:KNOWS]->(b), (b)-[:KNOWS]->(b)",
             }) {
            changeInOpenTransaction(change);
        }
        expectGeneralRows(true);
        txn.rollback();
        expectGeneralRows();
    }
}

// A whole count may be kept between statements: after every change, undone
// in an open transaction, committed, or saved, each count taken twice over
// (the second may be the kept one) still gives the rows of the general path.
TEST_F(NodeCountRowsTest, KeptCountsFollowEveryChange) {
    const char* const counts[] = {
        "MATCH (n) RETURN count(n) AS c",
        "MATCH (n:Person) RETURN count(n) AS c",
        "MATCH (n:Odd:Many) RETURN count(*) AS c",
        "MATCH ()-[r:KNOWS]->() RETURN count(r) AS c",
        "MATCH ()-[r]-() RETURN count(r) AS c",
    };
    const auto expectCounts = [&](bool inOpenTransaction) {
        for (const char* text : counts) {
            const std::vector<std::string> general = rowsWith(text, true, inOpenTransaction);
            EXPECT_EQ(rowsWith(text, false, inOpenTransaction), general) << text;
            EXPECT_EQ(rowsWith(text, false, inOpenTransaction), general) << text << " (again)";
        }
    };
    db->getStorage()->save();
    expectCounts(false);
    for (const char* change : {
             "UNWIND range(1, 40) AS i CREATE (:Many:Odd {i: i})",
             "MATCH (p:Many) WHERE p.k > 2950 DETACH DELETE p",
             "MATCH (p:Many) WHERE p.k >= 10 AND p.k < 20 SET p:Person",
             "MATCH (p:Odd) WHERE p.k < 100 REMOVE p:Odd",
             "MATCH (a:Many {k: 2}), (b:Many {k: 5}) CREATE (a)-[:KNOWS]->(b), (b)-[:KNOWS]->(b)",
             "MATCH (a:Many)-[r:KNOWS]->(b) WHERE a.k < 300 DELETE r",
         }) {
        SCOPED_TRACE(change);
        {
            Transaction txn = db->beginTransaction();
            changeInOpenTransaction(change);
            expectCounts(true);
            txn.rollback();
        }
        expectCounts(false);
        run(change);
        expectCounts(false);
        db->getStorage()->save();
        expectCounts(false);
    }
}

// A range count compares integers against integer bounds where they lie in
// the property slot and builds every other value: at the bounds, an integer
// bound met by doubles, a double bound by integers, values of other kinds,
// a key missing or absent from the only node of a segment.
TEST_F(NodeCountRowsTest, RangesTestedInPlaceCountAsTheFilters) {
    run("CREATE (:Aged {age: true}), (:Aged {age: [30]}), (:Aged {age: 30.0}), (:Aged {age: 30}), "
        "(:Aged {age: 29}), (:Aged {age: 4611686018427387904}), (:Aged {age: -4611686018427387904}), "
        "(:Aged {age: 'x', other: 1}), (:Aged {other: 31}), (:Aged), (:Aged {age: 30.5, a: 1, z: 'z'})");
    const char* const queries[] = {
        "MATCH (p:Aged) WHERE p.age >= 30 AND p.age < 31 RETURN count(p) AS c",
        "MATCH (p:Aged) WHERE p.age > 30 RETURN count(p) AS c",
        "MATCH (p:Aged) WHERE p.age <= 30 RETURN count(p) AS c",
        "MATCH (p:Aged) WHERE p.age > 29.5 RETURN count(p) AS c",
        "MATCH (p:Aged) WHERE p.age >= 29 AND p.age <= 30.0 RETURN count(p) AS c",
        "MATCH (p:Aged) WHERE p.age > 'a' RETURN count(p) AS c",
        "MATCH (p:Aged) WHERE p.age > -9223372036854775807 RETURN count(p) AS c",
        "MATCH (p:Aged) WHERE p.age < 31 AND p.other > 0 RETURN count(p) AS c",
    };
    for (const bool saved : {false, true}) {
        if (saved) db->getStorage()->save();
        for (const char* text : queries) EXPECT_EQ(rowsWith(text, false, false), rowsWith(text, true, false)) << text;
    }
    EXPECT_EQ(rowsWith(queries[0], false, false), rowsWith("RETURN 3 AS c", true, false));  // 30.0, 30, 30.5
}

// The figures themselves, so both paths cannot agree on a wrong one.
TEST_F(NodeCountRowsTest, CountsMatchTheGraph) {
    struct Case {
        const char* text;
        int64_t count;
    };
    // Many: 3000 - 600 deleted in 701..1300 - the multiples of 97 outside
    // that range (24 of 30).
    const int64_t many = 3000 - 600 - 24;
    const Case cases[] = {
        {"MATCH (n) RETURN count(n) AS c", many + 6},
        {"MATCH (n:Person) RETURN count(n) AS c", 5},
        {"MATCH (n:Person:Admin) RETURN count(n) AS c", 1},
        {"MATCH (n:NoSuch) RETURN count(n) AS c", 0},
        {"MATCH (p:Person) WHERE p.age > 26 AND p.age < 40 RETURN count(p) AS c", 2},  // 30 and 35.5
        {"MATCH (p:Many) WHERE p.i >= 2991 AND p.i < 3000 RETURN count(p) AS c", 9},
    };
    for (const bool saved : {false, true}) {
        if (saved) db->getStorage()->save();
        for (const Case& c : cases) {
            const query::QueryResult result = run(c.text);
            ASSERT_EQ(result.rows.size(), 1u) << c.text;
            EXPECT_EQ(result.rows[0].at("c").asValue(), PropertyValue(c.count)) << c.text;
        }
    }
}

// EXPLAIN names the count where it replaces the scan, and only there.
TEST_F(NodeCountRowsTest, ExplainShowsTheNodeCount) {
    auto plan = [&](const std::string& text) {
        std::string shown;
        for (const auto& row : run("EXPLAIN " + text).rows) shown += row.at("details").asValue().toString() + "\n";
        return shown;
    };
    EXPECT_NE(plan("MATCH (n:Person) RETURN count(n) AS c").find("NodeCount(n:Person)"), std::string::npos);
    EXPECT_NE(plan("MATCH (n) RETURN count(*) AS c").find("NodeCount(n)"), std::string::npos);
    EXPECT_NE(plan("MATCH (p:Many) WHERE p.i > 5 RETURN count(p) AS c").find("NodeCount(p:Many) p.i range"),
              std::string::npos);
    EXPECT_NE(plan("MATCH (a:Many)-[:KNOWS]->(b:Person) RETURN a.s AS n, count(b) AS c")
                  .find("DegreeCount(a -[:KNOWS] out :Person)"),
              std::string::npos);
    for (const char* general : {"MATCH (p:Many) WHERE p.k > 5 AND p.k < 50 RETURN count(p) AS c",
                                "MATCH (p:Person) RETURN count(DISTINCT p) AS c",
                                "MATCH (p:Person) RETURN p.name AS n, count(*) AS c"}) {
        EXPECT_EQ(plan(general).find("NodeCount"), std::string::npos) << general;
    }
}

// A count reads slots only after their segment passed its checksum: damage
// in a node or a relationship slot is an error, never a figure.
TEST_F(NodeCountRowsTest, ADamagedSlotAreaFailsTheCount) {
    db->getStorage()->save();
    const auto tracker = db->getStorage()->getDataManager()->getSegmentTracker();
    const uint64_t nodes = tracker->getChainHead(static_cast<uint32_t>(EntityType::Node));
    const uint64_t edges = tracker->getChainHead(static_cast<uint32_t>(EntityType::Edge));
    engine.reset();
    db->close();
    db.reset();
    std::string image;
    {
        std::ifstream in(path, std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    struct Case {
        const char* text;
        uint64_t at;
    };
    // Bytes of a label slot and of a type field, which the counts read.
    const Case cases[] = {
        {"MATCH (n:Person) RETURN count(n) AS c", nodes + L::SEGMENT_HEADER_SIZE + 2 * L::SLOT_SIZE + 33},
        {"MATCH (p:Person) WHERE p.age > 1 RETURN count(p) AS c", nodes + L::SEGMENT_HEADER_SIZE + 40},
        {"MATCH ()-[r:KNOWS]->() RETURN count(r) AS c", edges + L::SEGMENT_HEADER_SIZE + L::SLOT_SIZE + 65},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string damaged = image;
        damaged[c.at] = static_cast<char>(damaged[c.at] ^ 0x5a);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
        }
        db = std::make_unique<Database>(path, storage::OpenMode::OPEN_EXISTING, 256);
        db->open();
        engine = db->getQueryEngine();
        std::string error;
        try {
            run(c.text);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_NE(error.find("Segment data corruption detected at offset "), std::string::npos) << error;
        engine.reset();
        db->close();
        db.reset();
    }
}

}  // namespace
}  // namespace graph::test
