/*
 * Builds the predicate expressions that patterns need, stacks them as filters on a plan, and works
 * out which names a clause may read. The predicates own clones of the expressions handed in, so a
 * clause record keeps its own. A property filter whose names are not all bound yet is kept in
 * deferredFilters_ instead of being placed, and has to be added once they are. The hidden-name
 * counter and the outer and imported names are builder state that outlives a single clause.
 */
#include "query/logical/logical_plan_builder.hpp"

#include <algorithm>
#include <set>

#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/expression_utils.hpp"
#include "query/expressions/list_expressions.hpp"
#include "query/logical/logical_plan_builder_support.hpp"
#include "query/logical/match_operators.hpp"

namespace graph::query::ir {

namespace detail {

using expressions::BinaryOperatorType;
using expressions::Expression;

namespace {
// Tests the exact stored type, so an int64 3 stays an integer literal and a 3.0 a double.
std::unique_ptr<Expression> constantExpression(const PropertyValue& value) {
    if (value.isNull()) return std::make_unique<expressions::LiteralExpression>();
    if (value.holds<bool>()) return std::make_unique<expressions::LiteralExpression>(value.get<bool>());
    if (value.holds<int64_t>()) return std::make_unique<expressions::LiteralExpression>(value.get<int64_t>());
    if (value.holds<double>()) return std::make_unique<expressions::LiteralExpression>(value.get<double>());
    if (value.holds<std::string>()) return std::make_unique<expressions::LiteralExpression>(value.get<std::string>());
    if (value.holds<PropertyValue::List>() || value.holds<PropertyValue::Map>()) {
        // The list literal takes the whole value, so a map goes in as it is, without a list around
        // it.
        return std::make_unique<expressions::ListLiteralExpression>(value);
    }
    // Other constants (temporal values) through a one-element list, read back by index.
    return std::make_unique<expressions::ListSliceExpression>(
        std::make_unique<expressions::ListLiteralExpression>(PropertyValue(PropertyValue::List{value})),
        std::make_unique<expressions::LiteralExpression>(int64_t{0}), nullptr, false);
}

std::unique_ptr<Expression> idOf(const std::string& variable) {
    std::vector<std::unique_ptr<Expression>> arguments;
    arguments.push_back(std::make_unique<expressions::VariableReferenceExpression>(variable));
    return std::make_unique<expressions::FunctionCallExpression>("id", std::move(arguments));
}
}  // namespace

ExpressionPtr propertyEquals(const std::string& variable, const std::string& key, const PropertyValue& value) {
    return std::make_shared<expressions::BinaryOpExpression>(
        std::make_unique<expressions::VariableReferenceExpression>(variable, key), BinaryOperatorType::EQUAL,
        constantExpression(value));
}

// Clones because the comparison owns its operands while the caller keeps expression; a null
// expression compares with a null literal.
ExpressionPtr propertyEqualsExpression(const std::string& variable, const std::string& key,
                                       const Expression* expression) {
    return std::make_shared<expressions::BinaryOpExpression>(
        std::make_unique<expressions::VariableReferenceExpression>(variable, key), BinaryOperatorType::EQUAL,
        expression ? expression->clone() : std::make_unique<expressions::LiteralExpression>());
}

// Two null sides give null and one null side gives back the other pointer itself, uncopied, so a
// conjunction can be folded up from an empty start. Only when both are present are they cloned
// under a new AND.
ExpressionPtr bothOf(ExpressionPtr left, ExpressionPtr right) {
    if (!left) return right;
    if (!right) return left;
    return std::make_shared<expressions::BinaryOpExpression>(left->clone(), BinaryOperatorType::AND, right->clone());
}

// Builds label IN labels(variable), for example 'Person' IN labels(n).
ExpressionPtr hasLabel(const std::string& variable, const std::string& label) {
    auto in = std::make_shared<expressions::InExpression>();
    in->setLeft(std::make_unique<expressions::LiteralExpression>(label));
    std::vector<std::unique_ptr<Expression>> arguments;
    arguments.push_back(std::make_unique<expressions::VariableReferenceExpression>(variable));
    in->setListExpression(std::make_unique<expressions::FunctionCallExpression>("labels", std::move(arguments)));
    return in;
}

ExpressionPtr sameEntity(const std::string& left, const std::string& right) {
    return std::make_shared<expressions::BinaryOpExpression>(idOf(left), BinaryOperatorType::EQUAL, idOf(right));
}

ExpressionPtr differentEntity(const std::string& left, const std::string& right) {
    return std::make_shared<expressions::BinaryOpExpression>(idOf(left), BinaryOperatorType::NOT_EQUAL, idOf(right));
}

// The old root becomes the new filter's child, so of two added filters the later one sits on top
// and sees only rows the first let through.
void addFilter(std::unique_ptr<logical::LogicalOperator>& plan, ExpressionPtr predicate) {
    plan = std::make_unique<logical::LogicalFilter>(std::move(plan), std::move(predicate));
}

}  // namespace detail

LogicalPlanBuilder::LogicalPlanBuilder(const planner::ProcedureRegistry* registry) : registry_(registry) {}

void LogicalPlanBuilder::setOuterVariables(std::vector<std::string> names) { outerVariables_ = std::move(names); }

// The star projections recognise generated names by this prefix and leave them out.
std::string LogicalPlanBuilder::hiddenName() { return detail::HIDDEN_PREFIX + std::to_string(anonCounter_++); }

LogicalPlanBuilder::Bound LogicalPlanBuilder::boundBy(const logical::LogicalOperator* plan) const {
    Bound bound(outerVariables_.begin(), outerVariables_.end());
    if (plan) {
        for (auto& name : plan->getOutputVariables()) bound.insert(std::move(name));
    }
    return bound;
}

// Wider than boundBy: it adds the imported names, but only while keepsLeafRow holds, since a
// projection drops them, and it marks as open a plan that carries names it does not list.
detail::Scope LogicalPlanBuilder::scopeOf(const logical::LogicalOperator* plan) const {
    detail::Scope scope;
    for (const auto& name : boundBy(plan)) scope.add(name);
    if (detail::keepsLeafRow(plan)) {
        for (const auto& name : importedVariables_) scope.add(name);
    }
    scope.open = detail::carriesUnlistedNames(plan);
    return scope;
}

void LogicalPlanBuilder::requireReadable(const expressions::Expression* expression,
                                         const logical::LogicalOperator* input, const std::string& place) const {
    detail::refuseAggregates(expression, place);
    detail::requireDefined(expression, scopeOf(input));
}

void LogicalPlanBuilder::addPatternFilters(PlanPtr& plan, const std::string& variable,
                                           const std::unordered_map<std::string, ExpressionPtr>& properties,
                                           const Bound& bound, std::initializer_list<std::string> local) {
    for (const auto& [key, expression] : properties) {
        std::set<std::string> read;
        expressions::ExpressionUtils::collectFreeVariables(expression.get(), read);
        // With local {n} and nothing bound, {age: 30} reads no name, and all_of over an empty set
        // is true, so its filter is placed at once; {id: m.id} reads m and is deferred.
        const bool ready = std::all_of(read.begin(), read.end(), [&](const std::string& name) {
            return bound.count(name) > 0 || std::find(local.begin(), local.end(), name) != local.end();
        });
        auto predicate = detail::propertyEqualsExpression(variable, key, expression.get());
        if (ready) {
            detail::addFilter(plan, std::move(predicate));
        } else {
            deferredFilters_.push_back(std::move(predicate));
        }
    }
}

// Places every filter without the readiness test of addPatternFilters, so the names the values
// read must already be bound by plan.
void LogicalPlanBuilder::addPropertyFilters(PlanPtr& plan, const std::string& variable,
                                            const std::unordered_map<std::string, ExpressionPtr>& properties) {
    for (const auto& [key, expression] : properties) {
        detail::addFilter(plan, detail::propertyEqualsExpression(variable, key, expression.get()));
    }
}

}  // namespace graph::query::ir
