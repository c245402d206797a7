#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "query/expressions/expression.hpp"

namespace graph::query::expressions {

// EXISTS over a one-hop pattern, kept flattened: the first node's variable,
// the first relationship's type and direction, and the second node's first
// label and variable. Evaluation reads the members, the text only prints.
class ExistsExpression : public Expression {
public:
    // An existence test without a described pattern: no source variable,
    // direction OUTGOING; it evaluates to false.
    ExistsExpression(std::string patternText, std::unique_ptr<Expression> whereExpression);
    ExistsExpression(std::string patternText, std::string sourceVariable, std::string relationshipType,
                     std::string targetLabel, PatternDirection direction,
                     std::unique_ptr<Expression> whereExpression, std::string targetVariable = "");

    const std::string& getPatternText() const { return patternText_; }
    const std::string& getSourceVariable() const { return sourceVariable_; }
    const std::string& getRelationshipType() const { return relationshipType_; }
    const std::string& getTargetLabel() const { return targetLabel_; }
    const std::string& getTargetVariable() const { return targetVariable_; }
    PatternDirection getDirection() const { return direction_; }
    const Expression* getWhereExpression() const { return whereExpression_.get(); }

    ExpressionType getExpressionType() const override { return ExpressionType::EXISTS; }
    void accept(ExpressionVisitor& visitor) override;
    void accept(ConstExpressionVisitor& visitor) const override;
    std::string toString() const override;
    std::unique_ptr<Expression> clone() const override;

private:
    std::string patternText_;
    std::string sourceVariable_;
    std::string relationshipType_;
    std::string targetLabel_;
    std::string targetVariable_;
    PatternDirection direction_ = PatternDirection::OUTGOING;
    std::unique_ptr<Expression> whereExpression_;
};

// shortestPath / allShortestPaths between two nodes of the row. The hop
// bounds bound the search: at least minHops relationships (a bound of 1 or
// less also admits the one-node path between a node and itself), at most
// maxHops.
class ShortestPathExpression : public Expression {
public:
    static constexpr int32_t DEFAULT_MIN_HOPS = 1;
    // No upper bound: the search ends when no node is left to reach.
    static constexpr int32_t DEFAULT_MAX_HOPS = std::numeric_limits<int32_t>::max();

    ShortestPathExpression() = default;

    std::string startVariable;
    std::string endVariable;
    std::string relationshipType;  // empty: any type
    PatternDirection direction = PatternDirection::BOTH;
    int32_t minHops = DEFAULT_MIN_HOPS;
    int32_t maxHops = DEFAULT_MAX_HOPS;
    bool allShortestPaths = false;

    ExpressionType getExpressionType() const override { return ExpressionType::SHORTEST_PATH; }
    void accept(ExpressionVisitor& visitor) override;
    void accept(ConstExpressionVisitor& visitor) const override;
    std::string toString() const override;
    std::unique_ptr<Expression> clone() const override;
};

struct MapProjectionItem {
    enum class ItemType : int32_t { PROPERTY = 0, KEY_EXPRESSION = 1, ALL_PROPERTIES = 2 };

    ItemType itemType = ItemType::PROPERTY;
    std::string key;                         // empty for ALL_PROPERTIES
    std::unique_ptr<Expression> expression;  // KEY_EXPRESSION only

    std::string toString() const;
};

// variable {.key, key: expression, .*}
class MapProjectionExpression : public Expression {
public:
    MapProjectionExpression() = default;
    explicit MapProjectionExpression(std::string variableName) : variableName_(std::move(variableName)) {}

    void setVariableName(std::string name) { variableName_ = std::move(name); }
    void addItem(MapProjectionItem item);

    const std::string& getVariableName() const { return variableName_; }
    const std::vector<MapProjectionItem>& getItems() const { return items_; }

    ExpressionType getExpressionType() const override { return ExpressionType::MAP_PROJECTION; }
    void accept(ExpressionVisitor& visitor) override;
    void accept(ConstExpressionVisitor& visitor) const override;
    std::string toString() const override;
    std::unique_ptr<Expression> clone() const override;

private:
    std::string variableName_;
    std::vector<MapProjectionItem> items_;
};

}  // namespace graph::query::expressions
