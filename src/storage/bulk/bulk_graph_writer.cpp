/*
 * Takes batches of nodes and relationships, gives them ids and stores their properties at once,
 * but keeps the rest only as a few numbers per record. Everything is indexed by position, the id
 * less the first id of its kind, and chain entries hold position + 1 so that 0 can mean none.
 * addEdges links each new relationship in front of its source's and target's chains. finish then
 * rebuilds full records from those numbers and hands them to the managers in runs, nodes first.
 * The end nodes must have been added before the relationships that use them.
 */
#include "storage/bulk/bulk_graph_writer.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/serializer.hpp"
#include "storage/file/segment_index_manager.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/entity_managers.hpp"
#include "storage/graph/transaction_context.hpp"
#include "storage/pager/persistence_manager.hpp"

namespace graph::storage {

namespace {

// Records handed to the registry per call, as the importer's batches.
constexpr size_t kRun = 10000;

// Some callers use it only for the exception. Counts up to 4294967295 are allowed, so a position
// plus one still fits in 32 bits. A negative id cast to uint64_t becomes huge and is refused as
// well.
uint32_t narrow(uint64_t value, const char* what) {
    if (value > std::numeric_limits<uint32_t>::max()) {
        throw std::runtime_error(std::string("A bulk load takes up to 4294967295 ") + what + ".");
    }
    return static_cast<uint32_t>(value);
}

// Looks in both places a record can be: the segments listed for the file and the changes not yet
// saved. One listed segment is enough to answer false, whatever it holds.
template <class T>
bool noneStored(const DataManager& dm) {
    const auto kind = static_cast<uint32_t>(EntityTypeOf<T>::value);
    return dm.getSegmentIndexManager()->getSegmentIndexForType(kind).empty() &&
           dm.getPersistenceManager()->getAllDirtyInfos<T>().empty();
}

// The property link as held: record id and storage kind in one number.
template <class T>
uint64_t propertyLink(const T& entity) {
    // Record id 5 with storage kind 2 gives 5 * 256 + 2 = 1282. setPropertyLink takes it apart
    // again: 1282 >> 8 is 5 and 1282 & 0xFF is 2.
    return static_cast<uint64_t>(entity.getPropertyEntityId()) << 8 |
           static_cast<uint8_t>(entity.getPropertyStorageType());
}

template <class T>
void setPropertyLink(T& entity, uint64_t link) {
    // A link of 0 leaves the new record as it was constructed.
    if (link != 0) entity.setPropertyEntityId(static_cast<int64_t>(link >> 8), static_cast<PropertyStorageType>(link & 0xFF));
}

// The ids the manager gave must follow first + held, one by one.
template <class T>
void takeIds(BaseEntityManager<T>& manager, std::vector<T>& entities, int64_t& first, size_t held) {
    // Needs a non-empty batch, as front() is read below; both callers return early on an empty
    // one. held is the number of records of this kind before the batch.
    for (const T& entity : entities) {
        if (entity.getId() != 0) throw std::logic_error("A bulk load gives every record a new id.");
    }
    manager.assignIds(entities);
    // The first batch fixes the base that every position is counted from.
    if (first == 0) first = entities.front().getId();
    for (size_t k = 0; k < entities.size(); ++k) {
        // With first 101 and 3 records held, the next batch must get 104, 105 and so on. A gap
        // would break the rule that id = first + position, on which finish rebuilds every id.
        if (entities[k].getId() != first + static_cast<int64_t>(held + k)) {
            throw std::logic_error("A bulk load needs consecutive new ids.");
        }
    }
}

}  // namespace

BulkGraphWriter::BulkGraphWriter(const DataManager& dm) : dm_(dm) {
    const DataManager::ThreadView view = DataManager::currentThreadView();
    const std::shared_ptr<TransactionContext>& context = dm.getTransactionContext();
    // The thread's own view is tested along with the manager's transaction, so a read-only thread
    // or one holding a snapshot is refused too.
    if (view.readOnlyMode || view.snapshot != nullptr || (context && context->isActive())) {
        throw std::logic_error("A bulk load runs outside any transaction.");
    }
    if (!noneStored<Node>(dm) || !noneStored<Edge>(dm)) {
        throw std::logic_error("A bulk load needs a graph without nodes and relationships.");
    }
}

// Gives the index of the label list in labelSets_, adding the list if it is new. Lists with the
// same labels in another order count as different, so each node gets its labels back in its own
// order.
uint32_t BulkGraphWriter::labelSet(std::span<const int64_t> labels) {
    // Nodes of one file mostly share their labels.
    if (!labelSets_.empty() && std::ranges::equal(labelSets_.back(), labels)) {
        return static_cast<uint32_t>(labelSets_.size() - 1);
    }
    std::vector<int64_t> key(labels.begin(), labels.end());
    // The map copies the key, so the vector can still be moved into labelSets_ below. The size
    // before that push is the index the list will have.
    const auto [at, added] = labelSetIds_.try_emplace(key, static_cast<uint32_t>(labelSets_.size()));
    if (added) labelSets_.push_back(std::move(key));
    return at->second;
}

void BulkGraphWriter::addNodes(std::vector<Node>& nodes) {
    // Checked even for an empty batch, before the early return.
    dm_.checkWritable();
    for (const Node& node : nodes) utils::requireStorable(node.getProperties());
    if (nodes.empty()) return;
    EntityObserverManager& observers = dm_.getObserverManager();
    for (const Node& node : nodes) observers.validateNodeInsert(node, node.getProperties());
    // Validators run before takeIds, so a refusal comes while no id has been given and nothing is
    // held.
    observers.validateNodesInsert(nodes);
    narrow(nodeCount() + nodes.size(), "nodes");

    // nodeCount() must still be the old count here; the loop below raises it with each entry of
    // nodeLabels_.
    takeIds(*dm_.getNodeManager(), nodes, firstNode_, nodeCount());
    observers.notifyNodesAdded(nodes);
    PropertyManager& properties = *dm_.getPropertyManager();
    for (Node& node : nodes) {
        // Comes before propertyLink is read, since storing the properties is what settles the
        // record's link.
        if (!node.getProperties().empty()) properties.storeProperties(node);
        nodeLabels_.push_back(labelSet(node.labelIdSpan()));
        nodeProperty_.push_back(propertyLink(node));
    }
    while (headOut_.size() < nodeCount()) {
        headOut_.push_back(0);
        headIn_.push_back(0);
    }
}

void BulkGraphWriter::addEdges(std::vector<Edge>& edges) {
    dm_.checkWritable();
    for (const Edge& edge : edges) utils::requireStorable(edge.getProperties());
    if (edges.empty()) return;
    EntityObserverManager& observers = dm_.getObserverManager();
    for (const Edge& edge : edges) observers.validateEdgeInsert(edge, edge.getProperties());
    observers.validateEdgesInsert(edges);
    // Checked before any id is taken, so that a refusal stores nothing.
    auto position = [this](int64_t node) {
        // Unsigned on purpose: an id below firstNode_ wraps to a huge number, so one comparison
        // with nodeCount() covers both sides. With firstNode_ 101 and 3 nodes, id 103 gives 2 and
        // id 100 gives 2^64 - 1.
        return static_cast<uint64_t>(node) - static_cast<uint64_t>(firstNode_);
    };
    for (const Edge& edge : edges) {
        if (nodeCount() == 0 || position(edge.getSourceNodeId()) >= nodeCount() ||
            position(edge.getTargetNodeId()) >= nodeCount()) {
            throw std::logic_error("A bulk load links only the nodes it added.");
        }
        narrow(static_cast<uint64_t>(edge.getTypeId()), "relationship type tokens");
    }
    narrow(edgeCount() + edges.size(), "relationships");

    takeIds(*dm_.getEdgeManager(), edges, firstEdge_, edgeCount());
    // The links as single adds in this order set them: the chains so far
    // give each edge its next links now; its prev links come with the edges
    // after it.
    auto idOf = [this](uint32_t positionPlusOne) {
        return positionPlusOne == 0 ? int64_t{0} : firstEdge_ + positionPlusOne - 1;
    };
    for (Edge& edge : edges) {
        // Position + 1 of this edge, read before source_ grows below.
        const auto self = static_cast<uint32_t>(edgeCount() + 1);
        const auto source = static_cast<uint32_t>(position(edge.getSourceNodeId()));
        const auto target = static_cast<uint32_t>(position(edge.getTargetNodeId()));
        // The old heads must be read before this edge replaces them. With firstEdge_ 201, two
        // edges from one node go like this: the first finds head 0 and gets next 0, the second
        // finds head 1, gets next 201 and sets prevOut_[0] to 2.
        edge.setNextOutEdgeId(idOf(headOut_[source]));
        edge.setNextInEdgeId(idOf(headIn_[target]));
        edge.setPrevOutEdgeId(0);
        edge.setPrevInEdgeId(0);
        if (headOut_[source] != 0) prevOut_[headOut_[source] - 1] = self;
        if (headIn_[target] != 0) prevIn_[headIn_[target] - 1] = self;
        headOut_[source] = self;
        headIn_[target] = self;
        source_.push_back(source);
        target_.push_back(target);
        type_.push_back(static_cast<uint32_t>(edge.getTypeId()));
        prevOut_.push_back(0);
        prevIn_.push_back(0);
    }
    // Observers are told once ids and links are set on the whole batch.
    observers.notifyEdgesAdded(edges);
    PropertyManager& properties = *dm_.getPropertyManager();
    // The loop above has already counted this batch, so taking its size off gives the position of
    // its first edge.
    const size_t first = edgeCount() - edges.size();
    for (size_t k = 0; k < edges.size(); ++k) {
        Edge& edge = edges[k];
        if (edge.getProperties().empty()) continue;
        properties.storeProperties(edge);
        // Entries are added in rising position, which storeEdges relies on to read them with a
        // single cursor.
        edgeProperty_.emplace_back(static_cast<uint32_t>(first + k), propertyLink(edge));
    }
}

void BulkGraphWriter::finish() {
    // Nodes must go first: storeNodes reads the final chain heads, which storeEdges sets back to
    // 0.
    storeNodes();
    storeEdges();
    // Stored once: what is held goes, and the next records start anew.
    firstNode_ = firstEdge_ = 0;
    nodeLabels_ = {};
    nodeProperty_ = {};
    headOut_ = {};
    headIn_ = {};
    labelSets_ = {};
    labelSetIds_ = {};
    source_ = {};
    target_ = {};
    type_ = {};
    edgeProperty_ = {};
    prevOut_ = {};
    prevIn_ = {};
}

// Rebuilds each node from its position: its id, its labels in their stored order, its property
// link and the heads of both chains as the last addEdges left them.
void BulkGraphWriter::storeNodes() {
    auto idOf = [this](uint32_t positionPlusOne) {
        return positionPlusOne == 0 ? int64_t{0} : firstEdge_ + positionPlusOne - 1;
    };
    NodeManager& manager = *dm_.getNodeManager();
    std::vector<Node> run;
    run.reserve(std::min(kRun, nodeCount()));
    for (size_t at = 0; at < nodeCount(); ++at) {
        Node node(firstNode_ + static_cast<int64_t>(at), 0);
        for (const int64_t label : labelSets_[nodeLabels_[at]]) node.addLabelId(label);
        setPropertyLink(node, nodeProperty_[at]);
        node.setFirstOutEdgeId(idOf(headOut_[at]));
        node.setFirstInEdgeId(idOf(headIn_[at]));
        run.push_back(std::move(node));
        if (run.size() == kRun) {
            manager.addBatch(run);
            run.clear();
        }
    }
    // Stores what is left: 25000 nodes go as 10000, 10000 and 5000. The run is empty when the
    // count is a multiple of kRun.
    manager.addBatch(run);
}

// Replays the additions in order to find the next links again, which saves holding two more
// numbers per edge. The prev links name later edges, which a forward pass has not met yet, so they
// come from prevOut_ and prevIn_.
void BulkGraphWriter::storeEdges() {
    // The heads again from the start: each edge's next links are the heads
    // its addition found.
    for (size_t at = 0; at < headOut_.size(); ++at) headOut_[at] = headIn_[at] = 0;
    size_t nextProperty = 0;
    auto idOf = [this](uint32_t positionPlusOne) {
        return positionPlusOne == 0 ? int64_t{0} : firstEdge_ + positionPlusOne - 1;
    };
    EdgeManager& manager = *dm_.getEdgeManager();
    std::vector<Edge> run;
    run.reserve(std::min(kRun, edgeCount()));
    for (size_t at = 0; at < edgeCount(); ++at) {
        const uint32_t source = source_[at];
        const uint32_t target = target_[at];
        Edge edge(firstEdge_ + static_cast<int64_t>(at), firstNode_ + source, firstNode_ + target, type_[at]);
        edge.setNextOutEdgeId(idOf(headOut_[source]));
        edge.setNextInEdgeId(idOf(headIn_[target]));
        edge.setPrevOutEdgeId(idOf(prevOut_[at]));
        edge.setPrevInEdgeId(idOf(prevIn_[at]));
        // Moves on only when the entry belongs to this edge, so edges without properties pass by
        // it.
        if (nextProperty < edgeProperty_.size() && edgeProperty_[nextProperty].first == at) {
            setPropertyLink(edge, edgeProperty_[nextProperty++].second);
        }
        // Set after the next links are read, or the edge would name itself as its own next.
        headOut_[source] = static_cast<uint32_t>(at + 1);
        headIn_[target] = static_cast<uint32_t>(at + 1);
        run.push_back(std::move(edge));
        if (run.size() == kRun) {
            manager.addBatch(run);
            run.clear();
        }
    }
    manager.addBatch(run);
}

}  // namespace graph::storage
