#include "storage/compaction/space_manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "../graph_storage_fixture.hpp"
#include "core/node.hpp"
#include "storage/compaction/segment_compactor.hpp"
#include "storage/file/file_truncator.hpp"
#include "storage/file/segment_allocator.hpp"

namespace graph::storage::test {
namespace {

class SpaceManagerTest : public GraphStorageTest {
protected:
    SpaceManager manager() const {
        auto compactor = std::make_shared<SegmentCompactor>(storage->getStorageIO(), storage->getSegmentTracker(),
                                                            storage->getSegmentAllocator(),
                                                            storage->getFileHeaderManager());
        return SpaceManager(storage->getSegmentAllocator(), compactor,
                            std::make_shared<FileTruncator>(storage->getStorageIO(), path,
                                                            storage->getSegmentTracker()),
                            storage->getSegmentTracker());
    }
};

// A fresh file holds two segments with one live slot each: the token
// registry's root page and its state record (fragmentation 511/512 each).
// The ratio weighs each kind's fragmentation by its number of segments.
TEST_F(SpaceManagerTest, TheWeightedFragmentationRatioDecidesWhetherToCompact) {
    struct Case {
        int fullNodeSegments;
        int deletedNodes;
        double ratio;
        bool compact;
    };
    constexpr double kSystem = 2.0 * 511.0 / 512.0;
    const std::vector<Case> cases = {
        {0, 0, kSystem / 2.0, true},                    // only the two nearly empty segments
        {8, 0, kSystem / 10.0, false},                  // 0.1996: below 0.3
        {8, 2048, (0.5 * 8.0 + kSystem) / 10.0, true},  // half the nodes gone
        {18, 512, (512.0 / 9216.0 * 18.0 + kSystem) / 20.0, false},  // 512 of 9216 gone: 0.1499
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fullNodeSegments);
        dm.reset();
        storage->close();
        storage.reset();
        std::filesystem::remove(path);
        open(OpenMode::CREATE_NEW);

        std::vector<Node> nodes(static_cast<size_t>(c.fullNodeSegments) * 512);
        for (Node& n : nodes) n = Node(0, 1);
        if (!nodes.empty()) dm->addNodes(nodes);
        storage->save();
        for (int k = 0; k < c.deletedNodes; ++k) dm->deleteNode(nodes[static_cast<size_t>(k)]);
        storage->save();

        const SpaceManager space = manager();
        EXPECT_NEAR(space.getTotalFragmentationRatio(), c.ratio, 1e-9);
        EXPECT_EQ(space.shouldCompact(), c.compact);
    }
}

}  // namespace
}  // namespace graph::storage::test
