/*
 * Drives a DiskANNIndex through inserts, batches, removals, training and searches, and checks both
 * the answers and what the index leaves in its registry. A test first calls makeIndex, which also
 * sets the store that the later checks read neighbour lists, vectors, codes and the entry node
 * from. Small hand-placed graphs pin down exact links, while seeded vectors in larger numbers
 * check reachability, recall and file growth. Ids start at 1, since 0 stands for no entry and for
 * a blob that is not there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "util/thread_pool.hpp"
#include "vector/diskann_index.hpp"
#include "vector/product_quantizer.hpp"
#include "vector_fixture.hpp"

namespace graph::test {
namespace {

using vector::BFloat16;
using vector::DiskANNConfig;
using vector::DiskANNIndex;
using vector::VectorBlobPtrs;

class DiskANNIndexTest : public VectorStoreTest {
protected:
    // Counts made up so that a second index in the same test gets a registry name of its own and
    // starts empty. The call also replaces store, so store and neighbours() speak of the index
    // made last. The dimension goes into both the registry's config and the index's own.
    std::unique_ptr<DiskANNIndex> makeIndex(uint32_t dim, const std::string& metric = "L2", uint32_t maxDegree = 64,
                                            uint64_t trainThreshold = 2000) {
        store = registry("v" + std::to_string(++made));
        vector::VectorIndexConfig c;
        c.dim = dim;
        store->updateConfig(c);
        DiskANNConfig config;
        config.dim = dim;
        config.metric = metric;
        config.maxDegree = maxDegree;
        config.trainThreshold = trainThreshold;
        return std::make_unique<DiskANNIndex>(store, config);
    }
    // Reads the list from the registry rather than asking the index, so a test sees the links as
    // stored, in their stored order.
    std::vector<int64_t> neighbours(int64_t id) { return store->loadAdjacency(store->getBlobPtrs(id).adj); }
    static std::vector<int64_t> ids(const DiskANNIndex::Candidates& found) {
        std::vector<int64_t> out;
        for (const auto& [id, d] : found) out.push_back(id);
        return out;
    }

    std::shared_ptr<vector::VectorIndexRegistry> store;
    int made = 0;
};

TEST_F(DiskANNIndexTest, FirstNodesBecomeEntryAndLinkBothWays) {
    auto index = makeIndex(2);
    EXPECT_TRUE(index->search({0, 0}, 5).empty());
    index->insert(10, {0, 0});
    EXPECT_EQ(store->getConfig().entry, 10);
    // A node without neighbours still has a stored list, an empty one; an adjacency pointer of 0
    // would mean there is none.
    EXPECT_NE(store->getBlobPtrs(10).adj, 0);
    EXPECT_TRUE(neighbours(10).empty());
    index->insert(11, {1, 0});
    EXPECT_EQ(neighbours(11), std::vector<int64_t>{10});
    EXPECT_EQ(neighbours(10), std::vector<int64_t>{11});
    index->insert(11, {1, 0});  // unchanged: no second back edge, nothing rewritten
    EXPECT_EQ(neighbours(10), std::vector<int64_t>{11});

    const auto found = index->search({1, 0}, 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (std::pair<int64_t, float>{11, 0.0f}));
    // Asking for nothing gives an empty answer, and asking for more than there is gives just the
    // two nodes, with no error and no padding.
    EXPECT_TRUE(index->search({1, 0}, 0).empty());
    EXPECT_EQ(index->search({1, 0}, 10).size(), 2u);
}

TEST_F(DiskANNIndexTest, WrongLengthsAreSkippedAndQueriesRefused) {
    auto index = makeIndex(3);
    // An insert of the wrong length is dropped without an exception and must not claim the entry,
    // whereas a query of the wrong length throws.
    index->insert(1, {1, 2});
    index->insert(1, {1, 2, 3, 4});
    EXPECT_EQ(index->size(), 0u);
    EXPECT_EQ(store->getConfig().entry, 0);
    index->insert(1, {1, 2, 3});
    EXPECT_EQ(index->size(), 1u);
    EXPECT_THROW(index->search({1, 2}, 1), std::runtime_error);
    EXPECT_THROW(index->search({1, 2, 3, 4}, 1), std::runtime_error);
    // A NaN or an infinity in any position makes the query throw, just as a wrong length does.
    const float inf = std::numeric_limits<float>::infinity();
    for (const std::vector<float>& bad : {std::vector<float>{1, std::nanf(""), 3}, std::vector<float>{inf, 2, 3},
                                          std::vector<float>{1, 2, -inf}}) {
        EXPECT_THROW(index->search(bad, 1), std::runtime_error);
    }

    auto cosine = makeIndex(2, "cosine");
    // A zero vector has no direction to scale to length 1, so cosine refuses it both as a node and
    // as a query.
    EXPECT_THROW(cosine->insert(5, {0, 0}), std::runtime_error);
    cosine->insert(5, {3, 4});
    EXPECT_THROW(cosine->search({0, 0}, 1), std::runtime_error);
    // Both (3,4) and (6,8) scale to (0.6,0.8), and equal directions score about -1 rather than 0.
    // The tolerance leaves room for the rounding to BFloat16.
    const auto found = cosine->search({6, 8}, 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NEAR(found[0].second, -1.0f, 0.01f);
    // The vector is stored already scaled, so the expected values take the same trip through
    // BFloat16 before the exact comparison.
    EXPECT_EQ(toFloat(store->loadRawVector(store->getBlobPtrs(5).raw)),
              (std::vector<float>{BFloat16(0.6f).toFloat(), BFloat16(0.8f).toFloat()}));
}

TEST_F(DiskANNIndexTest, PruneKeepsDiverseNeighboursOnly) {
    auto index = makeIndex(2);
    const std::vector<std::vector<float>> points{{0, 0}, {1, 0}, {2, 0}, {0, 3}};
    for (size_t i = 0; i < points.size(); ++i) {
        // Writes the nodes straight to the store, without codes and with empty lists, so that
        // prune works on the candidates passed to it and not on links an insert has made.
        const int64_t raw = store->saveRawVector(vector::toBFloat16(points[i]));
        store->setBlobPtrs(static_cast<int64_t>(i + 1), {raw, 0, store->saveAdjacency({})});
    }
    store->setBlobPtrs(9, {});  // removed
    // b = (2,0) falls behind a = (1,0): 1.2 * |b - a|^2 = 1.2 <= 4.
    std::vector<int64_t> list{3, 1, 9, 2, 4};
    // Node 1 itself and the removed 9 drop out, and the rest are taken nearest first. Node 4 at
    // (0,3) stays beside node 2 at (1,0): their squared distance is 10, and 1.2 * 10 = 12 is more
    // than 9, node 4's squared distance from node 1.
    index->prune(1, list);
    EXPECT_EQ(list, (std::vector<int64_t>{2, 4}));

    // Node 9 has no vector to measure from, so its list comes back as it was, not emptied.
    std::vector<int64_t> untouched{2, 3};
    index->prune(9, untouched);
    EXPECT_EQ(untouched, (std::vector<int64_t>{2, 3}));
}

TEST_F(DiskANNIndexTest, NeighbourListsStayWithinTheirBound) {
    auto index = makeIndex(4, "L2", 6);
    const auto vectors = seededVectors(200, 4, 5);
    for (size_t i = 0; i < vectors.size(); ++i) index->insert(static_cast<int64_t>(i + 1), vectors[i]);
    size_t longest = 0;
    for (int64_t id = 1; id <= 200; ++id) {
        const auto list = neighbours(id);
        longest = std::max(longest, list.size());
        // A list must neither name its own node nor name a neighbour twice, as either would waste
        // a place under the bound.
        EXPECT_EQ(std::count(list.begin(), list.end(), id), 0);
        std::vector<int64_t> sorted = list;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    }
    EXPECT_LE(longest, 7u);  // re-pruned once past 1.2 x 6
    // Some list has to go past 6, or the upper bound would pass without the slack before a new
    // prune ever being used.
    EXPECT_GT(longest, 6u);
}

TEST_F(DiskANNIndexTest, RemovedNodesAreNeverFoundAndTheEntryMoves) {
    auto index = makeIndex(2);
    index->insert(1, {0, 0});
    index->insert(2, {1, 0});
    index->insert(3, {5, 5});
    EXPECT_EQ(neighbours(1), std::vector<int64_t>{2});
    // From (5,5) node 2 is at squared distance 41 and node 1 at 50. Since 1.2 * 1 <= 50, node 1
    // falls behind node 2 and gets no link, which leaves node 2 as the only way to 3.
    EXPECT_EQ(neighbours(3), std::vector<int64_t>{2});
    index->remove(2);
    EXPECT_EQ(store->getBlobPtrs(2), VectorBlobPtrs{});
    // 3 was linked through 2 alone: the nodes that led to 2 lead on to 3.
    EXPECT_EQ(ids(index->search({1, 0}, 3)), (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(neighbours(1), std::vector<int64_t>{3});
    EXPECT_EQ(neighbours(3), std::vector<int64_t>{1});

    // Searches start from the entry, so removing it has to name another live node; here 3 is the
    // only one left.
    index->remove(1);  // the entry
    EXPECT_EQ(store->getConfig().entry, 3);
    EXPECT_EQ(ids(index->search({0, 0}, 3)), std::vector<int64_t>{3});
    index->insert(4, {0, 1});
    EXPECT_EQ(ids(index->search({0, 0}, 3)), (std::vector<int64_t>{4, 3}));
    const auto linked = neighbours(4);
    // A new node must not pick up a link to the removed 2 from lists that were written earlier.
    EXPECT_EQ(std::count(linked.begin(), linked.end(), 2), 0);

    // With the last node gone the entry returns to 0, and the next insert starts the graph afresh.
    index->remove(3);
    index->remove(4);
    EXPECT_EQ(store->getConfig().entry, 0);
    EXPECT_TRUE(index->search({0, 0}, 3).empty());
    index->insert(5, {2, 2});
    EXPECT_EQ(ids(index->search({0, 0}, 3)), std::vector<int64_t>{5});
}

// With a degree of 4 nearly every change prunes a full list: a node that a
// pruned list was the only way to must keep a way in. A search for more
// nodes than are live walks everything reachable from the entry.
TEST_F(DiskANNIndexTest, RemovalsAndMovesKeepEveryLiveNodeReachable) {
    auto index = makeIndex(4, "L2", 4);
    // A fixed seed makes a failing step come back on the next run.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    auto fresh = [&] {
        std::vector<float> v(4);
        for (float& x : v) x = uniform(random);
        return v;
    };
    std::map<int64_t, std::vector<float>> live;
    std::vector<int64_t> removed;
    int64_t next = 0;
    // Needs a non-empty map, as it takes a remainder by its size. The first branch below sees to
    // that by inserting while fewer than 5 nodes are live.
    auto any = [&] {
        auto it = live.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(random() % live.size()));
        return it->first;
    };
    for (int step = 0; step < 600 && !HasFailure(); ++step) {
        // Of ten equally likely kinds, three insert a new node, one adds a batch, three remove,
        // two give a live node a new vector, and one brings back the id removed last.
        const unsigned kind = random() % 10;
        if (kind < 3 || live.size() < 5) {
            live[++next] = fresh();
            index->insert(next, live[next]);
        } else if (kind < 4) {
            std::vector<std::pair<long, std::vector<float>>> batch;
            // Counts down to 0 inclusive, so a batch holds 1 to 20 nodes.
            for (int i = static_cast<int>(random() % 20); i >= 0; --i) {
                live[++next] = fresh();
                batch.emplace_back(next, live[next]);
            }
            index->batchInsert(batch);
        } else if (kind < 7) {
            const int64_t id = any();
            index->remove(id);
            live.erase(id);
            removed.push_back(id);
        } else if (kind < 9) {
            const int64_t id = any();
            live[id] = fresh();
            index->insert(id, live[id]);
        } else if (!removed.empty()) {
            const int64_t id = removed.back();
            removed.pop_back();
            live[id] = fresh();
            index->insert(id, live[id]);
        }
        if (step % 25 != 24) continue;
        std::vector<int64_t> expected;
        for (const auto& [id, v] : live) expected.push_back(id);
        // Asks for as many nodes as are live, so an id missing from the sorted answer is a node
        // the walk could not reach, and an extra one is a removed node still linked.
        auto found = ids(index->search(fresh(), live.size()));
        std::sort(found.begin(), found.end());
        ASSERT_EQ(found, expected) << "step " << step;
    }
}

TEST_F(DiskANNIndexTest, BatchesLinkAgainstTheGraphBeforeThem) {
    auto index = makeIndex(2);
    // Vector 3 has three values in an index of two, so it is skipped while the rest of the batch
    // goes in. Node 1 becomes the entry that 2 and 4 link to.
    index->batchInsert({{1, {0, 0}}, {2, {1, 0}}, {3, {1, 2, 3}}, {4, {0, 1}}});
    EXPECT_EQ(store->getConfig().entry, 1);
    EXPECT_EQ(store->getBlobPtrs(3), VectorBlobPtrs{});
    EXPECT_EQ(neighbours(2), std::vector<int64_t>{1});
    EXPECT_EQ(neighbours(4), std::vector<int64_t>{1});
    auto entry = neighbours(1);
    std::sort(entry.begin(), entry.end());
    EXPECT_EQ(entry, (std::vector<int64_t>{2, 4}));
    // Three vectors are stored, yet the size is 4: the skipped id 3 counts too, so size() is not
    // the number of live nodes.
    EXPECT_EQ(index->size(), 4u);

    index->batchInsert({{5, {1, 1}}});
    EXPECT_FALSE(neighbours(5).empty());
    EXPECT_EQ(ids(index->search({1, 1}, 1)), std::vector<int64_t>{5});
}

TEST_F(DiskANNIndexTest, ABatchIntoAnEmptyIndexFindsEveryNode) {
    // Linked only to the nodes stored before it, a batch into an empty index
    // would hang on its first node, and most nodes could never be reached.
    auto index = makeIndex(4);
    const auto vectors = seededVectors(400, 4, 8);
    std::vector<std::pair<long, std::vector<float>>> batch;
    for (size_t i = 0; i < vectors.size(); ++i) batch.emplace_back(static_cast<long>(i + 1), vectors[i]);
    index->batchInsert(batch);
    size_t found = 0;
    for (size_t i = 0; i < vectors.size(); i += 4) {
        // Adds 1 when the nearest node to a stored vector is that very node. All 100 sampled
        // vectors must pass, since a node that cannot be reached would miss.
        found += ids(index->search(vectors[i], 1)) == std::vector<int64_t>{static_cast<int64_t>(i + 1)};
    }
    EXPECT_EQ(found, vectors.size() / 4);
}

TEST_F(DiskANNIndexTest, TrainingCodesNewVectorsAndReencodesOldCodes) {
    // The high threshold keeps training from starting by itself, so the calls to train below
    // decide when codes appear.
    auto index = makeIndex(100, "L2", 64, 1000000);
    const auto vectors = seededVectors(60, 100, 9);
    for (int64_t i = 0; i < 30; ++i) index->insert(i + 1, vectors[i]);
    auto samples = index->sampleVectors(20);
    EXPECT_EQ(samples.size(), 20u);
    samples.push_back({1, 2, 3});  // the wrong length is left out
    index->train(samples);
    ASSERT_TRUE(index->isPQTrained());
    EXPECT_EQ(store->loadQuantizer()->getM(), 10u);
    // Training does not code the vectors already stored; node 1 keeps no codes, while nodes 31 to
    // 60, inserted afterwards, get theirs.
    EXPECT_EQ(store->getBlobPtrs(1).pq, 0);

    for (int64_t i = 30; i < 60; ++i) index->insert(i + 1, vectors[i]);
    const int64_t oldCodes = store->getBlobPtrs(40).pq;
    ASSERT_NE(oldCodes, 0);
    index->train(index->sampleVectors(50));
    const VectorBlobPtrs after = store->getBlobPtrs(40);
    EXPECT_EQ(after.pq, oldCodes);  // rewritten where they were
    // Encodes the stored BFloat16 vector, not the original floats, because the rounded one is all
    // that re-encoding has to read.
    const auto expected = store->loadQuantizer()->encode(vector::toFloat(store->loadRawVector(after.raw)), nullptr);
    EXPECT_EQ(store->loadPQCodes(after.pq), expected);

    // Node 1 went in before there was a quantizer and node 40 after it, and both must still be
    // found by their own vectors.
    for (int64_t id : {1, 40}) EXPECT_EQ(ids(index->search(vectors[id - 1], 1)), std::vector<int64_t>{id});
}

TEST_F(DiskANNIndexTest, SearchOnThePoolEqualsTheSerialSearch) {
    auto index = makeIndex(8);
    const auto vectors = seededVectors(120, 8, 6);
    for (size_t i = 0; i < vectors.size(); ++i) index->insert(static_cast<int64_t>(i + 1), vectors[i]);
    const auto queries = seededVectors(5, 8, 7);
    std::vector<DiskANNIndex::Candidates> serial;
    for (const auto& q : queries) serial.push_back(index->search(q, 20));
    concurrent::ThreadPool pool(4);
    index->setThreadPool(&pool);
    // Compares ids, distances and order exactly, so spreading the work over threads may not change
    // even a tie.
    for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(index->search(queries[i], 20), serial[i]);
    // The pool is declared after the index and so is destroyed first; detaching it leaves the
    // index without a pointer to a dead pool.
    index->setThreadPool(nullptr);
}

TEST_F(DiskANNIndexTest, FindsNearlyAllTrueNeighboursOfExactSearch) {
    // Past the automatic training at 2,000 vectors, as most indexes are.
    const auto vectors = seededVectors(2500, 16, 21);
    const auto queries = seededVectors(40, 16, 22);
    std::vector<std::vector<float>> stored;
    // The true neighbours are worked out on the rounded vectors, as the index holds them;
    // otherwise rounding alone could count as a miss.
    for (const auto& v : vectors) stored.push_back(vector::toFloat(vector::toBFloat16(v)));
    // The share of the true ten nearest that the index finds, over all queries. With 40 queries
    // there are 400 places, so 0.95 allows 20 misses.
    auto recall = [&](const DiskANNIndex& index, uint64_t breadth) {
        double hits = 0;
        for (const auto& q : queries) {
            std::vector<std::pair<float, int64_t>> all;
            for (size_t i = 0; i < stored.size(); ++i) {
                all.emplace_back(vector::VectorMetric::computeL2Sqr(q.data(), stored[i].data(), q.size()),
                                 static_cast<int64_t>(i + 1));
            }
            std::partial_sort(all.begin(), all.begin() + 10, all.end());
            std::set<int64_t> truth;
            for (size_t i = 0; i < 10; ++i) truth.insert(all[i].second);
            const auto found = index.search(q, 10, breadth);
            EXPECT_EQ(found.size(), 10u);
            for (const auto& [id, d] : found) hits += static_cast<double>(truth.count(id));
        }
        return hits / (10.0 * static_cast<double>(queries.size()));
    };

    auto single = makeIndex(16);
    for (size_t i = 0; i < vectors.size(); ++i) single->insert(static_cast<int64_t>(i + 1), vectors[i]);
    ASSERT_TRUE(single->isPQTrained());
    EXPECT_GE(recall(*single, 0), 0.95);
    // A wider search must not find fewer true neighbours than a narrow one.
    EXPECT_GE(recall(*single, 300), recall(*single, 20));

    auto batched = makeIndex(16);
    std::vector<std::pair<long, std::vector<float>>> batch;
    for (size_t i = 0; i < vectors.size(); ++i) batch.emplace_back(static_cast<long>(i + 1), vectors[i]);
    batched->batchInsert(batch);
    EXPECT_GE(recall(*batched, 0), 0.95);
}

TEST_F(DiskANNIndexTest, RewrittenAndRemovedNodesGiveTheirFileSpaceBack) {
    auto index = makeIndex(16);
    const auto vectors = seededVectors(300, 16, 31);
    const auto other = seededVectors(300, 16, 32);
    for (size_t i = 0; i < vectors.size(); ++i) index->insert(static_cast<int64_t>(i + 1), vectors[i]);
    // Each round updates a third of the nodes, removes them and adds them again.
    auto round = [&](size_t r) {
        // Round r takes the nodes whose index leaves r % 3, so three rounds touch all 300 once.
        // Ending on vectors[i] puts the original vector back, which the searches at the end rely
        // on.
        for (size_t i = r % 3; i < vectors.size(); i += 3) {
            const auto id = static_cast<int64_t>(i + 1);
            index->insert(id, other[(i + r) % other.size()]);
            index->remove(id);
            index->insert(id, vectors[i]);
        }
    };
    auto fileBytes = [&] {
        // Saves first, so that the size on disk takes in the changes still held in memory.
        db->getStorage()->save();
        return std::filesystem::file_size(path);
    };
    // The first three rounds let the file grow to its working size; only growth after that counts
    // against the limit.
    for (size_t r = 0; r < 3; ++r) round(r);
    const uint64_t settled = fileBytes();
    for (size_t r = 3; r < 9; ++r) round(r);
    // Six more rounds rewrite several thousand lists; a file that kept them
    // would grow by megabytes.
    EXPECT_LE(fileBytes(), settled + 2 * 131200);

    // Space that is used again must not have damaged a live node, so all 300 are still found by
    // their original vectors.
    for (int64_t id = 1; id <= 300; ++id) {
        EXPECT_EQ(ids(index->search(vectors[static_cast<size_t>(id - 1)], 1)), std::vector<int64_t>{id});
    }
}

TEST_F(DiskANNIndexTest, SamplesSkipRemovedNodes) {
    auto index = makeIndex(1);
    for (int64_t i = 1; i <= 10; ++i) index->insert(i, {static_cast<float>(i)});
    index->remove(2);
    // The removed 2 does not use up a place: the sample goes on to 4 and still holds three
    // vectors. Such small whole numbers survive BFloat16 unchanged, so exact comparison works.
    EXPECT_EQ(index->sampleVectors(3), (std::vector<std::vector<float>>{{1}, {3}, {4}}));
}

} // namespace
} // namespace graph::test
