/*
 * Implements expression tree nodes for null tests, list and map literals, indexing, slicing,
 * comprehensions, quantifiers and reduce. A node owns its children through unique_ptr, and the
 * constructors that take children pass their raw pointers to includeChild. From there the tree is
 * used recursively: accept hands the node to a visitor, toString joins the children's text, and
 * clone builds an independent node through a constructor over cloned children. Nothing is
 * evaluated here, except that a literal made only of constants is folded into one PropertyValue at
 * construction.
 */
#include "query/expressions/list_expressions.hpp"

#include <stdexcept>

#include "query/expressions/basic_expressions.hpp"

namespace graph::query::expressions {

namespace {

// A missing child gives empty text, so toString can join optional parts without testing each one.
std::string textOf(const std::unique_ptr<Expression>& expression) {
    return expression ? expression->toString() : std::string();
}

// Null stays null, so a copy lacks exactly the optional parts that its source lacks.
std::unique_ptr<Expression> cloneOf(const std::unique_ptr<Expression>& expression) {
    return expression ? expression->clone() : nullptr;
}

}  // namespace

// --- IsNullExpression --------------------------------------------------------

IsNullExpression::IsNullExpression(std::unique_ptr<Expression> operand, bool negated)
    : operand_(std::move(operand)), negated_(negated) {
    // Reads the field, not the parameter: operand has been moved from by now and is null. The
    // other constructors that move children in their initializer lists depend on the same order.
    includeChild(operand_.get());
}

// The overload of visit is chosen by the static type of this, so every class needs its own accept
// pair; a single version in a base class would pass the base type instead.
void IsNullExpression::accept(ExpressionVisitor& visitor) { visitor.visit(this); }
void IsNullExpression::accept(ConstExpressionVisitor& visitor) const { visitor.visit(this); }

std::string IsNullExpression::toString() const {
    return textOf(operand_) + (negated_ ? " IS NOT NULL" : " IS NULL");
}

std::unique_ptr<Expression> IsNullExpression::clone() const {
    // Without negated_ the copy of an IS NOT NULL test could turn into IS NULL.
    return std::make_unique<IsNullExpression>(cloneOf(operand_), negated_);
}

// --- ListLiteralExpression ---------------------------------------------------

ListLiteralExpression::ListLiteralExpression(PropertyValue value) : listValue_(std::move(value)) {
    // The value's own type decides between list and map, so callers pass no flag. Any other type,
    // such as a plain number, throws.
    if (listValue_.holds<PropertyValue::Map>()) {
        isMap_ = true;
    } else if (!listValue_.holds<PropertyValue::List>()) {
        throw std::runtime_error("ListLiteralExpression requires a LIST or MAP type PropertyValue");
    }
}

// Looks one level down only: a nested list or map literal settled its own constancy when it was
// built. Thus [1, [2, 3]] is constant, while [1, 2 + 3] is not, since an operator node is neither
// kind of literal. Null counts as not constant.
bool ListLiteralExpression::isConstantExpression(const Expression* expression) {
    if (!expression) return false;
    if (expression->getExpressionType() == ExpressionType::LITERAL) return true;
    if (expression->getExpressionType() == ExpressionType::LIST_LITERAL) {
        return static_cast<const ListLiteralExpression*>(expression)->isConstant();
    }
    return false;
}

// Call only after isConstantExpression returned true for the same node. There is no null check
// here, and whatever is not a LITERAL is cast to ListLiteralExpression unchecked.
PropertyValue ListLiteralExpression::constantValueOf(const Expression* expression) {
    if (expression->getExpressionType() == ExpressionType::LITERAL) {
        return static_cast<const LiteralExpression*>(expression)->getValue();
    }
    return static_cast<const ListLiteralExpression*>(expression)->getListValue();
}

ListLiteralExpression::ListLiteralExpression(std::vector<std::unique_ptr<Expression>> elements) {
    // Starts true, so an empty element vector folds to an empty constant list.
    bool allConstant = true;
    for (const auto& element : elements) {
        // Rejecting null here is what lets toString and clone dereference elements_ without a
        // test.
        if (!element) throw std::logic_error("A list literal element is missing.");
        includeChild(element.get());
        // Once one element is not constant the remaining ones skip this test, but they still pass
        // the null check and includeChild above.
        allConstant = allConstant && isConstantExpression(element.get());
    }
    // Folding keeps the values and their order, not the nodes: [1, [2, 3]] becomes a two-item list
    // whose second item is itself a list. The element nodes are destroyed along with the
    // parameter.
    if (allConstant) {
        PropertyValue::List list;
        list.reserve(elements.size());
        for (const auto& element : elements) list.push_back(constantValueOf(element.get()));
        listValue_ = PropertyValue(std::move(list));
    } else {
        // Clearing constant_ sends toString and clone to elements_. From here listValue_ is only
        // an empty list that preserves the type, so it must not be read as the literal's contents.
        constant_ = false;
        listValue_ = PropertyValue(PropertyValue::List{});
        elements_ = std::move(elements);
    }
}

// Works like the list constructor, but sets isMap_ up front, because toString and clone need it to
// choose between entries_ and elements_.
ListLiteralExpression::ListLiteralExpression(std::vector<MapEntry> entries) : isMap_(true) {
    bool allConstant = true;
    for (const auto& entry : entries) {
        if (!entry.second) throw std::logic_error("A map literal value is missing.");
        includeChild(entry.second.get());
        allConstant = allConstant && isConstantExpression(entry.second.get());
    }
    if (allConstant) {
        PropertyValue::Map map;
        // With a repeated key the last entry wins: {a: 1, a: 2} folds to a map holding only a = 2.
        for (const auto& [key, value] : entries) map.insert_or_assign(key, constantValueOf(value.get()));
        listValue_ = PropertyValue(std::move(map));
    } else {
        constant_ = false;
        listValue_ = PropertyValue(PropertyValue::Map{});
        // Unlike the folded map, entries_ keeps the written order and any repeated keys.
        entries_ = std::move(entries);
    }
}

void ListLiteralExpression::accept(ExpressionVisitor& visitor) { visitor.visit(this); }
void ListLiteralExpression::accept(ConstExpressionVisitor& visitor) const { visitor.visit(this); }

std::string ListLiteralExpression::toString() const {
    // A folded literal has no child nodes left to print, so its text comes from the PropertyValue.
    if (constant_) return listValue_.toString();
    std::string text = isMap_ ? "{" : "[";
    if (isMap_) {
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (i > 0) text += ", ";
            text += entries_[i].first + ": " + entries_[i].second->toString();
        }
    } else {
        for (size_t i = 0; i < elements_.size(); ++i) {
            if (i > 0) text += ", ";
            text += elements_[i]->toString();
        }
    }
    return text + (isMap_ ? "}" : "]");
}

