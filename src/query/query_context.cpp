/*
 * Enforces a query's time limit, memory limit and cancellation by throwing a separate exception
 * type for each. A GuardScope installs a guard for the current thread, so code deep in execution
 * can report work through checkThreadGuard without being handed the guard. The guard fixes its
 * limits at construction, and its checks compare them with the clock, the process's memory figures
 * and the cancel source.
 */
#include "query/query_context.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <limits>

#include "query/cancel_source.hpp"

namespace graph::query {

namespace {
thread_local QueryGuard* threadGuard = nullptr;
}  // namespace

QueryGuard* currentThreadGuard() { return threadGuard; }

void checkThreadGuard(uint32_t work) {
    if (threadGuard != nullptr) threadGuard->count(work);
}

// Scopes nest: the previous guard is saved and put back by the destructor, so they must end in
// reverse order on the same thread. The guard is not owned and must outlive the scope; null
// switches checking off inside it.
GuardScope::GuardScope(QueryGuard* guard) : saved_(threadGuard) { threadGuard = guard; }

GuardScope::~GuardScope() { threadGuard = saved_; }

QueryTimeoutException::QueryTimeoutException(int64_t timeoutMs)
    : std::runtime_error("Query exceeded timeout of " + std::to_string(timeoutMs) + "ms") {}

// The shift rounds down to whole megabytes, so 104857601 bytes against a limit of 100 prints 100MB
// for both.
QueryMemoryExceededException::QueryMemoryExceededException(int64_t maxMemoryMb, uint64_t usedBytes)
    : std::runtime_error("Query exceeded memory limit of " + std::to_string(maxMemoryMb) +
                         "MB (current anonymous memory: " + std::to_string(usedBytes >> 20) + "MB)") {}

QueryCancelledException::QueryCancelledException() : std::runtime_error("Statement cancelled.") {}

QueryGuard::QueryGuard(int64_t timeoutMs_, int64_t maxMemoryMb_, const CancelSource* cancel)
    : timeoutMs(timeoutMs_), maxMemoryMb(maxMemoryMb_), cancelSource(cancel) {
    // Remembers the request count at the start, so only a cancel issued after this point stops the
    // query.
    if (cancelSource != nullptr) cancelMark = cancelSource->requests();
    // Huge settings saturate instead of wrapping into a past deadline or a
    // tiny byte limit.
    if (timeoutMs > 0) {
        hasTimeout = true;
        using Clock = std::chrono::steady_clock;
        const Clock::time_point now = Clock::now();
        const int64_t headroomNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now).count();
        constexpr int64_t kNsPerMs = 1'000'000;
        // Comparing against the headroom in milliseconds first ensures that the multiplication
        // cannot overflow.
        deadline = timeoutMs > headroomNs / kNsPerMs ? Clock::time_point::max()
                                                     : now + std::chrono::nanoseconds(timeoutMs * kNsPerMs);
    }
    if (maxMemoryMb > 0) {
        hasMemoryLimit = true;
        constexpr uint64_t kMaxMb = std::numeric_limits<uint64_t>::max() >> 20;
        const auto mb = static_cast<uint64_t>(maxMemoryMb);
        // A limit of 512 becomes 536870912 bytes; a setting of 2^44 would shift to 0, so it takes
        // the maximum instead.
        maxMemoryBytes = mb > kMaxMb ? std::numeric_limits<uint64_t>::max() : mb << 20;
    }
}

namespace {

// Shared by all guards in the process. Deadlines are set from the real clock, so moving this ahead
// by 5 s makes a fresh 3000 ms timeout expire at once.
std::atomic<int64_t> clockAheadNs{0};

std::chrono::steady_clock::time_point guardNow() {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(clockAheadNs.load(std::memory_order_relaxed));
}

}  // namespace

void QueryGuard::setClockAheadForTesting(std::chrono::nanoseconds ahead) {
    clockAheadNs.store(ahead.count(), std::memory_order_relaxed);
}

bool QueryGuard::cancelRequested() const {
    return cancelSource != nullptr && cancelSource->requests() != cancelMark;
}

// Tests everything on each call, with the memory figure last because it means reading a file.
void QueryGuard::checkSlow() const {
    if (cancelRequested()) throw QueryCancelledException();
    if (hasTimeout && guardNow() >= deadline) throw QueryTimeoutException(timeoutMs);
    if (hasMemoryLimit) {
        const uint64_t used = getCurrentAnonymousBytes();
        if (used > maxMemoryBytes) throw QueryMemoryExceededException(maxMemoryMb, used);
    }
}

void QueryGuard::checkDue() {
    if (cancelRequested()) throw QueryCancelledException();
    if (!hasTimeout && !hasMemoryLimit) return;
    const std::chrono::steady_clock::time_point now = guardNow();
    if (hasTimeout && now >= deadline) throw QueryTimeoutException(timeoutMs);
    if (!hasMemoryLimit || now < nextMemoryTest) return;
    // Limits the memory reading to once per millisecond; cancellation and the deadline are still
    // tested on each call.
    nextMemoryTest = now + std::chrono::milliseconds(1);
    const uint64_t used = getCurrentAnonymousBytes();
    if (used > maxMemoryBytes) throw QueryMemoryExceededException(maxMemoryMb, used);
}

namespace {

// The first three fields of /proc/self/statm, in bytes: the program's size,
// its resident set and the resident pages that are file-backed or shared.
// All zero when the file cannot be read; a field that cannot be read is 0.
struct MemoryFigures {
    uint64_t total = 0;
    uint64_t resident = 0;
    uint64_t shared = 0;
};

MemoryFigures readStatm() {
    MemoryFigures pages;
    std::ifstream in("/proc/self/statm");
    if (!in) return {};
    if (!(in >> pages.total)) return {};
    if (in >> pages.resident) in >> pages.shared;
    // The file counts pages, so 2560 pages of 4096 bytes become 10485760. If the page size is
    // unavailable, all figures become 0.
    const long size = sysconf(_SC_PAGESIZE);
    const auto pageSize = static_cast<uint64_t>(size > 0 ? size : 0);
    return {pages.total * pageSize, pages.resident * pageSize, pages.shared * pageSize};
}

}  // namespace

uint64_t QueryGuard::getCurrentRSSBytes() { return readStatm().resident; }

// Covers the whole process, not one query. With 300 MB resident and 120 MB shared it returns 180
// MB; the comparison keeps the unsigned subtraction from wrapping.
uint64_t QueryGuard::getCurrentAnonymousBytes() {
    const MemoryFigures figures = readStatm();
    return figures.resident > figures.shared ? figures.resident - figures.shared : 0;
}

}  // namespace graph::query
