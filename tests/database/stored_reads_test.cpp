// Records read from the file where it lies: every read path still refuses a
// segment whose slots do not match their checksum before it hands back any
// record of it, and reads back what open, committed and rolled back write
// transactions left.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "database/transaction.hpp"
#include "database/transaction_manager.hpp"
#include "database_fixture.hpp"
#include "qav/qav.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/graph/state/system_state_manager.hpp"

namespace graph::test {
namespace {

namespace L = storage::DatabaseFileLayout;

// Two node segments, the second partly used.
constexpr int64_t kNodes = 700;
constexpr int64_t kSlots = L::SLOTS_PER_SEGMENT;

class StoredReadsTest : public DatabaseTest {
protected:
    StoredReadsTest() {
        db->open();
        std::vector<Node> nodes;
        for (int64_t i = 1; i <= kNodes; ++i) nodes.emplace_back(0, 1);
        dm().addNodes(nodes);
        db->close();
        reopen();
    }

    TransactionManager& manager() {
        db->beginReadOnlyTransaction().commit();
        return *db->getTransactionManager();
    }
    void relabel(int64_t id, int64_t label) const {
        Node node = dm().getNode(id);
        node.setLabelIds({label});
        dm().updateNode(node);
    }
    int64_t labelOf(int64_t id) const {
        const Node node = dm().getNode(id);
        return node.getId() == id && !node.getLabelIds().empty() ? node.getLabelIds()[0] : 0;
    }
    // The file offset of the segment holding node id, as the open file has it.
    uint64_t segmentOf(int64_t id) const {
        return dm().getSegmentTracker()->getSegmentOffsetForEntityId(EntityType::Node, id);
    }
    // A byte inside the slot of node id, as the open file places it.
    uint64_t slotByteOf(int64_t id) const {
        const int64_t start = dm().getSegmentTracker()->getSegmentHeader(segmentOf(id)).startId;
        return segmentOf(id) + L::SEGMENT_HEADER_SIZE + static_cast<uint64_t>(id - start) * L::SLOT_SIZE + 40;
    }
    // Flips the byte at, written past the engine (twice mends it).
    void flipByte(uint64_t at) const {
        const int fd = ::open(path.c_str(), O_RDWR);
        ASSERT_NE(fd, -1);
        unsigned char byte = 0;
        ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(at)), 1);
        byte ^= 0x5a;
        ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(at)), 1);
        ::close(fd);
    }
    // Damages the slot of node id in the file at rest and opens it again.
    void damageAtRest(int64_t id) {
        const uint64_t at = slotByteOf(id);
        db->close();
        flipByte(at);
        reopen();
    }
};

// Every way a stored node is read, each reading node id of the segment.
struct ReadPath {
    const char* name;
    std::function<void(storage::DataManager&, int64_t)> read;
};

const std::vector<ReadPath>& readPaths() {
    static const std::vector<ReadPath> paths = {
        {"by id", [](storage::DataManager& dm, int64_t id) { dm.getNode(id); }},
        {"walk in id order", [](storage::DataManager& dm, int64_t id) { dm.getNodesWithProperties(id, id + 3); }},
        {"range", [](storage::DataManager& dm, int64_t id) { dm.getNodesInRange(id, id + 3, 4); }},
        {"straight from the file", [](storage::DataManager& dm, int64_t id) { dm.loadNodeFromDisk(id); }},
    };
    return paths;
}

void expectCorruption(const std::function<void()>& read, const std::string& what) {
    try {
        read();
        ADD_FAILURE() << what << ": read a damaged segment without an error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Segment data corruption detected"), std::string::npos)
            << what << ": " << e.what();
    }
}

TEST_F(StoredReadsTest, DamagedSlotsFailEveryReadPathBeforeAnyRecord) {
    // The damage lies in another slot of the segment than the one read.
    for (const ReadPath& path : readPaths()) {
        damageAtRest(100);
        expectCorruption([&] { path.read(dm(), 10); }, path.name);
        // Asking again does not let it through once it failed.
        expectCorruption([&] { path.read(dm(), 10); }, path.name);
        damageAtRest(100);  // mended
        EXPECT_NO_THROW(path.read(dm(), 10)) << path.name;
    }
}

TEST_F(StoredReadsTest, ASegmentFirstReadAfterOthersPassedIsStillChecked) {
    // Damage that comes while the file is open is found only by a check
    // still to come: none runs ahead of the reads here.
    db->getStorage()->getSystemStateManager()->set<int64_t>("sys.config", "storage.precheck.threads", 0);
    for (const ReadPath& path : readPaths()) {
        reopen();
        // The first segment passes its check; the second is damaged while
        // the file is open, before anything of it was read.
        EXPECT_EQ(labelOf(1), 1);
        flipByte(slotByteOf(kSlots + 100));
        expectCorruption([&] { path.read(dm(), kSlots + 10); }, path.name);
        EXPECT_EQ(labelOf(2), 1) << path.name;
        flipByte(slotByteOf(kSlots + 100));
    }
}

