// Lookups that search the pages where the page cache holds them give the
// answers of the decoded pages: keys of each kind, many ids per key (id
// chains), ranges across leaves, after removals, and pending pages.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/index_payload.hpp"
#include "storage/pager/persistence_manager.hpp"
#include "tree_fixture.hpp"

namespace graph::test {
namespace {

using query::indexes::IndexTreeManager;

// The answers read from the decoded entries of a full walk of the tree.
struct Decoded {
    std::vector<Index::Entry> entries;

    std::vector<int64_t> find(const PropertyValue& key, const query::indexes::KeyComparator& less) const {
        for (const Index::Entry& e : entries)
            if (!less(e.key, key) && !less(key, e.key)) return e.values;
        return {};
    }
    std::vector<int64_t> range(const PropertyValue& lower, const PropertyValue* upper,
                               const query::indexes::KeyComparator& less) const {
        std::vector<int64_t> out;
        for (const Index::Entry& e : entries) {
            if (less(e.key, lower) || (upper != nullptr && less(*upper, e.key))) continue;
            out.insert(out.end(), e.values.begin(), e.values.end());
        }
        return out;
    }
};

class BTreeInPlaceTest : public IndexStorageTest {
protected:
    Decoded decoded(const IndexTreeManager& tree, int64_t root) {
        std::string error;
        TreeShape shape = checkTree(tree, dm, root, error);
        EXPECT_EQ(error, "");
        return {shape.entries};
    }

    // Every probe and every range between two probes, against the decoded
    // pages; run once to fill the cache and once in place.
    void expectSameAnswers(const IndexTreeManager& tree, int64_t root, const std::vector<PropertyValue>& probes) {
        const Decoded truth = decoded(tree, root);
        const auto& less = tree.getComparator();
        for (int pass = 0; pass < 2; ++pass) {
            for (const PropertyValue& key : probes) {
                SCOPED_TRACE(key.toString());
                EXPECT_EQ(tree.find(root, key), truth.find(key, less));
                EXPECT_EQ(tree.countValues(root, key), truth.find(key, less).size());
                EXPECT_EQ(tree.findFrom(root, key), truth.range(key, nullptr, less));
                for (const PropertyValue& upper : probes) {
                    ASSERT_EQ(tree.findRange(root, key, upper), truth.range(key, &upper, less))
                        << "up to " << upper.toString();
                }
            }
        }
    }
    void saveAll() {
        fileStorage->save();
        ASSERT_FALSE(dm->getPersistenceManager()->hasPending<Index>());
    }
};

TEST_F(BTreeInPlaceTest, IntegerKeysAnswerAsDecoded) {
    IndexTreeManager tree(dm, 2, PropertyType::INTEGER);
    int64_t root = 0;
    // Even keys 0..398, each with one id; every tenth key with six ids, so
    // its list lies in a chain and runs of them sit across leaf bounds.
    for (int64_t k = 0; k < 400; k += 2) {
        const int ids = k % 20 == 0 ? 6 : 1;
        for (int i = 0; i < ids; ++i) root = tree.insert(root, PropertyValue(k), 1000 * k + i + 1);
    }
    saveAll();
    std::vector<PropertyValue> probes;
    for (int64_t k : {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{2},
                      int64_t{19}, int64_t{20}, int64_t{21}, int64_t{199}, int64_t{200}, int64_t{397}, int64_t{398},
                      int64_t{399}, std::numeric_limits<int64_t>::max()})
        probes.emplace_back(k);
    expectSameAnswers(tree, root, probes);

    // Removals rebalance pages and shrink an id chain back inline.
    for (int64_t k = 100; k < 200; k += 2) ASSERT_TRUE(tree.remove(root, PropertyValue(k), 1000 * k + 1));
    for (int i = 2; i <= 6; ++i) ASSERT_TRUE(tree.remove(root, PropertyValue(int64_t{20}), 20000 + i));
    probes.emplace_back(int64_t{100});
    probes.emplace_back(int64_t{150});
    // Pending pages first, then the same pages saved.
    expectSameAnswers(tree, root, probes);
    saveAll();
    expectSameAnswers(tree, root, probes);
}

TEST_F(BTreeInPlaceTest, StringKeysAnswerAsDecoded) {
    IndexTreeManager tree(dm, 2, PropertyType::STRING);
    int64_t root = 0;
    // Short names inline, long ones (28 bytes and more) in key chains: the
    // search in place leaves those pages to the decoded search.
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) names.push_back("p" + std::to_string(1000 + 3 * i));
    names.push_back(std::string(40, 'z'));
    for (size_t i = 0; i < names.size(); ++i) root = tree.insert(root, PropertyValue(names[i]), int64_t(i) + 1);
    saveAll();
    std::vector<PropertyValue> probes;
    for (const std::string& s : {std::string(), std::string("p"), std::string("p1000"), std::string("p1001"),
                                 std::string("p1450"), std::string("p1897"), std::string("p1898"),
                                 std::string("q"), std::string(40, 'z'), std::string(41, 'z')})
        probes.emplace_back(s);
    expectSameAnswers(tree, root, probes);
}

TEST_F(BTreeInPlaceTest, DoubleAndBooleanKeysAnswerAsDecoded) {
    IndexTreeManager doubles(dm, 2, PropertyType::DOUBLE);
    int64_t root = 0;
    for (int i = 0; i < 150; ++i) root = doubles.insert(root, PropertyValue(i * 0.5 - 10), i + 1);
    root = doubles.insert(root, PropertyValue(std::numeric_limits<double>::quiet_NaN()), 999);
    IndexTreeManager booleans(dm, 2, PropertyType::BOOLEAN);
    int64_t flags = 0;
    for (int i = 0; i < 12; ++i) flags = booleans.insert(flags, PropertyValue(i % 3 == 0), i + 1);
    saveAll();
    std::vector<PropertyValue> probes;
    for (double d : {-11.0, -10.0, -9.75, 0.0, 0.25, 64.5, 65.0, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()})
        probes.emplace_back(d);
    expectSameAnswers(doubles, root, probes);
    expectSameAnswers(booleans, flags, {PropertyValue(false), PropertyValue(true)});
}

TEST_F(BTreeInPlaceTest, DamageFoundInPlaceIsReportedAsByTheDecodedSearch) {
    IndexTreeManager tree(dm, 2, PropertyType::INTEGER);
    int64_t root = 0;
    for (int64_t k = 0; k < 40; ++k) root = tree.insert(root, PropertyValue(k), k + 1);
    // A leaf that names the wrong parent: the descent refuses it whichever
    // way it reads the page.
    const int64_t leafId = tree.findLeafNode(root, PropertyValue(int64_t{39}));
    Index leaf = page(leafId);
    leaf.setParentId(leafId);
    dm->updateIndexEntity(leaf);
    saveAll();
    for (int pass = 0; pass < 2; ++pass) {
        try {
            tree.find(root, PropertyValue(int64_t{39}));
            FAIL() << "a damaged tree was read";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("as its parent, but"), std::string::npos) << e.what();
        }
    }
}

