#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "core/entity_type.hpp"
#include "storage/file/file_header.hpp"

namespace graph::storage {

class StorageIO;

// Creates, validates, reads and writes the file header of an open database
// through its file stream, and keeps the six highest ids that the ID
// allocators update while the storage is open (the header's maxIds are stale
// between header writes).
class FileHeaderManager {
public:
    // Throws std::runtime_error when the stream is null or not open.
    FileHeaderManager(std::shared_ptr<std::fstream> stream, FileHeader& header);

    // Writes the current header (checksum 0) as the header of a new file.
    void initializeFileHeader() const;
    // Reads the header of an existing file into the managed header and
    // validates magic and version; throws std::runtime_error otherwise.
    void validateAndReadHeader() const;
    // Reads the header into a separate value; the managed header and the
    // stream's get position stay as they were.
    FileHeader readFileHeader() const;
    // Copies everything but the last saved transaction id and the reserved
    // bytes into the managed header.
    void updateFileHeader(const FileHeader& source) const;
    // Takes the cached highest ids from the header.
    void extractFileHeaderInfo();
    // CRC-32 over the checksums as little-endian uint32s; 0 for none.
    void updateAggregatedCrc(const std::vector<uint32_t>& segmentCrcs);
    // Writes the header, with the cached highest ids, at offset 0.
    void flushFileHeader() const;
    // The same with one positional write through the storage's descriptor
    // (the stream when it has none): the save's path.
    void flushFileHeader(StorageIO& io) const;

    // The highest committed write transaction that the next header write
    // claims the file holds: set once its commit record is durable, before
    // the save that writes its changes (every save writes all pending
    // changes). Recovery replays only transactions above it.
    void setLastSavedTxnId(uint64_t txnId) const { header_.lastSavedTxnId = txnId; }
    uint64_t getLastSavedTxnId() const { return header_.lastSavedTxnId; }
    // Writes only that field of the header on file, leaving the managed
    // header as it is; throws like flushFileHeader.
    void writeLastSavedTxnId(uint64_t txnId) const;
    // The same for the database id, which the managed header then holds.
    void writeDatabaseId(uint64_t databaseId) const;
    // The two above with one positional write through the storage's
    // descriptor, for an open database whose stream readers may use; the
    // managed header then holds the value. Not synced.
    void writeLastSavedTxnId(StorageIO& io, uint64_t txnId) const;
    void writeDatabaseId(StorageIO& io, uint64_t databaseId) const;

    FileHeader& getFileHeader() const { return header_; }
    // One entry per entity kind; each ID allocator keeps a reference to its
    // entry for the life of the storage.
    std::array<int64_t, kEntityTypeCount>& getCachedMaxIds() { return cachedMaxIds_; }
    const std::array<int64_t, kEntityTypeCount>& getCachedMaxIds() const { return cachedMaxIds_; }

private:
    // One 64-bit field of the header on file, little-endian.
    void writeWordAt(uint64_t offset, uint64_t value) const;

    std::shared_ptr<std::fstream> stream_;
    FileHeader& header_;
    std::array<int64_t, kEntityTypeCount> cachedMaxIds_{};
};

}  // namespace graph::storage
