#pragma once

#include <memory>
#include <string>
#include <vector>

#include "query/execution/physical_operator.hpp"

namespace graph {
class Node;
}
namespace graph::storage {
class DataManager;
}

namespace graph::query::execution::operators {

// DELETE and DETACH DELETE of the nodes and edges bound to the variables,
// record by record and variable by variable; a path value deletes its
// relationships, then its nodes. A plain DELETE of a node that still has
// edges at that moment fails. The data manager ignores a delete of what is
// already gone, so an entity reached twice (a loop edge under DETACH, or one
// bound in several records) is deleted once. Records pass on unchanged,
// still binding what they bound.
class DeleteOperator : public PhysicalOperator {
public:
    DeleteOperator(std::shared_ptr<storage::DataManager> dataManager, std::unique_ptr<PhysicalOperator> child,
                   std::vector<std::string> variables, bool detach);

    void open() override;
    RecordBatch next() override;
    void close() override;
    std::vector<std::string> getOutputVariables() const override;
    std::string toString() const override;
    std::vector<PhysicalOperator*> getChildren() const override;
    void setChild(std::unique_ptr<PhysicalOperator> op) override;

private:
    // Deletes the node and its relationships; without detach a node that
    // still has relationships is a std::runtime_error.
    void deleteNode(Node node) const;
    // Deletes the elements of the path value bound to name; false when name
    // holds no path.
    bool deletePath(const Record& record, const std::string& name) const;

    std::shared_ptr<storage::DataManager> dataManager;
    std::unique_ptr<PhysicalOperator> child;
    std::vector<std::string> variables;
    bool detach = false;
};

}  // namespace graph::query::execution::operators
