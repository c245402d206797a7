#pragma once

#include <iosfwd>

#include "core/property_value.hpp"

namespace graph::storage {

// The byte form of a whole property map: an unsigned 32-bit entry count,
// then per entry an unsigned 32-bit key length, the key bytes and the value
// in the tagged binary value form, all little-endian, in the map's own
// iteration order. It is the content of a state chain (and of a property
// record's tail and a property blob chain).

// Appends the map's encoding to the stream. Throws std::runtime_error for a
// map or key the 32-bit counts cannot describe, or a value the value codec
// refuses.
void serializeProperties(std::ostream& os, const PropertyMap& properties);

// Reads one encoding; a key met twice keeps its later value. Input that ends
// early or is damaged throws std::runtime_error; nothing is read past the
// encoding's end, and no allocation follows a length not yet backed by
// bytes.
PropertyMap deserializeProperties(std::istream& is);

}  // namespace graph::storage
