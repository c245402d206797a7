// The reads of a few fields of a node or edge that chain walks and label
// tests make: the stored record is read where the page cache holds it, so
// no entity is built; anything else is the record getNode / getEdge give.

#include <algorithm>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/binary_io.hpp"
#include "core/edge.hpp"
#include "core/node.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/relationship_traversal.hpp"
#include "storage/pager/flush_snapshot.hpp"

namespace graph::storage {

namespace {

template <class T>
const DirtyEntityMap<T>& snapshotChanges(const CommittedSnapshot& snapshot) {
    if constexpr (std::is_same_v<T, Node>) {
        return snapshot.nodes;
    } else {
        return snapshot.edges;
    }
}

int64_t field(const uint8_t* slot, size_t offset) {
    return utils::loadLE<int64_t>(reinterpret_cast<const char*>(slot) + offset);
}

// The links of edge id read from its stored slot; the empty record for an
// inactive slot, as the stored read gives it.
traversal::EdgeLinks slotLinks(int64_t id, const uint8_t* slot) {
    using O = Edge::Offset;
    traversal::EdgeLinks links;
    if (slot[O::active] == 0) return links;
    links.id = id;
    links.sourceNodeId = field(slot, O::source);
    links.targetNodeId = field(slot, O::target);
    links.typeId = field(slot, O::type);
    links.nextOutEdgeId = field(slot, O::nextOut);
    links.nextInEdgeId = field(slot, O::nextIn);
    links.active = true;
    return links;
}

}  // namespace

template <class T, class Read>
bool DataManager::readStoredInPlace(int64_t id, Read& read, const RecordReader::SlotPlace& place) const {
    // The sources getEntityFromMemoryOrDisk asks before the file.
    const CommittedSnapshot* const snapshot = currentSnapshot_;
    if (snapshot != nullptr ? snapshotChanges<T>(*snapshot).contains(id) : persistenceManager_->isDirty<T>(id))
        return false;
    const uint8_t* slot = nullptr;
    const SegmentReading reading =
        reader_->readCachedSlot(static_cast<uint32_t>(EntityTypeOf<T>::value), id, place, slot);
    if (!reading) return false;
    read(slot);
    return true;
}

DataManager::EdgeLinks DataManager::getEdgeLinks(int64_t id) const {
    const CommittedSnapshot* const snapshot = currentSnapshot_;
    if (snapshot != nullptr ? snapshot->edges.contains(id) : persistenceManager_->isDirty<Edge>(id))
        return edgeLinksOf(getEdge(id));
    return storedEdgeLinks(id);
}

DataManager::EdgeLinks DataManager::edgeLinksOf(const Edge& edge) {
    EdgeLinks links;
    links.id = edge.getId();
    links.sourceNodeId = edge.getSourceNodeId();
    links.targetNodeId = edge.getTargetNodeId();
    links.typeId = edge.getTypeId();
    links.nextOutEdgeId = edge.getNextOutEdgeId();
    links.nextInEdgeId = edge.getNextInEdgeId();
    links.active = edge.isActive();
    return links;
}

DataManager::EdgeLinks DataManager::storedEdgeLinks(int64_t id) const {
    return storedEdgeLinks(id, RecordReader::SlotPlace{});
}

DataManager::EdgeLinks DataManager::storedEdgeLinks(int64_t id, const RecordReader::SlotPlace& place) const {
    const uint8_t* slot = nullptr;
    if (const SegmentReading reading = reader_->readCachedSlot(static_cast<uint32_t>(EntityTypeOf<Edge>::value), id,
                                                               place, slot))
        return slotLinks(id, slot);
    return edgeLinksOf(getEdge(id));
}

DataManager::EdgeLinks DataManager::getEdgeLinks(int64_t id, ChainReads& reads) const {
    using O = Edge::Offset;
    const int64_t previous = reads.lastId;
    reads.lastId = id;
    // The sources getEntityFromMemoryOrDisk asks before the file.
    const CommittedSnapshot* const snapshot = currentSnapshot_;
    if (snapshot != nullptr ? snapshot->edges.contains(id) : persistenceManager_->isDirty<Edge>(id))
        return edgeLinksOf(getEdge(id));
    if (const uint8_t* slot = reader_->heldSlot(id, reads.held)) {
        // A slot of another record (or none) goes the long way, which
        // reports the damage.
        if (field(slot, O::id) != id) return edgeLinksOf(getEdge(id));
        return slotLinks(id, slot);
    }
    // Only an edge near the one before may share its segment: a chain of
    // edges made one after another. Its segment is held for the next ones;
    // edges strewn over the file take the plain read, which holds nothing.
    const int64_t apart = id > previous ? id - previous : previous - id;
    if (previous == 0 || apart >= static_cast<int64_t>(DatabaseFileLayout::SLOTS_PER_SEGMENT))
        return storedEdgeLinks(id, reads.next);
    const Edge edge = reader_->readStoredEntityHeld<Edge>(id, reads.held);
    // The stored read gives the empty record for an inactive slot.
    if (edge.getId() == 0 || !edge.isActive()) return EdgeLinks{};
    return edgeLinksOf(edge);
}

void DataManager::prefetchEdge(int64_t id, ChainReads& reads) const {
    if (const uint8_t* slot = reader_->heldSlot(id, reads.held)) {
        __builtin_prefetch(slot);
        __builtin_prefetch(slot + 64);
        return;
    }
    reader_->prefetchSlot(static_cast<uint32_t>(EntityTypeOf<Edge>::value), id, reads.next);
}

std::pair<int64_t, int64_t> DataManager::getNodeChainHeads(int64_t id) const {
    using O = Node::Offset;
    std::pair<int64_t, int64_t> heads{0, 0};
    auto read = [&](const uint8_t* slot) {
        if (slot[O::active] != 0) heads = {field(slot, O::firstOut), field(slot, O::firstIn)};
    };
    if (readStoredInPlace<Node>(id, read)) return heads;
    const Node node = getNode(id);
    return {node.getFirstOutEdgeId(), node.getFirstInEdgeId()};
}

bool DataManager::nodeHasLabels(int64_t id, const std::vector<int64_t>& labelIds) const {
    return nodeHasLabels(id, labelIds, RecordReader::SlotPlace{});
}

size_t DataManager::countNodesWithLabels(const int64_t* ids, size_t count, const std::vector<int64_t>& labelIds) const {
    constexpr size_t kAhead = 32;
    RecordReader::SlotPlace places[kAhead];
    const auto kind = static_cast<uint32_t>(EntityTypeOf<Node>::value);
    size_t wanted = 0;
    for (size_t first = 0; first < count; first += kAhead) {
        const size_t n = std::min(kAhead, count - first);
        for (size_t i = 0; i < n; ++i) reader_->prefetchSlot(kind, ids[first + i], places[i]);
        for (size_t i = 0; i < n; ++i)
            if (nodeHasLabels(ids[first + i], labelIds, places[i])) ++wanted;
    }
    return wanted;
}

bool DataManager::nodeHasLabels(int64_t id, const std::vector<int64_t>& labelIds,
                                const RecordReader::SlotPlace& place) const {
    using O = Node::Offset;
    bool wanted = false;
    auto read = [&](const uint8_t* slot) {
        if (slot[O::active] == 0) return;
        // As the decoder reads it: a damaged count never passes the six.
        const size_t count = std::min<size_t>(slot[O::labelCount], Node::MAX_LABELS);
        wanted = std::all_of(labelIds.begin(), labelIds.end(), [&](int64_t token) {
            for (size_t i = 0; i < count; ++i)
                if (field(slot, O::labels + 8 * i) == token) return true;
            return false;
        });
    };
    if (readStoredInPlace<Node>(id, read, place)) return wanted;
    const Node node = getNode(id);
    if (!node.isActive()) return false;
    return std::all_of(labelIds.begin(), labelIds.end(), [&](int64_t token) { return node.hasLabelId(token); });
}

void DataManager::findEdgeLinksByNode(int64_t nodeId, const std::string& direction,
                                      std::vector<EdgeLinks>& out) const {
    using Chain = traversal::RelationshipTraversal::ChainDirection;
    findEdgeLinksByNode(nodeId,
                        direction == "out" ? Chain::Outgoing : direction == "in" ? Chain::Incoming : Chain::Both, out);
}

void DataManager::findEdgeLinksByNode(int64_t nodeId, traversal::RelationshipTraversal::ChainDirection direction,
                                      std::vector<EdgeLinks>& out) const {
    out.clear();
    // As findEdgesByNode: no walk before initialize.
    if (!relationshipTraversal_) throw std::logic_error("The data manager is not initialized: call initialize first.");
    traversal::RelationshipTraversal::appendEdgeLinks(*this, nodeId, direction, out);
}

}  // namespace graph::storage
