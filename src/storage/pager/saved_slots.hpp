#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace graph::storage {

// What one save wrote into the slots of a segment, kept so that the page
// cache's image of the segment can be brought up to date once the save is
// durable, without encoding the entities again.
//
// complete: every slot the save changed in the segment is in runs. A
// segment the cache did not hold when the save first wrote it is not
// recorded (its page, should a reader have cached one meanwhile, is dropped).
struct SavedSegmentSlots {
    struct Run {
        uint32_t firstSlot = 0;
        uint32_t count = 0;
        uint64_t imageAt = 0;  // byte offset of the run's slot images in images
    };
    bool complete = false;
    std::vector<Run> runs;  // in write order: a later run over the same slots wins
    std::vector<char> images;
};

// By segment offset.
using SavedSlots = std::unordered_map<uint64_t, SavedSegmentSlots>;

}  // namespace graph::storage
