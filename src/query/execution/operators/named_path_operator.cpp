/*
 * Adds to each of the child's records a list describing the path its pattern matched. next() calls
 * buildPath per record, which walks the node variables in order and, after each, the relationship
 * variable of the same index. nodeMap and relationshipMap turn ids into maps, and hopIds
 * recognises a variable-length relationship bound as a list. The records keep their other
 * bindings, and the operator holds no state between batches.
 */
#include "query/execution/operators/named_path_operator.hpp"

#include <utility>

#include "core/edge.hpp"
#include "query/execution/record.hpp"
#include "query/query_context.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query::execution::operators {

namespace {

// The relationship ids of a hop list, or false when value is not one.
bool hopIds(const PropertyValue& value, std::vector<int64_t>& ids) {
    // On false, ids may be left partly filled, so the caller must not use it then. An empty list
    // is a valid hop list and returns true with no ids.
    if (!value.holds<PropertyValue::List>()) return false;
    ids.clear();
    for (const PropertyValue& hop : value.get<PropertyValue::List>()) {
        if (!hop.holds<PropertyValue::Map>()) return false;
        const PropertyValue::Map& map = hop.get<PropertyValue::Map>();
        const auto type = map.find("_type");
        const auto id = map.find("_id");
        // The id must be checked as an integer before it is read below; a map of any other shape
        // rejects the whole list.
        if (type == map.end() || id == map.end() || !id->second.holds<int64_t>() ||
            !(type->second == PropertyValue("relationship"))) {
            return false;
        }
        ids.push_back(id->second.get<int64_t>());
    }
    return true;
}

PropertyValue entityMap(PropertyValue::Map properties, const char* type, int64_t id) {
    // Written after the properties, which must not replace them.
    properties["_type"] = PropertyValue(type);
    properties["_id"] = PropertyValue(id);
    return PropertyValue(std::move(properties));
}

}  // namespace

NamedPathOperator::NamedPathOperator(std::unique_ptr<PhysicalOperator> child,
                                     std::shared_ptr<storage::DataManager> dataManager, std::string pathVariable,
                                     std::vector<std::string> nodeVariables, std::vector<std::string> edgeVariables)
    : child(std::move(child)),
      dataManager(std::move(dataManager)),
      pathVariable(std::move(pathVariable)),
      nodeVariables(std::move(nodeVariables)),
      edgeVariables(std::move(edgeVariables)) {}

void NamedPathOperator::open() {
    if (child) child->open();
}

void NamedPathOperator::close() {
    if (child) child->close();
}

PropertyValue NamedPathOperator::nodeMap(int64_t id) const {
    // Without a data manager the map starts out empty and entityMap adds just the type and id.
    return entityMap(dataManager ? dataManager->getNodeProperties(id) : PropertyValue::Map{}, "node", id);
}

PropertyValue NamedPathOperator::relationshipMap(int64_t id) const {
    return entityMap(dataManager ? dataManager->getEdgeProperties(id) : PropertyValue::Map{}, "relationship", id);
}

// Take (a)-[r*]->(b) with a = 1, b = 3 and hops 10 (1->2) and 11 (2->3). The list becomes node 1,
// relationship 10, node 2, relationship 11, node 3: node 2 comes from reading hop 10, and node 3
// from b. With no hops and a = b = 1 the list is node 1 alone.
PropertyValue NamedPathOperator::buildPath(const Record& record) const {
    PropertyValue::List path;
    int64_t current = 0;  // the last node listed; 0 before the first
    bool emptyHops = false;
    std::vector<int64_t> hops;
    for (size_t i = 0; i < nodeVariables.size(); ++i) {
        if (const Node* node = record.findNode(nodeVariables[i])) {
            // After a hop list of length zero the next node is the one listed last.
            if (!(emptyHops && node->getId() == current)) path.push_back(nodeMap(node->getId()));
            current = node->getId();
        }
        // The flag covers just the node right after the empty hop list, so it is reset before the
        // next relationship is looked at.
        emptyHops = false;
        // The last node usually has no relationship after it, so the index is checked before
        // edgeVariables is read.
        if (i >= edgeVariables.size()) continue;
        if (const Edge* edge = record.findEdge(edgeVariables[i])) {
            path.push_back(relationshipMap(edge->getId()));
            continue;
        }
        const PropertyValue* value = record.findValue(edgeVariables[i]);
        // An unbound variable, or a value that is not a hop list, adds nothing and the walk goes
        // on with the next node.
        if (value == nullptr || !hopIds(*value, hops)) continue;
        emptyHops = hops.empty();
        for (size_t k = 0; k < hops.size(); ++k) {
            // A variable-length hop list can be millions long, each hop a read.
            if (queryContext != nullptr) queryContext->checkGuard();
            path.push_back(relationshipMap(hops[k]));
            // The node between two hops; the last hop leads to node i + 1.
            if (k + 1 == hops.size() || !dataManager || current == 0) continue;
            const Edge hop = dataManager->getEdge(hops[k]);
            if (!hop.isActive()) continue;
            // Takes the end that is not current, so hops walked against their direction work too:
            // from node 2, an edge 3->2 leads to 3. For a loop 2->2 the source equals current and
            // the target, again 2, is taken.
            current = hop.getSourceNodeId() != current ? hop.getSourceNodeId() : hop.getTargetNodeId();
            path.push_back(nodeMap(current));
        }
    }
    return PropertyValue(std::move(path));
}

RecordBatch NamedPathOperator::next() {
    if (!child) return std::nullopt;
    RecordBatch batch = child->next();
    if (!batch) return std::nullopt;
    for (Record& record : *batch) {
        if (queryContext != nullptr) queryContext->checkGuard();
        // The path is built from the record first and bound afterwards, in place, so the batch
        // keeps its size and order.
        record.setValue(pathVariable, buildPath(record));
    }
    return batch;
}

std::vector<std::string> NamedPathOperator::getOutputVariables() const {
    std::vector<std::string> names;
    if (child) names = child->getOutputVariables();
    // The path variable comes after the child's own variables.
    names.push_back(pathVariable);
    return names;
}

std::string NamedPathOperator::toString() const { return "NamedPath(" + pathVariable + ")"; }

std::vector<PhysicalOperator*> NamedPathOperator::getChildren() const {
    if (!child) return {};
    return {child.get()};
}

}  // namespace graph::query::execution::operators
