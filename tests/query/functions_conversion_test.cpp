/*
 * Checks the conversions toInteger, toFloat and toBoolean, the functions that make dates,
 * datetimes and durations, the clock readings and randomUUID. Conversions with a fixed answer run
 * as expectCalls tables. Clock and random results have none, so those tests check order, form and
 * distinctness instead.
 */
#include <chrono>
#include <climits>
#include <regex>
#include <set>
#include <thread>

#include "function_support.hpp"

namespace graph::query::expressions::test {
namespace {

// Serves as a null argument, as an expected null, and as the filler in rows that name an error.
const PropertyValue null;

// The three functions read text by different rules. Empty text is an error for toInteger, 0.0 for
// toFloat and false for toBoolean. toInteger takes the leading number and drops the rest, so 12abc
// gives 12, while toFloat skips a leading blank but rejects a trailing one. For toBoolean only
// empty text and the exact lower-case false are false in these rows; FALSE and no are true.
TEST(ConversionFunctions, FollowTheContextConversions) {
    expectCalls({
        {"toInteger", {null}, null},
        {"toFloat", {null}, null},
        {"toBoolean", {null}, null},
        {"toInteger", {3.9}, 3},
        {"toInteger", {-3.9}, -3},
        {"toInteger", {"42"}, 42},
        {"toInteger", {"4.2"}, 4},
        {"toInteger", {"12abc"}, 12},
        {"toInteger", {true}, 1},
        {"toInteger", {"abc"}, null, "Cannot convert string 'abc' to integer"},
        {"toInteger", {""}, null, "Cannot convert string '' to integer"},
        {"toInteger", {"-"}, null, "Cannot convert string '-' to integer"},
        {"toInteger", {M({})}, null, "Cannot convert MAP to INTEGER"},
        {"toInteger", {TemporalDate(1)}, null, "Cannot convert temporal type to INTEGER"},
        {"toFloat", {"2.5"}, 2.5},
        {"toFloat", {" 2.5"}, 2.5},
        {"toFloat", {""}, 0.0},
        {"toFloat", {"2.5 "}, null, "Cannot convert string '2.5 ' to double"},
        {"toFloat", {3}, 3.0},
        {"toFloat", {L({1})}, null, "Cannot convert LIST to DOUBLE"},
        {"toBoolean", {"false"}, false},
        {"toBoolean", {"FALSE"}, true},
        {"toBoolean", {"no"}, true},
        {"toBoolean", {""}, false},
        {"toBoolean", {0}, false},
        {"toBoolean", {L({})}, false},
        {"toBoolean", {0.5}, true},
        {"toBoolean", {TemporalDuration()}, true},
    });
}

// Text has to name a real day, while a map is carried over: 2023-02-29 as text is an error, but
// month 2 with day 30 in 2024 becomes 1 March, as that February has 29 days. Map parts that are
// left out come from 1970-01-01 at midnight.
TEST(TemporalFunctions, FromTextMapsAndOtherValues) {
    const auto day = [](int y, int m, int d) { return PropertyValue(TemporalDate::fromYMD(y, m, d)); };
    const auto at = [](int y, int mo, int d, int h, int mi, int s) {
        return PropertyValue(TemporalDateTime::fromComponents(y, mo, d, h, mi, s, 0));
    };
    // Durations hold months, days and nanoseconds. P1Y2M3DT4H5M6S is 12 + 2 = 14 months, 3 days
    // and 14400 + 300 + 6 = 14706 seconds; a week counts as 7 days, so one week and two days give
    // 9.
    constexpr int64_t kSecond = 1'000'000'000;
    // An argument that is neither text nor a map gives null and no error, even when it is another
    // temporal value. Hour 25 runs into the next day at 01:00. A datetime map accepts milliseconds
    // (1 second and 5 milliseconds make 1005), but a duration map rejects that component by name.
    expectCalls({
        {"date", {null}, null},
        {"datetime", {null}, null},
        {"duration", {null}, null},
        {"date", {"2024-02-29"}, day(2024, 2, 29)},
        {"date", {"2023-02-29"}, null, "Invalid date values: 2023-02-29"},
        {"date", {"2024/01/05"}, null, "Invalid date format: 2024/01/05 (expected YYYY-MM-DD)"},
        {"date", {"2024-01-05T10:00"}, null, "Invalid date format: 2024-01-05T10:00 (expected YYYY-MM-DD)"},
        {"date", {M({{"year", 2024}})}, day(2024, 1, 1)},
        {"date", {M({})}, day(1970, 1, 1)},
        {"date", {M({{"year", 2024.0}})}, null, "The component 'year' of date() must be an integer."},
        {"date", {M({{"year", 2024}, {"month", 2}, {"day", 30}})}, day(2024, 3, 1)},
        {"date", {M({{"year", int64_t{1} << 32 | 2000}})}, day(2000, 1, 1)},
        {"date", {42}, null},
        {"date", {TemporalDateTime(0)}, null},
        {"datetime", {TemporalDate(0)}, null},
        {"datetime", {"2024-01-15T10:30:00"}, at(2024, 1, 15, 10, 30, 0)},
        {"datetime", {"2024-01-15"}, at(2024, 1, 15, 0, 0, 0)},
        // One blank in place of T keeps the time.
        {"datetime", {"2024-01-15 10:30:00"}, at(2024, 1, 15, 10, 30, 0)},
        {"datetime", {"2024-01-15 10:30"}, at(2024, 1, 15, 10, 30, 0)},
        {"datetime", {"x"}, null, "Invalid datetime format: x"},
        {"datetime", {M({{"hour", 25}})}, at(1970, 1, 2, 1, 0, 0)},
        {"datetime", {M({{"second", 1}, {"millisecond", 5}})}, PropertyValue(TemporalDateTime(1005))},
        {"duration", {"P1Y2M3DT4H5M6S"}, PropertyValue(TemporalDuration(14, 3, 14'706 * kSecond))},
        {"duration", {"P2W"}, PropertyValue(TemporalDuration(0, 14, 0))},
        {"duration", {"P"}, PropertyValue(TemporalDuration())},
        {"duration", {"PT"}, PropertyValue(TemporalDuration())},
        {"duration", {"1D"}, null, "Invalid duration format: 1D (must start with P)"},
        {"duration", {"P1X"}, null, "Invalid duration component: X"},
        {"duration", {"PT1.5S"}, PropertyValue(TemporalDuration(0, 0, 1'500'000'000))},
        {"duration", {M({{"weeks", 1}, {"days", 2}})}, PropertyValue(TemporalDuration(0, 9, 0))},
        {"duration", {M({{"milliseconds", 5}})}, null,
         "duration() does not take the component 'milliseconds'; it takes years, months, weeks, days, hours, "
         "minutes, seconds, nanoseconds."},
        {"duration", {M({{"years", int64_t{1} << 62}})}, null,
         "Duration is out of range: a component does not fit in 64 bits."},
        {"duration", {true}, null},
        {"duration", {TemporalDuration(1, 2, 3)}, null},
    });
}

// The datetime reading is enclosed by two timestamps in milliseconds, which needs no tolerance for
// the time the calls take. The three calls have to stay in this order, and the bounds hold only
// while the clock is not set back.
TEST(TemporalFunctions, ClockReadingsAgree) {
    const int64_t before = callFunction("timestamp", {}).get<int64_t>();
    const int64_t now = callFunction("datetime", {}).get<TemporalDateTime>().getMillis();
    const int64_t after = callFunction("timestamp", {}).get<int64_t>();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    EXPECT_EQ(callFunction("date", {}).get<TemporalDate>(), TemporalDate::today());
}

TEST(UtilityFunctions, RandomUuidsHaveTheVersionFourForm) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    std::set<char> variants;
    // With this many draws it is practically certain that each of the four allowed variant
    // characters turns up at least once.
    for (int i = 0; i < 2000; ++i) {
        const std::string uuid = callFunction("randomUUID", {}).get<std::string>();
        ASSERT_TRUE(std::regex_match(uuid, form)) << uuid;
        // Index 19 is the first character of the fourth group: 8 + 1 + 4 + 1 + 4 + 1 characters
        // stand before it.
        variants.insert(uuid[19]);
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_EQ(variants.size(), 4u);

    // Threads seed their own engines from the device, whole state: no two
    // of them start alike.
    std::vector<std::string> firsts(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector does not grow meanwhile, so the
    // references stay valid and no lock is needed.
    for (auto& first : firsts) {
        threads.emplace_back([&first] { first = callFunction("randomuuid", {}).get<std::string>(); });
    }
    // The strings may be read only after the joins, and a thread that is still joinable when
    // destroyed would end the program.
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(firsts.begin(), firsts.end()).size(), firsts.size());
}

}  // namespace
}  // namespace graph::query::expressions::test
