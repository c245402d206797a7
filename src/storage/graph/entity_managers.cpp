/*
 * Gives each entity kind its add, update, remove and read operations on top of the data manager.
 * Shared behaviour sits in BaseEntityManager, which assigns ids and records changes as dirty
 * entries in the data manager, while the kind-specific managers supply the id allocation and the
 * removal step. Removals run from remove through doRemove into the deletion manager; edges are
 * unlinked from their chains before that, and nodes and edges first take their stored property
 * link. The state manager also keeps a map from key to chain head, which has to follow its adds,
 * updates, removals and rebuilds.
 */
#include "storage/graph/entity_managers.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/index.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/state.hpp"
#include "storage/chains/blob_chain_manager.hpp"
#include "storage/chains/state_chain_manager.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file/segment_index_manager.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/deletion_manager.hpp"
#include "storage/graph/relationship_traversal.hpp"
#include "storage/graph/state_properties.hpp"
#include "storage/pager/persistence_manager.hpp"
#include "util/logger.hpp"

namespace graph::storage {

namespace {

template <class T>
constexpr EntityType kindOf() {
    return EntityTypeOf<T>::value;
}

// Callers get a non-null allocator or an exception naming the kind's number.
template <class T>
const std::shared_ptr<IDAllocator>& allocatorOf(const DataManager& dataManager) {
    const std::shared_ptr<IDAllocator>& allocator = dataManager.getIdAllocator(kindOf<T>());
    if (!allocator) {
        throw std::logic_error("No ID allocator for entity kind " +
                               std::to_string(static_cast<uint32_t>(kindOf<T>())) + ".");
    }
    return allocator;
}

traversal::RelationshipTraversal& relationshipTraversal(const DataManager& dataManager) {
    const std::shared_ptr<traversal::RelationshipTraversal>& traversal = dataManager.getRelationshipTraversal();
    if (!traversal) throw std::logic_error("The data manager is not initialized: call initialize first.");
    return *traversal;
}

}  // namespace

// The data manager is kept as a plain pointer and is not owned, so it must outlive this manager.
template <class T>
BaseEntityManager<T>::BaseEntityManager(DataManager* dataManager, std::shared_ptr<DeletionManager> deletionManager)
    : dataManager_(dataManager), deletionManager_(std::move(deletionManager)) {
    if (dataManager_ == nullptr) throw std::invalid_argument("An entity manager needs a data manager.");
    if (!deletionManager_) throw std::invalid_argument("An entity manager needs a deletion manager.");
}

template <class T>
void BaseEntityManager<T>::add(T& entity) {
    // An id set by the caller is kept; only 0 asks for a new one.
    if (entity.getId() == 0) entity.setId(this->doAllocateId());
    dataManager_->setEntityDirty(DirtyEntityInfo<T>{EntityChangeType::ADDED, entity});
}

template <class T>
void BaseEntityManager<T>::update(const T& entity) {
    if (entity.getId() == 0) return;
    if (!entity.isActive()) throw std::runtime_error("Update inactive entity");
    // An entity changed before its addition was saved is still new to the file.
    const std::optional<DirtyEntityInfo<T>> pending = dataManager_->getDirtyInfo<T>(entity.getId());
    // Node 7 added and then updated before a save stays ADDED; updated after the save, with no
    // pending entry, it becomes MODIFIED.
    const EntityChangeType change = pending && pending->changeType == EntityChangeType::ADDED
                                        ? EntityChangeType::ADDED
                                        : EntityChangeType::MODIFIED;
    dataManager_->setEntityDirty(DirtyEntityInfo<T>{change, entity});
    // Comes after the change is recorded, so that a flush started here can include it.
    dataManager_->checkAndTriggerAutoFlush();
}

template <class T>
void BaseEntityManager<T>::remove(T& entity) {
    // A second removal of the same inactive entity stops here, so its id is not freed twice.
    if (entity.getId() == 0 || !entity.isActive()) return;
    this->doRemove(entity);
    log::Log::debug("Entity of type {} with ID {} marked for deletion.",
                    std::string(1, static_cast<char>('0' + static_cast<uint32_t>(kindOf<T>()))), entity.getId());
    // Raised only when doRemove has not thrown. The data manager may have no flag, hence the null
    // test.
    if (std::atomic<bool>* flag = dataManager_->getCompactionPendingFlag()) flag->exchange(true);
}

template <class T>
T BaseEntityManager<T>::get(int64_t id) {
    return dataManager_->getEntityFromMemoryOrDisk<T>(id);
}

template <class T>
std::vector<T> BaseEntityManager<T>::getBatch(const std::vector<int64_t>& ids) {
    std::vector<T> result;
    result.reserve(ids.size());
    for (const int64_t id : ids) {
        T entity = this->get(id);
        // Missing and inactive entities are dropped, so the result can be shorter than ids and
        // positions need not match; found entities keep the order asked for.
        if (entity.getId() != 0 && entity.isActive()) result.push_back(std::move(entity));
    }
    return result;
}

template <class T>
std::vector<T> BaseEntityManager<T>::getInRange(int64_t firstId, int64_t lastId, uint64_t limit) {
    return dataManager_->getEntitiesInRange<T>(firstId, lastId, limit);
}

template <class T>
void BaseEntityManager<T>::clearCache() {
    dataManager_->clearCache();
}

template <class T>
void BaseEntityManager<T>::addBatch(std::vector<T>& entities) {
    if (entities.empty()) return;
    assignIds(entities);
    // The batch goes to the persistence manager directly, not through add: the linking in
    // EdgeManager::add and the key entry in StateManager::add are not made by this call.
    dataManager_->getPersistenceManager()->upsertBatch(entities, EntityChangeType::ADDED);
}

template <class T>
void BaseEntityManager<T>::assignIds(std::vector<T>& entities) {
    const uint64_t withoutId = static_cast<uint64_t>(
        std::count_if(entities.begin(), entities.end(), [](const T& e) { return e.getId() == 0; }));
    if (withoutId > 0) {
        // Freed ids first, as single inserts take them: a batch must not
        // grow the file while deleted slots wait.
        std::vector<int64_t> reused;
        // With three entities lacking ids, reused holding 4 and 9 and a return of 21, they get 4,
        // 9 and 21 in list order. Entities that carry an id are neither counted nor changed.
        int64_t next = allocatorOf<T>(*dataManager_)->allocateBatchReusing(withoutId, reused);
        size_t taken = 0;
        for (T& entity : entities) {
            if (entity.getId() != 0) continue;
            entity.setId(taken < reused.size() ? reused[taken++] : next++);
        }
    }
}

template <class T>
PropertyMap BaseEntityManager<T>::getProperties(int64_t id) {
    // Only nodes and edges are served; for other kinds this branch is compiled out and the result
    // is an empty map, as it is without a property manager.
    if constexpr (std::is_same_v<T, Node> || std::is_same_v<T, Edge>) {
        // Held for the call: the data manager may replace its managers.
        if (const std::shared_ptr<PropertyManager> properties = dataManager_->getPropertyManager()) {
            return properties->getEntityProperties<T>(id);
        }
    }
    (void)id;
    return {};
}

// Does nothing, without an error, for other kinds or when there is no property manager.
template <class T>
void BaseEntityManager<T>::addProperties(int64_t id, const PropertyMap& properties) {
    if constexpr (std::is_same_v<T, Node> || std::is_same_v<T, Edge>) {
        if (const std::shared_ptr<PropertyManager> manager = dataManager_->getPropertyManager()) {
            manager->addEntityProperties<T>(id, properties);
        }
    }
    (void)id;
    (void)properties;
}

template <class T>
void BaseEntityManager<T>::removeProperty(int64_t id, const std::string& key) {
    if constexpr (std::is_same_v<T, Node> || std::is_same_v<T, Edge>) {
        if (const std::shared_ptr<PropertyManager> manager = dataManager_->getPropertyManager()) {
            manager->removeEntityProperty<T>(id, key);
        }
    }
    (void)id;
    (void)key;
}

template <class T>
int64_t BaseEntityManager<T>::allocateFromKindAllocator() const {
    return allocatorOf<T>(*dataManager_)->allocate();
}

template <class T>
DeletionManager& BaseEntityManager<T>::deletionManager() const {
    return *deletionManager_;
}

// The member templates are defined in this file, so the instantiations other files link against
// are made here; a new entity kind needs a line of its own.
template class BaseEntityManager<Node>;
template class BaseEntityManager<Edge>;
template class BaseEntityManager<Property>;
template class BaseEntityManager<Blob>;
template class BaseEntityManager<Index>;
template class BaseEntityManager<State>;

// --- Leaves -------------------------------------------------------------------

int64_t NodeManager::doAllocateId() { return allocateFromKindAllocator(); }

void NodeManager::doRemove(Node& node) {
    // The property link as stored: a caller's copy may predate a change of
    // the node's properties.
    const Node stored = get(node.getId());
    // If the node no longer reads back under its id, the caller's property link is used as it is.
    if (stored.getId() == node.getId()) {
        node.setPropertyEntityId(stored.getPropertyEntityId(), stored.getPropertyStorageType());
    }
    deletionManager().deleteNode(node);
}

void EdgeManager::add(Edge& edge) {
    // The id must exist before linking, because the neighbours refer to the edge by it.
    if (edge.getId() == 0) edge.setId(doAllocateId());
    // Linked first and then stored once, links and all: the same end state
    // as storing it and then linking it, without rewriting the new entry.
    DataManager& dm = *getDataManagerPtr();
    // The callback does the storing, in place of BaseEntityManager::add, which is not called here.
    relationshipTraversal(dm).linkNewEdge(
        edge, [&dm](const Edge& linked) { dm.setEntityDirty(DirtyEntityInfo<Edge>{EntityChangeType::ADDED, linked}); });
}

int64_t EdgeManager::doAllocateId() { return allocateFromKindAllocator(); }

void EdgeManager::doRemove(Edge& edge) {
    // Unlinking with stale links would cut live edges out of the chains. An
    // edge that no longer reads back is in no chain any more.
    Edge stored = get(edge.getId());
    if (stored.getId() == edge.getId()) {
        // The stored copy supplies the links to cut, while the caller's copy takes over the
        // property link, which deleteEdge needs to clear the property storage.
        relationshipTraversal(*getDataManagerPtr()).unlinkEdge(stored);
        edge.setPropertyEntityId(stored.getPropertyEntityId(), stored.getPropertyStorageType());
    }
    // The caller's copy is what gets recorded as deleted, so it must not carry links to former
    // neighbours.
    edge.setNextOutEdgeId(0);
    edge.setPrevOutEdgeId(0);
    edge.setNextInEdgeId(0);
    edge.setPrevInEdgeId(0);
    deletionManager().deleteEdge(edge);
}

std::vector<Edge> EdgeManager::findByNode(int64_t nodeId, const std::string& direction) const {
    return getDataManagerPtr()->findEdgesByNode(nodeId, direction);
}

int64_t PropertyManager::doAllocateId() { return allocateFromKindAllocator(); }
void PropertyManager::doRemove(Property& property) { deletionManager().deleteProperty(property); }

BlobManager::BlobManager(DataManager* dataManager, std::shared_ptr<BlobChainManager> blobChainManager,
                         std::shared_ptr<DeletionManager> deletionManager)
    : BaseEntityManager<Blob>(dataManager, std::move(deletionManager)),
      blobChainManager_(std::move(blobChainManager)) {}

int64_t BlobManager::doAllocateId() { return allocateFromKindAllocator(); }
void BlobManager::doRemove(Blob& blob) { deletionManager().deleteBlob(blob); }

// Tested on use rather than in the constructor, so a blob manager without a chain manager fails
// only on chain operations.
BlobChainManager& BlobManager::chains() const {
    if (!blobChainManager_) throw std::logic_error("The blob manager has no blob chain manager.");
    return *blobChainManager_;
}

std::string BlobManager::readBlobChain(int64_t headBlobId) const { return chains().readBlobChain(headBlobId); }

std::vector<Blob> BlobManager::createBlobChain(int64_t ownerId, uint32_t ownerType, const std::string& data) const {
    return chains().createBlobChain(ownerId, ownerType, data, true);
}

std::vector<Blob> BlobManager::updateBlobChain(int64_t headBlobId, int64_t ownerId, uint32_t ownerType,
                                               const std::string& data) const {
    return chains().updateBlobChain(headBlobId, ownerId, ownerType, data, true);
}

void BlobManager::deleteBlobChain(int64_t headBlobId) const { chains().deleteBlobChain(headBlobId); }

int64_t IndexEntityManager::doAllocateId() { return allocateFromKindAllocator(); }
void IndexEntityManager::doRemove(Index& index) { deletionManager().deleteIndex(index); }

// --- State manager ------------------------------------------------------------

StateManager::StateManager(DataManager* dataManager, std::shared_ptr<StateChainManager> stateChainManager,
                           std::shared_ptr<DeletionManager> deletionManager, bool readKeys)
    : BaseEntityManager<State>(dataManager, std::move(deletionManager)),
      stateChainManager_(std::move(stateChainManager)) {
    // Reads through the data manager, so its segment index must be ready by now. Without readKeys
    // the map starts empty, and findByKey misses states stored earlier until the map is rebuilt.
    if (readKeys) populateKeyToIdMap();
}

StateChainManager& StateManager::chains() const {
    if (!stateChainManager_) throw std::logic_error("The state manager has no state chain manager.");
    return *stateChainManager_;
}

void StateManager::addStateProperties(const std::string& key, const PropertyMap& properties, bool storeInBlob) {
    state::addStateProperties(chains(), *this, key, properties, storeInBlob);
}

PropertyMap StateManager::getStateProperties(const std::string& key) {
    return state::getStateProperties(chains(), *this, key);
}

void StateManager::removeState(const std::string& key) {
    state::removeState(chains(), *this, key);
    // The head's deletion drops the key already; a chain whose head could not
    // be read must not leave the key pointing at it either.
    keyToId_.erase(key);
}

void StateManager::populateKeyToIdMap() {
    keyToId_.clear();
    DataManager& dataManager = *getDataManagerPtr();
    // Every id handed out, not only those the state segments cover: a state
    // written and not yet saved lies past them (a rollback rebuilds the map
    // while such writes are pending).
    int64_t last = 0;
    // Without an allocator the upper bound comes from the segments alone.
    if (const auto& allocator = dataManager.getIdAllocator(EntityType::State)) last = allocator->getCurrentMaxId();
    auto segments = dataManager.getSegmentIndexManager()->getSegmentIndexForType(
        static_cast<uint32_t>(EntityType::State));
    // The walk below only moves upward, so it needs ascending start ids.
    std::sort(segments.begin(), segments.end(),
              [](const auto& a, const auto& b) { return a.startId < b.startId; });
    for (const SegmentIndexManager::SegmentIndex& segment : segments) last = std::max(last, segment.endId);

    auto collect = [&](int64_t first, int64_t end, uint64_t limit) {
        for (const State& state : dataManager.getEntitiesInRange<State>(first, end, limit)) {
            // Later links of a chain are skipped, so a key leads to the first state of its chain.
            if (!isChainHeadState(state)) continue;
            std::string key = state.getKey();
            // If two heads share a key, the one collected later wins.
            if (!key.empty()) keyToId_[std::move(key)] = state.getId();
        }
    };
    // Segment by segment, and the gaps between them (where only pending
    // states can be) in one range read each: the walk is bounded by the
    // file and the pending changes, never by a counter read from the file.
    constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
    // With segments 1 to 100 and 201 to 300 and last at 350, the reads are 1 to 100, 101 to 200,
    // 201 to 300 and 301 to 350.
    int64_t next = 1;
    for (const SegmentIndexManager::SegmentIndex& segment : segments) {
        // A segment wholly behind the walk is covered already; one partly behind is read from next
        // on.
        if (segment.endId < next) continue;
        if (segment.startId > next) collect(next, segment.startId - 1, kUnlimited);
        const int64_t first = std::max(next, segment.startId);
        // The limit is the number of ids in the range, both ends included: 201 to 300 gives 100.
        collect(first, segment.endId, static_cast<uint64_t>(segment.endId - first) + 1);
        // Adding 1 to this endId would overflow, and no larger id can follow.
        if (segment.endId == std::numeric_limits<int64_t>::max()) return;
        next = segment.endId + 1;
    }
    // The tail past the last segment, or the whole range when there are no segments.
    if (next <= last) collect(next, last, kUnlimited);
}

State StateManager::findByKey(const std::string& key) {
    const auto it = keyToId_.find(key);
    // An unknown key yields a default-constructed State rather than an error.
    if (it == keyToId_.end()) return State{};
    return get(it->second);
}

bool StateManager::isChainHeadState(const State& state) {
    return state.getId() != 0 && state.isActive() && state.getPrevStateId() == 0;
}

void StateManager::add(State& state) {
    // The base goes first because it assigns the id the map needs. An existing entry for the key
    // is then replaced.
    BaseEntityManager<State>::add(state);
    const std::string key = state.getKey();
    if (!key.empty()) keyToId_[key] = state.getId();
}

void StateManager::update(const State& state) {
    // A refused update must leave the key map as it was: only an update the
    // base will record may move a key.
    if (state.getId() == 0) return;
    if (!state.isActive()) throw std::runtime_error("Update inactive entity");
    // Read before the base records the update, after which the old key could no longer be looked
    // up.
    const std::string storedKey = get(state.getId()).getKey();
    const std::string newKey = state.getKey();
    if (storedKey != newKey) {
        if (!storedKey.empty()) {
            const auto it = keyToId_.find(storedKey);
            // When state 7 changes its key from a to b, the entry for a is erased only if it names
            // 7; if it names 9, it stays. The entry for b then points to 7.
            if (it != keyToId_.end() && it->second == state.getId()) keyToId_.erase(it);
        }
        if (!newKey.empty()) keyToId_[newKey] = state.getId();
    }
    BaseEntityManager<State>::update(state);
}

int64_t StateManager::doAllocateId() { return allocateFromKindAllocator(); }

void StateManager::doRemove(State& state) {
    const std::string key = state.getKey();
    if (!key.empty()) {
        // Another head entered under the same key later keeps its entry.
        const auto it = keyToId_.find(key);
        if (it != keyToId_.end() && it->second == state.getId()) keyToId_.erase(it);
    }
    // Frees the id, so the map entry naming it had to go first; a reused id could otherwise be
    // found under the old key.
    deletionManager().deleteState(state);
}

}  // namespace graph::storage
