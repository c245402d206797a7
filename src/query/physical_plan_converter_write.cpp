/*
 * Turns the clauses that write to the graph into physical operators placed over their converted
 * input. Creates and merges are built first and given a child only if there is one, while set,
 * delete and remove take the child in the constructor, null when absent. The lists of changes are
 * rebuilt as execution items on the way, with their kinds reduced to the values passed on.
 * Conversion only builds the operators and changes no stored data itself.
 */
#include <memory>
#include <string>
#include <vector>

#include "query/execution/operators/create_edge_operator.hpp"
#include "query/execution/operators/create_node_operator.hpp"
#include "query/execution/operators/delete_operator.hpp"
#include "query/execution/operators/merge_edge_operator.hpp"
#include "query/execution/operators/merge_node_operator.hpp"
#include "query/execution/operators/remove_operator.hpp"
#include "query/execution/operators/set_item.hpp"
#include "query/execution/operators/set_operator.hpp"
#include "query/logical/create_merge_operators.hpp"
#include "query/logical/update_operators.hpp"
#include "query/physical_plan_converter.hpp"

namespace graph::query {

using execution::PhysicalOperator;
using execution::operators::RemoveItem;
using execution::operators::SetItem;

namespace {

// Kinds 1 (label) and 2 (map merge) survive; anything else assigns a
// property.
int32_t setKind(int kind) { return kind == 1 || kind == 2 ? kind : 0; }

// Gives one item per logical item in the same order, so SET n.x = 1, n.x = 2 reaches the operator
// as written. A kind of 2 stays 2, while a kind of 5 becomes 0.
std::vector<SetItem> setItems(const std::vector<logical::LogicalSetItem>& items) {
    std::vector<SetItem> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back({setKind(item.kind), item.variable, item.key, item.value});
    return out;
}

// ON CREATE and ON MATCH actions keep their kind, so that ON CREATE SET
// n:Label or n += {...} do what SET does.
std::vector<SetItem> setItems(const std::vector<logical::MergeSetAction>& actions) {
    std::vector<SetItem> out;
    out.reserve(actions.size());
    for (const auto& action : actions) out.push_back({setKind(action.kind), action.variable, action.key, action.value});
    return out;
}

// The first child when the operator reports one that is present.
const logical::LogicalOperator* inputOf(const logical::LogicalOperator* op) {
    // Only the first child is used. The pointer is borrowed from the logical plan, and op itself
    // must not be null.
    const auto children = op->getChildren();
    // The check for an empty list is needed because front() on an empty vector is undefined.
    return children.empty() ? nullptr : children.front();
}

}  // namespace

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertCreateNode(LogicalPtr op) const {
    const auto& create = static_cast<const logical::LogicalCreateNode&>(*op);
    auto out = std::make_unique<execution::operators::CreateNodeOperator>(
        dataManager_, create.variable, create.labels, create.properties, create.propertyExpressions);
    // A CREATE that opens a query has no input, so the child is left unset. After a MATCH, the
    // converted match becomes the child.
    if (const auto* input = inputOf(op)) out->setChild(convert(input));
    return out;
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertCreateEdge(LogicalPtr op) const {
    const auto& create = static_cast<const logical::LogicalCreateEdge&>(*op);
    // The end nodes are passed as variable names after the edge's own fields. The merge operator
    // takes its names in another order, source, edge, target, so the two argument lists cannot be
    // swapped.
    auto out = std::make_unique<execution::operators::CreateEdgeOperator>(
        dataManager_, create.edgeVariable, create.edgeType, create.properties, create.sourceVariable,
        create.targetVariable, create.propertyExpressions);
    if (const auto* input = inputOf(op)) out->setChild(convert(input));
    return out;
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertSet(LogicalPtr op) const {
    const auto& set = static_cast<const logical::LogicalSet&>(*op);
    const auto* input = inputOf(op);
    // convert is called only when there is an input; otherwise the operator gets a null child.
    return std::make_unique<execution::operators::SetOperator>(dataManager_, input ? convert(input) : nullptr,
                                                               setItems(set.items));
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertDelete(LogicalPtr op) const {
    const auto& del = static_cast<const logical::LogicalDelete&>(*op);
    const auto* input = inputOf(op);
    // detach is passed on as a flag, so conversion yields the same kind of operator with or
    // without it.
    return std::make_unique<execution::operators::DeleteOperator>(dataManager_, input ? convert(input) : nullptr,
                                                                  del.variables, del.detach);
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertRemove(LogicalPtr op) const {
    const auto& remove = static_cast<const logical::LogicalRemove&>(*op);
    std::vector<RemoveItem> items;
    items.reserve(remove.items.size());
    // Only kind 1 is kept here. Unlike in setKind, a 2 becomes 0, so the two mappings must not be
    // merged.
    for (const auto& item : remove.items) items.push_back({item.kind == 1 ? 1 : 0, item.variable, item.key});
    const auto* input = inputOf(op);
    return std::make_unique<execution::operators::RemoveOperator>(dataManager_, input ? convert(input) : nullptr,
                                                                  std::move(items));
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertMergeNode(LogicalPtr op) const {
    const auto& merge = static_cast<const logical::LogicalMergeNode&>(*op);
    // Both action lists go to the operator, because whether a node matches is not known during
    // conversion. Unlike a plain create, a merge is also given the index manager.
    auto out = std::make_unique<execution::operators::MergeNodeOperator>(
        dataManager_, indexManager_, merge.variable, merge.labels, merge.properties, setItems(merge.onCreate),
        setItems(merge.onMatch), merge.propertyExpressions);
    if (const auto* input = inputOf(op)) out->setChild(convert(input));
    return out;
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertMergeEdge(LogicalPtr op) const {
    const auto& merge = static_cast<const logical::LogicalMergeEdge&>(*op);
    // The direction goes along with the three variable names, since source and target alone do not
    // carry it. Both action lists pass through setItems, so their kinds follow the same rule as in
    // SET.
    auto out = std::make_unique<execution::operators::MergeEdgeOperator>(
        dataManager_, indexManager_, merge.sourceVariable, merge.edgeVariable, merge.targetVariable, merge.edgeType,
        merge.properties, merge.direction, setItems(merge.onCreate), setItems(merge.onMatch),
        merge.propertyExpressions);
    if (const auto* input = inputOf(op)) out->setChild(convert(input));
    return out;
}

}  // namespace graph::query
