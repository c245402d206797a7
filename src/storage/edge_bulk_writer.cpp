/*
 * Collects relationships in memory as parallel arrays and stores them in one go at the end. add
 * checks a batch, takes its ids, sets the links known so far and appends one entry per
 * relationship; finish stores the node heads through storeHeads, then the records through
 * storeEdges, and releases the arrays. Both steps use headOut_ and headIn_, indexed by node id,
 * where 0 means no chain and another value is a position plus one. storeHeads needs their final
 * contents while storeEdges clears and replays them, so that order is fixed.
 */
#include "storage/edge_bulk_writer.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>

#include "core/node.hpp"
#include "core/serializer.hpp"
#include "storage/data_manager.hpp"
#include "storage/entity_managers.hpp"
#include "storage/persistence_manager.hpp"
#include "storage/segment_index_manager.hpp"
#include "storage/transaction_context.hpp"

namespace graph::storage {

namespace {

// Records handed to the registry per call, as the importer's batches.
constexpr size_t kRun = 10000;

// Accepts 0 to 4294967295 and throws for the rest, so the cast cannot change the value; what names
// the quantity in the message.
uint32_t narrow(int64_t value, const char* what) {
    if (value < 0 || value > std::numeric_limits<uint32_t>::max()) {
        throw std::runtime_error(std::string("A bulk load takes ") + what + " up to 4294967295, not " +
                                 std::to_string(value) + ".");
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

EdgeBulkWriter::EdgeBulkWriter(const DataManager& dm) : dm_(dm) {
    const DataManager::ThreadView view = DataManager::currentThreadView();
    const std::shared_ptr<TransactionContext>& context = dm.getTransactionContext();
    if (view.readOnlyMode || view.snapshot != nullptr || (context && context->isActive())) {
        throw std::logic_error("A bulk load of relationships runs outside any transaction.");
    }
    const auto kind = static_cast<uint32_t>(EntityType::Edge);
    // Saved relationships show up in the segment index and unsaved ones in the change registry, so
    // both must be empty before links can start from bare chains.
    if (!dm.getSegmentIndexManager()->getSegmentIndexForType(kind).empty() ||
        !dm.getPersistenceManager()->getAllDirtyInfos<Edge>().empty()) {
        throw std::logic_error("A bulk load of relationships needs a graph without relationships.");
    }
}

void EdgeBulkWriter::add(std::vector<Edge>& edges) {
    if (DataManager::currentThreadView().readOnlyMode) {
        throw std::runtime_error("Cannot perform write operation in read-only transaction");
    }
    for (const Edge& edge : edges) utils::requireStorable(edge.getProperties());
    if (edges.empty()) return;
    EntityObserverManager& observers = dm_.getObserverManager();
    for (const Edge& edge : edges) observers.validateEdgeInsert(edge, edge.getProperties());
    observers.validateEdgesInsert(edges);
    // Checked before any id is taken, so that a refusal stores nothing.
    for (const Edge& edge : edges) {
        narrow(edge.getSourceNodeId(), "node ids");
        narrow(edge.getTargetNodeId(), "node ids");
        narrow(edge.getTypeId(), "relationship type tokens");
    }
    // Bounding the total also keeps every position + 1 inside 32 bits, so it cannot wrap to 0, the
    // mark for no link.
    narrow(static_cast<int64_t>(size() + edges.size()), "relationships");

    for (const Edge& edge : edges) {
        if (edge.getId() != 0) throw std::logic_error("A bulk load of relationships gives every one a new id.");
    }
    dm_.getEdgeManager()->assignIds(edges);
    if (firstId_ == 0) firstId_ = edges.front().getId();
    // size() still excludes this batch here, so with firstId_ 101 and 3 relationships held, the
    // new ids must run 104, 105 and on. Later steps derive an id from its position, which a gap
    // would break.
    for (size_t k = 0; k < edges.size(); ++k) {
        if (edges[k].getId() != firstId_ + static_cast<int64_t>(size() + k)) {
            throw std::logic_error("A bulk load of relationships needs consecutive new ids.");
        }
    }

    // The links as single adds in this order set them: the chains so far
    // give each edge its next links now; its prev links come with the edges
    // after it.
    for (Edge& edge : edges) {
        const auto position = static_cast<uint32_t>(size());
        const uint32_t source = narrow(edge.getSourceNodeId(), "node ids");
        const uint32_t target = narrow(edge.getTargetNodeId(), "node ids");
        const size_t highest = std::max(source, target);
        // Both arrays grow together, by about half or more, to keep resizing rare: at length 100,
        // node 120 gives max(121, 150) = 150.
        if (headOut_.size() <= highest) {
            const size_t grown = std::max<size_t>(highest + 1, headOut_.size() * 3 / 2);
            headOut_.resize(grown, 0);
            headIn_.resize(grown, 0);
        }
        // A head of 3 with firstId_ 101 means the third relationship, id 103. The old heads must
        // be read here and for the back links below before they are replaced.
        edge.setNextOutEdgeId(headOut_[source] == 0 ? 0 : firstId_ + headOut_[source] - 1);
        edge.setNextInEdgeId(headIn_[target] == 0 ? 0 : firstId_ + headIn_[target] - 1);
        edge.setPrevOutEdgeId(0);
        edge.setPrevInEdgeId(0);
        // The old head learns its successor only in prevOut_ and prevIn_; its edge object, even
        // one in this batch, keeps prev 0.
        if (headOut_[source] != 0) prevOut_[headOut_[source] - 1] = position + 1;
        if (headIn_[target] != 0) prevIn_[headIn_[target] - 1] = position + 1;
        headOut_[source] = position + 1;
        headIn_[target] = position + 1;
        source_.push_back(source);
        target_.push_back(target);
        type_.push_back(static_cast<uint32_t>(edge.getTypeId()));
        property_.push_back(0);
        prevOut_.push_back(0);
        prevIn_.push_back(0);
    }
    observers.notifyEdgesAdded(edges);
    PropertyManager& properties = *dm_.getPropertyManager();
    const size_t first = size() - edges.size();
    for (size_t k = 0; k < edges.size(); ++k) {
        Edge& edge = edges[k];
        if (edge.getProperties().empty()) continue;
        properties.storeProperties(edge);
        // Record 5 of storage kind 1 packs to 5 * 256 + 1 = 1281; storeEdges splits it again, and
        // 0 stays the mark for no properties.
        property_[first + k] = static_cast<uint64_t>(edge.getPropertyEntityId()) << 8 |
                               static_cast<uint8_t>(edge.getPropertyStorageType());
    }
}

// With nothing added this returns before touching storage, which also makes a second call do
// nothing, since source_ is emptied at the end.
void EdgeBulkWriter::finish() {
    if (size() == 0) return;
    storeHeads();
    storeEdges();
    source_ = {};
    target_ = {};
    type_ = {};
    property_ = {};
    prevOut_ = {};
    prevIn_ = {};
    headOut_ = {};
    headIn_ = {};
}

void EdgeBulkWriter::storeHeads() {
    std::vector<int64_t> ids;
    std::vector<LinkChange<Node>> links(kRun);
    auto store = [&] {
        const std::function<bool(size_t, Node&)> change = [&](size_t k, Node& node) {
            if (node.getId() == 0) {
                throw std::runtime_error("Relationships name node " + std::to_string(ids[k]) +
                                         ", which is not stored.");
            }
            if (node.getFirstOutEdgeId() != 0 || node.getFirstInEdgeId() != 0) {
                throw std::logic_error("A bulk load of relationships needs nodes without relationships.");
            }
            const auto id = static_cast<size_t>(ids[k]);
            if (headOut_[id] != 0) node.setFirstOutEdgeId(firstId_ + headOut_[id] - 1);
            if (headIn_[id] != 0) node.setFirstInEdgeId(firstId_ + headIn_[id] - 1);
            return true;
        };
        dm_.changeLinks<Node>(ids, std::span<LinkChange<Node>>(links).first(ids.size()), change);
        // No undo record: this runs outside any transaction.
        for (size_t k = 0; k < ids.size(); ++k) dm_.announceLinks(links[k], false);
        ids.clear();
    };
    // Walks node ids upward, skipping those no relationship names, and stores them in runs of at
    // most kRun; the remainder goes out after the loop.
    for (size_t id = 0; id < headOut_.size(); ++id) {
        if (headOut_[id] == 0 && headIn_[id] == 0) continue;
        ids.push_back(static_cast<int64_t>(id));
        if (ids.size() == kRun) store();
    }
    if (!ids.empty()) store();
}

void EdgeBulkWriter::storeEdges() {
    // The heads again from the start: each edge's next links are the heads
    // its addition found.
    std::fill(headOut_.begin(), headOut_.end(), 0);
    std::fill(headIn_.begin(), headIn_.end(), 0);
    auto idAt = [this](uint32_t positionPlusOne) {
        return positionPlusOne == 0 ? int64_t{0} : firstId_ + positionPlusOne - 1;
    };
    EdgeManager& manager = *dm_.getEdgeManager();
    std::vector<Edge> run;
    run.reserve(std::min<size_t>(kRun, size()));
    // Replays the additions in order. If the first two relationships leave the same node, the
    // first finds head 0 and gets next 0, and the second finds head 1 and gets next firstId_;
    // prevOut_[0] is 2, which gives the first firstId_ + 1 as its prev.
    for (size_t at = 0; at < size(); ++at) {
        const uint32_t source = source_[at];
        const uint32_t target = target_[at];
        Edge edge(firstId_ + static_cast<int64_t>(at), source, target, type_[at]);
        edge.setNextOutEdgeId(idAt(headOut_[source]));
        edge.setNextInEdgeId(idAt(headIn_[target]));
        edge.setPrevOutEdgeId(idAt(prevOut_[at]));
        edge.setPrevInEdgeId(idAt(prevIn_[at]));
        if (const uint64_t property = property_[at]; property != 0) {
            edge.setPropertyEntityId(static_cast<int64_t>(property >> 8),
                                     static_cast<PropertyStorageType>(property & 0xFF));
        }
        headOut_[source] = static_cast<uint32_t>(at + 1);
        headIn_[target] = static_cast<uint32_t>(at + 1);
        run.push_back(std::move(edge));
        if (run.size() == kRun) {
            manager.addBatch(run);
            run.clear();
        }
    }
    // The last run may be empty, which addBatch ignores; the ids are already set, so no new ones
    // are drawn.
    manager.addBatch(run);
}

}  // namespace graph::storage
