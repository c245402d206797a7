/*
 * Converts a logical node scan into a physical scan with filters stacked on top, and works out
 * which property keys a load must bring along. chooseNarrowLoads walks the plan from its root and
 * leaves its decisions in narrowLoads_, where convertNodeScan looks them up, so the walk has to
 * come before the conversion to have an effect. scanConfigOf picks the access path from the
 * indexes that exist at that moment. convertNodeScan then leaves out the filters it counts as
 * answered by that path, so a change to the choice in one needs a matching change in the other.
 */
#include <algorithm>
#include <atomic>
#include <set>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "index/index_manager.hpp"
#include "query/execution/node_scan_config.hpp"
#include "query/execution/operators/filter_operator.hpp"
#include "query/execution/operators/node_scan_operator.hpp"
#include "query/execution/record.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/list_expressions.hpp"
#include "query/logical/match_operators.hpp"
#include "query/logical/projection_operators.hpp"
#include "query/physical_plan_converter.hpp"
#include "query/physical_plan_predicates.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query {

namespace {

using execution::NodeScanConfig;
using execution::NodeScanKind;
using execution::PhysicalOperator;
using execution::operators::FilterOperator;

// The returned predicate owns its copies of the variable, key and value, so it does not depend on
// the logical plan staying alive. An unbound variable or a missing key rejects the row.
RecordPredicate propertyEqualityPredicate(std::string variable, std::string key, PropertyValue wanted) {
    return [variable = std::move(variable), key = std::move(key),
            wanted = std::move(wanted)](const execution::Record& record) {
        const Node* node = record.findNode(variable);
        if (node == nullptr) return false;
        const auto& properties = node->getProperties();
        const auto it = properties.find(key);
        return it != properties.end() && propertyValueMatches(it->second, wanted);
    };
}

// Like the equality predicate, this captures by value and rejects a row whose variable is unbound
// or whose key is missing. The inclusive flags are passed on, so exclusive bounds are decided
// here.
RecordPredicate propertyRangePredicate(std::string variable, logical::RangePredicate range) {
    return [variable = std::move(variable), range = std::move(range)](const execution::Record& record) {
        const Node* node = record.findNode(variable);
        if (node == nullptr) return false;
        const auto& properties = node->getProperties();
        const auto it = properties.find(range.key);
        // A stored null compares as null in the query: never in range.
        return it != properties.end() && !it->second.isNull() &&
               propertyValueInRange(it->second, range.lower, range.lowerInclusive, range.upper, range.upperInclusive);
    };
}

// One switch for the whole process, shared by all converters and on by default. It is atomic, so
// it can be changed while another thread is planning.
std::atomic<bool> narrowLoads{true};

using expressions::Expression;
using expressions::ExpressionType;

// Adds the keys of every variable.key; false when the tree uses the variable
// any other way or holds a construct not looked into (those bind names or
// walk patterns, so they count as a full use).
bool readsOnlyKeys(const Expression* e, const std::string& variable, std::set<std::string>& keys) {
    // Optional parts arrive as null, such as a CASE without ELSE or an aggregate without a second
    // argument. They read nothing, so they count as harmless.
    if (e == nullptr) return true;
    // Stops at the first child that fails. keys may then hold part of the answer, so a caller must
    // discard it when the result is false.
    auto all = [&](std::initializer_list<const Expression*> children) {
        for (const Expression* child : children) {
            if (!readsOnlyKeys(child, variable, keys)) return false;
        }
        return true;
    };
    switch (e->getExpressionType()) {
        case ExpressionType::LITERAL:
        case ExpressionType::PARAMETER:
            return true;
        case ExpressionType::VARIABLE:
            // The bare variable passes on the whole entity, as in RETURN n or WITH n AS m, after
            // which any key may be read under another name. For n this is a full use; a different
            // variable does not matter.
            return static_cast<const expressions::VariableReferenceExpression*>(e)->getVariableName() != variable;
        case ExpressionType::PROPERTY_ACCESS: {
            // A property access is held in the same class as a plain variable reference, with the
            // property name added, hence this cast. n.age adds "age" when looking for n, and m.age
            // adds nothing.
            const auto* v = static_cast<const expressions::VariableReferenceExpression*>(e);
            if (v->getVariableName() == variable) keys.insert(v->getPropertyName());
            return true;
        }
        case ExpressionType::FUNCTION_CALL:
            for (const auto& a : static_cast<const expressions::FunctionCallExpression*>(e)->getArguments()) {
                if (!readsOnlyKeys(a.get(), variable, keys)) return false;
            }
            return true;
        case ExpressionType::BINARY_OP: {
            const auto* b = static_cast<const expressions::BinaryOpExpression*>(e);
            return all({b->getLeft(), b->getRight()});
        }
        case ExpressionType::UNARY_OP:
            return all({static_cast<const expressions::UnaryOpExpression*>(e)->getOperand()});
        case ExpressionType::IS_NULL:
            return all({static_cast<const expressions::IsNullExpression*>(e)->getOperand()});
        case ExpressionType::CASE: {
            const auto* c = static_cast<const expressions::CaseExpression*>(e);
            // The test and ELSE expressions are checked before the branches. One full use in any
            // part of the CASE decides the result.
            if (!all({c->getTestExpression(), c->getElseExpression()})) return false;
            for (const auto& branch : c->getBranches()) {
                if (!all({branch.whenExpression.get(), branch.thenExpression.get()})) return false;
            }
            return true;
        }
        case ExpressionType::IN: {
            const auto* in = static_cast<const expressions::InExpression*>(e);
            return all({in->getLeft(), in->getListExpression()});
        }
        default:
            return false;
    }
}

// A null bound means that side is open, so its inclusive flag is ignored. With 18 < x <= 65 the
// lower side makes this true; with 18 <= x <= 65 it is false.
bool hasExclusiveBound(const logical::RangePredicate& range) {
    return (!range.lower.isNull() && !range.lowerInclusive) || (!range.upper.isNull() && !range.upperInclusive);
}

}  // namespace

