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

// SHOW INDEXES: one row per index definition, the system's own included.
// The statement runs once, at the first next().
class ShowIndexesOperator : public PhysicalOperator {
public:
    explicit ShowIndexesOperator(std::shared_ptr<indexes::IndexManager> indexManager);

    void open() override { done = false; }
    RecordBatch next() override;
    void close() override {}
    std::vector<std::string> getOutputVariables() const override { return {"name", "type", "entity", "label", "properties"}; }
    std::string toString() const override;

private:
    std::shared_ptr<indexes::IndexManager> indexManager;
    bool done = false;
};

}  // namespace graph::query::execution::operators
