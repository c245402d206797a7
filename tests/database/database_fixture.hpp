/*
 * Gives each test a database object on a file in its own temporary directory, not opened until the
 * test calls open(). The graph shortcuts go through dm() to the current object's data manager, and
 * they begin no transaction themselves.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property_value.hpp"
#include "database/database.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "support/log_bytes.hpp"
#include "support/temp_dir.hpp"

namespace graph::test {

// A database object on a fresh file, with shortcuts for small graphs.
class DatabaseTest : public testing::Test {
protected:
    DatabaseTest() : path(dir.file("graph.db")), walPath(path + "-wal") { db = makeDatabase(); }
    // These two are static and would carry over into the next test; this body runs before db is
    // destroyed.
    ~DatabaseTest() override {
        storage::DataManager::readOnlyMode_ = false;
        storage::DataManager::currentSnapshot_ = nullptr;
    }

    std::unique_ptr<Database> makeDatabase(storage::OpenMode mode = storage::OpenMode::OPEN_OR_CREATE) const {
        return std::make_unique<Database>(path, mode, 64);
    }
    // The old object is destroyed before its successor is built, so references from an earlier
    // dm() dangle afterwards.
    void reopen() {
        db.reset();
        db = makeDatabase(storage::OpenMode::OPEN_EXISTING);
        db->open();
    }
    storage::DataManager& dm() const { return *db->getStorage()->getDataManager(); }

    // The id 0 is a placeholder: addNode writes the assigned id into node, which the property call
    // then needs.
    int64_t addNode(int64_t label = 1, const PropertyMap& properties = {}) const {
        Node node(0, label);
        dm().addNode(node);
        if (!properties.empty()) dm().addNodeProperties(node.getId(), properties);
        return node.getId();
    }
    int64_t addEdge(int64_t source, int64_t target, int64_t type = 1) const {
        Edge edge(0, source, target, type);
        dm().addEdge(edge);
        return edge.getId();
    }
    bool nodeExists(int64_t id) const {
        const Node node = dm().getNode(id);
        return node.getId() == id && node.isActive();
    }
    // The bytes of the log up to the end of its last record.
    std::uintmax_t walSize() const { return loggedLength(readLogFile(walPath)); }

    // Declared first because path is built from it, and so destroyed last, after db.
    TempDir dir;
    std::string path;
    std::string walPath;
    std::unique_ptr<Database> db;
};

inline PropertyMap props(const std::string& key, int64_t value) { return PropertyMap{{key, PropertyValue(value)}}; }

}  // namespace graph::test
