#include "util/scalable_shared_mutex.hpp"

#include <thread>

namespace graph::concurrent {

namespace {

// The shared holds of one thread, so that taking a lock it already holds
// shared does not queue behind a waiting writer (which waits for this very
// hold). A hold past kHeld is counted in its slot only.
struct HeldShared {
    const ScalableSharedMutex* lock;
    uint32_t depth;
};
constexpr uint32_t kHeld = 16;

// Plain data, so that each access is a load off the thread pointer with no
// initialisation guard; the library is linked, not loaded late, so the
// initial-exec model holds.
struct ReaderState {
    uint32_t slot;  // the slot plus one; 0 before the thread's first read lock
    uint32_t held;  // entries of holds in use
    HeldShared holds[kHeld];
};
thread_local ReaderState tlsReader __attribute__((tls_model("initial-exec")));

std::atomic<uint32_t> nextSlot{0};

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

HeldShared* findHold(const ScalableSharedMutex* lock) {
    ReaderState& s = tlsReader;
    for (uint32_t i = 0; i < s.held; ++i)
        if (s.holds[i].lock == lock) return &s.holds[i];
    return nullptr;
}

void recordHold(const ScalableSharedMutex* lock) {
    ReaderState& s = tlsReader;
    if (s.held < kHeld) s.holds[s.held++] = HeldShared{lock, 1};
}

}  // namespace

size_t ScalableSharedMutex::threadSlot() {
    ReaderState& s = tlsReader;
    if (s.slot == 0) s.slot = nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots + 1;
    return s.slot - 1;
}

bool ScalableSharedMutex::enterShared(Slot& slot) {
    slot.readers.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) == 0) return true;
    slot.readers.fetch_sub(1, std::memory_order_seq_cst);
    return false;
}

void ScalableSharedMutex::waitForWriter() {
    // Writers hold the lock briefly: spin a little before sleeping.
    for (int i = 0; i < 256; ++i) {
        if (writer_.load(std::memory_order_relaxed) == 0) return;
        relax();
    }
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while (writer_.load(std::memory_order_seq_cst) != 0) writer_.wait(1, std::memory_order_seq_cst);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void ScalableSharedMutex::lock_shared() {
    if (HeldShared* hold = findHold(this)) {
        ++hold->depth;
        return;
    }
    Slot& slot = slots_[threadSlot()];
    while (!enterShared(slot)) waitForWriter();
    recordHold(this);
}

bool ScalableSharedMutex::try_lock_shared() {
    if (HeldShared* hold = findHold(this)) {
        ++hold->depth;
        return true;
    }
    if (!enterShared(slots_[threadSlot()])) return false;
    recordHold(this);
    return true;
}

void ScalableSharedMutex::unlock_shared() {
    if (HeldShared* hold = findHold(this)) {
        if (--hold->depth != 0) return;
        ReaderState& s = tlsReader;
        *hold = s.holds[--s.held];
    }
    slots_[threadSlot()].readers.fetch_sub(1, std::memory_order_release);
}

void ScalableSharedMutex::drainReaders() {
    for (Slot& slot : slots_) {
        for (uint32_t spins = 0; slot.readers.load(std::memory_order_acquire) != 0; ++spins) {
            if (spins < 1024) {
                relax();
            } else {
                std::this_thread::yield();
            }
        }
    }
}

void ScalableSharedMutex::lock() {
    writers_.lock();
    writer_.store(1, std::memory_order_seq_cst);
    drainReaders();
}

bool ScalableSharedMutex::try_lock() {
    if (!writers_.try_lock()) return false;
    writer_.store(1, std::memory_order_seq_cst);
    for (Slot& slot : slots_) {
        if (slot.readers.load(std::memory_order_acquire) != 0) {
            unlock();
            return false;
        }
    }
    return true;
}

void ScalableSharedMutex::unlock() {
    writer_.store(0, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) writer_.notify_all();
    writers_.unlock();
}

}  // namespace graph::concurrent
