#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace graph::storage {

// The database file mapped read-only and shared, so that a read of stored
// slots is a read of the operating system's cached pages: nothing is copied
// and no memory of the process's own is filled. The mapping follows the
// file as it grows: a region is mapped with room beyond the file's end and
// serves every byte the file holds up to its size when last asked; a file
// grown past the region gets a larger one. Regions stay mapped until the
// mapping goes, so a pointer handed out stays readable while it lives.
//
// A byte is only handed out when the file held it at the last size check,
// so no read touches a page past the end of the file (which would fault).
// Whoever cuts the file short says so first (truncating): the cut pages of
// every region are replaced by zeros, and later views map the file anew.
class FileMapping {
public:
    // fd is a descriptor open for reading, not owned; it must stay open
    // while the mapping lives.
    explicit FileMapping(int fd);
    ~FileMapping();
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    // The bytes [offset, offset + length) of the file, or null when the
    // file does not hold them all or cannot be mapped.
    [[gnu::always_inline]] const uint8_t* view(uint64_t offset, uint64_t length) {
        const Region* region = current_.load(std::memory_order_acquire);
        if (region != nullptr && length <= region->valid.load(std::memory_order_acquire) &&
            offset <= region->valid.load(std::memory_order_relaxed) - length) {
            return region->base + offset;
        }
        return viewSlow(offset, length);
    }

    // The file is about to be cut to size bytes.
    void truncating(uint64_t size);

    // Whether the file behind fd is one the mapping asks to be cached in
    // 2 MiB pages and none of it past its first 2 MiB is in the system's
    // cache. An open reads every segment's header with small reads, which
    // would leave a small page cached in every 2 MiB of such a file, and a
    // 2 MiB page can only come in where no small one lies.
    static bool uncachedForLargePages(int fd);
    // Drops the clean cached pages of the file behind fd that no mapping
    // holds, so that the mapping brings them back in 2 MiB pages.
    static void dropCachedPages(int fd);
    // The descriptor is about to close: later views are null, and pointers
    // still held read zeros.
    void close();

private:
    struct Region {
        uint8_t* base = nullptr;
        uint64_t capacity = 0;           // bytes mapped
        std::atomic<uint64_t> valid{0};  // bytes the file held at the last check
    };

    const uint8_t* viewSlow(uint64_t offset, uint64_t length);
    // Every region shows zeros from size on, and no view is served from
    // the regions mapped so far.
    void unmapFrom_locked(uint64_t size);

    std::mutex mutex_;  // guards fd_, regions_, failed_, the cut and the choice of current_
    int fd_;
    std::vector<std::unique_ptr<Region>> regions_;
    std::atomic<const Region*> current_{nullptr};
    bool failed_ = false;  // the file could not be mapped: views stay null
    bool cutPending_ = false;  // truncating was told, the file not yet seen cut
    uint64_t cutTo_ = 0;
};

}  // namespace graph::storage
