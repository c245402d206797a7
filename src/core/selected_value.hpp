#pragma once

#include <cstdint>

#include "core/binary_io.hpp"
#include "core/property_value.hpp"
#include "core/serializer.hpp"

namespace graph {

// One wanted value of a node as a walk over stored records finds it: where
// it lies encoded in a record (its tag byte, the value already checked
// whole, and the end of the record's bytes), or a value assembled in
// memory; neither where the node has no such key. It points into memory
// the walk holds only while it hands the value out.
struct SelectedValue {
    const char* encoded = nullptr;
    const char* end = nullptr;
    const PropertyValue* value = nullptr;

    bool missing() const { return encoded == nullptr && value == nullptr; }
    // The kind of an encoded value, read from its tag.
    PropertyType tag() const { return static_cast<PropertyType>(static_cast<uint8_t>(*encoded)); }
    // Missing, or a stored null.
    bool isNull() const {
        if (encoded != nullptr) return tag() == PropertyType::NULL_TYPE;
        return value == nullptr || value->isNull();
    }
    // The integer it holds, read in place; false for any other kind.
    bool integer(int64_t& out) const {
        if (encoded != nullptr) {
            if (tag() != PropertyType::INTEGER) return false;
            out = utils::loadLE<int64_t>(encoded + 1);
            return true;
        }
        if (value == nullptr || !value->holds<int64_t>()) return false;
        out = value->get<int64_t>();
        return true;
    }
    // The value built; null where missing.
    PropertyValue decode() const {
        if (encoded != nullptr) {
            const char* pos = encoded;
            return utils::decodePropertyValue(pos, end);
        }
        return value != nullptr ? *value : PropertyValue();
    }
};

} // namespace graph
