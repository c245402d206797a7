/*
 * Keeps the composite indexes, which find ids by several property values at once. All of them
 * share one tree manager, with a separate root for each key list under its comma-joined name.
 * Writers encode the values into a single string key and store the root the insertion returns;
 * exact lookups search for the same encoding, and prefix lookups scan the range of keys that start
 * with it. createCompositeIndex must come first: without a root, entries are silently ignored and
 * lookups find nothing.
 */
#include <algorithm>
#include <mutex>

#include "core/index.hpp"
#include "index/index_write_scope.hpp"
#include "index/property_index.hpp"
#include "storage/btree/index_key_codec.hpp"
#include "storage/btree/index_tree_manager.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query::indexes {

namespace {

// Needed before each lookup because entries are stored without this test: the tree compares
// encoded bytes, in which a NaN could match itself.
bool anyNaN(const std::vector<PropertyValue>& values) {
    return std::any_of(values.begin(), values.end(), [](const PropertyValue& v) { return keycodec::containsNaN(v); });
}

} // namespace

// The order of the keys counts: {"a", "b"} gives "a,b" and {"b", "a"} gives "b,a", which are two
// separate indexes.
std::string PropertyIndex::compositeKeyString(const std::vector<std::string>& keys) {
    std::string name;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i != 0) name += ',';
        name += keys[i];
    }
    return name;
}

PropertyValue PropertyIndex::encodeCompositeKey(const std::vector<PropertyValue>& values) const {
    return PropertyValue(keycodec::encodeValues(values));
}

// Called with the mutex held exclusively, from loading and from createCompositeIndex. The type is
// STRING because the encoded values form one string.
void PropertyIndex::ensureCompositeTree() {
    if (!compositeTree) {
        compositeTree = std::make_shared<IndexTreeManager>(
            dataManager, static_cast<uint32_t>(IndexTreeTag::COMPOSITE_PROPERTY), PropertyType::STRING);
    }
}

// The caller holds the mutex. An index created since the last publishCommitted has a root only in
// the live map, so a snapshot lookup gets 0 for it.
int64_t PropertyIndex::lookupCompositeRoot(const std::string& name) const {
    const RootMap& roots = storage::DataManager::currentSnapshot_ != nullptr && committed ? committed->compositeRoots
                                                                                           : compositeRoots;
    const auto it = roots.find(name);
    return it == roots.end() ? 0 : it->second;
}

void PropertyIndex::createCompositeIndex(const std::vector<std::string>& keys) {
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    const std::string name = compositeKeyString(keys);
    if (compositeDefs.count(name) != 0) return;
    ensureCompositeTree();
    // The tree is made before either map is touched, so a failure here leaves no definition
    // without a root. It starts empty; addCompositeBatch fills it with existing entities.
    const int64_t root = compositeTree->initialize();
    compositeDefs[name] = keys;
    compositeRoots[name] = root;
}

void PropertyIndex::removeCompositeIndex(const std::vector<std::string>& keys) {
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    const std::string name = compositeKeyString(keys);
    const auto it = compositeRoots.find(name);
    if (it != compositeRoots.end()) {
        if (compositeTree) compositeTree->clear(it->second);
        compositeRoots.erase(it);
    }
    compositeDefs.erase(name);
    // Both records follow at once: a reopen must not load a deleted tree.
    serializeCompositeState();
}

bool PropertyIndex::hasCompositeIndex(const std::vector<std::string>& keys) const {
    std::shared_lock lock(mutex);
    return compositeDefs.count(compositeKeyString(keys)) != 0;
}

std::unordered_map<std::string, std::vector<std::string>> PropertyIndex::getCompositeDefinitions() const {
    std::shared_lock lock(mutex);
    // Returned as a copy, so the caller can walk it after the lock is gone.
    return compositeDefs;
}

void PropertyIndex::addCompositeEntry(int64_t id, const std::vector<std::string>& keys,
                                      const std::vector<PropertyValue>& values) {
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    const auto it = compositeRoots.find(compositeKeyString(keys));
    if (it == compositeRoots.end() || !compositeTree) return;
    // The key holds only the values, not their names, so they must be in the order of keys. The
    // returned root replaces the old one, which may no longer be the top of the tree.
    it->second = compositeTree->insert(it->second, encodeCompositeKey(values), id);
}

void PropertyIndex::removeCompositeEntry(int64_t id, const std::vector<std::string>& keys,
                                         const std::vector<PropertyValue>& values) {
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    const auto it = compositeRoots.find(compositeKeyString(keys));
    if (it == compositeRoots.end() || !compositeTree) return;
    // The values must be those the entry was added with, since their encoding is what finds it.
    // The root stays in place even when the last entry goes.
    compositeTree->remove(it->second, encodeCompositeKey(values), id);
}

void PropertyIndex::addCompositeBatch(const std::vector<std::string>& keys,
                                      const std::vector<std::pair<int64_t, std::vector<PropertyValue>>>& entries) {
    if (entries.empty()) return;
    IndexTreeManager::Pairs pairs;
    pairs.reserve(entries.size());
    // Encoding uses no member state, so it is done before the exclusive lock to keep other threads
    // waiting for less time.
    for (const auto& [id, values] : entries) pairs.emplace_back(encodeCompositeKey(values), id);
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    const auto it = compositeRoots.find(compositeKeyString(keys));
    if (it == compositeRoots.end() || !compositeTree) return;
    it->second = compositeTree->insertBatch(it->second, pairs);
}

std::vector<int64_t> PropertyIndex::findCompositeExact(const std::vector<std::string>& keys,
                                                       const std::vector<PropertyValue>& values) const {
    // NaN equals nothing, so no entry can match it.
    if (anyNaN(values)) return {};
    std::shared_lock lock(mutex);
    const int64_t root = lookupCompositeRoot(compositeKeyString(keys));
    if (root == 0 || !compositeTree) return {};
    // The whole encoding must match; fewer values than the index has keys are not treated as a
    // prefix here.
    return compositeTree->find(root, encodeCompositeKey(values));
}

std::vector<int64_t> PropertyIndex::findCompositePrefix(const std::vector<std::string>& keys,
                                                        const std::vector<PropertyValue>& values) const {
    if (anyNaN(values)) return {};
    std::shared_lock lock(mutex);
    if (!compositeTree) return {};
    for (const auto& [name, defKeys] : compositeDefs) {
        // The keys must be the leading ones: {"a"} fits an index on "a,b", {"b"} does not. The
        // size is tested first because std::equal reads as many elements from defKeys as keys has.
        if (defKeys.size() < keys.size() || !std::equal(keys.begin(), keys.end(), defKeys.begin())) continue;
        const int64_t root = lookupCompositeRoot(name);
        // The definitions are live but the root may come from the committed view, so an
        // unpublished index is passed over and another that fits can answer.
        if (root == 0) continue;
        // Every encoded value ends in 0x00 0x00 and the next one starts with
        // its type code, never 0xFF: the range holds exactly the keys that
        // begin with these whole values.
        const std::string prefix = keycodec::encodeValues(values);
        // The first fitting index with a root answers alone. The lower bound is the prefix itself,
        // so a full list of values also finds its exact entry.
        return compositeTree->findRange(root, PropertyValue(prefix), PropertyValue(prefix + '\xFF'));
    }
    return {};
}

} // namespace graph::query::indexes
