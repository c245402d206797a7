#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "storage/file/database_file_layout.hpp"
#include "storage/file/file_header.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/file/storage_io.hpp"
#include "support/temp_dir.hpp"

namespace graph::storage {
namespace {

namespace L = DatabaseFileLayout;

// One segment of the file: ids startId .. startId + usedSlots - 1 written,
// the listed ids inactive on disk.
struct SegmentSpec {
    int64_t startId;
    uint32_t usedSlots;
    std::vector<int64_t> inactiveIds;
};

// A database file whose chain of one kind holds the given segments, in
// order, and a segment tracker over it.
class SegmentFile {
public:
    SegmentFile(EntityType kind, const std::vector<SegmentSpec>& segments) : path_(dir_.file("ids.db")) {
        FileHeader header;
        std::string bytes(L::FILE_HEADER_SIZE + segments.size() * L::SEGMENT_SIZE, '\0');
        for (size_t k = 0; k < segments.size(); ++k) {
            const SegmentSpec& spec = segments[k];
            SegmentHeader h;
            h.segmentOffset = offsetOf(k);
            h.prevSegmentOffset = k == 0 ? 0 : offsetOf(k - 1);
            h.nextSegmentOffset = k + 1 == segments.size() ? 0 : offsetOf(k + 1);
            h.startId = spec.startId;
            h.capacity = L::SLOTS_PER_SEGMENT;
            h.usedSlots = spec.usedSlots;
            h.dataType = static_cast<uint32_t>(kind);
            h.bitmapSize = L::BITMAP_BYTES;
            for (uint32_t i = 0; i < spec.usedSlots; ++i) h.setBit(i, true);
            for (int64_t id : spec.inactiveIds) h.setBit(static_cast<uint32_t>(id - spec.startId), false);
            h.inactiveCount = static_cast<uint32_t>(spec.inactiveIds.size());
            h.writeTo(bytes.data() + offsetOf(k));
        }
        if (!segments.empty()) header.chainHeads[toIndex(kind)] = offsetOf(0);
        header.writeTo(bytes.data());
        std::ofstream(path_, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

        stream_ = std::make_shared<std::fstream>(path_, std::ios::in | std::ios::out | std::ios::binary);
        writeFd_ = ::open(path_.c_str(), O_RDWR);
        readFd_ = ::open(path_.c_str(), O_RDONLY);
        io_ = std::make_shared<StorageIO>(stream_, writeFd_, readFd_);
        tracker_ = std::make_shared<SegmentTracker>(io_, header);
    }
    ~SegmentFile() {
        tracker_.reset();
        io_.reset();
        ::close(writeFd_);
        ::close(readFd_);
    }

    static uint64_t offsetOf(size_t k) { return L::FILE_HEADER_SIZE + k * L::SEGMENT_SIZE; }
    const std::shared_ptr<SegmentTracker>& tracker() const { return tracker_; }

    bool isActive(size_t segment, int64_t slot) const {
        return tracker_->isEntityActive(offsetOf(segment), static_cast<uint32_t>(slot));
    }
    // What the storage writer does when it saves the entity in that slot.
    void save(size_t segment, int64_t slot) const {
        tracker_->setEntityActive(offsetOf(segment), static_cast<uint32_t>(slot), true);
    }

private:
    test::TempDir dir_;
    std::string path_;
    std::shared_ptr<std::fstream> stream_;
    int writeFd_ = -1;
    int readFd_ = -1;
    std::shared_ptr<StorageIO> io_;
    std::shared_ptr<SegmentTracker> tracker_;
};

std::vector<int64_t> allocateN(IDAllocator& a, int n) {
    std::vector<int64_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(a.allocate());
    return ids;
}

TEST(IntervalSet, MergesTouchingRangesAndPopsTheSmallestId) {
    IntervalSet s;
    s.add(5);
    s.add(7);
    EXPECT_EQ(s.size(), 2u);
    s.add(6);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s.getRanges().at(5), 7);

    EXPECT_EQ(s.pop(), 5);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s.getRanges().at(6), 7);

