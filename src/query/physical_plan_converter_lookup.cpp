/*
 * Finds filter conditions that let nodes be looked up by id or through a property index instead of
 * scanned, builds the operators for those lookups, and words the same choices for EXPLAIN.
 * lookupShape reads one predicate; scanLookupFor, hopLookupFor and joinLookupsFor pick from a
 * chain of filters for the three shapes that may lie below it: a scan, a hop from a scan, a join.
 * convertFilterLookup builds the tree from the pick and stacks the whole chain of filters back on
 * top. noteAccess asks the same pickers, so a change to when a lookup applies belongs in them
 * rather than in either caller.
 */
#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "index/index_manager.hpp"
#include "query/execution/node_scan_config.hpp"
#include "query/execution/operators/cartesian_product_operator.hpp"
#include "query/execution/operators/filter_operator.hpp"
#include "query/execution/operators/index_lookup_join_operator.hpp"
#include "query/execution/operators/node_scan_operator.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/expression_utils.hpp"
#include "query/expressions/list_expressions.hpp"
#include "query/logical/match_operators.hpp"
#include "query/physical_plan_converter.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query {

namespace {

using execution::PhysicalOperator;
using expressions::Expression;
using expressions::ExpressionType;
using logical::LogicalOpType;
namespace ops = execution::operators;

// Shared by all converters of the process and atomic because setLookups may run while others
// convert. Both convertFilterLookup and noteAccess read it, so EXPLAIN shows no lookups while they
// are off.
std::atomic<bool> lookupsOn{true};

// The set is empty for a null expression. Callers take an empty set to mean that the value needs
// no row, and joinLookupsFor relies on the set's sorted order.
std::set<std::string> variablesOf(const Expression* e) {
    std::set<std::string> names;
    if (e != nullptr) expressions::ExpressionUtils::collectVariables(e, names);
    return names;
}

// Whether e gives the same value each time it is read over the same row:
// the lookup reads it once, the filter above once per candidate.
bool isStable(const Expression* e) {
    // A missing operand cannot vary, so it does not spoil the expression around it.
    if (e == nullptr) return true;
    switch (e->getExpressionType()) {
        case ExpressionType::LITERAL:
        case ExpressionType::PARAMETER:
        case ExpressionType::VARIABLE:
        case ExpressionType::PROPERTY_ACCESS:
            return true;
        case ExpressionType::LIST_LITERAL: {
            const auto* list = static_cast<const expressions::ListLiteralExpression*>(e);
            if (list->isConstant()) return true;
            // A map that is not constant is refused without looking at its entries; only the
            // elements of a plain list are checked one by one.
            if (list->isMap()) return false;
            return std::all_of(list->getElements().begin(), list->getElements().end(),
                               [](const auto& element) { return isStable(element.get()); });
        }
        case ExpressionType::UNARY_OP:
            return isStable(static_cast<const expressions::UnaryOpExpression*>(e)->getOperand());
        case ExpressionType::BINARY_OP: {
            const auto* b = static_cast<const expressions::BinaryOpExpression*>(e);
            return isStable(b->getLeft()) && isStable(b->getRight());
        }
        // Function calls end up here along with every kind not named above, so n.k = 1 + $p can
        // become a lookup while n.k = rand() stays a plain filter. A new expression kind is
        // refused until it is listed.
        default:
            return false;
    }
}

// What a side of = or IN reads of variable: its key (v.key), its id
// (id(v)), or neither.
enum class Reads { Nothing, Key, Id };

// For variable n, n.age gives Key and sets key to "age", id(n) gives Id, and m.age gives Nothing.
// key is written only when the result is Key, so a caller may try one side of an equality after
// the other with the same string.
Reads readsOf(const Expression* e, const std::string& variable, std::string& key) {
    if (e == nullptr) return Reads::Nothing;
    if (e->getExpressionType() == ExpressionType::PROPERTY_ACCESS) {
        const auto* access = static_cast<const expressions::VariableReferenceExpression*>(e);
        if (access->getVariableName() != variable) return Reads::Nothing;
        key = access->getPropertyName();
        return Reads::Key;
    }
    if (e->getExpressionType() == ExpressionType::FUNCTION_CALL) {
        const auto* call = static_cast<const expressions::FunctionCallExpression*>(e);
        // Only id with exactly one argument counts, and the check below wants that argument to be
        // the bare variable: id(m) or a nested expression is no lookup of this variable.
        if (call->getFunctionName() != "id" || call->isDistinct() || call->getArguments().size() != 1) {
            return Reads::Nothing;
        }
        const Expression* argument = call->getArguments()[0].get();
        if (argument == nullptr || argument->getExpressionType() != ExpressionType::VARIABLE ||
            static_cast<const expressions::VariableReferenceExpression*>(argument)->getVariableName() != variable) {
            return Reads::Nothing;
        }
        return Reads::Id;
    }
    return Reads::Nothing;
}

// variable.key = value, id(variable) = value (either side), variable.key IN
// list or id(variable) IN list, with a stable value that does not read
// variable; with prefixes, variable.key STARTS WITH value too. The value
// shares its predicate's ownership.
std::optional<PhysicalPlanConverter::ScanLookup> lookupShape(const std::shared_ptr<Expression>& predicate,
                                                            const std::string& variable, bool prefixes = false) {
    const Expression* p = predicate.get();
    if (p == nullptr) return std::nullopt;
    PhysicalPlanConverter::ScanLookup lookup;
    // Kept as an identity: convertFilterLookup compares this pointer with each filter's predicate
    // to find the condition that the lookup came from.
    lookup.predicate = p;
    const Expression* value = nullptr;
    const auto* binary = p->getExpressionType() == ExpressionType::BINARY_OP
                             ? static_cast<const expressions::BinaryOpExpression*>(p)
                             : nullptr;
    if (binary != nullptr && binary->getOp() == expressions::BinaryOperatorType::STARTS_WITH) {
        // Only the left side may be the property, since STARTS WITH is not symmetric.
        // joinLookupsFor and hopLookupFor leave prefixes off, so a prefix is considered only for a
        // scan directly below the filters.
        if (!prefixes || readsOf(binary->getLeft(), variable, lookup.key) != Reads::Key) return std::nullopt;
        value = binary->getRight();
        if (value == nullptr) return std::nullopt;
        lookup.prefix = true;
        // The aliasing constructor points at the operand but counts as an owner of the whole
        // predicate, so the operand lives as long as the lookup. The const_cast only fits the
        // pointer to the field's type.
        lookup.value = std::shared_ptr<Expression>(predicate, const_cast<Expression*>(value));
    } else if (binary != nullptr) {
        const auto* equality = static_cast<const expressions::BinaryOpExpression*>(p);
        if (equality->getOp() != expressions::BinaryOperatorType::EQUAL) return std::nullopt;
        // Tries the left side first, then the right. For a.x = b.y and variable b, a.x reads
        // Nothing, so the second round sets key to "y" and value to a.x.
        for (const auto& [side, other] : {std::pair{equality->getLeft(), equality->getRight()},
                                          std::pair{equality->getRight(), equality->getLeft()}}) {
            const Reads reads = readsOf(side, variable, lookup.key);
            if (reads == Reads::Nothing) continue;
            lookup.byId = reads == Reads::Id;
            value = other;
            break;
        }
        if (value == nullptr) return std::nullopt;
        lookup.value = std::shared_ptr<Expression>(predicate, const_cast<Expression*>(value));
    } else if (p->getExpressionType() == ExpressionType::IN) {
        const auto* in = static_cast<const expressions::InExpression*>(p);
        const Reads reads = readsOf(in->getLeft(), variable, lookup.key);
        if (reads == Reads::Nothing) return std::nullopt;
        lookup.byId = reads == Reads::Id;
        lookup.list = true;
        if (in->getListExpression() != nullptr) {
            value = in->getListExpression();
            lookup.value = std::shared_ptr<Expression>(predicate, const_cast<Expression*>(value));
        } else {
            // An IN over constants has no list expression, so its values are wrapped in a literal
            // list. value stays null here and the check at the end is skipped, as constants are
            // stable and read no variable.
            lookup.value = std::make_shared<expressions::ListLiteralExpression>(PropertyValue(in->getValues()));
        }
    } else {
        return std::nullopt;
    }
    // n.a = n.b is refused here: its value depends on the very node being looked for, so it is
    // unknown before the scan has found one.
    if (value != nullptr && (!isStable(value) || variablesOf(value).count(variable) != 0)) return std::nullopt;
    return lookup;
}

// The filters from op down, nearest the bottom last, and what is below them.
std::vector<const logical::LogicalOperator*> filterChain(const logical::LogicalOperator* op,
                                                         const logical::LogicalOperator*& below) {
    // If op is not a filter the chain is empty and below is op itself; below is null when the
    // lowest filter has no child, which callers must check.
    std::vector<const logical::LogicalOperator*> chain;
    while (op != nullptr && op->getType() == LogicalOpType::Filter) {
        chain.push_back(op);
        op = static_cast<const logical::LogicalFilter*>(op)->child.get();
    }
    below = op;
    return chain;
}

// Joins nested on either side become one list from left to right: ((a, b), c) gives a, b, c. A
// missing input is kept as null so that joinLookupsFor can see it and give up.
void flattenJoin(const logical::LogicalOperator* op, std::vector<const logical::LogicalOperator*>& inputs) {
    if (op != nullptr && op->getType() == LogicalOpType::Join) {
        const auto* join = static_cast<const logical::LogicalJoin*>(op);
        flattenJoin(join->left.get(), inputs);
        flattenJoin(join->right.get(), inputs);
        return;
    }
    inputs.push_back(op);
}

std::set<std::string> outputsOf(const logical::LogicalOperator* op) {
    std::set<std::string> names;
    if (op == nullptr) return names;
    for (auto& name : op->getOutputVariables()) names.insert(std::move(name));
    return names;
}

const std::shared_ptr<Expression>& predicateOf(const logical::LogicalOperator* filter) {
    return static_cast<const logical::LogicalFilter*>(filter)->predicate;
}

// The scan at the bottom of the operators convertNodeScan stacks.
ops::NodeScanOperator* scanAtBottom(PhysicalOperator* op) {
    // Follows the first child only, and returns null if no node scan is met on the way down. The
    // result is a borrowed pointer that lives as long as the tree it was found in.
    while (op != nullptr) {
        if (auto* scan = dynamic_cast<ops::NodeScanOperator*>(op)) return scan;
        const std::vector<PhysicalOperator*> children = op->getChildren();
        op = children.empty() ? nullptr : children.front();
    }
    return nullptr;
}

}  // namespace

