#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "index/constraint_metadata.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/constraints/entity_validator.hpp"

namespace graph::storage {
class DataManager;
}  // namespace graph::storage
namespace graph::query::indexes {
class IndexManager;
}

namespace graph::storage::constraints {

class IConstraint;

// Owns the schema constraints of a database: creates them over the stored
// data with the property indexes the unique and node-key kinds look values
// up in, drops and lists them, keeps "sys.constraints", and, as the data
// manager's validator, stops every violating write before it is stored (a
// required property still missing when its statement ends, at that end).
//
// A node must keep the constraints of every label it carries; a write of a
// batch is checked against the stored data and within itself.
//
// Lock order: the index manager's mutex, the data manager's observer mutex
// (held by every validation), this mutex, then the index and storage locks.
// createConstraint takes all three in that order; dropConstraint the last
// two.
//
// The definitions live in "sys.constraints" like any other change: a
// transaction that is rolled back takes the constraints it created or
// dropped with it, and the manager reads the record back (it listens to
// the storage's transaction events for that).
//
// Must be owned by a std::shared_ptr before initialize().
class ConstraintManager : public IEntityValidator,
                          public IStorageEventListener,
                          public std::enable_shared_from_this<ConstraintManager> {
public:
    ConstraintManager(std::shared_ptr<FileStorage> storage,
                      std::shared_ptr<query::indexes::IndexManager> indexManager);
    ~ConstraintManager() override;

    // Loads "sys.constraints" and asks the index manager to refuse dropping
    // an index a constraint relies on.
    void initialize();

    void createConstraint(const std::string& name, const std::string& entityType, const std::string& constraintType,
                          const std::string& label, const std::vector<std::string>& properties,
                          const std::string& options);
    bool dropConstraint(const std::string& name);
    // Every definition, in name order.
    std::vector<ConstraintMetadata> listConstraints() const;
    void persistState() const;

    std::unique_ptr<IConstraint> createConstraintInstance(const std::string& constraintType, const std::string& name,
                                                          const std::string& label,
                                                          const std::vector<std::string>& properties,
                                                          const std::string& options,
                                                          const std::string& entityType = "node") const;
    void validateExistingData(const std::string& entityType, const std::string& label,
                              const IConstraint& constraint) const;

    void validateNodeInsert(const Node& node, const PropertyMap& properties) override;
    void validateNodesInsert(const std::vector<Node>& nodes) override;
    void validateNodeUpdate(const Node& node, const PropertyMap& oldProperties,
                            const PropertyMap& newProperties) override;
    void validateNodeLabelsGained(const Node& before, const Node& after, const PropertyMap& properties) override;
    void validateNodeDelete(const Node&) override {}
    void validateEdgeInsert(const Edge& edge, const PropertyMap& properties) override;
    void validateEdgesInsert(const std::vector<Edge>& edges) override;
    void validateEdgeUpdate(const Edge& edge, const PropertyMap& oldProperties,
                            const PropertyMap& newProperties) override;
    void validateEdgeTypeChanged(const Edge& before, const Edge& after, const PropertyMap& properties) override;
    void validateEdgeDelete(const Edge&) override {}

    // One statement (or direct API call) of a write transaction. In it the
    // presence checks (NOT NULL, NODE KEY) of this thread's writes wait for
    // endStatement, which checks every node and edge the statement added or
    // changed as the statement leaves it, and throws std::runtime_error for
    // the first still missing a required property. Outside a statement, or
    // without an active write transaction, every check is made at once.
    // Nested statements join the outer one.
    void beginStatement();
    void endStatement();
    // The statement failed: nothing is checked.
    void abandonStatement();

    void onStorageFlush() override {}
    void onTransactionRollback() override;

    // Throws std::runtime_error when a constraint relies on the property
    // index of this entity type and key.
    void checkIndexDrop(const std::string& indexName, const std::string& entityType, const std::string& kind,
                        const std::string& properties) const;

private:
    using ConstraintList = std::vector<std::unique_ptr<IConstraint>>;

    void saveToState() const;
    void loadFromState();
    void file(const ConstraintMetadata& definition, std::unique_ptr<IConstraint> constraint);
    void unfile(const ConstraintMetadata& definition);
    std::vector<std::string> ensureBackingIndexes(const std::string& name, const std::string& entityType,
                                                  const std::string& constraintType, const std::string& label,
                                                  const std::vector<std::string>& properties);
    void checkBatch(const std::vector<const PropertyMap*>& maps, const std::vector<std::vector<int64_t>>& tokens,
                    const std::vector<int64_t>& ids, bool edges) const;

    // This thread has a statement open whose presence checks wait.
    bool deferring() const;
    void checkPresence(const std::vector<int64_t>& nodes, const std::vector<int64_t>& edges) const;
    static bool anyPresenceRule(const std::unordered_map<int64_t, ConstraintList>& constraints);

    std::shared_ptr<FileStorage> storage;
    std::shared_ptr<DataManager> dataManager;
    // The open statement; guarded by mutex.
    struct Statement {
        std::thread::id thread;
        int depth = 0;
        bool deferring = false;
        size_t firstRecord = 0;  // its first change record in the undo log
        std::unordered_set<int64_t> updatedNodes;
        std::unordered_set<int64_t> updatedEdges;
    };
    Statement statement;
    std::shared_ptr<query::indexes::IndexManager> indexManager;
    std::unordered_map<int64_t, ConstraintList> nodeConstraints;  // guarded by mutex
    std::unordered_map<int64_t, ConstraintList> edgeConstraints;  // guarded by mutex
    std::unordered_map<std::string, ConstraintMetadata> definitions;  // guarded by mutex
    mutable std::recursive_mutex mutex;
};

// A statement of the constraint manager for the scope: finish() ends it with
// its presence checks; a scope left without finish() (an exception) ends it
// unchecked. A null manager does nothing.
class ConstraintStatement {
public:
    explicit ConstraintStatement(ConstraintManager* manager) : manager_(manager) {
        if (manager_ != nullptr) manager_->beginStatement();
    }
    ~ConstraintStatement() {
        if (manager_ != nullptr) manager_->abandonStatement();
    }
    ConstraintStatement(const ConstraintStatement&) = delete;
    ConstraintStatement& operator=(const ConstraintStatement&) = delete;
    void finish() {
        ConstraintManager* manager = manager_;
        manager_ = nullptr;
        if (manager != nullptr) manager->endStatement();
    }

private:
    ConstraintManager* manager_;
};

}  // namespace graph::storage::constraints
