/*
 * Checks the bytes the storage writer leaves in a real file: where entities land, what the segment
 * headers count, and whether the stored checksums match the slots. Most tests follow one path:
 * helpers fill a FlushSnapshot with added, modified or deleted entities, save() hands it to the
 * writer and flushes the headers, and the result is read back raw or through a reopened tracker.
 * The fixture's tracker, segment index, allocators and file header are shared by every writer it
 * makes, so a failed writer and a working one act on the same state. Expected offsets follow from
 * ids: an entity's slot is its id minus the segment's start id. Later tests inject write failures
 * and compare files written with different thread pools.
 */
#include "storage/pager/storage_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/blob.hpp"
#include "core/checksum.hpp"
#include "core/edge.hpp"
#include "core/index.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/state.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file/segment_allocator.hpp"
#include "storage/file/segment_index_manager.hpp"
#include "storage/file/storage_io_faults.hpp"
#include "storage/pager/flush_snapshot.hpp"
#include "storage/pager/persistence_manager.hpp"
#include "storage/segment_file_fixture.hpp"
#include "util/perf_trace.hpp"
#include "util/thread_pool.hpp"

namespace graph::storage::test {
namespace {

// Per kind: how to build an entity, where its snapshot map is, the byte of
// its record that holds the active flag, and a change of the int64 field
// at record offset 8.
template <class T>
struct Kind;

template <>
struct Kind<Node> {
    static constexpr EntityType type = EntityType::Node;
    // The offset is tied to the serialized record: tests read the one byte at slot start plus this
    // value and expect 1 for a live entity and 0 for a deleted one. A change of the record layout
    // must be carried into this constant for each kind.
    static constexpr size_t activeByte = 85;
    static Node make(int64_t id) { return Node(id, 0); }
    static void change(Node& e, int64_t v) { e.setFirstOutEdgeId(v); }
    static SnapshotMap<Node>& map(FlushSnapshot& s) { return s.nodes; }
};
template <>
struct Kind<Edge> {
    static constexpr EntityType type = EntityType::Edge;
    static constexpr size_t activeByte = 76;
    static Edge make(int64_t id) { return Edge(id, 1, 2, 3); }
    static void change(Edge& e, int64_t v) { e.setSourceNodeId(v); }
    static SnapshotMap<Edge>& map(FlushSnapshot& s) { return s.edges; }
};
template <>
struct Kind<Property> {
    static constexpr EntityType type = EntityType::Property;
    static constexpr size_t activeByte = 20;
    static Property make(int64_t id) { return Property(id, 9, 0); }
    static void change(Property& e, int64_t v) { e.setEntityId(v); }
    static SnapshotMap<Property>& map(FlushSnapshot& s) { return s.properties; }
};
template <>
struct Kind<Blob> {
    static constexpr EntityType type = EntityType::Blob;
    static constexpr size_t activeByte = 49;
    static Blob make(int64_t id) { return Blob(id, "chunk"); }
    static void change(Blob& e, int64_t v) { e.setEntityId(v); }
    static SnapshotMap<Blob>& map(FlushSnapshot& s) { return s.blobs; }
};
template <>
struct Kind<Index> {
    static constexpr EntityType type = EntityType::Index;
    static constexpr size_t activeByte = 50;
    static Index make(int64_t id) { return Index(id, Index::NodeType::LEAF, 1); }
    static void change(Index& e, int64_t v) { e.setParentId(v); }
    static SnapshotMap<Index>& map(FlushSnapshot& s) { return s.indexes; }
};
template <>
struct Kind<State> {
    static constexpr EntityType type = EntityType::State;
    static constexpr size_t activeByte = 104;
    static State make(int64_t id) { return State(id, "key", "value"); }
    static void change(State& e, int64_t v) { e.setNextStateId(v); }
    static SnapshotMap<State>& map(FlushSnapshot& s) { return s.states; }
};

// A snapshot's maps are read-only shares: each put builds the kind's map
// anew.
template <class T>
void putAll(FlushSnapshot& s, const std::vector<T>& entities, EntityChangeType change) {
    // Starting from the entries already in the snapshot lets several puts add up, as when four
    // deletions are put one by one. An id put twice keeps only its last entry, so a later put
    // decides both the entity and its change kind.
    auto map = std::make_shared<DirtyEntityMap<T>>(Kind<T>::map(s).get());
    for (const T& entity : entities) (*map)[entity.getId()] = DirtyEntityInfo<T>{change, entity};
    Kind<T>::map(s) = SnapshotMap<T>(std::move(map));
}

template <class T>
void put(FlushSnapshot& s, const T& entity, EntityChangeType change) {
    putAll(s, std::vector<T>{entity}, change);
}

template <class T>
void putAdded(FlushSnapshot& s, const std::vector<int64_t>& ids) {
    std::vector<T> entities;
    for (int64_t id : ids) entities.push_back(Kind<T>::make(id));
    putAll(s, entities, EntityChangeType::ADDED);
}

// Both ends are included, so range(1, 10) gives ten ids. A last id more than one below the first
// would turn the negative length into a huge unsigned size.
std::vector<int64_t> range(int64_t first, int64_t last) {
    std::vector<int64_t> out(static_cast<size_t>(last - first + 1));
    std::iota(out.begin(), out.end(), first);
    return out;
}

// A segment begins with a 128-byte header, followed by slots of 256 bytes. Slot 2 therefore starts
// at segment + 128 + 512 = segment + 640.
uint64_t slotAt(uint64_t segment, uint64_t slot) { return segment + 128 + slot * 256; }

// The components of an open storage over a real file, built the way the
// storage builds them, with the writer looking ids up in the segment index.
class StorageWriterTest : public SegmentFileTest {
protected:
    void SetUp() override {
        createFile();
        build();
    }

    // Used both for a new file and for a reopened one, since all starting state comes from the
    // file header: the six chain heads go to the index and the stored maximum ids to the id
    // allocators. The tracker has to exist first, because the index, the segment allocator and the
    // id allocators are all constructed with it.
    void build() {
        tracker = makeTracker();
        index = std::make_shared<SegmentIndexManager>(tracker);
        tracker->setSegmentIndexManager(index);
        const auto& h = header.chainHeads;
        index->initialize(h[0], h[1], h[2], h[3], h[4], h[5], false);
        allocator = std::make_shared<SegmentAllocator>(io, tracker, headerManager);
        for (size_t k = 0; k < kEntityTypeCount; ++k) {
            // The allocator starts at the header's stored maximum and does not learn of ids that
            // tests choose themselves. A test that later asks for an id or deletes entities raises
            // it through allocated().
            ids[k] = std::make_shared<IDAllocator>(static_cast<EntityType>(k), tracker,
                                                   headerManager->getCachedMaxIds()[k]);
        }
        writer = makeWriter(io);
    }

