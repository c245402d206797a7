/*
 * Checks that reading a chosen set of property keys gives the same result as reading the whole map
 * and filtering it afterwards. The decoder tests work on raw bytes: a map is encoded or damaged,
 * then read by the selective decoder, the in-place locator and the full read, and results or error
 * texts are compared. The storage tests build three nodes and two edges in a fixture and run one
 * comparison helper after saves, reopens and changes, and under a snapshot. That helper takes its
 * expected values from a full read at that moment, so a test may change the data between calls.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/selected_value.hpp"
#include "core/serializer.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/state/property_map_encoding.hpp"
#include "storage/graph_storage_fixture.hpp"
#include "storage/pager/flush_snapshot.hpp"
#include "storage/pager/persistence_manager.hpp"

namespace graph::storage::test {
namespace {

using Keys = std::vector<std::string>;
using List = PropertyValue::List;

// Builds the expected result of a selective read from a full one. A key absent from the map adds
// no entry, and a key listed twice adds one, as emplace ignores the second.
PropertyMap only(const PropertyMap& from, const Keys& keys) {
    PropertyMap out;
    for (const std::string& key : keys) {
        const auto it = from.find(key);
        if (it != from.end()) out.emplace(key, it->second);
    }
    return out;
}

// The outcome of one read: its map, or its error text.
struct Outcome {
    PropertyMap map;
    std::string error;
    bool operator==(const Outcome& other) const { return map == other.map && error == other.error; }
};

// Turns a read into a comparable value. When the read throws, the assignment does not happen, so
// the map stays empty and just the error text is set. Exceptions other than std::runtime_error
// pass through and fail the test.
template <class Read>
Outcome outcomeOf(Read read) {
    Outcome outcome;
    try {
        outcome.map = read();
    } catch (const std::runtime_error& e) {
        outcome.error = e.what();
    }
    return outcome;
}

// GoogleTest finds this overload by argument-dependent lookup and uses it to print an Outcome when
// a comparison fails.
void PrintTo(const Outcome& outcome, std::ostream* os) {
    *os << (outcome.error.empty() ? PropertyValue(outcome.map).toString() : outcome.error);
}

Outcome selectedFrom(const std::string& data, const Keys& keys) {
    return outcomeOf([&] {
        const char* pos = data.data();
        return utils::decodeSelectedProperties(pos, data.data() + data.size(), keys);
    });
}

// The same keys found in place and built from where they lie; an integer
// read in place must be the one the decoder builds.
Outcome locatedFrom(const std::string& data, const Keys& keys) {
    return outcomeOf([&] {
        const char* pos = data.data();
        const char* const end = data.data() + data.size();
        // One slot per key, in the order of keys. A slot still null after the call stands for a
        // key the map does not have.
        std::vector<const char*> found(keys.size(), nullptr);
        utils::locateSelectedValues(pos, end, keys, found.data());
        PropertyMap map;
        for (size_t k = 0; k < keys.size(); ++k) {
            const SelectedValue value{found[k], end, nullptr};
            if (value.missing()) continue;
            const PropertyValue built = value.decode();
            int64_t inPlace = 0;
            // integer() has to report success for exactly those values that decode to int64_t, so
            // a double or a bool must be refused here as well.
            EXPECT_EQ(value.integer(inPlace), built.holds<int64_t>()) << keys[k];
            if (built.holds<int64_t>()) {
                EXPECT_EQ(inPlace, built.get<int64_t>());
            }
            EXPECT_EQ(value.isNull(), built.isNull()) << keys[k];
            // The same key may be asked twice, in which case the later slot overwrites the earlier
            // one.
            map.insert_or_assign(keys[k], built);
        }
        return map;
    });
}

std::string encodeMap(const PropertyMap& map) {
    std::ostringstream out;
    serializeProperties(out, map);
    return out.str();
}

// The list and the map are nested, and the values differ in encoded length, so passing over an
// entry that was not asked for takes more than a fixed step.
PropertyMap everyKind() {
    return {{"n", PropertyValue()},
            {"b", true},
            {"i", int64_t{-7}},
            {"f", 2.5},
            {"s", "text"},
            {"l", List{PropertyValue(), List{1, "x"}}},
            {"m", PropertyValue::Map{{"k", TemporalDate(3)}, {"j", List{}}}},
            {"d", TemporalDate(-2)},
            {"t", TemporalDateTime(1234)},
            {"u", TemporalDuration(1, -2, 3)}};
}

// The sets go from no key, through a missing key and mixtures, to all ten keys of everyKind(). The
// empty set matters because the reader must still walk to the end of the map and notice damage on
// the way.
const std::vector<Keys> kKeySets = {
    {}, {"absent"}, {"s"}, {"u", "l", "absent"}, {"m", "n", "t"}, {"n", "b", "i", "f", "s", "l", "m", "d", "t", "u"}};

TEST(SelectedPropertiesDecoder, KeepsTheAskedKeysOfEveryValueKindAndEndsWhereTheMapEnds) {
    const PropertyMap map = everyKind();
    const std::string data = encodeMap(map) + "\x2A";  // a byte that follows the map
    for (const Keys& keys : kKeySets) {
        SCOPED_TRACE(PropertyValue(List(keys.begin(), keys.end())).toString());
        const char* pos = data.data();
        EXPECT_EQ(utils::decodeSelectedProperties(pos, data.data() + data.size(), keys), only(map, keys));
        // The cursor has to stop on the added byte, even when no key is asked or the asked ones
        // were found early, so that a caller can go on reading behind the map.
        EXPECT_EQ(pos, data.data() + data.size() - 1);
        EXPECT_EQ(locatedFrom(data, keys), (Outcome{only(map, keys), ""}));
        std::vector<const char*> found(keys.size(), nullptr);
        const char* located = data.data();
        utils::locateSelectedValues(located, data.data() + data.size(), keys, found.data());
        EXPECT_EQ(located, data.data() + data.size() - 1);
    }
}

// The count takes 4 bytes. An entry takes 4 for the key length, 1 for the key, 1 for the type and
// 8 for the integer, which makes 14, so the data has 4 + 2 * 14 = 32 bytes. The length is passed
// because the literal holds zero bytes, at which a plain C string would end.
TEST(SelectedPropertiesDecoder, ARepeatedKeyKeepsItsLaterValueAsTheFullReadDoes) {
    // Two entries "a": 1, then "a": 2.
    const std::string data(
        "\x02\0\0\0"
        "\x01\0\0\0a\x03\x01\0\0\0\0\0\0\0"
        "\x01\0\0\0a\x03\x02\0\0\0\0\0\0\0",
        4 + 2 * 14);
    std::istringstream in(data);
    const PropertyMap full = deserializeProperties(in);
    EXPECT_EQ(full, (PropertyMap{{"a", 2}}));
    EXPECT_EQ(selectedFrom(data, {"a"}).map, full);
    EXPECT_EQ(locatedFrom(data, {"a"}).map, full);
    EXPECT_EQ(locatedFrom(data, {"a", "a"}).map, full);
}

// Every cut and every single-byte change of a small map, in a chain's byte
// form and in a record slot: the selective read fails with the full read's
// error, or gives the full read's entries.
TEST(SelectedPropertiesDecoder, DamagedBytesFailAsTheFullReadFails) {
    const std::string clean = encodeMap(everyKind());
    // The slot below has 256 bytes and the map starts at offset 21, which leaves 235. A longer map
    // would make replace() lengthen the slot.
    ASSERT_LE(clean.size(), 235u);
    std::vector<std::string> damaged;
    for (size_t cut = 0; cut < clean.size(); ++cut) damaged.push_back(clean.substr(0, cut));
    for (size_t at = 0; at < clean.size(); ++at) {
        // The new byte may equal the old one, which leaves the map whole. The checks below cover
        // that too, as they compare with the full read instead of expecting a failure.
        for (const char byte : {'\x00', '\x02', '\x07', '\x0C', '\xFF'}) {
            std::string changed = clean;
            changed[at] = byte;
            damaged.push_back(changed);
        }
    }
    size_t failures = 0;
    for (const std::string& data : damaged) {
        const Outcome chain = outcomeOf([&] {
            std::istringstream in(data);
            return deserializeProperties(in);
        });
        // The record form: the map behind the 21-byte head, zero padded.
        std::string slot(256, '\0');
        slot[20] = 1;
        // Replacing as many bytes as are put in keeps the slot at 256. A cut map is thus followed
        // by zeros here, while the chain form just ends, so the two forms can fail differently and
        // are compared with their own full reads.
        slot.replace(21, data.size(), data);
        const Outcome record = outcomeOf([&] { return Property::deserializeFromBuffer(slot.data()).getProperties(); });
        const std::string tail = slot.substr(21);
        failures += chain.error.empty() ? 0 : 1;
        for (const Keys& keys : kKeySets) {
            // After a failed full read chain.map is empty, so the expected Outcome is the error
            // alone, even if the asked keys lie before the damage.
            EXPECT_EQ(selectedFrom(data, keys), (Outcome{only(chain.map, keys), chain.error}));
            EXPECT_EQ(selectedFrom(tail, keys), (Outcome{only(record.map, keys), record.error}));
            EXPECT_EQ(locatedFrom(data, keys), (Outcome{only(chain.map, keys), chain.error}));
            EXPECT_EQ(locatedFrom(tail, keys), (Outcome{only(record.map, keys), record.error}));
        }
    }
    // There is one cut for each length from 0 to size - 1, so a count above clean.size() needs at
    // least one failure from the changed bytes.
    EXPECT_GT(failures, clean.size());  // the cuts alone all fail
}

// Reads through the data manager: each asked key holds the full read's
// value, from every source a map can come from.
class SelectedPropertyReads : public GraphStorageTest {
protected:
    // The nodes are added one after another because the range reads from small to bare rely on
    // consecutive ids. Nothing is saved here, so a test chooses whether it reads pending or stored
    // maps.
    SelectedPropertyReads() {
        small = addNode().getId();
        dm->addNodeProperties(small, {{"name", "Ann"}, {"age", 30}, {"tags", List{"x", 1}}});
        large = addNode().getId();
        dm->addNodeProperties(large, {{"name", "Big"}, {"bio", std::string(600, 'b')}, {"n", 1}});
        bare = addNode().getId();
        smallEdge = addEdge(small, large).getId();
        dm->addEdgeProperties(smallEdge, {{"since", 1999}, {"name", "e"}});
        largeEdge = addEdge(large, small).getId();
        dm->addEdgeProperties(largeEdge, {{"note", std::string(400, 'n')}, {"since", 2001}});
    }

    void expectSelectionsMatch() const {
        const std::vector<Keys> keySets = {{},
                                           {"absent"},
                                           {"name"},
                                           {"age", "bio", "since", "absent"},
                                           {"name", "age", "tags", "bio", "n", "since", "note"}};
        for (const int64_t id : {small, large, bare}) {
            const Node node = dm->getNode(id);
            const PropertyMap full = dm->getNodeProperties(node);
            for (const Keys& keys : keySets) EXPECT_EQ(dm->getNodeProperties(node, keys), only(full, keys)) << id;
        }
        // The walk of nodes with their asked entries, and the walk of values,
        // whose stored records are read in place where their segment is held.
        ASSERT_EQ(bare, small + 2);
        for (const Keys& keys : keySets) {
            // The range includes both ends, so small to small + 2 yields three nodes, bare among
            // them with an empty map.
            const std::vector<Node> walked = dm->getNodesWithSelectedProperties(small, bare, keys, {});
            ASSERT_EQ(walked.size(), 3u);
            for (const Node& node : walked) {
                EXPECT_EQ(node.getProperties(), only(dm->getNodeProperties(dm->getNode(node.getId())), keys))
                    << node.getId();
            }
        }
        // Per node the full read's value of each key, null where it has none.
        for (const Keys& keys : keySets) {
            std::vector<PropertyValue> values;
            ASSERT_EQ(dm->readSelectedNodeValues(small, bare, keys, {}, values), 3u);
            // With no key asked, three rows are still counted but no value is stored.
            ASSERT_EQ(values.size(), 3 * keys.size());
            for (size_t row = 0; row < 3; ++row) {
                const PropertyMap full = dm->getNodeProperties(dm->getNode(small + static_cast<int64_t>(row)));
                for (size_t k = 0; k < keys.size(); ++k) {
                    const auto it = full.find(keys[k]);
                    // Values lie row by row, keys.size() to a row. With five keys, the value of
                    // row 2 and key 1 is at 2 * 5 + 1 = 11.
                    EXPECT_EQ(values[row * keys.size() + k], it != full.end() ? it->second : PropertyValue())
                        << row << " " << keys[k];
                }
            }
        }
        for (const int64_t id : {smallEdge, largeEdge}) {
            const Edge edge = dm->getEdge(id);
            const PropertyMap full = dm->getEdgeProperties(edge);
            for (const Keys& keys : keySets) EXPECT_EQ(dm->getEdgeProperties(edge, keys), only(full, keys)) << id;
        }
    }

    int64_t small = 0, large = 0, bare = 0, smallEdge = 0, largeEdge = 0;
};

TEST_F(SelectedPropertyReads, PendingSavedAndCachedMapsGiveTheFullReadsKeys) {
    // Pins down what the fixture relies on: one map lies in a blob and the other in a property
    // entity, so the comparisons reach both ways of storing a map.
    ASSERT_EQ(dm->getNode(large).getPropertyStorageType(), PropertyStorageType::BLOB);
    ASSERT_EQ(dm->getNode(small).getPropertyStorageType(), PropertyStorageType::PROPERTY_ENTITY);
    expectSelectionsMatch();
    save();
    expectSelectionsMatch();  // through the page cache
    for (const size_t pageCache : {size_t{0}, kPageCache}) {
        reopen(pageCache);
        expectSelectionsMatch();  // from the file
    }
}

TEST_F(SelectedPropertyReads, ChangesOverSavedMapsAndSnapshotsGiveTheFullReadsKeys) {
    save();
    dm->addNodeProperties(small, {{"age", 31}});
    dm->removeNodeProperty(large, "n");
    dm->addEdgeProperties(largeEdge, {{"since", 2002}});
    expectSelectionsMatch();

    // The snapshot takes in the unsaved changes above, with age 31. The changes after it must stay
    // invisible while it is current.
    const std::shared_ptr<CommittedSnapshot> snapshot = dm->getPersistenceManager()->captureCommittedSnapshot();
    dm->addNodeProperties(small, {{"age", 32}, {"name", "Anna"}});
    dm->addNodeProperties(large, {{"bio", "short"}});
    // This is a plain pointer, so the snapshot must live until it is set back to null. A failed
    // ASSERT in the helper returns just from the helper, so the reset below still runs.
    DataManager::currentSnapshot_ = snapshot.get();
    expectSelectionsMatch();
    EXPECT_EQ(dm->getNodeProperties(dm->getNode(small), {"age"}), (PropertyMap{{"age", 31}}));
    DataManager::currentSnapshot_ = nullptr;
    expectSelectionsMatch();
}

TEST_F(SelectedPropertyReads, CarriedEntriesLieUnderTheStoredOnes) {
    save();
    Node node = dm->getNode(small);
    // This changes the local copy alone. The name is both carried and stored, and the stored Ann
    // wins, while "only" comes from the copy and age from storage.
    node.setProperties({{"name", "carried"}, {"only", "c"}});
    const Keys keys = {"name", "only", "age"};
    EXPECT_EQ(dm->getNodeProperties(node, keys), only(dm->getNodeProperties(node), keys));
    EXPECT_EQ(dm->getNodeProperties(node, keys), (PropertyMap{{"name", "Ann"}, {"only", "c"}, {"age", 30}}));
}

TEST_F(SelectedPropertyReads, NoKeyAskedReadsNoStorageAndAskedKeysFailAsTheFullRead) {
    save();
    const Node node = dm->getNode(large);
    // The node copy keeps the id of the blob deleted here, so following it has to fail. That
    // separates an empty key set, which must succeed, from a set with an absent key, which must
    // give the full read's error.
    Blob head = dm->getBlob(node.getPropertyEntityId());
    dm->deleteBlob(head);
    EXPECT_TRUE(dm->getNodeProperties(node, {}).empty());
    const Outcome full = outcomeOf([&] { return dm->getNodeProperties(node); });
    ASSERT_FALSE(full.error.empty());
    EXPECT_EQ(outcomeOf([&] { return dm->getNodeProperties(node, {"absent"}); }), full);
}

}  // namespace
}  // namespace graph::storage::test
