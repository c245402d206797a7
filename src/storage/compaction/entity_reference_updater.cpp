/*
 * Repairs the links that other records hold to an entity after it moved from oldId to a new id.
 * updateEntityReferences picks the method for the record's kind; that method follows the links
 * stored in the moved record to find its neighbours and changes their links back to it. Head and
 * sibling links are changed only while they still hold oldId. Each neighbour is fetched, changed
 * and handed back to the data manager before the next fetch, so when two links lead to the same
 * record the second rewrite builds on the first.
 */
#include "storage/compaction/entity_reference_updater.hpp"

#include <unordered_set>

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/index.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/property_storage_type.hpp"
#include "core/state.hpp"
#include "storage/compaction/live_entity_reader.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::storage {

namespace {

// These are the owner kinds stored in property and blob records. They match the kind numbers of
// updateEntityReferences, and changing one would misread owners already stored.
constexpr uint32_t kNodeOwner = 0;
constexpr uint32_t kEdgeOwner = 1;
constexpr uint32_t kStateOwner = 5;

// Reads through readLiveEntity, so a link rewritten earlier in the pass is seen although it is
// still pending. Callers test for id 0, the empty record.
template <class T>
T fetch(const DataManager& dm, int64_t id) {
    return readLiveEntity<T>(dm, *dm.getSegmentTracker(), id);
}

template <class T>
constexpr uint32_t ownerKindOf();
template <>
constexpr uint32_t ownerKindOf<Node>() { return kNodeOwner; }
template <>
constexpr uint32_t ownerKindOf<Edge>() { return kEdgeOwner; }

}  // namespace

EntityReferenceUpdater::EntityReferenceUpdater(const std::shared_ptr<DataManager>& dataManager)
    : dataManager_(dataManager) {}

// The kind decides the cast, so it must match the record's real class; a wrong kind would read the
// memory as another type.
void EntityReferenceUpdater::updateEntityReferences(int64_t oldId, const void* entity, uint32_t kind) {
    if (entity == nullptr) return;
    switch (kind) {
        case 0: updateNodeReferences(oldId, *static_cast<const Node*>(entity)); break;
        case 1: updateEdgeReferences(oldId, *static_cast<const Edge*>(entity)); break;
        case 2: updatePropertyReferences(oldId, *static_cast<const Property*>(entity)); break;
        case 3: updateBlobReferences(oldId, *static_cast<const Blob*>(entity)); break;
        case 4: updateIndexReferences(oldId, *static_cast<const Index*>(entity)); break;
        case 5: updateStateReferences(oldId, *static_cast<const State*>(entity)); break;
        default: break;
    }
}

// A node's edges store its id, so both of its edge lists are walked from the heads in the moved
// record. If node 12 becomes 5, each edge on the out list gets source 5 and each on the in list
// target 5, and then the node's properties get their new owner.
void EntityReferenceUpdater::updateNodeReferences(int64_t oldId, const Node& node) {
    const int64_t newId = node.getId();
    if (oldId == newId) return;
    auto dm = lockDataManager();
    if (!dm) return;

    // A damaged list could loop; each edge is visited once per list.
    std::unordered_set<int64_t> seen;
    for (int64_t e = node.getFirstOutEdgeId(); e != 0 && seen.insert(e).second;) {
        Edge edge = fetch<Edge>(*dm, e);
        // An edge that is not live carries no usable next link, so the walk ends here.
        if (edge.getId() == 0) break;
        edge.setSourceNodeId(newId);
        dm->updateEdge(edge);
        e = edge.getNextOutEdgeId();
    }
    seen.clear();
    for (int64_t e = node.getFirstInEdgeId(); e != 0 && seen.insert(e).second;) {
        // A self-loop is on both lists; this fetch returns it with the source already rewritten,
        // so writing it back keeps both ends.
        Edge edge = fetch<Edge>(*dm, e);
        if (edge.getId() == 0) break;
        edge.setTargetNodeId(newId);
        dm->updateEdge(edge);
        e = edge.getNextInEdgeId();
    }
    updatePropertiesPointingToEntity<Node>(oldId, node);
}

