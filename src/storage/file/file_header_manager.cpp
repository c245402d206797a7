/*
 * Moves the header between the file and the managed FileHeader, which is held by reference, so the
 * caller's object changes with it. Highest ids take a detour: extractFileHeaderInfo copies them
 * from the header into a cache, and both flushFileHeader overloads copy the cache back before
 * writing. For an existing file the cache therefore has to be filled after validateAndReadHeader
 * and before the first flush, or the zeros it starts with replace the stored ids. The overloads
 * that take a StorageIO write at a position when it has a write descriptor and fall back to the
 * stream when it has none.
 */
#include "storage/file/file_header_manager.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/binary_io.hpp"
#include "core/checksum.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/file/storage_io.hpp"
#include "storage/file/storage_io_faults.hpp"

namespace graph::storage {

namespace {
constexpr std::streamsize kHeaderSize = static_cast<std::streamsize>(DatabaseFileLayout::FILE_HEADER_SIZE);
}

FileHeaderManager::FileHeaderManager(std::shared_ptr<std::fstream> stream, FileHeader& header)
    : stream_(std::move(stream)), header_(header) {
    if (!stream_ || !stream_->is_open()) {
        throw std::runtime_error("Invalid or closed file handle provided to FileHeaderManager");
    }
}

void FileHeaderManager::initializeFileHeader() const {
    // A stream left in a failed state ignores seeks and writes until it is cleared.
    stream_->clear();
    stream_->seekp(0, std::ios::beg);
    header_.aggregatedCrc = 0;
    char image[kHeaderSize];
    header_.writeTo(image);
    stream_->write(image, kHeaderSize);
    // A stream that cannot be written shows up at the next flushFileHeader.
    stream_->flush();
}

void FileHeaderManager::validateAndReadHeader() const {
    // A header that cannot be read must never keep a valid magic.
    std::memset(header_.magic, 0, sizeof header_.magic);
    stream_->clear();
    stream_->seekg(0, std::ios::beg);
    char image[kHeaderSize];
    stream_->read(image, kHeaderSize);
    const std::streamsize got = stream_->gcount();
    if (stream_->fail() || stream_->bad() || got != kHeaderSize) {
        // A short read sets eofbit and failbit, which would make later operations on the shared
        // stream fail, so the state is cleared before throwing.
        stream_->clear();
        throw std::runtime_error("Database integrity error: File is empty or truncated.");
    }
    // The managed header takes the image before the checks, so after a magic or version mismatch
    // it holds the values found in the file.
    header_ = FileHeader::readFrom(image);
    if (!header_.hasValidMagic()) {
        throw std::runtime_error("Invalid file format: Magic number mismatch.");
    }
    if (header_.version != FileHeader::CURRENT_VERSION) {
        throw std::runtime_error("Unsupported file format version: " + std::to_string(header_.version) +
                                 " (expected " + std::to_string(FileHeader::CURRENT_VERSION) + ")");
    }
}

FileHeader FileHeaderManager::readFileHeader() const {
    const std::streampos saved = stream_->tellg();
    stream_->seekg(0, std::ios::beg);
    char image[kHeaderSize];
    stream_->read(image, kHeaderSize);
    if (!stream_->good() || stream_->gcount() != kHeaderSize) {
        throw std::runtime_error("Failed to read file header");
    }
    if (saved != std::streampos(-1)) stream_->seekg(saved);
    return FileHeader::readFrom(image);
}

// The copied maxIds last only until the next flushFileHeader, which overwrites them from the
// cache, unless extractFileHeaderInfo runs in between.
void FileHeaderManager::updateFileHeader(const FileHeader& source) const {
    std::memcpy(header_.magic, source.magic, sizeof header_.magic);
    std::memcpy(header_.chainHeads, source.chainHeads, sizeof header_.chainHeads);
    std::memcpy(header_.maxIds, source.maxIds, sizeof header_.maxIds);
    header_.version = source.version;
    header_.aggregatedCrc = source.aggregatedCrc;
}

void FileHeaderManager::extractFileHeaderInfo() {
    for (size_t i = 0; i < kEntityTypeCount; ++i) cachedMaxIds_[i] = header_.maxIds[i];
}

void FileHeaderManager::updateAggregatedCrc(const std::vector<uint32_t>& segmentCrcs) {
    if (segmentCrcs.empty()) {
        header_.aggregatedCrc = 0;
        return;
    }
    uint32_t crc = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // The values lie in memory as the checksum reads them.
        crc = utils::calculateCrc(segmentCrcs.data(), segmentCrcs.size() * sizeof(uint32_t));
    } else {
        // Other hosts convert 512 values (2,048 bytes) at a time and carry the CRC from block to
        // block, so 1,000 checksums go in as 512 and then 488, without a second copy of the whole
        // list.
        constexpr size_t kBlock = 512;
        char bytes[kBlock * 4];
        for (size_t first = 0; first < segmentCrcs.size(); first += kBlock) {
            const size_t n = std::min(kBlock, segmentCrcs.size() - first);
            for (size_t i = 0; i < n; ++i) utils::storeLE<uint32_t>(bytes + 4 * i, segmentCrcs[first + i]);
            crc = utils::updateCrc(crc, bytes, 4 * n);
        }
    }
    header_.aggregatedCrc = crc;
}

