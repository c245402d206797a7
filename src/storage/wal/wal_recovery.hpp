#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

#include "core/entity_type.hpp"
#include "storage/wal/wal_record.hpp"

namespace graph::storage {
class FileHeaderManager;
class IDAllocator;
class SegmentTracker;
class StorageIO;
class StorageWriter;
}  // namespace graph::storage

namespace graph::storage::wal {

class WALManager;
class ReplayTarget;

struct RecoveryResult {
    uint32_t committedTransactions = 0;
    uint32_t entitiesReplayed = 0;
    bool completed = false;
};

// Redoes the work of committed transactions that a write-ahead log holds
// but the database file may lack: the last logged image of each entity of a
// committed transaction goes straight into its slot through the storage
// writer, then the segment headers, the file header checksum and one sync,
// and only then is the log reset.
//
// A transaction counts as committed when its commit record was read and no
// rollback record of it was; reading ends at the first incomplete or damaged
// record, so nothing behind a torn tail is replayed.
//
// Replay never moves the file backwards: only committed transactions above
// the last saved transaction id of the file header are replayed, and that
// id is raised to the newest one replayed. A log damaged part way is
// reported; the file then gets the whole committed transactions above its
// id that precede the damage (a state the database really had), never an
// older image over a newer one.
//
// Runs on an open storage before anything else uses it (no pending changes,
// no transaction); the page cache and the state key map, read at open, are
// refreshed afterwards. Any error leaves recover() at once with the log as
// it was, so the next open replays it again.
class WALRecovery {
public:
    using IdAllocators = std::array<std::shared_ptr<IDAllocator>, kEntityTypeCount>;

    // Ordered by kind, then id: replay writes every node by ascending id,
    // then every edge, property, blob, index page and state record.
    struct EntityKey {
        uint8_t entityKind = 0;
        int64_t entityId = 0;
        bool operator<(const EntityKey& other) const {
            return entityKind != other.entityKind ? entityKind < other.entityKind : entityId < other.entityId;
        }
    };
    struct EntityState {
        uint8_t changeType = 0;  // 0 add, 1 update, 2 delete
        std::vector<uint8_t> image;
    };
    using FinalStateMap = std::map<EntityKey, EntityState>;
    using TxnSet = std::unordered_set<uint64_t>;

    WALRecovery(WALManager& log, std::shared_ptr<StorageWriter> storageWriter, IdAllocators idAllocators,
                std::shared_ptr<SegmentTracker> segmentTracker, std::shared_ptr<StorageIO> storageIO,
                std::shared_ptr<ReplayTarget> target, std::shared_ptr<FileHeaderManager> fileHeaderManager);
    ~WALRecovery();
    WALRecovery(const WALRecovery&) = delete;
    WALRecovery& operator=(const WALRecovery&) = delete;

    RecoveryResult recover();

    // Transactions with a commit record and no rollback record.
    static TxnSet findCommittedTxns(const std::vector<WALReadRecord>& records);
    // The last entity-change record of each (kind, id) among the committed
    // transactions, whatever change it records.
    static FinalStateMap buildFinalStateMap(const std::vector<WALReadRecord>& records, const TxnSet& committed);
    // Kinds above 5 are skipped; change type 2 deletes, any other writes.
    void replayEntity(const EntityKey& key, const EntityState& state);
    // T is Node, Edge, Property, Blob, Index or State. An empty image does
    // nothing; an image whose record names another id is refused.
    template <class T>
    void replayAddOrModify(int64_t entityId, const std::vector<uint8_t>& image);
    template <class T>
    void replayDelete(int64_t entityId, const std::vector<uint8_t>& image);

private:
    // Logs where reading stopped and what the database opens with.
    void reportDamage(const WALReadResult& read, uint64_t saved, uint64_t newest) const;

    WALManager& log_;
    std::shared_ptr<StorageWriter> storageWriter_;
    IdAllocators idAllocators_;
    std::shared_ptr<SegmentTracker> segmentTracker_;
    std::shared_ptr<StorageIO> storageIO_;
    std::shared_ptr<ReplayTarget> target_;
    std::shared_ptr<FileHeaderManager> fileHeaderManager_;
};

}  // namespace graph::storage::wal
