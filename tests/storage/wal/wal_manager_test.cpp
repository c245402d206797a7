#include "storage/wal/wal_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "storage/file/storage_io_faults.hpp"
#include "storage/wal/wal_recovery.hpp"
#include "support/log_bytes.hpp"
#include "support/temp_dir.hpp"

namespace graph::storage::wal {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> readFileBytes(const std::string& path) { return test::readLogFile(path); }

void writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The log's bytes up to the end of its last record; the zeros the writer
// keeps ahead of the records must fill the rest of the file.
std::vector<uint8_t> loggedBytes(const std::string& path) {
    std::vector<uint8_t> bytes = test::readLogFile(path);
    const size_t end = test::loggedLength(bytes);
    EXPECT_TRUE(test::zeroFrom(bytes, end)) << path << ": non-zero bytes after the record ending at " << end;
    bytes.resize(end);
    return bytes;
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, size_t from, size_t count) {
    if (from + count > bytes.size()) return {};
    return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Any 256 bytes: the log does not look inside an image.
std::vector<uint8_t> patternImage(uint8_t seed = 3) {
    std::vector<uint8_t> image(256);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + seed);
    return image;
}

// Waits for a condition another thread brings about; a safety net against
// a hang, not a timing assertion (the test's own checks then fail).
template <class Condition>
void waitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

const std::vector<uint8_t> kFileHeader = {0x57, 0x4C, 0x41, 0x51, 0x01, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0};

class WALManagerTest : public testing::Test {
protected:
    // Counts data syncs of the log and fails the next failSyncs of them.
    WALManager::Hooks countingHooks() {
        WALManager::Hooks hooks;
        hooks.dataSync = [this](int fd) {
            ++syncs;
            if (failSyncs.load() > 0) {
                --failSyncs;
                errno = EIO;
                return -1;
            }
            return ::fdatasync(fd);
        };
        return hooks;
    }

    // A log left behind by a session that ended without close (as a crash
    // leaves it): the destructor keeps the file.
    void leaveLog(const std::function<void(WALManager&)>& session) {
        WALManager wal;
        wal.open(db);
        session(wal);
    }

    graph::test::TempDir dir;
    std::string db = dir.file("graph.db");
    std::string logPath = db + "-wal";
    std::atomic<int> syncs{0};
    std::atomic<int> failSyncs{0};
};

TEST_F(WALManagerTest, RecordsAreWrittenByteForByte) {
    WALManager wal;
    wal.open(db);
    wal.writeBegin(7);
    wal.writeEntityChange(7, 1, 2, 300, patternImage());
    wal.writeCommit(7);
    wal.writeRollback(8);

    const std::vector<uint8_t> bytes = loggedBytes(logPath);
    ASSERT_EQ(bytes.size(), 32u + 32u + 312u + 32u + 32u);
    EXPECT_EQ(slice(bytes, 0, 32), kFileHeader);

    const std::vector<uint8_t> begin = {
        0x20, 0, 0, 0, 0, 0, 0, 0,  // total length 32, reserved
        0x07, 0, 0, 0, 0, 0, 0, 0,  // transaction 7
        0x01, 0, 0, 0, 0, 0, 0, 0,  // type 1, reserved, checksum 0
        0,    0, 0, 0, 0, 0, 0, 0,
    };
    EXPECT_EQ(slice(bytes, 32, 32), begin);

    const std::vector<uint8_t> entityHeader = {
        0x38, 0x01, 0x00, 0x00, 0,    0,    0,    0,     // total length 312
        0x07, 0,    0,    0,    0,    0,    0,    0,     // transaction 7
        0x04, 0,    0,    0,    0x26, 0xF1, 0xD0, 0x3B,  // type 4, checksum of the payload
        0,    0,    0,    0,    0,    0,    0,    0,
    };
    const std::vector<uint8_t> entityHead = {
        0x01, 0x02, 0, 0, 0, 0, 0, 0,  // edge, delete
        0x2C, 0x01, 0, 0, 0, 0, 0, 0,  // id 300
        0x00, 0x01, 0, 0, 0, 0, 0, 0,  // 256 bytes of data
    };
    EXPECT_EQ(slice(bytes, 64, 312), concat(concat(entityHeader, entityHead), patternImage()));

    std::vector<uint8_t> commit = begin;
    commit[16] = 0x02;
    EXPECT_EQ(slice(bytes, 376, 32), commit);
    std::vector<uint8_t> rollback = begin;
    rollback[8] = 0x08;
    rollback[16] = 0x03;
    EXPECT_EQ(slice(bytes, 408, 32), rollback);
}

TEST_F(WALManagerTest, TheFileAppearsWithTheFirstRecordAndCloseRemovesIt) {
    WALManager wal;
    wal.open(db);
    EXPECT_TRUE(wal.isOpen());
    EXPECT_EQ(wal.getLogPath(), logPath);
    EXPECT_FALSE(fs::exists(logPath));  // read-only use leaves no log
    EXPECT_FALSE(wal.needsRecovery());
    EXPECT_TRUE(wal.readRecords().records.empty());

    wal.writeBegin(1);
    ASSERT_TRUE(fs::exists(logPath));
    EXPECT_EQ(readFileBytes(logPath), kFileHeader);  // the begin record waits in memory
    EXPECT_EQ(wal.getBufferedBytes(), 32u);
    EXPECT_FALSE(wal.needsRecovery());
    const WALReadResult empty = wal.readRecords();
    EXPECT_TRUE(empty.records.empty());
    EXPECT_FALSE(empty.stoppedAtBadRecord);

    wal.writeCommit(1);
    EXPECT_EQ(loggedBytes(logPath).size(), 96u);
    EXPECT_EQ(wal.getSyncedOffset(), 96u);
    EXPECT_EQ(wal.getFileOffset(), 96u);
    EXPECT_EQ(wal.readRecords().records.size(), 2u);

    wal.close();
    EXPECT_FALSE(wal.isOpen());
    EXPECT_FALSE(fs::exists(logPath));
    EXPECT_THROW(wal.writeBegin(2), std::runtime_error);

    wal.open(db);  // a closed manager opens again, on a new log
    EXPECT_FALSE(fs::exists(logPath));
    wal.close();
}

TEST_F(WALManagerTest, WritesOnAClosedManagerAreRefused) {
    WALManager wal;
    try {
        wal.writeBegin(1);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "WAL is not open");
    }
    EXPECT_THROW(wal.writeCommit(1), std::runtime_error);
    EXPECT_THROW(wal.writeRollback(1), std::runtime_error);
    wal.sync();        // nothing
    wal.checkpoint();  // nothing
    wal.close();       // nothing
}

