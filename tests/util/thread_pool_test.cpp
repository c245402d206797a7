#include "util/thread_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using graph::concurrent::ThreadPool;

namespace {

// Spins until the flag is set; the tests use it to order work across threads.
void waitFor(const std::atomic<bool>& flag) {
    while (!flag.load()) std::this_thread::yield();
}

} // namespace

TEST(ThreadPoolSize, ZeroMeansHardwareConcurrencyAndOthersAreKept) {
    const unsigned long hardware = std::thread::hardware_concurrency();
    struct Case {
        unsigned long requested;
        unsigned long expected;
    };
    const std::vector<Case> cases = {{1, 1}, {2, 2}, {5, 5}, {0, hardware != 0 ? hardware : 2}};
    for (const Case& c : cases) {
        ThreadPool pool(c.requested);
        EXPECT_EQ(pool.getThreadCount(), c.expected) << "requested " << c.requested;
    }
}

TEST(ThreadPoolSingleThread, SubmitRunsOnCallerAndIsReadyAtOnce) {
    ThreadPool pool(1);
    const std::thread::id caller = std::this_thread::get_id();
    std::future<std::thread::id> where = pool.submit([] { return std::this_thread::get_id(); });
    EXPECT_EQ(where.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(where.get(), caller);

    std::future<void> failing = pool.submit([] { throw std::runtime_error("boom"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(ThreadPoolSingleThread, ParallelForRunsInOrderOnCaller) {
    ThreadPool pool(1);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<unsigned long> seen;
    pool.parallelFor(0, 5, [&](unsigned long i) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        seen.push_back(i);
    });
    EXPECT_EQ(seen, (std::vector<unsigned long>{0, 1, 2, 3, 4}));
}

TEST(ThreadPoolSingleThread, EnqueuedTaskIsDroppedUnrun) {
    std::atomic<bool> ran{false};
    {
        ThreadPool pool(1);
        pool.enqueue([&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}

TEST(ThreadPoolSubmit, DeliversResultAndExceptionFromWorker) {
    ThreadPool pool(3);
    std::future<int> value = pool.submit([] { return 42; });
    std::future<int> failing = pool.submit([]() -> int { throw std::invalid_argument("bad"); });
    EXPECT_EQ(value.get(), 42);
    EXPECT_THROW(failing.get(), std::invalid_argument);
}

TEST(ThreadPoolParallelFor, EmptyRangesCallNothing) {
    ThreadPool pool(4);
    std::atomic<int> calls{0};
    pool.parallelFor(7, 7, [&](unsigned long) { ++calls; });
    pool.parallelFor(9, 3, [&](unsigned long) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(ThreadPoolParallelFor, SingleIndexRunsOnCaller) {
    ThreadPool pool(4);
    std::thread::id where;
    pool.parallelFor(0, 1, [&](unsigned long) { where = std::this_thread::get_id(); });
    EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(ThreadPoolParallelFor, CallsEveryIndexOnce) {
    ThreadPool pool(3);
    std::vector<std::atomic<int>> hits(1000);
    pool.parallelFor(0, 1000, [&](unsigned long i) { ++hits[i]; });
    for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i], 1) << "index " << i;
}

// Ten indices on four threads: chunks 0-2, 3-5, 6-7 and 8-9. Every chunk
// waits at its first index until all four have started, so each runs on its
// own worker and the chunks can be told apart by thread.
TEST(ThreadPoolParallelFor, SplitsIntoContiguousChunksFirstOnesLarger) {
    ThreadPool pool(4);
    std::latch allStarted(4);
    std::vector<std::thread::id> thread(10);
    std::vector<int> order(10);
    std::atomic<int> counter{0};
    const std::vector<unsigned long> chunkStarts = {0, 3, 6, 8};
    pool.parallelFor(0, 10, [&](unsigned long i) {
        if (std::find(chunkStarts.begin(), chunkStarts.end(), i) != chunkStarts.end()) allStarted.arrive_and_wait();
        thread[i] = std::this_thread::get_id();
        order[i] = counter++;
    });
    const std::vector<std::vector<unsigned long>> chunks = {{0, 1, 2}, {3, 4, 5}, {6, 7}, {8, 9}};
    for (size_t c = 0; c < chunks.size(); ++c) {
        for (size_t k = 1; k < chunks[c].size(); ++k) {
            EXPECT_EQ(thread[chunks[c][k]], thread[chunks[c][0]]) << "index " << chunks[c][k];
            EXPECT_LT(order[chunks[c][k - 1]], order[chunks[c][k]]) << "index " << chunks[c][k];
        }
        for (size_t d = c + 1; d < chunks.size(); ++d) EXPECT_NE(thread[chunks[c][0]], thread[chunks[d][0]]);
    }
}

// Index 7's chunk fails first in time; the caller still gets the failure of
// the chunk holding index 2, which comes first in chunk order.
TEST(ThreadPoolParallelFor, RethrowsFirstFailureInChunkOrder) {
    ThreadPool pool(4);
    std::atomic<bool> sevenThrown{false};
    try {
        pool.parallelFor(0, 10, [&](unsigned long i) {
            if (i == 2) {
                waitFor(sevenThrown);
                throw std::runtime_error("index 2");
            }
            if (i == 7) {
                sevenThrown = true;
                throw std::runtime_error("index 7");
            }
        });
        FAIL() << "parallelFor did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "index 2");
    }
}

// The first chunk fails at once while the last one is still working; the
// caller must not see the failure before the last chunk is done with the
// callable and the data it captured.
TEST(ThreadPoolParallelFor, WaitsForAllChunksBeforeRethrowing) {
    ThreadPool pool(4);
    auto finished = std::make_unique<std::vector<int>>(8, 0);
    std::atomic<bool> firstThrown{false};
    try {
        pool.parallelFor(0, 8, [&](unsigned long i) {
            if (i == 0) {
                firstThrown = true;
                throw std::runtime_error("first chunk");
            }
            if (i >= 6) {
                waitFor(firstThrown);
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            (*finished)[i] = 1;
        });
        FAIL() << "parallelFor did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first chunk");
    }
    // Chunk 0 stopped at its failure; every other index has run to its end.
    EXPECT_EQ(*finished, (std::vector<int>{0, 0, 1, 1, 1, 1, 1, 1}));
    finished.reset();
}

TEST(ThreadPoolLifecycle, DestructorRunsEveryQueuedTask) {
    std::atomic<int> done{0};
    {
        ThreadPool pool(2);
        for (int i = 0; i < 200; ++i) pool.enqueue([&] { ++done; });
    }
    EXPECT_EQ(done, 200);
}

TEST(ThreadPoolLifecycle, StoppingPoolRefusesNewTasks) {
    auto pool = std::make_unique<ThreadPool>(2);
    ThreadPool* raw = pool.get();
    std::string refusal;
    // Keeps queueing until the destructor has set the stop flag.
    raw->enqueue([raw, &refusal] {
        for (;;) {
            try {
                raw->enqueue([] {});
            } catch (const std::runtime_error& e) {
                refusal = e.what();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    pool.reset();
    EXPECT_EQ(refusal, "Cannot submit to stopped ThreadPool");
}

TEST(ThreadPoolLifecycle, ThrowingTaskLeavesWorkersRunning) {
    ThreadPool pool(2);
    testing::internal::CaptureStderr();
    pool.enqueue([] { throw std::runtime_error("task failure"); });
    pool.enqueue([] { throw std::runtime_error("task failure"); });
    std::future<int> after = pool.submit([] { return 7; });
    EXPECT_EQ(after.get(), 7);
    // Both workers have passed their failing task once the latch opens.
    std::latch bothFree(2);
    std::future<void> a = pool.submit([&] { bothFree.arrive_and_wait(); });
    std::future<void> b = pool.submit([&] { bothFree.arrive_and_wait(); });
    a.get();
    b.get();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("task failure"), std::string::npos);
}
