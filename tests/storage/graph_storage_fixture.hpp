#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "support/temp_dir.hpp"

namespace graph::storage::test {

// A database file opened through the file storage, the engine's own wiring
// and save, with shortcuts for building small graphs through the data
// manager's write path.
class GraphStorageTest : public testing::Test {
protected:
    static constexpr size_t kPageCache = 64;

    GraphStorageTest() : path(dir.file("graph.db")) { open(OpenMode::CREATE_NEW); }
    ~GraphStorageTest() override {
        DataManager::readOnlyMode_ = false;
        close();
    }

    void open(OpenMode mode = OpenMode::OPEN_EXISTING, size_t pageCache = kPageCache) {
        storage = std::make_unique<FileStorage>(path, pageCache, mode);
        storage->setPrecheckThreads(precheckThreads);
        storage->open();
        dm = storage->getDataManager();
    }
    void close() {
        dm.reset();
        if (storage) storage->close();
        storage.reset();
    }
    void reopen(size_t pageCache = kPageCache) {
        close();
        open(OpenMode::OPEN_EXISTING, pageCache);
    }
    // A new empty file in place of the current one.
    void recreate() {
        close();
        std::filesystem::remove(path);
        open(OpenMode::CREATE_NEW);
    }
    void save() const { storage->save(); }

    // The storage's own components.
    SegmentTracker& tracker() const { return *storage->getSegmentTracker(); }
    IDAllocator& allocator(EntityType kind) const { return *storage->getIdAllocators()[toIndex(kind)]; }
    // Set by deletions that leave a segment worth compacting.
    std::atomic<bool>& compactionPending() const { return *dm->getCompactionPendingFlag(); }

    Node addNode(int64_t label = 0) {
        Node node(0, label);
        dm->addNode(node);
        return node;
    }

    Edge addEdge(int64_t source, int64_t target, int64_t type = 0) {
        Edge edge(0, source, target, type);
        dm->addEdge(edge);
        return edge;
    }

    static std::vector<int64_t> idsOf(const std::vector<Edge>& edges) {
        std::vector<int64_t> ids;
        for (const Edge& e : edges) ids.push_back(e.getId());
        return ids;
    }
    std::vector<int64_t> out(int64_t node) const { return idsOf(dm->findEdgesByNode(node, "out")); }
    std::vector<int64_t> in(int64_t node) const { return idsOf(dm->findEdgesByNode(node, "in")); }

    // Walks both chains of the node by hand and checks that each edge's
    // prev link names the edge before it and that the edge belongs there.
    void expectChainsLinkedBack(int64_t nodeId) const {
        const Node node = dm->getNode(nodeId);
        int64_t prev = 0;
        for (int64_t id = node.getFirstOutEdgeId(), steps = 0; id != 0; ++steps) {
            ASSERT_LT(steps, kMaxWalk) << "outgoing chain of node " << nodeId << " does not end";
            const Edge e = dm->getEdge(id);
            ASSERT_TRUE(e.isActive()) << "node " << nodeId << " names gone edge " << id;
            EXPECT_EQ(e.getSourceNodeId(), nodeId);
            EXPECT_EQ(e.getPrevOutEdgeId(), prev) << "edge " << id;
            prev = id;
            id = e.getNextOutEdgeId();
        }
        prev = 0;
        for (int64_t id = node.getFirstInEdgeId(), steps = 0; id != 0; ++steps) {
            ASSERT_LT(steps, kMaxWalk) << "incoming chain of node " << nodeId << " does not end";
            const Edge e = dm->getEdge(id);
            ASSERT_TRUE(e.isActive()) << "node " << nodeId << " names gone edge " << id;
            EXPECT_EQ(e.getTargetNodeId(), nodeId);
            EXPECT_EQ(e.getPrevInEdgeId(), prev) << "edge " << id;
            prev = id;
            id = e.getNextInEdgeId();
        }
    }

    static constexpr int64_t kMaxWalk = 100000;

    // The threads that check segments ahead of the reads at each open.
    size_t precheckThreads = DEFAULT_PRECHECK_THREADS;
    graph::test::TempDir dir;
    std::string path;
    std::unique_ptr<FileStorage> storage;
    std::shared_ptr<DataManager> dm;
};

// Sets the calling thread read-only for its scope.
struct ReadOnlyScope {
    ReadOnlyScope() { DataManager::readOnlyMode_ = true; }
    ~ReadOnlyScope() { DataManager::readOnlyMode_ = false; }
};

}  // namespace graph::storage::test
