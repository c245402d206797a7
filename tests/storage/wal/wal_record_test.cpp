/*
 * Checks the on-disk bytes of the log's file header, record header and entity payload head against
 * images written out by hand. Serializing must give exactly those bytes, and deserializing starts
 * from the same bytes, so a mistake made alike in both directions still shows. The last test pins
 * the checksum function to fixed results.
 */
#include "storage/wal/wal_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace graph::storage::wal {
namespace {

std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(WALRecordFormat, FileHeaderIsMagicVersionAndZeros) {
    // Eight bytes of fields and 24 zeros make up the 32 bytes that stand before a log's first
    // record.
    const std::vector<uint8_t> expected =
        concat({0x57, 0x4C, 0x41, 0x51, 0x01, 0x00, 0x00, 0x00}, zeros(24));  // "WLAQ", 1
    EXPECT_EQ(serializeFileHeader(WALFileHeader{}), expected);

    const WALFileHeader back = deserializeFileHeader(expected.data());
    EXPECT_EQ(back.magic, 0x51414C57u);
    EXPECT_EQ(back.version, 1u);
}

TEST(WALRecordFormat, RecordHeaderFieldsSitAtTheirOffsets) {
    WALRecordHeader header;
    // 312 is 0x0138, so the low byte 0x38 comes first. It is also the size of a full entity
    // record: 32 bytes of record header, 24 of payload head and a 256-byte image.
    header.totalLength = 312;
    header.txnId = 0x0102030405060708ull;
    header.type = WALRecordType::ENTITY_CHANGE;
    header.checksum = 0x3BD0F126;
    const std::vector<uint8_t> expected = {
        0x38, 0x01, 0x00, 0x00,                          // total length 312
        0x00, 0x00, 0x00, 0x00,                          // reserved
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // transaction id
        0x04, 0x00, 0x00, 0x00,                          // type 4, reserved
        0x26, 0xF1, 0xD0, 0x3B,                          // checksum
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // reserved
    };
    EXPECT_EQ(serializeRecordHeader(header), expected);

    const WALRecordHeader back = deserializeRecordHeader(expected.data());
    EXPECT_EQ(back.totalLength, 312u);
    EXPECT_EQ(back.txnId, 0x0102030405060708ull);
    EXPECT_EQ(back.type, WALRecordType::ENTITY_CHANGE);
    EXPECT_EQ(back.checksum, 0x3BD0F126u);
}

TEST(WALRecordFormat, EntityPayloadHeadFieldsSitAtTheirOffsets) {
    WALEntityPayload head;
    head.entityKind = 5;
    head.changeType = 2;
    // Two's complement in eight bytes, low byte first: -2 becomes FE followed by seven FF. Reading
    // it back as -2 shows that the sign survives.
    head.entityId = -2;  // signed on disk
    head.dataLength = 256;
    const std::vector<uint8_t> expected = {
        0x05, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // kind, change, reserved
        0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // id -2
        0x00, 0x01, 0x00, 0x00,                          // data length 256
        0x00, 0x00, 0x00, 0x00,                          // reserved
    };
    EXPECT_EQ(serializeEntityPayload(head), expected);

    const WALEntityPayload back = deserializeEntityPayload(expected.data());
    EXPECT_EQ(back.entityKind, 5);
    EXPECT_EQ(back.changeType, 2);
    EXPECT_EQ(back.entityId, -2);
    EXPECT_EQ(back.dataLength, 256u);
}

TEST(WALRecordFormat, ChecksumIsZlibCrc32) {
    const std::string check = "123456789";
    EXPECT_EQ(computeCRC32(check.data(), check.size()), 0xCBF43926u);
    // No input gives 0, and with length 0 even a null pointer is accepted.
    EXPECT_EQ(computeCRC32(check.data(), 0), 0u);
    EXPECT_EQ(computeCRC32(nullptr, 0), 0u);
}

}  // namespace
}  // namespace graph::storage::wal
