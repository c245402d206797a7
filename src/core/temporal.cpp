/*
 * Converts dates, date-times and durations between their stored integers, calendar components and
 * ISO text. Two helpers hold the calendar arithmetic that dates and date-times share:
 * daysFromCivil turns year, month and day into a day number, and civilFromDays turns it back.
 * Their text is read through one IsoReader, whose cursor the helpers advance in a fixed order:
 * date, time, offset. A helper returns false on a mismatch, and the calling fromISO throws.
 * Durations have a parser of their own and fold their components into three fields with
 * overflow-checked arithmetic.
 */
#include "core/temporal.hpp"

#include <chrono>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace graph {

namespace {

constexpr int64_t kMillisPerDay = 86'400'000;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Floor division for a positive divisor, without overflow near INT64_MIN.
int64_t floorDiv(int64_t a, int64_t b) {
    // C++ division truncates toward zero, so an inexact negative quotient is lowered by one. For
    // example -1 / 86400000 gives 0 and becomes -1, the day before the epoch.
    const int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

// Days since 1970-01-01 of a civil date. Done in 64 bits so that extreme
// components cannot overflow; callers narrow where the stored field is 32-bit.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
    // Years are counted from March, which puts the leap day at the very end of a year; January and
    // February therefore belong to the year before.
    const int64_t y = month <= 2 ? year - 1 : year;
    // The Gregorian calendar repeats every 400 years, or 146097 days. Floor division keeps yoe
    // within 0 to 399 for negative years too.
    const int64_t era = floorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 0, 31, 61, 92
    // and so on.
    const int64_t doy = month <= 2 ? (153 * (month + 9) + 2) / 5 + day - 1 : (153 * (month - 3) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 shifts the count so that day 0 is 1970-01-01: y is 1969, era 4, yoe 369, doy 306 and
    // doe 135080, and 4 * 146097 + 135080 is 719468.
    return era * 146097 + doe - 719468;
}

struct Civil {
    int64_t year;
    int month;
    int day;
};

// The inverse of daysFromCivil, with the same eras and March-based years; the year stays 64-bit
// and callers narrow it.
Civil civilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = floorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    // The corrections take out the leap days before dividing by 365. The last day of an era,
    // 146096, becomes 146096 - 100 + 4 - 1 = 145999 and gives year 399; a plain division would
    // give 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they need one more: day 0 gives yoe 369
    // in era 4 and month 1, hence 369 + 1600 + 1 = 1970.
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool isLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month indexes the table, so it must already be 1 to 12; dateInRange tests that first.
int daysInMonth(int64_t year, int month) {
    static constexpr int kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kLengths[month - 1];
}

// A reader over ISO text: every field is taken whole or the text is refused.
class IsoReader {
public:
    // Only a reference is kept, so the text must outlive the reader and the views that digits()
    // returns.
    explicit IsoReader(const std::string& text) : text_(text) {}

    bool atEnd() const { return pos_ == text_.size(); }
    char peek() const { return atEnd() ? '\0' : text_[pos_]; }
    // The cursor moves only on a match, so a failed take can be followed by a try for another
    // character.
    bool take(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    // The run of digits at the cursor, consumed.
    std::string_view digits() {
        const size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        return std::string_view(text_).substr(start, pos_ - start);
    }
    // A number of minDigits to maxDigits digits; false leaves the reader
    // past whatever digits were there, since the text is refused anyway.
    bool number(size_t minDigits, size_t maxDigits, int64_t& out) {
        const std::string_view run = digits();
        if (run.size() < minDigits || run.size() > maxDigits) return false;
        // The length is checked before the conversion because toNumber has no overflow check of
        // its own.
        out = toNumber(run);
        return true;
    }

    // Exactly n digits, as the fields of the basic forms have no separators.
    bool fixed(size_t n, int64_t& out) {
        out = 0;
        for (size_t i = 0; i < n; ++i, ++pos_) {
            if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return false;
            out = out * 10 + (text_[pos_] - '0');
        }
        return true;
    }
    bool digitNext() const { return peek() >= '0' && peek() <= '9'; }

    static int64_t toNumber(std::string_view run) {
        int64_t value = 0;
        for (const char c : run) value = value * 10 + (c - '0');
        return value;
    }

private:
    const std::string& text_;
    size_t pos_ = 0;
};

struct DateFields {
    int64_t year = 0;
    int64_t month = 0;
    int64_t day = 0;
    bool basic = false;  // YYYYMMDD, without separators
};

// Years of more digits lie far outside the 32-bit day number, and this many
// keep the 64-bit calendar arithmetic exact.
constexpr size_t kMaxYearDigits = 12;

// "[+-]Y-M-D" (one or two digits for month and day) or "YYYYMMDD". The
// fields are not range-checked here.
bool readDate(IsoReader& in, DateFields& out) {
    const bool negative = in.take('-');
    const bool sign = negative || in.take('+');
    const std::string_view year = in.digits();
    // Eight unsigned digits with no '-' after them are the basic form: "20240115" is 2024-01-15,
    // while "20240115-01-15" has an eight-digit year. A sign always selects the extended form.
    if (!sign && year.size() == 8 && in.peek() != '-') {
        out.year = IsoReader::toNumber(year.substr(0, 4));
        out.month = IsoReader::toNumber(year.substr(4, 2));
        out.day = IsoReader::toNumber(year.substr(6, 2));
        out.basic = true;
        return true;
    }
    if (year.empty() || year.size() > kMaxYearDigits) return false;
    out.year = IsoReader::toNumber(year);
    if (negative) out.year = -out.year;
    return in.take('-') && in.number(1, 2, out.month) && in.take('-') && in.number(1, 2, out.day);
}

bool dateInRange(const DateFields& d) {
    // The order of the tests matters: the month must be known to be valid before daysInMonth uses
    // it as an index.
    return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= daysInMonth(d.year, static_cast<int>(d.month));
}

// Besides guarding the 32-bit field of a date, this bounds date-times: at most 2^31 days of
// 86400000 ms is about 1.9e17, well within 64 bits.
bool dayNumberFits(const DateFields& d) {
    const int64_t days = daysFromCivil(d.year, d.month, d.day);
    return days >= INT32_MIN && days <= INT32_MAX;
}

// The milliseconds into the day of the time after a date: "HH[:MM[:SS[.f]]]"
// after an extended date, "HH[MM[SS[.f]]]" after a basic one; the two forms
// are never mixed.
bool readTime(IsoReader& in, bool basic, int64_t& millisOfDay) {
    int64_t hour = 0, minute = 0, second = 0, millis = 0;
    bool seconds = false;
    if (basic) {
        if (!in.fixed(2, hour)) return false;
        // Minutes and seconds are optional, and another digit is the only sign that they follow:
        // "1230" stops after the minutes, and an offset sign also ends the time.
        if (in.digitNext()) {
            if (!in.fixed(2, minute)) return false;
            if (in.digitNext()) {
                if (!in.fixed(2, second)) return false;
                seconds = true;
            }
        }
    } else {
        if (!in.number(1, 2, hour)) return false;
        if (in.take(':')) {
            if (!in.number(1, 2, minute)) return false;
            if (in.take(':')) {
                if (!in.number(1, 2, second)) return false;
                seconds = true;
            }
        }
    }
    // A fraction is taken only after seconds. In "12:30.5" the point is left unread, and
    // readOffset then refuses it.
    if (seconds && in.take('.')) {
        // Kept to the millisecond; finer digits are cut.
        const std::string_view fraction = in.digits();
        if (fraction.empty()) return false;
        // Missing digits count as zero, so ".5" gives 500 and ".1239" gives 123.
        for (size_t i = 0; i < 3; ++i) millis = millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    }
    if (hour > 23 || minute > 59 || second > 59) return false;
    millisOfDay = hour * 3'600'000 + minute * 60'000 + second * 1000 + millis;
    return true;
}

// "Z", "+HH:MM", "+HHMM" or "+HH" (or with "-"), at most 18 hours away.
bool readOffset(IsoReader& in, int64_t& offsetMillis) {
    offsetMillis = 0;
    // Text without an offset is taken as UTC, the same as "Z".
    if (in.atEnd() || in.take('Z')) return true;
    const bool negative = in.peek() == '-';
    if (!in.take('-') && !in.take('+')) return false;
    int64_t hours = 0, minutes = 0;
    if (!in.fixed(2, hours)) return false;
    if (!in.atEnd()) {
        // The colon is optional, but once anything follows the hours, two minute digits are
        // required: "+05:" is refused.
        in.take(':');
        if (!in.fixed(2, minutes)) return false;
    }
    // The limit is on the total, so +18:00 passes and +18:01 does not.
    if (minutes > 59 || hours * 60 + minutes > 18 * 60) return false;
    offsetMillis = (hours * 60 + minutes) * 60'000 * (negative ? -1 : 1);
    return true;
}

int64_t checkedAdd(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) {
        throw std::runtime_error("Duration is out of range: a component does not fit in 64 bits.");
    }
    return r;
}

int64_t checkedMul(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) {
        throw std::runtime_error("Duration is out of range: a component does not fit in 64 bits.");
    }
    return r;
}

// Seconds with their fraction to the nanosecond, trailing zeros dropped:
// "1.5", "-0.25". Both parts carry the same sign.
std::string secondsText(int64_t seconds, int64_t fraction) {
    if (fraction == 0) return std::to_string(seconds);
    // The sign is written separately because a whole part of 0 cannot carry it: 0 seconds with a
    // fraction of -250000000 must give "-0.25".
    const bool negative = seconds < 0 || fraction < 0;
    char digits[24];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(fraction < 0 ? -fraction : fraction));
    std::string decimals(digits);
    decimals.erase(decimals.find_last_not_of('0') + 1);
    // Negating in unsigned arithmetic keeps the most negative value from overflowing.
    const uint64_t whole = seconds < 0 ? 0 - static_cast<uint64_t>(seconds) : static_cast<uint64_t>(seconds);
    return (negative ? "-" : "") + std::to_string(whole) + "." + decimals;
}

