#include "storage/file/storage_io.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "storage/file/storage_io_faults.hpp"
#include "storage/segment_file_fixture.hpp"

namespace graph::storage::test {
namespace {

using StorageIOTest = SegmentFileTest;

TEST_F(StorageIOTest, NullOrEmptyTransfersDoNothing) {
    createFile();
    char byte = 'x';
    io->writeAt(0, nullptr, 10);
    io->writeAt(0, &byte, 0);
    EXPECT_EQ(io->readAt(0, nullptr, 10), 0u);
    EXPECT_EQ(io->readAt(0, &byte, 0), 0u);
    EXPECT_EQ(rawRead(0, 8), "<QAV-DB>");
    EXPECT_THROW(io->append(&byte, 0), std::invalid_argument);
    EXPECT_THROW(io->append(nullptr, 4), std::invalid_argument);
    EXPECT_EQ(fileSize(), 128u);
}

TEST_F(StorageIOTest, AppendReturnsTheOldEndAndIsVisibleToPositionalReads) {
    createFile();
    std::vector<char> seg(L::SEGMENT_SIZE, 0);
    seg[5] = 'A';
    EXPECT_EQ(io->append(seg.data(), seg.size()), 128u);
    EXPECT_EQ(io->append(seg.data(), seg.size()), 131328u);
    EXPECT_EQ(fileSize(), 128u + 2 * L::SEGMENT_SIZE);
    char got = 0;
    EXPECT_EQ(io->readAt(131328 + 5, &got, 1), 1u);
    EXPECT_EQ(got, 'A');
}

TEST_F(StorageIOTest, PositionalWriteLandsAtItsOffset) {
    createFile();
    io->writeAt(200, "abc", 3);
    EXPECT_EQ(fileSize(), 203u);
    EXPECT_EQ(rawRead(200, 3), "abc");
    EXPECT_EQ(rawRead(128, 72), std::string(72, '\0'));
}

TEST_F(StorageIOTest, ShortReadAtTheEndReturnsTheCount) {
    createFile();
    for (bool viaStream : {false, true}) {
        StorageIO streamOnly(stream, -1, -1);
        StorageIO& target = viaStream ? streamOnly : *io;
        std::vector<char> buf(256, '#');
        EXPECT_EQ(target.readAt(28, buf.data(), buf.size()), 100u);
        EXPECT_EQ(std::string(buf.data(), 8), std::string(8, '\0'));  // bytes 28..35 are chain heads
        EXPECT_EQ(buf[100], '#');                                      // the rest untouched
        EXPECT_EQ(target.readAt(5000, buf.data(), 4), 0u);
        // The stream stays usable after its short read.
        char magic[8];
        EXPECT_EQ(target.readAt(0, magic, 8), 8u);
        EXPECT_EQ(std::string(magic, 8), "<QAV-DB>");
    }
}

TEST_F(StorageIOTest, StreamWriteFailureNamesTheOffset) {
    createFile();
    auto readOnly = std::make_shared<std::fstream>(path, std::ios::in | std::ios::binary);
    StorageIO target(readOnly, -1, -1);
    try {
        target.writeAt(300, "abc", 3);
        target.flushStream();
        FAIL() << "write through a read-only stream succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "StorageIO::writeAt fstream write failed at offset 300");
    }
}

TEST_F(StorageIOTest, PositionalFailuresNameTheOffset) {
    createFile();
    // A read-only descriptor cannot be written; a write-only one cannot be read.
    StorageIO wrong(stream, readFd, ::open(path.c_str(), O_WRONLY));
    try {
        wrong.writeAt(4096, "x", 1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "StorageIO::writeAt pwrite failed at offset 4096");
    }
    char c;
    try {
        wrong.readAt(64, &c, 1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "StorageIO::readAt pread failed at offset 64");
    }
    ::close(wrong.getReadFd());
}

TEST_F(StorageIOTest, SyncIsCountedAndAFailedSyncIsReported) {
    createFile();
    EXPECT_EQ(io->getSyncCount(), 0u);
    io->sync();
    io->sync();
    EXPECT_EQ(io->getSyncCount(), 2u);

    // fdatasync on a descriptor that is not open fails: the caller must hear
    // of it, and the failed sync is not counted.
    const int dead = ::open(path.c_str(), O_RDWR);
    ::close(dead);
    StorageIO broken(stream, dead, readFd);
    EXPECT_THROW(broken.sync(), std::runtime_error);
    EXPECT_EQ(broken.getSyncCount(), 0u);
}

// The positional writes of the file, with an optional failure of the k-th.
std::vector<std::pair<uint64_t, size_t>> writesSeen;
int failWrite = 0;

int recordWrite(StorageIOOperation operation, uint64_t offset, size_t size) {
    if (operation != StorageIOOperation::Write) return 0;
    writesSeen.emplace_back(offset, size);
    return static_cast<int>(writesSeen.size()) == failWrite ? EIO : 0;
}

// Zeros appended at the end, over bytes an unfinished append left: through
// the descriptor the space is allocated at once, through the stream alone
// it is written in pieces that never cross a multiple of the alignment.
TEST_F(StorageIOTest, AppendZerosGrowsTheFileByZeros) {
    constexpr uint64_t kAlign = 4096;
    constexpr uint64_t kSize = 3 * kAlign + 1000;
    for (bool viaStream : {false, true}) {
        SCOPED_TRACE(viaStream ? "stream" : "descriptor");
        createFile();
        io->writeAt(128, "left over", 9);
        StorageIO streamOnly(stream, -1, -1);
        StorageIO& target = viaStream ? streamOnly : *io;
        target.setAppendOffset(128);
        writesSeen.clear();
        failWrite = 0;
        setStorageIOFaultHookForTesting(recordWrite);
        const uint64_t start = target.appendZeros(kSize, kAlign, true);
        setStorageIOFaultHookForTesting(nullptr);
        EXPECT_EQ(start, 128u);
        EXPECT_EQ(target.getAppendOffset(), 0u);
        EXPECT_EQ(fileSize(), 128u + kSize);
        EXPECT_EQ(rawRead(start, kSize), std::string(kSize, '\0'));
        if (!viaStream) continue;
        ASSERT_EQ(writesSeen.size(), 4u);  // up to 4096, two whole blocks, the rest
        uint64_t next = start;
        for (const auto& [offset, size] : writesSeen) {
            EXPECT_EQ(offset, next);
            EXPECT_EQ(offset / kAlign, (offset + size - 1) / kAlign) << "a piece crosses a block at " << offset;
            next = offset + size;
        }
    }
}

// An append of zeros that fails throws, and the next append starts where
// it did, over whatever part of it landed.
TEST_F(StorageIOTest, AFailedAppendOfZerosIsOverwrittenByTheNextAppend) {
    for (bool viaStream : {false, true}) {
        SCOPED_TRACE(viaStream ? "stream" : "descriptor");
        createFile();
        StorageIO streamOnly(stream, -1, -1);
        StorageIO& target = viaStream ? streamOnly : *io;
        writesSeen.clear();
        failWrite = viaStream ? 2 : 1;
        setStorageIOFaultHookForTesting(recordWrite);
        EXPECT_THROW(target.appendZeros(3 * 4096, 4096, true), std::runtime_error);
        setStorageIOFaultHookForTesting(nullptr);
        EXPECT_EQ(target.getAppendOffset(), 128u);
        std::vector<char> seg(L::SEGMENT_SIZE, 's');
        EXPECT_EQ(target.append(seg.data(), seg.size()), 128u);
        EXPECT_EQ(fileSize(), 128u + L::SEGMENT_SIZE);
        EXPECT_EQ(rawRead(128, 4096), std::string(4096, 's'));
    }
}

}  // namespace
}  // namespace graph::storage::test
