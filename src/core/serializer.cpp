/*
 * Turns property values into tagged little-endian bytes and back, with one recursive writer and
 * one recursive reader that works over a stream or a memory buffer. Beside the reader run two
 * cheaper walks, skipValue and stepOverValue, which check the same bytes without building values;
 * walkMap uses them to pick wanted keys out of an encoded property map. A change to one kind's
 * layout therefore has to be made in writeValue, readValue, both walks and getSerializedSize
 * together. The buffer functions move a local cursor and hand it back last, so a throw leaves the
 * caller's pos alone.
 */
#include "core/serializer.hpp"

#include <algorithm>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/binary_io.hpp"
#include "core/property_value.hpp"

namespace graph::utils {

namespace {

constexpr uint64_t kMaxFormatLength = std::numeric_limits<uint32_t>::max();
// Reserving from a count read off the input is capped: the elements still
// have to be read, and memory grows only with what actually arrives.
constexpr uint32_t kMaxListReserve = 64;

// The limit is tested on the 64-bit size, before the cast: 4294967296 would otherwise be written
// as 0, and a reader would take the payload for the next value.
void writeLength(std::ostream& os, uint64_t n, const char* what, const char* unit) {
    if (n > kMaxFormatLength) {
        throw std::runtime_error("Cannot serialize a " + std::string(what) + " of " + std::to_string(n) + " " + unit +
                                 ": the format holds at most 4294967295.");
    }
    writeLE<uint32_t>(os, static_cast<uint32_t>(n));
}

void writeString(std::ostream& os, const std::string& s, const char* what) {
    writeLength(os, s.size(), what, "bytes");
    os.write(s.data(), static_cast<std::streamsize>(s.size()));
}

constexpr const char* kStorableKinds =
    "a property holds only null, booleans, numbers, strings, temporal values and lists and maps of these.";

[[noreturn]] void refuseEntity(const PropertyValue& v) {
    throw std::runtime_error("Cannot store a " + std::string(v.get<EntityReference>().isNode() ? "node" : "relationship") +
                             " as a property value: " + kStorableKinds);
}

// depth counts the lists and maps around v, 0 for the outermost value. The 512th nested container
// is met at depth 511 and written; one inside it arrives at 512 and is refused, while a scalar
// there still passes.
void writeValue(std::ostream& os, const PropertyValue& v, int depth) {
    // Checked before the tag: nothing of a refused value reaches the stream.
    if (v.isEntity()) refuseEntity(v);
    writeLE<uint8_t>(os, static_cast<uint8_t>(v.getType()));
    switch (v.getType()) {
        case PropertyType::NULL_TYPE: break;
        case PropertyType::BOOLEAN: writeLE<uint8_t>(os, v.get<bool>() ? 1 : 0); break;
        case PropertyType::INTEGER: writeLE<int64_t>(os, v.get<int64_t>()); break;
        case PropertyType::DOUBLE: writeLE<double>(os, v.get<double>()); break;
        case PropertyType::STRING: writeString(os, v.get<std::string>(), "string"); break;
        case PropertyType::LIST:
        case PropertyType::MAP:
            // The reader refuses deeper nesting; writing it would store a
            // value that can never be read back.
            if (depth >= kMaxValueNestingDepth) {
                throw std::runtime_error("Cannot serialize a property value whose lists and maps are nested more "
                                         "than 512 levels deep.");
            }
            if (v.getType() == PropertyType::LIST) {
                const auto& list = v.get<PropertyValue::List>();
                writeLength(os, list.size(), "list", "elements");
                for (const auto& e : list) writeValue(os, e, depth + 1);
            } else {
                const auto& map = v.get<PropertyValue::Map>();
                writeLength(os, map.size(), "map", "entries");
                // The map iterates in ascending key order, so the same entries give the same bytes
                // whatever order they were added in.
                for (const auto& [k, e] : map) {
                    writeString(os, k, "map key");
                    writeValue(os, e, depth + 1);
                }
            }
            break;
        case PropertyType::DATE: writeLE<int32_t>(os, v.get<TemporalDate>().getDays()); break;
        case PropertyType::DATETIME: writeLE<int64_t>(os, v.get<TemporalDateTime>().getMillis()); break;
        case PropertyType::DURATION: {
            // readValue must take the three parts in this same order, as nothing in the bytes
            // tells them apart.
            const auto& d = v.get<TemporalDuration>();
            writeLE<int64_t>(os, d.getMonths());
            writeLE<int64_t>(os, d.getDays());
            writeLE<int64_t>(os, d.getNanos());
            break;
        }
        // getType gives UNKNOWN for a reference, which was refused above, so this case only
        // completes the switch.
        case PropertyType::UNKNOWN: break;
    }
}

[[noreturn, gnu::cold, gnu::noinline]] void throwBadBoolean(uint8_t b) {
    throw std::runtime_error("Corrupt property value in stream: boolean byte " + std::to_string(b) +
                             " is neither 0 nor 1.");
}

// Run on entering a list or map, before its count is read. The bound equals writeValue's, so
// nesting that could be written can be read back, and it limits the recursion that a long run of
// list tags in damaged input would cause.
void checkDepth(int depth) {
    if (depth >= kMaxValueNestingDepth) {
        throw std::runtime_error("Corrupt property value in stream: lists and maps are nested more than 512 levels "
                                 "deep.");
    }
}

// Where readValue takes its bytes from: a stream, or a bounded buffer that
// spares the stream set-up when a whole record lies in memory. Both report
// input that ends early with the same error.
struct StreamSource {
    std::istream& is;
    template <class T>
    T le() { return readLE<T>(is); }
    std::string bytes(uint32_t n) { return readBytes(is, n); }
};

struct BufferSource {
    const char* pos;
    const char* end;
    // Compares the bytes left with n instead of forming pos + n, which could run past the buffer
    // for a length taken from the input. pos must not be beyond end: a negative difference would
    // turn into a huge size_t and pass.
    void need(size_t n) const {
        if (static_cast<size_t>(end - pos) < n) throw std::runtime_error("Unexpected end of data while reading a record.");
    }
    template <class T>
    T le() {
        need(sizeof(T));
        T value;
        // The bits are loaded as an integer and copied over unchanged. T has to be 8 bytes wide
        // here; a float would receive only part of them.
        if constexpr (std::is_floating_point_v<T>) {
            const uint64_t bits = loadLE<uint64_t>(pos);
            std::memcpy(&value, &bits, sizeof value);
        } else {
            value = loadLE<T>(pos);
        }
        pos += sizeof(T);
        return value;
    }
    std::string bytes(uint32_t n) {
        // Tested before the string is made, so a claimed length of 4000000000 with 10 bytes left
        // throws without allocating.
        need(n);
        std::string out(pos, n);
        pos += n;
        return out;
    }
};

// Recursive descent over one value: the tag picks the payload, and lists and maps call back with
// depth + 1. The source is left just behind the value. Streams and buffers share this body, so
// they accept the same encodings.
template <class Source>
PropertyValue readValue(Source& in, int depth) {
    const auto tag = static_cast<PropertyType>(in.template le<uint8_t>());
    switch (tag) {
        case PropertyType::NULL_TYPE: return PropertyValue();
        case PropertyType::BOOLEAN: {
            const uint8_t b = in.template le<uint8_t>();
            if (b > 1) throwBadBoolean(b);
            return PropertyValue(b == 1);
        }
        case PropertyType::INTEGER: return PropertyValue(in.template le<int64_t>());
        case PropertyType::DOUBLE: return PropertyValue(in.template le<double>());
        case PropertyType::STRING: {
            const uint32_t n = in.template le<uint32_t>();
            return PropertyValue(in.bytes(n));
        }
        case PropertyType::LIST: {
            checkDepth(depth);
            const uint32_t n = in.template le<uint32_t>();
            PropertyValue::List list;
            list.reserve(n < kMaxListReserve ? n : kMaxListReserve);
            for (uint32_t i = 0; i < n; ++i) list.push_back(readValue(in, depth + 1));
            return PropertyValue(std::move(list));
        }
        case PropertyType::MAP: {
            checkDepth(depth);
            const uint32_t n = in.template le<uint32_t>();
            PropertyValue::Map map;
            for (uint32_t i = 0; i < n; ++i) {
                std::string key = in.bytes(in.template le<uint32_t>());
                // Read even when the key turns out to be a repeat, since its bytes must be
                // consumed for the next entry to start in the right place. For the outer map,
                // decodePropertyMap keeps the later value instead.
                PropertyValue value = readValue(in, depth + 1);
                // A repeated key keeps its first value.
                map.try_emplace(std::move(key), std::move(value));
            }
            return PropertyValue(std::move(map));
        }
        case PropertyType::DATE: return PropertyValue(TemporalDate(in.template le<int32_t>()));
        case PropertyType::DATETIME: return PropertyValue(TemporalDateTime(in.template le<int64_t>()));
        case PropertyType::DURATION: {
            const int64_t months = in.template le<int64_t>();
            const int64_t days = in.template le<int64_t>();
            const int64_t nanos = in.template le<int64_t>();
            return PropertyValue(TemporalDuration(months, days, nanos));
        }
        default: break;
    }
    // Reached for 0, 8 and anything above 11, the numbers no case accepts.
    throw std::runtime_error("Invalid PropertyType tag in stream during deserialization.");
}

// readValue's walk without building anything: the same reads in the same
// order, so input fails at the same byte with the same error.
void skipValue(BufferSource& in, int depth) {
    const auto tag = static_cast<PropertyType>(in.le<uint8_t>());
    switch (tag) {
        case PropertyType::NULL_TYPE: return;
        case PropertyType::BOOLEAN: {
            const uint8_t b = in.le<uint8_t>();
            if (b > 1) throwBadBoolean(b);
            return;
        }
        // These widths have to match what readValue's le calls consume for the same tags: 8, 4 and
        // 3 * 8 bytes.
        case PropertyType::INTEGER:
        case PropertyType::DOUBLE:
        case PropertyType::DATETIME: in.need(8); in.pos += 8; return;
        case PropertyType::DATE: in.need(4); in.pos += 4; return;
        case PropertyType::DURATION: in.need(24); in.pos += 24; return;
        case PropertyType::STRING: {
            const uint32_t n = in.le<uint32_t>();
            in.need(n);
            in.pos += n;
            return;
        }
        case PropertyType::LIST: {
            checkDepth(depth);
            const uint32_t n = in.le<uint32_t>();
            for (uint32_t i = 0; i < n; ++i) skipValue(in, depth + 1);
            return;
        }
        case PropertyType::MAP: {
            checkDepth(depth);
            const uint32_t n = in.le<uint32_t>();
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t keyLength = in.le<uint32_t>();
                in.need(keyLength);
                in.pos += keyLength;
                skipValue(in, depth + 1);
            }
            return;
        }
        default: break;
    }
    throw std::runtime_error("Invalid PropertyType tag in stream during deserialization.");
}

[[noreturn, gnu::cold, gnu::noinline]] void throwEndOfData() {
    throw std::runtime_error("Unexpected end of data while reading a record.");
}

// Moves p behind the value at p, checked as skipValue checks it, in the
// same order. Values of a fixed width and strings are stepped over here;
// lists, maps and bad tags take skipValue's walk.
[[gnu::always_inline]] inline void stepOverValue(BufferSource& in, const char*& p) {
    // p stands in for in.pos, which goes stale while p moves; the default case brings the two
    // together again.
    const char* const end = in.end;
    const auto need = [&](size_t n) {
        if (static_cast<size_t>(end - p) < n) throwEndOfData();
    };
    need(1);
    switch (static_cast<PropertyType>(static_cast<uint8_t>(*p))) {
        case PropertyType::NULL_TYPE: p += 1; return;
        case PropertyType::INTEGER:
        case PropertyType::DOUBLE:
        case PropertyType::DATETIME:
            need(9);
            p += 9;
            return;
        case PropertyType::DATE:
            need(5);
            p += 5;
            return;
        case PropertyType::STRING: {
            // The length can be read only once its own 4 bytes are known to be there, hence two
            // tests. For a 3-byte string p moves by 5, then by 3.
            need(5);
            const uint32_t n = loadLE<uint32_t>(p + 1);
            p += 5;
            need(n);
            p += n;
            return;
        }
        // Booleans come here too, for the check that their byte is 0 or 1. p still points at the
        // tag, which skipValue reads itself, so in.pos must be set to it and not behind it. Depth
        // starts at 0 because the property map around the value does not count as a level, as in
        // decodePropertyMap.
        default:
            in.pos = p;
            skipValue(in, 0);
            p = in.pos;
            return;
    }
}

// The walk of an encoded map that every selective read shares: onFound(k,
// at) is called with the start (the tag byte) of each value whose key is
// keys[k], in map order, and every value is then stepped over, checked as
// skipValue checks it. One or two keys, the common asks, are compared
// without a loop (kKeys 0: any number).
template <size_t kKeys, class OnFound>
[[gnu::always_inline]] inline void walkMap(BufferSource& in, const std::string* keys, size_t width,
                                           OnFound&& onFound) {
    // onFound runs before the value at p has been checked, and p may even equal end in cut-off
    // input. A callback may keep the pointer but needs its own bounds checks to read through it.
    // in.pos is not kept current during the walk, so callbacks must not rely on it.
    const char* p = in.pos;
    const char* const end = in.end;
    const auto need = [&](size_t n) {
        if (static_cast<size_t>(end - p) < n) throwEndOfData();
    };
    const std::string_view first = kKeys >= 1 ? std::string_view(keys[0]) : std::string_view();
    const std::string_view second = kKeys >= 2 ? std::string_view(keys[1]) : std::string_view();
    need(4);
    const uint32_t count = loadLE<uint32_t>(p);
    p += 4;
    for (uint32_t i = 0; i < count; ++i) {
        need(4);
        const uint32_t keyLength = loadLE<uint32_t>(p);
        p += 4;
        need(keyLength);
        const std::string_view key(p, keyLength);
        p += keyLength;
        if constexpr (kKeys == 1) {
            if (sameShortText(first, key)) onFound(0, p);
        } else if constexpr (kKeys == 2) {
            if (sameShortText(first, key)) {
                onFound(0, p);
            } else if (sameShortText(second, key)) {
                onFound(1, p);
            }
        } else {
            // The break gives a name listed twice in keys to its lower index alone, as the else-if
            // above does. With width 0 nothing matches and the map is only checked.
            for (size_t k = 0; k < width; ++k) {
                if (sameShortText(keys[k], key)) {
                    onFound(k, p);
                    break;
                }
            }
        }
        stepOverValue(in, p);
    }
    in.pos = p;
}

template <class OnFound>
void walkMapFor(BufferSource& in, const std::vector<std::string>& keys, OnFound&& onFound) {
    // The template argument must agree with keys.size(): walkMap<2> reads keys[1] without asking,
    // while the general form also takes an empty list.
    switch (keys.size()) {
        case 1: walkMap<1>(in, keys.data(), 1, onFound); return;
        case 2: walkMap<2>(in, keys.data(), 2, onFound); return;
        default: walkMap<0>(in, keys.data(), keys.size(), onFound); return;
    }
}

} // namespace

