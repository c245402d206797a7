#include "storage/file/slot_area_precheck.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "storage/file/database_file_layout.hpp"
#include "storage/file/storage_io_faults.hpp"
#include "storage/graph_storage_fixture.hpp"

namespace graph::storage::test {
namespace {

namespace L = DatabaseFileLayout;

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

constexpr uint32_t kNodeKind = static_cast<uint32_t>(EntityType::Node);
constexpr uint32_t kEdgeKind = static_cast<uint32_t>(EntityType::Edge);

std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Pages of the file in the system's page cache, and of how many.
std::pair<uint64_t, uint64_t> cachedPages(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) return {0, 0};
    const off_t size = ::lseek(fd, 0, SEEK_END);
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t pages = (static_cast<uint64_t>(size) + page - 1) / page;
    void* base = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    uint64_t cached = 0;
    if (base != MAP_FAILED) {
        std::vector<unsigned char> resident(pages);
        if (::mincore(base, static_cast<size_t>(size), resident.data()) == 0) {
            for (unsigned char r : resident) cached += r & 1;
        }
        ::munmap(base, static_cast<size_t>(size));
    }
    ::close(fd);
    return {cached, pages};
}

// Written back and dropped from the page cache.
void dropFromPageCache(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_NE(fd, -1);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// A file of a few node and edge segments, each node carrying its own id as
// a property, opened with the checks ahead of need on a chosen number of
// threads.
class SlotAreaPrecheckTest : public GraphStorageTest {
protected:
    static constexpr int64_t kNodes = 6 * 512;
    static constexpr int64_t kEdges = 4 * 512;

    void fill(int64_t nodes = kNodes, int64_t edges = kEdges) {
        std::vector<Node> batch;
        for (int64_t i = 1; i <= nodes; ++i) {
            Node node(0, 0);
            node.setProperties({{"id", PropertyValue(i)}});
            batch.push_back(std::move(node));
        }
        dm->addNodes(batch);
        std::vector<Edge> links;
        for (int64_t k = 0; k < edges; ++k) links.emplace_back(0, 1 + k % nodes, 1 + (k * 7) % nodes, 0);
        dm->addEdges(links);
        close();
    }

    void openWith(size_t threads) {
        storage = std::make_unique<FileStorage>(path, kPageCache, OpenMode::OPEN_EXISTING);
        storage->setPrecheckThreads(threads);
        storage->open();
        dm = storage->getDataManager();
    }

    SlotAreaPrecheck& precheck() const { return *storage->getSlotAreaPrecheck(); }

    std::vector<uint64_t> segmentsOf(uint32_t kind) const {
        std::vector<uint64_t> offsets;
        for (const SegmentHeader& h : tracker().getSegmentsByType(kind)) offsets.push_back(h.segmentOffset);
        return offsets;
    }
    size_t uncheckedOf(uint32_t kind) const {
        size_t n = 0;
        for (const uint64_t offset : segmentsOf(kind)) n += tracker().needsSlotCheck(offset) ? 1 : 0;
        return n;
    }

    // Flips one byte of a node's slot in the closed file.
    void damageNodeSlot(uint64_t segment, uint64_t slot) const {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        const auto at = static_cast<std::streamoff>(segment + L::SEGMENT_HEADER_SIZE + slot * L::SLOT_SIZE + 40);
        char byte = 0;
        file.seekg(at);
        file.read(&byte, 1);
        byte = static_cast<char>(byte ^ 0x5a);
        file.seekp(at);
        file.write(&byte, 1);
    }

    void expectNode(int64_t id) const {
        const Node node = dm->getNode(id);
        ASSERT_EQ(node.getId(), id);
        EXPECT_EQ(dm->getNodeProperties(id).at("id"), PropertyValue(id));
    }
};

TEST_F(SlotAreaPrecheckTest, CachedSegmentsAreCheckedAheadOfTheReadsOnlyWhenThreadsAreSet) {
    fill();
    struct Case {
        size_t threads;
        bool checkedAhead;
    };
    for (const Case c : {Case{0, false}, Case{1, true}, Case{4, true}}) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads");
        openWith(c.threads);
        precheck().waitUntilDone();
        const size_t nodeSegments = segmentsOf(kNodeKind).size();
        ASSERT_GE(nodeSegments, 6u);
        if (c.checkedAhead) {
            EXPECT_EQ(uncheckedOf(kNodeKind), 0u);
            EXPECT_EQ(uncheckedOf(kEdgeKind), 0u);
            EXPECT_GE(precheck().counts().checked, nodeSegments + segmentsOf(kEdgeKind).size());
        } else {
            EXPECT_EQ(uncheckedOf(kNodeKind), nodeSegments);
            EXPECT_EQ(precheck().counts().checked, 0u);
        }
        EXPECT_EQ(precheck().counts().mismatched, 0u);
        for (int64_t id = 1; id <= kNodes; id += 97) expectNode(id);
        close();
    }
}

// One byte flipped at rest: whichever comes first, the check ahead of need
// or a read, no record of the segment is handed out, now or later.
TEST_F(SlotAreaPrecheckTest, ADamagedSlotAreaFailsEveryReadWhicheverCheckComesFirst) {
    fill();
    open();
    const uint64_t damaged = tracker().getSegmentOffsetForNodeId(600);
    const int64_t first = tracker().getSegmentHeader(damaged).startId;
    close();
    damageNodeSlot(damaged, static_cast<uint64_t>(600 - first));
    const std::string expected = "Segment data corruption detected at offset " + std::to_string(damaged) +
                                 ", entity ID range [" + std::to_string(first) + ", " + std::to_string(first + 511) +
                                 "]: the checksum of this node segment does not match its slots.";
    struct Case {
        const char* name;
        size_t threads;
        bool waitForChecks;
    };
    const Case cases[] = {
        {"the check ahead of need first", 2, true},
        {"a read first", 0, false},
        {"both at once", 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStdout();
        openWith(c.threads);
        if (c.waitForChecks) precheck().waitUntilDone();
        const std::string logged = GetCapturedStdout();
        if (c.waitForChecks) {
            EXPECT_EQ(precheck().counts().mismatched, 1u);
            EXPECT_NE(logged.find(expected), std::string::npos) << logged;
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(errorOf([&] { dm->getNode(600); }), expected);
            EXPECT_EQ(errorOf([&] { dm->getNode(first); }), expected);
            EXPECT_EQ(errorOf([&] { dm->getNodesInRange(first, first + 10, 100); }), expected);
        }
        precheck().waitUntilDone();
        EXPECT_TRUE(tracker().needsSlotCheck(damaged));
        // The other segments read as saved.
        expectNode(1);
        expectNode(first + 512);
        close();
    }
}

// Readers start with the open, while the threads check the same segments:
// each record is read whole and once.
TEST_F(SlotAreaPrecheckTest, ReadsRacingTheChecksGetEveryRecordOnce) {
    fill();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        openWith(4);
        std::atomic<int> wrong{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 4; ++t) {
            readers.emplace_back([&, t] {
                for (int64_t id = 1 + t; id <= kNodes; id += 4) {
                    const Node node = dm->getNode(id);
                    if (node.getId() != id || dm->getNodeProperties(id).at("id") != PropertyValue(id)) ++wrong;
                }
            });
        }
        const std::vector<Node> ranged = dm->getNodesInRange(1, kNodes, kNodes);
        for (std::thread& reader : readers) reader.join();
        EXPECT_EQ(wrong.load(), 0);
        std::set<int64_t> ids;
        for (const Node& node : ranged) ids.insert(node.getId());
        EXPECT_EQ(ranged.size(), static_cast<size_t>(kNodes));
        EXPECT_EQ(ids.size(), static_cast<size_t>(kNodes));
        EXPECT_EQ(*ids.begin(), 1);
        EXPECT_EQ(*ids.rbegin(), kNodes);
        close();
    }
}

// A read that had to check a segment itself turns the threads to the
// segments just above it, ahead of the sweep from the end of the file.
TEST_F(SlotAreaPrecheckTest, TheChecksGoOnUpFromWhereAReadCheckedASegment) {
    fill();
    openWith(0);
    std::vector<uint64_t> nodes = segmentsOf(kNodeKind);
    std::sort(nodes.begin(), nodes.end());
    ASSERT_GE(nodes.size(), 6u);
    expectNode(512 + 1);
    ASSERT_FALSE(tracker().needsSlotCheck(nodes[1]));
    ASSERT_TRUE(tracker().needsSlotCheck(nodes[0]));

    std::mutex mutex;
    std::vector<uint64_t> viewed;
    const DataManager* data = dm.get();
    SlotAreaPrecheck checks(storage->getSegmentTracker(), [&](uint64_t offset, uint64_t length) {
        std::lock_guard lock(mutex);
        viewed.push_back(offset);
        return data->mappedFileBytes(offset, length);
    });
    checks.start(1);
    checks.waitUntilDone();
    ASSERT_FALSE(viewed.empty());
    // The view of a claim starts at its lowest segment.
    EXPECT_EQ(viewed.front(), nodes[2]);
    EXPECT_EQ(uncheckedOf(kNodeKind), 0u);
    EXPECT_EQ(checks.counts().mismatched, 0u);
    for (int64_t id = 1; id <= kNodes; id += 97) expectNode(id);
}

// Writes that come while the threads check: a pass over bytes a save then
// changed is never taken for the new bytes, and what a reopen reads is
// what was saved.
TEST_F(SlotAreaPrecheckTest, SavesWhileTheChecksRunKeepEveryCheckSound) {
    fill();
    openWith(4);
    for (int64_t id = 1; id <= kNodes; id += 37) {
        dm->addNodeProperties(id, {{"seen", PropertyValue(true)}});
        if (id % 5 == 0) save();
    }
    save();
    precheck().waitUntilDone();
    close();
    openWith(4);
    precheck().waitUntilDone();
    EXPECT_EQ(precheck().counts().mismatched, 0u);
    for (int64_t id = 1; id <= kNodes; id += 37) EXPECT_EQ(dm->getNodeProperties(id).at("seen"), PropertyValue(true));
    expectNode(2);
}

// A header changed and not yet written (as in the middle of a save) carries
// a crc that says nothing of the slots: the threads leave the segment to
// the reads, unmarked, and check the others.
TEST_F(SlotAreaPrecheckTest, ASegmentWhoseChecksumIsStaleIsLeftToTheReads) {
    fill();
    openWith(0);
    const std::vector<uint64_t> nodes = segmentsOf(kNodeKind);
    ASSERT_GE(nodes.size(), 2u);
    const uint64_t stale = nodes[1];
    tracker().updateSegmentHeader(stale, [](SegmentHeader&) {});
    const DataManager* data = dm.get();
    SlotAreaPrecheck checks(storage->getSegmentTracker(),
                            [data](uint64_t offset, uint64_t length) { return data->mappedFileBytes(offset, length); });
    checks.start(2);
    checks.waitUntilDone();
    EXPECT_TRUE(tracker().needsSlotCheck(stale));
    EXPECT_EQ(uncheckedOf(kNodeKind), 1u);
    EXPECT_EQ(checks.counts().mismatched, 0u);
}

// The storage I/O hook of the test below: at the save's first write into a
// chosen stretch of the file it reads one node, as a statement running
// beside the save would.
struct ReadInASavesWindow {
    static inline std::atomic<uint64_t> from{0};
    static inline std::atomic<uint64_t> to{0};
    static inline DataManager* data = nullptr;
    static inline int64_t id = 0;
    static inline std::atomic<bool> done{false};
    static inline std::string error;
    static inline int64_t got = 0;