    // Only the writer's own I/O is replaceable. The tracker and allocator keep the fixture's,
    // which lets a test make slot writes fail while header writes still work.
    std::shared_ptr<StorageWriter> makeWriter(std::shared_ptr<StorageIO> through) {
        return std::make_shared<StorageWriter>(std::move(through), tracker, allocator,
                                               StorageWriter::segmentIndexLookup(index), ids, header);
    }

    // Drops the writer before the components it was built from, so no object made for the old file
    // is left in the fixture when another file is created or opened.
    void release() {
        writer.reset();
        for (auto& a : ids) a.reset();
        allocator.reset();
        index.reset();
        tracker.reset();
    }

    // Rebuilding every component means later reads depend on what reached the file and not on
    // headers or checksums held in memory. A change that was never flushed is lost here, which is
    // what the tests calling it want to expose.
    void reopen() {
        release();
        openFile();
        build();
    }

    // What the save does around the writer, without the sync.
    void save(FlushSnapshot& snapshot, concurrent::ThreadPool* pool = nullptr) {
        writer->writeSnapshot(snapshot, pool);
        finishSave();
    }
    void finishSave() {
        // Segment headers go first, as checksums still pending are settled by this flush. The
        // aggregate is then computed from the segments' checksums, and the file header is written
        // last so that it carries the new aggregate and chain heads.
        tracker->flushDirtySegments();
        headerManager->updateAggregatedCrc(tracker->collectSegmentCrcs());
        headerManager->flushFileHeader();
    }

    // Tells the allocator that ids up to maxId are taken. After ensureMaxId(42), for example, the
    // next fresh id is 43.
    void allocated(EntityType type, int64_t maxId) { ids[toIndex(type)]->ensureMaxId(maxId); }

    // These readers take header fields from the file at fixed offsets, not from the tracker's
    // copy. They show a change only after finishSave() has flushed it; a test that skips the flush
    // has to ask the tracker for the header.
    int64_t startIdOf(uint64_t seg) const { return rawLE<int64_t>(seg + 24); }
    uint32_t capacityOf(uint64_t seg) const { return rawLE<uint32_t>(seg + 32); }
    uint32_t usedOf(uint64_t seg) const { return rawLE<uint32_t>(seg + 36); }
    uint32_t inactiveOf(uint64_t seg) const { return rawLE<uint32_t>(seg + 40); }
    uint64_t nextOf(uint64_t seg) const { return rawLE<uint64_t>(seg + 8); }
    int64_t idInSlot(uint64_t seg, uint64_t slot) const { return rawLE<int64_t>(slotAt(seg, slot)); }
    std::string bitmapOf(uint64_t seg) const { return rawRead(seg + 52, 64); }

    // The stored checksum must cover the slot area exactly as the file holds it.
    void expectChecksumCurrent(uint64_t seg) const {
        const std::string area = rawRead(seg + 128, L::SLOT_AREA_SIZE);
        // A short read must not be hashed as if it were the whole area. The assertion leaves only
        // this helper, so the calling test is marked failed but runs on.
        ASSERT_EQ(area.size(), L::SLOT_AREA_SIZE);
        EXPECT_EQ(rawLE<uint32_t>(seg + 116), utils::calculateCrc(area.data(), area.size())) << "segment " << seg;
    }

