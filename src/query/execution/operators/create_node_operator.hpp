#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/node.hpp"
#include "core/property_value.hpp"
#include "query/execution/physical_operator.hpp"

namespace graph::storage {
class DataManager;
}
namespace graph::query::expressions {
class Expression;
}

namespace graph::query::execution::operators {

// CREATE of one node element. Without an input it creates one node; with
// one it creates a node per record that does not already bind the variable
// to a node, buffering them and writing them with one addNodes call once
// 1000 or more records are pending after a whole input batch, or at the
// input's end. A record that binds the variable to a node passes through in
// its place among them, so a batch of bound rows stays one batch. A
// variable bound to any other value (the null of an optional match
// included) is an error: the pattern names an end that does not exist.
class CreateNodeOperator : public PhysicalOperator {
public:
    CreateNodeOperator(std::shared_ptr<storage::DataManager> dataManager, std::string variable,
                       std::vector<std::string> labels, PropertyMap properties,
                       std::unordered_map<std::string, std::shared_ptr<expressions::Expression>> propertyExpressions);

    void open() override;
    RecordBatch next() override;
    void close() override;
    std::vector<std::string> getOutputVariables() const override;
    std::string toString() const override;
    std::vector<PhysicalOperator*> getChildren() const override;
    void setChild(std::unique_ptr<PhysicalOperator> op) override;

    // The literal properties overlaid with the computed ones for one record;
    // null values are left out (a null removes a key).
    PropertyMap resolveProperties(const Record& record) const;
    // Writes the buffered nodes; the end when nothing is buffered.
    RecordBatch flushBuffer();

private:
    Node buildNode(const std::vector<int64_t>& tokens) const;

    std::shared_ptr<storage::DataManager> dataManager;
    std::unique_ptr<PhysicalOperator> child;
    std::string variable;
    std::vector<std::string> labels;
    PropertyMap properties;
    std::unordered_map<std::string, std::shared_ptr<expressions::Expression>> propertyExpressions;
    bool executed = false;
    bool childExhausted = false;
    std::vector<Node> pendingNodes;
    // Every buffered record in input order, those that pass through included.
    std::vector<Record> pendingRecords;
    std::vector<size_t> pendingNodeRows;  // entry i: the record of node i
};

}  // namespace graph::query::execution::operators
