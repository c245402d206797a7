// Damaged database files: every read either returns what was saved or fails
// with an error; none hands back wrong data. QAV_CORRUPTION_TRIALS sets the
// number of random trials per kind of damage (a few by default).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/node.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "support/temp_dir.hpp"

namespace graph::storage::test {
namespace {

namespace L = DatabaseFileLayout;

constexpr int64_t kNodes = 1500;
constexpr int64_t kEdges = 4500;

// What one node reads back as: its property map and its outgoing edges.
struct NodeView {
    PropertyMap properties;
    std::set<std::pair<int64_t, int64_t>> out;  // edge id, target
    bool operator==(const NodeView&) const = default;
};
using GraphView = std::map<int64_t, NodeView>;

enum class Outcome { Intact, CleanError, SilentlyWrong };

const char* nameOf(Outcome outcome) {
    switch (outcome) {
        case Outcome::Intact: return "read intact";
        case Outcome::CleanError: return "clean error";
        default: return "silently wrong";
    }
}

// Every node by id with its properties and edges, and the whole node range.
GraphView readGraph(DataManager& dm) {
    GraphView view;
    for (int64_t id = 1; id <= kNodes; ++id) {
        const Node node = dm.getNode(id);
        if (node.getId() == 0) continue;
        NodeView& v = view[id];
        v.properties = dm.getNodeProperties(id);
        for (const Edge& e : dm.findEdgesByNode(id, "out")) v.out.emplace(e.getId(), e.getTargetNodeId());
    }
    std::set<int64_t> ranged;
    for (const Node& node : dm.getNodesInRange(1, kNodes, kNodes)) ranged.insert(node.getId());
    std::set<int64_t> byId;
    for (const auto& [id, v] : view) byId.insert(id);
    // A range read that disagrees with the reads by id counts as wrong data.
    if (ranged != byId) view[-1] = NodeView{};
    return view;
}

class CorruptFileReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        pristine_ = dir_.file("pristine.db");
        {
            FileStorage storage(pristine_, 64, OpenMode::CREATE_NEW);
            storage.open();
            DataManager& dm = *storage.getDataManager();
            std::mt19937_64 random(2024);
            std::vector<Node> nodes;
            for (int64_t i = 1; i <= kNodes; ++i) {
                Node node(0, 0);
                PropertyMap properties{{"id", PropertyValue(i)},
                                       {"name", PropertyValue("p" + std::to_string(i))},
                                       {"age", PropertyValue(static_cast<int64_t>(18 + random() % 63))}};
                // Every tenth map is too long for one record and goes to a blob chain.
                if (i % 10 == 0) properties["bio"] = PropertyValue(std::string(400, static_cast<char>('a' + i % 26)));
                node.setProperties(properties);
                nodes.push_back(std::move(node));
            }
            dm.addNodes(nodes);
            std::vector<Edge> edges;
            for (int64_t k = 0; k < kEdges; ++k) {
                edges.emplace_back(0, 1 + static_cast<int64_t>(random() % kNodes),
                                   1 + static_cast<int64_t>(random() % kNodes), 0);
            }
            dm.addEdges(edges);
            storage.close();
        }
        FileStorage storage(pristine_, 64, OpenMode::OPEN_EXISTING);
        storage.open();
        expected_ = readGraph(*storage.getDataManager());
        ASSERT_EQ(expected_.size(), static_cast<size_t>(kNodes));
        locateDamageTargets(*storage.getDataManager());
        storage.close();
        std::ifstream in(pristine_, std::ios::binary);
        image_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    void locateDamageTargets(DataManager& dm) {
        const std::shared_ptr<SegmentTracker>& tracker = dm.getSegmentTracker();
        nodeSegment_ = tracker->getChainHead(static_cast<uint32_t>(EntityType::Node));
        edgeSegment_ = tracker->getChainHead(static_cast<uint32_t>(EntityType::Edge));
        propertySegment_ = tracker->getChainHead(static_cast<uint32_t>(EntityType::Property));
        // Partly used, so a low byte of the used count holds bits to lose.
        lastNodeSegment_ = tracker->getChainTail(static_cast<uint32_t>(EntityType::Node));
        lastEdgeSegment_ = tracker->getChainTail(static_cast<uint32_t>(EntityType::Edge));
        const Node withBlob = dm.getNode(10);
        ASSERT_EQ(withBlob.getPropertyStorageType(), PropertyStorageType::BLOB);
        const int64_t blob = withBlob.getPropertyEntityId();
        const uint64_t blobSegment = dm.findSegmentForEntityId<Blob>(blob);
        ASSERT_NE(blobSegment, 0u);
        blobSlot_ = blobSegment + L::SEGMENT_HEADER_SIZE +
                    L::SLOT_SIZE * static_cast<uint64_t>(blob - tracker->getSegmentHeader(blobSegment).startId);
    }

