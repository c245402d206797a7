/*
 * Deletes what the named variables hold in each input row, then passes the batch on. For each
 * variable next() first asks deletePath, which takes a list of node and relationship maps apart
 * through pathIds; if the value is no path, the binding is handled as a single node or
 * relationship. Nodes go through deleteNode in both cases, so the rule for detach is kept in one
 * place. Rows are worked off in order, and an error comes after the deletes of the rows before it.
 */
#include "query/execution/operators/delete_operator.hpp"

#include <stdexcept>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "query/execution/operators/write_support.hpp"
#include "query/query_context.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query::execution::operators {

DeleteOperator::DeleteOperator(std::shared_ptr<storage::DataManager> dataManager_,
                               std::unique_ptr<PhysicalOperator> child_, std::vector<std::string> variables_,
                               bool detach_)
    : dataManager(std::move(dataManager_)),
      child(std::move(child_)),
      variables(std::move(variables_)),
      detach(detach_) {}

void DeleteOperator::open() {
    if (child) child->open();
}

void DeleteOperator::close() {
    if (child) child->close();
}

std::vector<std::string> DeleteOperator::getOutputVariables() const {
    return child ? child->getOutputVariables() : std::vector<std::string>{};
}

std::string DeleteOperator::toString() const {
    std::string out = detach ? "DetachDelete(" : "Delete(";
    for (size_t i = 0; i < variables.size(); ++i) out += (i ? ", " : "") + variables[i];
    return out + ")";
}

std::vector<PhysicalOperator*> DeleteOperator::getChildren() const {
    return child ? std::vector<PhysicalOperator*>{child.get()} : std::vector<PhysicalOperator*>{};
}

void DeleteOperator::setChild(std::unique_ptr<PhysicalOperator> op) { child = std::move(op); }

namespace {

// The node and relationship ids of a path value (a list of maps whose
// "_type" is "node" or "relationship" and whose "_id" is an integer);
// false when value is no path.
bool pathIds(const PropertyValue& value, std::vector<int64_t>& nodes, std::vector<int64_t>& edges) {
    // An empty list has no element to tell it from an ordinary list, so it does not count as a
    // path.
    if (!value.holds<PropertyValue::List>() || value.get<PropertyValue::List>().empty()) return false;
    for (const PropertyValue& element : value.get<PropertyValue::List>()) {
        if (!element.holds<PropertyValue::Map>()) return false;
        const PropertyValue::Map& map = element.get<PropertyValue::Map>();
        const auto type = map.find("_type");
        const auto id = map.find("_id");
        // A false can leave ids already gathered in the two vectors, so the caller must not use
        // them then; deletePath returns without touching them.
        if (type == map.end() || id == map.end() || !id->second.holds<int64_t>()) return false;
        if (type->second == PropertyValue("node")) {
            nodes.push_back(id->second.get<int64_t>());
        } else if (type->second == PropertyValue("relationship")) {
            edges.push_back(id->second.get<int64_t>());
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

void DeleteOperator::deleteNode(Node node) const {
    std::vector<Edge> edges = dataManager->findEdgesByNode(node.getId(), "both");
    // Tested before the first delete here, so a refusal leaves the node and the relationships
    // found as they were.
    if (!detach && !edges.empty()) {
        throw std::runtime_error("Cannot DELETE node " + std::to_string(node.getId()) +
                                 " because it still has relationships. Use DETACH DELETE.");
    }
    // Charged ahead of the loop for the number of relationships, since a single row can bring very
    // many of them.
    if (queryContext != nullptr) queryContext->checkGuard(guardWork(edges.size()));
    for (Edge& edge : edges) dataManager->deleteEdge(edge);
    dataManager->deleteNode(node);
}

bool DeleteOperator::deletePath(const Record& record, const std::string& name) const {
    const PropertyValue* value = record.findValue(name);
    std::vector<int64_t> nodes;
    std::vector<int64_t> edges;
    if (value == nullptr || !pathIds(*value, nodes, edges)) return false;
    // Its own relationships first, so that a plain DELETE fails only for a
    // node with relationships outside the path. Elements an earlier row or
    // path deleted are gone already and skipped.
    for (const int64_t id : edges) {
        Edge edge = dataManager->getEdge(id);
        if (edge.getId() == id && edge.isActive()) dataManager->deleteEdge(edge);
    }
    // For a path over nodes 1 and 2 by relationship 5, that one is gone by now. If 2 has
    // relationship 6 besides, a plain DELETE throws here, while a detaching one removes 6 as well.
    for (const int64_t id : nodes) {
        const Node node = dataManager->getNode(id);
        if (node.getId() == id && node.isActive()) deleteNode(node);
    }
    return true;
}

RecordBatch DeleteOperator::next() {
    if (!child) return std::nullopt;
    RecordBatch batch = child->next();
    if (!batch) return std::nullopt;
    for (const Record& record : *batch) {
        if (queryContext != nullptr) queryContext->checkGuard();
        for (const std::string& name : variables) {
            if (deletePath(record, name)) continue;
            switch (write_support::bindingOf(record, name, "DELETE")) {
                case write_support::Binding::Node:
                    deleteNode(*record.findNode(name));
                    break;
                case write_support::Binding::Edge: {
                    // deleteEdge gets a copy, as the records of the batch are read as const.
                    Edge edge = *record.findEdge(name);
                    dataManager->deleteEdge(edge);
                    break;
                }
                // Neither a node nor a relationship is bound, so nothing is deleted and the row
                // still goes on.
                default:
                    break;
            }
        }
    }
    return batch;
}

}  // namespace graph::query::execution::operators
