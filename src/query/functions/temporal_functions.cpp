// date, datetime and duration from the clock, ISO text or a component map.
// Parse errors are the temporal types' own runtime errors.
#include <cstdint>
#include <string>

#include "core/temporal.hpp"
#include "query/functions/builtin_support.hpp"

namespace graph::query::expressions {

namespace {

using builtin::add;
using builtin::Args;
using Map = PropertyValue::Map;

// A component counts only when present with an integer value; anything
// else gives the default.
int64_t component(const Map& map, const char* key, int64_t fallback) {
    const auto it = map.find(key);
    return it != map.end() && it->second.holds<int64_t>() ? it->second.get<int64_t>() : fallback;
}

// The low 32 bits, as the calendar fields are 32-bit.
int32_t field(const Map& map, const char* key, int64_t fallback) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(component(map, key, fallback))));
}

PropertyValue dateFn(const Args& args, const EvaluationContext&) {
    if (args.empty()) return PropertyValue(TemporalDate::today());
    const PropertyValue& v = args[0];
    if (v.holds<std::string>()) return PropertyValue(TemporalDate::fromISO(v.get<std::string>()));
    if (v.holds<Map>()) {
        const Map& m = v.get<Map>();
        return PropertyValue(TemporalDate::fromYMD(field(m, "year", 1970), field(m, "month", 1), field(m, "day", 1)));
    }
    return PropertyValue();
}

PropertyValue datetimeFn(const Args& args, const EvaluationContext&) {
    if (args.empty()) return PropertyValue(TemporalDateTime::now());
    const PropertyValue& v = args[0];
    if (v.holds<std::string>()) return PropertyValue(TemporalDateTime::fromISO(v.get<std::string>()));
    if (v.holds<Map>()) {
        const Map& m = v.get<Map>();
        return PropertyValue(TemporalDateTime::fromComponents(
            field(m, "year", 1970), field(m, "month", 1), field(m, "day", 1), field(m, "hour", 0),
            field(m, "minute", 0), field(m, "second", 0), field(m, "millisecond", 0)));
    }
    return PropertyValue();
}

PropertyValue durationFn(const Args& args, const EvaluationContext&) {
    if (args.empty()) return PropertyValue();
    const PropertyValue& v = args[0];
    if (v.holds<std::string>()) return PropertyValue(TemporalDuration::fromISO(v.get<std::string>()));
    if (v.holds<Map>()) {
        const Map& m = v.get<Map>();
        const int64_t nanoseconds = component(m, "nanoseconds", 0);
        const int64_t seconds = component(m, "seconds", 0);
        const int64_t minutes = component(m, "minutes", 0);
        const int64_t hours = component(m, "hours", 0);
        const int64_t days = component(m, "days", 0);
        const int64_t weeks = component(m, "weeks", 0);
        const int64_t months = component(m, "months", 0);
        const int64_t years = component(m, "years", 0);
        // Throws when a sum or product leaves 64 bits.
        return PropertyValue(
            TemporalDuration::fromComponents(years, months, weeks, days, hours, minutes, seconds, nanoseconds));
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
