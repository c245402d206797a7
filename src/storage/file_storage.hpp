#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/entity_type.hpp"
#include "storage/file/database_file_lock.hpp"
#include "storage/file/file_header.hpp"
#include "util/scalable_shared_mutex.hpp"

namespace graph::concurrent {
class ThreadPool;
}  // namespace graph::concurrent

namespace graph::storage {

class DataManager;
class FileHeaderManager;
class FileTruncator;
class SpaceManager;
class IDAllocator;
class IntegrityChecker;
class SegmentAllocator;
class SegmentTracker;
class SlotAreaPrecheck;
class StorageIO;
class StorageWriter;
struct IntegrityReport;

namespace state {
class SystemStateManager;
}  // namespace state

namespace wal {
class WALManager;
}  // namespace wal

// 0 create a new file (fail when one exists), 1 open an existing file (fail
// when missing), 2 open or create. Any other value opens without checking.
enum class OpenMode : int {
    CREATE_NEW = 0,
    OPEN_EXISTING = 1,
    OPEN_OR_CREATE = 2,
};

// Told at the start of every flush, before the save (the index manager saves
// its index states there).
class IStorageEventListener {
public:
    virtual ~IStorageEventListener() = default;
    virtual void onStorageFlush() = 0;
    // A write transaction begins: state the listener keeps in memory goes
    // into the store now, before the transaction's journal opens, so that a
    // rollback returns to it.
    virtual void onTransactionBegin() {}
    // A write transaction is about to log and save its changes: state the
    // listener keeps in memory goes into the store now, so that it is part
    // of the commit.
    virtual void onTransactionCommit() {}
    // A write transaction's changes were dropped: state the listener keeps
    // in memory is read back from the store.
    virtual void onTransactionRollback() {}
};

// The page cache of a database the programs open, in segments' worth of
// bytes (about 262 MB): the cache holds single pages of a larger file.
inline constexpr unsigned long DEFAULT_PAGE_CACHE_CAPACITY = 2000;

// Threads that check segment checksums ahead of need from an open on (see
// SlotAreaPrecheck), unless set otherwise; never more than the hardware's.
inline constexpr size_t DEFAULT_PRECHECK_THREADS = 4;

// The storage engine of one open database file: opens or creates it, builds
// every storage component in a fixed order, saves pending changes with one
// data sync, flushes (listeners, save, compaction when due) and closes.
class FileStorage {
public:
    using IdAllocators = std::array<std::shared_ptr<IDAllocator>, kEntityTypeCount>;
    // One compaction pass after a flush's save; true when it moved anything.
    using CompactionPass = std::function<bool()>;

    FileStorage(std::string path, size_t pageCacheCapacity, OpenMode openMode);
    ~FileStorage();
    FileStorage(const FileStorage&) = delete;
    FileStorage& operator=(const FileStorage&) = delete;

    // Refuses a header whose counters no file can hold, and a log beside the
    // file that cannot be read or names another database, leaving both files
    // as they are. Once the lock is held, removes the copies that killed
    // imports left beside the file (see import_copies.hpp). A failed open
    // closes everything it opened, the log included.
    void open();
    // Writes every pending change. Saves never overlap; a failed save leaves
    // the changes registered and throws.
    void save();
    // Listeners, save, compaction when due. Never throws: failures are
    // reported on standard error and the changes stay pending.
    void flush();
    // Final save, header, truncation, handles. Throws when the final save
    // fails; the storage then stays open with its changes pending.
    void close();
    // For an owner going away after a failed close: lets go of the open's
    // parts without saving, cutting the links between them that a close
    // cuts, so that they are freed and the file is unlocked. What the file
    // lacks stays in the log for the next open.
    void releaseAfterFailedClose();

    void registerEventListener(std::weak_ptr<IStorageEventListener> listener);
    // Tell every live listener, in registration order; the transaction
    // manager calls them. A listener's exception propagates.
    void notifyTransactionBegin();
    void notifyTransactionCommit();
    void notifyTransactionRollback();

    uint64_t allocateSegment(uint32_t type, uint32_t capacity) const;
    void persistSegmentHeaders() const;
    bool verifyBitmapConsistency(uint64_t segmentOffset) const;
    IntegrityReport verifyIntegrity() const;
    void clearCache() const;

    bool isOpen() const { return isOpen_; }
    const std::string& getPath() const { return path_; }
    const std::shared_ptr<DataManager>& getDataManager() const { return dataManager_; }
    const std::shared_ptr<state::SystemStateManager>& getSystemStateManager() const { return systemStateManager_; }
    const std::shared_ptr<FileHeaderManager>& getFileHeaderManager() const { return fileHeaderManager_; }
    const std::shared_ptr<StorageIO>& getStorageIO() const { return storageIO_; }
    const std::shared_ptr<SegmentTracker>& getSegmentTracker() const { return segmentTracker_; }
    const std::shared_ptr<StorageWriter>& getStorageWriter() const { return storageWriter_; }
    const std::shared_ptr<SegmentAllocator>& getSegmentAllocator() const { return segmentAllocator_; }
    const IdAllocators& getIdAllocators() const { return idAllocators_; }
    FileHeader& getHeader() { return header_; }

    // The write-ahead log of this database, set before open. open() then
    // opens it and, when a crash left committed work in it, replays that
    // into the file before anything reads the file's state records.
    void setWALManager(std::shared_ptr<wal::WALManager> log) { walManager_ = std::move(log); }
    const std::shared_ptr<wal::WALManager>& getWALManager() const { return walManager_; }