    s.addRange(10, 9);
    EXPECT_EQ(s.size(), 1u);

    IntervalSet empty;
    EXPECT_EQ(empty.pop(), 0);
}

TEST(IntervalSet, AddRangeSwallowsOverlappedRanges) {
    struct Case {
        std::vector<std::pair<int64_t, int64_t>> adds;
        std::map<int64_t, int64_t> expected;
    };
    const std::vector<Case> cases = {
        {{{1, 3}, {10, 12}, {20, 22}, {2, 21}}, {{1, 22}}},
        {{{10, 12}, {1, 3}, {4, 9}}, {{1, 12}}},
        {{{10, 12}, {13, 15}}, {{10, 15}}},  // appended to the highest range
        {{{10, 20}, {12, 14}}, {{10, 20}}},
        {{{10, 20}, {1, 8}}, {{1, 8}, {10, 20}}},
    };
    for (const Case& c : cases) {
        IntervalSet s;
        for (auto [first, last] : c.adds) s.addRange(first, last);
        EXPECT_EQ(s.getRanges(), c.expected);
    }
}

TEST(IntervalSet, RemoveSplitsARange) {
    IntervalSet s;
    s.addRange(1, 5);
    EXPECT_TRUE(s.remove(3));
    EXPECT_FALSE(s.contains(3));
    EXPECT_EQ(s.getRanges(), (std::map<int64_t, int64_t>{{1, 2}, {4, 5}}));
    EXPECT_FALSE(s.remove(3));
    EXPECT_TRUE(s.remove(1));
    EXPECT_TRUE(s.contains(2));
}

TEST(IDAllocatorGrowth, NewDatabaseHandsOutOneTwoThreePerKind) {
    SegmentFile file(EntityType::Node, {});
    int64_t nodeMax = 0, edgeMax = 0;
    IDAllocator nodes(EntityType::Node, file.tracker(), nodeMax);
    IDAllocator edges(EntityType::Edge, file.tracker(), edgeMax);
    EXPECT_EQ(allocateN(nodes, 3), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(allocateN(edges, 2), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(nodeMax, 3);
    EXPECT_EQ(nodes.getCurrentMaxId(), 3);
}

TEST(IDAllocatorGrowth, BatchesTakeFreshIdsEvenWhenCachesHoldSome) {
    SegmentFile file(EntityType::Node, {});
    int64_t maxId = 10;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    a.free(4);  // never saved: volatile cache
    EXPECT_EQ(a.allocateBatch(0), 0);
    EXPECT_EQ(maxId, 10);
    EXPECT_EQ(a.allocateBatch(5), 11);
    EXPECT_EQ(maxId, 15);
    EXPECT_EQ(a.allocate(), 4);
}

TEST(IDAllocatorFree, UnsavedIdGoesToTheVolatileCacheAndComesBackFirst) {
    SegmentFile file(EntityType::Node, {});
    int64_t maxId = 0;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    allocateN(a, 7);
    a.free(7);
    EXPECT_EQ(a.getVolatileCacheRanges(), 1u);
    EXPECT_EQ(a.allocate(), 7);
    EXPECT_EQ(a.allocate(), 8);
}

TEST(IDAllocatorFree, SavedIdsAreDeactivatedOnDiskAndReusedLastFreedFirst) {
    SegmentFile file(EntityType::Node, {{1, 10, {}}});
    int64_t maxId = 10;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    a.free(3);
    a.free(4);
    EXPECT_FALSE(file.isActive(0, 2));
    EXPECT_FALSE(file.isActive(0, 3));
    EXPECT_EQ(file.tracker()->getSegmentHeader(SegmentFile::offsetOf(0)).inactiveCount, 2u);
    EXPECT_EQ(a.allocate(), 4);
    EXPECT_EQ(a.allocate(), 3);
    EXPECT_EQ(a.allocate(), 11);
}

TEST(IDAllocatorFree, SecondFreeOfASavedIdChangesNothing) {
    SegmentFile file(EntityType::Node, {{1, 10, {}}});
    int64_t maxId = 10;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    a.free(4);
    a.free(4);
    EXPECT_EQ(a.getL1CacheSize(), 1u);
    EXPECT_EQ(file.tracker()->getSegmentHeader(SegmentFile::offsetOf(0)).inactiveCount, 1u);
}

TEST(IDAllocatorFree, IdsBelowOneAreRefused) {
    SegmentFile file(EntityType::Node, {});
    int64_t maxId = 5;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    for (int64_t id : {int64_t{0}, int64_t{-2}}) {
        try {
            a.free(id);
            ADD_FAILURE() << "no error for " << id;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "IDAllocator: Invalid ID " + std::to_string(id));
        }
    }
}

TEST(IDAllocatorFree, FullVolatileCacheDropsEvenAnAdjacentId) {
    SegmentFile file(EntityType::Node, {});
    int64_t maxId = 10;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    a.setCacheLimits(4096, 10000, 2);
    a.free(2);
    a.free(4);
    a.free(5);  // would only extend 4, but the cache is at its limit
    EXPECT_EQ(allocateN(a, 3), (std::vector<int64_t>{2, 4, 11}));
}

// A large deletion can drop thousands of ids: the first drop has its line,
// the rest are counted and reported once, and the gaps stay gaps.
TEST(IDAllocatorFree, DroppedIdsAreCountedAndReportedOnce) {
    SegmentFile file(EntityType::Node, {});
    int64_t maxId = 1000;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    a.setCacheLimits(4096, 10000, 1);
    a.free(1);
    testing::internal::CaptureStdout();
    for (int64_t id = 3; id <= 1000; id += 2) a.free(id);
    const std::string dropping = testing::internal::GetCapturedStdout();
    EXPECT_EQ(a.getDroppedIdCount(), 499u);
    const auto lines = [](const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(lines(dropping, "VolatileCache full, dropping ID 3. Gap created."), 1u);
    EXPECT_EQ(lines(dropping, "[WARN]"), 1u);

    testing::internal::CaptureStdout();
    a.reportDroppedIds();
    a.reportDroppedIds();  // nothing new since
    const std::string report = testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines(report, "VolatileCache full, dropped 499 IDs. Gaps created."), 1u);
    EXPECT_EQ(lines(report, "[WARN]"), 1u);
    EXPECT_EQ(allocateN(a, 2), (std::vector<int64_t>{1, 1001}));
}

TEST(IDAllocatorFree, FullL1SpillsIntoL2) {
    SegmentFile file(EntityType::Node, {{1, 10, {}}});
    int64_t maxId = 10;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    a.setCacheLimits(1, 10000, 50000);
    a.free(3);
    a.free(5);
    a.free(6);
    EXPECT_EQ(a.getL1CacheSize(), 1u);
    EXPECT_EQ(a.getL2CacheRanges(), 1u);
    EXPECT_EQ(allocateN(a, 3), (std::vector<int64_t>{3, 5, 6}));
}

// An id above the maximum was never handed out; caching it would hand it out
// twice once the id space grows past it.
TEST(IDAllocatorFree, IdAboveTheMaximumIsNotCached) {
    SegmentFile file(EntityType::Node, {});
    int64_t maxId = 5;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    a.free(9);
    EXPECT_EQ(allocateN(a, 5), (std::vector<int64_t>{6, 7, 8, 9, 10}));
}

TEST(IDAllocatorRecovery, GapsBelowTheHeaderMaximumAreReusedFirst) {
    SegmentFile file(EntityType::Node, {});
    int64_t maxId = 100;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    a.initializeFromScan(90);
    std::vector<int64_t> expected;
    for (int64_t id = 91; id <= 100; ++id) expected.push_back(id);
    EXPECT_EQ(allocateN(a, 10), expected);
    EXPECT_EQ(a.allocate(), 101);
}

TEST(IDAllocatorRecovery, StaleHeaderIsRaisedToThePhysicalMaximum) {
    SegmentFile file(EntityType::Node, {});
    int64_t maxId = 100;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    a.recoverGaps(120);
    EXPECT_EQ(maxId, 120);
    EXPECT_EQ(a.allocate(), 121);
}

// Log replay brings an entity back whose id lies in the gaps recovered at
// open; it must not be handed out to a new entity as well.
TEST(IDAllocatorRecovery, ReplayedIdLeavesTheRecoveredGaps) {
    SegmentFile file(EntityType::Node, {});
    int64_t maxId = 100;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    a.recoverGaps(90);
    a.ensureMaxId(95);
    EXPECT_EQ(maxId, 100);
    const std::vector<int64_t> ids = allocateN(a, 10);
    EXPECT_EQ(ids, (std::vector<int64_t>{91, 92, 93, 94, 96, 97, 98, 99, 100, 101}));
    a.ensureMaxId(150);
    EXPECT_EQ(a.allocate(), 151);
}

TEST(IDAllocatorRecovery, PhysicalMaximumComesFromTheUsedSlots) {
    {
        SegmentFile file(EntityType::Blob, {{1, 0, {}}, {513, 0, {}}});
        int64_t maxId = 0;
        EXPECT_EQ(IDAllocator(EntityType::Blob, file.tracker(), maxId).scanPhysicalMaxId(), 0);
    }
    {
        SegmentFile file(EntityType::Blob, {{1, 512, {}}, {1025, 3, {}}, {513, 40, {}}});
        int64_t maxId = 0;
        IDAllocator a(EntityType::Blob, file.tracker(), maxId);
        EXPECT_EQ(a.scanPhysicalMaxId(), 1027);
        a.initialize();
        EXPECT_EQ(maxId, 1027);
    }
}

TEST(IDAllocatorDiskScan, FindsInactiveSlotsLeftFromAnEarlierSession) {
    SegmentFile file(EntityType::Node, {{1, 10, {3, 4}}});
    int64_t maxId = 10;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    // The scan pushes in slot order, the L1 stack hands out the last first.
    EXPECT_EQ(allocateN(a, 3), (std::vector<int64_t>{4, 3, 11}));
}

TEST(IDAllocatorDiskScan, VisitsAtMostTwentySegmentsPerStep) {
    std::vector<SegmentSpec> segments;
    for (int k = 0; k < 25; ++k) segments.push_back({1 + 512 * k, 512, {}});
    segments.back().inactiveIds = {1 + 512 * 24 + 7};
    SegmentFile file(EntityType::Node, segments);
    int64_t maxId = 512 * 25;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    EXPECT_EQ(a.allocate(), 512 * 25 + 1);
    EXPECT_EQ(a.allocate(), 1 + 512 * 24 + 7);
}

TEST(IDAllocatorDiskScan, StopsCollectingWhenL1IsFull) {
    SegmentFile file(EntityType::Node, {{1, 10, {2, 3, 4}}, {513, 10, {514}}});
    int64_t maxId = 522;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    a.setCacheLimits(2, 10000, 50000);
    // 2 and 3 fill L1; the rest of the first segment waits for the second
    // pass, the next step starts at the second segment.
    EXPECT_EQ(allocateN(a, 5), (std::vector<int64_t>{3, 2, 514, 4, 523}));
}

// Reused ids keep clear bits until their entities are saved; the second pass
// after the wrap must not collect them again.
TEST(IDAllocatorDiskScan, WrappedPassSkipsIdsHandedOutButNotSaved) {
    SegmentFile file(EntityType::Node, {{1, 10, {3, 4}}});
    int64_t maxId = 10;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    const std::vector<int64_t> ids = allocateN(a, 6);
    EXPECT_EQ(ids, (std::vector<int64_t>{4, 3, 11, 12, 13, 14}));
}

TEST(IDAllocatorDiskScan, IdsReusedFromL1AreNotCollectedAgain) {
    SegmentFile file(EntityType::Node, {{1, 10, {}}});
    int64_t maxId = 10;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    a.free(3);
    a.free(4);
    EXPECT_EQ(allocateN(a, 4), (std::vector<int64_t>{4, 3, 11, 12}));
}

TEST(IDAllocatorDiskScan, ReusedIdDeletedBeforeItsSaveIsFreeAgain) {
    SegmentFile file(EntityType::Node, {{1, 10, {3}}});
    int64_t maxId = 10;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    EXPECT_EQ(a.allocate(), 3);
    a.free(3);  // the entity never reached its slot
    EXPECT_EQ(a.allocate(), 3);
    EXPECT_EQ(a.allocate(), 11);
}

TEST(IDAllocatorDiskScan, SavedReusedIdIsFreedLikeAnyOther) {
    SegmentFile file(EntityType::Node, {{1, 10, {3}}});
    int64_t maxId = 10;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    EXPECT_EQ(a.allocate(), 3);
    file.save(0, 2);
    a.free(3);
    EXPECT_FALSE(file.isActive(0, 2));
    EXPECT_EQ(a.allocate(), 3);
}

// Past a few thousand reused ids the allocator forgets those whose slots
// became live; the ones still waiting for their save must stay remembered.
TEST(IDAllocatorDiskScan, ForgettingSavedReusedIdsKeepsTheUnsavedOnes) {
    std::vector<SegmentSpec> segments;
    for (int k = 0; k < 17; ++k) {
        SegmentSpec spec{1 + 512 * k, 512, {}};
        for (int64_t id = spec.startId; id < spec.startId + 512; ++id) spec.inactiveIds.push_back(id);
        segments.push_back(spec);
    }
    SegmentFile file(EntityType::Node, segments);
    constexpr int64_t onDisk = 512 * 17;
    int64_t maxId = onDisk;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    std::set<int64_t> seen;
    for (int i = 0; i < 9000; ++i) {
        const int64_t id = a.allocate();
        ASSERT_TRUE(seen.insert(id).second) << "id " << id << " handed out twice";
        if (id % 2 == 1 && id <= onDisk) file.save(static_cast<size_t>((id - 1) / 512), (id - 1) % 512);
    }
}

TEST(IDAllocatorReset, PersistedCachesAndCompactionResetClearWhatTheySay) {
    SegmentFile file(EntityType::Node, {{1, 10, {}}});
    int64_t maxId = 10;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    a.free(2);   // L1
    maxId = 20;  // ids 11..20 counted but never written
    a.free(15);  // volatile
    a.clearPersistedCaches();
    EXPECT_EQ(a.getL1CacheSize(), 0u);
    EXPECT_EQ(a.getVolatileCacheRanges(), 1u);
    a.resetAfterCompaction();
    EXPECT_EQ(a.getVolatileCacheRanges(), 0u);
    // The scan starts afresh and finds the slot freed before the reset.
    EXPECT_EQ(a.allocate(), 2);
}

// Threads allocating and freeing at once never hold the same id.
TEST(IDAllocatorConcurrency, LiveIdsStayDistinct) {
    SegmentFile file(EntityType::Node, {{1, 512, {5, 6, 7, 100, 200}}, {513, 100, {513, 600}}});
    int64_t maxId = 612;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    std::mutex liveMutex;
    std::set<int64_t> live;
    bool duplicate = false;
    auto worker = [&](int seed) {
        std::vector<int64_t> mine;
        for (int i = 0; i < 400; ++i) {
            const int64_t id = a.allocate();
            {
                std::lock_guard lock(liveMutex);
                if (!live.insert(id).second) duplicate = true;
            }
            mine.push_back(id);
            if ((i + seed) % 3 == 0) {
                const int64_t victim = mine[mine.size() / 2];
                mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(mine.size() / 2));
                {
                    std::lock_guard lock(liveMutex);
                    live.erase(victim);
                }
                a.free(victim);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(worker, t);
    for (auto& t : threads) t.join();
    EXPECT_FALSE(duplicate);
}

// A write transaction holds its frees: until commit the slot stays live and
// the id is not handed out, so a rollback can bring the entity back.
TEST(IDAllocatorHeldFrees, HeldFreesTouchNeitherTheSlotNorTheCachesUntilReleased) {
    SegmentFile file(EntityType::Node, {{1, 10, {}}});
    int64_t maxId = 10;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    a.holdFrees();
    a.free(3);
    a.free(5);
    EXPECT_TRUE(file.isActive(0, 2));
    EXPECT_TRUE(file.isActive(0, 4));
    EXPECT_EQ(a.getHeldFreeCount(), 2u);
    EXPECT_EQ(a.allocate(), 11);

    a.releaseHeldFrees();
    EXPECT_FALSE(a.isHoldingFrees());
    EXPECT_FALSE(file.isActive(0, 2));
    EXPECT_FALSE(file.isActive(0, 4));
    EXPECT_EQ(a.allocate(), 5);
    EXPECT_EQ(a.allocate(), 3);
}

TEST(IDAllocatorHeldFrees, DiscardedFreesLeaveTheIdsInUse) {
    SegmentFile file(EntityType::Node, {{1, 10, {}}});
    int64_t maxId = 10;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    a.holdFrees();
    a.free(4);
    EXPECT_THROW(a.free(0), std::runtime_error);
    a.discardHeldFrees();
    EXPECT_FALSE(a.isHoldingFrees());
    EXPECT_EQ(a.getHeldFreeCount(), 0u);
    EXPECT_TRUE(file.isActive(0, 3));
    EXPECT_EQ(a.allocate(), 11);
    // Later frees are no longer held.
    a.free(4);
    EXPECT_FALSE(file.isActive(0, 3));
}

// An undone statement or transaction gives back what it took: the cached
// ids it reused go back to the caches (handed out again in the same order)
// and the fresh ones by lowering maxId. Held frees after the mark go too.
TEST(IDAllocatorHeldFrees, UndoGivesBackReusedAndFreshIds) {
    // Slots 3 and 4 inactive on disk, 12 known only to the volatile cache.
    SegmentFile file(EntityType::Node, {{1, 10, {3, 4}}});
    int64_t maxId = 12;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    a.initializeFromScan(a.scanPhysicalMaxId());  // 11 and 12 become volatile gaps
    a.holdFrees();
    EXPECT_EQ(a.allocate(), 11);
    const IDAllocator::Mark mark = a.mark();
    const std::vector<int64_t> first = {a.allocate(), a.allocate(), a.allocate(), a.allocate()};
    std::vector<int64_t> taken = first;
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, (std::vector<int64_t>{3, 4, 12, 13}));
    a.free(7);
    a.undoTo(mark);
    EXPECT_EQ(maxId, 12);
    EXPECT_EQ(a.getHeldFreeCount(), 0u);
    EXPECT_EQ((std::vector<int64_t>{a.allocate(), a.allocate(), a.allocate(), a.allocate()}), first);

    // The whole transaction: 11 goes back as well.
    a.discardHeldFrees();
    EXPECT_EQ(maxId, 12);
    EXPECT_TRUE(file.isActive(0, 6));
    std::vector<int64_t> again = {a.allocate(), a.allocate(), a.allocate(), a.allocate(), a.allocate()};
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, (std::vector<int64_t>{3, 4, 11, 12, 13}));
}

// A batch insert takes the freed ids first, the disk scan included, then
// consecutive fresh ones.
TEST(IDAllocatorBatch, BatchReusesFreedIdsBeforeGrowing) {
    SegmentFile file(EntityType::Node, {{1, 10, {2, 9}}});
    int64_t maxId = 10;
    IDAllocator a(EntityType::Node, file.tracker(), maxId);
    std::vector<int64_t> reused;
    EXPECT_EQ(a.allocateBatchReusing(5, reused), 11);
    std::sort(reused.begin(), reused.end());
    EXPECT_EQ(reused, (std::vector<int64_t>{2, 9}));
    EXPECT_EQ(maxId, 13);
    EXPECT_EQ(a.allocateBatchReusing(0, reused), 0);
    EXPECT_TRUE(reused.empty());
    a.free(5);
    EXPECT_EQ(a.allocateBatchReusing(1, reused), 0);
    EXPECT_EQ(reused, std::vector<int64_t>{5});
    EXPECT_EQ(maxId, 13);
}

} // namespace
} // namespace graph::storage
