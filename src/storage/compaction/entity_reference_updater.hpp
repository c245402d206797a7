#pragma once

#include <cstdint>
#include <memory>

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

// Rewrites, in the records of other entities, the references to an entity
// that a compaction pass moved to a new id: edge and node links, owners of
// property records and blobs, blob and state chain links, and the parent,
// child and sibling links of index pages.
//
// Referring entities are read as the pass sees them (pending change, then
// the live slot; see readLiveEntity) and written back through the data
// manager's update operations, so every rewrite is a pending change that the
// next save writes. An id that holds no live entity is skipped, never
// written. Every operation does nothing when the old and the new id agree,
// and nothing once the data manager is gone.
class EntityReferenceUpdater {
public:
    explicit EntityReferenceUpdater(const std::shared_ptr<DataManager>& dataManager);

    // kind 0 Node .. 5 State; entity points at the moved record, which holds
    // its new id. Other kinds do nothing.
    void updateEntityReferences(int64_t oldId, const void* entity, uint32_t kind);

    void updateNodeReferences(int64_t oldId, const Node& node);
    void updateEdgeReferences(int64_t oldId, const Edge& edge);
    void updatePropertyReferences(int64_t oldId, const Property& property) const;
    void updateBlobReferences(int64_t oldId, const Blob& blob) const;
    void updateIndexReferences(int64_t oldId, const Index& index);
    void updateStateReferences(int64_t oldId, const State& state);

    // The owner fields of the moved node's or edge's property record, or of
    // every blob of its property chain.
    template <class T>
    void updatePropertiesPointingToEntity(int64_t oldId, const T& entity);

    void updateIndexParentPtr(int64_t childId, int64_t newParentId) const;
    void updateIndexChildId(int64_t parentId, int64_t oldId, int64_t newId) const;
    void updateIndexSiblingPtr(int64_t siblingId, int64_t oldId, int64_t newId, bool siblingIsPrevious) const;
    void updateStateChainReference(int64_t neighbourId, int64_t oldId, int64_t newId, bool neighbourIsPrevious) const;
    void updateBlobChainReference(int64_t oldId, int64_t newId, int64_t neighbourId, bool neighbourIsNext,
                                  const Blob& moved) const;

    // Null once the data manager is gone.
    std::shared_ptr<DataManager> lockDataManager() const { return dataManager_.lock(); }

private:
    std::weak_ptr<DataManager> dataManager_;
};

}  // namespace graph::storage
