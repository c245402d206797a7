#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/binary_io.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/pager/page_buffer_pool.hpp"

namespace graph::storage {
namespace {

namespace L = DatabaseFileLayout;

// A segment image whose header gives startId and whose slot i starts with
// the tag and i, so any slot shows where it came from. A plain vector: in
// unoptimised test builds the pool's own buffers fill a byte at a time.
std::vector<uint8_t> image(int64_t startId, uint32_t tag) {
    std::vector<uint8_t> bytes(L::SEGMENT_SIZE, 0);
    utils::storeLE<int64_t>(reinterpret_cast<char*>(bytes.data()) + 24, startId);
    for (uint32_t i = 0; i < L::SLOTS_PER_SEGMENT; ++i) {
        char* slot = reinterpret_cast<char*>(bytes.data()) + L::SEGMENT_HEADER_SIZE + i * L::SLOT_SIZE;
        utils::storeLE<uint32_t>(slot, tag);
        utils::storeLE<uint32_t>(slot + 4, i);
    }
    return bytes;
}

// The page k of image(startId, tag), as a page read would bring it.
std::vector<uint8_t> pageOf(uint32_t tag, uint32_t k) {
    std::vector<uint8_t> page(PAGE_SIZE, 0);
    for (uint32_t i = 0; i < PAGE_SLOTS; ++i) {
        char* slot = reinterpret_cast<char*>(page.data()) + i * L::SLOT_SIZE;
        utils::storeLE<uint32_t>(slot, tag);
        utils::storeLE<uint32_t>(slot + 4, k * PAGE_SLOTS + i);
    }
    return page;
}

// The tag slot i of the cached segment carries; 0 when its page is not held.
uint32_t tagAt(const std::shared_ptr<const CachedSegment>& segment, uint64_t i) {
    if (!segment) return 0;
    const uint8_t* slot = segment->slot(i);
    if (slot == nullptr) return 0;
    EXPECT_EQ(utils::loadLE<uint32_t>(reinterpret_cast<const char*>(slot) + 4), i);
    return utils::loadLE<uint32_t>(reinterpret_cast<const char*>(slot));
}

uint64_t budgetFor(uint64_t segments, uint64_t pages) {
    return segments * PageBufferPool::kSegmentCost + pages * PageBufferPool::kPageCost;
}

constexpr uint64_t kA = 128;
constexpr uint64_t kB = 128 + L::SEGMENT_SIZE;

TEST(PageCache, BudgetZeroStoresNothing) {
    PageBufferPool pool(0);
    pool.putSegment(kA, image(1, 7).data(), 0);
    EXPECT_FALSE(pool.putPage(kA, 1, 0, pageOf(7, 0).data()));
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.getSegment(kA, 0), nullptr);
    EXPECT_EQ(pool.getMisses(), 1u);
}

// A whole image becomes 32 pages under the first id its header gives; a
// lookup is a hit only when the page of the slot asked for is held.
TEST(PageCache, WholeSegmentsAndSinglePagesServeTheirSlots) {
    PageBufferPool pool(budgetFor(4, 128));
    pool.putSegment(kA, image(513, 7).data(), 3);
    const auto a = pool.getSegment(kA, 500);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->startId, 513);
    EXPECT_EQ(a->offset, kA);
    EXPECT_TRUE(a->whole());
    for (uint64_t i : {0u, 15u, 16u, 511u}) EXPECT_EQ(tagAt(a, i), 7u) << i;
    EXPECT_EQ(a->slot(512), nullptr);
    EXPECT_EQ(pool.pageCount(), 32u);
    // Every slot starts on a cache line.
    for (uint64_t i : {0u, 17u, 511u}) EXPECT_EQ(reinterpret_cast<uintptr_t>(a->slot(i)) % 64, 0u) << i;