int64_t systemNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// --- TemporalDate ---

TemporalDate TemporalDate::today() { return TemporalDate(static_cast<int32_t>(systemNanos() / 86'400'000'000'000LL)); }

TemporalDate TemporalDate::fromYMD(int year, int month, int day) {
    // The day number is 32-bit; components outside the supported range wrap.
    return TemporalDate(static_cast<int32_t>(daysFromCivil(year, month, day)));
}

int TemporalDate::year() const { return static_cast<int>(civilFromDays(days_).year); }
int TemporalDate::month() const { return civilFromDays(days_).month; }
int TemporalDate::day() const { return civilFromDays(days_).day; }

std::string TemporalDate::toISO() const {
    const Civil c = civilFromDays(days_);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(c.year), c.month, c.day);
    return buf;
}

TemporalDate TemporalDate::fromISO(const std::string& text) {
    IsoReader in(text);
    DateFields d;
    // The atEnd test makes the whole text count, so a valid date followed by anything else is
    // refused.
    if (!readDate(in, d) || !in.atEnd()) {
        throw std::runtime_error("Invalid date format: " + text + " (expected YYYY-MM-DD)");
    }
    // A date beyond the 32-bit day number would silently wrap to another one.
    if (!dateInRange(d) || !dayNumberFits(d)) {
        throw std::runtime_error("Invalid date values: " + text);
    }
    return TemporalDate(static_cast<int32_t>(daysFromCivil(d.year, d.month, d.day)));
}

