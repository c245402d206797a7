/*
 * Pins the byte layout of Blob and State records from both sides: hand-written hex records are
 * compared with what encode gives, then decoded through the stream reader and the buffer reader.
 * The sample blob fills 256 bytes whatever its data length, while a state is a 105-byte head
 * followed by only the data in use. The two also treat an oversized data size differently: a blob
 * loads and throws when its data is read, a state refuses to load. The other tests hold the limits
 * on data and keys.
 */
#include "core/blob.hpp"
#include "core/state.hpp"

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

// Blob 0x0102030405060708 of owner 7 (a state), next 8, prev -9, holding
// "abc" at position 2 of a compressed chain whose value had 0x01020304 bytes.
const std::string kBlobRecord = fromHex(
                                    "08 07 06 05 04 03 02 01 "
                                    "07 00 00 00 00 00 00 00 "
                                    "08 00 00 00 00 00 00 00 "
                                    "F7 FF FF FF FF FF FF FF "
                                    "03 00 00 00 "
                                    "05 00 00 00 "
                                    "04 03 02 01 "
                                    "02 00 00 00 "
                                    "01 01 61 62 63 ") +
                                std::string(203, '\0');

// Must mirror kBlobRecord field by field. The data size of 3 and the active flag have no setter
// call here; they come from the constructor.
Blob sampleBlob() {
    Blob blob(0x0102030405060708, "abc");
    blob.setEntityId(7);
    blob.setEntityType(5);
    blob.setNextBlobId(8);
    blob.setPrevBlobId(-9);
    blob.setOriginalSize(0x01020304);
    blob.setChainPosition(2);
    blob.setCompressed(true);
    return blob;
}

TEST(BlobRecord, WritesEachFieldAtItsOffset) {
    // The fields before the data take 50 bytes, "abc" takes 3 and the padding 203, which makes
    // 256. Checking this first separates a miscounted hex literal from a wrong encoder.
    ASSERT_EQ(kBlobRecord.size(), 256u);
    EXPECT_EQ(encode(sampleBlob()), kBlobRecord);
}

TEST(BlobRecord, BothReadersRestoreEveryField) {
    std::istringstream is(kBlobRecord);
    const auto slot = slotOf(kBlobRecord);
    // The buffer reader receives only a pointer and no length, so the slot behind it must hold a
    // whole record.
    for (const Blob& blob : {Blob::deserialize(is), Blob::deserializeFromBuffer(slot.get())}) {
        EXPECT_EQ(blob.getId(), 0x0102030405060708);
        EXPECT_EQ(blob.getEntityId(), 7);
        EXPECT_EQ(blob.getNextBlobId(), 8);
        EXPECT_EQ(blob.getPrevBlobId(), -9);
        EXPECT_EQ(blob.getDataSize(), 3u);
        EXPECT_EQ(blob.getEntityType(), 5u);
        EXPECT_EQ(blob.getOriginalSize(), 0x01020304u);
        EXPECT_EQ(blob.getChainPosition(), 2u);
        EXPECT_TRUE(blob.isCompressed());
        EXPECT_TRUE(blob.isActive());
        EXPECT_EQ(blob.getDataAsString(), "abc");
    }
}

TEST(BlobRecord, SetDataKeepsAtMostOneChunk) {
    Blob blob(1, std::string(300, 'x'));
    // The chunk is what remains of 256 bytes after the 50 bytes of fields, so 300 bytes are cut to
    // 206 without an error.
    EXPECT_EQ(blob.getDataSize(), 206u);
    EXPECT_EQ(blob.getDataAsString(), std::string(206, 'x'));
    // A shorter piece leaves the bytes after it as they were.
    blob.setData("yy");
    EXPECT_EQ(blob.getDataAsString(), "yy");
    // The data area starts at offset 50. The old x bytes still reach the encoded record, and only
    // the data size tells a reader to stop after "yy".
    EXPECT_EQ(encode(blob).substr(50, 4), "yyxx");
    EXPECT_TRUE(Blob::canFitData(206));
    EXPECT_FALSE(Blob::canFitData(207));
    // Setting the size directly throws instead of cutting, unlike passing too much data.
    EXPECT_THROW(blob.setDataSize(207), std::invalid_argument);
}

