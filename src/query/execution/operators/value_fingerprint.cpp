/*
 * Hashes and compares values to detect duplicates, and keeps the hash table that leads from a
 * key's hash to its position. Hashes only narrow the search: values of different types may share
 * one, and the comparison decides. Equal values must therefore hash alike, so a looser comparison
 * needs a matching change in valueHash. The index holds tags and positions, while its caller holds
 * the keys.
 */
#include "query/execution/operators/value_fingerprint.hpp"

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

namespace graph::query::execution::operators {

namespace {

// Order matters, because the old seed is shifted into the sum: the lists [1, 2] and [2, 1] get
// different hashes.
uint64_t combine(uint64_t seed, uint64_t h) { return seed ^ (h + 0x9e3779b9ULL + (seed << 6) + (seed >> 2)); }

}  // namespace

uint64_t valueHash(const PropertyValue& value) {
    switch (value.index()) {
        case 0:
            return 0;
        case 1:
            return value.get<bool>() ? 1 : 0;
        case 2:
            return static_cast<uint64_t>(value.get<int64_t>());
        case 3: {
            const double d = value.get<double>();
            // 0.0 and -0.0 compare equal, so they need one hash; NaNs come in many bit patterns
            // and are given one too.
            if (d == 0.0) return 0;
            if (std::isnan(d)) return 0x7ff8000000000000ULL;
            return std::hash<double>{}(d);
        }
        case 4:
            return std::hash<std::string>{}(value.get<std::string>());
        case 5: {
            const auto& list = value.get<PropertyValue::List>();
            uint64_t seed = list.size();
            for (const auto& element : list) seed = combine(seed, valueHash(element));
            return seed;
        }
        case 6: {
            const auto& map = value.get<PropertyValue::Map>();
            uint64_t h = map.size();
            // XOR gives the same result in whatever order the map yields its entries.
            for (const auto& [key, v] : map) h ^= std::hash<std::string>{}(key) ^ valueHash(v);
            return h;
        }
        case 10: {
            const auto& reference = value.get<EntityReference>();
            return combine(static_cast<uint64_t>(reference.getKind()), static_cast<uint64_t>(reference.getId()));
        }
        default:
            // Values of the remaining types share this hash and are told apart by comparison
            // alone.
            return 0;
    }
}

bool fingerprintValuesEqualInGeneral(const PropertyValue& a, const PropertyValue& b, bool nanEqual) {
    if (!nanEqual) return a == b;
    if (a.index() != b.index()) return false;
    if (a.index() == 3) {
        const double x = a.get<double>();
        const double y = b.get<double>();
        return x == y || (std::isnan(x) && std::isnan(y));
    }
    if (a.index() == 5) {
        const auto& l = a.get<PropertyValue::List>();
        const auto& r = b.get<PropertyValue::List>();
        if (l.size() != r.size()) return false;
        for (size_t i = 0; i < l.size(); ++i)
            if (!fingerprintValuesEqual(l[i], r[i], true)) return false;
        return true;
    }
    if (a.index() == 6) {
        const auto& l = a.get<PropertyValue::Map>();
        const auto& r = b.get<PropertyValue::Map>();
        if (l.size() != r.size()) return false;
        for (const auto& [key, v] : l) {
            auto it = r.find(key);
            if (it == r.end() || !fingerprintValuesEqual(v, it->second, true)) return false;
        }
        return true;
    }
    return a == b;
}

void RecordFingerprint::computeHash() {
    uint64_t seed = values.size();
    for (const auto& v : values) seed = combine(seed, valueHash(v));
    hash = seed;
}

// Must stay in step with computeHash: FingerprintSet stores this hash in its keys, and
// RecordFingerprintEqual compares hashes before values.
uint64_t fingerprintHash(const PropertyValue* const* values, size_t count) {
    uint64_t seed = count;
    for (size_t i = 0; i < count; ++i) seed = combine(seed, valueHash(*values[i]));
    return seed;
}

void FingerprintIndex::insert(uint64_t hash, size_t position) {
    if (position >= kEmpty) throw std::length_error("More than 4294967294 keys for one hash index.");
    // At most half full, so a probe meets an empty slot soon.
    if (2 * (size_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
    const uint32_t tag = tagOf(hash);
    // Computed after any growth, which changes what home returns. 16 slots take 8 keys; the ninth
    // doubles them to 32.
    size_t i = home(tag);
    while (slots_[i].position != kEmpty) i = (i + 1) & mask_;
    slots_[i] = {tag, static_cast<uint32_t>(position)};
    ++size_;
}

void FingerprintIndex::clear() {
    slots_.clear();
    mask_ = 0;
    // home must not run with this shift, as shifting 64 bits by 64 is undefined: find stops at
    // size 0, and insert grows the table first.
    shift_ = 64;
    size_ = 0;
}

void FingerprintIndex::rehash(size_t capacity) {
    std::vector<Slot> old(capacity, Slot{0, kEmpty});
    old.swap(slots_);
    mask_ = capacity - 1;
    // The capacity must be a power of two: 16 gives a shift of 60, so home yields the top 4 bits,
    // 0 to 15.
    shift_ = static_cast<unsigned>(64 - __builtin_ctzll(capacity));
    for (const Slot& slot : old) {
        if (slot.position == kEmpty) continue;
        // The tag alone places a slot, so no key is read or hashed again.
        size_t i = home(slot.tag);
        while (slots_[i].position != kEmpty) i = (i + 1) & mask_;
        slots_[i] = slot;
    }
}

}  // namespace graph::query::execution::operators