    static int hook(StorageIOOperation operation, uint64_t offset, size_t) {
        if (operation != StorageIOOperation::Write || offset < from.load() || offset >= to.load() || done.exchange(true))
            return 0;
        try {
            got = data->getNode(id).getId();
        } catch (const std::exception& e) {
            error = e.what();
        }
        return 0;
    }
};

// A read that lands in a save's window, after the save wrote a segment no
// read had checked and before its header is written, cannot check it (the
// header's crc no longer describes the slots): the segment stays to be
// checked, and damage it held at rest elsewhere is still reported after the
// save.
TEST_F(SlotAreaPrecheckTest, AReadInASavesWindowLeavesDamageAtRestInThatSegmentReported) {
    // Room left in the last node and edge segments for what the save adds.
    fill(kNodes - 100, kEdges - 50);
    openWith(0);
    const uint64_t nodes = tracker().getChainTail(kNodeKind);
    const uint64_t edges = tracker().getChainTail(kEdgeKind);
    const int64_t first = tracker().getSegmentHeader(nodes).startId;
    ASSERT_LT(tracker().getSegmentHeader(nodes).usedSlots, 500u);
    close();
    damageNodeSlot(nodes, 5);
    const std::string expected = "Segment data corruption detected at offset " + std::to_string(nodes) +
                                 ", entity ID range [" + std::to_string(first) + ", " + std::to_string(first + 511) +
                                 "]: the checksum of this node segment does not match its slots.";

    openWith(0);
    ASSERT_TRUE(tracker().needsSlotCheck(nodes));
    // The save writes the new node into the damaged segment, then the new
    // edge into the edge segment: the read comes between the two.
    Node added(0, 0);
    dm->addNode(added);
    ASSERT_EQ(tracker().getSegmentOffsetForNodeId(added.getId()), nodes);
    Edge link(0, 1, 2, 0);
    dm->addEdge(link);
    ReadInASavesWindow::from = edges + L::SEGMENT_HEADER_SIZE;
    ReadInASavesWindow::to = edges + L::SEGMENT_SIZE;
    ReadInASavesWindow::data = dm.get();
    ReadInASavesWindow::id = first;
    ReadInASavesWindow::done = false;
    setStorageIOFaultHookForTesting(&ReadInASavesWindow::hook);
    save();
    setStorageIOFaultHookForTesting(nullptr);
    ASSERT_TRUE(ReadInASavesWindow::done.load());
    // The read in the window may fail or not; it never vouches for the slots.
    if (ReadInASavesWindow::error.empty()) {
        EXPECT_EQ(ReadInASavesWindow::got, first);
    }

    EXPECT_TRUE(tracker().needsSlotCheck(nodes));
    for (const int64_t id : {first + 5, first, added.getId()}) {
        SCOPED_TRACE("node " + std::to_string(id));
        EXPECT_EQ(errorOf([&] { dm->getNode(id); }), expected);
    }
    expectNode(1);
}

// stop returns once the segment in hand is done, and no other is taken.
TEST_F(SlotAreaPrecheckTest, StopEndsTheChecksAfterTheSegmentInHand) {
    fill();
    openWith(0);
    std::mutex mutex;
    std::condition_variable changed;
    bool inView = false;
    bool release = false;
    std::atomic<int> views{0};
    const DataManager* data = dm.get();
    SlotAreaPrecheck checks(storage->getSegmentTracker(), [&](uint64_t offset, uint64_t length) {
        ++views;
        std::unique_lock lock(mutex);
        inView = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return data->mappedFileBytes(offset, length);
    });
    checks.start(1);
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return inView; });
    }
    std::thread stopper([&] { checks.stop(); });
    // The stop is asked for while the thread is in the view; then let go.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    stopper.join();
    EXPECT_EQ(views.load(), 1);
    EXPECT_EQ(uncheckedOf(kNodeKind) + uncheckedOf(kEdgeKind),
              segmentsOf(kNodeKind).size() + segmentsOf(kEdgeKind).size() - checks.counts().checked);
}

