#include "util/scalable_shared_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

using graph::concurrent::ScalableSharedMutex;

namespace {

void waitFor(const std::atomic<bool>& flag) {
    while (!flag.load()) std::this_thread::yield();
}

}  // namespace

// Writers change two values apart under the lock; a reader who ever sees
// them differ, or a writer who finds anyone else inside, breaks exclusion.
// More reader threads than slots, so some share a slot.
TEST(ScalableSharedMutex, WritersExcludeReadersAndEachOther) {
    ScalableSharedMutex mutex;
    int64_t first = 0;
    int64_t second = 0;
    std::atomic<int> readersInside{0};
    std::atomic<int> writersInside{0};
    std::atomic<bool> broken{false};
    std::atomic<bool> stop{false};
    const size_t readerCount = ScalableSharedMutex::kSlots + 3;

    std::vector<std::thread> threads;
    for (size_t r = 0; r < readerCount; ++r) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                std::shared_lock lock(mutex);
                readersInside.fetch_add(1);
                if (writersInside.load() != 0 || first != second) broken = true;
                readersInside.fetch_sub(1);
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        writers.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                std::unique_lock lock(mutex);
                if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0) broken = true;
                ++first;
                for (int spin = 0; spin < 100; ++spin) {
                    if (readersInside.load() != 0) broken = true;
                }
                ++second;
                writersInside.fetch_sub(1);
            }
        });
    }
    for (std::thread& t : writers) t.join();
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(broken.load());
    EXPECT_EQ(first, 3 * 300);
    EXPECT_EQ(second, first);
}

TEST(ScalableSharedMutex, ReadersHoldTogetherAndTryLocksAnswerWhoHolds) {
    ScalableSharedMutex mutex;
    std::atomic<bool> held{false};
    std::atomic<bool> checked{false};
    std::thread reader([&] {
        std::shared_lock lock(mutex);
        held = true;
        waitFor(checked);
    });
    waitFor(held);
    // Another reader gets in beside the first; a writer does not.
    EXPECT_TRUE(mutex.try_lock_shared());
    mutex.unlock_shared();
    EXPECT_FALSE(mutex.try_lock());
    checked = true;
    reader.join();

    ASSERT_TRUE(mutex.try_lock());
    std::atomic<bool> readerGotIn{true};
    std::thread other([&] {
        readerGotIn = mutex.try_lock_shared();
        if (readerGotIn) mutex.unlock_shared();
    });
    other.join();
    EXPECT_FALSE(readerGotIn.load());
    mutex.unlock();
    EXPECT_TRUE(mutex.try_lock_shared());
    mutex.unlock_shared();
}

// Readers whose holds overlap, so that some reader is always inside, would
// keep a lock that lets every reader in away from a writer for ever.
TEST(ScalableSharedMutex, WaitingWriterIsNotStarvedByOverlappingReaders) {
    ScalableSharedMutex mutex;
    std::atomic<bool> writerDone{false};
    std::atomic<bool> started{false};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!writerDone.load() && std::chrono::steady_clock::now() < deadline) {
                std::shared_lock lock(mutex);
                started = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    waitFor(started);
    std::thread writer([&] {
        std::unique_lock lock(mutex);
        writerDone = true;
    });
    writer.join();
    for (std::thread& t : readers) t.join();
    EXPECT_TRUE(writerDone.load());
    EXPECT_LT(std::chrono::steady_clock::now(), deadline);
}

// A thread that already reads takes the lock shared again although a writer
// waits: that writer waits for this very thread, so queueing behind it would
// never end.
TEST(ScalableSharedMutex, NestedSharedHoldPassesAWaitingWriter) {
    ScalableSharedMutex mutex;
    mutex.lock_shared();
    std::atomic<bool> writerIn{false};
    std::thread writer([&] {
        std::unique_lock lock(mutex);
        writerIn = true;
    });
    // Once another thread is turned away, the writer has raised its flag.
    for (bool pending = false; !pending;) {
        std::thread probe([&] {
            if (mutex.try_lock_shared()) {
                mutex.unlock_shared();
            } else {
                pending = true;
            }
        });
        probe.join();
        if (!pending) std::this_thread::yield();
    }
    mutex.lock_shared();
    EXPECT_TRUE(mutex.try_lock_shared());
    EXPECT_FALSE(writerIn.load());
    mutex.unlock_shared();
    mutex.unlock_shared();
    EXPECT_FALSE(writerIn.load());
    mutex.unlock_shared();
    writer.join();
    EXPECT_TRUE(writerIn.load());
}

// Holds of many locks at once by one thread, more than it keeps a record
// of, still count and release.
TEST(ScalableSharedMutex, ManyLocksHeldAtOnceAllRelease) {
    std::vector<ScalableSharedMutex> mutexes(40);
    for (ScalableSharedMutex& m : mutexes) m.lock_shared();
    for (ScalableSharedMutex& m : mutexes) EXPECT_FALSE(m.try_lock());
    for (ScalableSharedMutex& m : mutexes) m.unlock_shared();
    for (ScalableSharedMutex& m : mutexes) {
        ASSERT_TRUE(m.try_lock());
        m.unlock();
    }
}
