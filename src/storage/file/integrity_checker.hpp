#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace graph::storage {

class SegmentTracker;
class StorageIO;

struct SegmentIntegrityInfo {
    uint64_t segmentOffset = 0;
    int64_t startId = 0;
    uint32_t capacity = 0;
    uint32_t dataType = 0;
    // The slot area could be read and its CRC-32 equals the header's crc.
    bool crcValid = false;
};

struct IntegrityReport {
    bool allValid = true;
    std::vector<SegmentIntegrityInfo> segments;
};

// Checks a database file on demand. The report is meaningful when no save
// runs during the check.
class IntegrityChecker {
public:
    IntegrityChecker(std::shared_ptr<SegmentTracker> segmentTracker, std::shared_ptr<StorageIO> storageIO);

    // Recomputes the checksum of every tracked segment's slot area on disk.
    IntegrityReport verifyIntegrity() const;
    // inactiveCount against the clear activity bits below usedSlots; a
    // mismatch is reported on standard error. Offset 0 is false.
    bool verifyBitmapConsistency(uint64_t segmentOffset) const;

private:
    std::shared_ptr<SegmentTracker> segmentTracker_;
    std::shared_ptr<StorageIO> storageIO_;
};

}  // namespace graph::storage
