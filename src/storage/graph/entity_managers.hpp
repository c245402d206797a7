#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/property_value.hpp"

namespace graph {
class BlobChainManager;
class StateChainManager;
class Node;
class Edge;
class Property;
class Blob;
class Index;
class State;
}  // namespace graph

namespace graph::storage {

class DataManager;
class DeletionManager;
template <class T>
struct StagedStore;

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
    virtual PropertyMap getProperties(int64_t id) = 0;
    virtual void addProperties(int64_t id, const PropertyMap& properties) = 0;
    virtual void removeProperty(int64_t id, const std::string& key) = 0;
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
    // The data manager owns the manager and outlives it. The deletion
    // manager does the storage side of every removal.
    BaseEntityManager(DataManager* dataManager, std::shared_ptr<DeletionManager> deletionManager);

    // Gives an entity with id 0 a new id (written back) and records it as
    // added.
    void add(T& entity) override;
    // Records the entity as modified, or as added while its addition is
    // still pending. Id 0 is ignored; an inactive entity is refused.
    void update(const T& entity) override;
    // Removes an active entity with a non-zero id through doRemove (others
    // are ignored) and flags the file for compaction.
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
    // The id part of addBatch alone: nothing is recorded.
    void assignIds(std::vector<T>& entities);
    // Nodes and edges: the property manager's getEntityProperties,
    // addEntityProperties and removeEntityProperty of the kind. Other kinds
    // have no property map: an empty map, and no change.
    PropertyMap getProperties(int64_t id) override;
    void addProperties(int64_t id, const PropertyMap& properties) override;
    void removeProperty(int64_t id, const std::string& key) override;

    DataManager* getDataManagerPtr() { return dataManager_; }
    const DataManager* getDataManagerPtr() const { return dataManager_; }

protected:
    // The id of a fresh entity of the kind.
    int64_t allocateFromKindAllocator() const;
    DeletionManager& deletionManager() const;

private:
    DataManager* dataManager_;
    std::shared_ptr<DeletionManager> deletionManager_;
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

// Keeps every edge it adds or removes linked into its nodes' chains.
class EdgeManager : public BaseEntityManager<Edge> {
public:
    using BaseEntityManager<Edge>::BaseEntityManager;
    // The base addition, with the edge made the head of its source's
    // outgoing and its target's incoming chain before it is recorded
    // (links end up in edge).
    void add(Edge& edge) override;
    int64_t doAllocateId() override;
    // Unlinks the edge from both chains with its links as stored (a
    // caller's copy may predate later links), then deletes it.
    void doRemove(Edge& edge) override;
    // "out", "in", or both chains for any other text.
    std::vector<Edge> findByNode(int64_t nodeId, const std::string& direction) const;
};

// Decides where the property map of a node or edge is kept (nowhere, one
// property record, or a compressed blob chain), moves it there and reads it
// back. The entity record names the place through propertyStorageType and
// propertyEntityId. A map whose encoding takes at most
// kMaxPropertyRecordMapSize bytes fits one record slot; longer maps go to a
// chain.
//
// The templates below are instantiated for Node and Edge. No lock of its
// own: stores run under the single writer; reads may run on many threads.
class PropertyManager : public BaseEntityManager<Property> {
public:
    // A slot of 256 bytes less the record's 21-byte head.
    static constexpr uint32_t kMaxPropertyRecordMapSize = 235;

    using BaseEntityManager<Property>::BaseEntityManager;
    int64_t doAllocateId() override;
    void doRemove(Property& property) override;

    // The exact length of the map's encoding (4 + per entry 4 + key length +
    // encoded value), computed without encoding the map.
    static uint32_t calculateSerializedSize(const PropertyMap& properties);
    static void serializeProperties(std::ostream& os, const PropertyMap& properties);
    // Throws std::runtime_error for input that ends early or is damaged.
    static PropertyMap deserializeProperties(std::istream& is);
    // Reads and decodes the chain; its errors pass on.
    PropertyMap getPropertiesFromBlob(int64_t headBlobId) const;

