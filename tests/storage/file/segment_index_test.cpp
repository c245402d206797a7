/*
 * Checks the sorted lists, one for each entity kind, that turn an id into the offset of the
 * segment holding it. Most cases use a manager without a tracker and feed it headers directly, so
 * offsets serve only as names and no file is read. The thread-copy cases first look up often
 * enough for the calling thread to use a copy of the list, then change the list and expect the new
 * answer. The ChainFile cases write a small database file and build the lists by following its
 * chains through a tracker.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "storage/file/database_file_layout.hpp"
#include "storage/file/file_header.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/segment_index_manager.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/file/storage_io.hpp"
#include "support/temp_dir.hpp"

namespace graph::storage {
namespace {

namespace L = DatabaseFileLayout;
using Entry = SegmentIndexManager::SegmentIndex;

// Gives the offset of segment k on the file's grid: seg(0) is 128 and seg(1) is 128 + 131200 =
// 131328. No segment gets offset 0, which the lookups return for "not found".
constexpr uint64_t seg(size_t k) { return L::FILE_HEADER_SIZE + k * L::SEGMENT_SIZE; }

SegmentHeader header(EntityType kind, uint64_t offset, int64_t startId, uint32_t usedSlots) {
    SegmentHeader h;
    h.segmentOffset = offset;
    h.startId = startId;
    h.capacity = L::SLOTS_PER_SEGMENT;
    h.usedSlots = usedSlots;
    h.dataType = static_cast<uint32_t>(kind);
    h.bitmapSize = L::BITMAP_BYTES;
    return h;
}

// Keeps the order of the stored list, so comparing the result with a literal vector checks the
// sorting as well as the contents.
std::vector<int64_t> starts(const SegmentIndexManager& m, EntityType kind) {
    std::vector<int64_t> out;
    for (const Entry& e : m.getSegmentIndexForType(static_cast<uint32_t>(kind))) out.push_back(e.startId);
    return out;
}

constexpr uint32_t kNode = 0;

TEST(SegmentIndexLookup, EmptyIndexFindsNothing) {
    SegmentIndexManager m(nullptr);
    for (uint32_t kind = 0; kind < 6; ++kind) EXPECT_EQ(m.findSegmentForId(kind, 1), 0u);
}

TEST(SegmentIndexLookup, IdsBeyondTheUsedSlotsAreNotFound) {
    SegmentIndexManager m(nullptr);
    // The last argument is the start id under which the list knew the segment before; -1 adds a
    // segment the list does not hold yet.
    m.updateSegmentIndex(header(EntityType::Node, seg(0), 1, 512), -1);
    m.updateSegmentIndex(header(EntityType::Node, seg(1), 514, 87), -1);
    m.updateSegmentIndex(header(EntityType::Node, seg(2), 1025, 0), -1);
    struct Case {
        int64_t id;
        uint64_t expected;
    };
    // An entry ends at start + used - 1, so the second covers 514 to 514 + 87 - 1 = 600 and 601 is
    // not found. The third has no used slot yet still answers for its first id, 1025, but not for
    // 1026.
    const std::vector<Case> cases = {{0, 0},      {1, seg(0)},    {512, seg(0)},  {513, 0},   {514, seg(1)},
                                     {600, seg(1)}, {601, 0},     {1024, 0},      {1025, seg(2)}, {1026, 0}};
    for (const Case& c : cases) EXPECT_EQ(m.findSegmentForId(kNode, c.id), c.expected) << c.id;
    EXPECT_EQ(m.findSegmentForId(1, 1), 0u);  // other kinds are separate
}

// Whatever the layout (dense runs of 512, gaps, starts off the 512 grid,
// part-used segments), every id finds the entry a scan of the list finds.
TEST(SegmentIndexLookup, EveryIdFindsTheEntryAScanFinds) {
    struct Segment {
        int64_t startId;
        uint32_t used;
    };
    const std::vector<std::vector<Segment>> layouts = {
        {{1, 512}, {513, 512}, {1025, 512}, {1537, 100}},
        {{1, 512}, {1025, 512}, {1537, 512}},              // a segment gone
        {{1, 300}, {513, 512}, {1025, 7}, {1200, 512}},    // part-used, off the grid
        {{5000, 512}, {5512, 512}, {7000, 1}, {7001, 0}},  // no segment at 1
        {{-700, 512}, {1, 512}},
    };
    for (size_t l = 0; l < layouts.size(); ++l) {
        SegmentIndexManager m(nullptr);
        for (size_t k = 0; k < layouts[l].size(); ++k) {
            m.updateSegmentIndex(header(EntityType::Node, seg(k), layouts[l][k].startId, layouts[l][k].used), -1);
        }
        // Copied once per layout, since the list does not change while the ids are tried.
        const std::vector<Entry> list = m.getSegmentIndexForType(kNode);
        // Runs from 3 ids before the first start to 600 past the last end, which is more than one
        // full run of 512. The first layout ends at 1537 + 99 = 1636, so its ids go from -2 to
        // 2236 and include misses on both sides.
        for (int64_t id = list.front().startId - 3; id <= list.back().endId + 600; ++id) {
            uint64_t scanned = 0;
            for (const Entry& e : list) {
                if (e.startId <= id && id <= e.endId) scanned = e.segmentOffset;
            }
            ASSERT_EQ(m.findSegmentForId(kNode, id), scanned) << "layout " << l << ", id " << id;
        }
    }
}

// Enough lookups of an unchanged list for the thread to look up in a copy.
void lookUpOften(const SegmentIndexManager& m, uint32_t kind, int64_t id) {
    // With too small a count the tests that call this would still pass, but without a copy ever
    // being involved. Keep it above the point at which the manager starts to use one.
    for (int i = 0; i < 200; ++i) (void)m.findSegmentForId(kind, id);
}

// Whatever changes a list after the thread has copied it, its next lookups
// answer from the list as it now is.
TEST(SegmentIndexThreadCopy, EveryChangeReachesAThreadThatCopiedTheList) {
    struct Case {
        const char* name;
        std::function<void(SegmentIndexManager&)> change;
        int64_t id;
        uint64_t expected;
    };
    // Each change starts from the entries 1 to 200 at seg(0) and 513 to 612 at seg(1). For
    // example, 250 is unknown until the first segment grows to 300 used slots, and 420 is unknown
    // until the second entry moves to 400 to 449. An expected offset of 0 means the id must no
    // longer be found.
    const std::vector<Case> cases = {
        {"segment filled further", [](SegmentIndexManager& m) { m.updateSegmentIndex(header(EntityType::Node, seg(0), 1, 300), 1); }, 250, seg(0)},
        {"segment added", [](SegmentIndexManager& m) { m.updateSegmentIndex(header(EntityType::Node, seg(2), 1025, 5), -1); }, 1027, seg(2)},
        {"segment moved", [](SegmentIndexManager& m) { m.setSegmentIndex(kNode, {{1, 200, seg(7)}, {513, 612, seg(1)}}); }, 100, seg(7)},
        {"segment freed", [](SegmentIndexManager& m) { m.removeSegmentIndex(header(EntityType::Node, seg(0), 1, 200)); }, 100, 0},
        {"start moved", [](SegmentIndexManager& m) { m.updateSegmentIndex(header(EntityType::Node, seg(1), 400, 50), 513); }, 420, seg(1)},
    };
    for (const Case& c : cases) {
        SegmentIndexManager m(nullptr);
        m.updateSegmentIndex(header(EntityType::Node, seg(0), 1, 200), -1);
        m.updateSegmentIndex(header(EntityType::Node, seg(1), 513, 100), -1);
        // The lookups run on the thread that later checks the result, because the copy belongs to
        // the thread that asked.
        lookUpOften(m, kNode, 100);
        lookUpOften(m, kNode, 520);
        c.change(m);
        EXPECT_EQ(m.findSegmentForId(kNode, c.id), c.expected) << c.name;
        SegmentIndexManager::SegmentIndex entry;
        // The two lookup methods must agree on whether the id is found; the contents of the entry
        // are not compared here.
        EXPECT_EQ(m.findSegmentEntryForId(kNode, c.id, entry), c.expected != 0) << c.name;
        // Other kinds keep their own lists.
        EXPECT_EQ(m.findSegmentForId(1, c.id), 0u) << c.name;
    }
}

// A copy taken from one manager never answers for another, even one made in
// the same place after the first is gone.
TEST(SegmentIndexThreadCopy, AnotherManagerIsNotAnsweredFromTheCopy) {
    auto first = std::make_unique<SegmentIndexManager>(nullptr);
    first->updateSegmentIndex(header(EntityType::Node, seg(0), 1, 512), -1);
    lookUpOften(*first, kNode, 10);
    // The manager is destroyed while this thread may still hold a copy of its list. An answer of
    // seg(0) from the next manager would come from that stale copy.
    first.reset();
    SegmentIndexManager second(nullptr);
    EXPECT_EQ(second.findSegmentForId(kNode, 10), 0u);
    second.updateSegmentIndex(header(EntityType::Node, seg(4), 1, 512), -1);
    lookUpOften(second, kNode, 10);
    SegmentIndexManager third(nullptr);
    third.updateSegmentIndex(header(EntityType::Node, seg(9), 1, 512), -1);
    // Two living managers hold the same id range at different offsets, and the lookups switch from
    // one to the other and back. A copy matched by kind alone would return the wrong offset in one
    // of them.
    EXPECT_EQ(third.findSegmentForId(kNode, 10), seg(9));
    EXPECT_EQ(second.findSegmentForId(kNode, 10), seg(4));
}

// A reader that keeps looking up while a writer links new segments finds
// every segment the writer had linked before the reader asked.
TEST(SegmentIndexThreadCopy, ReaderFindsWhatAWriterLinkedBeforeItAsked) {
    constexpr int kSegments = 400;
    SegmentIndexManager m(nullptr);
    m.updateSegmentIndex(header(EntityType::Node, seg(0), 1, 512), -1);
    // Counts the segments the reader may ask for. It starts at 1 because segment 0 is indexed
    // before the reader thread exists.
    std::atomic<int> linked{1};
    std::atomic<bool> failed{false};
    std::thread reader([&] {
        for (int seen = 1; seen < kSegments && !failed.load();) {
            // Pairs with the release store in the writer: having read the value n, the reader must
            // find segments 0 to n - 1.
            const int now = linked.load(std::memory_order_acquire);
            for (int k = 0; k < now; ++k) {
                // Picks a different slot from segment to segment. For k = 3 the id is 1537 + 111 =
                // 1648, inside that segment's range of 1537 to 2048.
                const int64_t id = int64_t{k} * 512 + 1 + (k * 37) % 512;
                // Repeats the lookup so that the reader has a chance to settle on a copy before
                // the writer changes the list again.
                for (int again = 0; again < 8; ++again) {
                    if (m.findSegmentForId(kNode, id) != seg(static_cast<size_t>(k))) failed.store(true);
                }
            }
            seen = now;
        }
    });
    for (int k = 1; k < kSegments; ++k) {
        m.updateSegmentIndex(header(EntityType::Node, seg(static_cast<size_t>(k)), int64_t{k} * 512 + 1, 512), -1);
        // Must follow the index update. Raising the count first would let the reader ask for a
        // segment that is not in the list yet.
        linked.store(k + 1, std::memory_order_release);
        if (k % 16 == 0) std::this_thread::yield();
    }
    reader.join();
    EXPECT_FALSE(failed.load());
}

TEST(SegmentIndexUpdate, NewSegmentWithALowerStartIsInsertedInOrder) {
    SegmentIndexManager m(nullptr);
    m.updateSegmentIndex(header(EntityType::Node, seg(0), 1025, 10), -1);
    m.updateSegmentIndex(header(EntityType::Node, seg(1), 1, 512), -1);
    m.updateSegmentIndex(header(EntityType::Node, seg(2), 2049, 1), -1);
    EXPECT_EQ(starts(m, EntityType::Node), (std::vector<int64_t>{1, 1025, 2049}));
    EXPECT_EQ(m.findSegmentForId(kNode, 100), seg(1));
}

TEST(SegmentIndexUpdate, UsageChangeUpdatesTheEndInPlace) {
    SegmentIndexManager m(nullptr);
    m.updateSegmentIndex(header(EntityType::Node, seg(0), 1, 10), -1);
    EXPECT_EQ(m.findSegmentForId(kNode, 20), 0u);
    // Passing the segment's own start, 1, as the previous start changes the end from 10 to 20 in
    // the existing entry instead of adding a second one.
    m.updateSegmentIndex(header(EntityType::Node, seg(0), 1, 20), 1);
    EXPECT_EQ(m.findSegmentForId(kNode, 20), seg(0));
    EXPECT_EQ(m.getSegmentIndexForType(kNode).size(), 1u);
}

TEST(SegmentIndexUpdate, ChangedStartIdMovesTheEntry) {
    SegmentIndexManager m(nullptr);
    m.updateSegmentIndex(header(EntityType::Node, seg(0), 1, 512), -1);
    m.updateSegmentIndex(header(EntityType::Node, seg(1), 700, 10), -1);
    // The entry 700 to 709 becomes 650 to 669, from 650 + 20 - 1, and its old range has to vanish:
    // 705 is looked up below to prove it.
    m.updateSegmentIndex(header(EntityType::Node, seg(1), 650, 20), 700);
    const auto list = m.getSegmentIndexForType(kNode);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].startId, 650);
    EXPECT_EQ(list[1].endId, 669);
    EXPECT_EQ(list[1].segmentOffset, seg(1));
    EXPECT_EQ(m.findSegmentForId(kNode, 705), 0u);
}

TEST(SegmentIndexUpdate, UnknownPreviousStartDropsEveryEntryOfTheSegment) {
    SegmentIndexManager m(nullptr);
    m.setSegmentIndex(kNode, {{1, 10, seg(0)}, {700, 709, seg(1)}, {900, 909, seg(1)}});
    // No entry starts at 123, so the old entries have to be recognised by their offset. Both
    // entries naming seg(1) go, and one starting at 650 takes their place.
    m.updateSegmentIndex(header(EntityType::Node, seg(1), 650, 5), 123);
    EXPECT_EQ(starts(m, EntityType::Node), (std::vector<int64_t>{1, 650}));
}

TEST(SegmentIndexRemove, OnlyTheEntryNamingThatSegmentIsRemoved) {
    SegmentIndexManager m(nullptr);
    m.updateSegmentIndex(header(EntityType::Edge, seg(3), 1, 5), -1);
    // Same kind and same start id but another offset, so this removal must leave the entry for
    // seg(3) alone.
    m.removeSegmentIndex(header(EntityType::Edge, seg(4), 1, 5));
    EXPECT_EQ(m.findSegmentForId(1, 3), seg(3));
    m.removeSegmentIndex(header(EntityType::Edge, seg(3), 1, 5));
    EXPECT_EQ(m.findSegmentForId(1, 3), 0u);
}

TEST(SegmentIndexKinds, KindsAboveFiveAreRefused) {
    SegmentIndexManager m(nullptr);
    try {
        m.getSegmentIndexForType(6);
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid segment type");
    }
    EXPECT_THROW(m.findSegmentForId(7, 1), std::invalid_argument);
    EXPECT_THROW(m.setSegmentIndex(6, {}), std::invalid_argument);
    SegmentHeader freed = header(EntityType::Node, seg(0), 1, 1);
    // A freed segment carries a kind outside the six lists, so it must be refused rather than
    // filed under one of them.
    freed.dataType = L::FREE_SEGMENT_TYPE;
    EXPECT_THROW(m.updateSegmentIndex(freed, -1), std::invalid_argument);
}

TEST(SegmentIndexSet, GivenListIsSorted) {
    SegmentIndexManager m(nullptr);
    m.setSegmentIndex(kNode, {{1025, 1030, seg(2)}, {1, 512, seg(0)}, {513, 600, seg(1)}});
    EXPECT_EQ(starts(m, EntityType::Node), (std::vector<int64_t>{1, 513, 1025}));
    EXPECT_EQ(m.findSegmentForId(kNode, 550), seg(1));
}

// A database file with two chains, built from raw segment headers.
class ChainFile : public ::testing::Test {
protected:
    // Builds the whole file in memory, writes it and opens it again for the tracker. Header
    // offsets must be seg(k) with k below the number of headers, or writeTo would run past the
    // buffer. Chain heads that should be on disk have to be set in fileHeader before the call.
    void write(const std::vector<SegmentHeader>& headers) {
        std::string bytes(L::FILE_HEADER_SIZE + headers.size() * L::SEGMENT_SIZE, '\0');
        for (const SegmentHeader& h : headers) h.writeTo(bytes.data() + h.segmentOffset);
        fileHeader.writeTo(bytes.data());
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // it before the file is opened again below.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        stream = std::make_shared<std::fstream>(path, std::ios::in | std::ios::out | std::ios::binary);
        writeFd = ::open(path.c_str(), O_RDWR);
        readFd = ::open(path.c_str(), O_RDONLY);
        tracker = std::make_shared<SegmentTracker>(std::make_shared<StorageIO>(stream, writeFd, readFd), fileHeader);
        index = std::make_shared<SegmentIndexManager>(tracker);
    }
    // Lets go of the index and the tracker before closing the descriptors they work with. The
    // checks for -1 cover a test that ends before write has opened anything.
    void TearDown() override {
        index.reset();
        tracker.reset();
        if (writeFd >= 0) ::close(writeFd);
        if (readFd >= 0) ::close(readFd);
    }
    void initialize(bool deferBuild) {
        const auto& h = fileHeader.chainHeads;
        index->initialize(h[0], h[1], h[2], h[3], h[4], h[5], deferBuild);
    }
    static SegmentHeader linked(EntityType kind, size_t k, int64_t start, uint32_t used, uint64_t next) {
        SegmentHeader h = header(kind, seg(k), start, used);
        h.nextSegmentOffset = next;
        return h;
    }

    // Declared before path, whose initializer calls it.
    test::TempDir dir;
    std::string path = dir.file("chains.db");
    // Declared before the tracker, which refers to it instead of copying it, so the header
    // outlives the tracker when the members are destroyed.
    FileHeader fileHeader;
    std::shared_ptr<std::fstream> stream;
    int writeFd = -1;
    int readFd = -1;
    std::shared_ptr<SegmentTracker> tracker;
    std::shared_ptr<SegmentIndexManager> index;
};

TEST_F(ChainFile, InitializeBuildsEveryListFromItsChain) {
    // The node chain runs from seg(2) to seg(0), against the order in the file, so the lists must
    // come from the links and not from a scan of the offsets.
    fileHeader.chainHeads[0] = seg(2);
    fileHeader.chainHeads[4] = seg(1);
    write({linked(EntityType::Node, 0, 513, 100, 0), linked(EntityType::Index, 1, 1, 3, 0),
           linked(EntityType::Node, 2, 1, 512, seg(0))});
    // A deferred call leaves the lists empty, so id 600 is not found until the second call builds
    // them.
    initialize(true);
    EXPECT_EQ(index->findSegmentForId(kNode, 600), 0u);

    initialize(false);
    EXPECT_EQ(starts(*index, EntityType::Node), (std::vector<int64_t>{1, 513}));
    EXPECT_EQ(index->findSegmentForId(kNode, 600), seg(0));
    EXPECT_EQ(index->findSegmentForId(kNode, 7), seg(2));
    EXPECT_EQ(index->findSegmentForId(4, 3), seg(1));
    EXPECT_EQ(index->findSegmentForId(4, 4), 0u);
}

TEST_F(ChainFile, RebuildFollowsTheCurrentChainHeads) {
    fileHeader.chainHeads[0] = seg(0);
    // Two node segments without a link between them: the chain head alone decides which one the
    // index sees.
    write({linked(EntityType::Node, 0, 1, 5, 0), linked(EntityType::Node, 1, 513, 5, 0)});
    initialize(false);
    EXPECT_EQ(index->findSegmentForId(kNode, 514), 0u);
    fileHeader.chainHeads[0] = seg(1);  // the reference sees the change
    index->buildSegmentIndexes();
    EXPECT_EQ(index->findSegmentForId(kNode, 514), seg(1));
    EXPECT_EQ(index->findSegmentForId(kNode, 2), 0u);
}

TEST_F(ChainFile, BuildStopsAtALoopOrASegmentOfAnotherKind) {
    write({linked(EntityType::Node, 0, 1, 5, seg(1)), linked(EntityType::Node, 1, 513, 5, seg(0)),
           linked(EntityType::Edge, 2, 1, 5, 0), linked(EntityType::Edge, 3, 2000, 5, seg(2))});
    std::vector<Entry> list;
    // The chain goes from seg(0) to seg(1) and back to seg(0). Each segment is entered once and
    // the build ends at the repeat.
    index->buildSegmentIndex(list, seg(0), kNode);
    EXPECT_EQ(list.size(), 2u);
    // Reuses the filled list on purpose: the head is already of another kind, so nothing is added,
    // and the two earlier entries must be gone.
    index->buildSegmentIndex(list, seg(3), 0);  // a node chain that reaches edge segments
    EXPECT_TRUE(list.empty());
}

TEST_F(ChainFile, TrackerKeepsTheIndexCurrent) {
    write({});
    // From here on the tracker passes its changes to the index, so the test never updates the
    // index itself. Registering covers id 1 although no slot is used, and five used slots extend
    // the range to 5.
    tracker->setSegmentIndexManager(index);
    tracker->registerSegment(header(EntityType::Node, seg(0), 1, 0));
    EXPECT_EQ(index->findSegmentForId(kNode, 1), seg(0));
    EXPECT_EQ(index->findSegmentForId(kNode, 2), 0u);
    tracker->updateSegmentUsage(seg(0), 5, 0);
    EXPECT_EQ(index->findSegmentForId(kNode, 5), seg(0));
}

} // namespace
} // namespace graph::storage
