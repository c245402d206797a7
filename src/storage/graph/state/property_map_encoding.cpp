/*
 * Turns a property map into a counted run of length-prefixed keys and values on a stream, and
 * rebuilds the map from such a run. The reader takes the fields in exactly the order the writer
 * emits them, so both functions have to change together.
 */
#include "storage/graph/state/property_map_encoding.hpp"

#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "core/binary_io.hpp"
#include "core/serializer.hpp"

namespace graph::storage {

void serializeProperties(std::ostream& os, const PropertyMap& properties) {
    if (properties.size() > std::numeric_limits<uint32_t>::max()) {
        throw std::runtime_error("A property map with more than 4294967295 entries cannot be stored.");
    }
    // A map with the single key "ab" starts 01 00 00 00, then 02 00 00 00, then 61 62, then the
    // value.
    utils::writeLE<uint32_t>(os, static_cast<uint32_t>(properties.size()));
    for (const auto& [key, value] : properties) {
        if (key.size() > std::numeric_limits<uint32_t>::max()) {
            throw std::runtime_error("A property key of 4 GiB or more cannot be stored.");
        }
        utils::writeLE<uint32_t>(os, static_cast<uint32_t>(key.size()));
        os.write(key.data(), static_cast<std::streamsize>(key.size()));
        utils::Serializer::serialize(os, value);
    }
}

PropertyMap deserializeProperties(std::istream& is) {
    PropertyMap properties;
    // No reserve from the count: a damaged count must not size anything.
    const uint32_t count = utils::readLE<uint32_t>(is);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t keyLength = utils::readLE<uint32_t>(is);
        std::string key = utils::readBytes(is, keyLength);
        // The key needs its own earlier statement: an assignment evaluates its right side first,
        // so reading it inside the brackets would take the value's bytes first.
        properties[std::move(key)] = utils::Serializer::deserialize<PropertyValue>(is);
    }
    return properties;
}

}  // namespace graph::storage
