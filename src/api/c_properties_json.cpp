/*
 * Turns the properties of a node or edge into JSON text for C callers, who name the entity by
 * result column or by value reference. Both entry points look up the property map with
 * entityProperties, format it with propertiesToJson and park the text in a result through
 * storeString, so the pointer they hand out depends on that result's string storage. The writers
 * all append to one output string, and nested lists and maps recurse through writeJsonValue.
 */
#include <charconv>
#include <cmath>

#include "api/c_abi_error.hpp"
#include "api/c_result_registry.hpp"
#include "api/c_value_access.hpp"

namespace {

using namespace qav::driver;

// Length of the well-formed UTF-8 sequence at text[i], or 0 when the bytes
// there are not one (a stray continuation byte, a truncated, overlong or
// surrogate sequence, or a code point above U+10FFFF).
size_t utf8SequenceLength(const std::string& text, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    // C0 and C1 are left out because they could only begin overlong forms of code points below
    // 0x80. A lead of 80 to BF is a continuation byte and ends in the final else.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The narrowed second byte rules out bad code points without decoding them: E0 A0 80 is
        // U+0800, the first that needs three bytes, and ED A0 would begin the surrogates at
        // U+D800.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 90 80 80 is U+10000, the first code point that needs four bytes, and F4 8F BF BF is
        // U+10FFFF, the last one there is.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads below, which would otherwise run past the end. The caller keeps i
    // below text.size(), so the subtraction cannot wrap.
    if (text.size() - i < length) return 0;
    if (at(i + 1) < low || at(i + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    }
    return length;
}

// Strings are byte strings; JSON text must be UTF-8, so each byte that does
// not belong to a well-formed sequence becomes U+FFFD.
void writeJsonString(std::string& out, const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            // A bad sequence costs one byte at a time: a string ending in E2 82 has two bytes left
            // where three are needed, so E2 is replaced, then 82 is looked at alone and replaced
            // too.
            const size_t length = utf8SequenceLength(text, i);
            if (length == 0) {
                out += "\\ufffd";
            } else {
                out.append(text, i, length);
                // The loop's own ++i supplies the last step, so a three-byte sequence adds 2 here.
                i += length - 1;
            }
            continue;
        }
        switch (byte) {
            case 0x22: out += "\\\""; break;
            case 0x5C: out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// The shortest text that reads back as the same number, independent of the
// host's locale; integral values keep a ".0" so that a reader still sees a
// floating-point number. JSON has no form for nan or infinity: null.
template <class Floating>
void writeJsonNumber(std::string& out, Floating number) {
    if (!std::isfinite(number)) {
        out += "null";
        return;
    }
    char buffer[64];
    // The overload follows the template type, so a float keeps its own shortest form: 0.1f prints
    // as 0.1, where widening it to double first would print 0.10000000149011612.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    const std::string_view text(buffer, ec == std::errc{} ? static_cast<size_t>(end - buffer) : 0);
    out += text;
    // 5.0 comes back from to_chars as "5" and becomes "5.0"; "2.5" and "1e+30" already read as
    // floating point and stay unchanged.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Declared ahead because objects and lists call it for their entries while it calls their writers
// in turn.
void writeJsonValue(std::string& out, const qav::Value& value);

// Keys come out in the map's iteration order, which is unspecified, so equal maps may give
// differently ordered text.
void writeJsonObject(std::string& out, const std::unordered_map<std::string, qav::Value>& entries) {
    out += '{';
    bool first = true;
    for (const auto& [key, entry] : entries) {
        if (!first) out += ',';
        first = false;
        writeJsonString(out, key);
        out += ':';
        writeJsonValue(out, entry);
    }
    out += '}';
}

// The write callback appends the item to the same out, between the commas placed here; an empty
// list gives [].
template <class Items, class Write>
void writeJsonArray(std::string& out, const Items& items, Write&& write) {
    out += '[';
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        write(item);
    }
    out += ']';
}

// The case numbers are positions in the qav::Value variant and must agree with valueType;
// reordering the alternatives means changing both switches.
void writeJsonValue(std::string& out, const qav::Value& value) {
    switch (value.index()) {
        case 1: out += std::get<bool>(value) ? "true" : "false"; return;
        case 2: out += std::to_string(std::get<int64_t>(value)); return;
        case 3: writeJsonNumber(out, std::get<double>(value)); return;
        case 4: writeJsonString(out, std::get<std::string>(value)); return;
        case 7:
            writeJsonArray(out, std::get<std::vector<float>>(value), [&](float f) { writeJsonNumber(out, f); });
            return;
        case 8:
            writeJsonArray(out, std::get<std::vector<std::string>>(value),
                           [&](const std::string& s) { writeJsonString(out, s); });
            return;
        case 9:
            // A null list pointer leaves the switch and is written as null, unlike an empty list,
            // which is written as []. Maps follow the same rule.
            if (const auto& list = std::get<std::shared_ptr<qav::ValueList>>(value)) {
                writeJsonArray(out, list->items, [&](const qav::Value& v) { writeJsonValue(out, v); });
                return;
            }
            break;
        case 10:
            if (const auto& map = std::get<std::shared_ptr<qav::ValueMap>>(value)) {
                writeJsonObject(out, map->entries);
                return;
            }
            break;
        default: break;  // null, nodes and edges
    }
    out += "null";
}

// The returned pointer leads into the node or edge that value holds, so value must outlive its
// use. Null means value is neither.
const std::unordered_map<std::string, qav::Value>* entityProperties(const qav::Value& value) {
    if (const qav::Node* node = nodeOf(value)) return &node->properties;
    if (const qav::Edge* edge = edgeOf(value)) return &edge->properties;
    return nullptr;
}

qav_driver_status_t notAnEntity(qav_driver_error_t** error_out, const qav::Value& value) {
    return typeMismatch(error_out, "node or edge", value);
}

}  // namespace

namespace qav::driver {

std::string propertiesToJson(const std::unordered_map<std::string, qav::Value>& properties) {
    std::string out;
    writeJsonObject(out, properties);
    return out;
}

}  // namespace qav::driver

extern "C" {

qav_driver_status_t qav_driver_result_get_entity_properties_json(qav_driver_result_t* result, uint32_t column_index,
                                                                 const char** value_out,
                                                                 qav_driver_error_t** error_out) {
    clearError(error_out);
    if (!value_out) return nullArgument(error_out, "value_out must not be null");
    return guarded(error_out, [&] {
        if (auto status = validateColumn(result, column_index, error_out)) return status;
        // This local value keeps the entity alive while properties points into it.
        const qav::Value value = resultValue(result, column_index);
        const auto* properties = entityProperties(value);
        if (!properties) return notAnEntity(error_out, value);
        *value_out = storeString(result, propertiesToJson(*properties)).c_str();
        return QAV_DRIVER_OK;
    }, catchAbiException);
}

// The value is found through the reference alone; result merely chooses where the text is stored,
// and when it is null the reference's owner takes that part.
qav_driver_status_t qav_driver_value_ref_get_entity_properties_json(qav_driver_result_t* result,
                                                                    const qav_driver_value_ref_t* value_reference,
                                                                    const char** value_out,
                                                                    qav_driver_error_t** error_out) {
    clearError(error_out);
    if (!value_out) return nullArgument(error_out, "value_out must not be null");
    return guarded(error_out, [&] {
        const qav_driver_result_t* store = result;
        if (!store) {
            store = resolveValueRefOwner(value_reference, error_out);
            if (!store) return QAV_DRIVER_INVALID_ARGUMENT;
        }
        // Looks up the owner a second time, also when result was given, so a stale reference is
        // refused on either path.
        const qav::Value* value = resolveValueRef(value_reference, error_out);
        if (!value) return QAV_DRIVER_INVALID_ARGUMENT;
        const qav::Value decoded = decodeEntityTag(*value);
        const auto* properties = entityProperties(decoded);
        // The error names the type of the value as stored, before decodeEntityTag.
        if (!properties) return notAnEntity(error_out, *value);
        *value_out = storeString(store, propertiesToJson(*properties)).c_str();
        return QAV_DRIVER_OK;
    }, catchAbiException);
}

}  // extern "C"
