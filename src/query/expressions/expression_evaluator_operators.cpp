// Operator rules: unary, three-valued logic, arithmetic (numbers, strings,
// temporal values) and comparison.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <regex>
#include <vector>

#include "query/expressions/evaluation_context.hpp"
#include "query/expressions/expression_evaluator.hpp"
#include "query/expressions/expression_exceptions.hpp"
#include "query/expressions/value_comparison.hpp"
#include "query/query_context.hpp"

namespace graph::query::expressions {

namespace {

// Computes operators over values that are already evaluated, without touching any evaluator's
// state. The evaluate functions choose by operator; addition and subtraction then choose by
// operand types, since they also serve strings and temporal values, and the other arithmetic
// splits into an integer and a double path. Integer sums and products use helpers that throw
// instead of wrapping. Date arithmetic turns calendar fields into a day count, moves that, and
// builds a new value from it. Comparison relies on valuesEqual() and compareValues(), and a
// regular expression is measured before it is compiled.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// The three factors must agree: a day in nanoseconds is this many milliseconds times
// kNanosPerMilli. Dates divide by the one and date-times by the other.
constexpr int64_t kMillisPerDay = 86'400'000;
constexpr int64_t kNanosPerDay = 86'400'000'000'000;
constexpr int64_t kNanosPerMilli = 1'000'000;

// Being noreturn, it lets the helpers below fall through to their return only with a valid result.
// It also reports dates that leave their range.
[[noreturn]] void overflow() { throw ExpressionEvaluationException("Integer overflow"); }

// Signed overflow is undefined in C++, so it cannot be tested after a plain a + b. The builtin
// reports it instead: adding 1 to the largest int64_t throws.
int64_t add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) overflow();
    return r;
}
int64_t sub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) overflow();
    return r;
}
int64_t mul(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) overflow();
    return r;
}
// The smallest int64_t has no positive counterpart, so it is the one value that cannot be negated.
int64_t neg(int64_t a) {
    if (a == kMin) overflow();
    return -a;
}

// Rounds towards negative infinity, where C++ division truncates towards zero: -1 / 12 is 0 with
// remainder -1, and as the signs differ the result is -1. This keeps a - floorDiv(a, b) * b within
// 0 to b - 1 for the positive divisors used here. b must not be zero.
int64_t floorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days from 1970-01-01 of a proleptic Gregorian date; the day may run past
// its month. 64-bit throughout: callers check the range of the result.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day comes last, where it shifts no other month.
    const int64_t y = month <= 2 ? year - 1 : year;
    // The Gregorian calendar repeats every 400 years, which have 146097 days (400 * 365 + 97 leap
    // days). Flooring keeps yoe within 0 to 399 for negative years too.
    const int64_t era = floorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    // Gives the days before a month counted from March: 0 for March, (153 + 2) / 5 = 31 for April.
    // The day is simply added, which is why one past the month's end runs on into the next.
    const int64_t doy = (153 * (month <= 2 ? month + 9 : month - 3) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The constant moves day 0 to 1970-01-01. That date has y = 1969, era 4, yoe 369 and doy 306,
    // so doe is 134685 + 92 - 3 + 306 = 135080, and 4 * 146097 + 135080 - 719468 = 0.
    return add(mul(era, 146097), doe - 719468);
}

// The day count of (year, month) moved by months, keeping the day of month
// (not clamped: 31 January plus one month runs into March).
int64_t shiftMonths(int64_t year, int64_t month, int64_t day, int64_t months) {
    // Counts months from year 0 with January as 0, so that years carry by plain division. 31
    // January 2024 minus two months is 24288 - 2 = 24286, giving year 2023 and month 11; day 31 of
    // November then comes out as 1 December.
    const int64_t total = add(add(mul(year, 12), month - 1), months);
    const int64_t newYear = floorDiv(total, 12);
    const int64_t newMonth = total - newYear * 12 + 1;
    // Far beyond any representable date-time; keeps daysFromCivil in range.
    if (newYear > 300'000'000'000LL || newYear < -300'000'000'000LL) overflow();
    return daysFromCivil(newYear, newMonth, day);
}

PropertyValue addToDate(const TemporalDate& date, const TemporalDuration& duration) {
    // Months go first, from the original calendar day, because their length depends on where they
    // start; days are added to the result.
    int64_t days = shiftMonths(date.year(), date.month(), date.day(), duration.getMonths());
    // A date has no time of day, so only whole days of the nanoseconds count. The division
    // truncates: 36 hours add one day, 23 hours add none.
    days = add(add(days, duration.getDays()), duration.getNanos() / kNanosPerDay);
    // The date stores its days as 32 bits, so the range must be tested before the cast narrows the
    // value.
    if (days < std::numeric_limits<int32_t>::min() || days > std::numeric_limits<int32_t>::max()) overflow();
    return PropertyValue(TemporalDate(static_cast<int32_t>(days)));
}