// --- TemporalDateTime ---

TemporalDateTime TemporalDateTime::now() { return TemporalDateTime(systemNanos() / 1'000'000); }

TemporalDateTime TemporalDateTime::fromComponents(int year, int month, int day, int hour, int minute, int second,
                                                  int millisecond) {
    // Unsigned arithmetic wraps instead of overflowing for absurd components.
    const uint64_t days = static_cast<uint64_t>(daysFromCivil(year, month, day));
    const uint64_t ms = days * static_cast<uint64_t>(kMillisPerDay) +
                        static_cast<uint64_t>(static_cast<int64_t>(hour) * 3'600'000) +
                        static_cast<uint64_t>(static_cast<int64_t>(minute) * 60'000) +
                        static_cast<uint64_t>(static_cast<int64_t>(second) * 1000) +
                        static_cast<uint64_t>(static_cast<int64_t>(millisecond));
    return TemporalDateTime(static_cast<int64_t>(ms));
}

namespace {
int64_t dayNumber(int64_t ms) { return floorDiv(ms, kMillisPerDay); }
// The remainder is negative before 1970 and is moved into 0 to 86399999 to match the floored day
// number: -1 ms is day -1 at 23:59:59.999, not a negative time on day 0.
int64_t timeOfDay(int64_t ms) {
    const int64_t t = ms % kMillisPerDay;
    return t < 0 ? t + kMillisPerDay : t;
}
} // namespace

int TemporalDateTime::year() const { return static_cast<int>(civilFromDays(dayNumber(millis_)).year); }
int TemporalDateTime::month() const { return civilFromDays(dayNumber(millis_)).month; }
int TemporalDateTime::day() const { return civilFromDays(dayNumber(millis_)).day; }
int TemporalDateTime::hour() const { return static_cast<int>(timeOfDay(millis_) / 3'600'000); }
int TemporalDateTime::minute() const { return static_cast<int>(timeOfDay(millis_) % 3'600'000 / 60'000); }
int TemporalDateTime::second() const { return static_cast<int>(timeOfDay(millis_) % 60'000 / 1000); }

std::string TemporalDateTime::toISO() const {
    const Civil c = civilFromDays(dayNumber(millis_));
    char buf[64];
    const int millis = static_cast<int>(timeOfDay(millis_) % 1000);
    if (millis == 0) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(c.year), c.month, c.day,
                      hour(), minute(), second());
    } else {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", static_cast<int>(c.year), c.month, c.day,
                      hour(), minute(), second(), millis);
    }
    return buf;
}

TemporalDateTime TemporalDateTime::fromISO(const std::string& text) {
    IsoReader in(text);
    DateFields d;
    int64_t millisOfDay = 0;
    int64_t offset = 0;
    bool ok = readDate(in, d) && dateInRange(d) && dayNumberFits(d);
    // A date alone is accepted and means midnight UTC. Otherwise the steps run in text order,
    // since each one starts where the last left the cursor.
    if (ok && !in.atEnd()) {
        ok = (in.take('T') || in.take(' ')) && readTime(in, d.basic, millisOfDay) && readOffset(in, offset) &&
             in.atEnd();
    }
    if (!ok) throw std::runtime_error("Invalid datetime format: " + text);
    // The offset is how far local time is ahead of UTC, so it is subtracted:
    // 2024-01-01T00:30+01:00 becomes 2023-12-31T23:30 UTC.
    return TemporalDateTime(daysFromCivil(d.year, d.month, d.day) * kMillisPerDay + millisOfDay - offset);
}

// --- TemporalDuration ---

TemporalDuration TemporalDuration::fromComponents(long years, long months, long weeks, long days, long hours,
                                                  long minutes, long seconds, long nanoseconds) {
    const int64_t m = checkedAdd(checkedMul(years, 12), months);
    const int64_t d = checkedAdd(checkedMul(weeks, 7), days);
    // Each product and each partial sum is checked, so the hours alone may already throw: 2562047
    // hours fit in 64 bits of nanoseconds, 2562048 do not.
    int64_t n = checkedMul(hours, 3'600 * kNanosPerSecond);
    n = checkedAdd(n, checkedMul(minutes, 60 * kNanosPerSecond));
    n = checkedAdd(n, checkedMul(seconds, kNanosPerSecond));
    n = checkedAdd(n, nanoseconds);
    return TemporalDuration(m, d, n);
}

std::string TemporalDuration::toISO() const {
    std::string out = "P";
    // Division truncates, so both parts keep the sign of the field: 14 months print as "1Y2M" and
    // -14 as "-1Y-2M".
    const int64_t years = months_ / 12;
    const int64_t rest = months_ - years * 12;
    if (years != 0) out += std::to_string(years) + "Y";
    if (rest != 0) out += std::to_string(rest) + "M";
    if (days_ != 0) out += std::to_string(days_) + "D";

    const int64_t s = nanos_ / kNanosPerSecond;
    const int64_t fraction = nanos_ - s * kNanosPerSecond;
    // Hours are not capped at 24, because nanoseconds never turn into days: 90061.5 seconds print
    // as "PT25H1M1.5S".
    const int64_t hours = s / 3600;
    const int64_t minutes = (s - hours * 3600) / 60;
    const int64_t seconds = s - (s / 60) * 60;
    if (hours != 0 || minutes != 0 || seconds != 0 || fraction != 0) {
        out += "T";
        if (hours != 0) out += std::to_string(hours) + "H";
        if (minutes != 0) out += std::to_string(minutes) + "M";
        if (seconds != 0 || fraction != 0) out += secondsText(seconds, fraction) + "S";
    }
    // With every field zero only the "P" is left, which would name no component at all.
    return out == "P" ? "P0D" : out;
}

TemporalDuration TemporalDuration::fromISO(const std::string& text) {
    if (text.empty() || text[0] != 'P') {
        throw std::runtime_error("Invalid duration format: " + text + " (must start with P)");
    }
    long years = 0, months = 0, weeks = 0, days = 0, hours = 0, minutes = 0, seconds = 0, fractionNanos = 0;
    bool timePart = false;
    std::string digits;
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        // After the T, the letter M means minutes instead of months.
        if (c == 'T') {
            timePart = true;
            continue;
        }
        if (c >= '0' && c <= '9') {
            digits += c;
            continue;
        }
        // A unit letter needs a number before it. Signs end up here as well, as in "P-1D".
        if (digits.empty()) {
            throw std::runtime_error("Invalid duration format: " + text);
        }
        // Only digits reach here, so stoll fails only with std::out_of_range.
        const long value = std::stoll(digits);
        digits.clear();
        if (timePart && c == '.') {
            // Only the seconds may have a fraction, kept to the nanosecond.
            size_t end = i + 1;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
            // The fraction needs at least one digit and must be closed by S, so "1.S" and "1.5M"
            // are refused.
            if (end == i + 1 || end == text.size() || text[end] != 'S') {
                throw std::runtime_error("Invalid duration time component: .");
            }
            fractionNanos = 0;
            // Short fractions are padded with zeros and digits past the ninth are dropped: ".5"
            // gives 500000000.
            for (size_t k = 0; k < 9; ++k) {
                fractionNanos = fractionNanos * 10 + (i + 1 + k < end ? text[i + 1 + k] - '0' : 0);
            }
            seconds = value;
            // The S was already checked above, so the cursor is put on it and the loop's increment
            // steps past it.
            i = end;
            continue;
        }
        if (!timePart) {
            switch (c) {
                case 'Y': years = value; break;
                case 'M': months = value; break;
                case 'W': weeks = value; break;
                case 'D': days = value; break;
                default: throw std::runtime_error(std::string("Invalid duration component: ") + c);
            }
        } else {
            switch (c) {
                case 'H': hours = value; break;
                case 'M': minutes = value; break;
                case 'S':
                    seconds = value;
                    fractionNanos = 0;
                    break;
                default: throw std::runtime_error(std::string("Invalid duration time component: ") + c);
            }
        }
    }
    return fromComponents(years, months, weeks, days, hours, minutes, seconds, fractionNanos);
}

} // namespace graph
