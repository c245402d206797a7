/*
 * Implements the behaviour shared by three expression nodes: pattern existence tests, shortest
 * path searches and map projections. Each node hands itself to a visitor, prints itself as query
 * text and makes a deep copy. Printing and copying recurse through owned child expressions, so a
 * copy shares no child with its source. Nodes with children pass each one to includeChild as it is
 * attached, and copies are built through the same constructors or addItem so that this step is
 * repeated for them.
 */
#include "query/expressions/pattern_expressions.hpp"

namespace graph::query::expressions {

// --- ExistsExpression --------------------------------------------------------

ExistsExpression::ExistsExpression(std::string patternText, std::unique_ptr<Expression> whereExpression)
    : patternText_(std::move(patternText)), whereExpression_(std::move(whereExpression)) {
    // Reads the member because the parameter was emptied by the move above; without a WHERE
    // predicate the pointer passed is null.
    includeChild(whereExpression_.get());
}

ExistsExpression::ExistsExpression(std::string patternText, std::string sourceVariable,
                                   std::string relationshipType, std::string targetLabel,
                                   PatternDirection direction, std::unique_ptr<Expression> whereExpression,
                                   std::string targetVariable)
    : patternText_(std::move(patternText)),
      sourceVariable_(std::move(sourceVariable)),
      relationshipType_(std::move(relationshipType)),
      targetLabel_(std::move(targetLabel)),
      targetVariable_(std::move(targetVariable)),
      direction_(direction),
      whereExpression_(std::move(whereExpression)) {
    includeChild(whereExpression_.get());
}

// The body is repeated in each class because the visit overload is chosen by the static type of
// this.
void ExistsExpression::accept(ExpressionVisitor& visitor) { visitor.visit(this); }
void ExistsExpression::accept(ConstExpressionVisitor& visitor) const { visitor.visit(this); }

std::string ExistsExpression::toString() const {
    std::string text = "EXISTS(" + patternText_;
    if (whereExpression_) text += " WHERE " + whereExpression_->toString();
    return text + ")";
}

std::unique_ptr<Expression> ExistsExpression::clone() const {
    // The predicate is optional, and it is cloned because a unique_ptr member cannot be shared
    // between two nodes.
    auto where = whereExpression_ ? whereExpression_->clone() : nullptr;
    if (sourceVariable_.empty()) return std::make_unique<ExistsExpression>(patternText_, std::move(where));
    return std::make_unique<ExistsExpression>(patternText_, sourceVariable_, relationshipType_, targetLabel_,
                                              direction_, std::move(where), targetVariable_);
}

// --- ShortestPathExpression --------------------------------------------------

void ShortestPathExpression::accept(ExpressionVisitor& visitor) { visitor.visit(this); }
void ShortestPathExpression::accept(ConstExpressionVisitor& visitor) const { visitor.visit(this); }

// A path from a to b over KNOWS prints as shortestPath(a-[KNOWS]-b); direction and hop bounds do
// not appear in the text.
std::string ShortestPathExpression::toString() const {
    return std::string(allShortestPaths ? "allShortestPaths" : "shortestPath") + "(" + startVariable + "-[" +
           relationshipType + "]-" + endVariable + ")";
}

std::unique_ptr<Expression> ShortestPathExpression::clone() const {
    // Starts from the defaults and assigns field by field, so a field added to the class must be
    // copied here too or the clone keeps its default.
    auto copy = std::make_unique<ShortestPathExpression>();
    copy->startVariable = startVariable;
    copy->endVariable = endVariable;
    copy->relationshipType = relationshipType;
    copy->direction = direction;
    copy->minHops = minHops;
    copy->maxHops = maxHops;
    copy->allShortestPaths = allShortestPaths;
    return copy;
}

// --- MapProjectionExpression -------------------------------------------------

std::string MapProjectionItem::toString() const {
    switch (itemType) {
        case ItemType::PROPERTY: return "." + key;
        case ItemType::KEY_EXPRESSION: return key + ": " + (expression ? expression->toString() : "null");
        case ItemType::ALL_PROPERTIES: return ".*";
    }
    // Reached only when itemType holds a value outside the enumerators.
    return "";
}

void MapProjectionExpression::addItem(MapProjectionItem item) {
    // Must come before the move, which leaves item.expression null. The pointer stays valid
    // afterwards, since moving a unique_ptr or growing the vector does not relocate the expression
    // itself.
    includeChild(item.expression.get());
    items_.push_back(std::move(item));
}

void MapProjectionExpression::accept(ExpressionVisitor& visitor) { visitor.visit(this); }
void MapProjectionExpression::accept(ConstExpressionVisitor& visitor) const { visitor.visit(this); }

// Separators go before every item but the first: n with .name and .* gives "n {.name, .*}", and no
// items gives "n {}".
std::string MapProjectionExpression::toString() const {
    std::string text = variableName_ + " {";
    for (size_t i = 0; i < items_.size(); ++i) {
        if (i > 0) text += ", ";
        text += items_[i].toString();
    }
    return text + "}";
}

std::unique_ptr<Expression> MapProjectionExpression::clone() const {
    auto copy = std::make_unique<MapProjectionExpression>(variableName_);
    for (const auto& item : items_) {
        // Items own their expression and cannot be copied, so each is rebuilt; addItem also runs
        // includeChild on the cloned child.
        copy->addItem(MapProjectionItem{item.itemType, item.key, item.expression ? item.expression->clone() : nullptr});
    }
    return copy;
}

}  // namespace graph::query::expressions
