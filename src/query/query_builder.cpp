/*
 * Assembles a tree of physical operators from chained calls, with root_ holding the plan built so
 * far. Most steps move root_ into a new operator obtained from the planner and store the result
 * back, so the call order is the order in which rows are processed, from the leaf upwards.
 * Creation, procedure and index steps go through append, which decides whether the earlier plan is
 * kept as input or discarded. build() finally gives the tree away, after which the same builder
 * starts again from nothing.
 */
#include "query/query_builder.hpp"

#include <stdexcept>
#include <utility>

#include "query/execution/operators/create_edge_operator.hpp"
#include "query/execution/operators/create_node_operator.hpp"
#include "query/execution/operators/project_operator.hpp"
#include "query/execution/operators/remove_operator.hpp"
#include "query/execution/operators/set_item.hpp"
#include "query/execution/operators/sort_operator.hpp"
#include "query/execution/physical_operator.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/list_expressions.hpp"
#include "query/query_planner.hpp"

namespace graph::query {

namespace {

using execution::operators::ProjectItem;
using execution::operators::RemoveItem;
using execution::operators::SetItem;
using execution::operators::SortItem;

// The constant expression SET stores. Lists and maps are kept whole; a
// temporal value has no constant expression and is refused rather than
// silently stored as null.
std::shared_ptr<expressions::Expression> literalOf(const PropertyValue& value) {
    using expressions::LiteralExpression;
    // The stored type picks the literal, so an integer 1 and a double 1.0 stay distinct instead of
    // being merged into one numeric form.
    if (value.holds<std::string>()) return std::make_shared<LiteralExpression>(value.get<std::string>());
    if (value.holds<bool>()) return std::make_shared<LiteralExpression>(value.get<bool>());
    if (value.holds<int64_t>()) return std::make_shared<LiteralExpression>(value.get<int64_t>());
    if (value.holds<double>()) return std::make_shared<LiteralExpression>(value.get<double>());
    if (value.isNull()) return std::make_shared<LiteralExpression>();
    if (value.holds<PropertyValue::List>() || value.holds<PropertyValue::Map>())
        return std::make_shared<expressions::ListLiteralExpression>(value);
    // Reached by any type not tested above; a new value type needs its own branch before SET can
    // accept it.
    throw std::runtime_error("SET of a " + value.typeName() + " value is not supported by the query builder");
}

}  // namespace

QueryBuilder::QueryBuilder(std::shared_ptr<QueryPlanner> planner) : planner_(std::move(planner)) {}

// Defined here because root_ is a unique_ptr to a type the header only forward-declares, and
// deleting it needs the complete type included above.
QueryBuilder::~QueryBuilder() = default;

// Makes a finished operator the new root. The choice goes by concrete type: node and edge creation
// take the existing plan as their child, while for any other operator the assignment destroys that
// plan. An operator type that should also run on the earlier rows has to be added to this test, or
// its input is lost.
void QueryBuilder::append(std::unique_ptr<execution::PhysicalOperator> op) {
    const bool creates = dynamic_cast<execution::operators::CreateNodeOperator*>(op.get()) != nullptr ||
                         dynamic_cast<execution::operators::CreateEdgeOperator*>(op.get()) != nullptr;
    // The old plan has to move into the child before the assignment below, which would otherwise
    // delete it.
    if (root_ && creates) op->setChild(std::move(root_));
    root_ = std::move(op);
}

QueryBuilder& QueryBuilder::match_(const std::string& variable, const std::string& label, const std::string& key,
                                   const PropertyValue& value) {
    auto scan = planner_->scanOp(variable, label, key, value);
    // Whatever plan exists becomes the left input, not just an earlier match. With 3 rows so far
    // and a scan yielding 4, the product gives 12 rows.
    root_ = root_ ? planner_->cartesianProductOp(std::move(root_), std::move(scan)) : std::move(scan);
    return *this;
}

QueryBuilder& QueryBuilder::match_(const std::string& variable, const std::vector<std::string>& labels,
                                   const std::string& key, const PropertyValue& value) {
    auto scan = planner_->scanOp(variable, labels, key, value);
    root_ = root_ ? planner_->cartesianProductOp(std::move(root_), std::move(scan)) : std::move(scan);
    return *this;
}

QueryBuilder& QueryBuilder::where_(const std::string& variable, const std::string& key, const PropertyValue& value) {
    if (!root_) throw std::runtime_error("WHERE called without a preceding MATCH/SCAN");
    // The last argument is a text form of the predicate, made of variable, key and value, such as
    // n.age == followed by the value's text. The filtering itself rests on the propertyEquals
    // predicate.
    root_ = planner_->filterOp(std::move(root_), QueryPlanner::propertyEquals(variable, key, value),
                               variable + "." + key + " == " + value.toString());
    return *this;
}

QueryBuilder& QueryBuilder::create_(const std::string& variable, const std::string& label,
                                    const PropertyMap& properties) {
    append(planner_->createOp(variable, label, properties));
    return *this;
}

QueryBuilder& QueryBuilder::create_(const std::string& variable, const std::vector<std::string>& labels,
                                    const PropertyMap& properties) {
    append(planner_->createOp(variable, labels, properties));
    return *this;
}

QueryBuilder& QueryBuilder::create_(const std::string& variable, const std::string& edgeType,
                                    const std::string& sourceVariable, const std::string& targetVariable,
                                    const PropertyMap& properties) {
    // The planner takes the properties before the two endpoint variables, while this method takes
    // them last.
    append(planner_->createOp(variable, edgeType, properties, sourceVariable, targetVariable));
    return *this;
}

QueryBuilder& QueryBuilder::set_(const std::string& variable, const std::string& key, const PropertyValue& value) {
    if (!root_) throw std::runtime_error("SET must follow a MATCH");
    // The item is built before root_ is moved, so when literalOf refuses the value the plan is
    // still intact. The leading 0 marks a property assignment; setLabel_ uses 1.
    SetItem item{0, variable, key, literalOf(value)};
    root_ = planner_->setOp(std::move(root_), {item});
    return *this;
}

QueryBuilder& QueryBuilder::setLabel_(const std::string& variable, const std::string& label) {
    if (!root_) throw std::runtime_error("SET must follow a MATCH");
    // A label item carries the label in the key position and has no value expression, hence the
    // nullptr.
    root_ = planner_->setOp(std::move(root_), {SetItem{1, variable, label, nullptr}});
    return *this;
}

QueryBuilder& QueryBuilder::remove_(const std::string& variable, const std::string& name, bool isLabel) {
    if (!root_) throw std::runtime_error("REMOVE must follow a MATCH");
    // Uses the same numbering as the SET items: 1 for a label, 0 for a property.
    root_ = planner_->removeOp(std::move(root_), {RemoveItem{isLabel ? 1 : 0, variable, name}});
    return *this;
}

QueryBuilder& QueryBuilder::delete_(const std::vector<std::string>& variables, bool detach) {
    if (!root_) throw std::runtime_error("DELETE must follow a MATCH");
    root_ = planner_->deleteOp(std::move(root_), variables, detach);
    return *this;
}

QueryBuilder& QueryBuilder::return_(const std::vector<std::string>& names) {
    if (!root_) return *this;
    std::vector<ProjectItem> items;
    items.reserve(names.size());
    // The name serves both as the variable to look up and as the output column name.
    for (const auto& name : names)
        items.push_back(ProjectItem{std::make_shared<expressions::VariableReferenceExpression>(name), name});
    root_ = planner_->projectOp(std::move(root_), items, false);
    return *this;
}

// Unlike return_, variable and property are passed separately, so sorting by n and name reads the
// property name of n. The sort keys keep the order of the vector.
QueryBuilder& QueryBuilder::orderBy_(const std::vector<SortOrder>& orders) {
    if (!root_) return *this;
    std::vector<SortItem> items;
    items.reserve(orders.size());
    for (const auto& order : orders)
        items.push_back(SortItem{
            std::make_shared<expressions::VariableReferenceExpression>(order.variable, order.property),
            order.ascending});
    root_ = planner_->sortOp(std::move(root_), items);
    return *this;
}

// Skip and limit apply in call order. On 20 rows, skip_(10).limit_(5) yields rows 11 to 15, while
// limit_(5).skip_(10) yields none, because only 5 rows reach the skip.
QueryBuilder& QueryBuilder::skip_(int64_t count) {
    if (root_) root_ = planner_->skipOp(std::move(root_), count);
    return *this;
}

QueryBuilder& QueryBuilder::limit_(int64_t count) {
    if (root_) root_ = planner_->limitOp(std::move(root_), count);
    return *this;
}

// There is no test for an empty builder here: the planner then receives a null child. Otherwise
// the existing plan becomes the input.
QueryBuilder& QueryBuilder::unwind(const std::vector<PropertyValue>& values, const std::string& alias) {
    root_ = planner_->unwindOp(std::move(root_), alias, values);
    return *this;
}

QueryBuilder& QueryBuilder::call_(const std::string& procedure, const std::vector<PropertyValue>& arguments) {
    // The operator is obtained before append touches root_, so if the planner throws, the earlier
    // plan survives.
    append(planner_->callProcedureOp(procedure, arguments));
    return *this;
}

QueryBuilder& QueryBuilder::createIndex_(const std::string& label, const std::string& property,
                                         const std::string& name) {
    // The planner expects the index name first, while this method takes it last because it is
    // optional.
    append(planner_->createIndexOp(name, label, property));
    return *this;
}

QueryBuilder& QueryBuilder::dropIndex_(const std::string& name) {
    append(planner_->dropIndexOp(name));
    return *this;
}

QueryBuilder& QueryBuilder::dropIndex_(const std::string& label, const std::string& property) {
    append(planner_->dropIndexOp(label, property));
    return *this;
}

QueryBuilder& QueryBuilder::showIndexes_() {
    append(planner_->showIndexesOp());
    return *this;
}

// Moving from root_ leaves it null, so a second build() without new steps returns null.
std::unique_ptr<execution::PhysicalOperator> QueryBuilder::build() { return std::move(root_); }

}  // namespace graph::query
