#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "query/execution/physical_operator.hpp"

namespace graph::storage::constraints {
class ConstraintManager;
}

namespace graph::query::execution::operators {

// DROP CONSTRAINT: "Constraint dropped"; a missing name is an error, or no
// row with IF EXISTS.
// The statement runs once, at the first next().
class DropConstraintOperator : public PhysicalOperator {
public:
    DropConstraintOperator(std::shared_ptr<storage::constraints::ConstraintManager> constraintManager,
                           std::string name, bool ifExists);

    void open() override { done = false; }
    RecordBatch next() override;
    void close() override {}
    std::vector<std::string> getOutputVariables() const override { return {"result"}; }
    std::string toString() const override;

private:
    std::shared_ptr<storage::constraints::ConstraintManager> constraintManager;
    std::string name;
    bool ifExists = false;
    bool done = false;
};

}  // namespace graph::query::execution::operators