// Picks at most one lookup, going from the lowest filter up. An id lookup wins as soon as it is
// met, even over an index lookup found lower down; otherwise the lowest equality or IN on an
// indexed key is taken, and a prefix only if there is neither.
std::optional<PhysicalPlanConverter::ScanLookup> PhysicalPlanConverter::scanLookupFor(
    const std::vector<LogicalPtr>& filters, LogicalPtr op) const {
    // A scan that finds its nodes through an index of its own keeps it.
    const execution::NodeScanConfig own = scanConfigOf(op, nullptr);
    if (own.kind != execution::NodeScanKind::FullScan && own.kind != execution::NodeScanKind::LabelScan) {
        return std::nullopt;
    }
    const std::string& variable = static_cast<const logical::LogicalNodeScan*>(op)->variable;
    // An equality finds fewer candidates than a prefix of the same index.
    std::optional<ScanLookup> indexed;
    std::optional<ScanLookup> prefixed;
    for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
        std::optional<ScanLookup> lookup = lookupShape(predicateOf(*it), variable, true);
        // The scan has no input row to read names from, so a value that mentions another variable
        // cannot drive it. Such conditions are left to joinLookupsFor.
        if (!lookup || !variablesOf(lookup->value.get()).empty()) continue;
        if (lookup->byId) return lookup;
        if (!indexManager_->hasPropertyIndex("node", lookup->key)) continue;
        std::optional<ScanLookup>& slot = lookup->prefix ? prefixed : indexed;
        if (!slot) slot = std::move(lookup);
    }
    return indexed ? indexed : prefixed;
}

