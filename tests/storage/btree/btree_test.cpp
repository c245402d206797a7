/*
 * Exercises the B-tree index on stored pages: comparators, lookups, splits, borrowing and merging,
 * batch loading, clearing, and the reaction to damaged pages. A test starts from root id 0 and
 * carries the root id that insert returns, or that remove updates by reference, into the next
 * call, because growth and shrinkage change which page is the root. Results are checked through
 * lookups and by reading the stored pages directly. Many expectations rest on entry sizes: an
 * integer key with one id takes 22 bytes, so nine keys (198 bytes) fit a leaf and a tenth splits
 * it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "tree_fixture.hpp"

namespace graph::test {
namespace {

using query::indexes::IndexTreeManager;
using query::indexes::makeComparator;
using NodeType = Index::NodeType;
using Pairs = IndexTreeManager::Pairs;

// Turns only exceptions derived from std::exception into their text; anything else passes through
// and fails the test. It lets a test compare the wording of an error, where EXPECT_THROW checks
// just the type.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Copies a named key, and is never inlined: g++ 12 misreads the variant
// copy, inlined into a long test body, as a use of uninitialised memory.
[[gnu::noinline]] void addPair(Pairs& pairs, int64_t key, int64_t id) {
    const PropertyValue k(key);
    pairs.emplace_back(k, id);
}

// Both ends are included: range(6, 10) gives five values. to must be no less than from - 1, since
// a negative count cast to size_t becomes a huge size.
std::vector<int64_t> range(int64_t from, int64_t to) {
    std::vector<int64_t> out(static_cast<size_t>(to - from + 1));
    std::iota(out.begin(), out.end(), from);
    return out;
}

// Adds an IndexTreeManager and integer-key helpers to the storage fixture. Lookups and changes
// take the root id as an argument, so one manager can serve several trees within a test.
class BTreeTest : public IndexStorageTest {
protected:
    // Creates the manager on first use and replaces it when another key type is asked for, which
    // leaves references from earlier calls dangling. The integer helpers below use the default
    // type, so a test that holds a STRING manager must not call insertKeys or all: they would
    // destroy it. The 2 is the tree tag that new pages carry.
    IndexTreeManager& tree(PropertyType type = PropertyType::INTEGER) {
        if (!tree_ || tree_->getKeyType() != type) tree_ = std::make_unique<IndexTreeManager>(dm, 2, type);
        return *tree_;
    }
    // Key k carries id 100 + k.
    int64_t insertKeys(const std::vector<int64_t>& keys, int64_t root = 0) {
        // An insert that splits the root returns a new one, and the next insert must start from
        // it.
        for (int64_t k : keys) root = tree().insert(root, PropertyValue(k), 100 + k);
        return root;
    }
    // Decodes one leaf in stored order. It serves integer trees only, because get<int64_t> throws
    // for a key of another type.
    std::vector<int64_t> leafKeys(int64_t id) {
        std::vector<int64_t> out;
        for (const auto& e : index_page::getAllEntries(page(id), dm)) out.push_back(e.key.get<int64_t>());
        return out;
    }
    std::vector<int64_t> children(int64_t id) { return page(id).getChildIds(); }
    // The widest integer range walks the leaf chain from the first leaf to the last, so a wrong
    // link shows up here even when descents from the root still work.
    std::vector<int64_t> all(int64_t root) {
        return tree().findRange(root, PropertyValue(std::numeric_limits<int64_t>::min()),
                                PropertyValue(std::numeric_limits<int64_t>::max()));
    }
    // Mirrors the id rule of insertKeys: keys {3, 4} give {103, 104}. Comparing with a range
    // result therefore checks order as well as content.
    std::vector<int64_t> idsFor(const std::vector<int64_t>& keys) {
        std::vector<int64_t> out;
        for (int64_t k : keys) out.push_back(100 + k);
        return out;
    }

    // Null until the first tree() call. gtest builds a new fixture object for each test, so no
    // manager carries over.
    std::unique_ptr<IndexTreeManager> tree_;
};

// --- Comparators --------------------------------------------------------------

TEST(IndexKeyComparator, OrdersEachKeyType) {
    struct Case {
        PropertyType type;
        PropertyValue a, b;
        // Expected less(a, b) and less(b, a). Both false means the values are equivalent, as for
        // -0.0 and 0.0; both true would break the strict ordering that sorting and searching rely
        // on.
        bool aLess, bLess;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {PropertyType::BOOLEAN, false, true, true, false},
        {PropertyType::BOOLEAN, true, true, false, false},
        {PropertyType::INTEGER, int64_t{-5}, int64_t{3}, true, false},
        {PropertyType::INTEGER, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), true, false},
        {PropertyType::DOUBLE, -0.5, 0.25, true, false},
        {PropertyType::DOUBLE, -0.0, 0.0, false, false},
        {PropertyType::DOUBLE, 1e300, nan, true, false},  // NaN after every number
        {PropertyType::DOUBLE, nan, nan, false, false},   // and equivalent to NaN
        {PropertyType::STRING, "ab", "abc", true, false},  // a proper prefix first
        {PropertyType::STRING, "z", std::string("\x80", 1), true, false},  // unsigned bytes
        {PropertyType::STRING, "", "a", true, false},
    };
    for (const Case& c : cases) {
        const auto less = makeComparator(c.type);
        EXPECT_EQ(less(c.a, c.b), c.aLess) << c.a.toString() << " < " << c.b.toString();
        EXPECT_EQ(less(c.b, c.a), c.bLess) << c.b.toString() << " < " << c.a.toString();
    }
}

// A mismatch is reported on either side: an integer as left operand first, then a null value as
// right operand.
TEST(IndexKeyComparator, OperandOfAnotherTypeThrowsBadVariantAccess) {
    const auto less = makeComparator(PropertyType::STRING);
    EXPECT_THROW(less(PropertyValue(int64_t{1}), PropertyValue("a")), std::bad_variant_access);
    EXPECT_THROW(less(PropertyValue("a"), PropertyValue()), std::bad_variant_access);
}

// The key type and the data manager are checked on construction, before a tree exists.
TEST_F(BTreeTest, UnsupportedKeyTypesAreRefused) {
    for (PropertyType t : {PropertyType::NULL_TYPE, PropertyType::LIST, PropertyType::MAP, PropertyType::UNKNOWN}) {
        EXPECT_EQ(errorOf([&] { IndexTreeManager(dm, 2, t); }), "Unsupported key type for comparison.");
    }
    EXPECT_THROW(IndexTreeManager(nullptr, 2, PropertyType::INTEGER), std::invalid_argument);
}

// --- Empty trees and lookups ---------------------------------------------------

TEST_F(BTreeTest, RootZeroIsAnEmptyTree) {
    auto& t = tree();
    const int64_t before = maxIndexId();
    // Id 0 stands for a tree without pages: lookups give empty results, and an empty batch hands 0
    // back instead of creating a root leaf.
    EXPECT_TRUE(t.find(0, 1).empty());
    EXPECT_TRUE(t.findRange(0, 1, 9).empty());
    EXPECT_TRUE(t.scanKeys(0, 10).empty());
    EXPECT_EQ(t.findLeafNode(0, 1), 0);
    // remove takes the root by reference, since it may replace it, and so needs a variable where
    // the lookups accept a literal.
    int64_t root = 0;
    EXPECT_FALSE(t.remove(root, 1, 1));
    EXPECT_EQ(t.insertBatch(0, {}), 0);
    t.clear(0);
    EXPECT_EQ(maxIndexId(), before);  // no page was made
}

// The new page is root and leaf at once: level 0, no parent, and the tag that tree() gave the
// manager.
TEST_F(BTreeTest, InitializeMakesOneEmptyLeaf) {
    auto& t = tree();
    const int64_t root = t.initialize();
    const Index p = page(root);
    EXPECT_EQ(p.getNodeType(), NodeType::LEAF);
    EXPECT_EQ(p.getLevel(), 0);
    EXPECT_EQ(p.getParentId(), 0);
    EXPECT_EQ(p.getTreeTag(), 2u);
    EXPECT_TRUE(t.find(root, 5).empty());
    EXPECT_TRUE(t.scanKeys(root, 10).empty());
    // No key is compared in an empty leaf, so another type finds nothing.
    EXPECT_TRUE(t.find(root, "text").empty());
}

// An id other than 0 must name an existing page. Lookup, insert, remove and batch insert report a
// missing one rather than treat it as an empty tree, while clear accepts it.
TEST_F(BTreeTest, RootThatNamesNoPageIsAnError) {
    auto& t = tree();
    EXPECT_EQ(errorOf([&] { t.find(4242, 1); }), "Index tree root page 4242 does not exist.");
    EXPECT_THROW(t.insert(4242, 1, 1), std::runtime_error);
    int64_t root = 4242;
    EXPECT_THROW(t.remove(root, 1, 1), std::runtime_error);
    EXPECT_THROW(t.insertBatch(4242, {{PropertyValue(int64_t{1}), 1}}), std::runtime_error);
    t.clear(4242);  // nothing to delete
}

TEST_F(BTreeTest, KeyOfAnotherTypeThrowsAndChangesNothing) {
    auto& t = tree();
    const int64_t root = insertKeys({1, 2, 3});
    // Three keys fit in the root leaf, so the image of this one page covers the whole tree and
    // shows that the failed calls wrote nothing to it.
    const std::string before = image(root);
    EXPECT_THROW(t.find(root, "x"), std::bad_variant_access);
    EXPECT_THROW(t.find(root, PropertyValue()), std::bad_variant_access);
    EXPECT_THROW(t.insert(root, 2.5, 9), std::bad_variant_access);
    int64_t r = root;
    EXPECT_THROW(t.remove(r, "x", 1), std::bad_variant_access);
    EXPECT_EQ(image(root), before);
}

// --- Insertion and splits --------------------------------------------------------

TEST_F(BTreeTest, InsertIntoRootZeroMakesAOneLeafTree) {
    auto& t = tree();
    const int64_t root = t.insert(0, 7, 70);
    ASSERT_NE(root, 0);
    EXPECT_EQ(t.find(root, 7), std::vector<int64_t>{70});
    // A second id joins the stored entry, which grows from 22 to 30 bytes; no split is due, so the
    // root stays.
    EXPECT_EQ(t.insert(root, 7, 71), root);
    EXPECT_EQ(t.find(root, 7), (std::vector<int64_t>{70, 71}));
    // A stored pair again: same root, nothing changes.
    const std::string before = image(root);
    EXPECT_EQ(t.insert(root, 7, 70), root);
    EXPECT_EQ(image(root), before);
}

// Up to four ids sit in the entry itself: 1 byte of flags, 1 of key tag, 8 of key, 4 of count and
// 4 * 8 of ids make 46. With the fifth, an 8-byte chain id replaces the list, and the entry
// shrinks to 14 + 8 = 22 bytes.
TEST_F(BTreeTest, FifthIdMovesTheListIntoAChain) {
    auto& t = tree();
    int64_t root = 0;
    for (int64_t id = 1; id <= 4; ++id) root = t.insert(root, 5, id);
    EXPECT_EQ(page(root).getDataSize(), 46u);
    root = t.insert(root, 5, 5);
    EXPECT_EQ(page(root).getDataSize(), 22u);
    const auto entries = index_page::getAllEntries(page(root), dm);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(chainLive(entries[0].valuesBlobId));
    EXPECT_EQ(t.find(root, 5), range(1, 5));
}

// A tenth entry would need 220 bytes, so the leaf divides into {1..5} and {6..10}. The old page
// keeps its id and the lower half, a new page takes the upper half, and a new root holds the first
// key of the right leaf as separator.
TEST_F(BTreeTest, TenthKeySplitsTheRootLeaf) {
    auto& t = tree();
    const int64_t first = insertKeys(range(1, 9));
    EXPECT_EQ(page(first).getDataSize(), 198u);
    const int64_t root = t.insert(first, 10, 110);
    ASSERT_NE(root, first);
    const Index r = page(root);
    EXPECT_EQ(r.getNodeType(), NodeType::INTERNAL);
    EXPECT_EQ(r.getLevel(), 1);
    const auto kids = index_page::getAllChildren(r, dm);
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_EQ(kids[0].childId, first);
    // The leftmost child has no lower bound, so its key stays null.
    EXPECT_TRUE(kids[0].key.isNull());
    EXPECT_EQ(kids[1].key, PropertyValue(int64_t{6}));
    const int64_t second = kids[1].childId;
    EXPECT_EQ(leafKeys(first), range(1, 5));
    EXPECT_EQ(leafKeys(second), range(6, 10));
    // The old leaf was a root with parent 0, so the split must write its parent id as well as the
    // new leaf's.
    EXPECT_EQ(page(first).getParentId(), root);
    EXPECT_EQ(page(second).getParentId(), root);
    EXPECT_EQ(page(first).getNextLeafId(), second);
    EXPECT_EQ(page(second).getPrevLeafId(), first);
    EXPECT_EQ(page(second).getTreeTag(), 2u);
    // A key equal to a separator lives right of it.
    EXPECT_EQ(t.findLeafNode(root, 6), second);
    EXPECT_EQ(t.findLeafNode(root, 5), first);
    EXPECT_EQ(t.find(root, 6), std::vector<int64_t>{106});
    EXPECT_TRUE(TreeIsValid(t, dm, root));
}

// The separator after ten keys is 20, so 6 to 10 all go to the first leaf. The new middle leaf
// needs links to both neighbours; if the last leaf were not rewritten, it would still name the
// first one as previous.
TEST_F(BTreeTest, SplitInsideTheLeafChainRelinksTheFollowingLeaf) {
    auto& t = tree();
    // Leaves {1..5} {20..24}; filling the first splits it in front of the second.
    int64_t root = insertKeys({20, 21, 22, 23, 24, 1, 2, 3, 4, 5});
    root = insertKeys({6, 7, 8, 9, 10}, root);
    const auto kids = children(root);
    ASSERT_EQ(kids.size(), 3u);
    EXPECT_EQ(page(kids[2]).getPrevLeafId(), kids[1]);
    EXPECT_EQ(page(kids[1]).getNextLeafId(), kids[2]);
    EXPECT_EQ(all(root), idsFor({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 21, 22, 23, 24}));
    EXPECT_TRUE(TreeIsValid(t, dm, root));
}

// Ascending, descending and shuffled keys cause splits at the right edge, at the left edge and
// throughout the tree. Page shapes may differ, but the 400 entries and their order must not.
TEST_F(BTreeTest, TreesGrowToThreeLevelsInEveryInsertionOrder) {
    std::vector<int64_t> keys = range(1, 400);
    std::vector<std::vector<int64_t>> orders{keys, {keys.rbegin(), keys.rend()}, keys};
    std::shuffle(orders[2].begin(), orders[2].end(), std::mt19937(7));
    for (const auto& order : orders) {
        int64_t root = 0;
        int64_t firstRoot = 0;
        // A lone leaf at level 0 has height 1. Starting at 1 keeps the first insert, whose
        // previous root is 0, out of the check on new roots.
        int height = 1;
        for (int64_t k : order) {
            const int64_t before = root;
            root = tree().insert(root, k, 100 + k);
            if (firstRoot == 0) firstRoot = root;
            const int level = page(root).getLevel();
            if (level + 1 > height) {
                // A new root holds the old one as its first or second child.
                const auto kids = children(root);
                EXPECT_NE(std::find(kids.begin(), kids.end(), before), kids.end());
                height = level + 1;
            }
        }
        EXPECT_GE(height, 3);
        std::string error;
        const TreeShape shape = checkTree(tree(), dm, root, error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(shape.entries.size(), 400u);
        EXPECT_EQ(all(root), idsFor(keys));
    }
}

// --- Range lookups and key scans ----------------------------------------------------

TEST_F(BTreeTest, FindRangeIsInclusiveAndOrdered) {
    auto& t = tree();
    const int64_t root = insertKeys(range(1, 40));
    // The cases cover reversed bounds, a single key, bounds beyond either end, and spans over
    // several leaves: 5..17 starts in leaf {1..5} and ends in {16..20}.
    struct Case {
        int64_t lo, hi;
        std::vector<int64_t> keys;
    };
    const std::vector<Case> cases = {
        {3, 2, {}},           {7, 7, {7}},       {38, 45, {38, 39, 40}}, {-5, 2, {1, 2}},
        {41, 50, {}},         {5, 17, range(5, 17)}, {1, 40, range(1, 40)},
    };
    for (const Case& c : cases) EXPECT_EQ(t.findRange(root, c.lo, c.hi), idsFor(c.keys)) << c.lo << ".." << c.hi;
}

TEST_F(BTreeTest, ScanKeysStopsAtTheLimit) {
    auto& t = tree();
    const int64_t root = insertKeys(range(1, 30));
    EXPECT_TRUE(t.scanKeys(root, 0).empty());
    const auto firstLeaf = leafKeys(t.findLeafNode(root, 1));
    // Ascending inserts leave five keys in the first leaf, so the limit is 7: the scan must follow
    // the link to the next leaf and stop inside it, after key 7.
    const unsigned long inSecond = firstLeaf.size() + 2;
    const auto some = t.scanKeys(root, inSecond);
    ASSERT_EQ(some.size(), inSecond);
    for (size_t i = 0; i < some.size(); ++i) EXPECT_EQ(some[i], PropertyValue(static_cast<int64_t>(i + 1)));
    EXPECT_EQ(t.scanKeys(root, 1000).size(), 30u);
}

// Keys have 24 to 53 characters, and the number at the end keeps them distinct. Digits sort before
// k, so a shorter run of k comes first. std::sort gives the expected order, since std::string
// compares bytes as unsigned, like the tree's comparator.
TEST_F(BTreeTest, StringTreeWithLongKeysAndSeparators) {
    auto& t = tree(PropertyType::STRING);
    int64_t root = 0;
    std::vector<std::string> keys;
    for (int i = 0; i < 120; ++i) keys.push_back(std::string(20 + i % 30, 'k') + std::to_string(1000 + i));
    for (size_t i = 0; i < keys.size(); ++i) root = t.insert(root, keys[i], static_cast<int64_t>(i));
    EXPECT_TRUE(TreeIsValid(t, dm, root));
    std::sort(keys.begin(), keys.end());
    const auto scanned = t.scanKeys(root, 1000);
    ASSERT_EQ(scanned.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(scanned[i], PropertyValue(keys[i]));
}

// --- Removal -------------------------------------------------------------------------

TEST_F(BTreeTest, RemoveRefusesPairsThatAreNotStored) {
    auto& t = tree();
    int64_t root = insertKeys(range(1, 12));
    std::vector<std::string> before;
    // Covers the page ids up to the highest one, so a write to another page or an added page shows
    // up too, not just a change to the leaf that was searched.
    for (int64_t id = 1; id <= maxIndexId(); ++id) before.push_back(image(id));
    EXPECT_FALSE(t.remove(root, 50, 150));
    EXPECT_FALSE(t.remove(root, 3, 104));  // id of another key
    std::vector<std::string> after;
    for (int64_t id = 1; id <= maxIndexId(); ++id) after.push_back(image(id));
    EXPECT_EQ(after, before);
}

// The 40-character key takes one chain and its six ids another, and they end at different times:
// the id chain once the list is short enough to go inline, the key chain when the last id takes
// the entry with it. The empty root leaf remains.
TEST_F(BTreeTest, RemovingTheOnlyIdRemovesTheKeyAndItsChains) {
    auto& t = tree(PropertyType::STRING);
    const std::string key(40, 'q');
    int64_t root = 0;
    for (int64_t id = 1; id <= 6; ++id) root = t.insert(root, key, id);
    const auto entries = index_page::getAllEntries(page(root), dm);
    ASSERT_EQ(entries.size(), 1u);
    const int64_t keyChain = entries[0].keyBlobId, idChain = entries[0].valuesBlobId;
    EXPECT_TRUE(chainLive(keyChain));
    EXPECT_TRUE(chainLive(idChain));
    for (int64_t id = 1; id <= 5; ++id) EXPECT_TRUE(t.remove(root, key, id));
    EXPECT_FALSE(chainLive(idChain));  // back inline at one id
    EXPECT_TRUE(t.remove(root, key, 6));
    EXPECT_FALSE(chainLive(keyChain));
    EXPECT_TRUE(t.find(root, key).empty());
    EXPECT_EQ(page(root).getEntryCount(), 0u);
}

// Removing 6 leaves {7, 8, 9}, 66 bytes, which is too little. The left leaf can give up 5 and keep
// 88 bytes, so an entry moves and no merge is needed. The separator must drop from 6 to 5, or a
// search for 5 would go to the left leaf and miss it.
TEST_F(BTreeTest, LeftSiblingLendsItsLastEntry) {
    auto& t = tree();
    int64_t root = insertKeys(range(1, 10));
    ASSERT_TRUE(t.remove(root, 10, 110));  // B = {6..9}, 88 bytes: no underflow
    const auto kids = children(root);
    ASSERT_EQ(leafKeys(kids[1]), range(6, 9));
    ASSERT_TRUE(t.remove(root, 6, 106));
    EXPECT_EQ(leafKeys(kids[0]), range(1, 4));
    EXPECT_EQ(leafKeys(kids[1]), (std::vector<int64_t>{5, 7, 8, 9}));
    EXPECT_EQ(index_page::getAllChildren(page(root), dm)[1].key, PropertyValue(int64_t{5}));
    EXPECT_EQ(t.findLeafNode(root, 5), kids[1]);
    EXPECT_EQ(t.find(root, 5), std::vector<int64_t>{105});
    EXPECT_TRUE(TreeIsValid(t, dm, root));
}

// Without 6 and 7 the middle leaf holds {8, 9, 10}, 66 bytes, and both neighbours have five
// entries. The right one gives its first key, 11, and the separator in front of it must rise from
// 11 to 12.
TEST_F(BTreeTest, RightSiblingLendsFirstWhenBothCould) {
    auto& t = tree();
    int64_t root = insertKeys(range(1, 15));  // {1..5} {6..10} {11..15}
    const auto kids = children(root);
    ASSERT_EQ(kids.size(), 3u);
    ASSERT_TRUE(t.remove(root, 6, 106));
    ASSERT_TRUE(t.remove(root, 7, 107));
    EXPECT_EQ(leafKeys(kids[0]), range(1, 5));
    EXPECT_EQ(leafKeys(kids[1]), range(8, 11));
    EXPECT_EQ(leafKeys(kids[2]), range(12, 15));
    EXPECT_EQ(index_page::getAllChildren(page(root), dm)[2].key, PropertyValue(int64_t{12}));
    EXPECT_TRUE(TreeIsValid(t, dm, root));
}

// A loan would leave B with three entries, 66 bytes, so the leaves merge: 3 + 4 entries make 154
// bytes in the left page. The old root is then left with one child and is deleted, and remove
// hands that child back as the root.
TEST_F(BTreeTest, MergingTheLastTwoChildrenCollapsesTheRoot) {
    auto& t = tree();
    int64_t root = insertKeys(range(1, 10));
    const int64_t oldRoot = root;
    ASSERT_TRUE(t.remove(root, 10, 110));
    const auto kids = children(root);
    ASSERT_TRUE(t.remove(root, 1, 101));
    ASSERT_TRUE(t.remove(root, 2, 102));  // {3,4,5} + {6..9}: B cannot lend
    EXPECT_EQ(root, kids[0]);
    EXPECT_FALSE(pageLive(oldRoot));
    EXPECT_FALSE(pageLive(kids[1]));
    // As root and only leaf, the merged page must lose its parent id and its link to the deleted
    // sibling.
    const Index r = page(root);
    EXPECT_EQ(r.getParentId(), 0);
    EXPECT_EQ(r.getNextLeafId(), 0);
    EXPECT_EQ(leafKeys(root), range(3, 9));
    EXPECT_TRUE(TreeIsValid(t, dm, root));
}

// A shuffled order brings underflows all over the tree, in internal pages too, while it shrinks
// from at least three levels to one leaf.
TEST_F(BTreeTest, RemovingEveryKeyLeavesOneEmptyLeaf) {
    auto& t = tree();
    std::vector<int64_t> keys = range(1, 500);
    int64_t root = insertKeys(keys);
    ASSERT_GE(page(root).getLevel(), 2);
    std::string error;
    // Records the page ids of the full tree; at the end each of them must be dead, except the one
    // that is then the root.
    const TreeShape before = checkTree(t, dm, root, error);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(3));
    for (size_t i = 0; i < keys.size(); ++i) {
        ASSERT_TRUE(t.remove(root, keys[i], 100 + keys[i]));
        // Checks after removals 1, 26, 51 and so on, which narrows a failure down to the last 25
        // steps.
        if (i % 25 == 0) {
            ASSERT_TRUE(TreeIsValid(t, dm, root)) << "after " << i + 1 << " removals";
        }
    }
    const Index r = page(root);
    EXPECT_EQ(r.getNodeType(), NodeType::LEAF);
    EXPECT_EQ(r.getEntryCount(), 0u);
    EXPECT_EQ(r.getParentId(), 0);
    for (int64_t id : before.pages) EXPECT_EQ(pageLive(id), id == root) << id;
}

// Removing an id can enlarge an entry: at four ids the list returns from its chain, and 22 bytes
// become 46. Removal must therefore be able to split a leaf and hand back a new root, as insertion
// does.
TEST_F(BTreeTest, RemovalThatMovesIdsBackIntoAFullLeafSplitsIt) {
    auto& t = tree();
    // Key 0 holds 5 ids (22 bytes, in a chain) among 8 one-id keys: 198 bytes.
    int64_t root = 0;
    for (int64_t id = 1; id <= 5; ++id) root = t.insert(root, 0, id);
    root = insertKeys(range(1, 8), root);
    ASSERT_EQ(page(root).getDataSize(), 198u);
    // Four ids inline take 46 bytes: 222 in all, more than one page.
    ASSERT_TRUE(t.remove(root, 0, 3));
    EXPECT_EQ(t.find(root, 0), (std::vector<int64_t>{1, 2, 4, 5}));
    EXPECT_EQ(page(root).getNodeType(), NodeType::INTERNAL);
    EXPECT_EQ(all(root).size(), 12u);
    EXPECT_TRUE(TreeIsValid(t, dm, root));
}

// --- Batch insertion -----------------------------------------------------------------

TEST_F(BTreeTest, BatchOfHundredKeysFillsLeavesTo184Bytes) {
    auto& t = tree();
    Pairs pairs;
    // Descending input requires the batch to put the pairs in key order itself.
    for (int64_t k = 100; k >= 1; --k) addPair(pairs, k, 100 + k);
    const int64_t root = t.insertBatch(0, pairs);
    std::string error;
    const TreeShape shape = checkTree(t, dm, root, error);
    ASSERT_EQ(error, "");
    // Eight entries take 176 bytes and a ninth would make 198, above the 184-byte fill limit
    // though not above what a page holds. 100 keys thus give twelve leaves of 8 and a last one of
    // 4.
    ASSERT_EQ(shape.leaves.size(), 13u);
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(page(shape.leaves[i]).getEntryCount(), 8u);
        EXPECT_EQ(page(shape.leaves[i]).getDataSize(), 176u);
    }
    EXPECT_EQ(page(shape.leaves[12]).getEntryCount(), 4u);
    EXPECT_EQ(page(root).getParentId(), 0);
    EXPECT_EQ(all(root), idsFor(range(1, 100)));
}

// Key 1 already has ids 10 and 30. The batch adds 20, repeats the stored 10 and names the pair of
// key 2 twice; an id must appear once, in ascending order, whatever order it arrived in.
TEST_F(BTreeTest, BatchCoalescesRepeatedPairsAndSortsIds) {
    auto& t = tree();
    int64_t root = t.insert(0, 1, 30);
    root = t.insert(root, 1, 10);
    root = t.insertBatch(root, {{PropertyValue(int64_t{1}), 20}, {PropertyValue(int64_t{1}), 10},
                                {PropertyValue(int64_t{2}), 7}, {PropertyValue(int64_t{2}), 7}});
    EXPECT_EQ(t.find(root, 1), (std::vector<int64_t>{10, 20, 30}));
    EXPECT_EQ(t.find(root, 2), std::vector<int64_t>{7});
}

// The second leaf is {6, 7, 8, 9, 20, 30, 40}, 154 bytes, and two more entries make 198, which
// still fits. The 184-byte fill of new leaves forces no split here.
TEST_F(BTreeTest, BatchIntoALeafWithRoomChangesOnlyThatLeaf) {
    auto& t = tree();
    int64_t root = insertKeys({1, 2, 3, 4, 5, 6, 7, 8, 9, 20, 30, 40});
    const auto kids = children(root);
    const int64_t target = t.findLeafNode(root, 30);
    std::map<int64_t, std::string> before;
    for (int64_t id = 1; id <= maxIndexId(); ++id) before[id] = image(id);
    const int64_t maxBefore = maxIndexId();
    EXPECT_EQ(t.insertBatch(root, {{PropertyValue(int64_t{31}), 1}, {PropertyValue(int64_t{32}), 2}}), root);
    EXPECT_EQ(maxIndexId(), maxBefore);
    for (const auto& [id, img] : before) {
        if (id != target) {
            EXPECT_EQ(image(id), img) << id;
        }
    }
    EXPECT_NE(image(target), before[target]);
}

// The separator is 1000, so the whole batch belongs to the first leaf, and its 35 entries need
// several pages. The first page keeps its id, and the new ones are linked in between it and the
// old second leaf.
TEST_F(BTreeTest, BatchBetweenLeavesSplitsTheOwningLeafInPlace) {
    auto& t = tree();
    int64_t root = insertKeys({1, 2, 3, 4, 5, 1000, 1001, 1002, 1003, 1004});
    const auto kids = children(root);
    ASSERT_EQ(kids.size(), 2u);
    Pairs pairs;
    for (int64_t k = 10; k < 40; ++k) addPair(pairs, k, 100 + k);
    root = t.insertBatch(root, pairs);
    std::string error;
    const TreeShape shape = checkTree(t, dm, root, error);
    ASSERT_EQ(error, "");
    // The new leaves follow the first leaf, the old second leaf stays last.
    EXPECT_EQ(shape.leaves.front(), kids[0]);
    EXPECT_EQ(shape.leaves.back(), kids[1]);
    EXPECT_GT(shape.leaves.size(), 3u);
    std::vector<int64_t> keys = {1, 2, 3, 4, 5};
    for (int64_t k = 10; k < 40; ++k) keys.push_back(k);
    for (int64_t k = 1000; k <= 1004; ++k) keys.push_back(k);
    EXPECT_EQ(all(root), idsFor(keys));
}

// The later batches spread over the whole tree, so many leaves split in one call and internal
// pages split as well. Children moved to a new internal page must take its id as parent, or a
// descent would end in a parent error.
TEST_F(BTreeTest, LargeBatchesKeepParentIdsThroughManySplits) {
    auto& t = tree();
    std::vector<int64_t> keys = range(1, 3000);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(11));
    int64_t root = 0;
    for (size_t start = 0; start < keys.size(); start += 1000) {
        Pairs pairs;
        for (size_t i = start; i < start + 1000; ++i) addPair(pairs, keys[i], 100 + keys[i]);
        root = t.insertBatch(root, pairs);
        ASSERT_TRUE(TreeIsValid(t, dm, root));
    }
    EXPECT_GE(page(root).getLevel(), 2);
    EXPECT_EQ(all(root), idsFor(range(1, 3000)));
}

// 700,000 ids of 8 bytes are 5.6 million bytes, against a limit of 5,242,880. The error must come
// before the page is rewritten or the old chain deleted, so that the five stored ids stay
// readable.
TEST_F(BTreeTest, IdListOverTheChainLimitFailsAndLeavesTheTree) {
    auto& t = tree();
    int64_t root = 0;
    for (int64_t id = 1; id <= 5; ++id) root = t.insert(root, 9, id);
    const auto before = index_page::getAllEntries(page(root), dm);
    const std::string img = image(root);
    // Random ids barely compress: 700,000 of them exceed 5 MiB.
    std::mt19937_64 rng(5);
    Pairs pairs;
    // The shift clears the top bit, so the random value fits a non-negative int64_t.
    for (int i = 0; i < 700000; ++i) addPair(pairs, 9, static_cast<int64_t>(rng() >> 1));
    EXPECT_EQ(errorOf([&] { t.insertBatch(root, pairs); }), "Compressed data exceeds maximum size limit of 5MB");
    EXPECT_EQ(image(root), img);
    EXPECT_TRUE(chainLive(before[0].valuesBlobId));
    EXPECT_EQ(t.find(root, 9), range(1, 5));
}

// --- Clearing ---------------------------------------------------------------------------

TEST_F(BTreeTest, ClearDeletesEveryPageAndChain) {
    auto& t = tree(PropertyType::STRING);
    int64_t root = 0;
    for (int i = 0; i < 200; ++i) {
        const std::string key = std::string(30, 'c') + std::to_string(i);
        // Every seventh key gets six ids, more than the four kept inline, which adds 29 id chains
        // to the chains of the 200 long keys. The factor 10 keeps ids of different keys apart.
        for (int64_t id = 0; id < (i % 7 == 0 ? 6 : 1); ++id) root = t.insert(root, key, i * 10 + id);
    }
    std::string error;
    const TreeShape shape = checkTree(t, dm, root, error);
    ASSERT_EQ(error, "");
    ASSERT_GT(shape.pages.size(), 20u);
    ASSERT_GT(shape.chains.size(), 200u);
    t.clear(root);
    for (int64_t id : shape.pages) EXPECT_FALSE(pageLive(id)) << id;
    for (int64_t head : shape.chains) EXPECT_FALSE(chainLive(head)) << head;
    // The root page is gone by now; a second clear must find nothing and not throw.
    t.clear(root);
}

// Both trees come from one manager and share its tag, so the tag cannot tell their pages apart.
// Their parent ids can: the other tree's leaf is a root with parent 0.
TEST_F(BTreeTest, ClearFollowsNoLinkIntoAnotherTree) {
    auto& t = tree();
    const int64_t other = insertKeys({500});
    const int64_t root = insertKeys(range(1, 12));
    // Damage: the root now names the other tree's leaf as a child.
    Index r = page(root);
    ASSERT_TRUE(r.updateChildId(children(root)[1], other));
    dm->updateIndexEntity(r);
    t.clear(root);
    EXPECT_TRUE(pageLive(other));
    EXPECT_EQ(t.find(other, 500), std::vector<int64_t>{600});
}

// --- Damaged trees --------------------------------------------------------------------------

TEST_F(BTreeTest, DamagedPagesEndInClearErrors) {
    // Each damage function gets the root of a fresh tree with leaves {1..5}, {6..10} and {11..15}.
    // Matching only a part of the message keeps page ids out of the expectation.
    struct Case {
        const char* name;
        std::function<void(int64_t root)> damage;
        const char* expected;  // part of the message
    };
    const std::vector<Case> cases = {
        {"root level that its children do not fit",
         [this](int64_t root) {
             Index r = page(root);
             // The root stands at level 1 over leaves at level 0; with 3, its children would have
             // to be at level 2.
             r.setLevel(3);
             dm->updateIndexEntity(r);
         },
         "level"},
        {"child id that names no page",
         [this](int64_t root) {
             Index r = page(root);
             r.updateChildId(children(root)[1], 987654);
             dm->updateIndexEntity(r);
         },
         "does not exist"},
        {"child that is its own parent",
         [this](int64_t root) {
             Index r = page(root);
             // A descent expects each child one level lower, so a page that leads back to itself
             // is caught by its level instead of being entered again without end.
             r.updateChildId(children(root)[1], root);
             dm->updateIndexEntity(r);
         },
         "level"},
        {"child that names another parent",
         [this](int64_t root) {
             Index leaf = page(children(root)[1]);
             leaf.setParentId(77);
             dm->updateIndexEntity(leaf);
         },
         "parent"},
        {"entry count beyond the payload",
         [this](int64_t root) {
             const int64_t id = children(root)[1];
             std::string bytes = image(id);
             // Byte 36 is the low byte of the entry count, behind four 8-byte fields and the
             // 4-byte tree tag. Going from 5 to 6 promises an entry that the payload does not
             // hold.
             bytes[36] = static_cast<char>(bytes[36] + 1);
             std::istringstream in(bytes, std::ios::binary);
             dm->updateIndexEntity(Index::deserialize(in));
         },
         "damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The store is shared by the cases, but each builds its own tree from root 0, so earlier
        // damage lies in pages this one does not reach.
        auto& t = tree();
        int64_t root = insertKeys(range(1, 15));
        c.damage(root);
        // Key 8 lies in the second leaf, the one damaged.
        const std::string e1 = errorOf([&] { t.find(root, 8); });
        EXPECT_NE(e1.find(c.expected), std::string::npos) << e1;
        EXPECT_THROW(t.insert(root, 8, 1), std::runtime_error);
        EXPECT_THROW(t.remove(root, 8, 108), std::runtime_error);
    }
}

// Range lookups and key scans follow the leaf links, so they must check where each link leads.
// first and last are local copies: a changed link takes effect only with updateIndexEntity.
TEST_F(BTreeTest, LoopsAndBadLinksInTheLeafChainEndInErrors) {
    auto& t = tree();
    const int64_t root = insertKeys(range(1, 30));
    const auto kids = children(root);
    ASSERT_GE(kids.size(), 4u);
    // A link that skips a leaf: the target names another previous leaf.
    Index first = page(kids[0]);
    first.setNextLeafId(kids[2]);
    dm->updateIndexEntity(first);
    EXPECT_NE(errorOf([&] { all(root); }).find("previous leaf"), std::string::npos);
    // Restores the right link, so that the next case fails on its own damage alone.
    first.setNextLeafId(kids[1]);
    dm->updateIndexEntity(first);
    // The last leaf leads back to the first, which names it as previous.
    Index last = page(kids.back());
    last.setNextLeafId(kids[0]);
    dm->updateIndexEntity(last);
    // Without this the previous-leaf check would fail first, and the loop would never be reported.
    first.setPrevLeafId(kids.back());
    dm->updateIndexEntity(first);
    EXPECT_NE(errorOf([&] { all(root); }).find("loops back"), std::string::npos);
    EXPECT_NE(errorOf([&] { t.scanKeys(root, 1000); }).find("loops back"), std::string::npos);
    // A chain that leaves the tree's leaves.
    last.setNextLeafId(root);
    dm->updateIndexEntity(last);
    EXPECT_NE(errorOf([&] { t.scanKeys(root, 1000); }).find("not a leaf"), std::string::npos);
    last.setNextLeafId(424242);
    dm->updateIndexEntity(last);
    EXPECT_NE(errorOf([&] { all(root); }).find("does not exist"), std::string::npos);
}

} // namespace
} // namespace graph::test