    std::shared_ptr<SegmentTracker> tracker;
    std::shared_ptr<SegmentIndexManager> index;
    std::shared_ptr<SegmentAllocator> allocator;
    // Indexed by the numeric value of EntityType, in the same order as the header's chain heads: 0
    // is Node, 1 is Edge and 5 is State.
    std::array<std::shared_ptr<IDAllocator>, kEntityTypeCount> ids;
    std::shared_ptr<StorageWriter> writer;
};

// --- every kind -----------------------------------------------------------------

template <class T>
class StorageWriterKinds : public StorageWriterTest {};

using AllKinds = testing::Types<Node, Edge, Property, Blob, Index, State>;
TYPED_TEST_SUITE(StorageWriterKinds, AllKinds);

// Ids are inserted in shuffled order, yet id n must end up in slot n - 1 of the first segment or
// slot n - 513 of the second. The split is 512 + 488 = 1000, and the fixed seed makes a failure
// repeatable.
TYPED_TEST(StorageWriterKinds, ThousandNewEntitiesFillOneSegmentAndChainASecond) {
    using T = TypeParam;
    const uint32_t k = static_cast<uint32_t>(Kind<T>::type);
    std::vector<int64_t> shuffled = range(1, 1000);
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    FlushSnapshot snapshot;
    putAdded<T>(snapshot, shuffled);
    this->save(snapshot);

    const uint64_t first = kSeg0;
    const uint64_t second = kSeg1;
    EXPECT_EQ(this->header.chainHeads[k], first);
    EXPECT_EQ(this->template rawLE<uint64_t>(8 + 8 * k), first);  // the file header's chain head
    EXPECT_EQ(this->tracker->getChainHead(k), first);
    EXPECT_EQ(this->fileSize(), 128u + 2 * L::SEGMENT_SIZE);

    EXPECT_EQ(this->startIdOf(first), 1);
    EXPECT_EQ(this->usedOf(first), 512u);
    EXPECT_EQ(this->nextOf(first), second);
    EXPECT_EQ(this->startIdOf(second), 513);
    EXPECT_EQ(this->usedOf(second), 488u);
    // Offset 16 holds the link back to the previous segment, so the chain is checked in both
    // directions.
    EXPECT_EQ(this->template rawLE<uint64_t>(second + 16), first);
    EXPECT_EQ(this->inactiveOf(first), 0u);
    EXPECT_EQ(this->inactiveOf(second), 0u);
    EXPECT_EQ(this->bitmapOf(first), std::string(64, '\xFF'));
    // One bit per slot: 488 used slots fill 61 bytes exactly, and the other 3 of the 64 bitmap
    // bytes stay zero.
    EXPECT_EQ(this->bitmapOf(second), std::string(61, '\xFF') + std::string(3, '\0'));

    for (uint64_t i = 0; i < 512; ++i) ASSERT_EQ(this->idInSlot(first, i), static_cast<int64_t>(i + 1));
    for (uint64_t i = 0; i < 488; ++i) ASSERT_EQ(this->idInSlot(second, i), static_cast<int64_t>(i + 513));
    // Slot 488 is the first one past the used range, and nothing may be written there.
    EXPECT_EQ(this->rawRead(slotAt(second, 488), 256), std::string(256, '\0'));
    EXPECT_EQ(this->rawRead(slotAt(first, 0) + Kind<T>::activeByte, 1), "\x01");
    this->expectChecksumCurrent(first);
    this->expectChecksumCurrent(second);
}

TYPED_TEST(StorageWriterKinds, ModifiedAreRewrittenAndDeletedAreClearedInPlace) {
    using T = TypeParam;
    const EntityType type = Kind<T>::type;
    FlushSnapshot added;
    putAdded<T>(added, range(1, 10));
    this->save(added);
    // Ids 1 to 10 were picked by hand, so the allocator has to be told of them before one is
    // deleted. The allocation at the end could not otherwise tell a returned id from one never
    // handed out.
    this->allocated(type, 10);

    T modified = Kind<T>::make(3);
    Kind<T>::change(modified, 77);
    T deleted = Kind<T>::make(7);
    deleted.markInactive();
    FlushSnapshot changes;
    put(changes, modified, EntityChangeType::MODIFIED);
    put(changes, deleted, EntityChangeType::DELETED);
    this->save(changes);

    EXPECT_EQ(this->template rawLE<int64_t>(slotAt(kSeg0, 2) + 8), 77);
    EXPECT_EQ(this->rawRead(slotAt(kSeg0, 2) + Kind<T>::activeByte, 1), "\x01");
    // A deletion clears the flag inside the record but leaves the rest of the slot, so the id is
    // still readable there.
    EXPECT_EQ(this->rawRead(slotAt(kSeg0, 6) + Kind<T>::activeByte, 1), std::string(1, '\0'));
    EXPECT_EQ(this->idInSlot(kSeg0, 6), 7);
    // Bit n of byte b stands for slot 8b + n, lowest bit first. 0xBF is 10111111 with bit 6 clear,
    // and 0x03 covers slots 8 and 9.
    EXPECT_EQ(this->bitmapOf(kSeg0).substr(0, 2), "\xBF\x03");  // slots 0-9 but 6
    // The used count marks how far the slots have been filled and does not shrink on deletion. The
    // deleted slot shows up in the inactive count instead, so live entities are 10 - 1 = 9.
    EXPECT_EQ(this->usedOf(kSeg0), 10u);
    EXPECT_EQ(this->inactiveOf(kSeg0), 1u);
    this->expectChecksumCurrent(kSeg0);
    // The deleted entity's id went back to its allocator.
    EXPECT_EQ(this->ids[toIndex(type)]->allocate(), 7);

    this->reopen();
    EXPECT_EQ(this->tracker->template readEntity<T>(kSeg0, 2).getId(), 3);
}

// --- checksums follow in-place rewrites -------------------------------------------------

TEST_F(StorageWriterTest, InPlaceRewriteThatKeepsTheBitStillUpdatesTheStoredChecksum) {
    FlushSnapshot added;
    putAdded<Node>(added, range(1, 10));
    save(added);
    // Reopening first makes sure the rewrite starts from a writer that carries nothing over from
    // the save above.
    reopen();

    Node node = Kind<Node>::make(3);
    node.setFirstOutEdgeId(99);
    FlushSnapshot changes;
    // Slot 2 is active before and after this change, so neither the bitmap nor the counts differ.
    // A checksum refreshed only when a bit flips would still describe the old record.
    put(changes, node, EntityChangeType::MODIFIED);
    save(changes);
    expectChecksumCurrent(kSeg0);

    // A reopened file checks the checksum on the first slot read.
    reopen();
    EXPECT_EQ(tracker->readEntity<Node>(kSeg0, 2).getFirstOutEdgeId(), 99);
}

TEST_F(StorageWriterTest, LogReplayRewriteWithoutPendingChecksumsKeepsTheChecksumRight) {
    FlushSnapshot added;
    putAdded<Edge>(added, range(1, 4));
    save(added);
    reopen();

    // Recovery's order: new entities and rewrites, then the header flush.
    std::vector<Edge> fresh{Kind<Edge>::make(5)};
    // Called directly, without writeSnapshot, so the checksum stays pending until finishSave()
    // flushes the headers. Id 5 takes slot 4, right behind the four saved edges.
    writer->saveNewEntities(fresh);
    Edge changed = Kind<Edge>::make(2);
    changed.setSourceNodeId(41);
    // A segment offset of 0 leaves the writer to find the segment through its lookup. Id 2 in a
    // segment starting at 1 resolves to slot 1, which is the slot read back below.
    writer->updateEntityInPlace(changed, 0);
    finishSave();
    expectChecksumCurrent(kSeg0);
    EXPECT_EQ(usedOf(kSeg0), 5u);
    reopen();
    EXPECT_EQ(tracker->readEntity<Edge>(kSeg0, 1).getSourceNodeId(), 41);
}

TEST_F(StorageWriterTest, AppendAndRewriteInOneSaveGiveOneChecksumOverTheWholeArea) {
    FlushSnapshot first;
    putAdded<Blob>(first, range(1, 100));
    save(first);

    FlushSnapshot second;
    // Ids 101 to 150 go to slots 100 to 149 while the change to id 40 goes to slot 39 of the same
    // segment. One stored checksum has to take in both writes, whichever is done first.
    putAdded<Blob>(second, range(101, 150));
    Blob changed = Kind<Blob>::make(40);
    changed.setEntityId(1234);
    put(second, changed, EntityChangeType::MODIFIED);
    save(second);

    EXPECT_EQ(usedOf(kSeg0), 150u);
    EXPECT_EQ(idInSlot(kSeg0, 149), 150);
    EXPECT_EQ(rawLE<int64_t>(slotAt(kSeg0, 39) + 8), 1234);
    expectChecksumCurrent(kSeg0);
}

// Saves carry each segment's checksum along their own writes: across many
// saves of one session, scattered changes, fresh and partly written segments
// and a slot moved by the tracker between saves, every stored checksum must
// stay the one the slots as written give.
TEST_F(StorageWriterTest, ChecksumsCarriedAcrossSavesMatchTheSlotsAsWritten) {
    FlushSnapshot first;
    // 700 nodes give a full segment and one with 188 used slots, so later changes hit both a full
    // and a partly filled segment.
    putAdded<Node>(first, range(1, 700));
    putAdded<Edge>(first, range(1, 30));
    save(first);
    allocated(EntityType::Node, 700);
    allocated(EntityType::Edge, 30);
    // The offsets can be kept for the whole test because no further segment is created: nodes are
    // only rewritten, and the edges end at id 156, well within the first 512 slots.
    const uint64_t nodeSegs[] = {header.chainHeads[0], nextOf(header.chainHeads[0])};
    const uint64_t edgeSeg = header.chainHeads[1];
    auto expectAllCurrent = [&] {
        for (const uint64_t seg : nodeSegs) expectChecksumCurrent(seg);
        expectChecksumCurrent(edgeSeg);
    };
    expectAllCurrent();

    std::mt19937 rng(5);
    concurrent::ThreadPool pool(4);
    int64_t nextEdge = 31;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        if (round == 3) {
            // A slot written outside the writer: the next save must not
            // carry a checksum from before it.
            Node moved = Kind<Node>::make(650);
            moved.setFirstOutEdgeId(4242);
            // Node 650 lies in the second segment, which starts at 513, so its slot is 650 - 513 =
            // 137. The writer takes no part in this write and can't account for it in a checksum
            // it remembers.
            tracker->writeEntity<Node>(nodeSegs[1], 650 - 513, moved);
        }
        FlushSnapshot changes;
        std::vector<Node> nodes;
        for (int k = 0; k < 40; ++k) {
            // The draw can repeat an id within a round, where the last put wins, or pick a node
            // that an earlier round deleted. Rewrites therefore land on live and on cleared slots
            // alike.
            Node n = Kind<Node>::make(1 + static_cast<int64_t>(rng() % 700));
            n.setFirstOutEdgeId(round * 1000 + k);
            if (k % 9 == 0) n.markInactive();
            nodes.push_back(n);
        }
        for (const Node& n : nodes) put(changes, n, n.isActive() ? EntityChangeType::MODIFIED : EntityChangeType::DELETED);
        // The range includes both ends, so each round adds 21 edges and the counter moves on by
        // 21. The rewrite of an edge from 1 to 30 puts an in-place change and an append into one
        // segment in one save.
        putAdded<Edge>(changes, range(nextEdge, nextEdge + 20));
        nextEdge += 21;
        Edge changed = Kind<Edge>::make(1 + static_cast<int64_t>(rng() % 30));
        changed.setSourceNodeId(round);
        put(changes, changed, EntityChangeType::MODIFIED);
        // Even rounds run on the pool and odd ones without it, so checksums kept from one kind of
        // save are picked up by the other.
        save(changes, round % 2 == 0 ? &pool : nullptr);
        allocated(EntityType::Edge, nextEdge - 1);
        expectAllCurrent();
    }
    reopen();
    // Reads go through the tracker's own check of the stored checksum. Together the loops cover
    // every used node slot, 512 + 188 = 700, those of deleted nodes included.
    for (uint32_t slot = 0; slot < 512; ++slot) tracker->readEntity<Node>(nodeSegs[0], slot);
    for (uint32_t slot = 0; slot < 188; ++slot) tracker->readEntity<Node>(nodeSegs[1], slot);
    EXPECT_EQ(tracker->readEntity<Edge>(edgeSeg, 0).getId(), 1);
}

// --- placement of new ids ------------------------------------------------------------------

TEST_F(StorageWriterTest, ReusedIdsInsideTheUsedRangeAreWrittenInRunsWithoutMovingUsedSlots) {
    FlushSnapshot first;
    putAdded<Node>(first, range(1, 20));
    save(first);
    allocated(EntityType::Node, 20);
    FlushSnapshot deletion;
    // Ids 5, 6 and 7 form one run of slots and 9 stands alone, with the live node 8 between them.
    // Writing slots 4 to 8 as one block would run over node 8's record.
    for (int64_t id : {5, 6, 7, 9}) {
        Node n = Kind<Node>::make(id);
        n.markInactive();
        put(deletion, n, EntityChangeType::DELETED);
    }
    save(deletion);
    EXPECT_EQ(inactiveOf(kSeg0), 4u);
    // Node 8 sits in slot 7. Its bytes are kept to show that the writes on both sides leave it
    // untouched.
    const std::string slot8Before = rawRead(slotAt(kSeg0, 7), 256);

    FlushSnapshot reuse;
    for (int64_t id : {9, 5, 7, 6}) {
        Node n = Kind<Node>::make(id);
        n.setFirstOutEdgeId(500 + id);
        put(reuse, n, EntityChangeType::ADDED);
    }
    save(reuse);

    for (int64_t id : {5, 6, 7, 9}) {
        EXPECT_EQ(idInSlot(kSeg0, static_cast<uint64_t>(id - 1)), id);
        EXPECT_EQ(rawLE<int64_t>(slotAt(kSeg0, static_cast<uint64_t>(id - 1)) + 8), 500 + id);
    }
    EXPECT_EQ(rawRead(slotAt(kSeg0, 7), 256), slot8Before);
    EXPECT_EQ(usedOf(kSeg0), 20u);
    EXPECT_EQ(inactiveOf(kSeg0), 0u);
    // Twenty set bits: two full bytes and the low four bits of the third.
    EXPECT_EQ(bitmapOf(kSeg0).substr(0, 3), "\xFF\xFF\x0F");
    EXPECT_EQ(fileSize(), 128u + L::SEGMENT_SIZE);
    expectChecksumCurrent(kSeg0);
}

TEST_F(StorageWriterTest, GapInNewIdsStaysInTheSegmentWhoseSpanHoldsThem) {
    FlushSnapshot first;
    putAdded<Node>(first, range(1, 9));
    save(first);

    FlushSnapshot second;
    // The first segment spans ids 1 to 512 although only nine slots are used. Ids 10 and 11 follow
    // directly in slots 9 and 10, and 15 belongs in slot 14, which pulls the used count up to 15.
    putAdded<Node>(second, {15, 10, 11});
    save(second);

    // No second segment: 15 has its slot in the first one.
    EXPECT_EQ(fileSize(), 128u + L::SEGMENT_SIZE);
    EXPECT_EQ(usedOf(kSeg0), 15u);
    EXPECT_EQ(inactiveOf(kSeg0), 3u);  // slots 11-13, skipped
    // 0x47 is 01000111: slots 8, 9 and 10, then slot 14, with the skipped slots 11 to 13 clear.
    EXPECT_EQ(bitmapOf(kSeg0).substr(0, 2), "\xFF\x47");
    EXPECT_EQ(idInSlot(kSeg0, 9), 10);
    EXPECT_EQ(idInSlot(kSeg0, 10), 11);
    EXPECT_EQ(idInSlot(kSeg0, 14), 15);
    EXPECT_EQ(rawRead(slotAt(kSeg0, 11), 3 * 256), std::string(3 * 256, '\0'));
    expectChecksumCurrent(kSeg0);

    // A skipped id handed out later is a reuse of a slot in the used range.
    FlushSnapshot third;
    // Slot 11 already counts as used but inactive, so filling it lowers the inactive count from 3
    // to 2 and leaves the used count at 15.
    putAdded<Node>(third, {12});
    save(third);
    EXPECT_EQ(idInSlot(kSeg0, 11), 12);
    EXPECT_EQ(inactiveOf(kSeg0), 2u);
    EXPECT_EQ(usedOf(kSeg0), 15u);

    reopen();
    EXPECT_EQ(tracker->readEntity<Node>(kSeg0, 14).getId(), 15);
    EXPECT_EQ(tracker->getSegmentOffsetForNodeId(15), kSeg0);
}

TEST_F(StorageWriterTest, NewSegmentsNeverOverlapTheIdSpanOfAnother) {
    FlushSnapshot first;
    putAdded<Node>(first, range(1, 5));
    save(first);

    // The slot is the id minus the start id, and the capacity shrinks when the free hole between
    // two spans is narrower than 512 ids.
    struct Case {
        int64_t id;
        int64_t startId;
        uint32_t capacity;
        uint64_t slot;
    };
    // The order matters, since each hole is bounded by segments from earlier cases. A full span
    // from 1900 would reach 2411, so it starts at 2000 - 512 = 1488 with the id in slot 412. For
    // 1300, the hole between 700 + 512 = 1212 and 1488 holds 276 ids, giving slot 88. For 600, the
    // hole from 513 up to 700 holds 187, giving slot 87.
    const std::vector<Case> cases = {
        {2000, 2000, 512, 0},  // above every span: starts at the id, not at the proposed 514
        {700, 700, 512, 0},    // between two spans, with room for a whole segment
        {1900, 1488, 512, 412},  // would run into 2000: shifted down
        {1300, 1212, 276, 88},   // hole 1212-1487 is smaller than a segment
        {600, 513, 187, 87},     // hole 513-699
    };
    std::vector<uint64_t> segments{kSeg0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        FlushSnapshot s;
        putAdded<Node>(s, {c.id});
        save(s);
        const uint64_t seg = segmentAt(segments.size());
        EXPECT_EQ(nextOf(segments.back()), seg);  // chain order is allocation order
        segments.push_back(seg);
        EXPECT_EQ(startIdOf(seg), c.startId);
        EXPECT_EQ(capacityOf(seg), c.capacity);
        // Offset 48 holds the bitmap's length in bytes, rounded up: 512 slots need 64, 276 need 35
        // and 187 need 24.
        EXPECT_EQ(rawLE<uint32_t>(seg + 48), (c.capacity + 7) / 8);
        // One entity is written per segment, so every slot before it was skipped. Id 1900 in slot
        // 412 gives 413 used slots, 412 of them inactive.
        EXPECT_EQ(usedOf(seg), c.slot + 1);
        EXPECT_EQ(inactiveOf(seg), c.slot);
        EXPECT_EQ(idInSlot(seg, c.slot), c.id);
        EXPECT_EQ(tracker->getSegmentOffsetForNodeId(c.id), seg);
        expectChecksumCurrent(seg);
    }
    // Pairwise disjoint id spans over the whole chain.
    for (size_t a = 0; a < segments.size(); ++a) {
        // Spans are taken as half open, from the start id up to start plus capacity. Neighbours
        // such as 513 + 187 = 700 and 700 may touch without overlapping.
        for (size_t b = a + 1; b < segments.size(); ++b) {
            const int64_t aStart = startIdOf(segments[a]), bStart = startIdOf(segments[b]);
            const int64_t aEnd = aStart + capacityOf(segments[a]), bEnd = bStart + capacityOf(segments[b]);
            EXPECT_TRUE(aEnd <= bStart || bEnd <= aStart) << aStart << " and " << bStart;
        }
    }
    reopen();
    for (const Case& c : cases) {
        // The index was rebuilt from the file, so finding each id again shows that start ids and
        // links were stored, shortened segments included.
        const uint64_t seg = tracker->getSegmentOffsetForNodeId(c.id);
        ASSERT_NE(seg, 0u);
        EXPECT_EQ(tracker->readEntity<Node>(seg, static_cast<uint32_t>(c.slot)).getId(), c.id);
    }
}

TEST_F(StorageWriterTest, SlotsSkippedInAReusedSegmentAreZeroed) {
    FlushSnapshot nodes;
    putAdded<Node>(nodes, range(1, 5));
    save(nodes);
    FlushSnapshot edges;
    // The distance between 1 and 2000 forces two edge segments, with spans 1 to 512 and 2000 to
    // 2511. Id 1900 then fits neither and needs a segment of its own.
    putAdded<Edge>(edges, {1, 2000});
    save(edges);
    allocator->deallocateSegment(kSeg0);  // still holds the five node records

    FlushSnapshot s;
    putAdded<Edge>(s, {1900});
    save(s);
    EXPECT_EQ(rawLE<uint32_t>(kSeg0 + 44), 1u);  // reused for edges
    EXPECT_EQ(startIdOf(kSeg0), 1488);
    EXPECT_EQ(idInSlot(kSeg0, 412), 1900);
    // The old node records lay in slots 0 to 4, all inside the 412 skipped ones. Left in place,
    // they would be stale data of another kind within the used range of an edge segment.
    EXPECT_EQ(rawRead(kSeg0 + 128, 412 * 256), std::string(412 * 256, '\0'));
    expectChecksumCurrent(kSeg0);
}

TEST_F(StorageWriterTest, EmptyInputChangesNothing) {
    std::vector<Node> none;
    uint64_t chainHead = 0;
    // The chain head must come back as it went in: with nothing to save, no segment may be
    // allocated or linked, and the file stays at its bare 128-byte header.
    writer->saveData(none, chainHead, 512);
    writer->saveNewEntities(none);
    EXPECT_EQ(chainHead, 0u);
    EXPECT_EQ(fileSize(), 128u);
    EXPECT_EQ(tracker->getChainHead(0), 0u);
}

TEST_F(StorageWriterTest, EntityWithoutIdIsRefusedBeforeAnythingIsWritten) {
    // The valid id comes first on purpose. Checking ids one at a time while writing would already
    // have created a segment for id 1 before reaching id 0.
    std::vector<Node> nodes{Kind<Node>::make(1), Kind<Node>::make(0)};
    EXPECT_THROW(writer->saveNewEntities(nodes), std::invalid_argument);
    EXPECT_EQ(fileSize(), 128u);
}

// --- slot runs ---------------------------------------------------------------------------------

TEST_F(StorageWriterTest, RunAtTheEndOfASegmentFitsOrIsRefusedWhole) {
    std::vector<Node> one{Kind<Node>::make(1)};
    writer->saveNewEntities(one);

    std::vector<Node> tooMany;
    // Starting at slot 500, twenty entities would need slots 500 to 519, but the segment ends at
    // 511. Twelve would fit, and the checks after the refusal show that not even those were
    // written.
    for (int64_t id = 501; id <= 520; ++id) tooMany.push_back(Kind<Node>::make(id));
    try {
        writer->writeSegmentData(kSeg0, tooMany, 500);
        FAIL() << "a run past the segment's end was written";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Entity range out of bounds for segment bitmap batch update");
    }
    EXPECT_EQ(rawRead(slotAt(kSeg0, 500), 12 * 256), std::string(12 * 256, '\0'));
    EXPECT_EQ(tracker->getSegmentHeader(kSeg0).usedSlots, 1u);

    // Ids 501 to 510 take slots 500 to 509, so the used count becomes 510. With slot 0 filled from
    // before, 510 - 11 = 499 slots are inactive.
    std::vector<Node> ten(tooMany.begin(), tooMany.begin() + 10);
    writer->writeSegmentData(kSeg0, ten, 500);
    const SegmentHeader h = tracker->getSegmentHeader(kSeg0);
    EXPECT_EQ(h.usedSlots, 510u);
    // Slots 1-499 were skipped: they count as inactive, and only they.
    EXPECT_EQ(h.inactiveCount, 499u);
    for (uint32_t i = 500; i < 510; ++i) EXPECT_TRUE(h.getBit(i)) << i;
    EXPECT_FALSE(h.getBit(510));
    EXPECT_EQ(idInSlot(kSeg0, 509), 510);

    finishSave();
    EXPECT_EQ(inactiveOf(kSeg0), 499u);
}

TEST_F(StorageWriterTest, RunOfIdsThatDoNotMatchTheirSlotsIsMisuse) {
    std::vector<Node> one{Kind<Node>::make(1)};
    writer->saveNewEntities(one);
    // A run needs consecutive ids that match its first slot. From slot 1 of a segment starting at
    // 1 that means 2, 3 and so on, so a gap after 2 is refused, as is a run beginning at 7.
    std::vector<Node> gapped{Kind<Node>::make(2), Kind<Node>::make(4)};
    EXPECT_THROW(writer->writeSegmentData(kSeg0, gapped, 1), std::invalid_argument);
    std::vector<Node> misplaced{Kind<Node>::make(7)};
    EXPECT_THROW(writer->writeSegmentData(kSeg0, misplaced, 1), std::invalid_argument);
    EXPECT_EQ(rawRead(slotAt(kSeg0, 1), 256), std::string(256, '\0'));
}

TEST_F(StorageWriterTest, RecordsArePaddedToTheSlotOrRefusedWhenLonger) {
    auto withValue = [](int64_t id, size_t length) {
        Property p(id, 1, 0);
        // 25-byte head + key length 4 + "k" + tag 1 + length 4 + bytes.
        p.setProperties({{"k", PropertyValue(std::string(length, 'v'))}});
        return p;
    };
    std::vector<Property> fits{withValue(1, 215)};  // 250 bytes
    writer->saveNewEntities(fits);
    // The record's last byte is at offset 249 and the remaining six bytes of the 256-byte slot
    // must be zero.
    EXPECT_EQ(rawRead(slotAt(kSeg0, 0) + 249, 7), "v" + std::string(6, '\0'));

    std::vector<Property> tooLong{withValue(2, 222)};  // 257 bytes
    try {
        writer->saveNewEntities(tooLong);
        FAIL() << "a 257-byte record was written";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Object serialized size (257) exceeds allocated fixed size (256)");
    }
    EXPECT_EQ(rawRead(slotAt(kSeg0, 1), 256), std::string(256, '\0'));
    // The refusal leaves the used count alone, so the segment does not claim a slot that was never
    // filled.
    EXPECT_EQ(tracker->getSegmentHeader(kSeg0).usedSlots, 1u);
}

// --- errors of the in-place path ------------------------------------------------------------------

TEST_F(StorageWriterTest, InPlaceErrorsNameTheEntity) {
    FlushSnapshot added;
    putAdded<Node>(added, range(1, 10));
    save(added);

    FlushSnapshot missing;
    // Id 42 lies within the segment's id span but beyond its ten used slots. An added entity could
    // claim that slot; a modified one must already have it.
    put(missing, Kind<Node>::make(42), EntityChangeType::MODIFIED);
    try {
        writer->writeSnapshot(missing, nullptr);
        FAIL() << "a modified entity without a slot was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot update entity: entity not found via index lookup. ID: 42");
    }

