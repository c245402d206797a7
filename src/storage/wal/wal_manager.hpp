#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "storage/wal/wal_record.hpp"

namespace graph::storage::wal {

// The write-ahead log of one open database, "<database path>-wal".
//
// Records are appended to a memory buffer; the buffer goes to the file when
// it reaches 64 KiB, on a rollback, and at every sync. A commit returns only
// once its commit record is on disk; commits that arrive while another one
// leads a sync share that sync (group commit).
//
// Life of the file: open() on a missing file creates nothing; the first
// record appended creates the file with its header. checkpoint() cuts the
// file back to its header and close() deletes it. Both throw the logged
// work away, so callers invoke them only after the database file's save has
// been synced. The destructor syncs and closes but keeps the file.
// Between a checkpoint and the next one the file may run on past the last
// record in zeros written ahead (WRITE_AHEAD); a reader takes a zero tail
// for the clean end of the log.
//
// A log names the exact file state it continues: with a renamer set, the
// first record after open() or checkpoint() gives the database file a new
// id (on disk, synced) and only then writes the log header naming it, so a
// log that holds records names the id its file has carried since the log
// began. A copy of the file, a file restored or replaced since, or another
// database, carries another id.
//
// An existing log that holds records is opened as it stands, and only when
// its header can be read, is whole and names the id given to open() (0 for
// both: a file and log from before either named the other); otherwise
// open() throws and leaves it as it is, since only a log proven empty or
// fully replayed may be reset.
// One too short to hold a record is written anew. One that holds records of
// an earlier session refuses appends until checkpoint() (the end of
// recovery) has reset it, so two sessions' transaction ids never mix.
//
// A failed write or sync fails every transaction whose records were not yet
// on disk: those records are cut from the file so they can never count as
// committed, each waiting committer of the group throws, and those
// transactions can only roll back. When the log cannot be cut back, every
// later append throws until the log is reopened.
class WALManager {
public:
    // Test seams: the data sync of the log file (default fdatasync; returns
    // 0 on success, else -1 with errno set) and the pause of a group-commit
    // leader before it syncs, taken only when another committer could join
    // (default: sleep for the group-commit delay).
    struct Hooks {
        std::function<int(int fd)> dataSync;
        std::function<void()> leaderPause;
    };

    static constexpr size_t BUFFER_FLUSH_THRESHOLD = 65536;
    static constexpr uint32_t GROUP_COMMIT_DELAY_US = 1000;
    static constexpr uint64_t CHECKPOINT_THRESHOLD = 1048576;
    // When a write reaches past the file's end, zeros are written behind it
    // (at least this many bytes, as far again as the file is long, up to a
    // little past the checkpoint threshold), so that most syncs cover bytes
    // the file already holds.
    static constexpr uint64_t WRITE_AHEAD = 65536;

    WALManager();
    ~WALManager();
    WALManager(const WALManager&) = delete;
    WALManager& operator=(const WALManager&) = delete;

    // Gives the database file a new id, written and synced, and returns it
    // (never 0); throws when it cannot.
    using FileRenamer = std::function<uint64_t()>;

    // Opens the log beside the database file; nothing when already open.
    // databaseId is the id in the database file's header: the headers this
    // manager writes carry it (or the renamer's), and an existing log naming
    // another id is refused. Throws when an existing log cannot be read or
    // checked.
    void open(const std::string& databasePath, uint64_t databaseId = 0);
    // Kept across open and close; empty (the default) keeps the id given to
    // open() for every log.
    void setFileRenamer(FileRenamer renamer);
    // Buffered only.
    void writeBegin(uint64_t txnId);
    // The after-image of an add or update, the before-image of a delete:
    // entityKind 0..5 (Node..State), changeType 0 add, 1 update, 2 delete,
    // data exactly one 256-byte slot image. Buffered.
    void writeEntityChange(uint64_t txnId, uint8_t entityKind, uint8_t changeType, int64_t entityId,
                           const std::vector<uint8_t>& data);
    // Returns once the commit record is on disk; throws when it could not be
    // made durable, and the transaction then counts as never committed.
    void writeCommit(uint64_t txnId);
    // Written to the file, not synced.
    void writeRollback(uint64_t txnId);
    // Writes the buffer and syncs, when open.
    void sync();
    // Syncs, then cuts the file back to its header. Only after the database
    // file's save was synced: the records are gone afterwards.
    void checkpoint();
    // Open, with records (or a torn tail) behind the header.
    bool needsRecovery() const;
    // The whole, verified records on disk, in file order, up to the first
    // incomplete or damaged one. Buffered records are not seen. Throws when
    // the file cannot be read or its header is damaged.
    WALReadResult readRecords() const;
    // Syncs what is buffered, closes and deletes the file. Only after the
    // database file's save was synced. When the final sync fails the file is
    // kept and the error thrown; the manager is closed either way.
    void close();
    // Closes the file and keeps it as it is, for an open of the database
    // that failed: the next open starts from the file as it then lies.
    void closeKeepingFile();

