#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "query/execution/physical_operator.hpp"

namespace graph::storage {
class DataManager;
}

namespace graph::query::execution::operators {

// One item of REMOVE: kind 0 removes the property key, 1 the label key.
struct RemoveItem {
    int32_t kind = 0;
    std::string variable;
    std::string key;
};

// REMOVE: removes properties from nodes and edges and labels from nodes,
// refreshing the bindings. A null variable changes nothing; a non-null
// plain value is an error.
class RemoveOperator : public PhysicalOperator {
public:
    RemoveOperator(std::shared_ptr<storage::DataManager> dataManager, std::unique_ptr<PhysicalOperator> child,
                   std::vector<RemoveItem> items);

    void open() override;
    RecordBatch next() override;
    void close() override;
    std::vector<std::string> getOutputVariables() const override;
    std::string toString() const override;
    std::vector<PhysicalOperator*> getChildren() const override;
    void setChild(std::unique_ptr<PhysicalOperator> op) override;

private:
    void apply(Record& record, const RemoveItem& item) const;

    std::shared_ptr<storage::DataManager> dataManager;
    std::unique_ptr<PhysicalOperator> child;
    std::vector<RemoveItem> items;
};

}  // namespace graph::query::execution::operators
