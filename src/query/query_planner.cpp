/*
 * Builds physical operators one at a time and wires each to the managers it needs, so a caller
 * stacks a tree by passing the result of one factory as the input of the next. Scans, creates,
 * merges and schema commands take no input and start a tree; filters, projections, traversals and
 * updates take over the tree below them. scanOp makes the real decisions: it picks the access path
 * and adds filters for conditions left over. The factories are const or static and leave the
 * planner's own members as they are.
 */
#include "query/query_planner.hpp"

#include <stdexcept>
#include <utility>

#include "index/index_manager.hpp"
#include "query/algorithm/graph_projection_manager.hpp"
#include "query/execution/node_scan_config.hpp"
#include "query/execution/operators/cartesian_product_operator.hpp"
#include "query/execution/operators/create_constraint_operator.hpp"
#include "query/execution/operators/create_edge_operator.hpp"
#include "query/execution/operators/create_index_operator.hpp"
#include "query/execution/operators/create_node_operator.hpp"
#include "query/execution/operators/create_vector_index_operator.hpp"
#include "query/execution/operators/delete_operator.hpp"
#include "query/execution/operators/drop_constraint_operator.hpp"
#include "query/execution/operators/drop_index_operator.hpp"
#include "query/execution/operators/filter_operator.hpp"
#include "query/execution/operators/limit_operator.hpp"
#include "query/execution/operators/merge_edge_operator.hpp"
#include "query/execution/operators/merge_node_operator.hpp"
#include "query/execution/operators/node_scan_operator.hpp"
#include "query/execution/operators/optional_match_operator.hpp"
#include "query/execution/operators/project_operator.hpp"
#include "query/execution/operators/remove_operator.hpp"
#include "query/execution/operators/set_operator.hpp"
#include "query/execution/operators/show_constraints_operator.hpp"
#include "query/execution/operators/show_indexes_operator.hpp"
#include "query/execution/operators/single_row_operator.hpp"
#include "query/execution/operators/skip_operator.hpp"
#include "query/execution/operators/sort_operator.hpp"
#include "query/execution/operators/transaction_control_operator.hpp"
#include "query/execution/operators/traversal_operator.hpp"
#include "query/execution/operators/unwind_operator.hpp"
#include "query/execution/operators/var_length_traversal_operator.hpp"
#include "query/execution/record.hpp"
#include "query/expressions/value_comparison.hpp"
#include "query/optimizer/optimizer.hpp"
#include "query/planner/procedure_context.hpp"
#include "query/planner/procedure_registry.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query {

namespace {

using namespace execution;
using namespace execution::operators;

// An empty label means no label condition, so it becomes an empty list; a list holding one empty
// string would be passed on as a label.
std::vector<std::string> labelList(const std::string& label) {
    if (label.empty()) return {};
    return {label};
}

bool isNumber(const PropertyValue& value) { return value.holds<int64_t>() || value.holds<double>(); }

// Equality of a stored and a wanted value: numbers by exact value (30 meets
// 30.0, as the indexed road does), lists and maps element-wise by this same
// rule, every other alternative strictly.
bool equalByValue(const PropertyValue& stored, const PropertyValue& wanted) {
    if (isNumber(stored) && isNumber(wanted)) {
        // compareValues may give no order for a pair, and that counts as unequal. Returning here
        // keeps a mixed pair such as 30 and 30.0 away from the strict comparison at the end.
        const auto order = expressions::compareValues(stored, wanted);
        return order && *order == 0;
    }
    // Both sides must be lists; a list against a scalar falls to the strict comparison. A stored
    // [1, 2.0] equals a wanted [1.0, 2], because each pair goes through the numeric rule, while
    // [1, 2] and [2, 1] differ at index 0.
    if (stored.holds<PropertyValue::List>() && wanted.holds<PropertyValue::List>()) {
        const auto& a = stored.get<PropertyValue::List>();
        const auto& b = wanted.get<PropertyValue::List>();
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!equalByValue(a[i], b[i])) return false;
        return true;
    }
    if (stored.holds<PropertyValue::Map>() && wanted.holds<PropertyValue::Map>()) {
        const auto& a = stored.get<PropertyValue::Map>();
        const auto& b = wanted.get<PropertyValue::Map>();
        // Equal sizes plus every key of a found in b prove the key sets equal, so b needs no loop
        // of its own. With {x: 1} against {x: 1, y: 2} the loop alone would find x and miss y; the
        // sizes 1 and 2 already differ.
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a) {
            auto other = b.find(key);
            if (other == b.end() || !equalByValue(value, other->second)) return false;
        }
        return true;
    }
    return stored == wanted;
}

}  // namespace

