// date, datetime and duration from the clock, ISO text or a component map.
// Parse errors are the temporal types' own runtime errors.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "core/temporal.hpp"
#include "query/functions/builtin_support.hpp"

namespace graph::query::expressions {

namespace {

using builtin::add;
using builtin::Args;
using Map = PropertyValue::Map;

// A map may hold only the keys its function takes; anything else would be
// silently ignored and give a value the caller did not ask for.
void checkKeys(const Map& map, const char* function, std::initializer_list<const char*> keys) {
    for (const auto& [key, value] : map) {
        bool known = false;
        for (const char* k : keys) known = known || key == k;
        if (known) continue;
        std::string list;
        for (const char* k : keys) list += std::string(list.empty() ? "" : ", ") + k;
        throw std::runtime_error(std::string(function) + "() does not take the component '" + key + "'; it takes " +
                                 list + ".");
    }
}

// A calendar or clock field: present keys must hold an integer, of which the
// low 32 bits are taken as the calendar fields are 32-bit.
int32_t field(const Map& map, const char* function, const char* key, int64_t fallback) {
    const auto it = map.find(key);
    if (it == map.end()) return static_cast<int32_t>(fallback);
    if (!it->second.holds<int64_t>()) {
        throw std::runtime_error(std::string("The component '") + key + "' of " + function + "() must be an integer.");
    }
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(it->second.get<int64_t>())));
}

[[noreturn]] void durationOverflow() {
    throw std::runtime_error("Duration is out of range: a component does not fit in 64 bits.");
}

int64_t checkedAdd(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) durationOverflow();
    return r;
}

// A duration's three fields, built up from components whose fractions run
// down into the next smaller field.
struct DurationSum {
    enum Field { kMonths, kDays, kNanos };
    int64_t fields[3] = {0, 0, 0};

    // Adds count units of the given size (in its field) to that field.
    void addWhole(Field f, int64_t count, int64_t unit) {
        int64_t r;
        if (__builtin_mul_overflow(count, unit, &r)) durationOverflow();
        fields[f] = checkedAdd(fields[f], r);
    }

    // Adds (numerator / denominator) units, numerator below denominator and
    // of the given sign. A month carries down as 30 days (the same
    // equivalence the value ordering uses), a day as 86,400 seconds; what
    // is left below a nanosecond is rounded, half away from zero.
    void addFraction(Field f, __int128 numerator, __int128 denominator, int64_t unit, bool negative) {
        for (;;) {
            numerator *= unit;
            const auto whole = static_cast<int64_t>(numerator / denominator);
            numerator %= denominator;
            if (f == kNanos) {
                const int64_t rounded = whole + (numerator * 2 >= denominator ? 1 : 0);
                fields[f] = checkedAdd(fields[f], negative ? -rounded : rounded);
                return;
            }
            fields[f] = checkedAdd(fields[f], negative ? -whole : whole);
            if (numerator == 0) return;
            unit = f == kMonths ? 30 : 86'400'000'000'000;
            f = static_cast<Field>(f + 1);
        }
    }
};

// A number as its whole part and a decimal fraction numerator / 10^k.
struct Decimal {
    bool negative = false;
    int64_t whole = 0;
    __int128 numerator = 0;
    __int128 denominator = 1;
};

// Taken from the shortest text that reads back to the same double, so 0.1
// is one tenth and not its binary neighbour. False when the whole part
// does not fit in 64 bits.
bool toDecimal(double value, Decimal& out) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    if (ec != std::errc()) return false;
    // d.ddddde[+-]xx: the digits as an integer times 10^exponent.
    const std::string_view text(buf, end - buf);
    const size_t e = text.find('e');
    std::string digits;
    for (const char c : text.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = std::atoi(std::string(text.substr(e + 1)).c_str()) - static_cast<int>(digits.size() - 1);
    // Beyond 24 decimals lies far below a nanosecond of any unit.
    while (exponent < -24 && !digits.empty()) {
        digits.pop_back();
        ++exponent;
    }
    out.negative = value < 0;
    if (digits.empty()) return true;
    if (exponent >= 0) {
        if (digits.size() + exponent > 18) return false;
        out.whole = std::stoll(digits + std::string(exponent, '0'));
        return true;
    }
    const size_t decimals = static_cast<size_t>(-exponent);
    const std::string wholeDigits = digits.size() > decimals ? digits.substr(0, digits.size() - decimals) : "0";
    const std::string fractionDigits = digits.size() > decimals ? digits.substr(digits.size() - decimals) : digits;
    if (wholeDigits.size() > 18) return false;
    out.whole = std::stoll(wholeDigits);
    for (const char c : fractionDigits) out.numerator = out.numerator * 10 + (c - '0');
    for (size_t i = 0; i < decimals; ++i) out.denominator *= 10;
    return true;
}

