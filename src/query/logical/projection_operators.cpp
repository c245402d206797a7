/*
 * Implements the operators that shape result rows: how they exchange their single child, name
 * their outputs and copy themselves. The child accessors come from one macro, so the five classes
 * treat indexes and ownership alike. A clone copies the subtree through detail::cloneOrNull and
 * each expression through detail::cloneExpression, then builds the new node with its constructor.
 * State the constructor does not take must be copied afterwards, as LogicalProject does.
 */
#include "query/logical/projection_operators.hpp"

#include <stdexcept>

#include "query/expressions/expression.hpp"

namespace graph::query::logical {

namespace {
// Runs before the slot is touched, so a wrong index leaves the current child in place. In setChild
// the rejected operator was taken by value and is destroyed as the exception leaves.
void requireIndex0(std::size_t index, const char* className) {
    if (index != 0) {
        throw std::out_of_range(std::string(className) + " has only one child (index 0)");
    }
}
}  // namespace

// #Class puts the class name into the message: index 1 on LogicalSort yields "LogicalSort has only
// one child (index 0)". setChild destroys a child still in the slot, so detach it first if it is
// to be kept. detachChild leaves the slot null, and a second call returns null.
#define QAV_ONE_SLOT_CHILD_OPS(Class)                                                  \
    void Class::setChild(std::size_t index, std::unique_ptr<LogicalOperator> child_) { \
        requireIndex0(index, #Class);                                                  \
        child = std::move(child_);                                                     \
    }                                                                                  \
    std::unique_ptr<LogicalOperator> Class::detachChild(std::size_t index) {           \
        requireIndex0(index, #Class);                                                  \
        return std::move(child);                                                       \
    }

// Each use relies on a member named child and on both overrides being declared in the class.
// Another operator with one child needs only one more line before the #undef.
QAV_ONE_SLOT_CHILD_OPS(LogicalProject)
QAV_ONE_SLOT_CHILD_OPS(LogicalAggregate)
QAV_ONE_SLOT_CHILD_OPS(LogicalSort)
QAV_ONE_SLOT_CHILD_OPS(LogicalLimit)
QAV_ONE_SLOT_CHILD_OPS(LogicalSkip)

#undef QAV_ONE_SLOT_CHILD_OPS

// ---- LogicalProject

LogicalProject::LogicalProject(LogicalOperatorPtr child_, std::vector<LogicalProjectItem> items_, bool distinct_)
    : child(std::move(child_)), items(std::move(items_)), distinct(distinct_) {}

// The aliases in item order, with repeated ones kept. Names of the child are not included, so a
// variable that is not projected is not reported above this node.
std::vector<std::string> LogicalProject::getOutputVariables() const {
    std::vector<std::string> names;
    names.reserve(items.size());
    for (const auto& item : items) names.push_back(item.alias);
    return names;
}

// Items are rebuilt one by one so that the copy gets its own expressions and either plan can be
// rewritten without changing the other.
std::unique_ptr<LogicalOperator> LogicalProject::clone() const {
    std::vector<LogicalProjectItem> copies;
    copies.reserve(items.size());
    for (const auto& item : items) {
        copies.push_back(LogicalProjectItem{detail::cloneExpression(item.expression), item.alias});
    }
    auto copy = std::make_unique<LogicalProject>(detail::cloneOrNull(child), std::move(copies), distinct);
    // Not a constructor argument; without this line the clone would lose what projection pushdown
    // recorded.
    copy->requiredVariables = requiredVariables;
    return copy;
}

// Items a and b with distinct set give "DistinctProject(a, b)"; no items without distinct give
// "Project()". Only aliases are shown, not the expressions behind them.
std::string LogicalProject::toString() const {
    std::string text = distinct ? "DistinctProject(" : "Project(";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += ", ";
        text += items[i].alias;
    }
    return text + ")";
}

// ---- LogicalAggregate

LogicalAggregate::LogicalAggregate(LogicalOperatorPtr child_, std::vector<ExpressionPtr> groupByExpressions_,
                                   std::vector<LogicalAggItem> aggregates_, std::vector<std::string> groupByAliases_)
    : child(std::move(child_)), groupByExpressions(std::move(groupByExpressions_)),
      aggregates(std::move(aggregates_)), groupByAliases(std::move(groupByAliases_)) {}

// For three keys with aliases {"city", ""}, the first is reported as city, while the second and
// third fall back to their expression text, one because its alias is empty and the other because
// the list is too short. A null key without an alias is left out, so the list can have fewer names
// than there are keys plus aggregates.
std::vector<std::string> LogicalAggregate::getOutputVariables() const {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < groupByExpressions.size(); ++i) {
        // The size test must come first, since groupByAliases may be shorter than the key list.
        if (i < groupByAliases.size() && !groupByAliases[i].empty()) {
            names.push_back(groupByAliases[i]);
        } else if (groupByExpressions[i]) {
            names.push_back(groupByExpressions[i]->toString());
        }
    }
    for (const auto& aggregate : aggregates) names.push_back(aggregate.alias);
    return names;
}

// Keys are cloned in order and none is dropped, so the aliases passed along below still match them
// by position.
std::unique_ptr<LogicalOperator> LogicalAggregate::clone() const {
    std::vector<ExpressionPtr> keys;
    keys.reserve(groupByExpressions.size());
    for (const auto& key : groupByExpressions) keys.push_back(detail::cloneExpression(key));
    std::vector<LogicalAggItem> copies;
    copies.reserve(aggregates.size());
    for (const auto& aggregate : aggregates) {
        // The braces fill LogicalAggItem by position, so the values must follow its field order;
        // secondArgument comes last, after the distinct flag.
        copies.push_back(LogicalAggItem{aggregate.functionName, detail::cloneExpression(aggregate.argument),
                                        aggregate.alias, aggregate.distinct,
                                        detail::cloneExpression(aggregate.secondArgument)});
    }
    return std::make_unique<LogicalAggregate>(detail::cloneOrNull(child), std::move(keys), std::move(copies),
                                              groupByAliases);
}

// ---- LogicalSort

LogicalSort::LogicalSort(LogicalOperatorPtr child_, std::vector<LogicalSortItem> items_)
    : child(std::move(child_)), items(std::move(items_)) {}

// Keeps the items in order, each with its own direction.
std::unique_ptr<LogicalOperator> LogicalSort::clone() const {
    std::vector<LogicalSortItem> copies;
    copies.reserve(items.size());
    for (const auto& item : items) {
        copies.push_back(LogicalSortItem{detail::cloneExpression(item.expression), item.ascending});
    }
    return std::make_unique<LogicalSort>(detail::cloneOrNull(child), std::move(copies));
}

// ---- LogicalLimit, LogicalSkip

LogicalLimit::LogicalLimit(LogicalOperatorPtr child_, int64_t count_) : child(std::move(child_)), count(count_) {}

// Count is a plain value, so only the child needs a deep copy.
std::unique_ptr<LogicalOperator> LogicalLimit::clone() const {
    return std::make_unique<LogicalLimit>(detail::cloneOrNull(child), count);
}

LogicalSkip::LogicalSkip(LogicalOperatorPtr child_, int64_t count_) : child(std::move(child_)), count(count_) {}

// Works as in LogicalLimit; the result shares no operator with this plan.
std::unique_ptr<LogicalOperator> LogicalSkip::clone() const {
    return std::make_unique<LogicalSkip>(detail::cloneOrNull(child), count);
}

}  // namespace graph::query::logical
