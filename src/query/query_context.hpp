#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "core/property_value.hpp"

namespace graph::query {

class QueryTimeoutException : public std::runtime_error {
public:
    explicit QueryTimeoutException(int64_t timeoutMs);
};

class QueryMemoryExceededException : public std::runtime_error {
public:
    // `usedBytes`: the anonymous memory the test read.
    QueryMemoryExceededException(int64_t maxMemoryMb, uint64_t usedBytes);
};

// "Statement cancelled.": a cancel request reached the running statement.
class QueryCancelledException : public std::runtime_error {
public:
    QueryCancelledException();
};

class CancelSource;

// The per-execution limits on time and process memory, and the way a cancel
// request reaches the statement. checkGuard only counts; the real test runs
// every 1024th call. Used by the executing thread only.
//
// The memory limit counts the process's anonymous resident memory (heap,
// stacks, private mappings), not the pages of mapped files: those belong to
// the file and the system drops them as it needs.
class QueryGuard {
public:
    // A limit of 0 or below is no limit; one too large to express in
    // nanoseconds or bytes saturates to the largest deadline or byte count.
    // With a cancel source, a request made from here on stops the statement
    // at the next test; the source must outlive the guard.
    QueryGuard(int64_t timeoutMs, int64_t maxMemoryMb, const CancelSource* cancel = nullptr);

    // Counts `work` steps (rows, edges, list elements) and runs the real
    // test each time the count passes a multiple of 1024, so a loop whose
    // steps differ in cost says how much each one did. One step is one call.
    void count(uint32_t work) {
        const uint32_t before = checkCounter;
        checkCounter = before + work;
        if (((before ^ checkCounter) & ~1023u) != 0) checkDue();
    }
    // A cancel request first, then time, then memory: a query past both
    // limits fails with the time-out.
    void checkSlow() const;
    // What count() runs: checkSlow, except that the memory figure (a file
    // read) is read at most once a millisecond, as counted steps can come
    // every few microseconds.
    void checkDue();
    bool cancelRequested() const;
    // Resident set of the whole process, mapped file pages included; 0 when
    // it cannot be read.
    static uint64_t getCurrentRSSBytes();
    // What the memory limit counts: the resident set less its file-backed
    // and shared pages; 0 when it cannot be read.
    static uint64_t getCurrentAnonymousBytes();
    // Tests: every guard's tests see the clock this far ahead, so a limit
    // fires at the first real test whatever the machine's speed.
    static void setClockAheadForTesting(std::chrono::nanoseconds ahead);

    std::chrono::steady_clock::time_point deadline{};
    int64_t timeoutMs = 0;
    int64_t maxMemoryMb = 0;
    uint64_t maxMemoryBytes = 0;
    uint32_t checkCounter = 0;  // wraps around
    std::chrono::steady_clock::time_point nextMemoryTest{};  // for checkDue
    const CancelSource* cancelSource = nullptr;  // not owned; null: nothing cancels
    uint64_t cancelMark = 0;                     // its request count when the guard was made
    bool hasTimeout = false;
    bool hasMemoryLimit = false;
};

// A number of steps as QueryGuard::count takes it: an empty batch or list
// still counts one, and a huge one no more than 32 bits can hold.
inline uint32_t guardWork(size_t steps) {
    constexpr size_t kMax = 0x7fffffff;
    return steps == 0 ? 1u : static_cast<uint32_t>(steps < kMax ? steps : kMax);
}

// The steps a value just built stands for beyond the one that built it: one
// per element of a list or map and one per KiB of a string, 0 for anything
// else. Counting them lets a value that grows large meet the limits while
// it grows; a small one adds nothing.
inline uint32_t valueSizeWork(const PropertyValue& value) {
    size_t steps = 0;
    if (value.holds<std::string>()) {
        steps = value.get<std::string>().size() >> 10;
    } else if (value.holds<PropertyValue::List>()) {
        steps = value.get<PropertyValue::List>().size();
    } else if (value.holds<PropertyValue::Map>()) {
        steps = value.get<PropertyValue::Map>().size();
    }
    return steps == 0 ? 0 : guardWork(steps);
}

// Parameters a caller holds in a form of its own, converted by the engine
// straight into the map the run reads: a kept tree's map keeps its storage
// between runs, so a repeated statement converts without allocating.
class ParameterSource {
public:
    virtual ~ParameterSource() = default;
    // Adds every parameter to into, which is empty.
    virtual void fill(PropertyMap& into) const = 0;
};

// What every operator of one execution sees. Mode 0: no restriction;
// 1: read-write transaction (no schema changes); 2: read-only transaction.
struct QueryContext {
    PropertyMap parameters;
    int32_t transactionMode = 0;
    QueryGuard* guard = nullptr;  // not owned; null means no checks
    int32_t maxVarLengthDepth = 0;  // 0 or below: no limit
    // Where set, the parameters come from here and the map above is empty:
    // the engine converts them when it runs the statement. Not owned; read
    // during executePlan only, never kept by a tree.
    const ParameterSource* parameterSource = nullptr;

    // Advances the guard's counter even though the context is const: the
    // guard is reached through a pointer. `work` as in QueryGuard::count.
    void checkGuard(uint32_t work = 1) const {
        if (guard != nullptr) guard->count(work);
    }

    // The map to hand to expression evaluation: null unless it holds an entry.
    const PropertyMap* parametersOrNull() const {
        return parameters.empty() ? nullptr : &parameters;
    }
};

// The guard of the execution running on this thread, for work that has no
// operator context at hand (expression evaluation: reduce, comprehensions,
// range over long lists). Set for the run by a GuardScope; null elsewhere,
// on pool threads too, so work there is checked by its operator's loop.
QueryGuard* currentThreadGuard();
// Counts work against the current thread's guard, if it has one.
void checkThreadGuard(uint32_t work = 1);
// Counts a value just built by its size (valueSizeWork); a small one costs
// nothing, not even the look-up of the guard.
inline void checkThreadGuardFor(const PropertyValue& value) {
    if (const uint32_t work = valueSizeWork(value)) checkThreadGuard(work);
}

class GuardScope {
public:
    explicit GuardScope(QueryGuard* guard);
    ~GuardScope();
    GuardScope(const GuardScope&) = delete;
    GuardScope& operator=(const GuardScope&) = delete;

private:
    QueryGuard* saved_;
};

}  // namespace graph::query
