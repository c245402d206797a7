/*
 * Checks a page pool that maps file offsets to byte buffers, evicts the least recently used page
 * and hands pages out through shared handles. The small tests fix one rule each: recency,
 * replacement, counters, moved buffers, and handles that keep their image after the pool lets go.
 * A random run then compares the pool step by step with a plain list, and the last tests cover
 * buffer memory and concurrent use. Lookups are not neutral, since getPage counts a hit or miss
 * and refreshes the page, so the order and number of checks matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <string>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "storage/database_file_layout.hpp"
#include "storage/page_buffer_pool.hpp"

namespace graph::storage {
namespace {

PageBytes bytes(uint8_t fill, size_t n = 16) { return PageBytes(n, fill); }

// Counts as a lookup: it adds a hit or a miss and makes a found page the most recent. Tests that
// check counters or later evictions must allow for that.
bool cached(const PageBufferPool& pool, uint64_t offset) { return pool.getPage(offset) != nullptr; }

TEST(PageCache, CapacityZeroStoresNothing) {
    PageBufferPool pool(0);
    pool.putPage(128, bytes(1));
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.getPage(128), nullptr);
    // The lookup still counts as a miss although nothing could have been stored.
    EXPECT_EQ(pool.getMisses(), 1u);
}

TEST(PageCache, LeastRecentlyUsedPageIsEvicted) {
    PageBufferPool pool(2);
    pool.putPage(1, bytes(1));
    pool.putPage(2, bytes(2));
    ASSERT_NE(pool.getPage(1), nullptr);  // 2 is now the least recently used
    pool.putPage(3, bytes(3));
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_TRUE(cached(pool, 1));
    EXPECT_TRUE(cached(pool, 3));
    EXPECT_FALSE(cached(pool, 2));
}

TEST(PageCache, PuttingACachedOffsetReplacesItsBytes) {
    // With room for one page, a second put of the same offset must reuse its entry and not count
    // as another page.
    PageBufferPool pool(1);
    pool.putPage(1, bytes(1));
    pool.putPage(1, bytes(9));
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.getPage(1)->data, bytes(9));
}

TEST(PageCache, ReplacingRefreshesRecency) {
    PageBufferPool pool(2);
    pool.putPage(1, bytes(1));
    pool.putPage(2, bytes(2));
    // Writing page 1 again leaves page 2 the oldest, so page 3 evicts 2. Without the refresh, page
    // 1 would go.
    pool.putPage(1, bytes(5));
    pool.putPage(3, bytes(3));
    EXPECT_TRUE(cached(pool, 1));
    EXPECT_FALSE(cached(pool, 2));
}

TEST(PageCache, InvalidateAndClearKeepTheCounters) {
    PageBufferPool pool(4);
    pool.putPage(1, bytes(1));
    pool.putPage(2, bytes(2));
    // Dropping an offset that is not cached changes nothing.
    pool.invalidate(99);
    EXPECT_EQ(pool.size(), 2u);
    pool.invalidate(1);
    EXPECT_FALSE(cached(pool, 1));
    EXPECT_TRUE(cached(pool, 2));
    pool.clear();
    EXPECT_EQ(pool.size(), 0u);
    // The one hit and one miss come from the two cached() calls above. Neither invalidate nor
    // clear counts as a lookup or resets the totals.
    EXPECT_EQ(pool.getHits(), 1u);
    EXPECT_EQ(pool.getMisses(), 1u);
}

TEST(PageCache, CountsHitsAndMisses) {
    PageBufferPool pool(4);
    pool.putPage(1, bytes(1));
    for (int i = 0; i < 3; ++i) pool.getPage(1);
    pool.getPage(2);
    EXPECT_EQ(pool.getHits(), 3u);
    EXPECT_EQ(pool.getMisses(), 1u);
}

TEST(PageCache, BytesAreMovedInNotCopied) {
    PageBufferPool pool(1);
    PageBytes data = bytes(7, 131200);
    // The address is noted before the move. Finding the same one in the pool proves that the
    // buffer changed hands without a copy.
    const uint8_t* buffer = data.data();
    pool.putPage(128, std::move(data));
    EXPECT_EQ(pool.getPage(128)->data.data(), buffer);
}

// A page handed out stays whole while the pool drops or replaces it.
TEST(PageCache, HandedOutPageOutlivesEvictionInvalidationAndReplacement) {
    // A capacity of 1 makes each put of another offset evict the page before it, while the handle
    // taken from that page stays in use.
    PageBufferPool pool(1);
    pool.putPage(1, bytes(1, 4096));
    const auto evicted = pool.getPage(1);
    pool.putPage(2, bytes(2, 4096));
    const auto invalidated = pool.getPage(2);
    pool.invalidate(2);
    pool.putPage(3, bytes(3, 4096));
    const auto replaced = pool.getPage(3);
    pool.putPage(3, bytes(4, 4096));
    const auto cleared = pool.getPage(3);
    pool.clear();

    // Checked only after all four ways of dropping a page have run, so each handle must have kept
    // its own bytes.
    EXPECT_EQ(evicted->offset, 1u);
    EXPECT_EQ(evicted->data, bytes(1, 4096));
    EXPECT_EQ(invalidated->data, bytes(2, 4096));
    EXPECT_EQ(replaced->data, bytes(3, 4096));
    EXPECT_EQ(cleared->data, bytes(4, 4096));
}

// A patch changes the page in place only when nobody holds it; a holder
// keeps the image it was handed, and a refused patch drops the page.
TEST(PageCache, PatchKeepsEveryHandedOutImageAndDropsWhatItRefuses) {
    PageBufferPool pool(4);
    // Builds a patch that writes v into the first byte. Its true result accepts the change, and
    // false would refuse it.
    auto setFirst = [](uint8_t v) {
        return [v](PageBytes& data) {
            data[0] = v;
            return true;
        };
    };
    EXPECT_FALSE(pool.patchPage(1, setFirst(9)));  // nothing cached

    pool.putPage(1, bytes(1));
    // Only the raw address is kept. The handle is a temporary that ends with this statement, so
    // nobody holds the page when the next patch runs.
    const uint8_t* before = pool.getPage(1)->data.data();
    EXPECT_TRUE(pool.patchPage(1, setFirst(7)));
    const auto patched = pool.getPage(1);
    EXPECT_EQ(patched->data.data(), before);  // unheld: changed where it lies
    EXPECT_EQ(patched->data[0], 7);

    EXPECT_TRUE(pool.patchPage(1, setFirst(8)));  // held: a copy replaces it
    // The handle taken before the second patch must still show 7 followed by the original 1s,
    // while the pool now serves 8.
    EXPECT_EQ(patched->data, [] {
        auto b = bytes(1);
        b[0] = 7;
        return b;
    }());
    EXPECT_EQ(pool.getPage(1)->data[0], 8);

    // The result says that a page was found, not that the patch was accepted, so a refusal also
    // gives true. The page is then gone from the pool, but the held image stays.
    EXPECT_TRUE(pool.patchPage(1, [](PageBytes&) { return false; }));
    EXPECT_FALSE(cached(pool, 1));
    EXPECT_EQ(patched->data[0], 7);
}

// Random puts, lookups, invalidations and clears against a plain list kept
// in recency order: the pool holds the same pages with the same bytes and
// counts the same hits and misses, whatever the capacity and however
// offsets collide in its table (offsets spaced like segments, and not).
TEST(PageCache, BehavesLikeAPlainLeastRecentlyUsedList) {
    struct Case {
        uint64_t capacity;
        uint64_t offsets;  // distinct offsets drawn from
        uint64_t spacing;
    };
    // Each case draws from more offsets than the pool can hold, from 4 for 1 page up to 300 for
    // 64, so evictions occur in all of them.
    const Case cases[] = {{1, 4, 1}, {2, 5, 131200}, {3, 40, 131200}, {7, 9, 64}, {64, 300, 131200}, {64, 70, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", offsets " + std::to_string(c.offsets));
        PageBufferPool pool(c.capacity);
        std::list<std::pair<uint64_t, uint8_t>> model;  // most recently used first
        uint64_t hits = 0, misses = 0;
        uint32_t seed = 12345;
        auto draw = [&seed](uint32_t n) {
            // A fixed seed with wrapping 32-bit arithmetic repeats the same sequence on each run.
            // The lowest 8 bits are shifted away because they cycle quickly in this kind of
            // generator.
            seed = seed * 1103515245u + 12345u;
            return (seed >> 8) % n;
        };
        auto inModel = [&](uint64_t offset) {
            return std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == offset; });
        };
        for (int step = 0; step < 20000; ++step) {
            const uint64_t offset = 128 + draw(static_cast<uint32_t>(c.offsets)) * c.spacing;
            // Values 0 to 44 look up, 45 to 89 put, 90 to 98 invalidate and 99 clears, so clears
            // are rare enough for the pool to fill up between them.
            const uint32_t op = draw(100);
            // Found before the operation, so it tells whether the pool should hold the page at
            // that moment.
            auto it = inModel(offset);
            if (op < 45) {
                const auto page = pool.getPage(offset);
                ASSERT_EQ(page != nullptr, it != model.end()) << "step " << step;
                if (page) {
                    ++hits;
                    ASSERT_EQ(page->offset, offset);
                    ASSERT_EQ(page->data, bytes(it->second, 4));
                    // Moves the entry to the front without copying it, just as a hit makes the
                    // page the most recent.
                    model.splice(model.begin(), model, it);
                } else {
                    ++misses;
                }
            } else if (op < 90) {
                const auto fill = static_cast<uint8_t>(draw(256));
                pool.putPage(offset, bytes(fill, 4));
                if (it != model.end()) {
                    it->second = fill;
                    model.splice(model.begin(), model, it);
                } else {
                    // Only a new offset can evict. The oldest entry goes first, so the model does
                    // not exceed the capacity.
                    if (model.size() >= c.capacity) model.pop_back();
                    model.emplace_front(offset, fill);
                }
            } else if (op < 99) {
                pool.invalidate(offset);
                if (it != model.end()) model.erase(it);
            } else {
                pool.clear();
                model.clear();
            }
            ASSERT_EQ(pool.size(), model.size());
        }
        for (const auto& [offset, fill] : model) {
            const auto page = pool.getPage(offset);
            ASSERT_NE(page, nullptr);
            EXPECT_EQ(page->data, bytes(fill, 4));
            // These last lookups count too, so the totals are compared after the loop.
            ++hits;
        }
        EXPECT_EQ(pool.getHits(), hits);
        EXPECT_EQ(pool.getMisses(), misses);
    }
}

// Whole-segment buffers come from shared chunks: no two live buffers may
// share a byte, across chunk boundaries and after slots are handed out again.
TEST(PageCache, SegmentBuffersNeverShareMemory) {
    constexpr size_t kSize = DatabaseFileLayout::SEGMENT_SIZE;
    auto stamp = [](PageBytes& b, uint32_t tag) {
        // Marks the first, middle and last four bytes, so an overlap with another buffer at any of
        // these places overwrites a tag.
        for (size_t at : {size_t{0}, kSize / 2, kSize - 4}) std::memcpy(b.data() + at, &tag, 4);
    };
    auto stamped = [](const PageBytes& b, uint32_t tag) {
        for (size_t at : {size_t{0}, kSize / 2, kSize - 4}) {
            if (std::memcmp(b.data() + at, &tag, 4) != 0) return false;
        }
        return true;
    };
    std::vector<std::pair<PageBytes, uint32_t>> live;
    uint32_t next = 1;
    auto add = [&](size_t n) {
        for (size_t i = 0; i < n; ++i) {
            PageBytes b(kSize);
            stamp(b, next);
            live.emplace_back(std::move(b), next++);
        }
    };
    add(300);  // more than one chunk holds
    // Frees the buffers with odd tags, 150 of the 300, and leaves gaps between live ones for later
    // buffers to take.
    for (size_t i = 0; i < live.size(); i += 2) live[i].first = PageBytes();
    std::erase_if(live, [](const auto& e) { return e.first.empty(); });
    // The 200 new buffers outnumber the 150 freed, so they can fill the gaps and still need more
    // room. The 350 live ones must all keep their tags.
    add(200);
    for (const auto& [b, tag] : live) EXPECT_TRUE(stamped(b, tag)) << "buffer " << tag;
}

// Readers decode from their handles while writers churn the pool; every
// page a reader sees is complete and belongs to the offset it asked for.
TEST(PageCache, ConcurrentReadersAlwaysSeeWholePages) {
    // Four pages for 16 offsets keep evictions going while the readers hold handles.
    PageBufferPool pool(4);
    constexpr uint64_t kOffsets = 16;
    std::atomic<bool> stop{false};
    // Readers only raise this flag and do not clear it, so one bad page is enough to fail the
    // check after the joins.
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 20000; ++i) {
                // 7 and 16 share no factor, so each writer visits all 16 offsets in 16 steps, with
                // the second writer one offset ahead of the first at equal steps.
                const uint64_t offset = static_cast<uint64_t>(i * 7 + w) % kOffsets;
                if (i % 50 == 0) {
                    pool.invalidate(offset);
                } else {
                    // The fill byte equals the offset, so a reader can tell from the bytes alone
                    // whether a page is complete and the right one.
                    pool.putPage(offset, bytes(static_cast<uint8_t>(offset), 512));
                }
                if (i % 5000 == 0) pool.clear();
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&, r] {
            uint64_t i = static_cast<uint64_t>(r);
            while (!stop.load()) {
                const uint64_t offset = i++ % kOffsets;
                if (auto page = pool.getPage(offset)) {
                    if (page->offset != offset || page->data != bytes(static_cast<uint8_t>(offset), 512)) torn = true;
                }
            }
        });
    }
    // The first two threads are the writers, which end by themselves. The readers loop until stop
    // is set, so joining them earlier would wait forever.
    threads[0].join();
    threads[1].join();
    stop = true;
    threads[2].join();
    threads[3].join();
    EXPECT_FALSE(torn.load());
    EXPECT_LE(pool.size(), 4u);
}

} // namespace
} // namespace graph::storage