    // Writes the damaged image, opens it and reads everything back.
    Outcome readDamaged(const std::string& image, std::string* error = nullptr) {
        const std::string path = dir_.file("damaged.db");
        std::filesystem::remove(path);
        std::filesystem::remove(path + "-wal");
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(image.data(), static_cast<std::streamsize>(image.size()));
        }
        try {
            FileStorage storage(path, 64, OpenMode::OPEN_EXISTING);
            storage.open();
            const GraphView got = readGraph(*storage.getDataManager());
            storage.close();
            return got == expected_ ? Outcome::Intact : Outcome::SilentlyWrong;
        } catch (const std::exception& e) {
            if (error != nullptr) *error = e.what();
            return Outcome::CleanError;
        }
    }

    static std::string flipped(std::string image, uint64_t at) {
        image[at] = static_cast<char>(image[at] ^ 0x5a);
        return image;
    }
    // Clears the lowest bit set in the byte: its value only falls.
    static std::string lowBitCleared(std::string image, uint64_t at) {
        const auto byte = static_cast<uint8_t>(image[at]);
        EXPECT_NE(byte, 0u) << "offset " << at;
        image[at] = static_cast<char>(byte & (byte - 1));
        return image;
    }

    graph::test::TempDir dir_;
    std::string pristine_;
    std::string image_;
    GraphView expected_;
    uint64_t nodeSegment_ = 0;
    uint64_t edgeSegment_ = 0;
    uint64_t propertySegment_ = 0;
    uint64_t lastNodeSegment_ = 0;
    uint64_t lastEdgeSegment_ = 0;
    uint64_t blobSlot_ = 0;
};

