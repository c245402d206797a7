/*
 * Walks an expression tree and computes its value from the names in one context. evaluate
 * dispatches through accept to the visit for the node's class, which calls evaluate again for its
 * children and leaves its answer in result_, from where evaluate moves it out. The whole recursion
 * shares that one field, so a visit keeps each child's value in a local and sets result_ once its
 * children are done. Failures leave as exceptions.
 */
#include "query/expressions/expression_evaluator.hpp"

#include <cmath>

#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/entity_resolver.hpp"
#include "query/expressions/evaluation_context.hpp"
#include "query/expressions/expression_exceptions.hpp"
#include "query/expressions/list_expressions.hpp"
#include "query/query_context.hpp"

namespace graph::query::expressions {

PropertyValue ExpressionEvaluator::evaluate(const Expression* expression) {
    // A child that is absent reads as null, which visits rely on for optional parts such as a
    // missing ELSE.
    if (!expression) return PropertyValue();
    // Each path through a visit must set result_ or throw, because the previous move left it with
    // an unspecified value.
    expression->accept(*this);
    // Moved out: the caller owns the value, and the next visit overwrites
    // result_ anyway.
    return std::move(result_);
}

void ExpressionEvaluator::visit(const LiteralExpression* expression) {
    // Copied and not moved, as the tree stays unchanged and may be evaluated again for the next
    // row.
    result_ = expression ? expression->getValue() : PropertyValue();
}

void ExpressionEvaluator::visit(const ParameterExpression* expression) {
    if (!expression) {
        result_ = PropertyValue();
        return;
    }
    auto value = context_.resolveParameter(expression->getParameterName());
    // Only an absent parameter is an error; one supplied as null passes and gives null.
    if (!value) throw ExpressionEvaluationException("Missing query parameter: $" + expression->getParameterName());
    result_ = std::move(*value);
}

namespace {

// d.year, dt.epochMillis, p.seconds, ...; null for a name the kind lacks.
PropertyValue temporalMember(const PropertyValue& value, const std::string& member) {
    if (value.holds<TemporalDate>()) {
        const auto& date = value.get<TemporalDate>();
        if (member == "year") return PropertyValue(static_cast<int64_t>(date.year()));
        if (member == "month") return PropertyValue(static_cast<int64_t>(date.month()));
        if (member == "day") return PropertyValue(static_cast<int64_t>(date.day()));
        if (member == "epochDays") return PropertyValue(static_cast<int64_t>(date.getDays()));
        return PropertyValue();
    }
    if (value.holds<TemporalDateTime>()) {
        const auto& dt = value.get<TemporalDateTime>();
        if (member == "year") return PropertyValue(static_cast<int64_t>(dt.year()));
        if (member == "month") return PropertyValue(static_cast<int64_t>(dt.month()));
        if (member == "day") return PropertyValue(static_cast<int64_t>(dt.day()));
        if (member == "hour") return PropertyValue(static_cast<int64_t>(dt.hour()));
        if (member == "minute") return PropertyValue(static_cast<int64_t>(dt.minute()));
        if (member == "second") return PropertyValue(static_cast<int64_t>(dt.second()));
        if (member == "epochMillis") return PropertyValue(dt.getMillis());
        return PropertyValue();
    }
    if (value.holds<TemporalDuration>()) {
        const auto& duration = value.get<TemporalDuration>();
        if (member == "months") return PropertyValue(duration.getMonths());
        if (member == "days") return PropertyValue(duration.getDays());
        // Whole seconds of the nanosecond part, truncated toward zero, with months and days left
        // out. For 1,500,000,000 nanoseconds this gives 1, while the nanoseconds member gives the
        // full count and not the remainder.
        if (member == "seconds") return PropertyValue(duration.getNanos() / 1'000'000'000);
        if (member == "nanoseconds") return PropertyValue(duration.getNanos());
    }
    return PropertyValue();
}

// Needed beside temporalMember, whose null answer cannot tell an unknown member from a value that
// is not temporal.
bool isTemporal(const PropertyValue& value) {
    return value.holds<TemporalDate>() || value.holds<TemporalDateTime>() || value.holds<TemporalDuration>();
}

}  // namespace

// Reads a key of a value that is already computed. A null base gives null, so a chain of keys
// stays null after its first gap, and so does a map or an entity without the key. A number,
// string, boolean or list throws.
PropertyValue ExpressionEvaluator::propertyOf(const PropertyValue& base, const std::string& key) const {
    if (base.isNull()) return PropertyValue();
    if (base.holds<PropertyValue::Map>()) {
        const auto& map = base.get<PropertyValue::Map>();
        const auto it = map.find(key);
        return it == map.end() ? PropertyValue() : it->second;
    }
    if (base.isEntity()) {
        const PropertyMap properties = currentProperties(base.get<EntityReference>(), context_.getDataManager());
        const auto it = properties.find(key);
        return it == properties.end() ? PropertyValue() : it->second;
    }
    if (isTemporal(base)) return temporalMember(base, key);
    throw ExpressionEvaluationException("Cannot read the property '" + key + "' of a value of type " +
                                        base.typeName() + ": only nodes, relationships, maps and temporal values "
                                        "have properties.");
}

// A bare name must be bound or the visit throws, whereas an unbound name with a key reads as null.
// The keyed form tries its sources from the cheapest to the most costly.
void ExpressionEvaluator::visit(const VariableReferenceExpression* expression) {
    if (!expression) {
        result_ = PropertyValue();
        return;
    }
    const std::string& name = expression->getVariableName();
    if (!expression->hasProperty()) {
        auto value = context_.resolveVariable(name);
        if (!value) throw UndefinedVariableException(name);
        result_ = std::move(*value);
        return;
    }
    // Copies just the one value where it is held. resolveProperty below repeats this search and
    // adds entities held as values, whose properties must be loaded first.
    if (const PropertyValue* property = context_.findProperty(name, expression->getPropertyName())) {
        result_ = *property;
        return;
    }
    if (auto property = context_.resolveProperty(name, expression->getPropertyName())) {
        result_ = std::move(*property);
        return;
    }
    // Temporal members come last, when nothing has the key as a property: for a variable d holding
    // a date, d.year is answered here.
    auto value = context_.resolveVariable(name);
    result_ = value && isTemporal(*value) ? temporalMember(*value, expression->getPropertyName()) : PropertyValue();
}

void ExpressionEvaluator::visit(const UnaryOpExpression* expression) {
    if (!expression) {
        result_ = PropertyValue();
        return;
    }
    PropertyValue operand = evaluate(expression->getOperand());
    // propagateNull decides first; when it holds, the result is null and evaluateUnary does not
    // see the operand.
    result_ = propagateNull(operand) ? PropertyValue() : evaluateUnary(expression->getOp(), operand);
}

void ExpressionEvaluator::visit(const IsNullExpression* expression) {
    if (!expression) {
        result_ = PropertyValue();
        return;
    }
    const bool isNull = evaluate(expression->getOperand()).isNull();
    // The inequality works as an exclusive or. For a null operand, IS NULL gives true != false,
    // which is true, and IS NOT NULL gives true != true, which is false. The result itself is a
    // boolean and not null.
    result_ = PropertyValue(isNull != expression->isNegated());
}

void ExpressionEvaluator::visit(const BinaryOpExpression* expression) {
    if (!expression) {
        result_ = PropertyValue();
        return;
    }
    // Both sides always: an error on the right is raised even when the left
    // side decides.
    PropertyValue left = evaluate(expression->getLeft());
    PropertyValue right = evaluate(expression->getRight());
    const BinaryOperatorType op = expression->getOp();
    // Tested before the null rule, so evaluateLogical receives null operands and decides what they
    // mean; the shortcut below would turn them into null regardless of the other side.
    if (isLogicalOperator(op)) {
        result_ = evaluateLogical(op, left, right);
    } else if (propagateNull(left, right) && (isArithmeticOperator(op) || isComparisonOperator(op))) {
        // The group tests in this condition keep an unknown operator out, so it reaches the error
        // at the end even when an operand is null.
        result_ = PropertyValue();
    } else if (isArithmeticOperator(op)) {
        result_ = evaluateArithmetic(op, left, right);
    } else if (isComparisonOperator(op)) {
        result_ = evaluateComparison(op, left, right);
    } else {
        throw ExpressionEvaluationException("Unknown binary operator");
    }
}

void ExpressionEvaluator::visit(const InExpression* expression) {
    if (!expression) {
        result_ = PropertyValue();
        return;
    }
    PropertyValue left = evaluate(expression->getLeft());
    auto contains = [&left](const std::vector<PropertyValue>& list) {
        for (const auto& element : list) {
            if (element == left) return true;
        }
        return false;
    };
    // The right side is either an expression, computed on each evaluation, or a list of values
    // stored in the node. The expression wins when it is present.
    if (const Expression* listExpression = expression->getListExpression()) {
        PropertyValue list = evaluate(listExpression);
        // Must come before the list test, which would throw for null. An empty list passes both
        // and gives false.
        if (list.isNull()) {
            result_ = PropertyValue();
            return;
        }
        if (!list.holds<PropertyValue::List>()) {
            throw ExpressionEvaluationException("IN requires a list value on the right-hand side");
        }
        result_ = PropertyValue(contains(list.get<PropertyValue::List>()));
        return;
    }
    result_ = PropertyValue(contains(expression->getValues()));
}

void ExpressionEvaluator::visit(const CaseExpression* expression) {
    if (!expression) {
        result_ = PropertyValue();
        return;
    }
    // The branch is chosen first and only its result is evaluated, so an error in a THEN that is
    // not taken does not surface. Conditions after the first match are not evaluated either.
    const Expression* selected = nullptr;
    if (const Expression* test = expression->getTestExpression()) {
        const PropertyValue testValue = evaluate(test);
        for (const auto& branch : expression->getBranches()) {
            const PropertyValue when = evaluate(branch.whenExpression.get());
            // A null WHEN does not match, not even a null test value, so CASE null WHEN null falls
            // through to ELSE.
            if (!when.isNull() && when == testValue) {
                selected = branch.thenExpression.get();
                break;
            }
        }
    } else {
        for (const auto& branch : expression->getBranches()) {
            const PropertyValue when = evaluate(branch.whenExpression.get());
            // toBoolean decides here, so a condition need not be a boolean: a nonzero number or a
            // non-empty list selects its branch too.
            if (!when.isNull() && EvaluationContext::toBoolean(when)) {
                selected = branch.thenExpression.get();
                break;
            }
        }
    }
    // With no match and no ELSE the argument is null, and evaluate turns that into a null value.
    result_ = evaluate(selected ? selected : expression->getElseExpression());
}

void ExpressionEvaluator::visit(const ListLiteralExpression* expression) {
    if (!expression) {
        result_ = PropertyValue();
        return;
    }
    // A constant literal already holds its value, so it is copied whole without walking the
    // elements.
    if (expression->isConstant()) {
        result_ = expression->getListValue();
        return;
    }
    // Each element may be a copy of a long list or string: counted as it is
    // added, so that a literal of copies meets the memory limit part way.
    if (expression->isMap()) {
        PropertyValue::Map map;
        for (const auto& [key, value] : expression->getEntries()) {
            PropertyValue entry = evaluate(value.get());
            // Has to run before the move below, which leaves entry without its value.
            checkThreadGuardFor(entry);
            // Should a key come twice, the later value replaces the earlier one, though both have
            // been evaluated.
            map.insert_or_assign(key, std::move(entry));
        }
        result_ = PropertyValue(std::move(map));
        return;
    }
    PropertyValue::List list;
    list.reserve(expression->getElements().size());
    for (const auto& element : expression->getElements()) {
        list.push_back(evaluate(element.get()));
        checkThreadGuardFor(list.back());
    }
    result_ = PropertyValue(std::move(list));
}

namespace {

// A bound: integers as they are, doubles truncated toward zero.
int64_t sliceBound(const PropertyValue& value, const char* message) {
    if (value.holds<int64_t>()) return value.get<int64_t>();
    // 1.9 becomes 1 and -1.9 becomes -1. toInteger saturates, so a huge double is still a valid
    // bound, and NaN becomes 0.
    if (value.holds<double>()) return EvaluationContext::toInteger(value);
    throw ExpressionEvaluationException(message);
}

// n + b for a negative bound; no overflow since n >= 0 and b < 0.
int64_t fromEnd(int64_t bound, int64_t size) { return bound < 0 ? size + bound : bound; }

}  // namespace

// m[key], n[key], r[key]: the value under a computed key, as m.key reads it.
PropertyValue ExpressionEvaluator::keyOf(const PropertyValue& base, const PropertyValue& key) const {
    // A null key gives null for a map or an entity, before the key's type is looked at.
    if (key.isNull()) return PropertyValue();
    if (!key.holds<std::string>()) {
        // The caller lets a null base through only with a string key, so here the base is an
        // entity or a map and no other kind needs a name.
        const char* kind = base.isEntity() ? (base.get<EntityReference>().isNode() ? "node" : "relationship") : "map";
        throw ExpressionEvaluationException(std::string("Cannot read the key ") + key.toString() + " of a " + kind +
                                            ": its keys are strings.");
    }
    return propertyOf(base, key.get<std::string>());
}

void ExpressionEvaluator::visit(const ListSliceExpression* expression) {
    if (!expression) {
        result_ = PropertyValue();
        return;
    }
    PropertyValue listValue = evaluate(expression->getListExpression());
    // One node class covers four forms: a fixed key, a computed key, an index and a range. The
    // fixed key is settled first because its base need not be a list.
    if (expression->isPropertyAccess()) {
        result_ = propertyOf(listValue, expression->getPropertyKey());
        return;
    }
    // Ranges are kept out, so a range over a map or null goes on to the list check and throws.
    if (!expression->isRange() && expression->getStartExpression() &&
        (listValue.holds<PropertyValue::Map>() || listValue.isEntity() || listValue.isNull())) {
        PropertyValue key = evaluate(expression->getStartExpression());
        // A missing node or map reads null under a key, as null.key does;
        // an index into null stays an error.
        if (listValue.isNull() && !key.holds<std::string>()) {
            throw ExpressionEvaluationException("Cannot slice non-list value");
        }
        result_ = keyOf(listValue, key);
        return;
    }
    if (!listValue.holds<PropertyValue::List>()) throw ExpressionEvaluationException("Cannot slice non-list value");
    const auto& list = listValue.get<PropertyValue::List>();
    // Signed, so that negative bounds can be added to it and compared with it.
    const auto size = static_cast<int64_t>(list.size());

    if (!expression->isRange()) {
        if (!expression->getStartExpression()) throw ExpressionEvaluationException("List slice requires index");
        const int64_t index =
            fromEnd(sliceBound(evaluate(expression->getStartExpression()), "List index must be integer"), size);
        // An index out of range gives null and not an error. For a list of 3, -1 becomes 2 and
        // reads the last element, while 3 and -4, which becomes -1, give null.
        result_ = index < 0 || index >= size ? PropertyValue() : list[static_cast<size_t>(index)];
        return;
    }
    // A bound left out keeps its default, so a range with neither bound copies the whole list.
    int64_t start = 0;
    int64_t end = size;
    if (expression->getStartExpression()) {
        start = fromEnd(sliceBound(evaluate(expression->getStartExpression()), "List start index must be integer"),
                        size);
    }
    if (expression->getEndExpression()) {
        // The end is exclusive, and both bounds count from the back when negative. For a list of
        // 5, -3 to -1 becomes 2 to 4 and takes the elements at 2 and 3.
        end = fromEnd(sliceBound(evaluate(expression->getEndExpression()), "List end index must be integer"), size);
    }
    // Bounds outside the list are cut and not refused. For a list of 3, -5 to 10 becomes -2 to 10,
    // then 0 to 3, which is the whole list.
    start = std::max<int64_t>(start, 0);
    end = std::min(end, size);
    PropertyValue::List slice;
    // After the cuts, start < end implies 0 <= start and end <= size, so both iterators stay
    // within the list. Crossed bounds, or an end still negative, leave the slice empty.
    if (start < end) slice.assign(list.begin() + start, list.begin() + end);
    result_ = PropertyValue(std::move(slice));
}

}  // namespace graph::query::expressions