std::unique_ptr<Expression> ListLiteralExpression::clone() const {
    // The value constructor works out isMap_ again from the type of listValue_, so the flag needs
    // no copying.
    if (constant_) return std::make_unique<ListLiteralExpression>(listValue_);
    if (isMap_) {
        std::vector<MapEntry> entries;
        entries.reserve(entries_.size());
        for (const auto& [key, value] : entries_) entries.emplace_back(key, value->clone());
        // Passing through the entries constructor repeats the null check, the includeChild calls
        // and the constancy test on the cloned values.
        return std::make_unique<ListLiteralExpression>(std::move(entries));
    }
    std::vector<std::unique_ptr<Expression>> elements;
    elements.reserve(elements_.size());
    for (const auto& element : elements_) elements.push_back(element->clone());
    return std::make_unique<ListLiteralExpression>(std::move(elements));
}

// --- ListSliceExpression -----------------------------------------------------

ListSliceExpression::ListSliceExpression(std::unique_ptr<Expression> listExpression,
                                         std::unique_ptr<Expression> startExpression,
                                         std::unique_ptr<Expression> endExpression, bool isRange)
    : listExpression_(std::move(listExpression)),
      startExpression_(std::move(startExpression)),
      endExpression_(std::move(endExpression)),
      isRange_(isRange) {
    // Children are passed in written order: list, start, end. A bound that was left out arrives as
    // null.
    includeChild(listExpression_.get());
    includeChild(startExpression_.get());
    includeChild(endExpression_.get());
}

// The base.key form reuses listExpression_ for the base and leaves both bounds null.
ListSliceExpression::ListSliceExpression(std::unique_ptr<Expression> base, std::string propertyKey)
    : listExpression_(std::move(base)), isRange_(false), isPropertyAccess_(true), propertyKey_(std::move(propertyKey)) {
    includeChild(listExpression_.get());
}

void ListSliceExpression::accept(ExpressionVisitor& visitor) { visitor.visit(this); }
void ListSliceExpression::accept(ConstExpressionVisitor& visitor) const { visitor.visit(this); }

