/*
 * Checks how node ids and file space are reused, by running statements against a temporary
 * database file and reading back ids, counts and file sizes. The undo cases and the churn rounds
 * each start from a removed file, so the database must be closed at that point, and every pass
 * ends with a close. Expected ids follow from one rule: freed ids are handed out again before the
 * highest id moves on. Checks are repeated after a close and reopen, so they cover the saved state
 * as well as the state in memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "qav/qav.hpp"
#include "support/temp_dir.hpp"

namespace {

// Every value of the statement's first column, as integers.
std::vector<int64_t> integers(const qav::Result& result) {
    // A failed result is reported here and then has no rows, so the caller gets an empty list
    // instead of stopping. A cell that is not an integer makes std::get throw.
    EXPECT_TRUE(result.isSuccess()) << result.getError();
    std::vector<int64_t> values;
    while (result.hasNext()) {
        result.next();
        values.push_back(std::get<int64_t>(result.get(0)));
    }
    return values;
}

int64_t single(const qav::Result& result) {
    const std::vector<int64_t> values = integers(result);
    EXPECT_EQ(values.size(), 1u);
    // An empty list gives -1, which no expected count, sum or id in these tests equals, so the
    // caller's own check fails too.
    return values.empty() ? -1 : values.front();
}

std::vector<int64_t> sorted(std::vector<int64_t> values) {
    std::sort(values.begin(), values.end());
    return values;
}

// Creates many nodes, each with a property record, and fails on the last row.
constexpr const char* kFailingCreate = "UNWIND range(1, 1000) AS i CREATE (:X {i: 1 / (1000 - i)})";

// The members are initialised in this order because each one needs the one before it. They are
// destroyed in reverse, so the database goes before the directory that holds its file.
class IdSpace : public testing::Test {
protected:
    graph::test::TempDir dir;
    std::string path = dir.file("graph.db");
    qav::Database db{path};
};

TEST_F(IdSpace, UndoneWorkGivesItsIdsBack) {
    struct Case {
        std::string name;
        std::function<void(qav::Database&)> undo;
    };
    const std::vector<Case> cases = {
        {"failed statement", [](qav::Database& d) { EXPECT_FALSE(d.execute(kFailingCreate).isSuccess()); }},
        {"statement failed inside a transaction that commits",
         [](qav::Database& d) {
             qav::Transaction tx = d.beginTransaction();
             // Rows 1 to 999 create nodes and row 1000 divides by zero, so 999 ids have been taken
             // when the statement is undone.
             EXPECT_FALSE(tx.execute(kFailingCreate).isSuccess());
             // Node 5 is still there, since the setup deletes just 3 and 4. Writing its own value
             // back gives the commit a write of its own without changing any count or sum checked
             // later.
             EXPECT_TRUE(tx.execute("MATCH (n:K) WHERE n.i = 5 SET n.i = 5").isSuccess());
             tx.commit();
         }},
        {"rolled-back transaction",
         [](qav::Database& d) {
             qav::Transaction tx = d.beginTransaction();
             EXPECT_TRUE(tx.execute("UNWIND range(1, 1000) AS i CREATE (:X {i: i})").isSuccess());
             // The rollback has to bring back a deleted node as well as drop new ones. The later
             // comparison with ids would miss an id if node 5 stayed deleted.
             EXPECT_TRUE(tx.execute("MATCH (n:K) WHERE n.i = 5 DELETE n").isSuccess());
             tx.rollback();
         }},
        {"ROLLBACK statement",
         [](qav::Database& d) {
             EXPECT_TRUE(d.execute("BEGIN").isSuccess());
             EXPECT_TRUE(d.execute("UNWIND range(1, 1000) AS i CREATE (:X {i: i})").isSuccess());
             EXPECT_TRUE(d.execute("ROLLBACK").isSuccess());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        db.open();
        ASSERT_TRUE(db.execute("UNWIND range(1, 10) AS i CREATE (:K {i: i})").isSuccess());
        // Two freed ids wait in the allocator's caches, the rest is fresh.
        ASSERT_TRUE(db.execute("MATCH (n:K) WHERE n.i IN [3, 4] DELETE n").isSuccess());
        const std::vector<int64_t> ids = sorted(integers(db.execute("MATCH (n:K) RETURN id(n)")));
        // The list is sorted, so its last entry is the highest live id. It is the base for the ids
        // expected after the undo.
        const int64_t highest = ids.back();
        const auto size = std::filesystem::file_size(path);

        // The undo runs twice, so ids or space lost by the first run would also show as growth in
        // the second.
        c.undo(db);
        c.undo(db);

        EXPECT_EQ(std::filesystem::file_size(path), size);
        const std::vector<int64_t> fresh =
            sorted(integers(db.execute("UNWIND range(1, 3) AS i CREATE (n:Z {i: i}) RETURN id(n)")));
        // Two of the three new nodes take the ids freed by nodes 3 and 4, so just one fresh id is
        // needed. Had the undone work kept its ids, this one would lie far above highest + 1.
        EXPECT_EQ(fresh.back(), highest + 1) << "the next fresh id moved";
        EXPECT_EQ(fresh.size(), 3u);
        for (const int64_t id : fresh) EXPECT_FALSE(std::binary_search(ids.begin(), ids.end(), id)) << id;

        // The reused ids hold what was written into them, also after a reopen.
        for (int round = 0; round < 2; ++round) {
            // Round 0 reads the open database and round 1 the reopened one. Ten K nodes less two
            // give 8, and the Z values 1 + 2 + 3 give 6.
            EXPECT_EQ(single(db.execute("MATCH (n:K) RETURN count(n)")), 8);
            EXPECT_EQ(single(db.execute("MATCH (n:X) RETURN count(n)")), 0);
            EXPECT_EQ(sorted(integers(db.execute("MATCH (n:Z) RETURN id(n)"))), fresh);
            EXPECT_EQ(single(db.execute("MATCH (n:Z) RETURN sum(n.i)")), 6);
            EXPECT_EQ(sorted(integers(db.execute("MATCH (n:K) RETURN id(n)"))), ids);
            db.close();
            db.open();
        }
        // Both freed ids are in use by now, so this node needs the second fresh id. The loop above
        // has just reopened the file, so the allocator has to work from what was saved.
        const int64_t next = single(db.execute("CREATE (n:Z {i: 4}) RETURN id(n)"));
        EXPECT_EQ(next, highest + 2);
        // 8 K nodes, 3 Z nodes and this last one make 12. Two nodes sharing an id would lower the
        // distinct count.
        EXPECT_EQ(single(db.execute("MATCH (n) RETURN count(DISTINCT id(n))")), 12);
        db.close();
    }
}

// Each round, in one transaction: every node that stays gets a new vector,
// the oldest nodes are deleted and as many new ones created; then a close.
TEST_F(IdSpace, SteadyChurnStopsGrowingTheFile) {
    constexpr int kLive = 300;
    constexpr int kChurn = 100;
    constexpr int kRounds = 10;
    // The text refers to i, so it can be used only where UNWIND binds that name. It yields 32
    // floats, matching the dimension of the index.
    const std::string vector = "[x IN range(1, 32) | toFloat((i * 31 + x * 7) % 97)]";
    for (const bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "vector index" : "no index");
        std::filesystem::remove(path);
        db.open();
        if (indexed) {
            ASSERT_TRUE(db.execute("CREATE VECTOR INDEX v ON :D(e) OPTIONS {dimension: 32}").isSuccess());
        }
        ASSERT_TRUE(db.execute("UNWIND range(1, " + std::to_string(kLive) + ") AS i CREATE (:D {i: i, e: " + vector +
                               "})")
                        .isSuccess());
        db.close();
        std::vector<std::uintmax_t> sizes;
        int first = 1;  // the lowest i still live
        for (int round = 0; round < kRounds; ++round) {
            db.open();
            // In round 0 these are 1, 101 and 301: nodes 101 to 300 get new vectors, 1 to 100 are
            // deleted and 301 to 400 are created. The number of live nodes stays at 300, while low
            // makes the new vectors differ from round to round.
            const std::string low = std::to_string(first);
            const std::string cut = std::to_string(first + kChurn);
            const std::string high = std::to_string(first + kLive);
            qav::Transaction tx = db.beginTransaction();
            ASSERT_TRUE(tx.execute("MATCH (n:D) WHERE n.i >= " + cut +
                                   " SET n.e = [x IN range(1, 32) | toFloat((n.i * 13 + x + " + low + ") % 89)]")
                            .isSuccess());
            ASSERT_TRUE(tx.execute("MATCH (n:D) WHERE n.i < " + cut + " DELETE n").isSuccess());
            ASSERT_TRUE(tx.execute("UNWIND range(" + high + ", " + std::to_string(first + kLive + kChurn - 1) +
                                   ") AS i CREATE (:D {i: i, e: " + vector + "})")
                            .isSuccess());
            tx.commit();
            first += kChurn;
            db.close();
            sizes.push_back(std::filesystem::file_size(path));
        }
        // sizes[3] is the size after the fourth close. The rounds before it may still enlarge the
        // file, but the six after it must leave it at the same size.
        EXPECT_EQ(sizes.back(), sizes[3]) << "the file still grows after round 4";

        db.open();
        const int64_t last = first + kLive - 1;
        EXPECT_EQ(single(db.execute("MATCH (n:D) RETURN count(n)")), kLive);
        // After ten rounds first is 1001 and last is 1300, so the sum is (1001 + 1300) * 300 / 2 =
        // 345150.
        EXPECT_EQ(single(db.execute("MATCH (n:D) RETURN sum(n.i)")), (first + last) * kLive / 2);
        // The newest node's vector finds that node first.
        if (indexed) {
            // Repeats the creation formula for i = last, starting with 52.0 and 59.0 for 1300. The
            // newest nodes still hold that vector, because each round's SET runs before its
            // CREATE.
            std::string literal = "[";
            for (int x = 1; x <= 32; ++x) literal += (x > 1 ? ", " : "") + std::to_string((last * 31 + x * 7) % 97) + ".0";
            EXPECT_EQ(single(db.execute("CALL db.index.vector.queryNodes('v', 1, " + literal +
                                        "] ) YIELD node RETURN node.i")),
                      last);
        }
        db.close();
    }
}

// A full scan passes over segments with no live slot, but still finds the
// nodes written into them and not yet saved, in every view.
TEST_F(IdSpace, ScanFindsNodesCreatedInASegmentWhoseNodesWereAllDeleted) {
    db.open();
    ASSERT_TRUE(db.execute("UNWIND range(1, 600) AS i CREATE (:X {i: i})").isSuccess());
    ASSERT_TRUE(db.execute("MATCH (n:X) WHERE n.i <= 512 DELETE n").isSuccess());
    // Closing and reopening makes the scan start from saved segments, so the nodes created next
    // are the unsaved ones.
    db.close();
    db.open();
    EXPECT_EQ(single(db.execute("MATCH (n) RETURN count(n)")), 88);
    qav::Transaction tx = db.beginTransaction();
    const std::vector<int64_t> made =
        integers(tx.execute("UNWIND range(1, 5) AS i CREATE (n:Y {i: i}) RETURN id(n)"));
    // The query names no label, so it has to scan. The X nodes with such low values are deleted,
    // which leaves the five new Y nodes as the matches.
    EXPECT_EQ(single(tx.execute("MATCH (n) WHERE n.i <= 5 RETURN count(n)")), 5);
    EXPECT_EQ(single(tx.execute("MATCH (n:Y) RETURN count(n)")), 5);
    tx.commit();
    EXPECT_LE(sorted(made).back(), 512) << "the new nodes did not reuse the deleted ids";
    qav::Transaction reader = db.beginReadOnlyTransaction();
    // 88 surviving X nodes and 5 Y nodes make 93, now seen by a reader that began after the
    // commit.
    EXPECT_EQ(single(reader.execute("MATCH (n) RETURN count(n)")), 93);
    reader.commit();
    db.close();
    db.open();
    EXPECT_EQ(single(db.execute("MATCH (n:Y) RETURN sum(n.i)")), 15);
}

}  // namespace
