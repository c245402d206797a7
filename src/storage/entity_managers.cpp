/*
 * Turns entity operations on six kinds into pending changes and id bookkeeping. BaseEntityManager
 * holds the shared path: add and update record through setEntityDirty, addBatch through
 * upsertBatch, and remove checks the entity and calls the kind's doRemove, which ends in retire.
 * The leaf classes differ only in kind, except StateManager, which also keeps keyToId_ from state
 * key to id and adjusts it around the base calls. allocatorOf picks the id allocator by template
 * type.
 */
#include "storage/entity_managers.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/state.hpp"
#include "database/logger.hpp"
#include "index/index.hpp"
#include "storage/data_manager.hpp"
#include "storage/id_allocator.hpp"
#include "storage/persistence_manager.hpp"
#include "storage/segment_header.hpp"
#include "storage/segment_index_manager.hpp"
#include "storage/segment_tracker.hpp"

namespace graph::storage {

namespace {

// A segment is worth compacting once this share of its slots can be reused.
constexpr double kCompactionThreshold = 0.3;

template <class T>
constexpr EntityType kindOf() {
    return EntityTypeOf<T>::value;
}

template <class T>
const std::shared_ptr<IDAllocator>& allocatorOf(const DataManager& dataManager) {
    const std::shared_ptr<IDAllocator>& allocator = dataManager.getIdAllocator(kindOf<T>());
    if (!allocator) {
        throw std::logic_error("No ID allocator for entity kind " +
                               std::to_string(static_cast<uint32_t>(kindOf<T>())) + ".");
    }
    return allocator;
}

}  // namespace

template <class T>
void BaseEntityManager<T>::add(T& entity) {
    if (entity.getId() == 0) entity.setId(this->doAllocateId());
    dataManager_->setEntityDirty(DirtyEntityInfo<T>{EntityChangeType::ADDED, entity});
}

template <class T>
void BaseEntityManager<T>::update(const T& entity) {
    if (entity.getId() == 0) return;
    if (!entity.isActive()) throw std::runtime_error("Update inactive entity");
    // An entity changed before its addition was saved is still new to the file.
    const std::optional<DirtyEntityInfo<T>> pending = dataManager_->getDirtyInfo<T>(entity.getId());
    // Calling such an entity MODIFIED would claim a stored record that does not exist yet, so
    // ADDED sticks through repeated updates for as long as the addition is pending.
    const EntityChangeType change = pending && pending->changeType == EntityChangeType::ADDED
                                        ? EntityChangeType::ADDED
                                        : EntityChangeType::MODIFIED;
    dataManager_->setEntityDirty(DirtyEntityInfo<T>{change, entity});
    dataManager_->checkAndTriggerAutoFlush();
}

// Dispatches through the virtual doRemove, so a StateManager drops its key before the record is
// retired. The flag is set only after that returns without an exception, and a data manager that
// gives no flag is accepted.
template <class T>
void BaseEntityManager<T>::remove(T& entity) {
    if (entity.getId() == 0 || !entity.isActive()) return;
    this->doRemove(entity);
    log::Log::debug("Entity of type {} with ID {} marked for deletion.",
                    std::string(1, static_cast<char>('0' + static_cast<uint32_t>(kindOf<T>()))), entity.getId());
    if (std::atomic<bool>* flag = dataManager_->getCompactionPendingFlag()) flag->exchange(true);
}

template <class T>
T BaseEntityManager<T>::get(int64_t id) {
    return dataManager_->getEntityFromMemoryOrDisk<T>(id);
}

// An entity that comes back with id 0 or inactive is left out, so the result can be shorter than
// ids and positions need not correspond; a live id listed twice appears twice.
template <class T>
std::vector<T> BaseEntityManager<T>::getBatch(const std::vector<int64_t>& ids) {
    std::vector<T> result;
    result.reserve(ids.size());
    for (const int64_t id : ids) {
        T entity = this->get(id);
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

// Ids {0, 7, 0} with a reservation starting at 20 become {20, 7, 21}: preset ids stay, and only
// the gaps are counted and filled. A batch with all ids set reserves none.
template <class T>
void BaseEntityManager<T>::addBatch(std::vector<T>& entities) {
    if (entities.empty()) return;
    const uint64_t withoutId =
        static_cast<uint64_t>(std::count_if(entities.begin(), entities.end(), [](const T& e) { return e.getId() == 0; }));
    if (withoutId > 0) {
        int64_t next = allocatorOf<T>(*dataManager_)->allocateBatch(withoutId);
        for (T& entity : entities) {
            if (entity.getId() == 0) entity.setId(next++);
        }
    }
    dataManager_->getPersistenceManager()->upsertBatch(entities, EntityChangeType::ADDED);
}

template <class T>
int64_t BaseEntityManager<T>::allocateFromKindAllocator() const {
    return allocatorOf<T>(*dataManager_)->allocate();
}

template <class T>
void BaseEntityManager<T>::retire(T& entity) const {
    const int64_t id = entity.getId();
    allocatorOf<T>(*dataManager_)->free(id);
    dataManager_->markEntityDeleted(entity);

    const std::shared_ptr<SegmentTracker>& tracker = dataManager_->getSegmentTracker();
    const uint64_t offset = tracker->getSegmentOffsetForEntityId(kindOf<T>(), id);
    // Offset 0 means there is no segment to mark for this id; the deletion itself is already
    // recorded.
    if (offset == 0) return;
    const SegmentHeader header = tracker->getSegmentHeader(offset);
    if (header.capacity == 0) return;
    // Slots never used plus used slots no longer active; a damaged header
    // cannot push the share outside [0, 1].
    const uint64_t capacity = header.capacity;
    // Capping keeps the unsigned capacity - used from wrapping below zero.
    const uint64_t used = std::min<uint64_t>(header.usedSlots, capacity);
    // With capacity 100, 80 used and 15 inactive, 20 + 15 = 35 slots are reclaimable, a share of
    // 0.35 that marks the segment; with 5 inactive it is 0.25 and does not. When no used slot is
    // active, the whole capacity counts.
    const uint64_t reclaimable =
        header.inactiveCount >= header.usedSlots ? capacity
                                                 : capacity - used + std::min<uint64_t>(header.inactiveCount, used);
    const double ratio = static_cast<double>(reclaimable) / static_cast<double>(capacity);
    if (ratio >= kCompactionThreshold) tracker->markForCompaction(offset, true);
}

// The member bodies live in this source file, so each kind needs its instantiation here, after the
// definitions, to match the extern declaration in the header; a new kind needs both.
template class BaseEntityManager<Node>;
template class BaseEntityManager<Edge>;
template class BaseEntityManager<Property>;
template class BaseEntityManager<Blob>;
template class BaseEntityManager<Index>;
template class BaseEntityManager<State>;

// --- Leaves -------------------------------------------------------------------

int64_t NodeManager::doAllocateId() { return allocateFromKindAllocator(); }
// The doRemove overrides are the step remove calls after its checks. Called directly, they skip
// the test for id 0 or an inactive entity and leave the compaction flag unset.
void NodeManager::doRemove(Node& node) { retire(node); }

int64_t EdgeManager::doAllocateId() { return allocateFromKindAllocator(); }
void EdgeManager::doRemove(Edge& edge) { retire(edge); }

int64_t PropertyManager::doAllocateId() { return allocateFromKindAllocator(); }
void PropertyManager::doRemove(Property& property) { retire(property); }

int64_t BlobManager::doAllocateId() { return allocateFromKindAllocator(); }
void BlobManager::doRemove(Blob& blob) { retire(blob); }

int64_t IndexEntityManager::doAllocateId() { return allocateFromKindAllocator(); }
void IndexEntityManager::doRemove(Index& index) { retire(index); }

// --- State manager ------------------------------------------------------------

StateManager::StateManager(DataManager* dataManager) : BaseEntityManager<State>(dataManager) { populateKeyToIdMap(); }

// The constructor calls this, so the data manager must already provide its segment index manager
// by then. Only chain heads with a key are entered; should two share a key, the one read last
// wins.
void StateManager::populateKeyToIdMap() {
    keyToId_.clear();
    DataManager& dataManager = *getDataManagerPtr();
    const auto segments = dataManager.getSegmentIndexManager()->getSegmentIndexForType(
        static_cast<uint32_t>(EntityType::State));
    for (const SegmentIndexManager::SegmentIndex& segment : segments) {
        // An inverted range is skipped, since its unsigned length could wrap to a huge limit; ids
        // 65 to 74 give 10.
        if (segment.endId < segment.startId) continue;
        const uint64_t length = static_cast<uint64_t>(segment.endId) - static_cast<uint64_t>(segment.startId) + 1;
        for (const State& state : dataManager.getEntitiesInRange<State>(segment.startId, segment.endId, length)) {
            if (!isChainHeadState(state)) continue;
            std::string key = state.getKey();
            if (!key.empty()) keyToId_[std::move(key)] = state.getId();
        }
    }
}

State StateManager::findByKey(const std::string& key) {
    const auto it = keyToId_.find(key);
    if (it == keyToId_.end()) return State{};
    return get(it->second);
}

bool StateManager::isChainHeadState(const State& state) {
    return state.getId() != 0 && state.isActive() && state.getPrevStateId() == 0;
}

void StateManager::add(State& state) {
    BaseEntityManager<State>::add(state);
    // The id is certain only after the base call, which assigns one when it is 0. An existing
    // entry for the key is replaced.
    const std::string key = state.getKey();
    if (!key.empty()) keyToId_[key] = state.getId();
}

void StateManager::update(const State& state) {
    // A refused update must leave the key map as it was: only an update the
    // base will record may move a key.
    if (state.getId() == 0) return;
    if (!state.isActive()) throw std::runtime_error("Update inactive entity");
    // Must be read before the base update records the new state, or the old key could no longer be
    // found and its entry would stay behind.
    const std::string storedKey = get(state.getId()).getKey();
    const std::string newKey = state.getKey();
    if (storedKey != newKey) {
        if (!storedKey.empty()) {
            const auto it = keyToId_.find(storedKey);
            // The old entry goes only if it still names this state; another state may have taken
            // the key over since.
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
    retire(state);
}

}  // namespace graph::storage
