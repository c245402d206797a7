// What a failing disk or a damaged log does to committed work. A child
// process commits a chain of transactions through the database object and
// is killed (or closes); the parent reopens the files and checks that they
// hold a whole prefix of the transactions, each of them complete:
//
// - a log damaged after the kill (cut at many offsets, bytes flipped, blocks
//   zeroed) never moves the file back behind what it held, and never mixes
//   states: QAV_LOG_DAMAGE_TRIALS trials per kind (default 20);
// - database-file writes and syncs that fail (EIO, ENOSPC) while the log
//   works lose no acknowledged transaction: QAV_FAULT_RUNS runs (default 8)
//   of QAV_FAULT_COMMITS commits (default 60).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property_value.hpp"
#include "database/database.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file/storage_io_faults.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/state/system_state_manager.hpp"
#include "support/temp_dir.hpp"
#include "support/test_env.hpp"

namespace graph::test {
namespace {

namespace fs = std::filesystem;
using storage::OpenMode;

constexpr int64_t kCounterLabel = 1;
constexpr int64_t kChainLabel = 2;
constexpr int64_t kExtraLabel = 4;
constexpr int64_t kLinkType = 3;

int64_t intProperty(const PropertyMap& map, const std::string& key) {
    const auto it = map.find(key);
    if (it == map.end() || it->second.getType() != PropertyType::INTEGER) return -1;
    return it->second.get<int64_t>();
}

// Long enough for the property map to live in a blob chain.
std::string extraText(int64_t k) { return "extra-" + std::to_string(k) + "-" + std::string(300, 'x'); }

// --- the workload -----------------------------------------------------------------------

// Transaction k adds chain node k (tagged k, with a new name token "tag-k",
// its map in a blob chain, so the blobs fill more than one segment) with an
// edge from chain node
// k-1, sets "next" = k on chain node k-1, adds an extra node whose map
// lives in a blob chain, deletes the extra node of transaction k-2 and moves
// the counter's "last" to k.
class ChainWriter {
public:
    explicit ChainWriter(Database& db) : db_(db) {}

