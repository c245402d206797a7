// Decodes arbitrary bytes as one property value. Whatever decodes must
// re-encode to its exact size and decode again to an equal value.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/property_value.hpp"
#include "core/serializer.hpp"

namespace {

using graph::PropertyValue;
using graph::utils::Serializer;

struct Shape {
    bool hasNaN = false;
    bool hasMap = false;
};

void inspect(const PropertyValue& v, Shape& s) {
    if (v.holds<double>() && std::isnan(v.get<double>())) s.hasNaN = true;
    if (v.holds<PropertyValue::List>()) {
        for (const auto& e : v.get<PropertyValue::List>()) inspect(e, s);
    } else if (v.holds<PropertyValue::Map>()) {
        s.hasMap = true;
        for (const auto& [k, e] : v.get<PropertyValue::Map>()) inspect(e, s);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::istringstream in(input);
    PropertyValue value;
    try {
        value = Serializer::deserialize<PropertyValue>(in);
    } catch (const std::runtime_error&) {
        return 0;
    }
    const std::streamoff pos = in.tellg();
    const size_t consumed = pos < 0 ? size : static_cast<size_t>(pos);

    std::ostringstream os;
    Serializer::serialize(os, value);
    const std::string encoded = os.str();
    if (encoded.size() != graph::utils::getSerializedSize(value)) std::abort();

    Shape shape;
    inspect(value, shape);
    // Without maps (entry order, repeated keys) the encoding is canonical:
    // it must reproduce exactly the bytes that were read.
    if (!shape.hasMap && encoded != input.substr(0, consumed)) std::abort();

    std::istringstream again(encoded);
    const PropertyValue copy = Serializer::deserialize<PropertyValue>(again);
    if (again.peek() != std::char_traits<char>::eof()) std::abort();
    if (!shape.hasNaN && !(copy == value)) std::abort();

    // The other operations must not fault on anything the reader accepts.
    (void)value.toString();
    (void)(value < copy);
    (void)graph::property_utils::getPropertyValueSize(value);
    return 0;
}