// The moved edge can be the head of its source's out list and of its target's in list, and a
// neighbour in either list. Each holder is checked for oldId: an edge in the middle of both lists
// changes its neighbours there and no node.
void EntityReferenceUpdater::updateEdgeReferences(int64_t oldId, const Edge& edge) {
    const int64_t newId = edge.getId();
    if (oldId == newId) return;
    auto dm = lockDataManager();
    if (!dm) return;

    Node source = fetch<Node>(*dm, edge.getSourceNodeId());
    if (source.getId() != 0 && source.getFirstOutEdgeId() == oldId) {
        source.setFirstOutEdgeId(newId);
        dm->updateNode(source);
    }
    // Fetched after the source was written: when both ends are the same node, this copy already
    // has the new out head.
    Node target = fetch<Node>(*dm, edge.getTargetNodeId());
    if (target.getId() != 0 && target.getFirstInEdgeId() == oldId) {
        target.setFirstInEdgeId(newId);
        dm->updateNode(target);
    }

    // Each neighbour is read afresh, so it sees the rewrites made above.
    auto relink = [&](int64_t neighbourId, int64_t (Edge::*get)() const, void (Edge::*set)(int64_t)) {
        if (neighbourId == 0) return;
        Edge neighbour = fetch<Edge>(*dm, neighbourId);
        if (neighbour.getId() == 0 || (neighbour.*get)() != oldId) return;
        (neighbour.*set)(newId);
        dm->updateEdge(neighbour);
    };
    relink(edge.getPrevOutEdgeId(), &Edge::getNextOutEdgeId, &Edge::setNextOutEdgeId);
    relink(edge.getNextOutEdgeId(), &Edge::getPrevOutEdgeId, &Edge::setPrevOutEdgeId);
    relink(edge.getPrevInEdgeId(), &Edge::getNextInEdgeId, &Edge::setNextInEdgeId);
    relink(edge.getNextInEdgeId(), &Edge::getPrevInEdgeId, &Edge::setPrevInEdgeId);

    updatePropertiesPointingToEntity<Edge>(oldId, edge);
}

// The owner is set without comparing it with the old id, since the moved entity's own property
// link names the record. The storage type tells whether that link leads to one property record or
// to the head of a blob chain.
template <class T>
void EntityReferenceUpdater::updatePropertiesPointingToEntity(int64_t /*oldId*/, const T& entity) {
    const int64_t p = entity.getPropertyEntityId();
    if (p == 0) return;
    auto dm = lockDataManager();
    if (!dm) return;
    const int64_t newId = entity.getId();
    constexpr uint32_t ownerKind = ownerKindOf<T>();

    switch (entity.getPropertyStorageType()) {
        case PropertyStorageType::PROPERTY_ENTITY: {
            Property record = fetch<Property>(*dm, p);
            if (record.getId() == 0) return;
            record.setEntityId(newId);
            record.setEntityType(ownerKind);
            dm->updatePropertyEntity(record);
            return;
        }
        case PropertyStorageType::BLOB: {
            // Every blob of the chain names its owner, not only the head: a
            // chain read back checks the owner of each piece.
            std::unordered_set<int64_t> seen;
            for (int64_t b = p; b != 0 && seen.insert(b).second;) {
                Blob blob = fetch<Blob>(*dm, b);
                if (blob.getId() == 0) return;
                // Pieces that already name the right owner are not written again.
                if (blob.getEntityId() != newId || blob.getEntityType() != ownerKind) {
                    blob.setEntityId(newId);
                    blob.setEntityType(ownerKind);
                    dm->updateBlobEntity(blob);
                }
                b = blob.getNextBlobId();
            }
            return;
        }
        default:
            return;
    }
}

template void EntityReferenceUpdater::updatePropertiesPointingToEntity<Node>(int64_t, const Node&);
template void EntityReferenceUpdater::updatePropertiesPointingToEntity<Edge>(int64_t, const Edge&);

// The owner is found through the record itself and is changed only if its property link is still
// oldId. The storage type is passed along with the id because the setter takes both.
void EntityReferenceUpdater::updatePropertyReferences(int64_t oldId, const Property& property) const {
    const int64_t newId = property.getId();
    if (oldId == newId) return;
    auto dm = lockDataManager();
    if (!dm) return;
    if (property.getEntityType() == kNodeOwner) {
        Node node = fetch<Node>(*dm, property.getEntityId());
        if (node.getId() != 0 && node.getPropertyEntityId() == oldId) {
            node.setPropertyEntityId(newId, PropertyStorageType::PROPERTY_ENTITY);
            dm->updateNode(node);
        }
    } else if (property.getEntityType() == kEdgeOwner) {
        Edge edge = fetch<Edge>(*dm, property.getEntityId());
        if (edge.getId() != 0 && edge.getPropertyEntityId() == oldId) {
            edge.setPropertyEntityId(newId, PropertyStorageType::PROPERTY_ENTITY);
            dm->updateEdge(edge);
        }
    }
}

// A later piece of a chain names the owner too, but the owner names only the head. For such a
// piece the comparison with oldId fails and the owner stays as it is; only the chain links of its
// neighbours change.
void EntityReferenceUpdater::updateBlobReferences(int64_t oldId, const Blob& blob) const {
    const int64_t newId = blob.getId();
    if (oldId == newId) return;
    auto dm = lockDataManager();
    if (!dm) return;
    switch (blob.getEntityType()) {
        case kNodeOwner: {
            Node node = fetch<Node>(*dm, blob.getEntityId());
            if (node.getId() != 0 && node.getPropertyEntityId() == oldId) {
                node.setPropertyEntityId(newId, PropertyStorageType::BLOB);
                dm->updateNode(node);
            }
            break;
        }
        case kEdgeOwner: {
            Edge edge = fetch<Edge>(*dm, blob.getEntityId());
            if (edge.getId() != 0 && edge.getPropertyEntityId() == oldId) {
                edge.setPropertyEntityId(newId, PropertyStorageType::BLOB);
                dm->updateEdge(edge);
            }
            break;
        }
        case kStateOwner: {
            State state = fetch<State>(*dm, blob.getEntityId());
            if (state.getId() != 0 && state.getBlobId() == oldId) {
                state.setBlobId(newId);
                dm->updateStateEntity(state);
            }
            break;
        }
        default:
            break;
    }
    if (blob.getNextBlobId() != 0) updateBlobChainReference(oldId, newId, blob.getNextBlobId(), true, blob);
    if (blob.getPrevBlobId() != 0) updateBlobChainReference(oldId, newId, blob.getPrevBlobId(), false, blob);
}

