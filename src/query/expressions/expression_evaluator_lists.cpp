// Function calls, list comprehensions, quantifiers, reduce and map
// projections.
#include <string>
#include <vector>

#include "query/execution/record.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/entity_resolver.hpp"
#include "query/expressions/evaluation_context.hpp"
#include "query/expressions/expression_evaluator.hpp"
#include "query/expressions/expression_exceptions.hpp"
#include "query/expressions/list_expressions.hpp"
#include "query/expressions/pattern_expressions.hpp"
#include "query/functions/function_registry.hpp"
#include "query/query_context.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query::expressions {

// Turns function calls, quantifiers, list comprehensions, reduce and map projections into values.
// Values of sub-expressions come through evaluate() and are held in locals, with result_ assigned
// last, because nested evaluations write result_ as well. List comprehensions and reduce bind
// their loop variables in the shared context through ScopedVariable, so that evaluate() on the
// body sees the current element; quantifiers bind theirs in a copy. The two list loops call the
// thread guard for each element and again with the value just built. A null node gives a null
// value, while an unknown function or a value that is no list throws.
void ExpressionEvaluator::visit(const FunctionCallExpression* expression) {
    if (!expression) {
        result_ = PropertyValue();
        return;
    }
    const std::string& name = expression->getFunctionName();
    const auto& arguments = expression->getArguments();
    // Aggregates are not registered and end here.
    const FunctionCallExpression::Resolved resolved = expression->resolveFunction();
    const ScalarFunction* function = resolved.function;
    if (!function) throw ExpressionEvaluationException("Unknown function: " + name);

    const FunctionSignature& signature = function->getSignature();
    const std::size_t count = arguments.size();
    // A variadic signature has no upper bound, so only its minimum is tested. With a minimum of 1
    // and a maximum of 2, three arguments give "expected 1-2, got 3"; a variadic function called
    // with none gives "expected 1+, got 0".
    if (count < signature.minArgs || (!signature.variadic && count > signature.maxArgs)) {
        throw ExpressionEvaluationException(
            "Invalid argument count for function '" + name + "': expected " + std::to_string(signature.minArgs) +
            (signature.variadic ? std::string("+") : "-" + std::to_string(signature.maxArgs)) + ", got " +
            std::to_string(count));
    }

    if (resolved.takesVariable) {
        // The bound variable itself, not its value: the function gets the name.
        // Any other argument must yield a node or relationship (l[0],
        // m.person), which the function gets as the reference.
        const auto* variable =
            count == 1 ? dynamic_cast<const VariableReferenceExpression*>(arguments[0].get()) : nullptr;
        // A reference with a property, such as n.friend, does not name the variable itself, so it
        // is evaluated below like any other argument.
        if (variable && !variable->hasProperty()) {
            result_ = function->evaluate({PropertyValue(variable->getVariableName())}, context_);
            return;
        }
        PropertyValue entity = count == 1 ? evaluate(arguments[0].get()) : PropertyValue();
        // Null in gives null out, without calling the function. With a count other than 1, entity
        // is also null but skips this return and goes on to the isEntity() test.
        if (count == 1 && entity.isNull()) {
            result_ = PropertyValue();
            return;
        }
        if (!entity.isEntity()) {
            throw ExpressionEvaluationException(name + "() requires a variable reference argument (e.g., " + name +
                                                "(n))");
        }
        result_ = function->evaluate({std::move(entity)}, context_);
        return;
    }

    // The size of a pattern comprehension is its number of matches: the
    // far nodes and their properties need not be read.
    if (count == 1 && arguments[0] && arguments[0]->getExpressionType() == ExpressionType::PATTERN_COMPREHENSION &&
        function->getSignature().name == "size") {
        // The test is on the presence of a count, not on its value, so a count of 0 is returned
        // here too. Without a count the argument is evaluated below and the function measures the
        // list.
        if (const std::optional<int64_t> matches =
                matchCountOnly(static_cast<const PatternComprehensionExpression*>(arguments[0].get()))) {
            result_ = PropertyValue(*matches);
            return;
        }
    }

    // Arguments are evaluated from left to right, and all of them before the call. Nulls are
    // passed on, so how a null argument is treated is up to each function.
    std::vector<PropertyValue> values;
    values.reserve(count);
    for (const auto& argument : arguments) values.push_back(evaluate(argument.get()));
    result_ = function->evaluate(values, context_);
}