// Milliseconds within the day survive the month arithmetic.
PropertyValue addToDateTime(const TemporalDateTime& dateTime, const TemporalDuration& duration) {
    const int64_t millis = dateTime.getMillis();
    // Flooring matters before 1970: at -1 millisecond the day is -1 and the time of day 86399999,
    // the last millisecond of 31 December 1969.
    const int64_t timeOfDay = millis - floorDiv(millis, kMillisPerDay) * kMillisPerDay;
    const int64_t days = shiftMonths(dateTime.year(), dateTime.month(), dateTime.day(), duration.getMonths());
    int64_t result = add(mul(days, kMillisPerDay), timeOfDay);
    result = add(result, mul(duration.getDays(), kMillisPerDay));
    // Parts below a millisecond are cut off, so 1500000 nanoseconds add 1 millisecond. Each step
    // is checked by itself, and an intermediate sum out of range throws even if a later part would
    // bring it back.
    result = add(result, duration.getNanos() / kNanosPerMilli);
    return PropertyValue(TemporalDateTime(result));
}

// Negates each part by itself, which lets subtraction share the addition code. 31 March 2023 minus
// one month becomes day 31 of February, that is 3 March.
TemporalDuration negated(const TemporalDuration& d) {
    return TemporalDuration(neg(d.getMonths()), neg(d.getDays()), neg(d.getNanos()));
}

bool isString(const PropertyValue& v) { return v.holds<std::string>(); }
// Two operands that pass this test get exact integer arithmetic; a pair with one double is
// computed in double.
bool isInteger(const PropertyValue& v) { return v.holds<int64_t>(); }
bool isDate(const PropertyValue& v) { return v.holds<TemporalDate>(); }
bool isDateTime(const PropertyValue& v) { return v.holds<TemporalDateTime>(); }
bool isDuration(const PropertyValue& v) { return v.holds<TemporalDuration>(); }

PropertyValue addValues(const PropertyValue& left, const PropertyValue& right) {
    if (isDate(left) && isDuration(right)) return addToDate(left.get<TemporalDate>(), right.get<TemporalDuration>());
    if (isDuration(left) && isDate(right)) return addToDate(right.get<TemporalDate>(), left.get<TemporalDuration>());
    if (isDuration(left) && isDateTime(right)) {
        return addToDateTime(right.get<TemporalDateTime>(), left.get<TemporalDuration>());
    }
    // Months, days and nanoseconds are added separately with no carry between them, since a month
    // has no fixed number of days.
    if (isDuration(left) && isDuration(right)) {
        const auto& a = left.get<TemporalDuration>();
        const auto& b = right.get<TemporalDuration>();
        return PropertyValue(TemporalDuration(add(a.getMonths(), b.getMonths()), add(a.getDays(), b.getDays()),
                                              add(a.getNanos(), b.getNanos())));
    }
    if (isDateTime(left) && isDuration(right)) {
        return addToDateTime(left.get<TemporalDateTime>(), right.get<TemporalDuration>());
    }
    if (isString(left) || isString(right)) {
        PropertyValue joined(left.toString() + right.toString());
        checkThreadGuardFor(joined);  // a string doubled step by step grows fast
        return joined;
    }
    if (isInteger(left) && isInteger(right)) return PropertyValue(add(left.get<int64_t>(), right.get<int64_t>()));
    return PropertyValue(EvaluationContext::toDouble(left) + EvaluationContext::toDouble(right));
}

