#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "query/query_context.hpp"

namespace graph::query {
namespace {

using std::chrono::steady_clock;

// A guard whose deadline has already passed.
QueryGuard expiredGuard(int64_t maxMemoryMb = 0) {
    QueryGuard guard(1000, maxMemoryMb);
    guard.deadline = steady_clock::now() - std::chrono::milliseconds(1);
    return guard;
}

TEST(QueryGuard, LimitsOfZeroOrBelowTestNothing) {
    struct Case {
        int64_t timeoutMs, maxMemoryMb;
        bool hasTimeout, hasMemoryLimit;
    };
    for (const Case& c : std::vector<Case>{{0, 0, false, false}, {-5, -1, false, false}, {1, 0, true, false},
                                           {0, 1, false, true}}) {
        QueryGuard guard(c.timeoutMs, c.maxMemoryMb);
        EXPECT_EQ(guard.hasTimeout, c.hasTimeout) << c.timeoutMs;
        EXPECT_EQ(guard.hasMemoryLimit, c.hasMemoryLimit) << c.maxMemoryMb;
        EXPECT_EQ(guard.timeoutMs, c.timeoutMs);
        EXPECT_EQ(guard.maxMemoryMb, c.maxMemoryMb);
        EXPECT_EQ(guard.maxMemoryBytes, c.maxMemoryMb > 0 ? static_cast<uint64_t>(c.maxMemoryMb) << 20 : 0u);
        if (!c.hasTimeout && !c.hasMemoryLimit) {
            EXPECT_NO_THROW(guard.checkSlow());
        }
    }
}

TEST(QueryGuard, OnlyEvery1024thCheckTests) {
    QueryGuard guard = expiredGuard();
    QueryContext context;
    context.guard = &guard;
    for (int i = 0; i < 1023; ++i) context.checkGuard();
    EXPECT_EQ(guard.checkCounter, 1023u);
    EXPECT_THROW(context.checkGuard(), QueryTimeoutException);
    // The next test falls on call 2048.
    for (int i = 0; i < 1023; ++i) context.checkGuard();
    EXPECT_THROW(context.checkGuard(), QueryTimeoutException);
}

// A loop reports what each step did; the test falls where the count passes
// a multiple of 1024, however far one step moves it.
TEST(QueryGuard, CountedWorkTestsWhereItPassesAMultipleOf1024) {
    struct Case {
        uint32_t counter, work;
        bool tests;
    };
    for (const Case& c : std::vector<Case>{{0, 1023, false},
                                           {1023, 1, true},
                                           {1000, 30, true},
                                           {1024, 1023, false},
                                           {0, 5000, true},
                                           {0xffffffffu, 1, true},  // wraps to 0
                                           {0xfffffc00u, 1023, false}}) {
        QueryGuard guard = expiredGuard();
        guard.checkCounter = c.counter;
        QueryContext context;
        context.guard = &guard;
        if (c.tests) {
            EXPECT_THROW(context.checkGuard(c.work), QueryTimeoutException) << c.counter << " + " << c.work;
        } else {
            EXPECT_NO_THROW(context.checkGuard(c.work)) << c.counter << " + " << c.work;
        }
        EXPECT_EQ(guard.checkCounter, c.counter + c.work);
    }
    EXPECT_EQ(guardWork(0), 1u);
    EXPECT_EQ(guardWork(size_t{1} << 40), 0x7fffffffu);
}

// Counted steps can come every few microseconds; the resident size, a file
// read, is read by them at most once a millisecond. checkSlow always reads it.
TEST(QueryGuard, CountedTestsReadTheResidentSizeAtMostOnceAMillisecond) {
    QueryGuard first(0, 1);
    EXPECT_THROW(first.count(1024), QueryMemoryExceededException);

    QueryGuard justRead(0, 1);
    justRead.nextMemoryTest = steady_clock::now() + std::chrono::hours(1);
    EXPECT_NO_THROW(justRead.count(1024));
    EXPECT_THROW(justRead.checkSlow(), QueryMemoryExceededException);
    // The time is tested on every counted test all the same.
    justRead.hasTimeout = true;
    justRead.deadline = steady_clock::now() - std::chrono::milliseconds(1);
    EXPECT_THROW(justRead.count(1024), QueryTimeoutException);
}

TEST(QueryGuard, ContextWithoutGuardNeverThrows) {
    const QueryContext context;
    EXPECT_EQ(context.transactionMode, 0);
    EXPECT_EQ(context.maxVarLengthDepth, 0);
    EXPECT_EQ(context.guard, nullptr);
    for (int i = 0; i < 5000; ++i) context.checkGuard();
}

TEST(QueryGuard, TimeIsTestedBeforeMemory) {
    // A 1 MiB limit is below any process's resident size.
    ASSERT_GT(QueryGuard::getCurrentRSSBytes(), uint64_t{1} << 20);
    QueryGuard both = expiredGuard(1);
    EXPECT_THROW(both.checkSlow(), QueryTimeoutException);

    QueryGuard memoryOnly(0, 1);
    try {
        memoryOnly.checkSlow();
        FAIL() << "1 MiB was not exceeded";
    } catch (const QueryMemoryExceededException& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Query exceeded memory limit of 1MB (current RSS: "))
            << e.what();
    }
    QueryGuard roomy(0, 1 << 20);  // 1 TiB
    EXPECT_NO_THROW(roomy.checkSlow());
}

TEST(QueryGuard, MemoryTestComparesWithTheResidentSize) {
    QueryGuard guard(0, 1);
    // The resident size moves while the test runs, so the limit sits well
    // away on either side.
    guard.maxMemoryBytes = QueryGuard::getCurrentRSSBytes() + (64u << 20);
    EXPECT_NO_THROW(guard.checkSlow());
    guard.maxMemoryBytes = QueryGuard::getCurrentRSSBytes() - (1u << 20);
    EXPECT_THROW(guard.checkSlow(), QueryMemoryExceededException);
}

TEST(QueryGuard, HugeLimitsSaturate) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t timeoutMs, maxMemoryMb;
    };
    // t * 1e6 ns and m << 20 overflow from these on.
    for (const Case& c : std::vector<Case>{{kMax / 1'000'000 + 1, int64_t{1} << 44}, {kMax, kMax}}) {
        QueryGuard guard(c.timeoutMs, c.maxMemoryMb);
        EXPECT_TRUE(guard.hasTimeout);
        EXPECT_TRUE(guard.hasMemoryLimit);
        EXPECT_GT(guard.deadline, steady_clock::now() + std::chrono::hours(24 * 365));
        EXPECT_EQ(guard.maxMemoryBytes, std::numeric_limits<uint64_t>::max());
        EXPECT_NO_THROW(guard.checkSlow()) << c.timeoutMs;
    }
    QueryGuard largestExact(0, (int64_t{1} << 44) - 1);
    EXPECT_EQ(largestExact.maxMemoryBytes, ((uint64_t{1} << 44) - 1) << 20);
}

TEST(QueryGuard, Messages) {
    struct Case {
        std::string actual, expected;
    };
    const std::vector<Case> cases = {
        {QueryTimeoutException(30000).what(), "Query exceeded timeout of 30000ms"},
        {QueryTimeoutException(-5).what(), "Query exceeded timeout of -5ms"},
        {QueryMemoryExceededException(1, (uint64_t{19} << 20) / 10).what(),
         "Query exceeded memory limit of 1MB (current RSS: 1MB)"},
        {QueryMemoryExceededException(512, uint64_t{3} << 30).what(),
         "Query exceeded memory limit of 512MB (current RSS: 3072MB)"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

}  // namespace
}  // namespace graph::query
