#include "query/execution/operators/delete_operator.hpp"

#include <stdexcept>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "query/execution/operators/write_support.hpp"
#include "storage/data_manager.hpp"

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

RecordBatch DeleteOperator::next() {
    if (!child) return std::nullopt;
    RecordBatch batch = child->next();
    if (!batch) return std::nullopt;
    for (const Record& record : *batch) {
        for (const std::string& name : variables) {
            switch (write_support::bindingOf(record, name, "DELETE")) {
                case write_support::Binding::Node: {
                    Node node = *record.findNode(name);
                    std::vector<Edge> edges = dataManager->findEdgesByNode(node.getId(), "both");
                    if (!detach && !edges.empty()) {
                        throw std::runtime_error("Cannot DELETE node " + std::to_string(node.getId()) +
                                                 " because it still has relationships. Use DETACH DELETE.");
                    }
                    for (Edge& edge : edges) dataManager->deleteEdge(edge);
                    dataManager->deleteNode(node);
                    break;
                }
                case write_support::Binding::Edge: {
                    Edge edge = *record.findEdge(name);
                    dataManager->deleteEdge(edge);
                    break;
                }
                default:
                    break;
            }
        }
    }
    return batch;
}

}  // namespace graph::query::execution::operators