void PhysicalPlanConverter::setNarrowLoads(bool enabled) {
    // The value is stored before environmentChanged() runs, so whatever that call sets off already
    // sees the new setting.
    narrowLoads.store(enabled);
    environmentChanged();
}

void PhysicalPlanConverter::chooseNarrowLoads(LogicalPtr root) const {
    if (!narrowLoads.load()) return;
    // The rows must end in a projection or grouping (ordering and paging
    // above it keep its columns): a chain ending elsewhere would hand the
    // node itself to the caller.
    LogicalPtr shaped = root;
    // Steps down through the leading sorts and paging only to find out what shapes the rows. The
    // real walk starts again at root, because the sort expressions passed here also read keys.
    while (shaped != nullptr && (shaped->getType() == logical::LogicalOpType::Sort ||
                                 shaped->getType() == logical::LogicalOpType::Limit ||
                                 shaped->getType() == logical::LogicalOpType::Skip)) {
        const std::vector<logical::LogicalOperator*> children = shaped->getChildren();
        shaped = children.empty() ? nullptr : children.front();
    }
    if (shaped == nullptr || (shaped->getType() != logical::LogicalOpType::Project &&
                              shaped->getType() != logical::LogicalOpType::Aggregate)) {
        return;
    }
    // Every expression above the operator reached, and the keys its
    // conditions read; a name reused further up only adds keys, never
    // drops one.
    std::vector<const Expression*> uses;
    // The conditions held by scans and hops are plain variable and key pairs without an expression
    // to walk, so they are collected apart from uses.
    std::vector<std::pair<std::string, std::string>> conditionKeys;
    // The keys a variable's loads need; none when used any other way.
    auto keysOf = [&](const std::string& variable) -> std::optional<std::vector<std::string>> {
        // An empty list and nullopt mean opposite things: empty says that no property is needed,
        // nullopt that the whole map is. The set removes duplicates and gives the keys in sorted
        // order.
        std::set<std::string> keys;
        for (const Expression* e : uses) {
            if (!readsOnlyKeys(e, variable, keys)) return std::nullopt;
        }
        for (const auto& [name, key] : conditionKeys) {
            if (name == variable) keys.insert(key);
        }
        return std::vector<std::string>(keys.begin(), keys.end());
    };
    // Decided per operator on the way down, kept only when the chain ends
    // in a node scan.
    std::unordered_map<LogicalPtr, NarrowLoad> chosen;
    LogicalPtr op = root;
    // Each operator is decided from what has been collected above it, so an expression must be in
    // uses before the walk moves to the child. For a projection of n.name over a filter n.age > 30
    // over the scan of n, the scan gets the keys age and name.
    for (;;) {
        switch (op->getType()) {
            case logical::LogicalOpType::Project: {
                const auto* p = static_cast<const logical::LogicalProject*>(op);
                // Without items nothing would be added to uses, and the variables below would look
                // unused and be loaded without their properties.
                if (p->items.empty()) return;
                for (const auto& item : p->items) uses.push_back(item.expression.get());
                op = p->child.get();
                break;
            }
            case logical::LogicalOpType::Aggregate: {
                const auto* a = static_cast<const logical::LogicalAggregate*>(op);
                for (const auto& e : a->groupByExpressions) uses.push_back(e.get());
                for (const auto& item : a->aggregates) {
                    // count of a bare variable, DISTINCT or not, sees only
                    // the entity's id.
                    if (item.functionName == "count" && item.argument != nullptr &&
                        item.argument->getExpressionType() == ExpressionType::VARIABLE) {
                        continue;
                    }
                    // Either argument may be null, which readsOnlyKeys accepts. Any other
                    // aggregate of a bare variable, such as collect(n), lands here and counts as a
                    // full use.
                    uses.push_back(item.argument.get());
                    uses.push_back(item.secondArgument.get());
                }
                op = a->child.get();
                break;
            }
            case logical::LogicalOpType::Filter: {
                const auto* f = static_cast<const logical::LogicalFilter*>(op);
                // The filter's predicate is evaluated on rows from below, so its keys have to be
                // loaded there even if the projection never mentions them.
                uses.push_back(f->predicate.get());
                op = f->child.get();
                break;
            }
            case logical::LogicalOpType::Sort: {
                const auto* s = static_cast<const logical::LogicalSort*>(op);
                for (const auto& item : s->items) uses.push_back(item.expression.get());
                op = s->child.get();
                break;
            }
            case logical::LogicalOpType::Limit:
                op = static_cast<const logical::LogicalLimit*>(op)->child.get();
                break;
            case logical::LogicalOpType::Skip:
                op = static_cast<const logical::LogicalSkip*>(op)->child.get();
                break;
            case logical::LogicalOpType::Traversal: {
                const auto* hop = static_cast<const logical::LogicalTraversal*>(op);
                // The hop's own conditions read the keys they compare.
                for (const auto& filter : hop->targetProperties) {
                    conditionKeys.emplace_back(hop->targetVariable, filter.first);
                }
                for (const auto& filter : hop->edgeProperties) {
                    conditionKeys.emplace_back(hop->edgeVariable, filter.first);
                }
                // keysOf must run after the two loops above, or the keys compared by this hop
                // would be missing from its own loads. The target and the relationship are decided
                // separately: one can be narrowed while the other needs its whole map.
                chosen[op] = {keysOf(hop->targetVariable), keysOf(hop->edgeVariable)};
                op = hop->child.get();
                break;
            }
            case logical::LogicalOpType::VarLengthTraversal: {
                const auto* hops = static_cast<const logical::LogicalVarLengthTraversal*>(op);
                for (const auto& filter : hops->targetProperties) {
                    conditionKeys.emplace_back(hops->targetVariable, filter.first);
                }
                // The relationships are one list value: any use of it needs
                // their whole maps, no use none at all.
                std::optional<std::vector<std::string>> edgeKeys = keysOf(hops->edgeVariable);
                // A use like r.since yields the non-empty list {since}, which is turned into
                // nullopt. A variable that is not used yields an empty list and keeps it.
                if (edgeKeys && !edgeKeys->empty()) edgeKeys.reset();
                chosen[op] = {keysOf(hops->targetVariable), std::move(edgeKeys)};
                op = hops->child.get();
                break;
            }
            case logical::LogicalOpType::NodeScan: {
                const auto* scan = static_cast<const logical::LogicalNodeScan*>(op);
                // Residual filters above the scan read their keys too.
                for (const auto& filter : scan->propertyFilters) {
                    conditionKeys.emplace_back(scan->variable, filter.first);
                }
                for (const auto& range : scan->rangePredicates) conditionKeys.emplace_back(scan->variable, range.key);
                // A scan has no relationship to load, so the second half is nullopt.
                chosen[op] = {keysOf(scan->variable), std::nullopt};
                narrowLoads_ = std::move(chosen);
                return;
            }
            default:
                // Any other operator ends the walk without storing anything, and the choices made
                // so far are dropped with the local map.
                return;
        }
        if (op == nullptr) return;
    }
}