    // A page makes its segment's entry, and joins one only under the same
    // first id.
    EXPECT_TRUE(pool.putPage(kB, 1, 2, pageOf(8, 2).data()));
    EXPECT_FALSE(pool.putPage(kB, 2, 3, pageOf(9, 3).data()));
    EXPECT_TRUE(pool.putPage(kB, 1, 3, pageOf(9, 3).data()));
    const auto b = pool.getSegment(kB, 40);
    EXPECT_EQ(b->startId, 1);
    EXPECT_FALSE(b->whole());
    EXPECT_EQ(tagAt(b, 32), 8u);
    EXPECT_EQ(tagAt(b, 47), 8u);
    EXPECT_EQ(tagAt(b, 48), 9u);
    EXPECT_EQ(tagAt(b, 64), 0u);
    EXPECT_EQ(pool.pageCount(), 34u);
    EXPECT_EQ(pool.getHits(), 2u);
    EXPECT_EQ(pool.getMisses(), 0u);
    EXPECT_EQ(pool.getSegment(kB + L::SEGMENT_SIZE, 0), nullptr);
    EXPECT_EQ(pool.getMisses(), 1u);
}

// A mapped segment's entry holds no pages: its slots read from the mapped
// bytes, a patch writes nothing there, a page put over it makes it a segment
// of pages while an earlier holder still reads the mapping, and the entry
// counts against the budget like any other.
TEST(PageCache, MappedEntriesHoldNoPages) {
    const auto file = std::make_shared<const std::vector<uint8_t>>(image(1, 5));
    const std::shared_ptr<const uint8_t> mapped(file, file->data());
    PageBufferPool pool(budgetFor(2, 1));
    pool.putMapped(kA, mapped, 0);
    const auto a = pool.getSegment(kA, 300);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->mapped);
    EXPECT_FALSE(a->whole());
    EXPECT_EQ(a->startId, 1);
    EXPECT_EQ(pool.pageCount(), 0u);
    for (uint64_t i : {0u, 300u, 511u}) EXPECT_EQ(a->slot(i), file->data() + L::SEGMENT_HEADER_SIZE + i * L::SLOT_SIZE);
    EXPECT_EQ(a->slot(512), nullptr);
    EXPECT_EQ(pool.getHits(), 1u);
    EXPECT_TRUE(pool.patchSegment(kA, [](SegmentPatch& patch) { return patch.slotForWrite(3) == nullptr; }));
    EXPECT_EQ(tagAt(pool.peekSegment(kA), 3), 5u);

    EXPECT_TRUE(pool.putPage(kA, 1, 1, pageOf(6, 1).data()));
    const auto paged = pool.peekSegment(kA);
    EXPECT_FALSE(paged->mapped);
    EXPECT_EQ(pool.pageCount(), 1u);
    EXPECT_EQ(tagAt(paged, 16), 6u);
    EXPECT_EQ(tagAt(paged, 0), 0u);
    EXPECT_EQ(tagAt(a, 16), 5u);

    // Mapped entries count against the budget as any entry does.
    for (uint64_t k = 1; k <= 3; ++k) pool.putMapped(kA + k * L::SEGMENT_SIZE, mapped, 0);
    EXPECT_LE(pool.bytesUsed(), budgetFor(2, 1));
    EXPECT_EQ(tagAt(pool.getSegment(kA + 3 * L::SEGMENT_SIZE, 9), 9), 5u);
}

// While a segment fits it is held as the one image it was read as, its
// slots in a row; once the pool is full the hand keeps the pages used since
// it passed as pages of their own and lets the image go.
TEST(PageCache, ASegmentIsOneImageWhileItFitsAndSinglePagesOnceThePoolIsFull) {
    PageBufferPool pool(budgetFor(2, 40));
    pool.putSegment(kA, image(1, 1).data(), 0);
    const auto a = pool.peekSegment(kA);
    ASSERT_NE(a->image, nullptr);
    for (uint64_t i = 0; i < 512; ++i) EXPECT_EQ(a->slot(i), a->slot(0) + i * L::SLOT_SIZE) << i;
    for (uint64_t i : {100u, 200u}) EXPECT_NE(pool.getSegment(kA, i), nullptr);

    pool.putSegment(kB, image(513, 2).data(), 0);  // no room for a second image
    const auto b = pool.peekSegment(kB);
    EXPECT_EQ(b->image, nullptr);
    EXPECT_LE(pool.bytesUsed(), budgetFor(2, 40));
    const auto kept = pool.peekSegment(kA);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->image, nullptr);
    for (uint64_t i : {100u, 200u}) EXPECT_EQ(tagAt(kept, i), 1u) << i;  // used since the hand passed
    EXPECT_EQ(tagAt(a, 300), 1u);  // the holder keeps the whole image
}

