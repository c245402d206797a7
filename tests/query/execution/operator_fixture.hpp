#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property_value.hpp"
#include "database/database.hpp"
#include "index/index_manager.hpp"
#include "query/execution/physical_operator.hpp"
#include "query/execution/operator_test_support.hpp"
#include "query/execution/record.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/file_storage.hpp"
#include "support/temp_dir.hpp"

namespace graph::query::execution::test {

// The shared batch source, taking its columns first as these tests write them.
class BatchSource : public testing::BatchSourceOperator {
public:
    BatchSource(std::vector<std::string> columns, std::vector<std::vector<Record>> batches)
        : BatchSourceOperator(std::move(batches), std::move(columns)) {}
};

inline std::unique_ptr<BatchSource> source(std::vector<std::string> columns,
                                           std::vector<std::vector<Record>> batches) {
    return std::make_unique<BatchSource>(std::move(columns), std::move(batches));
}

// A row binding each name to the node of that id (no properties loaded).
inline Record nodeRow(const std::vector<std::pair<std::string, int64_t>>& bindings) {
    Record record;
    for (const auto& [name, id] : bindings) record.setNode(name, Node(id, 0));
    return record;
}

inline Record valueRow(const std::string& name, const PropertyValue& value) {
    Record record;
    record.setValue(name, value);
    return record;
}

// Opens, drains and closes; the batches as they came.
inline std::vector<std::vector<Record>> drainBatches(PhysicalOperator& op) {
    std::vector<std::vector<Record>> batches;
    op.open();
    while (RecordBatch batch = op.next()) batches.push_back(std::move(*batch));
    op.close();
    return batches;
}

inline std::vector<Record> drain(PhysicalOperator& op) {
    std::vector<Record> rows;
    for (auto& batch : drainBatches(op)) {
        for (auto& record : batch) rows.push_back(std::move(record));
    }
    return rows;
}

// The ids bound to name as a node, row by row (0 where unbound).
inline std::vector<int64_t> nodeIds(const std::vector<Record>& rows, const std::string& name) {
    std::vector<int64_t> ids;
    for (const Record& row : rows) {
        const Node* node = row.findNode(name);
        ids.push_back(node != nullptr ? node->getId() : 0);
    }
    return ids;
}

inline std::vector<size_t> batchSizes(const std::vector<std::vector<Record>>& batches) {
    std::vector<size_t> sizes;
    for (const auto& batch : batches) sizes.push_back(batch.size());
    return sizes;
}

// A database on a fresh file with its index manager started the way the
// query engine starts it. Graph shapes are made through the data manager.
class OperatorTest : public ::testing::Test {
protected:
    OperatorTest() : path(dir.file("graph.db")) {
        db = std::make_unique<Database>(path, storage::OpenMode::OPEN_OR_CREATE, 256);
        db->open();
        indexes = std::make_shared<indexes::IndexManager>(db->getStorage());
        indexes->initialize();
    }
    ~OperatorTest() override {
        storage::DataManager::readOnlyMode_ = false;
        storage::DataManager::currentSnapshot_ = nullptr;
        db->close();
        indexes.reset();
        db.reset();
    }

    const std::shared_ptr<storage::DataManager>& dataManager() const { return db->getStorage()->getDataManager(); }
    storage::DataManager& dm() const { return *dataManager(); }
    int64_t token(const std::string& name) const { return dm().getOrCreateTokenId(name); }
    void save() const { db->getStorage()->flush(); }

    int64_t addNode(const std::string& label = "", const PropertyMap& properties = {}) const {
        Node node(0, label.empty() ? 0 : token(label));
        dm().addNode(node);
        if (!properties.empty()) dm().addNodeProperties(node.getId(), properties);
        return node.getId();
    }
    int64_t addEdge(int64_t from, int64_t to, const std::string& type = "T", const PropertyMap& properties = {}) const {
        Edge edge(0, from, to, type.empty() ? 0 : token(type));
        dm().addEdge(edge);
        if (!properties.empty()) dm().addEdgeProperties(edge.getId(), properties);
        return edge.getId();
    }
    void deleteNode(int64_t id) const {
        Node node = dm().getNode(id);
        dm().deleteNode(node);
    }
    // n nodes named "n1".."nN" (property "name"), in a chain n1 -> n2 -> ...
    std::vector<int64_t> chain(int n, const std::string& type = "T") const {
        std::vector<int64_t> ids;
        for (int i = 1; i <= n; ++i) ids.push_back(addNode("", {{"name", PropertyValue("n" + std::to_string(i))}}));
        for (size_t i = 1; i < ids.size(); ++i) addEdge(ids[i - 1], ids[i], type);
        return ids;
    }

    graph::test::TempDir dir;
    std::string path;
    std::unique_ptr<Database> db;
    std::shared_ptr<indexes::IndexManager> indexes;
};

}  // namespace graph::query::execution::test
