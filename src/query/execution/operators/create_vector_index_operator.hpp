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

// CREATE VECTOR INDEX: no columns and no rows on success; a refusal is an
// error.
// The statement runs once, at the first next().
class CreateVectorIndexOperator : public PhysicalOperator {
public:
    CreateVectorIndexOperator(std::shared_ptr<indexes::IndexManager> indexManager, std::string name, std::string label,
                              std::string property, int32_t dimension, std::string metric);

    void open() override { done = false; }
    RecordBatch next() override;
    void close() override {}
    std::vector<std::string> getOutputVariables() const override { return {}; }
    std::string toString() const override;

private:
    std::shared_ptr<indexes::IndexManager> indexManager;
    std::string name;
    std::string label;
    std::string property;
    int32_t dimension = 0;
    std::string metric;
    bool done = false;
};

}  // namespace graph::query::execution::operators
