#pragma once

#include <cstdint>

namespace graph::storage {

class DataManager;
class SegmentTracker;

// How a compaction pass reads an entity by id: its pending change first
// (the references the pass has rewritten so far), then its slot through the
// tracker, which the pass keeps current as it moves entities. The page cache
// is never asked: the pass writes slots behind it. An id whose slot is not
// live (activity bit clear, outside the used slots, or holding another id)
// gives the empty record (id 0).
//
// Instantiated for Node, Edge, Property, Blob, Index and State.
template <class T>
T readLiveEntity(const DataManager& dataManager, SegmentTracker& tracker, int64_t id);

}  // namespace graph::storage
