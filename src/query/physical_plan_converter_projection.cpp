/*
 * Converts the filter, project, sort and aggregate steps of a logical plan into the operators that
 * execute them. Each conversion recurses into the child through convert() and hands the resulting
 * tree to the new operator, which then owns it. Filters and aggregates first try a cheaper source
 * for their input and fall back to the plain child when none is offered. A percentile argument is
 * evaluated during conversion, so the finished tree carries its value and not the expression.
 */
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "query/execution/operators/aggregate_operator.hpp"
#include "query/execution/operators/filter_operator.hpp"
#include "query/execution/operators/project_operator.hpp"
#include "query/execution/operators/sort_operator.hpp"
#include "query/execution/record.hpp"
#include "index/index_manager.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/evaluation_context.hpp"
#include "query/expressions/expression.hpp"
#include "query/expressions/expression_evaluator.hpp"
#include "query/logical/match_operators.hpp"
#include "query/logical/projection_operators.hpp"
#include "query/physical_plan_converter.hpp"

namespace graph::query {

namespace {

using execution::PhysicalOperator;
namespace ops = execution::operators;

// Exact names only: the front end lowers the names it reads.
const std::pair<const char*, ops::AggregateFunctionKind> kAggregateKinds[] = {
    {"count", 0},
    {"sum", 1},
    {"avg", 2},
    {"min", 3},
    {"max", 4},
    {"collect", 5},
    {"stdev", 6},
    {"stdevp", 7},
    {"percentiledisc", 8},
    {"percentilecont", 9},
};

// The match is exact and case-sensitive: "count" is found, "Count" runs through the whole table
// and throws.
ops::AggregateFunctionKind aggregateKind(const std::string& name) {
    for (const auto& [known, kind] : kAggregateKinds) {
        if (name == known) return kind;
    }
    throw std::runtime_error("PhysicalPlanConverter: unknown aggregate function: " + name);
}

// The percentile is fixed before the tree runs; parameters are known by now.
double percentileOf(const expressions::Expression* expression, const PhysicalPlanConverter::ParameterMap& parameters) {
    // The record has no bindings, so the expression can draw on literals and parameters but not on
    // a variable of a row.
    const execution::Record noRow;
    const expressions::EvaluationContext context(noRow, parameters);
    expressions::ExpressionEvaluator evaluator(context);
    const PropertyValue value = evaluator.evaluate(expression);
    // NaN marks a value that is not a number. An integer 1 becomes 1.0 and passes, 95 fails the
    // range check, and a string or null leaves the NaN in place and is refused as well.
    double percentile = std::nan("");
    if (value.holds<int64_t>()) percentile = static_cast<double>(value.get<int64_t>());
    if (value.holds<double>()) percentile = value.get<double>();
    // NaN compares false with both limits, so without the isnan test a non-numeric argument would
    // get through.
    if (std::isnan(percentile) || percentile < 0.0 || percentile > 1.0) {
        // Strings are quoted so that the text '0.5' can be told from the number 0.5 in the
        // message.
        const std::string shown = value.holds<std::string>() ? "'" + value.toString() + "'" : value.toString();
        throw std::runtime_error("PhysicalPlanConverter: the percentile must be a number between 0.0 and 1.0, got " +
                                 shown + ".");
    }
    return percentile;
}

}  // namespace

// A condition a lookup can answer (a key or id equal to a parameter, a
// literal or a value of another input's row) turns the scan below it into
// that lookup; the filters stay on top, so the rows are exactly theirs.
std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertFilter(LogicalPtr op) const {
    // This must come before convert() on the child: a non-null result is already the complete
    // replacement for this filter and everything below it.
    if (OperatorPtr lookup = convertFilterLookup(op)) return lookup;
    const auto* filter = static_cast<const logical::LogicalFilter*>(op);
    OperatorPtr input = convert(filter->child.get());
    return std::make_unique<ops::FilterOperator>(std::move(input), filter->predicate, dataManager_.get(),
                                                 filter->toString());
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertProject(LogicalPtr op) const {
    const auto* project = static_cast<const logical::LogicalProject*>(op);
    OperatorPtr input = convert(project->child.get());
    std::vector<ops::ProjectItem> items;
    items.reserve(project->items.size());
    // The order of the items is kept, and each expression stays paired with its alias.
    for (const auto& item : project->items) items.push_back({item.expression, item.alias});
    return std::make_unique<ops::ProjectOperator>(std::move(input), std::move(items), project->distinct,
                                                  dataManager_.get());
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertSort(LogicalPtr op) const {
    const auto* sort = static_cast<const logical::LogicalSort*>(op);
    OperatorPtr input = convert(sort->child.get());
    std::vector<ops::SortItem> items;
    items.reserve(sort->items.size());
    for (const auto& item : sort->items) items.push_back({item.expression, item.ascending});
    auto sorted = std::make_unique<ops::SortOperator>(std::move(input), std::move(items), dataManager_.get());
    // sortBounds_ is keyed by the logical operator's address, so a bound applies to this one sort.
    // Without an entry the operator stays as constructed, with no keepFirst() call.
    if (const auto bound = sortBounds_.find(op); bound != sortBounds_.end()) sorted->keepFirst(bound->second);
    return sorted;
}

// The aggregate items are built before the input because both count shortcuts take them as an
// argument. As a result, a bad percentile or an unknown function name throws before any child is
// converted.
std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertAggregate(LogicalPtr op) const {
    const auto* aggregate = static_cast<const logical::LogicalAggregate*>(op);
    std::vector<ops::AggregateItem> aggregates;
    aggregates.reserve(aggregate->aggregates.size());
    for (const auto& item : aggregate->aggregates) {
        ops::AggregateItem built;
        if (item.secondArgument) {
            // The percentile's value becomes part of the tree, which therefore depends on the
            // parameters of this conversion. The flag records that; it is set for a literal too,
            // and before the evaluation can throw.
            parametersRead_ = true;
            built.percentile = percentileOf(item.secondArgument.get(), parameters_);
        }
        built.function = aggregateKind(item.functionName);
        built.expression = item.argument;
        built.alias = item.alias;
        built.distinct = item.distinct;
        aggregates.push_back(std::move(built));
    }
    // The sources are tried in order, and a null result means that the shortcut does not apply.
    // The ordinary child is converted only when both decline, so a shortcut replaces that whole
    // subtree.
    OperatorPtr input = convertNodeCount(op, aggregates);
    if (!input) input = convertDegreeCount(op, aggregates);
    if (!input) input = convert(aggregate->child.get());

    std::vector<ops::GroupByItem> groups;
    groups.reserve(aggregate->groupByExpressions.size());
    for (size_t i = 0; i < aggregate->groupByExpressions.size(); ++i) {
        const auto& expression = aggregate->groupByExpressions[i];
        // The alias list may be shorter than the expression list. With two expressions and one
        // alias, the second gets an empty name here and then takes the text of its expression on
        // the next line.
        std::string alias = i < aggregate->groupByAliases.size() ? aggregate->groupByAliases[i] : std::string();
        // A null expression has no text to borrow, so its alias stays empty.
        if (alias.empty() && expression) alias = expression->toString();
        groups.push_back({expression, std::move(alias)});
    }
    return std::make_unique<ops::AggregateOperator>(std::move(input), std::move(aggregates), std::move(groups),
                                                    dataManager_.get());
}

}  // namespace graph::query
