#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/property_value.hpp"

namespace graph::query::indexes::keycodec {

// Byte strings that compare correctly as plain strings.
//
// A text is written with every 0x00 as 0x00 0xFF and closed by 0x00 0x00,
// so no encoded text is a prefix of another one's encoding, and a prefix of
// whole encoded parts selects exactly the keys that begin with those parts.

void appendText(std::string& out, const std::string& text);
// An unsigned number as its byte count (1 to 8) and its big-endian bytes:
// shorter numbers sort first, equal lengths by value.
void appendOrderedUnsigned(std::string& out, uint64_t value);

// One value with its type: its type code, then an exact form of the value
// (integers and doubles by their 64-bit patterns, -0.0 as 0.0; strings
// byte for byte; lists and maps element by element, map keys sorted; dates,
// date-times and durations by their numbers), escaped and closed as a text.
// Values equal by PropertyValue equality encode equally, except NaN, which
// equals nothing and must not be looked up.
void appendValue(std::string& out, const PropertyValue& value);
std::string encodeValues(const std::vector<PropertyValue>& values);

// Whether the value holds or contains a double NaN.
bool containsNaN(const PropertyValue& value);

} // namespace graph::query::indexes::keycodec
