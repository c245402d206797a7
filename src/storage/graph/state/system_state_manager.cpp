/*
 * Keeps typed fields in maps under string keys, converting between C++ types and PropertyValue on
 * top of the data manager's state calls. A read fetches the key's whole map and passes fields
 * through extract. Writes end in setMap, which converts with toStored, compares the result with
 * what is stored and hands a complete map back only when something differs. The comparison and the
 * write-back are separate calls, so nothing else may write the key between them.
 */
#include "storage/graph/state/system_state_manager.hpp"

#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "storage/graph/data_manager.hpp"

namespace graph::storage::state {

namespace {

// The data manager's three state operations; a write tells the observers.
PropertyMap readKey(const std::shared_ptr<DataManager>& dm, const std::string& key) {
    return dm->getStateProperties(key);
}

void writeKey(const std::shared_ptr<DataManager>& dm, const std::string& key, const PropertyMap& map,
              bool storeInBlob) {
    dm->addStateProperties(key, map, storeInBlob);
}

void removeKey(const std::shared_ptr<DataManager>& dm, const std::string& key) { dm->removeState(key); }

// Round to the nearest float as IEEE arithmetic does, without the undefined
// conversion of a double outside the float range.
float nearestFloat(double d) {
    // NaN compares false with everything and so needs its own test; the plain cast is defined for
    // it and for each value within the float range.
    if (std::isnan(d) || std::fabs(d) <= static_cast<double>(FLT_MAX)) return static_cast<float>(d);
    // Half an ulp above FLT_MAX still rounds down to it.
    const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    // FLT_MAX is 2^128 - 2^104, which puts the limit at 2^128 - 2^103. A value exactly on the
    // limit is a tie that rounds to even, here infinity, hence the strict comparison. So
    // 3.4028235e38, just above FLT_MAX, becomes FLT_MAX, while 1e39 becomes infinity.
    const float magnitude = std::fabs(d) < limit ? FLT_MAX : std::numeric_limits<float>::infinity();
    return d < 0 ? -magnitude : magnitude;
}

// These overloads let setMap convert whatever T it is given with one call. The last passes a ready
// value through, for the form of setMap that takes a PropertyMap.
PropertyValue toStored(int64_t v) { return PropertyValue(v); }
PropertyValue toStored(double v) { return PropertyValue(v); }
PropertyValue toStored(bool v) { return PropertyValue(v); }
PropertyValue toStored(const std::string& v) { return PropertyValue(v); }
PropertyValue toStored(const std::vector<float>& v) { return toPropertyValue(v); }
PropertyValue toStored(const std::vector<PropertyValue>& v) { return PropertyValue(PropertyValue::List(v)); }
PropertyValue toStored(const PropertyValue& v) { return v; }

}  // namespace

// The branch is picked at compile time from T. An empty result is how a mismatch is reported: get
// answers it with the default, getMap by leaving the field out.
template <class T>
std::optional<T> extract(const PropertyValue& value) {
    if constexpr (std::is_same_v<T, bool>) {
        if (value.holds<bool>()) return value.get<bool>();
        if (value.holds<int64_t>()) return value.get<int64_t>() != 0;
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, std::vector<float>>) {
        if (!value.holds<PropertyValue::List>()) return std::nullopt;
        const PropertyValue::List& list = value.get<PropertyValue::List>();
        std::vector<float> out;
        out.reserve(list.size());
        for (const PropertyValue& item : list) {
            if (item.holds<double>()) {
                out.push_back(nearestFloat(item.get<double>()));
            } else if (item.holds<int64_t>()) {
                // No range check is needed, since the largest int64_t magnitude, 2^63, lies far
                // inside the float range; integers beyond 2^24 may still be rounded.
                out.push_back(static_cast<float>(item.get<int64_t>()));
            } else {
                // One unsuitable element rejects the whole list, so a result always has the stored
                // length and positions: [1, 2.5, "x"] gives nothing, not two floats. An empty list
                // gives an empty vector.
                return std::nullopt;
            }
        }
        return out;
    } else if constexpr (std::is_same_v<T, std::vector<PropertyValue>>) {
        if (!value.holds<PropertyValue::List>()) return std::nullopt;
        return value.get<PropertyValue::List>();
    } else {
        if (!value.holds<T>()) return std::nullopt;
        return value.get<T>();
    }
}

PropertyValue toPropertyValue(const std::vector<float>& values) {
    PropertyValue::List list;
    list.reserve(values.size());
    // Float to double is exact, so nearestFloat gets the same number back when the list is read.
    for (const float f : values) list.emplace_back(static_cast<double>(f));
    return PropertyValue(std::move(list));
}

SystemStateManager::SystemStateManager(std::shared_ptr<DataManager> dataManager)
    : dataManager_(std::move(dataManager)) {
    // Tests the member, as the parameter has been moved from. The other methods rely on this check
    // and use the pointer without one.
    if (!dataManager_) throw std::invalid_argument("The system-state store needs a data manager.");
}

PropertyMap SystemStateManager::getAll(const std::string& key) const { return readKey(dataManager_, key); }

void SystemStateManager::remove(const std::string& key) const { removeKey(dataManager_, key); }

template <class T>
T SystemStateManager::get(const std::string& key, const std::string& field, T defaultValue) const {
    const PropertyMap map = readKey(dataManager_, key);
    const auto it = map.find(field);
    if (it == map.end()) return defaultValue;
    std::optional<T> converted = extract<T>(it->second);
    return converted ? std::move(*converted) : std::move(defaultValue);
}

template <class T>
std::unordered_map<std::string, T> SystemStateManager::getMap(const std::string& key) const {
    std::unordered_map<std::string, T> out;
    for (const auto& [field, value] : readKey(dataManager_, key)) {
        if (std::optional<T> converted = extract<T>(value)) out[field] = std::move(*converted);
    }
    return out;
}

template <class T>
void SystemStateManager::set(const std::string& key, const std::string& field, const T& value, bool storeInBlob) {
    // Going through a one-entry merge gives a single field the same skip of unchanged values as a
    // batch.
    setMap<T>(key, StateFields<T>{{field, value}}, UpdateMode::MERGE, storeInBlob);
}

template <class T>
void SystemStateManager::setMap(const std::string& key, const StateFields<T>& values,
                                UpdateMode mode, bool storeInBlob) {
    if (values.empty()) {
        if (mode == UpdateMode::MERGE) return;
        // With an empty replacement, storeInBlob plays no part, and a key without content causes
        // no removal call.
        if (!readKey(dataManager_, key).empty()) removeKey(dataManager_, key);
        return;
    }
    PropertyMap stored = readKey(dataManager_, key);

    if (mode == UpdateMode::MERGE) {
        bool changed = false;
        for (const auto& [field, value] : values) {
            PropertyValue converted = toStored(value);
            const auto it = stored.find(field);
            // Merging {b: 2, c: 3} into {a: 1, b: 2} passes over b, sets c and writes {a: 1, b: 2,
            // c: 3}.
            if (it != stored.end() && it->second == converted) continue;
            stored[field] = std::move(converted);
            changed = true;
        }
        // The flag matters only when a field changed: repeating the same values with another
        // storeInBlob writes nothing.
        if (changed) writeKey(dataManager_, key, stored, storeInBlob);
        return;
    }

    // Field names are unique, so equal sizes plus a match for every given field prove the maps
    // equal. Without the size test, {a: 1} would pass as equal to a stored {a: 1, b: 2}.
    if (stored.size() == values.size()) {
        bool same = true;
        for (const auto& [field, value] : values) {
            const auto it = stored.find(field);
            if (it == stored.end() || !(it->second == toStored(value))) {
                same = false;
                break;
            }
        }
        if (same) return;
    }
    // Only the local copy is cleared, and the new map is complete before the key is removed, so a
    // conversion that throws leaves the stored content as it was.
    stored.clear();
    for (const auto& [field, value] : values) stored[field] = toStored(value);
    removeKey(dataManager_, key);
    writeKey(dataManager_, key, stored, storeInBlob);
}

// The template bodies live in this source file, so other files can link only against the types
// instantiated from here on. A new T also needs a toStored overload, because set reaches the
// conversion in setMap.
#define QAV_SYSTEM_STATE_READ_WRITE(T)                                                                         \
    template std::optional<T> extract<T>(const PropertyValue&);                                                \
    template T SystemStateManager::get<T>(const std::string&, const std::string&, T) const;                    \
    template void SystemStateManager::set<T>(const std::string&, const std::string&, const T&, bool);

QAV_SYSTEM_STATE_READ_WRITE(int64_t)
QAV_SYSTEM_STATE_READ_WRITE(double)
QAV_SYSTEM_STATE_READ_WRITE(bool)
QAV_SYSTEM_STATE_READ_WRITE(std::string)
QAV_SYSTEM_STATE_READ_WRITE(std::vector<float>)
QAV_SYSTEM_STATE_READ_WRITE(std::vector<PropertyValue>)
#undef QAV_SYSTEM_STATE_READ_WRITE

#define QAV_SYSTEM_STATE_MAPS(T)                                                                               \
    template std::unordered_map<std::string, T> SystemStateManager::getMap<T>(const std::string&) const;       \
    template void SystemStateManager::setMap<T>(const std::string&, const StateFields<T>&, \
                                                UpdateMode, bool);

QAV_SYSTEM_STATE_MAPS(int64_t)
QAV_SYSTEM_STATE_MAPS(std::string)
QAV_SYSTEM_STATE_MAPS(std::vector<float>)
QAV_SYSTEM_STATE_MAPS(std::vector<PropertyValue>)
#undef QAV_SYSTEM_STATE_MAPS

template void SystemStateManager::setMap<PropertyValue>(const std::string&,
                                                        const PropertyMap&,
                                                        UpdateMode, bool);

}  // namespace graph::storage::state
