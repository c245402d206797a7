/*
 * Drives log recovery end to end: a fixture saves a small database, a session writes records to
 * its log and vanishes without closing it, and recovery replays that log into the reopened
 * storage. The tests read the result through the data manager, the size of the log file and, in
 * some cases, a later reopen. They cover which transactions count, where a torn or damaged log is
 * cut off, what becomes of ids, and when recovery refuses. The last test feeds hand-built records
 * straight to the two static steps that pick committed transactions and final images.
 */
#include "storage/wal/wal_recovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/index.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/state.hpp"
#include "storage/file/fixed_size_serializer.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file/integrity_checker.hpp"
#include "storage/file/storage_io.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/entity_managers.hpp"
#include "storage/wal/wal_manager.hpp"
#include "support/temp_dir.hpp"

namespace graph::storage::wal {
namespace {

namespace fs = std::filesystem;

constexpr uint8_t ADD = 0;
constexpr uint8_t UPDATE = 1;
constexpr uint8_t DELETE = 2;

template <class T>
std::vector<uint8_t> image(const T& entity) {
    // The image fills a whole 256-byte slot, which makes each entity record 312 bytes long; the
    // offsets in the torn tail test rest on that size.
    return utils::FixedSizeSerializer::serializeToBuffer(entity, 256);
}

template <class T>
void logChange(WALManager& wal, uint64_t txn, uint8_t kind, uint8_t change, const T& entity) {
    // The record is filed under the entity's own id. A test that needs the two to disagree has to
    // call writeEntityChange itself.
    wal.writeEntityChange(txn, kind, change, entity.getId(), image(entity));
}

std::vector<uint8_t> readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    // Replaces the whole file, so a shortened vector also leaves a shortened log.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

RecoveryResult recoverInto(FileStorage& storage, WALManager& wal) {
    // Recovery works on the storage's own allocators, segment tracker and data manager, so the
    // checks afterwards see replayed state through the same objects.
    WALRecovery recovery(wal, storage.getStorageWriter(), storage.getIdAllocators(), storage.getSegmentTracker(),
                         storage.getStorageIO(), storage.getDataManager(), storage.getFileHeaderManager());
    return recovery.recover();
}

// A database file with nodes 1, 2, 3 (labels 11, 12, 13) saved, and the log
// its last session left when it crashed after the log's sync and before the
// save: the images went to the log only.
class WALRecoveryTest : public testing::Test {
protected:
    void SetUp() override { createDatabase(path); }

    static void createDatabase(const std::string& dbPath) {
        FileStorage storage(dbPath, 100, OpenMode::CREATE_NEW);
        storage.open();
        for (int64_t label = 11; label <= 13; ++label) {
            // Id 0 leaves the choice of id to the manager, which hands out 1, 2 and 3 in the order
            // of the labels.
            Node node(0, label);
            storage.getDataManager()->getNodeManager()->add(node);
        }
        storage.close();
    }

    static void crashedSession(const std::string& dbPath, const std::function<void(WALManager&)>& session) {
        WALManager wal;  // gone without close: the file stays
        wal.open(dbPath);
        session(wal);
    }

    // Opens the storage, recovers its log, and keeps both for the checks.
    RecoveryResult openAndRecover(const std::string& dbPath) {
        // Both members are set before recovery starts. If it throws, the caller can still inspect
        // the storage and the log through them.
        storage = std::make_unique<FileStorage>(dbPath, 100, OpenMode::OPEN_EXISTING);
        storage->open();
        wal = std::make_unique<WALManager>();
        wal->open(dbPath);
        EXPECT_TRUE(wal->needsRecovery());
        return recoverInto(*storage, *wal);
    }

    DataManager& dm() { return *storage->getDataManager(); }

