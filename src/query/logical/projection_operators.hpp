/*
 * Declares the plan nodes that shape rows after matching: projecting, grouping, ordering and
 * cutting them. LogicalProject and LogicalAggregate report their own list of output names, so they
 * mark the point where names from below end, while sort, limit and skip pass on the names of their
 * child. Each node owns its child and its expressions, and its fields are public for rules that
 * rewrite the plan in place.
 */
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "query/logical/logical_agg_item.hpp"
#include "query/logical/logical_operator.hpp"

namespace graph::query::logical {

// Operators shaping the rows of RETURN and WITH. Each has one slot, index 0,
// always listed by getChildren (a null entry while empty). clone() clones
// every expression.

struct LogicalProjectItem {
    // Owned by the item and cloned with it, so a rewrite here does not reach a cloned plan.
    ExpressionPtr expression;
    // The name under which operators above see the value; LogicalProject reports it as an output
    // variable.
    std::string alias;
};

// One sort key with its own direction, so a single sort can mix ascending and descending keys.
struct LogicalSortItem {
    ExpressionPtr expression;
    bool ascending = true;
};

// Replaces the columns of a row by the listed items. The distinct flag is part of this node and
// not a separate operator above it, so a rule that merges or removes projections must account for
// it.
class LogicalProject : public LogicalOperator {
public:
    LogicalProject(LogicalOperatorPtr child, std::vector<LogicalProjectItem> items, bool distinct = false);

    LogicalOpType getType() const override { return LogicalOpType::Project; }
    std::vector<LogicalOperator*> getChildren() const override { return {child.get()}; }
    std::vector<std::string> getOutputVariables() const override;
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override;
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    LogicalOperatorPtr child;
    // Their order is the order of the output names.
    std::vector<LogicalProjectItem> items;
    bool distinct = false;
    // Assigned by projection pushdown only.
    std::unordered_set<std::string> requiredVariables;
};

// Groups rows by the keys and computes the aggregates for each group. groupByAliases belongs to
// groupByExpressions by position: with keys k0, k1 and aliases a, b, removing k0 alone would make
// k1 come out as a. Change both lists together.
class LogicalAggregate : public LogicalOperator {
public:
    // With the aliases left out, each key that is not null is named by its expression text.
    LogicalAggregate(LogicalOperatorPtr child, std::vector<ExpressionPtr> groupByExpressions,
                     std::vector<LogicalAggItem> aggregates, std::vector<std::string> groupByAliases = {});

    LogicalOpType getType() const override { return LogicalOpType::Aggregate; }
    std::vector<LogicalOperator*> getChildren() const override { return {child.get()}; }
    // Each grouping key under its alias (the name the converter binds it
    // to), else under its expression text; then the aggregate aliases.
    std::vector<std::string> getOutputVariables() const override;
    std::unique_ptr<LogicalOperator> clone() const override;
    // A fixed text: neither keys nor aggregates appear in the plan output.
    std::string toString() const override { return "Aggregate"; }
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    LogicalOperatorPtr child;
    std::vector<ExpressionPtr> groupByExpressions;  // an entry may be null
    std::vector<LogicalAggItem> aggregates;
    std::vector<std::string> groupByAliases;  // may be shorter; entries may be empty
};

// Orders the rows of its child and leaves their columns as they are.
class LogicalSort : public LogicalOperator {
public:
    LogicalSort(LogicalOperatorPtr child, std::vector<LogicalSortItem> items);

    LogicalOpType getType() const override { return LogicalOpType::Sort; }
    std::vector<LogicalOperator*> getChildren() const override { return {child.get()}; }
    // Computed from the child on each call, so it needs no update when the child is replaced.
    std::vector<std::string> getOutputVariables() const override { return detail::outputsOf(child); }
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override { return "Sort"; }
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    LogicalOperatorPtr child;
    std::vector<LogicalSortItem> items;
};

// Passes on at most count rows. Its position matters: below a LogicalSort it would cut the rows
// before they are ordered.
class LogicalLimit : public LogicalOperator {
public:
    LogicalLimit(LogicalOperatorPtr child, int64_t count);

    LogicalOpType getType() const override { return LogicalOpType::Limit; }
    std::vector<LogicalOperator*> getChildren() const override { return {child.get()}; }
    std::vector<std::string> getOutputVariables() const override { return detail::outputsOf(child); }
    std::unique_ptr<LogicalOperator> clone() const override;
    // A count of 10 prints as "Limit(10)".
    std::string toString() const override { return "Limit(" + std::to_string(count) + ")"; }
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    LogicalOperatorPtr child;
    // The initial 0 is replaced by the only constructor, which requires a count.
    int64_t count = 0;
};

// Drops the first count rows. It cannot trade places with LogicalLimit: Limit(5) above Skip(10)
// yields rows 11 to 15, while Skip(10) above Limit(5) yields none.
class LogicalSkip : public LogicalOperator {
public:
    LogicalSkip(LogicalOperatorPtr child, int64_t count);

    LogicalOpType getType() const override { return LogicalOpType::Skip; }
    std::vector<LogicalOperator*> getChildren() const override { return {child.get()}; }
    std::vector<std::string> getOutputVariables() const override { return detail::outputsOf(child); }
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override { return "Skip(" + std::to_string(count) + ")"; }
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    LogicalOperatorPtr child;
    int64_t count = 0;
};

}  // namespace graph::query::logical
