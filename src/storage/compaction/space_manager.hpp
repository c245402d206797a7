#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace graph::storage {

class DataManager;
class SegmentAllocator;
class SegmentCompactor;
class FileTruncator;
class SegmentTracker;

// Decides when the file is worth compacting and runs one compaction pass.
class SpaceManager {
public:
    SpaceManager(std::shared_ptr<SegmentAllocator> segmentAllocator, std::shared_ptr<SegmentCompactor> segmentCompactor,
                 std::shared_ptr<FileTruncator> fileTruncator, std::shared_ptr<SegmentTracker> segmentTracker);

    // Mean of the kinds' fragmentation ratios weighted by segment count; 0
    // without segments.
    double getTotalFragmentationRatio() const;
    // The ratio is above 0.3.
    bool shouldCompact() const;
    // One pass: empty segments, packing, merging, relocation, max ids.
    void compactSegments();
    // The pass under the mutex; false at once when a pass is running. A
    // failure propagates with the mutex released.
    bool safeCompactSegments();
    void updateMaxIds() const;

    // The pass as a flush runs it, right after its save. It runs only when
    // every change has been saved and the ratio calls for it, since it moves
    // entities in the file behind the change registry; the references it
    // rewrote (pending changes) are saved through save before it returns,
    // also when the pass fails part way. True when a pass ran.
    bool compactAfterSave(DataManager& dataManager, const std::function<void()>& save);

    const std::shared_ptr<SegmentCompactor>& getSegmentCompactor() const { return segmentCompactor_; }

private:
    std::mutex mutex_;  // held for a pass; only ever try-locked
    std::shared_ptr<SegmentAllocator> segmentAllocator_;
    std::shared_ptr<SegmentCompactor> segmentCompactor_;
    std::shared_ptr<FileTruncator> fileTruncator_;
    std::shared_ptr<SegmentTracker> segmentTracker_;
};

}  // namespace graph::storage