    try {
        // Naming the segment skips the lookup, so the index is worked out directly as 601 - 1 =
        // 600 and has to be checked against the capacity of 512.
        writer->updateEntityInPlace(Kind<Node>::make(601), kSeg0);
        FAIL() << "slot 600 of a 512-slot segment was written";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Entity index out of bounds for segment. ID: 601, StartID: 1, Index: 600, Capacity: 512");
    }
    try {
        writer->updateBitmapForEntity<Edge>(kSeg0, 601, true);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Entity index out of bounds for segment bitmap update");
    }
    writer->updateBitmapForEntity<Node>(0, 5, false);  // no segment: nothing
    EXPECT_EQ(fileSize(), 128u + L::SEGMENT_SIZE);
}

// The ids of deletions went back to their allocator when the entities were
// deleted: the save gives back none of them a second time.
TEST_F(StorageWriterTest, DeletionsOfUnsavedOrIdlessEntitiesWriteNothingAndFreeNoId) {
    FlushSnapshot added;
    putAdded<Edge>(added, range(1, 10));
    save(added);
    // Puts 42 among the ids already handed out though no edge with that id was ever saved. Fresh
    // ids now start at 43.
    allocated(EntityType::Edge, 42);
    const std::string before = rawRead(0, static_cast<size_t>(fileSize()));

    FlushSnapshot s;
    for (int64_t id : {42, 0, -5}) {
        Edge e = Kind<Edge>::make(id);
        e.markInactive();
        put(s, e, EntityChangeType::DELETED);
    }
    writer->writeSnapshot(s, nullptr);
    EXPECT_EQ(rawRead(0, static_cast<size_t>(fileSize())), before);
    // Had the save handed 42 back, it would be free to come out again here in place of 43.
    EXPECT_EQ(ids[1]->allocate(), 43);

    Edge single = Kind<Edge>::make(4);
    single.markInactive();
    writer->deleteEntityOnDisk(single);
    // No header flush follows the deletion, so the cleared bit is read from the tracker, while the
    // record's flag is already changed in the file.
    EXPECT_FALSE(tracker->getSegmentHeader(kSeg0).getBit(3));
    EXPECT_EQ(rawRead(slotAt(kSeg0, 3) + Kind<Edge>::activeByte, 1), std::string(1, '\0'));
}

