/*
 * Tests the reads that fetch many records at once, from planning which file segments to read
 * together up to loading whole ranges of nodes with their properties. The grouping tests work on
 * made-up segment lists, while the rest run on 1,500 saved nodes. Bulk loads by id or range are
 * checked to see the file as last saved, whereas the full read with properties must also follow
 * pending changes and a captured read-only view. Where a thread pool can be passed, the results
 * must be the same with and without one. Several tests therefore depend on whether save() comes
 * before or after a change.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "storage/file/coalesced_group.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file/segment_index_manager.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph_storage_fixture.hpp"
#include "storage/pager/flush_snapshot.hpp"
#include "storage/pager/persistence_manager.hpp"
#include "util/thread_pool.hpp"

namespace graph::storage::test {
namespace {

// Offsets in the grouping tests are built from this size, because two segments share a run only
// when their offsets differ by exactly one segment.
constexpr uint64_t kSegment = DatabaseFileLayout::SEGMENT_SIZE;  // 131,200

using Segments = std::vector<SegmentIndexManager::SegmentIndex>;

// Requests are positions in the segment list, and requestIndices are positions in the request
// list, so a caller can put what it read back in the order it asked.
TEST(CoalescedGroups, OnlyExactlyConsecutiveSegmentsShareARun) {
    const uint64_t a = 128;
    // Segment-index list positions 0..3 at A, A + 1, A + 3 and A + 4 segments.
    const Segments segments = {{1, 512, a}, {513, 1024, a + kSegment}, {1025, 1536, a + 3 * kSegment},
                               {1537, 2048, a + 4 * kSegment}};
    struct Group {
        uint64_t start;
        uint64_t count;
        std::vector<uint64_t> requestIndices;
    };
    struct Case {
        const char* name;
        std::vector<uint64_t> requests;
        std::vector<Group> groups;
    };
    // For requests {2, 0, 1}, segments 0 and 1 were asked for at positions 1 and 2, and they
    // adjoin, which gives the run {a, 2, {1, 2}}. Segment 2 lies two segments further on and forms
    // its own run with position 0. A repeated segment has the same offset as its predecessor, not
    // the next one, so it cannot extend the run.
    const std::vector<Case> cases = {
        {"nothing asked", {}, {}},
        {"in order", {0, 1, 2}, {{a, 2, {0, 1}}, {a + 3 * kSegment, 1, {2}}}},
        {"any order gives the same runs", {2, 0, 1}, {{a, 2, {1, 2}}, {a + 3 * kSegment, 1, {0}}}},
        {"a gap splits", {0, 3}, {{a, 1, {0}}, {a + 4 * kSegment, 1, {1}}}},
        {"all four", {3, 2, 1, 0}, {{a, 2, {3, 2}}, {a + 3 * kSegment, 2, {1, 0}}}},
        {"a segment asked twice starts a second run", {1, 1}, {{a + kSegment, 1, {0}}, {a + kSegment, 1, {1}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<CoalescedGroup> groups = buildCoalescedGroups(c.requests, segments);
        ASSERT_EQ(groups.size(), c.groups.size());
        for (size_t i = 0; i < groups.size(); ++i) {
            EXPECT_EQ(groups[i].startOffset, c.groups[i].start);
            EXPECT_EQ(groups[i].segmentCount, c.groups[i].count);
            EXPECT_EQ(groups[i].requestIndices, c.groups[i].requestIndices);
        }
    }
    // The list has positions 0 to 3, so 4 is the first invalid one.
    EXPECT_THROW(buildCoalescedGroups({4}, segments), std::out_of_range);
}

// With at most two segments a piece, the run of five becomes 2 + 2 + 1, starting 0, 2 and 4
// segments into the run, and the single-segment run stays whole. Each piece keeps its own slice of
// the request positions, in the order they had.
TEST(CoalescedGroups, SplittingCutsRunsIntoPiecesInOrder) {
    const std::vector<CoalescedGroup> runs = {{128, 5, {4, 3, 2, 1, 0}}, {128 + 9 * kSegment, 1, {5}}};
    const std::vector<CoalescedGroup> pieces = splitCoalescedGroups(runs, 2);
    ASSERT_EQ(pieces.size(), 4u);
    const std::vector<uint64_t> starts = {128, 128 + 2 * kSegment, 128 + 4 * kSegment, 128 + 9 * kSegment};
    const std::vector<std::vector<uint64_t>> indices = {{4, 3}, {2, 1}, {0}, {5}};
    for (size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(pieces[i].startOffset, starts[i]);
        EXPECT_EQ(pieces[i].segmentCount, indices[i].size());
        EXPECT_EQ(pieces[i].requestIndices, indices[i]);
    }
    // A limit of 0 acts as 1: five pieces from the first run and one from the second.
    EXPECT_EQ(splitCoalescedGroups(runs, 0).size(), 6u) << "a piece holds at least one segment";
}

// 1,500 saved nodes, each with one small property record (three segments
// of property records).
class BulkLoad : public GraphStorageTest {
protected:
    static constexpr int kNodes = 1500;

    void SetUp() override {
        std::vector<Node> nodes(kNodes);
        // Node i stores n = i, so a loaded value tells which node it belongs to.
        for (int i = 0; i < kNodes; ++i) nodes[i].setProperties({{"n", PropertyValue(int64_t{i})}});
        dm->addNodes(nodes);
        // The ids are read after addNodes has filled them in. Both lists share the index i, which
        // the tests use to go from a node to its record.
        for (const Node& node : nodes) {
            recordIds.push_back(node.getPropertyEntityId());
            nodeIds.push_back(node.getId());
        }
        // Bulk loads by id read the saved file, so without this save they would find nothing.
        storage->save();
    }

    std::vector<int64_t> recordIds;
    std::vector<int64_t> nodeIds;
};

TEST_F(BulkLoad, PropertyRecordsComeBackByIdOnEveryRoad) {
    const Segments segments = dm->getSegmentIndexManager()->getSegmentIndexForType(2);
    // Guards the setup: with fewer segments the loads below would not spread over several of them.
    ASSERT_GE(segments.size(), 3u);
    concurrent::ThreadPool one(1);
    concurrent::ThreadPool three(3);

    // Every other record, the first twice, and ids that lie in no segment.
    std::vector<int64_t> wanted;
    for (size_t i = 0; i < recordIds.size(); i += 2) wanted.push_back(recordIds[i]);
    wanted.push_back(recordIds[0]);
    wanted.push_back(999999);
    wanted.push_back(-5);

    // The cast gives the list a single element type, which the loop needs to deduce it. The null
    // pointer stands for a load without a pool.
    for (concurrent::ThreadPool* pool : {static_cast<concurrent::ThreadPool*>(nullptr), &one, &three}) {
        SCOPED_TRACE(pool == nullptr ? 0 : pool->getThreadCount());
        const std::unordered_map<int64_t, Property> found = dm->bulkLoadPropertyEntities(wanted, pool);
        // 1,500 records taken every other one make 750. The repeated id and the two unknown ids
        // add no entries.
        ASSERT_EQ(found.size(), (recordIds.size() + 1) / 2);
        for (size_t i = 0; i < recordIds.size(); i += 2) {
            const auto it = found.find(recordIds[i]);
            ASSERT_NE(it, found.end()) << recordIds[i];
            EXPECT_EQ(it->second.getId(), recordIds[i]);
            EXPECT_EQ(it->second.getEntityId(), nodeIds[i]);
            EXPECT_EQ(it->second.getProperties(), (PropertyMap{{"n", PropertyValue(static_cast<int64_t>(i))}}));
        }
        // Filling nodes from the loaded records gives their maps.
        const Node node = dm->getNode(nodeIds[2]);
        EXPECT_EQ(dm->getNodePropertiesFromMap(node, found), (PropertyMap{{"n", PropertyValue(int64_t{2})}}));
        // Ids of one segment only take the serial road on any pool.
        EXPECT_EQ(dm->bulkLoadPropertyEntities({recordIds[0], recordIds[1]}, pool).size(), 2u);
    }
    EXPECT_TRUE(dm->bulkLoadPropertyEntities({}, &three).empty());
    // Ids that match no segment give an empty result, just as an empty request does.
    EXPECT_TRUE(dm->bulkLoadPropertyEntities({999999, 1000000}, &three).empty());
}

TEST_F(BulkLoad, PropertyMapsComeBackInRequestOrder) {
    dm->addNodeProperties(nodeIds[3], {{"m", PropertyValue("x")}});
    storage->save();
    // Adding a property moves the map to another record, so the id noted in SetUp no longer leads
    // to node 3's properties.
    recordIds[3] = dm->getNode(nodeIds[3]).getPropertyEntityId();
    concurrent::ThreadPool three(3);
    // Descending over three segments, one id twice, ids that lie in no segment.
    std::vector<int64_t> wanted = {999999, recordIds[3]};
    // The decrement inside the condition lets the unsigned index run from 1499 down to 0 without
    // wrapping.
    for (size_t i = recordIds.size(); i-- > 0;) wanted.push_back(recordIds[i]);
    wanted.push_back(recordIds[3]);
    wanted.push_back(-5);
    const PropertyMap three3 = {{"m", PropertyValue("x")}, {"n", PropertyValue(int64_t{3})}};
    struct Case {
        std::optional<std::vector<std::string>> keys;
        PropertyMap forThree;
    };
    // No key list and an empty key list mean different things: the first becomes a null pointer
    // and gives whole maps, the second selects nothing and gives empty maps. A key that a record
    // lacks is left out of the result.
    const std::vector<Case> cases = {{std::nullopt, three3},
                                     {std::vector<std::string>{"m"}, {{"m", PropertyValue("x")}}},
                                     {std::vector<std::string>{"absent"}, {}},
                                     {std::vector<std::string>{}, {}}};
    for (const Case& c : cases) {
        for (concurrent::ThreadPool* pool : {static_cast<concurrent::ThreadPool*>(nullptr), &three}) {
            // 99 only marks the case without a key list in the trace.
            SCOPED_TRACE(std::to_string(c.keys ? c.keys->size() : 99) + (pool ? " pool" : " caller"));
            // The result has one map for each requested position, so repeated ids are answered
            // twice and unknown ids leave an empty map in their place.
            const std::vector<PropertyMap> maps = dm->bulkLoadPropertyMaps(wanted, pool, c.keys ? &*c.keys : nullptr);
            ASSERT_EQ(maps.size(), wanted.size());
            EXPECT_TRUE(maps.front().empty());
            EXPECT_TRUE(maps.back().empty());
            EXPECT_EQ(maps[1], c.forThree);
            EXPECT_EQ(maps[maps.size() - 2], c.forThree);
            for (size_t i = 2; i + 2 < maps.size(); ++i) {
                // Undoes the descending order: position 2 belongs to node index 1499 and position
                // 1501 to index 0. The two leading and two trailing positions were checked above.
                const size_t node = recordIds.size() - 1 - (i - 2);
                PropertyMap expected = node == 3 ? three3 : PropertyMap{{"n", PropertyValue(static_cast<int64_t>(node))}};
                // Applies the key list to the expected map by hand, so that a key the node lacks
                // stays absent.
                if (c.keys) {
                    PropertyMap picked;
                    for (const std::string& key : *c.keys) {
                        if (expected.find(key) != expected.end()) picked.insert_or_assign(key, expected.at(key));
                    }
                    expected = picked;
                }
                ASSERT_EQ(maps[i], expected) << node;
            }
        }
    }
    EXPECT_TRUE(dm->bulkLoadPropertyMaps({}, &three, nullptr).empty());
}

TEST_F(BulkLoad, LoadsSeeTheFileAsLastSaved) {
    concurrent::ThreadPool three(3);
    // Unsaved: node 1's map moves to a new record (its old one released),
    // then node 0's record is deleted.
    dm->addNodeProperties(nodeIds[1], {{"n", PropertyValue(int64_t{-1})}});
    const int64_t fresh = dm->getNode(nodeIds[1]).getPropertyEntityId();
    dm->removeNodeProperty(nodeIds[0], "n");
    const int64_t last = recordIds.back();
    // One record deleted, one replaced, one untouched and one new, which together cover what a
    // save can change for a record.
    const std::vector<int64_t> wanted = {recordIds[0], recordIds[1], last, fresh};

    for (concurrent::ThreadPool* pool : {static_cast<concurrent::ThreadPool*>(nullptr), &three}) {
        const auto found = dm->bulkLoadPropertyEntities(wanted, pool);
        EXPECT_TRUE(found.contains(recordIds[0])) << "an unsaved deletion is not seen";
        ASSERT_TRUE(found.contains(recordIds[1]));
        // Before the save the old record still holds 1, although the node's current value is -1.
        EXPECT_EQ(found.at(recordIds[1]).getProperties(), (PropertyMap{{"n", PropertyValue(int64_t{1})}}));
        EXPECT_TRUE(found.contains(last));
        EXPECT_FALSE(found.contains(fresh)) << "an unsaved record is not seen";
    }

    storage->save();
    for (concurrent::ThreadPool* pool : {static_cast<concurrent::ThreadPool*>(nullptr), &three}) {
        // The same four ids now give the opposite answers for the deleted, replaced and new
        // records.
        const auto found = dm->bulkLoadPropertyEntities(wanted, pool);
        EXPECT_FALSE(found.contains(recordIds[0])) << "inactive slots are absent";
        EXPECT_FALSE(found.contains(recordIds[1]));
        ASSERT_TRUE(found.contains(fresh));
        EXPECT_EQ(found.at(fresh).getProperties(), (PropertyMap{{"n", PropertyValue(int64_t{-1})}}));
    }
}

// The full read gives, id by id, what getNode and getNodeProperties give.
void expectFullReadMatchesReadsById(const DataManager& dm, int64_t first, int64_t last) {
    std::vector<Node> expected;
    // Ids start at 1, so a range that begins at 0 or below is read from 1.
    for (int64_t id = std::max<int64_t>(first, 1); id <= last; ++id) {
        Node node = dm.getNode(id);
        // Unknown ids and deleted nodes are skipped here, so the full read must leave them out too
        // and not return blanks for them.
        if (node.getId() == 0 || !node.isActive()) continue;
        node.setProperties(dm.getNodeProperties(id));
        expected.push_back(std::move(node));
    }
    const std::vector<Node> got = dm.getNodesWithProperties(first, last);
    // A fatal failure leaves only this helper. The calling test goes on with its next check.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].getId(), expected[i].getId());
        EXPECT_EQ(got[i].getPropertyEntityId(), expected[i].getPropertyEntityId());
        EXPECT_EQ(got[i].getProperties(), expected[i].getProperties()) << "node " << got[i].getId();
    }
}

TEST_F(BulkLoad, FullReadGivesWhatReadsByIdGive) {
    const int64_t last = nodeIds.back();
    // Unsaved: a new map for one node, a node deleted, a node removed of its
    // only property, a new node past every segment.
    dm->addNodeProperties(nodeIds[700], {{"m", PropertyValue(std::string("x"))}});
    std::vector<Node> fresh(1);
    fresh[0].setProperties({{"n", PropertyValue(int64_t{-7})}});
    // Added before node 5 is deleted, since a batch may take up freed ids. This node has to get
    // the highest id, because top is taken from it.
    dm->addNodes(fresh);
    const Node added = fresh[0];
    Node gone = dm->getNode(nodeIds[5]);
    dm->deleteNode(gone);
    dm->removeNodeProperty(nodeIds[1200], "n");

    const int64_t top = added.getId();
    // A missing node gives a marker map with the key absent, which keeps it apart from a node that
    // is present but has no properties.
    auto mapOf = [](const std::vector<Node>& nodes, int64_t id) {
        const auto it = std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.getId() == id; });
        return it == nodes.end() ? PropertyMap{{"absent", PropertyValue()}} : it->getProperties();
    };

    struct Case {
        const char* state;
        size_t pageCache;
        bool saved;
    };
    // The order matters: the first case must run while the changes are still pending, because the
    // later ones save and reopen the database.
    for (const Case& c : {Case{"unsaved changes", kPageCache, false}, Case{"saved", kPageCache, true},
                          Case{"reopened, no page cache", 0, true}}) {
        SCOPED_TRACE(c.state);
        if (c.saved) {
            save();
            reopen(c.pageCache);
        }
        expectFullReadMatchesReadsById(*dm, 1, top);
        expectFullReadMatchesReadsById(*dm, nodeIds[500], nodeIds[1100]);  // across a segment boundary
        const std::vector<Node> all = dm->getNodesWithProperties(0, top + 100);
        EXPECT_EQ(all.size(), static_cast<size_t>(kNodes));  // one deleted, one added
        EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                                   [](const Node& a, const Node& b) { return a.getId() < b.getId(); }));
        EXPECT_EQ(mapOf(all, added.getId()), (PropertyMap{{"n", PropertyValue(int64_t{-7})}}));
        // The added property joins the existing one and does not replace the map.
        EXPECT_EQ(mapOf(all, nodeIds[700]),
                  (PropertyMap{{"n", PropertyValue(int64_t{700})}, {"m", PropertyValue(std::string("x"))}}));
        // Removing the last property leaves the node in the result with an empty map.
        EXPECT_EQ(mapOf(all, nodeIds[1200]), PropertyMap{});
        const PropertyMap absent{{"absent", PropertyValue()}};
        EXPECT_EQ(mapOf(all, gone.getId()), absent);
    }
    // A range whose end lies before its start is empty, and so is one wholly above the highest id.
    EXPECT_TRUE(dm->getNodesWithProperties(last, last - 1).empty());
    EXPECT_TRUE(dm->getNodesWithProperties(top + 1, top + 10).empty());
}

// Changes made before and after a read-only view was captured, over maps in
// records, in blob chains and none, with holes in and across segments: the
// full read follows every view as reads by id do, before and after a save.
TEST_F(BulkLoad, FullReadFollowsEachViewOverEveryStorageFormAndHole) {
    const std::string longText(300, 'x');  // too long for a record: a blob chain
    for (const int i : {100, 511, 512, 1400}) dm->addNodeProperties(nodeIds[i], {{"bio", PropertyValue(longText)}});
    for (int i = 515; i < 530; ++i) {  // a run of holes in the file
        Node gone = dm->getNode(nodeIds[i]);
        dm->deleteNode(gone);
    }
    // After this save the long texts and the run of 15 deleted nodes are part of the file. The
    // changes that follow are pending on top of it.
    save();

    // Seen by the view and after it.
    dm->addNodeProperties(nodeIds[700], {{"m", PropertyValue(std::string("before"))}});
    dm->addNodeProperties(nodeIds[100], {{"bio", PropertyValue(longText + "y")}});
    dm->removeNodeProperty(nodeIds[1200], "n");
    // These nodes are still active in the file and deleted only in memory, unlike the run above.
    // Index 513 also gives one of the ranges below a deleted id to start on.
    for (const int i : {5, 510, 513, 1499}) {
        Node gone = dm->getNode(nodeIds[i]);
        dm->deleteNode(gone);
    }
    // New nodes on fresh ids above the file's: a batch would otherwise reuse
    // the ids just freed.
    const auto freshId = [&] { return dm->getIdAllocator(EntityType::Node)->allocateBatch(1); };
    std::vector<Node> early(1);
    // The id is set before addNodes so that the node lands above the saved ones and not in one of
    // the holes.
    early[0].setId(freshId());
    early[0].setProperties({{"n", PropertyValue(int64_t{-1})}});
    dm->addNodes(early);
    // The dividing line of the test: changes above belong to the view and changes below do not.
    // The shared pointer has to outlive the scopes that install its raw pointer further down.
    const std::shared_ptr<CommittedSnapshot> view = dm->getPersistenceManager()->captureCommittedSnapshot();
    // Seen only after it.
    dm->addNodeProperties(nodeIds[701], {{"m", PropertyValue(std::string("after"))}});
    // Replaces a text kept in a blob chain with a short one, so the view and the current state
    // must read the same node from different places.
    dm->addNodeProperties(nodeIds[511], {{"bio", PropertyValue(std::string("short now"))}});
    Node late = dm->getNode(nodeIds[702]);
    dm->deleteNode(late);
    std::vector<Node> fresh(1);
    fresh[0].setId(freshId());
    fresh[0].setProperties({{"n", PropertyValue(int64_t{-2})}});
    dm->addNodes(fresh);
    // Allocated after the id of the early node, this is the highest id in use and closes the
    // widest range.
    const int64_t top = fresh[0].getId();

    // Reads a range of one id and returns from the first pass of the loop. The marker map is
    // reached only when the range is empty. Each call reads anew, so it follows the view in force
    // at that moment.
    auto mapOf = [&](int64_t id) {
        for (const Node& n : dm->getNodesWithProperties(id, id)) return n.getProperties();
        return PropertyMap{{"absent", PropertyValue()}};
    };
    const PropertyMap absent{{"absent", PropertyValue()}};
    struct Range {
        int64_t first;
        int64_t last;
    };
    const std::vector<Range> ranges = {{1, top},
                                       {nodeIds[505], nodeIds[535]},  // holes on both sides of a boundary
                                       {nodeIds[513], nodeIds[514]},  // starts on a deleted id
                                       {nodeIds[1495], top + 5}};
    struct Case {
        const char* state;
        bool inView;
        bool saved;
        size_t pageCache;
    };
    // The view is read before any save or reopen. The last two cases reopen with room for one page
    // and for none, so reads cannot lean on a warm cache.
    for (const Case& c : {Case{"pending", false, false, kPageCache}, Case{"read-only view", true, false, kPageCache},
                          Case{"saved, one cached page", false, true, 1}, Case{"saved, no cache", false, true, 0}}) {
        SCOPED_TRACE(c.state);
        if (c.saved) {
            save();
            reopen(c.pageCache);
        }
        // Installs the view for one pass of the loop and clears it in the destructor, so a later
        // case or test does not go on reading through it. Cases outside the view pass null and see
        // the current state.
        struct ViewScope {
            explicit ViewScope(const CommittedSnapshot* snapshot) { DataManager::currentSnapshot_ = snapshot; }
            ~ViewScope() { DataManager::currentSnapshot_ = nullptr; }
        } scope(c.inView ? view.get() : nullptr);
        for (const Range& r : ranges) {
            SCOPED_TRACE(r.first);
            expectFullReadMatchesReadsById(*dm, r.first, r.last);
        }
        // True where the changes made after the capture must be visible, which is every case but
        // the view.
        const bool later = !c.inView;
        EXPECT_EQ(mapOf(nodeIds[700]),
                  (PropertyMap{{"n", PropertyValue(int64_t{700})}, {"m", PropertyValue(std::string("before"))}}));
        EXPECT_EQ(mapOf(nodeIds[701]).contains("m"), later);
        // Node 702 was deleted after the capture, so it is missing exactly when later changes are
        // visible. The node at top was added then, so the opposite holds for it.
        EXPECT_EQ(mapOf(nodeIds[702]) == absent, later);
        EXPECT_EQ(mapOf(top) == absent, !later);
        EXPECT_EQ(mapOf(nodeIds[100]).at("bio"), PropertyValue(longText + "y"));
        EXPECT_EQ(mapOf(nodeIds[511]).at("bio"), later ? PropertyValue(std::string("short now")) : PropertyValue(longText));
        EXPECT_EQ(mapOf(nodeIds[1200]), PropertyMap{});
        // Index 520 comes from the holes already in the file, and the others were deleted before
        // the capture, so all five are missing in every case.
        for (const int i : {5, 510, 513, 520, 1499}) EXPECT_EQ(mapOf(nodeIds[i]), absent) << i;
        EXPECT_EQ(mapOf(early[0].getId()), (PropertyMap{{"n", PropertyValue(int64_t{-1})}}));
    }
}

TEST_F(BulkLoad, RangeLoadsReturnTheActiveSavedRecordsInTheRangeInOrder) {
    Node gone = dm->getNode(nodeIds[600]);
    dm->deleteNode(gone);
    storage->save();
    // Added after the save, so it exists in memory but not in the file that the range load reads.
    Node unsaved(0, 0);
    dm->addNode(unsaved);

    const std::vector<Node> nodes = dm->bulkLoadEntities<Node>(nodeIds[500], nodeIds[700]);
    std::vector<int64_t> ids;
    for (const Node& n : nodes) ids.push_back(n.getId());
    std::vector<int64_t> expected;
    // Both ends of the range count, which makes 201 nodes less the deleted one.
    for (int i = 500; i <= 700; ++i) {
        if (i != 600) expected.push_back(nodeIds[i]);
    }
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(nodes.front().getPropertyStorageType(), PropertyStorageType::PROPERTY_ENTITY);

    const std::vector<Property> records = dm->bulkLoadEntities<Property>(recordIds[10], recordIds[12]);
    // Records 10, 11 and 12 are returned, so the middle one holds the value 11.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].getProperties(), (PropertyMap{{"n", PropertyValue(int64_t{11})}}));
    // No relationship was ever stored, so a valid range over an unused kind gives an empty list.
    // The reversed node range after it does the same.
    EXPECT_TRUE(dm->bulkLoadEntities<Edge>(1, 1000).empty());
    EXPECT_TRUE(dm->bulkLoadEntities<Node>(nodeIds[10], nodeIds[5]).empty());
    EXPECT_TRUE(dm->bulkLoadEntities<Node>(unsaved.getId(), unsaved.getId()).empty()) << "not saved yet";
}

}  // namespace
}  // namespace graph::storage::test
