#include "storage/file/file_mapping.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace graph::storage {

namespace {

uint64_t pageSize() {
    static const uint64_t size = [] {
        const long got = ::sysconf(_SC_PAGESIZE);
        return got > 0 ? static_cast<uint64_t>(got) : uint64_t{4096};
    }();
    return size;
}

uint64_t physicalMemory() {
    static const uint64_t bytes = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        return pages > 0 ? static_cast<uint64_t>(pages) * pageSize() : uint64_t{0};
    }();
    return bytes;
}

uint64_t roundUp(uint64_t n, uint64_t to) { return (n + to - 1) / to * to; }

// Room beyond the file's end, so that appends seldom need a new region.
constexpr uint64_t kMinGrowth = uint64_t{64} << 20;

// 2 MiB: the size of the pages a file the machine can hold is cached in.
constexpr uint64_t kLargePage = uint64_t{2} << 20;

bool cachedInLargePages(uint64_t size) { return size <= physicalMemory() / 2; }

}  // namespace

FileMapping::FileMapping(int fd) : fd_(fd) {}

bool FileMapping::uncachedForLargePages(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
    const auto size = static_cast<uint64_t>(st.st_size);
    // The first 2 MiB holds the file header, read before anything else.
    if (size <= 2 * kLargePage || !cachedInLargePages(size)) return false;
    void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return false;
    // A piece at a time: a cached file answers at its first piece, which is
    // small (each page asked for costs a look into the cache). Where the
    // system will not say (a file this process may not write), mincore
    // calls every page cached, and nothing is dropped.
    const uint64_t page = pageSize();
    constexpr uint64_t kPiece = uint64_t{64} << 20;
    std::vector<unsigned char> resident(kPiece / page);
    bool uncached = true;
    for (uint64_t at = kLargePage, piece = kLargePage; uncached && at < size; at += piece, piece = kPiece) {
        const uint64_t length = std::min(piece, size - at);
        uncached = ::mincore(static_cast<uint8_t*>(base) + at, length, resident.data()) == 0 &&
                   std::none_of(resident.begin(), resident.begin() + static_cast<ptrdiff_t>((length + page - 1) / page),
                                [](unsigned char r) { return (r & 1) != 0; });
    }
    ::munmap(base, size);
    return uncached;
}

void FileMapping::dropCachedPages(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }

FileMapping::~FileMapping() {
    for (const std::unique_ptr<Region>& region : regions_) ::munmap(region->base, region->capacity);
}

const uint8_t* FileMapping::viewSlow(uint64_t offset, uint64_t length) {
    std::lock_guard lock(mutex_);
    if (failed_ || fd_ < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || st.st_size < 0) return nullptr;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (cutPending_) {
        // Until the cut is seen, nothing past it is handed out.
        if (size > cutTo_) {
            size = cutTo_;
        } else {
            cutPending_ = false;
        }
    }
    if (length > size || offset > size - length) return nullptr;

    Region* region = const_cast<Region*>(current_.load(std::memory_order_relaxed));
    if (region == nullptr || region->capacity < size) {
        const uint64_t page = pageSize();
        uint64_t capacity = roundUp(std::max(size + kMinGrowth, 2 * size), page);
        void* base = ::mmap(nullptr, capacity, PROT_READ, MAP_SHARED, fd_, 0);
        if (base == MAP_FAILED) {
            // No room for the slack: the file's own size, then nothing.
            capacity = roundUp(std::max<uint64_t>(size, 1), page);
            base = ::mmap(nullptr, capacity, PROT_READ, MAP_SHARED, fd_, 0);
            if (base == MAP_FAILED) {
                failed_ = true;
                return nullptr;
            }
        }
        // A file the machine can keep in its memory is asked to be cached in
        // 2 MiB pages where it is read in from disk: one such page then maps
        // with one entry, where 4 KiB pages would cost a miss each at their
        // first touch. A larger file keeps the usual read-ahead, so that a
        // random read does not bring in 2 MiB from disk.
        if (cachedInLargePages(size)) (void)::madvise(base, capacity, MADV_HUGEPAGE);
        auto fresh = std::make_unique<Region>();
        fresh->base = static_cast<uint8_t*>(base);
        fresh->capacity = capacity;
        region = fresh.get();
        regions_.push_back(std::move(fresh));
    }
    region->valid.store(size, std::memory_order_release);
    current_.store(region, std::memory_order_release);
    return region->base + offset;
}

void FileMapping::truncating(uint64_t size) {
    std::lock_guard lock(mutex_);
    cutPending_ = true;
    cutTo_ = size;
    unmapFrom_locked(size);
}

void FileMapping::close() {
    std::lock_guard lock(mutex_);
    fd_ = -1;
    // The file may be cut or changed by anyone once closed.
    unmapFrom_locked(0);
}

void FileMapping::unmapFrom_locked(uint64_t size) {
    const uint64_t keep = roundUp(size, pageSize());
    for (const std::unique_ptr<Region>& region : regions_) {
        if (region->valid.load(std::memory_order_relaxed) > size) region->valid.store(size, std::memory_order_release);
        // A pointer still held into the cut part reads zeros, not a fault.
        if (region->capacity > keep) {
            (void)::mmap(region->base + keep, region->capacity - keep, PROT_READ, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
        }
    }
    // Those pages no longer show the file: the next view maps it afresh.
    current_.store(nullptr, std::memory_order_release);
}

}  // namespace graph::storage
