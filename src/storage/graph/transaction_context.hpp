#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "storage/graph/txn_operation.hpp"
#include "storage/pager/id_bitmap.hpp"

namespace graph {
class Node;
class Edge;
}  // namespace graph

namespace graph::storage::wal {
class WALManager;
}  // namespace graph::storage::wal

namespace graph::storage {

class DataManager;
class PersistenceManager;

// The undo log of the active write transaction, one per data manager.
//
// While active it records every node and edge change the data manager
// makes, with the entity's image as it was before, so that a rollback can
// send the observers compensating events. An entity updated again after an
// update keeps the first before-image only: undoing back to it restores the
// same state as undoing each step. Images reach the write-ahead log at
// commit (logPendingImages), not change by change: the log then carries the
// final image of every entity of all six kinds the commit saves, where node
// and edge images alone would replay without their properties, blobs, index
// pages and state.
//
// No lock of its own: the transaction gate keeps writers apart.
class TransactionContext {
public:
    static constexpr uint64_t IMAGE_SIZE = 256;
    static constexpr uint64_t NO_IMAGE = ~uint64_t{0};

    struct ChangeRecord {
        uint8_t entityType = 0;  // 0 node, 1 edge
        uint8_t changeType = 0;  // 0 add, 1 update, 2 delete
        int64_t entityId = 0;
        // NO_IMAGE for an add; else the number of the 256-byte slot image
        // before the change in the context's image store.
        uint64_t imageOffset = NO_IMAGE;
    };

    // The operation list is emptied; change records stay until clear().
    void setActive(uint64_t txnId);
    void clear();
    void recordOp(const TxnOperation& operation);

    // Nothing at all while inactive.
    void recordAdd(const Node& node);
    void recordAdd(const Edge& edge);
    void recordUpdate(const Node& newNode, const Node& oldNode);
    void recordUpdate(const Edge& newEdge, const Edge& oldEdge);
    void recordDelete(const Node& before);
    void recordDelete(const Edge& before);
    // An update that changes chain links alone. For an entity this
    // transaction added it records nothing: the rollback's deletion event
    // carries the entity as it is then, links and all, and the change
    // registry's journal drops the entity whatever its links.
    void recordLinkUpdate(const Node& newNode, const Node& oldNode);
    void recordLinkUpdate(const Edge& newEdge, const Edge& oldEdge);

    // Compensating events, newest change first: an add is answered by a
    // deletion event, an update by an update back to the before-image, a
    // deletion by an addition of the before-image. The events go out while
    // the uncommitted state is still readable; the caller restores the
    // change registry afterwards. An observer's error propagates after the
    // remaining events were sent.
    void sendCompensatingEvents(const DataManager& dataManager) const { sendCompensatingEvents(dataManager, 0); }

    // A point in the undo log: a statement undone back to it leaves the
    // changes before it recorded.
    struct Savepoint {
        size_t records = 0;
        size_t operations = 0;
        uint64_t images = 0;
    };
    // The first update of an entity after the savepoint is recorded again,
    // with the entity as the savepoint found it.
    Savepoint setSavepoint();
    // The compensating events of the changes since the savepoint alone.
    void sendCompensatingEvents(const DataManager& dataManager, const Savepoint& since) const {
        sendCompensatingEvents(dataManager, since.records);
    }
    // Forgets the changes since the savepoint, once they are undone.
    void truncate(const Savepoint& to);

    // Appends one entity-change record per pending change of the registry
    // that the log does not hold yet, all six kinds, with the entity's image
    // as the save will write it. A pending change logged by an earlier commit
    // whose save failed is not written again. Nothing without an open log.
    void logPendingImages(const PersistenceManager& registry, uint64_t txnId) const;

    void setWALManager(wal::WALManager* log) { log_ = log; }
    wal::WALManager* getWALManager() const { return log_; }

    bool isActive() const { return active_; }
    uint64_t getTransactionId() const { return transactionId_; }
    const std::vector<TxnOperation>& getOperations() const { return operations_; }
    const std::vector<ChangeRecord>& getChangeRecords() const { return changeRecords_; }
    // The record's before-image, IMAGE_SIZE bytes; null for none.
    const uint8_t* beforeImageOf(const ChangeRecord& record) const {
        if (record.imageOffset == NO_IMAGE) return nullptr;
        return imageChunks_[record.imageOffset / IMAGES_PER_CHUNK].get() +
               (record.imageOffset % IMAGES_PER_CHUNK) * IMAGE_SIZE;
    }

private:
    void sendCompensatingEvents(const DataManager& dataManager, size_t firstRecord) const;
    template <class T>
    void recordChange(uint8_t entityType, uint8_t changeType, int64_t id, const T* before);

    bool active_ = false;
    uint64_t transactionId_ = 0;
    std::vector<TxnOperation> operations_;
    wal::WALManager* log_ = nullptr;  // not owned
    std::vector<ChangeRecord> changeRecords_;
    // Before-images back to back, IMAGE_SIZE bytes each, in fixed chunks so
    // that growing the store never moves an image.
    static constexpr uint64_t IMAGES_PER_CHUNK = 256;
    // Records (and images) whose memory clear keeps for the next transaction.
    static constexpr size_t kKeptRecords = 65536;
    std::vector<std::unique_ptr<uint8_t[]>> imageChunks_;
    uint64_t imageCount_ = 0;
    // The ids the allocators hand out as bits, any others in a hash set.
    class IdSet {
    public:
        bool contains(int64_t id) const { return IdBitmap::covers(id) ? dense_.contains(id) : others_.contains(id); }
        void insert(int64_t id) {
            if (IdBitmap::covers(id)) {
                dense_.insert(id);
            } else {
                others_.insert(id);
            }
        }
        void erase(int64_t id) {
            if (IdBitmap::covers(id)) {
                dense_.erase(id);
            } else {
                others_.erase(id);
            }
        }
        void clear() {
            dense_.clear();
            others_.clear();
        }

    private:
        IdBitmap dense_;
        std::unordered_set<int64_t> others_;
    };
    // Ids with an update record since their last add or delete record: a
    // later update of them adds nothing the rollback needs.
    IdSet updatedNodes_;
    IdSet updatedEdges_;
    // Ids with an add record and no later delete record.
    IdSet addedNodes_;
    IdSet addedEdges_;
};

}  // namespace graph::storage
