#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace graph::concurrent {

// A reader/writer lock for structures every record read consults. Readers
// count themselves in one of kSlots counters, each on a cache line of its
// own, the slot fixed per thread: readers on different cores write
// different lines, so a read lock costs no line moving between cores. A
// writer raises a flag that turns new readers away and waits until every
// counter is zero; it pays for the slots the readers saved.
//
// Promises: one writer or any number of readers; a waiting writer is not
// starved (readers arriving after it wait for it), except that a thread
// already holding this lock shared takes it shared again without waiting.
// A shared hold is released by the thread that took it. Meets the
// standard's SharedMutex requirements, so std::shared_lock and
// std::unique_lock work with it.
class ScalableSharedMutex {
public:
    static constexpr size_t kSlots = 32;

    ScalableSharedMutex() = default;
    ScalableSharedMutex(const ScalableSharedMutex&) = delete;
    ScalableSharedMutex& operator=(const ScalableSharedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

    // This thread's reader slot, below kSlots; threads take slots in turn.
    static size_t threadSlot();

private:
    struct alignas(64) Slot {
        std::atomic<uint32_t> readers{0};
    };
    // The reader side's fast path: count in, then look for a writer. The
    // writer raises its flag and then reads the counts; both orders are
    // sequentially consistent, so one of the two sees the other.
    bool enterShared(Slot& slot);
    void waitForWriter();
    void drainReaders();

    std::array<Slot, kSlots> slots_;
    alignas(64) std::atomic<uint32_t> writer_{0};  // 1 while a writer waits or holds
    std::atomic<uint32_t> sleepers_{0};             // readers asleep on writer_
    std::mutex writers_;                            // one writer at a time
};

}  // namespace graph::concurrent
