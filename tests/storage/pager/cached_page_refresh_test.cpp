// After a save the page cache's image of every segment it still holds must
// be the file's bytes: the save brings cached pages up to date from what it
// wrote instead of reading them again, so a slot it patches wrongly, a run it
// forgets or a page it keeps after a failed write would be read as data.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/file/database_file_layout.hpp"
#include "storage/file/integrity_checker.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/storage_io.hpp"
#include "storage/file/storage_io_faults.hpp"
#include "storage/graph/entity_managers.hpp"
#include "storage/graph_storage_fixture.hpp"
#include "storage/pager/page_buffer_pool.hpp"
#include "util/thread_pool.hpp"

namespace graph::storage::test {
namespace {

namespace L = DatabaseFileLayout;

constexpr int64_t kNodes = 700;  // a full segment and part of a second
constexpr int64_t kEdges = 600;

// Nodes and edges, so that a save with a pool writes two kinds at once.
class CachedPageRefresh : public GraphStorageTest {
protected:
    CachedPageRefresh() {
        for (int64_t id = 1; id <= kNodes; ++id) {
            Node node = addNode(1);
            expected[node.getId()] = {1};
        }
        for (int64_t k = 1; k <= kEdges; ++k) {
            Edge edge = addEdge(k, kNodes + 1 - k, 1);
            edgeTypes[edge.getId()] = 1;
        }
        save();
        reopen();
    }
    // The storage's last save may still use the pool.
    ~CachedPageRefresh() override { close(); }
    void reopen() {
        GraphStorageTest::reopen();
        if (pool) storage->setThreadPool(pool.get());
    }
    void usePool(unsigned long threads) {
        pool = std::make_unique<concurrent::ThreadPool>(threads);
        storage->setThreadPool(pool.get());
    }

    void readAll() {
        for (const auto& [id, labels] : expected) dm->getNode(id);
        for (const auto& [id, type] : edgeTypes) dm->getEdge(id);
    }
    void retype(int64_t id, int64_t type) {
        if (edgeTypes.count(id) == 0) return;
        Edge edge = dm->getEdge(id);
        edge.setTypeId(type);
        dm->updateEdge(edge);
        edgeTypes[id] = type;
    }
    void modify(int64_t id, int64_t label) {
        Node node = dm->getNode(id);
        ASSERT_EQ(node.getId(), id);
        node.addLabelId(label);
        dm->getNodeManager()->update(node);
        expected[id].push_back(label);
    }
    void remove(int64_t id) {
        Node node = dm->getNode(id);
        dm->deleteNode(node);
        expected.erase(id);
        // Its edges go with it (edge k joins k and kNodes + 1 - k).
        edgeTypes.erase(id);
        edgeTypes.erase(kNodes + 1 - id);
        deleted.push_back(id);
    }
    void add(int64_t label) {
        Node node = addNode(label);
        expected[node.getId()] = {label};
        std::erase(deleted, node.getId());  // a freed id handed out again
    }

    std::vector<uint64_t> segmentsOf(uint32_t kind) const {
        std::vector<uint64_t> offsets;
        for (uint64_t at = tracker().getChainHead(kind); at != 0;
             at = tracker().getSegmentHeader(at).nextSegmentOffset) {
            offsets.push_back(at);
        }
        return offsets;
    }
    std::vector<uint64_t> nodeSegments() const { return segmentsOf(0); }

