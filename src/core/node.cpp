/*
 * Keeps a node's labels packed at the front of six inline slots, edits its in-memory property map
 * by key, and turns the fixed fields into an 86-byte record and back. The label methods share the
 * slots and their count, and rely on the used slots coming first. Both stream functions go through
 * the buffer functions, so the layout is set in one pair of places that must change together.
 */
#include "core/node.hpp"

#include <algorithm>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "core/binary_io.hpp"
#include "core/serializer.hpp"

namespace graph {

namespace {

// NodeRecord offsets.
constexpr size_t kId = Node::Offset::id;
constexpr size_t kFirstOut = Node::Offset::firstOut;
constexpr size_t kFirstIn = Node::Offset::firstIn;
constexpr size_t kPropertyEntity = Node::Offset::propertyEntity;
constexpr size_t kLabels = Node::Offset::labels;
constexpr size_t kLabelCount = Node::Offset::labelCount;
constexpr size_t kStorageType = Node::Offset::storageType;
constexpr size_t kActive = Node::Offset::active;
// The active byte is the last field, so 85 + 1 must give the 86 bytes that serialize and
// deserialize reserve. Moving that offset without adjusting the size stops the build.
static_assert(kActive + 1 == Node::SERIALIZED_SIZE);

} // namespace

Node::Node(int64_t id, int64_t labelId) : id_(id) {
    if (labelId != 0) {
        labelIds_[0] = labelId;
        labelCount_ = 1;
    }
}

bool Node::addLabelId(int64_t labelId) {
    // 0 fills the unused slots, so it cannot also stand for a label.
    if (labelId == 0) {
        return false;
    }
    // Looked up before the capacity check, so adding a label that a full node already has still
    // succeeds.
    if (hasLabelId(labelId)) {
        return true;
    }
    if (labelCount_ >= MAX_LABELS) {
        return false;
    }
    labelIds_[labelCount_++] = labelId;
    return true;
}

bool Node::removeLabelId(int64_t labelId) {
    for (size_t i = 0; i < labelCount_; ++i) {
        if (labelIds_[i] == labelId) {
            // Shifts the later labels down one slot, which keeps their order. Removing 7 from 5,
            // 7, 9 gives 5, 9, 9; the count drops to 2 and the last copy is cleared, leaving 5, 9,
            // 0. Without the clearing, serializeToBuffer would store the stale 9, as it writes
            // unused slots too.
            for (size_t j = i + 1; j < labelCount_; ++j) {
                labelIds_[j - 1] = labelIds_[j];
            }
            --labelCount_;
            labelIds_[labelCount_] = 0;
            return true;
        }
    }
    return false;
}

bool Node::hasLabelId(int64_t labelId) const {
    // The search stops at the count, so the 0 filler behind the used slots is not matched.
    return std::find(labelIds_.begin(), labelIds_.begin() + labelCount_, labelId) != labelIds_.begin() + labelCount_;
}

std::vector<int64_t> Node::getLabelIds() const {
    return {labelIds_.begin(), labelIds_.begin() + labelCount_};
}

void Node::setLabelIds(const std::vector<int64_t>& labelIds) {
    // The new labels are collected in a scratch node, so a throw halfway through leaves this
    // node's labels as they were.
    Node probe;
    for (int64_t labelId : labelIds) {
        if (labelId == 0) {
            throw std::invalid_argument("A label id of 0 names no label.");
        }
        // 0 is ruled out above, so false here means a seventh distinct id. A list of seven ids
        // with one repeated still fits.
        if (!probe.addLabelId(labelId)) {
            throw std::invalid_argument("A node holds at most 6 labels.");
        }
    }
    labelIds_ = probe.labelIds_;
    labelCount_ = probe.labelCount_;
}

void Node::addProperty(const std::string& key, const PropertyValue& value) {
    properties_[key] = value;
}

void Node::removeProperty(const std::string& key) {
    properties_.erase(key);
}

bool Node::hasProperty(const std::string& key) const {
    return properties_.count(key) != 0;
}

PropertyValue Node::getProperty(const std::string& key) const {
    auto it = properties_.find(key);
    if (it == properties_.end()) {
        throw std::out_of_range("Property " + key + " not found");
    }
    return it->second;
}

uint64_t Node::getTotalPropertySize() const {
    uint64_t total = 0;
    for (const auto& [key, value] : properties_) {
        // Unlike Property::getSerializedSize, this counts neither a record head nor the 4-byte key
        // lengths.
        total += key.size() + property_utils::getPropertyValueSize(value);
    }
    return total;
}

void Node::serializeToBuffer(char* buf) const {
    using utils::storeLE;
    storeLE<int64_t>(buf + kId, id_);
    storeLE<int64_t>(buf + kFirstOut, firstOutEdgeId_);
    storeLE<int64_t>(buf + kFirstIn, firstInEdgeId_);
    storeLE<int64_t>(buf + kPropertyEntity, propertyEntityId_);
    // All six slots are written whatever the count, so the fields behind them stay at fixed
    // offsets: slot 5 fills bytes 72 to 79 and the count follows at 80.
    for (size_t i = 0; i < MAX_LABELS; ++i) {
        storeLE<int64_t>(buf + kLabels + 8 * i, labelIds_[i]);
    }
    storeLE<uint8_t>(buf + kLabelCount, labelCount_);
    storeLE<int32_t>(buf + kStorageType, static_cast<int32_t>(propertyStorageType_));
    storeLE<uint8_t>(buf + kActive, isActive_ ? 1 : 0);
}

void Node::serialize(std::ostream& os) const {
    char buf[SERIALIZED_SIZE];
    serializeToBuffer(buf);
    os.write(buf, sizeof(buf));
}

Node Node::deserializeFromBuffer(const char* slot) {
    using utils::loadLE;
    Node node;
    node.id_ = loadLE<int64_t>(slot + kId);
    node.firstOutEdgeId_ = loadLE<int64_t>(slot + kFirstOut);
    node.firstInEdgeId_ = loadLE<int64_t>(slot + kFirstIn);
    node.propertyEntityId_ = loadLE<int64_t>(slot + kPropertyEntity);
    for (size_t i = 0; i < MAX_LABELS; ++i) {
        node.labelIds_[i] = loadLE<int64_t>(slot + kLabels + 8 * i);
    }
    // No writer stores more than six; a damaged count must not let the label
    // operations walk past the inline slots.
    node.labelCount_ = std::min<uint8_t>(loadLE<uint8_t>(slot + kLabelCount), MAX_LABELS);
    node.propertyStorageType_ = static_cast<PropertyStorageType>(loadLE<int32_t>(slot + kStorageType));
    node.isActive_ = loadLE<uint8_t>(slot + kActive) != 0;
    return node;
}

Node Node::deserialize(std::istream& is) {
    char buf[SERIALIZED_SIZE];
    is.read(buf, sizeof(buf));
    // A short read leaves the rest of buf unset, so the length is checked before anything is
    // parsed.
    if (is.gcount() != static_cast<std::streamsize>(sizeof(buf))) {
        throw std::runtime_error("Unexpected end of data while reading a node record.");
    }
    return deserializeFromBuffer(buf);
}

} // namespace graph
