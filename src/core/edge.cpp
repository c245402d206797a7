/*
 * Turns an edge into its fixed 77-byte record and back, and looks after its in-memory property
 * map. Writer and reader share one set of offsets, so both sides agree on where each field lies,
 * and the stream versions go through a stack buffer and the buffer versions. Properties stay out
 * of the record: an edge that is read back has an empty map and carries just the property entity
 * id and its storage kind.
 */
#include "core/edge.hpp"

#include <istream>
#include <ostream>
#include <stdexcept>

#include "core/binary_io.hpp"
#include "core/serializer.hpp"

namespace graph {

namespace {

// EdgeRecord offsets.
constexpr size_t kId = Edge::Offset::id;
constexpr size_t kSource = Edge::Offset::source;
constexpr size_t kTarget = Edge::Offset::target;
constexpr size_t kNextOut = Edge::Offset::nextOut;
constexpr size_t kPrevOut = Edge::Offset::prevOut;
constexpr size_t kNextIn = Edge::Offset::nextIn;
constexpr size_t kPrevIn = Edge::Offset::prevIn;
constexpr size_t kPropertyEntity = Edge::Offset::propertyEntity;
constexpr size_t kType = Edge::Offset::type;
constexpr size_t kStorageType = Edge::Offset::storageType;
constexpr size_t kActive = Edge::Offset::active;
// The active flag is the last field, one byte at 76, so 76 + 1 must give 77. Moving it or changing
// the size alone stops the build.
static_assert(kActive + 1 == Edge::SERIALIZED_SIZE);

} // namespace

Edge::Edge(int64_t id, int64_t sourceNodeId, int64_t targetNodeId, int64_t typeId)
    : id_(id), sourceNodeId_(sourceNodeId), targetNodeId_(targetNodeId), typeId_(typeId) {}

// An existing value under the same key is replaced.
void Edge::addProperty(const std::string& key, const PropertyValue& value) {
    properties_[key] = value;
}

// A missing key is no error; the map stays as it is.
void Edge::removeProperty(const std::string& key) {
    properties_.erase(key);
}

bool Edge::hasProperty(const std::string& key) const {
    return properties_.count(key) != 0;
}

PropertyValue Edge::getProperty(const std::string& key) const {
    auto it = properties_.find(key);
    if (it == properties_.end()) {
        throw std::out_of_range("Property " + key + " not found");
    }
    return it->second;
}

uint64_t Edge::getTotalPropertySize() const {
    uint64_t total = 0;
    for (const auto& [key, value] : properties_) {
        total += key.size() + property_utils::getPropertyValueSize(value);
    }
    return total;
}

// Nine 8-byte fields, one of 4 bytes and one of 1 byte make 72 + 4 + 1 = 77, without gaps. Every
// byte of the record is therefore set, and serialize can pass in an uninitialized buffer.
void Edge::serializeToBuffer(char* buf) const {
    using utils::storeLE;
    storeLE<int64_t>(buf + kId, id_);
    storeLE<int64_t>(buf + kSource, sourceNodeId_);
    storeLE<int64_t>(buf + kTarget, targetNodeId_);
    storeLE<int64_t>(buf + kNextOut, nextOutEdgeId_);
    storeLE<int64_t>(buf + kPrevOut, prevOutEdgeId_);
    storeLE<int64_t>(buf + kNextIn, nextInEdgeId_);
    storeLE<int64_t>(buf + kPrevIn, prevInEdgeId_);
    storeLE<int64_t>(buf + kPropertyEntity, propertyEntityId_);
    storeLE<int64_t>(buf + kType, typeId_);
    storeLE<int32_t>(buf + kStorageType, static_cast<int32_t>(propertyStorageType_));
    storeLE<uint8_t>(buf + kActive, isActive_ ? 1 : 0);
}

void Edge::serialize(std::ostream& os) const {
    char buf[SERIALIZED_SIZE];
    serializeToBuffer(buf);
    os.write(buf, sizeof(buf));
}

Edge Edge::deserializeFromBuffer(const char* slot) {
    using utils::loadLE;
    Edge edge;
    edge.id_ = loadLE<int64_t>(slot + kId);
    edge.sourceNodeId_ = loadLE<int64_t>(slot + kSource);
    edge.targetNodeId_ = loadLE<int64_t>(slot + kTarget);
    edge.nextOutEdgeId_ = loadLE<int64_t>(slot + kNextOut);
    edge.prevOutEdgeId_ = loadLE<int64_t>(slot + kPrevOut);
    edge.nextInEdgeId_ = loadLE<int64_t>(slot + kNextIn);
    edge.prevInEdgeId_ = loadLE<int64_t>(slot + kPrevIn);
    edge.propertyEntityId_ = loadLE<int64_t>(slot + kPropertyEntity);
    edge.typeId_ = loadLE<int64_t>(slot + kType);
    edge.propertyStorageType_ = static_cast<PropertyStorageType>(loadLE<int32_t>(slot + kStorageType));
    // Any nonzero byte counts as live, though the writer stores only 0 or 1.
    edge.isActive_ = loadLE<uint8_t>(slot + kActive) != 0;
    return edge;
}

Edge Edge::deserialize(std::istream& is) {
    char buf[SERIALIZED_SIZE];
    is.read(buf, sizeof(buf));
    // A short read is told by the byte count, so a partly filled buffer is never parsed.
    if (is.gcount() != static_cast<std::streamsize>(sizeof(buf))) {
        throw std::runtime_error("Unexpected end of data while reading an edge record.");
    }
    return deserializeFromBuffer(buf);
}

} // namespace graph
