/*
 * Pins the conversions between stored integers, calendar fields and ISO text for dates, date-times
 * and durations. A date is a count of days from 1970-01-01, a date-time a count of UTC
 * milliseconds, and a duration keeps months, days and nanoseconds apart. Where it can, a table
 * goes both ways, from value to text and back, so printing and parsing check each other. Refused
 * texts go through runtimeErrorOf, which turns the exception into a message to compare.
 */
#include "core/temporal.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace graph {
namespace {

// The message of the runtime_error fn throws, or "" when it throws none.
std::string runtimeErrorOf(const std::function<void()>& fn) {
    // Other exception types pass through: std::out_of_range is a logic_error, so a case that
    // throws it cannot be tested with this helper.
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(TemporalDate, CalendarComponentsOfKnownDays) {
    struct Case {
        int32_t days;
        int year, month, day;
        const char* iso;
    };
    // There is a year 0, and years count down from it. Day -719834 lies 306 days before
    // 0000-01-01, which is March 1 of year -1. A negative year is padded to four characters with
    // its sign, giving -001, and longer years are printed in full. The last two rows are the
    // limits of the 32-bit day count.
    const std::vector<Case> cases = {
        {0, 1970, 1, 1, "1970-01-01"},
        {-1, 1969, 12, 31, "1969-12-31"},
        {11016, 2000, 2, 29, "2000-02-29"},
        {19787, 2024, 3, 5, "2024-03-05"},
        {-719528, 0, 1, 1, "0000-01-01"},
        {-717701, 5, 1, 1, "0005-01-01"},
        {-719834, -1, 3, 1, "-001-03-01"},
        {2932897, 10000, 1, 1, "10000-01-01"},
        {INT32_MAX, 5881580, 7, 11, "5881580-07-11"},
        {INT32_MIN, -5877641, 6, 23, "-5877641-06-23"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iso);
        const TemporalDate d(c.days);
        EXPECT_EQ(d.year(), c.year);
        EXPECT_EQ(d.month(), c.month);
        EXPECT_EQ(d.day(), c.day);
        EXPECT_EQ(d.toISO(), c.iso);
        // The way back has to land on the same day number, including at both limits, where an
        // overflow on the way would show.
        EXPECT_EQ(TemporalDate::fromYMD(c.year, c.month, c.day).getDays(), c.days);
    }
}

TEST(TemporalDate, ComponentsRoundTripAndAdvanceByOneDay) {
    // Walks across negative eras, century and leap-year boundaries.
    for (int32_t days = -800000; days < 800000; days += 7) {
        const TemporalDate d(days);
        // ASSERT stops at the first wrong day; with more than 200000 days in the loop, EXPECT
        // could flood the output.
        ASSERT_EQ(TemporalDate::fromYMD(d.year(), d.month(), d.day()), d) << days;
        const TemporalDate next(days + 1);
        // The following day has three legal forms: the next day of the same month, the first of
        // the next month, or January 1 of the next year. The branches test them in that order.
        if (next.day() != 1) {
            ASSERT_EQ(next.day(), d.day() + 1) << days;
            ASSERT_EQ(next.month(), d.month()) << days;
        } else if (next.month() != 1) {
            ASSERT_EQ(next.month(), d.month() + 1) << days;
        } else {
            ASSERT_EQ(next.year(), d.year() + 1) << days;
        }
    }
}

TEST(TemporalDate, OutOfRangeComponentsCarryOver) {
    // fromYMD does not check its fields but carries them over, so month 13 is January of the next
    // year and day 0 the last day of the month before. fromISO refuses the same numbers when they
    // come as text.
    EXPECT_EQ(TemporalDate::fromYMD(2024, 13, 1), TemporalDate::fromYMD(2025, 1, 1));
    EXPECT_EQ(TemporalDate::fromYMD(2024, 1, 32), TemporalDate::fromYMD(2024, 2, 1));
    EXPECT_EQ(TemporalDate::fromYMD(2024, 3, 0), TemporalDate::fromYMD(2024, 2, 29));
}

TEST(TemporalDate, TodayIsAfterTheYear2020) {
    EXPECT_GT(TemporalDate::today().year(), 2020);
}

TEST(TemporalDate, ParsesIsoText) {
    struct Case {
        const char* text;
        int year, month, day;
    };
    // With separators, month and day may have one digit and the year may carry a sign; without
    // them, eight digits are needed. 1600 and 2000 are divisible by 400 and so have a February 29.
    // The last row is the highest day number that fits.
    const std::vector<Case> cases = {
        {"2000-02-29", 2000, 2, 29},        {"2024-1-5", 2024, 1, 5},
        {"20240115", 2024, 1, 15},          {"+2024-01-15", 2024, 1, 15},
        {"-001-03-01", -1, 3, 1},           {"1600-02-29", 1600, 2, 29},
        {"5881580-07-11", 5881580, 7, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TemporalDate::fromISO(c.text), TemporalDate::fromYMD(c.year, c.month, c.day));
    }
}

TEST(TemporalDate, RejectsBadTextWithItsMessage) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Text in the right shape but with impossible numbers gets the "values" message, and text in
    // the wrong shape gets the "format" one. 1900 is divisible by 100 but not by 400, so it has no
    // February 29. A sign is accepted only with separators, which is why +20240115 fails although
    // +2024-01-15 is read.
    const std::vector<Case> cases = {
        {"1900-02-29", "Invalid date values: 1900-02-29"},
        {"2023-02-29", "Invalid date values: 2023-02-29"},
        {"2024-04-31", "Invalid date values: 2024-04-31"},
        {"2024-00-10", "Invalid date values: 2024-00-10"},
        {"2024-13-01", "Invalid date values: 2024-13-01"},
        {"2024-01-00", "Invalid date values: 2024-01-00"},
        {"20241301", "Invalid date values: 20241301"},
        // Beyond the 32-bit day number it would wrap to another date.
        {"5881580-07-12", "Invalid date values: 5881580-07-12"},
        {"99999999999-01-01", "Invalid date values: 99999999999-01-01"},
        {"2024/01/15", "Invalid date format: 2024/01/15 (expected YYYY-MM-DD)"},
        {"2024-01", "Invalid date format: 2024-01 (expected YYYY-MM-DD)"},
        {"", "Invalid date format:  (expected YYYY-MM-DD)"},
        {"2024- 01-x", "Invalid date format: 2024- 01-x (expected YYYY-MM-DD)"},
        // Only the whole text is read: nothing may follow or precede the date.
        {"2024-01-15T10:00", "Invalid date format: 2024-01-15T10:00 (expected YYYY-MM-DD)"},
        {"2024-02-29xyz", "Invalid date format: 2024-02-29xyz (expected YYYY-MM-DD)"},
        {" 2024-01-15", "Invalid date format:  2024-01-15 (expected YYYY-MM-DD)"},
        {"2024011", "Invalid date format: 2024011 (expected YYYY-MM-DD)"},
        {"+20240115", "Invalid date format: +20240115 (expected YYYY-MM-DD)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(runtimeErrorOf([&] { TemporalDate::fromISO(c.text); }), c.message);
    }
}

TEST(TemporalDateTime, ComponentsOfNegativeMillisecondsFloorToThePreviousDay) {
    // One millisecond before the epoch has to round down to day -1 with 86'399'999 ms left over.
    // Rounding towards zero would give day 0 and a negative time of day.
    const TemporalDateTime t(-1);
    EXPECT_EQ(t.year(), 1969);
    EXPECT_EQ(t.month(), 12);
    EXPECT_EQ(t.day(), 31);
    EXPECT_EQ(t.hour(), 23);
    EXPECT_EQ(t.minute(), 59);
    EXPECT_EQ(t.second(), 59);
    EXPECT_EQ(t.toISO(), "1969-12-31T23:59:59.999");
    // An exact multiple of a day must not be rounded down one day further. Milliseconds of zero
    // are left out of the text.
    EXPECT_EQ(TemporalDateTime(-86'400'000).toISO(), "1969-12-31T00:00:00");
}

TEST(TemporalDateTime, ExtremeMillisecondsStillHaveComponents) {
    // Both ends of the 64-bit range must split into fields without overflow. INT64_MIN also has a
    // remainder to round down, so its time of day is still positive.
    EXPECT_EQ(TemporalDateTime(INT64_MAX).toISO(), "292278994-08-17T07:12:55.807");
    EXPECT_EQ(TemporalDateTime(INT64_MIN).toISO(), "-292275055-05-16T16:47:04.192");
}

TEST(TemporalDateTime, FromComponentsCombinesFields) {
    const auto t = TemporalDateTime::fromComponents(2024, 3, 5, 14, 7, 9, 123);
    // March 5 is day 19787, which is 1'709'596'800 seconds; 14:07:09 adds 50'829, and the 123 ms
    // follow.
    EXPECT_EQ(t.getMillis(), 1'709'647'629'123);
    EXPECT_EQ(t.toISO(), "2024-03-05T14:07:09.123");
    // Unchecked components are plain arithmetic.
    EXPECT_EQ(TemporalDateTime::fromComponents(2024, 1, 1, 25, 0, 0, 0),
              TemporalDateTime::fromComponents(2024, 1, 2, 1, 0, 0, 0));
}

TEST(TemporalDateTime, NowIsAfterTheYear2020) {
    EXPECT_GT(TemporalDateTime::now().year(), 2020);
}

// Whole text only, every field in range, offsets applied; each value read
// prints in the given text and reads back to itself.
TEST(TemporalDateTime, ReadsWholeTextAsTheUtcInstant) {
    struct Case {
        const char* text;
        int64_t utcMillis;
        const char* printed;  // nullptr: the text is refused
    };
    // Expected instants are built with fromComponents, which the test above ties to a literal
    // number, so the table does not lean on the parser it checks.
    const auto at = [](int y, int mo, int d, int h, int mi, int s, int ms) {
        return TemporalDateTime::fromComponents(y, mo, d, h, mi, s, ms).getMillis();
    };
    const int64_t hour = 3'600'000;
    // An offset is subtracted, so 21:40:32+01:00 is 20:40:32 UTC and -0130 gives 23:10:32; it may
    // move the date. Offsets reach 18:00 and no further, and their hours need two digits. A
    // fraction is cut, not rounded, so .0429999 becomes 42 ms, and it may follow only seconds.
    // Date and time must both use separators or both do without, and an offset needs a time before
    // it.
    const std::vector<Case> cases = {
        {"2024-01-15T10:30:45", at(2024, 1, 15, 10, 30, 45, 0), "2024-01-15T10:30:45"},
        {"2024-01-15 10:30:00", at(2024, 1, 15, 10, 30, 0, 0), "2024-01-15T10:30:00"},
        {"2024-01-15", 1'705'276'800'000, "2024-01-15T00:00:00"},
        {"2024-01-15T10:30", at(2024, 1, 15, 10, 30, 0, 0), "2024-01-15T10:30:00"},
        {"2024-1-5T9:05:07", at(2024, 1, 5, 9, 5, 7, 0), "2024-01-05T09:05:07"},
        // Offsets give the UTC instant.
        {"2015-07-21T21:40:32Z", at(2015, 7, 21, 21, 40, 32, 0), "2015-07-21T21:40:32"},
        {"2015-07-21T21:40:32+01:00", at(2015, 7, 21, 20, 40, 32, 0), "2015-07-21T20:40:32"},
        {"2015-07-21T21:40:32-0130", at(2015, 7, 21, 23, 10, 32, 0), "2015-07-21T23:10:32"},
        {"2015-07-21T00:30:00+01", at(2015, 7, 20, 23, 30, 0, 0), "2015-07-20T23:30:00"},
        {"2024-01-15T10:00-18:00", at(2024, 1, 15, 10, 0, 0, 0) + 18 * hour, "2024-01-16T04:00:00"},
        {"2024-01-15T10:00+18:00", at(2024, 1, 15, 10, 0, 0, 0) - 18 * hour, "2024-01-14T16:00:00"},
        // Fractions are kept to the millisecond; finer digits are cut.
        {"2015-07-21T21:40:32.142", at(2015, 7, 21, 21, 40, 32, 142), "2015-07-21T21:40:32.142"},
        {"2015-07-21T21:40:32.1", at(2015, 7, 21, 21, 40, 32, 100), "2015-07-21T21:40:32.100"},
        {"2015-07-21T21:40:32.0429999Z", at(2015, 7, 21, 21, 40, 32, 42), "2015-07-21T21:40:32.042"},
        {"2015-07-21T21:40:32.000", at(2015, 7, 21, 21, 40, 32, 0), "2015-07-21T21:40:32"},
        {"1969-12-31T23:59:59.999", -1, "1969-12-31T23:59:59.999"},
        {"-001-03-01T00:00:00.001", at(-1, 3, 1, 0, 0, 0, 1), "-001-03-01T00:00:00.001"},
        // Basic forms, without separators.
        {"20150721", at(2015, 7, 21, 0, 0, 0, 0), "2015-07-21T00:00:00"},
        {"20150721T214032", at(2015, 7, 21, 21, 40, 32, 0), "2015-07-21T21:40:32"},
        {"20150721T2140", at(2015, 7, 21, 21, 40, 0, 0), "2015-07-21T21:40:00"},
        {"20150721T214032.5-0130", at(2015, 7, 21, 23, 10, 32, 500), "2015-07-21T23:10:32.500"},
        // Refused: out of range, mixed forms, anything left over.
        {"2015-07-21T214032Z", 0, nullptr},
        {"20150721T21:40:32", 0, nullptr},
        {"2015-07-21T21:40:32+01:00[Europe/Paris]", 0, nullptr},
        {"2024-13-45T99:00:00", 0, nullptr},
        {"2023-02-29T10:00", 0, nullptr},
        {"2024-01-15T24:00", 0, nullptr},
        {"2024-01-15T10:60", 0, nullptr},
        {"2024-01-15T10:00:60", 0, nullptr},
        {"2024-01-15T10:00+18:01", 0, nullptr},
        {"2024-01-15T10:00+01:60", 0, nullptr},
        {"2024-01-15T10:00+1", 0, nullptr},
        {"2024-01-15T10:00:00.", 0, nullptr},
        {"2024-01-15T10:30.5", 0, nullptr},
        {"2024-01-15T", 0, nullptr},
        {"2024-01-15Z", 0, nullptr},
        {"2024-01-15T10:30:00 ", 0, nullptr},
        {"2024-01", 0, nullptr},
        {"T10:00", 0, nullptr},
        {"x", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.printed == nullptr) {
            // A refused text returns in full in the message, whatever part of it was wrong. The
            // millisecond column plays no role in these rows.
            EXPECT_EQ(runtimeErrorOf([&] { TemporalDateTime::fromISO(c.text); }),
                      std::string("Invalid datetime format: ") + c.text);
            continue;
        }
        const TemporalDateTime t = TemporalDateTime::fromISO(c.text);
        EXPECT_EQ(t.getMillis(), c.utcMillis);
        EXPECT_EQ(t.toISO(), c.printed);
        // The printed form is itself valid input and leads to the same instant, although the
        // offset and any finer digits of the original text are gone.
        EXPECT_EQ(TemporalDateTime::fromISO(t.toISO()), t);
    }
}

TEST(TemporalDuration, FromComponentsFoldsUnitsButKeepsFieldsApart) {
    const auto d = TemporalDuration::fromComponents(1, 2, 3, 4, 5, 6, 7, 8);
    // One year and two months make 14 months, and three weeks and four days make 25 days. Days are
    // not folded into months, nor hours into days.
    EXPECT_EQ(d.getMonths(), 14);
    EXPECT_EQ(d.getDays(), 25);
    EXPECT_EQ(d.getNanos(), 5 * 3'600'000'000'000 + 6 * 60'000'000'000 + 7'000'000'000 + 8);
}

TEST(TemporalDuration, OverflowingComponentsAreAnError) {
    // Twelve months for each of LONG_MAX / 6 years come to about twice the largest value.
    EXPECT_THROW(TemporalDuration::fromComponents(LONG_MAX / 6, 0, 0, 0, 0, 0, 0, 0), std::runtime_error);
    // 2'562'047 hours are the most whose nanoseconds fit in 64 bits, and this is one more.
    EXPECT_THROW(TemporalDuration::fromComponents(0, 0, 0, 0, 2'562'048, 0, 0, 0), std::runtime_error);
    // Each part fits by itself; it is adding the week's 7 days to LONG_MAX that overflows.
    EXPECT_THROW(TemporalDuration::fromComponents(0, 0, 1, LONG_MAX, 0, 0, 0, 0), std::runtime_error);
}

TEST(TemporalDuration, IsoText) {
    struct Case {
        TemporalDuration d;
        const char* iso;
    };
    // Each nonzero field carries its own minus sign, zero prints as P0D, and the T appears only
    // when there is a time part. Trailing zeros of a fraction are dropped, so 1'500'000'000 ns is
    // 1.5S and a single nanosecond needs all nine digits.
    const std::vector<Case> cases = {
        {{14, 0, 0}, "P1Y2M"},
        {{-14, 0, 0}, "P-1Y-2M"},
        {{0, 0, 0}, "P0D"},
        {{0, 3, 0}, "P3D"},
        {{0, 0, 3'723'000'000'000}, "PT1H2M3S"},
        {{0, 0, 1'500'000'000}, "PT1.5S"},
        {{0, 0, 500'000'000}, "PT0.5S"},
        {{0, 0, 1}, "PT0.000000001S"},
        {{0, 0, 3'600'250'000'000}, "PT1H0.25S"},
        {{0, 0, -500'000'000}, "PT-0.5S"},
        {{0, 0, 5'400'000'000'000}, "PT1H30M"},
        {{0, 0, -1'500'000'000}, "PT-1.5S"},
        {{14, 3, 14'706'000'000'000}, "P1Y2M3DT4H5M6S"},
        {{12, 0, 60'000'000'000}, "P1YT1M"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iso);
        EXPECT_EQ(c.d.toISO(), c.iso);
        // Unsigned texts read back to the same duration.
        if (std::string(c.iso).find('-') == std::string::npos) {
            // Negative durations are left out because the parser refuses a minus sign, so their
            // printed text cannot be read back.
            EXPECT_EQ(TemporalDuration::fromISO(c.iso), c.d);
        }
    }
}

TEST(TemporalDuration, ParsesIsoText) {
    struct Case {
        const char* text;
        TemporalDuration expected;
    };
    // Durations count in nanoseconds, so this hour is a million times the one in the date-time
    // test, which is in milliseconds.
    const int64_t hour = 3'600'000'000'000;
    // M means months before the T and minutes after it. Weeks and days add up, so P2W3D is 17
    // days, but a repeated unit replaces the earlier one, as P1D2D gives 2. Digits with no unit
    // are dropped at the end, yet they carry on across the T, so P1T2H reads as 12 hours. Digits
    // of a fraction after the ninth are cut.
    const std::vector<Case> cases = {
        {"P1Y2M3DT4H5M6S", {14, 3, 4 * hour + 5 * 60'000'000'000 + 6'000'000'000}},
        {"P1W", {0, 7, 0}},
        {"P2W3D", {0, 17, 0}},
        {"P", {0, 0, 0}},
        {"PT", {0, 0, 0}},
        {"P5", {0, 0, 0}},
        {"P1T2H", {0, 0, 12 * hour}},
        {"P1D2D", {0, 2, 0}},
        {"P1M", {1, 0, 0}},
        {"PT1M", {0, 0, 60'000'000'000}},
        {"P9223372036854775807D", {0, INT64_MAX, 0}},
        {"PT1.5S", {0, 0, 1'500'000'000}},
        {"PT0.1234567899S", {0, 0, 123'456'789}},
        {"PT1.5S2S", {0, 0, 2'000'000'000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TemporalDuration::fromISO(c.text), c.expected);
    }
    // Weeks become days on reading, so the original unit is not printed again.
    EXPECT_EQ(TemporalDuration::fromISO("P1W").toISO(), "P7D");
}

TEST(TemporalDuration, RejectsBadTextWithItsMessage) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The message names the first character that does not fit and says whether it stood before or
    // after the T. A unit without digits before it, or a minus sign, gets the general message with
    // the full text. A fraction needs digits on both sides of the point and an S behind it.
    const std::vector<Case> cases = {
        {"P1.5D", "Invalid duration component: ."},
        {"P1H", "Invalid duration component: H"},
        {"PT1X", "Invalid duration time component: X"},
        {"PT1D", "Invalid duration time component: D"},
        {"PT1.5H", "Invalid duration time component: ."},
        {"PT1.S", "Invalid duration time component: ."},
        {"PT1.5", "Invalid duration time component: ."},
        {"PT.5S", "Invalid duration format: PT.5S"},
        {"P-1D", "Invalid duration format: P-1D"},
        {"PD", "Invalid duration format: PD"},
        {"1D", "Invalid duration format: 1D (must start with P)"},
        {"", "Invalid duration format:  (must start with P)"},
        {"p1D", "Invalid duration format: p1D (must start with P)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(runtimeErrorOf([&] { TemporalDuration::fromISO(c.text); }), c.message);
    }
    // This is INT64_MAX + 1, so the number itself cannot be read and the error is
    // std::out_of_range, which runtimeErrorOf would let through. In the next case the number can
    // be read, but twelve times it is about 1.2e19 and too large for 64 bits, which is a
    // runtime_error.
    EXPECT_THROW(TemporalDuration::fromISO("P9223372036854775808D"), std::out_of_range);
    // Each number fits, the folded months do not.
    EXPECT_THROW(TemporalDuration::fromISO("P999999999999999999Y"), std::runtime_error);
}

} // namespace
} // namespace graph
