/*
 * Shared steps for operators that change the graph: each resolves what a row binds under a name,
 * changes the stored entity through the data manager, and then puts the result back into the row.
 * applySetItem drives the rest: a label item goes through storedNode and addLabels, while a
 * property or map item refreshes what its expression reads, evaluates it and hands a change map to
 * writeNodeProperties or writeEdgeProperties. A null in that map travels unchanged to
 * applyChanges, where it becomes a removal. Later rows see earlier writes because entities are
 * read again from the store, not taken from the row's copy.
 */
#include "query/execution/operators/write_support.hpp"

#include <stdexcept>
#include <unordered_set>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "query/execution/physical_operator.hpp"
#include "query/execution/record.hpp"
#include "query/expressions/expression_evaluation_helper.hpp"
#include "query/expressions/expression_utils.hpp"
#include "query/query_context.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query::execution::operators::write_support {

PropertyValue evaluate(const PhysicalOperator& op, const expressions::Expression* expression, const Record& record,
                       storage::DataManager* dataManager) {
    const expressions::ParameterMap* parameters = op.queryContext ? op.queryContext->parametersOrNull() : nullptr;
    return expressions::ExpressionEvaluationHelper::evaluate(expression, record, dataManager, parameters);
}

// Node and edge lookups come first, so a name that is also bound to a plain value in the same
// record still counts as an entity. Only when neither exists does the value list decide, and null
// there is reported instead of refused, which lets callers skip the write.
Binding bindingOf(const Record& record, const std::string& variable, const char* clause) {
    if (record.findNode(variable)) return Binding::Node;
    if (record.findEdge(variable)) return Binding::Edge;
    const PropertyValue* value = record.findValue(variable);
    if (!value) return Binding::Unbound;
    if (value->isNull()) return Binding::Null;
    throw std::runtime_error(std::string(clause) + " needs a node or a relationship, but variable '" + variable +
                             "' holds the value " + value->toString() + ".");
}

void addLabels(Node& node, const std::vector<int64_t>& tokens, const std::string& variable, const char* clause) {
    for (int64_t token : tokens) {
        // The repeat test precedes the limit test, so giving a node with six labels one it already
        // has passes, while a new one throws.
        if (token == 0 || node.hasLabelId(token)) continue;
        if (node.getLabelCount() >= kMaxLabels || !node.addLabelId(token)) {
            throw std::runtime_error(std::string(clause) + " cannot give node '" + variable + "' more than " +
                                     std::to_string(kMaxLabels) + " labels.");
        }
    }
}

Node storedNode(storage::DataManager& dm, int64_t id) {
    Node node = dm.getNode(id);
    node.setProperties(dm.getNodeProperties(id));
    return node;
}

void requireStoredEnd(const storage::DataManager& dm, int64_t id, const std::string& variable, const char* clause) {
    const Node stored = dm.getNode(id);
    // Id 0 is how a missing node shows here; a node that still has its id but is no longer active
    // counts as deleted too.
    if (stored.getId() != 0 && stored.isActive()) return;
    throw std::runtime_error(std::string(clause) + " of a relationship needs a node at both ends, but '" + variable +
                             "' has been deleted.");
}

PropertyMap withoutNulls(PropertyMap properties) {
    for (auto it = properties.begin(); it != properties.end();) {
        // erase already returns the following element, so the iterator advances exactly once on
        // either branch: {a: 1, b: null} comes back as {a: 1}.
        it = it->second.isNull() ? properties.erase(it) : std::next(it);
    }
    return properties;
}

void refreshBinding(storage::DataManager& dm, Record& record, const std::string& name) {
    if (const Node* node = record.findNode(name)) {
        Node stored = dm.getNode(node->getId());
        // Leaving before setNode keeps the row's old copy, so an expression can still read an
        // entity deleted earlier in the query.
        if (stored.getId() == 0 || !stored.isActive()) return;
        stored.setProperties(dm.getNodeProperties(stored.getId()));
        record.setNode(name, std::move(stored));
    } else if (const Edge* edge = record.findEdge(name)) {
        Edge stored = dm.getEdge(edge->getId());
        if (stored.getId() == 0 || !stored.isActive()) return;
        stored.setProperties(dm.getEdgeProperties(stored.getId()));
        record.setEdge(name, std::move(stored));
    }
}

