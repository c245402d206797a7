#pragma once

#include <cstdint>
#include <string>

#include "core/property_value.hpp"

// How the procedure factories read CALL arguments: every argument through
// its text form, so a string of digits serves as a number and a float as
// its integer part.
namespace graph::query::procedures {

// The value's toString form: a string without quotes, "null" for null.
std::string argumentText(const PropertyValue& value);
// The text read as std::stoll reads it: leading blanks, sign, digits, the
// rest ignored. Throws std::invalid_argument / std::out_of_range ("stoll").
int64_t argumentInteger(const PropertyValue& value);
// The low 32 bits of argumentInteger, as a signed value.
int32_t argumentInteger32(const PropertyValue& value);
// The text read as std::stod reads it ("stod" on failure).
double argumentFloat(const PropertyValue& value);

}  // namespace graph::query::procedures