// Needs a hop that starts at the variable its child scan binds and a named relationship to match
// id(r) against. Only id conditions count; an equality on a relationship property is left to its
// filter.
std::optional<PhysicalPlanConverter::ScanLookup> PhysicalPlanConverter::hopLookupFor(
    const std::vector<LogicalPtr>& filters, LogicalPtr op) const {
    const auto* hop = static_cast<const logical::LogicalTraversal*>(op);
    const LogicalPtr start = hop->child.get();
    if (start == nullptr || start->getType() != LogicalOpType::NodeScan || hop->edgeVariable.empty() ||
        static_cast<const logical::LogicalNodeScan*>(start)->variable != hop->sourceVariable) {
        return std::nullopt;
    }
    for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
        std::optional<ScanLookup> lookup = lookupShape(predicateOf(*it), hop->edgeVariable);
        if (!lookup || !lookup->byId || !variablesOf(lookup->value.get()).empty()) continue;
        // The scan yields the hop's start nodes, so the direction tells which end of the
        // relationship they are: its source for "out", its target for "in". Any other direction
        // can start at either, so both ends are read.
        lookup->edgeEnds = hop->direction == "out" ? 1 : (hop->direction == "in" ? 2 : 3);
        return lookup;
    }
    return std::nullopt;
}

