// Lookups read the pages as the last change left them: after each step
// that rewrites, splits, merges, rolls back, moves or reloads the pages a
// lookup lands on, every exact and range lookup must give what the model
// gives. Keys mix short integers, short strings and strings long enough to
// live in blob chains, so searches meet inline and chained keys alike.

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "database/transaction.hpp"
#include "index/index_manager_fixture.hpp"

namespace graph::test {
namespace {

// Keeps a model beside the database: node id to the value of "k" for every "P" node that should
// exist. add and remove change both sides together, and expectLookups derives all expected answers
// from the model. A rollback does not reach the model, so steps that roll back must restore a
// saved copy.
class IndexLookupAfterChange : public IndexManagerTest {
protected:
    // The same i gives the same value, and all i share 85 distinct ones: 40 integers, 25 short
    // strings and 20 long strings. For example, 21 gives the integer 21, 4 gives "s4", and 5 gives
    // 36 times 'L' followed by "5".
    PropertyValue valueFor(int64_t i) const {
        switch (i % 3) {
            case 0: return PropertyValue(i % 40);
            case 1: return PropertyValue("s" + std::to_string(i % 25));
            default: return PropertyValue(std::string(36, 'L') + std::to_string(i % 20));
        }
    }
    void add(int64_t i) {
        const PropertyValue v = valueFor(i);
        model[addNode({"P"}, {{"k", v}})] = v;
    }
    void remove(int64_t id) {
        Node node = dm().getNode(id);
        dm().deleteNode(node);
        model.erase(id);
    }
    // The first n ids of the model in id order.
    std::vector<int64_t> firstIds(size_t n) const {
        // Returns a copied list, shorter than n when the model is smaller. Callers loop over it
        // while remove erases from the model, which would invalidate an iterator into the model
        // itself.
        std::vector<int64_t> ids;
        for (const auto& [id, v] : model) {
            if (ids.size() == n) break;
            ids.push_back(id);
        }
        return ids;
    }

    void expectLookups(const std::string& when) const {
        std::map<std::string, std::vector<int64_t>> byValue;
        std::vector<int64_t> all;
        for (const auto& [id, v] : model) {
            // The type number is part of the name so that values of different types with the same
            // text stay apart. The model is walked in id order, so each list is already sorted for
            // the comparison below.
            byValue[v.toString() + "/" + std::to_string(static_cast<int>(v.getType()))].push_back(id);
            all.push_back(id);
        }
        std::set<std::string> probed;
        // 130 steps reach every value valueFor can give: the integers repeat after 120, the short
        // strings after 75 and the long ones after 60.
        for (int64_t i = 0; i < 130; ++i) {
            const PropertyValue v = valueFor(i);
            const std::string name = v.toString() + "/" + std::to_string(static_cast<int>(v.getType()));
            if (!probed.insert(name).second) continue;
            // byValue[name] creates an empty list for a value no node holds now, so values that
            // were deleted or never inserted must give an empty answer.
            ASSERT_EQ(sorted(indexes->findNodeIdsByProperty("k", v)), byValue[name]) << when << ", value " << name;
        }
        // valueFor gives integers from 0 to 39 only, so 999 is a key that is never present.
        EXPECT_TRUE(indexes->findNodeIdsByProperty("k", PropertyValue(int64_t{999})).empty()) << when;
        EXPECT_EQ(sorted(indexes->findNodeIdsByLabel("P")), all) << when;

        struct Range {
            PropertyValue lower, upper;
        };
        // The second range starts below every stored integer and can match only 0. The last one
        // takes in all the long strings by byte order, since a digit sorts before 'L' at position
        // 37.
        const std::vector<Range> ranges{{PropertyValue(int64_t{3}), PropertyValue(int64_t{17})},
                                        {PropertyValue(int64_t{-5}), PropertyValue(int64_t{0})},
                                        {PropertyValue("s1"), PropertyValue("s3")},
                                        {PropertyValue(std::string(36, 'L')), PropertyValue(std::string(37, 'L'))}};
        for (const Range& r : ranges) {
            std::vector<int64_t> expected;
            for (const auto& [id, v] : model) {
                // Both bounds are inclusive, and a value of another type than the lower bound
                // never belongs to the range.
                if (v.getType() == r.lower.getType() && !(v < r.lower) && !(r.upper < v)) expected.push_back(id);
            }
            EXPECT_EQ(sorted(indexes->findNodeIdsByPropertyRange("k", r.lower, r.upper)), expected)
                << when << ", range " << r.lower.toString() << " to " << r.upper.toString();
        }
    }