// Members are initialized in the order the class declares them, which puts indexManager_ before
// optimizer_. The optimizer is built from the member, so declaring optimizer_ first would hand it
// an index manager not yet constructed. The projection manager is created here, one per planner,
// and not passed in.
QueryPlanner::QueryPlanner(std::shared_ptr<storage::DataManager> dataManager,
                           const std::shared_ptr<indexes::IndexManager>& indexManager,
                           std::shared_ptr<storage::constraints::ConstraintManager> constraintManager)
    : dataManager_(std::move(dataManager)),
      indexManager_(indexManager),
      constraintManager_(std::move(constraintManager)),
      projectionManager_(std::make_shared<algorithm::GraphProjectionManager>()),
      optimizer_(std::make_unique<optimizer::Optimizer>(indexManager_)) {}

// Defined here, where Optimizer is a complete type; the header only forward-declares it, and the
// unique_ptr member needs the full type to delete it.
QueryPlanner::~QueryPlanner() = default;

QueryPlanner::RowPredicate QueryPlanner::propertyEquals(const std::string& variable, const std::string& key,
                                                        const PropertyValue& value) {
    // The arguments are captured by copy, because the predicate lives on in an operator after the
    // caller's references may be gone.
    return [variable, key, value](const Record& record) {
        const Node* node = record.findNode(variable);
        // A row where the variable is not bound to a node fails the test and raises no error. A
        // node without the key fails too, whatever the wanted value: even a wanted null does not
        // match a missing property.
        if (node == nullptr) return false;
        const auto& properties = node->getProperties();
        auto found = properties.find(key);
        return found != properties.end() && equalByValue(found->second, value);
    };
}

// An empty key means no property condition, and then the value is ignored. The tree grows upward
// from the scan: the label filter first, the property filter above it. For variable n, labels A
// and B, and key age with value 30, with only a label index, the result is a LabelScan under
// MultiLabel(n) under a residual filter on n.age. With a property index on age it is an IndexScan
// under MultiLabel(n) alone.
QueryPlanner::OperatorPtr QueryPlanner::scanOp(const std::string& variable, const std::vector<std::string>& labels,
                                               const std::string& key, const PropertyValue& value) const {
    NodeScanConfig config;
    config.variable = variable;
    config.labels = labels;
    const std::string firstLabel = labels.empty() ? std::string() : labels.front();
    // The property index is looked up by key alone; the labels play no part in this choice. It
    // wins over the label index when both exist, and the labels still travel in config.
    const bool propertyIndexed = !key.empty() && indexManager_->hasPropertyIndex("node", key);
    const bool labelIndexed = !firstLabel.empty() && indexManager_->hasLabelIndex("node");
    if (propertyIndexed) {
        config.kind = NodeScanKind::IndexScan;
        config.propertyKey = key;
        config.propertyValue = value;
    } else if (labelIndexed) {
        config.kind = NodeScanKind::LabelScan;
    }
    // Copied out because config is moved into the operator on the next line, and the residual
    // check further down still needs the kind.
    const NodeScanKind kind = config.kind;
    OperatorPtr top = std::make_unique<NodeScanOperator>(dataManager_, indexManager_, std::move(config));

    // One label gets no filter here and is left to the scan, which receives it in config.labels.
    // With two or more, the filter tests the full list, the first label included, so it does not
    // depend on the scan kind chosen.
    if (labels.size() > 1) {
        std::vector<int64_t> labelIds;
        labelIds.reserve(labels.size());
        // Names are resolved to ids once, while the tree is built, so the test run for each row
        // needs no name lookup.
        for (const auto& label : labels) labelIds.push_back(dataManager_->resolveTokenId(label));
        auto hasAll = [variable, labelIds](const Record& record) {
            const Node* node = record.findNode(variable);
            if (node == nullptr) return false;
            for (int64_t id : labelIds)
                if (!node->hasLabelId(id)) return false;
            return true;
        };
        top = std::make_unique<FilterOperator>(std::move(top), std::move(hasAll), "MultiLabel(" + variable + ")");
    }
    // The index scan was given the key and value, so it gets no second test. The other kinds know
    // nothing of the property, since config carries it only on the index path.
    if (!key.empty() && kind != NodeScanKind::IndexScan) {
        top = std::make_unique<FilterOperator>(std::move(top), propertyEquals(variable, key, value),
                                               variable + "." + key + " == " + value.toString() + " (Residual)");
    }
    return top;
}

