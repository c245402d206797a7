/*
 * Checks that writeLE emits the low byte first, that readLE restores the value, and that readLE
 * and readBytes throw when the stream runs short.
 */
#include "core/binary_io.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace graph::utils {
namespace {

TEST(BinaryIo, WritesLittleEndian) {
    std::ostringstream os;
    writeLE<int32_t>(os, -2);
    writeLE<uint16_t>(os, 0x1234);
    // As 32 bits, -2 is 0xFFFFFFFE, so FE leads; six bytes in total show that nothing pads the
    // 4-byte and 2-byte values.
    EXPECT_EQ(os.str(), std::string("\xFE\xFF\xFF\xFF\x34\x12", 6));
}

TEST(BinaryIo, ReadsBackWhatWasWritten) {
    std::stringstream ss;
    writeLE<int64_t>(ss, INT64_MIN);
    writeLE<double>(ss, -0.5);
    EXPECT_EQ(readLE<int64_t>(ss), INT64_MIN);
    EXPECT_EQ(readLE<double>(ss), -0.5);
}

TEST(BinaryIo, ShortInputIsAnError) {
    std::istringstream in(std::string("\x01\x02\x03", 3));
    EXPECT_THROW(readLE<uint32_t>(in), std::runtime_error);
    std::istringstream in2(std::string("abc"));
    EXPECT_THROW(readBytes(in2, 4), std::runtime_error);
    std::istringstream in3(std::string("abc"));
    // A huge length from damaged input fails on the data, not on allocation.
    EXPECT_THROW(readBytes(in3, uint64_t{1} << 40), std::runtime_error);
}

} // namespace
} // namespace graph::utils