std::string ListSliceExpression::toString() const {
    if (isPropertyAccess_) return textOf(listExpression_) + "." + propertyKey_;
    std::string text = textOf(listExpression_) + "[" + textOf(startExpression_);
    // An absent bound prints as nothing, giving list[..end], list[start..] or list[..]. Without
    // isRange_ the text is list[start], and endExpression_ is not printed.
    if (isRange_) text += ".." + textOf(endExpression_);
    return text + "]";
}

std::unique_ptr<Expression> ListSliceExpression::clone() const {
    // Must come before the general case: the four-argument constructor takes no key, so a property
    // access copied that way would lose propertyKey_ and its flag.
    if (isPropertyAccess_) return std::make_unique<ListSliceExpression>(cloneOf(listExpression_), propertyKey_);
    return std::make_unique<ListSliceExpression>(cloneOf(listExpression_), cloneOf(startExpression_),
                                                 cloneOf(endExpression_), isRange_);
}

// --- ListComprehensionExpression ---------------------------------------------

ListComprehensionExpression::ListComprehensionExpression(std::string variableName,
                                                         std::unique_ptr<Expression> listExpression,
                                                         std::unique_ptr<Expression> whereExpression,
                                                         std::unique_ptr<Expression> projectionExpression,
                                                         ComprehensionType comprehensionType)
    : variableName_(std::move(variableName)),
      listExpression_(std::move(listExpression)),
      whereExpression_(std::move(whereExpression)),
      projectionExpression_(std::move(projectionExpression)),
      comprehensionType_(comprehensionType) {
    includeChild(listExpression_.get());
    includeChild(whereExpression_.get());
    includeChild(projectionExpression_.get());
}

void ListComprehensionExpression::accept(ExpressionVisitor& visitor) { visitor.visit(this); }
void ListComprehensionExpression::accept(ConstExpressionVisitor& visitor) const { visitor.visit(this); }

// The kind decides which parts appear: FILTER prints the list and condition, EXTRACT adds the
// projection after a bar, and REDUCE prints the list expression after an equals sign.
std::string ListComprehensionExpression::toString() const {
    switch (comprehensionType_) {
        case ComprehensionType::FILTER: {
            std::string text = "[" + variableName_ + " IN " + textOf(listExpression_);
            if (whereExpression_) text += " WHERE " + whereExpression_->toString();
            return text + "]";
        }
        case ComprehensionType::EXTRACT: {
            std::string text = "[" + variableName_ + " IN " + textOf(listExpression_);
            if (whereExpression_) text += " WHERE " + whereExpression_->toString();
            if (projectionExpression_) text += " | " + projectionExpression_->toString();
            return text + "]";
        }
        case ComprehensionType::REDUCE: {
            std::string text = "reduce(" + variableName_ + " = " + textOf(listExpression_);
            if (projectionExpression_) text += " | " + projectionExpression_->toString();
            return text + ")";
        }
    }
    // Reached only if the stored value matches none of the cases; running off the end of a
    // non-void function would be undefined behaviour.
    return "";
}

std::unique_ptr<Expression> ListComprehensionExpression::clone() const {
    // Passes on the condition and projection for every kind, including those whose text leaves one
    // of them out.
    return std::make_unique<ListComprehensionExpression>(variableName_, cloneOf(listExpression_),
                                                         cloneOf(whereExpression_), cloneOf(projectionExpression_),
                                                         comprehensionType_);
}

// --- QuantifierFunctionExpression --------------------------------------------

QuantifierFunctionExpression::QuantifierFunctionExpression(std::string functionName, std::string variableName,
                                                           std::unique_ptr<Expression> listExpression,
                                                           std::unique_ptr<Expression> whereExpression)
    : functionName_(std::move(functionName)),
      variableName_(std::move(variableName)),
      listExpression_(std::move(listExpression)),
      whereExpression_(std::move(whereExpression)) {
    includeChild(listExpression_.get());
    includeChild(whereExpression_.get());
}

void QuantifierFunctionExpression::accept(ExpressionVisitor& visitor) { visitor.visit(this); }
void QuantifierFunctionExpression::accept(ConstExpressionVisitor& visitor) const { visitor.visit(this); }

std::string QuantifierFunctionExpression::toString() const {
    // The WHERE keyword is printed unconditionally, so a null condition leaves nothing after it.
    return functionName_ + "(" + variableName_ + " IN " + textOf(listExpression_) + " WHERE " +
           textOf(whereExpression_) + ")";
}

