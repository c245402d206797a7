#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace graph::concurrent {

class ScalableSharedMutex;

namespace detail {

// Locks numbered below kNumbered (each live lock takes a free number at
// construction, so the locks of a database or two all have one) keep this
// thread's shared holds in a cell of their own: finding whether the thread
// already holds one costs one load, however many locks it holds. The rest
// are listed in holds, so that taking a lock the thread already holds
// shared does not queue behind a waiting writer (which waits for this very
// hold); a hold past kHeld of those is counted in its slot only.
inline constexpr uint32_t kNumbered = 64;
struct HeldShared {
    const ScalableSharedMutex* lock;
    uint32_t depth;
};
inline constexpr uint32_t kHeld = 16;

// Plain data, so that each access is a load off the thread pointer with no
// initialisation guard; the library is linked, not loaded late, so the
// initial-exec model holds.
struct ReaderState {
    uint32_t slot;  // the slot plus one; 0 before the thread's first read lock
    uint32_t held;  // entries of holds in use
    uint32_t depth[kNumbered];  // this thread's shared holds of lock number i
    HeldShared holds[kHeld];
};
extern __thread ReaderState tlsReader __attribute__((tls_model("initial-exec")));

}  // namespace detail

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
// A shared hold is released by the thread that took it, in any order
// relative to its other holds. Meets the standard's SharedMutex
// requirements, so std::shared_lock and std::unique_lock work with it.
class ScalableSharedMutex {
public:
    static constexpr size_t kSlots = 32;

    ScalableSharedMutex();
    ~ScalableSharedMutex();
    ScalableSharedMutex(const ScalableSharedMutex&) = delete;
    ScalableSharedMutex& operator=(const ScalableSharedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    // Inline: taken for every record read.
    void lock_shared() {
        if (number_ >= detail::kNumbered) return lockSharedListed();
        detail::ReaderState& s = detail::tlsReader;
        uint32_t& depth = s.depth[number_];
        if (depth != 0) {
            ++depth;
            return;
        }
        if (s.slot == 0 || !enterShared(slots_[s.slot - 1])) return lockSharedSlow();
        depth = 1;
    }
    bool try_lock_shared();
    void unlock_shared() {
        if (number_ >= detail::kNumbered) return unlockSharedListed();
        detail::ReaderState& s = detail::tlsReader;
        if (--s.depth[number_] != 0) return;
        slots_[s.slot - 1].readers.fetch_sub(1, std::memory_order_release);
    }

    // This thread's reader slot, below kSlots; threads take slots in turn.
    static size_t threadSlot() {
        const uint32_t slot = detail::tlsReader.slot;
        return slot != 0 ? slot - 1 : assignSlot();
    }

private:
    struct alignas(64) Slot {
        std::atomic<uint32_t> readers{0};
    };
    // The reader side's fast path: count in, then look for a writer. The
    // writer raises its flag and then reads the counts; both orders are
    // sequentially consistent, so one of the two sees the other.
    bool enterShared(Slot& slot) {
        slot.readers.fetch_add(1, std::memory_order_seq_cst);
        if (writer_.load(std::memory_order_seq_cst) == 0) return true;
        slot.readers.fetch_sub(1, std::memory_order_seq_cst);
        return false;
    }
    static size_t assignSlot();
    // Reached with no hold of this lock on this thread.
    void lockSharedSlow();
    // The shared side of a lock without a number.
    void lockSharedListed();
    void unlockSharedListed();
    void noteListed();
    void waitForWriter();
    void drainReaders();

    std::array<Slot, kSlots> slots_;
    alignas(64) std::atomic<uint32_t> writer_{0};  // 1 while a writer waits or holds
    std::atomic<uint32_t> sleepers_{0};             // readers asleep on writer_
    const uint32_t number_;                         // kNumbered when none was free
    std::mutex writers_;                            // one writer at a time
};

}  // namespace graph::concurrent
