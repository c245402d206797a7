#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace graph::query::expressions {
class Expression;
}

namespace graph::query::logical {

// Operator kinds. The numbers are shared with the physical plan converter
// and with EXPLAIN; they never change. 29, 30, 32, 33 and 34 are names only:
// no operator class returns them.
enum class LogicalOpType : int32_t {
    NodeScan = 0,
    Filter = 1,
    Project = 2,
    Aggregate = 3,
    Sort = 4,
    Limit = 5,
    Skip = 6,
    Join = 7,
    OptionalMatch = 8,
    Traversal = 9,
    VarLengthTraversal = 10,
    Unwind = 11,
    Union = 12,
    SingleRow = 13,
    CreateNode = 14,
    CreateEdge = 15,
    Set = 16,
    Delete = 17,
    Remove = 18,
    MergeNode = 19,
    MergeEdge = 20,
    CreateIndex = 21,
    DropIndex = 22,
    ShowIndexes = 23,
    CreateVectorIndex = 24,
    CreateConstraint = 25,
    DropConstraint = 26,
    ShowConstraints = 27,
    TransactionControl = 28,
    ListConfig = 29,
    SetConfig = 30,
    CallProcedure = 31,
    ShortestPath = 32,
    VectorSearch = 33,
    TrainVectorIndex = 34,
    Explain = 35,
    Profile = 36,
    Foreach = 37,
    CallSubquery = 38,
    LoadCsv = 39,
    NamedPath = 40,
};

// The enumerator's name; "Unknown" outside 0 to 40.
std::string toString(LogicalOpType type);
bool isDataMutatingOp(LogicalOpType type);
bool isSchemaMutatingOp(LogicalOpType type);

using ExpressionPtr = std::shared_ptr<expressions::Expression>;

// A node of a logical plan. A parent owns its children through unique
// pointers (a slot may be empty) and holds expressions through shared
// pointers. getChildren hands out non-owning pointers; walkers skip null
// entries. toString describes the operator alone on one line, never its
// children: the optimizer compares root texts and EXPLAIN prints one line
// per operator. A wrong child index is a misuse of the tree and throws; the
// operator is then unchanged.
class LogicalOperator {
public:
    virtual ~LogicalOperator() = default;
    virtual LogicalOpType getType() const = 0;
    virtual std::vector<LogicalOperator*> getChildren() const = 0;
    virtual std::vector<std::string> getOutputVariables() const = 0;
    // A copy of the whole subtree sharing no operator with this one.
    virtual std::unique_ptr<LogicalOperator> clone() const = 0;
    virtual std::string toString() const = 0;
    virtual void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) = 0;
    virtual std::unique_ptr<LogicalOperator> detachChild(std::size_t index) = 0;

protected:
    LogicalOperator() = default;
    LogicalOperator(const LogicalOperator&) = delete;
    LogicalOperator& operator=(const LogicalOperator&) = delete;
};

using LogicalOperatorPtr = std::unique_ptr<LogicalOperator>;

// Helpers shared by the operator classes.
namespace detail {
inline std::unique_ptr<LogicalOperator> cloneOrNull(const LogicalOperatorPtr& op) {
    return op ? op->clone() : nullptr;
}
ExpressionPtr cloneExpression(const ExpressionPtr& expression);
inline std::vector<std::string> outputsOf(const LogicalOperatorPtr& op) {
    return op ? op->getOutputVariables() : std::vector<std::string>{};
}
std::string expressionText(const ExpressionPtr& expression);  // "null" when absent
}  // namespace detail

}  // namespace graph::query::logical