void addComponent(DurationSum& sum, const Map& map, const char* key, DurationSum::Field f, int64_t unit) {
    const auto it = map.find(key);
    if (it == map.end()) return;
    const PropertyValue& v = it->second;
    if (v.holds<int64_t>()) {
        sum.addWhole(f, v.get<int64_t>(), unit);
        return;
    }
    if (!v.holds<double>()) {
        throw std::runtime_error(std::string("The component '") + key + "' of duration() must be a number.");
    }
    Decimal d;
    if (!std::isfinite(v.get<double>()) || !toDecimal(v.get<double>(), d)) {
        throw std::runtime_error(std::string("The component '") + key + "' of duration() is out of range.");
    }
    sum.addWhole(f, d.negative ? -d.whole : d.whole, unit);
    if (d.numerator != 0) sum.addFraction(f, d.numerator, d.denominator, unit, d.negative);
}

PropertyValue dateFn(const Args& args, const EvaluationContext&) {
    if (args.empty()) return PropertyValue(TemporalDate::today());
    const PropertyValue& v = args[0];
    if (v.holds<std::string>()) return PropertyValue(TemporalDate::fromISO(v.get<std::string>()));
    if (v.holds<Map>()) {
        const Map& m = v.get<Map>();
        checkKeys(m, "date", {"year", "month", "day"});
        return PropertyValue(TemporalDate::fromYMD(field(m, "date", "year", 1970), field(m, "date", "month", 1),
                                                   field(m, "date", "day", 1)));
    }
    return PropertyValue();
}

PropertyValue datetimeFn(const Args& args, const EvaluationContext&) {
    if (args.empty()) return PropertyValue(TemporalDateTime::now());
    const PropertyValue& v = args[0];
    if (v.holds<std::string>()) return PropertyValue(TemporalDateTime::fromISO(v.get<std::string>()));
    if (v.holds<Map>()) {
        const Map& m = v.get<Map>();
        checkKeys(m, "datetime", {"year", "month", "day", "hour", "minute", "second", "millisecond"});
        const char* fn = "datetime";
        return PropertyValue(TemporalDateTime::fromComponents(
            field(m, fn, "year", 1970), field(m, fn, "month", 1), field(m, fn, "day", 1), field(m, fn, "hour", 0),
            field(m, fn, "minute", 0), field(m, fn, "second", 0), field(m, fn, "millisecond", 0)));
    }
    return PropertyValue();
}

PropertyValue durationFn(const Args& args, const EvaluationContext&) {
    if (args.empty()) return PropertyValue();
    const PropertyValue& v = args[0];
    if (v.holds<std::string>()) return PropertyValue(TemporalDuration::fromISO(v.get<std::string>()));
    if (v.holds<Map>()) {
        const Map& m = v.get<Map>();
        checkKeys(m, "duration", {"years", "months", "weeks", "days", "hours", "minutes", "seconds", "nanoseconds"});
        using F = DurationSum::Field;
        DurationSum sum;
        addComponent(sum, m, "nanoseconds", F::kNanos, 1);
        addComponent(sum, m, "seconds", F::kNanos, 1'000'000'000);
        addComponent(sum, m, "minutes", F::kNanos, 60'000'000'000);
        addComponent(sum, m, "hours", F::kNanos, 3'600'000'000'000);
        addComponent(sum, m, "days", F::kDays, 1);
        addComponent(sum, m, "weeks", F::kDays, 7);
        addComponent(sum, m, "months", F::kMonths, 1);
        addComponent(sum, m, "years", F::kMonths, 12);
        return PropertyValue(TemporalDuration(sum.fields[F::kMonths], sum.fields[F::kDays], sum.fields[F::kNanos]));
    }
    return PropertyValue();
}

}  // namespace

void registerTemporalFunctions(FunctionRegistry& registry) {
    add(registry, "date", 0, 1, dateFn);
    add(registry, "datetime", 0, 1, datetimeFn);
    add(registry, "duration", 1, 1, durationFn);
}

}  // namespace graph::query::expressions
