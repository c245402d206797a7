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

// CREATE INDEX: one key a property index, more a composite one, always on
// nodes; "Index created", or "Failed or Exists" when the manager refuses.
// The statement runs once, at the first next().
class CreateIndexOperator : public PhysicalOperator {
public:
    CreateIndexOperator(std::shared_ptr<indexes::IndexManager> indexManager, std::string name, std::string label,
                        std::vector<std::string> properties);

    void open() override { done = false; }
    RecordBatch next() override;
    void close() override {}
    std::vector<std::string> getOutputVariables() const override { return {"result"}; }
    std::string toString() const override;

private:
    std::shared_ptr<indexes::IndexManager> indexManager;
    std::string name;
    std::string label;
    std::vector<std::string> properties;
    bool done = false;
};

}  // namespace graph::query::execution::operators
