/*
 * Stores each pair of name and id in an ordered tree, under a key made of the name and the id's
 * bucket, so that a name's ids are read with one range scan. Writers hold the mutex exclusively
 * and keep the resulting root in rootId; readers share it and take either that root or the
 * published one, depending on whether a snapshot is current. A new root reaches the state store
 * through saveState and snapshot readers through publishCommitted. A rebuild fills a detached tree
 * with addToDetached, then ends in installTree or discardTree.
 */
#include "index/label_index.hpp"

#include <algorithm>
#include <mutex>

#include "index/index_write_scope.hpp"
#include "storage/btree/index_key_codec.hpp"
#include "storage/btree/index_tree_manager.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/state/system_state_manager.hpp"

namespace graph::query::indexes {

namespace {

// Four consecutive ids share a key: their list of at most 32 bytes stays in
// the page.
constexpr int kBucketShift = 2;

std::string namePrefix(const std::string& name) {
    std::string key;
    keycodec::appendText(key, name);
    return key;
}

PropertyValue bucketKey(const std::string& prefix, int64_t id) {
    std::string key = prefix;
    // Ids 4 to 7 give bucket 1 and id 8 gives bucket 2. The order-keeping form makes the buckets
    // of a name sort by number.
    keycodec::appendOrderedUnsigned(key, static_cast<uint64_t>(id) >> kBucketShift);
    return PropertyValue(std::move(key));
}

// Every key of the name lies in [prefix, prefix + 0xFF]: the byte after the
// prefix is a bucket's length byte, 1 to 8.
PropertyValue upperOf(const std::string& prefix) { return PropertyValue(prefix + '\xFF'); }

} // namespace

LabelIndex::LabelIndex(std::shared_ptr<storage::DataManager> dataManager_,
                       std::shared_ptr<storage::state::SystemStateManager> stateManager_, uint32_t treeTag,
                       std::string statePrefix_)
    : dataManager(std::move(dataManager_)), stateManager(std::move(stateManager_)),
      treeManager(std::make_shared<IndexTreeManager>(dataManager, treeTag, PropertyType::STRING)),
      statePrefix(std::move(statePrefix_)) {
    initialize();
    // Without this, snapshot readers would see root 0, and so no ids, until the first commit or
    // save.
    publishCommitted();
}

void LabelIndex::initialize() {
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    rootId = stateManager->get<int64_t>(statePrefix, "rootId", 0);
    enabled = stateManager->get<bool>(statePrefix + ".config", "enabled", false);
    // A stored root without the flag still means an index in use, so it counts as enabled.
    if (!enabled && rootId != 0) enabled = true;
}

// Sets the flag only; the tree is started by the first insertion, and until then rootId stays 0
// and lookups return nothing.
void LabelIndex::createIndex() {
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    enabled = true;
    stateManager->set<bool>(statePrefix + ".config", "enabled", true, false);
}

void LabelIndex::drop() {
    // Must run before the lock below: clear() takes the same mutex, which is not recursive, and
    // would deadlock under it.
    clear();
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    enabled = false;
    stateManager->remove(statePrefix + ".config");
    stateManager->remove(statePrefix);
}

void LabelIndex::disable() {
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    enabled = false;
    stateManager->remove(statePrefix + ".config");
}

// Deletes the tree but keeps the enabled flag. The stored root goes with the next saveState, which
// removes the record when rootId is 0.
void LabelIndex::clear() {
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    if (rootId != 0) {
        treeManager->clear(rootId);
        rootId = 0;
    }
}

// Tells whether the index is disabled, not whether it holds ids: an enabled index without entries
// gives false.
bool LabelIndex::isEmpty() const {
    std::shared_lock lock(mutex);
    IndexWriteScope scope;
    return !enabled;
}

bool LabelIndex::isEnabled() const {
    std::shared_lock lock(mutex);
    IndexWriteScope scope;
    return enabled;
}

int64_t LabelIndex::getRootId() const {
    std::shared_lock lock(mutex);
    IndexWriteScope scope;
    return rootId;
}

void LabelIndex::saveState() const {
    std::shared_lock lock(mutex);
    IndexWriteScope scope;
    if (rootId != 0) {
        stateManager->set<int64_t>(statePrefix, "rootId", rootId, false);
    } else {
        stateManager->remove(statePrefix);
    }
    // A cleared flag is not written here; disable() and drop() remove its record themselves.
    if (enabled) stateManager->set<bool>(statePrefix + ".config", "enabled", true, false);
}

void LabelIndex::publishCommitted() {
    std::shared_lock lock(mutex);
    IndexWriteScope scope;
    committedRootId.store(rootId);
}

// Call with the mutex held, since rootId is a plain integer that writers change.
int64_t LabelIndex::readRoot() const {
    return storage::DataManager::currentSnapshot_ != nullptr ? committedRootId.load() : rootId;
}

void LabelIndex::addNode(int64_t id, const std::string& name) {
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    if (rootId == 0) rootId = treeManager->initialize();
    // An insertion may move the root, so the returned one has to be kept for later calls.
    rootId = treeManager->insert(rootId, bucketKey(namePrefix(name), id), id);
}

// Takes no lock, so the caller must hold the mutex exclusively. It works on the root it is given
// and leaves rootId alone, which lets it fill both live and detached trees. A root of 0 starts a
// tree even when there are no pairs.
int64_t LabelIndex::insertPairs(int64_t root, const IdsByName& idsByName) {
    if (root == 0) root = treeManager->initialize();
    for (const auto& [name, ids] : idsByName) {
        if (ids.empty()) continue;
        const std::string prefix = namePrefix(name);
        IndexTreeManager::Pairs pairs;
        pairs.reserve(ids.size());
        for (const int64_t id : ids) pairs.emplace_back(bucketKey(prefix, id), id);
        root = treeManager->insertBatch(root, pairs);
    }
    return root;
}

void LabelIndex::addNodesBatch(const IdsByName& idsByName) {
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    rootId = insertPairs(rootId, idsByName);
}

void LabelIndex::removeNode(int64_t id, const std::string& name) {
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    if (rootId == 0) return;
    // rootId does not change here, so a tree that loses its last id stays in use.
    treeManager->remove(rootId, bucketKey(namePrefix(name), id), id);
}

std::vector<int64_t> LabelIndex::findNodes(const std::string& name) const {
    std::shared_lock lock(mutex);
    IndexWriteScope scope;
    const int64_t root = readRoot();
    if (root == 0) return {};
    const std::string prefix = namePrefix(name);
    return treeManager->findRange(root, PropertyValue(prefix), upperOf(prefix));
}

bool LabelIndex::hasLabel(int64_t id, const std::string& name) const {
    std::shared_lock lock(mutex);
    IndexWriteScope scope;
    const int64_t root = readRoot();
    if (root == 0) return false;
    const std::vector<int64_t> ids = treeManager->find(root, bucketKey(namePrefix(name), id));
    // The bucket's list can hold neighbours without the id itself: asking for 5 may find 4 and 6,
    // which is a no.
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Each call must be given the root returned by the one before. Lookups keep using the live tree
// meanwhile.
int64_t LabelIndex::addToDetached(int64_t root, const IdsByName& idsByName) {
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    return insertPairs(root, idsByName);
}

void LabelIndex::installTree(int64_t root) {
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    const int64_t old = rootId;
    rootId = root;
    // Installing the root already in use must not delete it, hence the second test.
    if (old != 0 && old != root) treeManager->clear(old);
}

void LabelIndex::discardTree(int64_t root) {
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    // Ignores 0 and the live root, so a tree that has been installed is not deleted by a late
    // discard.
    if (root != 0 && root != rootId) treeManager->clear(root);
}

} // namespace graph::query::indexes