    void setThreadPool(concurrent::ThreadPool* pool) { threadPool_ = pool; }
    // The threads of the checks ahead of need that each open starts, unless
    // the file's "storage.precheck.threads" says otherwise (which then holds
    // here); a change restarts the checks of an open storage with that many
    // (0 stops them: every segment is then checked by the first read that
    // reaches it).
    void setPrecheckThreads(size_t threads);
    size_t getPrecheckThreads() const;
    // The checks of the open storage; null while it is closed.
    SlotAreaPrecheck* getSlotAreaPrecheck() const { return precheck_.get(); }
    void setCompactionEnabled(bool enabled) { compactionEnabled_.store(enabled); }
    bool isCompactionEnabled() const { return compactionEnabled_.load(); }
    bool isCompactionPending() const { return compactionPending_.load(); }
    // The space manager's pass; none until compaction is wired in.
    void setCompactionPass(CompactionPass pass) { compactionPass_ = std::move(pass); }

    // While a hold lives, flushes save but do not compact: a running
    // statement keeps ids (scan candidates, bound rows) that a pass would
    // move. A compaction held off stays pending for the first flush after
    // the last hold ends. Taking a hold waits for a pass already running.
    class CompactionHold {
    public:
        explicit CompactionHold(FileStorage& storage) : storage_(storage) { storage_.holdCompaction(); }
        ~CompactionHold() { storage_.releaseCompaction(); }
        CompactionHold(const CompactionHold&) = delete;
        CompactionHold& operator=(const CompactionHold&) = delete;

    private:
        FileStorage& storage_;
    };

    // Test seam: run by every save after the changes are cut and before
    // anything is written; what it throws fails the save.
    void setSaveFaultForTesting(std::function<void()> fault) { saveFault_ = std::move(fault); }

private:
    void holdCompaction();
    void releaseCompaction();
    // The last step of an open; a failure leaves the checks to the reads.
    void startPrecheck();
    void stopPrecheck();
    // readBackFromDisk: the file was not in the system's cache at the open
    // (see FileMapping::uncachedForLargePages).
    void initializeComponents(bool readBackFromDisk);
    void recoverFromLog();
    // Gives the file a new database id, written and synced, for a log that
    // starts against it; returns the id.
    uint64_t renameForNewLog();
    void createFile();
    void openFile();
    void openNativeHandles();
    // Where the bytes of an unfinished segment append begin (0 when the
    // file ends on the segment grid); nothing is cut here.
    uint64_t findTornSegmentAppend() const;
    // Whether a segment of a chain or of the free list starts at or past offset.
    bool refersToOrPast(uint64_t offset) const;
    // After a successful open: cuts the unfinished append off, unless a
    // segment the file refers to starts there or an append replaced it.
    // Puts the free segments that end the file back on the free list.
    void reclaimFreeTail();
    void dropTornSegmentAppend(uint64_t tornFrom);
    // Opens the existing file only to take its lock.
    void lockExistingFile();
    void closeNativeHandles();
    void releaseAfterFailedOpen();
    // The body of a flush; throws what the save throws.
    void flushOrThrow();
    void notifyListeners();
    // Copies of the listeners still alive, taken under the listener mutex.
    std::vector<std::shared_ptr<IStorageEventListener>> liveListeners(bool dropExpired);

    std::string path_;
    std::function<void()> saveFault_;
    FileHeader header_;
    bool isOpen_ = false;
    std::shared_ptr<std::fstream> fileStream_;
    size_t pageCacheCapacity_;
    OpenMode openMode_;
    IdAllocators idAllocators_;
    std::shared_ptr<FileHeaderManager> fileHeaderManager_;
    std::shared_ptr<DataManager> dataManager_;
    std::shared_ptr<SegmentAllocator> segmentAllocator_;
    std::shared_ptr<FileTruncator> fileTruncator_;
    std::shared_ptr<SpaceManager> spaceManager_;
    std::shared_ptr<SegmentTracker> segmentTracker_;
    std::shared_ptr<state::SystemStateManager> systemStateManager_;
    std::vector<std::weak_ptr<IStorageEventListener>> eventListeners_;  // guarded by listenerMutex_
    std::mutex listenerMutex_;
    std::mutex flushMutex_;  // taken with a try-lock: one flush at a time
    std::mutex saveMutex_;   // one save at a time, from commits and flushes alike
    std::vector<uint32_t> saveSegmentCrcs_;  // reused by every save; guarded by saveMutex_
    std::atomic<bool> isFlushing_{false};
    std::atomic<bool> compactionPending_{false};
    std::atomic<bool> compactionEnabled_{false};
    CompactionPass compactionPass_;
    // Held shared by every statement's hold; a flush takes it alone, by a
    // try, for its compaction pass and keeps it through the pass.
    concurrent::ScalableSharedMutex compactionHolds_;
    concurrent::ThreadPool* threadPool_ = nullptr;  // not owned
    std::shared_ptr<wal::WALManager> walManager_;
    DatabaseFileLock fileLock_;  // held from the start of open to the end of close
    int writeFd_ = -1;
    int readFd_ = -1;
    std::shared_ptr<StorageIO> storageIO_;
    std::shared_ptr<StorageWriter> storageWriter_;
    std::shared_ptr<IntegrityChecker> integrityChecker_;
    mutable std::mutex precheckMutex_;  // guards precheck_ and precheckThreads_
    std::unique_ptr<SlotAreaPrecheck> precheck_;  // while open
    size_t precheckThreads_ = DEFAULT_PRECHECK_THREADS;
};

}  // namespace graph::storage
