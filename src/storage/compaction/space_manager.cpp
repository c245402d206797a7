/*
 * Decides when the database file is fragmented enough to compact, and runs the compaction pass.
 * compactAfterSave checks the fragmentation, clears the data cache and calls safeCompactSegments,
 * which takes the mutex and drives the compactor's steps in order. If the pass ran, the cache is
 * cleared again, the segment indexes are rebuilt and the caller's save callback runs.
 * compactSegments takes no lock itself, so a direct caller must keep other passes out.
 */
#include "storage/compaction/space_manager.hpp"

#include <stdexcept>

#include "core/entity_type.hpp"
#include "storage/compaction/segment_compactor.hpp"
#include "storage/file/segment_index_manager.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/graph/data_manager.hpp"
#include "util/logger.hpp"

namespace graph::storage {

namespace {
constexpr double kCompactionThreshold = 0.3;
}  // namespace

SpaceManager::SpaceManager(std::shared_ptr<SegmentAllocator> segmentAllocator,
                           std::shared_ptr<SegmentCompactor> segmentCompactor,
                           std::shared_ptr<FileTruncator> fileTruncator, std::shared_ptr<SegmentTracker> segmentTracker)
    : segmentAllocator_(std::move(segmentAllocator)),
      segmentCompactor_(std::move(segmentCompactor)),
      fileTruncator_(std::move(fileTruncator)),
      segmentTracker_(std::move(segmentTracker)) {}

// Weights each kind's ratio by its segment count: four segments at 0.5 and one at 0.0 give 2.0 / 5
// = 0.4, above the 0.3 limit. With no segments the result is 0.0, which avoids a division by zero.
double SpaceManager::getTotalFragmentationRatio() const {
    double weighted = 0.0;
    double segments = 0.0;
    for (uint32_t kind = 0; kind < kEntityTypeCount; ++kind) {
        const double count = static_cast<double>(segmentTracker_->getSegmentsByType(kind).size());
        weighted += segmentTracker_->calculateFragmentationRatio(kind) * count;
        segments += count;
    }
    return segments == 0.0 ? 0.0 : weighted / segments;
}

bool SpaceManager::shouldCompact() const { return getTotalFragmentationRatio() > kCompactionThreshold; }

void SpaceManager::compactSegments() {
    // Must come first, since it settles which kinds may change ids in the packing and merging
    // below.
    segmentCompactor_->beginPass();
    segmentCompactor_->processAllEmptySegments();
    for (uint32_t kind = 0; kind < kEntityTypeCount; ++kind) segmentCompactor_->compactSegments(kind, kCompactionThreshold);
    for (uint32_t kind = 0; kind < kEntityTypeCount; ++kind) segmentCompactor_->mergeSegments(kind, kCompactionThreshold);
    segmentCompactor_->relocateSegmentsFromEnd();
    updateMaxIds();
}

bool SpaceManager::safeCompactSegments() {
    // Does not wait: if the mutex is held, the call returns false and nothing is compacted.
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    compactSegments();
    return true;
}

void SpaceManager::updateMaxIds() const { segmentCompactor_->recalculateMaxIds(); }

bool SpaceManager::compactAfterSave(DataManager& dataManager, const std::function<void()>& save) {
    if (dataManager.hasUnsavedChanges() || !shouldCompact()) return false;
    // The pass reads slots itself; the cache is refilled after it.
    dataManager.clearCache();
    bool ran = false;
    try {
        ran = safeCompactSegments();
    } catch (...) {
        // What was rewritten so far names entities already in their new
        // slots: keep it, then report the failure.
        dataManager.clearCache();
        dataManager.getSegmentIndexManager()->buildSegmentIndexes();
        // A std::exception from save is logged and swallowed here, so the rethrow below still
        // reports the pass's own failure.
        try {
            save();
        } catch (const std::exception& e) {
            log::Log::error("Saving the references rewritten by a failed compaction pass failed: {}", e.what());
        }
        throw;
    }
    // When the mutex was busy no slot moved, so the indexes stay valid and no save is needed.
    if (ran) {
        dataManager.clearCache();
        dataManager.getSegmentIndexManager()->buildSegmentIndexes();
        save();
    }
    return ran;
}

}  // namespace graph::storage
