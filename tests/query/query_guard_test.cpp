#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "query/cancel_source.hpp"
#include "query/query_context.hpp"
#include "support/temp_dir.hpp"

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
    // A 1 MiB limit is below any process's own memory.
    ASSERT_GT(QueryGuard::getCurrentAnonymousBytes(), uint64_t{1} << 20);
    QueryGuard both = expiredGuard(1);
    EXPECT_THROW(both.checkSlow(), QueryTimeoutException);

    QueryGuard memoryOnly(0, 1);
    try {
        memoryOnly.checkSlow();
        FAIL() << "1 MiB was not exceeded";
    } catch (const QueryMemoryExceededException& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Query exceeded memory limit of 1MB (current anonymous memory: "))
            << e.what();
    }
    QueryGuard roomy(0, 1 << 20);  // 1 TiB
    EXPECT_NO_THROW(roomy.checkSlow());
}

TEST(QueryGuard, MemoryTestComparesWithTheAnonymousMemory) {
    QueryGuard guard(0, 1);
    // The figure moves while the test runs, so the limit sits well away on
    // either side.
    guard.maxMemoryBytes = QueryGuard::getCurrentAnonymousBytes() + (64u << 20);
    EXPECT_NO_THROW(guard.checkSlow());
    guard.maxMemoryBytes = QueryGuard::getCurrentAnonymousBytes() - (1u << 20);
    EXPECT_THROW(guard.checkSlow(), QueryMemoryExceededException);
}

// The pages of a mapped file are the file's, not the statement's: reading
// all of a 48 MiB mapping grows the resident set by about that much and the
// anonymous memory hardly at all.
TEST(QueryGuard, AnonymousMemoryLeavesOutMappedFilePages) {
    constexpr size_t kSize = size_t{48} << 20;
    const test::TempDir dir;
    const std::string path = dir.file("mapped");
    {
        std::ofstream out(path, std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (size_t written = 0; written < kSize; written += block.size()) out << block;
        ASSERT_TRUE(out.good());
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* base = ::mmap(nullptr, kSize, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(base, MAP_FAILED);
    const uint64_t residentBefore = QueryGuard::getCurrentRSSBytes();
    const uint64_t anonymousBefore = QueryGuard::getCurrentAnonymousBytes();
    const auto* bytes = static_cast<const volatile char*>(base);
    uint64_t sum = 0;
    for (size_t at = 0; at < kSize; at += 4096) sum += static_cast<uint64_t>(bytes[at]);
    EXPECT_EQ(sum, uint64_t{'x'} * (kSize / 4096));
    const uint64_t residentGrowth = QueryGuard::getCurrentRSSBytes() - residentBefore;
    const int64_t anonymousGrowth =
        static_cast<int64_t>(QueryGuard::getCurrentAnonymousBytes()) - static_cast<int64_t>(anonymousBefore);
    ::munmap(base, kSize);
    EXPECT_GT(residentGrowth, uint64_t{40} << 20);
    EXPECT_LT(anonymousGrowth, int64_t{4} << 20);
}

// A cancel request reaches the guards made before it, at their next test,
// ahead of the limits; a guard made after it runs on.
TEST(QueryGuard, CancelRequestsStopTheGuardsMadeBeforeThem) {
    CancelSource source;
    QueryGuard earlier(0, 0, &source);
    QueryGuard expiredEarlier = expiredGuard(1);
    expiredEarlier.cancelSource = &source;
    expiredEarlier.cancelMark = source.requests();
    QueryGuard unwatched(0, 0);
    EXPECT_NO_THROW(earlier.count(1024));
    source.cancel();
    QueryGuard later(0, 0, &source);

    EXPECT_NO_THROW(earlier.count(1023)) << "tested only every 1024 steps";
    EXPECT_THROW(earlier.count(1), QueryCancelledException);
    EXPECT_THROW(earlier.checkSlow(), QueryCancelledException);
    EXPECT_THROW(expiredEarlier.checkSlow(), QueryCancelledException);
    EXPECT_NO_THROW(later.count(4096));
    EXPECT_NO_THROW(later.checkSlow());
    EXPECT_NO_THROW(unwatched.count(4096));
}

// Steps for a value just built grow with its size; small values add none.
TEST(QueryGuard, BuiltValuesCountBySize) {
    struct Case {
        PropertyValue value;
        uint32_t work;
    };
    const std::vector<Case> cases = {
        {PropertyValue(int64_t{7}), 0},
        {PropertyValue(std::string(1023, 'a')), 0},
        {PropertyValue(std::string(4096, 'a')), 4},
        {PropertyValue(PropertyValue::List{}), 0},
        {PropertyValue(PropertyValue::List(3000, PropertyValue(int64_t{1}))), 3000},
        {PropertyValue(PropertyMap{{"a", PropertyValue(1)}, {"b", PropertyValue(2)}}), 2},
    };
    for (const Case& c : cases) EXPECT_EQ(valueSizeWork(c.value), c.work) << c.value.toString().substr(0, 20);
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
         "Query exceeded memory limit of 1MB (current anonymous memory: 1MB)"},
        {QueryMemoryExceededException(512, uint64_t{3} << 30).what(),
         "Query exceeded memory limit of 512MB (current anonymous memory: 3072MB)"},
        {QueryCancelledException().what(), "Statement cancelled."},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

}  // namespace
}  // namespace graph::query
