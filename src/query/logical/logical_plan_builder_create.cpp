#include <stdexcept>

#include "query/logical/control_operators.hpp"
#include "query/logical/create_merge_operators.hpp"
#include "query/logical/logical_plan_builder.hpp"
#include "query/logical/logical_plan_builder_support.hpp"

namespace graph::query::ir {

using logical::LogicalOperator;

namespace {

// A key written twice keeps the later value.
PropertyMap propertyMap(const NodePatternAST& node) {
    PropertyMap map;
    for (const auto& [key, value] : node.properties) map[key] = value;
    return map;
}

void putOnTop(std::unique_ptr<LogicalOperator>& plan, std::unique_ptr<LogicalOperator> op) {
    if (plan) op->setChild(0, std::move(plan));
    plan = std::move(op);
}

int setItemKind(int32_t kind) { return kind == 1 || kind == 2 ? kind : 0; }

std::vector<logical::MergeSetAction> toMergeSetActions(const std::vector<SetItemAST>& items) {
    std::vector<logical::MergeSetAction> actions;
    actions.reserve(items.size());
    for (const auto& item : items) {
        actions.push_back(logical::MergeSetAction{item.variable, item.key, item.value, setItemKind(item.kind)});
    }
    return actions;
}

}  // namespace

LogicalPlanBuilder::PlanPtr LogicalPlanBuilder::buildCreate(const CreateClause& clause, PlanPtr input) {
    mutatesData_ = true;
    PlanPtr plan = std::move(input);
    // A bound node is reused as it is: labels or properties written on it
    // would be dropped, so they are refused.
    Bound bound = boundBy(plan.get());
    // A value may read the input's names and the elements created before it.
    detail::Scope scope = scopeOf(plan.get());
    auto nameOf = [&](const NodePatternAST& node) {
        if (node.variable.empty()) return hiddenName();
        if (bound.count(node.variable) > 0 &&
            (!node.labels.empty() || !node.properties.empty() || !node.propertyExpressions.empty())) {
            throw std::runtime_error("CREATE cannot add labels or properties to " + node.variable +
                                     ", which is already bound; use SET to change it.");
        }
        bound.insert(node.variable);
        return node.variable;
    };
    for (const auto& part : clause.patternParts) {
        // A bound node on its own would create nothing.
        if (part.chain.empty() && bound.count(part.startNode.variable) > 0) {
            throw std::runtime_error("CREATE cannot create the node " + part.startNode.variable +
                                     ", which is already bound; create a new node or a relationship to it.");
        }
        // A bound end of a relationship gets no create operator: it would
        // only pass the row on (and show in EXPLAIN as a write), while the
        // relationship itself refuses an end that is not a node.
        auto createNode = [&](const NodePatternAST& node) {
            const bool reused = !node.variable.empty() && bound.count(node.variable) > 0;
            detail::requireReadableValues(node.propertyExpressions, scope);
            std::string name = nameOf(node);
            scope.add(name);
            if (!reused) {
                putOnTop(plan, std::make_unique<logical::LogicalCreateNode>(name, node.labels, propertyMap(node),
                                                                            node.propertyExpressions));
            }
            return name;
        };
        std::string previous = createNode(part.startNode);
        for (const auto& step : part.chain) {
            const auto& rel = step.relationship;
            if (rel.variableLength) {
                throw std::runtime_error("CREATE cannot create a variable-length relationship.");
            }
            if (rel.type.empty()) {
                throw std::runtime_error("A relationship created by CREATE must have a type.");
            }
            if (rel.direction != "out" && rel.direction != "in") {
                throw std::runtime_error("A relationship created by CREATE must have a direction: write -> or <-.");
            }
            std::string target = createNode(step.node);
            detail::requireReadableValues(rel.propertyExpressions, scope);
            std::string edge = rel.variable.empty() ? hiddenName() : rel.variable;
            scope.add(edge);
            const bool reversed = rel.direction == "in";
            putOnTop(plan, std::make_unique<logical::LogicalCreateEdge>(edge, rel.type, rel.properties,
                                                                        reversed ? target : previous,
                                                                        reversed ? previous : target,
                                                                        rel.propertyExpressions));
            previous = target;
        }
    }
    return plan;
}

LogicalPlanBuilder::PlanPtr LogicalPlanBuilder::buildMerge(const MergeClause& clause, PlanPtr input) {
    mutatesData_ = true;
    auto onCreate = toMergeSetActions(clause.onCreate);
    auto onMatch = toMergeSetActions(clause.onMatch);
    const auto& part = clause.pattern;
    const auto& start = part.startNode;
    PlanPtr plan = std::move(input);
    const Bound bound = boundBy(plan.get());

    for (const auto& step : part.chain) {
        if (step.relationship.variableLength) {
            throw std::runtime_error("MERGE cannot merge a variable-length relationship.");
        }
        if (step.relationship.type.empty()) {
            throw std::runtime_error("A relationship merged by MERGE must have a type.");
        }
    }
    // ON CREATE and ON MATCH change what the pattern or an earlier clause bound.
    auto requireKnown = [&](const std::vector<SetItemAST>& items, const char* list) {
        for (const auto& item : items) {
            bool known = bound.count(item.variable) > 0 || item.variable == start.variable;
            for (const auto& step : part.chain) {
                known = known || item.variable == step.node.variable || item.variable == step.relationship.variable;
            }
            if (!known || item.variable.empty()) {
                throw std::runtime_error(std::string("MERGE ... ") + list + " SET cannot change " + item.variable +
                                         ": it is not bound by the MERGE pattern or an earlier clause.");
            }
        }
    };
    requireKnown(clause.onCreate, "ON CREATE");
    requireKnown(clause.onMatch, "ON MATCH");

    // The pattern's values read the input's names; the actions also read
    // what the pattern binds.
    detail::Scope scope = scopeOf(plan.get());
    detail::requireReadableValues(start.propertyExpressions, scope);
    for (const auto& step : part.chain) {
        detail::requireReadableValues(step.relationship.propertyExpressions, scope);
        detail::requireReadableValues(step.node.propertyExpressions, scope);
    }
    scope.add(start.variable);
    for (const auto& step : part.chain) {
        scope.add(step.relationship.variable);
        scope.add(step.node.variable);
    }
    auto requireReadableActions = [&scope](const std::vector<SetItemAST>& items, const char* place) {
        for (const auto& item : items) {
            detail::refuseAggregates(item.value.get(), place);
            detail::requireDefined(item.value.get(), scope);
        }
    };
    requireReadableActions(clause.onCreate, "ON CREATE SET");
    requireReadableActions(clause.onMatch, "ON MATCH SET");

    // A bound node is taken as the row holds it: labels or properties
    // written on it would be dropped.
    auto requirePlain = [&](const NodePatternAST& node) {
        if (bound.count(node.variable) == 0) return;
        if (!node.labels.empty() || !node.properties.empty() || !node.propertyExpressions.empty()) {
            throw std::runtime_error("MERGE cannot add labels or properties to " + node.variable +
                                     ", which is already bound; use SET to change it.");
        }
    };

    if (part.chain.empty()) {
        requirePlain(start);
        // An unnamed node gets a name of its own: under one shared name a
        // later MERGE would take this node for its own and skip.
        const std::string variable = start.variable.empty() ? hiddenName() : start.variable;
        putOnTop(plan, std::make_unique<logical::LogicalMergeNode>(variable, start.labels, propertyMap(start),
                                                                   std::move(onCreate), std::move(onMatch),
                                                                   start.propertyExpressions));
        return plan;
    }

    // A node merged on its own binds whichever node matches first, so the
    // relationship would hang on an arbitrary node: every node of a path
    // must come bound from an earlier clause.
    auto requireBound = [&](const NodePatternAST& node) {
        if (node.variable.empty() || bound.count(node.variable) == 0) {
            const std::string shown = node.variable.empty() ? "an unnamed node" : "node " + node.variable;
            throw std::runtime_error("MERGE of a relationship needs both end nodes bound by an earlier clause, but " +
                                     shown + " is not bound; MERGE the nodes first, then the relationship.");
        }
        requirePlain(node);
    };
    requireBound(start);
    for (const auto& step : part.chain) requireBound(step.node);
    if (!plan) plan = std::make_unique<logical::LogicalSingleRow>();

    std::string source = start.variable;
    for (std::size_t i = 0; i < part.chain.size(); ++i) {
        const auto& step = part.chain[i];
        const bool last = i + 1 == part.chain.size();
        const std::string edge = step.relationship.variable.empty() ? hiddenName() : step.relationship.variable;
        plan = std::make_unique<logical::LogicalMergeEdge>(
            std::move(plan), source, edge, step.node.variable, step.relationship.type,
            step.relationship.direction, step.relationship.properties,
            last ? std::move(onCreate) : std::vector<logical::MergeSetAction>{},
            last ? std::move(onMatch) : std::vector<logical::MergeSetAction>{},
            step.relationship.propertyExpressions);
        source = step.node.variable;
    }
    return plan;
}

}  // namespace graph::query::ir
