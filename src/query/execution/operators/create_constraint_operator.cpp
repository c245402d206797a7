/*
 * Creates one constraint through the constraint manager when first pulled, and answers with a
 * single message row.
 */
#include "query/execution/operators/create_constraint_operator.hpp"

#include "index/constraint_manager.hpp"
#include "query/execution/operators/schema_rows.hpp"

namespace graph::query::execution::operators {

CreateConstraintOperator::CreateConstraintOperator(
    std::shared_ptr<storage::constraints::ConstraintManager> constraintManager_, std::string name_,
    std::string entityType_, std::string constraintType_, std::string label_, std::vector<std::string> properties_,
    std::string options_)
    : constraintManager(std::move(constraintManager_)),
      name(std::move(name_)),
      entityType(std::move(entityType_)),
      constraintType(std::move(constraintType_)),
      label(std::move(label_)),
      properties(std::move(properties_)),
      options(std::move(options_)) {}

std::string CreateConstraintOperator::toString() const {
    return "CreateConstraint(name=" + name + ", type=" + constraintType + ")";
}

RecordBatch CreateConstraintOperator::next() {
    if (done) return std::nullopt;
    // Set before the manager is called, so if createConstraint throws, a further next returns the
    // end of the stream and does not try again.
    done = true;
    // The arguments go through unchecked; an exception from here leaves next before the message
    // row is built.
    constraintManager->createConstraint(name, entityType, constraintType, label, properties, options);
    return schema_rows::result("Constraint created");
}

}  // namespace graph::query::execution::operators