TEST_F(WALManagerTest, EntityChangesMustBeReplayableSlotImages) {
    WALManager wal;
    wal.open(db);
    struct Case {
        uint8_t kind;
        uint8_t change;
        size_t size;
    };
    for (const Case& c : std::vector<Case>{{6, 0, 256}, {0, 3, 256}, {5, 1, 255}, {0, 0, 0}, {2, 1, 257}}) {
        std::vector<uint8_t> data(c.size, 1);
        EXPECT_THROW(wal.writeEntityChange(1, c.kind, c.change, 1, data), std::invalid_argument)
            << int(c.kind) << " " << int(c.change) << " " << c.size;
    }
    EXPECT_FALSE(fs::exists(logPath));
    for (uint8_t kind = 0; kind <= 5; ++kind) wal.writeEntityChange(1, kind, kind % 3, kind + 1, patternImage(kind));
    EXPECT_EQ(wal.getBufferedBytes(), 6u * 312u);
}

TEST_F(WALManagerTest, RollbackAndAFullBufferReachTheFileWithoutASync) {
    WALManager wal;
    wal.setHooksForTesting(countingHooks());
    wal.open(db);
    wal.writeBegin(1);
    const int afterCreate = syncs.load();  // the new file's header is synced

    // 211 records of 312 bytes plus the begin record pass 64 KiB.
    int appended = 0;
    while (wal.getFileOffset() == 32u) {
        wal.writeEntityChange(1, 0, 0, ++appended, patternImage());
        ASSERT_LT(appended, 1000);
    }
    EXPECT_EQ(appended, 210);
    EXPECT_EQ(wal.getBufferedBytes(), 0u);
    EXPECT_EQ(loggedBytes(logPath).size(), 32u + 32u + 210u * 312u);

    wal.writeRollback(1);
    EXPECT_EQ(loggedBytes(logPath).size(), 32u + 32u + 210u * 312u + 32u);
    EXPECT_EQ(syncs.load(), afterCreate);
    EXPECT_EQ(wal.getSyncedOffset(), 32u);

    wal.writeBegin(2);
    wal.close();  // a buffered record: one sync, then the file goes
    EXPECT_EQ(syncs.load(), afterCreate + 1);
    EXPECT_FALSE(fs::exists(logPath));
}

TEST_F(WALManagerTest, CloseWithAnEmptyBufferDoesNotSync) {
    WALManager wal;
    wal.setHooksForTesting(countingHooks());
    wal.open(db);
    wal.writeBegin(1);
    wal.writeCommit(1);
    const int before = syncs.load();
    wal.close();
    EXPECT_EQ(syncs.load(), before);
    EXPECT_FALSE(fs::exists(logPath));
}