// Splits the inputs of a join into drivers, which produce rows, and targets, which are looked up
// once per driver row. For a.x = b.y with an index on x, a becomes the target and b the driver. A
// later b.z = a.w cannot make b a target as well, since each would then wait for the other.
std::optional<PhysicalPlanConverter::JoinLookups> PhysicalPlanConverter::joinLookupsFor(
    const std::vector<LogicalPtr>& filters, LogicalPtr join) const {
    std::vector<LogicalPtr> inputs;
    flattenJoin(join, inputs);
    if (std::find(inputs.begin(), inputs.end(), nullptr) != inputs.end()) return std::nullopt;
    std::vector<bool> isTarget(inputs.size(), false);
    std::vector<std::set<std::string>> outputs;
    for (LogicalPtr input : inputs) outputs.push_back(outputsOf(input));
    JoinLookups plan;
    std::set<std::string> targetReads;  // names the accepted lookups read
    // Each condition makes at most one input a target, the first in join order that qualifies.
    // Conditions nearest the join are served first, and their choices limit those of the filters
    // above.
    for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
        for (size_t i = 0; i < inputs.size(); ++i) {
            if (isTarget[i] || inputs[i]->getType() != LogicalOpType::NodeScan) continue;
            const auto* scan = static_cast<const logical::LogicalNodeScan*>(inputs[i]);
            std::optional<ScanLookup> lookup = lookupShape(predicateOf(*it), scan->variable);
            if (!lookup) continue;
            if (!lookup->byId && !indexManager_->hasPropertyIndex("node", lookup->key)) continue;
            const execution::NodeScanConfig own = scanConfigOf(scan, nullptr);
            if (own.kind != execution::NodeScanKind::FullScan && own.kind != execution::NodeScanKind::LabelScan) {
                continue;
            }
            // The value must come from inputs that stay drivers, and no
            // lookup taken already may read this input's names.
            const std::set<std::string> reads = variablesOf(lookup->value.get());
            // A value without names does not depend on the drivers' rows, so it is no lookup per
            // row.
            if (reads.empty()) continue;
            std::set<std::string> driven;
            for (size_t j = 0; j < inputs.size(); ++j) {
                if (j != i && !isTarget[j]) driven.insert(outputs[j].begin(), outputs[j].end());
            }
            // std::includes needs both ranges sorted, which the sets guarantee. Inputs that are
            // already targets were left out of driven, so a target never reads names from another
            // target.
            const bool covered = std::includes(driven.begin(), driven.end(), reads.begin(), reads.end());
            // With a.x = b.y taken, b is in targetReads. A following b.z = c.w finds its value
            // covered by c but must not turn b into a target; the loop then tries c, which may
            // still be looked up by b.z if w is indexed.
            const bool needed = std::any_of(outputs[i].begin(), outputs[i].end(),
                                            [&](const std::string& name) { return targetReads.count(name) != 0; });
            if (!covered || needed) continue;
            isTarget[i] = true;
            targetReads.insert(reads.begin(), reads.end());
            plan.targets.emplace_back(inputs[i], std::move(*lookup));
            break;
        }
    }
    if (plan.targets.empty()) return std::nullopt;
    // At least one driver remains: each target reads names of some input that was not a target,
    // and targetReads keeps that input from becoming one later.
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (!isTarget[i]) plan.drivers.push_back(inputs[i]);
    }
    return plan;
}

