/*
 * Compares what segment headers claim with what is actually stored. The headers for both checks
 * come from the tracker, while the slot bytes are read back through the storage layer into one
 * reused buffer. A failed comparison is returned as a result, so one bad segment does not stop the
 * remaining ones from being checked.
 */
#include "storage/file/integrity_checker.hpp"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "core/checksum.hpp"
#include "core/entity_type.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/file/storage_io.hpp"

namespace graph::storage {

namespace L = DatabaseFileLayout;

IntegrityChecker::IntegrityChecker(std::shared_ptr<SegmentTracker> segmentTracker,
                                   std::shared_ptr<StorageIO> storageIO)
    : segmentTracker_(std::move(segmentTracker)), storageIO_(std::move(storageIO)) {}

IntegrityReport IntegrityChecker::verifyIntegrity() const {
    IntegrityReport report;
    std::vector<char> buffer(L::SLOT_AREA_SIZE);
    // The tracker's chain table holds exactly the six kinds, in kind order.
    for (uint32_t type = 0; type < kEntityTypeCount; ++type) {
        for (const SegmentHeader& h : segmentTracker_->getSegmentsByType(type)) {
            bool valid = false;
            // An offset past the limit is never read: valid stays false, and the addition below
            // works on a bounded value only.
            if (h.segmentOffset <= L::MAX_SEGMENT_OFFSET) {
                try {
                    const size_t got =
                        storageIO_->readAt(h.segmentOffset + L::SEGMENT_HEADER_SIZE, buffer.data(), buffer.size());
                    // The length is tested first because the buffer is shared: after a short read
                    // its end could still hold bytes of the previous segment.
                    valid = got == buffer.size() && utils::calculateCrc(buffer.data(), buffer.size()) == h.crc;
                } catch (const std::runtime_error&) {
                    valid = false;  // an unreadable slot area counts as a mismatch
                }
            }
            if (!valid) report.allValid = false;
            report.segments.push_back({h.segmentOffset, h.startId, h.capacity, h.dataType, valid});
        }
    }
    return report;
}

bool IntegrityChecker::verifyBitmapConsistency(uint64_t segmentOffset) const {
    if (segmentOffset == 0) return false;
    const SegmentHeader h = segmentTracker_->getSegmentHeader(segmentOffset);
    // Bounded so that a damaged usedSlots cannot index past the bitmap: a claim of 600 examines
    // 512 bits. With 5 used slots and bits 1 and 3 clear, the count is 2.
    const uint32_t used = std::min(h.usedSlots, L::SLOTS_PER_SEGMENT);
    uint32_t inactive = 0;
    for (uint32_t i = 0; i < used; ++i) {
        if (!segmentTracker_->getBitmapBit(segmentOffset, i)) ++inactive;
    }
    if (inactive == h.inactiveCount) return true;
    std::cerr << "Bitmap inconsistency detected: Counted " << inactive << " inactive items but header reports "
              << h.inactiveCount << std::endl;
    return false;
}

}  // namespace graph::storage

