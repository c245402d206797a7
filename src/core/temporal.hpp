#pragma once

#include <cstdint>
#include <string>

namespace graph {

// Dates, date-times and durations. All calendar arithmetic is proleptic
// Gregorian without time zones. The stored fields are exactly what the binary
// value codec writes, so they must not change shape.

// A calendar date as a day number: day 0 is 1970-01-01.
class TemporalDate {
public:
    TemporalDate() = default;
    explicit TemporalDate(int32_t days) : days_(days) {}

    int32_t getDays() const { return days_; }

    // Today in UTC.
    static TemporalDate today();
    // Out-of-range components are not rejected: month 13 is January of the
    // next year, day 32 of January is February 1.
    static TemporalDate fromYMD(int year, int month, int day);

    int year() const;
    int month() const;
    int day() const;

    // "YYYY-MM-DD" (at least four year digits, a minus sign inside the width).
    std::string toISO() const;
    // Reads the whole text "[+-]Y-M-D" or "YYYYMMDD"; throws
    // std::runtime_error on any other text or an impossible calendar date.
    static TemporalDate fromISO(const std::string& text);

    bool operator==(const TemporalDate&) const = default;

private:
    int32_t days_ = 0;
};

// An instant as milliseconds since 1970-01-01T00:00:00 UTC; no zone is kept.
class TemporalDateTime {
public:
    TemporalDateTime() = default;
    explicit TemporalDateTime(int64_t millis) : millis_(millis) {}

    int64_t getMillis() const { return millis_; }

    static TemporalDateTime now();
    // Components are not checked; they are combined arithmetically.
    static TemporalDateTime fromComponents(int year, int month, int day, int hour, int minute, int second,
                                           int millisecond);

    int year() const;
    int month() const;
    int day() const;
    int hour() const;
    int minute() const;
    int second() const;

    // "YYYY-MM-DDTHH:MM:SS", then ".mmm" when the milliseconds are not zero.
    std::string toISO() const;
    // Reads a whole date as TemporalDate does, then T or a blank, "HH[:MM[:SS[.f]]]"
    // ("HH[MM[SS[.f]]]" after "YYYYMMDD") and an offset Z, +HH:MM, +HHMM or +HH,
    // applied to give UTC; fields in range, fractions cut to the millisecond.
    static TemporalDateTime fromISO(const std::string& text);

    bool operator==(const TemporalDateTime&) const = default;

private:
    int64_t millis_ = 0;
};

// A span kept in three independent fields: months and days are never turned
// into each other or into nanoseconds, and nanoseconds never carry into days.
class TemporalDuration {
public:
    TemporalDuration() = default;
    TemporalDuration(int64_t months, int64_t days, int64_t nanos) : months_(months), days_(days), nanos_(nanos) {}

    int64_t getMonths() const { return months_; }
    int64_t getDays() const { return days_; }
    int64_t getNanos() const { return nanos_; }

    // Years fold into months, weeks into days, hours/minutes/seconds into
    // nanoseconds. Throws std::runtime_error when a field overflows 64 bits.
    static TemporalDuration fromComponents(long years, long months, long weeks, long days, long hours, long minutes,
                                           long seconds, long nanoseconds);

    // "P1Y2M3DT4H5M6S", the seconds with their fraction ("PT1.5S"); a zero
    // duration is "P0D".
    std::string toISO() const;
    // Accepts "P[nY][nM][nW][nD][T[nH][nM][n[.f]S]]" with unsigned numbers,
    // whole but for the seconds; throws std::runtime_error on bad text.
    static TemporalDuration fromISO(const std::string& text);

    bool operator==(const TemporalDuration&) const = default;

private:
    int64_t months_ = 0;
    int64_t days_ = 0;
    int64_t nanos_ = 0;
};

} // namespace graph
