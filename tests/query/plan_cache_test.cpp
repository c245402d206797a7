#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "query/logical/control_operators.hpp"
#include "query/logical/projection_operators.hpp"
#include "query/plan_cache.hpp"

namespace graph::query::cache {
namespace {

// A plan recognisable by its limit count.
QueryPlan limitPlan(int64_t count, bool mutatesData = false) {
    QueryPlan plan;
    plan.root = std::make_unique<logical::LogicalLimit>(std::make_unique<logical::LogicalSingleRow>(), count);
    plan.mutatesData = mutatesData;
    plan.cacheable = true;
    plan.optimized = false;
    return plan;
}

int64_t limitOf(const QueryPlan& plan) { return static_cast<const logical::LogicalLimit&>(*plan.tree()).count; }

TEST(PlanCache, HitsShareTheEntryWithFlagsAndCountBothWays) {
    PlanCache cache(4);
    EXPECT_FALSE(cache.get("q"));
    cache.put("q", limitPlan(7, true));
    auto hit = cache.get("q");
    ASSERT_TRUE(hit);
    EXPECT_EQ(limitOf(*hit), 7);
    EXPECT_TRUE(hit->mutatesData);
    EXPECT_TRUE(hit->cacheable);
    EXPECT_FALSE(hit->optimized);
    EXPECT_EQ(cache.getHits(), 1u);
    EXPECT_EQ(cache.getMisses(), 1u);

    // Hits share the entry's read-only tree; the plan given to put stays the caller's.
    EXPECT_FALSE(hit->root);
    EXPECT_EQ(cache.get("q")->tree(), hit->tree());
    QueryPlan given = limitPlan(8);
    cache.put("r", given);
    static_cast<logical::LogicalLimit&>(*given.root).count = 99;
    EXPECT_EQ(limitOf(*cache.get("q")), 7);
    EXPECT_EQ(limitOf(*cache.get("r")), 8);
}

TEST(PlanCache, KeysAreTheExactText) {
    PlanCache cache(8);
    cache.put("RETURN 1", limitPlan(1));
    for (const std::string other : {"return 1", "RETURN  1", "RETURN 1 ", " RETURN 1"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(cache.get(other));
    }
    EXPECT_TRUE(cache.get("RETURN 1"));
}

TEST(PlanCache, EvictsTheLeastRecentlyUsed) {
    PlanCache cache(128);
    for (int i = 0; i < 128; ++i) cache.put("q" + std::to_string(i), limitPlan(i));
    ASSERT_TRUE(cache.get("q0"));  // q0 becomes the most recent; q1 is now the oldest
    cache.put("q128", limitPlan(128));
    EXPECT_EQ(cache.size(), 128u);
    const uint64_t misses = cache.getMisses();
    EXPECT_FALSE(cache.get("q1"));
    EXPECT_EQ(cache.getMisses(), misses + 1);
    EXPECT_TRUE(cache.get("q0"));
    EXPECT_TRUE(cache.get("q2"));
    EXPECT_TRUE(cache.get("q128"));
}

TEST(PlanCache, PutOfACachedTextReplacesItAndMakesItMostRecent) {
    PlanCache cache(2);
    cache.put("a", limitPlan(1));
    cache.put("b", limitPlan(2));
    cache.put("a", limitPlan(3, true));  // "b" is now the oldest
    EXPECT_EQ(cache.size(), 2u);
    cache.put("c", limitPlan(4));
    EXPECT_FALSE(cache.get("b"));
    auto a = cache.get("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(limitOf(*a), 3);
    EXPECT_TRUE(a->mutatesData);
}

TEST(PlanCache, ClearDropsEntriesButKeepsCounters) {
    PlanCache cache(4);
    cache.put("a", limitPlan(1));
    ASSERT_TRUE(cache.get("a"));
    EXPECT_FALSE(cache.get("b"));
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.getHits(), 1u);
    EXPECT_EQ(cache.getMisses(), 1u);
    EXPECT_FALSE(cache.get("a"));
    EXPECT_EQ(cache.getMisses(), 2u);
}

TEST(PlanCache, PlanWithoutRootIsNotStored) {
    PlanCache cache(4);
    cache.put("", QueryPlan{});
    EXPECT_EQ(cache.size(), 0u);
}

// Hits that skip the lock must still see an entry leave: another thread's
// clear or replacement, or the end of the cache itself.
TEST(PlanCache, AnEntryThatLeftIsNoLongerFoundByAThreadThatHitItBefore) {
    PlanCache cache(4);
    cache.put("a", limitPlan(1));
    cache.put("b", limitPlan(2));
    // Each step of one thread waits for the other's step before it.
    std::promise<void> hit, cleared, looked, replaced;
    std::thread reader([&] {
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(cache.get("a"));
            EXPECT_TRUE(cache.get("b"));
        }
        hit.set_value();
        cleared.get_future().wait();
        EXPECT_FALSE(cache.get("a"));
        EXPECT_FALSE(cache.get("b"));
        looked.set_value();
        replaced.get_future().wait();
        auto a = cache.get("a");
        ASSERT_TRUE(a);
        EXPECT_EQ(limitOf(*a), 3);
    });
    hit.get_future().wait();
    cache.clear();
    cleared.set_value();
    looked.get_future().wait();
    cache.put("a", limitPlan(3));
    replaced.set_value();
    reader.join();
    EXPECT_EQ(cache.getHits(), 5u);
    EXPECT_EQ(cache.getMisses(), 2u);

    // A new cache in the old one's place knows none of its texts.
    std::optional<PlanCache> place;
    place.emplace(4);
    place->put("x", limitPlan(1));
    ASSERT_TRUE(place->get("x"));
    ASSERT_TRUE(place->get("x"));
    place.reset();
    place.emplace(4);
    EXPECT_FALSE(place->get("x"));
}

// Readers hit while a writer replaces, evicts and clears: every hit is the
// plan of its own text, and every lookup is counted once.
TEST(PlanCache, ConcurrentGetPutAndClearKeepEveryHitRight) {
    constexpr int TEXTS = 12;
    constexpr int READERS = 4;
    constexpr int LOOKUPS = 20000;
    PlanCache cache(8);  // fewer entries than texts: puts evict
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < READERS; ++r) {
        readers.emplace_back([&, r] {
            for (int i = 0; i < LOOKUPS; ++i) {
                const int k = (i * 7 + r) % TEXTS;
                if (auto hit = cache.get("q" + std::to_string(k)); hit && limitOf(*hit) != k) ++wrong;
            }
        });
    }
    std::thread writer([&] {
        for (int i = 0; !done.load(); ++i) {
            const int k = i % TEXTS;
            cache.put("q" + std::to_string(k), limitPlan(k));
            if (i % 50 == 49) cache.clear();
        }
    });
    for (std::thread& reader : readers) reader.join();
    done = true;
    writer.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(cache.getHits() + cache.getMisses(), static_cast<uint64_t>(READERS) * LOOKUPS);
    EXPECT_LE(cache.size(), 8u);
}

}  // namespace
}  // namespace graph::query::cache
