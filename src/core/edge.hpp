#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>

#include "core/property_storage_type.hpp"
#include "core/property_value.hpp"

namespace graph {

// A directed edge, passed around by value, and the codec of its fixed 77-byte
// record. The edge threads itself into its source's outgoing list and its
// target's incoming list through the four link fields (0 = none). The
// property map is in-memory only, as on Node.
class Edge {
public:
    static constexpr uint64_t SERIALIZED_SIZE = 77;
    // Where each field lies in the stored record.
    struct Offset {
        static constexpr size_t id = 0;
        static constexpr size_t source = 8;
        static constexpr size_t target = 16;
        static constexpr size_t nextOut = 24;
        static constexpr size_t prevOut = 32;
        static constexpr size_t nextIn = 40;
        static constexpr size_t prevIn = 48;
        static constexpr size_t propertyEntity = 56;
        static constexpr size_t type = 64;
        static constexpr size_t storageType = 72;
        static constexpr size_t active = 76;
    };

    // All fields 0, live, no properties.
    Edge() = default;
    Edge(int64_t id, int64_t sourceNodeId, int64_t targetNodeId, int64_t typeId);

    int64_t getId() const { return id_; }
    void setId(int64_t id) { id_ = id; }
    int64_t getSourceNodeId() const { return sourceNodeId_; }
    void setSourceNodeId(int64_t id) { sourceNodeId_ = id; }
    int64_t getTargetNodeId() const { return targetNodeId_; }
    void setTargetNodeId(int64_t id) { targetNodeId_ = id; }
    int64_t getNextOutEdgeId() const { return nextOutEdgeId_; }
    void setNextOutEdgeId(int64_t id) { nextOutEdgeId_ = id; }
    int64_t getPrevOutEdgeId() const { return prevOutEdgeId_; }
    void setPrevOutEdgeId(int64_t id) { prevOutEdgeId_ = id; }
    int64_t getNextInEdgeId() const { return nextInEdgeId_; }
    void setNextInEdgeId(int64_t id) { nextInEdgeId_ = id; }
    int64_t getPrevInEdgeId() const { return prevInEdgeId_; }
    void setPrevInEdgeId(int64_t id) { prevInEdgeId_ = id; }
    int64_t getTypeId() const { return typeId_; }
    void setTypeId(int64_t id) { typeId_ = id; }
    int64_t getPropertyEntityId() const { return propertyEntityId_; }
    PropertyStorageType getPropertyStorageType() const { return propertyStorageType_; }
    // The link and its kind change together.
    void setPropertyEntityId(int64_t id, PropertyStorageType type) {
        propertyEntityId_ = id;
        propertyStorageType_ = type;
    }
    void setPropertyStorageType(PropertyStorageType type) { propertyStorageType_ = type; }
    bool isActive() const { return isActive_; }
    void setActive(bool active) { isActive_ = active; }
    void markInactive() { isActive_ = false; }

    const PropertyMap& getProperties() const { return properties_; }
    void setProperties(PropertyMap properties) { properties_ = std::move(properties); }
    void addProperty(const std::string& key, const PropertyValue& value);
    void removeProperty(const std::string& key);
    bool hasProperty(const std::string& key) const;
    // Throws std::out_of_range "Property <key> not found" for a missing key.
    PropertyValue getProperty(const std::string& key) const;
    // Placement estimate: the sum of key lengths and value size estimates.
    uint64_t getTotalPropertySize() const;

    // Writes the 77-byte record; the property map is not part of it.
    void serialize(std::ostream& os) const;
    // The same record into out, which must hold SERIALIZED_SIZE bytes.
    void serializeToBuffer(char* out) const;
    // Reads a 77-byte record; the map stays empty. Throws std::runtime_error
    // when the stream ends early.
    static Edge deserialize(std::istream& is);
    // Parses the record at the start of a slot image (reads 77 bytes).
    static Edge deserializeFromBuffer(const char* slot);
    uint64_t getSerializedSize() const { return SERIALIZED_SIZE; }

private:
    int64_t id_ = 0;
    int64_t sourceNodeId_ = 0;
    int64_t targetNodeId_ = 0;
    int64_t nextOutEdgeId_ = 0;
    int64_t prevOutEdgeId_ = 0;
    int64_t nextInEdgeId_ = 0;
    int64_t prevInEdgeId_ = 0;
    int64_t propertyEntityId_ = 0;
    int64_t typeId_ = 0;
    PropertyStorageType propertyStorageType_ = PropertyStorageType::NONE;
    bool isActive_ = true;
    PropertyMap properties_;
};

} // namespace graph