std::unique_ptr<Expression> QuantifierFunctionExpression::clone() const {
    return std::make_unique<QuantifierFunctionExpression>(functionName_, variableName_, cloneOf(listExpression_),
                                                          cloneOf(whereExpression_));
}

// --- ReduceExpression --------------------------------------------------------

ReduceExpression::ReduceExpression(std::string accumulatorName, std::unique_ptr<Expression> initialExpression,
                                   std::string variableName, std::unique_ptr<Expression> listExpression,
                                   std::unique_ptr<Expression> expression)
    : accumulatorName_(std::move(accumulatorName)),
      initialExpression_(std::move(initialExpression)),
      variableName_(std::move(variableName)),
      listExpression_(std::move(listExpression)),
      expression_(std::move(expression)) {
    includeChild(initialExpression_.get());
    includeChild(listExpression_.get());
    includeChild(expression_.get());
}

void ReduceExpression::accept(ExpressionVisitor& visitor) { visitor.visit(this); }
void ReduceExpression::accept(ConstExpressionVisitor& visitor) const { visitor.visit(this); }

std::string ReduceExpression::toString() const {
    // Two names are bound: the text reads reduce(accumulator = initial, variable IN list | step).
    return "reduce(" + accumulatorName_ + " = " + textOf(initialExpression_) + ", " + variableName_ + " IN " +
           textOf(listExpression_) + " | " + textOf(expression_) + ")";
}

std::unique_ptr<Expression> ReduceExpression::clone() const {
    // Names and expressions alternate in this call. The three expressions share one type, so
    // swapping two of them would still compile.
    return std::make_unique<ReduceExpression>(accumulatorName_, cloneOf(initialExpression_), variableName_,
                                              cloneOf(listExpression_), cloneOf(expression_));
}

// --- PatternComprehensionExpression ------------------------------------------

PatternComprehensionExpression::PatternComprehensionExpression(
    std::string patternText, std::string sourceVariable, std::string targetVariable, std::string relationshipType,
    std::string targetLabel, PatternDirection direction, std::unique_ptr<Expression> projectionExpression,
    std::unique_ptr<Expression> whereExpression)
    : patternText_(std::move(patternText)),
      sourceVariable_(std::move(sourceVariable)),
      targetVariable_(std::move(targetVariable)),
      relationshipType_(std::move(relationshipType)),
      targetLabel_(std::move(targetLabel)),
      direction_(direction),
      projectionExpression_(std::move(projectionExpression)),
      whereExpression_(std::move(whereExpression)) {
    // Projection comes before condition here and in the parameter list, the reverse of
    // ListComprehensionExpression. Both have the same type, so the compiler will not catch a
    // mix-up.
    includeChild(projectionExpression_.get());
    includeChild(whereExpression_.get());
}

// Short form for a pattern known by its text and target variable: source, relationship type and
// label stay empty and the direction is BOTH. The delegated constructor makes the includeChild
// calls, so they are not repeated here.
PatternComprehensionExpression::PatternComprehensionExpression(std::string patternText, std::string targetVariable,
                                                               std::unique_ptr<Expression> projectionExpression,
                                                               std::unique_ptr<Expression> whereExpression)
    : PatternComprehensionExpression(std::move(patternText), "", std::move(targetVariable), "", "",
                                     PatternDirection::BOTH, std::move(projectionExpression),
                                     std::move(whereExpression)) {}

void PatternComprehensionExpression::accept(ExpressionVisitor& visitor) { visitor.visit(this); }
void PatternComprehensionExpression::accept(ConstExpressionVisitor& visitor) const { visitor.visit(this); }

std::string PatternComprehensionExpression::toString() const {
    // The pattern is printed from patternText_ alone. Changing the variables, type, label or
    // direction does not alter the text, and two nodes differing only in those print alike.
    std::string text = "[" + patternText_;
    if (whereExpression_) text += " WHERE " + whereExpression_->toString();
    if (projectionExpression_) text += " | " + projectionExpression_->toString();
    return text + "]";
}

std::unique_ptr<Expression> PatternComprehensionExpression::clone() const {
    auto copy = std::make_unique<PatternComprehensionExpression>(patternText_, sourceVariable_, targetVariable_,
                                                                 relationshipType_, targetLabel_, direction_,
                                                                 cloneOf(projectionExpression_),
                                                                 cloneOf(whereExpression_));
    // The relationship variable is not a constructor argument, so it has to be carried over
    // separately or the copy would lose it.
    copy->setRelationshipVariable(relationshipVariable_);
    return copy;
}

}  // namespace graph::query::expressions
