#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/property_value.hpp"

namespace graph::query::execution::operators {

// Hash of one value for DISTINCT and grouping: equal values hash alike
// (0.0 and -0.0, maps in any order); every NaN hashes alike.
uint64_t valueHash(const PropertyValue& value);

// Value equality as PropertyValue::operator==, except that with nanEqual a
// NaN equals a NaN (grouping puts all NaNs in one group; DISTINCT does not).
bool fingerprintValuesEqualInGeneral(const PropertyValue& a, const PropertyValue& b, bool nanEqual);
// The same, with the usual key columns compared inline.
inline bool fingerprintValuesEqual(const PropertyValue& a, const PropertyValue& b, bool nanEqual) {
    if (a.index() != b.index()) return false;
    if (a.index() == 4) return a.get<std::string>() == b.get<std::string>();
    if (a.index() == 2) return a.get<int64_t>() == b.get<int64_t>();
    return fingerprintValuesEqualInGeneral(a, b, nanEqual);
}

// One row's key: a value per column, with its hash computed once.
struct RecordFingerprint {
    std::vector<PropertyValue> values;
    uint64_t hash = 0;

    void computeHash();
};

// The hash computeHash gives a key of these values, one pointer per column.
uint64_t fingerprintHash(const PropertyValue* const* values, size_t count);

// Whether a key's values equal the probe's, column by column.
template <bool NanEqual>
bool fingerprintMatches(const std::vector<PropertyValue>& key, const PropertyValue* const* values, size_t count) {
    if (key.size() != count) return false;
    for (size_t i = 0; i < count; ++i)
        if (!fingerprintValuesEqual(key[i], *values[i], NanEqual)) return false;
    return true;
}

// Open addressing from key hashes to positions of keys the caller holds, so
// that a probe can be tested against its keys without being built as one.
// A slot is eight bytes: 32 bits folded from the hash and a 32-bit position
// (a million groups index in 16 MiB at most).
class FingerprintIndex {
public:
    static constexpr size_t npos = static_cast<size_t>(-1);

    // The first position with this hash for which isKey(position) holds.
    template <class IsKey>
    size_t find(uint64_t hash, IsKey&& isKey) const {
        if (size_ == 0) return npos;
        const uint32_t tag = tagOf(hash);
        for (size_t i = home(tag);; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.position == kEmpty) return npos;
            if (slot.tag == tag && isKey(slot.position)) return slot.position;
        }
    }
    // Adds a position whose key the index does not hold yet. Throws
    // std::length_error for a position past 32 bits.
    void insert(uint64_t hash, size_t position);
    void clear();
    size_t size() const { return size_; }
    // The bytes an index of this many keys takes.
    static size_t bytesFor(size_t keys) {
        size_t capacity = 16;
        while (capacity < 2 * keys) capacity *= 2;
        return capacity * sizeof(Slot);
    }

private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    struct Slot {
        uint32_t tag;
        uint32_t position;
    };
    static uint32_t tagOf(uint64_t hash) { return static_cast<uint32_t>(hash ^ (hash >> 32)); }
    // The fingerprint hash of one integer column is nearly the integer:
    // mixed, its high bits spread dense ids over the table.
    size_t home(uint32_t tag) const { return static_cast<size_t>((uint64_t{tag} * 0x9e3779b97f4a7c15ULL) >> shift_); }
    void rehash(size_t capacity);

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    unsigned shift_ = 64;
    size_t size_ = 0;
};

// A hash set of fingerprints under RecordFingerprintEqual<NanEqual>, probed
// with one pointer per column: a key already there costs no copy.
template <bool NanEqual>
class FingerprintSet {
public:
    // False when an equal key is there; otherwise adds a copy of the values.
    bool insert(const PropertyValue* const* values, size_t count) {
        const uint64_t hash = fingerprintHash(values, count);
        const auto same = [&](size_t p) { return fingerprintMatches<NanEqual>(keys_[p].values, values, count); };
        if (index_.find(hash, same) != FingerprintIndex::npos) return false;
        RecordFingerprint& key = keys_.emplace_back();
        key.values.reserve(count);
        for (size_t i = 0; i < count; ++i) key.values.push_back(*values[i]);
        key.hash = hash;
        index_.insert(hash, keys_.size() - 1);
        return true;
    }
    bool insert(const PropertyValue& value) {
        const PropertyValue* values[] = {&value};
        return insert(values, 1);
    }
    size_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }
    void clear() {
        keys_.clear();
        index_.clear();
    }

private:
    std::vector<RecordFingerprint> keys_;
    FingerprintIndex index_;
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