PropertyValue subtractValues(const PropertyValue& left, const PropertyValue& right) {
    if (isDate(left) && isDuration(right)) {
        return addToDate(left.get<TemporalDate>(), negated(right.get<TemporalDuration>()));
    }
    if (isDateTime(left) && isDuration(right)) {
        return addToDateTime(left.get<TemporalDateTime>(), negated(right.get<TemporalDuration>()));
    }
    // The difference is in days only, never in months. One side is widened first because the gap
    // between two 32-bit day counts may not fit in 32 bits.
    if (isDate(left) && isDate(right)) {
        const int64_t days =
            static_cast<int64_t>(left.get<TemporalDate>().getDays()) - right.get<TemporalDate>().getDays();
        return PropertyValue(TemporalDuration(0, days, 0));
    }
    if (isDateTime(left) && isDateTime(right)) {
        // Quotient and remainder have the same sign, so both parts point the same way: -90000000
        // milliseconds give -1 day and -3600000 milliseconds, which is minus one hour in
        // nanoseconds. The remainder is under a day, so the unchecked product fits.
        const int64_t d = sub(left.get<TemporalDateTime>().getMillis(), right.get<TemporalDateTime>().getMillis());
        return PropertyValue(TemporalDuration(0, d / kMillisPerDay, (d % kMillisPerDay) * kNanosPerMilli));
    }
    if (isDuration(left) && isDuration(right)) {
        const auto& a = left.get<TemporalDuration>();
        const auto& b = right.get<TemporalDuration>();
        return PropertyValue(TemporalDuration(sub(a.getMonths(), b.getMonths()), sub(a.getDays(), b.getDays()),
                                              sub(a.getNanos(), b.getNanos())));
    }
    if (isInteger(left) && isInteger(right)) return PropertyValue(sub(left.get<int64_t>(), right.get<int64_t>()));
    return PropertyValue(EvaluationContext::toDouble(left) - EvaluationContext::toDouble(right));
}

PropertyValue integerArithmetic(BinaryOperatorType op, int64_t a, int64_t b) {
    switch (op) {
        case BinaryOperatorType::MULTIPLY: return PropertyValue(mul(a, b));
        case BinaryOperatorType::DIVIDE:
            if (b == 0) throw DivisionByZeroException();
            // Must stand before the remainder test below, as both the quotient and the remainder
            // of this pair are undefined in C++.
            if (a == kMin && b == -1) overflow();
            // The type of the result depends on the values: 6 / 3 is the integer 2, while 7 / 2 is
            // the double 3.5.
            if (a % b == 0) return PropertyValue(a / b);
            return PropertyValue(static_cast<double>(a) / static_cast<double>(b));
        case BinaryOperatorType::MODULO:
            if (b == 0) throw DivisionByZeroException();
            if (b == -1) return PropertyValue(int64_t{0});  // kMin % -1 traps in hardware
            // The result takes the sign of the dividend: -7 % 3 is -1.
            return PropertyValue(a % b);
        // Power is the operator left over. It gives a double even for two integers, so 2 to the
        // power 3 is 8.0.
        default: return PropertyValue(std::pow(static_cast<double>(a), static_cast<double>(b)));
    }
}

PropertyValue doubleArithmetic(BinaryOperatorType op, double a, double b) {
    switch (op) {
        case BinaryOperatorType::ADD: return PropertyValue(a + b);
        case BinaryOperatorType::SUBTRACT: return PropertyValue(a - b);
        case BinaryOperatorType::MULTIPLY: return PropertyValue(a * b);
        case BinaryOperatorType::DIVIDE:
            // Matches -0.0 as well, so a zero divisor is an error and never yields infinity or
            // NaN.
            if (b == 0.0) throw DivisionByZeroException();
            return PropertyValue(a / b);
        case BinaryOperatorType::MODULO:
            if (b == 0.0) throw DivisionByZeroException();
            // Like the integer case, the result has the sign of a: -7.5 modulo 2 is -1.5.
            return PropertyValue(std::fmod(a, b));
        default: return PropertyValue(std::pow(a, b));
    }
}