    // Every cached page of every kind holds exactly the slot bytes of the file.
    void expectCachedPagesMatchTheFile(const std::string& context) {
        std::vector<char> file(L::SLOT_AREA_SIZE);
        std::vector<uint64_t> segments;
        for (uint32_t kind = 0; kind < kEntityTypeCount; ++kind) {
            for (const uint64_t offset : segmentsOf(kind)) segments.push_back(offset);
        }
        for (const uint64_t offset : segments) {
            const std::shared_ptr<const CachedSegment> page = dm->getPageBufferPool().peekSegment(offset);
            if (!page) continue;
            std::fill(file.begin(), file.end(), 0);
            storage->getStorageIO()->readAt(offset + L::SEGMENT_HEADER_SIZE, file.data(), file.size());
            for (uint32_t slot = 0; slot < L::SLOTS_PER_SEGMENT; ++slot) {
                const char* cached = reinterpret_cast<const char*>(page->slot(slot));
                if (cached == nullptr) continue;  // its page is not held
                EXPECT_EQ(std::memcmp(cached, file.data() + slot * L::SLOT_SIZE, L::SLOT_SIZE), 0)
                    << context << ": segment " << offset << ", slot " << slot;
            }
        }
    }
    void expectEveryNodeAsWritten(const std::string& context) {
        for (const auto& [id, labels] : expected) {
            const Node node = dm->getNode(id);
            ASSERT_EQ(node.getId(), id) << context;
            EXPECT_EQ(node.getLabelIds(), labels) << context << ": node " << id;
        }
        for (const int64_t id : deleted) EXPECT_EQ(dm->getNode(id).getId(), 0) << context << ": node " << id;
        for (const auto& [id, type] : edgeTypes) {
            EXPECT_EQ(dm->getEdge(id).getTypeId(), type) << context << ": edge " << id;
        }
    }
    void expectChecksumsHold(const std::string& context) {
        const IntegrityReport report = IntegrityChecker(storage->getSegmentTracker(), storage->getStorageIO()).verifyIntegrity();
        EXPECT_TRUE(report.allValid) << context;
    }

