/*
 * Keeps an in-memory list of node and edge changes, plays it backwards as observer events, and
 * separately copies the registry's pending changes to the write-ahead log. The typed record
 * functions meet in recordChange, which extends the operation list, the change records and the
 * image store. setSavepoint notes the three lengths and truncate cuts back to them.
 * sendCompensatingEvents only reads the records, so it has to run before truncate or clear drops
 * them. logPendingImages does not use the records at all; it asks the registry what is still
 * unlogged.
 */
#include "storage/graph/transaction_context.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/index.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/state.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/entity_managers.hpp"
#include "storage/pager/persistence_manager.hpp"
#include "storage/pager/slot_codec.hpp"
#include "storage/wal/wal_manager.hpp"
#include "storage/wal/wal_record.hpp"

namespace graph::storage {

namespace {

// These match the numbers given at ChangeRecord. They serve the undo records; logKind writes the
// change type that the registry reports.
constexpr uint8_t kNode = 0;
constexpr uint8_t kEdge = 1;
constexpr uint8_t kAdd = 0;
constexpr uint8_t kUpdate = 1;
constexpr uint8_t kDelete = 2;

// Chunks of pending changes taken from the registry at a time: bounded
// memory however large the transaction.
constexpr size_t kLogChunk = 1024;

// Drains one entity kind in chunks until the registry has nothing more to give. On any failure the
// ids that did not reach the log are returned, so a later call picks them up again.
template <class T>
void logKind(const PersistenceManager& registry, wal::WALManager& log, uint64_t txnId) {
    constexpr auto kind = static_cast<uint8_t>(EntityTypeOf<T>::value);
    constexpr size_t kPayload = wal::WAL_ENTITY_PAYLOAD_SIZE + TransactionContext::IMAGE_SIZE;
    // One chunk's payloads, encoded under the registry's lock and written
    // after it is released.
    std::vector<uint8_t> payloads;
    std::vector<int64_t> ids;
    for (;;) {
        payloads.clear();
        ids.clear();
        size_t taken = 0;
        try {
            taken = registry.takeUnlogged<T>(kLogChunk, [&](const DirtyEntityInfo<T>& info) {
                // An offset and not a pointer, because the resize may move the buffer. Pointers
                // are formed from data() only afterwards.
                const size_t at = payloads.size();
                payloads.resize(at + kPayload);
                wal::WALEntityPayload head;
                head.entityKind = kind;
                head.changeType = static_cast<uint8_t>(info.changeType);
                head.entityId = info.entity->getId();
                head.dataLength = static_cast<uint32_t>(TransactionContext::IMAGE_SIZE);
                wal::serializeEntityPayload(head, payloads.data() + at);
                slot_codec::encodeSlot(*info.entity,
                                       reinterpret_cast<char*>(payloads.data() + at + wal::WAL_ENTITY_PAYLOAD_SIZE));
                // Added last, so that the id at position i belongs to the finished payload at i *
                // kPayload. The write loop and both handlers rely on this pairing.
                ids.push_back(head.entityId);
            });
        } catch (...) {
            // The ones encoded before the failure were taken: give them back.
            registry.returnUnlogged<T>(ids);
            throw;
        }
        if (taken == 0) return;
        // Declared outside the try so that the handler can read it. If the write at index 3 of 10
        // throws, ids 3 to 9 go back, the failed one included, while 0 to 2 count as logged.
        size_t done = 0;
        try {
            for (; done < ids.size(); ++done) {
                log.writeRecord(wal::WALRecordType::ENTITY_CHANGE, txnId, payloads.data() + done * kPayload,
                                static_cast<uint32_t>(kPayload));
            }
        } catch (...) {
            // What did not reach the log stays to be logged.
            registry.returnUnlogged<T>(std::vector<int64_t>(ids.begin() + static_cast<std::ptrdiff_t>(done), ids.end()));
            throw;
        }
    }
}

}  // namespace

// Change records left from an earlier transaction would be walked by the next full rollback as if
// they were its own, so clear() belongs between two transactions.
void TransactionContext::setActive(uint64_t txnId) {
    active_ = true;
    transactionId_ = txnId;
    operations_.clear();
}

void TransactionContext::clear() {
    active_ = false;
    transactionId_ = 0;
    // The memory of a transaction of common size stays for the next one,
    // which would otherwise grow it again page by page; a large one's goes.
    auto release = [](auto& list, size_t keep) {
        list.clear();
        if (list.capacity() > keep) list.shrink_to_fit();
    };
    release(operations_, kKeptRecords);
    release(changeRecords_, kKeptRecords);
    // 65536 / 256 keeps at most 256 chunks of 64 KiB, 16 MiB in all. With the count back at 0 the
    // kept chunks are filled again before a new one is allocated.
    if (imageChunks_.size() > kKeptRecords / IMAGES_PER_CHUNK) imageChunks_.resize(kKeptRecords / IMAGES_PER_CHUNK);
    imageCount_ = 0;
    updatedNodes_.clear();
    updatedEdges_.clear();
    addedNodes_.clear();
    addedEdges_.clear();
}

void TransactionContext::recordOp(const TxnOperation& operation) { operations_.push_back(operation); }

template <class T>
void TransactionContext::recordChange(uint8_t entityType, uint8_t changeType, int64_t id, const T* before) {
    if (!active_) return;
    IdSet& updated = entityType == kNode ? updatedNodes_ : updatedEdges_;
    // Tested before anything is stored, so a repeated update leaves neither a record nor an
    // operation nor an image.
    if (changeType == kUpdate && updated.contains(id)) return;
    ChangeRecord record;
    record.entityType = entityType;
    record.entityId = id;
    record.changeType = changeType;
    if (before != nullptr) {
        // True only when every allocated chunk is full: with two chunks, at image 512. After clear
        // or truncate the count is lower, and existing chunks are reused.
        if (imageCount_ == imageChunks_.size() * IMAGES_PER_CHUNK) {
            imageChunks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(IMAGES_PER_CHUNK * IMAGE_SIZE));
        }
        // Image 300, for example, is found in chunk 1 at slot 44, which is byte 11264 of that
        // chunk.
        record.imageOffset = imageCount_;
        // The slot is taken only once the image is in it.
        slot_codec::encodeSlot(*before, reinterpret_cast<char*>(const_cast<uint8_t*>(beforeImageOf(record))));
        ++imageCount_;
    }
    recordOp(TxnOperation{changeType, entityType, id});
    changeRecords_.push_back(record);
    if (changeType == kUpdate) {
        updated.insert(id);
    } else {
        // An add or a delete ends the run of updates that shares one before-image, so the next
        // update of this id gets a record of its own.
        updated.erase(id);
        IdSet& added = entityType == kNode ? addedNodes_ : addedEdges_;
        if (changeType == kAdd) {
            added.insert(id);
        } else {
            added.erase(id);
        }
    }
}

