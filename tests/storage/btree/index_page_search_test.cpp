// The searches over a page's encoded bytes must give exactly what the
// searches over its decoded entries give, for every key type and every
// probe (between, on and outside the stored keys), and must never answer
// for a damaged page.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/index.hpp"
#include "storage/btree/index_page.hpp"
#include "storage/btree/index_tree_manager.hpp"

namespace graph {
namespace {

using NodeType = Index::NodeType;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Prints string bytes as numbers, because some probes hold zero bytes or bytes that are not
// printable: "ab" becomes [97 98 ].
std::string describe(const PropertyValue& v) {
    if (v.getType() == PropertyType::STRING) {
        std::string out;
        for (unsigned char c : v.get<std::string>()) out += std::to_string(c) + " ";
        return "string bytes [" + out + "]";
    }
    return v.toString();
}

// One page's worth of keys and the values searched for in it. The probes also serve as lower and
// upper bounds of ranges.
struct TypeCase {
    PropertyType type;
    std::vector<PropertyValue> stored;  // distinct under the type's order
    std::vector<PropertyValue> probes;
};

// Probes sit right next to stored keys. hi - 1 and hi become equal when converted to double, so a
// comparison that took that route would fail here. -0.0 must match the stored 0.0, and NaN must
// match whatever its sign. Strings with an embedded zero byte need the explicit length, or the
// literal would end there. The last case stores only true, so false lies below the whole page.
std::vector<TypeCase> cases() {
    using V = PropertyValue;
    const int64_t lo = std::numeric_limits<int64_t>::min();
    const int64_t hi = std::numeric_limits<int64_t>::max();
    return {
        {PropertyType::INTEGER,
         {V(lo), V(int64_t{-5}), V(int64_t{0}), V(int64_t{7}), V(int64_t{1} << 40), V(hi)},
         {V(lo), V(lo + 1), V(int64_t{-6}), V(int64_t{-5}), V(int64_t{-1}), V(int64_t{0}), V(int64_t{6}), V(int64_t{7}),
          V(int64_t{8}), V((int64_t{1} << 40) + 1), V(hi - 1), V(hi)}},
        {PropertyType::DOUBLE,
         {V(-kInf), V(-1.5), V(0.0), V(2.5), V(kInf), V(kNaN)},
         {V(-kInf), V(-2.0), V(-1.5), V(-0.0), V(0.0), V(1e-300), V(2.5), V(3.0), V(kInf), V(kNaN),
          V(-kNaN)}},
        {PropertyType::STRING,
         {V(std::string()), V("a"), V("ab"), V(std::string("b\0c", 3)), V("\x7f"), V("\x80"), V("\xff\xff")},
         {V(std::string()), V(std::string(1, '\0')), V("a"), V("aa"), V("ab"), V("abc"), V("b"),
          V(std::string("b\0c", 3)), V(std::string("b\0d", 3)), V("\x7f"), V("\x7f\x01"), V("\x80"), V("\xfe"),
          V("\xff"), V("\xff\xff"), V("\xff\xff\xff")}},
        {PropertyType::BOOLEAN, {V(false), V(true)}, {V(false), V(true)}},
        {PropertyType::BOOLEAN, {V(true)}, {V(false), V(true)}},
    };
}

// Encodes the same keys as a leaf and as an internal page, then asks both kinds of search the same
// questions. The in-place ones take no comparator, so their built-in order must match the one
// makeComparator gives to the general ones. Keys and ids are inline, which is why a null data
// manager is enough.
TEST(IndexPageSearchInPlace, AgreesWithTheDecodedSearchForEveryKeyType) {
    for (const TypeCase& c : cases()) {
        const Index::KeyComparator less = query::indexes::makeComparator(c.type);
        std::vector<PropertyValue> keys = c.stored;
        // Pages hold keys in ascending order. The expected range below depends on it too, since it
        // stops at the first key above the upper bound.
        std::sort(keys.begin(), keys.end(), less);

        // A leaf: keys hold one or two ids, inline.
        Index leaf(7, NodeType::LEAF, 2);
        std::vector<Index::Entry> entries;
        for (size_t i = 0; i < keys.size(); ++i) {
            Index::Entry e;
            e.key = keys[i];
            // Keys at even positions get one id and those at odd positions two: i = 2 gives 200, i
            // = 3 gives 300 and 301. An id in a wrong result thus tells which entry it came from.
            for (size_t k = 0; k <= i % 2; ++k) e.values.push_back(static_cast<int64_t>(100 * i + k));
            entries.push_back(std::move(e));
        }
        leaf.encodeLeafPayload(entries);

        // An internal page: every stored key a separator.
        Index internal(8, NodeType::INTERNAL, 2);
        // The first child has no key and takes what lies below the first separator. Key i leads to
        // child 1001 + i: among the integers, probe 6 falls between 0 (i = 2) and 7, so it belongs
        // to child 1003.
        std::vector<Index::ChildEntry> children(1);
        children[0].childId = 1000;
        for (size_t i = 0; i < keys.size(); ++i) {
            Index::ChildEntry ch;
            ch.key = keys[i];
            ch.childId = 1001 + static_cast<int64_t>(i);
            children.push_back(std::move(ch));
        }
        internal.encodeInternalPayload(children);

        for (const PropertyValue& probe : c.probes) {
            const std::string what = describe(probe);
            // The outputs start with values that cannot be right, so a search that leaves them
            // unset is noticed. The returned true means that the page could be answered for, not
            // that the key was found: an absent probe gives true with no ids and a count of 0.
            std::vector<int64_t> ids{-1};
            ASSERT_TRUE(index_page::findValuesInPlace(leaf, probe, nullptr, ids)) << what;
            EXPECT_EQ(ids, index_page::findValues(leaf, probe, nullptr, less)) << what;
            uint64_t count = 99;
            ASSERT_TRUE(index_page::countValuesInPlace(leaf, probe, count)) << what;
            EXPECT_EQ(count, index_page::countValues(leaf, probe, nullptr, less)) << what;
            int64_t childId = -1;
            ASSERT_TRUE(index_page::findChildInPlace(internal, probe, childId)) << what;
            EXPECT_EQ(childId, index_page::findChild(internal, probe, nullptr, less)) << what;
        }

        // Ranges: every pair of probes as bounds, and each probe as an open
        // lower bound, against a walk over the decoded entries.
        const std::vector<Index::Entry> decoded = index_page::getAllEntries(leaf, nullptr);
        // Returns the ids in range and whether the range may go on in the next leaf. The flag
        // turns false only when a key above upper is seen. For integers from -5 to 6 the walk
        // takes 100, 101 and 200 and stops at 7 with false; with an upper bound equal to the last
        // key it stays true.
        auto expectedRange = [&](const PropertyValue& lower, const PropertyValue* upper) {
            std::pair<std::vector<int64_t>, bool> walk{{}, true};
            for (const Index::Entry& e : decoded) {
                if (less(e.key, lower)) continue;
                if (upper != nullptr && less(*upper, e.key)) {
                    walk.second = false;
                    break;
                }
                walk.first.insert(walk.first.end(), e.values.begin(), e.values.end());
            }
            return walk;
        };
        for (const PropertyValue& lower : c.probes) {
            // The null pointer stands for a range without an upper bound. The other pointers refer
            // to elements of c.probes, which does not change during the loop.
            std::vector<const PropertyValue*> uppers{nullptr};
            for (const PropertyValue& upper : c.probes) uppers.push_back(&upper);
            for (const PropertyValue* upper : uppers) {
                const std::string what =
                    describe(lower) + " to " + (upper != nullptr ? describe(*upper) : std::string("the end"));
                std::vector<int64_t> ids{-7};
                // An empty optional means the search declined the page; otherwise the value is the
                // same flag that expectedRange computes.
                const std::optional<bool> goesOn = index_page::appendRangeInPlace(leaf, lower, upper, nullptr, ids);
                ASSERT_TRUE(goesOn.has_value()) << what;
                const auto [expected, expectedGoesOn] = expectedRange(lower, upper);
                // front() on an empty vector is undefined, so the test must stop here if the
                // marker is gone.
                ASSERT_FALSE(ids.empty()) << what;
                EXPECT_EQ(ids.front(), -7) << what << ": ids are appended";
                EXPECT_EQ(std::vector<int64_t>(ids.begin() + 1, ids.end()), expected) << what;
                EXPECT_EQ(*goesOn, expectedGoesOn) << what;
            }
        }
    }
}

// A refusal, false or an empty optional, tells the caller to use the general search. It must not
// be mistaken for an answer that the key is absent, and it must leave the id list alone.
TEST(IndexPageSearchInPlace, LeavesToTheGeneralSearchWhatItCannotCompare) {
    Index leaf(7, NodeType::LEAF, 2);
    Index::Entry e;
    e.key = PropertyValue(int64_t{5});
    e.values = {1};
    leaf.encodeLeafPayload({e});
    std::vector<int64_t> ids;
    uint64_t count = 0;
    // A key of another type than the stored ones, or one no index tree holds.
    for (const PropertyValue& probe : {PropertyValue(5.0), PropertyValue("5"), PropertyValue(),
                                       PropertyValue(PropertyValue::List{PropertyValue(int64_t{5})})}) {
        EXPECT_FALSE(index_page::findValuesInPlace(leaf, probe, nullptr, ids)) << probe.toString();
        EXPECT_FALSE(index_page::countValuesInPlace(leaf, probe, count)) << probe.toString();
        EXPECT_FALSE(index_page::appendRangeInPlace(leaf, probe, nullptr, nullptr, ids).has_value())
            << probe.toString();
    }
    // The upper bound must have the stored type as well, even when the lower one fits.
    const PropertyValue five(int64_t{5});
    const PropertyValue otherType(5.0);
    EXPECT_FALSE(index_page::appendRangeInPlace(leaf, five, &otherType, nullptr, ids).has_value());
    EXPECT_TRUE(ids.empty());

    // Keys in a chain are read by the general search only.
    Index internal(8, NodeType::INTERNAL, 2);
    Index::ChildEntry first;
    first.childId = 1;
    Index::ChildEntry chained;
    chained.key = PropertyValue(std::string(40, 'k'));
    // A key in a chain has to be read through a data manager, and findChildInPlace takes none, so
    // it can only decline.
    chained.keyBlobId = 55;
    chained.childId = 2;
    internal.encodeInternalPayload({first, chained});
    int64_t childId = 0;
    EXPECT_FALSE(index_page::findChildInPlace(internal, PropertyValue("a"), childId));

    Index empty(9, NodeType::INTERNAL, 2);
    ASSERT_TRUE(index_page::findChildInPlace(empty, PropertyValue(int64_t{1}), childId));
    EXPECT_EQ(childId, 0);
}

// Position i names the separator between children i - 1 and i. Three children therefore have
// separators 1 and 2; position 0, position 3 and a leaf page are caller errors and throw
// logic_error.
TEST(IndexPageSearchInPlace, SeparatorsAreReadByPosition) {
    Index internal(8, NodeType::INTERNAL, 2);
    std::vector<Index::ChildEntry> children(3);
    children[0].childId = 1;
    children[1].key = PropertyValue(int64_t{10});
    children[1].childId = 2;
    children[2].key = PropertyValue(int64_t{20});
    children[2].childId = 3;
    internal.encodeInternalPayload(children);
    EXPECT_EQ(index_page::getSeparator(internal, 1, nullptr), PropertyValue(int64_t{10}));
    EXPECT_EQ(index_page::getSeparator(internal, 2, nullptr), PropertyValue(int64_t{20}));
    EXPECT_THROW(index_page::getSeparator(internal, 0, nullptr), std::logic_error);
    EXPECT_THROW(index_page::getSeparator(internal, 3, nullptr), std::logic_error);
    EXPECT_THROW(index_page::getSeparator(Index(9, NodeType::LEAF, 2), 1, nullptr), std::logic_error);
}

// Builds page bytes by hand, since the encoder would not produce these contradictions. A search
// may either decline or throw runtime_error; the test fails if it answers.
TEST(IndexPageSearchInPlace, NeverAnswersForADamagedPayload) {
    // Writes the lowest byte first, as le32 does: le32(1000) gives the bytes E8 03 00 00.
    auto le64 = [](int64_t v) {
        std::string out(8, '\0');
        for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF);
        return out;
    };
    auto le32 = [](uint32_t v) {
        std::string out(4, '\0');
        for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        return out;
    };
    auto b = [](uint8_t v) { return std::string(1, static_cast<char>(v)); };
    // Puts a page header in front of the payload, with the counts taken as given, so they may
    // contradict the data. nodeType is 1 for a leaf and 0 for an internal page. The size field
    // holds the length before padding, so the zero bytes added up to PAYLOAD_SIZE lie outside the
    // data.
    auto slot = [&](uint8_t nodeType, uint32_t entries, uint32_t children, const std::string& payload) {
        std::string s = le64(9) + le64(0) + le64(0) + le64(0) + le32(2) + le32(entries) + le32(children) +
                        le32(static_cast<uint32_t>(payload.size())) + b(nodeType == 0 ? 1 : 0) + b(nodeType) + b(1);
        std::string p = payload;
        p.resize(Index::PAYLOAD_SIZE, '\0');
        return Index::deserializeFromBuffer((s + p).data());
    };
    struct Case {
        const char* name;
        uint32_t entries;
        std::string payload;
    };
    // A sound entry here would be flags, key tag, key, id count and ids. The first case claims
    // 1000 ids, 8000 bytes, where 8 follow; the one with entry count 3 has 12 bytes left after its
    // first 14-byte entry.
    const std::vector<Case> leaves = {
        {"id count beyond the data", 1, b(0) + b(3) + le64(5) + le32(1000) + le64(1)},
        {"unknown flags", 1, b(4) + b(3) + le64(5) + le32(0)},
        {"unknown key tag", 1, b(0) + b(8) + std::string(12, '\0')},
        {"string key longer than the data", 1, b(0) + b(5) + le32(200) + "abc"},
        {"bytes after the last entry", 1, b(0) + b(3) + le64(5) + le32(0) + "zz"},
        {"fewer bytes than the entry count", 3, b(0) + b(3) + le64(5) + le32(0) + std::string(12, '\x01')},
        {"chain id 0", 1, b(2) + b(3) + le64(5) + le32(9) + le64(0)},
    };
    for (const Case& c : leaves) {
        const Index page = slot(1, c.entries, 0, c.payload);
        // Probes below, on and above key 5. A search that stopped at its match or at a larger key
        // would miss damage further back, such as the bytes after the last entry.
        for (const int64_t key : {int64_t{1}, int64_t{5}, int64_t{9}}) {
            std::vector<int64_t> ids;
            uint64_t count = 0;
            bool answered = false;
            try {
                // When the search throws, the assignment does not happen and answered stays false,
                // so both ways of refusing pass the same check.
                answered = index_page::findValuesInPlace(page, PropertyValue(key), nullptr, ids) ||
                           index_page::countValuesInPlace(page, PropertyValue(key), count);
            } catch (const std::runtime_error&) {
            }
            EXPECT_FALSE(answered) << c.name << ", key " << key;
            try {
                answered = index_page::appendRangeInPlace(page, PropertyValue(key), nullptr, nullptr, ids).has_value();
            } catch (const std::runtime_error&) {
            }
            EXPECT_FALSE(answered) << c.name << ", range from " << key;
            // A range search that meets damage halfway must not leave the ids collected so far in
            // the caller's list.
            EXPECT_TRUE(ids.empty()) << c.name;
        }
    }
    // The payload starts with the leftmost child id; then each separator has flags, key tag, key
    // and the id of the child to its right.
    const std::vector<Case> internals = {
        {"unknown flags", 1, le64(101) + b(3) + b(3) + le64(10) + le64(102)},
        {"key runs past the data", 1, le64(101) + b(0) + b(5) + le32(100) + "abcde"},
        {"trailing bytes", 1, le64(101) + b(0) + b(3) + le64(10) + le64(102) + "junk"},
    };
    for (const Case& c : internals) {
        const Index page = slot(0, c.entries, c.entries + 1, c.payload);
        // Key 1 belongs left of separator 10 and could be decided at once, while 99 needs the page
        // read to its end. Damage must be noticed in both cases.
        for (const int64_t key : {int64_t{1}, int64_t{99}}) {
            int64_t childId = 0;
            bool answered = false;
            try {
                answered = index_page::findChildInPlace(page, PropertyValue(key), childId);
            } catch (const std::runtime_error&) {
            }
            EXPECT_FALSE(answered) << c.name << ", key " << key;
        }
    }
}

} // namespace
} // namespace graph
