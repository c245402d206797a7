/*
 * Orders two property values with a three-way result: negative, zero or positive. Both public
 * functions go through one recursive compare, which sends pairs of numbers to compareNumbers,
 * ranks values of different kinds by their variant index, and otherwise compares within the kind.
 * The NanOrder argument is passed down through nested lists, so a NaN deep inside a list gets the
 * treatment the entry point chose.
 */
#include "query/expressions/value_comparison.hpp"

#include <cmath>
#include <cstdint>
#include <string>

namespace graph::query::expressions {

namespace {

// These two and the case labels in compare must match the positions of PropertyValue's
// alternatives, because index() is tested against them.
constexpr size_t kIntegerIndex = 2;
constexpr size_t kDoubleIndex = 3;

bool isNumber(const PropertyValue& v) { return v.index() == kIntegerIndex || v.index() == kDoubleIndex; }

int sign(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }

// i against a non-NaN double, exactly.
int compareIntegerDouble(int64_t i, double d) {
    // Both range tests come before the cast below, since converting a double outside the int64_t
    // range is undefined behaviour. -2^63 itself passes, as it fits.
    if (d >= 9223372036854775808.0) return -1;   // 2^63 and above
    if (d < -9223372036854775808.0) return 1;    // below -2^63
    const double whole = std::trunc(d);
    const auto wholeInt = static_cast<int64_t>(whole);  // exact: |whole| < 2^63
    // Converting i to double instead could round it. With equal whole parts the fraction decides:
    // -3 against -3.5 truncates to -3, leaves -0.5 and gives 1.
    if (i != wholeInt) return sign(i, wholeInt);
    const double fraction = d - whole;
    return fraction > 0 ? -1 : (fraction < 0 ? 1 : 0);
}

// NaN handling is the only difference between the two orderings.
enum class NanOrder { Unordered, Last };

std::optional<int> compareNumbers(const PropertyValue& a, const PropertyValue& b, NanOrder nan) {
    const bool aNan = a.index() == kDoubleIndex && std::isnan(a.get<double>());
    const bool bNan = b.index() == kDoubleIndex && std::isnan(b.get<double>());
    // NaN is settled first because sign would return 0 for it against any number, both of its <
    // tests being false.
    if (aNan || bNan) {
        if (nan == NanOrder::Unordered) return std::nullopt;
        return aNan == bNan ? 0 : (aNan ? 1 : -1);
    }
    if (a.index() == kIntegerIndex && b.index() == kIntegerIndex) return sign(a.get<int64_t>(), b.get<int64_t>());
    if (a.index() == kDoubleIndex && b.index() == kDoubleIndex) return sign(a.get<double>(), b.get<double>());
    if (a.index() == kIntegerIndex) return compareIntegerDouble(a.get<int64_t>(), b.get<double>());
    // The operands are swapped to fit the helper, so its result is negated.
    return -compareIntegerDouble(b.get<int64_t>(), a.get<double>());
}

std::optional<int> compare(const PropertyValue& a, const PropertyValue& b, NanOrder nan) {
    if (isNumber(a) && isNumber(b)) return compareNumbers(a, b, nan);
    // A double borrows the integer's rank, so 2.5 against a string compares 2 with 4 and gives -1,
    // just as an integer would.
    const size_t aRank = a.index() == kDoubleIndex ? kIntegerIndex : a.index();
    const size_t bRank = b.index() == kDoubleIndex ? kIntegerIndex : b.index();
    if (aRank != bRank) return sign(aRank, bRank);
    switch (a.index()) {
        case 0: return 0;
        case 1: return sign(a.get<bool>(), b.get<bool>());
        case 4: {
            const int c = a.get<std::string>().compare(b.get<std::string>());
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        case 5: {
            const auto& x = a.get<PropertyValue::List>();
            const auto& y = b.get<PropertyValue::List>();
            for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
                const std::optional<int> c = compare(x[i], y[i], nan);
                // The first element that differs or is unordered decides: [1, NaN] against [2,
                // NaN] gives -1 without reaching the NaN.
                if (!c || *c != 0) return c;
            }
            return sign(x.size(), y.size());
        }
        case 6: return 0;
        case 7: return sign(a.get<TemporalDate>().getDays(), b.get<TemporalDate>().getDays());
        case 8: return sign(a.get<TemporalDateTime>().getMillis(), b.get<TemporalDateTime>().getMillis());
        case 9: {
            const auto& x = a.get<TemporalDuration>();
            const auto& y = b.get<TemporalDuration>();
            // 128 bits: months * 30 does not fit 64 bits for every duration.
            const __int128 xDays = static_cast<__int128>(x.getMonths()) * 30 + x.getDays();
            const __int128 yDays = static_cast<__int128>(y.getMonths()) * 30 + y.getDays();
            if (xDays != yDays) return sign(xDays, yDays);
            return sign(x.getNanos(), y.getNanos());
        }
        case 10: {
            const auto& x = a.get<EntityReference>();
            const auto& y = b.get<EntityReference>();
            return x == y ? 0 : (x < y ? -1 : 1);
        }
        default: return 0;
    }
}

}  // namespace

std::optional<int> compareValues(const PropertyValue& left, const PropertyValue& right) {
    return compare(left, right, NanOrder::Unordered);
}

int compareValuesForSort(const PropertyValue& left, const PropertyValue& right) {
    // The dereference relies on compareNumbers being the one source of an empty result, and then
    // only under Unordered.
    return *compare(left, right, NanOrder::Last);
}

}  // namespace graph::query::expressions