    // The same lookups inside read-only transactions, twice: the first
    // copies the trees' internal pages, the second reads the copies.
    void expectReadOnlyLookups(const std::string& when) const {
        for (int pass = 0; pass < 2; ++pass) {
            Transaction reader = db->beginReadOnlyTransaction();
            expectLookups(when + ", in a read-only transaction");
            reader.commit();
            // An ASSERT inside expectLookups leaves only that function, so the failure has to be
            // asked for here. The reader is committed first in either case.
            if (testing::Test::HasFatalFailure()) return;
        }
    }
    void committed(const std::function<void()>& change) {
        Transaction tx = db->beginTransaction();
        change();
        tx.commit();
    }

    std::map<int64_t, PropertyValue> model;
};

TEST_F(IndexLookupAfterChange, EveryLookupFollowsEachChangeOfItsPages) {
    db->getStorage()->setCompactionEnabled(true);
    // Filler that a later step deletes, so that compaction has room to move
    // the index segments into.
    std::vector<int64_t> scratch;
    // The other label and the key "junk" keep these nodes out of the "P" and "k" lookups, so the
    // model need not hold them.
    for (int i = 0; i < 1500; ++i) scratch.push_back(addNode({"Scratch"}, {{"junk", PropertyValue(int64_t{i})}}));
    db->getStorage()->flush();
    ASSERT_TRUE(indexes->createIndex("", "node", "", ""));
    ASSERT_TRUE(indexes->createIndex("by_k", "node", "P", "k"));

    struct Step {
        const char* what;
        std::function<void()> change;
    };
    // Shared by the steps, so each insert continues where the last one stopped. A rollback does
    // not set it back, which does no harm because the values repeat anyway.
    int64_t next = 0;
    // The order matters, since each step works on the state the previous ones left. The second
    // step adds i = 21 six times, which puts the integer 21 on six nodes.
    const std::vector<Step> steps{
        {"a few keys in the root leaf", [&] { for (int k = 0; k < 4; ++k) add(next++); }},
        {"the same key grows into an id chain", [&] { for (int k = 0; k < 6; ++k) add(3 * 7); }},
        {"inserts that split leaves and the root", [&] { for (int k = 0; k < 400; ++k) add(next++); }},
        {"saved", [&] { db->getStorage()->flush(); }},
        {"an id chain shrinks back into its page", [&] {
             std::vector<int64_t> holders;
             for (const auto& [id, v] : model) {
                 if (v == PropertyValue(int64_t{21})) holders.push_back(id);
             }
             // The 400 inserts added 21 again for i = 21, 141, 261 and 381, so there are ten
             // holders. Seven are removed and three stay. They were collected first because remove
             // erases from the map that the loop above walks.
             for (size_t k = 0; k + 3 < holders.size(); ++k) remove(holders[k]);
         }},
        {"deletes that merge leaves", [&] { for (int64_t id : firstIds(300)) remove(id); }},
        {"inserts and deletes rolled back", [&] {
             // Saved by hand because tx.rollback restores the database but not this map.
             const std::map<int64_t, PropertyValue> before = model;
             Transaction tx = db->beginTransaction();
             for (int k = 0; k < 120; ++k) add(next++);
             for (int64_t id : firstIds(40)) remove(id);
             tx.rollback();
             model = before;
         }},
        {"inserts and deletes committed", [&] {
             Transaction tx = db->beginTransaction();
             for (int k = 0; k < 120; ++k) add(next++);
             for (int64_t id : firstIds(40)) remove(id);
             tx.commit();
         }},
        {"compaction moves the pages", [&] {
             for (int64_t id : scratch) {
                 Node node = dm().getNode(id);
                 dm().deleteNode(node);
             }
             // The lookups run only after this flush, so they meet the pages where the flush left
             // them.
             db->getStorage()->flush();
         }},
        {"inserts into the moved pages", [&] { for (int k = 0; k < 60; ++k) add(next++); }},
        {"reopened", [&] { reopen(); }},
        {"nearly everything deleted: the root collapses", [&] {
             // 243 nodes are in the model at this point, so 240 are removed here and the three
             // lowest ids remain.
             const size_t keep = 3;
             std::vector<int64_t> ids;
             for (const auto& [id, v] : model) ids.push_back(id);
             for (size_t k = keep; k < ids.size(); ++k) remove(ids[k]);
         }},
        {"reopened once more", [&] {
             // This step flushes before the close inside reopen, while the earlier reopen leaves
             // saving to the close, so both ways of shutting down are covered.
             db->getStorage()->flush();
             reopen();
         }},
    };
    for (const Step& step : steps) {
        step.change();
        expectLookups(step.what);
        // A fatal failure in the helper does not stop this loop by itself, and later steps would
        // only repeat the mismatch.
        if (HasFatalFailure()) return;
    }
}

// Readers of the committed pages take the internal pages from copies; each
// committed change, rollback and compaction move must reach them.
TEST_F(IndexLookupAfterChange, ReadOnlyLookupsFollowEachCommittedChange) {
    db->getStorage()->setCompactionEnabled(true);
    std::vector<int64_t> scratch;
    // One transaction holds all the filler, so it is committed before the indexes are created.
    committed([&] {
        for (int i = 0; i < 1500; ++i) scratch.push_back(addNode({"Scratch"}, {{"junk", PropertyValue(int64_t{i})}}));
    });
    ASSERT_TRUE(indexes->createIndex("", "node", "", ""));
    ASSERT_TRUE(indexes->createIndex("by_k", "node", "P", "k"));
    db->getStorage()->flush();

    struct Step {
        const char* what;
        std::function<void()> change;
    };
    // The model goes from 900 nodes to 400 after the deletes, stays at 400 over the rollback, and
    // reaches 600 and then 800 with the last inserts.
    int64_t next = 0;
    const std::vector<Step> steps{
        {"inserts that split leaves and the root", [&] { committed([&] { for (int k = 0; k < 900; ++k) add(next++); }); }},
        {"deletes that merge leaves", [&] { committed([&] { for (int64_t id : firstIds(500)) remove(id); }); }},
        {"inserts and deletes rolled back", [&] {
             const std::map<int64_t, PropertyValue> before = model;
             Transaction tx = db->beginTransaction();
             for (int k = 0; k < 400; ++k) add(next++);
             for (int64_t id : firstIds(200)) remove(id);
             tx.rollback();
             model = before;
         }},
        {"inserts and deletes committed", [&] {
             committed([&] {
                 for (int k = 0; k < 400; ++k) add(next++);
                 for (int64_t id : firstIds(200)) remove(id);
             });
         }},
        {"compaction moves the pages", [&] {
             committed([&] {
                 for (int64_t id : scratch) {
                     Node node = dm().getNode(id);
                     dm().deleteNode(node);
                 }
             });
             // The flush follows the commit, outside the write transaction, so the read-only
             // lookups start after it.
             db->getStorage()->flush();
         }},
        {"inserts into the moved pages", [&] { committed([&] { for (int k = 0; k < 200; ++k) add(next++); }); }},
    };
    // With an empty model every lookup must come back empty, also through trees that hold no "P"
    // key yet.
    expectReadOnlyLookups("before any key");
    for (const Step& step : steps) {
        step.change();
        // Lookups outside a transaction come first; the read-only passes then have to give the
        // same answers from the committed pages.
        expectLookups(step.what);
        if (HasFatalFailure()) return;
        expectReadOnlyLookups(step.what);
        if (HasFatalFailure()) return;
    }
}

// Readers in read-only transactions beside a writer that commits and rolls
// back: each reader's lookups agree with one committed state. Committed
// keys are 0, 1, 2, ... in order; rolled-back keys are never seen.
TEST_F(IndexLookupAfterChange, ReadersBesideAWriterSeeOneCommittedStateEach) {
    ASSERT_TRUE(indexes->createIndex("by_k", "node", "P", "k"));
    // Far above every committed key, which stay below 1800, so one range lookup from here on
    // reveals any key of a rolled-back round.
    constexpr int64_t kRolledBack = 1000000;
    constexpr int kRounds = 120;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int64_t> seenMost{0};
    std::thread writer([&] {
        int64_t next = 0;
        for (int round = 0; round < kRounds; ++round) {
            Transaction tx = db->beginTransaction();
            // Rounds 3, 7, 11 and so on are rolled back, 30 of the 120. next does not advance in
            // them, so the committed keys have no gaps.
            if (round % 4 == 3) {
                for (int k = 0; k < 20; ++k) addNode({"P"}, {{"k", PropertyValue(kRolledBack + next + k)}});
                tx.rollback();
                continue;
            }
            for (int k = 0; k < 20; ++k) addNode({"P"}, {{"k", PropertyValue(next++)}});
            tx.commit();
        }
        done.store(true);
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                Transaction reader = db->beginReadOnlyTransaction();
                // Committed keys run from 0 without gaps, so the number found also names the first
                // key that must be missing. The checks below rely on this.
                const int64_t count = static_cast<int64_t>(
                    indexes->findNodeIdsByPropertyRange("k", PropertyValue(int64_t{0}), PropertyValue(kRolledBack - 1))
                        .size());
                // Each commit adds 20 keys, so any other remainder means that part of a
                // transaction was seen.
                bool whole = count % 20 == 0;
                // The loop goes one past the last key: with count 40, keys 0 to 39 must be found
                // once and key 40 not at all. Finding key 40 would mean that this lookup read a
                // later state than the range lookup did.
                for (int64_t k = 0; k <= count && whole; ++k)
                    whole = indexes->findNodeIdsByProperty("k", PropertyValue(k)).size() == (k < count ? 1u : 0u);
                whole = whole && indexes->findNodeIdsByPropertyRange("k", PropertyValue(kRolledBack),
                                                                     PropertyValue(2 * kRolledBack))
                                     .empty();
                reader.commit();
                if (!whole) failures.fetch_add(1);
                int64_t most = seenMost.load();
                // Raises the shared maximum without a lock. A failed exchange reloads most, and
                // the loop ends as soon as another reader has stored a value at least as large.
                while (count > most && !seenMost.compare_exchange_weak(most, count)) {
                }
            }
        });
    }
    // The writer sets done as its last act, which lets the readers finish, so joining them
    // afterwards cannot wait forever.
    writer.join();
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Without this, the test could pass although no reader ever met a committed key.
    EXPECT_GT(seenMost.load(), 0);
    Transaction reader = db->beginReadOnlyTransaction();
    // 120 rounds less 30 rolled back leave 90 commits of 20 keys, 1800 in all.
    EXPECT_EQ(indexes->findNodeIdsByPropertyRange("k", PropertyValue(int64_t{0}), PropertyValue(kRolledBack - 1)).size(),
              static_cast<size_t>(kRounds - kRounds / 4) * 20);
    reader.commit();
}

} // namespace
} // namespace graph::test
