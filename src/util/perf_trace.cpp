/*
 * Keeps named running totals in one process-wide map under a mutex, with an atomic flag outside
 * the mutex that lets addDuration leave early.
 */
#include "util/perf_trace.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace graph::debug {

namespace {

struct TraceState {
    std::atomic<bool> enabled{false};
    std::mutex mutex;  // guards entries
    std::unordered_map<std::string, PerfTrace::Entry> entries;
};

// Built on first use, so callers running during static initialisation of
// other files find it ready.
TraceState& state() {
    static TraceState instance;
    return instance;
}

}  // namespace

// Relaxed order is enough because the flag publishes no other data. A call already past its check
// can still add an entry after tracing is switched off.
void PerfTrace::setEnabled(bool enabled) { state().enabled.store(enabled, std::memory_order_relaxed); }

bool PerfTrace::isEnabled() { return state().enabled.load(std::memory_order_relaxed); }

void PerfTrace::reset() {
    TraceState& s = state();
    std::lock_guard lock(s.mutex);
    s.entries.clear();
}

std::unordered_map<std::string, PerfTrace::Entry> PerfTrace::snapshotAndReset() {
    TraceState& s = state();
    std::lock_guard lock(s.mutex);
    std::unordered_map<std::string, Entry> out;
    // Swapping keeps the time under the lock short and loses no duration between copy and clear.
    out.swap(s.entries);
    return out;
}

void PerfTrace::addDuration(std::string_view name, uint64_t nanoseconds) {
    TraceState& s = state();
    if (!s.enabled.load(std::memory_order_relaxed) || name.empty()) return;
    std::lock_guard lock(s.mutex);
    // A new name starts from a zeroed Entry.
    Entry& entry = s.entries[std::string(name)];
    entry.totalNs += nanoseconds;
    entry.count += 1;
}

}  // namespace graph::debug
