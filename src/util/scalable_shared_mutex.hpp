#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace graph::concurrent {

class ScalableSharedMutex;

namespace detail {

// The shared holds of one thread, so that taking a lock it already holds
// shared does not queue behind a waiting writer (which waits for this very
// hold). A hold past kHeld is counted in its slot only.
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

    // Inline: taken for every record read.
    void lock_shared() {
        detail::ReaderState& s = detail::tlsReader;
        for (uint32_t i = s.held; i-- > 0;) {
            if (s.holds[i].lock == this) {
                ++s.holds[i].depth;
                return;
            }
        }
        if (s.slot != 0 && enterShared(slots_[s.slot - 1])) {
            if (s.held < detail::kHeld) s.holds[s.held++] = detail::HeldShared{this, 1};
            return;
        }
        lockSharedSlow();
    }
    bool try_lock_shared();
    void unlock_shared() {
        detail::ReaderState& s = detail::tlsReader;
        for (uint32_t i = s.held; i-- > 0;) {
            if (s.holds[i].lock == this) {
                if (--s.holds[i].depth != 0) return;
                s.holds[i] = s.holds[--s.held];
                break;
            }
        }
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
    void lockSharedSlow();
    void waitForWriter();
    void drainReaders();

    std::array<Slot, kSlots> slots_;
    alignas(64) std::atomic<uint32_t> writer_{0};  // 1 while a writer waits or holds
    std::atomic<uint32_t> sleepers_{0};             // readers asleep on writer_
    std::mutex writers_;                            // one writer at a time
};

}  // namespace graph::concurrent