// The switch is set before the generation moves, so a conversion that starts from the new
// generation already sees the new setting.
void PhysicalPlanConverter::setLookups(bool enabled) {
    lookupsOn.store(enabled);
    environmentChanged();
}

// Handles the whole chain of filters from op down in one go. Null means that nothing was built and
// the caller has to convert the filter the plain way.
std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertFilterLookup(LogicalPtr op) const {
    if (!lookupsOn.load()) return nullptr;
    LogicalPtr below = nullptr;
    const std::vector<LogicalPtr> chain = filterChain(op, below);
    if (below == nullptr) return nullptr;
    OperatorPtr top;
    // The filter of the condition a lookup answers exactly, and the scan
    // that tells, run by run, whether it did.
    const Expression* answered = nullptr;
    const ops::NodeScanOperator* answering = nullptr;
    if (below->getType() == LogicalOpType::NodeScan) {
        const std::optional<ScanLookup> lookup = scanLookupFor(chain, below);
        if (!lookup) return nullptr;
        top = convertNodeScan(below, below, &*lookup);
        // Only an equality on a property can spare its filter the check; id, IN and prefix lookups
        // have their condition evaluated again on every candidate.
        if (!lookup->byId && !lookup->list && !lookup->prefix) {
            answered = lookup->predicate;
            answering = scanAtBottom(top.get());
        }
    } else if (below->getType() == LogicalOpType::Join) {
        const std::optional<JoinLookups> plan = joinLookupsFor(chain, below);
        if (!plan) return nullptr;
        // Drivers are combined into one left-deep product. joinLookupsFor leaves at least one, so
        // top is set before the first target is joined to it.
        for (LogicalPtr driver : plan->drivers) {
            OperatorPtr input = convert(driver);
            top = top ? std::make_unique<ops::CartesianProductOperator>(std::move(top), std::move(input))
                      : std::move(input);
        }
        for (const auto& [target, lookup] : plan->targets) {
            OperatorPtr found = convertNodeScan(target, target, &lookup);
            // The scan must be fetched before found is moved into the join, which takes both the
            // subtree and a direct pointer to the scan inside it.
            ops::NodeScanOperator* scan = scanAtBottom(found.get());
            top = std::make_unique<ops::IndexLookupJoinOperator>(std::move(top), std::move(found), scan, lookup.value,
                                                                 dataManager_.get());
        }
    } else if (below->getType() == LogicalOpType::Traversal) {
        std::optional<ScanLookup> lookup = hopLookupFor(chain, below);
        if (!lookup) return nullptr;
        const LogicalPtr start = static_cast<const logical::LogicalTraversal*>(below)->child.get();
        // The scan is converted somewhere inside convert(below), out of reach of an argument, so
        // its lookup is left in this map under the scan's own address. It has to be there before
        // the call and is removed afterwards, so that it applies to this conversion of the hop
        // only.
        scanLookups_[start] = std::move(*lookup);
        top = convert(below);
        scanLookups_.erase(start);
    } else {
        return nullptr;
    }
    // Walks from the lowest filter up, so the filters keep their order in the plan and op's own
    // filter ends up on top.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        auto filter = std::make_unique<ops::FilterOperator>(std::move(top), predicateOf(*it), dataManager_.get(),
                                                            (*it)->toString());
        if (answering != nullptr && predicateOf(*it).get() == answered) {
            // Whether the lookup was exact is known only at run time, so the filter asks the scan
            // then. The captured raw pointer stays valid because the scan sits below this filter
            // in the same tree, and moving the owning pointers does not move the scan.
            filter->passWhen([answering] { return answering->lookupIsExact(); });
        }
        top = std::move(filter);
    }
    return top;
}

