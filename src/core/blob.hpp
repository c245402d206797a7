#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace graph {

// One link of a blob chain: a 256-byte record carrying the next piece of a
// byte string too long for a fixed record. Every record names the chain's
// owner so that compaction can repoint it when the head moves.
class Blob {
public:
    // Data bytes per record.
    static constexpr uint32_t BLOB_CHUNK_SIZE = 206;
    // Stored (possibly compressed) bytes per chain: 5 MiB.
    static constexpr uint32_t MAX_BLOB_CHAIN_SIZE = 5 * 1024 * 1024;
    static constexpr uint64_t SERIALIZED_SIZE = 256;

    // All fields 0, live, no data.
    Blob() = default;
    Blob(int64_t id, const std::string& data);

    int64_t getId() const { return id_; }
    void setId(int64_t id) { id_ = id; }
    int64_t getEntityId() const { return entityId_; }
    void setEntityId(int64_t id) { entityId_ = id; }
    int64_t getNextBlobId() const { return nextBlobId_; }
    void setNextBlobId(int64_t id) { nextBlobId_ = id; }
    int64_t getPrevBlobId() const { return prevBlobId_; }
    void setPrevBlobId(int64_t id) { prevBlobId_ = id; }
    // Used bytes of the data area. A record read from a damaged slot may
    // report more than BLOB_CHUNK_SIZE; getDataAsString refuses such a record.
    uint32_t getDataSize() const { return dataSize_; }
    // Throws std::invalid_argument above BLOB_CHUNK_SIZE.
    void setDataSize(uint32_t size);
    // The owner's EntityType number.
    uint32_t getEntityType() const { return entityType_; }
    void setEntityType(uint32_t type) { entityType_ = type; }
    // Length of the whole value before compression, the same in every record.
    uint32_t getOriginalSize() const { return originalSize_; }
    void setOriginalSize(uint32_t size) { originalSize_ = size; }
    uint32_t getChainPosition() const { return chainPosition_; }
    void setChainPosition(uint32_t position) { chainPosition_ = position; }
    bool isCompressed() const { return compressed_; }
    bool getCompressed() const { return compressed_; }
    void setCompressed(bool compressed) { compressed_ = compressed; }
    bool isActive() const { return isActive_; }
    void setActive(bool active) { isActive_ = active; }
    void markInactive() { isActive_ = false; }

    // Keeps the first BLOB_CHUNK_SIZE bytes; data bytes past the new size are
    // left as they were.
    void setData(const std::string& data);
    // The first dataSize bytes. Throws std::runtime_error when the stored
    // size is larger than the data area (a damaged record).
    std::string getDataAsString() const;
    static bool canFitData(uint32_t size) { return size <= BLOB_CHUNK_SIZE; }

    // Writes the 256-byte record, the whole data area included.
    void serialize(std::ostream& os) const;
    // Reads a 256-byte record. Throws std::runtime_error when the stream
    // ends early.
    static Blob deserialize(std::istream& is);
    // Parses a 256-byte slot image.
    static Blob deserializeFromBuffer(const char* slot);
    uint64_t getSerializedSize() const { return SERIALIZED_SIZE; }

private:
    int64_t id_ = 0;
    int64_t entityId_ = 0;
    int64_t nextBlobId_ = 0;
    int64_t prevBlobId_ = 0;
    uint32_t dataSize_ = 0;
    uint32_t entityType_ = 0;
    uint32_t originalSize_ = 0;
    uint32_t chainPosition_ = 0;
    bool compressed_ = false;
    bool isActive_ = true;
    std::array<char, BLOB_CHUNK_SIZE> data_{};
};

} // namespace graph