TEST_F(WALManagerTest, CheckpointCutsTheLogBackToItsHeader) {
    WALManager wal;
    wal.open(db);
    wal.writeBegin(1);
    wal.writeEntityChange(1, 0, 0, 1, patternImage());
    wal.writeCommit(1);
    wal.writeBegin(2);  // buffered: synced by the checkpoint, then cut
    EXPECT_FALSE(wal.exceedsCheckpointThreshold());

    wal.checkpoint();
    EXPECT_EQ(readFileBytes(logPath), kFileHeader);
    EXPECT_EQ(wal.getFileOffset(), 32u);
    EXPECT_EQ(wal.getSyncedOffset(), 32u);
    EXPECT_EQ(wal.getBufferedBytes(), 0u);
    EXPECT_FALSE(wal.needsRecovery());

    wal.writeBegin(3);
    wal.writeCommit(3);
    EXPECT_EQ(loggedBytes(logPath).size(), 96u);
}

// A commit's sync should find its bytes already in the file: the file
// grows only now and then, by a stretch of zeros, never by one record.
TEST_F(WALManagerTest, CommitsWriteOverZerosTheFileAlreadyHolds) {
    WALManager wal;
    wal.open(db);
    std::vector<uint64_t> sizes;  // the file's size after each commit
    for (uint64_t txn = 1; wal.getFileOffset() <= 3 * WALManager::WRITE_AHEAD; ++txn) {
        wal.writeBegin(txn);
        wal.writeEntityChange(txn, 0, 1, static_cast<int64_t>(txn), patternImage());
        wal.writeCommit(txn);
        sizes.push_back(fs::file_size(logPath));
        ASSERT_GE(sizes.back(), wal.getFileOffset()) << txn;
        ASSERT_EQ(loggedBytes(logPath).size(), wal.getFileOffset());
    }
    std::set<uint64_t> distinct(sizes.begin(), sizes.end());
    EXPECT_LE(distinct.size(), 3u);  // ~550 commits, the file grew at most three times
    EXPECT_FALSE(wal.readRecords().stoppedAtBadRecord);
    EXPECT_EQ(wal.readRecords().records.size(), 3 * sizes.size());

    wal.checkpoint();
    EXPECT_EQ(readFileBytes(logPath), kFileHeader);
    wal.close();
    EXPECT_FALSE(fs::exists(logPath));
}

TEST_F(WALManagerTest, TheThresholdIsPassedAfterOneMebibyte) {
    WALManager wal;
    wal.open(db);
    wal.writeBegin(1);
    int64_t id = 0;
    while (wal.getFileOffset() + wal.getBufferedBytes() <= WALManager::CHECKPOINT_THRESHOLD) {
        wal.writeEntityChange(1, 0, 0, ++id, patternImage());
    }
    wal.writeCommit(1);
    EXPECT_TRUE(wal.exceedsCheckpointThreshold());
    // The zeros ahead stop a little past the threshold, where the file is cut.
    EXPECT_LE(fs::file_size(logPath), WALManager::CHECKPOINT_THRESHOLD + 2 * WALManager::WRITE_AHEAD);
    EXPECT_EQ(loggedBytes(logPath).size(), wal.getFileOffset());
    wal.checkpoint();
    EXPECT_FALSE(wal.exceedsCheckpointThreshold());
}

TEST_F(WALManagerTest, TheDestructorSyncsButKeepsTheLog) {
    leaveLog([](WALManager& wal) {
        wal.writeBegin(1);
        wal.writeEntityChange(1, 0, 1, 5, patternImage());
    });
    ASSERT_TRUE(fs::exists(logPath));
    EXPECT_EQ(loggedBytes(logPath).size(), 32u + 32u + 312u);

    WALManager wal;
    wal.open(db);
    EXPECT_TRUE(wal.needsRecovery());
    EXPECT_EQ(wal.readRecords().records.size(), 2u);
}

TEST_F(WALManagerTest, ALogOfAnEarlierSessionTakesNoRecordsUntilReset) {
    leaveLog([](WALManager& wal) {
        wal.writeBegin(1);
        wal.writeCommit(1);
    });
    WALManager wal;
    wal.open(db);
    ASSERT_TRUE(wal.needsRecovery());
    // Transaction ids start again in every session: appending would mix them.
    EXPECT_THROW(wal.writeBegin(1), std::logic_error);
    EXPECT_THROW(wal.writeCommit(1), std::logic_error);
    EXPECT_EQ(loggedBytes(logPath).size(), 96u);
    EXPECT_EQ(wal.readRecords().records.size(), 2u);

    wal.checkpoint();
    wal.writeBegin(1);
    wal.writeCommit(1);
    EXPECT_EQ(loggedBytes(logPath).size(), 96u);
}