    // Declared first because path is built from it. Members are destroyed in reverse order, so wal
    // and storage are gone before the directory is removed.
    graph::test::TempDir dir;
    std::string path = dir.file("graph.db");
    std::unique_ptr<FileStorage> storage;
    std::unique_ptr<WALManager> wal;
};

TEST_F(WALRecoveryTest, CommittedImagesOfEveryKindReachTheFile) {
    crashedSession(path, [](WALManager& log) {
        log.writeBegin(1);
        // The third argument is the entity kind: 0 node, 1 edge, 2 property, 3 blob, 4 index, 5
        // state. The session logs eight different entities, three of them nodes, hence the count
        // of 8 below.
        logChange(log, 1, 0, UPDATE, Node(2, 99));
        logChange(log, 1, 0, ADD, Node(4, 44));    // inside the segment, past its used slots
        logChange(log, 1, 0, ADD, Node(700, 70));  // beyond every node segment
        logChange(log, 1, 1, ADD, Edge(1, 2, 4, 7));
        Property property(1, 2, 0);
        property.setProperties({{"k", PropertyValue(int64_t{5})}});
        logChange(log, 1, 2, ADD, property);
        logChange(log, 1, 3, ADD, Blob(1, "payload"));
        logChange(log, 1, 4, ADD, Index(1, Index::NodeType::LEAF, 5));
        logChange(log, 1, 5, ADD, State(1, "sys.test", "hello"));
        log.writeCommit(1);
    });

    const RecoveryResult result = openAndRecover(path);
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(result.committedTransactions, 1u);
    EXPECT_EQ(result.entitiesReplayed, 8u);
    // Only the 32-byte file header is left: a completed recovery drops the records, so they are
    // not replayed again.
    EXPECT_EQ(fs::file_size(path + "-wal"), 32u);
    EXPECT_FALSE(wal->needsRecovery());
    EXPECT_GE(dm().getIdAllocator(EntityType::Node)->getCurrentMaxId(), 700);

    // Runs once on the recovered storage and once after a reopen. It goes through this and dm(),
    // so the second run reads the new storage object and not the one it replaced.
    auto checkContents = [this](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_TRUE(dm().getNode(2).hasLabelId(99));
        EXPECT_FALSE(dm().getNode(2).hasLabelId(12));
        EXPECT_TRUE(dm().getNode(1).hasLabelId(11));
        // A node that does not exist comes back with id 0, so comparing the id also proves that
        // the node is there.
        EXPECT_EQ(dm().getNode(4).getId(), 4);
        EXPECT_TRUE(dm().getNode(4).hasLabelId(44));
        EXPECT_EQ(dm().getNode(700).getId(), 700);
        EXPECT_EQ(dm().getEdge(1).getTypeId(), 7);
        EXPECT_EQ(dm().getEdge(1).getTargetNodeId(), 4);
        EXPECT_EQ(dm().getProperty(1).getPropertyValues().at("k"), PropertyValue(int64_t{5}));
        EXPECT_EQ(dm().getBlob(1).getDataAsString(), "payload");
        EXPECT_EQ(dm().getIndex(1).getTreeTag(), 5u);
        EXPECT_EQ(dm().getState(1).getDataAsString(), "hello");
        EXPECT_EQ(dm().findStateByKey("sys.test").getId(), 1);
        EXPECT_TRUE(storage->verifyIntegrity().allValid);
    };
    checkContents("right after recovery");

    // New ids do not collide with replayed ones.
    Node fresh(0, 1);
    dm().getNodeManager()->add(fresh);
    EXPECT_NE(fresh.getId(), 4);
    EXPECT_NE(fresh.getId(), 700);
    // Takes the probe node out again before the storage is closed and its contents are checked a
    // second time.
    dm().getNodeManager()->remove(fresh);

    // Segment headers, file header and slots were all synced: a reopen
    // finds everything and nothing to recover.
    wal->close();
    storage->close();
    storage = std::make_unique<FileStorage>(path, 100, OpenMode::OPEN_EXISTING);
    storage->open();
    checkContents("after a reopen");
    // An orderly close leaves no log file behind, unlike the crashed session at the start.
    EXPECT_FALSE(fs::exists(path + "-wal"));
}

// A commit record alone is not enough: a rollback that follows it cancels the transaction, as with
// transaction 2. Of the four only transaction 3 qualifies, and nodes 1, 2 and 3 must keep their
// saved labels.
TEST_F(WALRecoveryTest, OnlyTransactionsWithACommitAndNoRollbackAreReplayed) {
    crashedSession(path, [](WALManager& log) {
        log.writeBegin(1);  // rolled back
        logChange(log, 1, 0, UPDATE, Node(1, 51));
        log.writeRollback(1);
        log.writeBegin(2);  // committed, then its save failed and it rolled back
        logChange(log, 2, 0, UPDATE, Node(3, 53));
        log.writeCommit(2);
        log.writeRollback(2);
        log.writeBegin(3);  // committed
        logChange(log, 3, 0, ADD, Node(4, 64));
        log.writeCommit(3);
        log.writeBegin(4);  // cut off by the crash
        logChange(log, 4, 0, UPDATE, Node(2, 52));
    });

    const RecoveryResult result = openAndRecover(path);
    EXPECT_EQ(result.committedTransactions, 1u);
    EXPECT_EQ(result.entitiesReplayed, 1u);
    EXPECT_TRUE(dm().getNode(1).hasLabelId(11));
    EXPECT_TRUE(dm().getNode(2).hasLabelId(12));
    EXPECT_TRUE(dm().getNode(3).hasLabelId(13));
    EXPECT_TRUE(dm().getNode(4).hasLabelId(64));
    EXPECT_EQ(fs::file_size(path + "-wal"), 32u);
}

// Replayed deletions give their ids back once: each is handed out to one
// new entity only, through the saves that follow, and a replayed reuse of a
// deleted id (an add under it in a later transaction) keeps that id taken.
TEST_F(WALRecoveryTest, IdsOfReplayedDeletionsAreHandedOutOnceEach) {
    crashedSession(path, [](WALManager& log) {
        log.writeBegin(1);
        logChange(log, 1, 0, DELETE, Node(2, 12));
        logChange(log, 1, 0, DELETE, Node(3, 13));
        log.writeCommit(1);
        log.writeBegin(2);
        // Transaction 1 freed id 3 and this add takes it again, so after replay only id 2 may be
        // free.
        logChange(log, 2, 0, ADD, Node(3, 33));
        log.writeCommit(2);
    });
    ASSERT_TRUE(openAndRecover(path).completed);
    EXPECT_EQ(dm().getNode(2).getId(), 0);
    EXPECT_TRUE(dm().getNode(3).hasLabelId(33));

    // Starts with the ids in use after recovery. Inserting an id that is already present reports
    // false, so the set catches an id handed out twice.
    std::set<int64_t> live{1, 3};
    for (int64_t label = 40; label < 44; ++label) {
        Node node(0, label);
        dm().addNode(node);
        EXPECT_TRUE(live.insert(node.getId()).second) << "id " << node.getId() << " handed out twice";
        // Saving after each add gives a freed id the chance to be returned a second time; with a
        // single save at the end, such a repeat could go unnoticed.
        storage->save();
    }
    EXPECT_EQ(live.count(2), 1u);  // the freed id was reused
    wal->close();
    storage->close();
    storage = std::make_unique<FileStorage>(path, 100, OpenMode::OPEN_EXISTING);
    storage->open();
    EXPECT_TRUE(dm().getNode(1).hasLabelId(11));
    EXPECT_TRUE(dm().getNode(3).hasLabelId(33));
    // Six nodes: 1 and 3 from before, and four added in the loop.
    EXPECT_EQ(dm().getNodesInRange(1, 100, 100).size(), live.size());
}

TEST_F(WALRecoveryTest, ALogWithoutCommittedWorkOnlyResetsTheLog) {
    crashedSession(path, [](WALManager& log) {
        log.writeBegin(1);
        log.writeBegin(2);
        logChange(log, 2, 0, UPDATE, Node(1, 51));
        log.writeRollback(2);
    });
    // Taken after the crashed session and before recovery, to be compared byte by byte once the
    // storage is closed again.
    const std::vector<uint8_t> before = readFileBytes(path);

    const RecoveryResult result = openAndRecover(path);
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(result.committedTransactions, 0u);
    EXPECT_EQ(result.entitiesReplayed, 0u);
    // With nothing to replay, the database file is not even synced; only the log is cut back to
    // its header.
    EXPECT_EQ(storage->getStorageIO()->getSyncCount(), 0u);
    EXPECT_EQ(fs::file_size(path + "-wal"), 32u);
    storage->close();
    EXPECT_EQ(readFileBytes(path), before);
}

TEST_F(WALRecoveryTest, NothingBehindATornTailIsReplayed) {
    // Transaction 1: begin @32, entity @64, commit @376. Transaction 2:
    // begin @408, entity @440, commit @752. Transaction 3: begin @784,
    // entity @816, commit @1128, end 1160; zeros behind, as the writer
    // keeps them ahead of its next record.
    const auto zeroFrom = [](size_t at) {
        // The closure holds its own copy of at, because it is kept in the table of cases and runs
        // long after this call has returned.
        return [at](std::vector<uint8_t>& b) { std::fill(b.begin() + static_cast<std::ptrdiff_t>(at), b.end(), 0); };
    };
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> tear;
        bool secondReplayed;
        bool thirdReplayed;
        bool reported;  // recovery says the log is damaged
    };
    const std::vector<Case> cases = {
        {"intact", [](std::vector<uint8_t>&) {}, true, true, false},
        {"without the zeros", [](std::vector<uint8_t>& b) { b.resize(1160); }, true, true, false},
        {"last commit cut short", [](std::vector<uint8_t>& b) { b.resize(1150); }, true, false, false},
        {"last commit's type torn into the zeros", zeroFrom(1128 + 16), true, false, false},
        {"last entity record cut short", [](std::vector<uint8_t>& b) { b.resize(1000); }, true, false, true},
        {"last entity record torn into the zeros", zeroFrom(816 + 32 + 10), true, false, true},
        {"damaged image before a commit", [](std::vector<uint8_t>& b) { b[440 + 32 + 24 + 9] ^= 0x10; }, false,
         false, true},
        {"a stray byte in the zeros", [](std::vector<uint8_t>& b) { b.back() = 1; }, true, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own database, so neither damage nor replayed labels carry over to the
        // next one.
        const std::string dbPath = dir.file("torn" + std::to_string(++n) + ".db");
        createDatabase(dbPath);
        crashedSession(dbPath, [](WALManager& log) {
            for (uint64_t txn = 1; txn <= 3; ++txn) {
                log.writeBegin(txn);
                logChange(log, txn, 0, UPDATE, Node(static_cast<int64_t>(txn), 70 + static_cast<int64_t>(txn)));
                log.writeCommit(txn);
            }
        });
        std::vector<uint8_t> bytes = readFileBytes(dbPath + "-wal");
        // The tears above use fixed offsets. If the record layout or the zeros behind it changed,
        // these checks stop the test before a tear lands in the wrong place.
        ASSERT_GT(bytes.size(), 1160u);
        ASSERT_TRUE(std::all_of(bytes.begin() + 1160, bytes.end(), [](uint8_t b) { return b == 0; }));
        c.tear(bytes);
        writeFileBytes(dbPath + "-wal", bytes);

        testing::internal::CaptureStderr();
        openAndRecover(dbPath);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("is damaged at offset") != std::string::npos, c.reported) << err;
        // Transaction 1 ends at 408, ahead of every tear, so its label 71 must arrive in all
        // cases.
        EXPECT_TRUE(dm().getNode(1).hasLabelId(71));
        EXPECT_EQ(dm().getNode(2).hasLabelId(72), c.secondReplayed);
        EXPECT_EQ(dm().getNode(3).hasLabelId(73), c.thirdReplayed);
        EXPECT_TRUE(storage->verifyIntegrity().allValid);
        // The log is reset even when damage was reported; what lies behind the damage is not kept
        // for another try.
        EXPECT_EQ(fs::file_size(dbPath + "-wal"), 32u);
        wal.reset();
        storage.reset();
    }
}

TEST_F(WALRecoveryTest, TheLastCommittedImageOfAnEntityWins) {
    crashedSession(path, [](WALManager& log) {
        log.writeBegin(1);
        logChange(log, 1, 0, UPDATE, Node(1, 81));
        log.writeCommit(1);
        log.writeBegin(2);
        logChange(log, 2, 0, UPDATE, Node(1, 82));
        log.writeCommit(2);
    });
    const RecoveryResult result = openAndRecover(path);
    EXPECT_EQ(result.committedTransactions, 2u);
    // Two transactions count as committed, but they changed the same node, so just one final image
    // is written.
    EXPECT_EQ(result.entitiesReplayed, 1u);
    EXPECT_TRUE(dm().getNode(1).hasLabelId(82));
    EXPECT_FALSE(dm().getNode(1).hasLabelId(81));
}

TEST_F(WALRecoveryTest, DeletionsLeaveTheSlotInactiveAndFreeTheId) {
    crashedSession(path, [](WALManager& log) {
        log.writeBegin(1);
        logChange(log, 1, 0, DELETE, Node(2, 12));
        logChange(log, 1, 0, ADD, Node(5, 15));  // added and deleted: never in the file
        logChange(log, 1, 0, DELETE, Node(5, 15));
        log.writeCommit(1);
    });
    const RecoveryResult result = openAndRecover(path);
    // Node 2 and node 5 each count once: the add and the delete of node 5 collapse into a single
    // deletion.
    EXPECT_EQ(result.entitiesReplayed, 2u);
    EXPECT_EQ(dm().getNode(2).getId(), 0);
    EXPECT_EQ(dm().getNode(5).getId(), 0);
    EXPECT_EQ(dm().getNode(1).getId(), 1);
    EXPECT_TRUE(storage->verifyIntegrity().allValid);
    EXPECT_EQ(dm().getIdAllocator(EntityType::Node)->allocate(), 2);  // taken back for reuse
}

TEST_F(WALRecoveryTest, AFailedReplayKeepsTheLogForTheNextOpen) {
    crashedSession(path, [](WALManager& log) {
        log.writeBegin(1);
        logChange(log, 1, 0, UPDATE, Node(1, 91));
        // An image of node 3 filed under id 2 would overwrite the wrong slot.
        log.writeEntityChange(1, 0, UPDATE, 2, image(Node(3, 93)));
        log.writeCommit(1);
    });
    const uint64_t logSize = fs::file_size(path + "-wal");
    try {
        openAndRecover(path);
        // Returns from the test at once, so the checks below run only after the expected
        // exception.
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("holds the image of id 3"), std::string::npos) << e.what();
    }
    // Nothing was cut from the log, and it stays marked for recovery. Until that succeeds it
    // accepts no new transaction, so writeBegin throws.
    EXPECT_EQ(fs::file_size(path + "-wal"), logSize);
    EXPECT_TRUE(wal->needsRecovery());
    EXPECT_THROW(wal->writeBegin(1), std::logic_error);
}

