// The read-only mapping of the database file: it hands out only bytes the
// file holds, follows the file as it grows, and leaves pointers into a part
// that is cut off or closed readable (as zeros) instead of faulting.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "storage/file/file_mapping.hpp"
#include "support/temp_dir.hpp"

namespace graph::storage::test {
namespace {

class FileMappingTest : public ::testing::Test {
protected:
    FileMappingTest() {
        const std::string path = dir_.file("mapped.bin");
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
        EXPECT_NE(fd_, -1);
        readFd_ = ::open(path.c_str(), O_RDONLY);
        EXPECT_NE(readFd_, -1);
    }
    ~FileMappingTest() override {
        ::close(fd_);
        ::close(readFd_);
    }
    void writeAt(uint64_t offset, const std::string& bytes) const {
        ASSERT_EQ(::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(bytes.size()));
    }
    void resize(uint64_t size) const { ASSERT_EQ(::ftruncate(fd_, static_cast<off_t>(size)), 0); }
    static std::string text(const uint8_t* at, size_t n) { return std::string(reinterpret_cast<const char*>(at), n); }

    graph::test::TempDir dir_;
    int fd_ = -1;
    int readFd_ = -1;
};

TEST_F(FileMappingTest, ViewsOnlyWhatTheFileHoldsAndFollowsItsGrowth) {
    FileMapping mapping(readFd_);
    EXPECT_EQ(mapping.view(0, 1), nullptr);  // an empty file
    writeAt(0, "hello");
    const uint8_t* hello = mapping.view(0, 5);
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(text(hello, 5), "hello");
    EXPECT_EQ(mapping.view(0, 6), nullptr);
    EXPECT_EQ(mapping.view(5, 1), nullptr);
    EXPECT_EQ(mapping.view(UINT64_MAX, 2), nullptr);
    // A write through another descriptor shows at once.
    writeAt(1, "ELL");
    EXPECT_EQ(text(hello, 5), "hELLo");
    // Growth within the mapped room, then far past it (a sparse file).
    writeAt(10000, "near");
    ASSERT_NE(mapping.view(10000, 4), nullptr);
    EXPECT_EQ(text(mapping.view(10000, 4), 4), "near");
    const uint64_t far = uint64_t{300} << 20;
    writeAt(far, "far");
    const uint8_t* farBytes = mapping.view(far, 3);
    ASSERT_NE(farBytes, nullptr);
    EXPECT_EQ(text(farBytes, 3), "far");
    EXPECT_EQ(text(mapping.view(0, 5), 5), "hELLo");
    // The pointer handed out before the file outgrew its region still reads.
    EXPECT_EQ(text(hello, 5), "hELLo");
}

TEST_F(FileMappingTest, ACutOrACloseLeavesHeldPointersReadingZeros) {
    FileMapping mapping(readFd_);
    writeAt(0, std::string(3 * 4096, 'a'));
    const uint8_t* tail = mapping.view(2 * 4096, 16);
    ASSERT_NE(tail, nullptr);
    mapping.truncating(4096);
    EXPECT_EQ(mapping.view(2 * 4096, 16), nullptr);  // before the cut is made
    resize(4096);
    EXPECT_EQ(tail[0], 0);
    EXPECT_EQ(mapping.view(2 * 4096, 1), nullptr);
    ASSERT_NE(mapping.view(0, 4096), nullptr);
    EXPECT_EQ(mapping.view(0, 4096)[4095], 'a');
    // Grown again: the new bytes show, not zeros.
    writeAt(2 * 4096, "again");
    ASSERT_NE(mapping.view(2 * 4096, 5), nullptr);
    EXPECT_EQ(text(mapping.view(2 * 4096, 5), 5), "again");

    const uint8_t* head = mapping.view(0, 1);
    mapping.close();
    EXPECT_EQ(mapping.view(0, 1), nullptr);
    EXPECT_EQ(head[0], 0);
}

}  // namespace
}  // namespace graph::storage::test