// The header as a manager opened for the database with this id writes it.
std::vector<uint8_t> headerNaming(uint8_t databaseId) {
    std::vector<uint8_t> header = kFileHeader;
    header[8] = databaseId;
    return header;
}

// Only a log too short to hold a record may be written anew. One with
// records behind a header that cannot be checked, or that names another
// database, is refused and kept byte for byte: its records may be the only
// copy of acknowledged work.
TEST_F(WALManagerTest, OnlyALogThatHoldsNoRecordIsStartedAfresh) {
    std::vector<uint8_t> wrongVersion = headerNaming(9);
    wrongVersion[4] = 2;
    std::vector<uint8_t> wrongMagic = headerNaming(9);
    wrongMagic[0] = 'X';
    const std::vector<uint8_t> records(64, 1);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"empty", {}, false},
        {"short", std::vector<uint8_t>(10, 0x57), false},
        {"header only, wrong magic", wrongMagic, false},
        {"header only, another database", headerNaming(7), false},
        {"wrong version", concat(wrongVersion, records), true},
        {"wrong magic", concat(wrongMagic, records), true},
        {"another database", concat(headerNaming(7), records), true},
        // Zeros behind a header may follow records a crash left unreadable.
        {"another database, zeros behind", concat(headerNaming(7), std::vector<uint8_t>(65536, 0)), true},
        {"another database, records and zeros",
         concat(concat(headerNaming(7), records), std::vector<uint8_t>(65536, 0)), true},
    };
    for (const Case& c : cases) {
        writeFileBytes(logPath, c.bytes);
        WALManager wal;
        if (c.refused) {
            try {
                wal.open(db, 9);
                ADD_FAILURE() << c.name << ": opened";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(logPath), std::string::npos) << c.name << ": " << e.what();
            }
            EXPECT_FALSE(wal.isOpen()) << c.name;
            EXPECT_EQ(readFileBytes(logPath), c.bytes) << c.name;
            continue;
        }
        wal.open(db, 9);
        EXPECT_EQ(readFileBytes(logPath), headerNaming(9)) << c.name;
        EXPECT_FALSE(wal.needsRecovery()) << c.name;

        // Appended to and read back as any fresh log.
        wal.writeBegin(4);
        wal.writeCommit(4);
        const WALReadResult read = wal.readRecords();
        EXPECT_EQ(read.records.size(), 2u) << c.name;
        EXPECT_FALSE(read.stoppedAtBadRecord) << c.name;
        wal.close();
    }
}

// A log written before logs named their database names none: only a file
// that names none either reads it; one naming a database refuses it and
// leaves it whole.
TEST_F(WALManagerTest, ALogNamingNoDatabaseIsReadOnlyBesideAFileNamingNone) {
    leaveLog([](WALManager& wal) {
        wal.writeBegin(1);
        wal.writeCommit(1);
    });
    const std::vector<uint8_t> left = readFileBytes(logPath);
    ASSERT_EQ(slice(left, 0, 32), kFileHeader);
    {
        WALManager named;
        EXPECT_THROW(named.open(db, 9), std::runtime_error);
        EXPECT_FALSE(named.isOpen());
        EXPECT_EQ(readFileBytes(logPath), left);
    }
    WALManager wal;
    wal.open(db, 0);
    EXPECT_EQ(wal.readRecords().records.size(), 2u);
    wal.checkpoint();
    EXPECT_EQ(readFileBytes(logPath), kFileHeader);
}

