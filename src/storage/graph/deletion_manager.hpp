#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/entity_type.hpp"
#include "core/property_storage_type.hpp"

namespace graph {
class Node;
class Edge;
class Property;
class Blob;
class Index;
class State;
}  // namespace graph

namespace graph::storage {

class DataManager;
class IDAllocator;
class SegmentTracker;

// The storage side of deleting entities, called by the entity managers'
// removals: frees the id, records the deletion through the data manager,
// removes what the entity owns (a node's or edge's property storage, a
// node's edges) and flags a segment for compaction once 30 % of its slots
// can be reused. It sends no event, keeps no undo record and does no
// read-only check: those belong to the data manager's write that led here.
//
// Invariant: an edge is retired only after it is unlinked from both node
// chains, so no chain names a retired edge whose id may be handed out again.
//
// No lock of its own; one writer at a time is assumed.
class DeletionManager {
public:
    using IdAllocators = std::array<std::shared_ptr<IDAllocator>, kEntityTypeCount>;

    // The data manager owns this object: only a plain reference is kept, so
    // the data manager is released when its last owner lets it go.
    DeletionManager(const std::shared_ptr<DataManager>& dataManager, std::shared_ptr<SegmentTracker> segmentTracker,
                    IdAllocators allocators);

    void initialize() {}

    // Offset of the kind's segment holding the id; 0 when none.
    uint64_t findSegmentForNodeId(int64_t id) const;
    uint64_t findSegmentForEdgeId(int64_t id) const;
    uint64_t findSegmentForPropertyId(int64_t id) const;
    uint64_t findSegmentForBlobId(int64_t id) const;
    uint64_t findSegmentForIndexId(int64_t id) const;
    uint64_t findSegmentForStateId(int64_t id) const;

    // Frees the id, records the deletion (a never-saved addition is dropped)
    // and checks the segment's reclaimable share.
    void markNodeInactive(Node& node) const;
    void markEdgeInactive(Edge& edge) const;
    void markPropertyInactive(Property& property) const;
    void markBlobInactive(Blob& blob) const;
    void markIndexInactive(Index& index) const;
    void markStateInactive(State& state) const;

    // Id 0: nothing. Otherwise the kind's mark.
    void deleteProperty(Property& property) const;
    void deleteBlob(Blob& blob) const;
    void deleteIndex(Index& index) const;
    void deleteState(State& state) const;
    // The edge must already be unlinked: property storage, then the mark.
    void deleteEdge(Edge& edge) const;
    // Its property storage, its edges (each unlinked from both chains
    // first), then the mark. A damaged chain throws before anything is
    // deleted.
    void deleteNode(Node& node) const;
    // Removes every edge still attached to the node through the edge
    // manager: unlinked from both chains with its stored links, then
    // deleted. A self-loop is removed once.
    void deleteNodeConnectedEdges(int64_t nodeId) const;
    // Deletes a node's or edge's property storage; errors propagate.
    void deletePropertyEntity(int64_t propertyEntityId, PropertyStorageType storageType) const;

    // The id's bit in its segment's activity bitmap: the file as last saved
    // plus the frees made since; pending additions are not seen.
    bool isNodeActive(int64_t id) const;
    bool isEdgeActive(int64_t id) const;

    // Reclaimable share of every segment of the kind, by segment offset.
    std::unordered_map<uint64_t, double> analyzeSegmentFragmentation(uint32_t entityType) const;

private:
    template <class T>
    void markInactive(T& entity) const;
    bool isActiveInSegment(EntityType type, int64_t id) const;
    // Each listed edge still live is removed through the edge manager.
    void removeEdges(const std::vector<Edge>& edges) const;

    DataManager& dataManager_;
    std::shared_ptr<SegmentTracker> segmentTracker_;
    IdAllocators allocators_;
};

}  // namespace graph::storage