// --- a whole snapshot --------------------------------------------------------------------------------

TEST(StorageWriterClassify, SortsByChangeKindAndDropsEntriesWithoutEntity) {
    DirtyEntityMap<Node> changes;
    changes[1] = {EntityChangeType::ADDED, Node(1, 0)};
    changes[2] = {EntityChangeType::MODIFIED, Node(2, 0)};
    changes[3] = {EntityChangeType::DELETED, Node(3, 0)};
    changes[4] = {EntityChangeType::ADDED, std::nullopt};
    // A change kind outside the three known values is left out of every list, even though this
    // entry does hold an entity.
    changes[5] = {static_cast<EntityChangeType>(9), Node(5, 0)};
    const SaveBatch<Node> batch = classifyEntities(changes);
    ASSERT_EQ(batch.added.size(), 1u);
    ASSERT_EQ(batch.modified.size(), 1u);
    ASSERT_EQ(batch.deleted.size(), 1u);
    EXPECT_EQ(batch.added[0].getId(), 1);
    EXPECT_EQ(batch.modified[0].getId(), 2);
    EXPECT_EQ(batch.deleted[0].getId(), 3);
}

TEST_F(StorageWriterTest, SnapshotWithoutEntitiesWritesNothingButTracesAndFlushesChecksums) {
    std::vector<State> fresh{Kind<State>::make(1)};
    writer->saveNewEntities(fresh);  // as log replay leaves it
    EXPECT_EQ(writer->getPendingCrcSegmentCount(), 1u);
    const std::string before = rawRead(0, static_cast<size_t>(fileSize()));

    FlushSnapshot empty;
    // The maps are not empty, but no entry holds an entity. Whether there is work has to be judged
    // by what classification leaves, not by the size of the map.
    empty.nodes = SnapshotMap<Node>(std::make_shared<const DirtyEntityMap<Node>>(
        DirtyEntityMap<Node>{{1, {EntityChangeType::ADDED, std::nullopt}}}));
    empty.states = SnapshotMap<State>(std::make_shared<const DirtyEntityMap<State>>(
        DirtyEntityMap<State>{{2, {EntityChangeType::MODIFIED, std::nullopt}}}));
    // The tracer is shared by the whole process, so earlier entries are cleared first and
    // recording is switched off again before the checks.
    debug::PerfTrace::setEnabled(true);
    debug::PerfTrace::reset();
    writer->writeSnapshot(empty, nullptr);
    const auto trace = debug::PerfTrace::snapshotAndReset();
    debug::PerfTrace::setEnabled(false);

    ASSERT_EQ(trace.count("save.prepare"), 1u);
    EXPECT_EQ(trace.at("save.prepare").count, 1u);
    // The checksum left by the direct call above is settled even though this snapshot has nothing
    // to write. The file does not change yet, as the new value waits in the segment's header for
    // the next header flush.
    EXPECT_EQ(writer->getPendingCrcSegmentCount(), 0u);
    EXPECT_EQ(rawRead(0, static_cast<size_t>(fileSize())), before);
}