// With a renamer, each log starts against a new id of the file: the first
// record after open and after a checkpoint renames the file, and only then
// does the log header name the new id. A renamer that fails leaves the log
// without a record.
TEST_F(WALManagerTest, EachLogStartsAgainstAFreshIdOfTheFile) {
    uint8_t nextId = 20;
    bool failRename = false;
    std::vector<std::vector<uint8_t>> headersSeenAtRename;
    WALManager wal;
    wal.setFileRenamer([&]() -> uint64_t {
        headersSeenAtRename.push_back(fs::exists(logPath) ? slice(readFileBytes(logPath), 0, 32)
                                                          : std::vector<uint8_t>{});
        if (failRename) throw std::runtime_error("Injected rename failure.");
        return nextId++;
    });
    wal.open(db, 9);
    failRename = true;
    EXPECT_THROW(wal.writeBegin(1), std::runtime_error);
    EXPECT_FALSE(fs::exists(logPath));
    failRename = false;
    wal.writeBegin(1);
    wal.writeCommit(1);
    EXPECT_EQ(slice(readFileBytes(logPath), 0, 32), headerNaming(20));
    wal.writeBegin(2);  // the same log: no rename
    wal.writeCommit(2);
    wal.checkpoint();
    EXPECT_EQ(readFileBytes(logPath), headerNaming(20));
    wal.writeBegin(3);
    wal.writeCommit(3);
    EXPECT_EQ(wal.getDatabaseId(), 21u);
    EXPECT_EQ(slice(readFileBytes(logPath), 0, 32), headerNaming(21));
    // The file is renamed while the log still names the old id.
    const std::vector<std::vector<uint8_t>> expected = {{}, {}, headerNaming(20)};
    EXPECT_EQ(headersSeenAtRename, expected);
    wal.close();

    // A later session beside a log that holds only a header starts afresh.
    writeFileBytes(logPath, headerNaming(21));
    WALManager next;
    next.setFileRenamer([&]() -> uint64_t { return nextId++; });
    next.open(db, 21);
    next.writeBegin(1);
    next.writeCommit(1);
    EXPECT_EQ(slice(readFileBytes(logPath), 0, 32), headerNaming(22));
}

std::atomic<int> readsUntilFault{0};

// Fails the readsUntilFault-th read of the log from now on with EIO, once.
int failCountedLogRead(StorageIOOperation operation, uint64_t, size_t) {
    if (operation != StorageIOOperation::Read) return 0;
    return readsUntilFault.fetch_sub(1) == 1 ? EIO : 0;
}

// A read that fails is no damage: neither open nor readRecords may take the
// log for shorter than it is, and it keeps every byte for a later reader.
TEST_F(WALManagerTest, AFailedReadOfTheLogThrowsAndLeavesItWhole) {
    leaveLog([](WALManager& wal) {
        for (uint64_t txn = 1; txn <= 2; ++txn) {
            wal.writeBegin(txn);
            wal.writeEntityChange(txn, 0, 0, static_cast<int64_t>(txn), patternImage());
            wal.writeCommit(txn);
        }
    });
    const std::vector<uint8_t> bytes = readFileBytes(logPath);
    setLogIOFaultHookForTesting(failCountedLogRead);
    {
        readsUntilFault = 1;  // the header, at open
        WALManager wal;
        EXPECT_THROW(wal.open(db), std::runtime_error);
        EXPECT_FALSE(wal.isOpen());
    }
    // At readRecords: the header, a record header, a payload, a later record.
    for (int failing : {1, 2, 3, 6}) {
        WALManager wal;
        readsUntilFault = 0;
        wal.open(db);
        readsUntilFault = failing;
        EXPECT_THROW(wal.readRecords(), std::runtime_error) << "read " << failing;
        readsUntilFault = 0;
        EXPECT_EQ(wal.readRecords().records.size(), 6u) << "read " << failing;
    }
    setLogIOFaultHookForTesting(nullptr);
    EXPECT_EQ(readFileBytes(logPath), bytes);
}

std::atomic<uint64_t> failWritesFrom{0};

int failLogWritesFrom(StorageIOOperation operation, uint64_t offset, size_t) {
    return operation == StorageIOOperation::Write && offset >= failWritesFrom.load() ? EIO : 0;
}

// The zeros written ahead are part of the write of the buffer: when they
// cannot be written, the transaction fails as if its records could not, and
// the file is cut back to what was synced before.
TEST_F(WALManagerTest, AFailedWriteOfTheZerosAheadFailsTheTransaction) {
    WALManager wal;
    wal.open(db);
    wal.writeBegin(1);
    wal.writeCommit(1);
    const uint64_t durable = wal.getFileOffset();
    // Only the zeros written behind a full buffer that passes the file's end start there.
    failWritesFrom = fs::file_size(logPath);
    setLogIOFaultHookForTesting(failLogWritesFrom);
    wal.writeBegin(2);
    int64_t id = 0;
    try {
        while (++id < 1000) wal.writeEntityChange(2, 0, 0, id, patternImage());
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to write WAL buffer");
    }
    setLogIOFaultHookForTesting(nullptr);
    ASSERT_LT(id, 1000);
    EXPECT_GT(id * 312, 65536);  // the first full buffer still fitted
    EXPECT_EQ(wal.getFileOffset(), durable);
    EXPECT_EQ(fs::file_size(logPath), durable);
    EXPECT_THROW(wal.writeCommit(2), std::runtime_error);
    EXPECT_EQ(WALRecovery::findCommittedTxns(wal.readRecords().records), WALRecovery::TxnSet{1});

    wal.writeRollback(2);
    wal.writeBegin(3);
    wal.writeCommit(3);
    const WALReadResult read = wal.readRecords();
    EXPECT_FALSE(read.stoppedAtBadRecord);
    EXPECT_EQ(WALRecovery::findCommittedTxns(read.records), (WALRecovery::TxnSet{1, 3}));
    EXPECT_EQ(loggedBytes(logPath).size(), wal.getFileOffset());
}

