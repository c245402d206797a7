#include <algorithm>
#include <set>
#include <stdexcept>

#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/expression_utils.hpp"
#include "query/expressions/list_expressions.hpp"
#include "query/logical/control_operators.hpp"
#include "query/logical/logical_plan_builder.hpp"
#include "query/logical/logical_plan_builder_support.hpp"
#include "query/logical/match_operators.hpp"

namespace graph::query::ir {

using logical::LogicalJoin;
using logical::LogicalNodeScan;
using logical::LogicalOperator;

namespace {

bool isBound(const std::unordered_set<std::string>& bound, const std::string& name) {
    return !name.empty() && bound.count(name) > 0;
}

// Whether a computed property value reads a name bound so far.
template <class Map>
bool readsBound(const Map& propertyExpressions, const std::unordered_set<std::string>& bound) {
    for (const auto& [key, expression] : propertyExpressions) {
        std::unordered_set<std::string> names;
        expressions::ExpressionUtils::collectVariables(expression.get(), names);
        for (const auto& name : names)
            if (isBound(bound, name)) return true;
    }
    return false;
}

// A part whose start or any later element an earlier part or the input
// binds, or whose property values read such a name ({id: row.s}), must
// extend the rows so far rather than be joined to them: on the far side of
// a join the name is unbound.
bool touchesBound(const PatternPartAST& part, const std::unordered_set<std::string>& bound) {
    if (isBound(bound, part.startNode.variable) || readsBound(part.startNode.propertyExpressions, bound)) return true;
    for (const auto& step : part.chain) {
        if (isBound(bound, step.node.variable) || isBound(bound, step.relationship.variable)) return true;
        if (readsBound(step.node.propertyExpressions, bound) || readsBound(step.relationship.propertyExpressions, bound))
            return true;
    }
    return false;
}

}  // namespace

// Builds one part. An element that is already bound is not bound again: a
// bound start node is read from the row (its labels and properties become
// filters); a bound chain node or relationship is reached under a hidden
// name and filtered to be the same entity. Every unnamed element binds under
// a hidden name of its own, so two unnamed elements never join as one. The
// names of the path's elements are appended to nodeNames and edgeNames when
// given.
LogicalPlanBuilder::PlanPtr LogicalPlanBuilder::buildPatternPart(const PatternPartAST& part, PlanPtr input,
                                                                  Bound& bound, std::vector<std::string>* nodeNames,
                                                                  std::vector<std::string>* edgeNames,
                                                                  std::vector<std::string>& patternEdges) {
    const bool named = nodeNames != nullptr;
    const auto& start = part.startNode;
    PlanPtr plan;
    std::string source = start.variable;

    if (isBound(bound, start.variable)) {
        plan = input ? std::move(input) : std::make_unique<logical::LogicalSingleRow>();
        for (const auto& label : start.labels) detail::addFilter(plan, detail::hasLabel(source, label));
        for (const auto& [key, value] : start.properties) {
            detail::addFilter(plan, detail::propertyEquals(source, key, value));
        }
        // A name bound to null matches no node. Labels, properties and hops
        // already drop such a row; a bare (b) needs its own test.
        if (start.labels.empty() && start.properties.empty() && start.propertyExpressions.empty() &&
            part.chain.empty()) {
            detail::addFilter(plan, std::make_shared<expressions::IsNullExpression>(
                                        std::make_unique<expressions::VariableReferenceExpression>(source), true));
        }
    } else {
        if (source.empty()) source = hiddenName();
        auto scan = std::make_unique<LogicalNodeScan>(source, start.labels, start.properties);
        if (input) {
            plan = std::make_unique<LogicalJoin>(std::move(input), std::move(scan));
        } else {
            plan = std::move(scan);
        }
    }
    addPatternFilters(plan, source, start.propertyExpressions, bound, {source});
    bound.insert(source);
    if (named) nodeNames->push_back(source);

    for (const auto& step : part.chain) {
        const auto& rel = step.relationship;
        const auto& node = step.node;
        if (rel.variableLength && (!rel.properties.empty() || !rel.propertyExpressions.empty())) {
            throw std::runtime_error(
                "Properties on a variable-length relationship are not supported; filter the relationships in WHERE "
                "instead.");
        }

        std::string target = node.variable;
        std::string sameNodeAs;
        if (isBound(bound, target)) {
            sameNodeAs = target;
            target = hiddenName();
        } else if (target.empty()) {
            target = hiddenName();
        }
        std::string edge = rel.variable;
        std::string sameEdgeAs;
        if (isBound(bound, edge)) {
            sameEdgeAs = edge;
            edge = hiddenName();
        } else if (edge.empty() && (!rel.variableLength || named)) {
            // An unnamed hop range binds nothing a later element could meet,
            // and naming it would build its relationship list on every row;
            // a named path reads that list, so there it needs a name.
            edge = hiddenName();
        }

        if (rel.variableLength) {
            auto hops = std::make_unique<logical::LogicalVarLengthTraversal>(std::move(plan), source, edge, target,
                                                                             rel.type, rel.direction, rel.minHops,
                                                                             rel.maxHops, node.labels, node.properties);
            hops->distinctEdges = patternEdges;
            if (!edge.empty()) {
                patternEdges.push_back(edge);
                rangeEdges_.insert(edge);
            }
            plan = std::move(hops);
        } else {
            auto hop = std::make_unique<logical::LogicalTraversal>(std::move(plan), source, edge, target, rel.type,
                                                                   rel.direction, node.labels, node.properties,
                                                                   rel.properties);
            hop->distinctEdges = patternEdges;
            if (!edge.empty()) patternEdges.push_back(edge);
            plan = std::move(hop);
        }
        // The hop binds its relationship and its node together, so either
        // map may read both.
        addPatternFilters(plan, target, node.propertyExpressions, bound, {target, edge});
        if (!sameNodeAs.empty()) detail::addFilter(plan, detail::sameEntity(target, sameNodeAs));
        if (!edge.empty()) addPatternFilters(plan, edge, rel.propertyExpressions, bound, {target, edge});
        if (!sameEdgeAs.empty()) detail::addFilter(plan, detail::sameEntity(edge, sameEdgeAs));

        const std::string& nodeName = sameNodeAs.empty() ? target : sameNodeAs;
        const std::string& edgeName = sameEdgeAs.empty() ? edge : sameEdgeAs;
        bound.insert(nodeName);
        if (!edgeName.empty()) bound.insert(edgeName);
        if (named) {
            nodeNames->push_back(nodeName);
            edgeNames->push_back(edgeName);
        }
        source = target;
    }
    return plan;
}

// The parts of one clause over input: each part extends the rows so far
// when it touches a bound name, else it is built alone and joined.
LogicalPlanBuilder::PlanPtr LogicalPlanBuilder::buildMatchParts(const MatchClause& clause, PlanPtr input,
                                                                 Bound& bound) {
    PlanPtr plan = std::move(input);
    const bool single = clause.patternParts.size() == 1;
    // The relationships of this clause bound so far: one pattern never binds
    // a relationship twice, while separate clauses may.
    std::vector<std::string> patternEdges;
    for (const auto& part : clause.patternParts) {
        std::vector<std::string> nodeNames;
        std::vector<std::string> edgeNames;
        const bool named = !part.pathVariable.empty();
        auto* nodes = named ? &nodeNames : nullptr;
        auto* edges = named ? &edgeNames : nullptr;
        if (!plan || single || touchesBound(part, bound)) {
            plan = buildPatternPart(part, std::move(plan), bound, nodes, edges, patternEdges);
        } else {
            std::vector<std::string> partEdges;
            auto right = buildPatternPart(part, nullptr, bound, nodes, edges, partEdges);
            plan = std::make_unique<LogicalJoin>(std::move(plan), std::move(right));
            // A range of hops binds a list, which id() cannot compare: such
            // pairs across a join stay unchecked.
            for (const auto& earlier : patternEdges) {
                for (const auto& own : partEdges) {
                    if (rangeEdges_.count(earlier) || rangeEdges_.count(own)) continue;
                    detail::addFilter(plan, detail::differentEntity(own, earlier));
                }
            }
            patternEdges.insert(patternEdges.end(), partEdges.begin(), partEdges.end());
        }
        if (named) {
            plan = std::make_unique<logical::LogicalNamedPath>(std::move(plan), part.pathVariable,
                                                               std::move(nodeNames), std::move(edgeNames));
            bound.insert(part.pathVariable);
        }
    }
    return plan;
}

void LogicalPlanBuilder::checkMatch(const MatchClause& clause, const logical::LogicalOperator* input) const {
    detail::Scope scope = scopeOf(input);
    for (const auto& part : clause.patternParts) {
        scope.add(part.pathVariable);
        scope.add(part.startNode.variable);
        for (const auto& step : part.chain) {
            scope.add(step.relationship.variable);
            scope.add(step.node.variable);
        }
    }
    for (const auto& part : clause.patternParts) {
        detail::requireReadableValues(part.startNode.propertyExpressions, scope);
        for (const auto& step : part.chain) {
            detail::requireReadableValues(step.relationship.propertyExpressions, scope);
            detail::requireReadableValues(step.node.propertyExpressions, scope);
        }
    }
    detail::refuseAggregates(clause.where.get(), "WHERE");
    detail::requireDefined(clause.where.get(), scope);
}

LogicalPlanBuilder::PlanPtr LogicalPlanBuilder::buildMatch(const MatchClause& clause, PlanPtr input) {
    if (clause.patternParts.empty()) return input;
    detail::requirePatternKinds(clause, detail::entityKindsOf(input.get()));
    checkMatch(clause, input.get());
    deferredFilters_.clear();

    if (clause.optional) {
        // A leading OPTIONAL MATCH still yields one row when nothing matches.
        if (!input) input = std::make_unique<logical::LogicalSingleRow>();
        // A name the input row binds already is not the pattern's to null.
        const Bound inputBound = boundBy(input.get());
        std::vector<std::string> optionalVariables;
        auto collect = [&](const std::string& name) {
            if (name.empty() || inputBound.count(name) > 0) return;
            for (const auto& seen : optionalVariables) {
                if (seen == name) return;
            }
            optionalVariables.push_back(name);
        };
        for (const auto& part : clause.patternParts) {
            collect(part.pathVariable);
            collect(part.startNode.variable);
            for (const auto& step : part.chain) {
                collect(step.relationship.variable);
                collect(step.node.variable);
            }
        }
        // The optional side is built on its own; the optional-match
        // operator pairs its rows with the input rows they agree with.
        Bound optionalBound;
        auto optionalPlan = buildMatchParts(clause, nullptr, optionalBound);
        // The optional side runs apart from the input rows, so a condition
        // (a property value of the pattern or the WHERE) that reads a name
        // only the input binds is checked on each joined row instead.
        std::vector<logical::ExpressionPtr> conditions = std::move(deferredFilters_);
        deferredFilters_.clear();
        if (clause.where) conditions.push_back(clause.where);
        logical::ExpressionPtr joinedCondition;
        for (auto& condition : conditions) {
            std::set<std::string> read;
            expressions::ExpressionUtils::collectFreeVariables(condition.get(), read);
            const bool own = std::all_of(read.begin(), read.end(),
                                         [&](const std::string& name) { return optionalBound.count(name) > 0; });
            if (own) {
                detail::addFilter(optionalPlan, std::move(condition));
            } else {
                joinedCondition = detail::bothOf(std::move(joinedCondition), std::move(condition));
            }
        }
        return std::make_unique<logical::LogicalOptionalMatch>(std::move(input), std::move(optionalPlan),
                                                               std::move(optionalVariables),
                                                               std::move(joinedCondition));
    }

    Bound bound = boundBy(input.get());
    auto plan = buildMatchParts(clause, std::move(input), bound);
    // Property values that read a name a later part binds.
    for (auto& filter : deferredFilters_) detail::addFilter(plan, std::move(filter));
    deferredFilters_.clear();
    if (clause.where) detail::addFilter(plan, clause.where);
    return plan;
}

}  // namespace graph::query::ir