template <>
void Serializer::serialize<PropertyValue>(std::ostream& os, const PropertyValue& value) {
    writeValue(os, value, 0);
}

template <>
PropertyValue Serializer::deserialize<PropertyValue>(std::istream& is) {
    StreamSource in{is};
    return readValue(in, 0);
}

PropertyValue decodePropertyValue(const char*& pos, const char* end) {
    BufferSource in{pos, end};
    PropertyValue value = readValue(in, 0);
    pos = in.pos;
    return value;
}

uint32_t decodeUint32(const char*& pos, const char* end) {
    BufferSource in{pos, end};
    const uint32_t value = in.le<uint32_t>();
    pos = in.pos;
    return value;
}

std::string decodeBytes(const char*& pos, const char* end, uint32_t n) {
    BufferSource in{pos, end};
    std::string out = in.bytes(n);
    pos = in.pos;
    return out;
}

void skipPropertyValue(const char*& pos, const char* end) {
    BufferSource in{pos, end};
    skipValue(in, 0);
    pos = in.pos;
}

void locateSelectedValues(const char*& pos, const char* end, const std::vector<std::string>& keys,
                          const char** found) {
    BufferSource in{pos, end};
    // A key met again overwrites its pointer, which makes the later value win. The pointers refer
    // into the caller's buffer and may be used only after a normal return: if the walk throws,
    // found can hold values not yet checked.
    walkMapFor(in, keys, [found](size_t k, const char* at) { found[k] = at; });
    pos = in.pos;
}