// The clock: the hand goes on from where it stopped, a page used since it
// last passed loses its bit and stays, one not used goes.
TEST(PageCache, ClockGivesUsedPagesASecondChanceWithinTheBudget) {
    const uint64_t budget = budgetFor(1, 4);
    PageBufferPool pool(budget);
    auto held = [&] {
        std::vector<uint32_t> pages;
        const auto a = pool.peekSegment(kA);
        for (uint32_t k = 0; a && k < PAGES_PER_SEGMENT; ++k) {
            if (tagAt(a, k * PAGE_SLOTS) != 0) pages.push_back(k);
        }
        return pages;
    };
    using Pages = std::vector<uint32_t>;
    // A whole segment that does not fit: the hand drops pages in order,
    // passing over the one asked for, until the rest fits.
    pool.putSegment(kA, image(1, 7).data(), 40);
    EXPECT_EQ(held(), (Pages{2, 29, 30, 31}));
    ASSERT_TRUE(pool.putPage(kA, 1, 0, pageOf(7, 0).data()));
    EXPECT_EQ(held(), (Pages{0, 2, 30, 31}));
    pool.getSegment(kA, 32);  // page 2 used again
    ASSERT_TRUE(pool.putPage(kA, 1, 1, pageOf(7, 1).data()));
    ASSERT_TRUE(pool.putPage(kA, 1, 3, pageOf(7, 3).data()));
    EXPECT_EQ(held(), (Pages{0, 1, 2, 3}));
    // Every page used: a turn clears the bits, the next takes the first.
    ASSERT_TRUE(pool.putPage(kA, 1, 4, pageOf(7, 4).data()));
    EXPECT_EQ(held(), (Pages{1, 2, 3, 4}));
    pool.getSegment(kA, 16);
    pool.getSegment(kA, 48);
    ASSERT_TRUE(pool.putPage(kA, 1, 5, pageOf(7, 5).data()));
    EXPECT_EQ(held(), (Pages{1, 3, 4, 5}));
    EXPECT_LE(pool.bytesUsed(), budget);

    // Another segment's pages take the room; the page asked for is held.
    pool.putSegment(kB, image(513, 8).data(), 0);
    EXPECT_EQ(tagAt(pool.peekSegment(kB), 0), 8u);
    EXPECT_LE(pool.bytesUsed(), budget);
}

// An entry that holds no page stays while it is looked up (a later page
// read needs the first id it carries) and goes once it is not.
TEST(PageCache, EntriesWithoutPagesGoWhenNotLookedUp) {
    PageBufferPool pool(budgetFor(2, 1));
    pool.putSegment(kA, image(1, 7).data(), 0);
    pool.putSegment(kB, image(513, 8).data(), 0);
    EXPECT_EQ(pool.pageCount(), 1u);
    ASSERT_EQ(pool.size(), 2u);
    // kA holds no page now; looked up, its entry takes a page read.
    ASSERT_EQ(tagAt(pool.peekSegment(kA), 0), 0u);
    pool.getSegment(kA, 16);
    ASSERT_TRUE(pool.putPage(kA, 1, 1, pageOf(7, 1).data()));
    EXPECT_EQ(tagAt(pool.peekSegment(kA), 16), 7u);
    // kB is no longer looked up: the hand takes its page, then its entry.
    for (uint32_t k = 2; k < 6; ++k) {
        pool.getSegment(kA, 0);
        ASSERT_TRUE(pool.putPage(kA, 1, k, pageOf(7, k).data()));
    }
    EXPECT_EQ(pool.peekSegment(kB), nullptr);
    EXPECT_NE(pool.peekSegment(kA), nullptr);
}

TEST(PageCache, InvalidateAndClearKeepTheCounters) {
    PageBufferPool pool(budgetFor(4, 128));
    pool.putSegment(kA, image(1, 1).data(), 0);
    pool.putSegment(kB, image(513, 2).data(), 0);
    pool.invalidate(99);
    EXPECT_EQ(pool.size(), 2u);
    pool.invalidate(kA);
    EXPECT_EQ(pool.getSegment(kA, 0), nullptr);
    EXPECT_NE(pool.getSegment(kB, 0), nullptr);
    pool.clear();
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.pageCount(), 0u);
    EXPECT_EQ(pool.bytesUsed(), 0u);
    EXPECT_EQ(pool.getHits(), 1u);
    EXPECT_EQ(pool.getMisses(), 1u);
}

