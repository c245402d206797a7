/*
 * Implements the plan operators that read a graph pattern: node scans, filters, joins, optional
 * matches, hops of fixed or variable length, and named paths. Except for the scan, which is a
 * leaf, each operator owns its inputs through unique pointers, so a plan is a tree with one owner
 * per node. A rewrite takes an input out with detachChild, changes or wraps it, and puts the
 * result back with setChild; between the two calls the slot is null. The output names computed
 * here are gathered from the inputs on each call, inputs first and the operator's own names after,
 * so they follow such rewrites without being updated.
 */
#include "query/logical/match_operators.hpp"

#include <stdexcept>

#include "query/expressions/expression.hpp"

namespace graph::query::logical {

namespace {
// Called before a slot is touched, so a bad index leaves the operator unchanged. className only
// serves to name the operator in the message.
void requireIndex0(std::size_t index, const char* className) {
    if (index != 0) {
        throw std::out_of_range(std::string(className) + " has only one child (index 0)");
    }
}
// The index is unsigned, so testing above 1 covers every wrong value. Callers depend on this
// check, since they pick the slot with a plain "0 or else" choice.
void requireIndex01(std::size_t index, const char* className) {
    if (index > 1) {
        throw std::out_of_range(std::string(className) + " has only two children (index 0 or 1)");
    }
}
// from is taken by value, so the strings can be moved out of it without touching a list the caller
// still holds. Duplicates are kept.
void append(std::vector<std::string>& to, std::vector<std::string> from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}
}  // namespace

// ---- LogicalNodeScan

LogicalNodeScan::LogicalNodeScan(std::string variable_, std::vector<std::string> labels_,
                                 std::vector<std::pair<std::string, PropertyValue>> propertyFilters_)
    : variable(std::move(variable_)), labels(std::move(labels_)), propertyFilters(std::move(propertyFilters_)) {}

std::unique_ptr<LogicalOperator> LogicalNodeScan::clone() const {
    auto copy = std::make_unique<LogicalNodeScan>(variable, labels, propertyFilters);
    // The constructor takes only the variable, labels and property filters, so the other fields
    // are copied by hand. A field added to the scan but not here would silently fall back to its
    // default in each clone.
    copy->rangePredicates = rangePredicates;
    copy->compositeIndex = compositeIndex;
    copy->preferredScanKind = preferredScanKind;
    return copy;
}

// Gives "NodeScan(n:Person:Admin)" for n with two labels and "NodeScan(n)" without labels.
// Property filters, range predicates and the scan choice do not appear, so two different scans can
// have the same text.
std::string LogicalNodeScan::toString() const {
    std::string text = "NodeScan(" + variable;
    if (!labels.empty()) {
        for (const auto& label : labels) {
            text += ":" + label;
        }
    }
    return text + ")";
}

// A scan refuses every index, 0 included, and with logic_error instead of the out_of_range that
// the index checks throw. Code that walks a plan must ask for children before it tries to replace
// them.
void LogicalNodeScan::setChild(std::size_t, std::unique_ptr<LogicalOperator>) {
    throw std::logic_error("LogicalNodeScan is a leaf node and does not accept children");
}

std::unique_ptr<LogicalOperator> LogicalNodeScan::detachChild(std::size_t) {
    throw std::logic_error("LogicalNodeScan is a leaf node and has no children to detach");
}

// ---- LogicalFilter

LogicalFilter::LogicalFilter(LogicalOperatorPtr child_, ExpressionPtr predicate_)
    : child(std::move(child_)), predicate(std::move(predicate_)) {}

std::unique_ptr<LogicalOperator> LogicalFilter::clone() const {
    // Child and predicate are passed through clone helpers because unique ownership rules out
    // sharing them; the copy can then be rewritten without changing this filter.
    return std::make_unique<LogicalFilter>(detail::cloneOrNull(child), detail::cloneExpression(predicate));
}

std::string LogicalFilter::toString() const { return "Filter(" + detail::expressionText(predicate) + ")"; }

void LogicalFilter::setChild(std::size_t index, std::unique_ptr<LogicalOperator> child_) {
    requireIndex0(index, "LogicalFilter");
    // The assignment destroys the child held before. To wrap the present child in a new operator,
    // detach it first.
    child = std::move(child_);
}

std::unique_ptr<LogicalOperator> LogicalFilter::detachChild(std::size_t index) {
    requireIndex0(index, "LogicalFilter");
    // Moving out leaves child null, so the filter is incomplete until setChild gives it an input
    // again.
    return std::move(child);
}

// ---- LogicalJoin

LogicalJoin::LogicalJoin(LogicalOperatorPtr left_, LogicalOperatorPtr right_)
    : left(std::move(left_)), right(std::move(right_)) {}

// Left names come first, then right ones, with no merging: inputs giving a, b and b, c yield a, b,
// b, c. Callers that need distinct names put the list into a set, as entityKindsOf does.
std::vector<std::string> LogicalJoin::getOutputVariables() const {
    auto names = detail::outputsOf(left);
    append(names, detail::outputsOf(right));
    return names;
}

std::unique_ptr<LogicalOperator> LogicalJoin::clone() const {
    return std::make_unique<LogicalJoin>(detail::cloneOrNull(left), detail::cloneOrNull(right));
}

void LogicalJoin::setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) {
    // Must run before the choice below, which sends every index other than 0 to the right input;
    // without it, index 5 would replace the right side.
    requireIndex01(index, "LogicalJoin");
    (index == 0 ? left : right) = std::move(child);
}