void EntityReferenceUpdater::updateBlobChainReference(int64_t oldId, int64_t newId, int64_t neighbourId,
                                                      bool neighbourIsNext, const Blob& moved) const {
    auto dm = lockDataManager();
    if (!dm) return;
    Blob neighbour = fetch<Blob>(*dm, neighbourId);
    if (neighbour.getId() == 0) return;
    if (neighbourIsNext) {
        if (neighbour.getPrevBlobId() == oldId) neighbour.setPrevBlobId(newId);
    } else if (neighbour.getNextBlobId() == oldId) {
        neighbour.setNextBlobId(newId);
    }
    // The owner is copied from the moved blob, so the neighbour agrees with it on the owner when
    // the chain is read back.
    neighbour.setEntityId(moved.getEntityId());
    neighbour.setEntityType(moved.getEntityType());
    dm->updateBlobEntity(neighbour);
}

// A leaf is named by its siblings, an inner page by its children's parent links, and either by its
// parent, unless it has none and its parent id is 0.
void EntityReferenceUpdater::updateIndexReferences(int64_t oldId, const Index& index) {
    const int64_t newId = index.getId();
    if (oldId == newId) return;
    if (index.getParentId() != 0) updateIndexChildId(index.getParentId(), oldId, newId);
    if (index.getNodeType() == Index::NodeType::LEAF) {
        if (index.getPrevLeafId() != 0) updateIndexSiblingPtr(index.getPrevLeafId(), oldId, newId, true);
        if (index.getNextLeafId() != 0) updateIndexSiblingPtr(index.getNextLeafId(), oldId, newId, false);
    } else {
        for (int64_t child : index.getChildIds()) updateIndexParentPtr(child, newId);
    }
}

void EntityReferenceUpdater::updateIndexParentPtr(int64_t childId, int64_t newParentId) const {
    auto dm = lockDataManager();
    if (!dm) return;
    Index child = fetch<Index>(*dm, childId);
    if (child.getId() == 0 || child.getParentId() == newParentId) return;
    child.setParentId(newParentId);
    dm->updateIndexEntity(child);
}

void EntityReferenceUpdater::updateIndexChildId(int64_t parentId, int64_t oldId, int64_t newId) const {
    auto dm = lockDataManager();
    if (!dm) return;
    Index parent = fetch<Index>(*dm, parentId);
    if (parent.getId() == 0) return;
    if (parent.updateChildId(oldId, newId)) dm->updateIndexEntity(parent);
}

// siblingIsPrevious chooses the link: the previous leaf's next link or the next leaf's previous
// link, each only while it holds oldId.
void EntityReferenceUpdater::updateIndexSiblingPtr(int64_t siblingId, int64_t oldId, int64_t newId,
                                                   bool siblingIsPrevious) const {
    auto dm = lockDataManager();
    if (!dm) return;
    Index sibling = fetch<Index>(*dm, siblingId);
    if (sibling.getId() == 0) return;
    if (siblingIsPrevious) {
        if (sibling.getNextLeafId() != oldId) return;
        sibling.setNextLeafId(newId);
    } else {
        if (sibling.getPrevLeafId() != oldId) return;
        sibling.setPrevLeafId(newId);
    }
    dm->updateIndexEntity(sibling);
}

// A link of 0 marks an end of the chain, so moving the head changes one neighbour at most.
void EntityReferenceUpdater::updateStateReferences(int64_t oldId, const State& state) {
    const int64_t newId = state.getId();
    if (oldId == newId) return;
    if (state.getPrevStateId() != 0) updateStateChainReference(state.getPrevStateId(), oldId, newId, true);
    if (state.getNextStateId() != 0) updateStateChainReference(state.getNextStateId(), oldId, newId, false);
}

// For a chain 3, 8, 9 with 8 moved to 4, record 3 gets next link 4 and record 9 gets previous link
// 4.
void EntityReferenceUpdater::updateStateChainReference(int64_t neighbourId, int64_t oldId, int64_t newId,
                                                       bool neighbourIsPrevious) const {
    auto dm = lockDataManager();
    if (!dm) return;
    State neighbour = fetch<State>(*dm, neighbourId);
    if (neighbour.getId() == 0) return;
    if (neighbourIsPrevious) {
        if (neighbour.getNextStateId() != oldId) return;
        neighbour.setNextStateId(newId);
    } else {
        if (neighbour.getPrevStateId() != oldId) return;
        neighbour.setPrevStateId(newId);
    }
    dm->updateStateEntity(neighbour);
}

}  // namespace graph::storage
