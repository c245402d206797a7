#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>

#include "core/property_value.hpp"

namespace graph {

// A property record: the whole property map of one node or edge, when the
// map is small enough to share one 256-byte slot. The record is a 25-byte
// head (id, owner id, owner kind, active flag, entry count) followed by the
// entries: key length, key bytes, encoded value.
class Property {
public:
    static constexpr uint64_t HEADER_SIZE = 25;

    // Id 0, owner 0 of kind node, live, no properties.
    Property() = default;
    // A live record with an empty map. entityType is the owner's EntityType
    // number: 0 node, 1 edge.
    Property(int64_t id, int64_t entityId, uint32_t entityType);

    int64_t getId() const { return id_; }
    void setId(int64_t id) { id_ = id; }
    int64_t getEntityId() const { return entityId_; }
    void setEntityId(int64_t id) { entityId_ = id; }
    uint32_t getEntityType() const { return entityType_; }
    void setEntityType(uint32_t type) { entityType_ = type; }
    bool isActive() const { return isActive_; }
    void setActive(bool active) { isActive_ = active; }
    void markInactive() { isActive_ = false; }

    const PropertyMap& getPropertyValues() const { return properties_; }
    const PropertyMap& getProperties() const { return properties_; }
    void setProperties(PropertyMap properties) { properties_ = std::move(properties); }
    // Hands the map over, leaving the record's empty.
    PropertyMap takeProperties() { return std::exchange(properties_, {}); }
    bool hasPropertyValue(const std::string& key) const;

    // Writes the record. The size is not checked: the slot writer refuses a
    // record longer than its slot.
    void serialize(std::ostream& os) const;
    // Reads a record; a key repeated in the input keeps its later value.
    // Throws std::runtime_error for input that ends early or holds a value
    // the codec rejects.
    static Property deserialize(std::istream& is);
    // Reads a record from the start of a 256-byte slot image, never past its
    // last byte.
    static Property deserializeFromBuffer(const char* slot);

    // Placement estimate, 25 + per entry (4 + key length + value estimate).
    // Not the number of bytes serialize writes.
    uint64_t getSerializedSize() const;

private:
    void readEntries(std::istream& is);

    int64_t id_ = 0;
    int64_t entityId_ = 0;
    uint32_t entityType_ = 0;
    bool isActive_ = true;
    PropertyMap properties_;
};

} // namespace graph
