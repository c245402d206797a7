#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/property_value.hpp"

namespace graph::utils {

// Binary codecs on byte streams. Only the specialisations declared below
// exist; any other type fails at link time.
struct Serializer {
    template <class T>
    static void serialize(std::ostream& os, const T& value);
    template <class T>
    static T deserialize(std::istream& is);
};

// One tag byte (the PropertyType number) and the payload, little-endian,
// self-delimiting. Throws std::runtime_error for a value the format cannot
// hold (a string, list or map above 2^32 - 1 bytes or elements, nesting
// deeper than kMaxValueNestingDepth, or a node or relationship reference
// anywhere in it); the stream then holds a partial value.
template <>
void Serializer::serialize<PropertyValue>(std::ostream& os, const PropertyValue& value);

// Reads one value and leaves the stream just behind it. Throws
// std::runtime_error on an unknown tag, a boolean byte other than 0 or 1,
// nesting deeper than kMaxValueNestingDepth or input that ends early.
template <>
PropertyValue Serializer::deserialize<PropertyValue>(std::istream& is);

// The same codec over bytes in memory: each reads at pos, never at or past
// end, and moves pos behind what it read. Errors as deserialize's.
PropertyValue decodePropertyValue(const char*& pos, const char* end);
uint32_t decodeUint32(const char*& pos, const char* end);
std::string decodeBytes(const char*& pos, const char* end, uint32_t n);

// Moves pos behind one encoded value without building it. It checks what
// decodePropertyValue checks, with the same errors, so damaged bytes fail
// alike whether or not their value is wanted.
void skipPropertyValue(const char*& pos, const char* end);

// Reads an encoded property map at pos (a 32-bit entry count, then per
// entry a 32-bit key length, the key bytes and the value) keeping only the
// wanted keys; a key met twice keeps its later value, as a full read does.
// The other values are skipped, never built. Errors as a full read's.
PropertyMap decodeSelectedProperties(const char*& pos, const char* end, const std::vector<std::string>& keys);
// The walk decodeSelectedProperties makes, building nothing: found[i] (set to null
// by the caller) gets where keys[i]'s value starts (its tag byte; the later
// one for a key met twice) and stays null where the map lacks the key.
// Every value is checked as decodePropertyValue checks it, with the same
// errors, so a found value then decodes, or is read in place, without
// failing. pos moves behind the map.
void locateSelectedValues(const char*& pos, const char* end, const std::vector<std::string>& keys,
                          const char** found);

// Reads an encoded property map at pos (as decodeSelectedProperties reads
// it) into map, which must be empty; a key met twice keeps its later value.
// Errors as decodePropertyValue's; map then holds the entries read so far.
void decodePropertyMap(const char*& pos, const char* end, PropertyMap& map);

// Lists and maps nested deeper than this are refused by both directions, so
// hostile input cannot exhaust the stack.
inline constexpr int kMaxValueNestingDepth = 512;

// The exact number of bytes serialize writes for the value; throws as
// serialize does for a node or relationship reference.
uint64_t getSerializedSize(const PropertyValue& value);

// Throws std::runtime_error, naming the key, when a value of the map holds
// a node or relationship reference: writers check before they change
// anything, so a refused map leaves storage as it was.
void requireStorable(const PropertyMap& properties);

} // namespace graph::utils

namespace graph::property_utils {

// Placement estimate used to choose between a property record and a blob
// chain. Not the encoded size (see getSerializedSize).
uint64_t getPropertyValueSize(const PropertyValue& value);

// Value equality: same alternative and payload; an integer never matches a
// double.
bool checkPropertyMatch(const PropertyValue& a, const PropertyValue& b);

} // namespace graph::property_utils