namespace {

// A pattern constant as a query would write it.
std::string constantText(const PropertyValue& value) {
    if (value.holds<std::string>()) return expressions::LiteralExpression(value.get<std::string>()).toString();
    if (value.holds<double>()) return expressions::LiteralExpression(value.get<double>()).toString();
    return value.toString();
}

void addEquality(std::string& text, const std::string& variable, const std::string& key, const PropertyValue& value) {
    text += ", (" + variable + "." + key + " = " + constantText(value) + ")";
}

// The conditions a scan or a hop evaluates itself, each after ", ": they
// filter its rows but have no operator of their own to show them.
std::string conditionsOf(const logical::LogicalOperator* op) {
    std::string text;
    if (op->getType() == LogicalOpType::NodeScan) {
        const auto* scan = static_cast<const logical::LogicalNodeScan*>(op);
        for (const auto& [key, value] : scan->propertyFilters) addEquality(text, scan->variable, key, value);
        for (const auto& range : scan->rangePredicates) {
            const std::string property = "(" + scan->variable + "." + range.key;
            // A null bound means that side is open. For n.age with lower 3 inclusive and upper 10
            // exclusive the text is ", (n.age >= 3), (n.age < 10)"; with a null upper bound only
            // the first part is written.
            if (!range.lower.isNull()) {
                text += ", " + property + (range.lowerInclusive ? " >= " : " > ") + constantText(range.lower) + ")";
            }
            if (!range.upper.isNull()) {
                text += ", " + property + (range.upperInclusive ? " <= " : " < ") + constantText(range.upper) + ")";
            }
        }
        return text;
    }
    // One hop and a variable-length one keep their target conditions in separate types, so
    // pointers let the code below word both. They are all set past the final else, which returns
    // for every other operator.
    const std::string* target = nullptr;
    const std::vector<std::string>* labels = nullptr;
    const std::vector<std::pair<std::string, PropertyValue>>* properties = nullptr;
    if (op->getType() == LogicalOpType::Traversal) {
        const auto* hop = static_cast<const logical::LogicalTraversal*>(op);
        target = &hop->targetVariable;
        labels = &hop->targetLabels;
        properties = &hop->targetProperties;
    } else if (op->getType() == LogicalOpType::VarLengthTraversal) {
        const auto* hops = static_cast<const logical::LogicalVarLengthTraversal*>(op);
        target = &hops->targetVariable;
        labels = &hops->targetLabels;
        properties = &hops->targetProperties;
    } else {
        return text;
    }
    if (!labels->empty()) {
        text += ", " + *target;
        for (const auto& label : *labels) text += ":" + label;
    }
    for (const auto& [key, value] : *properties) addEquality(text, *target, key, value);
    // Only a single hop has its relationship's properties worded; a variable-length one ends with
    // its target's conditions.
    if (op->getType() == LogicalOpType::Traversal) {
        const auto* hop = static_cast<const logical::LogicalTraversal*>(op);
        // Sorted, so the text does not depend on the map's order.
        std::vector<std::pair<std::string, PropertyValue>> edge(hop->edgeProperties.begin(),
                                                                hop->edgeProperties.end());
        std::sort(edge.begin(), edge.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [key, value] : edge) addEquality(text, hop->edgeVariable, key, value);
    }
    return text;
}

}  // namespace

std::string PhysicalPlanConverter::scanNote(LogicalPtr scan, const ScanLookup* lookup) const {
    return scanConfigOf(scan, lookup).toString() + conditionsOf(scan);
}

PhysicalPlanConverter::AccessNotes PhysicalPlanConverter::describeAccess(LogicalPtr root) const {
    AccessNotes notes;
    noteAccess(root, notes);
    return notes;
}

