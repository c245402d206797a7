// A save rewrites the changed slots of a segment and patches its checksum
// from their old bytes. Over a segment a read has just checked, the stored
// checksum already describes the slots, so the save reads only the slots it
// changes, not the whole slot area; the patched checksum then also keeps any
// other damage in the segment visible instead of taking it in.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/file/database_file_layout.hpp"
#include "storage/file/integrity_checker.hpp"
#include "storage/file/storage_io.hpp"
#include "storage/file/storage_io_faults.hpp"
#include "storage/graph/entity_managers.hpp"
#include "storage/graph_storage_fixture.hpp"

namespace graph::storage::test {
namespace {

namespace L = DatabaseFileLayout;

constexpr int64_t kNodes = 700;  // a full segment and part of a second

// Bytes this process has read through system calls so far.
uint64_t bytesReadSoFar() {
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

class SlotRewrite : public GraphStorageTest {
protected:
    SlotRewrite() {
        for (int64_t id = 1; id <= kNodes; ++id) addNode(1);
        save();
        reopen();
        segment = tracker().getChainHead(0);
    }
    // Every node read: the first read of each segment checks its slots.
    void readAll() const {
        for (int64_t id = 1; id <= kNodes; ++id) dm->getNode(id);
    }
    void relabel(const std::vector<int64_t>& ids, int64_t label) {
        for (const int64_t id : ids) {
            Node node = dm->getNode(id);
            node.addLabelId(label);
            dm->getNodeManager()->update(node);
        }
    }
    uint64_t slotAt(int64_t id) const { return segment + L::SEGMENT_HEADER_SIZE + (id - 1) * L::SLOT_SIZE; }
    bool checksumsHold() const {
        return IntegrityChecker(storage->getSegmentTracker(), storage->getStorageIO()).verifyIntegrity().allValid;
    }

    // Flips the last byte of the id's slot, past its record: only the
    // segment's checksum can tell that it changed.
    void damageSlotOf(int64_t id) const {
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const char flipped = 0x5a;
        ASSERT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(slotAt(id) + L::SLOT_SIZE - 1)), 1);
        ::close(fd);
    }

    uint64_t segment = 0;
};

// Bytes the database file is written with, counted at the storage I/O seam.
std::atomic<uint64_t> bytesWritten{0};
int countWrite(StorageIOOperation operation, uint64_t, size_t size) {
    if (operation == StorageIOOperation::Write || operation == StorageIOOperation::Append) bytesWritten += size;
    return 0;
}
struct CountedWrites {
    CountedWrites() {
        bytesWritten = 0;
        setStorageIOFaultHookForTesting(&countWrite);
    }
    ~CountedWrites() { setStorageIOFaultHookForTesting(nullptr); }
};

TEST_F(SlotRewrite, ASaveOverCheckedSegmentsReadsOnlyTheSlotsItChanges) {
    readAll();
    // Both segments, each written for the first time since the reopen.
    relabel({1, 41, 300, 512, 513, 600, 700}, 11);
    const uint64_t readBefore = bytesReadSoFar();
    save();
    EXPECT_LT(bytesReadSoFar() - readBefore, L::SLOT_AREA_SIZE);
    EXPECT_TRUE(checksumsHold());
    reopen();
    EXPECT_TRUE(checksumsHold());
    for (int64_t id = 1; id <= kNodes; ++id) {
        const bool changed = id == 1 || id == 41 || id == 300 || id == 512 || id == 513 || id == 600 || id == 700;
        const std::vector<int64_t> labels = changed ? std::vector<int64_t>{1, 11} : std::vector<int64_t>{1};
        EXPECT_EQ(dm->getNode(id).getLabelIds(), labels) << "node " << id;
    }
}

TEST_F(SlotRewrite, DamageInACheckedSegmentIsStillRefusedAfterASaveRewroteOtherSlots) {
    readAll();
    // The last byte of node 300's slot lies past its record: only the
    // segment's checksum can tell that it changed.
    {
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const char flipped = 0x5a;
        ASSERT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(slotAt(300) + L::SLOT_SIZE - 1)), 1);
        ::close(fd);
    }
    relabel({10, 11, 400}, 7);
    save();
    reopen();
    EXPECT_FALSE(checksumsHold());
    try {
        dm->getNode(300);
        FAIL() << "a damaged segment was read";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Segment data corruption detected at offset"), std::string::npos)
            << e.what();
    }
}

// A save of scattered changes writes the changed slots and the headers, at
// most twice their bytes.
TEST_F(SlotRewrite, AScatteredSaveWritesAtMostTwiceTheSlotsItChanges) {
    struct Case {
        const char* name;
        std::vector<int64_t> ids;
    };
    std::vector<int64_t> everySeventh;  // runs too far apart to share a write
    for (int64_t id = 3; id <= kNodes; id += 7) everySeventh.push_back(id);
    std::vector<int64_t> pairs;  // runs of two, one slot apart: a shared write pays
    for (int64_t id = 1; id + 1 <= kNodes; id += 5) pairs.insert(pairs.end(), {id, id + 1});
    const std::vector<Case> cases = {
        {"every seventh", everySeventh},
        {"pairs", pairs},
        {"one slot", {600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relabel(c.ids, 11);
        {
            const CountedWrites counted;
            save();
            EXPECT_LE(bytesWritten.load(), 2 * c.ids.size() * L::SLOT_SIZE);
        }
        EXPECT_TRUE(checksumsHold());
        reopen();
        EXPECT_TRUE(checksumsHold());
        for (int64_t id = 1; id <= kNodes; ++id) {
            const bool changed = std::find(c.ids.begin(), c.ids.end(), id) != c.ids.end();
            const std::vector<int64_t> labels = changed ? std::vector<int64_t>{1, 11} : std::vector<int64_t>{1};
            ASSERT_EQ(dm->getNode(id).getLabelIds(), labels) << "node " << id;
        }
        // Back as it was for the next case.
        for (const int64_t id : c.ids) {
            Node node = dm->getNode(id);
            node.removeLabelId(11);
            dm->getNodeManager()->update(node);
        }
        save();
    }
}

// New slots at the end of a segment no read has checked since the open: the
// save moves the stored checksum by the slots it writes, reading no whole
// slot area, and the checksum then holds at the next open.
TEST_F(SlotRewrite, AppendingToAnUncheckedSegmentReadsNoWholeSlotArea) {
    const uint64_t readBefore = bytesReadSoFar();
    for (int i = 0; i < 5; ++i) addNode(2);
    save();
    EXPECT_LT(bytesReadSoFar() - readBefore, L::SLOT_AREA_SIZE);
    reopen();
    EXPECT_TRUE(checksumsHold());
    for (int64_t id = 1; id <= kNodes + 5; ++id) {
        ASSERT_EQ(dm->getNode(id).getLabelIds(), std::vector<int64_t>{id <= kNodes ? 1 : 2}) << "node " << id;
    }
}

// Damage in that segment stays a mismatch: a checksum read afresh from the
// damaged slots would take it in.
TEST_F(SlotRewrite, DamageInAnUncheckedSegmentIsStillRefusedAfterASaveAppendedToIt) {
    damageSlotOf(600);
    for (int i = 0; i < 5; ++i) addNode(2);
    save();
    reopen();
    EXPECT_FALSE(checksumsHold());
    try {
        dm->getNode(600);
        FAIL() << "a damaged segment was read";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Segment data corruption detected at offset"), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace graph::storage::test
