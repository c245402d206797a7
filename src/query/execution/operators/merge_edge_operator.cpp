/*
 * Finds or creates one relationship per record, between two nodes the record already binds, and
 * passes the record on. next() pulls a batch from the child and hands its records one by one to
 * processMergeEdge, which works out the match properties, searches the source node's edges and
 * stores a new edge when none fits. Both outcomes end in applyEdgeUpdates, with the ON MATCH or
 * the ON CREATE items. open() has to run before next(), because it resolves the type token used by
 * the search and by the new edge.
 */
#include "query/execution/operators/merge_edge_operator.hpp"

#include <stdexcept>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "query/execution/operators/write_support.hpp"
#include "query/query_context.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query::execution::operators {

namespace {
constexpr const char* kClause = "MERGE";
}

MergeEdgeOperator::MergeEdgeOperator(
    std::shared_ptr<storage::DataManager> dataManager_, std::shared_ptr<indexes::IndexManager> indexManager_,
    std::string sourceVariable_, std::string edgeVariable_, std::string targetVariable_, std::string edgeType_,
    PropertyMap properties_, std::string direction_, std::vector<SetItem> onCreate_,
    std::vector<SetItem> onMatch_,
    std::unordered_map<std::string, std::shared_ptr<expressions::Expression>> propertyExpressions_)
    : dataManager(std::move(dataManager_)),
      indexManager(std::move(indexManager_)),
      sourceVariable(std::move(sourceVariable_)),
      edgeVariable(std::move(edgeVariable_)),
      targetVariable(std::move(targetVariable_)),
      edgeType(std::move(edgeType_)),
      properties(std::move(properties_)),
      direction(std::move(direction_)),
      onCreate(std::move(onCreate_)),
      onMatch(std::move(onMatch_)),
      propertyExpressions(std::move(propertyExpressions_)) {}

// Clearing executed lets a reopened operator without a child run again. Token 0 stands for a
// pattern without a type: the search then skips the type test, and a created edge gets type 0. A
// named type gets its token here even if no edge is ever created.
void MergeEdgeOperator::open() {
    executed = false;
    if (child) child->open();
    edgeTypeToken = edgeType.empty() ? 0 : dataManager->getOrCreateTokenId(edgeType);
}

void MergeEdgeOperator::close() {
    if (child) child->close();
}

std::vector<std::string> MergeEdgeOperator::getOutputVariables() const {
    std::vector<std::string> out = child ? child->getOutputVariables() : std::vector<std::string>{};
    if (!edgeVariable.empty()) out.push_back(edgeVariable);
    return out;
}

std::string MergeEdgeOperator::toString() const {
    return "MergeEdge(" + sourceVariable + ")-[" + edgeVariable + ":" + edgeType + "]->(" + targetVariable + ")";
}

std::vector<PhysicalOperator*> MergeEdgeOperator::getChildren() const {
    return child ? std::vector<PhysicalOperator*>{child.get()} : std::vector<PhysicalOperator*>{};
}

// Takes ownership and drops any earlier child. Set it before open(), which opens just the child
// present at that time.
void MergeEdgeOperator::setChild(std::unique_ptr<PhysicalOperator> op) { child = std::move(op); }

RecordBatch MergeEdgeOperator::next() {
    if (child) {
        RecordBatch batch = child->next();
        if (!batch) return std::nullopt;
        // Records are changed in place and none is dropped, so the batch keeps its size and order.
        // An edge made for one record is handed to the data manager before the next record's
        // search.
        for (Record& record : *batch) {
            if (queryContext) queryContext->checkGuard();
            processMergeEdge(record);
        }
        return batch;
    }
    if (executed) return std::nullopt;
    // Set before the work, so a call after a throw returns the end of input instead of trying
    // again.
    executed = true;
    Record record;
    processMergeEdge(record);
    return std::vector<Record>{std::move(record)};
}

void MergeEdgeOperator::processMergeEdge(Record& record) {
    const Node* source = record.findNode(sourceVariable);
    const Node* target = record.findNode(targetVariable);
    if (!source || !target) {
        throw std::runtime_error("MERGE edge requires source (" + sourceVariable + ") and target (" + targetVariable +
                                 ") nodes to be resolved");
    }
    const int64_t s = source->getId();
    const int64_t t = target->getId();
    // The constant properties are copied afresh for each record, since computed values are added
    // to the copy. A computed value replaces a constant under the same key.
    PropertyMap match(properties.begin(), properties.end());
    for (const auto& [key, expression] : propertyExpressions) {
        match.insert_or_assign(key, write_support::evaluate(*this, expression.get(), record, dataManager.get()));
    }
    // Checked before the search, so a null stops the query before this record writes anything.
    for (const auto& [key, value] : match) {
        if (value.isNull()) {
            throw std::runtime_error("MERGE cannot match relationship property '" + key + "' against null.");
        }
    }

    for (Edge& edge : dataManager->findEdgesByNode(s, "both")) {
        if (queryContext) queryContext->checkGuard();
        if (!edge.isActive()) continue;
        const bool forward = edge.getSourceNodeId() == s && edge.getTargetNodeId() == t;
        const bool backward = edge.getSourceNodeId() == t && edge.getTargetNodeId() == s;
        // With s = 1 and t = 2, "out" accepts an edge 1->2, "in" accepts 2->1, and any other
        // direction accepts both.
        const bool oriented = direction == "out" ? forward : direction == "in" ? backward : (forward || backward);
        if (!oriented) continue;
        if (edgeTypeToken != 0 && edge.getTypeId() != edgeTypeToken) continue;
        // Properties are read after the cheaper state, direction and type tests have passed. Extra
        // stored ones do not matter: {since: 2020, w: 1} fits a match on {since: 2020}.
        PropertyMap stored = dataManager->getEdgeProperties(edge.getId());
        bool equal = true;
        for (const auto& [key, value] : match) {
            const auto it = stored.find(key);
            if (it == stored.end() || !(it->second == value)) {
                equal = false;
                break;
            }
        }
        if (!equal) continue;
        if (!edgeVariable.empty()) {
            // The bound edge carries its stored properties, so they must be set before it goes
            // into the record.
            edge.setProperties(std::move(stored));
            record.setEdge(edgeVariable, edge);
        }
        applyEdgeUpdates(edge.getId(), onMatch, record);
        return;
    }

    // Both ends are checked before anything is written, and just on the path that creates.
    write_support::requireStoredEnd(*dataManager, s, sourceVariable, "MERGE");
    write_support::requireStoredEnd(*dataManager, t, targetVariable, "MERGE");
    // Direction "in" swaps the ends, so s = 1 and t = 2 store 2->1; every other direction stores
    // 1->2. The id stays 0 until addEdges, which is why getId() is read after that call.
    std::vector<Edge> created{direction == "in" ? Edge(0, t, s, edgeTypeToken) : Edge(0, s, t, edgeTypeToken)};
    Edge& edge = created.front();
    // Stored with its properties in one write, so validators see them.
    edge.setProperties(match);
    dataManager->addEdges(created);
    edge.setProperties(match);
    if (!edgeVariable.empty()) record.setEdge(edgeVariable, edge);
    applyEdgeUpdates(edge.getId(), onCreate, record);
}

void MergeEdgeOperator::applyEdgeUpdates(int64_t edgeId, const std::vector<SetItem>& items, Record& record) {
    (void)edgeId;  // the edge is bound under edgeVariable; items name it by that
    for (const SetItem& item : items) write_support::applySetItem(*this, *dataManager, record, item, kClause);
}

}  // namespace graph::query::execution::operators