TEST_F(WALManagerTest, ReadingStopsAtTheFirstIncompleteOrDamagedRecord) {
    // begin 1 @32, entity 1 @64, commit 1 @376, begin 2 @408, entity 2 @440,
    // commit 2 @752, end 784.
    leaveLog([](WALManager& wal) {
        for (uint64_t txn = 1; txn <= 2; ++txn) {
            wal.writeBegin(txn);
            wal.writeEntityChange(txn, 0, 0, static_cast<int64_t>(txn), patternImage());
            wal.writeCommit(txn);
        }
    });
    const std::vector<uint8_t> good = loggedBytes(logPath);
    ASSERT_EQ(good.size(), 784u);
    // Zeros behind the records, as the writer leaves them ahead of its next write.
    const auto zeroTail = [](std::vector<uint8_t>& b) { b.resize(65536, 0); };

    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        size_t records;
        bool stopped;
    };
    const std::vector<Case> cases = {
        {"intact", [](std::vector<uint8_t>&) {}, 6, false},
        {"commit record cut short", [](std::vector<uint8_t>& b) { b.resize(b.size() - 10); }, 5, false},
        {"entity record cut short", [](std::vector<uint8_t>& b) { b.resize(600); }, 4, true},
        {"tail shorter than a header", [](std::vector<uint8_t>& b) { b.resize(b.size() + 20, 0xAB); }, 6, false},
        {"damaged payload byte", [](std::vector<uint8_t>& b) { b[64 + 32 + 30] ^= 0x40; }, 1, true},
        {"damaged checksum", [](std::vector<uint8_t>& b) { b[440 + 20] ^= 0x01; }, 4, true},
        {"length below a header", [](std::vector<uint8_t>& b) { b[408] = 16; }, 3, true},
        {"length past the end", [](std::vector<uint8_t>& b) { b[408 + 2] = 0x10; }, 3, true},
        {"checksum on a record without payload", [](std::vector<uint8_t>& b) { b[376 + 20] = 1; }, 2, true},
        {"zero tail", zeroTail, 6, false},
        {"zero tail with a stray byte",
         [&](std::vector<uint8_t>& b) {
             zeroTail(b);
             b[40000] = 1;
         },
         6, true},
        {"entity record torn into the zeros",
         [&](std::vector<uint8_t>& b) {
             b.resize(600);
             zeroTail(b);
         },
         4, true},
        {"damaged payload byte before the zeros",
         [&](std::vector<uint8_t>& b) {
             b[440 + 32 + 30] ^= 0x40;
             zeroTail(b);
         },
         4, true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good;
        c.damage(bytes);
        writeFileBytes(logPath, bytes);
        WALManager wal;
        wal.open(db);
        const WALReadResult read = wal.readRecords();
        EXPECT_EQ(read.records.size(), c.records) << c.name;
        EXPECT_EQ(read.stoppedAtBadRecord, c.stopped) << c.name;
        if (read.records.size() >= 2) {
            EXPECT_EQ(read.records[1].type, WALRecordType::ENTITY_CHANGE);
            EXPECT_EQ(read.records[1].totalLength, 312u);
            EXPECT_EQ(read.records[1].payload.size(), 280u);
            EXPECT_EQ(read.records[1].checksum, computeCRC32(read.records[1].payload.data(), 280));
        }
    }
}

// Holds the first leader in its pause until `arrivals` more commit records
// are buffered behind its own, that is until that many committers wait.
struct HeldLeader {
    explicit HeldLeader(WALManager& wal, size_t bufferedWhenAllWait) {
        hooks.leaderPause = [this, &wal, bufferedWhenAllWait] {
            if (!first.exchange(false)) return;
            paused.set_value();
            waitFor([&] { return wal.getBufferedBytes() >= bufferedWhenAllWait; });
        };
    }
    WALManager::Hooks hooks;
    std::atomic<bool> first{true};
    std::promise<void> paused;
};