// The fixed fields a record may hold: fromRecord takes exactly those the
// decoder takes.
TEST(IndexPageView, RecordFieldsAreTakenAsTheDecoderTakesThem) {
    struct Case {
        uint8_t nodeType, active, level;
        uint32_t entryCount, childCount, dataSize;
    };
    const Case cases[] = {
        {1, 1, 0, 0, 0, 0},   {1, 1, 0, 2, 0, 12},  {1, 1, 0, 3, 0, 12},  {1, 1, 1, 0, 0, 0},
        {1, 1, 0, 0, 1, 8},   {1, 0, 0, 0, 0, 0},   {1, 2, 0, 0, 0, 0},   {2, 1, 0, 0, 0, 0},
        {0, 1, 1, 0, 0, 0},   {0, 1, 0, 0, 0, 0},   {0, 1, 0, 1, 0, 0},   {0, 1, 1, 1, 2, 18},
        {0, 1, 1, 1, 2, 17},  {0, 1, 0, 1, 2, 18},  {0, 1, 1, 2, 2, 18},  {1, 1, 0, 0, 0, 206},
    };
    for (const Case& c : cases) {
        uint8_t record[Index::RECORD_SIZE] = {};
        record[0] = 7;
        utils::storeLE<uint32_t>(reinterpret_cast<char*>(record) + 36, c.entryCount);
        utils::storeLE<uint32_t>(reinterpret_cast<char*>(record) + 40, c.childCount);
        utils::storeLE<uint32_t>(reinterpret_cast<char*>(record) + 44, c.dataSize);
        record[48] = c.level;
        record[49] = c.nodeType;
        record[50] = c.active;
        bool decodes = true;
        try {
            Index::deserializeFromBuffer(reinterpret_cast<const char*>(record));
        } catch (const std::runtime_error&) {
            decodes = false;
        }
        Index::View view;
        EXPECT_EQ(Index::View::fromRecord(record, view), decodes)
            << int(c.nodeType) << " " << int(c.active) << " " << int(c.level) << " " << c.entryCount << " "
            << c.childCount << " " << c.dataSize;
    }
}

}  // namespace
}  // namespace graph::test
