#include "query/query_context.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <limits>

namespace graph::query {

namespace {
thread_local QueryGuard* threadGuard = nullptr;
}  // namespace

QueryGuard* currentThreadGuard() { return threadGuard; }

void checkThreadGuard(uint32_t work) {
    if (threadGuard != nullptr) threadGuard->count(work);
}

GuardScope::GuardScope(QueryGuard* guard) : saved_(threadGuard) { threadGuard = guard; }

GuardScope::~GuardScope() { threadGuard = saved_; }

QueryTimeoutException::QueryTimeoutException(int64_t timeoutMs)
    : std::runtime_error("Query exceeded timeout of " + std::to_string(timeoutMs) + "ms") {}

QueryMemoryExceededException::QueryMemoryExceededException(int64_t maxMemoryMb, uint64_t residentBytes)
    : std::runtime_error("Query exceeded memory limit of " + std::to_string(maxMemoryMb) + "MB (current RSS: " +
                         std::to_string(residentBytes >> 20) + "MB)") {}

QueryGuard::QueryGuard(int64_t timeoutMs_, int64_t maxMemoryMb_) : timeoutMs(timeoutMs_), maxMemoryMb(maxMemoryMb_) {
    // Huge settings saturate instead of wrapping into a past deadline or a
    // tiny byte limit.
    if (timeoutMs > 0) {
        hasTimeout = true;
        using Clock = std::chrono::steady_clock;
        const Clock::time_point now = Clock::now();
        const int64_t headroomNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now).count();
        constexpr int64_t kNsPerMs = 1'000'000;
        deadline = timeoutMs > headroomNs / kNsPerMs ? Clock::time_point::max()
                                                     : now + std::chrono::nanoseconds(timeoutMs * kNsPerMs);
    }
    if (maxMemoryMb > 0) {
        hasMemoryLimit = true;
        constexpr uint64_t kMaxMb = std::numeric_limits<uint64_t>::max() >> 20;
        const auto mb = static_cast<uint64_t>(maxMemoryMb);
        maxMemoryBytes = mb > kMaxMb ? std::numeric_limits<uint64_t>::max() : mb << 20;
    }
}

namespace {

std::atomic<int64_t> clockAheadNs{0};

std::chrono::steady_clock::time_point guardNow() {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(clockAheadNs.load(std::memory_order_relaxed));
}

}  // namespace

void QueryGuard::setClockAheadForTesting(std::chrono::nanoseconds ahead) {
    clockAheadNs.store(ahead.count(), std::memory_order_relaxed);
}

void QueryGuard::checkSlow() const {
    if (hasTimeout && guardNow() >= deadline) throw QueryTimeoutException(timeoutMs);
    if (hasMemoryLimit) {
        const uint64_t resident = getCurrentRSSBytes();
        if (resident > maxMemoryBytes) throw QueryMemoryExceededException(maxMemoryMb, resident);
    }
}

void QueryGuard::checkDue() {
    if (!hasTimeout && !hasMemoryLimit) return;
    const std::chrono::steady_clock::time_point now = guardNow();
    if (hasTimeout && now >= deadline) throw QueryTimeoutException(timeoutMs);
    if (!hasMemoryLimit || now < nextMemoryTest) return;
    nextMemoryTest = now + std::chrono::milliseconds(1);
    const uint64_t resident = getCurrentRSSBytes();
    if (resident > maxMemoryBytes) throw QueryMemoryExceededException(maxMemoryMb, resident);
}

uint64_t QueryGuard::getCurrentRSSBytes() {
    std::ifstream in("/proc/self/statm");
    if (!in) return 0;
    uint64_t totalPages = 0;
    uint64_t residentPages = 0;
    if (!(in >> totalPages)) return 0;
    if (!(in >> residentPages)) return 0;
    const long pageSize = sysconf(_SC_PAGESIZE);
    return residentPages * static_cast<uint64_t>(pageSize > 0 ? pageSize : 0);
}

}  // namespace graph::query
