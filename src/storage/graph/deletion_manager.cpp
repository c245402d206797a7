/*
 * Retires stored entities and what they own, and measures how much of a segment could be reused.
 * The single-entity marks meet in one template that frees the id, records the deletion in the data
 * manager and then checks the segment's reclaimable share. Node and edge deletions first clear
 * their property storage; a node's edges take a detour through the edge manager, which unlinks
 * each one and comes back here through deleteEdge. Owners are marked last, so a failure on the way
 * leaves them unmarked. The activity and fragmentation queries only ask the segment tracker.
 */
#include "storage/graph/deletion_manager.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/index.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/state.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/entity_managers.hpp"

namespace graph::storage {

namespace {

// A segment is worth compacting once this share of its slots can be reused.
constexpr double kCompactionThreshold = 0.3;

// Slots never used plus used slots no longer active, over the capacity. A
// damaged header cannot push the share outside [0, 1].
double reclaimableRatio(const SegmentHeader& header) {
    // Avoids a division by zero and keeps such a segment below the threshold.
    if (header.capacity == 0) return 0.0;
    const uint64_t capacity = header.capacity;
    const uint64_t used = std::min<uint64_t>(header.usedSlots, capacity);
    // With 100 slots, 80 used and 15 inactive, 20 + 15 = 35 are reclaimable, a share of 0.35. If
    // no used slot is active, the whole capacity counts; that includes an unused segment, where 0
    // >= 0 leads to 1.0.
    const uint64_t reclaimable = header.inactiveCount >= header.usedSlots
                                     ? capacity
                                     : capacity - used + std::min<uint64_t>(header.inactiveCount, used);
    return static_cast<double>(reclaimable) / static_cast<double>(capacity);
}

// Runs in the constructor's initializer list, so a null pointer is refused before the reference
// member is bound.
DataManager& requireDataManager(const std::shared_ptr<DataManager>& dataManager) {
    if (!dataManager) throw std::invalid_argument("The deletion manager needs a data manager.");
    return *dataManager;
}

}  // namespace

DeletionManager::DeletionManager(const std::shared_ptr<DataManager>& dataManager,
                                 std::shared_ptr<SegmentTracker> segmentTracker, IdAllocators allocators)
    : dataManager_(requireDataManager(dataManager)),
      segmentTracker_(std::move(segmentTracker)),
      allocators_(std::move(allocators)) {
    // The parameter was moved from above, so the member is tested. Missing allocators are not
    // refused here but when markInactive needs one.
    if (!segmentTracker_) throw std::invalid_argument("The deletion manager needs a segment tracker.");
}

uint64_t DeletionManager::findSegmentForNodeId(int64_t id) const {
    return segmentTracker_->getSegmentOffsetForNodeId(id);
}
uint64_t DeletionManager::findSegmentForEdgeId(int64_t id) const {
    return segmentTracker_->getSegmentOffsetForEdgeId(id);
}
uint64_t DeletionManager::findSegmentForPropertyId(int64_t id) const {
    return segmentTracker_->getSegmentOffsetForPropId(id);
}
uint64_t DeletionManager::findSegmentForBlobId(int64_t id) const {
    return segmentTracker_->getSegmentOffsetForBlobId(id);
}
uint64_t DeletionManager::findSegmentForIndexId(int64_t id) const {
    return segmentTracker_->getSegmentOffsetForIndexId(id);
}
uint64_t DeletionManager::findSegmentForStateId(int64_t id) const {
    return segmentTracker_->getSegmentOffsetForStateId(id);
}

template <class T>
void DeletionManager::markInactive(T& entity) const {
    constexpr EntityType kind = EntityTypeOf<T>::value;
    const int64_t id = entity.getId();
    const std::shared_ptr<IDAllocator>& allocator = allocators_[toIndex(kind)];
    // Checked before the first change: without an allocator nothing is freed or recorded.
    if (!allocator) throw std::logic_error("No ID allocator for entity kind " + std::to_string(toIndex(kind)) + ".");
    allocator->free(id);
    dataManager_.markEntityDeleted(entity);

    const uint64_t offset = segmentTracker_->getSegmentOffsetForEntityId(kind, id);
    // The id lies in no segment, so there is no share to measure; the deletion itself is already
    // recorded.
    if (offset == 0) return;
    const SegmentHeader header = segmentTracker_->getSegmentHeader(offset);
    if (header.capacity == 0) return;
    // The bound is inclusive: 30 reclaimable slots of 100 flag the segment, 29 do not. The header
    // was read after the free above.
    if (reclaimableRatio(header) >= kCompactionThreshold) segmentTracker_->markForCompaction(offset, true);
}

// Unlike the delete functions below, the marks do not test for id 0; the caller must pass a real
// entity.
void DeletionManager::markNodeInactive(Node& node) const { markInactive(node); }
void DeletionManager::markEdgeInactive(Edge& edge) const { markInactive(edge); }
void DeletionManager::markPropertyInactive(Property& property) const { markInactive(property); }
void DeletionManager::markBlobInactive(Blob& blob) const { markInactive(blob); }
void DeletionManager::markIndexInactive(Index& index) const { markInactive(index); }
void DeletionManager::markStateInactive(State& state) const { markInactive(state); }

void DeletionManager::deleteProperty(Property& property) const {
    if (property.getId() != 0) markPropertyInactive(property);
}
void DeletionManager::deleteBlob(Blob& blob) const {
    if (blob.getId() != 0) markBlobInactive(blob);
}
void DeletionManager::deleteIndex(Index& index) const {
    if (index.getId() != 0) markIndexInactive(index);
}
void DeletionManager::deleteState(State& state) const {
    if (state.getId() != 0) markStateInactive(state);
}

void DeletionManager::deleteEdge(Edge& edge) const {
    if (edge.getId() == 0) return;
    if (edge.getPropertyStorageType() != PropertyStorageType::NONE && edge.getPropertyEntityId() != 0) {
        deletePropertyEntity(edge.getPropertyEntityId(), edge.getPropertyStorageType());
    }
    // The mark comes last: if the property deletion throws, the edge's id has not been freed.
    markEdgeInactive(edge);
}

void DeletionManager::deleteNode(Node& node) const {
    if (node.getId() == 0) return;
    // Listed first: a damaged chain fails the deletion before anything of
    // the node is gone.
    const std::vector<Edge> attached = dataManager_.findEdgesByNode(node.getId(), "both");
    if (node.getPropertyStorageType() != PropertyStorageType::NONE && node.getPropertyEntityId() != 0) {
        deletePropertyEntity(node.getPropertyEntityId(), node.getPropertyStorageType());
    }
    // Before the node's own mark: the unlinks rewrite the node, and a
    // rewrite after the mark would bring it back.
    removeEdges(attached);
    markNodeInactive(node);
}

void DeletionManager::deleteNodeConnectedEdges(int64_t nodeId) const {
    removeEdges(dataManager_.findEdgesByNode(nodeId, "both"));
}

void DeletionManager::removeEdges(const std::vector<Edge>& edges) const {
    // An empty list needs no edge manager, so a node without edges does not fail on a missing one.
    if (edges.empty()) return;
    const std::shared_ptr<EdgeManager>& edgeManager = dataManager_.getEdgeManager();
    if (!edgeManager) throw std::logic_error("The data manager is not initialized: call initialize first.");
    std::unordered_set<int64_t> removed;
    for (const Edge& listed : edges) {
        // A self-loop is listed twice; and every removal rewrites the
        // neighbours, so each edge is read again as it is stored now.
        if (!removed.insert(listed.getId()).second) continue;
        Edge current = dataManager_.getEdge(listed.getId());
        if (current.getId() == 0 || !current.isActive()) continue;
        // Goes through EdgeManager::doRemove, which unlinks the edge from both chains before
        // calling deleteEdge; calling deleteEdge directly would leave neighbours naming a retired
        // id.
        edgeManager->remove(current);
    }
}

void DeletionManager::deletePropertyEntity(int64_t propertyEntityId, PropertyStorageType storageType) const {
    if (propertyEntityId == 0) return;
    // Read errors pass on: the owner's deletion fails before the owner is
    // gone rather than leave its storage behind unseen.
    switch (storageType) {
        case PropertyStorageType::PROPERTY_ENTITY: {
            Property property = dataManager_.getProperty(propertyEntityId);
            // An inactive property is skipped, so a repeated deletion does not free its id twice.
            if (property.getId() != 0 && property.isActive()) markPropertyInactive(property);
            return;
        }
        case PropertyStorageType::BLOB: {
            const Blob head = dataManager_.getBlob(propertyEntityId);
            // The same guard for a chain: with no live head nothing is deleted.
            if (head.getId() == 0 || !head.isActive()) return;
            const std::shared_ptr<BlobManager>& blobs = dataManager_.getBlobManager();
            if (!blobs) throw std::logic_error("The data manager is not initialized: call initialize first.");
            // Head first, then along the links, each through the blob
            // deletion; a chain broken further on is deleted up to the break.
            blobs->deleteBlobChain(propertyEntityId);
            return;
        }
        default:
            return;
    }
}

bool DeletionManager::isActiveInSegment(EntityType type, int64_t id) const {
    const uint64_t offset = segmentTracker_->getSegmentOffsetForEntityId(type, id);
    if (offset == 0) return false;
    const SegmentHeader header = segmentTracker_->getSegmentHeader(offset);
    // Ruled out before the unsigned subtraction, which would wrap for a smaller id.
    if (id < header.startId) return false;
    // With a start id of 201, id 205 is slot 4.
    const uint64_t slot = static_cast<uint64_t>(id) - static_cast<uint64_t>(header.startId);
    // The fixed segment size bounds the slot as well, so a header with too large a capacity cannot
    // push the index past it.
    if (slot >= header.capacity || slot >= DatabaseFileLayout::SLOTS_PER_SEGMENT) return false;
    return segmentTracker_->isEntityActive(offset, static_cast<uint32_t>(slot));
}

bool DeletionManager::isNodeActive(int64_t id) const { return isActiveInSegment(EntityType::Node, id); }
bool DeletionManager::isEdgeActive(int64_t id) const { return isActiveInSegment(EntityType::Edge, id); }

// Uses the same share that markInactive compares with the threshold, but flags nothing. Segments
// with zero capacity appear with 0.0.
std::unordered_map<uint64_t, double> DeletionManager::analyzeSegmentFragmentation(uint32_t entityType) const {
    std::unordered_map<uint64_t, double> ratios;
    for (const SegmentHeader& header : segmentTracker_->getSegmentsByType(entityType)) {
        ratios[header.segmentOffset] = reclaimableRatio(header);
    }
    return ratios;
}

}  // namespace graph::storage
