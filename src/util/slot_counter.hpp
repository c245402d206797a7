#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "util/scalable_shared_mutex.hpp"

namespace graph::concurrent {

// A statistics counter that every read bumps: one cache line per reader
// slot (see ScalableSharedMutex), summed when read, so that counting moves
// no line between the cores of concurrent readers. A bump is a load and a
// store, not a locked add: a slot is one thread's while no more than kSlots
// threads read, and a locked add would drain the core's store buffer on
// every record read. So a bump racing with a reset may survive it, and two
// threads sharing a slot may lose one of their bumps.
class SlotCounter {
public:
    void add(uint64_t n = 1) {
        std::atomic<uint64_t>& value = slots_[ScalableSharedMutex::threadSlot()].value;
        value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    uint64_t load() const {
        uint64_t sum = 0;
        for (const Slot& slot : slots_) sum += slot.value.load(std::memory_order_relaxed);
        return sum;
    }
    void reset() {
        for (Slot& slot : slots_) slot.value.store(0, std::memory_order_relaxed);
    }

private:
    struct alignas(64) Slot {
        std::atomic<uint64_t> value{0};
    };
    std::array<Slot, ScalableSharedMutex::kSlots> slots_;
};

}  // namespace graph::concurrent
