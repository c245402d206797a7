#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/pager/persistence_manager.hpp"
#include "support/temp_dir.hpp"

namespace graph::storage::test {

// Bytes zlib cannot shrink.
inline std::string randomBytes(size_t n, uint32_t seed = 7) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng() & 0xFF);
    return out;
}

// A database file in a fresh temporary directory behind the file storage,
// which assembles the data manager, its entity managers and the storage
// writer the way an open database does. save() and reopen() go through the
// real file.
class ChainStorageTest : public testing::Test {
protected:
    ChainStorageTest() : path(dir.file("chains.db")) {}

    void SetUp() override { open(); }

    void open() {
        storage = std::make_unique<FileStorage>(path, 64, OpenMode::OPEN_OR_CREATE);
        storage->open();
    }
    void save() { storage->save(); }
    void reopen() {
        storage->close();
        storage.reset();
        open();
    }

    const std::shared_ptr<DataManager>& dm() const { return storage->getDataManager(); }

    // Pending changes of one kind, of every change type.
    template <class T>
    size_t pendingCount() const {
        return dm()->getDirtyEntityInfos<T>(
                       {EntityChangeType::ADDED, EntityChangeType::MODIFIED, EntityChangeType::DELETED})
            .size();
    }

    graph::test::TempDir dir;
    std::string path;
    std::unique_ptr<FileStorage> storage;
};

}  // namespace graph::storage::test
