/*
 * Declares a childless source operator that reports constraints as rows of five columns. The done
 * flag carries its state between calls: next() sets it and open() clears it, so opening again
 * allows another listing.
 */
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

// SHOW CONSTRAINTS: one row per constraint definition.
// The statement runs once, at the first next().
class ShowConstraintsOperator : public PhysicalOperator {
public:
    explicit ShowConstraintsOperator(std::shared_ptr<storage::constraints::ConstraintManager> constraintManager);

    void open() override { done = false; }
    RecordBatch next() override;
    void close() override {}
    std::vector<std::string> getOutputVariables() const override { return {"name", "type", "entity", "label", "properties"}; }
    std::string toString() const override;

private:
    // Shared ownership keeps the manager alive as long as the operator.
    std::shared_ptr<storage::constraints::ConstraintManager> constraintManager;
    bool done = false;
};

}  // namespace graph::query::execution::operators
