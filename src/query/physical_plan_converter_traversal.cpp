/*
 * Converts one-hop and variable-length traversals into an expansion with filters stacked over it,
 * and spots aggregates over a hop or a node scan that counts can answer without a row for each
 * match. Each count path has a test that only reads the logical plan and a conversion that acts on
 * its answer. When the test fails, the conversion returns null and leaves the aggregate items as
 * they were, so the caller can still convert the aggregate another way. One switch, shared by all
 * converters in the process, turns both count paths on or off.
 */
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "query/execution/node_scan_config.hpp"
#include "query/execution/operators/aggregate_operator.hpp"
#include "query/execution/operators/degree_count_operator.hpp"
#include "query/execution/operators/filter_operator.hpp"
#include "query/execution/operators/node_count_operator.hpp"
#include "query/execution/operators/traversal_operator.hpp"
#include "query/execution/operators/var_length_traversal_operator.hpp"
#include "query/execution/record.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/expression_utils.hpp"
#include "query/logical/match_operators.hpp"
#include "query/logical/projection_operators.hpp"
#include "query/physical_plan_converter.hpp"
#include "query/physical_plan_predicates.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query {

using execution::PhysicalOperator;
using execution::Record;
using execution::operators::FilterOperator;

namespace {

using TargetProperties = std::vector<std::pair<std::string, PropertyValue>>;

// The predicate owns its variable name and wanted values, so it does not depend on the logical
// plan staying alive. All pairs must match: with age 30 and city Rome wanted, a node that has only
// age 30 fails. A row with no node under the variable fails too.
RecordPredicate targetPropertiesPredicate(std::string variable, TargetProperties wanted) {
    return [variable = std::move(variable), wanted = std::move(wanted)](const Record& record) {
        const Node* node = record.findNode(variable);
        if (node == nullptr) return false;
        const PropertyMap& stored = node->getProperties();
        for (const auto& [key, value] : wanted) {
            auto it = stored.find(key);
            // The test for a missing key must come first, since it->second may not be read at the
            // end iterator.
            if (it == stored.end() || !propertyValueMatches(it->second, value)) return false;
        }
        return true;
    };
}

// Works as targetPropertiesPredicate does, but on the relationship bound to the variable: a
// missing relationship, a missing key or a value that differs drops the row.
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
    // The label filter goes on first and so sits below the property filter, which then sees only
    // rows whose labels passed. With no labels and no properties the expansion comes back
    // unwrapped.
    if (!labels.empty()) {
        std::vector<int64_t> ids;
        ids.reserve(labels.size());
        // Names are resolved once per conversion, not once per row. The filter keeps the ids found
        // now for as long as the physical plan is used.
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

// On by default. It is atomic because one thread may change it while another converts a plan.
std::atomic<bool> degreeCounts{true};

// Tells whether the expression reads at least one of the names. A missing expression reads
// nothing, so optional arguments can be passed without a check.
bool readsAny(const expressions::Expression* e, const std::set<std::string>& names) {
    if (e == nullptr) return false;
    std::set<std::string> read;
    expressions::ExpressionUtils::collectVariables(e, read);
    for (const std::string& name : read) {
        if (names.count(name) != 0) return true;
    }
    return false;
}

}  // namespace

void PhysicalPlanConverter::setDegreeCounts(bool enabled) {
    // The flag is stored before environmentChanged runs, so anything that call sets off already
    // sees the new value.
    degreeCounts.store(enabled);
    environmentChanged();
}

// Decides whether an aggregate over one hop can work from a count per input row instead of a row
// per relationship. The answer is empty if it cannot; otherwise it holds one flag per aggregate
// item, in order, true where the item just counts rows. For MATCH (a)-[r]->(b) RETURN a, count(*),
// max(a.age) the hop's names are r and b, neither the grouping nor max reads them, and the result
// is {true, false}.
std::optional<std::vector<bool>> PhysicalPlanConverter::degreeCountRowsOf(LogicalPtr op) const {
    if (op == nullptr || op->getType() != logical::LogicalOpType::Aggregate) return std::nullopt;
    const auto* aggregate = static_cast<const logical::LogicalAggregate*>(op);
    const LogicalPtr child = aggregate->child.get();
    if (!degreeCounts.load() || child == nullptr || child->getType() != logical::LogicalOpType::Traversal) {
        return std::nullopt;
    }
    const auto& hop = static_cast<const logical::LogicalTraversal&>(*child);
    // Conditions on the far node's properties or the relationship need them
    // read; labels on the far node the operator tests itself.
    if (hop.child == nullptr || !hop.targetProperties.empty() || !hop.edgeProperties.empty() ||
        !hop.distinctEdges.empty()) {
        return std::nullopt;
    }
    std::set<std::string> hopNames;
    // Unnamed parts are left out. An empty string in the set would make any other unnamed variable
    // look like one of the hop's.
    if (!hop.edgeVariable.empty()) hopNames.insert(hop.edgeVariable);
    if (!hop.targetVariable.empty()) hopNames.insert(hop.targetVariable);
    // A name the input already binds makes the hop a condition on it.
    if (hopNames.count(hop.sourceVariable) != 0) return std::nullopt;
    // If the input already gives b, then (a)-[r]->(b) keeps only relationships that lead to that
    // b, and the full degree of a would count too many.
    for (const std::string& name : hop.child->getOutputVariables()) {
        if (hopNames.count(name) != 0) return std::nullopt;
    }
    // Grouping by the relationship or the far node needs a row for each of them, which a count per
    // input row cannot give.
    for (const auto& e : aggregate->groupByExpressions) {
        if (readsAny(e.get(), hopNames)) return std::nullopt;
    }
    // count(*) and count of the relationship or far node (never null on a
    // row of the hop) count rows; any other item must not read the hop.
    std::vector<bool> countsRows(aggregate->aggregates.size(), false);
    for (size_t i = 0; i < aggregate->aggregates.size(); ++i) {
        const logical::LogicalAggItem& item = aggregate->aggregates[i];
        // count(DISTINCT b) does not pass here, as a degree says nothing about repeated far nodes.
        // It falls to the check below, which sees that it reads b and gives up on the whole
        // aggregate.
        if (item.functionName == "count" && !item.distinct) {
            if (item.argument == nullptr) {
                countsRows[i] = true;
                continue;
            }
            if (item.argument->getExpressionType() == expressions::ExpressionType::VARIABLE &&
                hopNames.count(
                    static_cast<const expressions::VariableReferenceExpression&>(*item.argument).getVariableName()) !=
                    0) {
                countsRows[i] = true;
                continue;
            }
        }
        // Either argument may read the hop, so both are checked. An item such as collect(b.name)
        // ends the attempt, while one that reads only input variables keeps its flag false.
        if (readsAny(item.argument.get(), hopNames) || readsAny(item.secondArgument.get(), hopNames)) {
            return std::nullopt;
        }
    }
    return countsRows;
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertDegreeCount(
    LogicalPtr op, std::vector<execution::operators::AggregateItem>& items) const {
    const std::optional<std::vector<bool>> rows = degreeCountRowsOf(op);
    // The flags are matched to items by position, so the caller's list must be in the order of the
    // logical aggregates. A difference in length returns null before any item has been changed.
    if (!rows || rows->size() != items.size()) return nullptr;
    const std::vector<bool>& countsRows = *rows;
    const auto* aggregate = static_cast<const logical::LogicalAggregate*>(op);
    const auto& hop = static_cast<const logical::LogicalTraversal&>(*aggregate->child);
    for (size_t i = 0; i < items.size(); ++i) {
        // With no expression, count(b) becomes the same as count(*). This is needed because the
        // degree operator is not given the names of the relationship or far node, so b could not
        // be read from its rows.
        if (countsRows[i]) items[i].expression = nullptr;
    }
    // From every node, counted alone: the relationships answer it whole.
    bool wholeGraph = aggregate->groupByExpressions.empty() && hop.targetLabels.empty() &&
                      hop.child->getType() == logical::LogicalOpType::NodeScan &&
                      scanLookups_.count(hop.child.get()) == 0;
    // One item that reads the start node, such as max(a.age), needs the nodes themselves and so
    // rules out the count over the whole graph.
    for (size_t i = 0; wholeGraph && i < items.size(); ++i) wholeGraph = countsRows[i];
    // The cast to a node scan is valid only because wholeGraph already required that type. Any
    // label, filter, range or composite index would limit the start nodes, so each of them turns
    // the shortcut off.
    if (wholeGraph) {
        const auto& scan = static_cast<const logical::LogicalNodeScan&>(*hop.child);
        wholeGraph =
            scan.labels.empty() && scan.propertyFilters.empty() && scan.rangePredicates.empty() && !scan.compositeIndex;
    }
    // A null input stands for all nodes. MATCH ()-[r]->() RETURN count(r) gets one, while MATCH
    // (a:Person)-[r]->() RETURN count(r) converts its scan and counts from those nodes.
    OperatorPtr input = wholeGraph ? nullptr : convert(hop.child.get());
    auto degrees = std::make_unique<execution::operators::DegreeCountOperator>(
        dataManager_, std::move(input), hop.sourceVariable, hop.edgeType, hop.direction);
    degrees->setTargetLabels(hop.targetLabels);
    return degrees;
}

// Finds the scan below an ungrouped aggregate whose items all count its rows, or returns null. The
// pointer refers into the logical plan, which keeps ownership, so it must not outlive that plan.
const logical::LogicalNodeScan* PhysicalPlanConverter::nodeCountScanOf(LogicalPtr op) const {
    if (!degreeCounts.load() || op == nullptr || op->getType() != logical::LogicalOpType::Aggregate) return nullptr;
    const auto* aggregate = static_cast<const logical::LogicalAggregate*>(op);
    const LogicalPtr child = aggregate->child.get();
    if (child == nullptr || child->getType() != logical::LogicalOpType::NodeScan ||
        !aggregate->groupByExpressions.empty() || aggregate->aggregates.empty() || scanLookups_.count(child) != 0) {
        return nullptr;
    }
    const auto& scan = static_cast<const logical::LogicalNodeScan&>(*child);
    // Labels decide which nodes the scan gives, and ranges no index answers
    // which of them its filters keep.
    if (!scan.propertyFilters.empty() || scan.compositeIndex) return nullptr;
    if (!scan.rangePredicates.empty()) {
        // The scan choice is asked for only when there are ranges. If it is a label scan for
        // n:Person with n.age > 30, the count can go ahead; if it is a kind other than a label or
        // full scan, this path steps aside.
        const execution::NodeScanKind kind = scanConfigOf(child, nullptr).kind;
        if (kind != execution::NodeScanKind::FullScan && kind != execution::NodeScanKind::LabelScan) return nullptr;
    }
    // count(*) and count of the scanned node (never null on its rows) only.
    for (const logical::LogicalAggItem& item : aggregate->aggregates) {
        // This is stricter than the degree path: a single max(n.age) beside count(*) rejects the
        // whole aggregate, because no node rows will be there to read.
        if (item.functionName != "count" || item.distinct) return nullptr;
        if (item.argument == nullptr) continue;
        // count(n) passes but count(n.age) does not, since nodes without an age must not be
        // counted. The type test comes first because the cast relies on it.
        if (item.argument->getExpressionType() != expressions::ExpressionType::VARIABLE ||
            static_cast<const expressions::VariableReferenceExpression&>(*item.argument).getVariableName() !=
                scan.variable) {
            return nullptr;
        }
    }
    return &scan;
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertNodeCount(
    LogicalPtr op, std::vector<execution::operators::AggregateItem>& items) const {
    const logical::LogicalNodeScan* scan = nodeCountScanOf(op);
    if (scan == nullptr) return nullptr;
    // Every item can be cleared, as nodeCountScanOf accepts only aggregates in which each one
    // counts rows. It must run first, so that a refusal leaves the caller's items whole.
    for (auto& item : items) item.expression = nullptr;
    // The scan itself is not converted, so its labels and ranges must be handed over here or they
    // would be lost from the count.
    return std::make_unique<execution::operators::NodeCountOperator>(dataManager_, scan->variable, scan->labels,
                                                                     scan->rangePredicates);
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertTraversal(LogicalPtr op) const {
    // The input is converted first, then the hop is placed over it, then the filters: far node
    // labels, far node properties and, on top, relationship properties. Each filter is added only
    // when it has something to test.
    const auto& hop = static_cast<const logical::LogicalTraversal&>(*op);
    const NarrowLoad* narrow = narrowLoadOf(op);
    auto traversal = std::make_unique<execution::operators::TraversalOperator>(
        dataManager_, convert(hop.child.get()), hop.sourceVariable, hop.edgeVariable, hop.targetVariable, hop.edgeType,
        hop.direction, narrow != nullptr ? narrow->nodeKeys : std::nullopt,
        narrow != nullptr ? narrow->edgeKeys : std::nullopt);
    traversal->setDistinctEdges(hop.distinctEdges);
    // Nothing reads the far node but its id: its record is not read.
    if (narrow != nullptr && narrow->nodeKeys && narrow->nodeKeys->empty() && hop.targetLabels.empty() &&
        hop.targetProperties.empty()) {
        // A nodeKeys that is present but empty differs from one that is absent: only the first
        // says that no property is needed. Label or property conditions on the far node still need
        // its record, so either one keeps it being read.
        traversal->setTargetUnread();
    }
    OperatorPtr top = std::move(traversal);
    top = filterTarget(std::move(top), *dataManager_, hop.targetVariable, hop.targetLabels, hop.targetProperties);
    if (!hop.edgeProperties.empty()) {
        // The filter finds the relationship by its variable, so a row with nothing bound under
        // that name is dropped.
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
    // For -[r*1..3]-> the bounds passed on are those in minHops and maxHops. The filters stacked
    // above test only the node bound to the target variable, so they put no condition on nodes
    // passed along the way.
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