void ExpressionEvaluator::visit(const QuantifierFunctionExpression* expression) {
    if (!expression) {
        result_ = PropertyValue();
        return;
    }
    const std::string& name = expression->getFunctionName();
    const ScalarFunction* function = FunctionRegistry::getInstance().lookupScalarFunction(name);
    if (!function) throw ExpressionEvaluationException("Unknown quantifier function: " + name);
    // The cast is needed for the evaluate() overload that takes the list and predicate as
    // expressions; an ordinary scalar function receives finished values and cannot bind a variable
    // per element.
    const auto* quantifier = dynamic_cast<const PredicateFunction*>(function);
    if (!quantifier) throw ExpressionEvaluationException("Function " + name + " is not a quantifier function");

    // The quantifier binds its variable in a copy of the context, so the
    // binding never reaches this evaluation's loop variables.
    const auto cloneOf = [](const Expression* e) { return e ? e->clone() : std::unique_ptr<Expression>(); };
    // The function takes owning pointers, while the tree keeps its own nodes, so it works on
    // clones that live until this visit returns. A missing predicate becomes an empty pointer.
    const std::unique_ptr<Expression> list = cloneOf(expression->getListExpression());
    const std::unique_ptr<Expression> predicate = cloneOf(expression->getWhereExpression());
    EvaluationContext scope(context_);
    result_ = quantifier->evaluate(expression->getVariableName(), list, predicate, scope);
}

void ExpressionEvaluator::visit(const ListComprehensionExpression* expression) {
    if (!expression) {
        result_ = PropertyValue();
        return;
    }
    // The list is evaluated before the loop variable is bound, so in [x IN x | x + 1] the second x
    // still means the outer variable. A null list is an error here, not a null result.
    PropertyValue listValue = evaluate(expression->getListExpression());
    if (!listValue.holds<PropertyValue::List>()) {
        throw ExpressionEvaluationException("List comprehension requires a list value");
    }
    const Expression* where = expression->getWhereExpression();
    const Expression* projection = expression->getProjectionExpression();
    PropertyValue::List collected;
    {
        // The enclosing block limits the binding to the loop; it also ends when an evaluation
        // inside throws.
        const ScopedVariable variable(context_, expression->getVariableName());
        for (const auto& element : listValue.get<PropertyValue::List>()) {
            // Runs ahead of the filter, so elements that WHERE drops are counted too and a long
            // list with few hits can still be stopped.
            checkThreadGuard();
            variable.set(element);
            if (where) {
                const PropertyValue keep = evaluate(where);
                // Null is no boolean, so a WHERE that yields null throws instead of dropping the
                // element.
                if (!keep.holds<bool>()) throw ExpressionEvaluationException("WHERE clause must return a boolean value");
                if (!keep.get<bool>()) continue;
            }
            // Without a projection the element itself is kept. [x IN [1, 2, 3] WHERE x > 1 | x *
            // 10] skips 1 and collects 20 and 30.
            collected.push_back(projection ? evaluate(projection) : element);
            checkThreadGuardFor(collected.back());
        }
    }
    result_ = PropertyValue(std::move(collected));
}