QueryPlanner::OperatorPtr QueryPlanner::scanOp(const std::string& variable, const std::string& label,
                                               const std::string& key, const PropertyValue& value) const {
    return scanOp(variable, labelList(label), key, value);
}

QueryPlanner::OperatorPtr QueryPlanner::filterOp(OperatorPtr input, RowPredicate predicate,
                                                 const std::string& description) const {
    return std::make_unique<FilterOperator>(std::move(input), std::move(predicate), description);
}

// The data manager goes in as a raw pointer, as in sortOp, so this argument gives the operator no
// share in its ownership. Whoever keeps the tree must keep the manager alive as long. traverseOp,
// by contrast, passes the shared pointer itself.
QueryPlanner::OperatorPtr QueryPlanner::projectOp(OperatorPtr input, const std::vector<ProjectItem>& items,
                                                  bool distinct) const {
    return std::make_unique<ProjectOperator>(std::move(input), items, distinct, dataManager_.get());
}

QueryPlanner::OperatorPtr QueryPlanner::sortOp(OperatorPtr input, const std::vector<SortItem>& items) const {
    return std::make_unique<SortOperator>(std::move(input), items, dataManager_.get());
}

QueryPlanner::OperatorPtr QueryPlanner::limitOp(OperatorPtr input, int64_t count) const {
    return std::make_unique<LimitOperator>(std::move(input), count);
}

QueryPlanner::OperatorPtr QueryPlanner::skipOp(OperatorPtr input, int64_t count) const {
    return std::make_unique<SkipOperator>(std::move(input), count);
}

QueryPlanner::OperatorPtr QueryPlanner::unwindOp(OperatorPtr input, const std::string& alias,
                                                 const std::vector<PropertyValue>& values) const {
    return std::make_unique<UnwindOperator>(std::move(input), alias, values);
}

// Takes an expression in place of ready values, so the operator also gets the data manager, which
// the overload with fixed values does without.
QueryPlanner::OperatorPtr QueryPlanner::unwindOp(OperatorPtr input, const std::string& alias,
                                                 std::shared_ptr<expressions::Expression> expression) const {
    return std::make_unique<UnwindOperator>(std::move(input), alias, std::move(expression), dataManager_);
}

QueryPlanner::OperatorPtr QueryPlanner::cartesianProductOp(OperatorPtr left, OperatorPtr right) const {
    return std::make_unique<CartesianProductOperator>(std::move(left), std::move(right));
}

QueryPlanner::OperatorPtr QueryPlanner::optionalMatchOp(OperatorPtr input, OperatorPtr optional,
                                                        const std::vector<std::string>& requiredVariables) const {
    return std::make_unique<OptionalMatchOperator>(std::move(input), std::move(optional), requiredVariables);
}

