/*
 * Implements a shared mutex whose readers count themselves in one of several slots, while a writer
 * raises a single flag and waits until the slots read zero. Each thread also notes its own holds
 * in tlsReader, by lock number or, for locks without one, in a short list, so nested shared
 * locking leaves the slots alone. Shared locks must therefore be released by the thread that took
 * them.
 */
#include "util/scalable_shared_mutex.hpp"

#include <bit>
#include <thread>

namespace graph::concurrent {

namespace detail {
__thread ReaderState tlsReader __attribute__((tls_model("initial-exec")));
}  // namespace detail

namespace {

std::atomic<uint32_t> nextSlot{0};

// Bit i set while a live lock has number i.
static_assert(detail::kNumbered == 64);
std::atomic<uint64_t> numbersTaken{0};

// Claims the lowest clear bit: with bits 0, 1 and 3 taken it returns 2. A failed exchange reloads
// taken and tries again. When all 64 are in use it returns kNumbered, and the lock uses the listed
// path.
uint32_t takeNumber() {
    uint64_t taken = numbersTaken.load(std::memory_order_relaxed);
    while (~taken != 0) {
        const auto number = static_cast<uint32_t>(std::countr_zero(~taken));
        if (numbersTaken.compare_exchange_weak(taken, taken | (uint64_t{1} << number), std::memory_order_relaxed))
            return number;
    }
    return detail::kNumbered;
}

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

// A number goes back only once no thread holds its lock, so every thread's
// cell for it reads 0 again by then: the next lock with that number starts
// with no holds.
ScalableSharedMutex::ScalableSharedMutex() : number_(takeNumber()) {}

ScalableSharedMutex::~ScalableSharedMutex() {
    if (number_ < detail::kNumbered)
        numbersTaken.fetch_and(~(uint64_t{1} << number_), std::memory_order_relaxed);
}

size_t ScalableSharedMutex::assignSlot() {
    detail::ReaderState& s = detail::tlsReader;
    // Deals slots out in turn, so threads share one once there are more than kSlots. The stored
    // value is the index plus one and thus never 0.
    s.slot = nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots + 1;
    return s.slot - 1;
}

void ScalableSharedMutex::waitForWriter() {
    // Writers hold the lock briefly: spin a little before sleeping.
    for (int i = 0; i < 256; ++i) {
        if (writer_.load(std::memory_order_relaxed) == 0) return;
        relax();
    }
    // Announced before writer_ is read again, while unlock clears writer_ before reading
    // sleepers_. With both sides sequentially consistent, either this thread sees 0 or unlock sees
    // a sleeper and notifies.
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while (writer_.load(std::memory_order_seq_cst) != 0) writer_.wait(1, std::memory_order_seq_cst);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void ScalableSharedMutex::lockSharedSlow() {
    Slot& slot = slots_[threadSlot()];
    while (!enterShared(slot)) waitForWriter();
    if (number_ < detail::kNumbered) {
        detail::tlsReader.depth[number_] = 1;
    } else {
        noteListed();
    }
}

// With the list full the hold goes unrecorded; unlockSharedListed then finds no entry and simply
// lowers the slot.
void ScalableSharedMutex::noteListed() {
    detail::ReaderState& s = detail::tlsReader;
    if (s.held < detail::kHeld) s.holds[s.held++] = detail::HeldShared{this, 1};
}

void ScalableSharedMutex::lockSharedListed() {
    detail::ReaderState& s = detail::tlsReader;
    for (uint32_t i = s.held; i-- > 0;) {
        if (s.holds[i].lock == this) {
            // A nested hold must not wait for a writer, which may itself be waiting for this
            // thread's first hold to end.
            ++s.holds[i].depth;
            return;
        }
    }
    lockSharedSlow();
}

void ScalableSharedMutex::unlockSharedListed() {
    detail::ReaderState& s = detail::tlsReader;
    for (uint32_t i = s.held; i-- > 0;) {
        if (s.holds[i].lock == this) {
            if (--s.holds[i].depth != 0) return;
            // The last entry fills the gap, so the list does not stay in locking order.
            s.holds[i] = s.holds[--s.held];
            break;
        }
    }
    // Release pairs with the acquire loads of the writer, so the reader's work is finished before
    // the writer proceeds.
    slots_[s.slot - 1].readers.fetch_sub(1, std::memory_order_release);
}

bool ScalableSharedMutex::try_lock_shared() {
    detail::ReaderState& s = detail::tlsReader;
    if (number_ < detail::kNumbered) {
        uint32_t& depth = s.depth[number_];
        if (depth != 0) {
            ++depth;
            return true;
        }
        if (!enterShared(slots_[threadSlot()])) return false;
        depth = 1;
        return true;
    }
    for (uint32_t i = s.held; i-- > 0;) {
        if (s.holds[i].lock == this) {
            ++s.holds[i].depth;
            return true;
        }
    }
    if (!enterShared(slots_[threadSlot()])) return false;
    noteListed();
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

// writers_ admits one writer at a time, and the flag goes up before the slots are drained. A
// thread holding the lock shared must not call this: it would wait for its own count.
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
            // Undoes the flag and wakes readers that went to sleep on it meanwhile.
            unlock();
            return false;
        }
    }
    return true;
}

void ScalableSharedMutex::unlock() {
    // Cleared while writers_ is still held; afterwards, this store could wipe out the flag of the
    // next writer.
    writer_.store(0, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) writer_.notify_all();
    writers_.unlock();
}

}  // namespace graph::concurrent
