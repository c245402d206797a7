#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace graph {
class Node;
class Edge;
class Property;
class Blob;
class Index;
class State;
}  // namespace graph

namespace graph::storage {

class DataManager;

// The per-kind storage service under the data manager, held through this
// interface.
template <class T>
class EntityManagerInterface {
public:
    virtual ~EntityManagerInterface() = default;

    virtual void add(T& entity) = 0;
    virtual void update(const T& entity) = 0;
    virtual void remove(T& entity) = 0;
    virtual T get(int64_t id) = 0;
    virtual std::vector<T> getBatch(const std::vector<int64_t>& ids) = 0;
    virtual std::vector<T> getInRange(int64_t firstId, int64_t lastId, uint64_t limit) = 0;
    virtual void addToCache(const T& entity) = 0;
    virtual void clearCache() = 0;
    virtual void addBatch(std::vector<T>& entities) = 0;
    virtual int64_t doAllocateId() = 0;
    virtual void doRemove(T& entity) = 0;
};

// Hands out ids for new entities, records every addition, update and
// removal as a pending change through the data manager, and reads through
// the data manager's read paths. It keeps no state of its own: pending
// changes live in the change registry, stored entities in the file.
//
// No lock of its own: one writer at a time is assumed (the transaction gate).
template <class T>
class BaseEntityManager : public EntityManagerInterface<T> {
public:
    // The data manager owns the manager and outlives it.
    explicit BaseEntityManager(DataManager* dataManager) : dataManager_(dataManager) {}

    // Gives an entity with id 0 a new id (written back) and records it as
    // added.
    void add(T& entity) override;
    // Records the entity as modified, or as added while its addition is
    // still pending. Id 0 is ignored; an inactive entity is refused.
    void update(const T& entity) override;
    // Removes an active entity with a non-zero id (others are ignored) and
    // flags the file for compaction.
    void remove(T& entity) override;
    // The entity as the calling reader sees it; the empty record when none.
    T get(int64_t id) override;
    // The live entities among ids, in the order asked; others are skipped.
    std::vector<T> getBatch(const std::vector<int64_t>& ids) override;
    std::vector<T> getInRange(int64_t firstId, int64_t lastId, uint64_t limit) override;
    void addToCache(const T&) override {}
    // Empties the page cache, which all kinds share.
    void clearCache() override;
    // Entities with id 0 get consecutive fresh ids from one reservation, in
    // vector order; all are recorded as added in one call.
    void addBatch(std::vector<T>& entities) override;

    DataManager* getDataManagerPtr() { return dataManager_; }
    const DataManager* getDataManagerPtr() const { return dataManager_; }

protected:
    // The id of a fresh entity of the kind.
    int64_t allocateFromKindAllocator() const;
    // The storage side of a deletion: frees the id, records the deletion
    // and flags the segment for compaction once 30 % of it is reclaimable.
    void retire(T& entity) const;

private:
    DataManager* dataManager_;
};

extern template class BaseEntityManager<Node>;
extern template class BaseEntityManager<Edge>;
extern template class BaseEntityManager<Property>;
extern template class BaseEntityManager<Blob>;
extern template class BaseEntityManager<Index>;
extern template class BaseEntityManager<State>;

class NodeManager : public BaseEntityManager<Node> {
public:
    using BaseEntityManager<Node>::BaseEntityManager;
    int64_t doAllocateId() override;
    void doRemove(Node& node) override;
};

class EdgeManager : public BaseEntityManager<Edge> {
public:
    using BaseEntityManager<Edge>::BaseEntityManager;
    int64_t doAllocateId() override;
    void doRemove(Edge& edge) override;
};

class PropertyManager : public BaseEntityManager<Property> {
public:
    using BaseEntityManager<Property>::BaseEntityManager;
    int64_t doAllocateId() override;
    void doRemove(Property& property) override;
};

class BlobManager : public BaseEntityManager<Blob> {
public:
    using BaseEntityManager<Blob>::BaseEntityManager;
    int64_t doAllocateId() override;
    void doRemove(Blob& blob) override;
};

class IndexEntityManager : public BaseEntityManager<Index> {
public:
    using BaseEntityManager<Index>::BaseEntityManager;
    int64_t doAllocateId() override;
    void doRemove(Index& index) override;
};

// The state kind's manager; it also maps the key of every chain head to the
// head's id. The map is rebuilt from the state segments when the manager is
// created and kept current by add, update and remove.
class StateManager : public BaseEntityManager<State> {
public:
    explicit StateManager(DataManager* dataManager);

    // Enters a non-empty key after the base addition.
    void add(State& state) override;
    // Moves the key entry when the key differs from the stored record's,
    // then the base update.
    void update(const State& state) override;
    int64_t doAllocateId() override;
    // Drops the key, then retires the state.
    void doRemove(State& state) override;

    // Rebuilds the key map from the state segments the segment index lists.
    void populateKeyToIdMap();
    // The head state of key, read through the data manager; a default state
    // (id 0) for a key not in the map.
    State findByKey(const std::string& key);
    // Live, non-zero id and first of its chain.
    static bool isChainHeadState(const State& state);

private:
    // Plain map: writes come one at a time and never alongside readers.
    std::unordered_map<std::string, int64_t> keyToId_;
};

}  // namespace graph::storage
