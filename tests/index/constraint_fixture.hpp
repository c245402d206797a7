#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property_value.hpp"
#include "database/database.hpp"
#include "index/constraint_manager.hpp"
#include "index/index_manager.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/entity_observer_manager.hpp"
#include "support/temp_dir.hpp"

namespace graph::test {

// A database on a fresh file with the index manager and the constraint
// manager started as the query engine starts them: the index manager
// constructed and initialized, then the constraint manager constructed on
// it, initialized, and registered as the data manager's validator.
class ConstraintTest : public testing::Test {
protected:
    ConstraintTest() : path(dir.file("graph.db")) { open(storage::OpenMode::OPEN_OR_CREATE); }
    ~ConstraintTest() override { close(); }

    void open(storage::OpenMode mode) {
        db = std::make_unique<Database>(path, mode, 256);
        db->open();
        indexes = std::make_shared<query::indexes::IndexManager>(db->getStorage());
        indexes->initialize();
        constraints = std::make_shared<storage::constraints::ConstraintManager>(db->getStorage(), indexes);
        constraints->initialize();
        dm().getObserverManager().registerValidator(constraints);
    }
    void close() {
        if (db) db->close();
        constraints.reset();
        indexes.reset();
        db.reset();
    }
    void reopen() {
        close();
        open(storage::OpenMode::OPEN_EXISTING);
    }

    storage::DataManager& dm() const { return *db->getStorage()->getDataManager(); }
    int64_t token(const std::string& name) const { return dm().getOrCreateTokenId(name); }

    Node node(const std::vector<std::string>& labels, const PropertyMap& properties = {}) const {
        Node n(0, labels.empty() ? 0 : token(labels[0]));
        for (size_t i = 1; i < labels.size(); ++i) n.addLabelId(token(labels[i]));
        n.setProperties(properties);
        return n;
    }
    // As a CREATE does it: the insert is checked with the node's map, which
    // addNode does not store; the properties follow as their own write.
    int64_t addNode(const std::vector<std::string>& labels, const PropertyMap& properties = {}) const {
        Node n = node(labels, properties);
        dm().addNode(n);
        if (!properties.empty()) dm().addNodeProperties(n.getId(), properties);
        return n.getId();
    }
    int64_t addEdge(int64_t from, int64_t to, const std::string& type, const PropertyMap& properties = {}) const {
        Edge e(0, from, to, token(type));
        e.setProperties(properties);
        dm().addEdge(e);
        if (!properties.empty()) dm().addEdgeProperties(e.getId(), properties);
        return e.getId();
    }
    int64_t maxNodeId() const { return dm().getIdAllocator(EntityType::Node)->getCurrentMaxId(); }

    void create(const std::string& name, const std::string& kind, const std::string& label,
                const std::vector<std::string>& properties, const std::string& options = "",
                const std::string& entityType = "node") const {
        constraints->createConstraint(name, entityType, kind, label, properties, options);
    }

    TempDir dir;
    std::string path;
    std::unique_ptr<Database> db;
    std::shared_ptr<query::indexes::IndexManager> indexes;
    std::shared_ptr<storage::constraints::ConstraintManager> constraints;
};

// The text of the exception a call throws; empty when it throws none.
template <class F>
std::string errorOf(F&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

}  // namespace graph::test