TEST_F(StoredReadsTest, DamageInASegmentACommitWroteIsStillFound) {
    // Read and checked, then rewritten by a commit: the next open checks the
    // slots afresh.
    EXPECT_EQ(labelOf(kSlots + 1), 1);
    {
        Transaction tx = manager().begin();
        relabel(kSlots + 1, 7);
        tx.commit();
    }
    damageAtRest(kSlots + 100);
    for (const ReadPath& path : readPaths()) expectCorruption([&] { path.read(dm(), kSlots + 1); }, path.name);
}

TEST_F(StoredReadsTest, ACommitIntoADamagedSegmentNeverReadKeepsTheDamageVisible) {
    // The commit appends into the damaged segment before anything read it:
    // its checksum must not be made to match the damage.
    damageAtRest(kSlots + 100);
    int64_t added = 0;
    {
        Transaction tx = manager().begin();
        added = addNode(3);
        tx.commit();
    }
    ASSERT_EQ(segmentOf(added), segmentOf(kSlots + 1));
    expectCorruption([&] { dm().getNode(kSlots + 10); }, "after the commit");
    db->close();
    reopen();
    expectCorruption([&] { dm().getNode(kSlots + 10); }, "after a reopen");
}

TEST_F(StoredReadsTest, ReadsFollowOpenCommittedAndRolledBackTransactions) {
    // Every node read once, so that the reads below come from segments
    // already checked.
    for (int64_t id = 1; id <= kNodes; ++id) ASSERT_EQ(labelOf(id), 1);
    TransactionManager& transactions = manager();
    {
        Transaction tx = transactions.begin();
        relabel(5, 2);
        relabel(kSlots + 5, 2);
        EXPECT_EQ(labelOf(5), 2);
        EXPECT_EQ(labelOf(kSlots + 5), 2);
        tx.rollback();
    }
    EXPECT_EQ(labelOf(5), 1);
    EXPECT_EQ(labelOf(kSlots + 5), 1);
    std::vector<int64_t> added;
    {
        Transaction tx = transactions.begin();
        relabel(5, 3);
        relabel(kSlots + 5, 3);
        // Enough to fill the second segment and grow the file by more.
        for (int i = 0; i < 2 * kSlots; ++i) added.push_back(addNode(4));
        tx.commit();
    }
    const auto check = [&](const char* when) {
        EXPECT_EQ(labelOf(5), 3) << when;
        EXPECT_EQ(labelOf(kSlots + 5), 3) << when;
        EXPECT_EQ(labelOf(6), 1) << when;
        for (const int64_t id : added) ASSERT_EQ(labelOf(id), 4) << when << " node " << id;
        const std::vector<Node> walked = dm().getNodesWithProperties(1, added.back());
        ASSERT_EQ(walked.size(), static_cast<size_t>(kNodes) + added.size()) << when;
        EXPECT_EQ(walked[4].getLabelIds(), std::vector<int64_t>{3}) << when;
        EXPECT_EQ(walked.back().getLabelIds(), std::vector<int64_t>{4}) << when;
        const std::vector<Node> ranged = dm().getNodesInRange(kSlots + 1, kSlots + 8, 8);
        ASSERT_EQ(ranged.size(), 8u) << when;
        EXPECT_EQ(ranged[4].getLabelIds(), std::vector<int64_t>{3}) << when;
    };
    check("after the commit");
    {
        // A deletion committed reads back as gone; one rolled back as there.
        Transaction tx = transactions.begin();
        Node node = dm().getNode(6);
        dm().deleteNode(node);
        tx.commit();
        Transaction undone = transactions.begin();
        Node other = dm().getNode(7);
        dm().deleteNode(other);
        undone.rollback();
    }
    EXPECT_EQ(labelOf(6), 0);
    EXPECT_EQ(labelOf(7), 1);
    db->close();
    reopen();
    EXPECT_EQ(labelOf(6), 0);
    EXPECT_EQ(labelOf(7), 1);
    EXPECT_EQ(labelOf(5), 3);
    EXPECT_EQ(labelOf(added.back()), 4);
}

