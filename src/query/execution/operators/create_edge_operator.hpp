#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/property_value.hpp"
#include "query/execution/physical_operator.hpp"

namespace graph::storage {
class DataManager;
}
namespace graph::query::expressions {
class Expression;
}

namespace graph::query::execution::operators {

// CREATE of one relationship element: one edge per input record, from the
// node bound to sourceVariable to the node bound to targetVariable, written
// at once. An end that is not bound to a node is an error naming it; a
// relationship is never skipped silently.
class CreateEdgeOperator : public PhysicalOperator {
public:
    CreateEdgeOperator(std::shared_ptr<storage::DataManager> dataManager, std::string variable, std::string edgeType,
                       PropertyMap properties, std::string sourceVariable,
                       std::string targetVariable,
                       std::unordered_map<std::string, std::shared_ptr<expressions::Expression>> propertyExpressions = {});

    void open() override;
    RecordBatch next() override;
    void close() override;
    std::vector<std::string> getOutputVariables() const override;
    std::string toString() const override;
    std::vector<PhysicalOperator*> getChildren() const override;
    void setChild(std::unique_ptr<PhysicalOperator> op) override;

private:
    int64_t endNodeId(const Record& record, const std::string& name) const;

    std::shared_ptr<storage::DataManager> dataManager;
    std::unique_ptr<PhysicalOperator> child;
    std::string variable;
    std::string edgeType;
    PropertyMap properties;
    std::string sourceVariable;
    std::string targetVariable;
    // Computed per record; a key here wins over the literal of that key.
    std::unordered_map<std::string, std::shared_ptr<expressions::Expression>> propertyExpressions;
};

}  // namespace graph::query::execution::operators