TEST_F(CorruptFileReadTest, AGoodFileReadsBackWholeAfterSaveAndReopen) {
    EXPECT_EQ(readDamaged(image_), Outcome::Intact);
    // Saved again with changes in several kinds, the file still checks out.
    {
        FileStorage storage(pristine_, 64, OpenMode::OPEN_EXISTING);
        storage.open();
        DataManager& dm = *storage.getDataManager();
        dm.addNodeProperties(7, {{"age", PropertyValue(int64_t{99})}});
        dm.addNodeProperties(20, {{"bio", PropertyValue(std::string(500, 'z'))}});
        Edge extra(0, 3, 4, 0);
        dm.addEdge(extra);
        storage.close();
        FileStorage reopened(pristine_, 64, OpenMode::OPEN_EXISTING);
        reopened.open();
        expected_ = readGraph(*reopened.getDataManager());
        reopened.close();
    }
    EXPECT_EQ(expected_.at(7).properties.at("age"), PropertyValue(int64_t{99}));
    std::ifstream in(pristine_, std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(readDamaged(saved), Outcome::Intact);
}

TEST_F(CorruptFileReadTest, EachKindOfDamageFailsWithAnErrorAndReturnsNoData) {
    struct Case {
        const char* name;
        std::string image;
        const char* message;  // the start of the error expected
    };
    std::string block = image_;
    std::mt19937 random(7);
    for (uint64_t k = 0; k < 256; ++k) block[propertySegment_ + 4000 + k] = static_cast<char>(random());
    const std::vector<Case> cases = {
        {"flipped byte in a node slot", flipped(image_, nodeSegment_ + L::SEGMENT_HEADER_SIZE + 3 * L::SLOT_SIZE + 9),
         "Segment data corruption detected at offset "},
        {"flipped byte in an edge slot's link", flipped(image_, edgeSegment_ + L::SEGMENT_HEADER_SIZE + 40),
         "Segment data corruption detected at offset "},
        {"flipped byte in a blob chain", flipped(image_, blobSlot_ + 60), "Segment data corruption detected at offset "},
        {"flipped checksum in a segment header", flipped(image_, nodeSegment_ + 117),
         "Segment data corruption detected at offset "},
        {"flipped first id in a segment header", flipped(image_, edgeSegment_ + 24),
         "Segment data corruption detected at offset "},
        // A first id moved far off leaves the slots' ids unreachable: reads by
        // id miss and range reads skip the segment unless the ids are checked.
        {"flipped high byte of the first id in a node segment header", flipped(image_, nodeSegment_ + 24 + 5),
         "Segment data corruption detected at offset "},
        {"flipped high byte of the first id in an edge segment header", flipped(image_, edgeSegment_ + 24 + 3),
         "Segment data corruption detected at offset "},
        // A used-slot count cut short hides the ids of the slots past it.
        {"used slots cut in the low byte in the last node segment header", lowBitCleared(image_, lastNodeSegment_ + 36),
         "Segment data corruption detected at offset "},
        {"used slots cut in the low byte in the last edge segment header", lowBitCleared(image_, lastEdgeSegment_ + 36),
         "Segment data corruption detected at offset "},
        {"flipped type in a segment header", flipped(image_, propertySegment_ + 44),
         "Segment type mismatch at offset "},
        {"random 256-byte block in a property segment", block, "Segment data corruption detected at offset "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(readDamaged(c.image, &error), Outcome::CleanError);
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    }
}

// Random damage: bytes flipped anywhere, a random block, and bytes flipped in
// segment headers only. Damage in bytes that no read depends on (activity
// bits, counters, reserved bytes, free slots) may read intact; nothing may
// read back wrong.
TEST_F(CorruptFileReadTest, RandomDamageNeverReadsBackWrongData) {
    int trials = 4;
    if (const char* env = std::getenv("QAV_CORRUPTION_TRIALS")) trials = std::max(1, std::atoi(env));
    std::mt19937_64 random(99);
    enum class Kind { Flips, Block, HeaderFlips };
    const uint64_t segments = (image_.size() - L::FILE_HEADER_SIZE) / L::SEGMENT_SIZE;
    for (const auto& [kind, name] : {std::pair{Kind::Flips, "1-8 flipped bytes"}, std::pair{Kind::Block, "256-byte blocks"},
                                     std::pair{Kind::HeaderFlips, "1-8 flipped bytes in segment headers"}}) {
        std::map<Outcome, int> tally;
        for (int t = 0; t < trials; ++t) {
            std::string image = image_;
            if (kind == Kind::Block) {
                const uint64_t at = random() % (image.size() - 256);
                for (uint64_t k = 0; k < 256; ++k) image[at + k] = static_cast<char>(random());
            } else {
                const int flips = 1 + static_cast<int>(random() % 8);
                for (int f = 0; f < flips; ++f) {
                    const uint64_t at = kind == Kind::Flips ? random() % image.size()
                                                            : L::FILE_HEADER_SIZE + (random() % segments) * L::SEGMENT_SIZE +
                                                                  random() % L::SEGMENT_HEADER_SIZE;
                    image[at] ^= static_cast<char>(1 + random() % 255);
                }
            }
            std::string error;
            const Outcome outcome = readDamaged(image, &error);
            ++tally[outcome];
            if (std::getenv("QAV_CORRUPTION_VERBOSE")) std::cout << error << std::endl;
            EXPECT_NE(outcome, Outcome::SilentlyWrong) << name << " trial " << t;
        }
        std::cout << name << ": ";
        for (const auto& [outcome, count] : tally) std::cout << count << " " << nameOf(outcome) << "; ";
        std::cout << trials << " trials" << std::endl;
    }
}

}  // namespace
}  // namespace graph::storage::test
