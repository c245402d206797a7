/*
 * Serves reads and writes of the six entity kinds by laying pending changes over the records in
 * the file. A read first asks one pending source, the calling thread's committed snapshot when one
 * is set and the persistence manager's registry otherwise, and goes to the record reader when that
 * source has nothing for the id. Node and edge writes pass the writable check, the validators
 * where some apply, the kind's manager, the undo record and the observers, in an order that
 * differs between add, update and delete. The managers are built by initialize, and calls that go
 * through require throw until then. Scans and counts keep the same order of sources for each id,
 * but take fields straight from the held segment's slot where they can.
 */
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
#include "core/edge.hpp"
#include "core/index.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/selected_value.hpp"
#include "core/serializer.hpp"
#include "core/state.hpp"
#include "storage/chains/blob_chain_manager.hpp"
#include "storage/chains/state_chain_manager.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/file/file_header.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/segment_index_manager.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/file/storage_io.hpp"
#include "storage/graph/deletion_manager.hpp"
#include "storage/graph/entity_managers.hpp"
#include "storage/graph/relationship_traversal.hpp"
#include "storage/graph/transaction_context.hpp"
#include "storage/pager/flush_snapshot.hpp"
#include "storage/pager/page_buffer_pool.hpp"
#include "storage/pager/record_reader.hpp"
#include "storage/pager/slot_codec.hpp"
#include "storage/pager/slot_images.hpp"

namespace graph::storage {

namespace L = DatabaseFileLayout;

// Both are per thread, so a read-only transaction on one thread changes neither what other threads
// read nor whether they may write. The snapshot pointer owns nothing: the snapshot has to outlive
// the reads made while it is set, and null means the live registry. The initial-exec model reaches
// the values without a call into the runtime, which suits something tested on every read, but it
// takes static thread-local space if the library is loaded with dlopen.
__thread bool DataManager::readOnlyMode_ __attribute__((tls_model("initial-exec"))) = false;
__thread const CommittedSnapshot* DataManager::currentSnapshot_ __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

using slot_codec::decodeSlot;
using slot_codec::encodeSlot;

// The number under which the segment tracker and the reader know a kind. It is also asked for
// PropertySlotImage, so a raw slot type needs its own EntityTypeOf that names the kind it stands
// for.
template <class T>
constexpr uint32_t kindOf() {
    return static_cast<uint32_t>(EntityTypeOf<T>::value);
}

// Picks the map of one kind at compile time; the last branch stands for State. It relies on the
// snapshot types giving their maps the same member names, so a renamed map has to be renamed here
// as well.
template <class T, class Snapshot>
const DirtyEntityMap<T>& changesOf(const Snapshot& snapshot) {
    if constexpr (std::is_same_v<T, Node>) return snapshot.nodes;
    else if constexpr (std::is_same_v<T, Edge>) return snapshot.edges;
    else if constexpr (std::is_same_v<T, Property>) return snapshot.properties;
    else if constexpr (std::is_same_v<T, Blob>) return snapshot.blobs;
    else if constexpr (std::is_same_v<T, Index>) return snapshot.indexes;
    else return snapshot.states;
}

// Turns a manager that is not built yet into a std::logic_error instead of a null dereference. The
// reference borrows from the member pointer, so it holds for as long as that pointer is not
// replaced, which initializeManagers does.
template <class Manager>
Manager& require(const std::shared_ptr<Manager>& manager) {
    if (!manager) throw std::logic_error("The data manager is not initialized: call initialize first.");
    return *manager;
}

}  // namespace

// --- Construction -------------------------------------------------------------

DataManager::DataManager(std::shared_ptr<std::fstream> fileStream, uint64_t cacheCapacity, FileHeader& fileHeader,
                         IdAllocators idAllocators, std::shared_ptr<SegmentTracker> segmentTracker,
                         std::shared_ptr<StorageIO> storageIO)
    : fileStream_(std::move(fileStream)),
      fileHeader_(fileHeader),
      idAllocators_(std::move(idAllocators)),
      segmentTracker_(std::move(segmentTracker)),
      storageIO_(std::move(storageIO)) {
    // The member is tested, not the parameter: the parameter was moved from in the initializer
    // list and is empty by now.
    if (!segmentTracker_) throw std::invalid_argument("The data manager needs a segment tracker.");
    persistenceManager_ = std::make_shared<PersistenceManager>();
    // The tracker and its index manager refer to each other. The index manager is built from the
    // tracker first, then handed back to it, and only then does the reader take both, so the
    // reader starts from a connected pair.
    segmentIndexManager_ = std::make_shared<SegmentIndexManager>(segmentTracker_);
    segmentTracker_->setSegmentIndexManager(segmentIndexManager_);
    reader_ = std::make_shared<RecordReader>(cacheCapacity, segmentTracker_, segmentIndexManager_, storageIO_);
}

// A constructor that throws runs no destructor, so reader_ is set whenever this is reached.
DataManager::~DataManager() { closeFileHandles(); }

// Second stage of construction, since shared_from_this does not work inside a constructor. The
// deletion manager comes before the entity managers because they take it, and the segment indexes
// are built in between unless the caller says they exist already.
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
    // The heads are read from the file header at this moment and passed in array order, so the
    // header must hold its final chain heads before the call.
    const uint64_t* heads = fileHeader_.chainHeads;
    segmentIndexManager_->initialize(heads[0], heads[1], heads[2], heads[3], heads[4], heads[5], false);
}

// Builds the managers in the order of their needs: the blob and state chain managers go into the
// blob and state managers made further down. The entity managers get a raw pointer to this object,
// so they must not be used after it is gone. A second call replaces the managers made here but
// keeps the deletion manager.
void DataManager::initializeManagers(bool readStateKeys) {
    const std::shared_ptr<DataManager> self = shared_from_this();
    // Already set when initialize made the call; a direct call makes it here, because the managers
    // below take it.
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
    reader_->invalidateDirtySegments(snapshot);
}

void DataManager::invalidateDirtySegments(const SavedSlots& saved) const { reader_->invalidateDirtySegments(saved); }

// Const although it sets something: the value lives in the persistence manager behind the pointer,
// and no member of the data manager itself changes. The callback setter below works the same way.
void DataManager::setMaxDirtyEntities(uint64_t count) const { persistenceManager_->maxDirtyEntities = count; }

void DataManager::setAutoFlushCallback(std::function<void()> callback) const {
    persistenceManager_->autoFlushCallback = std::move(callback);
}

void DataManager::checkAndTriggerAutoFlush() const {
    // A write transaction holds its changes back until it commits.
    if (persistenceManager_->autoFlushSuppressed.load()) return;
    // The registry decides whether its threshold is reached; this method adds only the test for a
    // write transaction above.
    persistenceManager_->checkAndTriggerAutoFlush();
}

void DataManager::clearCache() const { reader_->clearCache(); }

// Does nothing before initialize, unlike the calls that go through require: with no state manager
// there is no key map to refresh.
void DataManager::reloadStateKeys() const {
    if (stateManager_) stateManager_->populateKeyToIdMap();
}

void DataManager::closeFileHandles() const { reader_->closeFileHandles(); }

void DataManager::fileTruncating(uint64_t size) const { reader_->fileTruncating(size); }

const uint8_t* DataManager::mappedFileBytes(uint64_t offset, uint64_t length) const {
    return reader_->mappedFileBytes(offset, length);
}

int64_t DataManager::preadBytes(void* buffer, uint64_t count, int64_t offset) const {
    return reader_->preadBytes(buffer, count, offset);
}

// --- Pending-change helpers ---------------------------------------------------

template <class T>
void DataManager::setEntityDirty(const DirtyEntityInfo<T>& info) const {
    // Id 0 stands for no record throughout this class, so a change that carries it is dropped
    // without an error. An info without an entity passes the test and goes on to the registry.
    if (info.entity && info.entity->getId() == 0) return;
    persistenceManager_->upsert(info);
}