TEST_F(SlotAreaPrecheckTest, CloseDuringTheChecksLeavesTheNextOpenWhole) {
    fill(60 * 512, 20 * 512);
    for (int round = 0; round < 3; ++round) {
        openWith(4);
        close();
        EXPECT_EQ(storage, nullptr);
    }
    openWith(4);
    precheck().waitUntilDone();
    EXPECT_EQ(uncheckedOf(kNodeKind), 0u);
    EXPECT_EQ(precheck().counts().mismatched, 0u);
    for (int64_t id = 1; id <= 60 * 512; id += 511) expectNode(id);
}

// A file not in the page cache is not read from disk by the checks: they
// leave every segment to the reads.
TEST_F(SlotAreaPrecheckTest, AFileNotInThePageCacheIsNotReadThroughAtOpen) {
    constexpr int64_t kManyNodes = 160 * 512;
    fill(kManyNodes, 0);
    dropFromPageCache(path);
    const auto [before, pages] = cachedPages(path);
    if (before * 2 > pages) GTEST_SKIP() << "the system keeps this file's pages cached";
    openWith(4);
    precheck().waitUntilDone();
    const auto [after, total] = cachedPages(path);
    const size_t nodeSegments = segmentsOf(kNodeKind).size();
    ASSERT_GE(nodeSegments, 160u);
    // The open's own reads bring in a few stretches of the file, which the
    // checks may take; they read nothing more.
    EXPECT_LT(after * 4, total) << after << " of " << total << " pages cached";
    EXPECT_GT(uncheckedOf(kNodeKind), nodeSegments / 2);
    EXPECT_GT(precheck().counts().uncached, nodeSegments / 2);
    expectNode(kManyNodes / 2);
    EXPECT_EQ(precheck().counts().mismatched, 0u);
}

}  // namespace
}  // namespace graph::storage::test