TEST_F(WALManagerTest, OneSyncServesEveryCommitterWaitingOnTheLeader) {
    constexpr uint64_t kTxns = 5;
    WALManager wal;
    wal.open(db);
    for (uint64_t txn = 1; txn <= kTxns; ++txn) wal.writeBegin(txn);
    HeldLeader held(wal, 2 * kTxns * 32);
    WALManager::Hooks hooks = countingHooks();
    hooks.leaderPause = held.hooks.leaderPause;
    wal.setHooksForTesting(hooks);

    std::thread leader([&] { wal.writeCommit(1); });
    held.paused.get_future().wait();
    std::vector<std::thread> waiters;
    for (uint64_t txn = 2; txn <= kTxns; ++txn) waiters.emplace_back([&wal, txn] { wal.writeCommit(txn); });
    leader.join();
    for (auto& t : waiters) t.join();

    EXPECT_EQ(syncs.load(), 1);
    EXPECT_EQ(wal.getSyncedOffset(), 32u + 2 * kTxns * 32);
    std::map<uint64_t, int> commits;
    for (const WALReadRecord& r : wal.readRecords().records) {
        if (r.type == WALRecordType::COMMIT) ++commits[r.txnId];
    }
    EXPECT_EQ(commits.size(), kTxns);
}

// The leader waits for others only when someone could still join its sync.
TEST_F(WALManagerTest, ALeaderPausesOnlyWhileAnotherTransactionCanJoinItsSync) {
    WALManager wal;
    wal.open(db);
    std::atomic<int> pauses{0};
    WALManager::Hooks hooks = countingHooks();
    hooks.leaderPause = [&] { ++pauses; };
    wal.setHooksForTesting(hooks);

    struct Case {
        const char* name;
        std::vector<uint64_t> begunBefore;  // begun ahead of the commit of txn 1 of the case
        std::vector<uint64_t> endedBefore;  // rolled back before it
        int pauses;
    };
    const std::vector<Case> cases = {
        {"alone", {}, {}, 0},
        {"another transaction is open", {2}, {}, 1},
        {"the other one rolled back", {2}, {2}, 0},
    };
    uint64_t base = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base += 10;
        pauses = 0;
        wal.writeBegin(base + 1);
        for (uint64_t t : c.begunBefore) wal.writeBegin(base + t);
        for (uint64_t t : c.endedBefore) wal.writeRollback(base + t);
        wal.writeCommit(base + 1);
        EXPECT_EQ(pauses.load(), c.pauses);
        for (uint64_t t : c.begunBefore) wal.writeRollback(base + t);
    }
}

// The end offset of the transaction's commit record in the file; 0 if absent.
uint64_t commitRecordEnd(const WALReadResult& read, uint64_t txn) {
    uint64_t offset = 32;
    for (const WALReadRecord& r : read.records) {
        offset += r.totalLength;
        if (r.type == WALRecordType::COMMIT && r.txnId == txn) return offset;
    }
    return 0;
}

