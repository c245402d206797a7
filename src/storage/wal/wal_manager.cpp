#include "storage/wal/wal_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "storage/file/storage_io_faults.hpp"
#include "util/logger.hpp"

namespace graph::storage::wal {

namespace {

namespace fs = std::filesystem;

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

// A fault the test seam injects: errno is set as the failed call would.
bool injected(StorageIOOperation operation, uint64_t offset, size_t size) {
    const int error = injectedLogIOFault(operation, offset, size);
    if (error == 0) return false;
    errno = error;
    return true;
}

// All bytes at offset; false on an error or when nothing more is taken.
bool writeFully(int fd, const uint8_t* data, size_t size, uint64_t offset) {
    if (injected(StorageIOOperation::Write, offset, size)) return false;
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Up to size bytes at offset; fewer at the end of the file, -1 on an error.
ssize_t readFully(int fd, uint8_t* data, size_t size, uint64_t offset) {
    if (injected(StorageIOOperation::Read, offset, size)) return -1;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// All zero bytes from offset up to end.
bool writeZeros(int fd, uint64_t offset, uint64_t end) {
    static const uint8_t zeros[65536] = {};
    while (offset < end) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(end - offset, sizeof zeros));
        if (!writeFully(fd, zeros, count, offset)) return false;
        offset += count;
    }
    return true;
}

bool allZero(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != 0) return false;
    }
    return true;
}

bool truncateTo(int fd, uint64_t size) {
    if (injected(StorageIOOperation::Truncate, size, 0)) return false;
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

// A created or removed log only stays created or removed across a crash
// once its directory entry is on disk.
bool syncDirectoryOf(const std::string& path) {
    fs::path dir = fs::path(path).parent_path();
    if (dir.empty()) dir = ".";
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

WALManager::WALManager() = default;

WALManager::~WALManager() {
    if (!isOpen_.load()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        if (!writeBuffer_.empty() && !broken_) flushAndSync();
    } catch (const std::exception& e) {
        log::Log::error("Final sync of WAL file {} failed: {}", logPath_, e.what());
    }
    closeDescriptorLocked();
    isOpen_.store(false);
}

// --- open and close -------------------------------------------------------------------

void WALManager::open(const std::string& databasePath, uint64_t databaseId) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (isOpen_.load()) return;
    const std::string path = databasePath + "-wal";

    writeBuffer_.clear();
    clearUnsyncedLocked();
    openTxns_.clear();
    waitingCommitters_ = 0;
    failedTxns_.clear();
    lastFailure_.clear();
    broken_ = false;
    holdsEarlierRecords_ = false;
    started_ = false;
    syncInProgress_ = false;
    fileOffset_ = syncedOffset_ = allocatedEnd_ = 0;
    logPath_ = path;
    databaseId_ = databaseId;

    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd == -1) {
        if (errno != ENOENT) throw std::runtime_error("Cannot open WAL file with native fd: " + path);
        // Created by the first record appended.
        isOpen_.store(true);
        return;
    }
    fd_ = fd;
    try {
        uint64_t size = fileSize();
        if (size <= WAL_FILE_HEADER_SIZE) {
            // No record fits: whatever the header says, writing it anew for
            // this database loses nothing.
            if (!headerMatchesLocked(size)) {
                if (!truncateTo(fd_, 0)) {
                    throw std::runtime_error("Cannot reset WAL file: " + path + " (" + errnoText(errno) + ")");
                }
                writeHeader();
            }
            size = WAL_FILE_HEADER_SIZE;
        } else {
            checkHeaderForRecoveryLocked(size);
        }
        fileOffset_ = syncedOffset_ = allocatedEnd_ = size;
        holdsEarlierRecords_ = size > WAL_FILE_HEADER_SIZE;
    } catch (...) {
        closeDescriptorLocked();
        throw;
    }
    isOpen_.store(true);
}

