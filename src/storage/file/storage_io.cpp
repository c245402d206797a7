/*
 * Moves bytes between memory and the database file at explicit offsets, through a native
 * descriptor when there is one and through the shared stream otherwise. Each read, write, append
 * and sync first asks a process-wide fault hook whether to fail. Appends start at the file's end
 * unless an append offset is pending; a successful append clears it, while a failed one leaves it
 * for the next attempt. The log's hook is only stored and asked here, since no method of the class
 * calls it.
 */
#include "storage/file/storage_io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/file/storage_io_faults.hpp"

namespace graph::storage {

namespace {

// pread/pwrite take a signed off_t: larger offsets can only come from a
// damaged link and are reported like any failed access.
bool fitsOffT(uint64_t offset, size_t size) {
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    // Subtracting from kMax instead of adding to offset keeps the test free of wraparound: offset
    // kMax - 10 passes with size 10 and fails with size 11.
    return offset <= kMax && size <= kMax - offset;
}

std::atomic<StorageIOFaultHook> faultHook{nullptr};
std::atomic<StorageIOFaultHook> logFaultHook{nullptr};

}  // namespace

void setStorageIOFaultHookForTesting(StorageIOFaultHook hook) { faultHook.store(hook); }

int injectedStorageIOFault(StorageIOOperation operation, uint64_t offset, size_t size) {
    // Loaded once into a local, so a hook removed between the null test and the call cannot turn
    // the call into one through null.
    const StorageIOFaultHook hook = faultHook.load(std::memory_order_relaxed);
    return hook == nullptr ? 0 : hook(operation, offset, size);
}

void setLogIOFaultHookForTesting(StorageIOFaultHook hook) { logFaultHook.store(hook); }

int injectedLogIOFault(StorageIOOperation operation, uint64_t offset, size_t size) {
    const StorageIOFaultHook hook = logFaultHook.load(std::memory_order_relaxed);
    return hook == nullptr ? 0 : hook(operation, offset, size);
}

StorageIO::StorageIO(std::shared_ptr<std::fstream> stream, int writeFd, int readFd)
    : stream_(std::move(stream)), writeFd_(writeFd), readFd_(readFd) {}

void StorageIO::writeAt(uint64_t offset, const void* data, size_t size) {
    if (data == nullptr || size == 0) return;
    if (injectedStorageIOFault(StorageIOOperation::Write, offset, size) != 0) {
        throw std::runtime_error("StorageIO::writeAt pwrite failed at offset " + std::to_string(offset));
    }
    if (writeFd_ != -1) {
        // Stays -1 when the offset does not fit, so that case ends in the same throw as a failed
        // pwrite.
        ssize_t written = -1;
        if (fitsOffT(offset, size)) {
            do {
                written = ::pwrite(writeFd_, data, size, static_cast<off_t>(offset));
            } while (written < 0 && errno == EINTR);
        }
        // A short write counts as a failure and is not continued; the bytes that did go out stay
        // in the file.
        if (written < 0 || static_cast<size_t>(written) != size) {
            throw std::runtime_error("StorageIO::writeAt pwrite failed at offset " + std::to_string(offset));
        }
        return;
    }
    if (!stream_ || !fitsOffT(offset, size)) {
        throw std::runtime_error("StorageIO::writeAt fstream write failed at offset " + std::to_string(offset));
    }
    stream_->seekp(static_cast<std::streamoff>(offset), std::ios::beg);
    // The bytes may stay in the stream's buffer after this returns, so a caller that needs them in
    // the file has to flush.
    stream_->write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (stream_->fail() || stream_->bad()) {
        throw std::runtime_error("StorageIO::writeAt fstream write failed at offset " + std::to_string(offset));
    }
}

size_t StorageIO::readAt(uint64_t offset, void* buffer, size_t size) const {
    if (buffer == nullptr || size == 0) return 0;
    if (injectedStorageIOFault(StorageIOOperation::Read, offset, size) != 0) {
        throw std::runtime_error("StorageIO::readAt pread failed at offset " + std::to_string(offset));
    }
    if (readFd_ != -1) {
        if (!fitsOffT(offset, size)) {
            throw std::runtime_error("StorageIO::readAt pread failed at offset " + std::to_string(offset));
        }
        ssize_t got;
        do {
            // Only an interrupted call is repeated. A short count goes back to the caller, who
            // must compare it with the size asked for.
            got = ::pread(readFd_, buffer, size, static_cast<off_t>(offset));
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            throw std::runtime_error("StorageIO::readAt pread failed at offset " + std::to_string(offset));
        }
        return static_cast<size_t>(got);
    }
    if (!stream_ || !fitsOffT(offset, size)) return 0;
    // An eof or fail bit left by an earlier call would make the seek do nothing. A bad bit is
    // kept, so a broken stream goes on failing.
    stream_->clear(stream_->rdstate() & std::ios::badbit);
    stream_->seekg(static_cast<std::streamoff>(offset), std::ios::beg);
    stream_->read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
    const std::streamsize got = stream_->gcount();
    // A short read sets eof and fail; keep the stream usable for the next call.
    stream_->clear(stream_->rdstate() & std::ios::badbit);
    return got > 0 ? static_cast<size_t>(got) : 0;
}

uint64_t StorageIO::append(const void* data, size_t size) {
    if (data == nullptr || size == 0) {
        throw std::invalid_argument("StorageIO::append called with null buffer or zero size");
    }
    if (!stream_ || injectedStorageIOFault(StorageIOOperation::Append, 0, size) != 0) {
        throw std::runtime_error("StorageIO::append fstream write failed");
    }
    stream_->clear(stream_->rdstate() & std::ios::badbit);
    if (appendOffset_ != 0) {
        stream_->seekp(static_cast<std::streamoff>(appendOffset_), std::ios::beg);
    } else {
        stream_->seekp(0, std::ios::end);
    }
    // Taken before the write, because this position is the offset returned; it is -1 if the seek
    // failed.
    const std::streamoff end = stream_->tellp();
    if (end < 0) throw std::runtime_error("StorageIO::append fstream write failed");
    stream_->write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Positional reads and writes that follow must see the appended bytes.
    stream_->flush();
    if (stream_->fail() || stream_->bad()) {
        throw std::runtime_error("StorageIO::append fstream write failed");
    }
    // Reached only on success: after a failure a pending offset still stands, and the next append
    // overwrites the partial bytes.
    appendOffset_ = 0;
    return static_cast<uint64_t>(end);
}

uint64_t StorageIO::fileSize() const {
    const int fd = writeFd_ != -1 ? writeFd_ : readFd_;
    if (fd != -1) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_size < 0) {
            throw std::runtime_error("StorageIO cannot read the size of the file");
        }
        return static_cast<uint64_t>(st.st_size);
    }
    if (!stream_) throw std::runtime_error("StorageIO cannot read the size of the file");
    stream_->clear(stream_->rdstate() & std::ios::badbit);
    stream_->seekg(0, std::ios::end);
    const std::streamoff end = stream_->tellg();
    if (end < 0) throw std::runtime_error("StorageIO cannot read the size of the file");
    return static_cast<uint64_t>(end);
}

