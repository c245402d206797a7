#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace graph::storage {
class DataManager;
}
namespace graph::storage::state {
class SystemStateManager;
}

namespace graph::query::indexes {

class IndexTreeManager;

// Maps a label (or edge-type) name to the ids of the entities carrying it.
//
// Tree layout: one string key per (name, bucket of four consecutive ids),
// the name escaped and terminated so that no name's keys fall inside
// another's range, then the bucket number in an order-keeping form. Each
// entry lists at most four ids, so every list stays inside its page: an
// insertion rewrites one leaf whatever the size of the label, and a name's
// ids are one key range of the tree.
//
// State: statePrefix "rootId" (integer, while a tree exists) and
// statePrefix + ".config" "enabled" (boolean, while enabled).
//
// Readers inside a read-only transaction use the root published at the
// last commit, save or open (publishCommitted), never a writer's newer
// root, nor the one a rollback reloads.
class LabelIndex {
public:
    using IdsByName = std::unordered_map<std::string, std::vector<int64_t>>;

    LabelIndex(std::shared_ptr<storage::DataManager> dataManager,
               std::shared_ptr<storage::state::SystemStateManager> stateManager, uint32_t treeTag,
               std::string statePrefix);

    // Loads the root and the flag from the state store (also after a
    // rollback); the root readers use stays as published.
    void initialize();
    void createIndex();
    void drop();
    void clear();
    // Forgets the enabled flag and its record, keeping the tree (a failed
    // first creation).
    void disable();

    bool isEmpty() const;
    bool isEnabled() const;
    int64_t getRootId() const;
    void saveState() const;
    void flush() const { saveState(); }
    // The current root becomes the one readers of a snapshot use.
    void publishCommitted();

    void addNode(int64_t id, const std::string& name);
    void addNodesBatch(const IdsByName& idsByName);
    void removeNode(int64_t id, const std::string& name);
    std::vector<int64_t> findNodes(const std::string& name) const;
    bool hasLabel(int64_t id, const std::string& name) const;

    // --- Rebuilds: a tree filled apart from the live one, then swapped in.
    // Adds the pairs to the detached tree under root (0: a new tree);
    // returns its root.
    int64_t addToDetached(int64_t root, const IdsByName& idsByName);
    // The detached tree replaces the live one, which is deleted.
    void installTree(int64_t root);
    // Deletes a detached tree.
    void discardTree(int64_t root);

private:
    int64_t insertPairs(int64_t root, const IdsByName& idsByName);
    int64_t readRoot() const;

    std::shared_ptr<storage::DataManager> dataManager;
    std::shared_ptr<storage::state::SystemStateManager> stateManager;
    std::shared_ptr<IndexTreeManager> treeManager;
    // Guards rootId, enabled and every change of the tree.
    mutable std::shared_mutex mutex;
    int64_t rootId = 0;
    bool enabled = false;
    std::string statePrefix;
    std::atomic<int64_t> committedRootId{0};
};

} // namespace graph::query::indexes