// The type is spelled out because nullptr gives the compiler nothing to deduce T from. Updates and
// deletes deduce it from the before-image.
void TransactionContext::recordAdd(const Node& node) { recordChange<Node>(kNode, kAdd, node.getId(), nullptr); }
void TransactionContext::recordAdd(const Edge& edge) { recordChange<Edge>(kEdge, kAdd, edge.getId(), nullptr); }
void TransactionContext::recordUpdate(const Node& newNode, const Node& oldNode) {
    recordChange(kNode, kUpdate, newNode.getId(), &oldNode);
}
void TransactionContext::recordUpdate(const Edge& newEdge, const Edge& oldEdge) {
    recordChange(kEdge, kUpdate, newEdge.getId(), &oldEdge);
}
void TransactionContext::recordDelete(const Node& before) { recordChange(kNode, kDelete, before.getId(), &before); }
void TransactionContext::recordDelete(const Edge& before) { recordChange(kEdge, kDelete, before.getId(), &before); }
void TransactionContext::recordLinkUpdate(const Node& newNode, const Node& oldNode) {
    if (active_ && !addedNodes_.contains(newNode.getId())) recordChange(kNode, kUpdate, newNode.getId(), &oldNode);
}
void TransactionContext::recordLinkUpdate(const Edge& newEdge, const Edge& oldEdge) {
    if (active_ && !addedEdges_.contains(newEdge.getId())) recordChange(kEdge, kUpdate, newEdge.getId(), &oldEdge);
}

