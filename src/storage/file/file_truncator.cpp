/*
 * Shortens the database file by cutting off the free and spare segments that lie past the last
 * segment in use. findTruncatableSegments collects their offsets in ascending order; truncateFile
 * cuts at the first of them and then takes each one out of the tracker's lists. The tracker is
 * updated only after the cut, so a failed ftruncate leaves it as it was.
 */
#include "storage/file/file_truncator.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <utility>

#include "storage/file/database_file_layout.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/file/storage_io.hpp"

namespace graph::storage {

namespace L = DatabaseFileLayout;

FileTruncator::FileTruncator(std::shared_ptr<StorageIO> storageIO, std::string filePath,
                             std::shared_ptr<SegmentTracker> segmentTracker)
    : storageIO_(std::move(storageIO)), filePath_(std::move(filePath)), segmentTracker_(std::move(segmentTracker)) {}

std::vector<uint64_t> FileTruncator::findTruncatableSegments() const {
    std::vector<uint64_t> freeOffsets = segmentTracker_->getFreeSegments();
    std::sort(freeOffsets.begin(), freeOffsets.end());

    uint64_t endOfData = 0;
    // A last chain segment at 128 puts the end of data at 128 + 131,200 = 131,328, so a free
    // segment at 131,328 qualifies, while a free one between used segments stays.
    if (segmentTracker_->getLastChainSegment(endOfData)) endOfData += L::SEGMENT_SIZE;

    std::vector<uint64_t> result;
    for (uint64_t offset : freeOffsets) {
        if (offset >= endOfData) result.push_back(offset);
    }
    // Spare segments lie past every used one.
    for (uint64_t offset : segmentTracker_->getSpareSegments()) {
        if (offset >= endOfData) result.push_back(offset);
    }
    std::sort(result.begin(), result.end());
    return result;
}

bool FileTruncator::truncateFile(int fd) const {
    const std::vector<uint64_t> candidates = findTruncatableSegments();
    if (candidates.empty()) return false;

    // The file header is never cut.
    const uint64_t newSize = std::max<uint64_t>(candidates.front(), L::FILE_HEADER_SIZE);
    // Buffered writes go out before the cut; written afterwards, they could make the file grow
    // again.
    storageIO_->flushStream();

    const std::shared_ptr<std::fstream>& stream = storageIO_->getStream();
    if (fd != -1) {
        int rc;
        do {
            rc = ::ftruncate(fd, static_cast<off_t>(newSize));
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return false;
        if (stream) {
            // The stream's positions may lie past the new end, so both go back to the start.
            stream->clear();
            stream->seekg(0);
            stream->seekp(0);
        }
    } else {
        // Without a descriptor the file is resized by path while the stream is closed; here a
        // failure throws instead of returning false.
        if (stream) stream->close();
        std::filesystem::resize_file(filePath_, newSize);
        if (stream) {
            stream->open(filePath_, std::ios::in | std::ios::out | std::ios::binary);
            if (stream->is_open()) stream->clear();
        }
    }

    for (uint64_t offset : candidates) {
        // The merged list no longer tells free from spare, so each offset is removed from both.
        segmentTracker_->removeFromFreeList(offset);
        segmentTracker_->removeSpareSegment(offset);
    }
    return true;
}

}  // namespace graph::storage
