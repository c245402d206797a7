/*
 * Holds one chain record in memory and converts it to and from its fixed 256-byte image. Writing
 * and parsing share one table of offsets, so moving a field there changes both sides together and
 * makes records already stored unreadable. The data size is limited when it is set but not when a
 * record is parsed; that check waits until the data is asked for.
 */
#include "core/blob.hpp"

#include <algorithm>
#include <cstring>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "core/binary_io.hpp"

namespace graph {

namespace {

// BlobRecord offsets.
constexpr size_t kId = 0;
constexpr size_t kEntityId = 8;
constexpr size_t kNext = 16;
constexpr size_t kPrev = 24;
constexpr size_t kDataSize = 32;
constexpr size_t kEntityType = 36;
constexpr size_t kOriginalSize = 40;
constexpr size_t kChainPosition = 44;
constexpr size_t kCompressed = 48;
constexpr size_t kActive = 49;
constexpr size_t kData = 50;
// 50 header bytes and 206 data bytes make 256. As the offsets leave no gap, serialize fills every
// byte of its uninitialised buffer.
static_assert(kData + Blob::BLOB_CHUNK_SIZE == Blob::SERIALIZED_SIZE);

} // namespace

// Data past 206 bytes is dropped without an error, so the caller must split a longer value: 500
// bytes need records of 206, 206 and 88.
Blob::Blob(int64_t id, const std::string& data) : id_(id) {
    setData(data);
}

// Changes only the count: after raising it, getDataAsString also returns whatever bytes the area
// already held there.
void Blob::setDataSize(uint32_t size) {
    if (size > BLOB_CHUNK_SIZE) {
        throw std::invalid_argument("A blob record holds at most 206 data bytes.");
    }
    dataSize_ = size;
}

void Blob::setData(const std::string& data) {
    // The minimum is taken in size_t before narrowing, so a length beyond 32 bits cannot wrap to a
    // small one.
    dataSize_ = static_cast<uint32_t>(std::min<size_t>(data.size(), BLOB_CHUNK_SIZE));
    std::memcpy(data_.data(), data.data(), dataSize_);
}

std::string Blob::getDataAsString() const {
    if (dataSize_ > BLOB_CHUNK_SIZE) {
        throw std::runtime_error("Blob record " + std::to_string(id_) + " is corrupt: its data size " +
                                 std::to_string(dataSize_) + " exceeds the " + std::to_string(BLOB_CHUNK_SIZE) +
                                 " bytes of its data area.");
    }
    return std::string(data_.data(), dataSize_);
}

void Blob::serialize(std::ostream& os) const {
    using utils::storeLE;
    char buf[SERIALIZED_SIZE];
    storeLE<int64_t>(buf + kId, id_);
    storeLE<int64_t>(buf + kEntityId, entityId_);
    storeLE<int64_t>(buf + kNext, nextBlobId_);
    storeLE<int64_t>(buf + kPrev, prevBlobId_);
    storeLE<uint32_t>(buf + kDataSize, dataSize_);
    storeLE<uint32_t>(buf + kEntityType, entityType_);
    storeLE<uint32_t>(buf + kOriginalSize, originalSize_);
    storeLE<uint32_t>(buf + kChainPosition, chainPosition_);
    storeLE<uint8_t>(buf + kCompressed, compressed_ ? 1 : 0);
    storeLE<uint8_t>(buf + kActive, isActive_ ? 1 : 0);
    std::memcpy(buf + kData, data_.data(), BLOB_CHUNK_SIZE);
    os.write(buf, sizeof(buf));
}

// The caller must supply 256 readable bytes, as no length is passed to check. Inactive records are
// parsed like live ones and keep their flag.
Blob Blob::deserializeFromBuffer(const char* slot) {
    using utils::loadLE;
    Blob blob;
    blob.id_ = loadLE<int64_t>(slot + kId);
    blob.entityId_ = loadLE<int64_t>(slot + kEntityId);
    blob.nextBlobId_ = loadLE<int64_t>(slot + kNext);
    blob.prevBlobId_ = loadLE<int64_t>(slot + kPrev);
    // Kept as stored even when too large: the record still moves between
    // slots intact, and getDataAsString reports the damage.
    blob.dataSize_ = loadLE<uint32_t>(slot + kDataSize);
    blob.entityType_ = loadLE<uint32_t>(slot + kEntityType);
    blob.originalSize_ = loadLE<uint32_t>(slot + kOriginalSize);
    blob.chainPosition_ = loadLE<uint32_t>(slot + kChainPosition);
    // Any nonzero byte counts as true, though serialize writes only 0 or 1.
    blob.compressed_ = loadLE<uint8_t>(slot + kCompressed) != 0;
    blob.isActive_ = loadLE<uint8_t>(slot + kActive) != 0;
    std::memcpy(blob.data_.data(), slot + kData, BLOB_CHUNK_SIZE);
    return blob;
}

Blob Blob::deserialize(std::istream& is) {
    char buf[SERIALIZED_SIZE];
    is.read(buf, sizeof(buf));
    if (is.gcount() != static_cast<std::streamsize>(sizeof(buf))) {
        throw std::runtime_error("Unexpected end of data while reading a blob record.");
    }
    return deserializeFromBuffer(buf);
}

} // namespace graph
