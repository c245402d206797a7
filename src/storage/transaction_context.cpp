/*
 * Collects the node and edge changes of the active transaction in order, each with an image of the
 * entity before the change where there was one. On that list, sendCompensatingEvents walks
 * backwards and tells the observers the opposite of each change. For the write-ahead log the
 * direction is the other one: logPendingImages takes the present state of the dirty entities from
 * the registry, not from the list. setActive must come before the first change, since changes are
 * ignored without it, and clear ends the cycle by dropping the list.
 */
#include "storage/transaction_context.hpp"

#include <exception>
#include <type_traits>
#include <unordered_map>

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/state.hpp"
#include "index/index.hpp"
#include "storage/data_manager.hpp"
#include "storage/entity_managers.hpp"
#include "storage/fixed_size_serializer.hpp"
#include "storage/persistence_manager.hpp"
#include "storage/wal/wal_manager.hpp"

namespace graph::storage {

namespace {

constexpr uint8_t kNode = 0;
constexpr uint8_t kEdge = 1;
constexpr uint8_t kAdd = 0;
constexpr uint8_t kUpdate = 1;
constexpr uint8_t kDelete = 2;

template <class T>
std::vector<uint8_t> imageOf(const T& entity) {
    // writeEntityChange throws on an image whose length is not WAL_ENTITY_IMAGE_SIZE, so
    // IMAGE_SIZE has to agree with it.
    return utils::FixedSizeSerializer::serializeToBuffer(entity, TransactionContext::IMAGE_SIZE);
}

template <class T>
void logKind(const PersistenceManager& registry, wal::WALManager& log, uint64_t txnId) {
    constexpr auto kind = static_cast<uint8_t>(EntityTypeOf<T>::value);
    for (const DirtyEntityInfo<T>& info : registry.getAllDirtyInfos<T>()) {
        // An entry without an entity, or with id 0, has no record the log could name, so it is
        // passed over.
        if (!info.entity || info.entity->getId() == 0) continue;
        log.writeEntityChange(txnId, kind, static_cast<uint8_t>(info.changeType), info.entity->getId(),
                              imageOf(*info.entity));
    }
}

}  // namespace

void TransactionContext::setActive(uint64_t txnId) {
    active_ = true;
    transactionId_ = txnId;
    // changeRecords_ is left alone here: without a clear() since the last transaction, its changes
    // would be compensated along with the new ones.
    operations_.clear();
}

void TransactionContext::clear() {
    active_ = false;
    transactionId_ = 0;
    operations_.clear();
    changeRecords_.clear();
    changeRecords_.shrink_to_fit();
}

void TransactionContext::recordOp(const Transaction::TxnOperation& operation) { operations_.push_back(operation); }

template <class T>
void TransactionContext::recordChange(uint8_t entityType, uint8_t changeType, int64_t id, const T* before) {
    // Outside a transaction nothing is kept, neither the operation nor the image.
    if (!active_) return;
    recordOp(Transaction::TxnOperation{changeType, entityType, id});
    ChangeRecord record;
    record.entityType = entityType;
    record.entityId = id;
    record.changeType = changeType;
    // Without a before state the image stays empty, which compensateOne tests before it decodes
    // one.
    if (before != nullptr) record.beforeImage = imageOf(*before);
    changeRecords_.push_back(std::move(record));
}

void TransactionContext::recordAdd(const Node& node) { recordChange<Node>(kNode, kAdd, node.getId(), nullptr); }
void TransactionContext::recordAdd(const Edge& edge) { recordChange<Edge>(kEdge, kAdd, edge.getId(), nullptr); }
void TransactionContext::recordUpdate(const Node& newNode, const Node& oldNode) {
    // Only the id is taken from the new state; the image is the old one, so swapped arguments
    // would undo to the wrong state.
    recordChange(kNode, kUpdate, newNode.getId(), &oldNode);
}
void TransactionContext::recordUpdate(const Edge& newEdge, const Edge& oldEdge) {
    recordChange(kEdge, kUpdate, newEdge.getId(), &oldEdge);
}
void TransactionContext::recordDelete(const Node& before) { recordChange(kNode, kDelete, before.getId(), &before); }
void TransactionContext::recordDelete(const Edge& before) { recordChange(kEdge, kDelete, before.getId(), &before); }

namespace {

// What observers last heard of an id stands in for its current state during
// the walk: the registry still holds the uncommitted end state, which is no
// longer what the walk has put back.
template <class T, class Manager, class Notify>
void compensateOne(const TransactionContext::ChangeRecord& record, Manager& manager, const Notify& notify,
                   std::unordered_map<int64_t, T>& heard) {
    // Returns a copy, so overwriting the entry in heard afterwards does not change it. Example:
    // node 7 is added as A, then updated to B. Walking back, the update finds nothing in heard,
    // gets B from the manager and reports B to A; the add then finds A in heard and reports A as
    // deleted.
    auto current = [&](int64_t id) {
        const auto it = heard.find(id);
        return it != heard.end() ? it->second : manager.get(id);
    };
    auto decode = [](const std::vector<uint8_t>& image) {
        return T::deserializeFromBuffer(reinterpret_cast<const char*>(image.data()));
    };
    if (record.changeType == kAdd) {
        const T now = current(record.entityId);
        // Stored before the notification, so that an observer that throws does not leave older
        // records of this id with a stale state.
        heard[record.entityId] = T{};
        notify.deleted(now);
    } else if (record.changeType == kUpdate && !record.beforeImage.empty()) {
        const T before = decode(record.beforeImage);
        const T now = current(record.entityId);
        heard[record.entityId] = before;
        notify.updated(now, before);
    } else if (record.changeType == kDelete && !record.beforeImage.empty()) {
        const T before = decode(record.beforeImage);
        heard[record.entityId] = before;
        notify.added(before);
    }
}

struct NodeEvents {
    const EntityObserverManager& o;
    void added(const Node& n) const { o.notifyNodeAdded(n); }
    void updated(const Node& now, const Node& before) const { o.notifyNodeUpdated(now, before); }
    void deleted(const Node& n) const { o.notifyNodeDeleted(n); }
};

struct EdgeEvents {
    const EntityObserverManager& o;
    void added(const Edge& e) const { o.notifyEdgeAdded(e); }
    void updated(const Edge& now, const Edge& before) const { o.notifyEdgeUpdated(now, before); }
    void deleted(const Edge& e) const { o.notifyEdgeDeleted(e); }
};

}  // namespace

void TransactionContext::sendCompensatingEvents(const DataManager& dataManager) const {
    const EntityObserverManager& observers = dataManager.getObserverManager();
    const auto& nodes = dataManager.getNodeManager();
    const auto& edges = dataManager.getEdgeManager();
    std::unordered_map<int64_t, Node> heardNodes;
    std::unordered_map<int64_t, Edge> heardEdges;
    std::exception_ptr firstError;
    // Newest first, so each before image is the state that the next older record of the same id
    // left behind.
    for (auto it = changeRecords_.rbegin(); it != changeRecords_.rend(); ++it) {
        try {
            if (it->entityType == kNode && nodes) {
                compensateOne<Node>(*it, *nodes, NodeEvents{observers}, heardNodes);
            } else if (it->entityType == kEdge && edges) {
                compensateOne<Edge>(*it, *edges, EdgeEvents{observers}, heardEdges);
            }
        } catch (...) {
            // The other observers' state must be put back all the same.
            if (!firstError) firstError = std::current_exception();
        }
    }
    // Only the first error reaches the caller, and only once all records have been walked.
    if (firstError) std::rethrow_exception(firstError);
}

void TransactionContext::logPendingImages(const PersistenceManager& registry, uint64_t txnId) const {
    // Without an open log this does nothing and reports nothing. With one, it must run before
    // writeCommit for the same transaction, which waits only for bytes appended up to its own
    // record.
    if (log_ == nullptr || !log_->isOpen()) return;
    logKind<Node>(registry, *log_, txnId);
    logKind<Edge>(registry, *log_, txnId);
    logKind<Property>(registry, *log_, txnId);
    logKind<Blob>(registry, *log_, txnId);
    logKind<Index>(registry, *log_, txnId);
    logKind<State>(registry, *log_, txnId);
}

}  // namespace graph::storage
