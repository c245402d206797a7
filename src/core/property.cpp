/*
 * Converts a property record between its in-memory form and its bytes. Writing and stream reading
 * visit the fields in the same order, so a change to one needs the same change in the other;
 * deserialize takes the fields before the count and readEntries the rest. The slot reader finds
 * the head fields by offset instead and leaves the entries to a shared decoder.
 */
#include "core/property.hpp"

#include <cstdint>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "core/binary_io.hpp"
#include "core/serializer.hpp"

namespace graph {

namespace {

constexpr size_t kSlotSize = 256;
// Offsets of the head.
constexpr size_t kId = 0;
constexpr size_t kEntityId = 8;
constexpr size_t kEntityType = 16;
constexpr size_t kActive = 20;
// The offsets follow the write order in serialize: 8 + 8 + 4 + 1 puts the count at 21, and its 4
// bytes end the head at HEADER_SIZE, 25.
constexpr size_t kCount = 21;

} // namespace

Property::Property(int64_t id, int64_t entityId, uint32_t entityType)
    : id_(id), entityId_(entityId), entityType_(entityType) {}

bool Property::hasPropertyValue(const std::string& key) const {
    return properties_.count(key) != 0;
}

uint64_t Property::getSerializedSize() const {
    uint64_t size = HEADER_SIZE;
    for (const auto& [key, value] : properties_) {
        // The 4 is the key's length field. A key "age" whose value is estimated at 8 adds 4 + 3 +
        // 8 = 15, for a total of 40 with the head.
        size += 4 + key.size() + property_utils::getPropertyValueSize(value);
    }
    return size;
}

void Property::serialize(std::ostream& os) const {
    using utils::writeLE;
    writeLE<int64_t>(os, id_);
    writeLE<int64_t>(os, entityId_);
    writeLE<uint32_t>(os, entityType_);
    writeLE<uint8_t>(os, isActive_ ? 1 : 0);
    writeLE<uint32_t>(os, static_cast<uint32_t>(properties_.size()));
    // The map iterates in ascending key order, so reading the record back appends each entry
    // instead of shifting others.
    for (const auto& [key, value] : properties_) {
        // Checked before the cast below, which would cut a longer length down to its low 32 bits
        // and leave the reader out of step with the key bytes.
        if (key.size() > UINT32_MAX) {
            throw std::runtime_error("A property key is longer than a property record can hold.");
        }
        writeLE<uint32_t>(os, static_cast<uint32_t>(key.size()));
        os.write(key.data(), static_cast<std::streamsize>(key.size()));
        utils::Serializer::serialize(os, value);
    }
}

void Property::readEntries(std::istream& is) {
    // Nothing is reserved from the count: memory grows with entries actually
    // read, and short input ends in readLE's error.
    const uint32_t count = utils::readLE<uint32_t>(is);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t keyLength = utils::readLE<uint32_t>(is);
        std::string key = utils::readBytes(is, keyLength);
        // The right side is evaluated first, so a value that fails to decode adds no entry for its
        // key.
        properties_[std::move(key)] = utils::Serializer::deserialize<PropertyValue>(is);
    }
}

Property Property::deserialize(std::istream& is) {
    using utils::readLE;
    Property property;
    property.id_ = readLE<int64_t>(is);
    property.entityId_ = readLE<int64_t>(is);
    property.entityType_ = readLE<uint32_t>(is);
    property.isActive_ = readLE<uint8_t>(is) != 0;
    property.readEntries(is);
    return property;
}

Property Property::deserializeFromBuffer(const char* slot) {
    using utils::loadLE;
    Property property;
    property.id_ = loadLE<int64_t>(slot + kId);
    property.entityId_ = loadLE<int64_t>(slot + kEntityId);
    property.entityType_ = loadLE<uint32_t>(slot + kEntityType);
    property.isActive_ = loadLE<uint8_t>(slot + kActive) != 0;

    // Every read is bounded by the slot's end, so no count or length in the
    // record can lead past its last byte.
    const char* pos = slot + kCount;
    // The head stores no record length, so the bound is the end of the slot, and the entry count
    // tells the decoder where to stop.
    utils::decodePropertyMap(pos, slot + kSlotSize, property.properties_);
    return property;
}

} // namespace graph
