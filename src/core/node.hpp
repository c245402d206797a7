#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/property_storage_type.hpp"
#include "core/property_value.hpp"

namespace graph {

// A graph node, passed around by value, and the codec of its fixed 86-byte
// record. The property map is in-memory only: stored properties live in a
// property record or a blob chain named by propertyEntityId and
// propertyStorageType.
class Node {
public:
    static constexpr size_t MAX_LABELS = 6;
    static constexpr uint64_t SERIALIZED_SIZE = 86;
    // Where each field lies in the stored record.
    struct Offset {
        static constexpr size_t id = 0;
        static constexpr size_t firstOut = 8;
        static constexpr size_t firstIn = 16;
        static constexpr size_t propertyEntity = 24;
        static constexpr size_t labels = 32;
        static constexpr size_t labelCount = 80;
        static constexpr size_t storageType = 81;
        static constexpr size_t active = 85;
    };

    // All fields 0, live, no labels, no properties.
    Node() = default;
    // A labelId of 0 means no label.
    Node(int64_t id, int64_t labelId);

    int64_t getId() const { return id_; }
    void setId(int64_t id) { id_ = id; }
    int64_t getFirstOutEdgeId() const { return firstOutEdgeId_; }
    void setFirstOutEdgeId(int64_t id) { firstOutEdgeId_ = id; }
    int64_t getFirstInEdgeId() const { return firstInEdgeId_; }
    void setFirstInEdgeId(int64_t id) { firstInEdgeId_ = id; }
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

    // Labels are token ids kept in six inline slots in insertion order; the
    // slots from labelCount on hold 0.
    // Adds x unless it is 0 or all six slots are taken; true when x is (now)
    // a label. A duplicate changes nothing and returns true.
    bool addLabelId(int64_t labelId);
    // Removes x, closing the gap; false when x is not a label.
    bool removeLabelId(int64_t labelId);
    bool hasLabelId(int64_t labelId) const;
    // The used slots in slot order.
    std::vector<int64_t> getLabelIds() const;
    // The same without a copy, valid while the node is.
    std::span<const int64_t> labelIdSpan() const { return {labelIds_.data(), labelCount_}; }
    uint8_t getLabelCount() const { return labelCount_; }
    // Replaces all labels, adding each as addLabelId does. Throws
    // std::invalid_argument for a 0 id or more than six distinct ids.
    void setLabelIds(const std::vector<int64_t>& labelIds);

    const PropertyMap& getProperties() const { return properties_; }
    void setProperties(PropertyMap properties) { properties_ = std::move(properties); }
    // The map moved out, leaving this node's empty.
    PropertyMap takeProperties() { return std::exchange(properties_, {}); }
    void addProperty(const std::string& key, const PropertyValue& value);
    void removeProperty(const std::string& key);
    bool hasProperty(const std::string& key) const;
    // Throws std::out_of_range "Property <key> not found" for a missing key.
    PropertyValue getProperty(const std::string& key) const;
    // Placement estimate: the sum of key lengths and value size estimates.
    uint64_t getTotalPropertySize() const;

    // Writes the 86-byte record; the property map is not part of it.
    void serialize(std::ostream& os) const;
    // The same record into out, which must hold SERIALIZED_SIZE bytes.
    void serializeToBuffer(char* out) const;
    // Reads an 86-byte record; the map stays empty. Throws std::runtime_error
    // when the stream ends early.
    static Node deserialize(std::istream& is);
    // Parses the record at the start of a slot image (reads 86 bytes).
    static Node deserializeFromBuffer(const char* slot);
    uint64_t getSerializedSize() const { return SERIALIZED_SIZE; }

private:
    int64_t id_ = 0;
    int64_t firstOutEdgeId_ = 0;
    int64_t firstInEdgeId_ = 0;
    int64_t propertyEntityId_ = 0;
    std::array<int64_t, MAX_LABELS> labelIds_{};
    uint8_t labelCount_ = 0;
    PropertyStorageType propertyStorageType_ = PropertyStorageType::NONE;
    bool isActive_ = true;
    PropertyMap properties_;
};

} // namespace graph
