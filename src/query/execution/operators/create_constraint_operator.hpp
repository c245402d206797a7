/*
 * Declares a plan step without inputs that holds a constraint's definition until it is executed,
 * with one flag separating the run from the end of the stream.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "query/execution/physical_operator.hpp"

namespace graph::storage::constraints {
// A forward declaration is enough here, since the header only holds a shared_ptr to the manager.
class ConstraintManager;
}

namespace graph::query::execution::operators {

// CREATE CONSTRAINT: "Constraint created"; the manager's refusals pass
// through.
// The statement runs once, at the first next().
class CreateConstraintOperator : public PhysicalOperator {
public:
    CreateConstraintOperator(std::shared_ptr<storage::constraints::ConstraintManager> constraintManager,
                             std::string name, std::string entityType, std::string constraintType, std::string label,
                             std::vector<std::string> properties, std::string options);

    // Clearing the flag means that reopening the operator executes the statement again.
    void open() override { done = false; }
    RecordBatch next() override;
    void close() override {}
    std::vector<std::string> getOutputVariables() const override { return {"result"}; }
    std::string toString() const override;

private:
    // Shared ownership keeps the manager alive for as long as the plan exists.
    std::shared_ptr<storage::constraints::ConstraintManager> constraintManager;
    std::string name;
    std::string entityType;
    std::string constraintType;
    std::string label;
    std::vector<std::string> properties;
    std::string options;
    bool done = false;
};

}  // namespace graph::query::execution::operators
