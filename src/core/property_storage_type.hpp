#pragma once

#include <cstdint>

namespace graph {

// Where a node's or edge's stored properties live; stored as a signed 32-bit
// field of the node and edge records.
enum class PropertyStorageType : int32_t {
    NONE = 0,            // no stored properties; propertyEntityId is 0
    PROPERTY_ENTITY = 1, // propertyEntityId is the id of one property record
    BLOB = 2,            // propertyEntityId is the head of a blob chain
};

} // namespace graph