uint64_t StorageIO::appendZeros(uint64_t size, uint64_t align, bool wholePages) {
    if (size == 0 || align == 0) {
        throw std::invalid_argument("StorageIO::appendZeros called with zero size or alignment");
    }
    const uint64_t fileEnd = fileSize();
    const uint64_t start = appendOffset_ != 0 ? appendOffset_ : fileEnd;
    if (!fitsOffT(start, size)) {
        throw std::runtime_error("StorageIO::appendZeros: no room at offset " + std::to_string(start));
    }
    // Bytes an unfinished append left are overwritten; allocating the
    // space would keep them.
    const uint64_t held = std::min(fileEnd, start + size);
    // How much of the new range the file already covers. With a pending offset of 1000, a file end
    // of 1300 and size 1000, held is 1300 and written is 300.
    const uint64_t written = held > start ? held - start : 0;
    bool allocated = false;
    if (writeFd_ != -1 && written < size) {
        int rc = injectedStorageIOFault(StorageIOOperation::Write, start, size) != 0 ? -1 : 0;
        if (rc == 0) {
            do {
                rc = ::fallocate(writeFd_, 0, static_cast<off_t>(start), static_cast<off_t>(size));
            } while (rc != 0 && errno == EINTR);
        } else {
            // The injected failure has to look like a disk error; a leftover errno of EOPNOTSUPP
            // would send it on to the zero-writing path.
            errno = EIO;
        }
        // A file system without fallocate is no failure: allocated stays false and the loop below
        // writes all the zeros.
        if (rc != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
            appendOffset_ = start;
            throw std::runtime_error("StorageIO::appendZeros cannot allocate " + std::to_string(size) +
                                     " bytes at offset " + std::to_string(start));
        }
        allocated = rc == 0;
    }
    {
        // No piece is longer than size or align, so one buffer of the smaller length serves them
        // all.
        const std::vector<char> zeros(static_cast<size_t>(std::min(size, align)), 0);
        try {
            // Space just allocated past the old end reads as zeros already, so only the leftover
            // bytes need overwriting: 1000 to 1300 in the example above, or 1000 to 2000 without
            // allocation.
            const uint64_t end = start + (allocated ? written : size);
            for (uint64_t at = start; at < end;) {
                // The first piece runs up to the next multiple of align. From 1000 to 2000 with
                // align 512 the pieces are 24, 512 and 464 bytes.
                const uint64_t n = std::min(end - at, align - at % align);
                writeAt(at, zeros.data(), static_cast<size_t>(n));
                at += n;
            }
            if (writeFd_ == -1 && stream_) stream_->flush();
        } catch (...) {
            appendOffset_ = start;
            throw;
        }
    }
    appendOffset_ = 0;
    if (wholePages) cacheInWholeBlocks(start, size, align);
    return start;
}

