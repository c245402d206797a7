/*
 * Computes query aggregates one value at a time: a factory picks the accumulator for a function
 * kind, update feeds it values, and getResult derives the outcome without changing the state.
 * Counts, sums, averages, extremes and deviations keep a few running figures, while the
 * collecting, distinct and percentile ones hold on to the values. Nulls are skipped throughout,
 * and arithmetic aggregates pass over other non-numbers as well.
 */
#include "query/execution/operators/aggregate_accumulators.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "query/expressions/value_comparison.hpp"

namespace graph::query::execution::operators {

namespace {

// Index 2 holds an int64_t and index 3 a double. These numbers follow the order of the
// alternatives in PropertyValue and have to change with it, here and in the sum.
bool isNumeric(const PropertyValue& v) { return v.index() == 2 || v.index() == 3; }
// Call it only for values that pass isNumeric, since anything but index 2 is read as a double.
double asDouble(const PropertyValue& v) {
    return v.index() == 2 ? static_cast<double>(v.get<int64_t>()) : v.get<double>();
}
// NaN is caught first because clamp would hand it back, and turning it into an index is undefined.
double clampPercentile(double p) { return std::isnan(p) ? 0.5 : std::clamp(p, 0.0, 1.0); }

// Works on a copy, so the const getResult leaves the collected values as they are.
std::vector<PropertyValue> sortedCopy(const std::vector<PropertyValue>& values) {
    std::vector<PropertyValue> sorted = values;
    std::sort(sorted.begin(), sorted.end(), [](const PropertyValue& a, const PropertyValue& b) {
        return expressions::compareValuesForSort(a, b) < 0;
    });
    return sorted;
}

}  // namespace

void checkPercentile(double percentile) {
    // NaN needs its own test, as it compares false with both bounds. The bounds themselves are
    // accepted.
    if (std::isnan(percentile) || percentile < 0.0 || percentile > 1.0)
        throw std::runtime_error("The percentile must be a number between 0.0 and 1.0, got " +
                                 PropertyValue(percentile).toString() + ".");
}

// distinct selects another accumulator for kinds 0 and 5 only, and percentile reaches only kinds 8
// and 9.
std::unique_ptr<AggregateAccumulator> makeAccumulator(AggregateFunctionKind kind, bool distinct, double percentile) {
    switch (kind) {
        case 0:
            if (distinct) return std::make_unique<CountDistinctAccumulator>();
            return std::make_unique<CountAccumulator>();
        case 1:
            return std::make_unique<SumAccumulator>();
        case 2:
            return std::make_unique<AvgAccumulator>();
        case 3:
            return std::make_unique<MinAccumulator>();
        case 4:
            return std::make_unique<MaxAccumulator>();
        case 5:
            if (distinct) return std::make_unique<CollectDistinctAccumulator>();
            return std::make_unique<CollectAccumulator>();
        case 6:
            return std::make_unique<StDevAccumulator>(false);
        case 7:
            return std::make_unique<StDevAccumulator>(true);
        case 8:
            return std::make_unique<PercentileDiscAccumulator>(percentile);
        case 9:
            return std::make_unique<PercentileContAccumulator>(percentile);
        default:
            throw std::logic_error("Unknown aggregate function kind " + std::to_string(kind) + ".");
    }
}

void CountAccumulator::update(const PropertyValue& value) {
    if (!value.isNull()) ++count_;
}

void SumAccumulator::update(const PropertyValue& value) {
    if (value.index() == 2) {
        // Integers have their own total, which stays exact where a double would round, for example
        // above 2^53. The builtin reports an overflow instead of running into undefined behaviour.
        if (__builtin_add_overflow(integerSum_, value.get<int64_t>(), &integerSum_))
            throw std::runtime_error("The integer sum overflows the range of a 64-bit integer.");
        sawInteger_ = true;
    } else if (value.index() == 3) {
        doubleSum_ += value.get<double>();
        sawDouble_ = true;
    }
}

PropertyValue SumAccumulator::getResult() const {
    // A single double makes the whole result a double: 1, 2 and 0.5 give 3 + 0.5 = 3.5. Without
    // any number the result is null, not 0.
    if (sawDouble_) return PropertyValue(static_cast<double>(integerSum_) + doubleSum_);
    if (sawInteger_) return PropertyValue(integerSum_);
    return PropertyValue();
}

void AvgAccumulator::update(const PropertyValue& value) {
    if (!isNumeric(value)) return;
    sum_ += asDouble(value);
    ++count_;
}

PropertyValue AvgAccumulator::getResult() const {
    if (count_ == 0) return PropertyValue();
    return PropertyValue(sum_ / static_cast<double>(count_));
}

void ExtremeAccumulator::update(const PropertyValue& value) {
    if (value.isNull()) return;
    if (!hasValue_) {
        current_ = value;
        hasValue_ = true;
        return;
    }
    const int c = expressions::compareValuesForSort(value, current_);
    // A tie replaces nothing, so the earlier of two equal values stays.
    if (wantGreater_ ? c > 0 : c < 0) current_ = value;
}

void CollectAccumulator::update(const PropertyValue& value) {
    if (!value.isNull()) values_.push_back(value);
}

bool DistinctValues::insert(const PropertyValue& value) {
    // Hashed and compared as a one-column key of a DISTINCT set: NaN equals NaN.
    const PropertyValue* const columns[] = {&value};
    const uint64_t hash = fingerprintHash(columns, 1);
    const auto same = [&](size_t position) { return fingerprintValuesEqual(values_[position], value, true); };
    // Different values may share a hash, so the stored value itself is compared before the new one
    // counts as a duplicate.
    if (index_.find(hash, same) != FingerprintIndex::npos) return false;
    values_.push_back(value);
    // The index keeps positions in values_, so the value must be appended first for size() - 1 to
    // point at it.
    index_.insert(hash, values_.size() - 1);
    return true;
}

void CountDistinctAccumulator::update(const PropertyValue& value) {
    if (!value.isNull()) seen_.insert(value);
}

void CollectDistinctAccumulator::update(const PropertyValue& value) {
    // The null test runs first and keeps nulls out of the set. First occurrences stay in arrival
    // order: 2, 1, 2 collects 2, 1.
    if (!value.isNull() && seen_.insert(value)) values_.push_back(value);
}

void StDevAccumulator::update(const PropertyValue& value) {
    if (!isNumeric(value)) return;
    const double x = asDouble(value);
    ++count_;
    // Welford's method: delta uses the mean before this value and the product below also the mean
    // after it, so these steps cannot be swapped. For 2, 4, 6 the mean runs 2, 3, 4 and the
    // squared deviations 0, 2, 8.
    const double delta = x - mean_;
    mean_ += delta / static_cast<double>(count_);
    squaredDeviations_ += (x - mean_) * delta;
}

PropertyValue StDevAccumulator::getResult() const {
    if (population_) {
        if (count_ == 0) return PropertyValue();
        return PropertyValue(std::sqrt(squaredDeviations_ / static_cast<double>(count_)));
    }
    // The sample form divides by count - 1, so a single value has no result, whereas the
    // population form gives 0 for it. With 2, 4, 6 the sample result is sqrt(8 / 2) = 2.
    if (count_ < 2) return PropertyValue();
    return PropertyValue(std::sqrt(squaredDeviations_ / static_cast<double>(count_ - 1)));
}

void PercentileDiscAccumulator::update(const PropertyValue& value) {
    if (!value.isNull()) values_.push_back(value);
}

PropertyValue PercentileDiscAccumulator::getResult() const {
    if (values_.empty()) return PropertyValue();
    const std::vector<PropertyValue> sorted = sortedCopy(values_);
    const double p = clampPercentile(percentile_);
    // Rounds down to an existing element without interpolating: four values at 0.5 give floor(3 *
    // 0.5) = 1, the second smallest.
    size_t index = static_cast<size_t>(std::floor(static_cast<double>(sorted.size() - 1) * p));
    return sorted[std::min(index, sorted.size() - 1)];
}

void PercentileContAccumulator::update(const PropertyValue& value) {
    // Only numbers are kept, because the interpolation reads them through asDouble.
    if (isNumeric(value)) values_.push_back(value);
}

PropertyValue PercentileContAccumulator::getResult() const {
    if (values_.empty()) return PropertyValue();
    const std::vector<PropertyValue> sorted = sortedCopy(values_);
    const double pos = static_cast<double>(sorted.size() - 1) * clampPercentile(percentile_);
    const size_t lo = std::min(static_cast<size_t>(std::floor(pos)), sorted.size() - 1);
    const size_t hi = static_cast<size_t>(std::ceil(pos));
    // Between two elements the result is interpolated: 10, 20, 30, 40 at 0.5 give position 1.5 and
    // 20 + 0.5 * 10 = 25.0. A whole position returns the element itself, so an integer stays an
    // integer.
    if (lo != hi && hi < sorted.size()) {
        const double vLo = asDouble(sorted[lo]);
        const double vHi = asDouble(sorted[hi]);
        return PropertyValue(vLo + (pos - static_cast<double>(lo)) * (vHi - vLo));
    }
    return sorted[lo];
}

}  // namespace graph::query::execution::operators
