// A save rewrites the changed slots of a segment and patches its checksum
// from their old bytes. Over a segment a read has just checked, the stored
// checksum already describes the slots, so the save reads and writes only
// around the changed slots; the patched checksum then also keeps any other
// damage in the segment visible instead of taking it in.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "graph_storage_fixture.hpp"
#include "storage/database_file_layout.hpp"
#include "storage/entity_managers.hpp"
#include "storage/integrity_checker.hpp"
#include "storage/storage_io.hpp"
#include "storage/storage_io_faults.hpp"

namespace graph::storage::test {
namespace {

namespace L = DatabaseFileLayout;

constexpr int64_t kNodes = 700;  // a full segment and part of a second
constexpr uint64_t kFilePage = 4096;

std::mutex writesMutex;
std::vector<std::pair<uint64_t, size_t>> writes;  // offset, size
int recordWrites(StorageIOOperation operation, uint64_t offset, size_t size) {
    if (operation == StorageIOOperation::Write) {
        std::lock_guard<std::mutex> lock(writesMutex);
        writes.emplace_back(offset, size);
    }
    return 0;
}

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
    ~SlotRewrite() override { setStorageIOFaultHookForTesting(nullptr); }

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

TEST_F(SlotRewrite, ASaveOverACheckedSegmentTouchesOnlyThePagesOfItsChangedSlots) {
    struct Case {
        std::string name;
        std::vector<int64_t> ids;  // nodes 1..512 fill the first segment
    };
    const std::vector<Case> cases = {
        {"slots with whole pages between them", {1, 41, 81, 121, 161, 201, 241, 281, 321, 361, 401, 441, 481}},
        {"two far slots", {2, 500}},
        {"neighbouring slots and a far one", {100, 101, 103, 110, 400}},
    };
    int64_t label = 10;
    for (const Case& c : cases) {
        relabel(c.ids, ++label);
        {
            std::lock_guard<std::mutex> lock(writesMutex);
            writes.clear();
        }
        setStorageIOFaultHookForTesting(recordWrites);
        const uint64_t readBefore = bytesReadSoFar();
        save();
        const uint64_t read = bytesReadSoFar() - readBefore;
        setStorageIOFaultHookForTesting(nullptr);

        EXPECT_LT(read, L::SLOT_AREA_SIZE) << c.name;
        std::vector<bool> pageChanged;
        const uint64_t firstPage = (segment + L::SEGMENT_HEADER_SIZE) / kFilePage;
        for (const int64_t id : c.ids) {
            for (uint64_t page = slotAt(id) / kFilePage; page <= (slotAt(id) + L::SLOT_SIZE - 1) / kFilePage; ++page) {
                if (page - firstPage >= pageChanged.size()) pageChanged.resize(page - firstPage + 1, false);
                pageChanged[page - firstPage] = true;
            }
        }
        const uint64_t areaBegin = segment + L::SEGMENT_HEADER_SIZE;
        const uint64_t areaEnd = areaBegin + L::SLOT_AREA_SIZE;
        for (const auto& [offset, size] : writes) {
            if (offset + size <= areaBegin || offset >= areaEnd) continue;
            for (uint64_t page = offset / kFilePage; page <= (offset + size - 1) / kFilePage; ++page) {
                const uint64_t k = page - firstPage;
                EXPECT_TRUE(k < pageChanged.size() && pageChanged[k])
                    << c.name << ": a write at " << offset << " of " << size << " bytes covers the unchanged page "
                    << page;
            }
        }
    }
    EXPECT_TRUE(checksumsHold());
    reopen();
    EXPECT_TRUE(checksumsHold());
    for (int64_t id = 1; id <= kNodes; ++id) ASSERT_EQ(dm->getNode(id).getId(), id);
    EXPECT_EQ(dm->getNode(41).getLabelIds(), (std::vector<int64_t>{1, 11}));
    EXPECT_EQ(dm->getNode(103).getLabelIds(), (std::vector<int64_t>{1, 13}));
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
