#include "query/execution/operators/traversal_operator.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "query/query_context.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/relationship_traversal.hpp"

namespace graph::query::execution::operators {

namespace {

struct Hop {
    Hop(Edge&& e, Node&& n) : edge(std::move(e)), node(std::move(n)) {}
    Edge edge;
    Node node;
};

}  // namespace

TraversalOperator::TraversalOperator(std::shared_ptr<storage::DataManager> dataManager,
                                     std::unique_ptr<PhysicalOperator> child, std::string sourceVariable,
                                     std::string edgeVariable, std::string targetVariable, std::string edgeType,
                                     std::string direction, std::optional<std::vector<std::string>> targetKeys,
                                     std::optional<std::vector<std::string>> edgeKeys)
    : dataManager(std::move(dataManager)),
      child(std::move(child)),
      sourceVariable(std::move(sourceVariable)),
      edgeVariable(std::move(edgeVariable)),
      targetVariable(std::move(targetVariable)),
      edgeType(std::move(edgeType)),
      direction(std::move(direction)),
      targetKeys(std::move(targetKeys)),
      edgeKeys(std::move(edgeKeys)) {}

void TraversalOperator::setDistinctEdges(std::vector<std::string> names) { distinctEdges = std::move(names); }

void TraversalOperator::boundEdgeIds(const Record& row, const std::vector<std::string>& names,
                                     std::vector<int64_t>& ids) {
    ids.clear();
    for (const auto& name : names) {
        if (const Edge* edge = row.findEdge(name)) {
            ids.push_back(edge->getId());
            continue;
        }
        const PropertyValue* value = row.findValue(name);
        if (value == nullptr || !value->holds<PropertyValue::List>()) continue;
        for (const auto& element : value->get<PropertyValue::List>()) {
            if (!element.holds<PropertyValue::Map>()) continue;
            const auto& map = element.get<PropertyValue::Map>();
            auto id = map.find("_id");
            if (id != map.end() && id->second.holds<int64_t>()) ids.push_back(id->second.get<int64_t>());
        }
    }
}

void TraversalOperator::open() {
    if (child) child->open();
    if (edgeType.empty()) {
        edgeTypeId = 0;
    } else {
        const int64_t token = typeLookup_.resolve(*dataManager, edgeType);
        edgeTypeId = token == 0 ? -1 : token;
    }
}

RecordBatch TraversalOperator::next() {
    RecordBatch input = child->next();
    if (!input) return std::nullopt;

    std::vector<Record> output;
    output.reserve(input->size() * 2);
    // The chains of a group of rows are walked side by side, so that their
    // reads overlap; each row still takes its own chain whole, in row order.
    const traversal::RelationshipTraversal* walker = nullptr;
    sources.clear();
    if (input->size() > 1) {
        for (const Record& row : *input)
            if (const Node* source = row.findNode(sourceVariable)) sources.push_back(source->getId());
        if (sources.size() > 1) walker = dataManager->getRelationshipTraversal().get();
    }
    size_t walkAt = 0;
    size_t groupStart = 0;
    size_t groupEnd = 0;
    for (Record& row : *input) {
        const Node* source = row.findNode(sourceVariable);
        if (source == nullptr) continue;
        const int64_t sourceId = source->getId();
        // Bindings the row already holds restrict the hop instead of being replaced.
        // Anonymous elements ("") are never conditions: the row's "" binds
        // the previous anonymous node or relationship of the pattern.
        const Node* boundTarget = targetVariable.empty() ? nullptr : row.findNode(targetVariable);
        const Edge* boundEdge = edgeVariable.empty() ? nullptr : row.findEdge(edgeVariable);
        const int64_t wantedTarget = boundTarget != nullptr ? boundTarget->getId() : 0;
        const int64_t wantedEdge = boundEdge != nullptr ? boundEdge->getId() : 0;
        // Kept apart: the row's own binding is replaced by its first hop.
        const Record::SharedNode boundShared =
            targetUnread && boundTarget != nullptr ? row.shareNode(targetVariable) : Record::SharedNode();

        // The row takes its first hop's bindings itself and is copied for
        // each further hop, so a copy replaces the two bindings in place
        // instead of growing its lists; the row goes to its first hop's
        // place in the output when its hops are done.
        size_t firstHop = output.size();
        bool extended = false;
        boundEdgeIds(row, distinctEdges, excludedEdges);
        loopsTaken.clear();
        const bool bothChains = direction != "out" && direction != "in";
        if (walker != nullptr) {
            if (walkAt == groupEnd) {
                groupStart = groupEnd;
                groupEnd = std::min(sources.size(), groupStart + kWalkGroup);
                walker->beginWalks(std::span<const int64_t>(sources).subspan(groupStart, groupEnd - groupStart),
                                   chainDirection(), walks, kReadAhead);
            }
            auto& walk = walks[walkAt++ - groupStart];
            walker->finishWalk(walk);
            edges.swap(walk.edges);
        } else {
            dataManager->findEdgesByNode(sourceId, direction, edges);
        }
        // The far nodes' records are read next: asked for a window ahead,
        // their misses overlap.
        const bool ask = !targetUnread && edges.size() > 1;
        if (ask) {
            far.clear();
            for (size_t k = 0; k < edges.size() && k < kFarAhead; ++k) far.push_back(farEnd(edges[k], sourceId));
            dataManager->prefetchNodes(far.data(), far.size());
        }
        for (size_t k = 0; k < edges.size(); ++k) {
            Edge& edge = edges[k];
            if (ask && k + kFarAhead < edges.size()) {
                const int64_t ahead = farEnd(edges[k + kFarAhead], sourceId);
                dataManager->prefetchNodes(&ahead, 1);
            }
            if (queryContext != nullptr) queryContext->checkGuard();
            if (edgeTypeId != 0 && edge.getTypeId() != edgeTypeId) continue;
            if (boundEdge != nullptr && edge.getId() != wantedEdge) continue;
            if (std::find(excludedEdges.begin(), excludedEdges.end(), edge.getId()) != excludedEdges.end()) continue;
            if (bothChains && edge.getSourceNodeId() == edge.getTargetNodeId()) {
                if (std::find(loopsTaken.begin(), loopsTaken.end(), edge.getId()) != loopsTaken.end()) continue;
                loopsTaken.push_back(edge.getId());
            }
            const int64_t otherId = farEnd(edge, sourceId);
            if (boundTarget != nullptr && otherId != wantedTarget) continue;

            Node other;
            if (targetUnread) {
                // A bound far node stays as bound.
                if (boundShared) other = *boundShared;
                other.setId(otherId);
            } else {
                other = dataManager->getNode(otherId);
                if (!other.isActive()) continue;
            }
            // Both records were just read: their maps come without a second read.
            edge.setProperties(edgeKeys ? dataManager->getEdgeProperties(edge, *edgeKeys)
                                        : dataManager->getEdgeProperties(edge));
            if (!targetUnread) {
                other.setProperties(targetKeys ? dataManager->getNodeProperties(other, *targetKeys)
                                               : dataManager->getNodeProperties(other));
            }
            // The hop's edge and far node share one allocation: a row's two
            // new bindings live and die together.
            auto hop = std::make_shared<const Hop>(std::move(edge), std::move(other));
            const Node* farNode = &hop->node;
            Record::SharedEdge sharedEdge(hop, &hop->edge);
            Record::SharedNode sharedNode(std::move(hop), farNode);
            if (!extended) {
                // The bound names found above are not used past this point.
                row.setEdge(edgeVariable, std::move(sharedEdge));
                row.setNode(targetVariable, std::move(sharedNode));
                firstHop = output.size();
                output.emplace_back();
                extended = true;
                continue;
            }
            Record copy = row;
            copy.setEdge(edgeVariable, std::move(sharedEdge));
            copy.setNode(targetVariable, std::move(sharedNode));
            output.push_back(std::move(copy));
        }
        if (extended) output[firstHop] = std::move(row);
    }
    return output;
}

traversal::RelationshipTraversal::ChainDirection TraversalOperator::chainDirection() const {
    using Chain = traversal::RelationshipTraversal::ChainDirection;
    return direction == "out" ? Chain::Outgoing : direction == "in" ? Chain::Incoming : Chain::Both;
}

void TraversalOperator::close() {
    if (child) child->close();
    releaseRunBuffer(edges);
    releaseRunBuffer(walks);
    releaseRunBuffer(sources);
    releaseRunBuffer(far);
    excludedEdges.clear();
    loopsTaken.clear();
}

std::vector<std::string> TraversalOperator::getOutputVariables() const {
    std::vector<std::string> names = child->getOutputVariables();
    names.push_back(edgeVariable);
    names.push_back(targetVariable);
    return names;
}

std::string TraversalOperator::toString() const {
    return "Traversal(" + sourceVariable + " - [" + edgeVariable + ":" + edgeType + "] -> " + targetVariable + ")";
}

std::vector<PhysicalOperator*> TraversalOperator::getChildren() const {
    if (!child) return {};
    return {child.get()};
}

}  // namespace graph::query::execution::operators
