/*
 * Declares the plan nodes that read a graph pattern. A scan starts the rows, traversals extend
 * them hop by hop, and the filter, join, optional-match and path nodes narrow, combine or annotate
 * what comes from below. A node owns its inputs through LogicalOperatorPtr slots, while
 * getChildren hands out raw pointers that are good only as long as the slot is left alone. Trees
 * are rearranged through detachChild and setChild, and getOutputVariables tells a parent which
 * names it can use.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/property_value.hpp"
#include "query/logical/logical_operator.hpp"

namespace graph::query::logical {

// The operators a MATCH produces. Members are public: the optimizer rules
// rewrite scans in place and the converter reads everything.

// A range condition on one property; a null bound means no bound.
struct RangePredicate {
    // Both bounds apply to this one property; conditions on two properties need two RangePredicate
    // entries.
    std::string key;
    PropertyValue lower;
    PropertyValue upper;
    // With lower 18, upper null and this flag left true the condition reads key >= 18; clearing
    // the flag makes it key > 18. A flag beside a null bound has nothing to act on.
    bool lowerInclusive = true;
    bool upperInclusive = true;
};

// Leaf that binds one variable to nodes, narrowed by labels and property conditions. The
// constructor takes only the variable, the labels and the property filters; range predicates,
// composite key and scan kind start empty or 0 and are filled in later through the public fields.
// Code that rebuilds a scan through the constructor must therefore copy those three itself.
class LogicalNodeScan : public LogicalOperator {
public:
    LogicalNodeScan(std::string variable, std::vector<std::string> labels,
                    std::vector<std::pair<std::string, PropertyValue>> propertyFilters = {});

    LogicalOpType getType() const override { return LogicalOpType::NodeScan; }
    // The empty list ends a tree walk here, so walkers need no special case for scans.
    std::vector<LogicalOperator*> getChildren() const override { return {}; }
    std::vector<std::string> getOutputVariables() const override { return {variable}; }
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override;
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    std::string variable;
    std::vector<std::string> labels;
    // Conditions as (key, value) pairs. Ranges do not fit this form and are kept in
    // rangePredicates.
    std::vector<std::pair<std::string, PropertyValue>> propertyFilters;
    // Not a constructor argument, so it is empty until a caller appends to it.
    std::vector<RangePredicate> rangePredicates;
    // Keys and values of a composite-index lookup, parallel; set by index
    // selection only.
    std::optional<std::pair<std::vector<std::string>, std::vector<PropertyValue>>> compositeIndex;
    // 0 full, 1 label, 2 property equality, 3 property range, 4 composite.
    int32_t preferredScanKind = 0;
};

// Narrows the rows of its child by a predicate and adds no names of its own.
class LogicalFilter : public LogicalOperator {
public:
    LogicalFilter(LogicalOperatorPtr child, ExpressionPtr predicate);

    LogicalOpType getType() const override { return LogicalOpType::Filter; }
    // The list has one entry even when the slot is empty; that entry is then null, so a walker
    // must test it before following it.
    std::vector<LogicalOperator*> getChildren() const override { return {child.get()}; }
    // Asked of the child on each call and not cached, so the answer follows a replaced child.
    std::vector<std::string> getOutputVariables() const override { return detail::outputsOf(child); }
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override;
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    LogicalOperatorPtr child;
    ExpressionPtr predicate;
};

// Cartesian product of two inputs.
class LogicalJoin : public LogicalOperator {
public:
    LogicalJoin(LogicalOperatorPtr left, LogicalOperatorPtr right);

    LogicalOpType getType() const override { return LogicalOpType::Join; }
    // Left comes before right, and both entries are present even if a slot is null. Plan text
    // lists the inputs in this order.
    std::vector<LogicalOperator*> getChildren() const override { return {left.get(), right.get()}; }
    std::vector<std::string> getOutputVariables() const override;
    std::unique_ptr<LogicalOperator> clone() const override;
    // The text names no variables, so several joins in one plan can be told apart only by their
    // place in the tree.
    std::string toString() const override { return "Join"; }
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    LogicalOperatorPtr left;
    LogicalOperatorPtr right;
};

// Pairs each input row with the matches of optionalPlan and keeps a row that has none by binding
// the optional names to null. This is why it cannot be replaced by a LogicalJoin, which would lose
// such a row when the other side is empty.
class LogicalOptionalMatch : public LogicalOperator {
public:
    // The predicate defaults to null, so a pattern whose WHERE needs no names from the input
    // passes three arguments.
    LogicalOptionalMatch(LogicalOperatorPtr input, LogicalOperatorPtr optionalPlan,
                         std::vector<std::string> optionalVariables, ExpressionPtr predicate = nullptr);

    LogicalOpType getType() const override { return LogicalOpType::OptionalMatch; }
    // The input comes first and the optional part second, so plan text shows the required side
    // above the optional one.
    std::vector<LogicalOperator*> getChildren() const override { return {input.get(), optionalPlan.get()}; }
    std::vector<std::string> getOutputVariables() const override;
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override;
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    LogicalOperatorPtr input;
    LogicalOperatorPtr optionalPlan;  // null-bound for input rows without a match
    // Handed in beside optionalPlan as a separate list, so a rewrite that changes what that plan
    // binds must keep the two in step.
    std::vector<std::string> optionalVariables;
    // A condition on an input row joined with a pattern row, for a WHERE
    // that reads names only the input binds; null when there is none.
    ExpressionPtr predicate;
};

// One hop from a bound node.
class LogicalTraversal : public LogicalOperator {
public:
    // distinctEdges is not a parameter and has to be assigned after construction. For
    // (a)-[r1]->(b)-[r2]->(c) the hop that binds r2 lists r1 there; otherwise the pattern could
    // use one relationship for both hops.
    LogicalTraversal(LogicalOperatorPtr child, std::string sourceVariable, std::string edgeVariable,
                     std::string targetVariable, std::string edgeType, std::string direction,
                     std::vector<std::string> targetLabels = {},
                     std::vector<std::pair<std::string, PropertyValue>> targetProperties = {},
                     PropertyMap edgeProperties = {});

    LogicalOpType getType() const override { return LogicalOpType::Traversal; }
    std::vector<LogicalOperator*> getChildren() const override { return {child.get()}; }
    std::vector<std::string> getOutputVariables() const override;
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override;
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    LogicalOperatorPtr child;
    // Names the node the hop starts from, so the child's rows must already bind it. A rewrite that
    // moves this hop lower has to preserve that.
    std::string sourceVariable;
    std::string edgeVariable;
    std::string targetVariable;
    std::string edgeType;
    // A plain string and not an enum, so the compiler does not catch a value outside these three.
    std::string direction;  // "out", "in", "both"
    std::vector<std::string> targetLabels;
    // A vector of pairs keeps the order given and, unlike a map, does not stop a key from
    // appearing twice.
    std::vector<std::pair<std::string, PropertyValue>> targetProperties;
    PropertyMap edgeProperties;
    // Relationships of the same pattern bound below this hop: the hop never
    // takes one of them again.
    std::vector<std::string> distinctEdges;
};

// Extends a row by a path whose length lies between two hop counts, instead of by exactly one
// relationship. Unlike LogicalTraversal it has no field for edge properties, so a rewrite from the
// single-hop form to this one would have nowhere to put them.
class LogicalVarLengthTraversal : public LogicalOperator {
public:
    // minHops and maxHops are neighbours of the same type, so swapping them still compiles. As
    // with the single hop, distinctEdges is set after construction.
    LogicalVarLengthTraversal(LogicalOperatorPtr child, std::string sourceVariable, std::string edgeVariable,
                              std::string targetVariable, std::string edgeType, std::string direction,
                              int32_t minHops, int32_t maxHops, std::vector<std::string> targetLabels = {},
                              std::vector<std::pair<std::string, PropertyValue>> targetProperties = {});

    LogicalOpType getType() const override { return LogicalOpType::VarLengthTraversal; }
    std::vector<LogicalOperator*> getChildren() const override { return {child.get()}; }
    std::vector<std::string> getOutputVariables() const override;
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override;
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    LogicalOperatorPtr child;
    std::string sourceVariable;
    std::string edgeVariable;
    std::string targetVariable;
    std::string edgeType;
    std::string direction;
    // Bounds on the path length, counted in relationships. The initial values 1 and 1 describe a
    // single hop.
    int32_t minHops = 1;
    int32_t maxHops = 1;
    std::vector<std::string> targetLabels;
    std::vector<std::pair<std::string, PropertyValue>> targetProperties;
    // As for LogicalTraversal: no path takes one of these relationships.
    std::vector<std::string> distinctEdges;
};

// Binds a path variable over the nodes and relationships of a matched part.
class LogicalNamedPath : public LogicalOperator {
public:
    // The two lists name what the path is made of and must be bound by the child. For p =
    // (a)-[r]->(b) the nodes are a and b and the only edge is r.
    LogicalNamedPath(LogicalOperatorPtr child, std::string pathVariable, std::vector<std::string> nodeVariables,
                     std::vector<std::string> edgeVariables);

    LogicalOpType getType() const override { return LogicalOpType::NamedPath; }
    std::vector<LogicalOperator*> getChildren() const override { return {child.get()}; }
    std::vector<std::string> getOutputVariables() const override;
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override { return "NamedPath(" + pathVariable + ")"; }
    // Any index but 0 is ignored: the child stays.
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    LogicalOperatorPtr child;
    std::string pathVariable;
    std::vector<std::string> nodeVariables;
    std::vector<std::string> edgeVariables;
};

}  // namespace graph::query::logical
