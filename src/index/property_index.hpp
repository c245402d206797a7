#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/property_value.hpp"
#include "util/scalable_shared_mutex.hpp"

namespace graph::storage {
class DataManager;
}
namespace graph::storage::state {
class SystemStateManager;
}

namespace graph::query::indexes {

class IndexTreeManager;

// Entity ids by property value for the registered property keys of one
// entity kind, and the composite indexes of that kind.
//
// Booleans, integers, doubles and strings are indexed, each value in the
// tree of its own type (one tree per key and type); other values are not
// indexed, and canIndex says so, so that a caller scans instead. keyTypes
// records a key's first indexed type (0 until then) for the stored
// ".key_types" record; it does not restrict later values.
//
// The trees' keys are the bare values, so all ids of one value share one
// list; past about 3.5 million ids the list no longer fits its blob chain
// and the insertion throws (the index manager refuses such a write before
// anything is stored).
//
// Composite indexes: one tree per key list, keyed by the values' exact
// typed encoding (index_key_codec.hpp); a prefix lookup matches whole
// values.
//
// State under statePrefix: ".string_roots", ".int_roots", ".double_roots",
// ".bool_roots", ".key_types", ".composite_roots", ".composite_defs", each
// a map written whole.
class PropertyIndex {
public:
    using Triple = std::tuple<int64_t, std::string, PropertyValue>;
    using RootMap = std::unordered_map<std::string, int64_t>;

    PropertyIndex(std::shared_ptr<storage::DataManager> dataManager,
                  std::shared_ptr<storage::state::SystemStateManager> stateManager, uint32_t treeTag,
                  std::string statePrefix);

    // Loads every map from the state store (also after a rollback).
    void initialize();
    void createIndex(const std::string& key);
    bool hasIndexedKey(const std::string& key) const;
    bool isEmpty() const;
    // A copy: the list may change as soon as the lock is released.
    std::vector<std::string> getIndexedKeys() const;
    PropertyType getIndexedKeyType(const std::string& key) const;
    // Whether an exact lookup of the value can be answered by the index
    // (booleans, integers, doubles and strings; NaN matches nothing).
    static bool canIndex(const PropertyValue& value);

    void addProperty(int64_t id, const std::string& key, const PropertyValue& value);
    void addPropertiesBatch(const std::vector<Triple>& triples);
    void removeProperty(int64_t id, const std::string& key, const PropertyValue& value);
    std::vector<int64_t> findExactMatch(const std::string& key, const PropertyValue& value) const;
    // The same into ids, which it replaces, keeping their storage.
    void findExactMatch(const std::string& key, const PropertyValue& value, std::vector<int64_t>& ids) const;
    // Both bounds inclusive. Integer and double bounds read both numeric
    // trees; string bounds the string tree; a null bound leaves its side
    // open; other bounds, or bounds of unrelated types, find nothing.
    std::vector<int64_t> findRange(const std::string& key, const PropertyValue& lower,
                                   const PropertyValue& upper) const;
    // How many ids the value's entry holds (read from the page, not the list).
    uint64_t countIds(const std::string& key, const PropertyValue& value) const;

    void clearIndexData(const std::string& key);
    void clearKey(const std::string& key);
    void dropKey(const std::string& key);
    void clear();
    void drop();
    void saveState() const;
    void flush() const { saveState(); }
    // The current roots become the ones readers of a snapshot use.
    void publishCommitted();

    // --- Rebuild of one key: trees filled apart, then swapped in -----------
    // Per type code, the detached roots of one key.
    using DetachedRoots = std::unordered_map<int, int64_t>;
    void addToDetached(DetachedRoots& roots, const std::vector<std::pair<int64_t, PropertyValue>>& pairs);
    // The key's trees are replaced by the detached ones (the old deleted).
    void installKeyTrees(const std::string& key, const DetachedRoots& roots);
    void discardDetached(const DetachedRoots& roots);

    // Null for a type no tree holds.
    const std::shared_ptr<IndexTreeManager>& getTreeManagerForType(PropertyType type) const;
    RootMap& getRootMapForType(PropertyType type);
    const RootMap& getRootMapForType(PropertyType type) const;