void ExpressionEvaluator::visit(const ReduceExpression* expression) {
    if (!expression) {
        result_ = PropertyValue();
        return;
    }
    // Evaluated before either variable is bound, so the initial value can only refer to outer
    // variables.
    PropertyValue accumulator = evaluate(expression->getInitialExpression());
    {
        // Bound before the list expression is evaluated, so the list may refer to the accumulator,
        // which then has its initial value.
        const ScopedVariable accumulatorVariable(context_, expression->getAccumulatorName());
        accumulatorVariable.set(accumulator);
        PropertyValue listValue = evaluate(expression->getListExpression());
        if (!listValue.holds<PropertyValue::List>()) {
            throw ExpressionEvaluationException("REDUCE requires a list expression");
        }
        const ScopedVariable elementVariable(context_, expression->getVariableName());
        for (const auto& element : listValue.get<PropertyValue::List>()) {
            checkThreadGuard();
            elementVariable.set(element);
            // The new value must be bound again below before the next element, or each step would
            // start from the initial value. For reduce(s = 0, x IN [1, 2, 3] | s + x) the
            // accumulator goes 0, 1, 3, 6; an empty list leaves it at 0.
            accumulator = evaluate(expression->getExpression());
            // A growing accumulator (a string joined each step) counts its size.
            checkThreadGuardFor(accumulator);
            accumulatorVariable.set(accumulator);
        }
    }
    result_ = std::move(accumulator);
}

namespace {

// An entry of from replaces one already in the map under the same key.
void putAll(PropertyValue::Map& into, const PropertyMap& from) {
    for (const auto& [key, value] : from) into.insert_or_assign(key, value);
}

// Everything v.* stands for: a loop variable's or a row value's map entries,
// or the properties of the row's node or relationship (as stored, when a
// data manager is at hand).
void putAllProperties(PropertyValue::Map& into, const EvaluationContext& context, const std::string& variable) {
    // A variable of the context hides one of the same name in the row. The return holds even when
    // its value is neither a map nor an entity: it then adds nothing, and the row is not searched.
    if (const PropertyValue* local = context.findVariable(variable)) {
        if (local->holds<PropertyValue::Map>()) putAll(into, local->get<PropertyValue::Map>());
        if (local->isEntity()) putAll(into, currentProperties(local->get<EntityReference>(), context.getDataManager()));
        return;
    }
    const execution::Record& record = context.getRecord();
    storage::DataManager* dataManager = context.getDataManager();
    // The first kind that has the name wins: node, then relationship, then plain value. A name
    // found in none of them leaves the map as it was, without an error.
    if (const Node* node = record.findNode(variable)) {
        putAll(into, dataManager ? dataManager->getNodeProperties(node->getId()) : node->getProperties());
    } else if (const Edge* edge = record.findEdge(variable)) {
        putAll(into, dataManager ? dataManager->getEdgeProperties(edge->getId()) : edge->getProperties());
    } else if (const PropertyValue* value = record.findValue(variable)) {
        if (value->holds<PropertyValue::Map>()) putAll(into, value->get<PropertyValue::Map>());
        if (value->isEntity()) putAll(into, currentProperties(value->get<EntityReference>(), dataManager));
    }
}

}  // namespace

void ExpressionEvaluator::visit(const MapProjectionExpression* expression) {
    if (!expression) {
        result_ = PropertyValue();
        return;
    }
    const std::string& variable = expression->getVariableName();
    PropertyValue::Map map;
    // Items are applied in their written order and later ones overwrite: n {.*, name: 'x'} has the
    // name 'x', while n {name: 'x', .*} has the stored name if there is one.
    for (const auto& item : expression->getItems()) {
        switch (item.itemType) {
            case MapProjectionItem::ItemType::PROPERTY: {
                // A property that is not found still gets its key, with a null value, so the
                // result has every key asked for by name.
                auto value = context_.resolveProperty(variable, item.key);
                map.insert_or_assign(item.key, value ? std::move(*value) : PropertyValue());
                break;
            }
            case MapProjectionItem::ItemType::KEY_EXPRESSION:
                map.insert_or_assign(item.key, evaluate(item.expression.get()));
                break;
            case MapProjectionItem::ItemType::ALL_PROPERTIES: putAllProperties(map, context_, variable); break;
        }
    }
    result_ = PropertyValue(std::move(map));
}

}  // namespace graph::query::expressions