// A compaction pass rewrites headers of segments no read has checked: a
// segment linked past a freed one, and one moved into a freed place. Damage
// they held at rest stays reported.
TEST_F(DatabaseTest, DamageAtRestStaysReportedAfterCompactionRewritesItsHeader) {
    struct Case {
        const char* name;
        int64_t damaged;  // the node whose slot is damaged at rest
        bool moves;       // its segment moves into the freed place
    };
    const std::vector<Case> cases = {
        {"the first segment, linked past the freed one", 100, false},
        {"the last segment, moved into the freed place", 3 * kSlots + 100, true},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(path);
        std::filesystem::remove(walPath);
        db = makeDatabase();
        db->open();
        // Four full segments, the last one saved apart so that it lies at
        // the end of the file; the second is emptied and freed below.
        std::vector<Node> nodes(3 * kSlots, Node(0, 1));
        dm().addNodes(nodes);
        db->close();
        reopen();
        std::vector<Node> last(kSlots, Node(0, 1));
        dm().addNodes(last);
        db->close();
        reopen();
        const auto& tracker = dm().getSegmentTracker();
        const uint64_t segment = tracker->getSegmentOffsetForEntityId(EntityType::Node, c.damaged);
        const int64_t start = tracker->getSegmentHeader(segment).startId;
        const uint64_t at = segment + L::SEGMENT_HEADER_SIZE + static_cast<uint64_t>(c.damaged - start) * L::SLOT_SIZE + 24;
        db->close();
        {
            const int fd = ::open(path.c_str(), O_RDWR);
            ASSERT_NE(fd, -1);
            unsigned char byte = 0;
            ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(at)), 1);
            byte ^= 0x5a;
            ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(at)), 1);
            ::close(fd);
        }
        reopen();
        db->getStorage()->setCompactionEnabled(true);
        {
            Transaction tx = db->beginTransaction();
            for (int64_t id = kSlots + 1; id <= 2 * kSlots; ++id) {
                Node node = dm().getNode(id);
                dm().deleteNode(node);
            }
            tx.commit();
        }
        db->getStorage()->flush();
        const auto& after = dm().getSegmentTracker();
        EXPECT_EQ(after->getSegmentsByType(toIndex(EntityType::Node)).size(), 3u) << c.name;
        EXPECT_EQ(after->getSegmentOffsetForEntityId(EntityType::Node, c.damaged) != segment, c.moves) << c.name;
        db->close();
        reopen();
        expectCorruption([&] { dm().getNode(c.damaged - 50); }, c.name);
        db->close();
    }
}

// Damage at rest in a full segment stays reported after a commit that needs
// the next segment of the kind, and so rewrites only the full one's header
// (its link to the new one).
TEST(SegmentDamageAtRest, StaysReportedAfterACommitLinksTheNextSegment) {
    struct Case {
        const char* name;
        EntityType kind;
        uint64_t byte;  // flipped inside the slot of id 100
    };
    const std::vector<Case> cases = {
        {"node, byte 24", EntityType::Node, 24},
        {"node, byte 32", EntityType::Node, 32},
        {"edge, byte 24", EntityType::Edge, 24},
        {"edge, byte 32", EntityType::Edge, 32},
    };
    auto run = [](qav::Database& database, const std::string& query) {
        qav::Result result = database.execute(query);
        EXPECT_TRUE(result.isSuccess()) << query << ": " << result.getError();
    };
    for (const Case& c : cases) {
        const bool nodes = c.kind == EntityType::Node;
        TempDir caseDir;
        const std::string file = caseDir.file("g.db");
        {
            qav::Database database(file);
            if (nodes) {
                run(database, "UNWIND range(1, 512) AS i CREATE (:N {i: i})");
            } else {
                run(database, "CREATE (:A), (:B)");
                run(database, "MATCH (a:A), (b:B) UNWIND range(1, 512) AS i CREATE (a)-[:R {i: i}]->(b)");
            }
        }
        uint64_t at = 0;
        {
            Database located(file, storage::OpenMode::OPEN_EXISTING, 64);
            located.open();
            const auto& tracker = located.getStorage()->getSegmentTracker();
            const uint64_t segment = tracker->getSegmentOffsetForEntityId(c.kind, 100);
            const storage::SegmentHeader header = tracker->getSegmentHeader(segment);
            ASSERT_EQ(header.usedSlots, L::SLOTS_PER_SEGMENT) << c.name;
            ASSERT_EQ(header.nextSegmentOffset, 0u) << c.name;
            at = segment + L::SEGMENT_HEADER_SIZE + static_cast<uint64_t>(100 - header.startId) * L::SLOT_SIZE + c.byte;
            located.close();
        }
        {
            const int fd = ::open(file.c_str(), O_RDWR);
            ASSERT_NE(fd, -1);
            unsigned char byte = 0;
            ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(at)), 1);
            byte ^= 0x5a;
            ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(at)), 1);
            ::close(fd);
        }
        {
            qav::Database database(file);
            qav::Transaction tx = database.beginTransaction();
            const qav::Result created = tx.execute(nodes ? "CREATE (:M {i: 0})"
                                                         : "CREATE (:C)-[:R {i: 0}]->(:D)");
            ASSERT_TRUE(created.isSuccess()) << c.name << ": " << created.getError();
            tx.commit();
        }
        qav::Database fresh(file);
        const std::vector<std::string> reads =
            nodes ? std::vector<std::string>{"MATCH (n) RETURN count(n) AS c, sum(n.i) AS s",
                                             "MATCH (n) WHERE id(n) = 100 RETURN n.i, labels(n)"}
                  : std::vector<std::string>{"MATCH ()-[r]->() RETURN count(r) AS c, sum(r.i) AS s",
                                             "MATCH ()-[r]->() WHERE id(r) = 100 RETURN r.i, type(r)"};
        for (const std::string& read : reads) {
            const qav::Result result = fresh.execute(read);
            EXPECT_FALSE(result.isSuccess()) << c.name << ": " << read << " read the damaged segment";
            EXPECT_NE(result.getError().find("Segment data corruption detected"), std::string::npos)
                << c.name << ": " << read << ": " << result.getError();
        }
    }
}

}  // namespace
}  // namespace graph::test