// Every kind with new, modified and deleted entities, across a segment
// boundary: the same file whatever the pool.
template <class T>
void fillKind(FlushSnapshot& s, int64_t firstNew) {
    // Of ids 1 to 40, the 13 multiples of 3 are modified and 7, 14, 28 and 35 are deleted; 21
    // divides by both and counts as modified.
    for (int64_t id = 1; id <= 40; ++id) {
        if (id % 3 == 0) {
            T e = Kind<T>::make(id);
            Kind<T>::change(e, 1000 + id);
            put(s, e, EntityChangeType::MODIFIED);
        } else if (id % 7 == 0) {
            T e = Kind<T>::make(id);
            e.markInactive();
            put(s, e, EntityChangeType::DELETED);
        }
    }
    // The 600 new ids run from 41 to 640 and cross the segment end at 512: 472 go into the first
    // segment and 128 into a second.
    putAdded<T>(s, range(firstNew, firstNew + 599));
}

TEST_F(StorageWriterTest, PoolSizeDoesNotChangeTheFile) {
    struct Run {
        const char* file;
        unsigned long threads;  // 0: no pool
    };
    const std::vector<Run> runs = {{"none.db", 0}, {"one.db", 1}, {"four.db", 4}};
    std::vector<std::string> images;
    for (const Run& run : runs) {
        SCOPED_TRACE(run.file);
        // The components still belong to the previous run's file and must be gone before the path
        // changes and a new file is created.
        release();
        path = dir.file(run.file);
        createFile();
        build();
        FlushSnapshot first;
        putAdded<Node>(first, range(1, 40));
        putAdded<Edge>(first, range(1, 40));
        putAdded<Property>(first, range(1, 40));
        putAdded<Blob>(first, range(1, 40));
        putAdded<Index>(first, range(1, 40));
        putAdded<State>(first, range(1, 40));
        save(first);
        for (auto& a : ids) a->ensureMaxId(40);

        FlushSnapshot second;
        fillKind<Node>(second, 41);
        fillKind<Edge>(second, 41);
        fillKind<Property>(second, 41);
        fillKind<Blob>(second, 41);
        fillKind<Index>(second, 41);
        fillKind<State>(second, 41);
        std::unique_ptr<concurrent::ThreadPool> pool;
        if (run.threads != 0) pool = std::make_unique<concurrent::ThreadPool>(run.threads);
        // Without threads the pool pointer is null and the save runs without a pool, which gives
        // the image the other two are compared with.
        save(second, pool.get());

        // Six kinds with two segments each make twelve. For the images to match, the place of each
        // segment must not depend on which task finishes first.
        for (uint64_t k = 0; k < 12; ++k) expectChecksumCurrent(segmentAt(k));
        EXPECT_EQ(fileSize(), 128u + 12 * L::SEGMENT_SIZE);
        images.push_back(rawRead(0, static_cast<size_t>(fileSize())));
    }
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole file images.
    EXPECT_TRUE(images[0] == images[1]) << "a pool of one thread changed the file";
    EXPECT_TRUE(images[0] == images[2]) << "a pool of four threads changed the file";
}