QueryPlanner::OperatorPtr QueryPlanner::traverseOp(OperatorPtr input, const std::string& sourceVariable,
                                                   const std::string& edgeVariable, const std::string& targetVariable,
                                                   const std::string& edgeType, const std::string& direction) const {
    return std::make_unique<TraversalOperator>(dataManager_, std::move(input), sourceVariable, edgeVariable,
                                               targetVariable, edgeType, direction);
}

QueryPlanner::OperatorPtr QueryPlanner::traverseVarLengthOp(OperatorPtr input, const std::string& sourceVariable,
                                                            const std::string& targetVariable,
                                                            const std::string& edgeType, int32_t minHops,
                                                            int32_t maxHops, const std::string& direction) const {
    return std::make_unique<VarLengthTraversalOperator>(dataManager_, std::move(input), sourceVariable,
                                                        targetVariable, edgeType, minHops, maxHops, direction);
}

// properties holds fixed values, propertyExpressions the ones given as expressions. The expression
// map is taken by value and moved on, so a caller can give it up without a copy.
QueryPlanner::OperatorPtr QueryPlanner::createOp(const std::string& variable, const std::vector<std::string>& labels,
                                                 const PropertyMap& properties,
                                                 ExpressionMap propertyExpressions) const {
    return std::make_unique<CreateNodeOperator>(dataManager_, variable, labels, properties,
                                                std::move(propertyExpressions));
}

// The explicit empty map selects the overload above; without it the call would resolve to this
// same function and recurse without end.
QueryPlanner::OperatorPtr QueryPlanner::createOp(const std::string& variable, const std::vector<std::string>& labels,
                                                 const PropertyMap& properties) const {
    return createOp(variable, labels, properties, ExpressionMap{});
}

QueryPlanner::OperatorPtr QueryPlanner::createOp(const std::string& variable, const std::string& label,
                                                 const PropertyMap& properties) const {
    return createOp(variable, labelList(label), properties);
}

// Makes an edge, not a node: the second string is the edge type, and the last two name the
// variables at its ends. With three arguments, a string in that same position is a node label
// instead.
QueryPlanner::OperatorPtr QueryPlanner::createOp(const std::string& variable, const std::string& edgeType,
                                                 const PropertyMap& properties, const std::string& sourceVariable,
                                                 const std::string& targetVariable) const {
    return std::make_unique<CreateEdgeOperator>(dataManager_, variable, edgeType, properties, sourceVariable,
                                                targetVariable);
}

// Takes the index manager besides the data manager, unlike createOp, since a merge has to look for
// an existing match before it creates.
QueryPlanner::OperatorPtr QueryPlanner::mergeOp(const std::string& variable, const std::vector<std::string>& labels,
                                                const PropertyMap& properties,
                                                const std::vector<SetItem>& onCreateItems,
                                                const std::vector<SetItem>& onMatchItems) const {
    return std::make_unique<MergeNodeOperator>(dataManager_, indexManager_, variable, labels, properties,
                                               onCreateItems, onMatchItems);
}

QueryPlanner::OperatorPtr QueryPlanner::mergeOp(const std::string& variable, const std::string& label,
                                                const PropertyMap& properties,
                                                const std::vector<SetItem>& onCreateItems,
                                                const std::vector<SetItem>& onMatchItems) const {
    return mergeOp(variable, labelList(label), properties, onCreateItems, onMatchItems);
}

// The two item lists share one type and sit side by side, so a swapped pair still compiles; the
// create items come first, the match items second, as in mergeOp.
QueryPlanner::OperatorPtr QueryPlanner::mergeEdgeOp(const std::string& sourceVariable,
                                                    const std::string& edgeVariable,
                                                    const std::string& targetVariable, const std::string& edgeType,
                                                    const PropertyMap& properties, const std::string& direction,
                                                    const std::vector<SetItem>& onCreateItems,
                                                    const std::vector<SetItem>& onMatchItems) const {
    return std::make_unique<MergeEdgeOperator>(dataManager_, indexManager_, sourceVariable, edgeVariable,
                                               targetVariable, edgeType, properties, direction, onCreateItems,
                                               onMatchItems);
}

