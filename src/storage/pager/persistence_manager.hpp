#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "storage/pager/flat_id_map.hpp"

namespace graph {
class Node;
class Edge;
class Property;
class Blob;
class Index;
class State;
} // namespace graph

namespace graph::storage {

// What the storage writer does with a pending entity. The numbers are also
// used by the undo log, the write-ahead log and recovery.
enum class EntityChangeType : uint32_t {
    ADDED = 0,     // not yet in the file: written into its slot as a new entity
    MODIFIED = 1,  // already in the file: rewritten in its slot
    DELETED = 2,   // already in the file: its slot is rewritten as inactive
};

// One pending change: the kind of change and a complete copy of the entity as
// it is to be written. An info without an entity records nothing.
template <class T>
struct DirtyEntityInfo {
    EntityChangeType changeType = EntityChangeType::MODIFIED;
    std::optional<T> entity;
};

// Pending changes of one entity kind, keyed by entity id.
template <class T>
using DirtyEntityMap = FlatIdMap<DirtyEntityInfo<T>>;

// Defined in storage/pager/flush_snapshot.hpp.
struct FlushSnapshot;
struct CommittedSnapshot;

// The registry of pending changes: for each of the six entity kinds, every
// entity added, modified or deleted in memory and not yet written to the
// database file. Reads by id consult it before the page cache and the file.
//
// Per kind there are two maps: activeMap holds changes recorded since the kind
// was last cut, flushingMap the changes cut into the last flush snapshot and
// not yet committed (after a failed save it keeps them). An id may sit in
// both; the activeMap entry is the newer one and wins for every reader.
//
// A save cuts with createSnapshot, writes the snapshot and calls
// commitSnapshot only after everything reached the file. The registry does
// not serialise these cycles: it relies on one save at a time, since a
// commitSnapshot drops every flushing entry, including any that an
// overlapping save would have cut.
//
// Each kind has its own reader/writer lock; no operation holds two of them,
// and none is held while the automatic-flush callback runs.
//
// The per-kind operations are instantiated for Node, Edge, Property, Blob,
// Index and State only.
class PersistenceManager {
public:
    PersistenceManager();
    ~PersistenceManager();
    PersistenceManager(const PersistenceManager&) = delete;
    PersistenceManager& operator=(const PersistenceManager&) = delete;

    // Records or replaces the pending change of the entity's id; the caller
    // chooses the kind of change. Then checks the automatic flush unless it
    // is suppressed (also when info carried no entity).
    template <class T>
    void upsert(const DirtyEntityInfo<T>& info);

    // Records one change of the given kind per entity, in order, locking once
    // per entity; checks the automatic flush whenever the threshold is
    // reached and once at the end. An empty vector does nothing.
    template <class T>
    void upsertBatch(const std::vector<T>& entities, EntityChangeType changeType);

    // Forgets the id's pending change. When a save has the id's change in
    // flight and that change leaves the entity in the file, the removal is
    // recorded as a DELETED change instead, so that it reaches the file too.
    template <class T>
    void remove(int64_t id);

    template <class T>
    bool isDirty(int64_t id) const;
    // Whether any change of kind T is pending (or in a save's hands).
    template <class T>
    bool hasPending() const;

    // A copy of the id's newest pending change.
    template <class T>
    std::optional<DirtyEntityInfo<T>> getDirtyInfo(int64_t id) const;

    // How patchPending found an id.
    enum class PendingState : uint8_t {
        NONE,      // nothing pending in either map: the file holds the entity
        ADDED,     // its newest change is an addition, changed in place
        MODIFIED,  // its newest change is a modification, changed in place
        OTHER,     // a deletion, or a change a save has in flight: not changed
    };
    // Changes the newest pending entities of ids in place, for writes that
    // set a few fields of entities already pending (the chain links): for
    // each id in turn, patch(index, entity, state) gets the entity of its
    // active entry when that is an addition or a modification, and null
    // otherwise. The kind of change stays; a change made counts as one of
    // the id's changes as upsert's does (journal, log), and no entry is
    // added, so there is no automatic-flush check. The lock is taken once
    // per run of ids; patch runs under it, must not call the registry and
    // must not change the entity's id.
    template <class T>
    void patchPending(std::span<const int64_t> ids,
                      const std::function<void(size_t, T*, PendingState)>& patch) const;

    // Copies of every pending change of the kind, the newest per id, in no
    // particular order.
    template <class T>
    std::vector<DirtyEntityInfo<T>> getAllDirtyInfos() const;

    // Reads the per-kind counts without locks.
    bool hasUnsavedChanges() const;