bool WALManager::headerMatchesLocked(uint64_t size) const {
    if (size != WAL_FILE_HEADER_SIZE) return false;
    uint8_t bytes[WAL_FILE_HEADER_SIZE];
    if (readFully(fd_, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
    return std::vector<uint8_t>(bytes, bytes + sizeof bytes) == serializeFileHeader(ownHeader());
}

void WALManager::checkHeaderForRecoveryLocked(uint64_t size) const {
    const std::optional<WALFileHeader> header = readHeaderLocked();
    // Records lie behind the header: only a replay may take them away.
    if (!header) {
        throw std::runtime_error("The write-ahead log " + logPath_ + " has a damaged header, so its " +
                                 std::to_string(size - WAL_FILE_HEADER_SIZE) +
                                 " bytes of records cannot be checked. It is left as it is and the database is "
                                 "not opened.");
    }
    // Only a file and a log that both predate ids (0) pass without one: a
    // log without an id beside a file with one may belong to any database.
    if (header->databaseId != databaseId_) {
        throw std::runtime_error("The write-ahead log " + logPath_ +
                                 " does not continue the file beside it: it was written for another database, or "
                                 "for another copy or an earlier state of this one. It is left as it is and the "
                                 "database is not opened; move the log away to open the file as it is.");
    }
}

void WALManager::closeKeepingFile() {
    if (!isOpen_.load()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing committed waits in the buffer: a commit returns only once
    // its record is on disk.
    writeBuffer_.clear();
    clearUnsyncedLocked();
    openTxns_.clear();
    failedTxns_.clear();
    closeDescriptorLocked();
    isOpen_.store(false);
    fileOffset_ = syncedOffset_ = allocatedEnd_ = 0;
}

void WALManager::close() {
    if (!isOpen_.load()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::exception_ptr failure;
    if (!writeBuffer_.empty()) {
        try {
            flushAndSync();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    closeDescriptorLocked();
    isOpen_.store(false);
    writeBuffer_.clear();
    clearUnsyncedLocked();
    failedTxns_.clear();
    fileOffset_ = syncedOffset_ = allocatedEnd_ = 0;
    // Kept when in doubt: a later replay of saved work rewrites the same images.
    if (failure) std::rethrow_exception(failure);

    std::error_code ec;
    fs::remove(logPath_, ec);
    if (ec) {
        log::Log::error("Cannot remove WAL file {}: {}", logPath_, ec.message());
    } else if (!syncDirectoryOf(logPath_)) {
        log::Log::error("Cannot sync the directory of WAL file {} after removing it.", logPath_);
    }
}

void WALManager::closeDescriptorLocked() {
    if (fd_ != -1) ::close(fd_);
    fd_ = -1;
}

// --- appending ------------------------------------------------------------------------

WALManager::FramedHeader WALManager::frameRecord(WALRecordType type, uint64_t txnId, const uint8_t* payload,
                                                uint32_t payloadLength) const {
    const auto typeValue = static_cast<uint8_t>(type);
    if (typeValue < 1 || typeValue > 4) {
        throw std::invalid_argument("Unknown WAL record type " + std::to_string(typeValue) + ".");
    }
    if (payload == nullptr && payloadLength != 0) {
        throw std::invalid_argument("A WAL record payload of " + std::to_string(payloadLength) +
                                    " bytes needs its data.");
    }
    if (payloadLength > UINT32_MAX - WAL_RECORD_HEADER_SIZE) {
        throw std::invalid_argument("A WAL record payload of " + std::to_string(payloadLength) +
                                    " bytes is too long.");
    }
    WALRecordHeader header;
    header.totalLength = payloadLength + static_cast<uint32_t>(WAL_RECORD_HEADER_SIZE);
    header.txnId = txnId;
    header.type = type;
    header.checksum = payloadLength != 0 ? computeCRC32(payload, payloadLength) : 0;
    FramedHeader framed;
    serializeRecordHeader(header, framed.data());
    return framed;
}

void WALManager::checkAppendAllowedLocked(uint64_t txnId, bool rollback) const {
    if (broken_) {
        throw std::runtime_error("The write-ahead log " + logPath_ +
                                 " could not be repaired after a failed write or sync; reopen the database.");
    }
    if (holdsEarlierRecords_) {
        throw std::logic_error("The write-ahead log " + logPath_ +
                               " holds records of an earlier session; recover it before writing.");
    }
    if (!rollback && failedTxns_.count(txnId) != 0) {
        throw std::runtime_error("Transaction " + std::to_string(txnId) +
                                 " can only roll back: its write-ahead log records were lost (" + lastFailure_ + ").");
    }
}

void WALManager::clearUnsyncedLocked() {
    unsyncedTxns_.clear();
    lastUnsyncedTxn_.reset();
}

void WALManager::appendLocked(const FramedHeader& header, const uint8_t* payload, uint32_t payloadLength,
                              uint64_t txnId) {
    startLogLocked();
    writeBuffer_.insert(writeBuffer_.end(), header.begin(), header.end());
    if (payloadLength != 0) writeBuffer_.insert(writeBuffer_.end(), payload, payload + payloadLength);
    if (lastUnsyncedTxn_ != txnId) {
        unsyncedTxns_.insert(txnId);
        lastUnsyncedTxn_ = txnId;
    }
}

void WALManager::writeRecord(WALRecordType type, uint64_t txnId, const uint8_t* payload, uint32_t payloadLength) {
    if (!isOpen_.load()) throw std::runtime_error("WAL is not open");
    const FramedHeader header = frameRecord(type, txnId, payload, payloadLength);
    std::lock_guard<std::mutex> lock(mutex_);
    checkAppendAllowedLocked(txnId, type == WALRecordType::ROLLBACK);
    appendLocked(header, payload, payloadLength, txnId);
    if (type == WALRecordType::BEGIN) openTxns_.insert(txnId);
    if (writeBuffer_.size() >= BUFFER_FLUSH_THRESHOLD) flushBuffer();
}

void WALManager::writeBegin(uint64_t txnId) { writeRecord(WALRecordType::BEGIN, txnId, nullptr, 0); }

void WALManager::writeEntityChange(uint64_t txnId, uint8_t entityKind, uint8_t changeType, int64_t entityId,
                                   const std::vector<uint8_t>& data) {
    if (entityKind > 5) {
        throw std::invalid_argument("WAL entity kind " + std::to_string(entityKind) + " is not one of 0 to 5.");
    }
    if (changeType > 2) {
        throw std::invalid_argument("WAL change type " + std::to_string(changeType) + " is not one of 0 to 2.");
    }
    // An image of any other length could not be replayed into its slot.
    if (data.size() != WAL_ENTITY_IMAGE_SIZE) {
        throw std::invalid_argument("A WAL entity image must be " + std::to_string(WAL_ENTITY_IMAGE_SIZE) +
                                    " bytes, not " + std::to_string(data.size()) + ".");
    }
    WALEntityPayload head;
    head.entityKind = entityKind;
    head.changeType = changeType;
    head.entityId = entityId;
    head.dataLength = static_cast<uint32_t>(data.size());
    std::vector<uint8_t> payload = serializeEntityPayload(head);
    payload.insert(payload.end(), data.begin(), data.end());
    writeRecord(WALRecordType::ENTITY_CHANGE, txnId, payload.data(), static_cast<uint32_t>(payload.size()));
}

void WALManager::writeCommit(uint64_t txnId) {
    if (!isOpen_.load()) throw std::runtime_error("WAL is not open");
    const FramedHeader header = frameRecord(WALRecordType::COMMIT, txnId, nullptr, 0);
    std::unique_lock<std::mutex> lock(mutex_);
    checkAppendAllowedLocked(txnId, false);
    // Appending and taking the target under one hold: a failure between
    // them could otherwise drop the record unseen.
    appendLocked(header, nullptr, 0, txnId);
    openTxns_.erase(txnId);
    const uint64_t target = fileOffset_ + writeBuffer_.size();
    for (;;) {
        // A failure drops exactly the records of unsynced transactions, so
        // this test comes first: an offset past the target says nothing
        // about a record that was cut away.
        if (failedTxns_.count(txnId) != 0) {
            throw std::runtime_error("Commit of transaction " + std::to_string(txnId) + " failed: " + lastFailure_);
        }
        if (syncedOffset_ >= target) return;
        if (syncInProgress_) {
            ++waitingCommitters_;
            syncCondition_.wait(lock);
            --waitingCommitters_;
            continue;
        }
        syncInProgress_ = true;
        try {
            // With nobody left who could join, the delay would only slow
            // this commit down: the single-writer gate makes that the rule.
            const bool joinable = !openTxns_.empty() || waitingCommitters_ > 0;
            if (joinable) {
                const std::function<void()> pause = hooks_.leaderPause;
                lock.unlock();
                if (pause) {
                    pause();
                } else if (GROUP_COMMIT_DELAY_US != 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(GROUP_COMMIT_DELAY_US));
                }
                lock.lock();
            }
            flushAndSync();
        } catch (...) {
            if (!lock.owns_lock()) lock.lock();
            syncInProgress_ = false;
            syncCondition_.notify_all();
            throw;
        }
        syncInProgress_ = false;
        syncCondition_.notify_all();
    }
}

void WALManager::writeRollback(uint64_t txnId) {
    {
        // Ended whether or not its record can still be written.
        std::lock_guard<std::mutex> lock(mutex_);
        openTxns_.erase(txnId);
    }
    writeRecord(WALRecordType::ROLLBACK, txnId, nullptr, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    flushBuffer();
    failedTxns_.erase(txnId);
}

void WALManager::sync() {
    if (!isOpen_.load()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ == -1) return;
    flushAndSync();
}

// --- checkpoint -----------------------------------------------------------------------

void WALManager::checkpoint() {
    if (!isOpen_.load()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ == -1) {
        // No file yet: nothing was ever logged.
        holdsEarlierRecords_ = false;
        return;
    }
    if (!broken_) flushAndSync();
    // Cut in place: the header stays valid at every moment, so a crash
    // during a checkpoint leaves either the old log or an empty one.
    if (!truncateTo(fd_, WAL_FILE_HEADER_SIZE)) {
        throw std::runtime_error("Cannot reset WAL file: " + logPath_ + " (" + errnoText(errno) + ")");
    }
    writeBuffer_.clear();
    clearUnsyncedLocked();
    fileOffset_ = syncedOffset_ = allocatedEnd_ = WAL_FILE_HEADER_SIZE;
    holdsEarlierRecords_ = false;
    broken_ = false;
    // The next record starts a log against the file as it now stands.
    started_ = false;
    writeHeader();
}

// --- the steps --------------------------------------------------------------------------

void WALManager::ensureFileLocked() {
    if (fd_ != -1) return;
    const int fd = ::open(logPath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1) throw std::runtime_error("Cannot create WAL file: " + logPath_);
    fd_ = fd;
    try {
        writeHeader();
        if (!syncDirectoryOf(logPath_)) {
            throw std::runtime_error("Cannot sync the directory of WAL file: " + logPath_);
        }
    } catch (...) {
        closeDescriptorLocked();
        ::unlink(logPath_.c_str());
        throw;
    }
    fileOffset_ = syncedOffset_ = allocatedEnd_ = WAL_FILE_HEADER_SIZE;
}

void WALManager::startLogLocked() {
    if (started_) return;
    if (renamer_) {
        // The file carries the new id before any record names it: a crash
        // in between leaves a log without records, which nothing replays.
        databaseId_ = renamer_();
        // Here the file, when there is one, holds nothing but its header.
        if (fd_ != -1) writeHeader();
    }
    ensureFileLocked();
    started_ = true;
}

WALFileHeader WALManager::ownHeader() const {
    WALFileHeader header;
    header.databaseId = databaseId_;
    return header;
}

void WALManager::writeHeader() {
    const std::vector<uint8_t> bytes = serializeFileHeader(ownHeader());
    if (fd_ == -1 || !writeFully(fd_, bytes.data(), bytes.size(), 0)) {
        throw std::runtime_error("Failed to write WAL header");
    }
    if (dataSync(fd_) != 0) {
        throw std::runtime_error("Failed to sync WAL header: " + logPath_ + " (" + errnoText(errno) + ")");
    }
}

void WALManager::flushBuffer() {
    if (writeBuffer_.empty()) return;
    const uint64_t end = fileOffset_ + writeBuffer_.size();
    // Past the zeros written ahead, the file grows by a stretch of zeros
    // at once: a sync over bytes already in the file need not write the
    // inode, one that grows it must. The next sync covers the stretch.
    uint64_t newEnd = allocatedEnd_;
    if (end > allocatedEnd_) {
        const auto roundUp = [](uint64_t at) { return (at + WRITE_AHEAD - 1) / WRITE_AHEAD * WRITE_AHEAD; };
        // As far again as the file is long; not much past the checkpoint
        // threshold, since a checkpoint cuts the file soon after it.
        newEnd = std::max(roundUp(end), std::min(roundUp(end + std::max(allocatedEnd_, WRITE_AHEAD)),
                                                 roundUp(CHECKPOINT_THRESHOLD) + WRITE_AHEAD));
    }
    if (fd_ == -1 || !writeFully(fd_, writeBuffer_.data(), writeBuffer_.size(), fileOffset_) ||
        !writeZeros(fd_, std::max(end, allocatedEnd_), newEnd)) {
        // Part of the buffer may have reached the file: it must not be
        // taken for committed work by a later sync.
        discardUnsyncedLocked("Failed to write WAL buffer");
        throw std::runtime_error("Failed to write WAL buffer");
    }
    fileOffset_ = end;
    allocatedEnd_ = newEnd;
    writeBuffer_.clear();
}

void WALManager::flushAndSync() {
    flushBuffer();
    if (fd_ == -1 || fileOffset_ == syncedOffset_) return;
    if (dataSync(fd_) != 0) {
        // After a failed sync the kernel may drop the pages and report the
        // next sync as a success: the records are given up, never retried.
        const std::string reason = "Failed to sync WAL file: " + logPath_ + " (" + errnoText(errno) + ")";
        discardUnsyncedLocked(reason);
        throw std::runtime_error(reason);
    }
    syncedOffset_ = fileOffset_;
    clearUnsyncedLocked();
}

void WALManager::discardUnsyncedLocked(const std::string& reason) {
    lastFailure_ = reason;
    failedTxns_.insert(unsyncedTxns_.begin(), unsyncedTxns_.end());
    clearUnsyncedLocked();
    writeBuffer_.clear();
    if (fd_ != -1 && !broken_) {
        if (truncateTo(fd_, syncedOffset_) && dataSync(fd_) == 0) {
            fileOffset_ = allocatedEnd_ = syncedOffset_;
        } else {
            broken_ = true;
            log::Log::error("WAL file {} could not be cut back after a failed write or sync: {}", logPath_,
                            errnoText(errno));
        }
    }
    syncCondition_.notify_all();
}

int WALManager::dataSync(int fd) const {
    int rc;
    if (injected(StorageIOOperation::Sync, 0, 0)) {
        rc = -1;
    } else if (hooks_.dataSync) {
        rc = hooks_.dataSync(fd);
    } else {
        do {
            rc = ::fdatasync(fd);
        } while (rc != 0 && errno == EINTR);
    }
    if (rc == 0) syncCount_.fetch_add(1, std::memory_order_relaxed);
    return rc;
}

uint64_t WALManager::fileSize() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        throw std::runtime_error("Cannot query the size of WAL file: " + logPath_ + " (" + errnoText(errno) + ")");
    }
    return static_cast<uint64_t>(st.st_size);
}

std::optional<WALFileHeader> WALManager::readHeaderLocked() const {
    if (fd_ == -1 || fileSize() < WAL_FILE_HEADER_SIZE) return std::nullopt;
    uint8_t bytes[WAL_FILE_HEADER_SIZE];
    const ssize_t got = readFully(fd_, bytes, sizeof bytes, 0);
    if (got < 0) {
        // Unread is not damaged: the records behind it must stay.
        throw std::runtime_error("Cannot read the header of WAL file " + logPath_ + " (" + errnoText(errno) +
                                 "); it is left as it is.");
    }
    if (got != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
    const WALFileHeader header = deserializeFileHeader(bytes);
    if (header.magic != WAL_MAGIC || header.version != WAL_VERSION) return std::nullopt;
    return header;
}

bool WALManager::validateHeader() const { return readHeaderLocked().has_value(); }

// --- reading ----------------------------------------------------------------------------

bool WALManager::needsRecovery() const {
    if (!isOpen_.load()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // The header was checked at open; readRecords() checks it again and
    // throws rather than let a damaged one pass for an empty log.
    return fd_ != -1 && fileSize() > WAL_FILE_HEADER_SIZE;
}

WALReadResult WALManager::readRecords() const {
    WALReadResult result;
    if (!isOpen_.load()) return result;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ == -1) return result;
    if (!validateHeader()) {
        throw std::runtime_error("The write-ahead log " + logPath_ +
                                 " has a damaged header; its records cannot be checked and it is left as it is.");
    }

    const uint64_t size = fileSize();
    uint64_t offset = WAL_FILE_HEADER_SIZE;
    auto readAt = [&](uint8_t* into, size_t count, uint64_t at) {
        const ssize_t n = readFully(fd_, into, count, at);
        if (n < 0) {
            // An unreadable log must fail the recovery, not shorten it.
            throw std::runtime_error("Cannot read WAL file " + logPath_ + " at offset " + std::to_string(at) + " (" +
                                     errnoText(errno) + ")");
        }
        return static_cast<size_t>(n);
    };
    // Every byte from `from` to `to` is zero; a short read is not.
    auto zeroFrom = [&](uint64_t from, uint64_t to) {
        std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(to - from, 65536)));
        while (from < to) {
            const size_t count = static_cast<size_t>(std::min<uint64_t>(to - from, chunk.size()));
            if (readAt(chunk.data(), count, from) != count || !allZero(chunk.data(), count)) return false;
            from += count;
        }
        return true;
    };
    for (;;) {
        // 1 to 31 bytes after the last whole record: a header cut by a crash.
        if (offset + WAL_RECORD_HEADER_SIZE > size) break;
        uint8_t headBytes[WAL_RECORD_HEADER_SIZE];
        if (readAt(headBytes, sizeof headBytes, offset) != sizeof headBytes) {
            result.stoppedAtBadRecord = true;
            break;
        }
        if (allZero(headBytes, sizeof headBytes)) {
            // The zeros written ahead of the records end the log; a zero
            // header with anything else behind it is a torn write.
            result.stoppedAtBadRecord = !zeroFrom(offset + WAL_RECORD_HEADER_SIZE, size);
            break;
        }
        const WALRecordHeader header = deserializeRecordHeader(headBytes);
        if (header.totalLength < WAL_RECORD_HEADER_SIZE || offset + header.totalLength > size) {
            result.stoppedAtBadRecord = true;
            break;
        }
        WALReadRecord record;
        record.totalLength = header.totalLength;
        record.txnId = header.txnId;
        record.type = header.type;
        record.checksum = header.checksum;
        const size_t payloadLength = header.totalLength - WAL_RECORD_HEADER_SIZE;
        if (payloadLength == 0) {
            if (header.checksum != 0) {
                result.stoppedAtBadRecord = true;
                break;
            }
        } else {
            // Bounded by the file size checked above.
            record.payload.resize(payloadLength);
            if (readAt(record.payload.data(), payloadLength, offset + WAL_RECORD_HEADER_SIZE) != payloadLength ||
                computeCRC32(record.payload.data(), payloadLength) != header.checksum) {
                result.stoppedAtBadRecord = true;
                break;
            }
        }
        result.records.push_back(std::move(record));
        offset += header.totalLength;
    }
    return result;
}

// --- accessors --------------------------------------------------------------------------

uint64_t WALManager::getFileOffset() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fileOffset_;
}

uint64_t WALManager::getSyncedOffset() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return syncedOffset_;
}

size_t WALManager::getBufferedBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writeBuffer_.size();
}

bool WALManager::exceedsCheckpointThreshold() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fileOffset_ > CHECKPOINT_THRESHOLD;
}

void WALManager::setFileRenamer(FileRenamer renamer) {
    std::lock_guard<std::mutex> lock(mutex_);
    renamer_ = std::move(renamer);
}

bool WALManager::mayHoldDroppedRecordsOf(uint64_t txnId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return broken_ && failedTxns_.count(txnId) != 0;
}

uint64_t WALManager::getDatabaseId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return databaseId_;
}

void WALManager::setHooksForTesting(Hooks hooks) {
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_ = std::move(hooks);
}

}  // namespace graph::storage::wal
