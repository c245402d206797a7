/*
 * Declares the logical plan nodes that expand a list into rows, call a procedure, or set, delete
 * and remove graph data. Apart from the procedure call, each node owns a single input and reports
 * that input's variables as its own output; only the unwind adds a name to them. Rewrites move
 * inputs between nodes with detachChild and setChild or edit the public fields directly, and clone
 * makes an independent copy for callers that must keep the source plan.
 */
#pragma once

#include <string>
#include <vector>

#include "core/property_value.hpp"
#include "query/logical/logical_operator.hpp"

namespace graph::query::logical {

// UNWIND, procedure calls, SET, DELETE and REMOVE.

class LogicalUnwind : public LogicalOperator {
public:
    // Literal list; listExpression stays null.
    LogicalUnwind(LogicalOperatorPtr child, std::string alias, std::vector<PropertyValue> listValues);
    // Computed list; listValues stay empty.
    LogicalUnwind(LogicalOperatorPtr child, std::string alias, ExpressionPtr listExpression);

    LogicalOpType getType() const override { return LogicalOpType::Unwind; }
    // Has one entry at all times, null when there is no input, so callers must test the entry and
    // not just the size.
    std::vector<LogicalOperator*> getChildren() const override { return {child.get()}; }
    std::vector<std::string> getOutputVariables() const override;
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override { return "Unwind(" + alias + ")"; }
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    // Owned; null after detachChild until setChild fills it again.
    LogicalOperatorPtr child;
    // The variable this operator adds to the names its input binds.
    std::string alias;
    std::vector<PropertyValue> listValues;
    ExpressionPtr listExpression;  // used whenever set
};

// A leaf: the call's rows come from the procedure, not from an input.
class LogicalCallProcedure : public LogicalOperator {
public:
    // The expressions may be left out, so argumentExpressions can be shorter than arguments; check
    // its size before reading entry i.
    LogicalCallProcedure(std::string procedureName, std::vector<PropertyValue> arguments,
                         std::vector<ExpressionPtr> argumentExpressions = {});

    LogicalOpType getType() const override { return LogicalOpType::CallProcedure; }
    std::vector<LogicalOperator*> getChildren() const override { return {}; }
    // The list is empty even when the procedure yields rows, so a rule that compares variable
    // names finds nothing bound here.
    std::vector<std::string> getOutputVariables() const override { return {}; }
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override { return "CallProcedure(" + procedureName + ")"; }
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    std::string procedureName;  // exact, dotted
    // Constant value of each argument, null where it is computed (such as a
    // parameter); argumentExpressions[i], when present, is argument i's tree
    // so the converter can evaluate parameters. Cloned by clone().
    std::vector<PropertyValue> arguments;
    std::vector<ExpressionPtr> argumentExpressions;
};

// kind: 0 property (variable.key = value), 1 label (key), 2 map merge
// (variable += value).
struct LogicalSetItem {
    int kind = 0;
    std::string variable;
    // Holds a property name for kind 0 and a label for kind 1; a map merge is described by
    // variable and value alone.
    std::string key;
    // Read for kinds 0 and 2. clone passes it to cloneExpression whatever the kind is.
    ExpressionPtr value;
};

// Binds no names of its own: what is visible above a SET is what its input binds.
class LogicalSet : public LogicalOperator {
public:
    LogicalSet(std::vector<LogicalSetItem> items, LogicalOperatorPtr child);

    LogicalOpType getType() const override { return LogicalOpType::Set; }
    // Empty when there is no input, unlike LogicalUnwind, whose list then holds a null.
    std::vector<LogicalOperator*> getChildren() const override;
    std::vector<std::string> getOutputVariables() const override { return detail::outputsOf(child); }
    std::unique_ptr<LogicalOperator> clone() const override;
    // The text is the same for any items, so comparing texts does not show a change made to them.
    std::string toString() const override { return "Set"; }
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    std::vector<LogicalSetItem> items;
    LogicalOperatorPtr child;
};

// The deleted variables remain among the output variables, since the list is taken from the input
// unchanged.
class LogicalDelete : public LogicalOperator {
public:
    LogicalDelete(std::vector<std::string> variables, bool detach, LogicalOperatorPtr child);

    LogicalOpType getType() const override { return LogicalOpType::Delete; }
    std::vector<LogicalOperator*> getChildren() const override;
    std::vector<std::string> getOutputVariables() const override { return detail::outputsOf(child); }
    std::unique_ptr<LogicalOperator> clone() const override;
    // The only text among the three update operators that depends on a field: it tells the two
    // forms of DELETE apart.
    std::string toString() const override { return detach ? "DetachDelete" : "Delete"; }
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    // Names of the variables to delete, not expressions, so clone can copy them as they are.
    std::vector<std::string> variables;
    bool detach = false;
    LogicalOperatorPtr child;
};

// kind: 0 property, 1 label.
struct LogicalRemoveItem {
    // The numbers 0 and 1 mean the same as in LogicalSetItem; there is no map form here, and no
    // value, since a removal needs only the name.
    int kind = 0;
    std::string variable;
    std::string key;
};

// Like LogicalSet, it passes its input's variables through and may stand without an input.
class LogicalRemove : public LogicalOperator {
public:
    LogicalRemove(std::vector<LogicalRemoveItem> items, LogicalOperatorPtr child);

    LogicalOpType getType() const override { return LogicalOpType::Remove; }
    std::vector<LogicalOperator*> getChildren() const override;
    std::vector<std::string> getOutputVariables() const override { return detail::outputsOf(child); }
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override { return "Remove"; }
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    std::vector<LogicalRemoveItem> items;
    LogicalOperatorPtr child;
};

}  // namespace graph::query::logical