QueryPlanner::OperatorPtr QueryPlanner::setOp(OperatorPtr input, const std::vector<SetItem>& items) const {
    return std::make_unique<SetOperator>(dataManager_, std::move(input), items);
}

QueryPlanner::OperatorPtr QueryPlanner::removeOp(OperatorPtr input, const std::vector<RemoveItem>& items) const {
    return std::make_unique<RemoveOperator>(dataManager_, std::move(input), items);
}

QueryPlanner::OperatorPtr QueryPlanner::deleteOp(OperatorPtr input, const std::vector<std::string>& variables,
                                                 bool detach) const {
    return std::make_unique<DeleteOperator>(dataManager_, std::move(input), variables, detach);
}

QueryPlanner::OperatorPtr QueryPlanner::singleRowOp() { return std::make_unique<SingleRowOperator>(); }

QueryPlanner::OperatorPtr QueryPlanner::transactionControlOp(TransactionCommand command) const {
    return std::make_unique<TransactionControlOperator>(command);
}

// Each call builds a fresh context around the same shared managers. All calls use the planner's
// one projection manager, so what one procedure keeps there is within reach of a later one.
QueryPlanner::OperatorPtr QueryPlanner::callProcedureOp(const std::string& name,
                                                        const std::vector<PropertyValue>& arguments) const {
    planner::ProcedureContext context;
    context.dataManager = dataManager_;
    context.indexManager = indexManager_;
    context.projectionManager = projectionManager_;
    const planner::ProcedureEntry* entry = planner::ProcedureRegistry::instance().find(name);
    // A registered entry without a factory gets the same error as an unknown name.
    if (entry == nullptr || !entry->factory) throw std::runtime_error("Unknown procedure: " + name);
    return entry->factory(context, arguments);
}

// The operator takes a list of property names, while this factory offers a single key, so the key
// is wrapped in a list of one element.
QueryPlanner::OperatorPtr QueryPlanner::createIndexOp(const std::string& name, const std::string& label,
                                                      const std::string& key) const {
    return std::make_unique<CreateIndexOperator>(indexManager_, name, label, std::vector<std::string>{key});
}

QueryPlanner::OperatorPtr QueryPlanner::dropIndexOp(const std::string& name) const {
    return std::make_unique<DropIndexOperator>(indexManager_, name, "", "");
}

// Selected by passing two strings; one string selects the overload above, which goes by index
// name. Both build the same operator with different arguments filled in.
QueryPlanner::OperatorPtr QueryPlanner::dropIndexOp(const std::string& label, const std::string& key) const {
    return std::make_unique<DropIndexOperator>(indexManager_, "", label, key);
}

QueryPlanner::OperatorPtr QueryPlanner::showIndexesOp() const {
    return std::make_unique<ShowIndexesOperator>(indexManager_);
}

QueryPlanner::OperatorPtr QueryPlanner::createVectorIndexOp(const std::string& name, const std::string& label,
                                                            const std::string& property, int32_t dimension,
                                                            const std::string& metric) const {
    return std::make_unique<CreateVectorIndexOperator>(indexManager_, name, label, property, dimension, metric);
}

// Works through the constraint manager, as do the two factories below. The first four arguments
// are all strings, so the compiler cannot catch a swapped pair.
QueryPlanner::OperatorPtr QueryPlanner::createConstraintOp(const std::string& name, const std::string& entityType,
                                                           const std::string& constraintType,
                                                           const std::string& label,
                                                           const std::vector<std::string>& properties,
                                                           const std::string& propertyType) const {
    return std::make_unique<CreateConstraintOperator>(constraintManager_, name, entityType, constraintType, label,
                                                      properties, propertyType);
}

QueryPlanner::OperatorPtr QueryPlanner::dropConstraintOp(const std::string& name, bool ifExists) const {
    return std::make_unique<DropConstraintOperator>(constraintManager_, name, ifExists);
}

QueryPlanner::OperatorPtr QueryPlanner::showConstraintsOp() const {
    return std::make_unique<ShowConstraintsOperator>(constraintManager_);
}

}  // namespace graph::query
