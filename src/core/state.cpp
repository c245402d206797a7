/*
 * Converts state records, keyed chunks of bytes with links to other records, to and from a
 * little-endian layout of a 105-byte header and up to 151 data bytes, 256 in all. Both readers go
 * through parseHeader, which rejects an oversized length before they copy data by it. The setters
 * keep the in-memory side within the same limits, so serialize writes dataSize_ bytes without
 * testing it again.
 */
#include "core/state.hpp"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "core/binary_io.hpp"

namespace graph {

namespace {

// StateRecord offsets.
constexpr size_t kId = 0;
constexpr size_t kNext = 8;
constexpr size_t kPrev = 16;
constexpr size_t kBlobId = 24;
constexpr size_t kDataSize = 32;
constexpr size_t kChainPosition = 36;
constexpr size_t kKey = 40;
constexpr size_t kActive = 104;
// The offsets are the stored layout. These asserts stop a change after which the header no longer
// ends at the active byte or a full record no longer fills 256 bytes.
static_assert(kActive + 1 == State::HEADER_SIZE);
static_assert(State::HEADER_SIZE + State::CHUNK_SIZE == 256);

void checkDataSize(uint32_t size) {
    if (size > State::CHUNK_SIZE) {
        throw std::runtime_error("Deserialization error: dataSize " + std::to_string(size) + " exceeds CHUNK_SIZE " +
                                 std::to_string(State::CHUNK_SIZE));
    }
}

} // namespace

State::State(int64_t id, const std::string& key, const std::string& data) : id_(id) {
    setKey(key);
    setData(data);
}

void State::setDataSize(uint32_t size) {
    if (size > CHUNK_SIZE) {
        throw std::invalid_argument("A state record holds at most 151 data bytes.");
    }
    dataSize_ = size;
}

std::string State::getKey() const {
    // key_[MAX_KEY_LENGTH] is always 0, so the text ends inside the field.
    return std::string(key_.data(), strnlen(key_.data(), KEY_FIELD_SIZE));
}

void State::setKey(const std::string& key) {
    // Tested before the field is cleared, so a refused key leaves the old one in place.
    if (key.size() > MAX_KEY_LENGTH) {
        std::cout << "new key: " << key << " length: " << key.size() << std::endl;
        throw std::runtime_error("State key exceeds maximum length of " + std::to_string(MAX_KEY_LENGTH) +
                                 " characters");
    }
    // Also zeroes the last byte, which strncpy below does not reach.
    key_.fill('\0');
    // Copying stops at an embedded NUL, as the stored text would end there.
    std::strncpy(key_.data(), key.c_str(), MAX_KEY_LENGTH);
}

void State::setData(const std::string& data) {
    // Bytes past CHUNK_SIZE are dropped without an error: 200 in leave 151, whereas setDataSize
    // throws for such a size.
    dataSize_ = static_cast<uint32_t>(std::min<size_t>(data.size(), CHUNK_SIZE));
    std::memcpy(data_.data(), data.data(), dataSize_);
}

std::string State::getDataAsString() const {
    return std::string(data_.data(), dataSize_);
}

void State::serialize(std::ostream& os) const {
    using utils::storeLE;
    // buf starts uninitialised, so the stores below have to cover all of it. The data follows
    // unpadded: 10 data bytes make 115 written.
    char buf[HEADER_SIZE];
    storeLE<int64_t>(buf + kId, id_);
    storeLE<int64_t>(buf + kNext, nextStateId_);
    storeLE<int64_t>(buf + kPrev, prevStateId_);
    storeLE<int64_t>(buf + kBlobId, blobId_);
    storeLE<uint32_t>(buf + kDataSize, dataSize_);
    storeLE<uint32_t>(buf + kChainPosition, chainPosition_);
    std::memcpy(buf + kKey, key_.data(), KEY_FIELD_SIZE);
    storeLE<uint8_t>(buf + kActive, isActive_ ? 1 : 0);
    os.write(buf, sizeof(buf));
    if (dataSize_ != 0) {
        os.write(data_.data(), dataSize_);
    }
}

State State::parseHeader(const char* header) {
    using utils::loadLE;
    State state;
    state.id_ = loadLE<int64_t>(header + kId);
    state.nextStateId_ = loadLE<int64_t>(header + kNext);
    state.prevStateId_ = loadLE<int64_t>(header + kPrev);
    state.blobId_ = loadLE<int64_t>(header + kBlobId);
    state.dataSize_ = loadLE<uint32_t>(header + kDataSize);
    state.chainPosition_ = loadLE<uint32_t>(header + kChainPosition);
    std::memcpy(state.key_.data(), header + kKey, KEY_FIELD_SIZE);
    // The stored field may lack its terminator, and getKey relies on one.
    state.key_[MAX_KEY_LENGTH] = '\0';
    state.isActive_ = loadLE<uint8_t>(header + kActive) != 0;
    checkDataSize(state.dataSize_);
    return state;
}

State State::deserializeFromBuffer(const char* slot) {
    // Header plus the largest data area is exactly one slot.
    State state = parseHeader(slot);
    // slot must be readable for the header plus dataSize_ bytes.
    std::memcpy(state.data_.data(), slot + HEADER_SIZE, state.dataSize_);
    return state;
}

State State::deserialize(std::istream& is) {
    char header[HEADER_SIZE];
    is.read(header, sizeof(header));
    // read does not throw by default on short input, so the count of bytes received is compared.
    if (is.gcount() != static_cast<std::streamsize>(sizeof(header))) {
        throw std::runtime_error("Unexpected end of data while reading a state record.");
    }
    State state = parseHeader(header);
    if (state.dataSize_ != 0) {
        is.read(state.data_.data(), state.dataSize_);
        if (is.gcount() != static_cast<std::streamsize>(state.dataSize_)) {
            throw std::runtime_error("Unexpected end of data while reading a state record.");
        }
    }
    return state;
}

} // namespace graph
