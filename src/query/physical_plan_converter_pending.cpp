// Placeholders until the traversal, write and schema conversions land.

#include <stdexcept>
#include <string>

#include "query/execution/physical_operator.hpp"
#include "query/logical/logical_operator.hpp"
#include "query/physical_plan_converter.hpp"

namespace graph::query {

namespace {

// Every converter below has a non-void return type and no return statement, so [[noreturn]]
// matters: control must not run off their ends, and the attribute tells the compiler that it
// cannot. op is dereferenced for its type, so it must not be null.
[[noreturn]] void notYetConverted(const logical::LogicalOperator* op) {
    // The type in the message is read from op and not from the calling method, so an operator sent
    // to the wrong converter is still reported under its own type.
    throw std::runtime_error("PhysicalPlanConverter: " + logical::toString(op->getType()) + " is not yet converted");
}

}  // namespace

// Failure reaches the caller as an exception while the plan is being converted, not as a null
// pointer, so there is no result to test. The child of op is not converted first.
std::unique_ptr<execution::PhysicalOperator> PhysicalPlanConverter::convertTraversal(LogicalPtr op) const { notYetConverted(op); }
std::unique_ptr<execution::PhysicalOperator> PhysicalPlanConverter::convertVarLengthTraversal(LogicalPtr op) const { notYetConverted(op); }
std::unique_ptr<execution::PhysicalOperator> PhysicalPlanConverter::convertCreateNode(LogicalPtr op) const { notYetConverted(op); }
std::unique_ptr<execution::PhysicalOperator> PhysicalPlanConverter::convertCreateEdge(LogicalPtr op) const { notYetConverted(op); }
std::unique_ptr<execution::PhysicalOperator> PhysicalPlanConverter::convertSet(LogicalPtr op) const { notYetConverted(op); }
std::unique_ptr<execution::PhysicalOperator> PhysicalPlanConverter::convertDelete(LogicalPtr op) const { notYetConverted(op); }
std::unique_ptr<execution::PhysicalOperator> PhysicalPlanConverter::convertRemove(LogicalPtr op) const { notYetConverted(op); }
std::unique_ptr<execution::PhysicalOperator> PhysicalPlanConverter::convertMergeNode(LogicalPtr op) const { notYetConverted(op); }
std::unique_ptr<execution::PhysicalOperator> PhysicalPlanConverter::convertMergeEdge(LogicalPtr op) const { notYetConverted(op); }
// The index and constraint statements take the same path as the traversals and writes above: each
// throws before touching anything but the operator's type.
std::unique_ptr<execution::PhysicalOperator> PhysicalPlanConverter::convertCreateIndex(LogicalPtr op) const { notYetConverted(op); }
std::unique_ptr<execution::PhysicalOperator> PhysicalPlanConverter::convertDropIndex(LogicalPtr op) const { notYetConverted(op); }
std::unique_ptr<execution::PhysicalOperator> PhysicalPlanConverter::convertShowIndexes(LogicalPtr op) const { notYetConverted(op); }
std::unique_ptr<execution::PhysicalOperator> PhysicalPlanConverter::convertCreateVectorIndex(LogicalPtr op) const { notYetConverted(op); }
std::unique_ptr<execution::PhysicalOperator> PhysicalPlanConverter::convertCreateConstraint(LogicalPtr op) const { notYetConverted(op); }
std::unique_ptr<execution::PhysicalOperator> PhysicalPlanConverter::convertDropConstraint(LogicalPtr op) const { notYetConverted(op); }
std::unique_ptr<execution::PhysicalOperator> PhysicalPlanConverter::convertShowConstraints(LogicalPtr op) const { notYetConverted(op); }

}  // namespace graph::query