TEST_F(WALRecoveryTest, RecoveryRunsBeforeAnyChangeIsMade) {
    crashedSession(path, [](WALManager& log) {
        log.writeBegin(1);
        logChange(log, 1, 0, UPDATE, Node(1, 91));
        log.writeCommit(1);
    });
    FileStorage opened(path, 100, OpenMode::OPEN_EXISTING);
    opened.open();
    Node node(0, 1);
    // Leaves an unsaved change in the storage. Recovery has to refuse with a logic_error and leave
    // the log pending.
    opened.getDataManager()->getNodeManager()->add(node);
    WALManager log;
    log.open(path);
    EXPECT_THROW(recoverInto(opened, log), std::logic_error);
    EXPECT_TRUE(log.needsRecovery());
}

// The claimed dataLength is separate from the data, so a test can build a record whose head
// promises more bytes than follow.
WALReadRecord entityRecord(uint64_t txn, uint8_t kind, uint8_t change, int64_t id, std::vector<uint8_t> data,
                           uint32_t dataLength) {
    WALEntityPayload head;
    head.entityKind = kind;
    head.changeType = change;
    head.entityId = id;
    head.dataLength = dataLength;
    WALReadRecord record;
    record.txnId = txn;
    record.type = WALRecordType::ENTITY_CHANGE;
    record.payload = serializeEntityPayload(head);
    record.payload.insert(record.payload.end(), data.begin(), data.end());
    return record;
}