// A handle stays whole while the pool evicts, replaces, patches or drops
// what it was handed.
TEST(PageCache, HandedOutSegmentsOutliveEveryChangeOfThePool) {
    PageBufferPool pool(budgetFor(2, 33));
    pool.putSegment(kA, image(1, 1).data(), 0);
    const auto evicted = pool.getSegment(kA, 0);
    pool.putSegment(kB, image(513, 2).data(), 0);  // does not fit beside kA
    const auto replaced = pool.getSegment(kB, 0);
    pool.putSegment(kB, image(513, 3).data(), 0);
    const auto patched = pool.getSegment(kB, 0);
    pool.patchSegment(kB, [](SegmentPatch& patch) {
        utils::storeLE<uint32_t>(reinterpret_cast<char*>(patch.slotForWrite(0)), 4);
        return true;
    });
    const auto cleared = pool.getSegment(kB, 0);
    pool.clear();

    for (uint64_t i = 0; i < L::SLOTS_PER_SEGMENT; ++i) {
        ASSERT_EQ(tagAt(evicted, i), 1u);
        ASSERT_EQ(tagAt(replaced, i), 2u);
        ASSERT_EQ(tagAt(patched, i), 3u);
        ASSERT_EQ(tagAt(cleared, i), i == 0 ? 4u : 3u);
    }
}

// A patch changes pages in place only when nobody holds the segment; a
// holder keeps what it was handed, a page not held is left to the file,
// and a refused patch drops the segment.
TEST(PageCache, PatchKeepsEveryHandedOutImageAndDropsWhatItRefuses) {
    PageBufferPool pool(budgetFor(4, 128));
    auto setTag = [](uint64_t slot, uint32_t tag) {
        return [slot, tag](SegmentPatch& patch) {
            uint8_t* at = patch.slotForWrite(slot);
            if (at != nullptr) utils::storeLE<uint32_t>(reinterpret_cast<char*>(at), tag);
            return true;
        };
    };
    EXPECT_FALSE(pool.patchSegment(kA, setTag(0, 9)));  // nothing cached

    pool.putSegment(kA, image(1, 1).data(), 0);
    const uint8_t* before = pool.peekSegment(kA)->slot(0);
    EXPECT_TRUE(pool.patchSegment(kA, setTag(0, 7)));
    const auto patched = pool.peekSegment(kA);
    EXPECT_EQ(patched->slot(0), before);  // unheld: changed where it lies
    EXPECT_EQ(tagAt(patched, 0), 7u);

    EXPECT_TRUE(pool.patchSegment(kA, setTag(0, 8)));  // held: a copy of the image replaces it
    EXPECT_EQ(tagAt(patched, 0), 7u);
    EXPECT_EQ(tagAt(pool.peekSegment(kA), 0), 8u);
    EXPECT_EQ(tagAt(pool.peekSegment(kA), 16), 1u);
    EXPECT_EQ(pool.peekSegment(kA)->slot(16), pool.peekSegment(kA)->slot(0) + 16 * L::SLOT_SIZE);

    pool.putSegment(kB, image(513, 2).data(), 0);
    {
        // A full pool holds single pages: a held one is copied alone and
        // the untouched ones are shared.
        PageBufferPool full(budgetFor(1, 31));
        full.putSegment(kB, image(513, 2).data(), 0);
        const auto held = full.peekSegment(kB);
        ASSERT_NE(held->slot(511), nullptr);
        EXPECT_TRUE(full.patchSegment(kB, setTag(0, 5)));
        EXPECT_EQ(tagAt(held, 0), 2u);
        EXPECT_EQ(tagAt(full.peekSegment(kB), 0), 5u);
        EXPECT_EQ(full.peekSegment(kB)->slot(511), held->slot(511));

        PageBufferPool small(budgetFor(1, 1));
        small.putSegment(kB, image(513, 2).data(), 0);  // keeps page 0 alone
        EXPECT_TRUE(small.patchSegment(kB, [](SegmentPatch& patch) { return patch.slotForWrite(100) == nullptr; }));
        EXPECT_NE(small.peekSegment(kB), nullptr);
    }

    EXPECT_TRUE(pool.patchSegment(kB, [](SegmentPatch&) { return false; }));
    EXPECT_EQ(pool.peekSegment(kB), nullptr);
}