std::unique_ptr<LogicalOperator> LogicalJoin::detachChild(std::size_t index) {
    requireIndex01(index, "LogicalJoin");
    // The conditional picks the member itself and not a copy, so the move empties exactly that
    // slot and leaves the other input in place.
    return std::move(index == 0 ? left : right);
}

// ---- LogicalOptionalMatch

LogicalOptionalMatch::LogicalOptionalMatch(LogicalOperatorPtr input_, LogicalOperatorPtr optionalPlan_,
                                           std::vector<std::string> optionalVariables_, ExpressionPtr predicate_)
    : input(std::move(input_)), optionalPlan(std::move(optionalPlan_)),
      optionalVariables(std::move(optionalVariables_)), predicate(std::move(predicate_)) {}

// The names come from the two plans and not from optionalVariables, so a name that the optional
// plan takes over from the input is listed twice.
std::vector<std::string> LogicalOptionalMatch::getOutputVariables() const {
    auto names = detail::outputsOf(input);
    append(names, detail::outputsOf(optionalPlan));
    return names;
}

std::unique_ptr<LogicalOperator> LogicalOptionalMatch::clone() const {
    // All four parts are handed over through the constructor, so nothing has to be copied
    // afterwards, unlike in the traversals.
    return std::make_unique<LogicalOptionalMatch>(detail::cloneOrNull(input), detail::cloneOrNull(optionalPlan),
                                                  optionalVariables, detail::cloneExpression(predicate));
}

std::string LogicalOptionalMatch::toString() const {
    // A null predicate means the optional part has no condition of its own, and the text is then
    // the bare operator name.
    return predicate ? "OptionalMatch(" + detail::expressionText(predicate) + ")" : "OptionalMatch";
}

void LogicalOptionalMatch::setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) {
    // Index 0 is the input whose rows are extended and index 1 the optional plan; the check keeps
    // larger values from falling through to index 1.
    requireIndex01(index, "LogicalOptionalMatch");
    (index == 0 ? input : optionalPlan) = std::move(child);
}

std::unique_ptr<LogicalOperator> LogicalOptionalMatch::detachChild(std::size_t index) {
    requireIndex01(index, "LogicalOptionalMatch");
    // Only the chosen plan is given up. optionalVariables and predicate stay, so a plan put back
    // in should still bind the names they use.
    return std::move(index == 0 ? input : optionalPlan);
}

// ---- LogicalTraversal

LogicalTraversal::LogicalTraversal(LogicalOperatorPtr child_, std::string sourceVariable_, std::string edgeVariable_,
                                   std::string targetVariable_, std::string edgeType_, std::string direction_,
                                   std::vector<std::string> targetLabels_,
                                   std::vector<std::pair<std::string, PropertyValue>> targetProperties_,
                                   PropertyMap edgeProperties_)
    : child(std::move(child_)), sourceVariable(std::move(sourceVariable_)), edgeVariable(std::move(edgeVariable_)),
      targetVariable(std::move(targetVariable_)), edgeType(std::move(edgeType_)), direction(std::move(direction_)),
      targetLabels(std::move(targetLabels_)), targetProperties(std::move(targetProperties_)),
      edgeProperties(std::move(edgeProperties_)) {}

// With a coming from the child, relationship r and target b, the result is a, r, b. Unnamed parts
// are left out. The source is not added, because it is expected among the child's names; a target
// the child already binds appears twice.
std::vector<std::string> LogicalTraversal::getOutputVariables() const {
    auto names = detail::outputsOf(child);
    if (!edgeVariable.empty()) names.push_back(edgeVariable);
    if (!targetVariable.empty()) names.push_back(targetVariable);
    return names;
}

std::unique_ptr<LogicalOperator> LogicalTraversal::clone() const {
    auto copy = std::make_unique<LogicalTraversal>(detail::cloneOrNull(child), sourceVariable, edgeVariable,
                                                   targetVariable, edgeType, direction, targetLabels,
                                                   targetProperties, edgeProperties);
    // distinctEdges is not a constructor argument, so it must be carried over here; otherwise the
    // clone would run with the default instead of what was set on this hop.
    copy->distinctEdges = distinctEdges;
    return copy;
}

