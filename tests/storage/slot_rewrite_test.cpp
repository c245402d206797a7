// A save rewrites the changed slots of a segment and patches its checksum
// from their old bytes. Over a segment a read has just checked, the stored
// checksum already describes the slots, so the save reads only the slots it
// changes, not the whole slot area; the patched checksum then also keeps any
// other damage in the segment visible instead of taking it in.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph_storage_fixture.hpp"
#include "storage/database_file_layout.hpp"
#include "storage/entity_managers.hpp"
#include "storage/integrity_checker.hpp"
#include "storage/storage_io.hpp"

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
        // Every node read: the first read of each segment checks its slots.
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

    uint64_t segment = 0;
};

TEST_F(SlotRewrite, ASaveOverCheckedSegmentsReadsOnlyTheSlotsItChanges) {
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

}  // namespace
}  // namespace graph::storage::test