WALReadRecord marker(uint64_t txn, WALRecordType type) {
    WALReadRecord record;
    record.txnId = txn;
    record.type = type;
    return record;
}

TEST(WALRecoveryStateMap, KeepsTheLastImageOfCommittedChangesPerKindAndId) {
    const std::vector<uint8_t> a(256, 0xA1);
    const std::vector<uint8_t> b(256, 0xB2);
    std::vector<WALReadRecord> records = {
        entityRecord(1, 0, ADD, 7, a, 256),
        entityRecord(2, 0, UPDATE, 7, b, 256),     // transaction 2 never commits
        entityRecord(1, 1, ADD, 7, a, 256),        // same id, other kind
        entityRecord(1, 9, ADD, 1, a, 256),        // unknown kind: kept, skipped at replay
        entityRecord(1, 3, ADD, 2, a, 999),        // length past the payload: empty image
        entityRecord(3, 0, DELETE, 7, b, 256),     // committed later: wins
    };
    WALReadRecord shortPayload = marker(1, WALRecordType::ENTITY_CHANGE);
    // Ten bytes cannot hold the 24-byte payload head, so this record adds no entry although its
    // transaction commits.
    shortPayload.payload.assign(10, 0);
    records.push_back(shortPayload);
    records.push_back(marker(1, WALRecordType::COMMIT));
    records.push_back(marker(3, WALRecordType::COMMIT));
    records.push_back(marker(4, WALRecordType::ROLLBACK));

    const WALRecovery::TxnSet committed = WALRecovery::findCommittedTxns(records);
    EXPECT_EQ(committed, (WALRecovery::TxnSet{1, 3}));
    const WALRecovery::FinalStateMap map = WALRecovery::buildFinalStateMap(records, committed);
    // The entries, as kind and id, are 0/7, 1/7, 3/2 and 9/1. The map is ordered by kind first,
    // which the walk below relies on.
    ASSERT_EQ(map.size(), 4u);
    auto it = map.begin();
    EXPECT_EQ(it->first.entityKind, 0);
    EXPECT_EQ(it->first.entityId, 7);
    EXPECT_EQ(it->second.changeType, DELETE);
    EXPECT_EQ(it->second.image, b);
    ++it;
    EXPECT_EQ(it->first.entityKind, 1);
    EXPECT_EQ(it->second.image, a);
    ++it;
    EXPECT_EQ(it->first.entityKind, 3);
    EXPECT_TRUE(it->second.image.empty());
    ++it;
    EXPECT_EQ(it->first.entityKind, 9);
}

}  // namespace
}  // namespace graph::storage::wal
