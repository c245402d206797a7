#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace graph {

// One record of a state chain of the system-state store: the head carries
// the key and either the first piece of the value or the head id of a blob
// chain holding the whole value; continuation records carry further pieces.
class State {
public:
    // Data bytes per record.
    static constexpr uint32_t CHUNK_SIZE = 151;
    // Longest key; the 64-byte key field always ends in a NUL byte.
    static constexpr size_t MAX_KEY_LENGTH = 63;
    static constexpr size_t KEY_FIELD_SIZE = 64;
    // Record size without data; the record is this plus dataSize bytes.
    static constexpr uint64_t HEADER_SIZE = 105;

    // All fields 0, live, empty key and data.
    State() = default;
    // Throws as setKey does.
    State(int64_t id, const std::string& key, const std::string& data);

    int64_t getId() const { return id_; }
    void setId(int64_t id) { id_ = id; }
    int64_t getNextStateId() const { return nextStateId_; }
    void setNextStateId(int64_t id) { nextStateId_ = id; }
    int64_t getPrevStateId() const { return prevStateId_; }
    void setPrevStateId(int64_t id) { prevStateId_ = id; }
    int64_t getBlobId() const { return blobId_; }
    void setBlobId(int64_t id) { blobId_ = id; }
    uint32_t getDataSize() const { return dataSize_; }
    // Throws std::invalid_argument above CHUNK_SIZE.
    void setDataSize(uint32_t size);
    uint32_t getChainPosition() const { return chainPosition_; }
    void setChainPosition(uint32_t position) { chainPosition_ = position; }
    bool isActive() const { return isActive_; }
    void setActive(bool active) { isActive_ = active; }
    void markInactive() { isActive_ = false; }

    // The key text up to its first NUL byte.
    std::string getKey() const;
    // A key of more than MAX_KEY_LENGTH characters prints a "new key: " line
    // on standard output and throws std::runtime_error; the key is kept.
    void setKey(const std::string& key);

    // Keeps the first CHUNK_SIZE bytes; data bytes past the new size are left
    // as they were.
    void setData(const std::string& data);
    std::string getDataAsString() const;
    static bool canFitData(uint32_t size) { return size <= CHUNK_SIZE; }

    // Writes the record: HEADER_SIZE bytes, then dataSize data bytes.
    void serialize(std::ostream& os) const;
    // Reads a record. Throws std::runtime_error when the stream ends early
    // or the stored data size exceeds CHUNK_SIZE.
    static State deserialize(std::istream& is);
    // Parses the record at the start of a 256-byte slot image.
    static State deserializeFromBuffer(const char* slot);
    uint64_t getSerializedSize() const { return HEADER_SIZE + dataSize_; }

private:
    static State parseHeader(const char* header);

    int64_t id_ = 0;
    int64_t nextStateId_ = 0;
    int64_t prevStateId_ = 0;
    int64_t blobId_ = 0;
    uint32_t dataSize_ = 0;
    uint32_t chainPosition_ = 0;
    std::array<char, KEY_FIELD_SIZE> key_{};
    bool isActive_ = true;
    std::array<char, CHUNK_SIZE> data_{};
};

} // namespace graph
