/*
 * Takes node and edge bindings out of each record of the child's batches and strips the listed
 * properties or labels through the data manager. next() pulls one batch, runs apply() for each
 * record and item in list order, and hands the same batch on, so the number and order of records
 * stay as the child gave them. Each change goes to storage first and then into the record's
 * binding, which lets later items and operators above see the new state.
 */
#include "query/execution/operators/remove_operator.hpp"

#include "core/edge.hpp"
#include "core/node.hpp"
#include "query/execution/operators/write_support.hpp"
#include "query/query_context.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query::execution::operators {

RemoveOperator::RemoveOperator(std::shared_ptr<storage::DataManager> dataManager_,
                               std::unique_ptr<PhysicalOperator> child_, std::vector<RemoveItem> items_)
    : dataManager(std::move(dataManager_)), child(std::move(child_)), items(std::move(items_)) {}

void RemoveOperator::open() {
    if (child) child->open();
}

void RemoveOperator::close() {
    if (child) child->close();
}

std::vector<std::string> RemoveOperator::getOutputVariables() const {
    return child ? child->getOutputVariables() : std::vector<std::string>{};
}

std::string RemoveOperator::toString() const { return "Remove(" + std::to_string(items.size()) + " items)"; }

std::vector<PhysicalOperator*> RemoveOperator::getChildren() const {
    return child ? std::vector<PhysicalOperator*>{child.get()} : std::vector<PhysicalOperator*>{};
}

void RemoveOperator::setChild(std::unique_ptr<PhysicalOperator> op) { child = std::move(op); }

void RemoveOperator::apply(Record& record, const RemoveItem& item) const {
    switch (write_support::bindingOf(record, item.variable, "REMOVE")) {
        case write_support::Binding::Node: {
            const int64_t id = record.findNode(item.variable)->getId();
            if (item.kind == 1) {
                // A label never stored is carried by no node: nothing to remove.
                const int64_t token = dataManager->resolveTokenId(item.key);
                // Labels are edited on a node obtained by id, not on the record's copy. The update
                // is written only if the label was actually removed, but the binding is replaced
                // either way.
                Node node = write_support::storedNode(*dataManager, id);
                if (token != 0 && node.removeLabelId(token)) dataManager->updateNode(node);
                record.setNode(item.variable, node);
                break;
            }
            dataManager->removeNodeProperty(id, item.key);
            // Only the properties are read again; whatever else the bound copy holds is kept.
            Node node = *record.findNode(item.variable);
            node.setProperties(dataManager->getNodeProperties(id));
            record.setNode(item.variable, node);
            break;
        }
        case write_support::Binding::Edge: {
            // Label items leave an edge unchanged.
            if (item.kind == 1) break;
            Edge edge = *record.findEdge(item.variable);
            dataManager->removeEdgeProperty(edge.getId(), item.key);
            edge.setProperties(dataManager->getEdgeProperties(edge.getId()));
            record.setEdge(item.variable, edge);
            break;
        }
        default:
            break;
    }
}

RecordBatch RemoveOperator::next() {
    if (!child) return std::nullopt;
    RecordBatch batch = child->next();
    if (!batch) return std::nullopt;
    for (Record& record : *batch) {
        // Checked per record, so a large batch can be stopped partway; records already handled
        // keep their changes.
        if (queryContext != nullptr) queryContext->checkGuard();
        for (const RemoveItem& item : items) apply(record, item);
    }
    return batch;
}

}  // namespace graph::query::execution::operators
