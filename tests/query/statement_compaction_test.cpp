// Statements run outside a transaction let the change registry flush every
// 10,000 changes. With compaction on, such a flush must not move the ids a
// running statement still holds (scan candidates, bound records, returned
// rows); the compaction it would have run waits for the next flush after
// the statement.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "query/engine_fixture.hpp"

namespace graph::test {
namespace {

using IdMap = std::map<int64_t, int64_t>;  // node id -> its "i"

class StatementCompactionTest : public EngineTest {
protected:
    StatementCompactionTest() { db->getStorage()->setCompactionEnabled(true); }

    // No transaction: the automatic flush may run inside the statement.
    query::QueryResult bare(const std::string& text) const { return engine->execute(text); }

    // Two columns "id" and "i" as a map; a repeated id fails the test.
    static IdMap idMap(const query::QueryResult& result) {
        IdMap ids;
        const auto idColumn = column(result, "id");
        const auto iColumn = column(result, "i");
        for (size_t row = 0; row < idColumn.size(); ++row) {
            const bool fresh = ids.emplace(idColumn[row].get<int64_t>(), iColumn[row].get<int64_t>()).second;
            EXPECT_TRUE(fresh) << "id " << idColumn[row].get<int64_t>() << " returned twice";
        }
        return ids;
    }

    IdMap stored(const std::string& label) const {
        return idMap(bare("MATCH (n:" + label + ") RETURN id(n) AS id, n.i AS i"));
    }

    // 20,000 nodes, nine in ten deleted by one statement that itself runs
    // through automatic flushes: 2,000 survivors spread over the file.
    void fragment() const {
        bare("UNWIND range(1, 20000) AS i CREATE (:Old {i: i})");
        db->getStorage()->flush();
        bare("MATCH (n:Old) WHERE n.i % 10 <> 0 DELETE n");
    }

    // A fresh database file in the same directory.
    void reopenFresh(const std::string& name) {
        engine.reset();
        db = std::make_unique<Database>(dir.file(name), storage::OpenMode::CREATE_NEW, 256);
        db->open();
        engine = db->getQueryEngine();
        db->getStorage()->setCompactionEnabled(true);
    }

    static std::set<int64_t> survivorsExpected() {
        std::set<int64_t> values;
        for (int64_t i = 10; i <= 20000; i += 10) values.insert(i);
        return values;
    }

    static std::set<int64_t> values(const IdMap& ids) {
        std::set<int64_t> out;
        for (const auto& entry : ids) out.insert(entry.second);
        return out;
    }
};

TEST_F(StatementCompactionTest, ADeleteOverManyNodesRemovesExactlyWhatItMatched) {
    fragment();
    EXPECT_EQ(values(stored("Old")), survivorsExpected());
    EXPECT_TRUE(db->getStorage()->isCompactionPending());
}

TEST_F(StatementCompactionTest, IdsHeldByAStatementStayPutUntilItEnds) {
    const std::string csv = dir.file("rows.csv");
    {
        std::ofstream out(csv);
        out << "i,a,b\n";
        for (int i = 1; i <= 12000; ++i) out << i << ",a" << i << "," << i % 7 << "\n";
    }
    struct Case {
        std::string statement;  // returns "id" and "i" of every node it wrote
        std::string label;      // the nodes it wrote carry this label
        size_t rows;
    };
    const std::vector<Case> cases = {
        {"MATCH (n:Old) SET n.x = n.i * 2, n.y = n.i, n.z = 'z' RETURN id(n) AS id, n.i AS i", "Old", 2000},
        {"UNWIND range(1, 12000) AS i CREATE (m:New {i: i}) RETURN id(m) AS id, i", "New", 12000},
        {"LOAD CSV WITH HEADERS FROM 'file://" + csv +
             "' AS row CREATE (m:Csv {i: toInteger(row.i), a: row.a, b: row.b}) RETURN id(m) AS id, m.i AS i",
         "Csv", 12000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statement);
        reopenFresh(c.label + ".db");
        fragment();

        const IdMap returned = idMap(bare(c.statement));
        ASSERT_EQ(returned.size(), c.rows);
        // Nothing moved yet: every id the statement returned still names the
        // node it wrote, and the compaction it held off is still due.
        EXPECT_EQ(stored(c.label), returned);
        EXPECT_TRUE(db->getStorage()->isCompactionPending());
        const IdMap oldBefore = stored("Old");

        db->getStorage()->flush();
        EXPECT_FALSE(db->getStorage()->isCompactionPending());
        EXPECT_EQ(values(stored(c.label)), values(returned));
        const IdMap oldAfter = stored("Old");
        EXPECT_EQ(values(oldAfter), survivorsExpected());
        EXPECT_NE(oldAfter, oldBefore) << "the flush after the statement moved the survivors";
    }
}

TEST_F(StatementCompactionTest, EverySetRowLandsOnItsOwnNode) {
    fragment();
    bare("MATCH (n:Old) SET n.x = n.i * 2, n.y = n.i, n.z = 'z'");
    db->getStorage()->flush();
    const auto rows = bare("MATCH (n:Old) RETURN n.i AS i, n.x AS x, n.y AS y, n.z AS z");
    ASSERT_EQ(rows.rows.size(), 2000u);
    const auto i = column(rows, "i"), x = column(rows, "x"), y = column(rows, "y"), z = column(rows, "z");
    for (size_t row = 0; row < i.size(); ++row) {
        ASSERT_EQ(x[row], PropertyValue(i[row].get<int64_t>() * 2)) << "row " << row;
        ASSERT_EQ(y[row], i[row]);
        ASSERT_EQ(z[row], PropertyValue("z"));
    }
}

}  // namespace
}  // namespace graph::test
