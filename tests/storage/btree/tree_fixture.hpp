#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/entity_type.hpp"
#include "core/property_value.hpp"
#include "core/index.hpp"
#include "storage/btree/index_page.hpp"
#include "storage/btree/index_tree_manager.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/file_storage.hpp"
#include "support/temp_dir.hpp"

namespace graph::test {

// A database file in a fresh directory, opened through the file storage so
// that pages and blob chains can be saved and read back after a reopen.
class IndexStorageTest : public testing::Test {
protected:
    IndexStorageTest() : path(dir.file("index.db")) { open(storage::OpenMode::CREATE_NEW); }
    ~IndexStorageTest() override { close(); }

    void open(storage::OpenMode mode) {
        fileStorage = std::make_unique<storage::FileStorage>(path, 64, mode);
        fileStorage->open();
        dm = fileStorage->getDataManager();
    }
    void close() {
        dm.reset();
        if (fileStorage) fileStorage->close();
        fileStorage.reset();
    }
    void reopen() {
        close();
        open(storage::OpenMode::OPEN_EXISTING);
    }

    Index page(int64_t id) const { return dm->getIndex(id); }
    bool pageLive(int64_t id) const { return dm->getIndex(id).getId() != 0; }
    bool chainLive(int64_t head) const;
    // The serialized image of a page as the data manager holds it.
    std::string image(int64_t id) const;
    // The highest id handed out so far for the kind.
    int64_t maxId(EntityType type) const;
    int64_t maxIndexId() const { return maxId(EntityType::Index); }

    TempDir dir;
    std::string path;
    std::unique_ptr<storage::FileStorage> fileStorage;
    std::shared_ptr<storage::DataManager> dm;
};

// What a full walk of a tree found.
struct TreeShape {
    std::vector<int64_t> pages;   // every page, root first (depth first)
    std::vector<int64_t> leaves;  // in key order
    std::vector<int64_t> chains;  // every blob chain head the pages name
    int height = 0;               // levels, 1 for a lone leaf
    std::vector<Index::Entry> entries;  // all entries in key order
};

// Walks the tree from the root and checks every invariant: tags, levels and
// node types, parent ids, key order within pages and against the separators
// above, ids present and distinct, keys and id lists in chains exactly when
// they exceed 32 bytes, each chain named once, and a leaf chain that links
// the leaves in key order both ways. Returns the first violation in error.
// Root 0 is an empty tree.
TreeShape checkTree(const query::indexes::IndexTreeManager& tree, const std::shared_ptr<storage::DataManager>& dm,
                    int64_t root, std::string& error);

// checkTree as a gtest assertion.
::testing::AssertionResult TreeIsValid(const query::indexes::IndexTreeManager& tree,
                                       const std::shared_ptr<storage::DataManager>& dm, int64_t root);

} // namespace graph::test
