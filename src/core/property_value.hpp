#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/entity_reference.hpp"
#include "core/property_map.hpp"
#include "core/temporal.hpp"

namespace graph {

// Type numbers shared by the binary value codec (as tags), the indexes and
// the property type constraints. They are stored on disk; 8 is never used.
enum class PropertyType : uint8_t {
    UNKNOWN = 0,
    NULL_TYPE = 1,
    BOOLEAN = 2,
    INTEGER = 3,
    DOUBLE = 4,
    STRING = 5,
    LIST = 6,
    MAP = 7,
    DATE = 9,
    DATETIME = 10,
    DURATION = 11,
};

// The one value type of the engine: properties, parameters, query results,
// index keys. The order of the alternatives is fixed: ordering compares
// indexes first and the codec's tags derive from them. The last one, a
// reference to a node or relationship, lives only inside a running
// statement; it has no PropertyType and the codec refuses it.
class PropertyValue {
public:
    using List = std::vector<PropertyValue>;
    // Iterates in ascending key order.
    using Map = BasicPropertyMap<PropertyValue>;

    PropertyValue() = default;
    PropertyValue(bool v) : value_(v) {}
    PropertyValue(int64_t v) : value_(v) {}
    PropertyValue(int v) : value_(static_cast<int64_t>(v)) {}
    PropertyValue(double v) : value_(v) {}
    PropertyValue(std::string v) : value_(std::move(v)) {}
    // Without this a string literal would convert to bool.
    PropertyValue(const char* v) : value_(std::string(v)) {}
    PropertyValue(List v) : value_(std::move(v)) {}
    PropertyValue(Map v) : value_(std::move(v)) {}
    PropertyValue(TemporalDate v) : value_(v) {}
    PropertyValue(TemporalDateTime v) : value_(v) {}
    PropertyValue(TemporalDuration v) : value_(v) {}
    PropertyValue(EntityReference v) : value_(std::move(v)) {}

    // 0 null, 1 bool, 2 integer, 3 double, 4 string, 5 list, 6 map,
    // 7 date, 8 datetime, 9 duration, 10 node or relationship reference.
    size_t index() const { return value_.index(); }
    // UNKNOWN for a reference.
    PropertyType getType() const;
    bool isEntity() const { return value_.index() == 10; }
    // Whether a reference is held here or anywhere inside lists and maps.
    bool containsEntity() const;
    bool isNull() const { return value_.index() == 0; }

    template <class T>
    bool holds() const { return std::holds_alternative<T>(value_); }
    // Throws std::bad_variant_access when another alternative is held.
    template <class T>
    const T& get() const { return std::get<T>(value_); }

    // Human-readable text: strings unquoted, doubles as printf "%g",
    // temporals in ISO form, references as (#id) for a node and [#id] for a
    // relationship.
    std::string toString() const;
    // "NULL", "BOOLEAN", "INTEGER", "DOUBLE", "STRING", "LIST", "MAP",
    // "DATE", "DATETIME", "DURATION", "NODE" or "RELATIONSHIP".
    std::string typeName() const;

    // Same alternative and equal payload; NaN is unequal to itself, maps
    // compare regardless of entry order.
    bool operator==(const PropertyValue& other) const;
    bool operator!=(const PropertyValue& other) const { return !(*this == other); }
    // Alternative index first, then the payload. All maps are equivalent;
    // durations order by months * 30 + days, then nanoseconds; references
    // by kind and id.
    bool operator<(const PropertyValue& other) const;

private:
    std::variant<std::monostate, bool, int64_t, double, std::string, List, Map, TemporalDate, TemporalDateTime,
                 TemporalDuration, EntityReference>
        value_;
};

// The property map of nodes, edges and property records.
using PropertyMap = PropertyValue::Map;

} // namespace graph
