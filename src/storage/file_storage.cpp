#include "storage/file_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>

#include "storage/bulk/import_copies.hpp"
#include "storage/compaction/entity_reference_updater.hpp"
#include "storage/compaction/segment_compactor.hpp"
#include "storage/compaction/space_manager.hpp"
#include "storage/file/chain_scan.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/file/file_header_manager.hpp"
#include "storage/file/file_mapping.hpp"
#include "storage/file/file_truncator.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file/integrity_checker.hpp"
#include "storage/file/segment_allocator.hpp"
#include "storage/file/segment_index_manager.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/file/slot_area_precheck.hpp"
#include "storage/file/storage_io.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/entity_managers.hpp"
#include "storage/graph/state/system_state_manager.hpp"
#include "storage/system_config_manager.hpp"
#include "storage/graph/transaction_context.hpp"
#include "storage/pager/flush_snapshot.hpp"
#include "storage/pager/storage_writer.hpp"
#include "storage/wal/wal_manager.hpp"
#include "storage/wal/wal_recovery.hpp"
#include "util/logger.hpp"
#include "util/perf_trace.hpp"

namespace graph::storage {

namespace {

uint64_t nanosSince(std::chrono::steady_clock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

bool pathExists(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // Below a file that is not a folder nothing exists either.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        throw std::runtime_error("Cannot open database file " + path + ": " + ec.message());
    }
    return status.type() != std::filesystem::file_type::none &&
           status.type() != std::filesystem::file_type::not_found;
}

// Names a database to its write-ahead log: never 0, which names none.
uint64_t newDatabaseId() {
    std::random_device device;
    for (;;) {
        const uint64_t id = (static_cast<uint64_t>(device()) << 32) ^ device();
        if (id != 0) return id;
    }
}

// Counters that no file written by this engine can hold: a header that
// claims them is damaged, and opening it would cut and grow the file on
// that word.
void checkHeaderCounters(const FileHeader& header, uint64_t fileSize, const std::string& path) {
    namespace L = DatabaseFileLayout;
    constexpr int64_t kMaxAddressableId =
        static_cast<int64_t>(L::MAX_SEGMENT_OFFSET / L::SEGMENT_SIZE) * L::SLOTS_PER_SEGMENT;
    for (uint32_t kind = 0; kind < kEntityTypeCount; ++kind) {
        const int64_t maxId = header.maxIds[kind];
        if (maxId < 0 || maxId > kMaxAddressableId) {
            throw std::runtime_error("Database integrity error: the file header of " + path + " gives " +
                                     std::to_string(maxId) + " as the highest " + entityKindName(kind) +
                                     " id, which no database file can hold; the file is left as it is.");
        }
        const uint64_t head = header.chainHeads[kind];
        if (head != 0 && (!L::isSegmentBoundary(head) || head >= fileSize)) {
            throw std::runtime_error("Database integrity error: the file header of " + path + " starts the " +
                                     entityKindName(kind) + " chain at offset " + std::to_string(head) +
                                     ", which is no segment of the file's " + std::to_string(fileSize) +
                                     " bytes; the file is left as it is.");
        }
    }
}

}  // namespace

FileStorage::FileStorage(std::string path, size_t pageCacheCapacity, OpenMode openMode)
    : path_(std::move(path)), pageCacheCapacity_(pageCacheCapacity), openMode_(openMode) {}

FileStorage::~FileStorage() {
    // The log may outlive this storage.
    if (walManager_) walManager_->setFileRenamer({});
    try {
        close();
    } catch (const std::exception& e) {
        log::Log::error("Closing database file {} failed: {}", path_, e.what());
    } catch (...) {
        log::Log::error("Closing database file {} failed", path_);
    }
    closeNativeHandles();
    fileLock_.release();
}

void FileStorage::open() {
    if (isOpen_) return;

    const bool exists = pathExists(path_);
    bool create = false;
    switch (openMode_) {
        case OpenMode::CREATE_NEW:
            if (exists) throw std::runtime_error("Database file already exists: " + path_);
            create = true;
            break;
        case OpenMode::OPEN_EXISTING:
            if (!exists) throw std::runtime_error("Database file does not exist: " + path_);
            break;
        case OpenMode::OPEN_OR_CREATE:
            create = !exists;
            break;
        default:
            break;
    }

    try {
        if (create) {
            createFile();
            removeAbandonedImportCopies(path_);
        } else {
            lockExistingFile();
            if (removeAbandonedImportCopies(path_) != 0 && std::filesystem::file_size(path_) == 0) {
                // The empty file a killed import kept the database's place
                // with: that database never came to be.
                log::Log::info("Removed the empty file {}, left by an import that did not finish.", path_);
                std::filesystem::remove(path_);
                fileLock_.release();
                if (openMode_ == OpenMode::OPEN_EXISTING) {
                    throw std::runtime_error("Database file does not exist: " + path_);
                }
                createFile();
                create = true;
            } else {
                openFile();
            }
        }
        openNativeHandles();
        const bool readBackFromDisk = !create && FileMapping::uncachedForLargePages(readFd_);
        const uint64_t tornFrom = create ? 0 : findTornSegmentAppend();
        storageIO_ = std::make_shared<StorageIO>(fileStream_, writeFd_, readFd_);
        // A segment appended while the log is replayed lands on the grid.
        storageIO_->setAppendOffset(tornFrom);
        initializeComponents(readBackFromDisk);
        if (tornFrom != 0) dropTornSegmentAppend(tornFrom);
    } catch (...) {
        releaseAfterFailedOpen();
        throw;
    }
    isOpen_ = true;
    startPrecheck();
}

void FileStorage::startPrecheck() {
    std::lock_guard lock(precheckMutex_);
    // The stored setting holds from the first segment on; the configuration
    // manager applies it again once it is made.
    try {
        if (const std::optional<uint64_t> stored = config::SystemConfigManager::storedPrecheckThreads(*systemStateManager_))
            precheckThreads_ = *stored;
    } catch (const std::exception& e) {
        log::Log::warn("Database file {}: the setting storage.precheck.threads cannot be read: {}", path_, e.what());
    }
    try {
        // The mapping outlives the checks: close stops them first.
        const DataManager* dm = dataManager_.get();
        precheck_ = std::make_unique<SlotAreaPrecheck>(
            segmentTracker_, [dm](uint64_t offset, uint64_t length) { return dm->mappedFileBytes(offset, length); },
            readFd_);
        precheck_->start(precheckThreads_);
    } catch (const std::exception& e) {
        log::Log::warn("Database file {}: segment checksums are checked as they are read: {}", path_, e.what());
    }
}

void FileStorage::stopPrecheck() {
    std::unique_ptr<SlotAreaPrecheck> precheck;
    {
        std::lock_guard lock(precheckMutex_);
        precheck = std::move(precheck_);
    }
    if (precheck) precheck->stop();
}

void FileStorage::setPrecheckThreads(size_t threads) {
    std::lock_guard lock(precheckMutex_);
    if (threads == precheckThreads_) return;
    precheckThreads_ = threads;
    if (precheck_) precheck_->start(threads);
}

size_t FileStorage::getPrecheckThreads() const {
    std::lock_guard lock(precheckMutex_);
    return precheckThreads_;
}

void FileStorage::lockExistingFile() {
    // The lock comes before the first byte is read: the header, the chains
    // and the log of a file that another owner writes prove nothing.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd == -1) throw std::runtime_error("Cannot open database file " + path_ + ": " + std::strerror(errno));
    try {
        fileLock_.acquire(fd, path_);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

void FileStorage::createFile() {
    // O_EXCL: a file that appeared since the existence check is never
    // truncated; it is reported as existing instead.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd == -1) {
        if (errno == EEXIST) throw std::runtime_error("Database file already exists: " + path_);
        throw std::runtime_error("Cannot create database file " + path_ + ": " + std::strerror(errno));
    }
    try {
        fileLock_.acquire(fd, path_);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);

    header_ = FileHeader{};
    header_.databaseId = newDatabaseId();
    errno = 0;
    fileStream_ = std::make_shared<std::fstream>(path_, std::ios::in | std::ios::out | std::ios::binary);
    if (!fileStream_->is_open() || fileStream_->fail()) {
        throw std::runtime_error("Cannot create database file " + path_ + ": " + std::strerror(errno));
    }
    fileHeaderManager_ = std::make_shared<FileHeaderManager>(fileStream_, header_);
    fileHeaderManager_->initializeFileHeader();
}

void FileStorage::openFile() {
    errno = 0;
    fileStream_ = std::make_shared<std::fstream>(path_, std::ios::in | std::ios::out | std::ios::binary);
    if (!fileStream_->is_open() || fileStream_->fail()) {
        throw std::runtime_error("Cannot open database file " + path_ + ": " + std::strerror(errno));
    }
    fileHeaderManager_ = std::make_shared<FileHeaderManager>(fileStream_, header_);
    fileHeaderManager_->validateAndReadHeader();
    checkHeaderCounters(header_, std::filesystem::file_size(path_), path_);
}

void FileStorage::openNativeHandles() {
    writeFd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (writeFd_ == -1) {
        throw std::runtime_error("Cannot open native write handle for parallel writes: " + path_);
    }
    readFd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (readFd_ == -1) {
        throw std::runtime_error("Cannot open native read handle for parallel reads: " + path_);
    }
}

uint64_t FileStorage::findTornSegmentAppend() const {
    namespace L = DatabaseFileLayout;
    struct stat st {};
    if (::fstat(writeFd_, &st) != 0) throw std::runtime_error("Cannot query the size of database file: " + path_);
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size <= L::FILE_HEADER_SIZE) return 0;
    const uint64_t whole = L::FILE_HEADER_SIZE + (size - L::FILE_HEADER_SIZE) / L::SEGMENT_SIZE * L::SEGMENT_SIZE;
    return whole == size ? 0 : whole;
}

bool FileStorage::refersToOrPast(uint64_t offset) const {
    uint64_t last = 0;
    if (segmentTracker_->getLastChainSegment(last) && last >= offset) return true;
    for (const uint64_t free : segmentTracker_->getFreeSegments()) {
        if (free >= offset) return true;
    }
    return false;
}

void FileStorage::reclaimFreeTail() {
    namespace L = DatabaseFileLayout;
    // Segments appended ahead of need wait at the end of the file with a
    // free segment's header until a close cuts them off; a process that
    // ended without closing left them there, their headers written or not.
    // Nothing refers to a segment past the last one of the chains, so those
    // that say they are free, or say nothing, are free again, for appends
    // to reuse and the next close to cut. A damaged chain may stop short of
    // segments it still holds: nothing is taken.
    for (uint32_t kind = 0; kind < kEntityTypeCount; ++kind) {
        if (segmentTracker_->getChainDamage(kind) != 0) return;
    }
    uint64_t endOfData = L::FILE_HEADER_SIZE;
    uint64_t last = 0;
    if (segmentTracker_->getLastChainSegment(last)) endOfData = std::max(endOfData, last + L::SEGMENT_SIZE);
    const uint64_t torn = storageIO_->getAppendOffset();
    const uint64_t end = torn != 0 ? torn : storageIO_->fileSize();
    if (end < endOfData + L::SEGMENT_SIZE) return;
    std::vector<uint64_t> free;
    for (uint64_t offset = endOfData + (end - endOfData) / L::SEGMENT_SIZE * L::SEGMENT_SIZE; offset > endOfData;) {
        offset -= L::SEGMENT_SIZE;
        char image[L::SEGMENT_HEADER_SIZE];
        if (storageIO_->readAt(offset, image, sizeof image) != sizeof image) break;
        // A header of zeros was never written: the process ended between
        // the segment's append and its header.
        if (SegmentHeader::readFrom(image).dataType != L::FREE_SEGMENT_TYPE &&
            std::any_of(std::begin(image), std::end(image), [](char c) { return c != 0; })) {
            break;
        }
        free.push_back(offset);
    }
    if (!free.empty()) segmentTracker_->addFreeSegments(free);
}

void FileStorage::dropTornSegmentAppend(uint64_t tornFrom) {
    // An append during the log's replay has overwritten the bytes, or they
    // belong to a segment the file refers to (see initializeComponents).
    if (storageIO_->getAppendOffset() != tornFrom) return;
    storageIO_->setAppendOffset(0);
    // A process that died while appending a new segment left part of it: the
    // segment's header is written only after the whole append, so nothing
    // refers to these bytes, and the next append must land on the grid.
    log::Log::warn("Database file {} ends in an unfinished segment from offset {}; it is cut off.", path_, tornFrom);
    dataManager_->fileTruncating(tornFrom);
    if (::ftruncate(writeFd_, static_cast<off_t>(tornFrom)) != 0 || ::fdatasync(writeFd_) != 0) {
        // The open stands: the bytes are unreferenced, and appends still land
        // on the grid.
        log::Log::warn("Cannot cut the unfinished segment off database file {}.", path_);
        storageIO_->setAppendOffset(tornFrom);
    }
}

void FileStorage::closeNativeHandles() {
    if (writeFd_ != -1) ::close(writeFd_);
    if (readFd_ != -1) ::close(readFd_);
    writeFd_ = readFd_ = -1;
}

void FileStorage::releaseAfterFailedOpen() {
    integrityChecker_.reset();
    storageWriter_.reset();
    if (dataManager_) {
        dataManager_->releaseTokenRegistry();
        dataManager_->getObserverManager().clear();
    }
    compactionPass_ = nullptr;
    spaceManager_.reset();
    systemStateManager_.reset();
    dataManager_.reset();
    storageIO_.reset();
    closeNativeHandles();
    if (fileStream_) fileStream_->close();
    fileStream_.reset();
    // Another owner may write and remove the log before this storage opens
    // again: it must then be opened afresh, never written through this
    // descriptor.
    if (walManager_) walManager_->closeKeepingFile();
    fileLock_.release();
}

void FileStorage::initializeComponents(bool readBackFromDisk) {
    fileHeaderManager_->extractFileHeaderInfo();
    segmentTracker_ = std::make_shared<SegmentTracker>(storageIO_, header_);
    // The tracker has read every segment's header. Those small reads go
    // again before anything reads through the mapping, which then brings
    // the file in as 2 MiB pages.
    if (readBackFromDisk) FileMapping::dropCachedPages(readFd_);
    if (const uint64_t tornFrom = storageIO_->getAppendOffset(); tornFrom != 0 && refersToOrPast(tornFrom)) {
        // Not an unfinished append but a segment cut short: its bytes stay,
        // and new segments go past it.
        log::Log::warn("Database file {} ends in a segment cut short at offset {}; it is kept as it is.", path_,
                       tornFrom);
        storageIO_->setAppendOffset(tornFrom + DatabaseFileLayout::SEGMENT_SIZE);
    }
    reclaimFreeTail();

    auto& cachedMaxIds = fileHeaderManager_->getCachedMaxIds();
    for (size_t kind = 0; kind < kEntityTypeCount; ++kind) {
        idAllocators_[kind] =
            std::make_shared<IDAllocator>(static_cast<EntityType>(kind), segmentTracker_, cachedMaxIds[kind]);
        idAllocators_[kind]->clearPersistedCaches();
    }

    segmentAllocator_ = std::make_shared<SegmentAllocator>(storageIO_, segmentTracker_, fileHeaderManager_);
    auto compactor = std::make_shared<SegmentCompactor>(storageIO_, segmentTracker_, segmentAllocator_, fileHeaderManager_);
    compactor->setDatabasePath(path_);
    fileTruncator_ = std::make_shared<FileTruncator>(storageIO_, path_, segmentTracker_);
    spaceManager_ = std::make_shared<SpaceManager>(segmentAllocator_, compactor, fileTruncator_, segmentTracker_);

    dataManager_ = std::make_shared<DataManager>(fileStream_, pageCacheCapacity_, header_, idAllocators_,
                                                 segmentTracker_, storageIO_);

    StorageBootstrap bootstrap(segmentTracker_);
    const auto& segmentIndex = dataManager_->getSegmentIndexManager();
    segmentIndex->initialize(header_.chainHeads[0], header_.chainHeads[1], header_.chainHeads[2],
                             header_.chainHeads[3], header_.chainHeads[4], header_.chainHeads[5], true);
    for (uint32_t kind = 0; kind < kEntityTypeCount; ++kind) {
        ChainScanResult scan = bootstrap.scanChain(header_.chainHeads[kind]);
        idAllocators_[kind]->initializeFromScan(scan.maxId);
        segmentIndex->setSegmentIndex(kind, std::move(scan.segments));
    }

    // The state keys are read after the log's replay, which may first have
    // to mend what a failed save left half written in the state segments.
    dataManager_->initialize(true, false);
    dataManager_->setCompactionPendingFlag(&compactionPending_);
    dataManager_->setAutoFlushCallback([this] { flush(); });
    compactor->setEntityReferenceUpdater(std::make_shared<EntityReferenceUpdater>(dataManager_));
    setCompactionPass([this] { return spaceManager_->compactAfterSave(*dataManager_, [this] { save(); }); });
    dataManager_->setTransactionContext(std::make_shared<TransactionContext>());
    storageWriter_ = std::make_shared<StorageWriter>(storageIO_, segmentTracker_, segmentAllocator_,
                                                     dataManager_->getRecordReader(), idAllocators_, header_);
    integrityChecker_ = std::make_shared<IntegrityChecker>(segmentTracker_, storageIO_);
    // Before the state store and the token registry read anything.
    recoverFromLog();
    dataManager_->getStateManager()->populateKeyToIdMap();

    systemStateManager_ = std::make_shared<state::SystemStateManager>(dataManager_);
    dataManager_->setSystemStateManager(systemStateManager_);
}

void FileStorage::recoverFromLog() {
    if (!walManager_) return;
    // A log is checked against the id as the file holds it: only a file and
    // a log that both predate ids (0) pass without one.
    const bool unnamed = header_.databaseId == 0;
    walManager_->setFileRenamer([this] { return renameForNewLog(); });
    walManager_->open(path_, header_.databaseId);
    dataManager_->getTransactionContext()->setWALManager(walManager_.get());
    if (walManager_->needsRecovery()) {
        // A failure leaves the log as it was: the next open replays it again.
        wal::WALRecovery recovery(*walManager_, storageWriter_, idAllocators_, segmentTracker_, storageIO_,
                                  dataManager_, fileHeaderManager_);
        const wal::RecoveryResult result = recovery.recover();
        if (result.entitiesReplayed != 0) {
            log::Log::info("Recovered {} committed transactions ({} entities) from the write-ahead log of {}.",
                           result.committedTransactions, result.entitiesReplayed, path_);
        }
    }
    // A file from before databases were named gets its name now.
    if (unnamed) {
        fileHeaderManager_->writeDatabaseId(newDatabaseId());
        storageIO_->sync();
    }
}

uint64_t FileStorage::renameForNewLog() {
    // Never between a save's header image and its write.
    std::lock_guard<std::mutex> saveLock(saveMutex_);
    if (!fileHeaderManager_ || !storageIO_) throw std::runtime_error("Database file is not open: " + path_);
    fileHeaderManager_->writeDatabaseId(*storageIO_, newDatabaseId());
    storageIO_->sync();
    return header_.databaseId;
}

namespace {
// Four segments' worth of records.
constexpr size_t kLoadingRecords = 2048;
}  // namespace

void FileStorage::save() {
    std::lock_guard<std::mutex> saveLock(saveMutex_);
    if (!isOpen_) throw std::runtime_error("Database must be open before saving");
    if (!dataManager_->hasUnsavedChanges()) return;

    const auto totalStart = std::chrono::steady_clock::now();
    FlushSnapshot snapshot = dataManager_->prepareFlushSnapshot();
    if (snapshot.nodes.empty() && snapshot.edges.empty() && snapshot.properties.empty() && snapshot.blobs.empty() &&
        snapshot.indexes.empty() && snapshot.states.empty()) {
        return;
    }

    // A save of many records is a load: the data it appends is read far
    // more than written from now on (see SegmentAllocator).
    const size_t records = snapshot.nodes.size() + snapshot.edges.size() + snapshot.properties.size() +
                           snapshot.blobs.size() + snapshot.indexes.size() + snapshot.states.size();
    segmentAllocator_->setLoading(records >= kLoadingRecords);
    const auto ioStart = std::chrono::steady_clock::now();
    if (saveFault_) saveFault_();
    auto stepStart = std::chrono::steady_clock::now();
    try {
        storageWriter_->writeSnapshot(snapshot, threadPool_);
        segmentAllocator_->setLoading(false);
        debug::PerfTrace::addDuration("save.slots", nanosSince(ioStart));
        stepStart = std::chrono::steady_clock::now();
        persistSegmentHeaders();
        segmentTracker_->collectSegmentCrcs(saveSegmentCrcs_);
        fileHeaderManager_->updateAggregatedCrc(saveSegmentCrcs_);
        fileHeaderManager_->flushFileHeader(*storageIO_);
        debug::PerfTrace::addDuration("save.headers", nanosSince(stepStart));
        stepStart = std::chrono::steady_clock::now();
        storageIO_->sync();
        debug::PerfTrace::addDuration("save.sync", nanosSince(stepStart));
    } catch (...) {
        segmentAllocator_->setLoading(false);
        // Some slots may hold what the cache does not: the pages go, so no
        // read and no later save takes a cached image for the file's bytes.
        dataManager_->clearCache();
        throw;
    }
    debug::PerfTrace::addDuration("save.io", nanosSince(ioStart));

    // Pages go before the registry lets go of the saved changes, so no
    // reader can fall through to a cached page older than the file.
    stepStart = std::chrono::steady_clock::now();
    dataManager_->invalidateDirtySegments(storageWriter_->getSavedSlots());
    storageWriter_->releaseSavedSlots();
    debug::PerfTrace::addDuration("save.pages", nanosSince(stepStart));
    stepStart = std::chrono::steady_clock::now();
    dataManager_->commitFlushSnapshot();
    debug::PerfTrace::addDuration("save.commit", nanosSince(stepStart));
    debug::PerfTrace::addDuration("save.total", nanosSince(totalStart));
}

std::vector<std::shared_ptr<IStorageEventListener>> FileStorage::liveListeners(bool dropExpired) {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    std::vector<std::shared_ptr<IStorageEventListener>> live;
    live.reserve(eventListeners_.size());
    for (auto it = eventListeners_.begin(); it != eventListeners_.end();) {
        if (auto listener = it->lock()) {
            live.push_back(std::move(listener));
            ++it;
        } else if (dropExpired) {
            it = eventListeners_.erase(it);
        } else {
            ++it;
        }
    }
    return live;
}

// Listeners are called without the listener mutex: they take the index
// manager's lock, which a schema change holds while its flush calls them.
void FileStorage::notifyListeners() {
    for (const auto& listener : liveListeners(true)) listener->onStorageFlush();
}

void FileStorage::flushOrThrow() {
    notifyListeners();
    save();
    if (compactionPending_.load() && compactionEnabled_.load()) {
        std::unique_lock holdLock(compactionHolds_, std::try_to_lock);
        if (!holdLock.owns_lock()) return;  // held: stays pending
        // The save above made everything logged durable in the file. A pass
        // may give entities new ids, which a later replay of the older
        // images would undo, so the log is cut first (the pass moves no id
        // while a log beside the file holds records).
        if (walManager_ && walManager_->isOpen()) walManager_->checkpoint();
        if (compactionPass_ && compactionPass_()) {
            dataManager_->clearCache();
            for (const auto& allocator : idAllocators_) allocator->resetAfterCompaction();
            dataManager_->getSegmentIndexManager()->buildSegmentIndexes();
            persistSegmentHeaders();
            fileHeaderManager_->updateAggregatedCrc(segmentTracker_->collectSegmentCrcs());
            fileHeaderManager_->flushFileHeader();
            // The moved slots and their headers are durable before the flush
            // reports success, as a save's writes are.
            storageIO_->sync();
        }
        compactionPending_.store(false);
    }
}

void FileStorage::holdCompaction() { compactionHolds_.lock_shared(); }

void FileStorage::releaseCompaction() { compactionHolds_.unlock_shared(); }

void FileStorage::flush() {
    // A running write transaction's changes reach the file with its commit,
    // never before: a rollback could not take them back.
    if (isOpen_ && dataManager_->getPersistenceManager()->isJournaling()) return;
    // A flush reached from inside a flush (a compaction pass writing, or the
    // close's final save) returns here: trying the mutex its own thread holds
    // would be undefined.
    if (isFlushing_.load()) return;
    std::unique_lock<std::mutex> lock(flushMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    if (isFlushing_.exchange(true)) return;
    try {
        flushOrThrow();
    } catch (const std::exception& e) {
        std::cerr << "Exception during flush operation: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Unknown exception during flush operation" << std::endl;
    }
    isFlushing_.store(false);
}

void FileStorage::close() {
    if (!isOpen_) return;
    stopPrecheck();

    // The final save must succeed before anything is released: a close that
    // cannot write the pending changes reports it and leaves them pending.
    {
        std::unique_lock<std::mutex> lock(flushMutex_);
        isFlushing_.store(true);
        try {
            flushOrThrow();
        } catch (const std::exception& e) {
            isFlushing_.store(false);
            throw std::runtime_error(std::string("Cannot close database file: the final save failed: ") + e.what());
        }
        isFlushing_.store(false);
    }

    fileHeaderManager_->flushFileHeader();
    dataManager_->clearCache();
    dataManager_->closeFileHandles();
    fileTruncator_->truncateFile(writeFd_);

    closeNativeHandles();
    storageWriter_.reset();
    integrityChecker_.reset();
    storageIO_.reset();
    if (fileStream_) {
        fileStream_->flush();
        fileStream_->close();
    }
    fileStream_.reset();
    // The store holds the data manager, and so does the token registry
    // (through the store and its name tree); all go, so closing releases it.
    dataManager_->releaseTokenRegistry();
    dataManager_->getObserverManager().clear();
    compactionPass_ = nullptr;
    spaceManager_.reset();
    systemStateManager_.reset();
    dataManager_.reset();
    isOpen_ = false;
    // The log goes while the lock is held: the next owner must never find
    // it removed under its feet. A failed final log sync keeps the log.
    try {
        if (walManager_) walManager_->close();
    } catch (...) {
        fileLock_.release();
        throw;
    }
    fileLock_.release();
}

void FileStorage::releaseAfterFailedClose() {
    if (!isOpen_) return;
    stopPrecheck();
    std::unique_lock<std::mutex> lock(flushMutex_);
    if (dataManager_) {
        dataManager_->clearCache();
        dataManager_->closeFileHandles();
    }
    releaseAfterFailedOpen();
    isOpen_ = false;
}

void FileStorage::registerEventListener(std::weak_ptr<IStorageEventListener> listener) {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    eventListeners_.push_back(std::move(listener));
}

void FileStorage::notifyTransactionBegin() {
    for (const auto& listener : liveListeners(false)) listener->onTransactionBegin();
}

void FileStorage::notifyTransactionCommit() {
    for (const auto& listener : liveListeners(false)) listener->onTransactionCommit();
}

void FileStorage::notifyTransactionRollback() {
    for (const auto& listener : liveListeners(false)) listener->onTransactionRollback();
}

uint64_t FileStorage::allocateSegment(uint32_t type, uint32_t capacity) const {
    return segmentAllocator_->allocateSegment(type, capacity);
}

void FileStorage::persistSegmentHeaders() const { segmentTracker_->flushDirtySegments(); }

bool FileStorage::verifyBitmapConsistency(uint64_t segmentOffset) const {
    return integrityChecker_->verifyBitmapConsistency(segmentOffset);
}

IntegrityReport FileStorage::verifyIntegrity() const { return integrityChecker_->verifyIntegrity(); }

void FileStorage::clearCache() const { dataManager_->clearCache(); }

}  // namespace graph::storage
