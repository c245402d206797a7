#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/property_value.hpp"

namespace graph::query::execution {
class Record;
}

namespace graph::query {

// The row tests the converter stacks above scans and expansions for the
// conditions their access path does not guarantee. They compare as the
// query language does, so that a query returns the same rows with or
// without an index.

// A pattern's constant against a stored value, as = compares them: kinds
// strictly (30 never equals 30.0, [1] never [1.0]); NaN equals nothing.
bool propertyValueMatches(const PropertyValue& stored, const PropertyValue& wanted);

// Whether the stored value lies within the bounds, as < and > order values
// (integers and doubles by exact value: 30 lies above 25.5); a null bound
// is no bound. Numbers by exact value, other values in the query ordering (all
// maps equivalent); a NaN compared with a number fails every present bound.
bool propertyValueInRange(const PropertyValue& stored, const PropertyValue& lower, bool lowerInclusive,
                          const PropertyValue& upper, bool upperInclusive);

using RecordPredicate = std::function<bool(const execution::Record&)>;

// The node bound to variable carries every label id (0 is carried by none).
RecordPredicate multiLabelPredicate(std::string variable, std::vector<int64_t> labelIds);

}  // namespace graph::query
