#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/database_fixture.hpp"
#include "database/transaction.hpp"
#include "qav/qav.hpp"
#include "storage/file/storage_io_faults.hpp"

namespace graph::test {
namespace {

namespace fs = std::filesystem;

constexpr int kLogOnly = 20;

std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void patch(const std::string& path, std::streamoff offset, const std::string& bytes) {
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(offset);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string openError(Database& database) {
    try {
        database.open();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The fault the open under test meets; the hooks read it.
std::atomic<int> logReadFailsAt{0};  // the k-th log read from now fails, once
std::atomic<bool> failLogSyncs{false};
std::atomic<bool> failDataWrites{false};

int logFault(storage::StorageIOOperation operation, uint64_t, size_t) {
    if (operation == storage::StorageIOOperation::Read && logReadFailsAt.load() > 0 &&
        logReadFailsAt.fetch_sub(1) == 1) {
        return EIO;
    }
    if (operation == storage::StorageIOOperation::Sync && failLogSyncs.load()) return EIO;
    return 0;
}

int dataFault(storage::StorageIOOperation operation, uint64_t, size_t) {
    return failDataWrites.load() && operation == storage::StorageIOOperation::Write ? EIO : 0;
}

// A database whose last kLogOnly acknowledged statements stand only in its
// log, because their saves into the file failed: a copy of the files, as a
// crash leaves them, at crashPath.
class LogOpenTest : public DatabaseTest {
protected:
    void SetUp() override {
        storage::setLogIOFaultHookForTesting(logFault);
        storage::setStorageIOFaultHookForTesting(dataFault);
        db->open();
        commitNode(*db, 0);
        db->getStorage()->setSaveFaultForTesting([] { throw std::runtime_error("Injected save failure."); });
        for (int i = 1; i <= kLogOnly; ++i) commitNode(*db, i);
        fs::copy_file(path, crashPath);
        fs::copy_file(walPath, crashPath + "-wal");
        db->getStorage()->setSaveFaultForTesting({});
        dataBefore = bytesOf(crashPath);
        logBefore = bytesOf(crashPath + "-wal");
    }
    void TearDown() override {
        logReadFailsAt = 0;
        failLogSyncs = false;
        failDataWrites = false;
        storage::setLogIOFaultHookForTesting(nullptr);
        storage::setStorageIOFaultHookForTesting(nullptr);
    }

    static void commitNode(Database& database, int64_t value) {
        Transaction tx = database.beginTransaction();
        Node node(0, 1);
        auto& data = *database.getStorage()->getDataManager();
        data.addNode(node);
        data.addNodeProperties(node.getId(), props("v", value));
        tx.commit();
    }

    // The values v of every live node, in id order.
    static std::vector<int64_t> values(Database& database) {
        std::vector<int64_t> found;
        Transaction tx = database.beginReadOnlyTransaction();
        const auto& data = *database.getStorage()->getDataManager();
        for (const Node& node : data.getNodesInRange(1, 1 << 20, 1 << 20)) {
            const PropertyMap properties = data.getNodeProperties(node.getId());
            const auto v = properties.find("v");
            found.push_back(v == properties.end() ? -1 : v->second.get<int64_t>());
        }
        tx.commit();
        return found;
    }

    static std::vector<int64_t> upTo(int64_t last) {
        std::vector<int64_t> all;
        for (int64_t i = 0; i <= last; ++i) all.push_back(i);
        return all;
    }

    std::string crashPath = dir.file("crash.db");
    std::string dataBefore;
    std::string logBefore;
};

// A log whose header or records cannot be read or checked is never taken
// for empty: the open fails naming the log, both files keep every byte, and
// an open that can read it again recovers every acknowledged statement.
TEST_F(LogOpenTest, AnOpenThatCannotReadTheLogFailsAndKeepsEveryByte) {
    const std::string logPath = crashPath + "-wal";
    struct Case {
        const char* name;
        std::function<void()> arm;
        std::function<void()> mend;
    };
    const std::vector<Case> cases = {
        {"the header read fails", [] { logReadFailsAt = 1; }, [] {}},
        {"the second header read fails", [] { logReadFailsAt = 2; }, [] {}},
        {"a record read fails", [] { logReadFailsAt = 5; }, [] {}},
        {"a flipped header byte", [&] { patch(logPath, 1, std::string(1, '\0')); }, [&] { patch(logPath, 1, "L"); }},
        {"a flipped header byte and failing syncs",
         [&] {
             patch(logPath, 4, "\x07");
             failLogSyncs = true;
         },
         [&] { patch(logPath, 4, "\x01"); }},
    };
    for (const Case& c : cases) {
        c.arm();
        const std::string logArmed = bytesOf(logPath);
        Database crashed(crashPath, storage::OpenMode::OPEN_EXISTING, 64);
        const std::string error = openError(crashed);
        EXPECT_NE(error.find(logPath), std::string::npos) << c.name << ": " << error;
        EXPECT_FALSE(crashed.isOpen()) << c.name;
        logReadFailsAt = 0;
        failLogSyncs = false;
        EXPECT_TRUE(bytesOf(logPath) == logArmed) << c.name;
        EXPECT_TRUE(bytesOf(crashPath) == dataBefore) << c.name;
        c.mend();
        ASSERT_TRUE(bytesOf(logPath) == logBefore) << c.name;
    }
    Database recovered(crashPath, storage::OpenMode::OPEN_EXISTING, 64);
    recovered.open();
    EXPECT_EQ(values(recovered), upTo(kLogOnly));
}

// An open that fails closes what it opened: another owner may then write
// and remove the log, and the next open of the failed object finds the
// files as they are instead of writing into the removed log.
TEST_F(LogOpenTest, AFailedOpenLeavesNoLogOpenForLaterCommits) {
    Database first(crashPath, storage::OpenMode::OPEN_EXISTING, 64);
    failDataWrites = true;  // the replay cannot write the file
    EXPECT_NE(openError(first), "");
    failDataWrites = false;
    EXPECT_TRUE(bytesOf(crashPath + "-wal") == logBefore);
    {
        Database second(crashPath, storage::OpenMode::OPEN_EXISTING, 64);
        second.open();
        for (int i = kLogOnly + 1; i <= kLogOnly + 5; ++i) commitNode(second, i);
        second.close();
    }
    ASSERT_FALSE(fs::exists(crashPath + "-wal"));

    first.open();
    first.getStorage()->setSaveFaultForTesting([] { throw std::runtime_error("Injected save failure."); });
    for (int i = kLogOnly + 6; i <= kLogOnly + 10; ++i) commitNode(first, i);
    // The files as a crash of the first object leaves them.
    const std::string again = dir.file("again.db");
    fs::copy_file(crashPath, again);
    if (fs::exists(crashPath + "-wal")) fs::copy_file(crashPath + "-wal", again + "-wal");
    first.getStorage()->setSaveFaultForTesting({});

    Database recovered(again, storage::OpenMode::OPEN_EXISTING, 64);
    recovered.open();
    EXPECT_EQ(values(recovered), upTo(kLogOnly + 10));
}

// A log is replayed only into the file state it continues. A file and a
// log from before they carried ids (0) keep replaying; a log without an id
// beside a file with one, another database's log and a copy's log are
// refused with both files kept as they are, and the file then opens alone
// with every statement it acknowledged.
TEST_F(LogOpenTest, ALogIsReplayedOnlyIntoTheFileItContinues) {
    // a.db and its file copy a2.db: a.db sets v to 111 and closes cleanly;
    // a2.db adds three nodes, sets v to 222 and is killed.
    const std::string original = dir.file("a.db");
    const std::string copyLog = dir.file("a2-killed.db-wal");
    {
        Database a(original, storage::OpenMode::CREATE_NEW, 64);
        a.open();
        commitNode(a, 0);
        a.close();
    }
    fs::copy_file(original, dir.file("a2.db"));
    auto setFirstValue = [](Database& database, int64_t value) {
        Transaction tx = database.beginTransaction();
        database.getStorage()->getDataManager()->addNodeProperties(1, props("v", value));
        tx.commit();
    };
    {
        Database a(original, storage::OpenMode::OPEN_EXISTING, 64);
        a.open();
        setFirstValue(a, 111);
        a.close();
    }
    ASSERT_FALSE(fs::exists(original + "-wal"));
    {
        Database a2(dir.file("a2.db"), storage::OpenMode::OPEN_EXISTING, 64);
        a2.open();
        for (int i = 1; i <= 3; ++i) commitNode(a2, i);
        setFirstValue(a2, 222);
        fs::copy_file(dir.file("a2.db") + "-wal", copyLog);
    }

    const std::string zero(8, '\0');
    const std::string otherId("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    struct Case {
        const char* name;
        std::string file;
        std::string log;
        std::string logId;   // empty: as written
        std::string fileId;  // empty: as written
        bool replayed;
        std::vector<int64_t> values;  // after the open, or once the log is moved away
    };
    const std::vector<Case> cases = {
        {"its own, after a kill", crashPath, crashPath + "-wal", "", "", true, upTo(kLogOnly)},
        {"a file and log that both predate ids", crashPath, crashPath + "-wal", zero, zero, true, upTo(kLogOnly)},
        {"a log without an id beside a file with one", crashPath, crashPath + "-wal", zero, "", false, upTo(0)},
        {"another database's", crashPath, crashPath + "-wal", otherId, "", false, upTo(0)},
        {"a log with an id beside a file without", crashPath, crashPath + "-wal", "", zero, false, upTo(0)},
        {"a copy's log beside the original", original, copyLog, "", "", false, {111}},
        {"a copy's log without its id beside the original", original, copyLog, zero, "", false, {111}},
    };
    for (const Case& c : cases) {
        TempDir caseDir;
        const std::string file = caseDir.file("case.db");
        fs::copy_file(c.file, file);
        fs::copy_file(c.log, file + "-wal");
        if (!c.logId.empty()) patch(file + "-wal", 8, c.logId);
        if (!c.fileId.empty()) patch(file, 120, c.fileId);
        const std::string dataArmed = bytesOf(file);
        const std::string logArmed = bytesOf(file + "-wal");

        Database database(file, storage::OpenMode::OPEN_EXISTING, 64);
        const std::string error = openError(database);
        if (!c.replayed) {
            EXPECT_NE(error.find(file + "-wal"), std::string::npos) << c.name << ": " << error;
            EXPECT_NE(error.find("does not continue the file beside it"), std::string::npos) << c.name << ": " << error;
            EXPECT_TRUE(bytesOf(file) == dataArmed) << c.name;
            EXPECT_TRUE(bytesOf(file + "-wal") == logArmed) << c.name;
            database.close();
            fs::rename(file + "-wal", caseDir.file("moved-away"));
            Database alone(file, storage::OpenMode::OPEN_EXISTING, 64);
            const std::string aloneError = openError(alone);
            EXPECT_EQ(aloneError, "") << c.name;
            if (aloneError.empty()) {
                EXPECT_EQ(values(alone), c.values) << c.name;
            }
            continue;
        }
        ASSERT_EQ(error, "") << c.name;
        EXPECT_EQ(values(database), c.values) << c.name;
        database.close();
        // An older file is named at its first open, and keeps its name
        // while no log starts against it.
        const std::string named = bytesOf(file).substr(120, 8);
        EXPECT_NE(named, zero) << c.name;
        Database reopened(file, storage::OpenMode::OPEN_EXISTING, 64);
        reopened.open();
        reopened.close();
        EXPECT_EQ(bytesOf(file).substr(120, 8), named) << c.name;
    }
}

// Once armed, the log's next write goes through and every later write,
// sync and truncation fails; the data file's writes fail while failData is
// set, and its syncs too while failDataSyncs is.
std::atomic<bool> logFailsAfterOneWrite{false};
std::atomic<int> logWritesLeft{0};
std::atomic<bool> failData{false};
std::atomic<bool> failDataSyncs{false};

int failingLog(storage::StorageIOOperation operation, uint64_t, size_t) {
    if (!logFailsAfterOneWrite.load() || operation == storage::StorageIOOperation::Read) return 0;
    if (operation == storage::StorageIOOperation::Write && logWritesLeft.fetch_sub(1) > 0) return 0;
    return EIO;
}

int failingData(storage::StorageIOOperation operation, uint64_t, size_t) {
    switch (operation) {
        case storage::StorageIOOperation::Write:
        case storage::StorageIOOperation::Append:
            return failData.load() ? EIO : 0;
        case storage::StorageIOOperation::Sync:
            return failDataSyncs.load() ? EIO : 0;
        default:
            return 0;
    }
}

int64_t countOf(qav::Database& database, const std::string& label) {
    qav::Result result = database.execute("MATCH (n:" + label + ") RETURN count(n) AS c");
    EXPECT_TRUE(result.isSuccess()) << result.getError();
    if (!result.hasNext()) return -1;
    result.next();
    return std::get<int64_t>(result.get("c"));
}

// A commit that reported failure is never applied later, also when the log
// cannot cut its commit record back: whether the process is killed at once,
// after the rollback (an earlier commit standing only in the log, since its
// save failed), or closes. Where the file cannot record the failure before
// the commit returns (neither file takes a write, or the record waits for
// the rollback to save that earlier commit), the commit says its outcome is
// unknown instead; every acknowledged commit stays.
TEST(FailedCommit, IsNeverAppliedByALaterOpenUnlessReportedAsUnknown) {
    enum class End { KilledAtOnce, KilledAfterRollback, Closed };
    struct Case {
        const char* name;
        bool earlierCommitOnlyInLog;
        bool dataFileFails;  // every write and sync of the data file fails from the commit on
        End end;
        bool unknown;  // the commit reports its outcome unknown
    };
    const std::vector<Case> cases = {
        {"killed as the commit fails", false, false, End::KilledAtOnce, false},
        {"killed after the rollback, an earlier commit only in the log", true, false, End::KilledAfterRollback,
         true},
        {"closed after the rollback", false, false, End::Closed, false},
        {"neither file takes a write, killed after the rollback", false, true, End::KilledAfterRollback, true},
        {"neither file takes a write, an earlier commit only in the log", true, true, End::KilledAfterRollback,
         true},
    };
    struct Hooks {
        Hooks() {
            storage::setLogIOFaultHookForTesting(failingLog);
            storage::setStorageIOFaultHookForTesting(failingData);
        }
        ~Hooks() {
            logFailsAfterOneWrite = false;
            failData = false;
            failDataSyncs = false;
            storage::setLogIOFaultHookForTesting(nullptr);
            storage::setStorageIOFaultHookForTesting(nullptr);
        }
    } hooks;
    for (const Case& c : cases) {
        TempDir caseDir;
        const std::string path = caseDir.file("f.db");
        const std::string killed = caseDir.file("killed.db");
        {
            qav::Database database(path);
            {
                qav::Transaction tx = database.beginTransaction();
                ASSERT_TRUE(tx.execute("CREATE (:A)").isSuccess()) << c.name;
                failData = c.earlierCommitOnlyInLog;
                tx.commit();  // stands in the log whether or not its save failed
                failData = false;
            }
            std::optional<qav::Transaction> tx(database.beginTransaction());
            ASSERT_TRUE(tx->execute("CREATE (:B)").isSuccess()) << c.name;
            logWritesLeft = 1;
            logFailsAfterOneWrite = true;
            failData = failDataSyncs = c.dataFileFails;
            std::string error;
            try {
                tx->commit();
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
            EXPECT_NE(error.find("Failed to sync WAL file"), std::string::npos) << c.name << ": " << error;
            EXPECT_EQ(error.find("is unknown") != std::string::npos, c.unknown) << c.name << ": " << error;
            auto kill = [&] {
                fs::copy_file(path, killed);
                if (fs::exists(path + "-wal")) fs::copy_file(path + "-wal", killed + "-wal");
                // The files are mended for this process's close, which would
                // otherwise fail and leave the storage unreleased.
                failData = failDataSyncs = false;
            };
            if (c.end == End::KilledAtOnce) kill();
            tx.reset();  // rolls back
            if (c.end == End::KilledAfterRollback) kill();
            if (c.end == End::Closed) {
                database.close();
                fs::copy_file(path, killed);
                if (fs::exists(path + "-wal")) fs::copy_file(path + "-wal", killed + "-wal");
            }
        }
        logFailsAfterOneWrite = false;
        failData = failDataSyncs = false;
        qav::Database fresh(killed);
        fresh.open();
        if (c.dataFileFails) {
            const int64_t b = countOf(fresh, "B");
            EXPECT_TRUE(b == 0 || b == 1) << c.name << ": " << b;
        } else {
            EXPECT_EQ(countOf(fresh, "B"), 0) << c.name;
        }
        EXPECT_EQ(countOf(fresh, "A"), 1) << c.name;
    }
}

}  // namespace
}  // namespace graph::test