namespace {

// One property write for the set values, one removal per null whose key is
// stored; nothing when nothing changes.
template <class AddFn, class RemoveFn>
void applyChanges(const PropertyMap& stored, const PropertyMap& changes, AddFn add, RemoveFn remove) {
    // With {a: 1, b: 2} stored and changes {a: null, c: null, d: 4}, a is removed, c is skipped
    // because it is not stored, and d goes out in the single add; b is never touched.
    PropertyMap sets;
    for (const auto& [key, value] : changes) {
        if (value.isNull()) {
            if (stored.count(key)) remove(key);
        } else {
            sets.insert_or_assign(key, value);
        }
    }
    if (!sets.empty()) add(sets);
}

// A row's node and edge copies were taken before the earlier rows of the
// same query wrote (MATCH (n) UNWIND [1, 2] AS x SET n.s = n.s + x): the
// entities a value reads are brought up to date first, or each row would
// compute from the same old value and the last write would win.
void refreshReadBindings(storage::DataManager& dm, Record& record, const expressions::Expression* expression) {
    // A set, so an expression that reads the same variable several times refreshes it once.
    std::unordered_set<std::string> names;
    expressions::ExpressionUtils::collectVariables(expression, names);
    for (const auto& name : names) refreshBinding(dm, record, name);
}

}  // namespace

void writeNodeProperties(storage::DataManager& dm, Record& record, const std::string& variable,
                         const PropertyMap& changes) {
    // The variable must already be bound to a node, as the pointer is dereferenced unchecked;
    // applySetItem makes sure through bindingOf. A copy is taken because bound nodes are const and
    // may be shared with other records.
    Node node = *record.findNode(variable);
    const int64_t id = node.getId();
    applyChanges(
        dm.getNodeProperties(id), changes, [&](const PropertyMap& sets) { dm.addNodeProperties(id, sets); },
        [&](const std::string& key) { dm.removeNodeProperty(id, key); });
    // Reading the whole map back, instead of merging the changes into the copy, also picks up
    // properties that earlier rows wrote to this node.
    node.setProperties(dm.getNodeProperties(id));
    record.setNode(variable, node);
}

void writeEdgeProperties(storage::DataManager& dm, Record& record, const std::string& variable,
                         const PropertyMap& changes) {
    Edge edge = *record.findEdge(variable);
    const int64_t id = edge.getId();
    applyChanges(
        dm.getEdgeProperties(id), changes, [&](const PropertyMap& sets) { dm.addEdgeProperties(id, sets); },
        [&](const std::string& key) { dm.removeEdgeProperty(id, key); });
    edge.setProperties(dm.getEdgeProperties(id));
    record.setEdge(variable, edge);
}

void applySetItem(const PhysicalOperator& op, storage::DataManager& dm, Record& record, const SetItem& item,
                  const char* clause) {
    // Kind 1 adds the label named by key, kind 2 merges a map, and any other kind sets the single
    // property key. A label item on an edge, a null or an unbound name does nothing.
    if (item.kind == 1) {
        if (bindingOf(record, item.variable, clause) != Binding::Node) return;
        Node node = storedNode(dm, record.findNode(item.variable)->getId());
        // A label over the limit throws here, before updateNode, so neither the stored node nor
        // the record's binding changes.
        addLabels(node, {dm.getOrCreateTokenId(item.key)}, item.variable, clause);
        dm.updateNode(node);
        record.setNode(item.variable, node);
        return;
    }
    if (!item.value) return;
    // Must run before evaluate. With n.s stored as 10 and rows x = 1 and x = 2 setting n.s + x,
    // the second row reads 11 and stores 13; from its old copy it would store 12.
    refreshReadBindings(dm, record, item.value.get());
    const PropertyValue value = evaluate(op, item.value.get(), record, &dm);
    PropertyMap changes;
    if (item.kind == 2) {
        if (value.isNull()) return;
        if (!value.holds<PropertyMap>()) {
            throw std::runtime_error(std::string(clause) + " " + item.variable + " += ... needs a map, but got the value " +
                                     value.toString() + ".");
        }
        changes = value.get<PropertyMap>();
    } else {
        // A null value is kept in the map on purpose, since that is what makes applyChanges remove
        // the key.
        changes.emplace(item.key, value);
    }
    switch (bindingOf(record, item.variable, clause)) {
        case Binding::Node:
            writeNodeProperties(dm, record, item.variable, changes);
            break;
        case Binding::Edge:
            writeEdgeProperties(dm, record, item.variable, changes);
            break;
        // Null and unbound targets end here without a write, though the value has been evaluated
        // by then and its errors still surface.
        default:
            break;
    }
}

}  // namespace graph::query::execution::operators::write_support