template <class T>
std::optional<DirtyEntityInfo<T>> DataManager::getDirtyInfo(int64_t id) const {
    return persistenceManager_->getDirtyInfo<T>(id);
}

// Records a deletion or takes back an addition, depending on what is pending and what the file
// holds. With nothing pending for id 7, or a modification, a deletion is recorded; with an
// addition of 7 that the file does not know, the addition is removed and usually nothing remains.
// The caller's record turns inactive only where a deletion ends up in the registry, so its active
// flag must not be taken as proof that the call did something.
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
        // The earlier info is a copy from before the removal and says nothing about what the
        // registry did, so it is asked again.
        const std::optional<DirtyEntityInfo<T>> after = getDirtyInfo<T>(id);
        if (after && after->changeType == EntityChangeType::DELETED) entity.setActive(false);
    }
    // Comes last, so that a save started here already sees the deletion or the missing addition.
    checkAndTriggerAutoFlush();
}

// Asks the reader alone and leaves pending changes out, which is the point: markEntityDeleted has
// to know what a reader of the file would find once the pending entry is gone.
template <class T>
bool DataManager::storedRecordLive(int64_t id) const {
    return findAndReadEntity<T>(id).has_value();
}

// Copies the pending changes of a kind and keeps those whose change type is listed. Repeated types
// make no difference, and an empty list selects nothing.
template <class T>
std::vector<DirtyEntityInfo<T>> DataManager::getDirtyEntityInfos(const std::vector<EntityChangeType>& types) const {
    std::vector<DirtyEntityInfo<T>> all = persistenceManager_->getAllDirtyInfos<T>();
    // Indexed by the numeric change type. Values of 3 and above are ignored in the request and
    // skipped among the entries, which keeps both index uses inside the array.
    bool wanted[3] = {false, false, false};
    for (const EntityChangeType type : types) {
        const auto n = static_cast<uint32_t>(type);
        if (n < 3) wanted[n] = true;
    }
    // With the three types wanted there is nothing to filter, so the list is handed on without
    // moving its entries one by one.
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
    return reader_->findSegmentForEntityId<T>(id);
}

// --- Reads by id --------------------------------------------------------------

template <class T>
T DataManager::getEntity(int64_t id) const {
    return getEntityFromMemoryOrDisk<T>(id);
}

// The basic order of sources. With a snapshot set the live registry is not asked at all, so a
// read-only transaction does not see changes that became pending after its capture. A pending
// deletion answers with an empty entity and hides the record still in the file; a change that is
// no deletion and carries no entity falls through to the file.
template <class T>
T DataManager::getEntityFromMemoryOrDisk(int64_t id) const {
    if (currentSnapshot_ != nullptr) return getEntityWithSnapshot<T>(id, currentSnapshot_);
    // The dirty image comes back as a copy of its own: move it out.
    std::optional<DirtyEntityInfo<T>> info = persistenceManager_->getDirtyInfo<T>(id);
    if (info) {
        if (info->changeType == EntityChangeType::DELETED) return emptyEntity<T>();
        if (info->entity) return std::move(*info->entity);
    }
    return reader_->readStoredEntity<T>(id);
}

// The same lookup against a given snapshot. A null snapshot leads straight to the file, without a
// look at the live registry, so callers that want pending changes have to choose that source
// themselves.
template <class T>
T DataManager::getEntityWithSnapshot(int64_t id, const CommittedSnapshot* snapshot) const {
    if (snapshot != nullptr) {
        const DirtyEntityMap<T>& changes = changesOf<T>(*snapshot);
        const auto it = changes.find(id);
        if (it != changes.end()) {
            if (it->second.changeType == EntityChangeType::DELETED) return emptyEntity<T>();
            // Copied, not moved as in the registry case: the snapshot is shared and other threads
            // may be reading this very entry.
            if (it->second.entity) return *it->second.entity;
        }
    }
    return reader_->readStoredEntity<T>(id);
}

// For walks over many ids. The caller reads the thread-local snapshot once and passes it in, and
// keeps held between calls, so that neighbouring ids can be served from the segment already at
// hand. Use one HeldSegment per kind, or each change of kind would give up the segment held.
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
    return reader_->readStoredEntityHeld<T>(id, held);
}

// Cuts the range to ids that can exist and says whether any are left. With a highest id of 40, the
// range -5 to 100 becomes 1 to 40 and gives true, while 50 to 100 becomes 50 to 40 and gives
// false. Without an allocator the upper end stays as given. The walks below test for their end
// after the body, so they must not start on an empty range.
bool DataManager::clampToNodeIds(int64_t& firstId, int64_t& lastId) const {
    const std::shared_ptr<IDAllocator>& allocator = idAllocators_[toIndex(EntityType::Node)];
    if (allocator) lastId = std::min(lastId, allocator->getCurrentMaxId());
    firstId = std::max<int64_t>(firstId, 1);
    return firstId <= lastId;
}

