/*
 * Implements the plan nodes for creating and merging nodes and edges, each with at most one child
 * that supplies the incoming rows. Constant properties and per-row property expressions are kept
 * in separate maps, and the merge nodes also carry two lists of SET actions. Cloning gives the
 * copy its own expression trees and child subtree, so a rewrite of one plan leaves the other
 * alone. Output names are the child's names followed by the variable the node introduces.
 */
#include "query/logical/create_merge_operators.hpp"

#include <stdexcept>

#include "query/expressions/expression.hpp"

namespace graph::query::logical {

namespace {
// Shared by three of the four operators; LogicalMergeEdge makes its own check and throws
// std::out_of_range. That type derives from std::logic_error, so a handler for the latter catches
// both.
void requireIndex0(std::size_t index) {
    if (index != 0) throw std::logic_error("Invalid child index");
}

// Gives an empty list for an empty slot, so callers never meet a null entry. The pointer is
// borrowed and stays valid while the operator still holds the child.
std::vector<LogicalOperator*> filled(const LogicalOperatorPtr& child) {
    if (child) return {child.get()};
    return {};
}

// Copying the map directly would copy the shared pointers and leave both plans pointing at the
// same expressions, so each value is cloned separately under its key.
ExpressionMap cloneMap(const ExpressionMap& source) {
    ExpressionMap copy;
    // Sized up front, since the final number of entries is known.
    copy.reserve(source.size());
    for (const auto& [key, expression] : source) {
        copy.emplace(key, detail::cloneExpression(expression));
    }
    return copy;
}

// Keeps the actions in their original order, which matters when two of them write the same key.
std::vector<MergeSetAction> cloneActions(const std::vector<MergeSetAction>& source) {
    std::vector<MergeSetAction> copy;
    copy.reserve(source.size());
    for (const auto& action : source) {
        // The fields are filled by position, so the order has to match the declaration of
        // MergeSetAction. The value may be null for actions that set a label, and it goes through
        // the cloning helper like any other.
        copy.push_back(MergeSetAction{action.variable, action.key, detail::cloneExpression(action.value), action.kind});
    }
    return copy;
}
}  // namespace

// ---- LogicalCreateNode

LogicalCreateNode::LogicalCreateNode(std::string variable_, std::vector<std::string> labels_,
                                     PropertyMap properties_,
                                     ExpressionMap propertyExpressions_)
    : variable(std::move(variable_)), labels(std::move(labels_)), properties(std::move(properties_)),
      propertyExpressions(std::move(propertyExpressions_)) {}

std::vector<LogicalOperator*> LogicalCreateNode::getChildren() const { return filled(child); }

// The variable is added without a test for an empty name, unlike in the edge operators, so an
// unnamed node contributes an empty string.
std::vector<std::string> LogicalCreateNode::getOutputVariables() const {
    auto names = detail::outputsOf(child);
    names.push_back(variable);
    return names;
}

std::unique_ptr<LogicalOperator> LogicalCreateNode::clone() const {
    auto copy = std::make_unique<LogicalCreateNode>(variable, labels, properties, cloneMap(propertyExpressions));
    // The constructor has no child parameter, so the subtree is attached afterwards; without this
    // line the copy would lose its input. A missing child stays missing.
    copy->child = detail::cloneOrNull(child);
    return copy;
}

// Replaces the current child and destroys it, unless it was detached before. The index is checked
// first, so a bad call leaves the existing child in place.
void LogicalCreateNode::setChild(std::size_t index, std::unique_ptr<LogicalOperator> child_) {
    requireIndex0(index);
    child = std::move(child_);
}

std::unique_ptr<LogicalOperator> LogicalCreateNode::detachChild(std::size_t index) {
    requireIndex0(index);
    // The move leaves the slot null, after which getChildren returns an empty list until setChild
    // fills it again.
    return std::move(child);
}

// ---- LogicalCreateEdge

LogicalCreateEdge::LogicalCreateEdge(std::string edgeVariable_, std::string edgeType_,
                                     PropertyMap properties_,
                                     std::string sourceVariable_, std::string targetVariable_,
                                     ExpressionMap propertyExpressions_)
    : edgeVariable(std::move(edgeVariable_)), edgeType(std::move(edgeType_)), properties(std::move(properties_)),
      sourceVariable(std::move(sourceVariable_)), targetVariable(std::move(targetVariable_)),
      propertyExpressions(std::move(propertyExpressions_)) {}

std::vector<LogicalOperator*> LogicalCreateEdge::getChildren() const { return filled(child); }

// An edge without a variable adds no name: a child giving a and b yields a, b for an unnamed edge
// and a, b, r for an edge named r.
std::vector<std::string> LogicalCreateEdge::getOutputVariables() const {
    auto names = detail::outputsOf(child);
    if (!edgeVariable.empty()) names.push_back(edgeVariable);
    return names;
}

// The source and target are carried over as variable names, not as pointers to operators, so they
// need no remapping in the copy; they still refer to names supplied by the copied child.
std::unique_ptr<LogicalOperator> LogicalCreateEdge::clone() const {
    auto copy = std::make_unique<LogicalCreateEdge>(edgeVariable, edgeType, properties, sourceVariable,
                                                    targetVariable, cloneMap(propertyExpressions));
    copy->child = detail::cloneOrNull(child);
    return copy;
}

void LogicalCreateEdge::setChild(std::size_t index, std::unique_ptr<LogicalOperator> child_) {
    requireIndex0(index);
    child = std::move(child_);
}

std::unique_ptr<LogicalOperator> LogicalCreateEdge::detachChild(std::size_t index) {
    requireIndex0(index);
    return std::move(child);
}

// ---- LogicalMergeNode

LogicalMergeNode::LogicalMergeNode(std::string variable_, std::vector<std::string> labels_,
                                   PropertyMap properties_,
                                   std::vector<MergeSetAction> onCreate_, std::vector<MergeSetAction> onMatch_,
                                   ExpressionMap propertyExpressions_)
    : variable(std::move(variable_)), labels(std::move(labels_)), properties(std::move(properties_)),
      onCreate(std::move(onCreate_)), onMatch(std::move(onMatch_)),
      propertyExpressions(std::move(propertyExpressions_)) {}

std::vector<LogicalOperator*> LogicalMergeNode::getChildren() const { return filled(child); }

// Names are the same whether the node was found or created, so operators above need not tell the
// two cases apart.
std::vector<std::string> LogicalMergeNode::getOutputVariables() const {
    auto names = detail::outputsOf(child);
    names.push_back(variable);
    return names;
}

std::unique_ptr<LogicalOperator> LogicalMergeNode::clone() const {
    // Both action lists and the property expressions are cloned, whereas the constant properties
    // are copied as plain values.
    auto copy = std::make_unique<LogicalMergeNode>(variable, labels, properties, cloneActions(onCreate),
                                                   cloneActions(onMatch), cloneMap(propertyExpressions));
    copy->child = detail::cloneOrNull(child);
    return copy;
}

void LogicalMergeNode::setChild(std::size_t index, std::unique_ptr<LogicalOperator> child_) {
    requireIndex0(index);
    child = std::move(child_);
}

std::unique_ptr<LogicalOperator> LogicalMergeNode::detachChild(std::size_t index) {
    requireIndex0(index);
    return std::move(child);
}

// ---- LogicalMergeEdge

LogicalMergeEdge::LogicalMergeEdge(LogicalOperatorPtr child_, std::string sourceVariable_, std::string edgeVariable_,
                                   std::string targetVariable_, std::string edgeType_, std::string direction_,
                                   PropertyMap properties_,
                                   std::vector<MergeSetAction> onCreate_, std::vector<MergeSetAction> onMatch_,
                                   ExpressionMap propertyExpressions_)
    : child(std::move(child_)), sourceVariable(std::move(sourceVariable_)), edgeVariable(std::move(edgeVariable_)),
      targetVariable(std::move(targetVariable_)), edgeType(std::move(edgeType_)), direction(std::move(direction_)),
      properties(std::move(properties_)), onCreate(std::move(onCreate_)), onMatch(std::move(onMatch_)),
      propertyExpressions(std::move(propertyExpressions_)) {}

std::vector<LogicalOperator*> LogicalMergeEdge::getChildren() const { return filled(child); }

// Source and target are not added here; when visible above, they come from the child's own names.
// The edge follows them if it has a variable.
std::vector<std::string> LogicalMergeEdge::getOutputVariables() const {
    auto names = detail::outputsOf(child);
    if (!edgeVariable.empty()) names.push_back(edgeVariable);
    return names;
}

// Here the child goes through the constructor as its first argument, so no later assignment is
// needed. The neighbouring arguments are mostly strings, and swapping two of them, such as source
// and edge variable, would still compile.
std::unique_ptr<LogicalOperator> LogicalMergeEdge::clone() const {
    return std::make_unique<LogicalMergeEdge>(detail::cloneOrNull(child), sourceVariable, edgeVariable,
                                              targetVariable, edgeType, direction, properties,
                                              cloneActions(onCreate), cloneActions(onMatch),
                                              cloneMap(propertyExpressions));
}

// Index 0 is accepted even when the slot is empty, so this also attaches a first child. A null
// argument clears the slot.
void LogicalMergeEdge::setChild(std::size_t index, std::unique_ptr<LogicalOperator> child_) {
    if (index != 0) throw std::out_of_range("LogicalMergeEdge has at most one child");
    child = std::move(child_);
}

std::unique_ptr<LogicalOperator> LogicalMergeEdge::detachChild(std::size_t index) {
    // Tests the index, not whether a child exists: detaching index 0 from an empty slot returns
    // null and doesn't throw.
    if (index != 0) throw std::out_of_range("LogicalMergeEdge has at most one child");
    return std::move(child);
}

}  // namespace graph::query::logical
