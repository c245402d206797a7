/*
 * Gives each test a database in its own temporary directory, with an index manager attached to the
 * database's storage. Tests write entities through the data manager helpers and query the index
 * manager. reopen closes everything and starts both again on the same file, so that only what was
 * stored survives.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property_value.hpp"
#include "database/database.hpp"
#include "index/index_manager.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/state/system_state_manager.hpp"
#include "support/temp_dir.hpp"

namespace graph::test {

// A database on a fresh file with an index manager started over its file
// storage the way the query engine starts it: constructed, then initialize.
class IndexManagerTest : public testing::Test {
protected:
    IndexManagerTest() : path(dir.file("graph.db")) { open(storage::OpenMode::OPEN_OR_CREATE); }
    ~IndexManagerTest() override {
        // These two are static members and outlive the test. Resetting them before close keeps a
        // test that stopped inside a read-only transaction from passing that mode on.
        storage::DataManager::readOnlyMode_ = false;
        storage::DataManager::currentSnapshot_ = nullptr;
        close();
    }

    void open(storage::OpenMode mode) {
        db = std::make_unique<Database>(path, mode, 256);
        db->open();
        startIndexes();
    }
    void startIndexes() {
        indexes = std::make_shared<query::indexes::IndexManager>(db->getStorage());
        indexes->initialize();
    }
    void close() {
        // The database closes while the index manager still exists, and only then are both
        // released. The null check lets close run twice, as when a test has already closed the
        // fixture itself.
        if (db) db->close();
        indexes.reset();
        db.reset();
    }
    void reopen() {
        close();
        open(storage::OpenMode::OPEN_EXISTING);
    }

    storage::DataManager& dm() const { return *db->getStorage()->getDataManager(); }
    storage::state::SystemStateManager& state() const { return *db->getStorage()->getSystemStateManager(); }
    int64_t token(const std::string& name) const { return dm().getOrCreateTokenId(name); }

    int64_t addNode(const std::vector<std::string>& labels, const PropertyMap& properties = {}) const {
        // The node starts with id 0, and the real id is read back after addNode. Label token 0
        // stands for no label.
        Node node(0, labels.empty() ? 0 : token(labels[0]));
        for (size_t i = 1; i < labels.size(); ++i) node.addLabelId(token(labels[i]));
        dm().addNode(node);
        if (!properties.empty()) dm().addNodeProperties(node.getId(), properties);
        return node.getId();
    }
    int64_t addEdge(int64_t from, int64_t to, const std::string& type, const PropertyMap& properties = {}) const {
        Edge edge(0, from, to, type.empty() ? 0 : token(type));
        dm().addEdge(edge);
        if (!properties.empty()) dm().addEdgeProperties(edge.getId(), properties);
        return edge.getId();
    }

    static std::vector<int64_t> sorted(std::vector<int64_t> ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // Declared first because path is built from it; it is also destroyed last, after the database
    // has let go of the file.
    TempDir dir;
    std::string path;
    std::unique_ptr<Database> db;
    std::shared_ptr<query::indexes::IndexManager> indexes;
};

} // namespace graph::test
