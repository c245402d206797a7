/*
 * Implements the plan nodes that wrap, combine or feed other operators, as ownership of child
 * subtrees held in named slots. Each node gives a borrowed view of its children, clones itself
 * recursively and lets a caller replace or take out a subtree by slot index. Detaching empties the
 * slot and hands ownership to the caller, so a rewrite can detach a child, wrap it and set the
 * result back. The slots may therefore be null between those steps, and clone and the child lists
 * built here allow for that.
 */
#include "query/logical/control_operators.hpp"

#include <stdexcept>

namespace graph::query::logical {

namespace {
// Collects raw pointers to the occupied slots, in the order given; the operator keeps ownership.
// Empty slots are skipped, so a position in the result need not equal the slot index: with slot 0
// empty and slot 1 set, the subtree at result position 0 is the one setChild and detachChild
// address as 1.
std::vector<LogicalOperator*> filled(std::initializer_list<const LogicalOperatorPtr*> slots) {
    std::vector<LogicalOperator*> children;
    for (const auto* slot : slots) {
        // Each slot is passed by address because an initializer list copies its elements and an
        // owning pointer can't be copied.
        if (*slot) children.push_back(slot->get());
    }
    return children;
}
}  // namespace

// ---- LogicalSingleRow

void LogicalSingleRow::setChild(std::size_t, std::unique_ptr<LogicalOperator>) {
    // The child arrives by value, so the subtree handed in is destroyed as the exception unwinds.
    throw std::logic_error("LogicalSingleRow is a leaf node and does not accept children");
}

std::unique_ptr<LogicalOperator> LogicalSingleRow::detachChild(std::size_t) {
    throw std::logic_error("LogicalSingleRow is a leaf node and has no children to detach");
}

// ---- LogicalUnion

LogicalUnion::LogicalUnion(LogicalOperatorPtr left_, LogicalOperatorPtr right_, bool all_)
    : left(std::move(left_)), right(std::move(right_)), all(all_) {}

// Copies both branches, keeping an empty slot empty, so a union can be cloned even while one side
// is detached.
std::unique_ptr<LogicalOperator> LogicalUnion::clone() const {
    return std::make_unique<LogicalUnion>(detail::cloneOrNull(left), detail::cloneOrNull(right), all);
}

void LogicalUnion::setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) {
    // The index is unsigned, so this one comparison also rejects a negative value converted by the
    // caller. It runs before the assignment, which leaves both branches untouched on failure.
    if (index > 1) throw std::out_of_range("LogicalUnion has only two children (index 0 or 1)");
    (index == 0 ? left : right) = std::move(child);
}

std::unique_ptr<LogicalOperator> LogicalUnion::detachChild(std::size_t index) {
    if (index > 1) throw std::out_of_range("LogicalUnion has only two children (index 0 or 1)");
    // The conditional picks the member itself, not a copy, so the move empties that slot: after
    // detachChild(0), left is null and right is unchanged.
    return std::move(index == 0 ? left : right);
}

// ---- LogicalExplain, LogicalProfile

LogicalExplain::LogicalExplain(LogicalOperatorPtr child_) : child(std::move(child_)) {}

std::vector<LogicalOperator*> LogicalExplain::getChildren() const { return filled({&child}); }

std::unique_ptr<LogicalOperator> LogicalExplain::clone() const {
    return std::make_unique<LogicalExplain>(detail::cloneOrNull(child));
}

// The index is ignored, so whatever the caller passes, the new subtree replaces the current one,
// which is destroyed unless it was detached first.
void LogicalExplain::setChild(std::size_t, std::unique_ptr<LogicalOperator> child_) { child = std::move(child_); }

std::unique_ptr<LogicalOperator> LogicalExplain::detachChild(std::size_t) { return std::move(child); }

LogicalProfile::LogicalProfile(LogicalOperatorPtr child_) : child(std::move(child_)) {}

std::vector<LogicalOperator*> LogicalProfile::getChildren() const { return filled({&child}); }

// The wrapper is rebuilt around a copy of the whole plan below it, so changes to the copy don't
// reach the original.
std::unique_ptr<LogicalOperator> LogicalProfile::clone() const {
    return std::make_unique<LogicalProfile>(detail::cloneOrNull(child));
}

void LogicalProfile::setChild(std::size_t, std::unique_ptr<LogicalOperator> child_) { child = std::move(child_); }

std::unique_ptr<LogicalOperator> LogicalProfile::detachChild(std::size_t) { return std::move(child); }

// ---- LogicalTransactionControl

LogicalTransactionControl::LogicalTransactionControl(execution::operators::TransactionCommand command_)
    : command(command_) {}

std::unique_ptr<LogicalOperator> LogicalTransactionControl::clone() const {
    return std::make_unique<LogicalTransactionControl>(command);
}

// The default branch gives the ROLLBACK text to every command other than BEGIN and COMMIT, so a
// command added to the enumeration needs its own case to be shown correctly.
std::string LogicalTransactionControl::toString() const {
    switch (command) {
        case execution::operators::TransactionCommand::BEGIN:
            return "TransactionControl(BEGIN)";
        case execution::operators::TransactionCommand::COMMIT:
            return "TransactionControl(COMMIT)";
        default:
            return "TransactionControl(ROLLBACK)";
    }
}

// The command has no input, so both slot methods refuse every index, 0 included.
void LogicalTransactionControl::setChild(std::size_t, std::unique_ptr<LogicalOperator>) {
    throw std::logic_error("Leaf node");
}

std::unique_ptr<LogicalOperator> LogicalTransactionControl::detachChild(std::size_t) {
    throw std::logic_error("Leaf node");
}