    void commitNext() {
        const int64_t k = done_ + 1;
        storage::DataManager& dm = *db_.getStorage()->getDataManager();
        Transaction tx = db_.beginTransaction();
        try {
            if (counter_ == 0) {
                Node node(0, kCounterLabel);
                dm.addNode(node);
                counter_ = node.getId();
            }
            Node chain(0, kChainLabel);
            dm.addNode(chain);
            const int64_t tag = dm.getOrCreateTokenId("tag-" + std::to_string(k));
            dm.addNodeProperties(chain.getId(), PropertyMap{{"txn", PropertyValue(k)},
                                                            {"pad", PropertyValue(extraText(k))},
                                                            {"tag", PropertyValue(tag)}});
            Node extra(0, kExtraLabel);
            dm.addNode(extra);
            dm.addNodeProperties(extra.getId(),
                                 PropertyMap{{"txn", PropertyValue(k)}, {"text", PropertyValue(extraText(k))}});
            if (previous_ != 0) {
                Edge edge(0, previous_, chain.getId(), kLinkType);
                dm.addEdge(edge);
                PropertyMap older = dm.getNodeProperties(previous_);
                older["next"] = PropertyValue(k);
                dm.addNodeProperties(previous_, older);
            }
            if (extras_.size() >= 2) {
                Node gone = dm.getNode(extras_.front());
                dm.deleteNode(gone);
            }
            dm.addNodeProperties(counter_, PropertyMap{{"last", PropertyValue(k)}});
            tx.commit();
            previous_ = chain.getId();
            extras_.push_back(extra.getId());
            if (extras_.size() > 2) extras_.erase(extras_.begin());
            done_ = k;
        } catch (...) {
            if (tx.isActive()) tx.rollback();
            // Ids handed out inside it stay used; the model goes on unchanged.
            throw;
        }
    }
    int64_t done() const { return done_; }

private:
    Database& db_;
    int64_t done_ = 0;
    int64_t counter_ = 0;
    int64_t previous_ = 0;
    std::vector<int64_t> extras_;  // the extra nodes of the last two transactions
};

// The database as reopened: a whole prefix of the chain. Returns its length,
// or -1 when the open failed (with the message in *openError).
int64_t verifyPrefix(const std::string& path, std::string* openError = nullptr) {
    Database db(path, OpenMode::OPEN_EXISTING, 64);
    try {
        db.open();
        db.beginReadOnlyTransaction().commit();  // recovery has run
    } catch (const std::exception& e) {
        if (openError != nullptr) *openError = e.what();
        return -1;
    }
    storage::DataManager& dm = *db.getStorage()->getDataManager();
    const std::vector<Node> nodes =
        dm.getNodesInRange(1, dm.getIdAllocator(EntityType::Node)->getCurrentMaxId(), 1000000);
    std::vector<Node> counters;
    std::map<int64_t, Node> chain;
    std::map<int64_t, PropertyMap> extras;
    for (const Node& node : nodes) {
        const auto labels = node.getLabelIds();
        const PropertyMap map = dm.getNodeProperties(node.getId());
        if (labels == std::vector<int64_t>{kCounterLabel}) {
            counters.push_back(node);
        } else if (labels == std::vector<int64_t>{kChainLabel}) {
            EXPECT_TRUE(chain.emplace(intProperty(map, "txn"), node).second) << "two chain nodes of one transaction";
        } else if (labels == std::vector<int64_t>{kExtraLabel}) {
            extras.emplace(intProperty(map, "txn"), map);
        } else {
            ADD_FAILURE() << "node " << node.getId() << " has an unknown label";
        }
    }
    int64_t present = 0;
    if (!counters.empty()) {
        EXPECT_EQ(counters.size(), 1u);
        present = intProperty(dm.getNodeProperties(counters[0].getId()), "last");
    }
    EXPECT_EQ(static_cast<int64_t>(chain.size()), present) << "chain nodes";
    for (int64_t k = 1; k <= present; ++k) {
        const auto it = chain.find(k);
        if (it == chain.end()) {
            ADD_FAILURE() << "transaction " << k << " of " << present << " lacks its chain node";
            continue;
        }
        const int64_t id = it->second.getId();
        const PropertyMap map = dm.getNodeProperties(id);
        EXPECT_EQ(intProperty(map, "next"), k < present ? k + 1 : -1) << "transaction " << k;
        EXPECT_EQ(dm.resolveTokenName(intProperty(map, "tag")), "tag-" + std::to_string(k)) << "transaction " << k;
        const std::vector<Edge> out = dm.findEdgesByNode(id, "out");
        EXPECT_EQ(out.size(), k < present ? 1u : 0u) << "transaction " << k;
        if (k < present && out.size() == 1 && chain.count(k + 1) != 0) {
            EXPECT_EQ(out[0].getTargetNodeId(), chain.at(k + 1).getId()) << "transaction " << k;
        }
    }
    std::set<int64_t> extraTags;
    for (const auto& [k, map] : extras) {
        extraTags.insert(k);
        const auto text = map.find("text");
        EXPECT_TRUE(text != map.end() && text->second.getType() == PropertyType::STRING &&
                    text->second.get<std::string>() == extraText(k))
            << "extra node of transaction " << k;
    }
    std::set<int64_t> expected;
    for (int64_t k = std::max<int64_t>(1, present - 1); k <= present; ++k) expected.insert(k);
    EXPECT_EQ(extraTags, expected) << "extra nodes with " << present << " transactions";
    db.close();
    return present;
}

// --- processes ----------------------------------------------------------------------

// Runs body in a child process that reports each acknowledged transaction
// on a pipe; returns the number acknowledged. The child ends by SIGKILL
// (kill == true) or by exiting after body returns. Its output (the engine's
// reports of the failures it meets) goes to outputPath, shown when the
// child ends unexpectedly.
template <class Body>
int64_t runChild(Body body, bool kill, const std::string& outputPath) {
    int ack[2];
    if (::pipe(ack) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == -1) return -1;
    if (pid == 0) {
        ::close(ack[0]);
        const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out != -1) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        try {
            body(ack[1]);
        } catch (const std::exception& e) {
            (void)!::write(2, e.what(), std::char_traits<char>::length(e.what()));
            (void)!::write(2, "\n", 1);
            ::_exit(3);
        }
        if (kill) ::raise(SIGKILL);
        ::_exit(0);
    }
    ::close(ack[1]);
    int64_t acknowledged = 0;
    int64_t value = 0;
    while (::read(ack[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) acknowledged = value;
    ::close(ack[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (kill ? !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) : !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        std::ifstream in(outputPath);
        const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ADD_FAILURE() << "the child ended unexpectedly (status " << status << "): " << output;
    }
    return acknowledged;
}

void acknowledge(int fd, int64_t k) {
    if (::write(fd, &k, sizeof k) != static_cast<ssize_t>(sizeof k)) ::_exit(2);
}

void createDatabase(const std::string& path) {
    Database created(path, OpenMode::CREATE_NEW, 64);
    created.open();
    created.close();
}

// Blobs, committed and closed, until the file holds at least bytes.
void fillWithBlobs(const std::string& path, uint64_t bytes) {
    Database db(path, OpenMode::OPEN_EXISTING, 64);
    db.open();
    while (fs::file_size(path) < bytes) {
        Transaction tx = db.beginTransaction();
        for (int i = 0; i < 4096; ++i) {
            Blob blob(0, "filler " + std::to_string(i));
            db.getStorage()->getDataManager()->addBlobEntity(blob);
        }
        tx.commit();
    }
    db.close();
}

// The fault plan of the child; a plain hook reads it.
struct FaultPlan {
    std::atomic<bool> failAll{false};
    // With failAll: only positional writes fail; appends and syncs go ahead.
    std::atomic<bool> positionalOnly{false};
    std::atomic<int> percent{0};  // chance that one write or sync fails
    std::atomic<uint32_t> state{1};
};
FaultPlan plan;

int plannedFault(storage::StorageIOOperation operation, uint64_t, size_t) {
    if (operation == storage::StorageIOOperation::Read) return 0;  // a failing disk's writes
    if (plan.failAll.load()) {
        return plan.positionalOnly.load() && operation != storage::StorageIOOperation::Write ? 0 : EIO;
    }
    const int percent = plan.percent.load();
    if (percent == 0) return 0;
    // xorshift: the decisions follow the seed, whichever thread asks.
    uint32_t x = plan.state.load();
    uint32_t next;
    do {
        next = x;
        next ^= next << 13;
        next ^= next >> 17;
        next ^= next << 5;
    } while (!plan.state.compare_exchange_weak(x, next));
    if (static_cast<int>(next % 100) >= percent) return 0;
    return (next >> 8) % 2 == 0 ? EIO : ENOSPC;
}

std::vector<char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A database whose close fails (its final save cannot write) is still
// destroyed cleanly: the storage it leaves open never reaches the worker
// pool, which goes first.
TEST(StorageWriteFaults, ADatabaseWhoseCloseFailsIsDestroyedCleanly) {
    TempDir dir;
    const std::string path = dir.file("c.db");
    createDatabase(path);
    // In a child: the storage a failed close leaves open is not released
    // (a leak checker at exit would report it), and a use of the destroyed
    // pool ends the child with the sanitizer's report.
    const int64_t acknowledged = runChild(
        [&](int fd) {
            Database db(path, OpenMode::OPEN_EXISTING, 64);
            db.open();
            db.setThreadPoolSize(2);
            ChainWriter writer(db);
            writer.commitNext();
            acknowledge(fd, writer.done());
            storage::setStorageIOFaultHookForTesting(plannedFault);
            plan.failAll = true;
            writer.commitNext();  // saved into the log only
            acknowledge(fd, writer.done());
            try {
                db.close();
                ::_exit(4);  // the final save cannot have succeeded
            } catch (const std::runtime_error&) {
            }
        },
        false, dir.file("child.log"));
    EXPECT_EQ(acknowledged, 2);
    EXPECT_EQ(verifyPrefix(path), 2);
}

// Only the writes of segment headers fail: a save writes its slots and stops
// at the first header, so the file holds slots newer than the checksums their
// headers carry until the log's replay rewrites them. The open reads nothing
// from those segments before the replay.
int segmentHeaderFault(storage::StorageIOOperation operation, uint64_t offset, size_t) {
    return operation == storage::StorageIOOperation::Write && storage::DatabaseFileLayout::isSegmentBoundary(offset)
               ? EIO
               : 0;
}

TEST(StorageWriteFaults, ASaveCutBeforeTheStateHeaderIsReplayedAtOpen) {
    TempDir dir;
    const std::string path = dir.file("h.db");
    createDatabase(path);
    auto setValue = [](Database& db, int64_t value) {
        Transaction tx = db.beginTransaction();
        db.getStorage()->getSystemStateManager()->set<int64_t>("test.cut", "value", value);
        tx.commit();
    };
    const int64_t acknowledged = runChild(
        [&](int fd) {
            Database db(path, OpenMode::OPEN_EXISTING, 64);
            db.open();
            setValue(db, 1);
            acknowledge(fd, 1);
            storage::setStorageIOFaultHookForTesting(segmentHeaderFault);
            setValue(db, 2);  // its state slot is written, its header is not
            acknowledge(fd, 2);
            ::raise(SIGKILL);
        },
        true, dir.file("child.log"));
    storage::setStorageIOFaultHookForTesting(nullptr);
    ASSERT_EQ(acknowledged, 2);
    for (int open = 0; open < 2; ++open) {
        Database db(path, OpenMode::OPEN_EXISTING, 64);
        ASSERT_NO_THROW(db.open()) << "open " << open;
        EXPECT_EQ(db.getStorage()->getSystemStateManager()->get<int64_t>("test.cut", "value", 0), 2) << "open " << open;
        db.close();
    }
}

// Saves that allocated a segment wrote its header with no used slot, linked
// it from the chain's tail and then failed writing that header again: the
// file reaches a segment whose header counts no slot, and the log's replay
// puts an entity into that segment's first slot.
std::atomic<uint64_t> firstNewSegment{0};
std::mutex headerWritesMutex;
std::set<uint64_t> headersWritten;

int secondNewHeaderFault(storage::StorageIOOperation operation, uint64_t offset, size_t) {
    if (operation != storage::StorageIOOperation::Write || offset < firstNewSegment.load() ||
        !storage::DatabaseFileLayout::isSegmentBoundary(offset)) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(headerWritesMutex);
    return headersWritten.insert(offset).second ? 0 : EIO;
}

TEST(StorageWriteFaults, AnEntityReplayedIntoASegmentWithNoUsedSlotIsKept) {
    TempDir dir;
    const std::string path = dir.file("u.db");
    createDatabase(path);
    constexpr int64_t kFull = storage::DatabaseFileLayout::SLOTS_PER_SEGMENT;
    const int64_t acknowledged = runChild(
        [&](int fd) {
            Database db(path, OpenMode::OPEN_EXISTING, 64);
            db.open();
            storage::DataManager& dm = *db.getStorage()->getDataManager();
            {
                Transaction tx = db.beginTransaction();
                for (int64_t i = 0; i < kFull; ++i) {
                    Node node(0, kChainLabel);
                    dm.addNode(node);
                }
                tx.commit();
            }
            acknowledge(fd, 1);
            firstNewSegment = std::filesystem::file_size(path);
            storage::setStorageIOFaultHookForTesting(secondNewHeaderFault);
            // Each commit is logged; each save fails at the new segment's
            // header, which the file holds as first written.
            for (int64_t k = 1; k <= 2; ++k) {
                Transaction tx = db.beginTransaction();
                Node node(0, kCounterLabel);
                dm.addNode(node);
                if (node.getId() != kFull + k) ::_exit(5);
                tx.commit();
                acknowledge(fd, 1 + k);
            }
            ::raise(SIGKILL);
        },
        true, dir.file("child.log"));
    storage::setStorageIOFaultHookForTesting(nullptr);
    ASSERT_EQ(acknowledged, 3);
    for (int open = 0; open < 2; ++open) {
        Database db(path, OpenMode::OPEN_EXISTING, 64);
        ASSERT_NO_THROW(db.open()) << "open " << open;
        storage::DataManager& dm = *db.getStorage()->getDataManager();
        std::map<int64_t, Node> nodes;
        for (const Node& node : dm.getNodesInRange(1, kFull + 10, 1000000)) nodes.emplace(node.getId(), node);
        EXPECT_EQ(static_cast<int64_t>(nodes.size()), kFull + 2) << "open " << open;
        for (int64_t k = 1; k <= 2; ++k) {
            const auto it = nodes.find(kFull + k);
            ASSERT_NE(it, nodes.end()) << "node " << kFull + k << ", open " << open;
            EXPECT_EQ(it->second.getLabelIds(), std::vector<int64_t>{kCounterLabel}) << "open " << open;
            EXPECT_EQ(dm.getNode(kFull + k).getLabelIds(), std::vector<int64_t>{kCounterLabel}) << "open " << open;
        }
        db.close();
    }
}

// --- a damaged log after a kill -----------------------------------------------------------

struct Damage {
    const char* kind;
    std::function<void(std::vector<char>&, std::mt19937&)> apply;
};

const std::vector<Damage>& damages() {
    static const std::vector<Damage> table = {
        {"cut anywhere",
         [](std::vector<char>& log, std::mt19937& random) { log.resize(32 + random() % (log.size() - 32)); }},
        {"cut within the last 330 bytes",
         [](std::vector<char>& log, std::mt19937& random) { log.resize(log.size() - 1 - random() % 330); }},
        {"1 to 8 flipped bytes",
         [](std::vector<char>& log, std::mt19937& random) {
             const int flips = 1 + static_cast<int>(random() % 8);
             for (int i = 0; i < flips; ++i) log[32 + random() % (log.size() - 32)] ^= static_cast<char>(1 + random() % 255);
         }},
        {"a zeroed 256-byte block",
         [](std::vector<char>& log, std::mt19937& random) {
             const size_t at = 32 + random() % (log.size() - 32);
             for (size_t i = at; i < std::min(log.size(), at + 256); ++i) log[i] = 0;
         }},
        {"a damaged log header",
         [](std::vector<char>& log, std::mt19937& random) { log[random() % 32] ^= 0x5A; }},
    };
    return table;
}

class LogDamageTest : public testing::TestWithParam<int> {};

// saved: transactions saved into the file before the kill; logOnly: those
// after them whose saves failed, so only the log holds them.
TEST_P(LogDamageTest, ReplayNeverMovesTheFileBackAndNeverMixesStates) {
    constexpr int64_t kSaved = 30;
    const int64_t logOnly = GetParam();
    TempDir base;
    const std::string basePath = base.file("base.db");
    createDatabase(basePath);
    const int64_t acknowledged = runChild(
        [&](int fd) {
            Database db(basePath, OpenMode::OPEN_EXISTING, 64);
            db.open();
            ChainWriter writer(db);
            for (int64_t k = 0; k < kSaved; ++k) {
                writer.commitNext();
                acknowledge(fd, writer.done());
            }
            storage::setStorageIOFaultHookForTesting(plannedFault);
            plan.failAll = true;
            for (int64_t k = 0; k < logOnly; ++k) {
                writer.commitNext();
                acknowledge(fd, writer.done());
            }
            ::raise(SIGKILL);
        },
        true, base.file("child.log"));
    ASSERT_EQ(acknowledged, kSaved + logOnly);
    ASSERT_TRUE(fs::exists(basePath + "-wal"));
    const std::vector<char> file = readFile(basePath);
    const std::vector<char> log = readFile(basePath + "-wal");
    {
        TempDir intact;
        const std::string path = intact.file("t.db");
        writeFile(path, file);
        writeFile(path + "-wal", log);
        ASSERT_EQ(verifyPrefix(path), acknowledged) << "the undamaged log";
    }

    const int trials = qav::test::envCount("QAV_LOG_DAMAGE_TRIALS", 20);
    // A fixed seed by default, so a plain run is repeatable; a long run
    // (QAV_FAULT_RUNS) draws a fresh one, and QAV_FAULT_SEED replays one.
    const char* seedText = std::getenv("QAV_FAULT_SEED");
    const unsigned seed = seedText                          ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))
                          : std::getenv("QAV_FAULT_RUNS") ? std::random_device{}()
                                                          : 20261215u;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (const Damage& damage : damages()) {
        std::map<int64_t, int> outcomes;  // transactions present -> trials; -1 a refused open
        for (int trial = 0; trial < trials && !HasFailure(); ++trial) {
            SCOPED_TRACE(std::string(damage.kind) + ", trial " + std::to_string(trial));
            TempDir dir;
            const std::string path = dir.file("t.db");
            std::vector<char> damaged = log;
            damage.apply(damaged, random);
            writeFile(path, file);
            writeFile(path + "-wal", damaged);
            std::string error;
            const int64_t present = verifyPrefix(path, &error);
            ++outcomes[present];
            if (present == -1) {
                // Refusing is allowed, with a sentence that says why.
                EXPECT_GT(error.size(), 20u) << error;
                continue;
            }
            // Never behind what the file held, never beyond what was logged.
            EXPECT_GE(present, kSaved);
            EXPECT_LE(present, acknowledged);
            // What it opened with stays: the next open finds the same.
            if (!HasFailure()) {
                EXPECT_EQ(verifyPrefix(path), present);
            }
        }
        std::string summary;
        for (const auto& [present, count] : outcomes) {
            summary += " " + (present < 0 ? std::string("refused") : std::to_string(present)) + "x" + std::to_string(count);
        }
        std::cout << "log damage, " << logOnly << " log-only, " << damage.kind << ":" << summary << '\n';
    }
}

INSTANTIATE_TEST_SUITE_P(SavedOrLogOnly, LogDamageTest, testing::Values(0, 3),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("FileHoldsEverything")
                                                    : "FileLacks" + std::to_string(info.param);
                         });

// --- reads during commits -----------------------------------------------------------------

int failedRead(storage::StorageIOOperation operation, uint64_t, size_t) {
    return operation == storage::StorageIOOperation::Read ? EIO : 0;
}

// A commit takes the former bytes of the slots it changes (which their
// segment's checksum is patched from) from the mapped file, not from reads:
// with every positional read of the file failing, commits that add, change
// and delete records in segments written before are still saved into the
// file (a failed save would leave them pending, held by the log alone), and
// the reopened file verifies whole.
TEST(StorageWriteFaults, CommitsReadNothingFromTheFile) {
    TempDir dir;
    const std::string path = dir.file("f.db");
    createDatabase(path);
    constexpr int64_t kBefore = 3;
    constexpr int64_t kAfter = 30;
    {
        Database db(path, OpenMode::OPEN_EXISTING, 64);
        db.open();
        ChainWriter writer(db);
        for (int64_t k = 0; k < kBefore; ++k) writer.commitNext();
        storage::setStorageIOFaultHookForTesting(failedRead);
        for (int64_t k = 0; k < kAfter && !HasFailure(); ++k) {
            try {
                writer.commitNext();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "commit " << writer.done() + 1 << ": " << e.what();
            }
            EXPECT_FALSE(db.getStorage()->getDataManager()->hasUnsavedChanges())
                << "commit " << writer.done() << " was not saved";
        }
        storage::setStorageIOFaultHookForTesting(nullptr);
        db.close();
    }
    std::string error;
    EXPECT_EQ(verifyPrefix(path, &error), kBefore + kAfter) << error;
}

// Counts the writes, syncs and truncations of the database file and the log
// once armed, and ends the process just before the one numbered killAt.
std::atomic<int> killAt{0};
std::atomic<int> writesSeen{0};

int killBeforeWrite(storage::StorageIOOperation operation, uint64_t, size_t) {
    if (operation == storage::StorageIOOperation::Read || killAt.load() == 0) return 0;
    if (writesSeen.fetch_add(1) + 1 == killAt.load()) ::raise(SIGKILL);
    return 0;
}

// A kill before each write and sync of a few commits in turn (log record,
// log sync, slots, segment headers, file header, data sync) leaves a file
// that opens, verifies and holds every acknowledged commit, and at most the
// one under way besides. The first commits of a session also start the log:
// the file's new id, the log header and the zeros written ahead of the
// records; later ones write over those zeros.
//
// In a file past 8 MiB the first commit's new segments come from a run of
// segments appended at once, its spares with a free segment's header.
TEST(StorageWriteFaults, AKillAtEachWriteOfACommitKeepsEveryAcknowledgedOne) {
    constexpr int64_t kKilled = 3;
    struct Case {
        const char* name;
        int64_t before;  // commits acknowledged before the kills start counting
        bool grownInRuns;
    };
    for (const Case& c : {Case{"a new log", 0, false}, Case{"a log under way", 2, false},
                          Case{"a file that grows by a run", 0, true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string base = dir.file("base.db");
        createDatabase(base);
        if (c.grownInRuns) fillWithBlobs(base, uint64_t{8} << 20);
        for (int at = 1;; ++at) {
            SCOPED_TRACE("killed before write " + std::to_string(at));
            const std::string path = dir.file("f" + std::to_string(at) + ".db");
            fs::copy_file(base, path);
            const int64_t acknowledged = runChild(
                [&](int fd) {
                    Database db(path, OpenMode::OPEN_EXISTING, 64);
                    db.open();
                    ChainWriter writer(db);
                    for (int64_t k = 0; k < c.before; ++k) {
                        writer.commitNext();
                        acknowledge(fd, writer.done());
                    }
                    storage::setStorageIOFaultHookForTesting(killBeforeWrite);
                    storage::setLogIOFaultHookForTesting(killBeforeWrite);
                    writesSeen.store(0);
                    killAt.store(at);
                    for (int64_t k = 0; k < kKilled; ++k) {
                        writer.commitNext();
                        acknowledge(fd, writer.done());
                    }
                },
                true, dir.file("child.log"));
            ASSERT_GE(acknowledged, c.before);
            std::string error;
            const int64_t present = verifyPrefix(path, &error);
            EXPECT_TRUE(present == acknowledged || present == acknowledged + 1)
                << "present " << present << ", acknowledged " << acknowledged << " " << error;
            if (HasFailure() || acknowledged == c.before + kKilled) break;
        }
    }
}

// --- failing database-file writes ---------------------------------------------------------

TEST(StorageWriteFaults, EveryAcknowledgedTransactionComesBackWhole) {
    const int runs = qav::test::envCount("QAV_FAULT_RUNS", 8);
    const int commits = qav::test::envCount("QAV_FAULT_COMMITS", 60);
    // A fixed seed by default, so a plain run is repeatable; a long run
    // (QAV_FAULT_RUNS) draws a fresh one, and QAV_FAULT_SEED replays one.
    const char* seedText = std::getenv("QAV_FAULT_SEED");
    const unsigned seed = seedText                          ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))
                          : std::getenv("QAV_FAULT_RUNS") ? std::random_device{}()
                                                          : 20261215u;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int run = 0; run < runs && !HasFailure(); ++run) {
        // Even runs: every write fails from some commit on (every fourth
        // run only the positional ones); odd runs: a share of the writes
        // and syncs fails at random throughout.
        const bool failFromSomeCommit = run % 2 == 0;
        const bool positionalOnly = run % 4 == 2;
        const int failFrom = static_cast<int>(random() % static_cast<unsigned>(commits / 2));
        // Half of those runs see the disk recover part way.
        const int failUntil = random() % 2 == 0 ? commits : failFrom + 1 + static_cast<int>(random() % static_cast<unsigned>(commits / 2));
        const int percent = 5 + static_cast<int>(random() % 30);
        const uint32_t faultSeed = static_cast<uint32_t>(random()) | 1u;
        const bool kill = (run / 2) % 2 == 0;
        SCOPED_TRACE("run " + std::to_string(run) + (failFromSomeCommit ? std::string(positionalOnly ? ", positional" : ", all") +
                                                                              " writes fail from commit " +
                                                                              std::to_string(failFrom) + " to " +
                                                                              std::to_string(failUntil)
                                                                        : ", " + std::to_string(percent) +
                                                                              "% of writes fail") +
                     (kill ? ", then a kill" : ", then a close"));
        TempDir dir;
        const std::string path = dir.file("f.db");
        createDatabase(path);
        const int64_t acknowledged = runChild(
            [&](int fd) {
                Database db(path, OpenMode::OPEN_EXISTING, 64);
                db.open();
                ChainWriter writer(db);
                storage::setStorageIOFaultHookForTesting(plannedFault);
                plan.state = faultSeed;
                plan.positionalOnly = positionalOnly;
                plan.percent = failFromSomeCommit ? 0 : percent;
                for (int i = 0; i < commits; ++i) {
                    if (failFromSomeCommit && i == failFrom) plan.failAll = true;
                    if (failFromSomeCommit && i == failUntil) plan.failAll = false;
                    try {
                        writer.commitNext();
                        acknowledge(fd, writer.done());
                    } catch (const std::exception&) {
                        // Not acknowledged: the caller would retry.
                    }
                }
                // A kill with the database still open, as a crash leaves it.
                if (kill) ::raise(SIGKILL);
                {
                    try {
                        db.close();
                    } catch (const std::exception&) {
                        // The final save failed; the log keeps the work.
                    }
                    // Nothing more may reach the file on the way out.
                    plan.positionalOnly = false;
                    plan.failAll = true;
                }
            },
            kill, dir.file("child.log"));
        storage::setStorageIOFaultHookForTesting(nullptr);
        ASSERT_GT(acknowledged, 0);
        std::string error;
        EXPECT_EQ(verifyPrefix(path, &error), acknowledged) << error;
        if (!HasFailure()) {
            EXPECT_EQ(verifyPrefix(path), acknowledged) << "a second open";
        }
    }
}

}  // namespace
}  // namespace graph::test
