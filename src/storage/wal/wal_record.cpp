/*
 * Turns the log's file header, record header and entity-change head into fixed-size little-endian
 * bytes and back, and computes the payload checksum. The vector forms for records and entity heads
 * hand their buffer to the pointer forms, so each of these layouts is written in one place. The
 * readers use the same offsets and must change together with the writers. No state is kept and no
 * value is judged here: magic, lengths and types come back as they lie in the bytes.
 */
#include "storage/wal/wal_record.hpp"

#include <cstring>

#include "core/binary_io.hpp"
#include "core/checksum.hpp"

namespace graph::storage::wal {

namespace {

char* chars(std::vector<uint8_t>& bytes) { return reinterpret_cast<char*>(bytes.data()); }
const char* chars(const uint8_t* bytes) { return reinterpret_cast<const char*>(bytes); }

}  // namespace

uint32_t computeCRC32(const void* data, size_t length) {
    // A record without a payload thus carries checksum 0, as the record layout demands.
    if (data == nullptr || length == 0) return 0;
    return utils::calculateCrc(data, length);
}

std::vector<uint8_t> serializeRecordHeader(const WALRecordHeader& header) {
    std::vector<uint8_t> bytes(WAL_RECORD_HEADER_SIZE, 0);
    serializeRecordHeader(header, bytes.data());
    return bytes;
}

void serializeRecordHeader(const WALRecordHeader& header, uint8_t* out) {
    // out may hold old bytes, and the gaps at 4..7, 17..19 and 24..31 are not stored below.
    std::memset(out, 0, WAL_RECORD_HEADER_SIZE);
    char* c = reinterpret_cast<char*>(out);
    utils::storeLE<uint32_t>(c + 0, header.totalLength);
    utils::storeLE<uint64_t>(c + 8, header.txnId);
    out[16] = static_cast<uint8_t>(header.type);
    utils::storeLE<uint32_t>(c + 20, header.checksum);
}

WALRecordHeader deserializeRecordHeader(const uint8_t* bytes) {
    WALRecordHeader header;
    header.totalLength = utils::loadLE<uint32_t>(chars(bytes) + 0);
    header.txnId = utils::loadLE<uint64_t>(chars(bytes) + 8);
    // An unknown byte survives the cast unchanged, so a reader has to compare it with the four
    // kinds.
    header.type = static_cast<WALRecordType>(bytes[16]);
    header.checksum = utils::loadLE<uint32_t>(chars(bytes) + 20);
    return header;
}

std::vector<uint8_t> serializeFileHeader(const WALFileHeader& header) {
    std::vector<uint8_t> bytes(WAL_FILE_HEADER_SIZE, 0);
    utils::storeLE<uint32_t>(chars(bytes) + 0, header.magic);
    utils::storeLE<uint32_t>(chars(bytes) + 4, header.version);
    utils::storeLE<uint64_t>(chars(bytes) + 8, header.databaseId);
    return bytes;
}

WALFileHeader deserializeFileHeader(const uint8_t* bytes) {
    WALFileHeader header;
    header.magic = utils::loadLE<uint32_t>(chars(bytes) + 0);
    header.version = utils::loadLE<uint32_t>(chars(bytes) + 4);
    header.databaseId = utils::loadLE<uint64_t>(chars(bytes) + 8);
    return header;
}

std::vector<uint8_t> serializeEntityPayload(const WALEntityPayload& head) {
    std::vector<uint8_t> bytes(WAL_ENTITY_PAYLOAD_SIZE, 0);
    serializeEntityPayload(head, bytes.data());
    return bytes;
}

void serializeEntityPayload(const WALEntityPayload& head, uint8_t* out) {
    // Kind 5, change 1, id 7 and length 256 give 05 01 at offset 0, 07 at 8 and 00 01 at 16.
    std::memset(out, 0, WAL_ENTITY_PAYLOAD_SIZE);
    out[0] = head.entityKind;
    out[1] = head.changeType;
    utils::storeLE<int64_t>(reinterpret_cast<char*>(out) + 8, head.entityId);
    utils::storeLE<uint32_t>(reinterpret_cast<char*>(out) + 16, head.dataLength);
}

WALEntityPayload deserializeEntityPayload(const uint8_t* bytes) {
    WALEntityPayload head;
    head.entityKind = bytes[0];
    head.changeType = bytes[1];
    head.entityId = utils::loadLE<int64_t>(chars(bytes) + 8);
    head.dataLength = utils::loadLE<uint32_t>(chars(bytes) + 16);
    return head;
}

}  // namespace graph::storage::wal
