#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace graph::storage {

class StorageIO;
class SegmentTracker;

// Cuts free segments that lie beyond the last segment in use off the end of
// the file. Runs once at close, after the final flush and header write.
class FileTruncator {
public:
    FileTruncator(std::shared_ptr<StorageIO> storageIO, std::string filePath,
                  std::shared_ptr<SegmentTracker> segmentTracker);

    // Free offsets at or past the end of the data, ascending.
    std::vector<uint64_t> findTruncatableSegments() const;
    // Shortens the file through the descriptor (or, with -1, by path) and
    // drops the cut segments from the free list. False when nothing was cut
    // or the truncation failed; the free list is then unchanged.
    bool truncateFile(int fd) const;

private:
    std::shared_ptr<StorageIO> storageIO_;
    std::string filePath_;
    std::shared_ptr<SegmentTracker> segmentTracker_;
};

}  // namespace graph::storage
