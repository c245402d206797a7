#pragma once

#include "core/property_value.hpp"
#include "query/expressions/value_comparison.hpp"

namespace graph::query::execution::operators {

// The ascending ORDER BY order, a total preorder: the query ordering of
// values with NaN after every number and null after everything. Descending
// reverses it whole, which puts null first.
inline int compareForOrderBy(const PropertyValue& a, const PropertyValue& b) {
    if (a.isNull() || b.isNull()) return a.isNull() == b.isNull() ? 0 : (a.isNull() ? 1 : -1);
    return expressions::compareValuesForSort(a, b);
}

}  // namespace graph::query::execution::operators
