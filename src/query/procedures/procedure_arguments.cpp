/*
 * Reads numbers out of CALL arguments by way of their text.
 */
#include "query/procedures/procedure_arguments.hpp"

namespace graph::query::procedures {

std::string argumentText(const PropertyValue& value) { return value.toString(); }

int64_t argumentInteger(const PropertyValue& value) { return std::stoll(argumentText(value)); }

int32_t argumentInteger32(const PropertyValue& value) {
    // Unsigned steps keep the low bits: 4294967297 becomes 1, and 4294967295 becomes -1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(argumentInteger(value))));
}

double argumentFloat(const PropertyValue& value) { return std::stod(argumentText(value)); }

}  // namespace graph::query::procedures
