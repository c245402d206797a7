#pragma once

// Expression pieces the plan builder puts into filters. Internal to the
// builder's .cpp files.

#include <memory>
#include <string>

#include "core/property_value.hpp"
#include "query/logical/logical_operator.hpp"

namespace graph::query::ir::detail {

using logical::ExpressionPtr;

// variable.key = value, for a constant value.
ExpressionPtr propertyEquals(const std::string& variable, const std::string& key, const PropertyValue& value);
// 'label' IN labels(variable)
ExpressionPtr hasLabel(const std::string& variable, const std::string& label);
// id(left) = id(right): the two names hold the same node or relationship.
ExpressionPtr sameEntity(const std::string& left, const std::string& right);
// id(left) <> id(right)
ExpressionPtr differentEntity(const std::string& left, const std::string& right);

// plan becomes a filter over plan with predicate.
void addFilter(std::unique_ptr<logical::LogicalOperator>& plan, ExpressionPtr predicate);

inline constexpr const char* HIDDEN_PREFIX = "__anon_";

}  // namespace graph::query::ir::detail
