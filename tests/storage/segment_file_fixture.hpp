/*
 * A test fixture that builds a database file, opens it for the storage components, and reads or
 * damages its bytes directly. createFile or openFile comes first: each drops the handles of the
 * previous opening, then sets up the stream, the header manager and finally the descriptors behind
 * io. makeTracker hands that io and the header to a SegmentTracker, so it needs one of the two
 * calls before it. The raw helpers open the path anew on each call and see only what has reached
 * the file, not bytes still held in a stream's buffer.
 */
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/binary_io.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/file/file_header.hpp"
#include "storage/file/file_header_manager.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/file/storage_io.hpp"
#include "support/temp_dir.hpp"

namespace graph::storage::test {

namespace L = DatabaseFileLayout;

inline constexpr uint64_t kSeg0 = L::FILE_HEADER_SIZE;                    // 128
inline constexpr uint64_t kSeg1 = L::FILE_HEADER_SIZE + L::SEGMENT_SIZE;  // 131,328
inline constexpr uint64_t kSeg2 = kSeg1 + L::SEGMENT_SIZE;                // 262,528

// k counts from zero: segmentAt(2) is 128 + 2 * 131,200 = 262,528, the same as kSeg2.
inline uint64_t segmentAt(uint64_t k) { return L::FILE_HEADER_SIZE + k * L::SEGMENT_SIZE; }

// A real database file in a fresh temporary directory, opened the way the
// storage opens it: a binary stream plus a read-write and a read-only
// descriptor behind one StorageIO. Tests build and damage files through the
// raw helpers, which bypass every engine component.
class SegmentFileTest : public testing::Test {
protected:
    SegmentFileTest() : path(dir.file("test.db")) {}
    ~SegmentFileTest() override { closeHandles(); }

    // A new file holding only the 128-byte header.
    void createFile() {
        closeHandles();
        header = FileHeader{};
        // trunc creates a missing file and empties an existing one, so this can be called again
        // within a test.
        stream = std::make_shared<std::fstream>(path, std::ios::in | std::ios::out | std::ios::trunc | std::ios::binary);
        ASSERT_TRUE(stream->is_open());
        headerManager = std::make_shared<FileHeaderManager>(stream, header);
        headerManager->initializeFileHeader();
        openDescriptors();
    }

    // Opens the existing file; the header is read and validated.
    void openFile() {
        closeHandles();
        header = FileHeader{};
        // Without trunc, opening for in and out does not create a file: a missing one fails the
        // assertion below.
        stream = std::make_shared<std::fstream>(path, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(stream->is_open());
        headerManager = std::make_shared<FileHeaderManager>(stream, header);
        headerManager->validateAndReadHeader();
        headerManager->extractFileHeaderInfo();
        openDescriptors();
    }

    std::shared_ptr<SegmentTracker> makeTracker() { return std::make_shared<SegmentTracker>(io, header); }

    // May run at any time and more than once, since the -1 marks and the null check skip what is
    // already closed. The stream is closed explicitly because a StorageIO still held elsewhere, by
    // a tracker for instance, may share it.
    void closeHandles() {
        io.reset();
        if (writeFd != -1) ::close(writeFd);
        if (readFd != -1) ::close(readFd);
        writeFd = readFd = -1;
        headerManager.reset();
        if (stream) stream->close();
        stream.reset();
    }

    // --- raw access behind the engine's back ---
    std::string rawRead(uint64_t offset, size_t n) const {
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        std::string out(n, '\0');
        in.read(out.data(), static_cast<std::streamsize>(n));
        // A read that reaches the end of the file returns only the bytes found: 8 bytes asked for
        // 3 before the end give 3, and an offset past the end gives an empty string.
        out.resize(static_cast<size_t>(in.gcount()));
        return out;
    }
    void rawWrite(uint64_t offset, const std::string& bytes) const {
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_NE(fd, -1);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    void rawFlipByte(uint64_t offset) const {
        std::string b = rawRead(offset, 1);
        ASSERT_EQ(b.size(), 1u);
        // XOR with a nonzero mask changes whatever byte was there (0x00 becomes 0x5A), and a
        // second flip restores it.
        b[0] = static_cast<char>(b[0] ^ 0x5A);
        rawWrite(offset, b);
    }
    template <typename T>
    T rawLE(uint64_t offset) const {
        const std::string b = rawRead(offset, sizeof(T));
        // EXPECT, because ASSERT cannot be used in a function that returns a value; a short read
        // is reported and yields zero.
        EXPECT_EQ(b.size(), sizeof(T));
        return b.size() == sizeof(T) ? utils::loadLE<T>(b.data()) : T{};
    }
    uint64_t fileSize() const { return std::filesystem::file_size(path); }

    // Appends a zero segment whose header is written by hand, byte by byte.
    void rawAppendSegment(uint32_t type, int64_t startId, uint32_t used, uint64_t next, uint64_t prev,
                          uint32_t inactive = 0) {
        // The segment starts at the current end of the file: right after createFile that is 128,
        // which is kSeg0. Its neighbours are not touched, so linking them is up to the caller
        // through next, prev and rawSetChainHead.
        const uint64_t offset = fileSize();
        std::string seg(L::SEGMENT_SIZE, '\0');
        utils::storeLE<uint64_t>(&seg[0], offset);
        utils::storeLE<uint64_t>(&seg[8], next);
        utils::storeLE<uint64_t>(&seg[16], prev);
        utils::storeLE<int64_t>(&seg[24], startId);
        utils::storeLE<uint32_t>(&seg[32], 512);
        utils::storeLE<uint32_t>(&seg[36], used);
        utils::storeLE<uint32_t>(&seg[40], inactive);
        utils::storeLE<uint32_t>(&seg[44], type);
        utils::storeLE<uint32_t>(&seg[48], 64);
        // Marks the first used slots, lowest bit first: used = 10 gives 0xFF in byte 52 and 0x03
        // in byte 53. The inactive count gets no marks of its own.
        for (uint32_t i = 0; i < used; ++i) seg[52 + i / 8] = static_cast<char>(seg[52 + i / 8] | (1 << (i % 8)));
        rawWrite(offset, seg);
    }
    void rawSetChainHead(uint32_t type, uint64_t offset) const {
        std::string b(8, '\0');
        utils::storeLE<uint64_t>(b.data(), offset);
        // The chain heads are 8-byte entries starting at byte 8 of the file: type 0 is at 8, type
        // 3 at 32.
        rawWrite(8 + 8 * type, b);
    }

    // Declared before path, whose initializer calls it.
    graph::test::TempDir dir;
    std::string path;
    FileHeader header;
    std::shared_ptr<std::fstream> stream;
    std::shared_ptr<FileHeaderManager> headerManager;
    int writeFd = -1;
    int readFd = -1;
    std::shared_ptr<StorageIO> io;

private:
    // Runs after the stream is open, because these calls do not create the file.
    void openDescriptors() {
        writeFd = ::open(path.c_str(), O_RDWR);
        readFd = ::open(path.c_str(), O_RDONLY);
        ASSERT_NE(writeFd, -1);
        ASSERT_NE(readFd, -1);
        io = std::make_shared<StorageIO>(stream, writeFd, readFd);
    }
};

}  // namespace graph::storage::test
