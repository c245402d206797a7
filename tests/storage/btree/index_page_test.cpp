/*
 * Checks the 256-byte index page record byte by byte: the fixed head, the leaf payload of entries
 * and the internal payload of child ids and separators. RecordBytes builds records by hand, parse
 * turns them into pages and serialized turns pages back into bytes, so the expected images do not
 * come from the encoder being tested. Damage shows at two stages: contradictory head fields fail
 * in parse, while payloads that disagree with their counts pass parse and fail once their contents
 * are read. An encoding that fails must leave the page as it was.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/index.hpp"
#include "storage/btree/index_page.hpp"
#include "storage/btree/index_tree_manager.hpp"

namespace graph {
namespace {

using NodeType = Index::NodeType;

// Little-endian bytes of an integer, for hand-written expected images.
template <typename T>
std::string le(T v) {
    // Goes through the unsigned type so that negative values shift in zero bits, and picks bytes
    // by shifting so that the result does not depend on the host's byte order. For example, the
    // int64_t -5 gives FB followed by seven FF bytes.
    std::string out(sizeof(T), '\0');
    auto u = static_cast<std::make_unsigned_t<T>>(v);
    for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
    return out;
}

std::string byte(uint8_t b) { return std::string(1, static_cast<char>(b)); }

// A 256-byte record assembled field by field.
struct RecordBytes {
    // The head takes 51 bytes: four 8-byte ids, four 4-byte numbers and three single bytes, which
    // leaves 205 of 256 for the payload. str() takes each width from the field's type, so changing
    // a type here moves all later fields.
    int64_t id = 0, parent = 0, next = 0, prev = 0;
    // dataSize is not derived from payload. A test sets it itself, and can therefore also describe
    // a record whose size field is wrong.
    uint32_t tag = 0, entries = 0, children = 0, dataSize = 0;
    // Node type 1 is a leaf and 0 an internal page, so an untouched RecordBytes is an empty,
    // active leaf.
    uint8_t level = 0, nodeType = 1, active = 1;
    std::string payload;

    // Pads a short payload with zeros and cuts one longer than PAYLOAD_SIZE, so the record length
    // stays the same.
    std::string str() const {
        std::string p = payload;
        p.resize(Index::PAYLOAD_SIZE, '\0');
        return le(id) + le(parent) + le(next) + le(prev) + le(tag) + le(entries) + le(children) + le(dataSize) +
               byte(level) + byte(nodeType) + byte(active) + p;
    }
};

// Gives the whole record, including payload bytes past the data size, so comparing two results
// also reveals changes outside the used part.
std::string serialized(const Index& page) {
    std::ostringstream os(std::ios::binary);
    page.serialize(os);
    return os.str();
}

// Reads the record through the stream and, for a whole record, also from
// the bytes in memory: both must give the same page or the same error.
Index parse(const std::string& bytes) {
    std::istringstream is(bytes, std::ios::binary);
    // Any other length goes through the stream alone, because deserializeFromBuffer receives only
    // a pointer and cannot tell that bytes are missing.
    if (bytes.size() != Index::RECORD_SIZE) return Index::deserialize(is);
    // Both texts stay empty unless their reader fails, so comparing them also catches a record
    // that only one of the two readers refuses.
    std::string streamError;
    std::string bufferError;
    std::optional<Index> fromStream;
    std::optional<Index> fromBuffer;
    try {
        fromStream = Index::deserialize(is);
    } catch (const std::runtime_error& e) {
        streamError = e.what();
    }
    try {
        fromBuffer = Index::deserializeFromBuffer(bytes.data());
    } catch (const std::runtime_error& e) {
        bufferError = e.what();
    }
    EXPECT_EQ(bufferError, streamError);
    // Throws the reader's message again, so tests can expect errors from parse as they would from
    // deserialize itself.
    if (!fromStream) throw std::runtime_error(streamError);
    EXPECT_TRUE(fromBuffer.has_value());
    // EXPECT_TRUE does not stop the function, so the optional is tested again before it is
    // dereferenced.
    if (fromBuffer) {
        EXPECT_EQ(serialized(*fromBuffer), serialized(*fromStream));
    }
    return *fromStream;
}

// A blob id of 0 stands for no chain. A key or id list too large to lie inline needs a nonzero id,
// or encodeLeafPayload throws.
Index::Entry entry(PropertyValue key, std::vector<int64_t> ids, int64_t keyBlob = 0, int64_t idsBlob = 0) {
    Index::Entry e;
    e.key = std::move(key);
    e.values = std::move(ids);
    e.keyBlobId = keyBlob;
    e.valuesBlobId = idsBlob;
    return e;
}

// For the first child of a page the key is only a placeholder, since the payload starts with a
// bare child id.
Index::ChildEntry child(PropertyValue key, int64_t id, int64_t keyBlob = 0) {
    Index::ChildEntry c;
    c.key = std::move(key);
    c.childId = id;
    c.keyBlobId = keyBlob;
    return c;
}

// Payload of an internal page with children A, B, C and separators 10, 20.
constexpr int64_t A = 101, B = 102, C = 103;
// No separator precedes the first child, so it is an id alone. Each later child is flags, key tag,
// integer key and id, 1 + 1 + 8 + 8 = 18 bytes, and the whole payload is 8 + 18 + 18 = 44 bytes.
std::string threeChildPayload() {
    return le<int64_t>(A) + byte(0) + byte(3) + le<int64_t>(10) + le<int64_t>(B) + byte(0) + byte(3) +
           le<int64_t>(20) + le<int64_t>(C);
}

// Built without encodeInternalPayload, so that the encoder's output can be compared with it.
// Entries counts the separators and is therefore one less than children.
Index threeChildPage() {
    RecordBytes r;
    r.id = 9;
    r.nodeType = 0;
    r.level = 1;
    r.children = 3;
    r.entries = 2;
    r.payload = threeChildPayload();
    r.dataSize = static_cast<uint32_t>(r.payload.size());
    return parse(r.str());
}

TEST(IndexPageRecord, FreshLeafSerializesToHandComputedBytes) {
    // After the id come 24 zero bytes for parent, next and prev, then the tag, then 12 zero bytes
    // for entry count, child count and data size.
    const std::string expected = le<int64_t>(7) + std::string(24, '\0') + le<uint32_t>(2) + std::string(12, '\0') +
                                 byte(0) + byte(1) + byte(1) + std::string(205, '\0');
    EXPECT_EQ(serialized(Index(7, NodeType::LEAF, 2)), expected);
}

TEST(IndexPageRecord, FreshInternalPageHasLevelOneAndTypeZero) {
    const std::string bytes = serialized(Index(7, NodeType::INTERNAL, 2));
    ASSERT_EQ(bytes.size(), 256u);
    // Offset 48 lies behind four 8-byte and four 4-byte fields, 32 + 16, so these three bytes are
    // level, node type and active.
    EXPECT_EQ(bytes.substr(48, 3), byte(1) + byte(0) + byte(1));
}

TEST(IndexPageRecord, RoundTripKeepsEveryFieldAndBytesAfterDataSize) {
    RecordBytes r;
    // Eight different bytes make a wrong byte order or a truncated id visible.
    r.id = 0x0102030405060708;
    r.parent = -5;
    r.next = 44;
    r.prev = 43;
    r.tag = 7;
    r.entries = 1;
    r.level = 0;
    r.nodeType = 1;
    r.active = 0;
    // One entry: flags, key tag, integer key, id count and one id, 1 + 1 + 8 + 4 + 8 = 22 bytes.
    r.payload = byte(0) + byte(3) + le<int64_t>(5) + le<uint32_t>(1) + le<int64_t>(10);
    r.dataSize = static_cast<uint32_t>(r.payload.size());
    // Appended after dataSize is set, so it lies outside the 22 used bytes. Only the byte
    // comparison at the end shows that it survives.
    r.payload += "leftover bytes";
    const std::string bytes = r.str();

    const Index page = parse(bytes);
    EXPECT_EQ(page.getId(), 0x0102030405060708);
    EXPECT_EQ(page.getParentId(), -5);
    EXPECT_EQ(page.getNextLeafId(), 44);
    EXPECT_EQ(page.getPrevLeafId(), 43);
    EXPECT_EQ(page.getTreeTag(), 7u);
    EXPECT_EQ(page.getEntryCount(), 1u);
    EXPECT_EQ(page.getDataSize(), 22u);
    EXPECT_EQ(page.getNodeType(), NodeType::LEAF);
    EXPECT_FALSE(page.isActive());
    EXPECT_EQ(serialized(page), bytes);
}

// Type 0 makes a zeroed slot an internal page, and its level 0 is accepted because it has no
// children. The same level with children is refused in DamagedHeadFieldsAreRefused.
TEST(IndexPageRecord, AllZeroSlotReadsAsAnEmptyInactivePage) {
    const Index page = parse(std::string(256, '\0'));
    EXPECT_EQ(page.getId(), 0);
    EXPECT_EQ(page.getNodeType(), NodeType::INTERNAL);
    EXPECT_FALSE(page.isActive());
    EXPECT_TRUE(page.getChildIds().empty());
}

TEST(IndexPageRecord, ShortStreamIsAnError) {
    const std::string bytes = serialized(Index(1, NodeType::LEAF, 1));
    // The lengths stand for no data, a cut inside the head, a complete 51-byte head without
    // payload, and a record one byte short.
    for (size_t len : {size_t{0}, size_t{40}, size_t{51}, size_t{255}}) {
        EXPECT_THROW(parse(bytes.substr(0, len)), std::runtime_error) << len;
    }
}

// Damaged fixed fields are refused when the record is read.
TEST(IndexPageRecord, DamagedHeadFieldsAreRefused) {
    struct Case {
        const char* name;
        RecordBytes record;
    };
    // Both builders give records that parse accepts, so a refusal comes from the fields a case
    // changes. The id is 3 because the expected message names that page.
    auto leaf = [] {
        RecordBytes r;
        r.id = 3;
        return r;
    };
    auto internal = [] {
        RecordBytes r;
        r.id = 3;
        r.nodeType = 0;
        r.level = 1;
        r.children = 3;
        r.entries = 2;
        r.payload = threeChildPayload();
        r.dataSize = 44;
        return r;
    };
    std::vector<Case> cases;
    cases.push_back({"unknown node type", leaf()});
    cases.back().record.nodeType = 2;
    cases.push_back({"active byte not 0 or 1", leaf()});
    cases.back().record.active = 9;
    cases.push_back({"data size over 205", leaf()});
    cases.back().record.dataSize = 206;
    cases.push_back({"leaf with a level", leaf()});
    cases.back().record.level = 1;
    cases.push_back({"leaf with children", leaf()});
    cases.back().record.children = 2;
    cases.push_back({"leaf with more entries than bytes allow", leaf()});
    // The count is close to the uint32_t maximum while a data size of 200 is legal by itself, so
    // only comparing the two can refuse the record.
    cases.back().record.entries = 4000000000u;
    cases.back().record.dataSize = 200;
    cases.push_back({"internal page with children at level 0", internal()});
    cases.back().record.level = 0;
    cases.push_back({"entry count not children - 1", internal()});
    cases.back().record.entries = 1;
    cases.push_back({"more children than bytes allow", internal()});
    // Entries is kept at children - 1, so the record obeys that rule and only the data size speaks
    // against it.
    cases.back().record.children = 1000000;
    cases.back().record.entries = 999999;
    cases.push_back({"childless internal page with data", internal()});
    cases.back().record.children = 0;
    cases.back().record.entries = 0;

    for (const Case& c : cases) {
        try {
            parse(c.record.str());
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("Index page 3 is damaged"), std::string::npos) << c.name;
        }
    }
}

TEST(IndexPageUnderflow, ThresholdIsFractionOfCapacityAndRootsNeverUnderflow) {
    struct Case {
        int64_t parent;
        std::string payload;  // only its length matters
        double fraction;
        bool expected;
    };
    auto leafWith = [](size_t bytes) { return std::string(bytes, 'x'); };
    // The threshold is the fraction of 205 bytes, rounded down, and a page underflows strictly
    // below it. 0.4 gives 82, so 81 underflows and 82 does not; 0.5 gives 102.5, cut to 102, so
    // 102 does not underflow. A parent of 0 marks a root.
    const std::vector<Case> cases = {
        {0, leafWith(0), 0.4, false},   {1, leafWith(81), 0.4, true},  {1, leafWith(82), 0.4, false},
        {1, leafWith(101), 0.5, true},  {1, leafWith(102), 0.5, false}, {1, leafWith(0), 0.0, false},
        {0, leafWith(10), 0.9, false},
    };
    for (const Case& c : cases) {
        RecordBytes r;
        // The filler is no valid entry list, but the page still parses because the head checks do
        // not decode the payload.
        r.parent = c.parent;
        r.payload = c.payload;
        r.dataSize = static_cast<uint32_t>(c.payload.size());
        EXPECT_EQ(parse(r.str()).isUnderflow(c.fraction), c.expected)
            << "parent " << c.parent << " size " << r.dataSize << " fraction " << c.fraction;
    }
}

TEST(IndexPageEntrySize, CountsKeysAndIdListsInlineOrAsChainIds) {
    struct Case {
        const char* name;
        Index::Entry e;
        uint64_t expected;
    };
    // An integer entry with one id takes flags, key, count and id, 1 + 9 + 4 + 8 = 22 bytes. More
    // than 4 ids are replaced by one 8-byte chain id. A string key has a tag and a 4-byte length,
    // so 27 characters make 32 bytes and stay inline, while 28 make 33 and give way to a chain id:
    // 1 + 8 + 4 + 8 = 21.
    const std::vector<Case> cases = {
        {"integer, 1 id", entry(int64_t{5}, {1}), 22},
        {"integer, 4 ids", entry(int64_t{5}, {1, 2, 3, 4}), 46},
        {"integer, 5 ids in a chain", entry(int64_t{5}, {1, 2, 3, 4, 5}), 22},
        {"string of 27 bytes inline", entry(std::string(27, 'a'), {1}), 45},
        {"string of 28 bytes in a chain", entry(std::string(28, 'a'), {1}), 21},
        {"null", entry(PropertyValue(), {1}), 14},
        {"duration", entry(TemporalDuration(1, 2, 3), {1}), 38},
        {"blob ids play no part", entry(int64_t{5}, {1}, 99, 98), 22},
    };
    for (const Case& c : cases) EXPECT_EQ(Index::getEntrySerializedSize(c.e), c.expected) << c.name;
}

TEST(IndexLeafPayload, IntegerKeyWithTwoIdsHasHandComputedBytes) {
    Index page(4, NodeType::LEAF, 1);
    page.encodeLeafPayload({entry(int64_t{5}, {10, 11})});

    const std::string expected =
        byte(0) + byte(3) + le<int64_t>(5) + le<uint32_t>(2) + le<int64_t>(10) + le<int64_t>(11);
    EXPECT_EQ(page.getDataSize(), 30u);
    EXPECT_EQ(page.getEntryCount(), 1u);
    const std::string payload(reinterpret_cast<const char*>(page.getPayload().data()), Index::PAYLOAD_SIZE);
    EXPECT_EQ(payload.substr(0, 30), expected);
    EXPECT_EQ(payload.substr(30), std::string(175, '\0'));

    const auto decoded = page.decodeLeafPayload();
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].entry.key, PropertyValue(int64_t{5}));
    EXPECT_EQ(decoded[0].entry.values, (std::vector<int64_t>{10, 11}));
    EXPECT_EQ(decoded[0].valueCount, 2u);
}

// Keys of every type decode to the value that was written, through the
// direct scalar decoding and the codec alike, one after another in a page.
TEST(IndexLeafPayload, KeysOfEveryTypeDecodeToWhatWasWritten) {
    // These keys have to fit inline, because entry gives them no chain id here. The string with a
    // zero byte inside passes its length, as it would otherwise end at that byte.
    const std::vector<PropertyValue> keys = {
        PropertyValue(),
        PropertyValue(true),
        PropertyValue(false),
        PropertyValue(int64_t{-9000000000}),
        PropertyValue(-0.5),
        PropertyValue(std::string()),
        PropertyValue(std::string("a\0b", 3)),
        PropertyValue(TemporalDate(-3)),
        PropertyValue(TemporalDateTime(1700000000123)),
        PropertyValue(TemporalDuration(-1, 2, -3)),
        PropertyValue(PropertyValue::List{PropertyValue(int64_t{1}), PropertyValue(std::string("x"))}),
    };
    for (const PropertyValue& key : keys) {
        Index page(4, NodeType::LEAF, 1);
        // The integer entry behind the tested key shows that decoding consumed exactly that key's
        // bytes; one byte more or less would garble it.
        page.encodeLeafPayload({entry(key, {1}), entry(int64_t{7}, {2})});
        const auto decoded = parse(serialized(page)).decodeLeafPayload();
        ASSERT_EQ(decoded.size(), 2u) << key.toString();
        EXPECT_EQ(decoded[0].entry.key, key) << key.toString();
        // Compared separately so that the test does not rely on how equality treats values of
        // different types.
        EXPECT_EQ(decoded[0].entry.key.getType(), key.getType()) << key.toString();
        EXPECT_EQ(decoded[1].entry.key, PropertyValue(int64_t{7})) << key.toString();
    }
}

TEST(IndexLeafPayload, OverflowedKeyAndIdsAreStoredAsChainIds) {
    Index page(4, NodeType::LEAF, 1);
    page.encodeLeafPayload({entry(std::string(28, 'k'), {1}, 77, 0), entry(int64_t{9}, {1, 2, 3, 4, 5}, 0, 88)});

    // With flag 1 the chain id replaces the key together with its type tag. With flag 2 a chain id
    // replaces the ids, but their count of 5 is still stored.
    const std::string expected = byte(1) + le<int64_t>(77) + le<uint32_t>(1) + le<int64_t>(1) +  // key in a chain
                                 byte(2) + byte(3) + le<int64_t>(9) + le<uint32_t>(5) + le<int64_t>(88);
    ASSERT_EQ(page.getDataSize(), expected.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.getPayload().data()), expected.size()), expected);

    const auto decoded = page.decodeLeafPayload();
    ASSERT_EQ(decoded.size(), 2u);
    // Decoding does not follow chains: the key comes back null and the id list empty, and the blob
    // ids and valueCount tell the caller what remains to be loaded.
    EXPECT_TRUE(decoded[0].entry.key.isNull());
    EXPECT_EQ(decoded[0].entry.keyBlobId, 77);
    EXPECT_EQ(decoded[0].entry.values, (std::vector<int64_t>{1}));
    EXPECT_TRUE(decoded[1].entry.values.empty());
    EXPECT_EQ(decoded[1].entry.valuesBlobId, 88);
    EXPECT_EQ(decoded[1].valueCount, 5u);
}

// The page cannot create a chain itself, so an oversized key or list with blob id 0 is the
// caller's mistake. It raises logic_error, whereas damaged data raises runtime_error.
TEST(IndexLeafPayload, OverflowWithoutAChainIsMisuse) {
    Index page(4, NodeType::LEAF, 1);
    EXPECT_THROW(page.encodeLeafPayload({entry(std::string(28, 'k'), {1})}), std::logic_error);
    EXPECT_THROW(page.encodeLeafPayload({entry(int64_t{1}, {1, 2, 3, 4, 5})}), std::logic_error);
    EXPECT_EQ(page.getDataSize(), 0u);
}

TEST(IndexLeafPayload, NineEntriesFitAndTenExceedCapacityLeavingThePage) {
    std::vector<Index::Entry> entries;
    for (int64_t k = 1; k <= 9; ++k) entries.push_back(entry(k, {k * 100}));
    Index page(4, NodeType::LEAF, 1);
    page.encodeLeafPayload(entries);
    // Nine entries of 22 bytes. A tenth would bring the payload to 220 bytes, over the capacity of
    // 205.
    EXPECT_EQ(page.getDataSize(), 198u);
    const std::string before = serialized(page);

    entries.push_back(entry(int64_t{10}, {1000}));
    try {
        page.encodeLeafPayload(entries);
        ADD_FAILURE() << "no capacity error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "FATAL: Leaf node data exceeds capacity after handling overflows. A split should have occurred.");
    }
    // Comparing the whole record also shows a count or size that was changed before the capacity
    // check failed.
    EXPECT_EQ(serialized(page), before);
}

// Payloads that pass the head checks but disagree with their counts.
TEST(IndexLeafPayload, DamagedPayloadIsRefusedWithoutReadingOutside) {
    struct Case {
        const char* name;
        uint32_t entries;
        std::string payload;
    };
    // All payloads pass the head checks. In the case with three entries the first one takes 6
    // bytes; the next has flags 1 and a chain id, 9 bytes, which leaves 3 where a 4-byte count is
    // due.
    const std::vector<Case> cases = {
        {"id count beyond the data", 1, byte(0) + byte(3) + le<int64_t>(5) + le<uint32_t>(1000) + le<int64_t>(1)},
        {"unknown flags", 1, byte(4) + byte(3) + le<int64_t>(5) + le<uint32_t>(0)},
        {"unknown key tag", 1, byte(0) + byte(8) + std::string(12, '\0')},
        {"string key longer than the data", 1, byte(0) + byte(5) + le<uint32_t>(200) + "abc"},
        {"bytes after the last entry", 1, byte(0) + byte(1) + le<uint32_t>(0) + "zz"},
        {"fewer bytes than the entry count", 3, byte(0) + byte(1) + le<uint32_t>(0) + std::string(12, '\x01')},
        {"chain id 0", 1, byte(2) + byte(1) + le<uint32_t>(9) + le<int64_t>(0)},
    };
    for (const Case& c : cases) {
        RecordBytes r;
        r.entries = c.entries;
        r.payload = c.payload;
        r.dataSize = static_cast<uint32_t>(c.payload.size());
        // Stands outside EXPECT_THROW, so an error here would fail the test: the refusal has to
        // come from decodeLeafPayload.
        const Index page = parse(r.str());
        EXPECT_THROW(page.decodeLeafPayload(), std::runtime_error) << c.name;
    }
}

TEST(IndexInternalPayload, ChildIdsAreReadPastTheKeys) {
    const Index page = threeChildPage();
    EXPECT_EQ(page.getChildIds(), (std::vector<int64_t>{A, B, C}));
    const auto children = page.decodeInternalPayload();
    ASSERT_EQ(children.size(), 3u);
    EXPECT_TRUE(children[0].key.isNull());
    EXPECT_EQ(children[1].key, PropertyValue(int64_t{10}));
    EXPECT_EQ(children[2].key, PropertyValue(int64_t{20}));
    EXPECT_EQ(children[2].childId, C);
}

TEST(IndexInternalPayload, EncodingMatchesTheStoredLayout) {
    Index page(9, NodeType::INTERNAL, 0);
    // The constructor supplies level 1 and the encoder supplies the counts and data size, so the
    // page can be compared with the handmade record as a whole.
    page.encodeInternalPayload({child(PropertyValue(), A), child(int64_t{10}, B), child(int64_t{20}, C)});
    EXPECT_EQ(page.getChildCount(), 3u);
    EXPECT_EQ(page.getEntryCount(), 2u);
    EXPECT_EQ(serialized(page), serialized(threeChildPage()));
}

TEST(IndexInternalPayload, SizesCountsAndCapacity) {
    Index page(9, NodeType::INTERNAL, 2);
    page.encodeInternalPayload({child(int64_t{99}, A)});  // the first key is never written
    EXPECT_EQ(page.getDataSize(), 8u);
    EXPECT_EQ(page.getChildCount(), 1u);
    EXPECT_EQ(page.getEntryCount(), 0u);

    // Without children the entry count must be 0; children - 1 would wrap around in an unsigned
    // field.
    page.encodeInternalPayload({});
    EXPECT_EQ(page.getDataSize(), 0u);
    EXPECT_EQ(page.getChildCount(), 0u);
    EXPECT_EQ(page.getEntryCount(), 0u);

    std::vector<Index::ChildEntry> eleven{child(PropertyValue(), 1)};
    // The first child takes 8 bytes and the ten others 18 each: 8 + 10 * 18 = 188.
    for (int64_t k = 1; k <= 10; ++k) eleven.push_back(child(k, k + 1));
    page.encodeInternalPayload(eleven);
    EXPECT_EQ(page.getDataSize(), 188u);

    std::vector<Index::ChildEntry> chained{child(PropertyValue(), 1)};
    // A key of 40 characters lies in a chain, so each further child takes flags, chain id and
    // child id, 17 bytes: 8 + 11 * 17 = 195. Twelve children fit this way.
    for (int64_t k = 1; k <= 11; ++k) chained.push_back(child(std::string(40, 'a'), k + 1, 500 + k));
    page.encodeInternalPayload(chained);
    EXPECT_EQ(page.getDataSize(), 195u);
    EXPECT_EQ(page.getChildIds().size(), 12u);

    // With inline integers the twelfth child needs 8 + 11 * 18 = 206 bytes, one more than the
    // capacity.
    eleven.push_back(child(int64_t{11}, 12));
    try {
        page.encodeInternalPayload(eleven);
        ADD_FAILURE() << "no capacity error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "FATAL: Internal node data exceeds capacity. A split should have been performed.");
    }
    // Still the size of the chained children, so the refused encoding left the earlier content in
    // place.
    EXPECT_EQ(page.getDataSize(), 195u);
}

TEST(IndexInternalPayload, UpdateChildIdRewritesOnlyThatId) {
    Index page = threeChildPage();
    const std::string before = serialized(page);
    ASSERT_TRUE(page.updateChildId(B, 202));
    const std::string after = serialized(page);

    const size_t bAt = Index::HEAD_SIZE + 8 + 1 + 9;  // first child, flags, integer key
    // The three comparisons split the record at B's 8 bytes, so the head with its counts and the
    // separators must stay untouched.
    EXPECT_EQ(after.substr(bAt, 8), le<int64_t>(202));
    EXPECT_EQ(after.substr(0, bAt), before.substr(0, bAt));
    EXPECT_EQ(after.substr(bAt + 8), before.substr(bAt + 8));
    EXPECT_EQ(page.getChildIds(), (std::vector<int64_t>{A, 202, C}));

    EXPECT_FALSE(page.updateChildId(555, 1));
    EXPECT_EQ(serialized(page), after);
}

TEST(IndexInternalPayload, ChildOperationsOnLeavesAndEmptyPages) {
    Index leaf(1, NodeType::LEAF, 1);
    leaf.encodeLeafPayload({entry(int64_t{1}, {2})});
    // On a leaf these methods return false or an empty list, while the encoding and decoding
    // methods throw. Id 2 is stored in this leaf as a value and must not be taken for a child.
    EXPECT_FALSE(leaf.updateChildId(2, 3));
    EXPECT_TRUE(leaf.getChildIds().empty());

    Index empty(2, NodeType::INTERNAL, 1);
    // The payload of a new page is all zeros, so a search that ignored the data size would find
    // child id 0 here.
    EXPECT_FALSE(empty.updateChildId(0, 3));
    EXPECT_TRUE(empty.getChildIds().empty());
}

TEST(IndexInternalPayload, DamagedPayloadIsRefusedBeforeAnyChange) {
    struct Case {
        const char* name;
        std::string payload;
    };
    // In each payload the first child id is intact and the damage lies behind it, so a method that
    // stopped at the first child would miss it.
    const std::vector<Case> cases = {
        {"unknown flags", le<int64_t>(A) + byte(3) + byte(3) + le<int64_t>(10) + le<int64_t>(B)},
        {"key runs past the data", le<int64_t>(A) + byte(0) + byte(5) + le<uint32_t>(100) + "abcde"},
        {"trailing bytes", le<int64_t>(A) + byte(0) + byte(1) + le<int64_t>(B) + "junk"},
    };
    for (const Case& c : cases) {
        RecordBytes r;
        r.id = 9;
        r.nodeType = 0;
        r.level = 1;
        r.children = 2;
        r.entries = 1;
        r.payload = c.payload;
        r.dataSize = static_cast<uint32_t>(c.payload.size());
        Index page = parse(r.str());
        const std::string before = serialized(page);
        EXPECT_THROW(page.getChildIds(), std::runtime_error) << c.name;
        // A is the first child and could be found before the damage, yet the call has to throw
        // without writing, which the byte comparison below confirms.
        EXPECT_THROW(page.updateChildId(A, 1), std::runtime_error) << c.name;
        // A lookup checks the whole page too, whichever child it lands on.
        for (const int64_t key : {int64_t{1}, int64_t{99}}) {
            // Key 1 sorts before the separator 10 of the first case and 99 after it. The data
            // manager is null, so the error has to come from the page bytes alone.
            EXPECT_THROW(index_page::findChild(page, PropertyValue(key), nullptr,
                                               query::indexes::makeComparator(PropertyType::INTEGER)),
                         std::runtime_error)
                << c.name;
        }
        EXPECT_EQ(serialized(page), before) << c.name;
    }
}

TEST(IndexPayloadKind, CodecsRefuseTheWrongPageKind) {
    Index leaf(1, NodeType::LEAF, 1);
    Index internal(2, NodeType::INTERNAL, 1);
    // Returns the text of a logic_error. A runtime_error is not caught and fails the test, so the
    // kind of error is checked along with the message.
    auto message = [](auto&& f) {
        try {
            f();
        } catch (const std::logic_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([&] { internal.decodeLeafPayload(); }), "Entries can only be retrieved from leaf nodes.");
    EXPECT_EQ(message([&] { internal.encodeLeafPayload({}); }), "Entries can only be set on leaf nodes.");
    EXPECT_EQ(message([&] { leaf.decodeInternalPayload(); }), "Children can only be retrieved from internal nodes.");
    EXPECT_EQ(message([&] { leaf.encodeInternalPayload({}); }), "Children can only be set on internal nodes.");
}

} // namespace
} // namespace graph
