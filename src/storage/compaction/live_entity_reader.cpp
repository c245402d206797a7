/*
 * Finds the current record of an id by asking the pending changes first and the slot on file
 * second, and returns the empty record whenever one of the checks on the way fails.
 */
#include "storage/compaction/live_entity_reader.hpp"

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/index.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/state.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::storage {

namespace L = DatabaseFileLayout;

template <class T>
T readLiveEntity(const DataManager& dataManager, SegmentTracker& tracker, int64_t id) {
    if (id <= 0) return emptyEntity<T>();
    if (const auto info = dataManager.getDirtyInfo<T>(id)) {
        // A pending deletion ends the search: the slot on file may still look live.
        if (info->changeType == EntityChangeType::DELETED || !info->entity) return emptyEntity<T>();
        return *info->entity;
    }
    const uint64_t offset = tracker.getSegmentOffsetForEntityId(EntityTypeOf<T>::value, id);
    if (offset == 0) return emptyEntity<T>();
    const SegmentHeader header = tracker.getSegmentHeader(offset);
    // Tested before the subtraction, which is unsigned and would wrap. With startId 1001, id 1003
    // gives slot 2.
    if (id < header.startId) return emptyEntity<T>();
    const uint64_t slot = static_cast<uint64_t>(id) - static_cast<uint64_t>(header.startId);
    if (slot >= header.usedSlots || slot >= L::SLOTS_PER_SEGMENT) return emptyEntity<T>();
    if (!header.getBit(static_cast<uint32_t>(slot))) return emptyEntity<T>();
    T entity = tracker.readEntity<T>(offset, static_cast<uint32_t>(slot));
    // The bit alone is not enough: the slot must also hold this very id and an active record.
    if (entity.getId() != id || !entity.isActive()) return emptyEntity<T>();
    return entity;
}

template Node readLiveEntity<Node>(const DataManager&, SegmentTracker&, int64_t);
template Edge readLiveEntity<Edge>(const DataManager&, SegmentTracker&, int64_t);
template Property readLiveEntity<Property>(const DataManager&, SegmentTracker&, int64_t);
template Blob readLiveEntity<Blob>(const DataManager&, SegmentTracker&, int64_t);
template Index readLiveEntity<Index>(const DataManager&, SegmentTracker&, int64_t);
template State readLiveEntity<State>(const DataManager&, SegmentTracker&, int64_t);

}  // namespace graph::storage