void StorageIO::cacheInWholeBlocks(uint64_t start, uint64_t size, uint64_t align) const {
    // Only a hint to the system: nothing depends on its taking it.
    const int fd = readFd_ != -1 ? readFd_ : writeFd_;
    // Start rounds up and end rounds down, leaving only blocks that lie wholly in the range. Start
    // 5000, size 10000 and align 4096 give 8192 to 12288, a single block.
    const uint64_t first = (start + align - 1) / align * align;
    const uint64_t end = (start + size) / align * align;
    // mmap needs a page-aligned file offset, which a multiple of 4096 gives on systems with 4 KiB
    // pages.
    if (fd == -1 || first >= end || align % 4096 != 0) return;
    void* view = ::mmap(nullptr, end - first, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(first));
    if (view == MAP_FAILED) return;
    (void)::madvise(view, end - first, MADV_HUGEPAGE);
    // volatile keeps the compiler from dropping reads whose result is unused; one byte per block
    // is enough to fault it in.
    const auto* bytes = static_cast<const volatile uint8_t*>(view);
    uint8_t sink = 0;
    for (uint64_t at = 0; at < end - first; at += align) sink ^= bytes[at];
    (void)sink;
    ::munmap(view, end - first);
}

void StorageIO::sync() {
    if (writeFd_ != -1) {
        int rc;
        int err = injectedStorageIOFault(StorageIOOperation::Sync, 0, 0);
        if (err == 0) {
            do {
                rc = ::fdatasync(writeFd_);
            } while (rc != 0 && errno == EINTR);
            // errno is copied at once, before another call can change it, for the message below.
            if (rc != 0) err = errno;
        }
        if (err != 0) {
            // A failed sync means the save is not durable; never report it as done.
            throw std::runtime_error(std::string("StorageIO::sync fdatasync failed: ") + std::strerror(err));
        }
    } else if (stream_) {
        stream_->flush();
        if (stream_->bad()) throw std::runtime_error("StorageIO::sync stream flush failed");
    }
    // Failures throw before this point, so they are not counted.
    syncCount_.fetch_add(1, std::memory_order_relaxed);
}

void StorageIO::flushStream() {
    // Nothing is thrown here by default: a failed flush leaves the stream's bad bit set, and the
    // next stream write, append or stream sync reports it.
    if (stream_) stream_->flush();
}

}  // namespace graph::storage
