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
// conditions their access path does not guarantee. They compare the way an
// index lookup does, so that a query returns the same rows with or without
// an index: integers and doubles by exact value (30 equals 30.0, 30 lies
// above 25.5), every other value as the query language compares it.

// Equality of a stored value with a wanted one. Numbers by exact value,
// lists element by element and maps entry by entry by this same test,
// everything else as PropertyValue's own equality; NaN equals nothing.
bool propertyValueMatches(const PropertyValue& stored, const PropertyValue& wanted);

// Whether the stored value lies within the bounds; a null bound is no
// bound. Numbers by exact value, other values in the query ordering (all
// maps equivalent); a NaN compared with a number fails every present bound.
bool propertyValueInRange(const PropertyValue& stored, const PropertyValue& lower, bool lowerInclusive,
                          const PropertyValue& upper, bool upperInclusive);

using RecordPredicate = std::function<bool(const execution::Record&)>;

// The node bound to variable carries every label id (0 is carried by none).
RecordPredicate multiLabelPredicate(std::string variable, std::vector<int64_t> labelIds);

}  // namespace graph::query
