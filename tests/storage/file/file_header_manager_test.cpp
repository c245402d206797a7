/*
 * Pins the 128-byte file header byte by byte and checks how its manager loads, validates, caches
 * and writes it. The manager works on a header object owned by the caller, so tests change that
 * object or the cached ids, flush, and compare raw bytes on disk. Going the other way, they write
 * raw bytes and check what a load accepts, refuses or keeps.
 */
#include "storage/file/file_header_manager.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/checksum.hpp"
#include "storage/segment_file_fixture.hpp"

namespace graph::storage::test {
namespace {

using FileHeaderTest = SegmentFileTest;

// The manager is built outside the try block, so a stream that failed to open escapes as an
// exception instead of passing for a header error. The open mode does not truncate, and an empty
// result means the header was accepted.
std::string headerError(const std::string& path) {
    FileHeader header;
    auto stream = std::make_shared<std::fstream>(path, std::ios::in | std::ios::out | std::ios::binary);
    FileHeaderManager manager(stream, header);
    try {
        manager.validateAndReadHeader();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST_F(FileHeaderTest, NewFileIsExactlyTheInitialHeader) {
    createFile();
    std::string expected = "<QAV-DB>";
    expected += std::string(48, '\0');  // chain heads
    expected += std::string(48, '\0');  // highest ids
    // The explicit length is needed because the literal holds zero bytes, at which a plain
    // conversion would stop.
    expected += std::string("\x03\x00\x00\x00", 4);
    expected += std::string(4, '\0');   // checksum
    expected += std::string(16, '\0');  // reserved
    ASSERT_EQ(expected.size(), 128u);
    EXPECT_EQ(fileSize(), 128u);
    // Asking for 200 bytes makes anything written past the 128-byte header show up as a mismatch.
    EXPECT_EQ(rawRead(0, 200), expected);
}

// Chain heads start at byte 8 and highest ids at byte 56, eight bytes each, little-endian. Chain
// head 5 is thus at 8 + 5 * 8 = 48, and id 4 at 56 + 4 * 8 = 88, where 777 = 0x309 is stored as 09
// 03.
TEST_F(FileHeaderTest, FieldsSitAtTheirOffsets) {
    createFile();
    header.chainHeads[0] = 128;
    header.chainHeads[5] = 0x0102030405060708ULL;
    // A negative id checks that the sign survives: -2 becomes FE followed by seven FF bytes.
    headerManager->getCachedMaxIds()[1] = -2;
    headerManager->getCachedMaxIds()[4] = 777;
    headerManager->updateAggregatedCrc({0xAABBCCDD});
    headerManager->flushFileHeader();
    EXPECT_EQ(rawRead(8, 8), std::string("\x80\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(rawRead(48, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    EXPECT_EQ(rawRead(64, 8), std::string("\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8));
    EXPECT_EQ(rawRead(88, 8), std::string("\x09\x03\0\0\0\0\0\0", 8));
    // CRC-32 of the little-endian bytes DD CC BB AA.
    const char crcInput[4] = {'\xDD', '\xCC', '\xBB', '\xAA'};
    EXPECT_EQ(rawLE<uint32_t>(108), utils::calculateCrc(crcInput, 4));
}

TEST_F(FileHeaderTest, DamagedHeadersAreRefusedWithTheirMessages) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    };
    // The pieces add up to 8 + 96 + 4 + 20 = 128 bytes, which puts the version at offset 104. The
    // short cases below are cut from this string, so their magic is intact and only the length can
    // be what is refused.
    std::string good = "<QAV-DB>" + std::string(96, '\0') + std::string("\x03\0\0\0", 4) + std::string(20, '\0');
    std::string badMagicLast = good;
    badMagicLast[7] = '?';
    std::string badMagicFirst = good;
    badMagicFirst[0] = 'X';
    std::string version4 = good;
    version4[104] = 4;
    std::string versionHigh = good;
    versionHigh[104] = 0;
    // Setting only the top version byte gives 0x80000000, which must be reported as 2147483648; a
    // signed reading would print a negative number.
    versionHigh[107] = '\x80';
    const std::vector<Case> cases = {
        {"empty", "", "Database integrity error: File is empty or truncated."},
        {"100 bytes", good.substr(0, 100), "Database integrity error: File is empty or truncated."},
        {"127 bytes", good.substr(0, 127), "Database integrity error: File is empty or truncated."},
        {"last magic byte", badMagicLast, "Invalid file format: Magic number mismatch."},
        {"first magic byte", badMagicFirst, "Invalid file format: Magic number mismatch."},
        {"version 4", version4, "Unsupported file format version: 4 (expected 3)"},
        {"high version", versionHigh, "Unsupported file format version: 2147483648 (expected 3)"},
    };
    // The inner braces close the output stream, so the bytes are on file before the header is
    // read.
    for (const Case& c : cases) {
        { std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes; }
        EXPECT_EQ(headerError(path), c.message) << c.name;
    }
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << good; }
    // The undamaged header must pass, which proves that the refusals above come from the single
    // change in each case.
    EXPECT_EQ(headerError(path), "");
}

TEST_F(FileHeaderTest, ATruncatedFileLeavesNoValidMagic) {
    { std::ofstream(path, std::ios::binary) << "<QAV-DB>"; }
    FileHeader h;
    auto s = std::make_shared<std::fstream>(path, std::ios::in | std::ios::out | std::ios::binary);
    FileHeaderManager m(s, h);
    EXPECT_THROW(m.validateAndReadHeader(), std::runtime_error);
    // The file does hold the right eight magic bytes, but a failed load must not leave a header in
    // memory that looks valid.
    EXPECT_FALSE(h.hasValidMagic());
}

TEST_F(FileHeaderTest, ClosedStreamIsRefused) {
    FileHeader h;
    auto closed = std::make_shared<std::fstream>();
    try {
        FileHeaderManager m(closed, h);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid or closed file handle provided to FileHeaderManager");
    }
    // A null stream is refused in the constructor, just like one that was never opened.
    EXPECT_THROW(FileHeaderManager(nullptr, h), std::runtime_error);
}

TEST_F(FileHeaderTest, NoSegmentsGiveChecksumZero) {
    createFile();
    // Starting from a nonzero value shows that the empty list really sets the checksum to zero and
    // does not just leave it alone.
    header.aggregatedCrc = 99;
    headerManager->updateAggregatedCrc({});
    EXPECT_EQ(header.aggregatedCrc, 0u);
}

// Highest ids live in a cache apart from the header object. A flush carries them into the header
// and to disk, id 3 landing at 56 + 3 * 8 = 80, and opening the file fills both again.
TEST_F(FileHeaderTest, CachedMaxIdsReachTheDiskAndComeBack) {
    createFile();
    headerManager->extractFileHeaderInfo();
    headerManager->getCachedMaxIds()[0] = 1034;
    headerManager->getCachedMaxIds()[3] = 7;
    EXPECT_EQ(header.maxIds[0], 0);  // stale until the next header write
    headerManager->flushFileHeader();
    EXPECT_EQ(rawLE<int64_t>(56), 1034);
    EXPECT_EQ(rawLE<int64_t>(80), 7);
    openFile();
    EXPECT_EQ(header.maxIds[0], 1034);
    EXPECT_EQ(headerManager->getCachedMaxIds()[3], 7);
}

TEST_F(FileHeaderTest, ReservedBytesSurviveSaves) {
    createFile();
    rawWrite(112, "reserved-bytes!!");
    for (int i = 0; i < 3; ++i) {
        // Opening comes first in every round because the bytes were written behind the manager's
        // back; flushing the header left by createFile would put a zero transaction id over the
        // first eight of them.
        openFile();
        header.chainHeads[1] = 128 + static_cast<uint64_t>(i);
        headerManager->updateAggregatedCrc({1, 2, 3});
        headerManager->flushFileHeader();
    }
    EXPECT_EQ(rawRead(112, 16), "reserved-bytes!!");
}

// The last saved transaction id took the first 8 of the 16 reserved bytes:
// a file from before it holds zeros there and reads as "not recorded".
TEST_F(FileHeaderTest, LastSavedTransactionIdIsTheFirstFormerlyReservedWord) {
    createFile();
    openFile();
    EXPECT_EQ(headerManager->getLastSavedTxnId(), 0u);
    headerManager->setLastSavedTxnId(0x0102030405060708ULL);
    headerManager->flushFileHeader();
    EXPECT_EQ(rawRead(112, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    // The second reserved word stays zero, so the id takes up eight bytes and no more.
    EXPECT_EQ(rawRead(120, 8), std::string(8, '\0'));
    openFile();
    EXPECT_EQ(headerManager->getLastSavedTxnId(), 0x0102030405060708ULL);
    // Only the field on file, not the header in memory.
    headerManager->writeLastSavedTxnId(5);
    EXPECT_EQ(rawRead(112, 8), std::string("\x05\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(headerManager->getLastSavedTxnId(), 0x0102030405060708ULL);
}

// The raw write changes the disk but not the managed header, so the two results differ: the
// returned copy shows 128 and the managed one still 0. The stream is shared, so its read position
// must be put back as well.
TEST_F(FileHeaderTest, ReadFileHeaderLeavesManagedHeaderAndPosition) {
    createFile();
    rawWrite(8, std::string("\x80\0\0\0\0\0\0\0", 8));
    // Leftover error flags would make the seek fail.
    stream->clear();
    stream->seekg(50);
    const FileHeader read = headerManager->readFileHeader();
    EXPECT_EQ(read.chainHeads[0], 128u);
    EXPECT_EQ(header.chainHeads[0], 0u);
    EXPECT_EQ(static_cast<std::streamoff>(stream->tellg()), 50);
}

// Other fields are taken from the given header, as chain head 2 shows, but the database id already
// in place wins: 0x11 stays and 0x99 is dropped.
TEST_F(FileHeaderTest, UpdateFileHeaderKeepsDatabaseId) {
    createFile();
    header.databaseId = 0x11;
    FileHeader other;
    other.chainHeads[2] = 42;
    other.databaseId = 0x99;
    headerManager->updateFileHeader(other);
    EXPECT_EQ(header.chainHeads[2], 42u);
    EXPECT_EQ(header.databaseId, 0x11u);
}

}  // namespace
}  // namespace graph::storage::test