    std::map<int64_t, std::vector<int64_t>> expected;  // live id -> labels
    std::vector<int64_t> deleted;
    std::map<int64_t, int64_t> edgeTypes;
    std::unique_ptr<concurrent::ThreadPool> pool;
};

struct RefreshCase {
    std::string name;
    bool cachedBefore;             // every node read, so both segments are cached
    std::vector<int64_t> modified;
    std::vector<int64_t> removed;
    int added = 0;                 // new nodes, into the second segment's free slots
};

std::vector<int64_t> every(int64_t first, int64_t last, int64_t step) {
    std::vector<int64_t> ids;
    for (int64_t id = first; id <= last; id += step) ids.push_back(id);
    return ids;
}

class CachedPageRefreshPools : public CachedPageRefresh, public testing::WithParamInterface<unsigned long> {};

TEST_P(CachedPageRefreshPools, CachedPagesStayTheFilesBytesAcrossSaves) {
    if (GetParam() > 0) usePool(GetParam());
    std::vector<int64_t> adjacent = every(100, 110, 1);
    for (const int64_t id : every(112, 120, 1)) adjacent.push_back(id);
    adjacent.push_back(300);
    std::vector<int64_t> bothSegments = every(5, 9, 1);
    for (const int64_t id : every(600, 650, 3)) bothSegments.push_back(id);

    const std::vector<RefreshCase> cases = {
        {"scattered slots, one span over a segment", true, every(1, 512, 7), {}, 0},
        {"a few adjacent runs written apart", true, adjacent, {}, 0},
        {"both segments, deletions among them", true, bothSegments, {10, 520, 700}, 0},
        {"new nodes and rewrites in the cached tail", true, {690, 695, 513}, {}, 20},
        {"the first and last slots of a segment", true, {1, 512, 513}, {}, 0},
        {"segments not cached when the save begins", false, every(2, 690, 11), {3}, 5},
        {"the same slots once more", true, every(1, 512, 7), {}, 0},
    };
    int64_t label = 10;
    for (const RefreshCase& c : cases) {
        if (c.cachedBefore) readAll();
        else dm->clearCache();
        ++label;
        for (const int64_t id : c.modified) {
            modify(id, label);
            retype(id, label);  // the edge of the same id, in the same save
        }
        for (const int64_t id : c.removed) remove(id);
        for (int i = 0; i < c.added; ++i) add(label);
        save();
        expectCachedPagesMatchTheFile(c.name);
        expectEveryNodeAsWritten(c.name);
    }
    expectChecksumsHold("before reopen");
    reopen();
    expectEveryNodeAsWritten("after reopen");
    expectChecksumsHold("after reopen");
}

INSTANTIATE_TEST_SUITE_P(PoolSizes, CachedPageRefreshPools, testing::Values(0ul, 4ul));

// A rewrite writes a few runs apart and many as one span over the slots
// between them, and patches the segment's checksum from the slots' old
// bytes: each layout of runs, saved with the segment's page cached (patched
// after the save) or not (dropped), after saves that patched it, must leave
// the file, its checksums and the cache as the slots were written.
TEST_F(CachedPageRefresh, RewritesOverCachedOrDroppedPagesKeepFileAndChecksums) {
    struct Layout {
        std::string name;
        std::vector<int64_t> ids;
    };
    std::vector<int64_t> runAndFar = every(20, 60, 1);
    runAndFar.push_back(480);
    const std::vector<Layout> layouts = {
        {"runs with a few whole pages between", every(1, 512, 40)},
        {"runs far apart", {1, 2, 400, 512}},
        {"runs sharing pages", every(200, 230, 3)},
        {"a long run and a far slot", runAndFar},
        {"every other slot of a segment", every(1, 512, 2)},
        {"both segments, one slot each", {256, 600}},
    };
    int64_t label = 30;
    for (const bool cached : {true, false}) {
        for (const Layout& layout : layouts) {
            const std::string context = layout.name + (cached ? ", page cached" : ", page not cached");
            readAll();
            ++label;
            for (const int64_t id : layout.ids) {
                // One label in place of the last: a node holds only a few.
                Node node = dm->getNode(id);
                for (const int64_t old : node.getLabelIds()) {
                    if (old != 1) node.removeLabelId(old);
                }
                node.addLabelId(label);
                dm->getNodeManager()->update(node);
                expected[id] = {1, label};
            }
            if (!cached) dm->clearCache();
            save();
            expectCachedPagesMatchTheFile(context);
            expectEveryNodeAsWritten(context);
            expectChecksumsHold(context);
        }
    }
    reopen();
    expectEveryNodeAsWritten("after reopen");
    expectChecksumsHold("after reopen");
}

// Fails every write into one segment.
uint64_t failingSegment = 0;
int writesIntoSegmentFail(StorageIOOperation operation, uint64_t offset, size_t) {
    const bool inside = offset >= failingSegment && offset < failingSegment + L::SEGMENT_SIZE;
    return operation == StorageIOOperation::Write && inside ? 5 : 0;  // EIO
}

TEST_F(CachedPageRefresh, AFailedSaveLeavesNoCachedPageOlderThanTheFile) {
    const std::vector<uint64_t> segments = nodeSegments();
    ASSERT_EQ(segments.size(), 2u);
    readAll();
    // The first segment is written, the second fails: the first segment's
    // slots now differ from any page read before the save.
    for (const int64_t id : every(1, 512, 5)) modify(id, 20);
    for (const int64_t id : every(513, 700, 5)) modify(id, 20);
    failingSegment = segments[1];
    setStorageIOFaultHookForTesting(writesIntoSegmentFail);
    EXPECT_THROW(save(), std::runtime_error);
    setStorageIOFaultHookForTesting(nullptr);
    expectCachedPagesMatchTheFile("after the failed save");
    expectEveryNodeAsWritten("after the failed save");

    readAll();
    for (const int64_t id : every(3, 512, 9)) modify(id, 21);
    save();
    expectCachedPagesMatchTheFile("after the retry");
    expectEveryNodeAsWritten("after the retry");
    reopen();
    expectEveryNodeAsWritten("after reopen");
    expectChecksumsHold("after reopen");
}

}  // namespace
}  // namespace graph::storage::test