TEST(BlobRecord, OversizedDataSizeIsReportedNotRead) {
    std::string bytes = kBlobRecord;
    // Offset 32 holds the low byte of the data size. Setting two bytes turns 03 00 00 00 into FF
    // FF 00 00, which reads as 65535, far above the chunk of 206.
    bytes[32] = static_cast<char>(0xFF);
    bytes[33] = static_cast<char>(0xFF);
    const auto slot = slotOf(bytes);
    const Blob blob = Blob::deserializeFromBuffer(slot.get());
    EXPECT_EQ(blob.getDataSize(), 0xFFFFu);
    EXPECT_THROW(blob.getDataAsString(), std::runtime_error);
    // The damaged record still moves between slots unchanged.
    EXPECT_EQ(encode(blob), bytes);
}

TEST(BlobRecord, ShortStreamIsAnError) {
    // 49 bytes stop just short of the data area, and 255 lack only the last padding byte, so even
    // the unused tail has to be present.
    for (size_t length : {size_t{0}, size_t{49}, size_t{255}}) {
        std::istringstream is(kBlobRecord.substr(0, length));
        EXPECT_THROW(Blob::deserialize(is), std::runtime_error) << length << " bytes";
    }
}

// State 0x0102030405060708, next 2, prev -1, no blob, position 1, key "cfg",
// live, data "xy".
const std::string kStateHead = fromHex(
                                   "08 07 06 05 04 03 02 01 "
                                   "02 00 00 00 00 00 00 00 "
                                   "FF FF FF FF FF FF FF FF "
                                   "00 00 00 00 00 00 00 00 "
                                   "02 00 00 00 "
                                   "01 00 00 00 "
                                   "63 66 67 ") +
                               std::string(61, '\0') + fromHex("01 ");

// Must mirror kStateHead plus "xy". The zero blob id and the live flag are not set here, so they
// also pin what the constructor leaves in those fields.
State sampleState() {
    State state(0x0102030405060708, "cfg", "xy");
    state.setNextStateId(2);
    state.setPrevStateId(-1);
    state.setChainPosition(1);
    return state;
}

TEST(StateRecord, WritesTheHeadThenOnlyTheUsedData) {
    // Four 8-byte ids and two 4-byte numbers take 40 bytes, the key field 64 and the active flag
    // 1, which gives 105.
    ASSERT_EQ(kStateHead.size(), 105u);
    const State state = sampleState();
    EXPECT_EQ(encode(state), kStateHead + "xy");
    EXPECT_EQ(state.getSerializedSize(), 107u);
    EXPECT_EQ(encode(State(1, "k", "")).size(), 105u);
    // A full chunk of 151 bytes after the 105-byte head comes to exactly 256.
    EXPECT_EQ(encode(State(1, "k", std::string(151, 'd'))).size(), 256u);
}

TEST(StateRecord, BothReadersRestoreEveryField) {
    const std::string bytes = kStateHead + "xy";
    std::istringstream is(bytes);
    const auto slot = slotOf(bytes);
    for (const State& state : {State::deserialize(is), State::deserializeFromBuffer(slot.get())}) {
        EXPECT_EQ(state.getId(), 0x0102030405060708);
        EXPECT_EQ(state.getNextStateId(), 2);
        EXPECT_EQ(state.getPrevStateId(), -1);
        EXPECT_EQ(state.getBlobId(), 0);
        EXPECT_EQ(state.getChainPosition(), 1u);
        EXPECT_EQ(state.getKey(), "cfg");
        EXPECT_TRUE(state.isActive());
        EXPECT_EQ(state.getDataAsString(), "xy");
    }
}

