/*
 * Checks the exact form in which a vector index's configuration, pointers, payloads and quantizer
 * are stored. The tests write through a registry, then read the system state, the node map and the
 * blob chains directly, so a change of layout fails even if the registry could still read its own
 * output. Creating another registry of the same name forces a read from storage, because it starts
 * without the first one's cache.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <variant>

#include "core/blob.hpp"
#include "storage/btree/index_tree_manager.hpp"
#include "storage/graph/entity_managers.hpp"
#include "vector/product_quantizer.hpp"
#include "vector_fixture.hpp"

namespace graph::test {
namespace {

using vector::BFloat16;
using vector::VectorBlobPtrs;
using vector::VectorIndexConfig;

// The eight bytes of v, lowest first. The cast to unsigned keeps the shifts well defined for
// negative values: -1 gives eight 0xFF bytes.
std::string le64(int64_t v) {
    std::string out;
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * b)) & 0xFF));
    return out;
}

class VectorIndexRegistryTest : public VectorStoreTest {};

TEST_F(VectorIndexRegistryTest, ReadingANameWithoutStateWritesNothing) {
    const auto r = registry("none");
    EXPECT_EQ(r->getConfig().dim, 0u);
    EXPECT_EQ(r->getBlobPtrs(5), VectorBlobPtrs{});
    EXPECT_TRUE(r->getAllNodeIds(10).empty());
    // The lookups above answer with defaults, and none of them may create state for the name as a
    // side effect.
    EXPECT_TRUE(state().getAll("sys.vector.idx.none").empty());
}

TEST_F(VectorIndexRegistryTest, ConfigurationIsStoredAsSevenTypedFields) {
    const auto r = registry("v");
    VectorIndexConfig c;
    c.dim = 4;
    c.metric = 2;
    c.entry = 9;
    r->updateConfig(c);
    const PropertyMap stored = state().getAll("sys.vector.idx.v");
    // Types count as much as values here: numbers are int64_t, trained is a bool, and fields left
    // unset are written with their defaults.
    const PropertyMap expected{{"dim", int64_t{4}}, {"metric", int64_t{2}}, {"pq_m", int64_t{0}},
                               {"map_root", int64_t{0}}, {"entry", int64_t{9}}, {"cb_key", std::string()},
                               {"trained", false}};
    EXPECT_EQ(stored, expected);

    // An integer is accepted for the flag too, whereas text in a numeric field makes the
    // registry's construction throw.
    EXPECT_TRUE(VectorIndexConfig::fromProperties({{"trained", int64_t{1}}}).trained);
    state().set<std::string>("sys.vector.idx.bad", "dim", "four");
    EXPECT_THROW(registry("bad"), std::bad_variant_access);
}

TEST_F(VectorIndexRegistryTest, PointerRecordsAreTwentyFourBytesNamedByTheNodeMap) {
    const auto r = registry("v");
    VectorIndexConfig c;
    c.dim = 2;
    r->updateConfig(c);
    r->setBlobPtrs(7, {1, 2, 3});
    const int64_t root = r->getConfig().map_root;
    ASSERT_NE(root, 0);
    EXPECT_EQ(state().getAll("sys.vector.idx.v").at("map_root"), PropertyValue(root));

    query::indexes::IndexTreeManager map(db->getStorage()->getDataManager(), 6, PropertyType::INTEGER);
    // The map leads from node id to the head of a blob chain, and that chain holds the three
    // pointers as 24 bytes.
    auto heads = map.find(root, PropertyValue(int64_t{7}));
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(chain(heads[0]), le64(1) + le64(2) + le64(3));

    r->setBlobPtrs(7, {4, 5, 6});
    // The root is read again, as a write to the tree may change it. A single head shows that the
    // second write replaced the entry and did not add one.
    heads = map.find(r->getConfig().map_root, PropertyValue(int64_t{7}));
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(chain(heads[0]), le64(4) + le64(5) + le64(6));
    // A registry with an empty cache reads the record from the file.
    EXPECT_EQ(registry("v")->getBlobPtrs(7), (VectorBlobPtrs{4, 5, 6}));

    r->setBlobPtrs(3, {});
    EXPECT_EQ(r->getBlobPtrs(3), VectorBlobPtrs{});
    // A node whose pointers are all zero is still listed. Ids come in ascending order, not in
    // order of insertion, and the limit keeps the lowest.
    EXPECT_EQ(r->getAllNodeIds(10), (std::vector<int64_t>{3, 7}));
    EXPECT_EQ(r->getAllNodeIds(1), (std::vector<int64_t>{3}));
}

TEST_F(VectorIndexRegistryTest, PayloadsHaveTheirStoredBytes) {
    const auto r = registry("v");
    const int64_t raw = r->saveRawVector({BFloat16(1.0f), BFloat16(-2.5f), BFloat16(0.1f)});
    // Two bytes per component, low byte first: 1.0 is 0x3F80 and is stored as 80 3F. The explicit
    // length is needed where a literal contains zero bytes, as in the adjacency below.
    EXPECT_EQ(chain(raw), std::string("\x80\x3F\x20\xC0\xCC\x3D", 6));
    EXPECT_EQ(toFloat(r->loadRawVector(raw)), (std::vector<float>{1.0f, -2.5f, 0.099609375f}));

    const int64_t adj = r->saveAdjacency({5, -1});
    // A four-byte count comes before the neighbour ids. Quantizer codes have no such header, so
    // their number is the length of the chain.
    EXPECT_EQ(chain(adj), std::string("\x02\0\0\0", 4) + le64(5) + le64(-1));
    EXPECT_EQ(r->loadAdjacency(adj), (std::vector<int64_t>{5, -1}));

    const int64_t pq = r->savePQCodes({1, 255});
    EXPECT_EQ(chain(pq), std::string("\x01\xFF", 2));
    EXPECT_EQ(r->loadPQCodes(pq), (std::vector<uint8_t>{1, 255}));

}

TEST_F(VectorIndexRegistryTest, ShortPayloadsReadSafely) {
    const auto r = registry("v");
    // Seven bytes make three whole components, and the odd byte is dropped.
    EXPECT_EQ(r->loadRawVector(rawChain(std::string(7, '\x01'))).size(), 3u);
    EXPECT_TRUE(r->loadAdjacency(rawChain("abc")).empty());
    EXPECT_TRUE(r->loadAdjacency(0).empty());
    EXPECT_TRUE(r->loadRawVector(0).empty());
    EXPECT_TRUE(r->loadPQCodes(0).empty());
    // The count promises three ids but only one follows. This throws, while a payload too short
    // for the count itself reads as empty.
    const int64_t truncated = rawChain(std::string("\x03\0\0\0", 4) + le64(1));
    EXPECT_THROW(r->loadAdjacency(truncated), std::runtime_error);
}

TEST_F(VectorIndexRegistryTest, QuantizerIsStoredOnlyOnceTrained) {
    const auto r = registry("v");
    VectorIndexConfig c;
    c.dim = 16;
    r->updateConfig(c);
    EXPECT_EQ(r->loadQuantizer(), nullptr);

    vector::NativeProductQuantizer q(16, 2, 256);
    q.train(seededVectors(300, 16, 1), nullptr);
    r->saveQuantizer(q);
    EXPECT_TRUE(r->getConfig().trained);
    EXPECT_EQ(r->getConfig().cb_key, "sys.vector.idx.v.codebook");
    const std::string data = state().get<std::string>("sys.vector.idx.v.codebook", "data", "");
    // A header of 25 bytes, then 2 subspaces * 256 centroids * 8 floats * 4 bytes = 16384.
    EXPECT_EQ(data.size(), 25u + 16384u);
    const auto loaded = registry("v")->loadQuantizer();
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getCodebooks(), q.getCodebooks());

    // Keeps only the header and changes the subspace count from 2 to 3, which does not divide 16.
    // The exception type shows that the split is checked before the absent centroids are missed.
    std::string bad = data.substr(0, 25);
    bad[8] = 3;
    state().set<std::string>("sys.vector.idx.v.codebook", "data", bad, true);
    EXPECT_THROW(registry("v")->loadQuantizer(), std::invalid_argument);
}

} // namespace
} // namespace graph::test