namespace {

// What observers last heard of an id stands in for its current state during
// the walk: the registry still holds the uncommitted end state, which is no
// longer what the walk has put back.
template <class T, class Manager, class Notify>
void compensateOne(const TransactionContext::ChangeRecord& record, const uint8_t* beforeImage, Manager& manager,
                   const Notify& notify, std::unordered_map<int64_t, T>& heard) {
    auto current = [&](int64_t id) {
        const auto it = heard.find(id);
        return it != heard.end() ? it->second : manager.get(id);
    };
    auto decode = [](const uint8_t* image) { return T::deserializeFromBuffer(reinterpret_cast<const char*>(image)); };
    // A node added as A and then updated to B is undone as updated(B, A) and then deleted(A): the
    // second step takes A from heard, although the manager still returns B.
    if (record.changeType == kAdd) {
        const T now = current(record.entityId);
        heard[record.entityId] = T{};
        notify.deleted(now);
    } else if (record.changeType == kUpdate && beforeImage != nullptr) {
        const T before = decode(beforeImage);
        const T now = current(record.entityId);
        // Noted before the observers are called. If one of them throws, the older records of this
        // id still continue from the right state.
        heard[record.entityId] = before;
        notify.updated(now, before);
    } else if (record.changeType == kDelete && beforeImage != nullptr) {
        const T before = decode(beforeImage);
        heard[record.entityId] = before;
        notify.added(before);
    }
}

// These two adapters give node and edge notifications the same three names, so that compensateOne
// can be written once for both kinds.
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

TransactionContext::Savepoint TransactionContext::setSavepoint() {
    // Without this, an entity updated before the savepoint would have its next update skipped, and
    // undoing the later statement alone would find no image to return to.
    updatedNodes_.clear();
    updatedEdges_.clear();
    return {changeRecords_.size(), operations_.size(), imageCount_};
}

void TransactionContext::truncate(const Savepoint& to) {
    // Also keeps the resize below from growing the list with blank records when the savepoint lies
    // past its end.
    if (to.records >= changeRecords_.size()) return;
    changeRecords_.resize(to.records);
    operations_.resize(std::min(to.operations, operations_.size()));
    // The chunks stay allocated; the lower count lets new images overwrite the undone ones.
    imageCount_ = std::min(to.images, imageCount_);
    // The id sets follow the records that are left.
    updatedNodes_.clear();
    updatedEdges_.clear();
    addedNodes_.clear();
    addedEdges_.clear();
    // Replays the set rules of recordChange, oldest first: add, update and delete of one id leave
    // it in neither set. The rebuilt sets suppress repeated updates again, so a further statement
    // that may be undone alone needs a new setSavepoint.
    for (const ChangeRecord& record : changeRecords_) {
        IdSet& updated = record.entityType == kNode ? updatedNodes_ : updatedEdges_;
        IdSet& added = record.entityType == kNode ? addedNodes_ : addedEdges_;
        if (record.changeType == kUpdate) {
            updated.insert(record.entityId);
            continue;
        }
        updated.erase(record.entityId);
        if (record.changeType == kAdd) {
            added.insert(record.entityId);
        } else {
            added.erase(record.entityId);
        }
    }
}

void TransactionContext::sendCompensatingEvents(const DataManager& dataManager, size_t firstRecord) const {
    const EntityObserverManager& observers = dataManager.getObserverManager();
    const auto& nodes = dataManager.getNodeManager();
    const auto& edges = dataManager.getEdgeManager();
    // Kept apart by kind because the key is the bare id, and a node and an edge may have the same
    // one.
    std::unordered_map<int64_t, Node> heardNodes;
    std::unordered_map<int64_t, Edge> heardEdges;
    std::exception_ptr firstError;
    // With 10 records and firstRecord 7 the walk visits 9, 8 and 7. The min turns a start past the
    // end into an empty walk.
    const auto end = changeRecords_.rend() - static_cast<std::ptrdiff_t>(std::min(firstRecord, changeRecords_.size()));
    for (auto it = changeRecords_.rbegin(); it != end; ++it) {
        try {
            if (it->entityType == kNode && nodes) {
                compensateOne<Node>(*it, beforeImageOf(*it), *nodes, NodeEvents{observers}, heardNodes);
            } else if (it->entityType == kEdge && edges) {
                compensateOne<Edge>(*it, beforeImageOf(*it), *edges, EdgeEvents{observers}, heardEdges);
            }
        } catch (...) {
            // The other observers' state must be put back all the same.
            if (!firstError) firstError = std::current_exception();
        }
    }
    // Only the first error reaches the caller; later ones are dropped.
    if (firstError) std::rethrow_exception(firstError);
}

void TransactionContext::logPendingImages(const PersistenceManager& registry, uint64_t txnId) const {
    // Leaves before anything is taken from the registry, so the changes still count as unlogged.
    if (log_ == nullptr || !log_->isOpen()) return;
    // An exception in one kind skips the kinds after it. Records already written for earlier kinds
    // stay in the log and are not handed back.
    logKind<Node>(registry, *log_, txnId);
    logKind<Edge>(registry, *log_, txnId);
    logKind<Property>(registry, *log_, txnId);
    logKind<Blob>(registry, *log_, txnId);
    logKind<Index>(registry, *log_, txnId);
    logKind<State>(registry, *log_, txnId);
}

}  // namespace graph::storage