// The arrow is "]->" whatever the direction.
std::string LogicalTraversal::toString() const {
    // Gives, for example, "Traversal(a-[r:KNOWS]->b)". An empty type leaves the colon, as in
    // "[r:]", and labels and property conditions are not shown.
    return "Traversal(" + sourceVariable + "-[" + edgeVariable + ":" + edgeType + "]->" + targetVariable + ")";
}

void LogicalTraversal::setChild(std::size_t index, std::unique_ptr<LogicalOperator> child_) {
    requireIndex0(index, "LogicalTraversal");
    child = std::move(child_);
}

std::unique_ptr<LogicalOperator> LogicalTraversal::detachChild(std::size_t index) {
    requireIndex0(index, "LogicalTraversal");
    return std::move(child);
}

// ---- LogicalVarLengthTraversal

LogicalVarLengthTraversal::LogicalVarLengthTraversal(
    LogicalOperatorPtr child_, std::string sourceVariable_, std::string edgeVariable_, std::string targetVariable_,
    std::string edgeType_, std::string direction_, int32_t minHops_, int32_t maxHops_,
    std::vector<std::string> targetLabels_, std::vector<std::pair<std::string, PropertyValue>> targetProperties_)
    : child(std::move(child_)), sourceVariable(std::move(sourceVariable_)), edgeVariable(std::move(edgeVariable_)),
      targetVariable(std::move(targetVariable_)), edgeType(std::move(edgeType_)), direction(std::move(direction_)),
      minHops(minHops_), maxHops(maxHops_), targetLabels(std::move(targetLabels_)),
      targetProperties(std::move(targetProperties_)) {}

// Follows the order of the single hop: the child's names, then the relationship, then the target,
// each of the last two only when named.
std::vector<std::string> LogicalVarLengthTraversal::getOutputVariables() const {
    auto names = detail::outputsOf(child);
    if (!edgeVariable.empty()) names.push_back(edgeVariable);
    if (!targetVariable.empty()) names.push_back(targetVariable);
    return names;
}

std::unique_ptr<LogicalOperator> LogicalVarLengthTraversal::clone() const {
    auto copy = std::make_unique<LogicalVarLengthTraversal>(detail::cloneOrNull(child), sourceVariable, edgeVariable,
                                                            targetVariable, edgeType, direction, minHops, maxHops,
                                                            targetLabels, targetProperties);
    // As with the single hop, this field is set after construction and would be lost without this
    // line.
    copy->distinctEdges = distinctEdges;
    return copy;
}

std::string LogicalVarLengthTraversal::toString() const {
    // The bounds are printed as stored: 1 and 3 hops give
    // "VarLengthTraversal(a-[r:KNOWS*1..3]->b)".
    return "VarLengthTraversal(" + sourceVariable + "-[" + edgeVariable + ":" + edgeType + "*" +
           std::to_string(minHops) + ".." + std::to_string(maxHops) + "]->" + targetVariable + ")";
}

void LogicalVarLengthTraversal::setChild(std::size_t index, std::unique_ptr<LogicalOperator> child_) {
    requireIndex0(index, "LogicalVarLengthTraversal");
    child = std::move(child_);
}

std::unique_ptr<LogicalOperator> LogicalVarLengthTraversal::detachChild(std::size_t index) {
    requireIndex0(index, "LogicalVarLengthTraversal");
    return std::move(child);
}

// ---- LogicalNamedPath

LogicalNamedPath::LogicalNamedPath(LogicalOperatorPtr child_, std::string pathVariable_,
                                   std::vector<std::string> nodeVariables_, std::vector<std::string> edgeVariables_)
    : child(std::move(child_)), pathVariable(std::move(pathVariable_)), nodeVariables(std::move(nodeVariables_)),
      edgeVariables(std::move(edgeVariables_)) {}

// Only the path name is new. The node and relationship names the path is made of are not added
// here; they show up only if the child outputs them. The path name is added without an emptiness
// test, unlike the names of a hop.
std::vector<std::string> LogicalNamedPath::getOutputVariables() const {
    auto names = detail::outputsOf(child);
    names.push_back(pathVariable);
    return names;
}

std::unique_ptr<LogicalOperator> LogicalNamedPath::clone() const {
    return std::make_unique<LogicalNamedPath>(detail::cloneOrNull(child), pathVariable, nodeVariables,
                                              edgeVariables);
}

void LogicalNamedPath::setChild(std::size_t index, std::unique_ptr<LogicalOperator> child_) {
    // Any other index is ignored without an error; the plan passed in is then destroyed when the
    // call returns, and the present child stays.
    if (index == 0) child = std::move(child_);
}

std::unique_ptr<LogicalOperator> LogicalNamedPath::detachChild(std::size_t index) {
    // A wrong index gives null here where the other operators with inputs throw. Index 0 can also
    // give null, when the child was already detached, so the result alone does not tell the two
    // cases apart.
    if (index != 0) return nullptr;
    return std::move(child);
}

}  // namespace graph::query::logical
