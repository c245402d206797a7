#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query/execution/physical_operator.hpp"

namespace graph::storage {
class DataManager;
}
namespace graph::query::expressions {
class Expression;
}

namespace graph::query::execution::operators {

class NodeScanOperator;

// Pairs every row of its driver with the nodes a lookup finds for that
// row: the key expression is read over the driver row, handed to the
// lookup scan at the bottom of the lookup subtree, and the subtree is run
// once per row. A pair is kept only when a node the driver row binds under
// the scan's name is the node found. The rows are the cartesian product's
// rows that the conditions above can keep, driver-major, in batches of
// about 1000.
class IndexLookupJoinOperator : public PhysicalOperator {
public:
    // scan lies inside lookup, which owns it.
    IndexLookupJoinOperator(std::unique_ptr<PhysicalOperator> driver, std::unique_ptr<PhysicalOperator> lookup,
                            NodeScanOperator* scan, std::shared_ptr<expressions::Expression> key,
                            storage::DataManager* dataManager);

    void open() override;
    RecordBatch next() override;
    void close() override;
    bool restartable() const override { return true; }
    std::vector<std::string> getOutputVariables() const override;
    std::string toString() const override;
    std::vector<PhysicalOperator*> getChildren() const override;

private:
    std::unique_ptr<PhysicalOperator> driver;
    std::unique_ptr<PhysicalOperator> lookup;
    NodeScanOperator* scan;
    std::shared_ptr<expressions::Expression> key;
    storage::DataManager* dataManager;
    std::optional<std::vector<Record>> driverBatch;
    uint64_t driverIndex = 0;
    bool driverDone = false;
};

}  // namespace graph::query::execution::operators
