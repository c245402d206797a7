/*
 * Asks the constraint manager to drop the constraint on the first next() after open(), and turns
 * its yes-or-no answer into one result row, a plain end of stream or an exception.
 */
#include "query/execution/operators/drop_constraint_operator.hpp"

#include <stdexcept>

#include "index/constraint_manager.hpp"
#include "query/execution/operators/schema_rows.hpp"

namespace graph::query::execution::operators {

DropConstraintOperator::DropConstraintOperator(
    std::shared_ptr<storage::constraints::ConstraintManager> constraintManager_, std::string name_, bool ifExists_)
    : constraintManager(std::move(constraintManager_)), name(std::move(name_)), ifExists(ifExists_) {}

std::string DropConstraintOperator::toString() const { return "DropConstraint(name=" + name + ")"; }

RecordBatch DropConstraintOperator::next() {
    if (done) return std::nullopt;
    // Set before the call, so a next() after a throw ends the stream and does not try again.
    done = true;
    if (constraintManager->dropConstraint(name)) return schema_rows::result("Constraint dropped");
    if (ifExists) return std::nullopt;
    throw std::runtime_error("Constraint '" + name + "' does not exist");
}

}  // namespace graph::query::execution::operators
