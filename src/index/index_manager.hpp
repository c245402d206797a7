#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/property_value.hpp"
#include "index/index_build_targets.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/entity_observer.hpp"
#include "util/slot_counter.hpp"

namespace graph::storage {
class DataManager;
}

namespace graph::query::indexes {

class EntityTypeIndexManager;
class IndexBuilder;
class VectorIndexManager;

// The one entrance to the secondary indexes of an open database: creates,
// drops and lists them (definitions in the "sys.indexes" record), keeps them
// current as an entity observer, answers id lookups, and saves their roots
// at every flush and with every commit (reloading them after a rollback).
//
// Lock order: this mutex, the observer manager's mutex (held around every
// read and write of the state store and every event), an entity-type
// manager's mutex, the label and property indexes' locks, the trees' locks.
// No automatic flush runs on a thread while it holds an index lock.
//
// Must be owned by a std::shared_ptr; initialize() registers it.
class IndexManager : public IEntityObserver,
                     public storage::IStorageEventListener,
                     public IndexBuildTargets,
                     public std::enable_shared_from_this<IndexManager> {
public:
    using BuildTask = std::function<bool()>;
    using IndexRow = std::tuple<std::string, std::string, std::string, std::string, std::string>;

    explicit IndexManager(std::shared_ptr<storage::FileStorage> storage);
    ~IndexManager() override;

    void initialize();

    // Schema operations: false for a refused request (a name already
    // defined, an entity type other than "node" or "edge", a key already
    // indexed, a composite index for edges, a label or key holding "|" or a
    // composite key holding "," or nothing, a failed back-fill).
    bool createIndex(const std::string& name, const std::string& entityType, const std::string& label,
                     const std::string& property) const;
    bool createCompositeIndex(const std::string& name, const std::string& entityType, const std::string& label,
                              const std::vector<std::string>& keys) const;
    bool createVectorIndex(const std::string& name, const std::string& label, const std::string& property,
                           int32_t dimension, const std::string& metric) const;
    // False when nothing of that name exists. Throws std::runtime_error for
    // a vector index, which cannot be dropped yet.
    bool dropIndexByName(const std::string& name) const;
    // The first node index of kind label, property or composite with this
    // label and properties text.
    bool dropIndexByDefinition(const std::string& label, const std::string& property) const;
    std::vector<IndexRow> listIndexesDetailed() const;
    std::string getVectorIndexName(const std::string& label, const std::string& property) const;

    // Moves after every attempt to change which indexes exist (creation,
    // drop, rollback), whether it succeeded or not: whatever was decided
    // from the earlier set is stale.
    uint64_t getSchemaGeneration() const { return schemaGeneration.load(std::memory_order_acquire); }

    bool hasLabelIndex(const std::string& entityType) const;
    bool hasPropertyIndex(const std::string& entityType, const std::string& key) const;
    bool hasCompositeIndex(const std::string& entityType, const std::vector<std::string>& keys) const;
    // Whether an exact property lookup of the value can be answered by an
    // index; otherwise the caller must scan.
    static bool canAnswerPropertyLookup(const PropertyValue& value);

    // Asked before an index is dropped, with its name, entity type, kind and
    // properties; throws std::runtime_error to refuse (the constraint
    // manager's, for an index a constraint relies on).
    using DropGuard = std::function<void(const std::string&, const std::string&, const std::string&,
                                         const std::string&)>;
    void setDropGuard(DropGuard guard) const;
    // Holds the schema mutex: for a caller whose own lock comes after it
    // (the constraint manager creating a constraint with its indexes).
    std::unique_lock<std::recursive_mutex> holdSchema() const { return std::unique_lock(mutex); }

    bool executeBuildTask(const BuildTask& task) const;
    void persistState() const;
    void onStorageFlush() override;
    void onTransactionBegin() override;
    void onTransactionCommit() override;
    void onTransactionRollback() override;

    std::shared_ptr<EntityTypeIndexManager> getNodeIndexManager() const override { return nodeIndexManager; }
    std::shared_ptr<EntityTypeIndexManager> getEdgeIndexManager() const override { return edgeIndexManager; }
    std::shared_ptr<VectorIndexManager> getVectorIndexManager() const override { return vectorIndexManager; }

    // --- Lookups ---------------------------------------------------------------
    std::vector<int64_t> findNodeIdsByLabel(const std::string& label) const;
    std::vector<int64_t> findNodeIdsByProperty(const std::string& key, const PropertyValue& value) const;
    // The same into ids, which it replaces: a kept plan looks up again in
    // the vector of its last run.
    void findNodeIdsByProperty(const std::string& key, const PropertyValue& value, std::vector<int64_t>& ids) const;
    std::vector<int64_t> findNodeIdsByPropertyRange(const std::string& key, const PropertyValue& lower,
                                                    const PropertyValue& upper) const;
    std::vector<int64_t> findNodeIdsByCompositeIndex(const std::vector<std::string>& keys,
                                                     const std::vector<PropertyValue>& values) const;
    std::vector<int64_t> findEdgeIdsByType(const std::string& type) const;
    std::vector<int64_t> findEdgeIdsByProperty(const std::string& key, const PropertyValue& value) const;

    uint64_t getLookupCount() const { return lookupCount.load(); }
    uint64_t getHitCount() const { return hitCount.load(); }
    void resetStatistics() {
        lookupCount.reset();
        hitCount.reset();
    }

    // --- Entity events -------------------------------------------------------------
    void onNodeAdded(const Node& node) override;
    void onNodesAdded(const std::vector<Node>& nodes) override;
    void onNodeUpdated(const Node& oldNode, const Node& newNode) override;
    void onNodeDeleted(const Node& node) override;
    void onEdgeAdded(const Edge& edge) override;
    void onEdgesAdded(const std::vector<Edge>& edges) override;
    void onEdgeUpdated(const Edge& oldEdge, const Edge& newEdge) override;
    void onEdgeDeleted(const Edge& edge) override;

    void updateCompositeIndexForNode(const Node& node) const;
    void removeCompositeIndexForNode(const Node& node) const;

private:
    class CapacityValidator;
    class VectorShapeValidator;

    std::unique_lock<std::recursive_mutex> holdEvents() const;
    void registerSystemEntry(const std::string& name, const std::string& entityType) const;
    std::shared_ptr<EntityTypeIndexManager> managerFor(const std::string& entityType) const;
    std::vector<std::string> labelNames(const Node& node) const;
    std::vector<int64_t> counted(std::vector<int64_t> ids) const;

    std::shared_ptr<storage::FileStorage> storage;
    std::shared_ptr<storage::DataManager> dataManager;
    std::shared_ptr<EntityTypeIndexManager> nodeIndexManager;
    std::shared_ptr<EntityTypeIndexManager> edgeIndexManager;
    std::shared_ptr<VectorIndexManager> vectorIndexManager;
    std::unique_ptr<IndexBuilder> indexBuilder;
    // Serialises the schema and persistence operations.
    mutable std::recursive_mutex mutex;
    // Bumped by every lookup, on the lookup's own cache line.
    mutable concurrent::SlotCounter lookupCount;
    mutable concurrent::SlotCounter hitCount;
    mutable DropGuard dropGuard;  // guarded by mutex
    mutable std::atomic<uint64_t> schemaGeneration{0};
};

} // namespace graph::query::indexes
