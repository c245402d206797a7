#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>

namespace graph::storage {

// The one object through which the storage components read and write the
// database file at explicit positions. Positional reads and writes go through
// the native descriptors (pread/pwrite) so that several threads can work on
// different slots at once; appends go through the file stream. The
// descriptors are opened and closed by the owner, not here.
class StorageIO {
public:
    // writeFd / readFd are -1 when there is none; the stream is then used.
    StorageIO(std::shared_ptr<std::fstream> stream, int writeFd, int readFd);

    // Writes all bytes at offset; throws std::runtime_error naming the offset
    // on a failed or short write. Null data or size 0 does nothing.
    void writeAt(uint64_t offset, const void* data, size_t size);
    // Reads up to size bytes at offset and returns how many arrived (fewer at
    // the end of the file). Throws std::runtime_error naming the offset on a
    // read error. Null buffer or size 0 returns 0.
    size_t readAt(uint64_t offset, void* buffer, size_t size) const;
    // Writes the bytes at the end of the file, hands them to the operating
    // system and returns the offset at which they start. Null data or size 0
    // is std::invalid_argument.
    uint64_t append(const void* data, size_t size);
    // Grows the file by size bytes of zeros at its end and returns the
    // offset at which they start. The space is allocated at once where the
    // file system can (else the zeros are written in pieces that meet at
    // multiples of align). With wholePages, each whole align-sized block of
    // it is then read into the system's cache through a mapping that asks
    // for pages of that size, so that the block is cached as one page. A
    // failure throws and leaves the next append to start at that offset
    // again.
    uint64_t appendZeros(uint64_t size, uint64_t align, bool wholePages);
    // The file's size now.
    uint64_t fileSize() const;
    // The next append starts at offset instead of the file's end: the bytes
    // from offset on belong to no record (an unfinished append) and are
    // overwritten. 0 restores appending at the end.
    void setAppendOffset(uint64_t offset) { appendOffset_ = offset; }
    // The offset set above while no append has used it yet; 0 otherwise.
    uint64_t getAppendOffset() const { return appendOffset_; }
    // Makes the file's data durable (one fdatasync). Throws
    // std::runtime_error when the system reports that it could not.
    void sync();
    // Hands the stream's buffered output to the operating system, no sync.
    void flushStream();

    // Number of completed data syncs since construction.
    uint64_t getSyncCount() const { return syncCount_.load(std::memory_order_relaxed); }

    const std::shared_ptr<std::fstream>& getStream() const { return stream_; }
    int getWriteFd() const { return writeFd_; }
    int getReadFd() const { return readFd_; }

private:
    void cacheInWholeBlocks(uint64_t start, uint64_t size, uint64_t align) const;

    std::shared_ptr<std::fstream> stream_;
    int writeFd_;
    int readFd_;
    uint64_t appendOffset_ = 0;  // only the saving thread appends
    std::atomic<uint64_t> syncCount_{0};
};

}  // namespace graph::storage
