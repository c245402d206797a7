#include "storage/pager/persistence_manager.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "storage/pager/flush_snapshot.hpp"
#include "storage/pager/id_bitmap.hpp"
#include "util/logger.hpp"

namespace graph::storage {

namespace {
struct Unlogged {};
}  // namespace

template <class T>
struct PersistenceManager::TypeRegistry {
    std::shared_mutex mutex;          // guards activeMap, flushingMap and the writes of dirtyCount
    DirtyEntityMap<T> activeMap;      // recorded since this kind was last cut
    // Cut into the last snapshot, not yet committed. Never changed once cut,
    // only replaced: the snapshot shares it, and the save reads it unlocked.
    std::shared_ptr<DirtyEntityMap<T>> flushingMap = std::make_shared<DirtyEntityMap<T>>();
    // Entries of both maps (an id in both counts twice). Written under the
    // exclusive lock only, read without a lock.
    std::atomic<uint64_t> dirtyCount{0};
    // Open journal: the activeMap entry each touched id had before the
    // transaction's first change of it (null when it had none).
    // (A pointer, not the info itself: most journaled ids are new and had
    // nothing, and an inline info would make each of them as large as a
    // change.)
    FlatIdMap<std::unique_ptr<DirtyEntityInfo<T>>> journal;
    // Ids whose newest pending change the write-ahead log may not hold.
    FlatIdMap<Unlogged> unlogged;
    // Ids touched since the journal opened and still in unlogged: both sets
    // hold them already, so touching them again needs neither lookup.
    IdBitmap touched;
    // Open statement: like journal, from the statement's start.
    FlatIdMap<std::unique_ptr<DirtyEntityInfo<T>>> statementJournal;
    // Ids in statementJournal, as bits: most changes touch ids the
    // statement touched already.
    IdBitmap statementTouched;