TEST_F(WALManagerTest, ConcurrentCommitsReturnOnlyOnceTheirRecordIsSynced) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 10;
    WALManager wal;
    // The file's size at the last completed sync: what is known on disk.
    std::atomic<uint64_t> syncedSize{0};
    WALManager::Hooks hooks;
    hooks.dataSync = [&](int fd) {
        ++syncs;
        struct stat st {};
        ::fstat(fd, &st);
        const int rc = ::fdatasync(fd);
        syncedSize = static_cast<uint64_t>(st.st_size);
        return rc;
    };
    wal.setHooksForTesting(hooks);
    wal.open(db);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const uint64_t txn = static_cast<uint64_t>(t) * 1000 + static_cast<uint64_t>(i) + 1;
                wal.writeBegin(txn);
                wal.writeEntityChange(txn, 0, 0, static_cast<int64_t>(txn), patternImage(static_cast<uint8_t>(t)));
                wal.writeCommit(txn);
                const uint64_t end = commitRecordEnd(wal.readRecords(), txn);
                EXPECT_NE(end, 0u) << txn;
                EXPECT_LE(end, syncedSize.load()) << txn;
            }
        });
    }
    for (auto& t : threads) t.join();

    const WALReadResult read = wal.readRecords();
    EXPECT_FALSE(read.stoppedAtBadRecord);
    ASSERT_EQ(read.records.size(), static_cast<size_t>(kThreads * kPerThread * 3));
    // Records of one transaction keep their order; none interleave.
    std::map<uint64_t, std::vector<WALRecordType>> perTxn;
    for (const WALReadRecord& r : read.records) perTxn[r.txnId].push_back(r.type);
    for (const auto& [txn, types] : perTxn) {
        EXPECT_EQ(types, (std::vector<WALRecordType>{WALRecordType::BEGIN, WALRecordType::ENTITY_CHANGE,
                                                     WALRecordType::COMMIT}))
            << txn;
    }
    EXPECT_EQ(WALRecovery::findCommittedTxns(read.records).size(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_LE(syncs.load(), 1 + kThreads * kPerThread);  // the header's sync, at most one per commit
}

TEST_F(WALManagerTest, AFailedGroupSyncFailsEveryCommitterAndDropsTheirRecords) {
    constexpr uint64_t kTxns = 4;  // transactions 2..5 share the failing sync
    WALManager wal;
    wal.open(db);
    wal.writeBegin(1);
    wal.writeEntityChange(1, 0, 0, 1, patternImage());
    wal.writeCommit(1);
    const uint64_t durable = wal.getSyncedOffset();
    for (uint64_t txn = 2; txn < 2 + kTxns; ++txn) {
        wal.writeBegin(txn);
        wal.writeEntityChange(txn, 0, 1, static_cast<int64_t>(txn), patternImage());
    }
    HeldLeader held(wal, kTxns * (32 + 312 + 32));
    WALManager::Hooks hooks = countingHooks();
    hooks.leaderPause = held.hooks.leaderPause;
    wal.setHooksForTesting(hooks);
    failSyncs = 1;

    std::vector<std::string> errors(kTxns);
    auto commit = [&](uint64_t txn) {
        try {
            wal.writeCommit(txn);
        } catch (const std::runtime_error& e) {
            errors[txn - 2] = e.what();
        }
    };
    std::thread leader(commit, 2);
    held.paused.get_future().wait();
    std::vector<std::thread> waiters;
    for (uint64_t txn = 3; txn < 2 + kTxns; ++txn) waiters.emplace_back(commit, txn);
    leader.join();
    for (auto& t : waiters) t.join();

    EXPECT_NE(errors[0].find("Failed to sync WAL file: " + logPath), std::string::npos) << errors[0];
    for (uint64_t txn = 3; txn < 2 + kTxns; ++txn) {
        EXPECT_EQ(errors[txn - 2].rfind("Commit of transaction " + std::to_string(txn) + " failed: ", 0), 0u)
            << errors[txn - 2];
    }
    // Cut back to what was on disk before: no failed commit can be replayed.
    EXPECT_EQ(fs::file_size(logPath), durable);
    EXPECT_EQ(wal.getFileOffset(), durable);
    EXPECT_EQ(WALRecovery::findCommittedTxns(wal.readRecords().records), WALRecovery::TxnSet{1});

    // A repeated commit or further work of a failed transaction is refused:
    // its records are gone, so a later sync would make it durable half done.
    EXPECT_THROW(wal.writeCommit(3), std::runtime_error);
    EXPECT_THROW(wal.writeEntityChange(3, 0, 1, 3, patternImage()), std::runtime_error);
    wal.writeRollback(3);

    wal.writeBegin(6);
    wal.writeEntityChange(6, 0, 0, 6, patternImage());
    wal.writeCommit(6);
    const WALReadResult read = wal.readRecords();
    EXPECT_FALSE(read.stoppedAtBadRecord);
    EXPECT_EQ(WALRecovery::findCommittedTxns(read.records), (WALRecovery::TxnSet{1, 6}));
}

TEST_F(WALManagerTest, ALogThatCannotBeCutBackRefusesWorkUntilReset) {
    WALManager wal;
    wal.setHooksForTesting(countingHooks());
    wal.open(db);
    wal.writeBegin(1);
    failSyncs = 2;  // the commit's sync and the repair's sync
    testing::internal::CaptureStderr();
    EXPECT_THROW(wal.writeCommit(1), std::runtime_error);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("could not be cut back"), std::string::npos) << err;
    try {
        wal.writeBegin(2);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("could not be repaired"), std::string::npos) << e.what();
    }
    EXPECT_THROW(wal.writeRollback(1), std::runtime_error);

    wal.checkpoint();  // after the storage's save: a fresh log
    EXPECT_EQ(readFileBytes(logPath), kFileHeader);
    wal.writeBegin(2);
    wal.writeCommit(2);
    EXPECT_EQ(wal.readRecords().records.size(), 2u);
}

TEST_F(WALManagerTest, AFailedSyncOutsideACommitFailsThePendingTransactions) {
    WALManager wal;
    wal.setHooksForTesting(countingHooks());
    wal.open(db);
    wal.writeBegin(1);
    failSyncs = 1;
    EXPECT_THROW(wal.sync(), std::runtime_error);
    EXPECT_EQ(fs::file_size(logPath), 32u);
    EXPECT_THROW(wal.writeCommit(1), std::runtime_error);
    wal.writeBegin(2);
    wal.writeCommit(2);
    EXPECT_EQ(WALRecovery::findCommittedTxns(wal.readRecords().records), WALRecovery::TxnSet{2});
}

}  // namespace
}  // namespace graph::storage::wal