PropertyMap decodeSelectedProperties(const char*& pos, const char* end, const std::vector<std::string>& keys) {
    BufferSource in{pos, end};
    PropertyMap selected;
    // The count is only peeked at; walkMapFor reads it again from the same place. With fewer than
    // 4 bytes the peek is left out, and the else branch lets walkMap raise the usual end-of-data
    // error.
    if (static_cast<size_t>(end - pos) >= 4) {
        // One allocation, made when the first wanted key turns up.
        const uint32_t count = loadLE<uint32_t>(pos);
        walkMapFor(in, keys, [&](size_t k, const char* at) {
            // A second cursor, so decoding leaves the walk's own position alone; walkMap then
            // steps over the same bytes itself.
            BufferSource value{at, end};
            PropertyValue read = readValue(value, 0);
            // The result cannot outgrow either number: 3 keys asked of a map with 2 entries
            // reserve 2. selected is empty only until the first insert, so this runs once.
            if (selected.empty()) selected.reserve(std::min<size_t>(keys.size(), count));
            selected.insert_or_assign(keys[k], std::move(read));
        });
    } else {
        walkMapFor(in, keys, [](size_t, const char*) {});
    }
    pos = in.pos;
    return selected;
}

void decodePropertyMap(const char*& pos, const char* end, PropertyMap& map) {
    BufferSource in{pos, end};
    const uint32_t count = in.le<uint32_t>();
    // An entry takes at least a key length and a tag, which bounds what the
    // bytes left can hold whatever the count claims.
    const size_t fits = static_cast<size_t>(end - in.pos) / 5;
    // With a count of 4000000000 and 50 bytes left, room for 10 entries is reserved, and the loop
    // then fails on the missing bytes.
    map.reserve(count < fits ? count : fits);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t keyLength = in.le<uint32_t>();
        in.need(keyLength);
        // A view into the buffer, taken before readValue moves in.pos; it stays valid through the
        // insert because the bytes themselves do not move.
        const std::string_view key(in.pos, keyLength);
        in.pos += keyLength;
        map.insert_or_assign(key, readValue(in, 0));
    }
    pos = in.pos;
}

