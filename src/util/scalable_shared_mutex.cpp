#include "util/scalable_shared_mutex.hpp"

#include <thread>

namespace graph::concurrent {

namespace detail {
__thread ReaderState tlsReader __attribute__((tls_model("initial-exec")));
}  // namespace detail

namespace {

std::atomic<uint32_t> nextSlot{0};

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

size_t ScalableSharedMutex::assignSlot() {
    detail::ReaderState& s = detail::tlsReader;
    s.slot = nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots + 1;
    return s.slot - 1;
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

// Reached with no hold of this lock on this thread (lock_shared looked), on
// the thread's first read lock or while a writer waits or holds.
void ScalableSharedMutex::lockSharedSlow() {
    Slot& slot = slots_[threadSlot()];
    while (!enterShared(slot)) waitForWriter();
    detail::ReaderState& s = detail::tlsReader;
    if (s.held < detail::kHeld) s.holds[s.held++] = detail::HeldShared{this, 1};
}

bool ScalableSharedMutex::try_lock_shared() {
    detail::ReaderState& s = detail::tlsReader;
    for (uint32_t i = s.held; i-- > 0;) {
        if (s.holds[i].lock == this) {
            ++s.holds[i].depth;
            return true;
        }
    }
    if (!enterShared(slots_[threadSlot()])) return false;
    if (s.held < detail::kHeld) s.holds[s.held++] = detail::HeldShared{this, 1};
    return true;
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
