#pragma once

// Slot images: the fields of one stored slot read straight from its bytes,
// for readers that need a few of them and would waste the decoding of a
// whole record. Each passes through RecordReader's stored reads like a
// record of its kind: same sources, same id and activity checks.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>

#include "core/binary_io.hpp"
#include "core/edge.hpp"
#include "core/node.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/pager/record_reader.hpp"

namespace graph::storage {

// A property record's slot as stored, copied out undecoded, so that only
// the wanted entries of its map get built. It passes through the stored
// read like a record: same sources, same id and activity checks.
struct PropertySlotImage {
    std::array<char, DatabaseFileLayout::SLOT_SIZE> bytes{};
    bool active = true;

    static PropertySlotImage deserializeFromBuffer(const char* slot) {
        PropertySlotImage image;
        std::memcpy(image.bytes.data(), slot, DatabaseFileLayout::SLOT_SIZE);
        image.active = image.bytes[kActiveByte] != 0;
        return image;
    }
    // Unused: the slot decoder prefers the buffer form, but names both.
    static PropertySlotImage deserialize(std::istream& in) {
        char slot[DatabaseFileLayout::SLOT_SIZE] = {};
        in.read(slot, sizeof slot);
        return deserializeFromBuffer(slot);
    }
    int64_t getId() const { return utils::loadLE<int64_t>(bytes.data()); }
    bool isActive() const { return active; }
    void setActive(bool value) { active = value; }

    // The record's head: id, owner id, owner kind, then this flag and the
    // entry count that starts its map.
    static constexpr size_t kActiveByte = 20;
    static constexpr size_t kMapStart = 21;
};

// A count image from one slot of a stream.
template <class Image>
inline Image imageFromStream(std::istream& in) {
    char slot[DatabaseFileLayout::SLOT_SIZE] = {};
    in.read(slot, sizeof slot);
    return Image::deserializeFromBuffer(slot);
}

// The fields a count reads of a node's slot.
struct NodeCountImage {
    int64_t id = 0;
    std::array<int64_t, Node::MAX_LABELS> labels{};
    uint8_t labelCount = 0;
    bool active = true;

    static NodeCountImage deserializeFromBuffer(const char* slot) {
        NodeCountImage image;
        image.id = utils::loadLE<int64_t>(slot + Node::Offset::id);
        image.labelCount = std::min<uint8_t>(utils::loadLE<uint8_t>(slot + Node::Offset::labelCount), Node::MAX_LABELS);
        for (size_t i = 0; i < image.labelCount; ++i) image.labels[i] = utils::loadLE<int64_t>(slot + Node::Offset::labels + 8 * i);
        image.active = utils::loadLE<uint8_t>(slot + Node::Offset::active) != 0;
        return image;
    }
    static NodeCountImage deserialize(std::istream& in) { return imageFromStream<NodeCountImage>(in); }
    int64_t getId() const { return id; }
    bool isActive() const { return active; }
    void setActive(bool value) { active = value; }
    bool hasLabelId(int64_t token) const {
        return std::find(labels.begin(), labels.begin() + labelCount, token) != labels.begin() + labelCount;
    }
};

// The fields a count reads of a relationship's slot.
struct EdgeCountImage {
    int64_t id = 0;
    int64_t source = 0;
    int64_t target = 0;
    int64_t typeId = 0;
    bool active = true;

    static EdgeCountImage deserializeFromBuffer(const char* slot) {
        EdgeCountImage image;
        image.id = utils::loadLE<int64_t>(slot + Edge::Offset::id);
        image.source = utils::loadLE<int64_t>(slot + Edge::Offset::source);
        image.target = utils::loadLE<int64_t>(slot + Edge::Offset::target);
        image.typeId = utils::loadLE<int64_t>(slot + Edge::Offset::type);
        image.active = utils::loadLE<uint8_t>(slot + Edge::Offset::active) != 0;
        return image;
    }
    static EdgeCountImage deserialize(std::istream& in) { return imageFromStream<EdgeCountImage>(in); }
    int64_t getId() const { return id; }
    bool isActive() const { return active; }
    void setActive(bool value) { active = value; }
};

template <>
struct EntityTypeOf<PropertySlotImage> {
    static constexpr EntityType value = EntityType::Property;
};
template <>
struct EntityTypeOf<NodeCountImage> {
    static constexpr EntityType value = EntityType::Node;
};
template <>
struct EntityTypeOf<EdgeCountImage> {
    static constexpr EntityType value = EntityType::Edge;
};

}  // namespace graph::storage
