#pragma once

#include <optional>

#include "core/property_value.hpp"

namespace graph::query::expressions {

// The one ordering of values for the query language. Integers and doubles
// are one kind, numbers, and order by exact value (the integer 2^53 + 1 is
// above the double 2^53; 3 < 2.5 is false). Other alternatives order by
// their position: null, bool, number, string, list, map, date, date-time,
// duration. Within one alternative: false before true; strings byte by byte;
// lists element by element by this same ordering, a proper prefix first; all
// maps are equivalent; dates and date-times by instant; durations by
// months * 30 + days, then nanoseconds.
//
// Equality stays type-strict (1 = 1.0 is false): that is PropertyValue's
// operator==, used by =, IN, CASE, DISTINCT and grouping.
// PropertyValue::operator< is the index key order and is not this ordering.

// For <, >, <=, >=: negative, zero or positive; empty when the two are
// unordered, which happens when a NaN meets a number (in lists too). Every
// ordering operator is then false.
std::optional<int> compareValues(const PropertyValue& left, const PropertyValue& right);

// A total order for sorting, min, max and percentiles: as compareValues,
// with NaN after every number and equal to itself.
int compareValuesForSort(const PropertyValue& left, const PropertyValue& right);

// Type-strict equality; NaN equals nothing.
inline bool valuesEqual(const PropertyValue& left, const PropertyValue& right) { return left == right; }

}  // namespace graph::query::expressions
