#pragma once

#include <atomic>
#include <cstdint>

namespace graph::query {

// A request to stop the statements running at the moment it is made. Each
// guard notes the request count when its statement begins and fails at its
// next test once the count has moved; a statement begun afterwards runs.
//
// cancel() only bumps a lock-free atomic, so any thread may call it at any
// time, and so may a signal handler.
class CancelSource {
public:
    void cancel() noexcept { requests_.fetch_add(1, std::memory_order_relaxed); }
    uint64_t requests() const noexcept { return requests_.load(std::memory_order_relaxed); }

private:
    static_assert(std::atomic<uint64_t>::is_always_lock_free);
    std::atomic<uint64_t> requests_{0};
};

}  // namespace graph::query
