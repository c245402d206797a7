/*
 * Pins the binary form of a single PropertyValue: a tag byte, then a little-endian payload, with
 * lists and maps holding further values in the same form. encode writes a value, and decode sends
 * bytes through the stream reader, the bounded buffer reader and the skipper and requires them to
 * agree, so each test that uses it covers all three. Other tests compare the computed sizes with
 * the bytes really written. The last block checks that node references are refused when writing,
 * when measuring and when a property map is tested for storage.
 */
#include "core/serializer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/node.hpp"
#include "core/property_value.hpp"

namespace graph::utils {
namespace {

using List = PropertyValue::List;
using Map = PropertyValue::Map;

// "03 01 00" -> the three bytes.
std::string bytes(const std::string& hex) {
    std::string out;
    std::istringstream in(hex);
    // Reading by >> splits at any run of spaces, so the tables may group their hex freely. A pair
    // such as FF is parsed as 255 and cut to one byte.
    std::string byte;
    while (in >> byte) out += static_cast<char>(std::stoi(byte, nullptr, 16));
    return out;
}

std::string encode(const PropertyValue& v) {
    std::ostringstream os;
    // The stream is new on each call, so the result holds this value alone. An exception from the
    // serializer goes through to the caller.
    Serializer::serialize(os, v);
    return os.str();
}

// Decodes with both readers, the stream and the bounded buffer, which must
// agree on the value, on where it ends and on every error; the skipper must
// agree with them on the end and the errors.
PropertyValue decode(const std::string& data) {
    std::istringstream in(data);
    PropertyValue fromStream, fromBuffer;
    // An empty string stands for success. Each walker has its own try block, so one failure does
    // not keep the others from running.
    std::string streamError, bufferError, skipError;
    try {
        fromStream = Serializer::deserialize<PropertyValue>(in);
    } catch (const std::runtime_error& e) {
        streamError = e.what();
    }
    const char* pos = data.data();
    try {
        // The reader moves pos forward as it decodes, and the end pointer lies one past the last
        // byte it may touch.
        fromBuffer = decodePropertyValue(pos, data.data() + data.size());
    } catch (const std::runtime_error& e) {
        bufferError = e.what();
    }
    const char* skipped = data.data();
    try {
        skipPropertyValue(skipped, data.data() + data.size());
    } catch (const std::runtime_error& e) {
        skipError = e.what();
    }
    EXPECT_EQ(bufferError, streamError);
    EXPECT_EQ(skipError, streamError);
    // Where a failed walk stops is left open; only a successful one has to end at the same byte.
    if (streamError.empty()) {
        EXPECT_EQ(skipped, pos);
    }
    // The shared error is thrown again only after the comparisons, so that a disagreement is
    // reported before the caller sees the exception.
    if (!streamError.empty()) throw std::runtime_error(streamError);
    // Compared as bytes: NaN is unequal to itself.
    EXPECT_EQ(encode(fromBuffer), encode(fromStream));
    // tellg gives -1 once the stream has failed, so a stream reader that ran into the end of the
    // data is caught here too.
    EXPECT_EQ(static_cast<std::streamoff>(pos - data.data()), static_cast<std::streamoff>(in.tellg()));
    return fromStream;
}

std::string decodeError(const std::string& data) {
    try {
        decode(data);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // Empty means the data decoded without an error. Disagreements between the walkers are already
    // recorded as test failures inside decode.
    return "";
}

// A list or map nested `levels` deep around a null.
PropertyValue nested(int levels, bool maps) {
    PropertyValue v;
    // Each pass wraps the value built so far, so 0 levels give a bare null and 2 levels of lists
    // give [[null]]. The value is moved and not copied, which keeps deep nesting cheap.
    for (int i = 0; i < levels; ++i) {
        if (maps) {
            Map m;
            m.emplace("k", std::move(v));
            v = PropertyValue(std::move(m));
        } else {
            List l;
            l.push_back(std::move(v));
            v = PropertyValue(std::move(l));
        }
    }
    return v;
}

TEST(ValueCodec, EncodesExactBytes) {
    struct Case {
        PropertyValue v;
        const char* hex;
    };
    // 1.0 has the bit pattern 3FF0000000000000, so its last two bytes are F0 3F; day 11016 is
    // 0x2B08 and becomes 08 2B. A duration is three eight-byte fields in the order months, days,
    // nanoseconds. Maps here hold at most one entry, which keeps the expected bytes independent of
    // the order in which a map yields its entries.
    const std::vector<Case> cases = {
        {PropertyValue(), "01"},
        {true, "02 01"},
        {false, "02 00"},
        {1, "03 01 00 00 00 00 00 00 00"},
        {-2, "03 FE FF FF FF FF FF FF FF"},
        {1.0, "04 00 00 00 00 00 00 F0 3F"},
        {-0.0, "04 00 00 00 00 00 00 00 80"},
        {"", "05 00 00 00 00"},
        {"ab", "05 02 00 00 00 61 62"},
        {std::string("\0\xff", 2), "05 02 00 00 00 00 FF"},
        {List{}, "06 00 00 00 00"},
        {List{PropertyValue(), false}, "06 02 00 00 00 01 02 00"},
        {List{List{1}}, "06 01 00 00 00 06 01 00 00 00 03 01 00 00 00 00 00 00 00"},
        {Map{}, "07 00 00 00 00"},
        {Map{{"k", 7}}, "07 01 00 00 00 01 00 00 00 6B 03 07 00 00 00 00 00 00 00"},
        {TemporalDate(-1), "09 FF FF FF FF"},
        {TemporalDate(11016), "09 08 2B 00 00"},
        {TemporalDateTime(1000), "0A E8 03 00 00 00 00 00 00"},
        {TemporalDuration(1, 0, 0), "0B 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {TemporalDuration(-1, 2, 256),
         "0B FF FF FF FF FF FF FF FF 02 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const std::string expected = bytes(c.hex);
        EXPECT_EQ(encode(c.v), expected);
        // The size is worked out without writing, so a change to the format has to be made in both
        // places.
        EXPECT_EQ(getSerializedSize(c.v), expected.size());
        // The reader stops right behind the value.
        std::istringstream in(expected + "\x2A");
        EXPECT_EQ(Serializer::deserialize<PropertyValue>(in), c.v);
        EXPECT_EQ(in.get(), 0x2A);
    }
}

TEST(ValueCodec, ExactSizeAndPlacementEstimate) {
    struct Case {
        PropertyValue v;
        uint64_t exact, estimate;
    };
    // The exact size counts the tag byte and the estimate leaves it out for numbers, but the
    // estimate adds 8 to each string and map key. It can therefore fall on either side: 1 is 9
    // bytes against 8, while "x" is 1 + 4 + 1 = 6 against 1 + 8 = 9. For the map of k to 7 the
    // estimate is 4 + 1 + 8 + 8 = 21.
    const std::vector<Case> cases = {
        {PropertyValue(), 1, 1},
        {true, 2, 1},
        {1, 9, 8},
        {1.5, 9, 8},
        {TemporalDate(1), 5, 4},
        {TemporalDateTime(1), 9, 8},
        {TemporalDuration(1, 1, 1), 25, 24},
        {"x", 6, 9},
        {"abc", 8, 11},
        {List{}, 5, 4},
        {List{PropertyValue(), false}, 8, 6},
        {Map{}, 5, 4},
        {Map{{"k", 7}}, 19, 21},
        {Map{{"ab", List{"x", 1}}}, 1 + 4 + 4 + 2 + (5 + 6 + 9), 4 + 2 + 8 + (4 + 9 + 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v.toString());
        EXPECT_EQ(getSerializedSize(c.v), c.exact);
        EXPECT_EQ(encode(c.v).size(), c.exact);
        EXPECT_EQ(property_utils::getPropertyValueSize(c.v), c.estimate);
    }
}

TEST(ValueCodec, RoundTripsEveryAlternativeNested) {
    Map inner;
    // Odd numbers become integers and even ones the string "v", so key1 holds 1 and key2 holds
    // "v".
    for (int i = 0; i < 40; ++i) inner.emplace("key" + std::to_string(i), i % 2 ? PropertyValue(i) : PropertyValue("v"));
    // The mix aims at the edges: both integer limits, empty containers, an empty key, a zero byte
    // kept by giving the string length 8, and negative temporal values. A NaN is left out because
    // the equality check below could never hold with one.
    const PropertyValue v(List{
        PropertyValue(), true, false, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
        -1e300, std::numeric_limits<double>::infinity(), std::string("nul\0byte", 8), List{}, Map{},
        Map{{"inner", inner}, {"", List{List{1, 2.5}, Map{{"d", TemporalDate(-719528)}}}}},
        TemporalDate(std::numeric_limits<int32_t>::min()), TemporalDateTime(-1), TemporalDuration(-1, -2, -3)});
    const std::string data = encode(v);
    EXPECT_EQ(data.size(), getSerializedSize(v));
    const PropertyValue back = decode(data);
    EXPECT_EQ(back, v);
    EXPECT_TRUE(property_utils::checkPropertyMatch(back, v));
}

TEST(ValueCodec, NaNKeepsItsBitPattern) {
    // Negating the NaN sets its sign bit, which gives the test something to look for that a reader
    // replacing it with a default NaN would lose.
    const double nan = -std::numeric_limits<double>::quiet_NaN();
    const PropertyValue back = decode(encode(nan));
    // A wrong alternative ends the test here; otherwise get would throw.
    ASSERT_TRUE(back.holds<double>());
    EXPECT_TRUE(std::isnan(back.get<double>()));
    EXPECT_TRUE(std::signbit(back.get<double>()));
}

TEST(ValueCodec, RepeatedMapKeyKeepsTheFirstValue) {
    const std::string data = bytes("07 02 00 00 00"
                                   " 01 00 00 00 61 03 01 00 00 00 00 00 00 00"
                                   " 01 00 00 00 61 03 02 00 00 00 00 00 00 00");
    // The second "a" is read and dropped, so the walkers still have to step over its value to end
    // at the same byte. A record's own property list keeps the later value instead.
    EXPECT_EQ(decode(data), PropertyValue(Map{{"a", 1}}));
}

TEST(ValueCodec, RejectsBadInputWithAClearError) {
    const std::string kTag = "Invalid PropertyType tag in stream during deserialization.";
    const std::string kEnd = "Unexpected end of data while reading a record.";
    struct Case {
        const char* hex;
        std::string message;
    };
    // Tags 00, 08 and 0C lie outside the known set, and a bad tag inside a list gives the same
    // message as one at the top. Data may end inside a length field, inside a payload, or between
    // a key and its value. A boolean byte must be exactly 0 or 1; other values are reported in
    // decimal, so FF appears as 255.
    const std::vector<Case> cases = {
        {"00", kTag},
        {"08", kTag},
        {"0C", kTag},
        {"FF", kTag},
        {"06 02 00 00 00 01 08", kTag},
        {"", kEnd},
        {"03 01 00", kEnd},
        {"04", kEnd},
        {"09 01 02 03", kEnd},
        {"0B 01 00 00 00 00 00 00 00 00", kEnd},
        {"05 03 00 00 00 61 62", kEnd},
        {"05 FF FF", kEnd},
        // Counts and lengths far beyond the input fail on the data, without
        // allocating for them.
        {"05 FF FF FF FF 61", kEnd},
        {"06 FF FF FF FF 01 01", kEnd},
        {"07 FF FF FF FF", kEnd},
        {"07 01 00 00 00 FF FF FF FF 61", kEnd},
        {"07 01 00 00 00 01 00 00 00 61", kEnd},
        {"02 02", "Corrupt property value in stream: boolean byte 2 is neither 0 nor 1."},
        {"06 01 00 00 00 02 FF", "Corrupt property value in stream: boolean byte 255 is neither 0 nor 1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(decodeError(bytes(c.hex)), c.message);
    }
}

TEST(ValueCodec, NestingIsBoundedInBothDirections) {
    // Only this ending is searched for in the message, so the words before it may change freely.
    const std::string kDeep = "lists and maps are nested more than 512 levels deep.";
    for (bool maps : {false, true}) {
        SCOPED_TRACE(maps ? "maps" : "lists");
        const PropertyValue deepest = nested(kMaxValueNestingDepth, maps);
        // 512 levels around a null are still allowed, for writing and for all the readers.
        EXPECT_EQ(decode(encode(deepest)), deepest);

        std::ostringstream os;
        // One level more is refused while writing, so no value is stored that the readers would
        // later reject.
        EXPECT_THROW(Serializer::serialize(os, nested(kMaxValueNestingDepth + 1, maps)), std::runtime_error);
    }
    // Hand-made input far deeper than the limit is refused, not recursed.
    std::string data;
    // Each five-byte group opens a list with one element, so the readers meet 100000 levels in
    // about half a megabyte.
    for (int i = 0; i < 100000; ++i) data += bytes("06 01 00 00 00");
    data += bytes("01");
    const std::string message = decodeError(data);
    EXPECT_NE(message.find(kDeep), std::string::npos) << message;
    std::string justOver;
    // The <= makes 513 groups, one over the limit. Each is a map with one entry under an empty
    // key, and the null added after the loop is the innermost value.
    for (int i = 0; i <= kMaxValueNestingDepth; ++i) justOver += bytes("07 01 00 00 00 00 00 00 00");
    justOver += bytes("01");
    EXPECT_NE(decodeError(justOver).find(kDeep), std::string::npos);
}

TEST(ValueCodec, CheckPropertyMatchIsValueEquality) {
    Map a, b;
    b.reserve(512);
    for (int i = 0; i < 30; ++i) a.emplace(std::to_string(i), i);
    for (int i = 29; i >= 0; --i) b.emplace(std::to_string(i), i);
    struct Case {
        PropertyValue a, b;
        bool match;
    };
    // The match has no numeric conversion, so 2 does not match 2.0, also when it is a map value.
    // The maps a and b differ only in table size and insertion order and must match, while a NaN
    // does not even match itself.
    const std::vector<Case> cases = {
        {2, 2.0, false},
        {2, 2, true},
        {a, b, true},
        {Map{{"x", 1}}, Map{{"x", 1.0}}, false},
        {List{1, 2}, List{2, 1}, false},
        {TemporalDuration(1, 2, 3), TemporalDuration(1, 2, 4), false},
        {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(), false},
        {PropertyValue(), PropertyValue(), true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(property_utils::checkPropertyMatch(cases[i].a, cases[i].b), cases[i].match);
    }
}

} // namespace
} // namespace graph::utils

namespace graph::utils {
namespace {

TEST(ValueCodec, RefusesNodeAndRelationshipReferencesBeforeWriting) {
    Node node;
    node.setId(3);
    const PropertyValue ref(EntityReference(std::make_shared<const Node>(node)));
    // The first value is the reference itself, the second hides it in a map inside a list, so the
    // refusal has to work at depth.
    for (const PropertyValue& value : {ref, PropertyValue(List{1, Map{{"k", ref}}})}) {
        std::ostringstream os;
        EXPECT_THROW(Serializer::serialize(os, value), std::runtime_error);
        // A top-level reference leaves nothing behind; a nested one stops
        // the write at the reference.
        if (value.isEntity()) {
            EXPECT_TRUE(os.str().empty());
        }
        // Measuring refuses as well, so a caller cannot get a size for a value that cannot be
        // written.
        EXPECT_THROW(getSerializedSize(value), std::runtime_error);
    }
    try {
        requireStorable(PropertyMap{{"a", 1}, {"friends", List{ref}}});
        ADD_FAILURE() << "a map holding a node was accepted";
    } catch (const std::runtime_error& e) {
        // The message has to quote the key of the offending property; "a" holds a plain 1 and is
        // not to blame.
        EXPECT_NE(std::string(e.what()).find("'friends'"), std::string::npos) << e.what();
    }
    // The same kind of nesting with a plain string inside is accepted, so depth alone is no reason
    // to refuse.
    EXPECT_NO_THROW(requireStorable(PropertyMap{{"a", List{1, Map{{"k", "v"}}}}}));
}

}  // namespace
}  // namespace graph::utils
