#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/entity_type.hpp"
#include "core/property_value.hpp"
#include "storage/btree/index_page_store.hpp"
#include "storage/graph/entity_observer_manager.hpp"
#include "storage/graph/relationship_traversal.hpp"
#include "storage/pager/persistence_manager.hpp"
#include "storage/pager/record_reader.hpp"
#include "storage/pager/saved_slots.hpp"
#include "storage/wal/replay_target.hpp"

namespace graph {
class BlobChainManager;
class StateChainManager;
class Node;
class Edge;
class Property;
class Blob;
class Index;
class State;
struct SelectedValue;
}  // namespace graph


namespace graph::concurrent {
class ThreadPool;
}

namespace graph::storage {

struct FileHeader;
class IDAllocator;
class SegmentTracker;
class SegmentIndexManager;
class StorageIO;
struct FlushSnapshot;
struct CommittedSnapshot;

class DeletionManager;
class TransactionContext;
class NodeManager;
class EdgeManager;
class PropertyManager;
class BlobManager;
class IndexEntityManager;
class StateManager;
class TokenRegistry;

namespace state {
class SystemStateManager;
}

// One record of a chain write-back (DataManager::changeLinks): as read and
// as stored.
template <class T>
struct LinkChange {
    T before;
    T after;
    bool stored = false;
    PersistenceManager::PendingState found = PersistenceManager::PendingState::NONE;
};

// The storage facade of one open database: every stored entity is created,
// read, changed and deleted through it. It owns the typed entity managers,
// the change registry, the segment index and the record reader (the stored
// reads, with the page cache and the mapped file), and shares the ID
// allocators, the segment tracker and the storage I/O with the file storage.
// The stored reads are the reader's; the data manager asks the thread's
// snapshot and the pending changes first. The chain managers and the B+tree
// below it see it only as their record store (IndexPageStore), the log's
// replay as its target (wal::ReplayTarget).
//
// Built in two phases: the constructor makes what needs no shared ownership;
// initialize (on an object owned by a shared_ptr) makes the deletion
// manager, the relationship traversal, the chain managers and the entity
// managers. None of them keeps the data manager alive (plain pointers and
// references, or weak ones), so it is released with its last outside owner.
//
// A node or edge write passes, in this order: the read-only check, the
// validators (inserts only), the entity manager, the undo log of the active
// write transaction, the observers. Record pass-throughs and state writes
// have none of these but the entity manager.
//
// The data manager takes no lock of its own; each component guards itself.
// Writes rely on one writer at a time (the transaction gate).
//
// All per-kind templates are instantiated for Node, Edge, Property, Blob,
// Index and State.
class DataManager final : public std::enable_shared_from_this<DataManager>,
                          public IndexPageStore,
                          public wal::ReplayTarget {
public:
    using IdAllocators = std::array<std::shared_ptr<IDAllocator>, kEntityTypeCount>;

    // First phase: keeps the file's components, creates the change registry
    // and the segment index, attaches the index to the tracker, and creates
    // the record reader with a page cache of cacheCapacity segments' worth.
    // Reads nothing from the file.
    DataManager(std::shared_ptr<std::fstream> fileStream, uint64_t cacheCapacity, FileHeader& fileHeader,
                IdAllocators idAllocators, std::shared_ptr<SegmentTracker> segmentTracker,
                std::shared_ptr<StorageIO> storageIO);
    ~DataManager();
    DataManager(const DataManager&) = delete;
    DataManager& operator=(const DataManager&) = delete;

    // Second phase. Throws std::bad_weak_ptr when no shared_ptr owns this.
    // Unless segmentIndexesBuilt, first builds the segment indexes from the
    // header's chain heads. A second call replaces every manager. Without
    // readStateKeys the state manager's key map stays empty until
    // populateKeyToIdMap: a file that still needs its log replayed may hold
    // a torn save the replay mends, and reading it first would fail.
    void initialize(bool segmentIndexesBuilt, bool readStateKeys = true);
    // Builds all six segment index lists from the file header's chain heads.
    void initializeSegmentIndexes();
    // Creates the six entity managers (the state manager reads its key map
    // from the state segments unless told not to).
    void initializeManagers(bool readStateKeys = true);
    // The file storage closes the descriptors itself; the mapping of the
    // file stops here (records read from it before stay readable).
    void closeFileHandles() const;
    // The file is about to be cut to size bytes (see FileMapping).
    void fileTruncating(uint64_t size) const;
    // Test seam: reads go through positional reads and copies in the page
    // cache, as where the file cannot be mapped.
    void readWithoutMappingForTesting() { reader_->readWithoutMappingForTesting(); }
    // The file's raw bytes [offset, offset + length) where the mapping shows
    // them all, unchecked; null otherwise. The storage writer takes the old
    // bytes of the slots it changes from here instead of reading them.
    const uint8_t* mappedFileBytes(uint64_t offset, uint64_t length) const;

    // --- Thread-local transaction view (set only by the transaction manager)
    // Every record read asks them: plain data in the initial-exec model, so
    // that each access is one load off the thread pointer, with no call (the
    // library is linked, not loaded late, as for the reader slots of
    // ScalableSharedMutex).
    // While true on a thread, node and edge writes of that thread throw.
    static __thread bool readOnlyMode_ __attribute__((tls_model("initial-exec")));
    // While set on a thread, reads by id of that thread see this committed
    // snapshot and the file, never uncommitted pending changes.
    static __thread const CommittedSnapshot* currentSnapshot_ __attribute__((tls_model("initial-exec")));

    // The two settings above as one value, so that work handed to a pool
    // thread (which carries its own, usually unset) can run in the view of
    // the thread that handed it over.
    struct ThreadView {
        bool readOnlyMode = false;
        const CommittedSnapshot* snapshot = nullptr;
    };
    static ThreadView currentThreadView() { return {readOnlyMode_, currentSnapshot_}; }
    // Throws the read-only error inside a read-only transaction.
    void checkWritable() const;
    // Installs a view on the current thread for its lifetime, then puts the
    // thread's own settings back. The snapshot must outlive the scope.
    class ScopedThreadView {
    public:
        explicit ScopedThreadView(const ThreadView& view) : saved_(currentThreadView()) {
            readOnlyMode_ = view.readOnlyMode;
            currentSnapshot_ = view.snapshot;
        }
        ~ScopedThreadView() {
            readOnlyMode_ = saved_.readOnlyMode;
            currentSnapshot_ = saved_.snapshot;
        }
        ScopedThreadView(const ScopedThreadView&) = delete;
        ScopedThreadView& operator=(const ScopedThreadView&) = delete;

    private:
        ThreadView saved_;
    };

    // --- Flush hooks and page cache ----------------------------------------
    bool hasUnsavedChanges() const override;
    FlushSnapshot prepareFlushSnapshot() const;
    void commitFlushSnapshot() const;
    // Drops from the page cache each segment that holds an id of the saved
    // snapshot, once per segment.
    void invalidateDirtySegments(const FlushSnapshot& snapshot) const;
    // The same from what the storage writer recorded of a save: cached
    // pages get the slots it changed, pages it did not record are dropped.
    void invalidateDirtySegments(const SavedSlots& saved) const;
    void setMaxDirtyEntities(uint64_t count) const;
    void setAutoFlushCallback(std::function<void()> callback) const;
    // Asks the registry to check its automatic-flush threshold, unless
    // automatic flushes are suppressed (a write transaction runs).
    void checkAndTriggerAutoFlush() const;
    void clearCache() const override;
    // The state manager reads its key map again; nothing before initialize.
    void reloadStateKeys() const override;
    // One positional read; -1 without storage I/O or an open read
    // descriptor, else the number of bytes read.
    int64_t preadBytes(void* buffer, uint64_t count, int64_t offset) const;
    // Checks one segment image taken from a larger read against its
    // checksum when it has not passed yet, reading that segment again in
    // place on a mismatch (the read may have overlapped a save); a lasting
    // mismatch or a short read again is damage and throws.
    void verifySegmentImage(char* image, uint64_t offset) const;

    // --- Pending-change helpers (per kind) ---------------------------------
    // Records the change; an info whose entity has id 0 is ignored.
    template <class T>
    void setEntityDirty(const DirtyEntityInfo<T>& info) const;
    template <class T>
    std::optional<DirtyEntityInfo<T>> getDirtyInfo(int64_t id) const;
    // Drops a pending addition that never reached the file; otherwise (also
    // when the file already holds a live record under the id, or a save in
    // flight holds the addition) clears the entity's active flag and records
    // its deletion.
    template <class T>
    void markEntityDeleted(T& entity) const;
    // The kind's pending changes whose change kind is listed.
    template <class T>
    std::vector<DirtyEntityInfo<T>> getDirtyEntityInfos(const std::vector<EntityChangeType>& types) const;
    // Offset of the segment whose used id range holds the id; 0 when none.
    template <class T>
    uint64_t findSegmentForEntityId(int64_t id) const;
    template <class T>
    void addToCache(const T&) const {}

    // --- Node and edge writes ---------------------------------------------
    // All of them first throw std::runtime_error "Cannot perform write
    // operation in read-only transaction" while the thread is read-only.
    // A validator's exception leaves nothing stored.

    // An id of 0 is replaced by a new one, written back. The node is
    // recorded with its in-memory property map, which is not put into the
    // property storage.
    void addNode(Node& node) const;
    // The edge also becomes the head of its source's outgoing and its
    // target's incoming chain; its links end up in edge.
    void addEdge(Edge& edge) const;
    // Every entity is validated before any is stored; those with id 0 get
    // consecutive new ids in vector order. Observers hear onNodesAdded once
    // (edges: onEdgeAdded per edge).
    void addNodes(std::vector<Node>& nodes) const;
    void addEdges(std::vector<Edge>& edges) const;
    // Notifies the stored state before and the new one after. The entity
    // manager refuses an inactive entity ("Update inactive entity").
    void updateNode(const Node& node) const;
    void updateEdge(const Edge& edge) const;
    // updateNode or updateEdge.
    template <class T>
    void updateEntity(const T& entity) const;
    // Nothing happens when no live entity has the id. A node's remaining
    // edges are unlinked and deleted with it; an edge is unlinked from both
    // chains first. Observers hear the caller's record.
    void deleteNode(Node& node) const;
    void deleteEdge(Edge& edge) const;
    // "out": the outgoing chain, "in": the incoming chain, anything else:
    // outgoing then incoming (a self-loop twice). Active edges, newest first.
    std::vector<Edge> findEdgesByNode(int64_t nodeId, const std::string& direction) const;
    // The same into out, cleared first, so that a caller walking many
    // chains keeps one buffer.
    void findEdgesByNode(int64_t nodeId, const std::string& direction, std::vector<Edge>& out) const;

    // The chain write-backs of the relationship traversal (Node or Edge):
    // updateNode / updateEdge of records whose chain links alone change, in
    // two steps. changeLinks first throws the read-only error, then gets
    // each id's record as those writes find it stored and calls
    // change(index, record); a record it accepts (true) is stored, in place
    // in the change registry when the id's newest pending change is there,
    // else written back whole. A record change refuses is left alone. An
    // inactive record is refused with "Update inactive entity". Then
    // announceLinks gives each stored record, in the caller's order, the
    // undo record and the update event those writes give (the undo record
    // only when asked: an entity whose add record follows needs none).
    template <class T>
    void changeLinks(std::span<const int64_t> ids, std::span<LinkChange<T>> out,
                     const std::function<bool(size_t, T&)>& change) const;
    template <class T>
    void announceLinks(const LinkChange<T>& change, bool recordUndo = true) const;

    // --- Property operations ---------------------------------------------
    // properties is the entity's complete map after the change. Each change
    // throws the read-only error first, then runs every validator once (the
    // entity as stored, its old and its new map), stores the map and sends
    // the observers exactly one update event with both complete maps. A
    // failed validation or store changes nothing and sends nothing.
    void addNodeProperties(int64_t nodeId, const PropertyMap& properties) const;
    void addEdgeProperties(int64_t edgeId, const PropertyMap& properties) const;
    // A key the entity lacks (or a missing entity) changes nothing, but
    // still runs the validators and sends one event with equal maps.
    void removeNodeProperty(int64_t nodeId, const std::string& key) const;
    void removeEdgeProperty(int64_t edgeId, const std::string& key) const;
    // The complete map: carried entries overlaid with stored ones.
    PropertyMap getNodeProperties(int64_t nodeId) const;
    PropertyMap getEdgeProperties(int64_t edgeId) const;
    // The same for a node or edge just read through getNode, getEdge or
    // findEdgesByNode, without reading its record a second time.
    PropertyMap getNodeProperties(const Node& node) const;
    PropertyMap getEdgeProperties(const Edge& edge) const;
    // Only the listed keys of the map getNodeProperties gives (those the
    // entity has): the rest of a stored map is skipped, never built, and no
    // key asked reads nothing. Damaged storage fails as the full read does.
    PropertyMap getNodeProperties(const Node& node, const std::vector<std::string>& keys) const;
    PropertyMap getEdgeProperties(const Edge& edge, const std::vector<std::string>& keys) const;
    // The listed keys of property record id, through the sources getProperty
    // reads (the thread's snapshot or the pending change, then the page
    // cache and the file); empty for no live record.
    PropertyMap getPropertyRecordEntries(int64_t id, const std::vector<std::string>& keys) const;
    // The listed keys of the map a property blob chain holds.
    PropertyMap getBlobPropertyEntries(int64_t headBlobId, const std::vector<std::string>& keys) const;
    // The node's map, its property record read from its pending change or
    // the file (no snapshot, no cache).
    PropertyMap getNodePropertiesDirect(const Node& node) const;
    // The node's map with its property record taken from preloaded records;
    // a record missing there leaves the carried map alone.
    PropertyMap getNodePropertiesFromMap(const Node& node,
                                         const std::unordered_map<int64_t, Property>& records) const;
    // The property manager's removal alone: no read-only check, validators
    // or event. Node and Edge.
    template <class T>
    void removeEntityProperty(int64_t id, const std::string& key) const;
    // The wrappers of the four changing entry points (T Node or Edge, M its
    // manager). The callbacks validate (entity as stored with its old map,
    // old map, new map) and notify (before, after, each with its complete
    // map).
    template <class T, class M>
    void addEntityPropertiesImpl(
        int64_t id, const PropertyMap& properties, M& manager,
        const std::function<void(const T&, const PropertyMap&, const PropertyMap&)>& validate,
        const std::function<void(const T&, const T&)>& notify) const;
    template <class T, class M>
    void removeEntityPropertyImpl(
        int64_t id, const std::string& key, M& manager,
        const std::function<void(const T&, const PropertyMap&, const PropertyMap&)>& validate,
        const std::function<void(const T&, const T&)>& notify) const;

    // --- Bulk loads (the file as last saved) -------------------------------
    // Neither the change registry, the page cache nor the thread's snapshot
    // is consulted or filled.
    // The active records of the kind (Node, Edge or Property) with ids in
    // [firstId, lastId], ascending.
    template <class T>
    std::vector<T> bulkLoadEntities(int64_t firstId, int64_t lastId) const;
    // The active property records among ids, by id; others are absent. With
    // a pool of two or more threads and several segments involved, runs of
    // adjacent segments are read with one read each on the pool.
    std::unordered_map<int64_t, Property> bulkLoadPropertyEntities(const std::vector<int64_t>& ids,
                                                                   concurrent::ThreadPool* pool) const;
    // The maps of the property records ids names, one entry per entry of
    // ids in its order (empty where there is no active record); with keys,
    // only those entries are decoded. Segments are checked against their
    // checksums as the page cache checks them, and read in pieces spread
    // over the pool. Throws std::runtime_error when the file is shorter
    // than its segment index says.
    std::vector<PropertyMap> bulkLoadPropertyMaps(const std::vector<int64_t>& ids, concurrent::ThreadPool* pool,
                                                  const std::vector<std::string>* keys) const;

    // --- Full reads ---------------------------------------------------------
    // The ids a scan of every node must read, ascending: the used slots of
    // each node segment that holds a live slot, and the ids of the thread's
    // pending node changes. Segments whose every slot was deleted are
    // passed over, so the cost follows the live nodes rather than every id
    // ever handed out.
    std::vector<int64_t> getNodeIdsToScan() const;
    // The same ids as ascending, disjoint runs of consecutive ids [first,
    // last], without listing every id.
    std::vector<std::pair<int64_t, int64_t>> getNodeIdRunsToScan() const;
    // Every live node with id in [firstId, lastId], ascending, each carrying
    // the complete map getNodeProperties gives for it: the same records and
    // values as getNode and getNodeProperties id by id, through the
    // thread's snapshot, the change registry and the page cache, with each
    // stored segment looked up once rather than once per id.
    std::vector<Node> getNodesWithProperties(int64_t firstId, int64_t lastId) const;
    // The same walk with each node carrying only the entries of keys that
    // getNodeProperties(node, keys) gives it (none for no keys); nodes
    // without any of labelIds (token ids; all must be carried) are left
    // out. Only the wanted entries of a stored record are decoded.
    std::vector<Node> getNodesWithSelectedProperties(int64_t firstId, int64_t lastId,
                                                     const std::vector<std::string>& keys,
                                                     const std::vector<int64_t>& labelIds) const;
    // The same walk giving only the values: per node that walk keeps, in
    // its order, keys.size() values appended to out (the value of keys[i]
    // at i, null where the node has none), without building nodes or maps.
    // Returns the count of those nodes.
    size_t readSelectedNodeValues(int64_t firstId, int64_t lastId, const std::vector<std::string>& keys,
                                  const std::vector<int64_t>& labelIds, std::vector<PropertyValue>& out) const;
    // The same walk handing each kept node's row to visit as it is read:
    // keys.size() values, keys[i]'s at i, read where they lie in a stored
    // record (valid during the call only) rather than built, so a test of a
    // value need not build it. The record is checked whole as the decoding
    // read checks it, with the same errors. Returns the count of rows.
    using SelectedRowVisit = void (*)(void* context, const SelectedValue* row);
    size_t visitSelectedNodeValues(int64_t firstId, int64_t lastId, const std::vector<std::string>& keys,
                                   const std::vector<int64_t>& labelIds, SelectedRowVisit visit,
                                   void* context) const;
    // Every live relationship of type typeId (0: any type) in id order, as
    // getEdge id by id sees it (the thread's snapshot or the change
    // registry, then the page cache), each stored segment looked up once:
    // visit gets its source and target node ids only; no node or property
    // is read.
    void visitEdgeEnds(int64_t typeId, const std::function<void(int64_t source, int64_t target)>& visit) const;
    // The nodes a scan of every node keeps (getNodeIdsToScan's ids read as
    // getNodesWithProperties reads them) that carry every label of labelIds
    // (token ids; none: every node), counted from each slot's id, activity
    // and labels alone: no record is built. progress gets the ids read so
    // far after each segment's run, for the caller's guard.
    size_t countNodes(const std::vector<int64_t>& labelIds, const std::function<void(size_t read)>& progress) const;
    // The same walk giving each counted node's id to visit, ascending.
    void visitNodesWithLabels(const std::vector<int64_t>& labelIds, const std::function<void(int64_t id)>& visit,
                              const std::function<void(size_t read)>& progress) const;
    // The relationships visitEdgeEnds visits for typeId, and how many of
    // them are loops, from each slot's id, activity, type and ends alone.
    struct EdgeCount {
        size_t edges = 0;
        size_t loops = 0;
    };
    EdgeCount countEdges(int64_t typeId, const std::function<void(size_t read)>& progress) const;

    // --- Reads by id -------------------------------------------------------
    // None throws for a missing id: the empty record (id 0, inactive) comes
    // back instead.
    Node getNode(int64_t id) const;
    Edge getEdge(int64_t id) const;
    // A few fields of a node or edge as getNode / getEdge give them, read
    // where the page cache holds the stored record (no entity built), else
    // from the record those give. A walk of a chain needs no more.
    using EdgeLinks = traversal::EdgeLinks;
    EdgeLinks getEdgeLinks(int64_t id) const;
    // What a walk along one chain keeps between its reads: the segment of
    // an edge read before, so that the chain's next edges in that segment
    // need no search of the segment index or the page cache.
    // The edge asked for last keeps where its slot lies, so that its read
    // needs no second search of the segment index.
    struct ChainReads {
        RecordReader::HeldSegment held;
        int64_t lastId = 0;  // the edge read last, 0 before the first
        RecordReader::SlotPlace next;
    };
    // getEdgeLinks, served from reads' segment where it holds the edge.
    EdgeLinks getEdgeLinks(int64_t id, ChainReads& reads) const;
    // prefetchEdges for one id, from reads' segment where it holds it.
    void prefetchEdge(int64_t id, ChainReads& reads) const;
    // The node's first outgoing and incoming edge ids; 0 and 0 for no live
    // node.
    std::pair<int64_t, int64_t> getNodeChainHeads(int64_t id) const;
    // Whether getNode(id) is active and carries every label of labelIds.
    bool nodeHasLabels(int64_t id, const std::vector<int64_t>& labelIds) const;
    // How many of the count ids nodeHasLabels accepts, in their order: their
    // slots are asked for first, all at once, each id placed once for its
    // prefetch and its read.
    size_t countNodesWithLabels(const int64_t* ids, size_t count, const std::vector<int64_t>& labelIds) const;
    // findEdgesByNode with each edge's links alone: the same edges in the
    // same order, the same checks of the chains.
    void findEdgeLinksByNode(int64_t nodeId, const std::string& direction, std::vector<EdgeLinks>& out) const;
    void findEdgeLinksByNode(int64_t nodeId, traversal::RelationshipTraversal::ChainDirection direction,
                             std::vector<EdgeLinks>& out) const;

    // A hint that the stored records of these nodes are read next: their
    // slots in the mapped file are asked into the processor's cache so the
    // reads overlap instead of waiting one after another. Reads nothing.
    void prefetchNodes(const int64_t* ids, size_t count) const;
    void prefetchEdges(const int64_t* ids, size_t count) const;
    // The live nodes / edges among ids, in the order asked; others skipped.
    std::vector<Node> getNodeBatch(const std::vector<int64_t>& ids) const;
    std::vector<Edge> getEdgeBatch(const std::vector<int64_t>& ids) const;
    Property getProperty(int64_t id) const;
    Blob getBlob(int64_t id) const override;
    Index getIndex(int64_t id) const override;
    // A stored page the page cache holds is seen where it lies; a pending
    // or snapshot page, or one the cache lacks, as getIndex gives it.
    bool visitIndex(int64_t id, PageVisit visit, void* context) const override;
    // A read-only snapshot without index pages of its own reads the stored
    // pages as committed; foreign changes are index page writes outside a
    // tree manager's own (compaction's moves, for one).
    bool committedView(CommittedView& out) const override;
    State getState(int64_t id) const override;

    template <class T>
    T getEntity(int64_t id) const;
    // The thread's committed snapshot when it has one, else the change
    // registry; then the page cache, the whole segment, the slot.
    template <class T>
    T getEntityFromMemoryOrDisk(int64_t id) const;
    // The given snapshot, then the stored read; the registry is not asked.
    template <class T>
    T getEntityWithSnapshot(int64_t id, const CommittedSnapshot* snapshot) const;
    // The change registry, then the slot alone; no snapshot, no page cache.
    template <class T>
    T loadEntityDirect(int64_t id) const;
    // The record in the slot at a file offset; empty for a slot that cannot
    // be read whole or holds an inactive record.
    template <class T>
    std::optional<T> readEntityFromDisk(int64_t fileOffset) const;
    // The slot of id, placed through the segment index and the tracker.
    template <class T>
    std::optional<T> findAndReadEntity(int64_t id) const;

    Node loadNodeFromDisk(int64_t id) const;
    Edge loadEdgeFromDisk(int64_t id) const;
    Property loadPropertyFromDisk(int64_t id) const;
    Blob loadBlobFromDisk(int64_t id) const;
    Index loadIndexFromDisk(int64_t id) const;
    State loadStateFromDisk(int64_t id) const;

    // --- Range reads -------------------------------------------------------
    // Live entities with ids in [startId, endId], at most limit: pending ones
    // first (ascending id), then stored ones segment by segment. Looks at the
    // change registry, never at the thread's snapshot or the page cache.
    template <class T>
    std::vector<T> getEntitiesInRange(int64_t startId, int64_t endId, uint64_t limit);
    // The active stored records of one segment within [startId, endId], in
    // slot order, at most limit.
    template <class T>
    std::vector<T> readEntitiesFromSegment(uint64_t segmentOffset, int64_t startId, int64_t endId,
                                           uint64_t limit) const;
    template <class T>
    std::vector<T> loadEntitiesFromSegment(uint64_t segmentOffset, int64_t startId, int64_t endId,
                                           uint64_t limit) const;

    std::vector<Node> getNodesInRange(int64_t startId, int64_t endId, uint64_t limit) const;
    std::vector<Edge> getEdgesInRange(int64_t startId, int64_t endId, uint64_t limit) const;

    // --- Record pass-throughs (no read-only check, no observers) -----------
    // An id of 0 is replaced by a new one, written back into the record.
    void addPropertyEntity(Property& property) const;
    void updatePropertyEntity(const Property& property) const;
    void deleteProperty(Property& property) const;
    void addBlobEntity(Blob& blob) const override;
    void updateBlobEntity(const Blob& blob) const override;
    void deleteBlob(Blob& blob) const override;
    void addIndexEntity(Index& index) const override;
    void updateIndexEntity(const Index& index) const override;
    void deleteIndex(Index& index) const override;
    void addStateEntity(State& state) const override;
    void updateStateEntity(const State& state) const override;
    void deleteState(State& state) const override;
    // The head state mapped to key; a state with id 0 when none.
    State findStateByKey(const std::string& key) const override;

    // --- System state (no read-only check, no undo record) ----------------
    // The map stored under key; empty when absent.
    PropertyMap getStateProperties(const std::string& key) const;
    // Stores the map under key and tells the observers the key's head
    // before (id 0 for a new key) and after.
    void addStateProperties(const std::string& key, const PropertyMap& properties, bool storeInBlob) const;
    // Removes the key with its chain; no notification.
    void removeState(const std::string& key) const;

    // --- Tokens ------------------------------------------------------------
    // Keeps the store weakly (it holds the data manager) and builds the token
    // registry over it, replacing any earlier one. Throws std::bad_weak_ptr
    // when no shared_ptr owns this, std::invalid_argument for no store.
    void setSystemStateManager(const std::shared_ptr<state::SystemStateManager>& systemStateManager);
    void initializeTokenRegistry();
    // The empty name gives 0 at once. Without a registry both throw
    // std::runtime_error.
    int64_t getOrCreateTokenId(const std::string& name) const;
    int64_t resolveTokenId(const std::string& name) const;
    // Token 0, an unknown token and a missing registry give the empty string.
    std::string resolveTokenName(int64_t tokenId) const;
    // Empties the registry's caches and rereads its root record; for
    // whoever drops pending changes (a rollback) or moves the name tree.
    void reloadTokenRegistry() const;
    // Destroys the registry: it holds the data manager through the store and
    // the name tree, so closing calls this to let the data manager go.
    void releaseTokenRegistry();
    // Null before setSystemStateManager and after releaseTokenRegistry.
    TokenRegistry* getTokenRegistry() const { return tokenRegistry_.get(); }
    std::shared_ptr<state::SystemStateManager> getSystemStateManager() const { return systemStateManager_.lock(); }

    // --- Components ----------------------------------------------------------
    // Empty before initialize.
    const std::shared_ptr<NodeManager>& getNodeManager() const { return nodeManager_; }
    const std::shared_ptr<EdgeManager>& getEdgeManager() const { return edgeManager_; }
    const std::shared_ptr<PropertyManager>& getPropertyManager() const { return propertyManager_; }
    const std::shared_ptr<BlobManager>& getBlobManager() const { return blobManager_; }
    const std::shared_ptr<IndexEntityManager>& getIndexEntityManager() const { return indexEntityManager_; }
    const std::shared_ptr<StateManager>& getStateManager() const { return stateManager_; }

    const std::shared_ptr<DeletionManager>& getDeletionManager() const { return deletionManager_; }
    const std::shared_ptr<traversal::RelationshipTraversal>& getRelationshipTraversal() const {
        return relationshipTraversal_;
    }
    const std::shared_ptr<BlobChainManager>& getBlobChainManager() const { return blobChainManager_; }
    // Observers and validators register here.
    EntityObserverManager& getObserverManager() const { return observerManager_; }
    // The undo log of the active write transaction; none until the file
    // storage installs one.
    void setTransactionContext(std::shared_ptr<TransactionContext> context) {
        transactionContext_ = std::move(context);
    }
    const std::shared_ptr<TransactionContext>& getTransactionContext() const { return transactionContext_; }

    const std::shared_ptr<PersistenceManager>& getPersistenceManager() const { return persistenceManager_; }
    const std::shared_ptr<SegmentIndexManager>& getSegmentIndexManager() const { return segmentIndexManager_; }
    const std::shared_ptr<SegmentTracker>& getSegmentTracker() const { return segmentTracker_; }
    const std::shared_ptr<StorageIO>& getStorageIO() const { return storageIO_; }
    const IdAllocators& getIdAllocators() const { return idAllocators_; }
    const std::shared_ptr<IDAllocator>& getIdAllocator(EntityType type) const override {
        return idAllocators_[toIndex(type)];
    }
    PageBufferPool& getPageBufferPool() const { return reader_->getPageBufferPool(); }
    // The read path of the stored records, with the page cache and the
    // mapped file; shared with the storage writer.
    const std::shared_ptr<RecordReader>& getRecordReader() const override { return reader_; }
    FileHeader& getFileHeader() const { return fileHeader_; }

    // The file storage's compactionPending flag, set by every removal; null
    // until the file storage points it at its flag.
    void setCompactionPendingFlag(std::atomic<bool>* flag) { compactionPendingFlag = flag; }
    std::atomic<bool>* getCompactionPendingFlag() const { return compactionPendingFlag; }

private:
    // Narrows [firstId, lastId] to the node ids handed out so far; false
    // when nothing is left.
    bool clampToNodeIds(int64_t& firstId, int64_t& lastId) const;
    // Runs read(slot) on the stored record of id where the page cache holds
    // it and no pending change of the thread's view replaces it; false, and
    // read not run, otherwise.
    template <class T, class Read>
    bool readStoredInPlace(int64_t id, Read& read, const RecordReader::SlotPlace& place = {}) const;
    // The walks in id order hold segments the reader gave them.
    using HeldSegment = RecordReader::HeldSegment;
    static EdgeLinks edgeLinksOf(const Edge& edge);
    // getEdgeLinks for an id with no change over the stored record.
    EdgeLinks storedEdgeLinks(int64_t id) const;
    EdgeLinks storedEdgeLinks(int64_t id, const RecordReader::SlotPlace& place) const;
    bool nodeHasLabels(int64_t id, const std::vector<int64_t>& labelIds, const RecordReader::SlotPlace& place) const;
    using HeldRead = RecordReader::HeldRead;
    // getEntityFromMemoryOrDisk with the thread's snapshot passed in, the
    // stored read served from held when the id lies in its segment.
    template <class T>
    T getEntityHeld(int64_t id, HeldSegment& held, const CommittedSnapshot* snapshot) const;
    // getPropertyRecordEntries for non-empty keys; a stored record is read
    // through held when one is given.
    PropertyMap propertyRecordEntries(int64_t id, const std::vector<std::string>& keys, HeldSegment* held) const;
    // visitSelectedNodeValues's walk with visit(row) called in place, for
    // the walks of this class.
    template <class Visit>
    size_t walkSelectedNodeValues(int64_t firstId, int64_t lastId, const std::vector<std::string>& keys,
                                  const std::vector<int64_t>& labelIds, Visit& visit) const;
    // The record as updateNode / updateEdge find it stored, and whether its
    // pending change is still an addition.
    template <class T>
    T readForLinks(int64_t id, bool& pendingAdd) const;
    // Whether the file holds a live record under the id.
    template <class T>
    bool storedRecordLive(int64_t id) const;

    // The seam of the active write transaction's undo log: each node and
    // edge change is recorded here (with the stored image for updates and
    // deletions), and the undo log appends the write-ahead-log record. With
    // no transaction context nothing is kept.
    template <class T>
    void recordAdd(const T& entity) const;
    template <class T>
    void recordUpdate(const T& entity, const T& before) const;
    template <class T>
    void recordDelete(const T& before) const;

    // Declaration order is construction order.
    std::shared_ptr<std::fstream> fileStream_;
    FileHeader& fileHeader_;
    std::atomic<bool>* compactionPendingFlag = nullptr;
    // Index page writes outside a tree manager's own (committedView).
    mutable std::atomic<uint64_t> foreignIndexChanges_{0};
    IdAllocators idAllocators_;
    std::shared_ptr<SegmentTracker> segmentTracker_;
    std::shared_ptr<SegmentIndexManager> segmentIndexManager_;
    std::shared_ptr<traversal::RelationshipTraversal> relationshipTraversal_;
    std::shared_ptr<BlobChainManager> blobChainManager_;
    std::shared_ptr<DeletionManager> deletionManager_;
    std::shared_ptr<StateChainManager> stateChainManager_;
    std::shared_ptr<PropertyManager> propertyManager_;
    std::shared_ptr<NodeManager> nodeManager_;
    std::shared_ptr<EdgeManager> edgeManager_;
    std::shared_ptr<BlobManager> blobManager_;
    std::shared_ptr<IndexEntityManager> indexEntityManager_;
    std::shared_ptr<StateManager> stateManager_;
    std::shared_ptr<PersistenceManager> persistenceManager_;
    // Deleted where TokenRegistry is complete, so this header needs only its
    // declaration.
    struct TokenRegistryDeleter {
        void operator()(TokenRegistry* registry) const;
    };
    std::unique_ptr<TokenRegistry, TokenRegistryDeleter> tokenRegistry_;
    std::weak_ptr<state::SystemStateManager> systemStateManager_;
    // Notifications and registrations lock it themselves.
    mutable EntityObserverManager observerManager_;
    std::shared_ptr<StorageIO> storageIO_;
    // The stored reads, the page cache and the mapping of the file.
    std::shared_ptr<RecordReader> reader_;
    std::shared_ptr<TransactionContext> transactionContext_;

    // Whole counts of the stored records, each kept with the cache
    // generation it was taken at: every save, rollback and clear bumps the
    // generation after it changes the file, so a kept count is only given
    // while the file is as it was counted. None is given or kept while a
    // change of its kind is pending for the reader.
    template <class T>
    bool nothingPendingOf() const;
    // countEdges without the kept counts.
    EdgeCount countStoredEdges(int64_t typeId, const std::function<void(size_t read)>& progress) const;
    // count()'s figure, or the one kept under key in kept for kind T.
    template <class T, class Key, class Value, class Count>
    Value keptCount(std::map<Key, std::pair<uint64_t, Value>>& kept, const Key& key, Count&& count) const;
    static constexpr size_t kMaxKeptCounts = 64;
    mutable std::mutex keptCountsMutex_;  // guards the two maps below
    mutable std::map<std::vector<int64_t>, std::pair<uint64_t, size_t>> keptNodeCounts_;  // by sorted label ids
    mutable std::map<int64_t, std::pair<uint64_t, EdgeCount>> keptEdgeCounts_;            // by type id
};

}  // namespace graph::storage