// How large the pattern's automaton grows: its atoms counted once per
// repetition that a {n} or {n,m} bound makes of them, nested bounds
// multiplying. Saturates just above the limit.
std::size_t expandedSize(const std::string& pattern) {
    constexpr std::size_t kCap = ExpressionEvaluator::MAX_REGEX_PATTERN_LENGTH + 1;
    struct Frame {
        std::size_t sum = 0;
        std::size_t last = 0;  // the latest atom's size, already in sum
    };
    // One frame for the whole pattern and one more for each group still open.
    std::vector<Frame> frames(1);
    const auto atom = [&frames, kCap](std::size_t size) {
        frames.back().sum = std::min(frames.back().sum + size, kCap);
        frames.back().last = size;
    };
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        // The escaped character is skipped with its backslash, so \( opens no group and \{ starts
        // no bound.
        if (c == '\\') {
            ++i;
            atom(1);
        } else if (c == '[') {
            // A class is one atom; a ']' first in it is a member.
            std::size_t j = i + 1;
            if (j < pattern.size() && pattern[j] == '^') ++j;
            if (j < pattern.size() && pattern[j] == ']') ++j;
            while (j < pattern.size() && pattern[j] != ']') j += pattern[j] == '\\' ? 2 : 1;
            i = j;
            atom(1);
        } else if (c == '(') {
            frames.emplace_back();
        } else if (c == ')' && frames.size() > 1) {
            // The group itself counts as one, so (ab) has size 3 and even an empty group has a
            // size that a bound can multiply.
            const std::size_t group = frames.back().sum + 1;
            frames.pop_back();
            atom(group);
        } else if (c == '{') {
            // {n}, {n,} or {n,m}: the largest count of copies decides.
            const auto number = [&pattern, kCap](std::size_t& j, std::size_t& value) {
                const std::size_t begin = j;
                for (value = 0; j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j])); ++j) {
                    // Capping at each digit keeps a very long number from overflowing.
                    value = std::min<std::size_t>(value * 10 + static_cast<std::size_t>(pattern[j] - '0'), kCap);
                }
                return j > begin;
            };
            std::size_t j = i + 1;
            std::size_t low = 0;
            std::size_t high = 0;
            bool valid = number(j, low);
            std::size_t copies = low;
            if (valid && j < pattern.size() && pattern[j] == ',') {
                ++j;
                // An open bound counts one copy more than its minimum: {2,} makes 3 copies, {2,5}
                // makes 5.
                copies = number(j, high) ? std::max(low, high) : low + 1;
            }
            valid = valid && j < pattern.size() && pattern[j] == '}';
            if (valid) {
                Frame& f = frames.back();
                // The bound applies to the latest atom, whose size is replaced by the size of its
                // copies: in (ab){3} the 3 becomes 9. A bound of {0} still counts as one copy.
                const std::size_t grown = std::min(f.last * std::max<std::size_t>(copies, 1), kCap);
                f.sum = std::min(f.sum - f.last + grown, kCap);
                f.last = grown;
                i = j;
            } else {
                // Not a bound after all: the brace counts as a plain character and scanning goes
                // on right after it, since i has not moved.
                atom(1);
            }
        } else {
            atom(1);
        }
    }
    std::size_t total = frames.back().sum;
    // Groups that were never closed leave their frames behind, so the largest sum of any frame is
    // taken.
    for (const Frame& f : frames) total = std::max(total, f.sum);
    return total;
}

// Whole-subject ECMAScript match. The library's backtracking matcher
// recurses once per subject character and can take exponential time, so
// patterns run in its polynomial mode (a breadth-first automaton whose
// stack depth depends on the pattern only). That mode has no
// back-references, and the automaton's size bounds the matcher's stack, so
// back-references and patterns whose automaton would outgrow the limit
// (long patterns, or bounds such as ((a?){100}){100}) are refused as
// invalid.
bool regexMatches(const std::string& subject, const std::string& pattern) {
    const auto invalid = [&pattern]() { return ExpressionEvaluationException("Invalid regular expression: " + pattern); };
    // The plain length is tested first, so the scan in expandedSize() runs only on patterns within
    // the limit.
    if (pattern.size() > ExpressionEvaluator::MAX_REGEX_PATTERN_LENGTH ||
        expandedSize(pattern) > ExpressionEvaluator::MAX_REGEX_PATTERN_LENGTH) {
        throw invalid();
    }
    try {
        // The pattern is compiled anew on each call. The polynomial flag is an extension of
        // libstdc++, so this does not build with another standard library; with it a
        // back-reference throws regex_error, which becomes the same error as a malformed pattern.
        const std::regex re(pattern, std::regex::ECMAScript | std::regex_constants::__polynomial);
        return std::regex_match(subject, re);
    } catch (const std::regex_error&) {
        throw invalid();
    }
}

}  // namespace

PropertyValue ExpressionEvaluator::evaluateUnary(UnaryOperatorType op, const PropertyValue& value) {
    switch (op) {
        case UnaryOperatorType::MINUS:
            // Integers stay integers, and the smallest one throws; anything else is negated as a
            // double.
            if (isInteger(value)) return PropertyValue(neg(value.get<int64_t>()));
            return PropertyValue(-EvaluationContext::toDouble(value));
        case UnaryOperatorType::NOT: return PropertyValue(!EvaluationContext::toBoolean(value));
    }
    return PropertyValue();
}