// --- failed writes -------------------------------------------------------------------------------------

TEST_F(StorageWriterTest, FailedWriteLeavesEveryChangeRegisteredAndTheRetrySavesAll) {
    // Slot writes through a read-only descriptor fail; headers and appends
    // still go through the working I/O.
    auto failingIo = std::make_shared<StorageIO>(stream, readFd, readFd);
    auto failing = makeWriter(failingIo);

    PersistenceManager registry;
    for (int64_t id = 1; id <= 5; ++id) {
        registry.upsert(DirtyEntityInfo<Node>{EntityChangeType::ADDED, Kind<Node>::make(id)});
    }
    registry.upsert(DirtyEntityInfo<State>{EntityChangeType::ADDED, Kind<State>::make(1)});

    FlushSnapshot attempt = registry.createSnapshot();
    EXPECT_THROW(failing->writeSnapshot(attempt, nullptr), std::runtime_error);
    // Not committed: the next cut hands over the same changes.
    FlushSnapshot retry = registry.createSnapshot();
    EXPECT_EQ(retry.nodes.size(), 5u);
    EXPECT_EQ(retry.states.size(), 1u);
    save(retry);
    // The registry lets go of its changes only at the commit, so this must come after a save that
    // succeeded. Committing after the failed attempt would have dropped all six entities.
    registry.commitSnapshot();
    EXPECT_FALSE(registry.hasUnsavedChanges());

    // One node segment, every id in its own slot and counted as used.
    EXPECT_EQ(usedOf(kSeg0), 5u);
    EXPECT_EQ(startIdOf(kSeg0), 1);
    // The failed attempt worked on the same tracker, allocator and header as the retry. A zero
    // link shows that the retry did not chain a second node segment behind the first.
    EXPECT_EQ(nextOf(kSeg0), 0u);
    reopen();
    for (uint32_t slot = 0; slot < 5; ++slot) {
        EXPECT_EQ(tracker->readEntity<Node>(kSeg0, slot).getId(), static_cast<int64_t>(slot + 1));
    }
    const uint64_t stateSeg = header.chainHeads[5];
    ASSERT_NE(stateSeg, 0u);
    EXPECT_EQ(tracker->readEntity<State>(stateSeg, 0).getId(), 1);
}

