/*
 * Checks the bytes of a property record against hand-written hex, for writing and for reading. The
 * reading tests feed such bytes to Property::deserialize through a stream and to
 * Property::deserializeFromBuffer through a slot, and where a test runs both readers it expects
 * the same outcome from each. Integers are little-endian, and the four-byte entry count comes
 * directly after the 21-byte head, so a test can build a record as kHead plus a body that begins
 * with the count.
 */
#include "core/property.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/record_bytes.hpp"

namespace graph {
namespace {

using test::encode;
using test::fromHex;
using test::slotOf;

// Head of record 7 owned by node 42, live.
const std::string kHead = fromHex("07 00 00 00 00 00 00 00 2A 00 00 00 00 00 00 00 00 00 00 00 01 ");

TEST(PropertyRecord, EncodesTheOnePropertyExample) {
    Property record(7, 42, 0);
    record.setProperties({{"age", PropertyValue(30)}});
    // Behind the head come count 1, key length 3, the key, tag 03 and an eight-byte 30, so 21 + 4
    // + 4 + 3 + 1 + 8 = 41 bytes.
    const std::string expected = kHead + fromHex("01 00 00 00 03 00 00 00 61 67 65 03 1E 00 00 00 00 00 00 00 ");
    ASSERT_EQ(expected.size(), 41u);
    EXPECT_EQ(encode(record), expected);
}

TEST(PropertyRecord, EmptyRecordIsTheTwentyFiveByteHead) {
    Property record(-1, 0x0102030405060708, 1);
    record.markInactive();
    // The entity id has eight different bytes and so pins the byte order, while id -1 pins the
    // sign. The flag byte turns to 00 through markInactive, and the count is written even when it
    // is zero.
    EXPECT_EQ(encode(record), fromHex("FF FF FF FF FF FF FF FF 08 07 06 05 04 03 02 01 01 00 00 00 00 00 00 00 00 "));
}

TEST(PropertyRecord, BothReadersDecodeTheExample) {
    const std::string bytes = kHead + fromHex("01 00 00 00 03 00 00 00 61 67 65 03 1E 00 00 00 00 00 00 00 ");
    std::istringstream is(bytes);
    const auto slot = slotOf(bytes);
    for (const Property& record : {Property::deserialize(is), Property::deserializeFromBuffer(slot.get())}) {
        EXPECT_EQ(record.getId(), 7);
        EXPECT_EQ(record.getEntityId(), 42);
        EXPECT_EQ(record.getEntityType(), 0u);
        EXPECT_TRUE(record.isActive());
        ASSERT_EQ(record.getPropertyValues().size(), 1u);
        EXPECT_EQ(record.getPropertyValues().at("age"), PropertyValue(30));
    }
}

TEST(PropertyRecord, ZeroSlotIsAnInactiveEmptyRecord) {
    const auto slot = slotOf("");
    // A slot without a record must decode without an exception, and the cleared flag is what tells
    // it apart from a live one.
    const Property record = Property::deserializeFromBuffer(slot.get());
    EXPECT_EQ(record.getId(), 0);
    EXPECT_EQ(record.getEntityId(), 0);
    EXPECT_EQ(record.getEntityType(), 0u);
    EXPECT_FALSE(record.isActive());
    EXPECT_TRUE(record.getPropertyValues().empty());
}

// One entry: key "k" and a string of n bytes, 4 + 1 + 5 + n bytes.
Property recordWithString(size_t n) {
    Property record(1, 2, 1);
    record.setProperties({{"k", PropertyValue(std::string(n, 's'))}});
    return record;
}

TEST(PropertyRecord, FullSlotRecordReadsBackWhole) {
    // The head and count take 25 bytes and the entry 10 + 221, so the string ends on the last byte
    // of the slot.
    const std::string bytes = encode(recordWithString(221));
    ASSERT_EQ(bytes.size(), 256u);
    const auto slot = slotOf(bytes);
    const Property record = Property::deserializeFromBuffer(slot.get());
    EXPECT_EQ(record.getPropertyValues().at("k"), PropertyValue(std::string(221, 's')));
}

TEST(PropertyRecord, SlotReaderStopsAtTheSlotEnd) {
    // One byte more than the slot: the string's last byte lies beyond it.
    const std::string bytes = encode(recordWithString(222));
    ASSERT_EQ(bytes.size(), 257u);
    const auto slot = slotOf(bytes);
    // 35 bytes come before the string, which leaves 221 in the slot while its length field asks
    // for 222. The reader must throw and not return a shortened string.
    EXPECT_THROW(Property::deserializeFromBuffer(slot.get()), std::runtime_error);
}

TEST(PropertyRecord, DamagedRecordsAreRuntimeErrors) {
    struct Case {
        const char* what;
        std::string body; // after the 21-byte head
    };
    // In these bodies a count, a length or a tag does not fit the bytes behind it. The second one
    // promises two entries and brings one, key "a" with a null.
    const Case cases[] = {
        {"huge count", fromHex("FF FF FF FF ")},
        {"count beyond the entries", fromHex("02 00 00 00 01 00 00 00 61 01 ")},
        {"huge key length", fromHex("01 00 00 00 FF FF FF FF 61 ")},
        {"huge string length", fromHex("01 00 00 00 01 00 00 00 61 05 FF FF FF FF ")},
        {"huge list count", fromHex("01 00 00 00 01 00 00 00 61 06 FF FF FF FF ")},
        {"unknown tag", fromHex("01 00 00 00 01 00 00 00 61 08 ")},
    };
    for (const auto& c : cases) {
        const std::string bytes = kHead + c.body;
        const auto slot = slotOf(bytes);
        // Only the exception type is compared, so the two readers may give up at different points
        // of the same bytes.
        EXPECT_THROW(Property::deserializeFromBuffer(slot.get()), std::runtime_error) << c.what;
        std::istringstream is(bytes);
        EXPECT_THROW(Property::deserialize(is), std::runtime_error) << c.what;
    }
}

TEST(PropertyRecord, UnknownTagKeepsTheCodecMessage) {
    std::istringstream is(kHead + fromHex("01 00 00 00 01 00 00 00 61 00 "));
    try {
        Property::deserialize(is);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // This is the text a bare value with a bad tag gives as well, so the record reader has to
        // pass the codec's message on unchanged.
        EXPECT_STREQ(e.what(), "Invalid PropertyType tag in stream during deserialization.");
    }
}

TEST(PropertyRecord, RepeatedKeyKeepsTheLaterValue) {
    // Key "a" comes first with 1 and then with 2, and the record keeps 2. A map nested inside a
    // value does the opposite and keeps the first, so the two rules must not be merged.
    const std::string bytes = kHead + fromHex("02 00 00 00 "
                                              "01 00 00 00 61 03 01 00 00 00 00 00 00 00 "
                                              "01 00 00 00 61 03 02 00 00 00 00 00 00 00 ");
    std::istringstream is(bytes);
    const auto slot = slotOf(bytes);
    for (const Property& record : {Property::deserialize(is), Property::deserializeFromBuffer(slot.get())}) {
        ASSERT_EQ(record.getPropertyValues().size(), 1u);
        EXPECT_EQ(record.getPropertyValues().at("a"), PropertyValue(2));
    }
}

TEST(PropertyRecord, HasPropertyValue) {
    Property record(1, 1, 0);
    record.setProperties({{"empty", PropertyValue("")}});
    // Presence depends on the key alone, so an empty string still counts as a value.
    EXPECT_TRUE(record.hasPropertyValue("empty"));
    EXPECT_FALSE(record.hasPropertyValue("missing"));
}

TEST(PropertyRecord, SizeEstimateUndercountsIntegerEntries) {
    Property record(1, 1, 0);
    PropertyMap map;
    for (int i = 0; i < 17; ++i) {
        map.emplace(std::string(1, static_cast<char>('a' + i)), PropertyValue(i));
    }
    record.setProperties(map);
    // Estimate 25 + 17 * (4 + 1 + 8); true size 25 + 17 * (4 + 1 + 9).
    EXPECT_EQ(record.getSerializedSize(), 246u);
    // The 17 missing bytes are one tag per integer entry. They put the estimate of 246 and the
    // true size of 263 on different sides of the 256-byte slot.
    EXPECT_EQ(encode(record).size(), 263u);
}

} // namespace
} // namespace graph