    // Moves the entity's carried map into new storage and names it in the
    // entity (NONE for an empty map); the carried map is emptied. The new
    // storage is written before the old one is released, so a failed store
    // (a map over the chain limit) leaves the entity and its old storage as
    // they were. The entity record itself is not recorded here.
    template <class T>
    void storeProperties(T& entity);
    template <class T>
    void storePropertiesInPropertyEntity(T& entity, const PropertyMap& properties);
    template <class T>
    void storePropertiesInBlob(T& entity, const PropertyMap& properties);
    // Releases the storage the entity names; the entity is not changed.
    template <class T>
    void cleanupExternalProperties(const T& entity);
    // Whether the entity's stored map (not its carried one) holds the key;
    // an unreadable chain answers false.
    template <class T>
    bool hasExternalProperty(const T& entity, const std::string& key);
    // Sum of key lengths and value size estimates over the carried and the
    // stored map; 0 for no live entity.
    template <class T>
    uint64_t calculateEntityTotalPropertySize(int64_t id);

    // The complete map: carried entries overlaid with stored ones (stored
    // wins). Empty when the id names no live entity.
    template <class T>
    PropertyMap getEntityProperties(int64_t id);
    // The same for an entity the caller has just read, without reading it
    // again.
    template <class T>
    PropertyMap getEntityPropertiesOf(const T& entity);
    // Stores the entity's map with the given entries assigned over it, and
    // records the entity. Throws std::runtime_error for an id that names no
    // live entity.
    template <class T>
    void addEntityProperties(int64_t id, const PropertyMap& properties);
    // Takes the key out of the carried and the stored map and records the
    // entity; nothing for a missing entity or key. A record-held map stays
    // in its record and a chain-held one in a chain.
    template <class T>
    void removeEntityProperty(int64_t id, const std::string& key);

private:
    // A store in two halves: write the new storage and name it in the
    // entity; later release what the entity named before. unstage drops the
    // new storage and names the old one again.
    template <class T>
    StagedStore<T> stageProperties(T& entity);
    template <class T>
    void unstageProperties(T& entity, const StagedStore<T>& staged);
    template <class T>
    void releaseStaged(const T& entity, const StagedStore<T>& staged);
};

class BlobManager : public BaseEntityManager<Blob> {
public:
    BlobManager(DataManager* dataManager, std::shared_ptr<BlobChainManager> blobChainManager,
                std::shared_ptr<DeletionManager> deletionManager);
    int64_t doAllocateId() override;
    void doRemove(Blob& blob) override;

    // The blob chains of other components, always compressed.
    std::string readBlobChain(int64_t headBlobId) const;
    std::vector<Blob> createBlobChain(int64_t ownerId, uint32_t ownerType, const std::string& data) const;
    std::vector<Blob> updateBlobChain(int64_t headBlobId, int64_t ownerId, uint32_t ownerType,
                                      const std::string& data) const;
    void deleteBlobChain(int64_t headBlobId) const;

private:
    BlobChainManager& chains() const;

    std::shared_ptr<BlobChainManager> blobChainManager_;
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
    // Reads the key map from the state segments unless readKeys is false.
    StateManager(DataManager* dataManager, std::shared_ptr<StateChainManager> stateChainManager,
                 std::shared_ptr<DeletionManager> deletionManager, bool readKeys = true);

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

    // The property map stored under key: written (into a blob chain when
    // storeInBlob or when it is long), read (empty for a missing key) and
    // removed with its chain.
    void addStateProperties(const std::string& key, const PropertyMap& properties, bool storeInBlob);
    PropertyMap getStateProperties(const std::string& key);
    void removeState(const std::string& key);

private:
    StateChainManager& chains() const;

    std::shared_ptr<StateChainManager> stateChainManager_;
    // Plain map: writes come one at a time and never alongside readers.
    std::unordered_map<std::string, int64_t> keyToId_;
};

}  // namespace graph::storage
