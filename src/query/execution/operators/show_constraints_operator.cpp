/*
 * Lists the constraint manager's definitions as one batch of string rows, then reports the end of
 * the stream.
 */
#include "query/execution/operators/show_constraints_operator.hpp"

#include "index/constraint_manager.hpp"
#include "query/execution/operators/schema_rows.hpp"

namespace graph::query::execution::operators {

ShowConstraintsOperator::ShowConstraintsOperator(
    std::shared_ptr<storage::constraints::ConstraintManager> constraintManager_)
    : constraintManager(std::move(constraintManager_)) {}

std::string ShowConstraintsOperator::toString() const { return "ShowConstraints()"; }

RecordBatch ShowConstraintsOperator::next() {
    if (done) return std::nullopt;
    done = true;
    std::vector<Record> rows;
    for (const auto& c : constraintManager->listConstraints()) {
        // Values are matched to columns by position, so this list must keep the order of
        // getOutputVariables().
        rows.push_back(
            schema_rows::row(getOutputVariables(), {c.name, c.constraintType, c.entityType, c.label, c.properties}));
    }
    // With no constraints the stream ends at once instead of yielding an empty batch.
    if (rows.empty()) return std::nullopt;
    return rows;
}

}  // namespace graph::query::execution::operators
