/*
 * Declares the plan nodes that combine, wrap or feed other operators, all through the common
 * LogicalOperator interface. A node reports its kind, its children and the variable names it
 * passes upward, and owns its subtrees through public slot members that setChild and detachChild
 * address by index. Leaf nodes have no slots and reject both calls. Output names are worked out
 * from the current children on each call, so they follow a rewrite of the tree without any cached
 * state to refresh.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "query/logical/logical_operator.hpp"
#include "query/logical/transaction_command.hpp"

namespace graph::query::logical {

// Operators that shape a plan without touching graph data themselves.
// Expression members here are shared, not cloned, by clone().

// One empty row: the source of a pipeline without input, and the place where
// the converter injects rows into a FOREACH body or a CALL subquery.
class LogicalSingleRow : public LogicalOperator {
public:
    LogicalSingleRow() = default;

    LogicalOpType getType() const override { return LogicalOpType::SingleRow; }
    std::vector<LogicalOperator*> getChildren() const override { return {}; }
    // The row carries no variables, so names appear only from the operators placed above it.
    std::vector<std::string> getOutputVariables() const override { return {}; }
    std::unique_ptr<LogicalOperator> clone() const override { return std::make_unique<LogicalSingleRow>(); }
    std::string toString() const override { return "SingleRow"; }
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;
};

// Joins two subplans, with left at index 0 and right at index 1; the flag all selects between the
// two printed forms.
class LogicalUnion : public LogicalOperator {
public:
    LogicalUnion(LogicalOperatorPtr left, LogicalOperatorPtr right, bool all);

    LogicalOpType getType() const override { return LogicalOpType::Union; }
    // Both slots are listed even when empty, so positions equal slot indexes and an entry is null
    // while its branch is detached. Code that walks this list has to test the pointers.
    std::vector<LogicalOperator*> getChildren() const override { return {left.get(), right.get()}; }
    // Names come from the left branch alone; nothing here compares them with those of the right
    // branch.
    std::vector<std::string> getOutputVariables() const override { return detail::outputsOf(left); }
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override { return all ? "UnionAll" : "Union"; }
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    LogicalOperatorPtr left;
    LogicalOperatorPtr right;
    // The initializer never takes effect while the sole constructor sets the flag, so callers have
    // to choose a value explicitly.
    bool all = false;
};

// The plan below is described, never converted or run. Every index
// addresses the one child.
class LogicalExplain : public LogicalOperator {
public:
    explicit LogicalExplain(LogicalOperatorPtr child);

    LogicalOpType getType() const override { return LogicalOpType::Explain; }
    std::vector<LogicalOperator*> getChildren() const override;
    // These two fixed names replace the child's variables: a child that yields n still leaves
    // operator and details as the columns seen above.
    std::vector<std::string> getOutputVariables() const override { return {"operator", "details"}; }
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override { return "Explain"; }
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    // Owned by this node; null after detachChild until a new child is set.
    LogicalOperatorPtr child;
};

// Wraps one plan like LogicalExplain, and likewise ignores the index in setChild and detachChild,
// but declares no fixed output columns.
class LogicalProfile : public LogicalOperator {
public:
    explicit LogicalProfile(LogicalOperatorPtr child);

    LogicalOpType getType() const override { return LogicalOpType::Profile; }
    std::vector<LogicalOperator*> getChildren() const override;
    // Empty even when the child has outputs, so code that needs the names of the profiled plan has
    // to ask the child.
    std::vector<std::string> getOutputVariables() const override { return {}; }
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override { return "Profile"; }
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    LogicalOperatorPtr child;
};

// A leaf whose whole state is one command: no children, no variables, and setChild and detachChild
// throw for every index.
class LogicalTransactionControl : public LogicalOperator {
public:
    explicit LogicalTransactionControl(execution::operators::TransactionCommand command);

    LogicalOpType getType() const override { return LogicalOpType::TransactionControl; }
    std::vector<LogicalOperator*> getChildren() const override { return {}; }
    std::vector<std::string> getOutputVariables() const override { return {}; }
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override;
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    execution::operators::TransactionCommand command;
};

// Slots: 0 input, 1 subquery.
class LogicalCallSubquery : public LogicalOperator {
public:
    // Takes ownership of both subtrees. The defaults describe a call without IN TRANSACTIONS, in
    // which case toString leaves out the batch size as well.
    LogicalCallSubquery(LogicalOperatorPtr input, LogicalOperatorPtr subquery,
                        std::vector<std::string> importedVariables, std::vector<std::string> returnedVariables,
                        bool inTransactions = false, int64_t batchSize = 0);

    LogicalOpType getType() const override { return LogicalOpType::CallSubquery; }
    std::vector<LogicalOperator*> getChildren() const override;
    std::vector<std::string> getOutputVariables() const override;
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override;
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    LogicalOperatorPtr input;
    LogicalOperatorPtr subquery;
    // Kept as data on the node and copied by clone; the output names don't depend on it.
    std::vector<std::string> importedVariables;
    // Appended to the input's names by getOutputVariables, in this order, so it has to agree with
    // what the subquery yields; the constructor doesn't check that.
    std::vector<std::string> returnedVariables;
    bool inTransactions = false;
    int64_t batchSize = 0;  // 0 when OF n ROWS is absent
};

// Slots: 0 input, 1 body.
class LogicalForeach : public LogicalOperator {
public:
    LogicalForeach(LogicalOperatorPtr input, std::string variable, ExpressionPtr listExpression,
                   LogicalOperatorPtr body);

    LogicalOpType getType() const override { return LogicalOpType::Foreach; }
    std::vector<LogicalOperator*> getChildren() const override;
    // The loop variable and names made in the body are left out: with input a and loop variable x,
    // operators above see just a.
    std::vector<std::string> getOutputVariables() const override { return detail::outputsOf(input); }
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override { return "Foreach(" + variable + ")"; }
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    LogicalOperatorPtr input;
    std::string variable;
    // Shared with every clone, so altering the expression through one node is visible in the
    // others.
    ExpressionPtr listExpression;
    LogicalOperatorPtr body;
};

// Adds one variable to the rows of its input, which sits in slot 0; unlike the single-child
// wrappers above, it throws for any other index.
class LogicalLoadCsv : public LogicalOperator {
public:
    LogicalLoadCsv(LogicalOperatorPtr input, ExpressionPtr fileExpression, std::string variable, bool withHeaders,
                   std::string fieldTerminator = ",");

    LogicalOpType getType() const override { return LogicalOpType::LoadCsv; }
    std::vector<LogicalOperator*> getChildren() const override;
    std::vector<std::string> getOutputVariables() const override;
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override;
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    LogicalOperatorPtr input;
    ExpressionPtr fileExpression;
    std::string variable;
    bool withHeaders = false;
    // The default is repeated in the constructor declaration, and it is the constructor's value
    // that ends up here; a change of default has to be made there.
    std::string fieldTerminator = ",";
};

}  // namespace graph::query::logical
