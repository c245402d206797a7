/*
 * Stacks the operators of RETURN, WITH, UNWIND, CALL, SET, REMOVE and DELETE on the plan built so
 * far, and makes the single-operator plans of index and constraint commands. Names are checked
 * against a plan before it is moved into its new parent, as the move empties the pointer the
 * checks read. RETURN and WITH meet in buildBody, which hands aggregating projections to
 * buildProjection and puts SKIP and LIMIT on top. Writing clauses raise the builder's mutation
 * flags; a CALL does so from the registry's entry.
 */
#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/expression_utils.hpp"
#include "query/logical/control_operators.hpp"
#include "query/logical/logical_plan_builder.hpp"
#include "query/logical/logical_plan_builder_support.hpp"
#include "query/logical/match_operators.hpp"
#include "query/logical/pipeline_validator.hpp"
#include "query/logical/projection_operators.hpp"
#include "query/logical/schema_operators.hpp"
#include "query/logical/update_operators.hpp"
#include "query/planner/procedure_registry.hpp"

namespace graph::query::ir {

using expressions::ExpressionUtils;
using expressions::VariableReferenceExpression;
using logical::LogicalProjectItem;

namespace {

std::string lowerCase(std::string text) {
    // The lambda takes unsigned char because tolower is undefined for negative char values, which
    // bytes above 127 can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

logical::ExpressionPtr cloneShared(const expressions::Expression* expression) {
    return expression ? logical::ExpressionPtr(expression->clone()) : nullptr;
}

std::string followMessage(const std::string& clause) {
    return PipelineValidator::errorMessage(clause, "MATCH or CREATE");
}

}  // namespace

void LogicalPlanBuilder::requireNamesInScope(const logical::LogicalOperator& input, const std::string& clause) const {
    // A subquery body may read outer names that no plan lists, so a list without names proves
    // nothing there.
    if (inSubqueryBody_) return;
    const auto names = input.getOutputVariables();
    // True for an empty list as well as for one of generated names only: a plan whose sole output
    // is __anon_0 is refused, unless outer variables exist.
    const bool none = outerVariables_.empty() && std::all_of(names.begin(), names.end(), [](const std::string& name) {
                          return name.rfind(detail::HIDDEN_PREFIX, 0) == 0;
                      });
    if (none) {
        throw std::runtime_error(clause + " * has no names to project: the clauses before it bind none.");
    }
}

// Sorts the items into direct aggregate calls, computed items that hold an aggregate somewhere
// inside, and grouping keys, then builds the aggregate and, where needed, a projection over it.
// For n.city AS city, count(n) + 1 AS c the key is n.city, the aggregate is count(n) under the
// placeholder __agg_0, and the computed item becomes __agg_0 + 1, evaluated in the projection.
LogicalPlanBuilder::PlanPtr LogicalPlanBuilder::buildProjection(const ProjectionBody& body, PlanPtr input) {
    std::vector<logical::LogicalAggItem> aggregates;
    std::vector<logical::ExpressionPtr> keys;
    std::vector<std::string> keyAliases;
    std::vector<std::string> callAliases;
    std::vector<LogicalProjectItem> computed;
    std::vector<const ProjectionItem*> computedSources;  // parallel to computed
    std::size_t counter = 0;  // "__agg_" names start at 0 in every projection

    for (const auto& item : body.items) {
        // The expression type is tested beside the flag because the cast below is unchecked.
        if (item.isAggregateCall && item.expression &&
            item.expression->getExpressionType() == expressions::ExpressionType::FUNCTION_CALL) {
            const auto* call = static_cast<const expressions::FunctionCallExpression*>(item.expression.get());
            const auto name = lowerCase(call->getFunctionName());
            const auto& arguments = call->getArguments();
            logical::LogicalAggItem aggregate;
            aggregate.functionName = name;
            aggregate.argument = arguments.empty() ? nullptr : cloneShared(arguments[0].get());
            // A direct call's result is bound to the item's own alias, so it needs no placeholder
            // and no projection to rename it.
            aggregate.alias = item.alias;
            aggregate.distinct = call->isDistinct();
            if ((name == "percentiledisc" || name == "percentilecont") && arguments.size() >= 2) {
                aggregate.secondArgument = cloneShared(arguments[1].get());
            }
            aggregates.push_back(std::move(aggregate));
            callAliases.push_back(item.alias);
        } else if (item.containsAggregate) {
            // Appends the calls it finds to aggregates; the shared counter keeps the placeholders
            // of several computed items apart.
            auto rewritten = ExpressionUtils::extractAndReplaceAggregates(item.expression.get(), aggregates, counter);
            computed.push_back({logical::ExpressionPtr(std::move(rewritten)), item.alias});
            computedSources.push_back(&item);
        } else {
            keys.push_back(item.expression);
            keyAliases.push_back(item.alias);
        }
    }

    // Above the aggregate a row holds only the keys and the aggregates, so
    // the rest of a computed item must be made of grouping keys: a key
    // written in it reads the key's column, and any other name is refused
    // rather than read as null.
    std::vector<std::unique_ptr<VariableReferenceExpression>> keyColumns;
    // Holds raw pointers to expressions that keyColumns owns, so that vector must live until the
    // substitution is done; growing it moves the owners, not the expressions.
    std::unordered_map<std::string, const expressions::Expression*> keyTexts;
    for (size_t i = 0; i < keys.size(); ++i) {
        const auto type = keys[i] ? keys[i]->getExpressionType() : expressions::ExpressionType::LITERAL;
        // Keys of other shapes are not matched by text. With n.age + 1 as a key, a computed n.age
        // + 1 + count(*) still reads n and is refused below unless a key's alias is n.
        if (type != expressions::ExpressionType::VARIABLE && type != expressions::ExpressionType::PROPERTY_ACCESS) {
            continue;
        }
        keyColumns.push_back(std::make_unique<VariableReferenceExpression>(keyAliases[i]));
        // emplace keeps the first of two keys with the same text, so with n.x AS a, n.x AS b a
        // computed n.x reads a.
        keyTexts.emplace(keys[i]->toString(), keyColumns.back().get());
    }
    for (size_t i = 0; i < computed.size(); ++i) {
        // With the key n.age AS age, n.age + count(*) turns into age + __agg_0, and the two names
        // it reads are then found among the key aliases and the aggregates. The substitution must
        // come first, or n would be refused.
        computed[i].expression = ExpressionUtils::substituteVariables(computed[i].expression.get(), keyTexts);
        std::set<std::string> read;
        ExpressionUtils::collectFreeVariables(computed[i].expression.get(), read);
        for (const auto& name : read) {
            const bool isKey = std::find(keyAliases.begin(), keyAliases.end(), name) != keyAliases.end();
            const bool isAggregate = std::any_of(aggregates.begin(), aggregates.end(),
                                                 [&name](const auto& aggregate) { return aggregate.alias == name; });
            if (isKey || isAggregate) continue;
            throw std::runtime_error("The expression " + computedSources[i]->expression->toString() +
                                     " mixes an aggregate with the name " + name +
                                     ", which is not a grouping key; project " + name +
                                     " as a column of its own or read it inside the aggregate.");
        }
    }

    // The aggregate lays out its keys before its calls; a projection puts the
    // columns back in the order the query wrote them.
    std::vector<std::string> aggregateOrder = keyAliases;
    // For count(*) AS c, n.city AS city this gives city, c against the written c, city, so a
    // projection is needed.
    aggregateOrder.insert(aggregateOrder.end(), callAliases.begin(), callAliases.end());
    std::vector<std::string> writtenOrder;
    for (const auto& item : body.items) writtenOrder.push_back(item.alias);

    PlanPtr plan = std::make_unique<logical::LogicalAggregate>(std::move(input), std::move(keys),
                                                               std::move(aggregates), keyAliases);
    // The aggregate alone is enough when its layout is already the written one. DISTINCT adds
    // nothing then: all keys are columns and each group has its own key values.
    if (computed.empty() && aggregateOrder == writtenOrder) return plan;
    std::vector<LogicalProjectItem> items;
    std::size_t nextComputed = 0;
    for (const auto& item : body.items) {
        // Has to pick exactly the items the first loop put into computed, because nextComputed
        // walks that list in step with them.
        if (item.containsAggregate && !(item.isAggregateCall && item.expression &&
                                        item.expression->getExpressionType() ==
                                            expressions::ExpressionType::FUNCTION_CALL)) {
            items.push_back(std::move(computed[nextComputed++]));
        } else {
            // Keys and direct calls are already columns named by their alias; evaluating the
            // item's expression again would read names the aggregate no longer carries.
            items.push_back({std::make_shared<VariableReferenceExpression>(item.alias), item.alias});
        }
    }
    return std::make_unique<logical::LogicalProject>(std::move(plan), std::move(items), body.distinct);
}

// The body of RETURN or WITH over a present plan.
LogicalPlanBuilder::PlanPtr LogicalPlanBuilder::buildBody(const ProjectionBody& body, PlanPtr plan) {
    auto sortItems = [&] {
        std::vector<logical::LogicalSortItem> items;
        for (const auto& item : body.orderBy) items.push_back({item.expression, item.ascending});
        return items;
    };
    if (!body.returnAll) detail::requireDistinctColumns(body);
    // Items read the rows before the projection; ORDER BY reads them and
    // the aliases (rewritten to the columns or the aliased expressions).
    detail::Scope scope = scopeOf(plan.get());
    for (const auto& item : body.items) {
        detail::requireDefined(item.expression.get(), scope);
        detail::refuseNestedAggregates(item.expression.get());
    }
    // Aliases join the scope only after the items are checked: in 1 AS a, a + 1 AS b the a must
    // come from the input, while ORDER BY a may mean the alias.
    for (const auto& item : body.items) scope.add(item.alias);
    for (const auto& item : body.orderBy) {
        detail::requireDefined(item.expression.get(), scope);
        detail::refuseAggregates(item.expression.get(), "ORDER BY");
    }
    if (body.returnAll) {
        // * projects nothing, but ORDER BY still sorts and DISTINCT still
        // removes duplicate rows of the visible variables.
        if (!body.orderBy.empty()) plan = std::make_unique<logical::LogicalSort>(std::move(plan), sortItems());
        if (body.distinct) {
            std::vector<LogicalProjectItem> items;
            std::set<std::string> seen;
            for (const auto& name : plan->getOutputVariables()) {
                // Leaves out generated names and keeps the first of a name listed twice, so the
                // projection has one column per visible name.
                if (name.rfind(detail::HIDDEN_PREFIX, 0) == 0 || !seen.insert(name).second) continue;
                items.push_back({std::make_shared<VariableReferenceExpression>(name), name});
            }
            plan = std::make_unique<logical::LogicalProject>(std::move(plan), std::move(items), true);
        }
    } else if (body.hasAggregation) {
        plan = buildProjection(body, std::move(plan));
        if (!body.orderBy.empty()) {
            // Above an aggregation only its columns are left to sort on.
            const auto columns = plan->getOutputVariables();
            // The earlier check also let the input's names through; after count(*) AS c, ORDER BY
            // c passes here and ORDER BY n.age does not.
            for (const auto& item : body.orderBy) {
                detail::requireInScope(item.expression.get(), columns, "ORDER BY", "the aggregating projection");
            }
            plan = std::make_unique<logical::LogicalSort>(std::move(plan), sortItems());
        }
    } else {
        // Sorting goes below the projection here, so RETURN n.name ORDER BY n.age can still read
        // n, which the projection drops.
        if (!body.orderBy.empty()) plan = std::make_unique<logical::LogicalSort>(std::move(plan), sortItems());
        if (!body.items.empty()) {
            std::vector<LogicalProjectItem> items;
            for (const auto& item : body.items) items.push_back({item.expression, item.alias});
            plan = std::make_unique<logical::LogicalProject>(std::move(plan), std::move(items), body.distinct);
        }
    }
    // Skip sits below limit: SKIP 5 LIMIT 10 passes rows 6 to 15, while the other order would pass
    // 6 to 10.
    if (body.skip) plan = std::make_unique<logical::LogicalSkip>(std::move(plan), *body.skip);
    if (body.limit) plan = std::make_unique<logical::LogicalLimit>(std::move(plan), *body.limit);
    return plan;
}

LogicalPlanBuilder::PlanPtr LogicalPlanBuilder::buildReturn(const ProjectionBody& body, PlanPtr input) {
    // A RETURN may open a query, as in RETURN 1; the plan that comes back is dereferenced below,
    // so it must not be null.
    auto plan = PipelineValidator::ensureValidLogicalPipeline(std::move(input), "RETURN",
                                                              PipelineValidator::ValidationMode::AllowEmpty);
    if (body.returnAll && body.items.empty()) requireNamesInScope(*plan, "RETURN");
    return buildBody(body, std::move(plan));
}

LogicalPlanBuilder::PlanPtr LogicalPlanBuilder::buildWith(const WithClause& clause, PlanPtr input) {
    if (!input) throw std::runtime_error(followMessage("WITH"));
    const auto& body = clause.body;
    if (body.returnAll && body.items.empty()) requireNamesInScope(*input, "WITH");
    // A first, wide check that accepts input names and aliases alike; the later requireInScope
    // calls narrow it to what the projected rows can offer.
    if (clause.where) {
        detail::Scope scope = scopeOf(input.get());
        for (const auto& item : body.items) scope.add(item.alias);
        detail::requireDefined(clause.where.get(), scope);
        detail::refuseAggregates(clause.where.get(), "WHERE");
    }
    // WITH * drops no named column, so the filter can go straight on top. As in the other paths it
    // lands above SKIP and LIMIT and tests only the rows they leave.
    if (!clause.where || body.returnAll) {
        auto plan = buildBody(body, std::move(input));
        if (clause.where) detail::addFilter(plan, clause.where);
        return plan;
    }
    std::vector<std::string> columns;
    for (const auto& item : body.items) columns.push_back(item.alias);
    auto visible = columns;
    visible.insert(visible.end(), outerVariables_.begin(), outerVariables_.end());

    if (body.hasAggregation || body.distinct) {
        // The WHERE sees only the rows the projection leaves; after DISTINCT
        // a part written as one of the items reads its column, which holds
        // the same value on every row it stands for.
        auto where = body.hasAggregation ? clause.where : detail::readColumns(clause.where.get(), body);
        // After n.city AS city, count(*) AS c, a WHERE on c passes and one on n.age is refused,
        // since n is gone from the rows.
        detail::requireInScope(where.get(), visible, "WITH ... WHERE", "the WITH");
        auto plan = buildBody(body, std::move(input));
        detail::addFilter(plan, std::move(where));
        return plan;
    }

    // Each row of the WITH stands for one row before it, so the WHERE may
    // also read the names bound before it: those the projection drops are
    // carried through it and dropped after the filter.
    const auto before = input->getOutputVariables();
    std::set<std::string> read;
    ExpressionUtils::collectFreeVariables(clause.where.get(), read);
    // For n.name AS name WHERE n.age > 30 the filter reads n, which the input binds and the
    // projection drops: carrying becomes name, n, the filter runs on both, and the last projection
    // keeps name alone. Working on a copy leaves the clause record as it was.
    ProjectionBody carrying = body;
    for (const auto& name : read) {
        // An alias hides an earlier variable of the same name, so after n.age AS n the WHERE reads
        // the new n and nothing is carried.
        if (std::find(visible.begin(), visible.end(), name) != visible.end()) continue;
        if (std::find(before.begin(), before.end(), name) == before.end()) continue;
        carrying.items.push_back({std::make_shared<VariableReferenceExpression>(name), name});
        visible.push_back(name);
    }
    detail::requireInScope(clause.where.get(), visible, "WITH ... WHERE", "the WITH");
    const bool carried = carrying.items.size() > body.items.size();
    auto plan = buildBody(carried ? carrying : body, std::move(input));
    detail::addFilter(plan, clause.where);
    if (carried) {
        std::vector<LogicalProjectItem> items;
        for (const auto& name : columns) items.push_back({std::make_shared<VariableReferenceExpression>(name), name});
        plan = std::make_unique<logical::LogicalProject>(std::move(plan), std::move(items), false);
    }
    return plan;
}

LogicalPlanBuilder::PlanPtr LogicalPlanBuilder::buildUnwind(const UnwindClause& clause, PlanPtr input) {
    requireReadable(clause.listExpression.get(), input.get(), "UNWIND");
    auto plan = PipelineValidator::ensureValidLogicalPipeline(std::move(input), "UNWIND",
                                                              PipelineValidator::ValidationMode::AllowEmpty);
    // An empty listValues means the list comes from listExpression, so a literal list of no
    // elements has to arrive that way as well.
    if (!clause.listValues.empty()) {
        return std::make_unique<logical::LogicalUnwind>(std::move(plan), clause.alias, clause.listValues);
    }
    return std::make_unique<logical::LogicalUnwind>(std::move(plan), clause.alias, clause.listExpression);
}

LogicalPlanBuilder::PlanPtr LogicalPlanBuilder::buildCall(const CallClause& clause, PlanPtr input) {
    // The call runs once, apart from the rows of earlier clauses, so its
    // arguments can only be constants and parameters.
    for (const auto& argument : clause.argumentExpressions) {
        detail::refuseAggregates(argument.get(), "the arguments of " + clause.procedureName);
        std::set<std::string> names;
        ExpressionUtils::collectVariables(argument.get(), names);
        // The set is ordered, so the message gives the alphabetically first variable.
        if (!names.empty()) {
            throw std::runtime_error("The arguments of procedure " + clause.procedureName +
                                     " cannot read the variable " + *names.begin() +
                                     "; pass constants or parameters.");
        }
    }
    // Without a registry, or for a name it does not hold, the flags stay as they are and no error
    // is raised here.
    if (registry_) {
        if (const auto* entry = registry_->find(clause.procedureName)) {
            if (entry->mutatesData) mutatesData_ = true;
            if (entry->mutatesSchema) mutatesSchema_ = true;
        }
    }
    PlanPtr plan = std::make_unique<logical::LogicalCallProcedure>(clause.procedureName, clause.arguments,
                                                                   clause.argumentExpressions);
    if (!clause.yieldItems.empty()) {
        std::vector<LogicalProjectItem> items;
        // YIELD score AS s reads the call's column score and binds it as s; columns not yielded
        // are dropped.
        for (const auto& [field, variable] : clause.yieldItems) {
            items.push_back({std::make_shared<VariableReferenceExpression>(field), variable});
        }
        plan = std::make_unique<logical::LogicalProject>(std::move(plan), std::move(items), false);
    }
    // After an earlier clause, WHERE may read that clause's names too, so it
    // filters the joined rows.
    if (input) plan = std::make_unique<logical::LogicalJoin>(std::move(input), std::move(plan));
    if (clause.where) {
        requireReadable(clause.where.get(), plan.get(), "WHERE");
        detail::addFilter(plan, clause.where);
    }
    return plan;
}

LogicalPlanBuilder::PlanPtr LogicalPlanBuilder::buildSet(const SetClause& clause, PlanPtr input) {
    mutatesData_ = true;
    if (!input) throw std::runtime_error(followMessage("SET"));
    const detail::Scope scope = scopeOf(input.get());
    for (const auto& item : clause.items) {
        detail::requireDefined(item.variable, scope);
        detail::refuseAggregates(item.value.get(), "SET");
        detail::requireDefined(item.value.get(), scope);
    }
    std::vector<logical::LogicalSetItem> items;
    items.reserve(clause.items.size());
    for (const auto& item : clause.items) {
        // Kinds other than 1 and 2 fall back to 0, the property assignment.
        const int kind = item.kind == 1 || item.kind == 2 ? item.kind : 0;
        items.push_back({kind, item.variable, item.key, item.value});
    }
    return std::make_unique<logical::LogicalSet>(std::move(items), std::move(input));
}

LogicalPlanBuilder::PlanPtr LogicalPlanBuilder::buildRemove(const RemoveClause& clause, PlanPtr input) {
    mutatesData_ = true;
    if (!input) throw std::runtime_error(followMessage("REMOVE"));
    const detail::Scope scope = scopeOf(input.get());
    for (const auto& item : clause.items) detail::requireDefined(item.variable, scope);
    std::vector<logical::LogicalRemoveItem> items;
    items.reserve(clause.items.size());
    for (const auto& item : clause.items) items.push_back({item.kind == 0 ? 0 : 1, item.variable, item.key});
    return std::make_unique<logical::LogicalRemove>(std::move(items), std::move(input));
}

LogicalPlanBuilder::PlanPtr LogicalPlanBuilder::buildDelete(const DeleteClause& clause, PlanPtr input) {
    mutatesData_ = true;
    if (!input) throw std::runtime_error(followMessage("DELETE"));
    const Bound bound = boundBy(input.get());
    for (const auto& name : clause.expressions) {
        // Entries are compared as whole names with what the input lists or the outer row binds, so
        // each must be a variable.
        if (bound.count(name) == 0) {
            throw std::runtime_error("DELETE cannot delete " + name + ": it is not bound by an earlier clause.");
        }
    }
    return std::make_unique<logical::LogicalDelete>(clause.expressions, clause.detach, std::move(input));
}

// Takes no input and raises no flag, because listing changes nothing.
LogicalPlanBuilder::PlanPtr LogicalPlanBuilder::buildShowIndexes(const ShowIndexesClause&) {
    return std::make_unique<logical::LogicalShowIndexes>();
}

LogicalPlanBuilder::PlanPtr LogicalPlanBuilder::buildShowConstraints(const ShowConstraintsClause&) {
    return std::make_unique<logical::LogicalShowConstraints>();
}

LogicalPlanBuilder::PlanPtr LogicalPlanBuilder::buildCreateIndex(const CreateIndexClause& clause) {
    mutatesSchema_ = true;
    if (clause.properties.size() == 1) {
        return std::make_unique<logical::LogicalCreateIndex>(clause.name, clause.label, clause.properties[0]);
    }
    return std::make_unique<logical::LogicalCreateIndex>(clause.name, clause.label, clause.properties);
}

LogicalPlanBuilder::PlanPtr LogicalPlanBuilder::buildDropIndex(const DropIndexClause& clause) {
    mutatesSchema_ = true;
    return std::make_unique<logical::LogicalDropIndex>(clause.name, clause.label, clause.property);
}

LogicalPlanBuilder::PlanPtr LogicalPlanBuilder::buildCreateVectorIndex(const CreateVectorIndexClause& clause) {
    mutatesSchema_ = true;
    return std::make_unique<logical::LogicalCreateVectorIndex>(clause.name, clause.label, clause.property,
                                                               clause.dimension, clause.metric);
}

LogicalPlanBuilder::PlanPtr LogicalPlanBuilder::buildCreateConstraint(const CreateConstraintClause& clause) {
    mutatesSchema_ = true;
    return std::make_unique<logical::LogicalCreateConstraint>(clause.name, clause.entityType, clause.constraintType,
                                                              clause.label, clause.properties, clause.propertyType);
}

LogicalPlanBuilder::PlanPtr LogicalPlanBuilder::buildDropConstraint(const DropConstraintClause& clause) {
    mutatesSchema_ = true;
    // Whether the constraint exists is not looked up here; ifExists travels to the operator.
    return std::make_unique<logical::LogicalDropConstraint>(clause.name, clause.ifExists);
}

}  // namespace graph::query::ir
