#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "query/execution/operators/filter_operator.hpp"
#include "query/execution/operators/traversal_operator.hpp"
#include "query/execution/operators/var_length_traversal_operator.hpp"
#include "query/execution/record.hpp"
#include "query/logical/match_operators.hpp"
#include "query/physical_plan_converter.hpp"
#include "query/physical_plan_predicates.hpp"
#include "storage/data_manager.hpp"

namespace graph::query {

using execution::PhysicalOperator;
using execution::Record;
using execution::operators::FilterOperator;

namespace {

using TargetProperties = std::vector<std::pair<std::string, PropertyValue>>;

RecordPredicate targetPropertiesPredicate(std::string variable, TargetProperties wanted) {
    return [variable = std::move(variable), wanted = std::move(wanted)](const Record& record) {
        const Node* node = record.findNode(variable);
        if (node == nullptr) return false;
        const PropertyMap& stored = node->getProperties();
        for (const auto& [key, value] : wanted) {
            auto it = stored.find(key);
            if (it == stored.end() || !propertyValueMatches(it->second, value)) return false;
        }
        return true;
    };
}

RecordPredicate edgePropertiesPredicate(std::string variable, PropertyMap wanted) {
    return [variable = std::move(variable), wanted = std::move(wanted)](const Record& record) {
        const Edge* edge = record.findEdge(variable);
        if (edge == nullptr) return false;
        const PropertyMap& stored = edge->getProperties();
        for (const auto& [key, value] : wanted) {
            auto it = stored.find(key);
            if (it == stored.end() || !propertyValueMatches(it->second, value)) return false;
        }
        return true;
    };
}

// The conditions on the far node of a hop, stacked over the expansion. A
// label that names no stored token resolves to 0, which no node carries: a
// read query never registers a token.
std::unique_ptr<PhysicalOperator> filterTarget(std::unique_ptr<PhysicalOperator> top, storage::DataManager& dm,
                                               const std::string& target, const std::vector<std::string>& labels,
                                               const TargetProperties& properties) {
    if (!labels.empty()) {
        std::vector<int64_t> ids;
        ids.reserve(labels.size());
        for (const auto& label : labels) ids.push_back(dm.resolveTokenId(label));
        top = std::make_unique<FilterOperator>(std::move(top), multiLabelPredicate(target, std::move(ids)),
                                               "TargetLabel(" + target + ")");
    }
    if (!properties.empty()) {
        top = std::make_unique<FilterOperator>(std::move(top), targetPropertiesPredicate(target, properties),
                                               "TargetProps(" + target + ")");
    }
    return top;
}

}  // namespace

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertTraversal(LogicalPtr op) const {
    const auto& hop = static_cast<const logical::LogicalTraversal&>(*op);
    const NarrowLoad* narrow = narrowLoadOf(op);
    auto traversal = std::make_unique<execution::operators::TraversalOperator>(
        dataManager_, convert(hop.child.get()), hop.sourceVariable, hop.edgeVariable, hop.targetVariable, hop.edgeType,
        hop.direction, narrow != nullptr ? narrow->nodeKeys : std::nullopt,
        narrow != nullptr ? narrow->edgeKeys : std::nullopt);
    traversal->setDistinctEdges(hop.distinctEdges);
    OperatorPtr top = std::move(traversal);
    top = filterTarget(std::move(top), *dataManager_, hop.targetVariable, hop.targetLabels, hop.targetProperties);
    if (!hop.edgeProperties.empty()) {
        top = std::make_unique<FilterOperator>(std::move(top),
                                               edgePropertiesPredicate(hop.edgeVariable, hop.edgeProperties),
                                               "EdgeProps(" + hop.edgeVariable + ")");
    }
    return top;
}

// The relationship variable is passed so that r in -[r*1..3]-> is the list
// of the path's relationships. Conditions on those relationships never reach
// here: the plan builder refuses them rather than see them ignored.
std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertVarLengthTraversal(LogicalPtr op) const {
    const auto& hops = static_cast<const logical::LogicalVarLengthTraversal&>(*op);
    const NarrowLoad* narrow = narrowLoadOf(op);
    auto walk = std::make_unique<execution::operators::VarLengthTraversalOperator>(
        dataManager_, convert(hops.child.get()), hops.sourceVariable, hops.targetVariable, hops.edgeType,
        hops.minHops, hops.maxHops, hops.direction, hops.edgeVariable,
        narrow != nullptr ? narrow->nodeKeys : std::nullopt, narrow != nullptr ? narrow->edgeKeys : std::nullopt);
    walk->setDistinctEdges(hops.distinctEdges);
    OperatorPtr top = std::move(walk);
    return filterTarget(std::move(top), *dataManager_, hops.targetVariable, hops.targetLabels,
                        hops.targetProperties);
}

}  // namespace graph::query
