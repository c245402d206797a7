#include "util/scalable_shared_mutex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/slot_counter.hpp"

using graph::concurrent::ScalableSharedMutex;

namespace {

void waitFor(const std::atomic<bool>& flag) {
    while (!flag.load()) std::this_thread::yield();
}

// More locks than there are numbers: the first ones keep a thread's holds
// in a cell of their own, the last ones in the thread's list.
struct BothKinds {
    std::vector<ScalableSharedMutex> locks{graph::concurrent::detail::kNumbered + 8};
    ScalableSharedMutex& numbered() { return locks.front(); }
    ScalableSharedMutex& listed() { return locks.back(); }
};

// Whether a writer could take mutex now; leaves it as it was.
bool writerGetsIn(ScalableSharedMutex& mutex) {
    bool in = false;
    std::thread probe([&] {
        in = mutex.try_lock();
        if (in) mutex.unlock();
    });
    probe.join();
    return in;
}

// Waits until mutex turns a new reader away: a writer has raised its flag.
void waitForWaitingWriter(ScalableSharedMutex& mutex) {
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
// never end. Locks of both kinds, each beside holds of other locks.
TEST(ScalableSharedMutex, NestedSharedHoldPassesAWaitingWriter) {
    BothKinds kinds;
    for (ScalableSharedMutex* mutex : {&kinds.numbered(), &kinds.listed()}) {
        SCOPED_TRACE(mutex == &kinds.numbered() ? "numbered" : "listed");
        kinds.locks[1].lock_shared();
        mutex->lock_shared();
        kinds.locks[kinds.locks.size() - 2].lock_shared();
        std::atomic<bool> writerIn{false};
        std::thread writer([&] {
            std::unique_lock lock(*mutex);
            writerIn = true;
        });
        waitForWaitingWriter(*mutex);
        mutex->lock_shared();
        EXPECT_TRUE(mutex->try_lock_shared());
        EXPECT_FALSE(writerIn.load());
        mutex->unlock_shared();
        mutex->unlock_shared();
        EXPECT_FALSE(writerIn.load());
        kinds.locks[1].unlock_shared();
        kinds.locks[kinds.locks.size() - 2].unlock_shared();
        EXPECT_FALSE(writerIn.load());
        mutex->unlock_shared();
        writer.join();
        EXPECT_TRUE(writerIn.load());
    }
}

// Holds of several locks, some nested, released in any order: each lock is
// a writer's again exactly when this thread's last hold of it goes, and a
// lock let go is no longer taken as held (a new hold of it waits for a
// writer again).
TEST(ScalableSharedMutex, HoldsOfSeveralLocksReleaseInAnyOrder) {
    BothKinds kinds;
    ScalableSharedMutex* const a = &kinds.numbered();
    ScalableSharedMutex* const b = &kinds.locks[1];
    ScalableSharedMutex* const c = &kinds.listed();
    ScalableSharedMutex* const d = &kinds.locks[kinds.locks.size() - 2];
    struct Case {
        const char* name;
        std::vector<ScalableSharedMutex*> take;     // in this order
        std::vector<ScalableSharedMutex*> release;  // in this order
    };
    const std::vector<Case> cases = {
        {"last in, first out", {a, b, c, d}, {d, c, b, a}},
        {"first in, first out", {a, b, c, d}, {a, b, c, d}},
        {"interleaved kinds", {c, a, d, b}, {a, d, b, c}},
        {"nested under others", {a, b, a, c, a, d, c}, {a, c, b, a, d, c, a}},
        {"one lock deeply", {b, b, b, c, b}, {b, c, b, b, b}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        for (ScalableSharedMutex* m : test.take) m->lock_shared();
        std::vector<ScalableSharedMutex*> left = test.release;
        for (ScalableSharedMutex* m : test.release) {
            m->unlock_shared();
            left.erase(std::find(left.begin(), left.end(), m));
            for (ScalableSharedMutex* lock : {a, b, c, d}) {
                const bool held = std::find(left.begin(), left.end(), lock) != left.end();
                EXPECT_EQ(writerGetsIn(*lock), !held);
            }
        }
        for (ScalableSharedMutex* lock : {a, b, c, d}) {
            ASSERT_TRUE(lock->try_lock());
            // Held by a writer: this thread holds nothing of it, so it is
            // turned away like any other reader.
            std::thread other([&] { EXPECT_FALSE(lock->try_lock_shared()); });
            other.join();
            EXPECT_FALSE(lock->try_lock_shared());
            lock->unlock();
        }
    }
}

// Threads that ran statements taking and releasing holds, and then ended,
// leave nothing behind: writers get in, and a new thread (whose state may
// reuse an old one's memory) holds nothing.
TEST(ScalableSharedMutex, ThreadsEndingAfterStatementsLeaveNoHolds) {
    BothKinds kinds;
    std::vector<ScalableSharedMutex*> used = {&kinds.numbered(), &kinds.locks[1], &kinds.listed(),
                                              &kinds.locks[kinds.locks.size() - 2]};
    for (int generation = 0; generation < 3; ++generation) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                for (int statement = 0; statement < 50; ++statement) {
                    std::shared_lock outer(*used[(t + statement) % used.size()]);
                    std::shared_lock inner(*used[(t + statement + 1) % used.size()]);
                    std::shared_lock again(*used[(t + statement) % used.size()]);
                }
            });
        }
        for (std::thread& t : threads) t.join();
        for (ScalableSharedMutex* m : used) EXPECT_TRUE(writerGetsIn(*m));
        for (ScalableSharedMutex* m : used) {
            std::unique_lock writer(*m);
            std::thread fresh([&] { EXPECT_FALSE(m->try_lock_shared()); });
            fresh.join();
        }
    }
}

// A lock's number goes to the next lock made once it is gone: a thread that
// held the old one must not take the new one as held.
TEST(ScalableSharedMutex, ReusedNumberStartsWithNoHolds) {
    for (int round = 0; round < 4; ++round) {
        auto old = std::make_unique<ScalableSharedMutex>();
        old->lock_shared();
        old->lock_shared();
        old->unlock_shared();
        old->unlock_shared();
        old.reset();
        ScalableSharedMutex fresh;
        ASSERT_TRUE(fresh.try_lock());
        EXPECT_FALSE(fresh.try_lock_shared());
        fresh.unlock();
        fresh.lock_shared();
        EXPECT_FALSE(writerGetsIn(fresh));
        fresh.unlock_shared();
        EXPECT_TRUE(writerGetsIn(fresh));
    }
}

// Every bump of one thread counts; threads on slots of their own lose none.
TEST(SlotCounter, CountsEachThreadsBumps) {
    graph::concurrent::SlotCounter counter;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) counter.add();
        });
    }
    for (std::thread& t : threads) t.join();
    counter.add(5);
    EXPECT_EQ(counter.load(), 4u * 10000u + 5u);
    counter.reset();
    EXPECT_EQ(counter.load(), 0u);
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
