#include "storage/graph/data_manager.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "core/binary_io.hpp"
#include "core/blob.hpp"
#include "storage/chains/blob_chain_manager.hpp"
#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/serializer.hpp"
#include "core/state.hpp"
#include "storage/chains/state_chain_manager.hpp"
#include "core/index.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/graph/deletion_manager.hpp"
#include "storage/graph/entity_managers.hpp"
#include "storage/file/file_mapping.hpp"
#include "storage/file/file_header.hpp"
#include "storage/pager/flush_snapshot.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/pager/page_buffer_pool.hpp"
#include "storage/graph/relationship_traversal.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/segment_index_manager.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/pager/slot_codec.hpp"
#include "storage/file/storage_io.hpp"
#include "storage/graph/transaction_context.hpp"

namespace graph::storage {

namespace L = DatabaseFileLayout;

thread_local bool DataManager::readOnlyMode_ = false;
thread_local const CommittedSnapshot* DataManager::currentSnapshot_ = nullptr;

namespace {

using slot_codec::decodeSlot;
using slot_codec::encodeSlot;

template <class T>
constexpr uint32_t kindOf() {
    return static_cast<uint32_t>(EntityTypeOf<T>::value);
}

template <class T, class Snapshot>
const DirtyEntityMap<T>& changesOf(const Snapshot& snapshot) {
    if constexpr (std::is_same_v<T, Node>) return snapshot.nodes;
    else if constexpr (std::is_same_v<T, Edge>) return snapshot.edges;
    else if constexpr (std::is_same_v<T, Property>) return snapshot.properties;
    else if constexpr (std::is_same_v<T, Blob>) return snapshot.blobs;
    else if constexpr (std::is_same_v<T, Index>) return snapshot.indexes;
    else return snapshot.states;
}

// Slots of a segment that have been handed out, bounded by the segment's
// size whatever a damaged header claims.
uint32_t usedSlotsOf(const SegmentHeader& header) {
    return std::min({header.usedSlots, header.capacity, L::SLOTS_PER_SEGMENT});
}

// The ids of [startId, endId] that the segment's used slots hold; false when
// there are none. Computed without overflow for any stored startId.
bool overlapOf(const SegmentHeader& header, int64_t startId, int64_t endId, int64_t& first, int64_t& last) {
    const uint32_t used = usedSlotsOf(header);
    if (used == 0 || startId > endId) return false;
    const int64_t segFirst = header.startId;
    int64_t segLast = 0;
    if (__builtin_add_overflow(segFirst, static_cast<int64_t>(used - 1), &segLast)) {
        segLast = std::numeric_limits<int64_t>::max();
    }
    first = std::max(segFirst, startId);
    last = std::min(segLast, endId);
    return first <= last;
}

uint64_t slotOffset(uint64_t segmentOffset, uint64_t slotIndex) {
    return segmentOffset + L::SEGMENT_HEADER_SIZE + L::SLOT_SIZE * slotIndex;
}

template <class Manager>
Manager& require(const std::shared_ptr<Manager>& manager) {
    if (!manager) throw std::logic_error("The data manager is not initialized: call initialize first.");
    return *manager;
}

}  // namespace

template <class T>
T emptyEntity() {
    T entity;
    entity.setActive(false);
    return entity;
}

namespace {

// The slot of id in a segment image, decoded without any test; the empty
// record when the image's own header does not place the id inside it.
template <class T>
T decodeFromImage(const uint8_t* image, size_t size, int64_t id) {
    if (size < L::SEGMENT_HEADER_SIZE) return emptyEntity<T>();
    const int64_t startId = utils::loadLE<int64_t>(reinterpret_cast<const char*>(image) + 24);
    if (id < startId) return emptyEntity<T>();
    const uint64_t slot = static_cast<uint64_t>(id) - static_cast<uint64_t>(startId);
    // The segment index places ids, but the image's own header decides where
    // the slot lies; never decode outside the image.
    if (slot >= L::SLOTS_PER_SEGMENT) return emptyEntity<T>();
    const uint64_t at = slotOffset(0, slot);
    if (at + L::SLOT_SIZE > size) return emptyEntity<T>();
    return decodeSlot<T>(reinterpret_cast<const char*>(image) + at);
}

// Reused by every segment read of the thread that is not kept in the cache.
PageBytes& scratchSegment() {
    thread_local PageBytes buffer(L::SEGMENT_SIZE);
    return buffer;
}

// Reused by every page read of the thread.
uint8_t* scratchPage() {
    thread_local std::array<uint8_t, PAGE_SIZE> buffer;
    return buffer.data();
}

// Where id lies in a cached segment, placed by the first id the segment's
// own header gave when it was read: false when outside the segment.
bool slotInSegment(const CachedSegment& segment, int64_t id, uint64_t& slot) {
    if (id < segment.startId) return false;
    slot = static_cast<uint64_t>(id) - static_cast<uint64_t>(segment.startId);
    return slot < L::SLOTS_PER_SEGMENT;
}

}  // namespace

// --- Construction -------------------------------------------------------------

DataManager::DataManager(std::shared_ptr<std::fstream> fileStream, uint64_t cacheCapacity, FileHeader& fileHeader,
                         IdAllocators idAllocators, std::shared_ptr<SegmentTracker> segmentTracker,
                         std::shared_ptr<StorageIO> storageIO)
    : fileStream_(std::move(fileStream)),
      fileHeader_(fileHeader),
      // The capacity counts segments' worth of bytes; the pool holds pages.
      pageCache_(std::make_unique<PageBufferPool>(
          cacheCapacity > UINT64_MAX / L::SEGMENT_SIZE ? UINT64_MAX : cacheCapacity * L::SEGMENT_SIZE)),
      idAllocators_(std::move(idAllocators)),
      segmentTracker_(std::move(segmentTracker)),
      storageIO_(std::move(storageIO)) {
    if (!segmentTracker_) throw std::invalid_argument("The data manager needs a segment tracker.");
    if (storageIO_ && storageIO_->getReadFd() != -1) mapping_ = std::make_shared<FileMapping>(storageIO_->getReadFd());
    persistenceManager_ = std::make_shared<PersistenceManager>();
    segmentIndexManager_ = std::make_shared<SegmentIndexManager>(segmentTracker_);
    segmentTracker_->setSegmentIndexManager(segmentIndexManager_);
}

DataManager::~DataManager() { closeFileHandles(); }

void DataManager::initialize(bool segmentIndexesBuilt, bool readStateKeys) {
    // The components built here refer back to the data manager, which must
    // already be shared: fail with std::bad_weak_ptr before building any.
    const std::shared_ptr<DataManager> self = shared_from_this();
    deletionManager_ = std::make_shared<DeletionManager>(self, segmentTracker_, idAllocators_);
    relationshipTraversal_ = std::make_shared<traversal::RelationshipTraversal>(self);
    if (!segmentIndexesBuilt) initializeSegmentIndexes();
    initializeManagers(readStateKeys);
}

void DataManager::initializeSegmentIndexes() {
    const uint64_t* heads = fileHeader_.chainHeads;
    segmentIndexManager_->initialize(heads[0], heads[1], heads[2], heads[3], heads[4], heads[5], false);
}

void DataManager::initializeManagers(bool readStateKeys) {
    const std::shared_ptr<DataManager> self = shared_from_this();
    if (!deletionManager_) deletionManager_ = std::make_shared<DeletionManager>(self, segmentTracker_, idAllocators_);
    blobChainManager_ = std::make_shared<BlobChainManager>(self);
    stateChainManager_ = std::make_shared<StateChainManager>(self);
    propertyManager_ = std::make_shared<PropertyManager>(this, deletionManager_);
    nodeManager_ = std::make_shared<NodeManager>(this, deletionManager_);
    edgeManager_ = std::make_shared<EdgeManager>(this, deletionManager_);
    blobManager_ = std::make_shared<BlobManager>(this, blobChainManager_, deletionManager_);
    indexEntityManager_ = std::make_shared<IndexEntityManager>(this, deletionManager_);
    stateManager_ = std::make_shared<StateManager>(this, stateChainManager_, deletionManager_, readStateKeys);
}

// --- Flush hooks and page cache -----------------------------------------------

bool DataManager::hasUnsavedChanges() const { return persistenceManager_->hasUnsavedChanges(); }

FlushSnapshot DataManager::prepareFlushSnapshot() const { return persistenceManager_->createSnapshot(); }

void DataManager::commitFlushSnapshot() const { persistenceManager_->commitSnapshot(); }

void DataManager::invalidateDirtySegments(const FlushSnapshot& snapshot) const {
    if (snapshot.nodes.empty() && snapshot.edges.empty() && snapshot.properties.empty() &&
        snapshot.blobs.empty() && snapshot.indexes.empty() && snapshot.states.empty()) {
        return;
    }
    // Readers that began a segment read before this point drop what they read.
    cacheGeneration_.fetch_add(1);
    // A cached segment gets the saved slots written into a copy of its image
    // rather than being dropped: writes scattered over many segments would
    // otherwise read each of them whole again after every save. A segment
    // whose image cannot take a change (no record, an image that no longer
    // describes the segment there) is dropped instead. A page nobody else
    // holds is patched where it lies.
    auto apply = [&](const auto& changes, EntityType kind) {
        using Info = typename std::decay_t<decltype(changes)>::mapped_type;
        std::map<uint64_t, std::vector<std::pair<int64_t, const Info*>>> bySegment;
        for (const auto& [id, info] : changes) {
            const uint64_t offset = segmentIndexManager_->findSegmentForId(static_cast<uint32_t>(kind), id);
            if (offset != 0) bySegment[offset].emplace_back(id, &info);
        }
        for (const auto& entry : bySegment) {
            // Plain names: the patch lambda below cannot capture a binding.
            const uint64_t offset = entry.first;
            const auto& saved = entry.second;
            if (!pageCache_->peekSegment(offset)) continue;
            // Asked before the pool is locked: the patch must not call out.
            const int64_t trackedStart = segmentTracker_->getSegmentHeader(offset).startId;
            pageCache_->patchSegment(offset, [&](SegmentPatch& patch) {
                const int64_t startId = patch.startId();
                if (startId != trackedStart) return false;
                for (const auto& [id, info] : saved) {
                    const uint64_t slot = static_cast<uint64_t>(id - startId);
                    if (!info->entity || id < startId || slot >= L::SLOTS_PER_SEGMENT) return false;
                    // A page not held is read from the file, which has the change.
                    if (uint8_t* at = patch.slotForWrite(slot)) encodeSlot(*info->entity, reinterpret_cast<char*>(at));
                }
                return true;
            });
        }
    };
    apply(snapshot.nodes, EntityType::Node);
    apply(snapshot.edges, EntityType::Edge);
    apply(snapshot.properties, EntityType::Property);
    apply(snapshot.blobs, EntityType::Blob);
    apply(snapshot.indexes, EntityType::Index);
    apply(snapshot.states, EntityType::State);
}

void DataManager::invalidateDirtySegments(const SavedSlots& saved) const {
    // Readers that began a segment read before this point drop what they
    // read; held pages are looked up again.
    cacheGeneration_.fetch_add(1);
    for (const auto& entry : saved) {
        // Plain names: the patch lambda below cannot capture a binding.
        const uint64_t offset = entry.first;
        const auto& segment = entry.second;
        if (!segment.complete) {
            pageCache_->invalidate(offset);
            continue;
        }
        if (!pageCache_->peekSegment(offset)) continue;
        // Asked before the pool is locked: the patch must not call out.
        const int64_t trackedStart = segmentTracker_->getSegmentHeader(offset).startId;
        pageCache_->patchSegment(offset, [&](SegmentPatch& patch) {
            if (patch.startId() != trackedStart) return false;
            for (const SavedSegmentSlots::Run& run : segment.runs) {
                for (uint32_t k = 0; k < run.count; ++k) {
                    // A page not held is read from the file, which has the change.
                    uint8_t* at = patch.slotForWrite(run.firstSlot + k);
                    if (at != nullptr)
                        std::memcpy(at, segment.images.data() + run.imageAt + uint64_t{k} * L::SLOT_SIZE, L::SLOT_SIZE);
                }
            }
            return true;
        });
    }
}

void DataManager::setMaxDirtyEntities(uint64_t count) const { persistenceManager_->maxDirtyEntities = count; }

void DataManager::setAutoFlushCallback(std::function<void()> callback) const {
    persistenceManager_->autoFlushCallback = std::move(callback);
}

void DataManager::checkAndTriggerAutoFlush() const {
    // A write transaction holds its changes back until it commits.
    if (persistenceManager_->autoFlushSuppressed.load()) return;
    persistenceManager_->checkAndTriggerAutoFlush();
}

void DataManager::clearCache() const {
    cacheGeneration_.fetch_add(1);
    pageCache_->clear();
}

void DataManager::closeFileHandles() const {
    if (mapping_) mapping_->close();
}

void DataManager::fileTruncating(uint64_t size) const {
    if (mapping_) mapping_->truncating(size);
}

const uint8_t* DataManager::mappedFileBytes(uint64_t offset, uint64_t length) const {
    return mapping_ ? mapping_->view(offset, length) : nullptr;
}

const uint8_t* DataManager::mappedSegmentBytes(uint64_t offset) const {
    if (!mapping_) return nullptr;
    const uint8_t* bytes = mapping_->view(offset, L::SEGMENT_SIZE);
    if (bytes == nullptr || !segmentTracker_->needsSlotCheck(offset)) return bytes;
    // Checked where the file lies; a mismatch may be a save writing the
    // segment meanwhile: look again before calling it damaged.
    for (int attempt = 0;; ++attempt) {
        if (segmentTracker_->checkSlotArea(offset, bytes + L::SEGMENT_HEADER_SIZE)) return bytes;
        if (attempt == 2) segmentTracker_->throwChecksumMismatch(offset);
    }
}

bool DataManager::readDescriptorOpen() const { return storageIO_ && storageIO_->getReadFd() != -1; }

int64_t DataManager::preadBytes(void* buffer, uint64_t count, int64_t offset) const {
    if (!readDescriptorOpen()) return -1;
    if (offset < 0) throw std::invalid_argument("preadBytes needs a non-negative file offset.");
    return static_cast<int64_t>(storageIO_->readAt(static_cast<uint64_t>(offset), buffer, count));
}

// --- Pending-change helpers ---------------------------------------------------

template <class T>
void DataManager::setEntityDirty(const DirtyEntityInfo<T>& info) const {
    if (info.entity && info.entity->getId() == 0) return;
    persistenceManager_->upsert(info);
}

template <class T>
std::optional<DirtyEntityInfo<T>> DataManager::getDirtyInfo(int64_t id) const {
    return persistenceManager_->getDirtyInfo<T>(id);
}

template <class T>
void DataManager::markEntityDeleted(T& entity) const {
    const int64_t id = entity.getId();
    const std::optional<DirtyEntityInfo<T>> info = getDirtyInfo<T>(id);
    // A pending addition may still meet a live record in the file: a save
    // that wrote it before the id was freed and handed out again. Dropping
    // the addition would bring that record back, so it is deleted instead.
    if (!info || info->changeType != EntityChangeType::ADDED || storedRecordLive<T>(id)) {
        entity.setActive(false);
        persistenceManager_->upsert(DirtyEntityInfo<T>{EntityChangeType::DELETED, entity});
    } else {
        // Never saved: dropping the addition keeps it out of the file. When
        // a save in flight holds the addition, the registry records a
        // deletion of its own instead, and the caller's record is deleted
        // with it.
        persistenceManager_->remove<T>(id);
        const std::optional<DirtyEntityInfo<T>> after = getDirtyInfo<T>(id);
        if (after && after->changeType == EntityChangeType::DELETED) entity.setActive(false);
    }
    checkAndTriggerAutoFlush();
}

template <class T>
bool DataManager::storedRecordLive(int64_t id) const {
    return findAndReadEntity<T>(id).has_value();
}

template <class T>
std::vector<DirtyEntityInfo<T>> DataManager::getDirtyEntityInfos(const std::vector<EntityChangeType>& types) const {
    std::vector<DirtyEntityInfo<T>> all = persistenceManager_->getAllDirtyInfos<T>();
    bool wanted[3] = {false, false, false};
    for (const EntityChangeType type : types) {
        const auto n = static_cast<uint32_t>(type);
        if (n < 3) wanted[n] = true;
    }
    if (wanted[0] && wanted[1] && wanted[2]) return all;
    std::vector<DirtyEntityInfo<T>> selected;
    for (DirtyEntityInfo<T>& info : all) {
        const auto n = static_cast<uint32_t>(info.changeType);
        if (n < 3 && wanted[n]) selected.push_back(std::move(info));
    }
    return selected;
}

template <class T>
uint64_t DataManager::findSegmentForEntityId(int64_t id) const {
    return segmentIndexManager_->findSegmentForId(kindOf<T>(), id);
}

// --- Reads by id --------------------------------------------------------------

template <class T>
T DataManager::getEntity(int64_t id) const {
    return getEntityFromMemoryOrDisk<T>(id);
}

template <class T>
T DataManager::getEntityFromMemoryOrDisk(int64_t id) const {
    if (currentSnapshot_ != nullptr) return getEntityWithSnapshot<T>(id, currentSnapshot_);
    // The dirty image comes back as a copy of its own: move it out.
    std::optional<DirtyEntityInfo<T>> info = persistenceManager_->getDirtyInfo<T>(id);
    if (info) {
        if (info->changeType == EntityChangeType::DELETED) return emptyEntity<T>();
        if (info->entity) return std::move(*info->entity);
    }
    return readStoredEntity<T>(id);
}

template <class T>
T DataManager::getEntityWithSnapshot(int64_t id, const CommittedSnapshot* snapshot) const {
    if (snapshot != nullptr) {
        const DirtyEntityMap<T>& changes = changesOf<T>(*snapshot);
        const auto it = changes.find(id);
        if (it != changes.end()) {
            if (it->second.changeType == EntityChangeType::DELETED) return emptyEntity<T>();
            if (it->second.entity) return *it->second.entity;
        }
    }
    return readStoredEntity<T>(id);
}

template <class T>
T DataManager::readStoredEntity(int64_t id, bool walk) const {
    SegmentIndexManager::SegmentIndex placed;
    if (!segmentIndexManager_->findSegmentEntryForId(kindOf<T>(), id, placed)) {
        checkChainWhole(kindOf<T>(), id);
        return emptyEntity<T>();
    }
    const uint64_t offset = placed.segmentOffset;

    T entity;
    bool decoded = false;
    // Decoded in place: the pool keeps the segment as it is until the
    // reading ends.
    const uint64_t placedSlot = id >= placed.startId ? static_cast<uint64_t>(id - placed.startId) : UINT64_MAX;
    if (const SegmentReading segment = pageCache_->readSegment(offset, placedSlot)) {
        uint64_t slot = 0;
        if (!slotInSegment(*segment, id, slot)) {
            // The segment's own header decides: nothing of it lies there.
            entity = emptyEntity<T>();
            decoded = true;
        } else if (const uint8_t* bytes = segment->slot(slot)) {
            entity = decodeSlot<T>(reinterpret_cast<const char*>(bytes));
            decoded = true;
        }
    }
    if (!decoded) {
        entity = readDescriptorOpen() ? readThroughSegment<T>(offset, id, placed.startId, walk) : loadFromDisk<T>(id);
    }
    checkRecordId(kindOf<T>(), offset, entity.getId(), id);
    if (entity.getId() == 0 || !entity.isActive()) return emptyEntity<T>();
    return entity;
}

template <class T>
T DataManager::getEntityHeld(int64_t id, HeldSegment& held, const CommittedSnapshot* snapshot) const {
    // The same order of sources as getEntityFromMemoryOrDisk.
    if (snapshot != nullptr) {
        const DirtyEntityMap<T>& changes = changesOf<T>(*snapshot);
        if (!changes.empty()) {
            const auto it = changes.find(id);
            if (it != changes.end()) {
                if (it->second.changeType == EntityChangeType::DELETED) return emptyEntity<T>();
                if (it->second.entity) return *it->second.entity;
            }
        }
    } else if (std::optional<DirtyEntityInfo<T>> info = persistenceManager_->getDirtyInfo<T>(id)) {
        if (info->changeType == EntityChangeType::DELETED) return emptyEntity<T>();
        if (info->entity) return std::move(*info->entity);
    }
    return readStoredEntityHeld<T>(id, held);
}

std::shared_ptr<const CachedSegment> DataManager::walkSegment(uint64_t offset, uint64_t slot) const {
    if (!readDescriptorOpen()) return nullptr;
    if (mapping_) {
        if (std::shared_ptr<const CachedSegment> cached = pageCache_->getSegment(offset, slot);
            cached && cached->slot(slot) != nullptr) {
            return cached;
        }
        if (const uint8_t* bytes = mappedSegmentBytes(offset)) {
            std::shared_ptr<const uint8_t> image(mapping_, bytes);
            pageCache_->putMapped(offset, image, slot);
            return PageBufferPool::mappedSegment(offset, std::move(image));
        }
    }
    if (pageCache_->getCapacity() != 0 && pageCache_->roomForSegment()) return nullptr;
    if (std::shared_ptr<const CachedSegment> cached = pageCache_->getSegment(offset, slot);
        cached && cached->slot(slot) != nullptr) {
        return cached;
    }
    auto image = std::make_shared<PageBytes>();
    if (!readSegmentImage(offset, *image)) return nullptr;  // a short last segment
    return PageBufferPool::uncachedSegment(offset, std::move(image));
}

[[gnu::always_inline]] inline const uint8_t* DataManager::heldSlot(int64_t id, const HeldSegment& held) const {
    if (id < held.firstId || id > held.lastId || !held.page || cacheGeneration_.load() != held.generation)
        return nullptr;
    uint64_t slot = 0;
    if (!slotInSegment(*held.page, id, slot)) return nullptr;
    const uint8_t* bytes = held.page->slot(slot);
    if (bytes != nullptr) held.page->touch(slot);
    return bytes;
}

template <class T>
T DataManager::readStoredEntityHeld(int64_t id, HeldSegment& held) const {
    // A save bumps the generation before it clears the registry entries it
    // wrote, so a registry miss after a save always sees the new generation.
    const uint64_t generation = cacheGeneration_.load();
    if (id < held.firstId || id > held.lastId || generation != held.generation || !held.page) {
        held.page.reset();
        held.lastId = -1;
        SegmentIndexManager::SegmentIndex entry;
        if (!segmentIndexManager_->findSegmentEntryForId(kindOf<T>(), id, entry)) {
            checkChainWhole(kindOf<T>(), id);
            return emptyEntity<T>();
        }
        const uint64_t placed = id >= entry.startId ? static_cast<uint64_t>(id - entry.startId) : 0;
        held.page = walkSegment(entry.segmentOffset, placed);
        const auto holdEntry = [&] {
            held.offset = entry.segmentOffset;
            held.firstId = entry.startId;
            held.lastId = entry.endId;
            held.generation = generation;
        };
        if (!held.page) {
            T entity = readStoredEntity<T>(id, true);
            // Whatever the read left in the cache serves the segment's next ids.
            held.page = pageCache_->peekSegment(entry.segmentOffset);
            if (held.page) holdEntry();
            return entity;
        }
        holdEntry();
    }
    uint64_t slot = 0;
    if (!slotInSegment(*held.page, id, slot)) return emptyEntity<T>();
    const uint8_t* bytes = held.page->slot(slot);
    if (bytes == nullptr) {
        // A page the pool dropped while the cache is full: the walk reads
        // the segment for itself.
        if (std::shared_ptr<const CachedSegment> walk = walkSegment(held.offset, slot)) {
            held.page = std::move(walk);
            if (slotInSegment(*held.page, id, slot)) bytes = held.page->slot(slot);
            if (bytes == nullptr) return emptyEntity<T>();
        }
    }
    const CachedSegment& segment = *held.page;
    if (bytes == nullptr) {
        // A page the pool dropped: a walk goes on through the whole segment.
        T entity = readDescriptorOpen() ? readThroughSegment<T>(held.offset, id, held.firstId, true) : loadFromDisk<T>(id);
        held.page = pageCache_->peekSegment(held.offset);
        if (!held.page) held.lastId = -1;
        checkRecordId(kindOf<T>(), held.offset, entity.getId(), id);
        if (entity.getId() == 0 || !entity.isActive()) return emptyEntity<T>();
        return entity;
    }
    segment.touch(slot);
    // A walk in id order reads the slots a few ids on next: ask for them
    // now, while this one is decoded.
    if (const uint8_t* next = segment.slot(slot + 4)) {
        __builtin_prefetch(next);
        __builtin_prefetch(next + 64);
    }
    T entity = decodeSlot<T>(reinterpret_cast<const char*>(bytes));
    checkRecordId(kindOf<T>(), held.offset, entity.getId(), id);
    if (entity.getId() == 0 || !entity.isActive()) return emptyEntity<T>();
    return entity;
}

bool DataManager::clampToNodeIds(int64_t& firstId, int64_t& lastId) const {
    const std::shared_ptr<IDAllocator>& allocator = idAllocators_[toIndex(EntityType::Node)];
    if (allocator) lastId = std::min(lastId, allocator->getCurrentMaxId());
    firstId = std::max<int64_t>(firstId, 1);
    return firstId <= lastId;
}

std::vector<int64_t> DataManager::getNodeIdsToScan() const {
    std::vector<int64_t> ids;
    const uint32_t kind = static_cast<uint32_t>(EntityType::Node);
    std::unordered_set<uint64_t> visited;
    for (uint64_t offset = segmentTracker_->getChainHead(kind); offset != 0 && visited.insert(offset).second;) {
        const SegmentHeader header = segmentTracker_->getSegmentHeader(offset);
        if (header.dataType != kind) break;
        const uint32_t used = std::min({header.usedSlots, header.capacity, DatabaseFileLayout::SLOTS_PER_SEGMENT});
        bool live = false;
        for (uint32_t slot = 0; slot < used && !live; ++slot) live = header.getBit(slot);
        // The whole used range of a segment with any live slot: a slot's own
        // record decides, as it did when every id was read.
        for (uint32_t slot = 0; live && slot < used; ++slot) {
            if (header.startId > std::numeric_limits<int64_t>::max() - slot) break;
            ids.push_back(header.startId + static_cast<int64_t>(slot));
        }
        offset = header.nextSegmentOffset;
    }
    if (currentSnapshot_ != nullptr) {
        for (const auto& [id, info] : currentSnapshot_->nodes) ids.push_back(id);
    } else {
        for (const DirtyEntityInfo<Node>& info : persistenceManager_->getAllDirtyInfos<Node>()) {
            if (info.entity) ids.push_back(info.entity->getId());
        }
    }
    std::erase_if(ids, [](int64_t id) { return id < 1; });
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::vector<Node> DataManager::getNodesWithProperties(int64_t firstId, int64_t lastId) const {
    std::vector<Node> result;
    if (!clampToNodeIds(firstId, lastId)) return result;
    result.reserve(static_cast<size_t>(std::min<int64_t>(lastId - firstId + 1, 1 << 20)));
    // Thread-local: set by this thread's transaction only, so one read serves
    // the whole walk.
    const CommittedSnapshot* const snapshot = currentSnapshot_;
    HeldSegment nodes;
    HeldSegment records;
    for (int64_t id = firstId;; ++id) {
        Node node = getEntityHeld<Node>(id, nodes, snapshot);
        if (node.getId() != 0 && node.isActive()) {
            // As the property manager assembles the map for getNodeProperties.
            const int64_t storedId = node.getPropertyEntityId();
            if (storedId != 0 && node.getPropertyStorageType() == PropertyStorageType::PROPERTY_ENTITY) {
                Property record = getEntityHeld<Property>(storedId, records, snapshot);
                if (node.getProperties().empty()) {
                    node.setProperties(record.takeProperties());
                } else {
                    PropertyMap merged = node.getProperties();
                    for (auto& [key, value] : record.takeProperties()) merged.insert_or_assign(key, std::move(value));
                    node.setProperties(std::move(merged));
                }
            } else if (storedId != 0 && node.getPropertyStorageType() == PropertyStorageType::BLOB) {
                node.setProperties(getNodeProperties(id));
            }
            result.push_back(std::move(node));
        }
        if (id == lastId) break;
    }
    return result;
}

void DataManager::visitEdgeEnds(int64_t typeId,
                                const std::function<void(int64_t source, int64_t target)>& visit) const {
    const std::shared_ptr<IDAllocator>& allocator = idAllocators_[toIndex(EntityType::Edge)];
    const int64_t lastId = allocator ? allocator->getCurrentMaxId() : 0;
    const CommittedSnapshot* const snapshot = currentSnapshot_;
    HeldSegment edges;
    for (int64_t id = 1; id <= lastId; ++id) {
        const Edge edge = getEntityHeld<Edge>(id, edges, snapshot);
        if (edge.getId() == 0 || !edge.isActive()) continue;
        if (typeId != 0 && edge.getTypeId() != typeId) continue;
        visit(edge.getSourceNodeId(), edge.getTargetNodeId());
    }
}

template <class T>
T DataManager::readThroughSegment(uint64_t offset, int64_t id, int64_t indexedStart, bool whole) const {
    const uint64_t generation = cacheGeneration_.load();
    if (const uint8_t* bytes = mappedSegmentBytes(offset)) {
        // The file's pages are the image: the pool keeps an entry over them,
        // no copy.
        T entity = decodeFromImage<T>(bytes, L::SEGMENT_SIZE, id);
        const int64_t startId = utils::loadLE<int64_t>(reinterpret_cast<const char*>(bytes) + 24);
        pageCache_->putMapped(offset, std::shared_ptr<const uint8_t>(mapping_, bytes),
                              id >= startId ? static_cast<uint64_t>(id - startId) : 0);
        if (cacheGeneration_.load() != generation) pageCache_->invalidate(offset);
        return entity;
    }
    if (pageCache_->getCapacity() == 0) {
        // Nothing is kept: read and checked in the thread's scratch buffer,
        // which stays hot.
        PageBytes& buffer = scratchSegment();
        if (!readSegmentImage(offset, buffer)) return loadFromDisk<T>(id);  // a short last segment
        return decodeFromImage<T>(buffer.data(), buffer.size(), id);
    }
    // The checksum covers the whole slot area, so only a segment whose slots
    // passed it since they were last written may be read a page at a time;
    // and only once the cache is full: while the segment fits, its image
    // serves later reads nearby from contiguous memory.
    if (!whole && !segmentTracker_->needsSlotCheck(offset) && !pageCache_->roomForSegment()) {
        const std::shared_ptr<const CachedSegment> segment = pageCache_->peekSegment(offset);
        const int64_t startId = segment ? segment->startId : indexedStart;
        uint64_t slot = 0;
        if (id >= startId && (slot = static_cast<uint64_t>(id - startId)) < L::SLOTS_PER_SEGMENT) {
            const auto k = static_cast<uint32_t>(slot / PAGE_SLOTS);
            uint8_t* page = scratchPage();
            const int64_t at = static_cast<int64_t>(offset + L::SEGMENT_HEADER_SIZE + uint64_t{k} * PAGE_SIZE);
            if (preadBytes(page, PAGE_SIZE, at) == static_cast<int64_t>(PAGE_SIZE)) {
                T entity = decodeSlot<T>(reinterpret_cast<const char*>(page) + (slot % PAGE_SLOTS) * L::SLOT_SIZE);
                // A save or clear that began after the read started may have
                // dropped this segment already; the page may predate its writes.
                if (pageCache_->putPage(offset, startId, k, page) && cacheGeneration_.load() != generation)
                    pageCache_->invalidate(offset);
                return entity;
            }
        }
    }
    T entity;
    if (pageCache_->roomForSegment()) {
        // Read straight into the image the cache keeps; a copy from a
        // scratch buffer costs a good part of the read.
        std::shared_ptr<uint8_t> image = pageCache_->newImage();
        // A short last segment: its slots are still read one by one.
        if (!readSegmentImage(offset, image.get())) return loadFromDisk<T>(id);
        entity = decodeFromImage<T>(image.get(), L::SEGMENT_SIZE, id);
        const int64_t startId = utils::loadLE<int64_t>(reinterpret_cast<const char*>(image.get()) + 24);
        pageCache_->putImage(offset, std::move(image), id >= startId ? static_cast<uint64_t>(id - startId) : 0);
    } else {
        PageBytes& image = scratchSegment();
        if (!readSegmentImage(offset, image)) return loadFromDisk<T>(id);
        entity = decodeFromImage<T>(image.data(), image.size(), id);
        const int64_t startId = utils::loadLE<int64_t>(reinterpret_cast<const char*>(image.data()) + 24);
        pageCache_->putSegment(offset, image.data(), id >= startId ? static_cast<uint64_t>(id - startId) : 0, whole);
    }
    if (cacheGeneration_.load() != generation) pageCache_->invalidate(offset);
    return entity;
}

bool DataManager::readSegmentImage(uint64_t offset, PageBytes& buffer) const {
    buffer.resize(L::SEGMENT_SIZE);
    return readSegmentImage(offset, buffer.data());
}

bool DataManager::readSegmentImage(uint64_t offset, uint8_t* buffer) const {
    // A mismatch may be a read that overlapped a save's writes: read again
    // before calling the segment damaged.
    for (int attempt = 0;; ++attempt) {
        const int64_t got = preadBytes(buffer, L::SEGMENT_SIZE, static_cast<int64_t>(offset));
        if (got != static_cast<int64_t>(L::SEGMENT_SIZE)) return false;
        if (!segmentTracker_->needsSlotCheck(offset)) return true;
        if (segmentTracker_->checkSlotArea(offset, buffer + L::SEGMENT_HEADER_SIZE)) return true;
        if (attempt == 2) segmentTracker_->throwChecksumMismatch(offset);
    }
}

void DataManager::verifySegmentImage(char* image, uint64_t offset) const {
    for (int attempt = 0; segmentTracker_->needsSlotCheck(offset) &&
                          !segmentTracker_->checkSlotArea(offset, reinterpret_cast<const uint8_t*>(image) +
                                                                      L::SEGMENT_HEADER_SIZE);
         ++attempt) {
        if (attempt == 2) segmentTracker_->throwChecksumMismatch(offset);
        const int64_t again = preadBytes(image, L::SEGMENT_SIZE, static_cast<int64_t>(offset));
        if (again != static_cast<int64_t>(L::SEGMENT_SIZE)) segmentTracker_->throwChecksumMismatch(offset);
    }
}

void DataManager::checkRecordId(uint32_t kind, uint64_t offset, int64_t stored, int64_t id) const {
    // A slot holds its own id's record or nothing (never written).
    if (stored == 0 || stored == id) return;
    segmentTracker_->throwSegmentCorruption(offset, std::string("the slot of ") + entityKindName(kind) + " id " +
                                                        std::to_string(id) + " holds the record of id " +
                                                        std::to_string(stored) + ".");
}

void DataManager::checkChainWhole(uint32_t kind, int64_t id) const {
    segmentTracker_->checkSegmentIds(kind);
    const uint64_t damage = segmentTracker_->getChainDamage(kind);
    if (damage == 0) return;
    throw std::runtime_error(std::string("The ") + entityKindName(kind) + " segment chain is damaged at offset " +
                             std::to_string(damage) + ", so the " + entityKindName(kind) + " with id " +
                             std::to_string(id) + " cannot be read.");
}

template <class T>
T DataManager::loadEntityDirect(int64_t id) const {
    const std::optional<DirtyEntityInfo<T>> info = persistenceManager_->getDirtyInfo<T>(id);
    if (info) {
        if (info->changeType == EntityChangeType::DELETED) return emptyEntity<T>();
        if (info->entity) return *info->entity;
    }
    return loadFromDisk<T>(id);
}

template <class T>
std::optional<T> DataManager::readEntityFromDisk(int64_t fileOffset) const {
    // Only positional reads: the shared file stream is never positioned here,
    // so concurrent readers cannot disturb each other or the stream's users.
    if (!readDescriptorOpen() || fileOffset < 0) return std::nullopt;
    char slot[L::SLOT_SIZE];
    if (storageIO_->readAt(static_cast<uint64_t>(fileOffset), slot, sizeof slot) < sizeof slot) return std::nullopt;
    T entity = decodeSlot<T>(slot);
    if (!entity.isActive()) return std::nullopt;
    return entity;
}

template <class T>
std::optional<T> DataManager::findAndReadEntity(int64_t id) const {
    const uint64_t offset = segmentIndexManager_->findSegmentForId(kindOf<T>(), id);
    if (offset == 0) {
        checkChainWhole(kindOf<T>(), id);
        return std::nullopt;
    }
    const SegmentHeader header = segmentTracker_->getSegmentHeader(offset);
    const uint64_t slot = static_cast<uint64_t>(id) - static_cast<uint64_t>(header.startId);
    if (slot >= usedSlotsOf(header)) return std::nullopt;
    std::optional<T> entity;
    if (const uint8_t* bytes = readDescriptorOpen() ? mappedSegmentBytes(offset) : nullptr) {
        T found = decodeSlot<T>(reinterpret_cast<const char*>(bytes) + slotOffset(0, slot));
        if (found.isActive()) entity = std::move(found);
    } else {
        if (readDescriptorOpen()) segmentTracker_->verifySlotArea(offset);
        entity = readEntityFromDisk<T>(static_cast<int64_t>(slotOffset(offset, slot)));
    }
    if (entity) checkRecordId(kindOf<T>(), offset, entity->getId(), id);
    return entity;
}

template <class T>
T DataManager::loadFromDisk(int64_t id) const {
    std::optional<T> entity = findAndReadEntity<T>(id);
    return entity ? std::move(*entity) : emptyEntity<T>();
}

Node DataManager::loadNodeFromDisk(int64_t id) const { return loadFromDisk<Node>(id); }
Edge DataManager::loadEdgeFromDisk(int64_t id) const { return loadFromDisk<Edge>(id); }
Property DataManager::loadPropertyFromDisk(int64_t id) const { return loadFromDisk<Property>(id); }
Blob DataManager::loadBlobFromDisk(int64_t id) const { return loadFromDisk<Blob>(id); }
Index DataManager::loadIndexFromDisk(int64_t id) const { return loadFromDisk<Index>(id); }
State DataManager::loadStateFromDisk(int64_t id) const { return loadFromDisk<State>(id); }

Node DataManager::getNode(int64_t id) const { return require(nodeManager_).get(id); }

void DataManager::prefetchNodes(const int64_t* ids, size_t count) const { prefetchSlots(kindOf<Node>(), ids, count); }
void DataManager::prefetchEdges(const int64_t* ids, size_t count) const { prefetchSlots(kindOf<Edge>(), ids, count); }

void DataManager::prefetchSlots(uint32_t kind, const int64_t* ids, size_t count) const {
    // Only a hint: nothing is decoded, so no checksum is due for these bytes.
    if (!mapping_) return;
    for (size_t i = 0; i < count; ++i) {
        SegmentIndexManager::SegmentIndex placed;
        if (!segmentIndexManager_->findSegmentEntryForId(kind, ids[i], placed) || ids[i] < placed.startId)
            continue;
        const uint64_t slot = static_cast<uint64_t>(ids[i] - placed.startId);
        if (slot >= L::SLOTS_PER_SEGMENT) continue;
        const uint8_t* bytes = mapping_->view(placed.segmentOffset, L::SEGMENT_SIZE);
        if (bytes == nullptr) continue;
        const uint8_t* at = bytes + L::SEGMENT_HEADER_SIZE + slot * L::SLOT_SIZE;
        __builtin_prefetch(at);
        __builtin_prefetch(at + 64);
    }
}
Edge DataManager::getEdge(int64_t id) const { return require(edgeManager_).get(id); }
std::vector<Node> DataManager::getNodeBatch(const std::vector<int64_t>& ids) const {
    return require(nodeManager_).getBatch(ids);
}
std::vector<Edge> DataManager::getEdgeBatch(const std::vector<int64_t>& ids) const {
    return require(edgeManager_).getBatch(ids);
}
Property DataManager::getProperty(int64_t id) const { return require(propertyManager_).get(id); }
Blob DataManager::getBlob(int64_t id) const { return require(blobManager_).get(id); }
Index DataManager::getIndex(int64_t id) const { return require(indexEntityManager_).get(id); }
State DataManager::getState(int64_t id) const { return require(stateManager_).get(id); }

// --- Range reads --------------------------------------------------------------

template <class T>
std::vector<T> DataManager::getEntitiesInRange(int64_t startId, int64_t endId, uint64_t limit) {
    if (startId > endId || limit == 0) return {};
    const uint64_t span = static_cast<uint64_t>(endId) - static_cast<uint64_t>(startId);  // length - 1
    if (limit - 1 > span) limit = span + 1;

    std::vector<T> result;
    // The limit may be far beyond what exists; grow with what is found.
    result.reserve(std::min<uint64_t>(limit, 4096));

    // Ids with any pending change: their stored images are stale or deleted.
    std::unordered_set<int64_t> pending;
    auto take = [&](int64_t id, DirtyEntityInfo<T>& info) {
        pending.insert(id);
        if (info.changeType != EntityChangeType::DELETED && info.entity) result.push_back(std::move(*info.entity));
    };
    constexpr uint64_t kIdWalkLimit = 65536;
    if (span < kIdWalkLimit) {
        for (int64_t id = startId;; ++id) {
            if (result.size() >= limit) return result;
            std::optional<DirtyEntityInfo<T>> info = persistenceManager_->getDirtyInfo<T>(id);
            if (info) take(id, *info);
            if (id == endId) break;
        }
    } else {
        // A wide range: walk the pending changes instead of every id.
        std::vector<std::pair<int64_t, DirtyEntityInfo<T>>> inRange;
        for (DirtyEntityInfo<T>& info : persistenceManager_->getAllDirtyInfos<T>()) {
            if (!info.entity) continue;
            const int64_t id = info.entity->getId();
            if (id >= startId && id <= endId) inRange.emplace_back(id, std::move(info));
        }
        std::sort(inRange.begin(), inRange.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [id, info] : inRange) {
            if (result.size() >= limit) return result;
            take(id, info);
        }
    }
    if (result.size() >= limit) return result;

    segmentTracker_->checkSegmentIds(kindOf<T>());
    for (const SegmentHeader& header : segmentTracker_->getSegmentsByType(kindOf<T>())) {
        int64_t first = 0;
        int64_t last = 0;
        if (!overlapOf(header, startId, endId, first, last)) continue;
        uint64_t pendingInside = 0;
        for (const int64_t id : pending) {
            if (id >= first && id <= last) ++pendingInside;
        }
        const uint64_t wanted = limit - result.size() + pendingInside;
        for (T& entity : readEntitiesFromSegment<T>(header.segmentOffset, first, last, wanted)) {
            if (pending.contains(entity.getId())) continue;
            result.push_back(std::move(entity));
            if (result.size() >= limit) return result;
        }
    }
    return result;
}

template <class T>
std::vector<T> DataManager::readEntitiesFromSegment(uint64_t segmentOffset, int64_t startId, int64_t endId,
                                                    uint64_t limit) const {
    if (segmentOffset == 0 || limit == 0) return {};
    const SegmentHeader header = segmentTracker_->getSegmentHeader(segmentOffset);
    int64_t first = 0;
    int64_t last = 0;
    if (!overlapOf(header, startId, endId, first, last)) return {};

    std::vector<T> result;
    const uint64_t length = static_cast<uint64_t>(last) - static_cast<uint64_t>(first) + 1;
    result.reserve(std::min(limit, length));
    if (!readDescriptorOpen()) return result;
    const uint64_t firstSlot = static_cast<uint64_t>(first) - static_cast<uint64_t>(header.startId);
    const uint8_t* slots = mappedSegmentBytes(segmentOffset);
    uint64_t whole = length;
    if (slots != nullptr) {
        slots += slotOffset(0, firstSlot);
    } else {
        segmentTracker_->verifySlotArea(segmentOffset);
        // The overlap's slots in one read; a slot cut off by the end of the
        // file is not read whole and gives no record.
        PageBytes& buffer = scratchSegment();
        buffer.resize(L::SEGMENT_SIZE);
        const int64_t got = preadBytes(buffer.data(), length * L::SLOT_SIZE,
                                       static_cast<int64_t>(slotOffset(segmentOffset, firstSlot)));
        whole = got > 0 ? static_cast<uint64_t>(got) / L::SLOT_SIZE : 0;
        slots = buffer.data();
    }
    for (uint64_t k = 0; k < std::min(whole, length); ++k) {
        T entity = decodeSlot<T>(reinterpret_cast<const char*>(slots) + k * L::SLOT_SIZE);
        const int64_t id = first + static_cast<int64_t>(k);
        checkRecordId(kindOf<T>(), segmentOffset, entity.getId(), id);
        if (!entity.isActive()) continue;
        result.push_back(std::move(entity));
        if (result.size() >= limit) break;
    }
    return result;
}

template <class T>
std::vector<T> DataManager::loadEntitiesFromSegment(uint64_t segmentOffset, int64_t startId, int64_t endId,
                                                    uint64_t limit) const {
    return readEntitiesFromSegment<T>(segmentOffset, startId, endId, limit);
}

std::vector<Node> DataManager::getNodesInRange(int64_t startId, int64_t endId, uint64_t limit) const {
    return require(nodeManager_).getInRange(startId, endId, limit);
}

std::vector<Edge> DataManager::getEdgesInRange(int64_t startId, int64_t endId, uint64_t limit) const {
    return require(edgeManager_).getInRange(startId, endId, limit);
}

// --- Node and edge writes -----------------------------------------------------

void DataManager::checkWritable() const {
    if (readOnlyMode_) throw std::runtime_error("Cannot perform write operation in read-only transaction");
}

// Without a transaction context (a bare data manager) nothing is kept.
template <class T>
void DataManager::recordAdd(const T& entity) const {
    if (transactionContext_) transactionContext_->recordAdd(entity);
}
template <class T>
void DataManager::recordUpdate(const T& entity, const T& before) const {
    if (transactionContext_) transactionContext_->recordUpdate(entity, before);
}
template <class T>
void DataManager::recordDelete(const T& before) const {
    if (transactionContext_) transactionContext_->recordDelete(before);
}

void DataManager::addNode(Node& node) const {
    checkWritable();
    utils::requireStorable(node.getProperties());
    observerManager_.validateNodeInsert(node, node.getProperties());
    require(nodeManager_).add(node);
    recordAdd(node);
    observerManager_.notifyNodeAdded(node);
}

void DataManager::addEdge(Edge& edge) const {
    checkWritable();
    utils::requireStorable(edge.getProperties());
    observerManager_.validateEdgeInsert(edge, edge.getProperties());
    // Also links the edge; the link writes are updates of their own.
    require(edgeManager_).add(edge);
    recordAdd(edge);
    observerManager_.notifyEdgeAdded(edge);
}

void DataManager::addNodes(std::vector<Node>& nodes) const {
    checkWritable();
    for (const Node& node : nodes) utils::requireStorable(node.getProperties());
    if (nodes.empty()) return;
    // A rejection stores none of the batch.
    for (const Node& node : nodes) observerManager_.validateNodeInsert(node, node.getProperties());
    observerManager_.validateNodesInsert(nodes);
    require(nodeManager_).addBatch(nodes);
    observerManager_.notifyNodesAdded(nodes);
    for (const Node& node : nodes) recordAdd(node);
    // Recorded again (still as added) so that the pending entry carries the
    // property link; no undo record and no event.
    NodeManager& manager = require(nodeManager_);
    PropertyManager& properties = require(propertyManager_);
    for (Node& node : nodes) {
        if (node.getProperties().empty()) continue;
        properties.storeProperties(node);
        manager.update(node);
    }
}

void DataManager::addEdges(std::vector<Edge>& edges) const {
    checkWritable();
    for (const Edge& edge : edges) utils::requireStorable(edge.getProperties());
    if (edges.empty()) return;
    for (const Edge& edge : edges) observerManager_.validateEdgeInsert(edge, edge.getProperties());
    observerManager_.validateEdgesInsert(edges);
    EdgeManager& manager = require(edgeManager_);
    manager.assignIds(edges);
    // The chains come out as single adds in vector order leave them, but
    // each end node and each old head is written once for the batch, and
    // every edge is recorded once, with its links.
    require(relationshipTraversal_).linkEdges(edges, [&](std::vector<Edge>& linked) { manager.addBatch(linked); });
    observerManager_.notifyEdgesAdded(edges);
    for (const Edge& edge : edges) recordAdd(edge);
    PropertyManager& properties = require(propertyManager_);
    for (Edge& edge : edges) {
        if (edge.getProperties().empty()) continue;
        properties.storeProperties(edge);
        manager.update(edge);
    }
}

namespace {

bool gainsLabel(const Node& before, const Node& after) {
    for (int64_t id : after.getLabelIds()) {
        if (id != 0 && !before.hasLabelId(id)) return true;
    }
    return false;
}

}  // namespace

void DataManager::updateNode(const Node& node) const {
    checkWritable();
    NodeManager& manager = require(nodeManager_);
    const Node before = manager.get(node.getId());
    // A label gained (SET n:Label) brings that label's constraints.
    if (before.getId() != 0 && gainsLabel(before, node)) {
        observerManager_.validateNodeLabelsGained(before, node, getNodeProperties(node.getId()));
    }
    recordUpdate(node, before);
    manager.update(node);
    observerManager_.notifyNodeUpdated(before, node);
}

void DataManager::updateEdge(const Edge& edge) const {
    checkWritable();
    EdgeManager& manager = require(edgeManager_);
    const Edge before = manager.get(edge.getId());
    // A new type brings that type's constraints.
    if (before.getId() != 0 && edge.getTypeId() != before.getTypeId()) {
        observerManager_.validateEdgeTypeChanged(before, edge, getEdgeProperties(edge.getId()));
    }
    recordUpdate(edge, before);
    manager.update(edge);
    observerManager_.notifyEdgeUpdated(before, edge);
}

template <class T>
T DataManager::readForLinks(int64_t id, bool& pendingAdd) const {
    pendingAdd = false;
    if (currentSnapshot_ != nullptr) return getEntityWithSnapshot<T>(id, currentSnapshot_);
    std::optional<DirtyEntityInfo<T>> info = persistenceManager_->getDirtyInfo<T>(id);
    if (info) {
        if (info->changeType == EntityChangeType::DELETED) return emptyEntity<T>();
        if (info->entity) {
            pendingAdd = info->changeType == EntityChangeType::ADDED;
            return std::move(*info->entity);
        }
    }
    return readStoredEntity<T>(id);
}

template <class T>
void DataManager::changeLinks(std::span<const int64_t> ids, std::span<LinkChange<T>> out,
                              const std::function<bool(size_t, T&)>& change) const {
    checkWritable();
    using State = PersistenceManager::PendingState;
    if (currentSnapshot_ == nullptr) {
        // One pointer, so that the registry's callback needs no allocation.
        struct Context {
            std::span<LinkChange<T>> out;
            const std::function<bool(size_t, T&)>& change;
        } context{out, change};
        persistenceManager_->patchPending<T>(ids, [c = &context](size_t k, T* entity, State state) {
            LinkChange<T>& link = c->out[k];
            link.found = state;
            link.stored = false;
            if (entity == nullptr) return;
            if (!entity->isActive()) throw std::runtime_error("Update inactive entity");
            link.before = *entity;
            if (!c->change(k, *entity)) return;
            link.after = *entity;
            link.stored = true;
        });
    } else {
        for (LinkChange<T>& link : out.first(ids.size())) {
            link.found = State::OTHER;
            link.stored = false;
        }
    }
    // The rest, read and written back whole, as updateNode does.
    for (size_t k = 0; k < ids.size(); ++k) {
        LinkChange<T>& link = out[k];
        if (link.found == State::ADDED || link.found == State::MODIFIED) continue;
        bool pendingAdd = false;
        T entity = link.found == State::NONE ? readStoredEntity<T>(ids[k]) : readForLinks<T>(ids[k], pendingAdd);
        link.before = entity;
        if (!change(k, entity)) continue;
        if (entity.getId() != 0) {
            if (!entity.isActive()) throw std::runtime_error("Update inactive entity");
            // Outside a write transaction an automatic save may have written
            // the addition since the read: ask again.
            if (!persistenceManager_->autoFlushSuppressed.load()) {
                const std::optional<DirtyEntityInfo<T>> pending = getDirtyInfo<T>(entity.getId());
                pendingAdd = pending && pending->changeType == EntityChangeType::ADDED;
            }
            // The registry checks the automatic flush itself.
            setEntityDirty(
                DirtyEntityInfo<T>{pendingAdd ? EntityChangeType::ADDED : EntityChangeType::MODIFIED, entity});
        }
        link.after = std::move(entity);
        link.stored = true;
    }
}

template <class T>
void DataManager::announceLinks(const LinkChange<T>& change, bool recordUndo) const {
    if (!change.stored) return;
    // Links change neither labels nor type, so no validator has a say.
    if (recordUndo && transactionContext_) transactionContext_->recordLinkUpdate(change.after, change.before);
    if constexpr (std::is_same_v<T, Node>) {
        observerManager_.notifyNodeUpdated(change.before, change.after);
    } else {
        observerManager_.notifyEdgeUpdated(change.before, change.after);
    }
}

template Node DataManager::readForLinks<Node>(int64_t, bool&) const;
template Edge DataManager::readForLinks<Edge>(int64_t, bool&) const;
template void DataManager::changeLinks<Node>(std::span<const int64_t>, std::span<LinkChange<Node>>,
                                            const std::function<bool(size_t, Node&)>&) const;
template void DataManager::changeLinks<Edge>(std::span<const int64_t>, std::span<LinkChange<Edge>>,
                                            const std::function<bool(size_t, Edge&)>&) const;
template void DataManager::announceLinks<Node>(const LinkChange<Node>&, bool) const;
template void DataManager::announceLinks<Edge>(const LinkChange<Edge>&, bool) const;

template <class T>
void DataManager::updateEntity(const T& entity) const {
    if constexpr (std::is_same_v<T, Node>) {
        updateNode(entity);
    } else {
        static_assert(std::is_same_v<T, Edge>, "updateEntity is for nodes and edges");
        updateEdge(entity);
    }
}

template void DataManager::updateEntity<Node>(const Node&) const;
template void DataManager::updateEntity<Edge>(const Edge&) const;

void DataManager::deleteNode(Node& node) const {
    checkWritable();
    NodeManager& manager = require(nodeManager_);
    const Node before = manager.get(node.getId());
    // Deleting what is already gone would free an id that may be in use
    // again.
    if (before.getId() == 0 || node.getId() == 0) return;
    // Observers hear the complete map of what goes: the caller's record may
    // carry none of the stored properties, and after the removal they are
    // gone.
    Node heard = node;
    // The node's edges go with it; observers hear each of them first.
    std::vector<Edge> edgesHeard;
    if (observerManager_.observerCount() != 0) {
        heard.setProperties(getNodeProperties(node.getId()));
        std::unordered_set<int64_t> seen;
        for (Edge& edge : findEdgesByNode(node.getId(), "both")) {
            if (!seen.insert(edge.getId()).second) continue;
            edge.setProperties(getEdgeProperties(edge.getId()));
            edgesHeard.push_back(std::move(edge));
        }
    }
    recordDelete(before);
    manager.remove(node);
    heard.setActive(node.isActive());
    for (Edge& edge : edgesHeard) {
        edge.setActive(false);
        observerManager_.notifyEdgeDeleted(edge);
    }
    observerManager_.notifyNodeDeleted(heard);
}

void DataManager::deleteEdge(Edge& edge) const {
    checkWritable();
    EdgeManager& manager = require(edgeManager_);
    const Edge before = manager.get(edge.getId());
    if (before.getId() == 0 || edge.getId() == 0) return;
    Edge heard = edge;
    if (observerManager_.observerCount() != 0) heard.setProperties(getEdgeProperties(edge.getId()));
    recordDelete(before);
    manager.remove(edge);
    heard.setActive(edge.isActive());
    observerManager_.notifyEdgeDeleted(heard);
}

std::vector<Edge> DataManager::findEdgesByNode(int64_t nodeId, const std::string& direction) const {
    std::vector<Edge> edges;
    findEdgesByNode(nodeId, direction, edges);
    return edges;
}

void DataManager::findEdgesByNode(int64_t nodeId, const std::string& direction, std::vector<Edge>& out) const {
    using Chain = traversal::RelationshipTraversal::ChainDirection;
    const traversal::RelationshipTraversal& traversal = require(relationshipTraversal_);
    out.clear();
    const Chain chain = direction == "out" ? Chain::Outgoing : direction == "in" ? Chain::Incoming : Chain::Both;
    traversal.appendEdges(nodeId, chain, out);
}

// --- Record pass-throughs -----------------------------------------------------

void DataManager::addPropertyEntity(Property& property) const { require(propertyManager_).add(property); }
void DataManager::updatePropertyEntity(const Property& property) const { require(propertyManager_).update(property); }
void DataManager::deleteProperty(Property& property) const { require(propertyManager_).remove(property); }
void DataManager::addBlobEntity(Blob& blob) const { require(blobManager_).add(blob); }
void DataManager::updateBlobEntity(const Blob& blob) const { require(blobManager_).update(blob); }
void DataManager::deleteBlob(Blob& blob) const { require(blobManager_).remove(blob); }
void DataManager::addIndexEntity(Index& index) const { require(indexEntityManager_).add(index); }
void DataManager::updateIndexEntity(const Index& index) const { require(indexEntityManager_).update(index); }
void DataManager::deleteIndex(Index& index) const { require(indexEntityManager_).remove(index); }
void DataManager::addStateEntity(State& state) const { require(stateManager_).add(state); }
void DataManager::updateStateEntity(const State& state) const { require(stateManager_).update(state); }
void DataManager::deleteState(State& state) const { require(stateManager_).remove(state); }

State DataManager::findStateByKey(const std::string& key) const { return require(stateManager_).findByKey(key); }

// --- System state -------------------------------------------------------------

PropertyMap DataManager::getStateProperties(const std::string& key) const {
    return require(stateManager_).getStateProperties(key);
}

void DataManager::addStateProperties(const std::string& key, const PropertyMap& properties, bool storeInBlob) const {
    StateManager& manager = require(stateManager_);
    const State before = manager.findByKey(key);
    manager.addStateProperties(key, properties, storeInBlob);
    const State after = manager.findByKey(key);
    observerManager_.notifyStateUpdated(before, after);
}

void DataManager::removeState(const std::string& key) const { require(stateManager_).removeState(key); }

// --- Selected property entries ----------------------------------------------

namespace {

// A property record's slot as stored, copied out undecoded, so that only
// the wanted entries of its map get built. It passes through the stored
// read like a record: same sources, same id and activity checks.
struct PropertySlotImage {
    std::array<char, L::SLOT_SIZE> bytes{};
    bool active = true;

    static PropertySlotImage deserializeFromBuffer(const char* slot) {
        PropertySlotImage image;
        std::memcpy(image.bytes.data(), slot, L::SLOT_SIZE);
        image.active = image.bytes[kActiveByte] != 0;
        return image;
    }
    // Unused: the slot decoder prefers the buffer form, but names both.
    static PropertySlotImage deserialize(std::istream& in) {
        char slot[L::SLOT_SIZE] = {};
        in.read(slot, sizeof slot);
        return deserializeFromBuffer(slot);
    }
    int64_t getId() const { return utils::loadLE<int64_t>(bytes.data()); }
    bool isActive() const { return active; }
    void setActive(bool value) { active = value; }

    // The record's head: id, owner id, owner kind, then this flag and the
    // entry count that starts its map.
    static constexpr size_t kActiveByte = 20;
    static constexpr size_t kMapStart = 21;
};

}  // namespace

template <>
struct EntityTypeOf<PropertySlotImage> {
    static constexpr EntityType value = EntityType::Property;
};

PropertyMap DataManager::getPropertyRecordEntries(int64_t id, const std::vector<std::string>& keys) const {
    if (keys.empty()) return {};
    return propertyRecordEntries(id, keys, nullptr);
}

PropertyMap DataManager::propertyRecordEntries(int64_t id, const std::vector<std::string>& keys,
                                               HeldSegment* held) const {
    // The pending sources in getEntityFromMemoryOrDisk's order.
    if (currentSnapshot_ != nullptr) {
        const DirtyEntityMap<Property>& changes = changesOf<Property>(*currentSnapshot_);
        const auto it = changes.empty() ? changes.end() : changes.find(id);
        if (it != changes.end()) {
            if (it->second.changeType == EntityChangeType::DELETED) return {};
            if (it->second.entity) return selectKeys(it->second.entity->getProperties(), keys);
        }
    } else if (const std::optional<DirtyEntityInfo<Property>> info = persistenceManager_->getDirtyInfo<Property>(id)) {
        if (info->changeType == EntityChangeType::DELETED) return {};
        if (info->entity) return selectKeys(info->entity->getProperties(), keys);
    }
    const PropertySlotImage image = held != nullptr ? readStoredEntityHeld<PropertySlotImage>(id, *held)
                                                    : readStoredEntity<PropertySlotImage>(id);
    if (image.getId() == 0 || !image.isActive()) return {};
    const char* pos = image.bytes.data() + PropertySlotImage::kMapStart;
    return utils::decodeSelectedProperties(pos, image.bytes.data() + image.bytes.size(), keys);
}

std::vector<Node> DataManager::getNodesWithSelectedProperties(int64_t firstId, int64_t lastId,
                                                              const std::vector<std::string>& keys,
                                                              const std::vector<int64_t>& labelIds) const {
    std::vector<Node> result;
    if (!clampToNodeIds(firstId, lastId)) return result;
    result.reserve(static_cast<size_t>(std::min<int64_t>(lastId - firstId + 1, 1 << 20)));
    const CommittedSnapshot* const snapshot = currentSnapshot_;
    HeldSegment nodes;
    HeldSegment records;
    for (int64_t id = firstId;; ++id) {
        Node node = getEntityHeld<Node>(id, nodes, snapshot);
        bool wanted = node.getId() != 0 && node.isActive();
        for (size_t i = 0; wanted && i < labelIds.size(); ++i) wanted = node.hasLabelId(labelIds[i]);
        if (wanted) {
            // As getNodeProperties(node, keys) assembles it: carried entries
            // overlaid with the stored ones.
            PropertyMap selected = keys.empty() ? PropertyMap{} : selectKeys(node.getProperties(), keys);
            const int64_t storedId = node.getPropertyEntityId();
            if (!keys.empty() && storedId != 0) {
                PropertyMap stored;
                if (node.getPropertyStorageType() == PropertyStorageType::PROPERTY_ENTITY) {
                    stored = propertyRecordEntries(storedId, keys, &records);
                } else if (node.getPropertyStorageType() == PropertyStorageType::BLOB) {
                    stored = getBlobPropertyEntries(storedId, keys);
                }
                if (selected.empty()) {
                    selected = std::move(stored);
                } else {
                    for (auto& [key, value] : stored) selected.insert_or_assign(key, std::move(value));
                }
            }
            node.setProperties(std::move(selected));
            result.push_back(std::move(node));
        }
        if (id == lastId) break;
    }
    return result;
}

size_t DataManager::readSelectedNodeValues(int64_t firstId, int64_t lastId, const std::vector<std::string>& keys,
                                           const std::vector<int64_t>& labelIds,
                                           std::vector<PropertyValue>& out) const {
    if (!clampToNodeIds(firstId, lastId)) return 0;
    const CommittedSnapshot* const snapshot = currentSnapshot_;
    const size_t width = keys.size();
    HeldSegment nodes;
    HeldSegment records;
    size_t count = 0;
    out.reserve(out.size() + static_cast<size_t>(std::min<int64_t>(lastId - firstId + 1, 1 << 16)) * width);
    const auto addRow = [&out, width] {
        const size_t base = out.size();
        for (size_t k = 0; k < width; ++k) out.emplace_back();
        return base;
    };
    // The values of the stored property record storedId, where no change of
    // it is pending; false where one is.
    const auto readStoredValues = [&](int64_t storedId, size_t base) {
        if (snapshot != nullptr) {
            const DirtyEntityMap<Property>& changes = changesOf<Property>(*snapshot);
            if (!changes.empty() && changes.find(storedId) != changes.end()) return false;
        } else if (persistenceManager_->isDirty<Property>(storedId)) {
            return false;
        }
        // In the held segment the slot is decoded where it lies, with
        // readStoredEntityHeld's tests; elsewhere that read holds it.
        const char* slot = nullptr;
        uint64_t at = 0;
        if (records.page && storedId >= records.firstId && storedId <= records.lastId &&
            records.generation == cacheGeneration_.load() && slotInSegment(*records.page, storedId, at)) {
            slot = reinterpret_cast<const char*>(records.page->slot(at));
            if (slot != nullptr) records.page->touch(at);
        }
        if (slot != nullptr) {
            const int64_t stored = utils::loadLE<int64_t>(slot);
            checkRecordId(kindOf<PropertySlotImage>(), records.offset, stored, storedId);
            if (stored != 0 && slot[PropertySlotImage::kActiveByte] != 0) {
                const char* pos = slot + PropertySlotImage::kMapStart;
                utils::decodeSelectedValues(pos, slot + L::SLOT_SIZE, keys, &out[base]);
            }
        } else {
            const PropertySlotImage image = readStoredEntityHeld<PropertySlotImage>(storedId, records);
            if (image.getId() != 0 && image.isActive()) {
                const char* pos = image.bytes.data() + PropertySlotImage::kMapStart;
                utils::decodeSelectedValues(pos, image.bytes.data() + image.bytes.size(), keys, &out[base]);
            }
        }
        return true;
    };
    // A node record read whole: a pending one, or one the held segment
    // cannot show.
    const auto readNode = [&](const Node& node) {
        bool wanted = node.getId() != 0 && node.isActive();
        for (size_t i = 0; wanted && i < labelIds.size(); ++i) wanted = node.hasLabelId(labelIds[i]);
        if (!wanted) return;
        ++count;
        const size_t base = addRow();
        const int64_t storedId = node.getPropertyEntityId();
        if (width == 0 || (storedId == 0 && node.getProperties().empty())) return;  // the row stays null
        // A record with no pending change and nothing carried over it
        // decodes straight into the row; anything else is assembled as
        // getNodeProperties(node, keys) assembles it.
        if (node.getProperties().empty() && node.getPropertyStorageType() == PropertyStorageType::PROPERTY_ENTITY &&
            storedId != 0 && readStoredValues(storedId, base)) {
            return;
        }
        PropertyMap selected = getNodeProperties(node, keys);
        for (size_t k = 0; k < width; ++k) {
            const auto it = selected.find(keys[k]);
            if (it != selected.end()) out[base + k] = std::move(it->second);
        }
    };
    for (int64_t id = firstId;; ++id) {
        const bool pending = snapshot != nullptr
                                 ? !changesOf<Node>(*snapshot).empty() && changesOf<Node>(*snapshot).contains(id)
                                 : persistenceManager_->isDirty<Node>(id);
        const char* slot = nullptr;
        const HeldRead found = pending ? HeldRead::NotHeld : heldRecord(kindOf<Node>(), id, nodes, slot);
        if (found == HeldRead::Record) {
            // The fields straight from the slot, as a count reads them.
            bool wanted = utils::loadLE<uint8_t>(slot + Node::Offset::active) != 0;
            const size_t labels =
                std::min<size_t>(utils::loadLE<uint8_t>(slot + Node::Offset::labelCount), Node::MAX_LABELS);
            for (size_t t = 0; wanted && t < labelIds.size(); ++t) {
                bool carried = false;
                for (size_t i = 0; i < labels && !carried; ++i)
                    carried = utils::loadLE<int64_t>(slot + Node::Offset::labels + 8 * i) == labelIds[t];
                wanted = carried;
            }
            const auto type =
                static_cast<PropertyStorageType>(utils::loadLE<int32_t>(slot + Node::Offset::storageType));
            const int64_t storedId = utils::loadLE<int64_t>(slot + Node::Offset::propertyEntity);
            if (!wanted) {
                // Nothing of it is read.
            } else if (type == PropertyStorageType::PROPERTY_ENTITY || storedId == 0) {
                ++count;
                const size_t base = addRow();
                if (width != 0 && storedId != 0 && !readStoredValues(storedId, base)) {
                    out.resize(base);
                    --count;
                    readNode(Node::deserializeFromBuffer(slot));
                }
            } else {
                readNode(Node::deserializeFromBuffer(slot));
            }
        } else if (found == HeldRead::NotHeld) {
            readNode(pending ? getEntityHeld<Node>(id, nodes, snapshot) : readStoredEntityHeld<Node>(id, nodes));
        }
        if (id == lastId) break;
    }
    return count;
}

PropertyMap DataManager::getBlobPropertyEntries(int64_t headBlobId, const std::vector<std::string>& keys) const {
    if (keys.empty()) return {};
    const std::string bytes = require(blobManager_).readBlobChain(headBlobId);
    const char* pos = bytes.data();
    return utils::decodeSelectedProperties(pos, bytes.data() + bytes.size(), keys);
}

// --- Counts -------------------------------------------------------------------

namespace {

// A count image from one slot of a stream.
template <class Image>
Image imageFromStream(std::istream& in) {
    char slot[L::SLOT_SIZE] = {};
    in.read(slot, sizeof slot);
    return Image::deserializeFromBuffer(slot);
}

// The fields a count reads of a node's slot.
struct NodeCountImage {
    int64_t id = 0;
    std::array<int64_t, Node::MAX_LABELS> labels{};
    uint8_t labelCount = 0;
    bool active = true;

    static NodeCountImage deserializeFromBuffer(const char* slot) {
        NodeCountImage image;
        image.id = utils::loadLE<int64_t>(slot + Node::Offset::id);
        image.labelCount = std::min<uint8_t>(utils::loadLE<uint8_t>(slot + Node::Offset::labelCount), Node::MAX_LABELS);
        for (size_t i = 0; i < image.labelCount; ++i) image.labels[i] = utils::loadLE<int64_t>(slot + Node::Offset::labels + 8 * i);
        image.active = utils::loadLE<uint8_t>(slot + Node::Offset::active) != 0;
        return image;
    }
    static NodeCountImage deserialize(std::istream& in) { return imageFromStream<NodeCountImage>(in); }
    int64_t getId() const { return id; }
    bool isActive() const { return active; }
    void setActive(bool value) { active = value; }
    bool hasLabelId(int64_t token) const {
        return std::find(labels.begin(), labels.begin() + labelCount, token) != labels.begin() + labelCount;
    }
};

// The fields a count reads of a relationship's slot.
struct EdgeCountImage {
    int64_t id = 0;
    int64_t source = 0;
    int64_t target = 0;
    int64_t typeId = 0;
    bool active = true;

    static EdgeCountImage deserializeFromBuffer(const char* slot) {
        EdgeCountImage image;
        image.id = utils::loadLE<int64_t>(slot + Edge::Offset::id);
        image.source = utils::loadLE<int64_t>(slot + Edge::Offset::source);
        image.target = utils::loadLE<int64_t>(slot + Edge::Offset::target);
        image.typeId = utils::loadLE<int64_t>(slot + Edge::Offset::type);
        image.active = utils::loadLE<uint8_t>(slot + Edge::Offset::active) != 0;
        return image;
    }
    static EdgeCountImage deserialize(std::istream& in) { return imageFromStream<EdgeCountImage>(in); }
    int64_t getId() const { return id; }
    bool isActive() const { return active; }
    void setActive(bool value) { active = value; }
};

// getEntityHeld's sources before the file, for a reader of a few fields:
// when a pending change stands for id, onPending gets it (nullptr for a
// deletion) and true is returned; false when the file holds the entity. A
// copy of the change is made only where there is one.
template <class T, class OnPending>
bool takePending(const PersistenceManager& pending, const CommittedSnapshot* snapshot, int64_t id,
                 OnPending&& onPending) {
    if (snapshot != nullptr) {
        const DirtyEntityMap<T>& changes = changesOf<T>(*snapshot);
        if (changes.empty()) return false;
        const auto it = changes.find(id);
        if (it == changes.end()) return false;
        if (it->second.changeType == EntityChangeType::DELETED) {
            onPending(static_cast<const T*>(nullptr));
            return true;
        }
        if (!it->second.entity) return false;
        onPending(&*it->second.entity);
        return true;
    }
    // Asked first: a copy of a pending change costs more than the slot.
    if (!pending.isDirty<T>(id)) return false;
    std::optional<DirtyEntityInfo<T>> info = pending.getDirtyInfo<T>(id);
    if (!info) return false;
    if (info->changeType == EntityChangeType::DELETED) {
        onPending(static_cast<const T*>(nullptr));
        return true;
    }
    if (!info->entity) return false;
    onPending(&*info->entity);
    return true;
}

// A count reads two lines of each slot and nothing else: ask for the
// slots a page ahead, the stride the hardware does not follow across pages.
constexpr int64_t kCountAhead = 32;

template <class Held>
[[gnu::always_inline]] inline void prefetchAhead(const Held& held, int64_t id) {
    uint64_t slot = 0;
    if (!held.page || !slotInSegment(*held.page, id + kCountAhead, slot)) return;
    if (const uint8_t* bytes = held.page->slot(slot)) {
        __builtin_prefetch(bytes);
        __builtin_prefetch(bytes + 64);
    }
}

template <class Entity>
bool carriesLabels(const Entity& node, const std::vector<int64_t>& labelIds) {
    for (const int64_t token : labelIds) {
        if (!node.hasLabelId(token)) return false;
    }
    return true;
}

}  // namespace

template <>
struct EntityTypeOf<NodeCountImage> {
    static constexpr EntityType value = EntityType::Node;
};
template <>
struct EntityTypeOf<EdgeCountImage> {
    static constexpr EntityType value = EntityType::Edge;
};

std::vector<std::pair<int64_t, int64_t>> DataManager::getNodeIdRunsToScan() const {
    // The used slots of each segment of the chain with a live slot, as
    // getNodeIdsToScan lists them.
    const uint32_t kind = static_cast<uint32_t>(EntityType::Node);
    std::vector<std::pair<int64_t, int64_t>> runs;
    std::unordered_set<uint64_t> visited;
    for (uint64_t offset = segmentTracker_->getChainHead(kind); offset != 0 && visited.insert(offset).second;) {
        const SegmentHeader header = segmentTracker_->getSegmentHeader(offset);
        if (header.dataType != kind) break;
        const uint32_t used = usedSlotsOf(header);
        bool live = false;
        for (uint32_t slot = 0; slot < used && !live; ++slot) live = header.getBit(slot);
        int64_t last = 0;
        if (live && !__builtin_add_overflow(header.startId, static_cast<int64_t>(used - 1), &last) && last >= 1) {
            runs.emplace_back(std::max<int64_t>(header.startId, 1), last);
        }
        offset = header.nextSegmentOffset;
    }
    // Then the pending nodes, each a run of its own.
    if (currentSnapshot_ != nullptr) {
        for (const auto& [id, info] : currentSnapshot_->nodes) {
            if (id >= 1) runs.emplace_back(id, id);
        }
    } else {
        for (const DirtyEntityInfo<Node>& info : persistenceManager_->getAllDirtyInfos<Node>()) {
            if (info.entity && info.entity->getId() >= 1) runs.emplace_back(info.entity->getId(), info.entity->getId());
        }
    }
    // Each id once, as the sorted and deduplicated ids have it.
    std::sort(runs.begin(), runs.end());
    std::vector<std::pair<int64_t, int64_t>> merged;
    merged.reserve(runs.size());
    for (const auto& [first, last] : runs) {
        if (!merged.empty() && first <= merged.back().second + 1) {
            merged.back().second = std::max(merged.back().second, last);
        } else {
            merged.emplace_back(first, last);
        }
    }
    return merged;
}

template <class T>
bool DataManager::nothingPendingOf() const {
    const CommittedSnapshot* const snapshot = currentSnapshot_;
    return snapshot != nullptr ? changesOf<T>(*snapshot).empty() : !persistenceManager_->hasPending<T>();
}

template <class T, class Key, class Value, class Count>
Value DataManager::keptCount(std::map<Key, std::pair<uint64_t, Value>>& kept, const Key& key, Count&& count) const {
    // The generation first: a count taken while a save or a rollback
    // changed the file ends on another one and is not kept.
    const uint64_t generation = cacheGeneration_.load();
    const bool storedOnly = nothingPendingOf<T>();
    if (storedOnly) {
        std::lock_guard lock(keptCountsMutex_);
        const auto it = kept.find(key);
        if (it != kept.end() && it->second.first == generation) return it->second.second;
    }
    const Value counted = count();
    if (storedOnly && nothingPendingOf<T>() && cacheGeneration_.load() == generation) {
        std::lock_guard lock(keptCountsMutex_);
        if (kept.size() >= kMaxKeptCounts) kept.clear();
        kept[key] = {generation, counted};
    }
    return counted;
}

size_t DataManager::countNodes(const std::vector<int64_t>& labelIds,
                               const std::function<void(size_t read)>& progress) const {
    std::vector<int64_t> key = labelIds;
    std::sort(key.begin(), key.end());
    key.erase(std::unique(key.begin(), key.end()), key.end());
    return keptCount<Node>(keptNodeCounts_, key, [&] {
        size_t count = 0;
        visitNodesWithLabels(labelIds, [&count](int64_t) { ++count; }, progress);
        return count;
    });
}

[[gnu::always_inline]] inline DataManager::HeldRead DataManager::heldRecord(uint32_t kind, int64_t id,
                                                                          const HeldSegment& held,
                                                                          const char*& slot) const {
    const uint8_t* bytes = heldSlot(id, held);
    if (bytes == nullptr) return HeldRead::NotHeld;
    prefetchAhead(held, id);
    slot = reinterpret_cast<const char*>(bytes);
    static_assert(Node::Offset::id == 0 && Edge::Offset::id == 0, "a count's slots begin with their record's id");
    const auto stored = utils::loadLE<int64_t>(slot);
    if (stored == id) return HeldRead::Record;
    checkRecordId(kind, held.offset, stored, id);
    return HeldRead::Empty;
}

void DataManager::visitNodesWithLabels(const std::vector<int64_t>& labelIds,
                                       const std::function<void(int64_t id)>& visit,
                                       const std::function<void(size_t read)>& progress) const {
    const CommittedSnapshot* const snapshot = currentSnapshot_;
    const std::vector<std::pair<int64_t, int64_t>> runs = getNodeIdRunsToScan();
    HeldSegment held;
    auto counted = [&](int64_t id) -> bool {
        bool kept = false;
        if (takePending<Node>(*persistenceManager_, snapshot, id, [&](const Node* node) {
                kept = node != nullptr && node->getId() != 0 && node->isActive() && carriesLabels(*node, labelIds);
            })) {
            return kept;
        }
        // The fields straight from the slot: building an image per node
        // costs more than the count.
        const char* slot = nullptr;
        const HeldRead found = heldRecord(kindOf<Node>(), id, held, slot);
        if (found == HeldRead::Empty) return false;
        if (found == HeldRead::Record) {
            if (utils::loadLE<uint8_t>(slot + Node::Offset::active) == 0) return false;
            const size_t labels =
                std::min<size_t>(utils::loadLE<uint8_t>(slot + Node::Offset::labelCount), Node::MAX_LABELS);
            for (const int64_t token : labelIds) {
                bool found = false;
                for (size_t i = 0; i < labels && !found; ++i)
                    found = utils::loadLE<int64_t>(slot + Node::Offset::labels + 8 * i) == token;
                if (!found) return false;
            }
            return true;
        }
        const NodeCountImage image = readStoredEntityHeld<NodeCountImage>(id, held);
        prefetchAhead(held, id);
        return image.getId() != 0 && image.isActive() && carriesLabels(image, labelIds);
    };

    size_t read = 0;
    for (const auto& [first, last] : runs) {
        for (int64_t id = first;; ++id) {
            if (counted(id)) visit(id);
            if ((++read & 0xfff) == 0 && progress) progress(read);
            if (id == last) break;
        }
    }
    if (progress) progress(read);
}

DataManager::EdgeCount DataManager::countEdges(int64_t typeId, const std::function<void(size_t read)>& progress) const {
    return keptCount<Edge>(keptEdgeCounts_, typeId, [&] { return countStoredEdges(typeId, progress); });
}

DataManager::EdgeCount DataManager::countStoredEdges(int64_t typeId,
                                                     const std::function<void(size_t read)>& progress) const {
    const std::shared_ptr<IDAllocator>& allocator = idAllocators_[toIndex(EntityType::Edge)];
    const int64_t lastId = allocator ? allocator->getCurrentMaxId() : 0;
    const CommittedSnapshot* const snapshot = currentSnapshot_;
    EdgeCount count;
    auto add = [&](int64_t type, int64_t source, int64_t target) {
        if (typeId != 0 && type != typeId) return;
        ++count.edges;
        if (source == target) ++count.loops;
    };
    HeldSegment held;
    for (int64_t id = 1; id <= lastId; ++id) {
        if ((id & 0x1ff) == 0 && progress) progress(static_cast<size_t>(id));
        if (takePending<Edge>(*persistenceManager_, snapshot, id, [&](const Edge* edge) {
                if (edge != nullptr && edge->getId() != 0 && edge->isActive())
                    add(edge->getTypeId(), edge->getSourceNodeId(), edge->getTargetNodeId());
            })) {
            continue;
        }
        const char* slot = nullptr;
        const HeldRead found = heldRecord(kindOf<Edge>(), id, held, slot);
        if (found == HeldRead::Empty) continue;
        if (found == HeldRead::Record) {
            if (utils::loadLE<uint8_t>(slot + Edge::Offset::active) != 0) {
                add(utils::loadLE<int64_t>(slot + Edge::Offset::type), utils::loadLE<int64_t>(slot + Edge::Offset::source),
                    utils::loadLE<int64_t>(slot + Edge::Offset::target));
            }
            continue;
        }
        const EdgeCountImage image = readStoredEntityHeld<EdgeCountImage>(id, held);
        prefetchAhead(held, id);
        if (image.getId() != 0 && image.isActive()) add(image.typeId, image.source, image.target);
    }
    if (progress) progress(static_cast<size_t>(std::max<int64_t>(lastId, 0)));
    return count;
}

// --- Instances ----------------------------------------------------------------

#define QAV_DATA_MANAGER_INSTANTIATE(T)                                                                          \
    template T emptyEntity<T>();                                                                                 \
    template T DataManager::readThroughSegment<T>(uint64_t, int64_t, int64_t, bool) const;                       \
    template void DataManager::setEntityDirty<T>(const DirtyEntityInfo<T>&) const;                               \
    template std::optional<DirtyEntityInfo<T>> DataManager::getDirtyInfo<T>(int64_t) const;                      \
    template void DataManager::markEntityDeleted<T>(T&) const;                                                   \
    template std::vector<DirtyEntityInfo<T>> DataManager::getDirtyEntityInfos<T>(                                \
        const std::vector<EntityChangeType>&) const;                                                             \
    template uint64_t DataManager::findSegmentForEntityId<T>(int64_t) const;                                     \
    template T DataManager::getEntity<T>(int64_t) const;                                                         \
    template T DataManager::getEntityFromMemoryOrDisk<T>(int64_t) const;                                         \
    template T DataManager::getEntityWithSnapshot<T>(int64_t, const CommittedSnapshot*) const;                   \
    template T DataManager::loadEntityDirect<T>(int64_t) const;                                                  \
    template std::optional<T> DataManager::readEntityFromDisk<T>(int64_t) const;                                 \
    template std::optional<T> DataManager::findAndReadEntity<T>(int64_t) const;                                  \
    template std::vector<T> DataManager::getEntitiesInRange<T>(int64_t, int64_t, uint64_t);                      \
    template std::vector<T> DataManager::readEntitiesFromSegment<T>(uint64_t, int64_t, int64_t, uint64_t) const; \
    template std::vector<T> DataManager::loadEntitiesFromSegment<T>(uint64_t, int64_t, int64_t, uint64_t) const;

QAV_DATA_MANAGER_INSTANTIATE(Node)
QAV_DATA_MANAGER_INSTANTIATE(Edge)
QAV_DATA_MANAGER_INSTANTIATE(Property)
QAV_DATA_MANAGER_INSTANTIATE(Blob)
QAV_DATA_MANAGER_INSTANTIATE(Index)
QAV_DATA_MANAGER_INSTANTIATE(State)

#undef QAV_DATA_MANAGER_INSTANTIATE

}  // namespace graph::storage
