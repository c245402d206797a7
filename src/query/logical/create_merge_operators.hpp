#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "core/property_value.hpp"
#include "query/logical/logical_operator.hpp"

namespace graph::query::logical {

// The operators of CREATE and MERGE. Each has one optional input: a CREATE
// or MERGE that starts a query has none. Literal properties are values;
// properties computed per row are expressions, evaluated by the physical
// operator for each row.

using ExpressionMap = std::unordered_map<std::string, ExpressionPtr>;

// One ON CREATE / ON MATCH item. kind follows the SET item kinds: 0 sets
// variable.key = value, 1 adds the label key, 2 merges the map value into
// the properties. Copying shares value.
struct MergeSetAction {
    std::string variable;
    std::string key;
    ExpressionPtr value;
    int kind = 0;
};

class LogicalCreateNode : public LogicalOperator {
public:
    LogicalCreateNode(std::string variable, std::vector<std::string> labels,
                      PropertyMap properties, ExpressionMap propertyExpressions = {});

    LogicalOpType getType() const override { return LogicalOpType::CreateNode; }
    std::vector<LogicalOperator*> getChildren() const override;
    std::vector<std::string> getOutputVariables() const override;
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override { return "CreateNode(" + variable + ")"; }
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    std::string variable;
    std::vector<std::string> labels;
    PropertyMap properties;
    ExpressionMap propertyExpressions;
    LogicalOperatorPtr child;
};

class LogicalCreateEdge : public LogicalOperator {
public:
    LogicalCreateEdge(std::string edgeVariable, std::string edgeType,
                      PropertyMap properties, std::string sourceVariable,
                      std::string targetVariable, ExpressionMap propertyExpressions = {});

    LogicalOpType getType() const override { return LogicalOpType::CreateEdge; }
    std::vector<LogicalOperator*> getChildren() const override;
    std::vector<std::string> getOutputVariables() const override;
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override { return "CreateEdge(" + edgeVariable + ":" + edgeType + ")"; }
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    std::string edgeVariable;
    std::string edgeType;
    PropertyMap properties;
    // The relationship always runs from source to target; the builder
    // swaps the ends of a pattern written right to left.
    std::string sourceVariable;
    std::string targetVariable;
    LogicalOperatorPtr child;
    ExpressionMap propertyExpressions;  // cloned by clone()
};

class LogicalMergeNode : public LogicalOperator {
public:
    LogicalMergeNode(std::string variable, std::vector<std::string> labels,
                     PropertyMap properties, std::vector<MergeSetAction> onCreate,
                     std::vector<MergeSetAction> onMatch, ExpressionMap propertyExpressions = {});

    LogicalOpType getType() const override { return LogicalOpType::MergeNode; }
    std::vector<LogicalOperator*> getChildren() const override;
    std::vector<std::string> getOutputVariables() const override;
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override { return "MergeNode(" + variable + ")"; }
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    std::string variable;
    std::vector<std::string> labels;
    PropertyMap properties;
    std::vector<MergeSetAction> onCreate;
    std::vector<MergeSetAction> onMatch;
    LogicalOperatorPtr child;
    // Properties to match (and give a created node) computed per row, such
    // as {id: $id}; cloned by clone().
    ExpressionMap propertyExpressions;
};

class LogicalMergeEdge : public LogicalOperator {
public:
    LogicalMergeEdge(LogicalOperatorPtr child, std::string sourceVariable, std::string edgeVariable,
                     std::string targetVariable, std::string edgeType, std::string direction,
                     PropertyMap properties, std::vector<MergeSetAction> onCreate,
                     std::vector<MergeSetAction> onMatch, ExpressionMap propertyExpressions = {});

    LogicalOpType getType() const override { return LogicalOpType::MergeEdge; }
    std::vector<LogicalOperator*> getChildren() const override;
    std::vector<std::string> getOutputVariables() const override;
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override { return "MergeEdge(" + edgeVariable + ":" + edgeType + ")"; }
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) override;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) override;

    LogicalOperatorPtr child;
    std::string sourceVariable;
    std::string edgeVariable;
    std::string targetVariable;
    std::string edgeType;
    std::string direction;
    PropertyMap properties;
    std::vector<MergeSetAction> onCreate;
    std::vector<MergeSetAction> onMatch;
    ExpressionMap propertyExpressions;  // cloned by clone()
};

}  // namespace graph::query::logical
