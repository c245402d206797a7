#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "query/execution/physical_operator.hpp"

namespace graph::query::indexes {
class IndexManager;
}

namespace graph::query::execution::operators {

// DROP INDEX by name, or by label and key: "Index dropped", or no row when
// nothing was dropped.
// The statement runs once, at the first next().
class DropIndexOperator : public PhysicalOperator {
public:
    DropIndexOperator(std::shared_ptr<indexes::IndexManager> indexManager, std::string name, std::string label,
                      std::string key);

    void open() override { done = false; }
    RecordBatch next() override;
    void close() override {}
    std::vector<std::string> getOutputVariables() const override { return {"result"}; }
    std::string toString() const override;

private:
    std::shared_ptr<indexes::IndexManager> indexManager;
    std::string name;  // drop by name when set, else by label and key
    std::string label;
    std::string key;
    bool done = false;
};

}  // namespace graph::query::execution::operators