// Null means that nothing was decided for this operator, so no restriction on its keys applies.
// The pointer leads into narrowLoads_ and is valid only until that map is replaced.
const PhysicalPlanConverter::NarrowLoad* PhysicalPlanConverter::narrowLoadOf(LogicalPtr op) const {
    const auto it = narrowLoads_.find(op);
    return it == narrowLoads_.end() ? nullptr : &it->second;
}

namespace {

// Only a range between two numbers or two strings is exactly what the
// index holds: the language orders every kind against every other, so
// n.x > 30 also holds for a string, which no numeric tree has.
bool indexCoversRange(const logical::RangePredicate& range) {
    // Integers and doubles share kind 1, so 1 to 2.5 qualifies. A null bound is kind 0, so an
    // open-ended range such as n.x > 30 is refused, as is a range from 30 to "a".
    const auto kind = [](const PropertyValue& v) {
        return v.holds<int64_t>() || v.holds<double>() ? 1 : (v.holds<std::string>() ? 2 : 0);
    };
    return kind(range.lower) != 0 && kind(range.lower) == kind(range.upper);
}

}  // namespace

// The first path that fits wins: a given lookup, a composite index, an index on the first equality
// filter, an index on a range, then the label index. If none fits, kind keeps the default of
// NodeScanConfig. The result describes only the scan; the conditions it leaves open are added by
// convertNodeScan.
NodeScanConfig PhysicalPlanConverter::scanConfigOf(LogicalPtr op, const ScanLookup* lookup) const {
    const auto* scan = static_cast<const logical::LogicalNodeScan*>(op);
    const auto& filters = scan->propertyFilters;
    const auto* first = filters.empty() ? nullptr : &filters.front();

    // Decided again from the indexes of this moment: the kind the optimizer
    // stored may predate an index created or dropped since.
    // A value the index cannot hold (a list, a map) would find nothing.
    const bool propertyIndexed = first != nullptr && !first->first.empty() &&
                                 indexManager_->hasPropertyIndex("node", first->first) &&
                                 indexes::IndexManager::canAnswerPropertyLookup(first->second);
    const bool labelIndexed = !scan->labels.empty() && indexManager_->hasLabelIndex("node");
    // The optimizer's proposal needs at least two keys and an index that still exists for exactly
    // this key list; otherwise the choice moves on to the single-key paths.
    const bool compositeIndexed = scan->compositeIndex && scan->compositeIndex->first.size() > 1 &&
                                  indexManager_->hasCompositeIndex("node", scan->compositeIndex->first);

    NodeScanConfig config;
    config.variable = scan->variable;
    config.labels = scan->labels;
    if (lookup != nullptr) {
        // byId takes precedence over prefix, and a lookup with neither becomes an index scan.
        config.kind = lookup->byId ? NodeScanKind::IdLookup
                                   : (lookup->prefix ? NodeScanKind::RangeScan : NodeScanKind::IndexScan);
        config.propertyKey = lookup->key;
        config.lookupExpression = lookup->value;
        config.lookupList = lookup->list;
        config.lookupPrefix = lookup->prefix;
        config.lookupEdgeEnds = static_cast<NodeScanConfig::EdgeEnds>(lookup->edgeEnds);
        // A lookup is the one path that also names a second way to find nodes, chosen by whether a
        // label index can serve this scan.
        config.fallbackKind = labelIndexed ? NodeScanKind::LabelScan : NodeScanKind::FullScan;
    } else if (compositeIndexed) {
        config.kind = NodeScanKind::CompositeScan;
        config.compositeKeys = scan->compositeIndex->first;
        config.compositeValues = scan->compositeIndex->second;
    } else if (propertyIndexed) {
        config.kind = NodeScanKind::IndexScan;
        config.propertyKey = first->first;
        config.propertyValue = first->second;
    } else {
        const logical::RangePredicate* indexedRange = nullptr;
        for (const auto& range : scan->rangePredicates) {
            // The first range that qualifies is taken, so the order of rangePredicates matters
            // when several are indexed.
            if (indexCoversRange(range) && indexManager_->hasPropertyIndex("node", range.key)) {
                indexedRange = &range;
                break;
            }
        }
        if (indexedRange != nullptr) {
            config.kind = NodeScanKind::RangeScan;
            config.propertyKey = indexedRange->key;
            config.lowerBound = indexedRange->lower;
            config.upperBound = indexedRange->upper;
            config.lowerInclusive = indexedRange->lowerInclusive;
            config.upperInclusive = indexedRange->upperInclusive;
        } else if (labelIndexed) {
            config.kind = NodeScanKind::LabelScan;
        }
    }
    return config;
}

