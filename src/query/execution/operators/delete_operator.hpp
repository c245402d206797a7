#pragma once

#include <memory>
#include <string>
#include <vector>

#include "query/execution/physical_operator.hpp"

namespace graph::storage {
class DataManager;
}

namespace graph::query::execution::operators {

// DELETE and DETACH DELETE of the nodes and edges bound to the variables,
// record by record and variable by variable. A plain DELETE of a node that
// still has edges at that moment fails. The data manager ignores a delete of
// what is already gone, so an entity reached twice (a loop edge under
// DETACH, or one bound in several records) is deleted once. Records pass on
// unchanged, still binding what they bound.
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
    std::shared_ptr<storage::DataManager> dataManager;
    std::unique_ptr<PhysicalOperator> child;
    std::vector<std::string> variables;
    bool detach = false;
};

}  // namespace graph::query::execution::operators