// Random puts, page puts, lookups, patches, invalidations and clears over
// a few segments against a map of what each slot last held: every slot the
// pool serves carries that, and the pool stays within its budget, whatever
// the budget.
TEST(PageCache, ServesOnlyWhatWasLastPutAndStaysWithinItsBudget) {
    for (const uint64_t pages : {1u, 5u, 40u, 200u}) {
        SCOPED_TRACE("budget of " + std::to_string(pages) + " pages");
        const uint64_t budget = budgetFor(3, pages);
        PageBufferPool pool(budget);
        std::map<std::pair<uint64_t, uint64_t>, uint32_t> model;  // (segment, slot) -> tag
        uint32_t seed = 12345;
        auto draw = [&seed](uint32_t n) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 8) % n;
        };
        uint32_t nextTag = 1;
        for (int step = 0; step < 4000; ++step) {
            const uint64_t segment = draw(6);
            const uint64_t offset = 128 + segment * L::SEGMENT_SIZE;
            const int64_t startId = static_cast<int64_t>(segment) * 512 + 1;
            const uint64_t slot = draw(512);
            const uint32_t op = draw(100);
            if (op < 40) {
                const auto cached = pool.getSegment(offset, slot);
                const uint32_t tag = tagAt(cached, slot);
                if (tag != 0) {
                    ASSERT_EQ(tag, model.at({segment, slot})) << "step " << step;
                }
            } else if (op < 55) {
                const uint32_t tag = nextTag++;
                pool.putSegment(offset, image(startId, tag).data(), slot);
                for (uint64_t i = 0; i < 512; ++i) model[{segment, i}] = tag;
            } else if (op < 80) {
                // A page read joins what was read whole before.
                const auto k = static_cast<uint32_t>(slot / PAGE_SLOTS);
                const uint32_t tag = nextTag++;
                if (pool.putPage(offset, startId, k, pageOf(tag, k).data())) {
                    for (uint64_t i = 0; i < PAGE_SLOTS; ++i) model[{segment, k * PAGE_SLOTS + i}] = tag;
                }
            } else if (op < 92) {
                const uint32_t tag = nextTag++;
                pool.patchSegment(offset, [&](SegmentPatch& patch) {
                    if (uint8_t* at = patch.slotForWrite(slot)) {
                        utils::storeLE<uint32_t>(reinterpret_cast<char*>(at), tag);
                        model[{segment, slot}] = tag;
                    }
                    return true;
                });
            } else if (op < 99) {
                pool.invalidate(offset);
            } else {
                pool.clear();
            }
            ASSERT_LE(pool.bytesUsed(), budget) << "step " << step;
        }
    }
}

