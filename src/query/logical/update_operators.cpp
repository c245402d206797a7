/*
 * Gives the plan operators for UNWIND, procedure calls, SET, DELETE and REMOVE their construction,
 * copying and child handling. The procedure call is a leaf; the others own one input in slot 0,
 * which may be null. A rewriting pass takes the input out with detachChild, which leaves the slot
 * null, and puts the result back with setChild. clone copies an operator's own fields first and
 * then its input through detail::cloneOrNull, so that a copy owns a tree of its own.
 */
#include "query/logical/update_operators.hpp"

#include <stdexcept>

#include "query/expressions/expression.hpp"

namespace graph::query::logical {

namespace {
// An absent input gives an empty list, not a list holding null, so a walk sized by getChildren()
// makes no slot calls on such an operator. LogicalUnwind differs: its list has one entry even when
// that entry is null.
std::vector<LogicalOperator*> filled(const LogicalOperatorPtr& child) {
    if (child) return {child.get()};
    return {};
}
// LogicalUnwind reports a bad index as std::out_of_range, which derives from std::logic_error, so
// a handler for logic_error catches both.
void requireIndex0(std::size_t index) {
    if (index != 0) throw std::logic_error("Invalid child index");
}
}  // namespace

// ---- LogicalUnwind

LogicalUnwind::LogicalUnwind(LogicalOperatorPtr child_, std::string alias_, std::vector<PropertyValue> listValues_)
    : child(std::move(child_)), alias(std::move(alias_)), listValues(std::move(listValues_)) {}

LogicalUnwind::LogicalUnwind(LogicalOperatorPtr child_, std::string alias_, ExpressionPtr listExpression_)
    : child(std::move(child_)), alias(std::move(alias_)), listExpression(std::move(listExpression_)) {}

// The input's names come first and the alias last; a name already among them is not filtered out.
std::vector<std::string> LogicalUnwind::getOutputVariables() const {
    auto names = detail::outputsOf(child);
    names.push_back(alias);
    return names;
}

std::unique_ptr<LogicalOperator> LogicalUnwind::clone() const {
    // No constructor takes both list forms, so the copy is built from the one in use. The
    // expression wins when set, and listValues are then not carried over.
    if (listExpression) {
        return std::make_unique<LogicalUnwind>(detail::cloneOrNull(child), alias,
                                               detail::cloneExpression(listExpression));
    }
    return std::make_unique<LogicalUnwind>(detail::cloneOrNull(child), alias, listValues);
}

void LogicalUnwind::setChild(std::size_t index, std::unique_ptr<LogicalOperator> child_) {
    // The index is checked before anything changes, so a throw leaves the current child in place;
    // the operator passed in is destroyed with the argument.
    if (index != 0) throw std::out_of_range("LogicalUnwind has only one child (index 0)");
    child = std::move(child_);
}

std::unique_ptr<LogicalOperator> LogicalUnwind::detachChild(std::size_t index) {
    if (index != 0) throw std::out_of_range("LogicalUnwind has only one child (index 0)");
    // The explicit move is needed because a member is not moved implicitly on return. It hands
    // over ownership and leaves child null until setChild is called.
    return std::move(child);
}

// ---- LogicalCallProcedure

LogicalCallProcedure::LogicalCallProcedure(std::string procedureName_, std::vector<PropertyValue> arguments_,
                                           std::vector<ExpressionPtr> argumentExpressions_)
    : procedureName(std::move(procedureName_)), arguments(std::move(arguments_)),
      argumentExpressions(std::move(argumentExpressions_)) {}

std::unique_ptr<LogicalOperator> LogicalCallProcedure::clone() const {
    // The expressions are cloned one by one in their order, so that entry i still belongs to
    // argument i in the copy.
    std::vector<ExpressionPtr> expressions;
    expressions.reserve(argumentExpressions.size());
    for (const auto& expression : argumentExpressions) expressions.push_back(detail::cloneExpression(expression));
    return std::make_unique<LogicalCallProcedure>(procedureName, arguments, std::move(expressions));
}

// Throws for every index, 0 included. Walks that go by getChildren() don't get here, because that
// list is empty.
void LogicalCallProcedure::setChild(std::size_t, std::unique_ptr<LogicalOperator>) {
    throw std::logic_error("Leaf node");
}

std::unique_ptr<LogicalOperator> LogicalCallProcedure::detachChild(std::size_t) {
    throw std::logic_error("Leaf node");
}

// ---- LogicalSet, LogicalDelete, LogicalRemove

#define QAV_OPTIONAL_INPUT_OPS(Class)                                                  \
    std::vector<LogicalOperator*> Class::getChildren() const { return filled(child); } \
    void Class::setChild(std::size_t index, std::unique_ptr<LogicalOperator> child_) { \
        requireIndex0(index);                                                          \
        child = std::move(child_);                                                     \
    }                                                                                  \
    std::unique_ptr<LogicalOperator> Class::detachChild(std::size_t index) {           \
        requireIndex0(index);                                                          \
        return std::move(child);                                                       \
    }

// Each use defines getChildren, setChild and detachChild for one class that has a member named
// child. Between detachChild(0) and setChild(0, ...) getChildren() is empty, so a caller must read
// the child count before it detaches.
QAV_OPTIONAL_INPUT_OPS(LogicalSet)
QAV_OPTIONAL_INPUT_OPS(LogicalDelete)
QAV_OPTIONAL_INPUT_OPS(LogicalRemove)

#undef QAV_OPTIONAL_INPUT_OPS

LogicalSet::LogicalSet(std::vector<LogicalSetItem> items_, LogicalOperatorPtr child_)
    : items(std::move(items_)), child(std::move(child_)) {}

std::unique_ptr<LogicalOperator> LogicalSet::clone() const {
    std::vector<LogicalSetItem> copies;
    copies.reserve(items.size());
    for (const auto& item : items) {
        // The initializer follows the declaration order of LogicalSetItem, so reordering its
        // fields would break this line. The value tree goes through cloneExpression, while the
        // other fields are plain copies.
        copies.push_back(LogicalSetItem{item.kind, item.variable, item.key, detail::cloneExpression(item.value)});
    }
    return std::make_unique<LogicalSet>(std::move(copies), detail::cloneOrNull(child));
}

LogicalDelete::LogicalDelete(std::vector<std::string> variables_, bool detach_, LogicalOperatorPtr child_)
    : variables(std::move(variables_)), detach(detach_), child(std::move(child_)) {}

std::unique_ptr<LogicalOperator> LogicalDelete::clone() const {
    return std::make_unique<LogicalDelete>(variables, detach, detail::cloneOrNull(child));
}

LogicalRemove::LogicalRemove(std::vector<LogicalRemoveItem> items_, LogicalOperatorPtr child_)
    : items(std::move(items_)), child(std::move(child_)) {}

std::unique_ptr<LogicalOperator> LogicalRemove::clone() const {
    // A remove item holds no expression tree, so copying the vector is already a full copy.
    return std::make_unique<LogicalRemove>(items, detail::cloneOrNull(child));
}

}  // namespace graph::query::logical
