#pragma once

// Expression pieces the plan builder puts into filters, and the scope rules
// of clauses. Internal to the builder's and the projection analysis' .cpp
// files.

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/property_value.hpp"
#include "query/logical/logical_operator.hpp"

namespace graph::query::ir {
struct MatchClause;
struct ProjectionBody;
}  // namespace graph::query::ir

namespace graph::query::ir::detail {

using logical::ExpressionPtr;

// variable.key = value, for a constant value.
ExpressionPtr propertyEquals(const std::string& variable, const std::string& key, const PropertyValue& value);
// variable.key = a copy of expression (null reads as null).
ExpressionPtr propertyEqualsExpression(const std::string& variable, const std::string& key,
                                       const expressions::Expression* expression);
// Both conditions, either of them when the other is null.
ExpressionPtr bothOf(ExpressionPtr left, ExpressionPtr right);
// 'label' IN labels(variable)
ExpressionPtr hasLabel(const std::string& variable, const std::string& label);
// id(left) = id(right): the two names hold the same node or relationship.
ExpressionPtr sameEntity(const std::string& left, const std::string& right);
// id(left) <> id(right)
ExpressionPtr differentEntity(const std::string& left, const std::string& right);

// plan becomes a filter over plan with predicate.
void addFilter(std::unique_ptr<logical::LogicalOperator>& plan, ExpressionPtr predicate);

inline constexpr const char* HIDDEN_PREFIX = "__anon_";

// What a name stands for where a plan binds it to an entity, or to a value
// that can never be one (a list, a number, a count).
enum class EntityKind { Node, Relationship, Path, Value };
using EntityKinds = std::unordered_map<std::string, EntityKind>;

// The entity names plan's rows carry, with their kinds; a name a projection
// computes is listed as a value where its expression can give no entity.
EntityKinds entityKindsOf(const logical::LogicalOperator* plan);
// Refuses a pattern that uses a name as another kind than known gives it, or
// than an earlier element of the clause does.
void requirePatternKinds(const MatchClause& clause, EntityKinds known);
// Refuses a projection that names two columns alike.
void requireDistinctColumns(const ProjectionBody& body);
// A copy of expression in which each part written as an item of body reads
// that item's column instead, for a clause that sees only the columns.
ExpressionPtr readColumns(const expressions::Expression* expression, const ProjectionBody& body);
// Refuses an expression that reads a name outside visible; place and source
// name the clause and the projection before it for the message.
void requireInScope(const expressions::Expression* expression, const std::vector<std::string>& visible,
                    const std::string& place, const std::string& source);

// The names a clause may read. open: its rows may carry names that no plan
// lists (the fields of a procedure called without YIELD), so none is refused.
struct Scope {
    std::unordered_set<std::string> names;
    bool open = false;

    bool has(const std::string& name) const { return open || names.count(name) > 0; }
    void add(const std::string& name) {
        if (!name.empty()) names.insert(name);
    }
};

// Whether plan's rows may carry names its output list leaves out: a
// procedure called without YIELD, before any projection.
bool carriesUnlistedNames(const logical::LogicalOperator* plan);
// Whether a single-row leaf is reached from plan's root through no
// projection: the names injected into that row are still there.
bool keepsLeafRow(const logical::LogicalOperator* plan);

// Refuses a name, or an expression reading a name, that scope lacks:
// "Undefined variable: " and the name.
void requireDefined(const std::string& name, const Scope& scope);
void requireDefined(const expressions::Expression* expression, const Scope& scope);
// Refuses a value of a pattern's property map that calls an aggregate or
// reads a name scope lacks.
void requireReadableValues(const std::unordered_map<std::string, ExpressionPtr>& properties, const Scope& scope);
// Refuses an aggregate call anywhere in expression; place says where it
// stands ("WHERE", "SET").
void refuseAggregates(const expressions::Expression* expression, const std::string& place);
// Refuses an aggregate call that even a projection cannot compute (inside
// a comprehension or another aggregate).
void refuseNestedAggregates(const expressions::Expression* expression);

}  // namespace graph::query::ir::detail
