#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace graph::storage::wal {

// The write-ahead log file "<database>-wal": a 32-byte file header, then
// records back to back, each a 32-byte record header and its payload. All
// integers little-endian; reserved bytes are written as zero and not read.

inline constexpr uint32_t WAL_MAGIC = 0x51414C57;  // the bytes "WLAQ"
inline constexpr uint32_t WAL_VERSION = 1;
inline constexpr size_t WAL_FILE_HEADER_SIZE = 32;
inline constexpr size_t WAL_RECORD_HEADER_SIZE = 32;
inline constexpr size_t WAL_ENTITY_PAYLOAD_SIZE = 24;
// Every logged entity image is one slot image of the database file.
inline constexpr size_t WAL_ENTITY_IMAGE_SIZE = 256;

enum class WALRecordType : uint8_t {
    BEGIN = 1,
    COMMIT = 2,
    ROLLBACK = 3,
    ENTITY_CHANGE = 4,
};

// Offset 0 magic, 4 version, 8 database id, 16..31 reserved.
//
// The database id names the database file the log belongs to (the same id
// lies in that file's header), so a log is never replayed into another
// database. The file gets a new id whenever a log starts against it, so the
// id also tells the file state the log continues from a copy of the file or
// an earlier or later state of it. It lies in what used to be reserved,
// zero bytes: a log from before it reads as 0 and replays only beside a file
// that names none either, and a build that does not know the field never
// reads it.
struct WALFileHeader {
    uint32_t magic = WAL_MAGIC;
    uint32_t version = WAL_VERSION;
    uint64_t databaseId = 0;
};

// Offset 0 total length (32 + payload), 4 reserved, 8 transaction id,
// 16 type, 17..19 reserved, 20 CRC-32 of the payload (0 without one),
// 24..31 reserved. The header itself is covered by no checksum.
struct WALRecordHeader {
    uint32_t totalLength = 0;
    uint64_t txnId = 0;
    WALRecordType type = WALRecordType::BEGIN;  // any byte value when read back
    uint32_t checksum = 0;
};

// Head of an entity-change payload, followed by dataLength image bytes:
// offset 0 entity kind (0 Node .. 5 State), 1 change type (0 add, 1 update,
// 2 delete), 2..7 reserved, 8 entity id, 16 data length, 20..23 reserved.
struct WALEntityPayload {
    uint8_t entityKind = 0;
    uint8_t changeType = 0;
    int64_t entityId = 0;
    uint32_t dataLength = 0;
};

// One verified record as read back from the file.
struct WALReadRecord {
    uint32_t totalLength = 0;
    uint64_t txnId = 0;
    WALRecordType type = WALRecordType::BEGIN;
    uint32_t checksum = 0;
    std::vector<uint8_t> payload;
};

struct WALReadResult {
    std::vector<WALReadRecord> records;  // file order, up to the first bad record
    // Reading stopped at an unreadable, incomplete or damaged record rather
    // than at the end of the file.
    bool stoppedAtBadRecord = false;
};

// CRC-32 as zlib computes it with an initial value of 0.
uint32_t computeCRC32(const void* data, size_t length);

// The serializers give exactly the structure's size; the deserializers read
// that many bytes from the pointer and check nothing.
std::vector<uint8_t> serializeRecordHeader(const WALRecordHeader& header);
// The same bytes written to out, which holds WAL_RECORD_HEADER_SIZE.
void serializeRecordHeader(const WALRecordHeader& header, uint8_t* out);
WALRecordHeader deserializeRecordHeader(const uint8_t* bytes);
std::vector<uint8_t> serializeFileHeader(const WALFileHeader& header);
WALFileHeader deserializeFileHeader(const uint8_t* bytes);
std::vector<uint8_t> serializeEntityPayload(const WALEntityPayload& head);
// The same bytes written to out, which holds WAL_ENTITY_PAYLOAD_SIZE.
void serializeEntityPayload(const WALEntityPayload& head, uint8_t* out);
WALEntityPayload deserializeEntityPayload(const uint8_t* bytes);

}  // namespace graph::storage::wal