    // Released so that a reader who sees the count a save's commit left also
    // sees what the save did before it (file written, cached pages updated).
    void recount() { dirtyCount.store(activeMap.size() + flushingMap->size(), std::memory_order_release); }
    // Reads of a kind with nothing pending, the common case between saves,
    // skip the lock and the maps. Every change recounts under the lock, so
    // the thread that made it always sees a count above zero; another thread
    // may see the count an instant late, as any reader not ordered after
    // the writer could.
    bool empty() const { return dirtyCount.load(std::memory_order_acquire) == 0; }
};

namespace {

// Which entity classes the registry serves; anything else is a build error.
template <class T>
constexpr bool kIsEntityClass = std::is_same_v<T, Node> || std::is_same_v<T, Edge> || std::is_same_v<T, Property> ||
                                std::is_same_v<T, Blob> || std::is_same_v<T, Index> || std::is_same_v<T, State>;

// The snapshot map of one kind; both snapshot types name them alike.
template <class T, class Snapshot>
auto& snapshotMap(Snapshot& snapshot) {
    if constexpr (std::is_same_v<T, Node>) return snapshot.nodes;
    else if constexpr (std::is_same_v<T, Edge>) return snapshot.edges;
    else if constexpr (std::is_same_v<T, Property>) return snapshot.properties;
    else if constexpr (std::is_same_v<T, Blob>) return snapshot.blobs;
    else if constexpr (std::is_same_v<T, Index>) return snapshot.indexes;
    else return snapshot.states;
}

// Calls f.template operator()<T>() for the six kinds in EntityType order.
template <class F>
void forEachKind(F&& f) {
    f.template operator()<Node>();
    f.template operator()<Edge>();
    f.template operator()<Property>();
    f.template operator()<Blob>();
    f.template operator()<Index>();
    f.template operator()<State>();
}

} // namespace

PersistenceManager::PersistenceManager()
    : nodeRegistry_(std::make_unique<TypeRegistry<Node>>()),
      edgeRegistry_(std::make_unique<TypeRegistry<Edge>>()),
      propertyRegistry_(std::make_unique<TypeRegistry<Property>>()),
      blobRegistry_(std::make_unique<TypeRegistry<Blob>>()),
      indexRegistry_(std::make_unique<TypeRegistry<Index>>()),
      stateRegistry_(std::make_unique<TypeRegistry<State>>()) {}

PersistenceManager::~PersistenceManager() = default;

template <class T>
PersistenceManager::TypeRegistry<T>& PersistenceManager::registry() const {
    static_assert(kIsEntityClass<T>, "the change registry holds the six entity classes only");
    if constexpr (std::is_same_v<T, Node>) return *nodeRegistry_;
    else if constexpr (std::is_same_v<T, Edge>) return *edgeRegistry_;
    else if constexpr (std::is_same_v<T, Property>) return *propertyRegistry_;
    else if constexpr (std::is_same_v<T, Blob>) return *blobRegistry_;
    else if constexpr (std::is_same_v<T, Index>) return *indexRegistry_;
    else return *stateRegistry_;
}

uint64_t PersistenceManager::totalDirtyCount() const {
    uint64_t total = 0;
    forEachKind([&]<class T>() { total += registry<T>().dirtyCount.load(std::memory_order_relaxed); });
    return total;
}

template <class T>
void PersistenceManager::journalLocked(TypeRegistry<T>& reg, int64_t id, const DirtyEntityInfo<T>* current) const {
    if (!journaling_.load() || reg.journal.contains(id)) return;
    if (current == nullptr) {
        reg.journal.try_emplace(id);
    } else {
        reg.journal.try_emplace(id, std::make_unique<DirtyEntityInfo<T>>(*current));
    }
}

template <class T>
void PersistenceManager::journalStatementLocked(TypeRegistry<T>& reg, int64_t id,
                                                const DirtyEntityInfo<T>* current) const {
    if (IdBitmap::covers(id) ? reg.statementTouched.contains(id) : reg.statementJournal.contains(id)) return;
    if (current == nullptr) {
        reg.statementJournal.try_emplace(id);
    } else {
        reg.statementJournal.try_emplace(id, std::make_unique<DirtyEntityInfo<T>>(*current));
    }
    if (IdBitmap::covers(id)) reg.statementTouched.insert(id);
}

template <class T>
void PersistenceManager::touchLocked(TypeRegistry<T>& reg, int64_t id, const DirtyEntityInfo<T>* current) const {
    if (inStatement_.load()) journalStatementLocked(reg, id, current);
    const bool journaling = journaling_.load();
    if (journaling && reg.touched.contains(id)) return;
    journalLocked(reg, id, current);
    reg.unlogged.try_emplace(id);
    if (journaling && IdBitmap::covers(id)) reg.touched.insert(id);
}

template <class T>
void PersistenceManager::touchLocked(TypeRegistry<T>& reg, int64_t id) const {
    const auto it = reg.activeMap.find(id);
    touchLocked(reg, id, it == reg.activeMap.end() ? nullptr : &it->second);
}

template <class T>
void PersistenceManager::upsert(const DirtyEntityInfo<T>& info) {
    if (info.entity) {
        // Copy before locking and inserting, so that a failed copy leaves no
        // entry without an entity behind.
        DirtyEntityInfo<T> copy = info;
        const int64_t id = copy.entity->getId();
        TypeRegistry<T>& reg = registry<T>();
        std::unique_lock lock(reg.mutex);
        if (journaling_.load() && reg.touched.contains(id)) {
            if (inStatement_.load()) {
                const auto it = reg.activeMap.find(id);
                journalStatementLocked(reg, id, it == reg.activeMap.end() ? nullptr : &it->second);
            }
            reg.activeMap.insert_or_assign(id, std::move(copy));
        } else {
            // One lookup of the active entry serves both the journal and the
            // write: a new entry goes in first and is journaled as absent.
            auto [it, inserted] = reg.activeMap.try_emplace(id, std::move(copy));
            try {
                touchLocked(reg, id, inserted ? nullptr : &it->second);
            } catch (...) {
                // Nothing may stay changed that the journal does not cover.
                if (inserted) reg.activeMap.erase(id);
                throw;
            }
            // An existing entry was journaled above as it was: now replace it.
            if (!inserted) it->second = std::move(copy);
        }
        reg.recount();
    }
    if (!autoFlushSuppressed.load()) checkAndTriggerAutoFlush();
}

template <class T>
void PersistenceManager::upsertBatch(const std::vector<T>& entities, EntityChangeType changeType) {
    if (entities.empty()) return;
    TypeRegistry<T>& reg = registry<T>();
    {
        // One rehash for the batch instead of several on the way (the maps
        // grow geometrically, so many batches do not rehash once each).
        std::unique_lock lock(reg.mutex);
        const size_t n = entities.size();
        reg.activeMap.reserve(reg.activeMap.size() + n);
        reg.unlogged.reserve(reg.unlogged.size() + n);
        if (journaling_.load()) reg.journal.reserve(reg.journal.size() + n);
    }
    for (const T& entity : entities) {
        DirtyEntityInfo<T> info{changeType, entity};
        {
            std::unique_lock lock(reg.mutex);
            touchLocked(reg, entity.getId());
            reg.activeMap.insert_or_assign(entity.getId(), std::move(info));
            reg.recount();
        }
        if (!autoFlushSuppressed.load() && totalDirtyCount() >= maxDirtyEntities.load()) checkAndTriggerAutoFlush();
    }
    if (!autoFlushSuppressed.load()) checkAndTriggerAutoFlush();
}

template <class T>
void PersistenceManager::remove(int64_t id) {
    TypeRegistry<T>& reg = registry<T>();
    std::unique_lock lock(reg.mutex);
    touchLocked(reg, id);
    const auto flushing = reg.flushingMap->find(id);
    if (flushing == reg.flushingMap->end()) {
        reg.activeMap.erase(id);
        reg.recount();
        return;
    }
    // A save has this id's change in flight (or failed and will retry it).
    // Dropping the active entry alone would let an added or modified entity
    // reach the file alive, so the removal must follow as a deletion of its
    // own. A flushing deletion already leaves the slot inactive.
    const auto active = reg.activeMap.find(id);
    if (flushing->second.changeType == EntityChangeType::DELETED) {
        reg.activeMap.erase(id);
        reg.recount();
        return;
    }
    const std::optional<T>& newest =
        active != reg.activeMap.end() && active->second.entity ? active->second.entity : flushing->second.entity;
    if (!newest) {
        reg.activeMap.erase(id);
        reg.recount();
        return;
    }
    DirtyEntityInfo<T> deletion{EntityChangeType::DELETED, *newest};
    deletion.entity->setActive(false);
    reg.activeMap.insert_or_assign(id, std::move(deletion));
    reg.recount();
}

template <class T>
bool PersistenceManager::isDirty(int64_t id) const {
    TypeRegistry<T>& reg = registry<T>();
    if (reg.empty()) return false;
    std::shared_lock lock(reg.mutex);
    return reg.activeMap.contains(id) || reg.flushingMap->contains(id);
}

template <class T>
bool PersistenceManager::hasPending() const {
    return !registry<T>().empty();
}

template <class T>
std::optional<DirtyEntityInfo<T>> PersistenceManager::getDirtyInfo(int64_t id) const {
    TypeRegistry<T>& reg = registry<T>();
    if (reg.empty()) return std::nullopt;
    std::shared_lock lock(reg.mutex);
    if (const auto it = reg.activeMap.find(id); it != reg.activeMap.end()) return it->second;
    if (const auto it = reg.flushingMap->find(id); it != reg.flushingMap->end()) return it->second;
    return std::nullopt;
}

template <class T>
void PersistenceManager::patchPending(std::span<const int64_t> ids,
                                      const std::function<void(size_t, T*, PendingState)>& patch) const {
    TypeRegistry<T>& reg = registry<T>();
    // Runs short enough that readers on other threads wait little.
    constexpr size_t kRun = 1024;
    for (size_t first = 0; first < ids.size(); first += kRun) {
        const size_t last = std::min(ids.size(), first + kRun);
        std::unique_lock lock(reg.mutex);
        for (size_t k = first; k < last; ++k) {
            constexpr size_t kAhead = 16;
            if (k + kAhead < last) reg.activeMap.prefetchBucket(ids[k + kAhead]);
            if (k + kAhead / 2 < last) reg.activeMap.prefetchChain(ids[k + kAhead / 2]);
            const int64_t id = ids[k];
            const auto it = reg.activeMap.find(id);
            if (it == reg.activeMap.end()) {
                patch(k, nullptr, reg.flushingMap->contains(id) ? PendingState::OTHER : PendingState::NONE);
                continue;
            }
            DirtyEntityInfo<T>& info = it->second;
            if (!info.entity || info.changeType == EntityChangeType::DELETED) {
                patch(k, nullptr, PendingState::OTHER);
                continue;
            }
            // Touching changes only the journal and the unlogged set, so the
            // entry stays where it is.
            touchLocked(reg, id);
            patch(k, &*info.entity,
                  info.changeType == EntityChangeType::ADDED ? PendingState::ADDED : PendingState::MODIFIED);
        }
    }
}

template <class T>
std::vector<DirtyEntityInfo<T>> PersistenceManager::getAllDirtyInfos() const {
    TypeRegistry<T>& reg = registry<T>();
    std::shared_lock lock(reg.mutex);
    std::vector<DirtyEntityInfo<T>> result;
    result.reserve(reg.activeMap.size() + reg.flushingMap->size());
    for (const auto& [id, info] : reg.activeMap) result.push_back(info);
    for (const auto& [id, info] : *reg.flushingMap) {
        if (!reg.activeMap.contains(id)) result.push_back(info);
    }
    return result;
}

bool PersistenceManager::hasUnsavedChanges() const {
    bool pending = false;
    forEachKind([&]<class T>() {
        if (!pending && registry<T>().dirtyCount.load(std::memory_order_relaxed) != 0) pending = true;
    });
    return pending;
}

FlushSnapshot PersistenceManager::createSnapshot() const {
    FlushSnapshot snapshot;
    forEachKind([&]<class T>() {
        TypeRegistry<T>& reg = registry<T>();
        std::unique_lock lock(reg.mutex);
        if (reg.flushingMap->empty()) {
            reg.flushingMap = std::make_shared<DirtyEntityMap<T>>(std::move(reg.activeMap));
            reg.activeMap = DirtyEntityMap<T>();
        } else if (!reg.activeMap.empty()) {
            // A previous save failed before its commit: the newer changes win.
            // Merged aside so that a failed copy leaves both maps as they were.
            auto merged = std::make_shared<DirtyEntityMap<T>>(*reg.flushingMap);
            for (const auto& [id, info] : reg.activeMap) merged->insert_or_assign(id, info);
            reg.flushingMap = std::move(merged);
            reg.activeMap.clear();
        }
        reg.recount();
        snapshotMap<T>(snapshot) = SnapshotMap<T>(reg.flushingMap);
    });
    return snapshot;
}

void PersistenceManager::commitSnapshot() const {
    forEachKind([&]<class T>() {
        TypeRegistry<T>& reg = registry<T>();
        std::unique_lock lock(reg.mutex);
        reg.flushingMap = std::make_shared<DirtyEntityMap<T>>();
        reg.touched.clear();
        // What the save wrote is in the file; only newer changes need the log.
        reg.unlogged.erase_if([&](const auto& entry) { return !reg.activeMap.contains(entry.first); });
        reg.recount();
    });
}

void PersistenceManager::clearAll() const {
    forEachKind([&]<class T>() {
        TypeRegistry<T>& reg = registry<T>();
        std::unique_lock lock(reg.mutex);
        reg.activeMap.clear();
        reg.flushingMap = std::make_shared<DirtyEntityMap<T>>();
        reg.journal.clear();
        reg.statementJournal.clear();
        reg.statementTouched.clear();
        reg.unlogged.clear();
        reg.touched.clear();
        reg.recount();
    });
}

std::shared_ptr<CommittedSnapshot> PersistenceManager::captureCommittedSnapshot() const {
    auto snapshot = std::make_shared<CommittedSnapshot>();
    forEachKind([&]<class T>() {
        TypeRegistry<T>& reg = registry<T>();
        DirtyEntityMap<T> merged;
        {
            std::shared_lock lock(reg.mutex);
            merged = *reg.flushingMap;
            for (const auto& [id, info] : reg.activeMap) merged.insert_or_assign(id, info);
        }
        snapshotMap<T>(*snapshot) = std::move(merged);
    });
    return snapshot;
}

void PersistenceManager::beginJournal() const {
    forEachKind([&]<class T>() {
        TypeRegistry<T>& reg = registry<T>();
        std::unique_lock lock(reg.mutex);
        reg.journal.clear();
        reg.touched.clear();
    });
    journaling_.store(true);
}

void PersistenceManager::endJournal() const {
    journaling_.store(false);
    inStatement_.store(false);
    forEachKind([&]<class T>() {
        TypeRegistry<T>& reg = registry<T>();
        std::unique_lock lock(reg.mutex);
        reg.journal.clear();
        reg.touched.clear();
        reg.statementJournal.clear();
        reg.statementTouched.clear();
    });
}

void PersistenceManager::rollbackJournal() const {
    journaling_.store(false);
    inStatement_.store(false);
    forEachKind([&]<class T>() {
        TypeRegistry<T>& reg = registry<T>();
        std::unique_lock lock(reg.mutex);
        // The transaction's journal holds the older images.
        reg.statementJournal.clear();
        reg.statementTouched.clear();
        for (auto& [id, before] : reg.journal) {
            if (before) {
                reg.activeMap.insert_or_assign(id, std::move(*before));
            } else {
                reg.activeMap.erase(id);
            }
            // The put-back change may have been logged only under the
            // transaction that is now undone.
            reg.unlogged.try_emplace(id);
        }
        reg.journal.clear();
        reg.touched.clear();
        reg.recount();
    });
}

void PersistenceManager::beginStatement() const {
    if (!journaling_.load()) throw std::logic_error("A statement journal needs an open transaction journal.");
    forEachKind([&]<class T>() {
        TypeRegistry<T>& reg = registry<T>();
        std::unique_lock lock(reg.mutex);
        reg.statementJournal.clear();
        reg.statementTouched.clear();
    });
    inStatement_.store(true);
}

void PersistenceManager::endStatement() const {
    inStatement_.store(false);
    forEachKind([&]<class T>() {
        TypeRegistry<T>& reg = registry<T>();
        std::unique_lock lock(reg.mutex);
        reg.statementJournal.clear();
        reg.statementTouched.clear();
    });
}

void PersistenceManager::rollbackStatement() const {
    inStatement_.store(false);
    forEachKind([&]<class T>() {
        TypeRegistry<T>& reg = registry<T>();
        std::unique_lock lock(reg.mutex);
        for (auto& [id, before] : reg.statementJournal) {
            if (before) {
                reg.activeMap.insert_or_assign(id, std::move(*before));
            } else {
                reg.activeMap.erase(id);
            }
            reg.unlogged.try_emplace(id);
        }
        reg.statementJournal.clear();
        reg.statementTouched.clear();
        reg.recount();
    });
}

template <class T>
size_t PersistenceManager::takeUnlogged(size_t max,
                                        const std::function<void(const DirtyEntityInfo<T>&)>& visit) const {
    TypeRegistry<T>& reg = registry<T>();
    std::unique_lock lock(reg.mutex);
    // Taken ids leave unlogged, so a touch of them must find it again.
    reg.touched.clear();
    size_t taken = 0;
    // Taken from the back: that moves no other entry.
    for (; !reg.unlogged.empty() && taken < max; ++taken) {
        const int64_t id = reg.unlogged.back().first;
        const DirtyEntityInfo<T>* info = nullptr;
        if (const auto active = reg.activeMap.find(id); active != reg.activeMap.end()) {
            info = &active->second;
        } else if (const auto flushing = reg.flushingMap->find(id); flushing != reg.flushingMap->end()) {
            info = &flushing->second;
        }
        // Encoded in place: a copy of each entity cost more than its image.
        if (info != nullptr && info->entity && info->entity->getId() != 0) visit(*info);
        reg.unlogged.pop_back();
    }
    return taken;
}

template <class T>
void PersistenceManager::returnUnlogged(const std::vector<int64_t>& ids) const {
    TypeRegistry<T>& reg = registry<T>();
    std::unique_lock lock(reg.mutex);
    reg.unlogged.reserve(reg.unlogged.size() + ids.size());
    for (const int64_t id : ids) reg.unlogged.try_emplace(id);
}

void PersistenceManager::checkAndTriggerAutoFlush() const {
    if (!autoFlushCallback) return;
    graph::log::Log::debug("Checking auto-flush conditions...");
    const uint64_t total = totalDirtyCount();
    const uint64_t threshold = maxDirtyEntities.load();
    if (total < threshold) return;
    graph::log::Log::debug("Auto-flush triggered: {} dirty entities (threshold: {})", total, threshold);
    autoFlushCallback();
}

#define QAV_PERSISTENCE_MANAGER_INSTANTIATE(T)                                                             \
    template void PersistenceManager::upsert<T>(const DirtyEntityInfo<T>&);                                \
    template void PersistenceManager::upsertBatch<T>(const std::vector<T>&, EntityChangeType);            \
    template void PersistenceManager::remove<T>(int64_t);                                                  \
    template bool PersistenceManager::isDirty<T>(int64_t) const;                                           \
    template bool PersistenceManager::hasPending<T>() const;                                               \
    template std::optional<DirtyEntityInfo<T>> PersistenceManager::getDirtyInfo<T>(int64_t) const;        \
    template std::vector<DirtyEntityInfo<T>> PersistenceManager::getAllDirtyInfos<T>() const;           \
    template void PersistenceManager::patchPending<T>(                                                  \
        std::span<const int64_t>, const std::function<void(size_t, T*, PendingState)>&) const;            \
    template size_t PersistenceManager::takeUnlogged<T>(                                                \
        size_t, const std::function<void(const DirtyEntityInfo<T>&)>&) const;                             \
    template void PersistenceManager::returnUnlogged<T>(const std::vector<int64_t>&) const;

QAV_PERSISTENCE_MANAGER_INSTANTIATE(Node)
QAV_PERSISTENCE_MANAGER_INSTANTIATE(Edge)
QAV_PERSISTENCE_MANAGER_INSTANTIATE(Property)
QAV_PERSISTENCE_MANAGER_INSTANTIATE(Blob)
QAV_PERSISTENCE_MANAGER_INSTANTIATE(Index)
QAV_PERSISTENCE_MANAGER_INSTANTIATE(State)

#undef QAV_PERSISTENCE_MANAGER_INSTANTIATE

} // namespace graph::storage
