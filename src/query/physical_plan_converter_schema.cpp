/*
 * Turns the logical operators for index and constraint statements into physical ones. Each
 * conversion casts the logical operator to its concrete type and passes its fields, with the index
 * or constraint manager the converter holds, to a new physical operator. No child is converted
 * here, so these statements take no input rows. Fields go through as they stand, without being
 * checked.
 */
#include <memory>
#include <string>

#include "query/execution/operators/create_constraint_operator.hpp"
#include "query/execution/operators/create_index_operator.hpp"
#include "query/execution/operators/create_vector_index_operator.hpp"
#include "query/execution/operators/drop_constraint_operator.hpp"
#include "query/execution/operators/drop_index_operator.hpp"
#include "query/execution/operators/show_constraints_operator.hpp"
#include "query/execution/operators/show_indexes_operator.hpp"
#include "query/logical/schema_operators.hpp"
#include "query/physical_plan_converter.hpp"

namespace graph::query {

using execution::PhysicalOperator;
namespace ops = execution::operators;

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertCreateIndex(LogicalPtr op) const {
    // The cast is unchecked: the caller must already have chosen this method by the operator's
    // type, and op must not be null.
    const auto& create = static_cast<const logical::LogicalCreateIndex&>(*op);
    return std::make_unique<ops::CreateIndexOperator>(indexManager_, create.name, create.label, create.properties);
}

// A name drops by name alone; the label and key then play no part.
std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertDropIndex(LogicalPtr op) const {
    const auto& drop = static_cast<const logical::LogicalDropIndex&>(*op);
    // The empty strings mark the form not in use. A drop of label Person and key age passes "",
    // "Person", "age"; one that names idx passes "idx", "", "".
    if (!drop.name.empty()) return std::make_unique<ops::DropIndexOperator>(indexManager_, drop.name, "", "");
    return std::make_unique<ops::DropIndexOperator>(indexManager_, "", drop.label, drop.property);
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertShowIndexes(LogicalPtr) const {
    // The logical operator is not read, so nothing in it can narrow the listing.
    return std::make_unique<ops::ShowIndexesOperator>(indexManager_);
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertCreateVectorIndex(LogicalPtr op) const {
    const auto& create = static_cast<const logical::LogicalCreateVectorIndex&>(*op);
    return std::make_unique<ops::CreateVectorIndexOperator>(indexManager_, create.name, create.label, create.property,
                                                            create.dimension, create.metric);
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertCreateConstraint(LogicalPtr op) const {
    const auto& create = static_cast<const logical::LogicalCreateConstraint&>(*op);
    return std::make_unique<ops::CreateConstraintOperator>(constraintManager_, create.name, create.entityType,
                                                           create.constraintType, create.label, create.properties,
                                                           create.propertyType);
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertDropConstraint(LogicalPtr op) const {
    const auto& drop = static_cast<const logical::LogicalDropConstraint&>(*op);
    // Whether the constraint exists is not looked up during conversion, so ifExists travels on to
    // the operator.
    return std::make_unique<ops::DropConstraintOperator>(constraintManager_, drop.name, drop.ifExists);
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertShowConstraints(LogicalPtr) const {
    return std::make_unique<ops::ShowConstraintsOperator>(constraintManager_);
}

}  // namespace graph::query
