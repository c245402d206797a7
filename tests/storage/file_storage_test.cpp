#include "storage/file_storage.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/state.hpp"
#include "util/thread_pool.hpp"
#include "core/index.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/entity_managers.hpp"
#include "storage/file/integrity_checker.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/graph/state/system_state_manager.hpp"
#include "storage/file/storage_io.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace graph::storage {
namespace {

namespace fs = std::filesystem;

std::string errorOf(FileStorage& storage) {
    try {
        storage.open();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class FileStorageTest : public testing::Test {
protected:
    graph::test::TempDir dir;
    std::string path = dir.file("test.db");
};

TEST_F(FileStorageTest, OpenOrCreateMakesAHeaderOnlyFile) {
    FileStorage storage(path, 100, OpenMode::OPEN_OR_CREATE);
    storage.open();
    EXPECT_TRUE(storage.isOpen());
    EXPECT_EQ(fs::file_size(path), 128u);
    storage.open();  // already open: nothing happens
    storage.close();
    storage.close();  // already closed: nothing happens
    // Close saves the token registry's empty root and its state record: one
    // index and one state segment.
    EXPECT_EQ(fs::file_size(path), 128u + 2u * 131200u);
}

TEST_F(FileStorageTest, OpenModesRefuseWithTheirMessages) {
    std::ofstream(path) << "something else";
    const auto before = fs::file_size(path);
    FileStorage createNew(path, 100, OpenMode::CREATE_NEW);
    EXPECT_EQ(errorOf(createNew), "Database file already exists: " + path);
    EXPECT_EQ(fs::file_size(path), before);  // untouched

    const std::string missing = dir.file("missing.db");
    FileStorage openExisting(missing, 100, OpenMode::OPEN_EXISTING);
    EXPECT_EQ(errorOf(openExisting), "Database file does not exist: " + missing);
    FileStorage unknownMode(missing, 100, static_cast<OpenMode>(7));
    EXPECT_EQ(errorOf(unknownMode), "Cannot open database file " + missing + ": No such file or directory");
    EXPECT_FALSE(fs::exists(missing));
}

// A file that cannot be opened or created says why, in the system's words.
TEST_F(FileStorageTest, OpenAndCreateFailuresGiveTheSystemsReason) {
    std::ofstream(path) << "not a database";
    const std::string folder = dir.file("folder.db");
    fs::create_directory(folder);
    const struct {
        std::string path;
        OpenMode mode;
        std::string error;
    } cases[] = {
        {folder, OpenMode::OPEN_EXISTING, "Cannot open database file " + folder + ": Is a directory"},
        {folder, OpenMode::OPEN_OR_CREATE, "Cannot open database file " + folder + ": Is a directory"},
        {dir.file("nodir/x.db"), OpenMode::CREATE_NEW,
         "Cannot create database file " + dir.file("nodir/x.db") + ": No such file or directory"},
        {path + "/x.db", OpenMode::OPEN_OR_CREATE, "Cannot create database file " + path + "/x.db: Not a directory"},
    };
    for (const auto& c : cases) {
        FileStorage storage(c.path, 100, c.mode);
        EXPECT_EQ(errorOf(storage), c.error);
        EXPECT_FALSE(storage.isOpen());
    }

    // A file its user may not write; root passes permission bits, so the
    // open runs as an unprivileged user.
    const std::string readOnly = dir.file("ro.db");
    std::ofstream(readOnly) << "a database";
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    EXPECT_EQ(graph::test::textAsUnprivileged([&] {
                  FileStorage storage(readOnly, 100, OpenMode::OPEN_EXISTING);
                  return errorOf(storage);
              }),
              "Cannot open database file " + readOnly + ": Permission denied");
}

TEST_F(FileStorageTest, EmptyFileFailsAndTheStorageStaysClosed) {
    std::ofstream(path).close();
    FileStorage storage(path, 100, OpenMode::OPEN_EXISTING);
    EXPECT_EQ(errorOf(storage), "Database integrity error: File is empty or truncated.");
    EXPECT_FALSE(storage.isOpen());
    storage.close();
    EXPECT_THROW(storage.save(), std::runtime_error);
}

TEST_F(FileStorageTest, SaveWithoutChangesWritesAndSyncsNothing) {
    FileStorage storage(path, 100, OpenMode::CREATE_NEW);
    storage.open();
    storage.save();  // the token registry's root, made at open
    const uint64_t syncs = storage.getStorageIO()->getSyncCount();
    storage.save();
    EXPECT_EQ(storage.getStorageIO()->getSyncCount(), syncs);
}

// Adds one entity of every kind per round and remembers what it wrote.
struct Model {
    std::map<int64_t, int64_t> nodeLabel;
    std::map<int64_t, int64_t> edgeType;
    std::map<int64_t, std::string> blobData;
    std::map<int64_t, std::string> stateData;
};

void addRound(DataManager& dm, Model& model, int round) {
    Node node(0, round + 1);
    dm.getNodeManager()->add(node);
    model.nodeLabel[node.getId()] = round + 1;
    Edge edge(0, node.getId(), node.getId(), round + 100);
    dm.getEdgeManager()->add(edge);
    model.edgeType[edge.getId()] = round + 100;
    Property property(0, node.getId(), 0);
    property.setProperties({{"round", PropertyValue(int64_t{round})}});
    dm.addPropertyEntity(property);
    Blob blob(0, "blob " + std::to_string(round));
    dm.addBlobEntity(blob);
    model.blobData[blob.getId()] = "blob " + std::to_string(round);
    Index page(0, Index::NodeType::LEAF, 1);
    dm.addIndexEntity(page);
    State state(0, "key." + std::to_string(round), "state " + std::to_string(round));
    dm.addStateEntity(state);
    model.stateData[state.getId()] = "state " + std::to_string(round);
}

class FileStoragePoolTest : public FileStorageTest, public testing::WithParamInterface<unsigned long> {};

TEST_P(FileStoragePoolTest, EachSaveIsOneDataSyncAndEverythingSurvivesAReopen) {
    concurrent::ThreadPool pool(GetParam());
    Model model;
    {
        FileStorage storage(path, 100, OpenMode::CREATE_NEW);
        storage.setThreadPool(&pool);
        storage.open();
        auto dm = storage.getDataManager();
        // Enough rounds for several segments of every kind, saved in batches
        // so later saves mix new entities with in-place modifications.
        for (int batch = 0; batch < 3; ++batch) {
            for (int i = 0; i < 400; ++i) addRound(*dm, model, batch * 400 + i);
            Node first = dm->getNode(1);
            first.addLabelId(999);
            dm->getNodeManager()->update(first);
            const uint64_t before = storage.getStorageIO()->getSyncCount();
            storage.save();
            EXPECT_EQ(storage.getStorageIO()->getSyncCount(), before + 1);
            EXPECT_FALSE(dm->hasUnsavedChanges());
        }
        // A deletion reaches the file too.
        Edge gone = dm->getEdge(5);
        dm->getEdgeManager()->remove(gone);
        model.edgeType.erase(5);
        storage.close();
    }

    FileStorage storage(path, 100, OpenMode::OPEN_EXISTING);
    storage.open();
    auto dm = storage.getDataManager();
    EXPECT_TRUE(storage.verifyIntegrity().allValid);
    EXPECT_TRUE(dm->getNode(1).hasLabelId(999));
    for (const auto& [id, label] : model.nodeLabel) {
        ASSERT_EQ(dm->getNode(id).getId(), id);
        EXPECT_TRUE(dm->getNode(id).hasLabelId(label)) << id;
    }
    for (const auto& [id, type] : model.edgeType) EXPECT_EQ(dm->getEdge(id).getTypeId(), type) << id;
    EXPECT_EQ(dm->getEdge(5).getId(), 0);
    for (const auto& [id, data] : model.blobData) EXPECT_EQ(dm->getBlob(id).getDataAsString(), data) << id;
    for (const auto& [id, data] : model.stateData) EXPECT_EQ(dm->getState(id).getDataAsString(), data) << id;
    EXPECT_EQ(dm->getProperty(1200).getPropertyValues().at("round"), PropertyValue(int64_t{1199}));
}

INSTANTIATE_TEST_SUITE_P(PoolSizes, FileStoragePoolTest, testing::Values(1ul, 4ul));

TEST_F(FileStorageTest, AutomaticFlushSavesAtTheThreshold) {
    FileStorage storage(path, 100, OpenMode::CREATE_NEW);
    storage.open();
    auto dm = storage.getDataManager();
    dm->setMaxDirtyEntities(50);
    for (int i = 0; i < 60; ++i) {
        Node node(0, 1);
        dm->getNodeManager()->add(node);
    }
    EXPECT_GE(storage.getStorageIO()->getSyncCount(), 1u);
    EXPECT_GT(fs::file_size(path), 128u);
}

struct CountingListener : IStorageEventListener {
    int calls = 0;
    bool fail = false;
    void onStorageFlush() override {
        ++calls;
        if (fail) throw std::runtime_error("listener refused");
    }
};

TEST_F(FileStorageTest, ListenersAreToldOncePerFlushAndExpiredOnesDropped) {
    FileStorage storage(path, 100, OpenMode::CREATE_NEW);
    storage.open();
    auto live = std::make_shared<CountingListener>();
    auto gone = std::make_shared<CountingListener>();
    storage.registerEventListener(live);
    storage.registerEventListener(gone);
    gone.reset();
    storage.flush();
    storage.flush();
    EXPECT_EQ(live->calls, 2);
}

TEST_F(FileStorageTest, FailingFlushIsReportedAndTheNextOneRuns) {
    FileStorage storage(path, 100, OpenMode::CREATE_NEW);
    storage.open();
    auto listener = std::make_shared<CountingListener>();
    listener->fail = true;
    storage.registerEventListener(listener);
    testing::internal::CaptureStderr();
    storage.flush();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Exception during flush operation: listener refused"),
              std::string::npos);
    listener->fail = false;
    storage.flush();
    EXPECT_EQ(listener->calls, 2);
}

TEST_F(FileStorageTest, CloseWhoseFinalFlushFailsReportsItAndStaysOpen) {
    FileStorage storage(path, 100, OpenMode::CREATE_NEW);
    storage.open();
    Node node(0, 1);
    storage.getDataManager()->getNodeManager()->add(node);
    auto listener = std::make_shared<CountingListener>();
    listener->fail = true;
    storage.registerEventListener(listener);
    EXPECT_THROW(storage.close(), std::runtime_error);
    EXPECT_TRUE(storage.isOpen());
    EXPECT_TRUE(storage.getDataManager()->hasUnsavedChanges());
    listener->fail = false;
    storage.close();
    EXPECT_FALSE(storage.isOpen());

    FileStorage reopened(path, 100, OpenMode::OPEN_EXISTING);
    reopened.open();
    EXPECT_EQ(reopened.getDataManager()->getNode(1).getId(), 1);
}

TEST_F(FileStorageTest, SystemStateSurvivesCloseAndReopen) {
    {
        FileStorage storage(path, 100, OpenMode::CREATE_NEW);
        storage.open();
        storage.getSystemStateManager()->set<std::string>("sys.config", "log.level", "DEBUG");
        storage.getSystemStateManager()->set<int64_t>("sys.config", "thread.pool.size", 4);
        storage.close();
    }
    FileStorage storage(path, 100, OpenMode::OPEN_EXISTING);
    storage.open();
    const auto& sys = storage.getSystemStateManager();
    EXPECT_EQ(sys->get<std::string>("sys.config", "log.level", "INFO"), "DEBUG");
    EXPECT_EQ(sys->get<int64_t>("sys.config", "thread.pool.size", 1), 4);
    EXPECT_EQ(sys->get<int64_t>("sys.config", "missing", 7), 7);
}

// A process killed while appending a segment leaves part of it behind; the
// next segment must still land on the segment grid, or no later open could
// walk the chain.
TEST(FileStorageTornAppend, OpenCutsAnUnfinishedSegmentOffTheEnd) {
    test::TempDir dir;
    const std::string path = dir.file("torn.db");
    {
        FileStorage storage(path, 16, OpenMode::CREATE_NEW);
        storage.open();
        storage.close();
    }
    const auto whole = fs::file_size(path);
    {
        std::ofstream tail(path, std::ios::binary | std::ios::app);
        tail << std::string(65152, '\0');
    }
    int64_t id = 0;
    {
        FileStorage storage(path, 16, OpenMode::OPEN_EXISTING);
        storage.open();
        EXPECT_EQ(fs::file_size(path), whole);
        Node node(0, 3);
        storage.getDataManager()->addNode(node);
        id = node.getId();
        storage.close();
    }
    EXPECT_EQ((fs::file_size(path) - 128) % 131200, 0u);
    FileStorage storage(path, 16, OpenMode::OPEN_EXISTING);
    storage.open();
    EXPECT_TRUE(storage.getDataManager()->getNode(id).isActive());
    EXPECT_EQ(storage.getDataManager()->getNode(id).getLabelIds(), std::vector<int64_t>{3});
}

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A 1,249-byte file with the right magic and version: what follows them is
// a fixed pseudo-random pattern, with the overrides of the case written in.
std::string craftedFile(const std::map<size_t, uint64_t>& words) {
    std::string bytes(1249, '\0');
    uint32_t x = 0x9e3779b9u;
    for (char& c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    bytes.replace(0, 8, "<QAV-DB>");
    bytes.replace(104, 4, std::string("\x03\0\0\0", 4));
    for (const auto& [offset, value] : words) {
        for (size_t i = 0; i < 8; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
    }
    return bytes;
}

// However damaged, an open ends (bounded by the file's size, not by any
// number in it). A header whose counters no file can hold (a negative or
// unaddressable highest id, a chain head off the grid or past the end) is
// refused before anything is cut or grown. An open that refuses the file
// leaves every byte; one that succeeds cuts only the tail that no segment
// refers to.
TEST(FileStorageDamagedOpen, EndsAndARefusedFileKeepsItsBytes) {
    constexpr size_t kStateMaxId = 56 + 5 * 8;
    const std::map<size_t, uint64_t> noChains = {{8, 0}, {16, 0}, {24, 0}, {32, 0}, {40, 0}, {48, 0}};
    auto with = [](std::map<size_t, uint64_t> words, size_t offset, uint64_t value) {
        words[offset] = value;
        return words;
    };
    std::map<size_t, uint64_t> sane = noChains;  // no chains, every highest id 0
    for (size_t kind = 0; kind < 6; ++kind) sane[56 + 8 * kind] = 0;
    const std::string impossible = "Database integrity error: the file header of ";
    struct Case {
        std::string name;
        std::map<size_t, uint64_t> words;
        std::string errorStart;  // empty: the file opens
    };
    const std::vector<Case> cases = {
        {"garbage everywhere", {}, impossible},
        {"no chains, sane counters", sane, ""},
        {"no chains, a state counter near the top", with(noChains, kStateMaxId, 0x7ffffffffffff000ull), impossible},
        {"no chains, every counter garbage", noChains, impossible},
        {"a negative node counter", with(sane, 56, static_cast<uint64_t>(-7)), impossible},
        {"a chain head past the end", with(sane, 24, 128 + 131200), impossible},
        {"a chain head off the segment grid", with(sane, 8, 129), impossible},
        {"a state chain head inside the unfinished segment", with(sane, 48, 128),
         "Segment type mismatch at offset 128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string path = dir.file("crafted.db");
        const std::string bytes = craftedFile(c.words);
        {
            std::ofstream(path, std::ios::binary) << bytes;
        }
        FileStorage storage(path, 16, OpenMode::OPEN_EXISTING);
        const std::string error = errorOf(storage);
        if (c.errorStart.empty()) {
            EXPECT_EQ(error, "");
            EXPECT_TRUE(storage.isOpen());
            EXPECT_EQ(fs::file_size(path), 128u);
            EXPECT_NO_THROW(storage.close());
        } else {
            EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << error;
            EXPECT_FALSE(storage.isOpen());
            EXPECT_EQ(readBytes(path), bytes);
        }
    }
}

// --- growth in runs ------------------------------------------------------------------------

constexpr uint64_t kRunsFrom = uint64_t{8} << 20;

// Blobs in batches of a segment each, saved, until the file holds at least
// kRunsFrom bytes; their ids and texts go to blobs.
void fillPastRunSize(FileStorage& storage, std::map<int64_t, std::string>& blobs) {
    DataManager& dm = *storage.getDataManager();
    while (fs::file_size(storage.getPath()) < kRunsFrom) {
        for (int i = 0; i < 512; ++i) {
            Blob blob(0, "blob " + std::to_string(blobs.size()));
            dm.addBlobEntity(blob);
            blobs[blob.getId()] = blob.getDataAsString();
        }
        storage.save();
    }
}

// The used segments of every chain end the file, and what was written reads back.
void expectCutAndWhole(const std::string& path, const std::map<int64_t, std::string>& blobs,
                       const std::vector<int64_t>& nodes) {
    FileStorage storage(path, 16, OpenMode::OPEN_EXISTING);
    storage.open();
    uint64_t end = 128;
    for (uint32_t kind = 0; kind < 6; ++kind) {
        for (const SegmentHeader& h : storage.getSegmentTracker()->getSegmentsByType(kind))
            end = std::max(end, h.segmentOffset + 131200);
    }
    EXPECT_EQ(fs::file_size(path), end);
    EXPECT_TRUE(storage.getSegmentTracker()->getFreeSegments().empty());
    DataManager& dm = *storage.getDataManager();
    for (const auto& [id, text] : blobs) ASSERT_EQ(dm.getBlob(id).getDataAsString(), text) << "blob " << id;
    for (const int64_t id : nodes) EXPECT_TRUE(dm.getNode(id).isActive()) << "node " << id;
    storage.close();
}

// Past 8 MiB the file grows by a run of whole segments: the first is the
// segment asked for, the others wait as spares with a free segment's header
// and zero slots. Later segments come from the spares without the file
// growing, and a close cuts the spares left.
TEST(FileStorageRuns, PastEightMiBTheFileGrowsInRunsAndACloseCutsTheSpares) {
    test::TempDir dir;
    const std::string path = dir.file("runs.db");
    std::map<int64_t, std::string> blobs;
    std::vector<int64_t> nodes;
    {
        FileStorage storage(path, 16, OpenMode::CREATE_NEW);
        storage.open();
        fillPastRunSize(storage, blobs);
        const std::shared_ptr<SegmentTracker>& tracker = storage.getSegmentTracker();
        // Up to here the file grew a segment at a time.
        const uint64_t before = fs::file_size(path);
        EXPECT_LT(before, kRunsFrom + 131200);
        EXPECT_TRUE(tracker->getSpareSegments().empty());

        Node node(0, 7);
        storage.getDataManager()->addNode(node);  // the first node segment
        nodes.push_back(node.getId());
        storage.save();
        const std::vector<uint64_t> spares = tracker->getSpareSegments();
        const uint64_t after = fs::file_size(path);
        ASSERT_GE(spares.size(), (uint64_t{4} << 20) / 131200);
        EXPECT_EQ(after, before + (spares.size() + 1) * 131200);
        EXPECT_EQ(spares.front(), before + 131200);
        EXPECT_EQ(spares.back(), after - 131200);
        for (const uint64_t spare : {spares.front(), spares.back()}) {
            const std::string bytes = readBytes(path).substr(spare, 131200);
            EXPECT_EQ(static_cast<uint8_t>(bytes[44]), 255u) << "a free segment's type";
            EXPECT_EQ(bytes.substr(0, 44), std::string(44, '\0'));
            EXPECT_EQ(bytes.substr(48), std::string(131200 - 48, '\0'));
        }

        // An edge and its property take the next two spares.
        Edge edge(0, node.getId(), node.getId(), 9);
        storage.getDataManager()->addEdge(edge);
        Property property(0, node.getId(), 0);
        property.setProperties({{"k", PropertyValue(int64_t{1})}});
        storage.getDataManager()->addPropertyEntity(property);
        storage.save();
        EXPECT_EQ(fs::file_size(path), after);
        EXPECT_EQ(tracker->getSpareSegments().size(), spares.size() - 2);
        EXPECT_EQ(tracker->getSpareSegments().front(), spares[2]);
        storage.close();
        EXPECT_EQ(fs::file_size(path), spares[2]);
    }
    expectCutAndWhole(path, blobs, nodes);
}

// A process that ends without a close leaves its spares at the end of the
// file. The next open takes them back: new segments reuse them and its
// close cuts the rest.
TEST(FileStorageRuns, SparesLeftByAProcessThatDidNotCloseAreReusedAndCut) {
    test::TempDir dir;
    const std::string path = dir.file("runs.db");
    const std::string left = dir.file("left.db");
    std::map<int64_t, std::string> blobs;
    std::vector<int64_t> nodes;
    std::vector<uint64_t> spares;
    {
        FileStorage storage(path, 16, OpenMode::CREATE_NEW);
        storage.open();
        fillPastRunSize(storage, blobs);
        Node node(0, 7);
        storage.getDataManager()->addNode(node);
        nodes.push_back(node.getId());
        storage.save();
        spares = storage.getSegmentTracker()->getSpareSegments();
        ASSERT_FALSE(spares.empty());
        // The file as a crash leaves it: saved and synced, never closed.
        fs::copy_file(path, left);
        storage.close();
    }
    const uint64_t size = fs::file_size(left);
    {
        FileStorage storage(left, 16, OpenMode::OPEN_EXISTING);
        storage.open();
        EXPECT_EQ(storage.getSegmentTracker()->getFreeSegments(), spares);
        Edge edge(0, nodes[0], nodes[0], 9);
        storage.getDataManager()->addEdge(edge);
        storage.save();
        EXPECT_EQ(fs::file_size(left), size);
        EXPECT_EQ(storage.getSegmentTracker()->getSegmentHeader(spares[0]).dataType, 1u);
        storage.close();
        EXPECT_EQ(fs::file_size(left), spares[1]);
    }
    expectCutAndWhole(left, blobs, nodes);
}

// For each 2 MiB block of the file: how many of its 4 KiB pages the system
// has cached, and how many the block holds.
std::vector<std::pair<size_t, size_t>> cachedPagesPerBlock(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const auto size = static_cast<size_t>(fs::file_size(path));
    void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (base == MAP_FAILED) return {};
    std::vector<unsigned char> resident((size + 4095) / 4096);
    const int rc = ::mincore(base, size, resident.data());
    ::munmap(base, size);
    if (rc != 0) return {};
    std::vector<std::pair<size_t, size_t>> blocks;
    for (size_t first = 0; first < resident.size(); first += 512) {
        const size_t end = std::min(resident.size(), first + 512);
        const auto cached = static_cast<size_t>(std::count_if(resident.begin() + static_cast<ptrdiff_t>(first),
                                                              resident.begin() + static_cast<ptrdiff_t>(end),
                                                              [](unsigned char r) { return (r & 1) != 0; }));
        blocks.emplace_back(cached, end - first);
    }
    return blocks;
}

void dropFromSystemCache(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// An open reads every segment's header with small reads. Of a file that is
// not in the system's cache it leaves none of them cached, so that what the
// mapping reads comes in as whole 2 MiB pages (past the first 2 MiB, where
// the file header is read first); of a cached file it drops nothing. The
// records read back right either way.
TEST(FileStorageOpen, AnOpenOfAFileReadBackFromDiskLeavesItsSmallReadsOutOfTheCache) {
    test::TempDir dir;
    const std::string path = dir.file("cold.db");
    std::map<int64_t, std::string> blobs;
    {
        FileStorage storage(path, 16, OpenMode::CREATE_NEW);
        storage.open();
        fillPastRunSize(storage, blobs);
        storage.close();
    }
    dropFromSystemCache(path);
    const auto dropped = cachedPagesPerBlock(path);
    ASSERT_GT(dropped.size(), 3u);
    if (std::any_of(dropped.begin() + 1, dropped.end(), [](const auto& b) { return b.first != 0; }))
        GTEST_SKIP() << "this file system keeps the file's pages cached";

    for (const bool cold : {true, false}) {
        SCOPED_TRACE(cold ? "not cached" : "cached");
        if (!cold) {
            std::ifstream whole(path, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
            ASSERT_EQ(bytes.size(), fs::file_size(path));
        }
        FileStorage storage(path, 16, OpenMode::OPEN_EXISTING);
        storage.open();
        const auto blocks = cachedPagesPerBlock(path);
        for (size_t k = 1; k < blocks.size(); ++k) {
            const auto [cached, pages] = blocks[k];
            if (cold) {
                EXPECT_TRUE(cached == 0 || cached == pages) << "block " << k << ": " << cached << " of " << pages;
            } else {
                EXPECT_EQ(cached, pages) << "block " << k;
            }
        }
        if (cold) {
            EXPECT_TRUE(std::any_of(blocks.begin() + 1, blocks.end(), [](const auto& b) { return b.first == 0; }))
                << "every block was read in";
        }
        DataManager& dm = *storage.getDataManager();
        for (const auto& [id, text] : blobs) ASSERT_EQ(dm.getBlob(id).getDataAsString(), text) << "blob " << id;
        storage.close();
    }
}

}  // namespace
}  // namespace graph::storage
