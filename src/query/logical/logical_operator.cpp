/*
 * Turns operator kinds into names, sorts them into data writers, schema writers and the rest, and
 * gives the operator classes null-tolerant helpers for copying and printing expressions. No state
 * is kept: the kind's number links the enum to the name table, so a new enumerator needs an entry
 * there and, if it writes, a case in one of the switches.
 */
#include "query/logical/logical_operator.hpp"

#include <array>

#include "query/expressions/expression.hpp"

namespace graph::query::logical {

namespace {
// Indexed by the enumerator's number, so the order must follow LogicalOpType: SetConfig is 30 and
// so is its entry here. With the size fixed at 41, a dropped entry would still compile and leave a
// null pointer last.
constexpr std::array<const char*, 41> kTypeNames = {
    "NodeScan",          "Filter",           "Project",        "Aggregate",
    "Sort",              "Limit",            "Skip",           "Join",
    "OptionalMatch",     "Traversal",        "VarLengthTraversal", "Unwind",
    "Union",             "SingleRow",        "CreateNode",     "CreateEdge",
    "Set",               "Delete",           "Remove",         "MergeNode",
    "MergeEdge",         "CreateIndex",      "DropIndex",      "ShowIndexes",
    "CreateVectorIndex", "CreateConstraint", "DropConstraint", "ShowConstraints",
    "TransactionControl", "ListConfig",      "SetConfig",      "CallProcedure",
    "ShortestPath",      "VectorSearch",     "TrainVectorIndex", "Explain",
    "Profile",           "Foreach",          "CallSubquery",   "LoadCsv",
    "NamedPath",
};
}  // namespace

std::string toString(LogicalOpType type) {
    const auto value = static_cast<int32_t>(type);
    if (value < 0 || value >= static_cast<int32_t>(kTypeNames.size())) {
        return "Unknown";
    }
    return kTypeNames[static_cast<std::size_t>(value)];
}

// The default answers false, so CallProcedure counts as no writer here, whatever the procedure
// does.
bool isDataMutatingOp(LogicalOpType type) {
    switch (type) {
        case LogicalOpType::CreateNode:
        case LogicalOpType::CreateEdge:
        case LogicalOpType::Set:
        case LogicalOpType::Delete:
        case LogicalOpType::Remove:
        case LogicalOpType::MergeNode:
        case LogicalOpType::MergeEdge:
        case LogicalOpType::SetConfig:
        case LogicalOpType::TrainVectorIndex:
        case LogicalOpType::Foreach:
        case LogicalOpType::LoadCsv:
            return true;
        default:
            return false;
    }
}

bool isSchemaMutatingOp(LogicalOpType type) {
    switch (type) {
        case LogicalOpType::CreateIndex:
        case LogicalOpType::DropIndex:
        case LogicalOpType::CreateVectorIndex:
        case LogicalOpType::CreateConstraint:
        case LogicalOpType::DropConstraint:
            return true;
        default:
            return false;
    }
}

namespace detail {
// An absent optional expression stays absent, so callers need no test.
ExpressionPtr cloneExpression(const ExpressionPtr& expression) {
    if (!expression) {
        return nullptr;
    }
    return ExpressionPtr(expression->clone());
}

std::string expressionText(const ExpressionPtr& expression) {
    return expression ? expression->toString() : "null";
}
}  // namespace detail

}  // namespace graph::query::logical
