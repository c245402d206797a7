#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/property_value.hpp"

namespace graph::storage {
class DataManager;
}

namespace graph::storage::state {

// How setMap writes a key.
enum class UpdateMode : int {
    REPLACE = 0,  // the given map becomes the key's whole content
    MERGE = 1,    // the given fields are written into the existing content
};

// The stored value as T by the store's read rules, or nothing when it does
// not convert: integers, doubles, texts and lists of values only from their
// own kind; a bool also from an integer (not 0 is true); a list of floats
// from a list whose every element is an integer or a double, each rounded
// to the nearest float.
// Instantiated for int64_t, double, bool, std::string, std::vector<float>
// and std::vector<PropertyValue>.
template <class T>
std::optional<T> extract(const PropertyValue& value);

// The fields setMap takes: a value map is the engine's own property map, so
// callers hand theirs over without a copy.
template <class T>
using StateFields = std::conditional_t<std::is_same_v<T, PropertyValue>, PropertyMap, std::unordered_map<std::string, T>>;

// A list whose elements are doubles, each exactly the value of its float.
PropertyValue toPropertyValue(const std::vector<float>& values);

// The typed key/value store of the engine's own state inside the database
// file (configuration, token registry root, index catalogue, vector index
// metadata). A key (at most 63 bytes) holds one map from field names to
// values; where the map is stored is the data manager's business.
//
// No state of its own: every operation reads the key's map afresh, every
// write hands a complete map back, and a write that would change nothing is
// left out. Any number of instances over one data manager see the same data.
// No lock: callers serialise calls while one of them writes.
//
// The templates are instantiated for int64_t, double, bool, std::string,
// std::vector<float>, std::vector<PropertyValue> and, for setMap only,
// PropertyValue.
class SystemStateManager {
public:
    // Keeps the data manager alive; reads and writes nothing.
    explicit SystemStateManager(std::shared_ptr<DataManager> dataManager);

    // The key's whole map; empty for a missing key.
    PropertyMap getAll(const std::string& key) const;
    // Removes the key with its content; nothing happens for a missing key.
    void remove(const std::string& key) const;

    // The field converted to T, or defaultValue when it is missing or does
    // not convert.
    template <class T>
    T get(const std::string& key, const std::string& field, T defaultValue) const;
    // Every field of the key that converts to T.
    template <class T>
    std::unordered_map<std::string, T> getMap(const std::string& key) const;

    // Writes one field by merge; the key's other fields stay.
    template <class T>
    void set(const std::string& key, const std::string& field, const T& value, bool storeInBlob = false);
    // Writes several fields by merge or replacement. A replacement that
    // changes the content removes the key and writes it anew; one with an
    // empty map removes the key.
    template <class T>
    void setMap(const std::string& key, const StateFields<T>& values,
                UpdateMode mode, bool storeInBlob = false);

private:
    std::shared_ptr<DataManager> dataManager_;
};

}  // namespace graph::storage::state