// Lists candidate ids, not live nodes: dead slots in a segment with a live one are included, and
// so are ids of pending deletions that carry an entity. The caller has to read each id to know.
// The list comes back sorted, free of duplicates and without ids below 1.
std::vector<int64_t> DataManager::getNodeIdsToScan() const {
    std::vector<int64_t> ids;
    const uint32_t kind = static_cast<uint32_t>(EntityType::Node);
    std::unordered_set<uint64_t> visited;
    // The insertion into visited is part of the loop condition and ends the walk at an offset met
    // before. A chain A, B, A stops on the second A instead of running forever.
    for (uint64_t offset = segmentTracker_->getChainHead(kind); offset != 0 && visited.insert(offset).second;) {
        const SegmentHeader header = segmentTracker_->getSegmentHeader(offset);
        if (header.dataType != kind) break;
        const uint32_t used = header.boundedUsedSlots();
        bool live = false;
        for (uint32_t slot = 0; slot < used && !live; ++slot) live = header.getBit(slot);
        // The whole used range of a segment with any live slot: a slot's own
        // record decides, as it did when every id was read.
        for (uint32_t slot = 0; live && slot < used; ++slot) {
            // Tests before adding, since signed overflow is undefined. With startId at the maximum
            // less 2, slots 0 to 2 give valid ids and slot 3 ends the loop.
            if (header.startId > std::numeric_limits<int64_t>::max() - slot) break;
            ids.push_back(header.startId + static_cast<int64_t>(slot));
        }
        offset = header.nextSegmentOffset;
    }
    // Nodes added but not yet saved lie in no segment, so the pending source of this thread has to
    // contribute its ids.
    if (currentSnapshot_ != nullptr) {
        for (const auto& [id, info] : currentSnapshot_->nodes) ids.push_back(id);
    } else {
        for (const DirtyEntityInfo<Node>& info : persistenceManager_->getAllDirtyInfos<Node>()) {
            if (info.entity) ids.push_back(info.entity->getId());
        }
    }
    // Segments and pending entries overlap, so one id can be listed twice. Sorting has to come
    // before unique, which removes only neighbouring duplicates.
    std::erase_if(ids, [](int64_t id) { return id < 1; });
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Reads the live nodes of an inclusive id range in ascending order, each with its property map
// filled in. Missing, deleted and inactive ids leave no gap in the result.
std::vector<Node> DataManager::getNodesWithProperties(int64_t firstId, int64_t lastId) const {
    std::vector<Node> result;
    if (!clampToNodeIds(firstId, lastId)) return result;
    // Capped at 2^20 entries: the range counts ids, not nodes, and a range of billions with few
    // live nodes must not claim memory for all of them.
    result.reserve(static_cast<size_t>(std::min<int64_t>(lastId - firstId + 1, 1 << 20)));
    // Thread-local: set by this thread's transaction only, so one read serves
    // the whole walk.
    const CommittedSnapshot* const snapshot = currentSnapshot_;
    // Nodes and property records lie in different segments. With a single held segment the walk
    // would switch back and forth for each node.
    HeldSegment nodes;
    HeldSegment records;
    // Ends by comparing with lastId inside the body, not in the loop head: with lastId at the
    // maximum of int64_t, id <= lastId would hold forever and ++id would overflow.
    for (int64_t id = firstId;; ++id) {
        Node node = getEntityHeld<Node>(id, nodes, snapshot);
        if (node.getId() != 0 && node.isActive()) {
            // As the property manager assembles the map for getNodeProperties.
            const int64_t storedId = node.getPropertyEntityId();
            if (storedId != 0 && node.getPropertyStorageType() == PropertyStorageType::PROPERTY_ENTITY) {
                Property record = getEntityHeld<Property>(storedId, records, snapshot);
                // The common case: the node carries no entries of its own and takes over the
                // record's map without building a second one.
                if (node.getProperties().empty()) {
                    node.setProperties(record.takeProperties());
                } else {
                    // Stored entries win over carried ones. Carried {a: 1, b: 2} and stored {b: 3}
                    // give {a: 1, b: 3}.
                    PropertyMap merged = node.getProperties();
                    for (auto& [key, value] : record.takeProperties()) merged.insert_or_assign(key, std::move(value));
                    node.setProperties(std::move(merged));
                }
            } else if (storedId != 0 && node.getPropertyStorageType() == PropertyStorageType::BLOB) {
                // A map kept in blobs spans a chain, which the held segment does not help with, so
                // it takes the ordinary route.
                node.setProperties(getNodeProperties(id));
            }
            result.push_back(std::move(node));
        }
        if (id == lastId) break;
    }
    return result;
}

// Calls visit with the two end nodes of each live edge in ascending id order; a typeId of 0 means
// any type. The highest id is taken once at the start, so an edge that visit adds with a higher id
// is not met. Without an allocator nothing is visited.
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

void DataManager::verifySegmentImage(char* image, uint64_t offset) const { reader_->verifySegmentImage(image, offset); }

// Asks the live registry even when the thread has a snapshot set, and then loads from disk. It
// therefore can return newer data than getEntity does in a read-only transaction.
template <class T>
T DataManager::loadEntityDirect(int64_t id) const {
    const std::optional<DirtyEntityInfo<T>> info = persistenceManager_->getDirtyInfo<T>(id);
    if (info) {
        if (info->changeType == EntityChangeType::DELETED) return emptyEntity<T>();
        if (info->entity) return *info->entity;
    }
    return reader_->loadFromDisk<T>(id);
}

template <class T>
std::optional<T> DataManager::readEntityFromDisk(int64_t fileOffset) const {
    return reader_->readEntityFromDisk<T>(fileOffset);
}

template <class T>
std::optional<T> DataManager::findAndReadEntity(int64_t id) const {
    return reader_->findAndReadEntity<T>(id);
}

// These six go to the reader without asking the registry or the snapshot, so a pending change is
// not visible through them.
Node DataManager::loadNodeFromDisk(int64_t id) const { return reader_->loadFromDisk<Node>(id); }
Edge DataManager::loadEdgeFromDisk(int64_t id) const { return reader_->loadFromDisk<Edge>(id); }
Property DataManager::loadPropertyFromDisk(int64_t id) const { return reader_->loadFromDisk<Property>(id); }
Blob DataManager::loadBlobFromDisk(int64_t id) const { return reader_->loadFromDisk<Blob>(id); }
Index DataManager::loadIndexFromDisk(int64_t id) const { return reader_->loadFromDisk<Index>(id); }
State DataManager::loadStateFromDisk(int64_t id) const { return reader_->loadFromDisk<State>(id); }

// Reads by public name go through the kind's manager and throw before initialize; the getEntity
// templates above need only the registry and the reader, which the constructor makes.
Node DataManager::getNode(int64_t id) const { return require(nodeManager_).get(id); }

void DataManager::prefetchNodes(const int64_t* ids, size_t count) const {
    reader_->prefetchSlots(kindOf<Node>(), ids, count);
}
void DataManager::prefetchEdges(const int64_t* ids, size_t count) const {
    reader_->prefetchSlots(kindOf<Edge>(), ids, count);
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

// Shows an index page to visit, if possible where it lies in the page cache, so that no Index
// object has to be built. When the page is pending, not cached, refused by the decoder or
// inactive, the base class's visitIndex takes over and its result is returned. visit is called at
// most once by the fast path, and not again after that.
bool DataManager::visitIndex(int64_t id, PageVisit visit, void* context) const {
    // The sources getEntityFromMemoryOrDisk asks before the file: any
    // pending page takes the long way.
    const CommittedSnapshot* const snapshot = currentSnapshot_;
    const bool pending = snapshot != nullptr ? snapshot->indexes.contains(id)
                                             : persistenceManager_->isDirty<Index>(id);
    if (!pending) {
        // The callback captures nothing and gets its state through the void pointer, which avoids
        // an allocation per page read.
        struct Context {
            PageVisit visit;
            void* context;
            bool served;
        } c{visit, context, false};
        const bool cached = reader_->visitCachedSlot(
            static_cast<uint32_t>(EntityType::Index), id,
            [](void* p, const uint8_t* slot) {
                auto& c = *static_cast<Context*>(p);
                Index::View page;
                // A page that the decoder refuses, or no live page, is read
                // whole below, which says what it is.
                if (!Index::View::fromRecord(slot, page) || !page.active) return;
                c.served = true;
                c.visit(c.context, page);
            },
            &c);
        // Both are needed: the slot may be cached and still not served, because the callback
        // returned early on a page it could not use. Testing cached alone would report a visit
        // that did not happen.
        if (cached && c.served) return true;
    }
    return IndexPageStore::visitIndex(id, visit, context);
}
// Gives the numbers by which a reader can tell whether index pages it remembers still stand. It
// succeeds only inside a snapshot with no pending index change, where index reads come from the
// stored pages alone. On false, out is left as it was. The acquire load pairs with the increments
// made by the index writes further down.
bool DataManager::committedView(CommittedView& out) const {
    const CommittedSnapshot* const snapshot = currentSnapshot_;
    if (snapshot == nullptr || !snapshot->indexes.empty()) return false;
    out.foreignChanges = foreignIndexChanges_.load(std::memory_order_acquire);
    out.version = snapshot->version;
    return true;
}

State DataManager::getState(int64_t id) const { return require(stateManager_).get(id); }

// --- Range reads --------------------------------------------------------------

template <class T>
std::vector<T> DataManager::getEntitiesInRange(int64_t startId, int64_t endId, uint64_t limit) {
    // Collects up to limit entities of an inclusive id range, pending ones first and stored ones
    // after them. The result is thus not sorted as a whole: with 9 pending and 3 stored, the range
    // 1 to 10 gives 9, then 3.
    if (startId > endId || limit == 0) return {};
    // Computed unsigned and one short of the length, because the full int64_t range has 2^64 ids,
    // which no 64-bit value holds. The range 10 to 14 gives 4.
    const uint64_t span = static_cast<uint64_t>(endId) - static_cast<uint64_t>(startId);  // length - 1
    // Compares limit - 1 so that nothing overflows; limit is not 0 here. For the range 10 to 14 a
    // limit of 100 becomes 5, and span + 1 is reached only when span is below the maximum.
    if (limit - 1 > span) limit = span + 1;

    std::vector<T> result;
    // The limit may be far beyond what exists; grow with what is found.
    result.reserve(std::min<uint64_t>(limit, 4096));

    // Ids with any pending change: their stored images are stale or deleted.
    std::unordered_set<int64_t> pending;
    // The id goes into pending even for a deletion, which adds nothing to the result. Without
    // that, the segment pass would bring the deleted record back from the file.
    auto take = [&](int64_t id, DirtyEntityInfo<T>& info) {
        pending.insert(id);
        if (info.changeType != EntityChangeType::DELETED && info.entity) result.push_back(std::move(*info.entity));
    };
    // Up to 65536 ids are looked up one at a time; beyond that the cost would follow the width of
    // the range instead of the number of changes, so the registry is copied and filtered.
    constexpr uint64_t kIdWalkLimit = 65536;
    if (span < kIdWalkLimit) {
        for (int64_t id = startId;; ++id) {
            // Tested before each lookup: once the limit is met by pending entities, neither the
            // rest of the range nor the file has to be read.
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
        // The copied changes are put in id order, so that a limit cuts off the highest ids here as
        // it does in the walk by id.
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
        // Skips segments outside the range and sets first and last to the part of the segment
        // inside it.
        if (!header.idOverlap(startId, endId, first, last)) continue;
        uint64_t pendingInside = 0;
        for (const int64_t id : pending) {
            if (id >= first && id <= last) ++pendingInside;
        }
        // Stored images of pending ids are read and then thrown away, so the request is raised by
        // their number. With a limit of 10, 4 entities found and 3 pending ids in this part, 6 + 3
        // = 9 are asked for; even if 3 of them drop out, the 6 still needed can be filled.
        const uint64_t wanted = limit - result.size() + pendingInside;
        for (T& entity : readEntitiesFromSegment<T>(header.segmentOffset, first, last, wanted)) {
            // The pending version was already taken or is a deletion, so the stored image would be
            // a duplicate or a ghost.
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
    return reader_->readEntitiesFromSegment<T>(segmentOffset, startId, endId, limit);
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
    // The node and edge writes call this before anything else, so a refused write has reached no
    // validator, manager or observer.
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

// Checks first and stores afterwards, so a value that cannot be stored or a validator's exception
// leaves no trace. The undo record and the event follow the manager's add, because they need the
// node as the manager left it.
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
    // The whole batch is checked before anything is stored; a bad value in the last node must not
    // leave the first ones behind.
    for (const Node& node : nodes) utils::requireStorable(node.getProperties());
    if (nodes.empty()) return;
    // A rejection stores none of the batch.
    for (const Node& node : nodes) observerManager_.validateNodeInsert(node, node.getProperties());
    // Runs after the single checks: each node may be acceptable alone while two of them clash, and
    // neither can be found in storage yet.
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
        // storeProperties must come before update. It works on the node in place, and update then
        // replaces the entry left by addBatch, which does not know the property link yet.
        properties.storeProperties(node);
        manager.update(node);
    }
}

void DataManager::addEdges(std::vector<Edge>& edges) const {
    checkWritable();
    for (const Edge& edge : edges) utils::requireStorable(edge.getProperties());
    if (edges.empty()) return;
    // Each edge is judged alone before the batch is judged as a whole, and both before ids are
    // given out or any end node is touched.
    for (const Edge& edge : edges) observerManager_.validateEdgeInsert(edge, edge.getProperties());
    observerManager_.validateEdgesInsert(edges);
    EdgeManager& manager = require(edgeManager_);
    // The chains refer to edges by id, and edges of one batch may be neighbours in a chain, so the
    // ids have to exist before linkEdges runs.
    manager.assignIds(edges);
    // The chains come out as single adds in vector order leave them, but
    // each end node and each old head is written once for the batch, and
    // every edge is recorded once, with its links.
    require(relationshipTraversal_).linkEdges(edges, [&](std::vector<Edge>& linked) { manager.addBatch(linked); });
    observerManager_.notifyEdgesAdded(edges);
    for (const Edge& edge : edges) recordAdd(edge);
    PropertyManager& properties = require(propertyManager_);
    // As in addNodes, a second pass for the edges that carry properties: the stored map is
    // attached first and the edge recorded again with its link.
    for (Edge& edge : edges) {
        if (edge.getProperties().empty()) continue;
        properties.storeProperties(edge);
        manager.update(edge);
    }
}

namespace {

// True when after has a label that before lacks. From {3} to {3, 5} is a gain, from {3, 5} to {3}
// is not: losing a label brings no new rules. An id of 0 is an unused label place and does not
// count.
bool gainsLabel(const Node& before, const Node& after) {
    for (int64_t id : after.getLabelIds()) {
        if (id != 0 && !before.hasLabelId(id)) return true;
    }
    return false;
}

}  // namespace

// Replaces a node's record and reports the change. The old record is read first, because the
// validator, the undo record and the observers need it and the manager's update overwrites it.
// With no old record the label check is skipped and the manager gets the node as it is.
void DataManager::updateNode(const Node& node) const {
    checkWritable();
    NodeManager& manager = require(nodeManager_);
    const Node before = manager.get(node.getId());
    // A label gained (SET n:Label) brings that label's constraints.
    if (before.getId() != 0 && gainsLabel(before, node)) {
        observerManager_.validateNodeLabelsGained(before, node, getNodeProperties(node.getId()));
    }
    // Stands after the validator, so a rejected update leaves no undo record, and before the
    // update, so the old image is already kept when the registry changes.
    recordUpdate(node, before);
    manager.update(node);
    observerManager_.notifyNodeUpdated(before, node);
}

// The edge's counterpart of updateNode, with the type in the place of the labels. Changing type 2
// to 5 asks the validators; an update that keeps type 2 goes straight to the undo record.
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

// A read for a later write-back. Besides the entity it reports whether the entity is still a
// pending addition, since writing it back as a modification would lose the fact that the file may
// have no record of it.
template <class T>
T DataManager::readForLinks(int64_t id, bool& pendingAdd) const {
    pendingAdd = false;
    // The snapshot's change type says nothing about the live registry, so pendingAdd stays false
    // on this path.
    if (currentSnapshot_ != nullptr) return getEntityWithSnapshot<T>(id, currentSnapshot_);
    std::optional<DirtyEntityInfo<T>> info = persistenceManager_->getDirtyInfo<T>(id);
    if (info) {
        if (info->changeType == EntityChangeType::DELETED) return emptyEntity<T>();
        if (info->entity) {
            pendingAdd = info->changeType == EntityChangeType::ADDED;
            return std::move(*info->entity);
        }
    }
    return reader_->readStoredEntity<T>(id);
}

// Edits the chain links of several entities with one lookup each where possible. Pending entities
// are changed in place inside the registry, and the others are read, changed and written back in a
// second pass. ids and out run in parallel, so out needs at least as many places as ids. The ids
// must differ: two places with one unsaved-change-free id would both start from the stored record,
// and the second write would replace the first.
template <class T>
void DataManager::changeLinks(std::span<const int64_t> ids, std::span<LinkChange<T>> out,
                              const std::function<bool(size_t, T&)>& change) const {
    checkWritable();
    using State = PersistenceManager::PendingState;
    // In-place editing would bypass a snapshot, so with one set this pass is skipped and each link
    // is marked OTHER, which sends it through readForLinks below.
    if (currentSnapshot_ == nullptr) {
        // One pointer, so that the registry's callback needs no allocation.
        struct Context {
            std::span<LinkChange<T>> out;
            const std::function<bool(size_t, T&)>& change;
        } context{out, change};
        persistenceManager_->patchPending<T>(ids, [c = &context](size_t k, T* entity, State state) {
            LinkChange<T>& link = c->out[k];
            // Set before the null test, because the second pass decides by it even when there was
            // no entity to edit.
            link.found = state;
            link.stored = false;
            if (entity == nullptr) return;
            if (!entity->isActive()) throw std::runtime_error("Update inactive entity");
            // A copy has to be taken now; change works directly on the registry's record, and the
            // old links would be gone afterwards.
            link.before = *entity;
            // On this path nothing undoes an edit, so a change that returns false must have left
            // the entity alone. In the second pass it works on a local copy instead.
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
        // Settled in the first pass, also where change declined: asking it a second time would
        // apply a link change twice.
        if (link.found == State::ADDED || link.found == State::MODIFIED) continue;
        bool pendingAdd = false;
        // NONE means the registry had nothing for the id, so the file is read without a second
        // lookup. The remaining cases need readForLinks, which respects the snapshot and pending
        // deletions.
        T entity =
            link.found == State::NONE ? reader_->readStoredEntity<T>(ids[k]) : readForLinks<T>(ids[k], pendingAdd);
        link.before = entity;
        if (!change(k, entity)) continue;
        // change is asked about an empty record, too, when nothing stands under the id, so it has
        // to cope with id 0. Such a record is kept out of the registry.
        if (entity.getId() != 0) {
            if (!entity.isActive()) throw std::runtime_error("Update inactive entity");
            // Outside a write transaction an automatic save may have written
            // the addition since the read: ask again.
            if (!persistenceManager_->autoFlushSuppressed.load()) {
                // If the addition has been saved meanwhile, it is no longer pending as ADDED, and
                // the links have to go in as MODIFIED against the record that now exists in the
                // file.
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

// Tells the undo log and the observers about one result of changeLinks. The two steps are
// separate, so the caller can finish its link writes before observers run. Places where change
// declined are passed over in silence, and recordUndo set to false leaves out the undo record but
// not the event.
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

// The definitions live in this source, so other translation units can link only to the instances
// named here. Links exist on nodes and edges, hence these two kinds.
template Node DataManager::readForLinks<Node>(int64_t, bool&) const;
template Edge DataManager::readForLinks<Edge>(int64_t, bool&) const;
template void DataManager::changeLinks<Node>(std::span<const int64_t>, std::span<LinkChange<Node>>,
                                            const std::function<bool(size_t, Node&)>&) const;
template void DataManager::changeLinks<Edge>(std::span<const int64_t>, std::span<LinkChange<Edge>>,
                                            const std::function<bool(size_t, Edge&)>&) const;
template void DataManager::announceLinks<Node>(const LinkChange<Node>&, bool) const;
template void DataManager::announceLinks<Edge>(const LinkChange<Edge>&, bool) const;

// Lets templates over both kinds call one name. Another kind is refused at compile time by the
// static_assert.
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

// Deletes a node and, through the manager, its edges. What observers are to hear is gathered
// beforehand, since edges and properties can no longer be read after the removal; the events
// themselves go out only once the removal is done.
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
    // Gathering reads the property map of the node and of every edge on it, which is wasted work
    // when nobody listens.
    if (observerManager_.observerCount() != 0) {
        heard.setProperties(getNodeProperties(node.getId()));
        std::unordered_set<int64_t> seen;
        for (Edge& edge : findEdgesByNode(node.getId(), "both")) {
            // Walking both chains can bring up the same edge twice, as for a loop from the node to
            // itself. One deletion must give one event.
            if (!seen.insert(edge.getId()).second) continue;
            edge.setProperties(getEdgeProperties(edge.getId()));
            edgesHeard.push_back(std::move(edge));
        }
    }
    // Takes the record as stored, not the caller's version, and comes before the removal, so that
    // undo has the old image at hand.
    recordDelete(before);
    manager.remove(node);
    // heard was copied before the removal, so it takes over the active flag that the removal left
    // in the caller's record.
    heard.setActive(node.isActive());
    for (Edge& edge : edgesHeard) {
        // These copies were read while the edges were still live; the flag is cleared by hand so
        // that observers get them as deleted. The edges are announced ahead of their node.
        edge.setActive(false);
        observerManager_.notifyEdgeDeleted(edge);
    }
    observerManager_.notifyNodeDeleted(heard);
}

// The same pattern as deleteNode without dependants: skip what is gone, read the properties while
// they exist and only if someone listens, keep the old image, remove, then announce.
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

// Fills the caller's vector, whose memory can be reused over many calls; old contents are dropped
// first. Only the exact strings "out" and "in" choose one chain, and any other text means both.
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
// A tree manager keeps its copies of inner pages for its own writes; any
// other write of a page makes every copy stale.
void DataManager::addIndexEntity(Index& index) const {
    // Counted ahead of the write. If it were counted afterwards, a reader could meet the changed
    // page while the count still vouched for its old copies. The two methods below follow the same
    // order.
    if (!treeWriteUnderway()) foreignIndexChanges_.fetch_add(1, std::memory_order_acq_rel);
    require(indexEntityManager_).add(index);
}
void DataManager::updateIndexEntity(const Index& index) const {
    if (!treeWriteUnderway()) foreignIndexChanges_.fetch_add(1, std::memory_order_acq_rel);
    require(indexEntityManager_).update(index);
}
void DataManager::deleteIndex(Index& index) const {
    if (!treeWriteUnderway()) foreignIndexChanges_.fetch_add(1, std::memory_order_acq_rel);
    require(indexEntityManager_).remove(index);
}
void DataManager::addStateEntity(State& state) const { require(stateManager_).add(state); }
void DataManager::updateStateEntity(const State& state) const { require(stateManager_).update(state); }
void DataManager::deleteState(State& state) const { require(stateManager_).remove(state); }

State DataManager::findStateByKey(const std::string& key) const { return require(stateManager_).findByKey(key); }

// --- System state -------------------------------------------------------------

PropertyMap DataManager::getStateProperties(const std::string& key) const {
    return require(stateManager_).getStateProperties(key);
}

// Observers get the state from before and after, so the key is looked up on both sides of the
// write; the manager's call returns no record to use instead.
void DataManager::addStateProperties(const std::string& key, const PropertyMap& properties, bool storeInBlob) const {
    StateManager& manager = require(stateManager_);
    const State before = manager.findByKey(key);
    manager.addStateProperties(key, properties, storeInBlob);
    const State after = manager.findByKey(key);
    observerManager_.notifyStateUpdated(before, after);
}

void DataManager::removeState(const std::string& key) const { require(stateManager_).removeState(key); }

// --- Selected property entries ----------------------------------------------

PropertyMap DataManager::getPropertyRecordEntries(int64_t id, const std::vector<std::string>& keys) const {
    if (keys.empty()) return {};
    // No held segment for a single read, which sends it through the page cache first.
    return propertyRecordEntries(id, keys, nullptr);
}

// Returns those of the wanted keys that a property record holds, decoding nothing else. Pending
// changes come first, a deletion giving an empty map. For the file there are three ways: the
// cached slot when no segment is held, the slot inside the held segment, and last a raw copy of
// the slot.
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
    if (held == nullptr) {
        // Decoded where the page cache holds the record, without a copy.
        struct Decode {
            const std::vector<std::string>& keys;
            PropertyMap out;
        } decode{keys, {}};
        const bool cached = reader_->visitCachedSlot(
            kindOf<Property>(), id,
            [](void* context, const uint8_t* slot) {
                auto& d = *static_cast<Decode*>(context);
                const char* bytes = reinterpret_cast<const char*>(slot);
                // The stored read gives no record for an inactive slot.
                if (bytes[PropertySlotImage::kActiveByte] == 0) return;
                const char* pos = bytes + PropertySlotImage::kMapStart;
                d.out = utils::decodeSelectedProperties(pos, bytes + L::SLOT_SIZE, d.keys);
            },
            &decode);
        // A visited slot settles the answer, an inactive one included: out stayed empty, which is
        // what the stored read would give.
        if (cached) return std::move(decode.out);
    }
    if (held != nullptr) {
        // In the held segment the slot is decoded where it lies, with
        // readStoredEntityHeld's tests.
        if (const uint8_t* bytes = reader_->heldSlot(id, *held)) {
            RecordReader::prefetchAhead(*held, id);
            const char* slot = reinterpret_cast<const char*>(bytes);
            const int64_t stored = utils::loadLE<int64_t>(slot);
            // The slot names its own id. A mismatch is handed to checkRecordId with both ids; if
            // that returns, a stored id of 0 is taken as a free slot below.
            if (stored != id) reader_->checkRecordId(kindOf<PropertySlotImage>(), held->offset, stored, id);
            if (stored == 0 || slot[PropertySlotImage::kActiveByte] == 0) return {};
            const char* pos = slot + PropertySlotImage::kMapStart;
            return utils::decodeSelectedProperties(pos, slot + L::SLOT_SIZE, keys);
        }
    }
    // The image keeps the slot's bytes undecoded, so the cost of building a full Property is
    // avoided here as well. With a held segment, this read also makes the record's segment the
    // held one for the next call.
    const PropertySlotImage image = held != nullptr ? reader_->readStoredEntityHeld<PropertySlotImage>(id, *held)
                                                    : reader_->readStoredEntity<PropertySlotImage>(id);
    if (image.getId() == 0 || !image.isActive()) return {};
    const char* pos = image.bytes.data() + PropertySlotImage::kMapStart;
    return utils::decodeSelectedProperties(pos, image.bytes.data() + image.bytes.size(), keys);
}

// Like getNodesWithProperties, but with chosen keys only and limited to nodes that carry all the
// given labels. An empty label list lets every live node through, and an empty key list gives
// nodes with empty maps.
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
        // Stops at the first label missing. With labels 2 and 5 wanted, a node that carries only 2
        // fails at the second step, before any property is read.
        for (size_t i = 0; wanted && i < labelIds.size(); ++i) wanted = node.hasLabelId(labelIds[i]);
        if (wanted) {
            // As getNodeProperties(node, keys) assembles it: carried entries
            // overlaid with the stored ones.
            PropertyMap selected = keys.empty() ? PropertyMap{} : selectKeys(node.getProperties(), keys);
            const int64_t storedId = node.getPropertyEntityId();
            // Without wanted keys or without stored properties there is nothing to add, and the
            // property record is not read.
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
                    // The stored value replaces a carried one of the same key, the same precedence
                    // as in getNodesWithProperties.
                    for (auto& [key, value] : stored) selected.insert_or_assign(key, std::move(value));
                }
            }
            // Replaces the whole map, so entries the node carried under other keys disappear from
            // the result.
            node.setProperties(std::move(selected));
            result.push_back(std::move(node));
        }
        if (id == lastId) break;
    }
    return result;
}

// Gives visit one row per matching node in ascending id order, one cell per key in the order of
// keys, and returns the number of rows. Cells point at encoded bytes or into a map, both of which
// are valid only during the call, and the row array is reused. A visitor has to decode or copy
// what it wants to keep.
template <class Visit>
size_t DataManager::walkSelectedNodeValues(int64_t firstId, int64_t lastId, const std::vector<std::string>& keys,
                                           const std::vector<int64_t>& labelIds, Visit& visit) const {
    if (!clampToNodeIds(firstId, lastId)) return 0;
    const CommittedSnapshot* const snapshot = currentSnapshot_;
    const size_t width = keys.size();
    HeldSegment nodes;
    HeldSegment records;
    size_t count = 0;
    // A few keys need no heap.
    constexpr size_t kInlineWidth = 8;
    // Up to 8 keys use these arrays on the stack, and the vectors are then created empty, without
    // an allocation. With 9 keys the vectors take over for both the row and the positions.
    SelectedValue inlineRow[kInlineWidth];
    std::vector<SelectedValue> heapRow(width > kInlineWidth ? width : 0);
    SelectedValue* const row = width > kInlineWidth ? heapRow.data() : inlineRow;
    std::vector<const char*> heapFound(width > kInlineWidth ? width : 0);
    const char* inlineFound[kInlineWidth];
    const char** const found = width > kInlineWidth ? heapFound.data() : inlineFound;
    const auto emit = [&] {
        ++count;
        visit(row);
    };
    // A node without the wanted values still gets its row, with cells that hold nothing. Otherwise
    // rows and matching nodes would no longer correspond.
    const auto emitMissing = [&] {
        std::fill_n(row, width, SelectedValue{});
        emit();
    };
    // The encoded map behind a stored property record's head, as the row.
    const auto emitRecord = [&](const char* slot, const char* end) {
        // The positions have to be cleared for each record: a key that the map lacks would
        // otherwise keep the address found for the previous node. The single key is set directly,
        // without the call to fill.
        if (width == 1) {
            found[0] = nullptr;
        } else {
            std::fill_n(found, width, nullptr);
        }
        const char* pos = slot + PropertySlotImage::kMapStart;
        utils::locateSelectedValues(pos, end, keys, found);
        // end goes into each cell so that decoding knows where the slot's bytes stop.
        for (size_t k = 0; k < width; ++k) row[k] = SelectedValue{found[k], end, nullptr};
        emit();
    };
    // The row of the stored property record storedId, where no change of
    // it is pending; false, with nothing emitted, where one is.
    const auto emitStored = [&](int64_t storedId) __attribute__((always_inline)) {
        // Any pending change counts, a deletion included. The caller then takes the slower way,
        // which knows how to apply it.
        if (snapshot != nullptr) {
            const DirtyEntityMap<Property>& changes = changesOf<Property>(*snapshot);
            if (!changes.empty() && changes.find(storedId) != changes.end()) return false;
        } else if (persistenceManager_->isDirty<Property>(storedId)) {
            return false;
        }
        // In the held segment the slot is read where it lies, with
        // readStoredEntityHeld's tests; elsewhere that read holds it.
        const char* slot = reinterpret_cast<const char*>(reader_->heldSlot(storedId, records));
        if (slot != nullptr) {
            // The records of consecutive nodes mostly lie in a row as well.
            RecordReader::prefetchAhead(records, storedId);
            const int64_t stored = utils::loadLE<int64_t>(slot);
            if (stored != storedId)
                reader_->checkRecordId(kindOf<PropertySlotImage>(), records.offset, stored, storedId);
            if (stored != 0 && slot[PropertySlotImage::kActiveByte] != 0) {
                emitRecord(slot, slot + L::SLOT_SIZE);
            } else {
                // A free or inactive record is an answer, not a failure: the row goes out empty
                // and true is returned, so the caller does not emit a second one.
                emitMissing();
            }
        } else {
            // The image lives until the end of this block and the row is visited inside it, so the
            // cells' addresses are still good.
            const PropertySlotImage image = reader_->readStoredEntityHeld<PropertySlotImage>(storedId, records);
            if (image.getId() != 0 && image.isActive()) {
                emitRecord(image.bytes.data(), image.bytes.data() + image.bytes.size());
            } else {
                emitMissing();
            }
        }
        return true;
    };
    // A node record read whole: a pending one, or one the held segment
    // cannot show.
    const auto readNode = [&](const Node& node) {
        // The full-record version of the slot tests in the loop below, with the same outcome for
        // the same node: no row if it is not live or lacks a label, otherwise exactly one.
        bool wanted = node.getId() != 0 && node.isActive();
        for (size_t i = 0; wanted && i < labelIds.size(); ++i) wanted = node.hasLabelId(labelIds[i]);
        if (!wanted) return;
        const int64_t storedId = node.getPropertyEntityId();
        if (width == 0 || (storedId == 0 && node.getProperties().empty())) return emitMissing();
        // A record with no pending change and nothing carried over it is
        // read where it lies; anything else is assembled as
        // getNodeProperties(node, keys) assembles it.
        if (node.getProperties().empty() && node.getPropertyStorageType() == PropertyStorageType::PROPERTY_ENTITY &&
            storedId != 0 && emitStored(storedId)) {
            return;
        }
        // The map has to stay in scope until emit returns, since the cells point at its values.
        const PropertyMap selected = getNodeProperties(node, keys);
        for (size_t k = 0; k < width; ++k) {
            const auto it = selected.find(keys[k]);
            row[k] = SelectedValue{nullptr, nullptr, it != selected.end() ? &it->second : nullptr};
        }
        emit();
    };
    for (int64_t id = firstId;; ++id) {
        // A pending node overrides its slot, so this is asked before the file. The two sources are
        // exclusive, as in getEntityHeld.
        const bool pending = snapshot != nullptr
                                 ? !changesOf<Node>(*snapshot).empty() && changesOf<Node>(*snapshot).contains(id)
                                 : persistenceManager_->isDirty<Node>(id);
        const char* slot = nullptr;
        // Three outcomes: Record gives the slot to read, NotHeld leads to a whole read, and Empty
        // produces no row at all. A pending node is treated as NotHeld without looking at the
        // slot.
        const HeldRead found = pending ? HeldRead::NotHeld : reader_->heldRecord(kindOf<Node>(), id, nodes, slot);
        if (found == HeldRead::Record) {
            // The fields straight from the slot, as a count reads them.
            bool wanted = utils::loadLE<uint8_t>(slot + Node::Offset::active) != 0;
            // The count byte can say up to 255, while the record has room for MAX_LABELS. The
            // bound keeps the loop below inside the label field whatever the byte holds.
            const size_t labels =
                std::min<size_t>(utils::loadLE<uint8_t>(slot + Node::Offset::labelCount), Node::MAX_LABELS);
            for (size_t t = 0; wanted && t < labelIds.size(); ++t) {
                bool carried = false;
                // Labels are 8 bytes each, so the third one, i = 2, starts 16 bytes into the
                // field.
                for (size_t i = 0; i < labels && !carried; ++i)
                    carried = utils::loadLE<int64_t>(slot + Node::Offset::labels + 8 * i) == labelIds[t];
                wanted = carried;
            }
            const auto type =
                static_cast<PropertyStorageType>(utils::loadLE<int32_t>(slot + Node::Offset::storageType));
            const int64_t storedId = utils::loadLE<int64_t>(slot + Node::Offset::propertyEntity);
            if (!wanted) {
                // Nothing of it is read.
            } else if (width == 0 || storedId == 0) {
                emitMissing();
            } else if (type != PropertyStorageType::PROPERTY_ENTITY || !emitStored(storedId)) {
                readNode(Node::deserializeFromBuffer(slot));
            }
        } else if (found == HeldRead::NotHeld) {
            // The stored read also leaves the node's segment held, so the ids after this one can
            // be answered from their slots.
            readNode(pending ? getEntityHeld<Node>(id, nodes, snapshot)
                             : reader_->readStoredEntityHeld<Node>(id, nodes));
        }
        if (id == lastId) break;
    }
    return count;
}

size_t DataManager::visitSelectedNodeValues(int64_t firstId, int64_t lastId, const std::vector<std::string>& keys,
                                            const std::vector<int64_t>& labelIds, SelectedRowVisit visit,
                                            void* context) const {
    // Binds the plain function pointer and its context into the callable that the walk expects;
    // the walk calls it for each row.
    const auto call = [visit, context](const SelectedValue* row) { visit(context, row); };
    return walkSelectedNodeValues(firstId, lastId, keys, labelIds, call);
}

size_t DataManager::readSelectedNodeValues(int64_t firstId, int64_t lastId, const std::vector<std::string>& keys,
                                           const std::vector<int64_t>& labelIds,
                                           std::vector<PropertyValue>& out) const {
    // Values are appended row by row behind what out already holds. With 3 keys, the second key of
    // the third row lies 2 * 3 + 1 = 7 places after the old end. The return value counts rows, not
    // values, and is right even without keys, when nothing is appended.
    const size_t width = keys.size();
    out.reserve(out.size() + static_cast<size_t>(std::min<int64_t>(lastId - firstId + 1, 1 << 16)) * width);
    const auto append = [&out, width](const SelectedValue* row) {
        for (size_t k = 0; k < width; ++k) out.push_back(row[k].decode());
    };
    return walkSelectedNodeValues(firstId, lastId, keys, labelIds, append);
}

PropertyMap DataManager::getBlobPropertyEntries(int64_t headBlobId, const std::vector<std::string>& keys) const {
    if (keys.empty()) return {};
    // The encoded map may run across several blobs, so the chain is joined before decoding. The
    // whole chain is thus read even for one key; only the decoding is limited to the wanted ones.
    const std::string bytes = require(blobManager_).readBlobChain(headBlobId);
    const char* pos = bytes.data();
    return utils::decodeSelectedProperties(pos, bytes.data() + bytes.size(), keys);
}

// --- Counts -------------------------------------------------------------------

namespace {

// getEntityHeld's sources before the file, for a reader of a few fields:
// when a pending change stands for id, onPending gets it (nullptr for a
// deletion) and true is returned; false when the file holds the entity. A
// copy of the change is made only where there is one.
template <class T, class OnPending>
bool takePending(const PersistenceManager& pending, const CommittedSnapshot* snapshot, int64_t id,
                 OnPending&& onPending) {
    // true means that the pending source has settled the matter, false that the file must be
    // asked. The entity pointer is for use inside the callback: in the registry case it points at
    // a local copy.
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
    // The entry can vanish between the two questions, for instance when a save finishes on another
    // thread. The file is then the right source.
    if (!info) return false;
    if (info->changeType == EntityChangeType::DELETED) {
        onPending(static_cast<const T*>(nullptr));
        return true;
    }
    if (!info->entity) return false;
    onPending(&*info->entity);
    return true;
}

// True when the entity has every listed label, and hence for an empty list. A template, because
// both Node and the smaller NodeCountImage are tested with it.
template <class Entity>
bool carriesLabels(const Entity& node, const std::vector<int64_t>& labelIds) {
    for (const int64_t token : labelIds) {
        if (!node.hasLabelId(token)) return false;
    }
    return true;
}

}  // namespace

// The candidates of getNodeIdsToScan as inclusive ranges, which take memory per segment instead of
// per id. Segments covering 1 to 100 and 101 to 200 with pending ids 150 and 305 give (1, 200) and
// (305, 305). The ids in a range still have to be read to know whether they are live.
std::vector<std::pair<int64_t, int64_t>> DataManager::getNodeIdRunsToScan() const {
    // The used slots of each segment of the chain with a live slot, as
    // getNodeIdsToScan lists them.
    const uint32_t kind = static_cast<uint32_t>(EntityType::Node);
    std::vector<std::pair<int64_t, int64_t>> runs;
    std::unordered_set<uint64_t> visited;
    for (uint64_t offset = segmentTracker_->getChainHead(kind); offset != 0 && visited.insert(offset).second;) {
        const SegmentHeader header = segmentTracker_->getSegmentHeader(offset);
        if (header.dataType != kind) break;
        const uint32_t used = header.boundedUsedSlots();
        bool live = false;
        for (uint32_t slot = 0; slot < used && !live; ++slot) live = header.getBit(slot);
        int64_t last = 0;
        // live is tested first for a reason: it implies at least one used slot, so used - 1 cannot
        // wrap. The addition is checked for overflow, and a segment that ends below id 1 is left
        // out.
        if (live && !__builtin_add_overflow(header.startId, static_cast<int64_t>(used - 1), &last) && last >= 1) {
            runs.emplace_back(std::max<int64_t>(header.startId, 1), last);
        }
        offset = header.nextSegmentOffset;
    }
    // Then the pending nodes, each a run of its own.
    if (currentSnapshot_ != nullptr) {
        // Pending deletions are included; the reader of the id finds out that it is gone.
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
        // Works only on sorted runs. The + 1 joins ranges that merely touch, such as 1 to 100 and
        // 101 to 200, and max keeps the longer end when a run lies inside the one before, as 150
        // does in 1 to 200.
        if (!merged.empty() && first <= merged.back().second + 1) {
            merged.back().second = std::max(merged.back().second, last);
        } else {
            merged.emplace_back(first, last);
        }
    }
    return merged;
}

// Asks the source this thread's reads would use, so a kept count is judged by the same view as the
// count itself.
template <class T>
bool DataManager::nothingPendingOf() const {
    const CommittedSnapshot* const snapshot = currentSnapshot_;
    return snapshot != nullptr ? changesOf<T>(*snapshot).empty() : !persistenceManager_->hasPending<T>();
}

// Returns a remembered count as long as the file and the pending changes allow it, and runs count
// otherwise. An entry holds only while the cache generation equals the one it was stored under,
// and only when nothing of the kind is pending, because the count then depends on the file alone.
// An entry from generation 4 is ignored at 5 and later overwritten.
template <class T, class Key, class Value, class Count>
Value DataManager::keptCount(std::map<Key, std::pair<uint64_t, Value>>& kept, const Key& key, Count&& count) const {
    // The generation first: a count taken while a save or a rollback
    // changed the file ends on another one and is not kept.
    const uint64_t generation = reader_->cacheGeneration();
    const bool storedOnly = nothingPendingOf<T>();
    if (storedOnly) {
        // The lock covers the lookup but not the counting, which can take long. Two threads may
        // therefore count the same key at once; both may then store their result.
        std::lock_guard lock(keptCountsMutex_);
        const auto it = kept.find(key);
        if (it != kept.end() && it->second.first == generation) return it->second.second;
    }
    const Value counted = count();
    // Both conditions are tested again after counting, since a write or a save may have come in
    // between. Such a count is still returned, but not kept for others.
    if (storedOnly && nothingPendingOf<T>() && reader_->cacheGeneration() == generation) {
        std::lock_guard lock(keptCountsMutex_);
        // The whole table goes when it is full, which bounds its memory without tracking which
        // entries are in use.
        if (kept.size() >= kMaxKeptCounts) kept.clear();
        kept[key] = {generation, counted};
    }
    return counted;
}

size_t DataManager::countNodes(const std::vector<int64_t>& labelIds,
                               const std::function<void(size_t read)>& progress) const {
    // The order and repetition of labels do not change which nodes match, so the key is
    // normalized: {5, 2, 5} and {2, 5} share one entry. When a kept count is returned, progress is
    // not called.
    std::vector<int64_t> key = labelIds;
    std::sort(key.begin(), key.end());
    key.erase(std::unique(key.begin(), key.end()), key.end());
    return keptCount<Node>(keptNodeCounts_, key, [&] {
        size_t count = 0;
        visitNodesWithLabels(labelIds, [&count](int64_t) { ++count; }, progress);
        return count;
    });
}

// Visits each node that carries all the labels once, in ascending id order. The ranges are
// collected before the first visit, so nodes added outside them during the walk are not met.
void DataManager::visitNodesWithLabels(const std::vector<int64_t>& labelIds,
                                       const std::function<void(int64_t id)>& visit,
                                       const std::function<void(size_t read)>& progress) const {
    const CommittedSnapshot* const snapshot = currentSnapshot_;
    const std::vector<std::pair<int64_t, int64_t>> runs = getNodeIdRunsToScan();
    HeldSegment held;
    auto counted = [&](int64_t id) -> bool {
        // Stays false for a pending deletion, for which the callback gets a null pointer; the
        // stored slot is then not consulted.
        bool kept = false;
        if (takePending<Node>(*persistenceManager_, snapshot, id, [&](const Node* node) {
                kept = node != nullptr && node->getId() != 0 && node->isActive() && carriesLabels(*node, labelIds);
            })) {
            return kept;
        }
        // The fields straight from the slot: building an image per node
        // costs more than the count.
        const char* slot = nullptr;
        const HeldRead found = reader_->heldRecord(kindOf<Node>(), id, held, slot);
        if (found == HeldRead::Empty) return false;
        if (found == HeldRead::Record) {
            if (utils::loadLE<uint8_t>(slot + Node::Offset::active) == 0) return false;
            // Bounded as in walkSelectedNodeValues, so that the label loop stays inside the
            // record.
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
        // Reached when the id is not in the held segment. The small image is enough for the tests,
        // and the read puts the segment in place, so the following ids can take the slot path
        // above.
        const NodeCountImage image = reader_->readStoredEntityHeld<NodeCountImage>(id, held);
        RecordReader::prefetchAhead(held, id);
        return image.getId() != 0 && image.isActive() && carriesLabels(image, labelIds);
    };

    size_t read = 0;
    for (const auto& [first, last] : runs) {
        for (int64_t id = first;; ++id) {
            if (counted(id)) visit(id);
            // Reports after ids 4096, 8192 and so on of the walk. read counts the candidates
            // looked at, not the matches, so it keeps moving where few nodes match.
            if ((++read & 0xfff) == 0 && progress) progress(read);
            if (id == last) break;
        }
    }
    // The closing report gives the total, and comes even when there was nothing to read.
    if (progress) progress(read);
}

DataManager::EdgeCount DataManager::countEdges(int64_t typeId, const std::function<void(size_t read)>& progress) const {
    // A typeId of 0, meaning all types, is a key like any other and has its own kept entry.
    return keptCount<Edge>(keptEdgeCounts_, typeId, [&] { return countStoredEdges(typeId, progress); });
}

// Counts live edges of a type and, among them, those that start and end at the same node. Pending
// changes are counted too, as takePending decides; the file serves the ids that have none.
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
        // A report every 512 ids, made before the id is read. It gives the id reached, which
        // includes ids without an edge.
        if ((id & 0x1ff) == 0 && progress) progress(static_cast<size_t>(id));
        if (takePending<Edge>(*persistenceManager_, snapshot, id, [&](const Edge* edge) {
                // A pending deletion arrives as null and adds nothing, but still ends the work on
                // this id, so the stored edge is not counted in its place.
                if (edge != nullptr && edge->getId() != 0 && edge->isActive())
                    add(edge->getTypeId(), edge->getSourceNodeId(), edge->getTargetNodeId());
            })) {
            continue;
        }
        const char* slot = nullptr;
        const HeldRead found = reader_->heldRecord(kindOf<Edge>(), id, held, slot);
        if (found == HeldRead::Empty) continue;
        if (found == HeldRead::Record) {
            if (utils::loadLE<uint8_t>(slot + Edge::Offset::active) != 0) {
                add(utils::loadLE<int64_t>(slot + Edge::Offset::type), utils::loadLE<int64_t>(slot + Edge::Offset::source),
                    utils::loadLE<int64_t>(slot + Edge::Offset::target));
            }
            continue;
        }
        // As for nodes, the first read in a segment goes through the image and holds the segment
        // for the ids after it.
        const EdgeCountImage image = reader_->readStoredEntityHeld<EdgeCountImage>(id, held);
        RecordReader::prefetchAhead(held, id);
        if (image.getId() != 0 && image.isActive()) add(image.typeId, image.source, image.target);
    }
    // Bounded below by 0, because a negative id would turn into a huge number in the unsigned
    // conversion.
    if (progress) progress(static_cast<size_t>(std::max<int64_t>(lastId, 0)));
    return count;
}

// --- Instances ----------------------------------------------------------------

#define QAV_DATA_MANAGER_INSTANTIATE(T)                                                                          \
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

// One set of instances per kind, needed because the templates are defined in this source and other
// translation units would otherwise fail to link. A new entity kind needs a line here, and a
// branch in changesOf.
QAV_DATA_MANAGER_INSTANTIATE(Node)
QAV_DATA_MANAGER_INSTANTIATE(Edge)
QAV_DATA_MANAGER_INSTANTIATE(Property)
QAV_DATA_MANAGER_INSTANTIATE(Blob)
QAV_DATA_MANAGER_INSTANTIATE(Index)
QAV_DATA_MANAGER_INSTANTIATE(State)

#undef QAV_DATA_MANAGER_INSTANTIATE

}  // namespace graph::storage