void PhysicalPlanConverter::noteAccess(LogicalPtr op, AccessNotes& notes) const {
    if (op == nullptr) return;
    // For labels Person and a range on age this gives "NodeCount(n:Person) n.age range". The scan
    // gets its note here because returning now skips the walk that would otherwise describe it as
    // a scan.
    if (const logical::LogicalNodeScan* scan = nodeCountScanOf(op)) {
        // The count is read from storage: the scan below it never runs.
        std::string text = "NodeCount(" + scan->variable;
        for (const std::string& label : scan->labels) text += ":" + label;
        text += ")";
        for (const auto& range : scan->rangePredicates) text += " " + scan->variable + "." + range.key + " range";
        notes[op] = text;
        notes[scan] = "counted from storage";
        return;
    }
    // The text reads like "DegreeCount(a -[:KNOWS] out :Person)" and belongs to the grouping.
    // There is no return: the walk goes on into the hop and its input, which still need their own
    // notes.
    if (degreeCountRowsOf(op)) {
        // Each start row weighted by its degree: the hop is not expanded.
        const auto* hop = static_cast<const logical::LogicalTraversal*>(op->getChildren().front());
        std::string text = "DegreeCount(" + hop->sourceVariable + " -[:" + hop->edgeType + "] " + hop->direction;
        for (const std::string& label : hop->targetLabels) text += " :" + label;
        notes[op] = text + ")";
    }
    if (op->getType() == LogicalOpType::NodeScan) {
        // A filter or join above may already have noted the lookup for this scan. Overwriting it
        // would show the scan's own path instead of the one chosen.
        if (notes.count(op) == 0) notes[op] = scanNote(op, nullptr);
        return;
    }
    if (op->getType() == LogicalOpType::Traversal || op->getType() == LogicalOpType::VarLengthTraversal) {
        // Past the leading ", ".
        if (const std::string conditions = conditionsOf(op); !conditions.empty()) notes[op] = conditions.substr(2);
    }
    if (op->getType() == LogicalOpType::Filter) {
        LogicalPtr below = nullptr;
        const std::vector<LogicalPtr> chain = filterChain(op, below);
        // The branches below mirror those of convertFilterLookup and must change together with
        // them, or EXPLAIN would describe a tree that is not built.
        const bool lookups = lookupsOn.load();
        if (lookups && below != nullptr && below->getType() == LogicalOpType::NodeScan) {
            if (const std::optional<ScanLookup> lookup = scanLookupFor(chain, below)) {
                notes[below] = scanNote(below, &*lookup);
            }
        } else if (lookups && below != nullptr && below->getType() == LogicalOpType::Join) {
            if (const std::optional<JoinLookups> plan = joinLookupsFor(chain, below)) {
                std::string text;
                // Each target scan gets its lookup as a note, and the join lists them all,
                // separated by commas. Drivers get no note here; the walk below reaches them and
                // describes them as ordinary scans.
                for (const auto& [target, lookup] : plan->targets) {
                    notes[target] = scanNote(target, &lookup);
                    const auto* scan = static_cast<const logical::LogicalNodeScan*>(target);
                    text += std::string(text.empty() ? "" : ", ") + "IndexLookupJoin(" + scan->variable + " by " +
                            lookup.value->toString() + ")";
                }
                notes[below] = text;
            }
        } else if (lookups && below != nullptr && below->getType() == LogicalOpType::Traversal) {
            if (const std::optional<ScanLookup> lookup = hopLookupFor(chain, below)) {
                const LogicalPtr start = static_cast<const logical::LogicalTraversal*>(below)->child.get();
                notes[start] = scanNote(start, &*lookup);
            }
        }
        // Continues below the whole chain, not at the next filter. With id(n) = 1 above an indexed
        // n.k = 2, the full chain picks the id; visiting the lower filter by itself would replace
        // that note with the index lookup.
        noteAccess(below, notes);
        return;
    }
    for (LogicalPtr child : op->getChildren()) noteAccess(child, notes);
}

}  // namespace graph::query