PropertyValue ExpressionEvaluator::evaluateLogical(BinaryOperatorType op, const PropertyValue& left,
                                                   const PropertyValue& right) {
    const bool leftNull = left.isNull();
    const bool rightNull = right.isNull();
    // Both operands are converted before the operator is looked at, so a left side that already
    // decides the result does not spare the right one its conversion. A null leaves false here,
    // which is why the tests below also ask for the null flags.
    const bool l = !leftNull && EvaluationContext::toBoolean(left);
    const bool r = !rightNull && EvaluationContext::toBoolean(right);
    switch (op) {
        case BinaryOperatorType::AND:
            // One known false decides AND, whatever the other side is: false AND null is false,
            // but true AND null is null.
            if ((!leftNull && !l) || (!rightNull && !r)) return PropertyValue(false);
            if (leftNull || rightNull) return PropertyValue();
            return PropertyValue(true);
        case BinaryOperatorType::OR:
            // The mirror of AND: true OR null is true, false OR null is null.
            if ((!leftNull && l) || (!rightNull && r)) return PropertyValue(true);
            if (leftNull || rightNull) return PropertyValue();
            return PropertyValue(false);
        case BinaryOperatorType::XOR:
            // Neither value of a single operand can decide XOR, so one null makes the result null.
            if (leftNull || rightNull) return PropertyValue();
            return PropertyValue(l != r);
        default: throw ExpressionEvaluationException("Invalid logical operator");
    }
}

PropertyValue ExpressionEvaluator::evaluateArithmetic(BinaryOperatorType op, const PropertyValue& left,
                                                      const PropertyValue& right) {
    switch (op) {
        case BinaryOperatorType::ADD: return addValues(left, right);
        case BinaryOperatorType::SUBTRACT: return subtractValues(left, right);
        case BinaryOperatorType::MULTIPLY:
        case BinaryOperatorType::DIVIDE:
        case BinaryOperatorType::MODULO:
        case BinaryOperatorType::POWER: {
            // Only a pair of integers takes the exact path; 5 / 2.0 converts both sides and gives
            // 2.5.
            if (isInteger(left) && isInteger(right)) {
                return integerArithmetic(op, left.get<int64_t>(), right.get<int64_t>());
            }
            const double a = EvaluationContext::toDouble(left);
            const double b = EvaluationContext::toDouble(right);
            return doubleArithmetic(op, a, b);
        }
        default: throw ExpressionEvaluationException("Invalid arithmetic operator");
    }
}

namespace {

// The text a string test reads: a string itself, anything else its text form.
const std::string& textOf(const PropertyValue& value, std::string& scratch) {
    // No copy is made of a string. The reference returned points into value or scratch, so both
    // must outlive its use.
    if (value.holds<std::string>()) return value.get<std::string>();
    scratch = value.toString();
    return scratch;
}

}  // namespace

PropertyValue ExpressionEvaluator::evaluateComparison(BinaryOperatorType op, const PropertyValue& left,
                                                      const PropertyValue& right) {
    switch (op) {
        case BinaryOperatorType::EQUAL: return PropertyValue(valuesEqual(left, right));
        // The exact opposite of EQUAL, so one of the two holds for any pair, even for values of
        // different types.
        case BinaryOperatorType::NOT_EQUAL: return PropertyValue(!valuesEqual(left, right));
        case BinaryOperatorType::LESS_THAN:
        case BinaryOperatorType::GREATER_THAN:
        case BinaryOperatorType::LESS_EQUAL:
        case BinaryOperatorType::GREATER_EQUAL: {
            const std::optional<int> c = compareValues(left, right);
            // Values without an order give false for all four operators, not null. So a < b being
            // false does not mean that a >= b is true.
            if (!c) return PropertyValue(false);
            if (op == BinaryOperatorType::LESS_THAN) return PropertyValue(*c < 0);
            if (op == BinaryOperatorType::GREATER_THAN) return PropertyValue(*c > 0);
            if (op == BinaryOperatorType::LESS_EQUAL) return PropertyValue(*c <= 0);
            return PropertyValue(*c >= 0);
        }
        case BinaryOperatorType::STARTS_WITH:
        case BinaryOperatorType::ENDS_WITH:
        case BinaryOperatorType::CONTAINS: {
            // Each side needs its own scratch because both references are in use at once; a shared
            // one would be overwritten by the second call.
            std::string leftScratch;
            std::string rightScratch;
            const std::string& text = textOf(left, leftScratch);
            const std::string& part = textOf(right, rightScratch);
            // An empty part is found in every text by all three tests.
            if (op == BinaryOperatorType::STARTS_WITH) return PropertyValue(text.starts_with(part));
            if (op == BinaryOperatorType::ENDS_WITH) return PropertyValue(text.ends_with(part));
            return PropertyValue(text.find(part) != std::string::npos);
        }
        case BinaryOperatorType::REGEX_MATCH: {
            std::string leftScratch;
            std::string rightScratch;
            // The left operand is the subject and the right one the pattern; a pattern that is not
            // a string is used in its text form.
            return PropertyValue(regexMatches(textOf(left, leftScratch), textOf(right, rightScratch)));
        }
        default: throw ExpressionEvaluationException("Invalid comparison operator");
    }
}

}  // namespace graph::query::expressions