// Mirrors writeValue case by case: 1 for the tag plus the payload, so 5 for a tag with its 32-bit
// length or count. A list of the integer 1 and the string "ab" takes 5 + 9 + 7 = 21 bytes. Only
// references are refused here; the length and nesting limits are tested when writing.
uint64_t getSerializedSize(const PropertyValue& value) {
    if (value.isEntity()) refuseEntity(value);
    switch (value.getType()) {
        case PropertyType::NULL_TYPE: return 1;
        case PropertyType::BOOLEAN: return 2;
        case PropertyType::INTEGER:
        case PropertyType::DOUBLE:
        case PropertyType::DATETIME: return 9;
        case PropertyType::DATE: return 5;
        case PropertyType::DURATION: return 25;
        case PropertyType::STRING: return 5 + value.get<std::string>().size();
        case PropertyType::LIST: {
            uint64_t size = 5;
            for (const auto& e : value.get<PropertyValue::List>()) size += getSerializedSize(e);
            return size;
        }
        case PropertyType::MAP: {
            uint64_t size = 5;
            for (const auto& [k, e] : value.get<PropertyValue::Map>()) size += 4 + k.size() + getSerializedSize(e);
            return size;
        }
        case PropertyType::UNKNOWN: break;
    }
    return 0;
}