void FileHeaderManager::flushFileHeader(StorageIO& io) const {
    if (io.getWriteFd() == -1) {
        flushFileHeader();
        return;
    }
    for (size_t i = 0; i < kEntityTypeCount; ++i) header_.maxIds[i] = cachedMaxIds_[i];
    char image[kHeaderSize];
    header_.writeTo(image);
    // Whatever the stream still holds goes first, as it would ahead of a
    // stream write of the header.
    stream_->flush();
    if (stream_->bad()) throw std::runtime_error("Physical I/O error: Failed to write file header to disk.");
    try {
        io.writeAt(0, image, static_cast<size_t>(kHeaderSize));
    } catch (const std::runtime_error&) {
        // The storage's own error is replaced so that the positional and the stream path report a
        // failed header write with the same message.
        throw std::runtime_error("Physical I/O error: Failed to write file header to disk.");
    }
}

void FileHeaderManager::flushFileHeader() const {
    for (size_t i = 0; i < kEntityTypeCount; ++i) header_.maxIds[i] = cachedMaxIds_[i];
    stream_->clear();
    stream_->seekp(0, std::ios::beg);
    char image[kHeaderSize];
    header_.writeTo(image);
    // A nonzero result counts as a failed write; it is asked for before the stream write, so that
    // no header bytes enter the stream's buffer in that case.
    if (injectedStorageIOFault(StorageIOOperation::Write, 0, kHeaderSize) != 0) {
        throw std::runtime_error("Physical I/O error: Failed to write file header to disk.");
    }
    stream_->write(image, kHeaderSize);
    if (stream_->fail() || stream_->bad()) {
        throw std::runtime_error("Physical I/O error: Failed to write file header to disk.");
    }
    // The save's data sync only covers what the stream has handed over.
    stream_->flush();
    // The write above may only have filled the buffer; a failure to hand it over shows up here, as
    // flush sets badbit.
    if (stream_->bad()) {
        throw std::runtime_error("Physical I/O error: Failed to write file header to disk.");
    }
}

// 112 and 120 are the byte offsets of lastSavedTxnId and databaseId in FileHeader::writeTo, and
// the writes below must stay in step with it.
void FileHeaderManager::writeLastSavedTxnId(uint64_t txnId) const { writeWordAt(112, txnId); }

void FileHeaderManager::writeDatabaseId(uint64_t databaseId) const {
    writeWordAt(120, databaseId);
    // Set after the write, which throws on failure, so the managed header does not take an id that
    // could not be written.
    header_.databaseId = databaseId;
}

void FileHeaderManager::writeLastSavedTxnId(StorageIO& io, uint64_t txnId) const {
    if (io.getWriteFd() == -1) {
        writeLastSavedTxnId(txnId);
    } else {
        char bytes[8];
        utils::storeLE<uint64_t>(bytes, txnId);
        io.writeAt(112, bytes, sizeof bytes);
    }
    // Both branches need this, since the stream overload leaves the managed header alone; the
    // stream overload of writeDatabaseId sets its field itself.
    header_.lastSavedTxnId = txnId;
}

void FileHeaderManager::writeDatabaseId(StorageIO& io, uint64_t databaseId) const {
    if (io.getWriteFd() == -1) {
        writeDatabaseId(databaseId);
        return;
    }
    char bytes[8];
    utils::storeLE<uint64_t>(bytes, databaseId);
    io.writeAt(120, bytes, sizeof bytes);
    header_.databaseId = databaseId;
}

void FileHeaderManager::writeWordAt(uint64_t offset, uint64_t value) const {
    char bytes[8];
    utils::storeLE<uint64_t>(bytes, value);
    if (injectedStorageIOFault(StorageIOOperation::Write, offset, sizeof bytes) != 0) {
        throw std::runtime_error("Physical I/O error: Failed to write file header to disk.");
    }
    stream_->clear();
    stream_->seekp(static_cast<std::streamoff>(offset), std::ios::beg);
    stream_->write(bytes, sizeof bytes);
    stream_->flush();
    // Error bits persist until clear(), so this one check covers the seek, the write and the
    // flush.
    if (stream_->fail() || stream_->bad()) {
        throw std::runtime_error("Physical I/O error: Failed to write file header to disk.");
    }
}

}  // namespace graph::storage
