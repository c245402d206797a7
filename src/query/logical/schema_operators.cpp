/*
 * Implements the plan leaves for schema statements. The constructors move their arguments into the
 * fields, and each clone passes those fields back to a constructor, so a new field has to be added
 * in both places. Nothing here changes a schema; the nodes carry parameters for the code that runs
 * the plan.
 */
#include "query/logical/schema_operators.hpp"

#include <stdexcept>

namespace graph::query::logical {

// Throws whatever the index is. The one-child operators throw std::out_of_range for a wrong index,
// which derives from std::logic_error, so one handler can catch both.
void LogicalSchemaLeaf::setChild(std::size_t, std::unique_ptr<LogicalOperator>) {
    throw std::logic_error("Leaf node");
}

// There is no slot to empty, so this throws instead of returning null.
std::unique_ptr<LogicalOperator> LogicalSchemaLeaf::detachChild(std::size_t) { throw std::logic_error("Leaf node"); }

// Wraps the single property in a list of one, so readers of properties deal with one form only.
LogicalCreateIndex::LogicalCreateIndex(std::string name_, std::string label_, std::string property)
    : name(std::move(name_)), label(std::move(label_)), properties{std::move(property)} {}

LogicalCreateIndex::LogicalCreateIndex(std::string name_, std::string label_, std::vector<std::string> properties_)
    : name(std::move(name_)), label(std::move(label_)), properties(std::move(properties_)) {}

// Uses the list constructor for a single key too: {"age"} is copied as {"age"}.
std::unique_ptr<LogicalOperator> LogicalCreateIndex::clone() const {
    return std::make_unique<LogicalCreateIndex>(name, label, properties);
}

LogicalDropIndex::LogicalDropIndex(std::string name_, std::string label_, std::string property_)
    : name(std::move(name_)), label(std::move(label_)), property(std::move(property_)) {}

std::unique_ptr<LogicalOperator> LogicalDropIndex::clone() const {
    return std::make_unique<LogicalDropIndex>(name, label, property);
}

// With an empty name, label Person and property age the text is "DropIndex(Person.age)"; with the
// name idx it is "DropIndex(idx)". The parentheses are required because + binds tighter than ?:.
std::string LogicalDropIndex::toString() const {
    return "DropIndex(" + (name.empty() ? label + "." + property : name) + ")";
}

LogicalCreateVectorIndex::LogicalCreateVectorIndex(std::string name_, std::string label_, std::string property_,
                                                   int32_t dimension_, std::string metric_)
    : name(std::move(name_)), label(std::move(label_)), property(std::move(property_)), dimension(dimension_),
      metric(std::move(metric_)) {}

// Name, label and property are all strings, so the compiler would accept them in the wrong order;
// keep the order of the constructor.
std::unique_ptr<LogicalOperator> LogicalCreateVectorIndex::clone() const {
    return std::make_unique<LogicalCreateVectorIndex>(name, label, property, dimension, metric);
}

LogicalCreateConstraint::LogicalCreateConstraint(std::string name_, std::string entityType_,
                                                 std::string constraintType_, std::string label_,
                                                 std::vector<std::string> properties_, std::string propertyType_)
    : name(std::move(name_)), entityType(std::move(entityType_)), constraintType(std::move(constraintType_)),
      label(std::move(label_)), properties(std::move(properties_)), propertyType(std::move(propertyType_)) {}

// The first four arguments are strings as well, and only their order tells entityType from
// constraintType.
std::unique_ptr<LogicalOperator> LogicalCreateConstraint::clone() const {
    return std::make_unique<LogicalCreateConstraint>(name, entityType, constraintType, label, properties,
                                                     propertyType);
}

LogicalDropConstraint::LogicalDropConstraint(std::string name_, bool ifExists_)
    : name(std::move(name_)), ifExists(ifExists_) {}

std::unique_ptr<LogicalOperator> LogicalDropConstraint::clone() const {
    return std::make_unique<LogicalDropConstraint>(name, ifExists);
}

}  // namespace graph::query::logical