// Whole-segment buffers come from shared chunks: no two live buffers may
// share a byte, across chunk boundaries and after slots are handed out again.
TEST(PageCache, SegmentBuffersNeverShareMemory) {
    constexpr size_t kSize = DatabaseFileLayout::SEGMENT_SIZE;
    auto stamp = [](PageBytes& b, uint32_t tag) {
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
    for (size_t i = 0; i < live.size(); i += 2) live[i].first = PageBytes();
    std::erase_if(live, [](const auto& e) { return e.first.empty(); });
    add(200);
    for (const auto& [b, tag] : live) EXPECT_TRUE(stamped(b, tag)) << "buffer " << tag;
}

// Readers decode from their handles while writers churn the pool; every
// slot a reader sees is whole and belongs to the segment it asked for.
TEST(PageCache, ConcurrentReadersAlwaysSeeWholePages) {
    PageBufferPool pool(budgetFor(4, 40));
    constexpr uint64_t kSegments = 8;
    std::atomic<bool> stop{false};
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    auto offsetOf = [](uint64_t s) { return 128 + s * L::SEGMENT_SIZE; };
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 3000; ++i) {
                const uint64_t s = static_cast<uint64_t>(i * 7 + w) % kSegments;
                const auto tag = static_cast<uint32_t>(s + 1);
                const int64_t startId = static_cast<int64_t>(s) * 512 + 1;
                if (i % 50 == 0) {
                    pool.invalidate(offsetOf(s));
                } else if (i % 3 == 0) {
                    pool.putSegment(offsetOf(s), image(startId, tag).data(), static_cast<uint64_t>(i) % 512);
                } else if (i % 3 == 1) {
                    pool.putPage(offsetOf(s), startId, static_cast<uint32_t>(i) % 32, pageOf(tag, static_cast<uint32_t>(i) % 32).data());
                } else {
                    pool.patchSegment(offsetOf(s), [&](SegmentPatch& patch) {
                        if (uint8_t* at = patch.slotForWrite(static_cast<uint64_t>(i) % 512))
                            utils::storeLE<uint32_t>(reinterpret_cast<char*>(at), tag);
                        return true;
                    });
                }
                if (i % 1000 == 0) pool.clear();
            }
        });
    }
    // Readers holding a handle and readers reading in place.
    auto whole = [&](const CachedSegment& segment, uint64_t s, uint64_t slot) {
        const uint8_t* bytes = segment.slot(slot);
        return segment.offset == offsetOf(s) &&
               (bytes == nullptr || (utils::loadLE<uint32_t>(reinterpret_cast<const char*>(bytes)) == s + 1 &&
                                     utils::loadLE<uint32_t>(reinterpret_cast<const char*>(bytes) + 4) == slot));
    };
    for (int r = 0; r < 4; ++r) {
        threads.emplace_back([&, r] {
            uint64_t i = static_cast<uint64_t>(r);
            while (!stop.load()) {
                const uint64_t s = i++ % kSegments;
                const uint64_t slot = (i * 37) % 512;
                if (r % 2 == 0) {
                    if (auto segment = pool.getSegment(offsetOf(s), slot); segment && !whole(*segment, s, slot))
                        torn = true;
                } else if (const SegmentReading segment = pool.readSegment(offsetOf(s), slot);
                           segment && !whole(*segment, s, slot)) {
                    torn = true;
                }
            }
        });
    }
    threads[0].join();
    threads[1].join();
    stop = true;
    for (size_t t = 2; t < threads.size(); ++t) threads[t].join();
    EXPECT_FALSE(torn.load());
    EXPECT_LE(pool.bytesUsed(), budgetFor(4, 40));
}

// Counted per thread and summed: every thread's lookups count once.
TEST(PageCache, HitsAndMissesOfEveryThreadAddUp) {
    PageBufferPool pool(budgetFor(4, 64));
    pool.putSegment(kA, image(1, 7).data(), 0);
    constexpr int kThreads = 6;
    constexpr uint64_t kLookups = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (uint64_t i = 0; i < kLookups; ++i) {
                EXPECT_NE(pool.getSegment(kA, i % 512), nullptr);
                EXPECT_TRUE(pool.readSegment(kA, i % 512));
                EXPECT_FALSE(pool.readSegment(kB, 0));
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(pool.getHits(), 2 * kThreads * kLookups);
    EXPECT_EQ(pool.getMisses(), kThreads * kLookups);
    pool.resetCounters();
    EXPECT_EQ(pool.getHits(), 0u);
    EXPECT_EQ(pool.getMisses(), 0u);
}

// A reading in place holds the pool's lock: a change waits for its end, so
// the bytes read stay the ones the reading found.
TEST(PageCache, AReadingInPlaceKeepsItsSegmentUntilItEnds) {
    PageBufferPool pool(budgetFor(4, 64));
    pool.putSegment(kA, image(1, 7).data(), 0);
    std::atomic<bool> replaced{false};
    std::thread writer;
    {
        const SegmentReading reading = pool.readSegment(kA, 3);
        ASSERT_TRUE(reading);
        writer = std::thread([&] {
            pool.putSegment(kA, image(1, 8).data(), 0);
            replaced = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(replaced.load());
        EXPECT_EQ(utils::loadLE<uint32_t>(reinterpret_cast<const char*>(reading->slot(3))), 7u);
    }
    writer.join();
    EXPECT_TRUE(replaced.load());
    EXPECT_EQ(tagAt(pool.getSegment(kA, 3), 3), 8u);
}

} // namespace
} // namespace graph::storage
