#pragma once

#include <cstdint>
#include <vector>

#include "core/property_value.hpp"

namespace graph::query::execution::operators {

// Hash of one value for DISTINCT and grouping: equal values hash alike
// (0.0 and -0.0, maps in any order); every NaN hashes alike.
uint64_t valueHash(const PropertyValue& value);

// Value equality as PropertyValue::operator==, except that with nanEqual a
// NaN equals a NaN (grouping puts all NaNs in one group; DISTINCT does not).
bool fingerprintValuesEqual(const PropertyValue& a, const PropertyValue& b, bool nanEqual);

// One row's key: a value per column, with its hash computed once.
struct RecordFingerprint {
    std::vector<PropertyValue> values;
    uint64_t hash = 0;

    void computeHash();
};

struct RecordFingerprintHash {
    size_t operator()(const RecordFingerprint& f) const { return static_cast<size_t>(f.hash); }
};

template <bool NanEqual>
struct RecordFingerprintEqual {
    bool operator()(const RecordFingerprint& a, const RecordFingerprint& b) const {
        if (a.hash != b.hash || a.values.size() != b.values.size()) return false;
        for (size_t i = 0; i < a.values.size(); ++i)
            if (!fingerprintValuesEqual(a.values[i], b.values[i], NanEqual)) return false;
        return true;
    }
};

}  // namespace graph::query::execution::operators
