/*
 * Builds byte strings for index keys that are equal when the values are. A value first takes a raw
 * form, its type code followed by fixed-width numbers or length-prefixed bytes, with lists and
 * maps handled by recursion. appendText then escapes and closes that form, so that several values
 * can be joined without running together. appendOrderedUnsigned stands apart: its bytes keep
 * numeric order, which the raw form does not for negative integers.
 */
#include "storage/btree/index_key_codec.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace graph::query::indexes::keycodec {

namespace {

// Writes the most significant byte first: 258 gives six zero bytes, then 01 02.
void appendRaw64(std::string& raw, uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) raw.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The exact form of a value, before escaping.
void appendRawValue(std::string& raw, const PropertyValue& value) {
    raw.push_back(static_cast<char>(value.getType()));
    switch (value.getType()) {
    case PropertyType::NULL_TYPE:
        break;
    case PropertyType::BOOLEAN:
        raw.push_back(value.get<bool>() ? 1 : 0);
        break;
    case PropertyType::INTEGER:
        // The bit pattern tells integers apart but does not sort them by sign: -1 becomes eight FF
        // bytes and lands after 1.
        appendRaw64(raw, static_cast<uint64_t>(value.get<int64_t>()));
        break;
    case PropertyType::DOUBLE: {
        double d = value.get<double>();
        if (d == 0.0) d = 0.0;  // -0.0 equals 0.0
        uint64_t bits = 0;
        std::memcpy(&bits, &d, sizeof bits);
        appendRaw64(raw, bits);
        break;
    }
    case PropertyType::STRING: {
        const std::string& s = value.get<std::string>();
        // The length in front keeps neighbours in a list from blending: ["a", "bc"] and ["ab",
        // "c"] encode differently.
        appendRaw64(raw, s.size());
        raw += s;
        break;
    }
    case PropertyType::LIST: {
        const auto& list = value.get<PropertyValue::List>();
        appendRaw64(raw, list.size());
        for (const PropertyValue& item : list) appendRawValue(raw, item);
        break;
    }
    case PropertyType::MAP: {
        // The map iterates in key order, so equal maps give equal bytes.
        const auto& map = value.get<PropertyValue::Map>();
        appendRaw64(raw, map.size());
        for (const auto& [key, item] : map) {
            appendRaw64(raw, key.size());
            raw += key;
            appendRawValue(raw, item);
        }
        break;
    }
    case PropertyType::DATE:
        appendRaw64(raw, static_cast<uint64_t>(static_cast<int64_t>(value.get<TemporalDate>().getDays())));
        break;
    case PropertyType::DATETIME:
        appendRaw64(raw, static_cast<uint64_t>(value.get<TemporalDateTime>().getMillis()));
        break;
    case PropertyType::DURATION: {
        const auto& d = value.get<TemporalDuration>();
        appendRaw64(raw, static_cast<uint64_t>(d.getMonths()));
        appendRaw64(raw, static_cast<uint64_t>(d.getDays()));
        appendRaw64(raw, static_cast<uint64_t>(d.getNanos()));
        break;
    }
    default:
        break;
    }
}

} // namespace

void appendText(std::string& out, const std::string& text) {
    for (const char c : text) {
        // The bytes 61 00 62 become 61 00 FF 62 00 00. The closing 00 00 sorts before 00 FF and
        // before a byte above 00, so a text comes ahead of its own extensions.
        out.push_back(c);
        if (c == '\0') out.push_back('\xFF');
    }
    out.push_back('\0');
    out.push_back('\0');
}

void appendOrderedUnsigned(std::string& out, uint64_t value) {
    // For 300, a shift by 8 leaves 1 and a shift by 16 leaves 0, so the output is 02 01 2C; zero
    // still takes one byte. The bound of 8 also keeps the shift below 64, where it would be
    // undefined.
    int bytes = 1;
    while (bytes < 8 && (value >> (8 * bytes)) != 0) ++bytes;
    out.push_back(static_cast<char>(bytes));
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void appendValue(std::string& out, const PropertyValue& value) {
    std::string raw;
    appendRawValue(raw, value);
    appendText(out, raw);
}

std::string encodeValues(const std::vector<PropertyValue>& values) {
    std::string out;
    // Since a value closes itself, encoding the leading values of a key gives a prefix of the
    // whole key.
    for (const PropertyValue& v : values) appendValue(out, v);
    return out;
}

bool containsNaN(const PropertyValue& value) {
    switch (value.getType()) {
    case PropertyType::DOUBLE:
        return std::isnan(value.get<double>());
    case PropertyType::LIST:
        for (const PropertyValue& item : value.get<PropertyValue::List>()) {
            if (containsNaN(item)) return true;
        }
        return false;
    case PropertyType::MAP:
        for (const auto& [key, item] : value.get<PropertyValue::Map>()) {
            if (containsNaN(item)) return true;
        }
        return false;
    default:
        return false;
    }
}

} // namespace graph::query::indexes::keycodec