    // Frames one record into the buffer. type must be one of the four kinds.
    void writeRecord(WALRecordType type, uint64_t txnId, const uint8_t* payload, uint32_t payloadLength);

    bool isOpen() const { return isOpen_.load(); }
    // A failed write or sync dropped the transaction's records, and they
    // could not be cut from the file: its commit record may still lie there.
    bool mayHoldDroppedRecordsOf(uint64_t txnId) const;
    // The id the log's header names, or will name once written.
    uint64_t getDatabaseId() const;
    // Empty until open.
    const std::string& getLogPath() const { return logPath_; }
    uint64_t getFileOffset() const;
    uint64_t getSyncedOffset() const;
    size_t getBufferedBytes() const;
    // The file has grown past the checkpoint threshold.
    bool exceedsCheckpointThreshold() const;

    // Completed data syncs of the log file since construction.
    uint64_t getSyncCount() const { return syncCount_.load(std::memory_order_relaxed); }

    void setHooksForTesting(Hooks hooks);

private:
    // Everything below but frameRecord runs with mutex_ held.
    using FramedHeader = std::array<uint8_t, WAL_RECORD_HEADER_SIZE>;
    FramedHeader frameRecord(WALRecordType type, uint64_t txnId, const uint8_t* payload,
                             uint32_t payloadLength) const;
    void checkAppendAllowedLocked(uint64_t txnId, bool rollback) const;
    void appendLocked(const FramedHeader& header, const uint8_t* payload, uint32_t payloadLength,
                      uint64_t txnId);
    void ensureFileLocked();
    // The log holds no record: before the first one, the file gets a new
    // id and the log header names it.
    void startLogLocked();
    void clearUnsyncedLocked();
    void writeHeader();
    void flushBuffer();
    void flushAndSync();
    // True when the header is whole with the right magic and version;
    // throws when it cannot be read.
    bool validateHeader() const;
    // The header when whole and valid, nullopt when damaged or short;
    // throws when it cannot be read.
    std::optional<WALFileHeader> readHeaderLocked() const;
    // Throws unless the header of a log holding size bytes is whole, valid
    // and names this database or none.
    void checkHeaderForRecoveryLocked(uint64_t size) const;
    // The file is exactly the header this manager would write.
    bool headerMatchesLocked(uint64_t size) const;
    WALFileHeader ownHeader() const;
    // Any failure of a buffer write or a sync: the records not yet on disk
    // are dropped from buffer and file and their transactions fail.
    void discardUnsyncedLocked(const std::string& reason);
    int dataSync(int fd) const;
    void closeDescriptorLocked();
    uint64_t fileSize() const;

    std::string logPath_;
    uint64_t databaseId_ = 0;
    std::atomic<bool> isOpen_{false};
    int fd_ = -1;

    // Guards everything below, and every write of the buffer to the file and
    // every sync. open, checkpoint and close run while nobody appends.
    mutable std::mutex mutex_;
    // Signalled when a group sync ends, successfully or not.
    std::condition_variable syncCondition_;
    std::vector<uint8_t> writeBuffer_;
    uint64_t syncedOffset_ = 0;  // the file is known to be on disk up to here
    uint64_t fileOffset_ = 0;    // offset of the next write to the file
    uint64_t allocatedEnd_ = 0;  // the file's size: zeros from fileOffset_ on
    bool syncInProgress_ = false;
    // Transactions with records behind syncedOffset_ (buffered or written).
    std::unordered_set<uint64_t> unsyncedTxns_;
    // The transaction last added to unsyncedTxns_, while it is there: a
    // transaction's records come in a row.
    std::optional<uint64_t> lastUnsyncedTxn_;
    // Transactions with a begin record and neither a commit nor a rollback
    // record yet: they may still join a leader's sync.
    std::unordered_set<uint64_t> openTxns_;
    // Committers waiting for a leader's sync to cover their commit record.
    int waitingCommitters_ = 0;
    // Transactions whose records a failed write or sync dropped.
    std::unordered_set<uint64_t> failedTxns_;
    std::string lastFailure_;
    // A failed write or sync could not be cut back from the file.
    bool broken_ = false;
    // The file held records when it was opened and has not been reset since.
    bool holdsEarlierRecords_ = false;
    // The log header names an id the renamer gave the file for this log.
    bool started_ = false;
    FileRenamer renamer_;
    Hooks hooks_;
    mutable std::atomic<uint64_t> syncCount_{0};
};

}  // namespace graph::storage::wal
