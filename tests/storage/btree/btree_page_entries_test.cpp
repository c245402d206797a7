/*
 * Checks how the entries and children of an index page are laid out in its payload, and when keys
 * or id lists move into blob chains and back. The tests change pages through the index_page
 * functions, then compare the raw payload with bytes assembled by small encoding helpers, or read
 * the chains themselves. The list-writing calls store chain ids back into the list they are given,
 * so several tests keep that list and pass it again. A page is a local value while its chains live
 * behind the shared data manager, so tests of failing calls look at both.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/blob.hpp"
#include "storage/chains/blob_chain_manager.hpp"
#include "tree_fixture.hpp"

namespace graph::test {
namespace {

using NodeType = Index::NodeType;
using Entry = Index::Entry;
using ChildEntry = Index::ChildEntry;

// Builds the expected bytes by shifting, lowest byte first, so they do not depend on the byte
// order of the host. The unsigned copy keeps negative values well defined; le<uint32_t>(5) gives
// 05 00 00 00.
template <typename T>
std::string le(T v) {
    std::string out(sizeof(T), '\0');
    auto u = static_cast<std::make_unsigned_t<T>>(v);
    for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
    return out;
}
std::string byte(uint8_t b) { return std::string(1, static_cast<char>(b)); }
// An integer key takes 9 bytes: one type byte and eight of value. The sizes expected below build
// on this.
std::string intKey(int64_t v) { return byte(3) + le<int64_t>(v); }

// Cuts the payload at the data size, so bytes left over behind the used part do not affect a
// comparison.
std::string usedPayload(const Index& p) {
    return std::string(reinterpret_cast<const char*>(p.getPayload().data()), p.getDataSize());
}

Entry entry(PropertyValue key, std::vector<int64_t> ids) {
    Entry e;
    e.key = std::move(key);
    e.values = std::move(ids);
    return e;
}

ChildEntry child(PropertyValue key, int64_t id) {
    ChildEntry c;
    c.key = std::move(key);
    c.childId = id;
    return c;
}

// Returns the message of a standard exception, or an empty string when nothing was thrown. A
// comparison with an expected message therefore also fails if the call succeeds.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class PageEntriesTest : public IndexStorageTest {
protected:
    Index newPage(NodeType type) {
        Index p(0, type, 2);
        dm->addIndexEntity(p);
        return p;
    }
    std::string chainBytes(int64_t head) { return BlobChainManager(dm).readBlobChain(head); }
    // Stores arbitrary bytes as a chain and returns the id of its head, which lets a test point an
    // entry at contents that the page functions would not write.
    int64_t makeChain(const std::string& bytes) {
        return BlobChainManager(dm).createBlobChain(1, 4, bytes, true).front().getId();
    }
    const Index::KeyComparator intLess = query::indexes::makeComparator(PropertyType::INTEGER);
    const Index::KeyComparator strLess = query::indexes::makeComparator(PropertyType::STRING);
};

TEST(IndexEntrySize, MatchesTheLeafAccounting) {
    struct Case {
        PropertyValue key;
        size_t ids;
        uint64_t size;
    };
    // An inline entry is 1 flag byte, the encoded key, a 4-byte count and 8 bytes per id: 1 + 9 +
    // 4 + 8 = 22 for an integer key with one id, 46 with four. From five ids on, one 8-byte chain
    // id replaces the list, which gives 22 again. A 27-character string encodes to 1 + 4 + 27 = 32
    // bytes and stays inline (45 in all); with 28 characters it becomes an 8-byte chain id (21 in
    // all).
    const std::vector<Case> cases = {
        {int64_t{1}, 1, 22},          {int64_t{1}, 4, 46}, {int64_t{1}, 5, 22},
        {PropertyValue(), 1, 14},     {std::string(27, 'a'), 1, 45}, {std::string(28, 'a'), 1, 21},
        {TemporalDuration(1, 2, 3), 1, 38},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Index::getEntrySerializedSize(entry(c.key, std::vector<int64_t>(c.ids, 7))), c.size)
            << c.key.toString() << " with " << c.ids;
    }
}

// Walks an id list over the limit of four and back. The chain must be deleted once the ids are
// inline again, otherwise it would stay behind with no page naming it.
TEST_F(PageEntriesTest, FiveIdsGoToAChainAndFourComeBack) {
    Index p = newPage(NodeType::LEAF);
    std::vector<Entry> entries{entry(int64_t{5}, {1, 2, 3, 4, 5})};
    index_page::setAllEntries(p, entries, dm);
    // setAllEntries has written the id of the new chain into the caller's entry.
    const int64_t chain = entries[0].valuesBlobId;
    ASSERT_NE(chain, 0);
    EXPECT_EQ(p.getDataSize(), 22u);
    // Flag 2 marks an id list kept in a chain. The count stays in the page, so the length of the
    // chain can be checked against it.
    EXPECT_EQ(usedPayload(p), byte(2) + intKey(5) + le<uint32_t>(5) + le<int64_t>(chain));
    EXPECT_EQ(chainBytes(chain), le<int64_t>(1) + le<int64_t>(2) + le<int64_t>(3) + le<int64_t>(4) + le<int64_t>(5));
    EXPECT_EQ(index_page::getAllEntries(p, dm)[0].values, (std::vector<int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(index_page::getAllEntries(p, dm)[0].valuesBlobId, chain);

    // Four ids need 32 bytes inline, so the entry grows from 22 to 46 bytes although it lost an
    // id.
    entries[0].values.pop_back();
    index_page::setAllEntries(p, entries, dm);
    EXPECT_EQ(entries[0].valuesBlobId, 0);
    EXPECT_FALSE(chainLive(chain));
    EXPECT_EQ(p.getDataSize(), 46u);
    EXPECT_EQ(usedPayload(p), byte(0) + intKey(5) + le<uint32_t>(4) + le<int64_t>(1) + le<int64_t>(2) +
                                  le<int64_t>(3) + le<int64_t>(4));
}

// Flag 1 marks a key kept in a chain. The chain holds the whole encoding, with type byte and
// length, not just the characters: 1 + 4 + 28 = 33 bytes, one more than the 32 that the
// 27-character key takes inline.
TEST_F(PageEntriesTest, LongStringKeyLivesInAChainHoldingItsEncoding) {
    Index p = newPage(NodeType::LEAF);
    const std::string key(28, 'k');
    std::vector<Entry> entries{entry(key, {9})};
    index_page::setAllEntries(p, entries, dm);
    const int64_t chain = entries[0].keyBlobId;
    ASSERT_NE(chain, 0);
    EXPECT_EQ(usedPayload(p), byte(1) + le<int64_t>(chain) + le<uint32_t>(1) + le<int64_t>(9));
    EXPECT_EQ(chainBytes(chain), byte(5) + le<uint32_t>(28) + key);
    const auto back = index_page::getAllEntries(p, dm);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].key, PropertyValue(key));
    EXPECT_EQ(back[0].keyBlobId, chain);
    // Written again unchanged, the chain is kept.
    index_page::setAllEntries(p, entries, dm);
    EXPECT_EQ(entries[0].keyBlobId, chain);
    EXPECT_TRUE(chainLive(chain));
}

// A pair already stored counts as taken, with no list handed back. Comparing the full serialized
// page covers its header fields as well as its payload, so the repeated insert may not alter
// either.
TEST_F(PageEntriesTest, InsertingAStoredPair) {
    Index p = newPage(NodeType::LEAF);
    index_page::insertEntry(p, 1, 10, dm, intLess);
    std::ostringstream before;
    p.serialize(before);
    const auto [taken, entries] = index_page::tryInsertEntry(p, 1, 10, dm, intLess);
    EXPECT_TRUE(taken);
    EXPECT_TRUE(entries.empty());
    std::ostringstream after;
    p.serialize(after);
    EXPECT_EQ(after.str(), before.str());
    index_page::insertEntry(p, 1, 10, dm, intLess);
    EXPECT_EQ(usedPayload(p), byte(0) + intKey(1) + le<uint32_t>(1) + le<int64_t>(10));
}

// Nine entries of 22 bytes make 198, and a tenth would need 220, more than the page holds. A
// refusal must leave the page as it was and return the list with the new pair already merged in
// key order.
TEST_F(PageEntriesTest, FullLeafRefusesAndHandsBackTheMergedList) {
    Index p = newPage(NodeType::LEAF);
    for (int64_t k = 1; k <= 9; ++k) index_page::insertEntry(p, k * 10, k, dm, intLess);
    ASSERT_EQ(p.getDataSize(), 198u);
    const std::string before = usedPayload(p);

    auto [taken, entries] = index_page::tryInsertEntry(p, 55, 99, dm, intLess);
    EXPECT_FALSE(taken);
    ASSERT_EQ(entries.size(), 10u);
    // The keys 10 to 50 take the places 0 to 4, so 55 lands at 5.
    EXPECT_EQ(entries[5].key, PropertyValue(int64_t{55}));
    for (size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].key.get<int64_t>(), entries[i].key.get<int64_t>());
    EXPECT_EQ(usedPayload(p), before);

    // A second id grows one entry from 22 to 30 bytes: 206 in all.
    auto [taken2, entries2] = index_page::tryInsertEntry(p, 30, 98, dm, intLess);
    EXPECT_FALSE(taken2);
    EXPECT_EQ(entries2[2].values, (std::vector<int64_t>{3, 98}));
    EXPECT_EQ(usedPayload(p), before);
}

// Adding an id can make a page smaller. The entry of key 7 goes from 46 to 22 bytes when its fifth
// id moves the list to a chain, so the page drops from 178 to 154. A size check that simply added
// 8 bytes per id would count this wrongly.
TEST_F(PageEntriesTest, FifthIdShrinksTheEntryIntoAChain) {
    Index p = newPage(NodeType::LEAF);
    for (int64_t id = 1; id <= 4; ++id) index_page::insertEntry(p, 7, id, dm, intLess);
    for (int64_t k = 1; k <= 6; ++k) index_page::insertEntry(p, k * 100, k, dm, intLess);
    ASSERT_EQ(p.getDataSize(), 46u + 6 * 22);
    const auto [taken, entries] = index_page::tryInsertEntry(p, 7, 5, dm, intLess);
    EXPECT_TRUE(taken);
    EXPECT_EQ(p.getDataSize(), 22u + 6 * 22);
    EXPECT_EQ(index_page::findValues(p, 7, dm, intLess), (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

// Removal needs the key and the id to match: id 20 exists, but under key 2, so asking for it under
// key 1 returns false. An entry stays while it has ids left and goes with its last one.
TEST_F(PageEntriesTest, RemoveEntry) {
    Index p = newPage(NodeType::LEAF);
    index_page::insertEntry(p, 1, 10, dm, intLess);
    index_page::insertEntry(p, 2, 20, dm, intLess);
    index_page::insertEntry(p, 2, 21, dm, intLess);
    EXPECT_FALSE(index_page::removeEntry(p, 3, 10, dm, intLess));
    EXPECT_FALSE(index_page::removeEntry(p, 1, 20, dm, intLess));
    EXPECT_TRUE(index_page::removeEntry(p, 2, 20, dm, intLess));
    EXPECT_EQ(index_page::findValues(p, 2, dm, intLess), std::vector<int64_t>{21});
    EXPECT_EQ(p.getEntryCount(), 2u);
    EXPECT_TRUE(index_page::removeEntry(p, 1, 10, dm, intLess));
    EXPECT_EQ(p.getEntryCount(), 1u);
    EXPECT_TRUE(index_page::findValues(p, 1, dm, intLess).empty());
}

// Both the key and the five ids are in chains here. The first removal leaves four ids, which
// return inline and end the id chain; the last removal drops the entry and with it the key chain.
TEST_F(PageEntriesTest, RemovingAKeyDeletesItsChains) {
    Index p = newPage(NodeType::LEAF);
    const std::string key(40, 'x');
    for (int64_t id = 1; id <= 5; ++id) index_page::insertEntry(p, key, id, dm, strLess);
    // Taken before the removals, because the page no longer names the chains afterwards.
    const auto e = index_page::getAllEntries(p, dm)[0];
    ASSERT_TRUE(chainLive(e.keyBlobId));
    ASSERT_TRUE(chainLive(e.valuesBlobId));
    for (int64_t id = 1; id <= 5; ++id) EXPECT_TRUE(index_page::removeEntry(p, key, id, dm, strLess));
    EXPECT_FALSE(chainLive(e.keyBlobId));
    EXPECT_FALSE(chainLive(e.valuesBlobId));
    EXPECT_EQ(p.getDataSize(), 0u);
}

// Removing one of five ids brings the other four back inline, which adds 24 bytes. On this page
// that means 198 + 24 = 222, too much, so the call throws. The page, the chain and all five ids
// must then be as before.
TEST_F(PageEntriesTest, RemovalThatCannotMoveIdsBackInlineChangesNothing) {
    Index p = newPage(NodeType::LEAF);
    for (int64_t id = 1; id <= 5; ++id) index_page::insertEntry(p, 0, id, dm, intLess);
    for (int64_t k = 1; k <= 8; ++k) index_page::insertEntry(p, k, k, dm, intLess);
    ASSERT_EQ(p.getDataSize(), 198u);
    const int64_t chain = index_page::getAllEntries(p, dm)[0].valuesBlobId;
    const std::string before = usedPayload(p);
    EXPECT_THROW(index_page::removeEntry(p, 0, 3, dm, intLess), std::runtime_error);
    EXPECT_EQ(usedPayload(p), before);
    EXPECT_TRUE(chainLive(chain));
    EXPECT_EQ(index_page::findValues(p, 0, dm, intLess), (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

// The size is checked before a chain is created or deleted. The list needs 46 bytes for the first
// entry, 21 for the long key and 7 * 22 = 154 for the rest, 221 in all.
TEST_F(PageEntriesTest, CapacityErrorTouchesNoChain) {
    Index p = newPage(NodeType::LEAF);
    std::vector<Entry> entries{entry(int64_t{0}, {1, 2, 3, 4, 5})};
    index_page::setAllEntries(p, entries, dm);
    const int64_t chain = entries[0].valuesBlobId;
    // Ids back inline (46 bytes) plus a new long key and eight more entries.
    entries[0].values.pop_back();
    entries.push_back(entry(std::string(40, 'z'), {1}));
    for (int64_t k = 1; k <= 7; ++k) entries.push_back(entry(k, {k}));
    // An unchanged highest blob id afterwards shows that the long key was not written to a chain
    // before the error.
    const int64_t maxBlob = maxId(EntityType::Blob);
    EXPECT_EQ(errorOf([&] { index_page::setAllEntries(p, entries, dm); }),
              "FATAL: Leaf node data exceeds capacity after handling overflows. A split should have occurred.");
    EXPECT_TRUE(chainLive(chain));
    EXPECT_EQ(entries[0].valuesBlobId, chain);
    EXPECT_EQ(maxId(EntityType::Blob), maxBlob);
    EXPECT_EQ(p.getDataSize(), 22u);
}

// Here the size check passes and the failure comes midway through writing chains. The old chain
// may be given up only after the new ones are written, and those already made must be removed
// again.
TEST_F(PageEntriesTest, FailedChainWriteLeavesPageAndChains) {
    Index p = newPage(NodeType::LEAF);
    std::vector<Entry> entries{entry(int64_t{1}, {1, 2, 3, 4, 5})};
    index_page::setAllEntries(p, entries, dm);
    const int64_t chain = entries[0].valuesBlobId;
    const std::string before = usedPayload(p);
    // The id list changes (a new chain first), then a key too long to store.
    entries[0].values.push_back(6);
    // Pseudo-random bytes barely compress, so 6 MB stays over the 5 MB limit, which applies after
    // compression. The fixed seed gives the same bytes on every run.
    std::string huge(6 * 1024 * 1024, '\0');
    std::mt19937 rng(1);
    for (char& c : huge) c = static_cast<char>(rng());
    entries.push_back(entry(huge, {1}));
    const int64_t maxBlob = maxId(EntityType::Blob);
    EXPECT_EQ(errorOf([&] { index_page::setAllEntries(p, entries, dm); }),
              "Compressed data exceeds maximum size limit of 5MB");
    EXPECT_EQ(usedPayload(p), before);
    EXPECT_EQ(entries[0].valuesBlobId, chain);
    EXPECT_TRUE(chainLive(chain));
    // Still the five ids of 8 bytes each, without the sixth that was added to the list.
    EXPECT_EQ(chainBytes(chain).size(), 40u);
    // The replacement chain made before the failure is gone again.
    for (int64_t id = maxBlob + 1; id <= maxId(EntityType::Blob); ++id) {
        EXPECT_EQ(dm->getBlob(id).getId(), 0) << id;
    }
}

TEST_F(PageEntriesTest, DamagedChainsAreRefused) {
    struct Case {
        const char* name;
        Entry stored;
        uint32_t count;
    };
    // encodeLeafPayload is used directly so that the page takes over the chain ids set by hand;
    // setAllEntries would manage the chains itself.
    Index p = newPage(NodeType::LEAF);
    // A key chain with a byte after the key; an id chain one id short.
    const int64_t keyChain = makeChain(byte(5) + le<uint32_t>(28) + std::string(28, 'k') + "!");
    Entry badKey = entry(std::string(28, 'k'), {1});
    badKey.keyBlobId = keyChain;
    p.encodeLeafPayload({badKey});
    EXPECT_NE(errorOf([&] { index_page::getAllEntries(p, dm); }).find("after the key"), std::string::npos);

    // Four ids make 32 bytes, while the entry claims five. Both the full read and the lookup of
    // one key must notice the difference.
    const int64_t idChain = makeChain(le<int64_t>(1) + le<int64_t>(2) + le<int64_t>(3) + le<int64_t>(4));
    Entry badIds = entry(int64_t{1}, {1, 2, 3, 4, 5});
    badIds.valuesBlobId = idChain;
    p.encodeLeafPayload({badIds});
    EXPECT_NE(errorOf([&] { index_page::getAllEntries(p, dm); }).find("32 bytes for 5 ids"), std::string::npos);
    EXPECT_NE(errorOf([&] { index_page::findValues(p, 1, dm, intLess); }).find("32 bytes for 5 ids"),
              std::string::npos);

    badIds.valuesBlobId = 999999;  // names no chain
    p.encodeLeafPayload({badIds});
    EXPECT_NE(errorOf([&] { index_page::getAllEntries(p, dm); }).find("Head blob not found"), std::string::npos);
}

// --- Children ------------------------------------------------------------------

TEST_F(PageEntriesTest, ChildLookupAdditionAndRemoval) {
    constexpr int64_t A = 501, B = 502, C = 503, X = 504;
    Index p = newPage(NodeType::INTERNAL);
    // The first child has no separator and takes the keys below the second child's. Each later
    // child starts at its own separator, so 10 leads to B, and so does 15 until X is added.
    std::vector<ChildEntry> kids{child(PropertyValue(), A), child(int64_t{10}, B), child(int64_t{20}, C)};
    index_page::setAllChildren(p, kids, dm);
    const std::vector<std::pair<int64_t, int64_t>> lookups{{5, A}, {10, B}, {15, B}, {20, C}, {25, C}};
    for (const auto& [key, expected] : lookups) EXPECT_EQ(index_page::findChild(p, key, dm, intLess), expected) << key;
    EXPECT_EQ(p.getChildIds(), (std::vector<int64_t>{A, B, C}));

    ChildEntry x = child(int64_t{15}, X);
    index_page::addChild(p, x, dm, intLess);
    EXPECT_EQ(p.getChildIds(), (std::vector<int64_t>{A, B, X, C}));
    // Removing a child requires its exact separator: 20 takes out C, while 12 lies between two
    // separators and matches none.
    EXPECT_TRUE(index_page::removeChild(p, 20, dm, intLess));
    EXPECT_FALSE(index_page::removeChild(p, 12, dm, intLess));
    const auto left = index_page::getAllChildren(p, dm);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[1].key, PropertyValue(int64_t{10}));
    EXPECT_EQ(left[2].key, PropertyValue(int64_t{15}));
    // The payload begins with the bare id of the first child, followed by flag, key and child id
    // for each separator.
    EXPECT_EQ(usedPayload(p), le<int64_t>(A) + byte(0) + intKey(10) + le<int64_t>(B) + byte(0) + intKey(15) +
                                  le<int64_t>(X));
}

// Compares the lookup with a plain scan over the separators. The layouts cover odd and even
// counts, an empty string as a separator and a key in a chain, which has to be read before it can
// be compared.
TEST_F(PageEntriesTest, ChildLookupFindsEveryBoundaryAmongStringSeparators) {
    const std::string longKey(40, 'm');  // past the inline limit: kept in a chain
    struct Layout {
        const char* name;
        std::vector<std::string> separators;
    };
    const Layout layouts[] = {
        {"one separator", {"k"}},
        {"odd count", {"b", "d", "f", "h", "j"}},
        {"even count, empty string first", {"", "a", "ab", "b", "zz", "zzz"}},
        {"with a chained key", {"c", longKey, "p"}},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        Index p = newPage(NodeType::INTERNAL);
        std::vector<ChildEntry> kids{child(PropertyValue(), 100)};
        // Separator i belongs to child 101 + i, and 100 is the child before the first separator.
        for (size_t i = 0; i < layout.separators.size(); ++i) {
            kids.push_back(child(layout.separators[i], static_cast<int64_t>(101 + i)));
        }
        index_page::setAllChildren(p, kids, dm);
        // Below, at and just past each separator; the child is the last one
        // whose separator is not above the key.
        std::vector<std::string> probes{""};
        for (const std::string& s : layout.separators) {
            probes.push_back(s);
            probes.push_back(s + "a");
            if (!s.empty()) probes.push_back(s.substr(0, s.size() - 1));
        }
        for (const std::string& key : probes) {
            // The scan keeps the last match: with separators "b" and "d", the probe "ba" gives 101
            // and "d" gives 102. An empty probe gives 100, unless the first separator is empty
            // too, which makes it 101.
            int64_t expected = 100;
            for (size_t i = 0; i < layout.separators.size(); ++i) {
                if (layout.separators[i] <= key) expected = static_cast<int64_t>(101 + i);
            }
            EXPECT_EQ(index_page::findChild(p, PropertyValue(key), dm, strLess), expected) << '"' << key << '"';
        }
    }
}

// A new separator equal to a stored one is placed in front of it, so the order of the children
// becomes 1, 3, 2.
TEST_F(PageEntriesTest, EquivalentSeparatorGoesBeforeTheStoredOne) {
    Index p = newPage(NodeType::INTERNAL);
    std::vector<ChildEntry> kids{child(PropertyValue(), 1), child(int64_t{10}, 2)};
    index_page::setAllChildren(p, kids, dm);
    ChildEntry same = child(int64_t{10}, 3);
    index_page::addChild(p, same, dm, intLess);
    EXPECT_EQ(p.getChildIds(), (std::vector<int64_t>{1, 3, 2}));
}

TEST_F(PageEntriesTest, ChildOperationsOnAPageWithoutChildren) {
    Index p = newPage(NodeType::INTERNAL);
    // On a page without children, 0 stands for no child found.
    EXPECT_EQ(index_page::findChild(p, 5, dm, intLess), 0);
    EXPECT_FALSE(index_page::removeChild(p, 5, dm, intLess));
    EXPECT_FALSE(index_page::wouldInternalOverflowOnAddChild(p, child(int64_t{5}, 9), dm));
    ChildEntry c = child(int64_t{5}, 9);
    // The first child added loses its separator: the page holds just the 8-byte id, with one child
    // and no entries counted.
    index_page::addChild(p, c, dm, intLess);
    EXPECT_EQ(p.getChildIds(), std::vector<int64_t>{9});
    EXPECT_EQ(p.getDataSize(), 8u);
    EXPECT_EQ(p.getChildCount(), 1u);
    EXPECT_EQ(p.getEntryCount(), 0u);
    std::vector<ChildEntry> none;
    index_page::setAllChildren(p, none, dm);
    EXPECT_EQ(p.getDataSize(), 0u);
    EXPECT_EQ(p.getChildCount(), 0u);
}

// A separator is 1 flag byte, the key and an 8-byte child id. Nine integer separators use 170
// bytes and a tenth makes 188, which fits; an eleventh would make 206, which does not. Chained
// keys are shorter in the page, so ten of them and one more need 195 and still fit, while twelve
// would need 212.
TEST_F(PageEntriesTest, OverflowTestCountsStoredBytes) {
    struct Case {
        int separators;
        bool longKeys;
        bool overflows;
    };
    // 8 + 18 per integer separator; 8 + 17 per separator in a chain.
    const std::vector<Case> cases = {{9, false, false}, {10, false, true}, {10, true, false}, {11, true, true}};
    for (const Case& c : cases) {
        Index p = newPage(NodeType::INTERNAL);
        std::vector<ChildEntry> kids{child(PropertyValue(), 1)};
        for (int i = 1; i <= c.separators; ++i) {
            kids.push_back(c.longKeys ? child(std::string(30, 'a') + char('a' + i), i + 1) : child(int64_t{i}, i + 1));
        }
        index_page::setAllChildren(p, kids, dm);
        // The 31-character key encodes to 36 bytes, so it too must be counted by its chain id and
        // not by its length.
        const ChildEntry added = c.longKeys ? child(std::string(31, 'z'), 99) : child(int64_t{99}, 99);
        EXPECT_EQ(index_page::wouldInternalOverflowOnAddChild(p, added, dm), c.overflows) << c.separators;
    }
}

// Follows the chain of a separator key through its life: made for a long key, left alone when just
// the child id changes, deleted when the key becomes short or the child is removed.
TEST_F(PageEntriesTest, SeparatorChainsFollowTheKeys) {
    Index p = newPage(NodeType::INTERNAL);
    std::vector<ChildEntry> kids{child(PropertyValue(), 1), child(std::string(40, 'm'), 2)};
    index_page::setAllChildren(p, kids, dm);
    const int64_t chain = kids[1].keyBlobId;
    ASSERT_TRUE(chainLive(chain));
    EXPECT_EQ(usedPayload(p), le<int64_t>(1) + byte(1) + le<int64_t>(chain) + le<int64_t>(2));
    EXPECT_EQ(index_page::getAllChildren(p, dm)[1].key, PropertyValue(std::string(40, 'm')));
    // updateChildId and getChildIds read no chain.
    EXPECT_TRUE(p.updateChildId(2, 7));
    EXPECT_EQ(p.getChildIds(), (std::vector<int64_t>{1, 7}));
    // Read again because updateChildId changed the page but not this list; writing the old list
    // would bring child id 2 back.
    kids = index_page::getAllChildren(p, dm);
    kids[1].key = PropertyValue("m");
    index_page::setAllChildren(p, kids, dm);
    EXPECT_FALSE(chainLive(chain));
    EXPECT_EQ(kids[1].keyBlobId, 0);
    ChildEntry longer = child(std::string(35, 'n'), 8);
    index_page::addChild(p, longer, dm, strLess);
    // addChild also reports the new chain through its argument, which is how the test can check it
    // after the removal.
    EXPECT_NE(longer.keyBlobId, 0);
    EXPECT_TRUE(index_page::removeChild(p, std::string(35, 'n'), dm, strLess));
    EXPECT_FALSE(chainLive(longer.keyBlobId));
}

// Calls that read or change entries or children throw on the wrong kind of page, each with its own
// wording for the operation. The cases hold lambdas so that every call runs inside errorOf.
TEST_F(PageEntriesTest, OperationsRefuseTheWrongPageKind) {
    Index leaf = newPage(NodeType::LEAF);
    Index internal = newPage(NodeType::INTERNAL);
    std::vector<Entry> entries;
    std::vector<ChildEntry> kids;
    ChildEntry c = child(int64_t{1}, 1);
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { index_page::getAllEntries(internal, dm); }, "Entries can only be retrieved from leaf nodes."},
        {[&] { index_page::findValues(internal, 1, dm, intLess); }, "Entries can only be retrieved from leaf nodes."},
        {[&] { index_page::removeEntry(internal, 1, 1, dm, intLess); },
         "Entries can only be retrieved from leaf nodes."},
        {[&] { index_page::setAllEntries(internal, entries, dm); }, "Entries can only be set on leaf nodes."},
        {[&] { index_page::tryInsertEntry(internal, 1, 1, dm, intLess); },
         "Keys can only be inserted into leaf nodes."},
        {[&] { index_page::insertEntry(internal, 1, 1, dm, intLess); }, "Keys can only be inserted into leaf nodes."},
        {[&] { index_page::getAllChildren(leaf, dm); }, "Children can only be retrieved from internal nodes."},
        {[&] { index_page::setAllChildren(leaf, kids, dm); }, "Children can only be set on internal nodes."},
        {[&] { index_page::findChild(leaf, 1, dm, intLess); }, "findChild is for internal nodes only."},
        {[&] { index_page::addChild(leaf, c, dm, intLess); }, "Children can only be added to internal nodes."},
        {[&] { index_page::removeChild(leaf, 1, dm, intLess); }, "Children can only be removed from internal nodes."},
    };
    for (const auto& [f, message] : cases) EXPECT_EQ(errorOf(f), message);
    // These three do not throw on a leaf; they answer false or return an empty list.
    EXPECT_FALSE(index_page::wouldInternalOverflowOnAddChild(leaf, c, dm));
    EXPECT_FALSE(leaf.updateChildId(1, 2));
    EXPECT_TRUE(leaf.getChildIds().empty());
}

} // namespace
} // namespace graph::test