TEST_F(StorageWriterTest, FailedTasksOnThePoolReportTheFirstKindAfterAllFinished) {
    FlushSnapshot added;
    putAdded<Node>(added, range(1, 3));
    putAdded<Edge>(added, range(1, 3));
    save(added);
    const uint64_t edgeSeg = header.chainHeads[1];

    auto failing = makeWriter(std::make_shared<StorageIO>(stream, readFd, readFd));
    FlushSnapshot changes;
    Node n = Kind<Node>::make(2);
    n.setFirstOutEdgeId(5);
    Edge e = Kind<Edge>::make(2);
    e.setSourceNodeId(5);
    put(changes, n, EntityChangeType::MODIFIED);
    put(changes, e, EntityChangeType::MODIFIED);
    concurrent::ThreadPool pool(4);
    // Both kinds fail, and tasks on the pool may finish in either order. The error must still be
    // the node's, recognised by the file offset of node slot 1 in its text, so the report does not
    // depend on timing.
    try {
        failing->writeSnapshot(changes, &pool);
        FAIL() << "failed slot writes were reported as success";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(std::to_string(slotAt(kSeg0, 1))), std::string::npos)
            << error.what();
    }
    // The same snapshot, written again, goes through.
    save(changes, &pool);
    EXPECT_EQ(rawLE<int64_t>(slotAt(kSeg0, 1) + 8), 5);
    EXPECT_EQ(rawLE<int64_t>(slotAt(edgeSeg, 1) + 8), 5);
    expectChecksumCurrent(kSeg0);
    expectChecksumCurrent(edgeSeg);
}

// Fails every write into one segment.
std::atomic<uint64_t> failingSegment{0};
// Returns the errno for the operation to fail with, or 0 to let it through. Only the offset where
// a write starts is compared, with the segment's end excluded. The target sits outside the
// function because the hook receives nothing but the operation, offset and size.
int writesIntoSegmentFail(StorageIOOperation operation, uint64_t offset, size_t) {
    const uint64_t seg = failingSegment.load();
    return operation == StorageIOOperation::Write && offset >= seg && offset < seg + L::SEGMENT_SIZE ? EIO : 0;
}

TEST_F(StorageWriterTest, AFailedSavesChecksumsNeverReachALaterSavesHeaders) {
    FlushSnapshot added;
    putAdded<Node>(added, range(1, 3));
    putAdded<Edge>(added, range(1, 3));
    save(added);
    const uint64_t edgeSeg = header.chainHeads[1];

    // The node segment is rewritten and its checksum taken; the edge
    // segment's write then fails the save.
    failingSegment = edgeSeg;
    setStorageIOFaultHookForTesting(writesIntoSegmentFail);
    FlushSnapshot attempt;
    Node node = Kind<Node>::make(2);
    node.setFirstOutEdgeId(5);
    Edge edge = Kind<Edge>::make(2);
    edge.setSourceNodeId(5);
    put(attempt, node, EntityChangeType::MODIFIED);
    put(attempt, edge, EntityChangeType::MODIFIED);
    EXPECT_THROW(writer->writeSnapshot(attempt, nullptr), std::runtime_error);
    // The hook applies beyond this writer, so it is removed right after the failing call.
    // EXPECT_THROW does not leave the test on failure, which means this line is still reached.
    setStorageIOFaultHookForTesting(nullptr);

    // The node's slot changes again by the in-place path, which leaves its
    // checksum to the header flush; the next save touches the edges only.
    node.setFirstOutEdgeId(7);
    // The failed save took a checksum with 5 in this slot, and the slot now holds 7. If that older
    // checksum survived inside the writer, the next save could store it over the right one, though
    // it touches no node at all.
    writer->updateEntityInPlace(node, kSeg0);
    FlushSnapshot retry;
    put(retry, edge, EntityChangeType::MODIFIED);
    save(retry);
    expectChecksumCurrent(kSeg0);
    expectChecksumCurrent(edgeSeg);
    reopen();
    EXPECT_EQ(tracker->readEntity<Node>(kSeg0, 1).getFirstOutEdgeId(), 7);
    EXPECT_EQ(tracker->readEntity<Edge>(edgeSeg, 1).getSourceNodeId(), 5);
}

// --- the tracer --------------------------------------------------------------------------------------

TEST(PerfTrace, RecordsOnlyWhileEnabledAndNeverUnderAnEmptyName) {
    debug::PerfTrace::setEnabled(false);
    debug::PerfTrace::reset();
    // Recording is off, so this duration must be dropped at once and not held until tracing is
    // enabled.
    debug::PerfTrace::addDuration("save.io", 5);
    EXPECT_TRUE(debug::PerfTrace::snapshotAndReset().empty());

    debug::PerfTrace::setEnabled(true);
    debug::PerfTrace::addDuration("save.io", 5);
    debug::PerfTrace::addDuration("save.io", 7);
    debug::PerfTrace::addDuration("", 9);
    auto entries = debug::PerfTrace::snapshotAndReset();
    debug::PerfTrace::setEnabled(false);
    // The two durations under one name merge into a single entry with total 5 + 7 = 12 and count
    // 2, and the one with the empty name adds no entry.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries["save.io"].totalNs, 12u);
    EXPECT_EQ(entries["save.io"].count, 2u);
    // Taking the snapshot also clears the store, so a second one finds nothing.
    EXPECT_TRUE(debug::PerfTrace::snapshotAndReset().empty());
}

}  // namespace
}  // namespace graph::storage::test