// ---- LogicalCallSubquery

LogicalCallSubquery::LogicalCallSubquery(LogicalOperatorPtr input_, LogicalOperatorPtr subquery_,
                                         std::vector<std::string> importedVariables_,
                                         std::vector<std::string> returnedVariables_, bool inTransactions_,
                                         int64_t batchSize_)
    : input(std::move(input_)), subquery(std::move(subquery_)), importedVariables(std::move(importedVariables_)),
      returnedVariables(std::move(returnedVariables_)), inTransactions(inTransactions_), batchSize(batchSize_) {}

// With both slots filled the input comes first, matching slot order.
std::vector<LogicalOperator*> LogicalCallSubquery::getChildren() const { return filled({&input, &subquery}); }

// Input names come first, then the returned ones: an input giving a and returned names x, y yield
// a, x, y. Names are not deduplicated, and importedVariables adds nothing here.
std::vector<std::string> LogicalCallSubquery::getOutputVariables() const {
    auto names = detail::outputsOf(input);
    names.insert(names.end(), returnedVariables.begin(), returnedVariables.end());
    return names;
}

// Every constructor argument is passed on explicitly; the last two have defaults in the
// declaration, so leaving them out would still compile but lose the transaction settings in the
// copy.
std::unique_ptr<LogicalOperator> LogicalCallSubquery::clone() const {
    return std::make_unique<LogicalCallSubquery>(detail::cloneOrNull(input), detail::cloneOrNull(subquery),
                                                 importedVariables, returnedVariables, inTransactions, batchSize);
}

std::string LogicalCallSubquery::toString() const {
    if (!inTransactions) return "CallSubquery";
    std::string text = "CallSubquery(IN TRANSACTIONS";
    // A size of 500 gives "CallSubquery(IN TRANSACTIONS OF 500 ROWS)"; zero or less drops the size
    // and gives "CallSubquery(IN TRANSACTIONS)".
    if (batchSize > 0) text += " OF " + std::to_string(batchSize) + " ROWS";
    return text + ")";
}

// Overwriting a filled slot destroys the subtree in it, so a caller that wants to keep that
// subtree detaches it first.
void LogicalCallSubquery::setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) {
    if (index > 1) throw std::logic_error("LogicalCallSubquery: invalid child index");
    (index == 0 ? input : subquery) = std::move(child);
}

std::unique_ptr<LogicalOperator> LogicalCallSubquery::detachChild(std::size_t index) {
    if (index > 1) throw std::logic_error("LogicalCallSubquery: invalid child index");
    return std::move(index == 0 ? input : subquery);
}

// ---- LogicalForeach

LogicalForeach::LogicalForeach(LogicalOperatorPtr input_, std::string variable_, ExpressionPtr listExpression_,
                               LogicalOperatorPtr body_)
    : input(std::move(input_)), variable(std::move(variable_)), listExpression(std::move(listExpression_)),
      body(std::move(body_)) {}

std::vector<LogicalOperator*> LogicalForeach::getChildren() const { return filled({&input, &body}); }

// Input and body are copied as trees, while the list expression is the same object in both nodes
// afterwards.
std::unique_ptr<LogicalOperator> LogicalForeach::clone() const {
    return std::make_unique<LogicalForeach>(detail::cloneOrNull(input), variable, listExpression,
                                            detail::cloneOrNull(body));
}

void LogicalForeach::setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) {
    if (index > 1) throw std::logic_error("LogicalForeach: invalid child index");
    (index == 0 ? input : body) = std::move(child);
}

// Taking out either slot leaves the other in place, so input and body can be rewritten
// independently.
std::unique_ptr<LogicalOperator> LogicalForeach::detachChild(std::size_t index) {
    if (index > 1) throw std::logic_error("LogicalForeach: invalid child index");
    return std::move(index == 0 ? input : body);
}

// ---- LogicalLoadCsv

LogicalLoadCsv::LogicalLoadCsv(LogicalOperatorPtr input_, ExpressionPtr fileExpression_, std::string variable_,
                               bool withHeaders_, std::string fieldTerminator_)
    : input(std::move(input_)), fileExpression(std::move(fileExpression_)), variable(std::move(variable_)),
      withHeaders(withHeaders_), fieldTerminator(std::move(fieldTerminator_)) {}

std::vector<LogicalOperator*> LogicalLoadCsv::getChildren() const { return filled({&input}); }

// The row variable is appended after the input's names, so positions already known from the input
// stay valid.
std::vector<std::string> LogicalLoadCsv::getOutputVariables() const {
    auto names = detail::outputsOf(input);
    names.push_back(variable);
    return names;
}

std::unique_ptr<LogicalOperator> LogicalLoadCsv::clone() const {
    return std::make_unique<LogicalLoadCsv>(detail::cloneOrNull(input), fileExpression, variable, withHeaders,
                                            fieldTerminator);
}

// Shows the variable and the header option; the file expression and the field terminator don't
// appear, so two loads that differ in those alone print the same text.
std::string LogicalLoadCsv::toString() const {
    return "LoadCsv(" + variable + (withHeaders ? ", WITH HEADERS" : "") + ")";
}

void LogicalLoadCsv::setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) {
    if (index != 0) throw std::logic_error("LogicalLoadCsv: invalid child index");
    input = std::move(child);
}

// The check comes before the move, so a wrong index throws with the input still attached.
std::unique_ptr<LogicalOperator> LogicalLoadCsv::detachChild(std::size_t index) {
    if (index != 0) throw std::logic_error("LogicalLoadCsv: invalid child index");
    return std::move(input);
}

}  // namespace graph::query::logical
