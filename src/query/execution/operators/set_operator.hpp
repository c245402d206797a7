#pragma once

#include <memory>
#include <string>
#include <vector>

#include "query/execution/operators/set_item.hpp"
#include "query/execution/physical_operator.hpp"

namespace graph::storage {
class DataManager;
}

namespace graph::query::execution::operators {

// SET: applies the items in clause order to each record's nodes and edges,
// each item seeing what the earlier ones left. A null value removes the key
// (also inside a map merged with +=); a variable holding a non-null plain
// value is an error; a null variable changes nothing.
class SetOperator : public PhysicalOperator {
public:
    SetOperator(std::shared_ptr<storage::DataManager> dataManager, std::unique_ptr<PhysicalOperator> child,
                std::vector<SetItem> items);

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
    std::vector<SetItem> items;
};

}  // namespace graph::query::execution::operators