void requireStorable(const PropertyMap& properties) {
    for (const auto& [key, value] : properties) {
        // containsEntity looks inside lists and maps, so a reference buried in one is reported
        // under its top-level key.
        if (value.containsEntity()) {
            throw std::runtime_error("Cannot store a node or relationship in the property '" + key + "': " +
                                     kStorableKinds);
        }
    }
}

} // namespace graph::utils

namespace graph::property_utils {

// Counts no tags, and charges 8 on top of the bytes of a string or key where the codec writes a
// 4-byte length. The list of 1 and "ab" comes to 4 + 8 + 10 = 22, against 21 encoded, so this must
// not be used to size a buffer.
uint64_t getPropertyValueSize(const PropertyValue& value) {
    switch (value.getType()) {
        case PropertyType::NULL_TYPE:
        case PropertyType::BOOLEAN: return 1;
        case PropertyType::INTEGER:
        case PropertyType::DOUBLE:
        case PropertyType::DATETIME: return 8;
        case PropertyType::DATE: return 4;
        case PropertyType::DURATION: return 24;
        case PropertyType::STRING: return value.get<std::string>().size() + 8;
        case PropertyType::LIST: {
            uint64_t size = 4;
            for (const auto& e : value.get<PropertyValue::List>()) size += getPropertyValueSize(e);
            return size;
        }
        case PropertyType::MAP: {
            uint64_t size = 4;
            for (const auto& [k, e] : value.get<PropertyValue::Map>()) size += k.size() + 8 + getPropertyValueSize(e);
            return size;
        }
        // A reference adds 0 here and does not throw, unlike in getSerializedSize.
        case PropertyType::UNKNOWN: break;
    }
    return 0;
}

bool checkPropertyMatch(const PropertyValue& a, const PropertyValue& b) { return a == b; }

} // namespace graph::property_utils
