#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/property_value.hpp"
#include "query/execution/operators/value_fingerprint.hpp"

namespace graph::query::execution::operators {

// 0 count, 1 sum, 2 avg, 3 min, 4 max, 5 collect, 6 stdev, 7 stdevp,
// 8 percentileDisc, 9 percentileCont.
using AggregateFunctionKind = int32_t;

// Folds the values of one aggregate for one group. Nulls are skipped by
// every accumulator. Values compare as the query language compares them:
// min, max and percentiles by the query ordering (integers and doubles by
// value); the DISTINCT forms by value equality (1 and 1.0 differ, NaN is
// one value).
class AggregateAccumulator {
public:
    virtual ~AggregateAccumulator() = default;
    virtual void update(const PropertyValue& value) = 0;
    virtual PropertyValue getResult() const = 0;
    virtual void reset() = 0;
    virtual std::unique_ptr<AggregateAccumulator> clone() const = 0;
};

// The accumulator of a kind and DISTINCT flag; percentile for kinds 8 and 9.
// Throws std::logic_error for a kind outside 0..9.
std::unique_ptr<AggregateAccumulator> makeAccumulator(AggregateFunctionKind kind, bool distinct, double percentile);

// Throws std::runtime_error unless 0 <= percentile <= 1.
void checkPercentile(double percentile);

class CountAccumulator : public AggregateAccumulator {
public:
    void update(const PropertyValue& value) override;
    // As many updates with non-null values.
    void add(int64_t rows) { count_ += rows; }
    PropertyValue getResult() const override { return PropertyValue(count_); }
    void reset() override { count_ = 0; }
    std::unique_ptr<AggregateAccumulator> clone() const override { return std::make_unique<CountAccumulator>(*this); }

private:
    int64_t count_ = 0;
};

// A sum of integers stays an integer and fails on overflow; one double makes
// it a double; nothing numeric gives null.
class SumAccumulator : public AggregateAccumulator {
public:
    void update(const PropertyValue& value) override;
    PropertyValue getResult() const override;
    void reset() override { *this = SumAccumulator(); }
    std::unique_ptr<AggregateAccumulator> clone() const override { return std::make_unique<SumAccumulator>(*this); }

private:
    int64_t integerSum_ = 0;
    double doubleSum_ = 0.0;
    bool sawInteger_ = false;
    bool sawDouble_ = false;
};

class AvgAccumulator : public AggregateAccumulator {
public:
    void update(const PropertyValue& value) override;
    PropertyValue getResult() const override;
    void reset() override { *this = AvgAccumulator(); }
    std::unique_ptr<AggregateAccumulator> clone() const override { return std::make_unique<AvgAccumulator>(*this); }

private:
    double sum_ = 0.0;
    uint64_t count_ = 0;
};

// Min (wantGreater false) or max; ties keep the value seen first.
class ExtremeAccumulator : public AggregateAccumulator {
public:
    explicit ExtremeAccumulator(bool wantGreater) : wantGreater_(wantGreater) {}
    void update(const PropertyValue& value) override;
    PropertyValue getResult() const override { return current_; }
    void reset() override {
        current_ = PropertyValue();
        hasValue_ = false;
    }
    std::unique_ptr<AggregateAccumulator> clone() const override { return std::make_unique<ExtremeAccumulator>(*this); }

private:
    bool wantGreater_;
    PropertyValue current_;
    bool hasValue_ = false;
};

class MinAccumulator : public ExtremeAccumulator {
public:
    MinAccumulator() : ExtremeAccumulator(false) {}
};
class MaxAccumulator : public ExtremeAccumulator {
public:
    MaxAccumulator() : ExtremeAccumulator(true) {}
};

class CollectAccumulator : public AggregateAccumulator {
public:
    void update(const PropertyValue& value) override;
    PropertyValue getResult() const override { return PropertyValue(values_); }
    void reset() override { values_.clear(); }
    std::unique_ptr<AggregateAccumulator> clone() const override { return std::make_unique<CollectAccumulator>(*this); }

private:
    PropertyValue::List values_;
};

// The distinct values seen, by value equality; collect keeps them in
// first-seen order.
class DistinctValues {
public:
    bool insert(const PropertyValue& value);  // true when new
    size_t size() const { return values_.size(); }
    void clear() {
        values_.clear();
        index_.clear();
    }

private:
    // Each value once, found by its hash: one column needs no key object
    // of its own.
    std::vector<PropertyValue> values_;
    FingerprintIndex index_;
};

class CountDistinctAccumulator : public AggregateAccumulator {
public:
    void update(const PropertyValue& value) override;
    PropertyValue getResult() const override { return PropertyValue(static_cast<int64_t>(seen_.size())); }
    void reset() override { seen_.clear(); }
    std::unique_ptr<AggregateAccumulator> clone() const override {
        return std::make_unique<CountDistinctAccumulator>(*this);
    }

private:
    DistinctValues seen_;
};

class CollectDistinctAccumulator : public AggregateAccumulator {
public:
    void update(const PropertyValue& value) override;
    PropertyValue getResult() const override { return PropertyValue(values_); }
    void reset() override {
        seen_.clear();
        values_.clear();
    }
    std::unique_ptr<AggregateAccumulator> clone() const override {
        return std::make_unique<CollectDistinctAccumulator>(*this);
    }

private:
    DistinctValues seen_;
    PropertyValue::List values_;
};

// One pass (Welford). Sample: null below two values; population: null
// without values.
class StDevAccumulator : public AggregateAccumulator {
public:
    explicit StDevAccumulator(bool population) : population_(population) {}
    void update(const PropertyValue& value) override;
    PropertyValue getResult() const override;
    void reset() override { *this = StDevAccumulator(population_); }
    std::unique_ptr<AggregateAccumulator> clone() const override { return std::make_unique<StDevAccumulator>(*this); }

private:
    bool population_;
    uint64_t count_ = 0;
    double mean_ = 0.0;
    double squaredDeviations_ = 0.0;
};

// Disc keeps every non-null value and answers one of them; cont keeps
// numbers and interpolates. The percentile is clamped to 0..1 here; the
// aggregate refuses one outside that range before any value is folded.
class PercentileDiscAccumulator : public AggregateAccumulator {
public:
    explicit PercentileDiscAccumulator(double percentile) : percentile_(percentile) {}
    void update(const PropertyValue& value) override;
    PropertyValue getResult() const override;
    void reset() override { values_.clear(); }
    std::unique_ptr<AggregateAccumulator> clone() const override {
        return std::make_unique<PercentileDiscAccumulator>(*this);
    }

private:
    double percentile_;
    std::vector<PropertyValue> values_;
};

class PercentileContAccumulator : public AggregateAccumulator {
public:
    explicit PercentileContAccumulator(double percentile) : percentile_(percentile) {}
    void update(const PropertyValue& value) override;
    PropertyValue getResult() const override;
    void reset() override { values_.clear(); }
    std::unique_ptr<AggregateAccumulator> clone() const override {
        return std::make_unique<PercentileContAccumulator>(*this);
    }

private:
    double percentile_;
    std::vector<PropertyValue> values_;
};

}  // namespace graph::query::execution::operators