TEST(StateRecord, DataSizeAboveTheChunkIsRefused) {
    std::string bytes = kStateHead;
    // Offset 32 is the low byte of the data size, and 152 is one more than the chunk holds. The
    // data really is appended below, so the stream reader cannot fail merely because input ran
    // out.
    bytes[32] = static_cast<char>(152);
    bytes += std::string(152, 'd');
    std::istringstream is(bytes);
    // Head and data now make 257 bytes, so the last one is dropped for the slot. It does not
    // matter, as the size must be refused before the data counts.
    const auto slot = slotOf(bytes.substr(0, 256));
    for (int reader = 0; reader < 2; ++reader) {
        try {
            if (reader == 0) {
                State::deserialize(is);
            } else {
                State::deserializeFromBuffer(slot.get());
            }
            ADD_FAILURE() << "reader " << reader << " accepted dataSize 152";
        } catch (const std::runtime_error& e) {
            // The exact text matters: a short read throws the same exception type, and only the
            // message proves that the size check fired.
            EXPECT_STREQ(e.what(), "Deserialization error: dataSize 152 exceeds CHUNK_SIZE 151");
        }
    }
}

TEST(StateRecord, ShortStreamIsAnError) {
    const std::string bytes = kStateHead + "xy";
    // 104 bytes end just before the active flag; 106 hold the whole head but one of the two data
    // bytes it announces.
    for (size_t length : {size_t{0}, size_t{104}, size_t{106}}) {
        std::istringstream is(bytes.substr(0, length));
        EXPECT_THROW(State::deserialize(is), std::runtime_error) << length << " bytes";
    }
}

TEST(StateRecord, UnterminatedKeyFieldReadsAsSixtyThreeCharacters) {
    std::string bytes = kStateHead + "xy";
    // Bytes 40 to 103 are the whole key field, so no terminating NUL is left and the reader has to
    // stop by itself. The 64th byte is dropped.
    std::fill(bytes.begin() + 40, bytes.begin() + 104, 'K');
    const auto slot = slotOf(bytes);
    EXPECT_EQ(State::deserializeFromBuffer(slot.get()).getKey(), std::string(63, 'K'));
    std::istringstream is(bytes);
    EXPECT_EQ(State::deserialize(is).getKey(), std::string(63, 'K'));
}

TEST(StateKey, SixtyThreeCharactersFitAndSixtyFourAreRefused) {
    State state(1, std::string(63, 'a'), "");
    EXPECT_EQ(state.getKey(), std::string(63, 'a'));

    const std::string tooLong(64, 'b');
    // setKey prints a line before it throws. Capturing stdout lets the test check that line, and
    // each capture must be ended by GetCapturedStdout before the next one starts.
    testing::internal::CaptureStdout();
    try {
        state.setKey(tooLong);
        ADD_FAILURE() << "a 64-character key was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "State key exceeds maximum length of 63 characters");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "new key: " + tooLong + " length: 64\n");
    // A refused key leaves the earlier one in place.
    EXPECT_EQ(state.getKey(), std::string(63, 'a'));
    testing::internal::CaptureStdout();
    EXPECT_THROW(State(2, tooLong, ""), std::runtime_error);
    testing::internal::GetCapturedStdout();
}

TEST(StateKey, ShorterKeyClearsTheOldOneAndStopsAtNul) {
    State state(1, "a.long.key", "");
    // The explicit length keeps the NUL and "cd" in the argument; a plain literal would already
    // end at "ab" and prove nothing.
    state.setKey(std::string("ab\0cd", 5));
    EXPECT_EQ(state.getKey(), "ab");
    // The key field starts at offset 40 and is 64 bytes long. All of "a.long.key" past the new key
    // must be zeroed, or remnants would end up in the record.
    EXPECT_EQ(encode(state).substr(40, 64), "ab" + std::string(62, '\0'));
}

TEST(StateData, SetDataKeepsAtMostOneChunk) {
    State state(1, "", std::string(200, 'z'));
    // 256 bytes less the 105-byte head leave 151 for data, and the constructor cuts the rest
    // silently, while setDataSize below throws.
    EXPECT_EQ(state.getDataSize(), 151u);
    EXPECT_TRUE(State::canFitData(151));
    EXPECT_FALSE(State::canFitData(152));
    EXPECT_THROW(state.setDataSize(152), std::invalid_argument);
}

} // namespace
} // namespace graph
