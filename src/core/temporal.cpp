#include "core/temporal.hpp"

#include <chrono>
#include <climits>
#include <cstdio>
#include <stdexcept>

namespace graph {

namespace {

constexpr int64_t kMillisPerDay = 86'400'000;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Floor division for a positive divisor, without overflow near INT64_MIN.
int64_t floorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

// Days since 1970-01-01 of a civil date. Done in 64 bits so that extreme
// components cannot overflow; callers narrow where the stored field is 32-bit.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
    const int64_t y = month <= 2 ? year - 1 : year;
    const int64_t era = floorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = month <= 2 ? (153 * (month + 9) + 2) / 5 + day - 1 : (153 * (month - 3) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    int64_t year;
    int month;
    int day;
};

Civil civilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = floorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool isLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int64_t year, int month) {
    static constexpr int kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kLengths[month - 1];
}

// Behaves like scanf with a format of "%d" conversions separated by single
// literal characters: each number may follow blanks and carry a sign,
// scanning stops at the first mismatch and the rest of the text is ignored.
// Returns how many numbers were read. Numbers beyond the range of int are
// clamped, where scanf itself would be undefined.
int scanFields(const std::string& text, const char* separators, int* out, int count) {
    size_t pos = 0;
    for (int field = 0; field < count; ++field) {
        if (field > 0) {
            const char separator = separators[field - 1];
            // A date-time may have one blank in place of T.
            const bool blankForT = separator == 'T' && pos < text.size() && text[pos] == ' ';
            if (!blankForT && (pos >= text.size() || text[pos] != separator)) return field;
            ++pos;
        }
        while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r'))) ++pos;
        bool negative = false;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
            negative = text[pos] == '-';
            ++pos;
        }
        if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return field;
        int64_t value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (value <= INT_MAX) value = value * 10 + (text[pos] - '0');
            ++pos;
        }
        if (negative) value = -value;
        if (value > INT_MAX) value = INT_MAX;
        if (value < INT_MIN) value = INT_MIN;
        out[field] = static_cast<int>(value);
    }
    return count;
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
    int f[3] = {0, 0, 0};
    if (scanFields(text, "--", f, 3) < 3) {
        throw std::runtime_error("Invalid date format: " + text + " (expected YYYY-MM-DD)");
    }
    const int year = f[0], month = f[1], day = f[2];
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) {
        throw std::runtime_error("Invalid date values: " + text);
    }
    // A date beyond the 32-bit day number would silently wrap to another one.
    const int64_t days = daysFromCivil(year, month, day);
    if (days < INT32_MIN || days > INT32_MAX) {
        throw std::runtime_error("Invalid date values: " + text);
    }
    return fromYMD(year, month, day);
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
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(c.year), c.month, c.day, hour(),
                  minute(), second());
    return buf;
}

TemporalDateTime TemporalDateTime::fromISO(const std::string& text) {
    int f[6] = {0, 0, 0, 0, 0, 0};
    if (scanFields(text, "--T::", f, 6) < 3) {
        throw std::runtime_error("Invalid datetime format: " + text);
    }
    return fromComponents(f[0], f[1], f[2], f[3], f[4], f[5], 0);
}

// --- TemporalDuration ---

TemporalDuration TemporalDuration::fromComponents(long years, long months, long weeks, long days, long hours,
                                                  long minutes, long seconds, long nanoseconds) {
    const int64_t m = checkedAdd(checkedMul(years, 12), months);
    const int64_t d = checkedAdd(checkedMul(weeks, 7), days);
    int64_t n = checkedMul(hours, 3'600 * kNanosPerSecond);
    n = checkedAdd(n, checkedMul(minutes, 60 * kNanosPerSecond));
    n = checkedAdd(n, checkedMul(seconds, kNanosPerSecond));
    n = checkedAdd(n, nanoseconds);
    return TemporalDuration(m, d, n);
}

std::string TemporalDuration::toISO() const {
    std::string out = "P";
    const int64_t years = months_ / 12;
    const int64_t rest = months_ - years * 12;
    if (years != 0) out += std::to_string(years) + "Y";
    if (rest != 0) out += std::to_string(rest) + "M";
    if (days_ != 0) out += std::to_string(days_) + "D";

    const int64_t s = nanos_ / kNanosPerSecond;
    const int64_t fraction = nanos_ - s * kNanosPerSecond;
    const int64_t hours = s / 3600;
    const int64_t minutes = (s - hours * 3600) / 60;
    const int64_t seconds = s - (s / 60) * 60;
    if (hours != 0 || minutes != 0 || seconds != 0 || fraction != 0) {
        out += "T";
        if (hours != 0) out += std::to_string(hours) + "H";
        if (minutes != 0) out += std::to_string(minutes) + "M";
        if (seconds != 0 || fraction != 0) out += std::to_string(seconds) + "S";
    }
    return out == "P" ? "P0D" : out;
}

TemporalDuration TemporalDuration::fromISO(const std::string& text) {
    if (text.empty() || text[0] != 'P') {
        throw std::runtime_error("Invalid duration format: " + text + " (must start with P)");
    }
    long years = 0, months = 0, weeks = 0, days = 0, hours = 0, minutes = 0, seconds = 0;
    bool timePart = false;
    std::string digits;
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == 'T') {
            timePart = true;
            continue;
        }
        if (c >= '0' && c <= '9') {
            digits += c;
            continue;
        }
        if (digits.empty()) {
            throw std::runtime_error("Invalid duration format: " + text);
        }
        // Only digits reach here, so stoll fails only with std::out_of_range.
        const long value = std::stoll(digits);
        digits.clear();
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
                case 'S': seconds = value; break;
                default: throw std::runtime_error(std::string("Invalid duration time component: ") + c);
            }
        }
    }
    return fromComponents(years, months, weeks, days, hours, minutes, seconds, 0);
}

} // namespace graph