    // Cuts every pending change into a snapshot for one save. The cut
    // changes stay visible to readers until commitSnapshot; after a failed
    // save the next cut hands them over again, merged with newer ones.
    FlushSnapshot createSnapshot() const;
    // Drops the changes of the last cut once the save has succeeded.
    void commitSnapshot() const;
    // Drops every pending change of every kind.
    void clearAll() const;
    // Copies every pending change, the newest per id, for read-only
    // transactions; its version is 0 until the transaction manager sets it.
    std::shared_ptr<CommittedSnapshot> captureCommittedSnapshot() const;
    // Calls autoFlushCallback on this thread when one is installed and at
    // least maxDirtyEntities changes are pending. Does not look at
    // autoFlushSuppressed; its callers do.
    void checkAndTriggerAutoFlush() const;

    // The journal of one write transaction. While it is open, the first
    // change of each (kind, id) keeps a copy of what was pending for the id
    // before, so that a rollback puts back exactly what the transaction found
    // and leaves the changes of others alone. A save must not run while it
    // is open: it would move journaled entries out of reach.
    void beginJournal() const;
    // Commit: the kept copies are dropped.
    void endJournal() const;
    // Rollback: every id the transaction touched gets its earlier pending
    // change back, or none; then the journal closes.
    void rollbackJournal() const;
    bool isJournaling() const { return journaling_.load(); }

    // The journal of one statement inside the open transaction journal: the
    // first change of each (kind, id) after beginStatement keeps what was
    // pending for the id then, so that a failed statement can be undone
    // alone and the transaction goes on. Needs the transaction journal open.
    void beginStatement() const;
    // The statement succeeded: its kept copies are dropped.
    void endStatement() const;
    // The statement failed: every id it touched gets back what was pending
    // for it when the statement began, or none; then the statement journal
    // closes. The transaction journal keeps its entries (they still hold
    // what the transaction found).
    void rollbackStatement() const;
    bool isInStatement() const { return inStatement_.load(); }

    // Hands visit the pending changes of the kind that the write-ahead log
    // does not hold yet, the newest per id, at most max ids; they count as
    // logged from here on. Returns how many ids were taken (an id without a
    // pending entity is taken without a visit). visit runs under the kind's
    // lock and must not call the registry; when it throws, that id and the
    // ones not reached stay unlogged. Every recorded change makes its id
    // unlogged again; a save that writes a change into the file makes it
    // needless to log.
    template <class T>
    size_t takeUnlogged(size_t max, const std::function<void(const DirtyEntityInfo<T>&)>& visit) const;
    // Ids taken but not written to the log after all.
    template <class T>
    void returnUnlogged(const std::vector<int64_t>& ids) const;

private:
    template <class T>
    struct TypeRegistry;

    template <class T>
    TypeRegistry<T>& registry() const;
    uint64_t totalDirtyCount() const;
    // With the kind's lock held, before activeMap[id] changes. current is
    // the id's active entry as it is before the change (null: none), for a
    // caller that has looked it up already.
    template <class T>
    void journalLocked(TypeRegistry<T>& reg, int64_t id, const DirtyEntityInfo<T>* current) const;
    // With the kind's lock held, for every change of activeMap[id].
    template <class T>
    void touchLocked(TypeRegistry<T>& reg, int64_t id) const;
    template <class T>
    void touchLocked(TypeRegistry<T>& reg, int64_t id, const DirtyEntityInfo<T>* current) const;

    // With the kind's lock held, before activeMap[id] changes, while a
    // statement is open.
    template <class T>
    void journalStatementLocked(TypeRegistry<T>& reg, int64_t id, const DirtyEntityInfo<T>* current) const;

    mutable std::atomic<bool> journaling_{false};
    mutable std::atomic<bool> inStatement_{false};

    // Owned here and reached only through these pointers, so that the
    // snapshot operations can be const. EntityType order.
    std::unique_ptr<TypeRegistry<Node>> nodeRegistry_;
    std::unique_ptr<TypeRegistry<Edge>> edgeRegistry_;
    std::unique_ptr<TypeRegistry<Property>> propertyRegistry_;
    std::unique_ptr<TypeRegistry<Blob>> blobRegistry_;
    std::unique_ptr<TypeRegistry<Index>> indexRegistry_;
    std::unique_ptr<TypeRegistry<State>> stateRegistry_;

public:
    // Automatic-flush threshold: total pending changes over both maps of all
    // six kinds.
    std::atomic<uint64_t> maxDirtyEntities{10000};
    // Installed by the file storage while it sets up its components, before
    // other threads use the registry; runs a flush.
    std::function<void()> autoFlushCallback;
    // Set while a write transaction runs or is being rolled back.
    std::atomic<bool> autoFlushSuppressed{false};
};

} // namespace graph::storage