    // --- Composite indexes ---------------------------------------------------
    static std::string compositeKeyString(const std::vector<std::string>& keys);
    PropertyValue encodeCompositeKey(const std::vector<PropertyValue>& values) const;
    void createCompositeIndex(const std::vector<std::string>& keys);
    // Deletes the tree and the definition and rewrites (or removes) both
    // composite records.
    void removeCompositeIndex(const std::vector<std::string>& keys);
    bool hasCompositeIndex(const std::vector<std::string>& keys) const;
    // Every composite definition: name to key list.
    std::unordered_map<std::string, std::vector<std::string>> getCompositeDefinitions() const;
    void addCompositeEntry(int64_t id, const std::vector<std::string>& keys, const std::vector<PropertyValue>& values);
    void removeCompositeEntry(int64_t id, const std::vector<std::string>& keys,
                              const std::vector<PropertyValue>& values);
    std::vector<int64_t> findCompositeExact(const std::vector<std::string>& keys,
                                            const std::vector<PropertyValue>& values) const;
    std::vector<int64_t> findCompositePrefix(const std::vector<std::string>& keys,
                                             const std::vector<PropertyValue>& values) const;
    // Fills a new composite index's tree: (id, values) pairs.
    void addCompositeBatch(const std::vector<std::string>& keys,
                           const std::vector<std::pair<int64_t, std::vector<PropertyValue>>>& entries);
    void saveCompositeState() const { serializeCompositeState(); }

private:
    // The roots readers of a snapshot use.
    struct View {
        RootMap stringRoots;
        RootMap intRoots;
        RootMap doubleRoots;
        RootMap boolRoots;
        RootMap compositeRoots;
    };

    void serializeRootMap() const;
    void serializeKeyTypeMap() const;
    void serializeCompositeState() const;
    void deserializeRootMap();
    void deserializeKeyTypeMap();
    void deserializeCompositeState();
    void ensureCompositeTree();
    void clearKeyTrees(const std::string& key);
    // The roots a lookup on this thread reads.
    int64_t lookupRoot(PropertyType type, const std::string& key) const;
    int64_t lookupCompositeRoot(const std::string& name) const;
    std::vector<int64_t> rangeOfType(PropertyType type, const std::string& key, const PropertyValue& lower,
                                     const PropertyValue& upper) const;

    std::shared_ptr<storage::DataManager> dataManager;
    std::shared_ptr<storage::state::SystemStateManager> stateManager;
    std::shared_ptr<IndexTreeManager> stringTree;
    std::shared_ptr<IndexTreeManager> intTree;
    std::shared_ptr<IndexTreeManager> doubleTree;
    std::shared_ptr<IndexTreeManager> boolTree;
    // Guards every member below and every change of the trees.
    mutable concurrent::ScalableSharedMutex mutex;
    std::string statePrefix;
    RootMap stringRoots;
    RootMap intRoots;
    RootMap doubleRoots;
    RootMap boolRoots;
    std::unordered_map<std::string, PropertyType> keyTypes;
    std::vector<std::string> indexedKeys;
    std::shared_ptr<IndexTreeManager> compositeTree;
    RootMap compositeRoots;
    std::unordered_map<std::string, std::vector<std::string>> compositeDefs;
    std::shared_ptr<const View> committed;
    // The maps as the store holds them since the last saveState or
    // initialize: saveState runs at every transaction's begin and commit,
    // and would otherwise read every record back to find nothing changed.
    // Any other write of the records forgets it.
    struct Saved {
        RootMap stringRoots;
        RootMap intRoots;
        RootMap doubleRoots;
        RootMap boolRoots;
        RootMap compositeRoots;
        std::unordered_map<std::string, PropertyType> keyTypes;
        std::unordered_map<std::string, std::vector<std::string>> compositeDefs;
    };
    Saved currentMaps() const;
    bool matchesSaved() const;  // with savedMutex held
    void forgetSaved() const;
    mutable std::mutex savedMutex;
    mutable std::optional<Saved> saved;
};

} // namespace graph::query::indexes
