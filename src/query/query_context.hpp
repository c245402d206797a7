#pragma once

#include <chrono>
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
    QueryMemoryExceededException(int64_t maxMemoryMb, uint64_t residentBytes);
};

// The per-execution limits on time and process memory. checkGuard only counts;
// the real test runs every 1024th call. Used by the executing thread only.
class QueryGuard {
public:
    // A limit of 0 or below is no limit; one too large to express in
    // nanoseconds or bytes saturates to the largest deadline or byte count.
    QueryGuard(int64_t timeoutMs, int64_t maxMemoryMb);

    // Time first, then memory: a query past both fails with the time-out.
    void checkSlow() const;
    // Resident set of the whole process; 0 when it cannot be read.
    static uint64_t getCurrentRSSBytes();

    std::chrono::steady_clock::time_point deadline{};
    int64_t timeoutMs = 0;
    int64_t maxMemoryMb = 0;
    uint64_t maxMemoryBytes = 0;
    uint32_t checkCounter = 0;  // wraps around
    bool hasTimeout = false;
    bool hasMemoryLimit = false;
};

// What every operator of one execution sees. Mode 0: no restriction;
// 1: read-write transaction (no schema changes); 2: read-only transaction.
struct QueryContext {
    PropertyMap parameters;
    int32_t transactionMode = 0;
    QueryGuard* guard = nullptr;  // not owned; null means no checks
    int32_t maxVarLengthDepth = 0;  // 0 or below: no limit

    // Advances the guard's counter even though the context is const: the
    // guard is reached through a pointer.
    void checkGuard() const {
        if (guard == nullptr) return;
        if ((++guard->checkCounter & 1023u) == 0) guard->checkSlow();
    }

    // The map to hand to expression evaluation: null unless it holds an entry.
    const PropertyMap* parametersOrNull() const {
        return parameters.empty() ? nullptr : &parameters;
    }
};

}  // namespace graph::query