// Builds the scan first and then wraps it in one filter per open condition, each taking ownership
// of the tree below. Conditions added earlier therefore sit closer to the scan and see its rows
// first.
std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertNodeScan(LogicalPtr op, LogicalPtr planned,
                                                                         const ScanLookup* lookup) const {
    const auto* scan = static_cast<const logical::LogicalNodeScan*>(op);
    const auto& filters = scan->propertyFilters;
    NodeScanConfig config = scanConfigOf(op, lookup);
    // Decisions are stored under the address of the operator that the walk visited. planned
    // supplies that address when op is a different object; otherwise op is its own key.
    if (const NarrowLoad* narrow = narrowLoadOf(planned != nullptr ? planned : op)) config.loadKeys = narrow->nodeKeys;
    // A lookup's candidates answer none of the scan's own conditions.
    const NodeScanKind kind = lookup != nullptr ? NodeScanKind::FullScan : config.kind;
    // These copies must be taken before config is moved into the scan operator, since the filter
    // loops below still need them.
    const std::string scannedKey = config.propertyKey;
    const std::vector<std::string> compositeKeys = config.compositeKeys;

    OperatorPtr top =
        std::make_unique<execution::operators::NodeScanOperator>(dataManager_, indexManager_, std::move(config));
    const std::string& variable = scan->variable;

    // A single label gets no filter here; it travels to the scan in config.labels alone.
    if (scan->labels.size() > 1) {
        // Resolved, never created: a read must not write tokens, and a label
        // never stored (id 0) matches no node.
        std::vector<int64_t> ids;
        ids.reserve(scan->labels.size());
        for (const auto& label : scan->labels) ids.push_back(dataManager_->resolveTokenId(label));
        top = std::make_unique<FilterOperator>(std::move(top), multiLabelPredicate(variable, std::move(ids)),
                                               "MultiLabel(" + variable + ")");
    }

    for (size_t i = 0; i < filters.size(); ++i) {
        const auto& [key, value] = filters[i];
        // scanConfigOf uses only the first filter for an index scan, so exactly that position is
        // skipped. Filters from the second on are always kept.
        if (kind == NodeScanKind::IndexScan && i == 0) continue;
        // With a composite index on a and b and filters on a, b and c, only c gets a filter of its
        // own.
        if (kind == NodeScanKind::CompositeScan &&
            std::find(compositeKeys.begin(), compositeKeys.end(), key) != compositeKeys.end()) {
            continue;
        }
        top = std::make_unique<FilterOperator>(std::move(top), propertyEqualityPredicate(variable, key, value),
                                               variable + "." + key + " == " + value.toString() + " (Residual)");
    }

    for (const auto& range : scan->rangePredicates) {
        // The range lookup includes both bounds: an exclusive one still
        // needs the filter.
        if (kind == NodeScanKind::RangeScan && range.key == scannedKey && !hasExclusiveBound(range)) continue;
        top = std::make_unique<FilterOperator>(std::move(top), propertyRangePredicate(variable, range),
                                               variable + "." + range.key + " range (Residual)");
    }
    return top;
}

}  // namespace graph::query
