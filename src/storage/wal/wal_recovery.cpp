/*
 * Brings the database file up to date from the log after a session that left records behind.
 * recover() reads the verified records, picks the transactions that committed and are newer than
 * the file, folds their changes into one last state per entity and writes those states into the
 * slots. Then the segments and the file header are flushed and synced, and the log is reset last.
 * An exception on the way leaves the log uncut, so a later recovery can start again from the same
 * records.
 */
#include "storage/wal/wal_recovery.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/index.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/state.hpp"
#include "storage/file/file_header_manager.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/file/storage_io.hpp"
#include "storage/pager/record_reader.hpp"
#include "storage/pager/storage_writer.hpp"
#include "storage/wal/replay_target.hpp"
#include "storage/wal/wal_manager.hpp"
#include "util/logger.hpp"

namespace graph::storage::wal {

namespace {

// The one change type told apart on replay: add and update share a path, since the file itself
// shows whether the slot exists.
constexpr uint8_t CHANGE_DELETE = 2;

// Carries an entity type as an empty value, so that the generic lambda in replayEntity() can get T
// back from its argument.
template <class T>
struct KindTag {
    using type = T;
};

// The record at the start of a slot image; a shorter image reads as if
// padded with zeros, bytes past the slot are ignored.
template <class T>
T decodeImage(const std::vector<uint8_t>& image) {
    // The decoder gets a full slot in any case: a 100-byte image is followed by 156 zero bytes, so
    // a fixed-size read cannot run past the image.
    std::string slot(WAL_ENTITY_IMAGE_SIZE, '\0');
    std::copy_n(image.begin(), std::min(image.size(), slot.size()), slot.begin());
    if constexpr (std::is_same_v<T, Index>) {
        std::istringstream in(slot, std::ios::in | std::ios::binary);
        return Index::deserialize(in);
    } else {
        return T::deserializeFromBuffer(slot.data());
    }
}

// Decodes an image and throws when the id is below 1 or differs from the one inside the image.
// Both replay methods call it before they touch the allocator or the file, so a mismatched record
// changes nothing for its own entity.
template <class T>
T decodeFor(int64_t entityId, const std::vector<uint8_t>& image) {
    constexpr auto kind = static_cast<uint32_t>(EntityTypeOf<T>::value);
    if (entityId < 1) {
        throw std::runtime_error("WAL record of entity kind " + std::to_string(kind) + " names the invalid id " +
                                 std::to_string(entityId) + ".");
    }
    T entity = decodeImage<T>(image);
    // A slot is chosen by id: an image of another entity would overwrite it.
    if (entity.getId() != entityId) {
        throw std::runtime_error("WAL record of entity kind " + std::to_string(kind) + " and id " +
                                 std::to_string(entityId) + " holds the image of id " +
                                 std::to_string(entity.getId()) + ".");
    }
    return entity;
}

}  // namespace

// The log is held by reference and must outlive this object; the other parts are shared. Null
// pointers are accepted here and refused by recover().
WALRecovery::WALRecovery(WALManager& log, std::shared_ptr<StorageWriter> storageWriter, IdAllocators idAllocators,
                         std::shared_ptr<SegmentTracker> segmentTracker, std::shared_ptr<StorageIO> storageIO,
                         std::shared_ptr<ReplayTarget> target, std::shared_ptr<FileHeaderManager> fileHeaderManager)
    : log_(log),
      storageWriter_(std::move(storageWriter)),
      idAllocators_(std::move(idAllocators)),
      segmentTracker_(std::move(segmentTracker)),
      storageIO_(std::move(storageIO)),
      target_(std::move(target)),
      fileHeaderManager_(std::move(fileHeaderManager)) {}

WALRecovery::~WALRecovery() = default;

// Returns completed with both counts left as they were constructed when there is nothing to
// replay. Must run before new records are appended, because the log refuses them until the
// checkpoint made here.
RecoveryResult WALRecovery::recover() {
    if (!storageWriter_ || !segmentTracker_ || !storageIO_ || !target_ || !fileHeaderManager_) {
        throw std::logic_error("WAL recovery needs an open storage.");
    }
    for (const auto& allocator : idAllocators_) {
        if (!allocator) throw std::logic_error("WAL recovery needs an open storage.");
    }
    // Pending changes would be saved over the replayed images later.
    if (target_->hasUnsavedChanges()) {
        throw std::logic_error("WAL recovery must run before any change is made to the storage.");
    }

    RecoveryResult result;
    result.completed = true;
    // Records behind a damaged one are dropped: a torn tail ends the log.
    const WALReadResult read = log_.readRecords();
    // The file already holds every transaction up to this one: replaying
    // any of them again could only move it back, above all when the log is
    // cut short or damaged after them.
    const uint64_t saved = fileHeaderManager_->getLastSavedTxnId();
    TxnSet committed = findCommittedTxns(read.records);
    uint64_t newest = saved;
    for (auto it = committed.begin(); it != committed.end();) {
        // With saved 7 and commits 6, 7 and 9, only 9 stays and newest becomes 9. erase() returns
        // the next iterator, so the loop advances by itself in that branch.
        if (*it <= saved) {
            it = committed.erase(it);
        } else {
            newest = std::max(newest, *it);
            ++it;
        }
    }
    // Reported before any checkpoint below, which cuts away the records the offset is computed
    // from.
    if (read.stoppedAtBadRecord) reportDamage(read, saved, newest);
    if (committed.empty()) {
        // Even with nothing to replay the log must be reset, or it would go on refusing appends as
        // one holding an earlier session's records.
        log_.checkpoint();
        return result;
    }
    const FinalStateMap finalState = buildFinalStateMap(read.records, committed);
    if (finalState.empty()) {
        log_.checkpoint();
        return result;
    }

    bool statesReplayed = false;
    for (const auto& [key, state] : finalState) {
        replayEntity(key, state);
        // Reloading the state keys is needed only when a State was among the changes, so this is
        // remembered for after the flush.
        statesReplayed = statesReplayed || key.entityKind == static_cast<uint8_t>(EntityType::State);
    }

    // Checksums and segments are flushed before the header takes its aggregate from the segment
    // CRCs, and the sync follows the last write. A header flushed earlier could name a checksum or
    // a transaction that the segments do not yet match.
    storageWriter_->flushPendingCrcs();
    segmentTracker_->flushDirtySegments();
    // Should the process stop after the sync but before the checkpoint, the next recovery finds
    // these transactions at or below the saved id and merely resets the log.
    fileHeaderManager_->setLastSavedTxnId(newest);
    fileHeaderManager_->updateAggregatedCrc(segmentTracker_->collectSegmentCrcs());
    fileHeaderManager_->flushFileHeader();
    storageIO_->sync();

    // What open read from the file before the replay.
    target_->clearCache();
    if (statesReplayed) target_->reloadStateKeys();

    // Only now that the replay is on disk may the log go.
    log_.checkpoint();

    // Counts the transactions newer than the file, and distinct entities rather than records:
    // three updates of one node count once.
    result.committedTransactions = static_cast<uint32_t>(committed.size());
    result.entitiesReplayed = static_cast<uint32_t>(finalState.size());
    return result;
}

// Logs where reading stopped and what that means for the data. The offset is the file header plus
// the lengths of the good records: a begin record (32) and a change with a full image (32 + 24 +
// 256 = 312) put the damage at 32 + 32 + 312 = 376.
void WALRecovery::reportDamage(const WALReadResult& read, uint64_t saved, uint64_t newest) const {
    uint64_t offset = WAL_FILE_HEADER_SIZE;
    for (const WALReadRecord& record : read.records) offset += record.totalLength;
    // Equal ids mean no readable commit is newer than the file, so nothing will be replayed.
    if (newest == saved) {
        log::Log::error(
            "The write-ahead log {} is damaged at offset {}; nothing after that point can be read. The database "
            "file holds every transaction logged before it and is opened as it is.",
            log_.getLogPath(), offset);
    } else {
        log::Log::error(
            "The write-ahead log {} is damaged at offset {}; nothing after that point can be read. The database "
            "is opened with the committed transactions up to {} (the file held those up to {}); any logged after "
            "the damage are lost.",
            log_.getLogPath(), offset, newest, saved);
    }
}

// Collects commits and rollbacks separately and subtracts at the end, so a rollback cancels its
// transaction wherever it stands in the log. A transaction with neither record, cut off by a
// crash, is left out as well.
WALRecovery::TxnSet WALRecovery::findCommittedTxns(const std::vector<WALReadRecord>& records) {
    TxnSet committed;
    TxnSet rolledBack;
    for (const WALReadRecord& record : records) {
        if (record.type == WALRecordType::COMMIT) committed.insert(record.txnId);
        // Also after a commit record: a commit whose save failed is rolled back.
        if (record.type == WALRecordType::ROLLBACK) rolledBack.insert(record.txnId);
    }
    for (uint64_t txnId : rolledBack) committed.erase(txnId);
    return committed;
}

// Walks the records in file order and lets a later change replace an earlier one of the same kind
// and id, across transactions too. If transaction 8 adds node 5 and transaction 9 deletes it, only
// the delete remains. This works because an image holds the whole slot, so no earlier change is
// needed to build it.
WALRecovery::FinalStateMap WALRecovery::buildFinalStateMap(const std::vector<WALReadRecord>& records,
                                                           const TxnSet& committed) {
    FinalStateMap finalState;
    for (const WALReadRecord& record : records) {
        if (record.type != WALRecordType::ENTITY_CHANGE || committed.count(record.txnId) == 0) continue;
        if (record.payload.size() < WAL_ENTITY_PAYLOAD_SIZE) continue;
        const WALEntityPayload head = deserializeEntityPayload(record.payload.data());
        EntityState state;
        state.changeType = head.changeType;
        const uint64_t available = record.payload.size() - WAL_ENTITY_PAYLOAD_SIZE;
        // A 280-byte payload has 256 bytes behind its head: a length of 256 is copied, while 0 or
        // 257 leaves the image empty, and the replay methods return on an empty image.
        if (head.dataLength != 0 && head.dataLength <= available) {
            const auto first = record.payload.begin() + static_cast<std::ptrdiff_t>(WAL_ENTITY_PAYLOAD_SIZE);
            state.image.assign(first, first + static_cast<std::ptrdiff_t>(head.dataLength));
        }
        finalState[EntityKey{head.entityKind, head.entityId}] = std::move(state);
    }
    return finalState;
}

// Turns the kind byte into a C++ type and picks delete or write. The case numbers are the on-disk
// kinds and must not be renumbered; a kind outside 0..5 is skipped without an error.
void WALRecovery::replayEntity(const EntityKey& key, const EntityState& state) {
    const bool remove = state.changeType == CHANGE_DELETE;
    auto replay = [&](auto tag) {
        using T = typename decltype(tag)::type;
        if (remove) replayDelete<T>(key.entityId, state.image);
        else replayAddOrModify<T>(key.entityId, state.image);
    };
    switch (key.entityKind) {
        case 0: replay(KindTag<Node>{}); break;
        case 1: replay(KindTag<Edge>{}); break;
        case 2: replay(KindTag<Property>{}); break;
        case 3: replay(KindTag<Blob>{}); break;
        case 4: replay(KindTag<Index>{}); break;
        case 5: replay(KindTag<State>{}); break;
        default: break;
    }
}

// Writes the image over the slot when the file has a segment for the id, and saves it as a new
// entity otherwise. Because the file decides and not the logged change type, an add whose slot was
// already written by an interrupted replay becomes an update in place.
template <class T>
void WALRecovery::replayAddOrModify(int64_t entityId, const std::vector<uint8_t>& image) {
    if (image.empty()) return;
    T entity = decodeFor<T>(entityId, image);
    idAllocators_[toIndex(EntityTypeOf<T>::value)]->ensureMaxId(entityId);
    const uint64_t segmentOffset = target_->getRecordReader()->findSegmentForEntityId<T>(entityId);
    if (segmentOffset != 0) {
        storageWriter_->updateEntityInPlace(entity, segmentOffset);
    } else {
        std::vector<T> single{entity};
        storageWriter_->saveNewEntities(single);
    }
}

template <class T>
void WALRecovery::replayDelete(int64_t entityId, const std::vector<uint8_t>& image) {
    if (image.empty()) return;
    T entity = decodeFor<T>(entityId, image);
    // The log holds the image from before the delete, so the entity has to be marked inactive here
    // before it is written back.
    entity.setActive(false);
    const uint64_t segmentOffset = target_->getRecordReader()->findSegmentForEntityId<T>(entityId);
    // Never reached the file: nothing to undo there.
    if (segmentOffset == 0) return;
    // Freed while the slot is still live, as a save frees it, so the id is
    // taken back for reuse rather than seen as freed twice.
    idAllocators_[toIndex(EntityTypeOf<T>::value)]->free(entityId);
    storageWriter_->updateEntityInPlace(entity, segmentOffset);
}

// The template bodies live in this source file, so they are instantiated explicitly for other
// sources to link against. A new entity kind needs a line here and a case in replayEntity().
#define QAV_WAL_RECOVERY_INSTANCES(T)                                                        \
    template void WALRecovery::replayAddOrModify<T>(int64_t, const std::vector<uint8_t>&); \
    template void WALRecovery::replayDelete<T>(int64_t, const std::vector<uint8_t>&);

QAV_WAL_RECOVERY_INSTANCES(Node)
QAV_WAL_RECOVERY_INSTANCES(Edge)
QAV_WAL_RECOVERY_INSTANCES(Property)
QAV_WAL_RECOVERY_INSTANCES(Blob)
QAV_WAL_RECOVERY_INSTANCES(Index)
QAV_WAL_RECOVERY_INSTANCES(State)

#undef QAV_WAL_RECOVERY_INSTANCES

}  // namespace graph::storage::wal
