#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/lru_cache.hpp"
#include "util/scalable_shared_mutex.hpp"

namespace graph::query::indexes {
class IndexTreeManager;
}

namespace graph::storage {

class DataManager;

namespace state {
class SystemStateManager;
}

// Interns label and edge-type names as tokens. A token is the id of the head
// blob of the chain (owner 0, kind 0) that stores the name, so tokens are
// unique without a counter and never reused; token 0 is the empty name and is
// never stored. A B+tree (tag 5, string keys) maps names to tokens; its root
// page id is kept in system state under "sys.dict.token_registry.root",
// field "root_id". Nothing is ever removed.
//
// One recursive mutex serialises tree lookups, token creation and cache
// fills: recursive because the writes of a creation can start an automatic
// flush on the same thread that resolves names again.
class TokenRegistry {
public:
    static constexpr const char* ROOT_KEY = "sys.dict.token_registry.root";
    static constexpr const char* ROOT_FIELD = "root_id";
    static constexpr uint32_t TREE_TAG = 5;

    // The data manager owns the registry: only a plain reference is kept.
    // Loads or creates the root record at once.
    TokenRegistry(const std::shared_ptr<DataManager>& dataManager,
                  std::shared_ptr<state::SystemStateManager> systemStateManager, uint64_t cacheCapacity);
    ~TokenRegistry();
    TokenRegistry(const TokenRegistry&) = delete;
    TokenRegistry& operator=(const TokenRegistry&) = delete;

    // Reads the root record. A database without one gets a new empty tree;
    // one whose record is unreadable or names no root page of the name tree
    // gets its tree rebuilt from the stored name chains, so existing names
    // keep their tokens.
    void initialize();
    // Writes the root record, inline.
    void saveState() const;
    // Forgets both caches and reads the root record again: to be called when
    // pending changes were dropped (a rollback) or the tree was moved.
    void reload();

    // The name's token, created on first use; 0 for the empty name.
    int64_t getOrCreateTokenId(const std::string& name);
    // The name's token, or 0 when it has none; never creates.
    int64_t resolveTokenId(const std::string& name);
    // The token's name; the empty string for 0, for an id that names no
    // stored name, and for an unreadable chain. Never throws for those.
    std::string resolveTokenName(int64_t tokenId);
    void addToCache(const std::string& name, int64_t tokenId);

    int64_t getRootId() const;

    // Moves, in every registry of the process, whenever a name gets its
    // first token or a registry (re)reads its root: what was resolved to
    // "no token" before may have one now.
    static uint64_t generation() { return generation_.load(std::memory_order_acquire); }

private:
    // Inserts every stored name chain into a new tree; returns its root.
    int64_t rebuildFromChains();
    bool isNameTreeRoot(int64_t pageId) const;
    // The token found in the tree, 0 when none. Caller holds mutex_.
    int64_t findInTree(const std::string& name) const;

    DataManager& dataManager_;
    std::shared_ptr<state::SystemStateManager> systemStateManager_;
    std::shared_ptr<query::indexes::IndexTreeManager> nameTree_;
    int64_t rootId_ = 0;  // guarded by mutex_
    // Guards rootId_, every tree operation and token creation. Taken before
    // any cache lock.
    mutable std::recursive_mutex mutex_;
    LRUCache<std::string, int64_t> nameCache_;
    LRUCache<int64_t, std::string> tokenCache_;
    // Names resolved so far (up to kResolvedNames of them), read under a
    // shared lock without mutex_: a hit in nameCache_ reorders it, so it
    // takes a lock alone that every statement on every thread would meet.
    // A token is never removed nor reused, so an entry holds until reload()
    // forgets dropped changes. Taken after mutex_.
    static constexpr size_t kResolvedNames = 4096;
    mutable concurrent::ScalableSharedMutex resolvedMutex_;
    std::unordered_map<std::string, int64_t> resolved_;
    static std::atomic<uint64_t> generation_;
};

}  // namespace graph::storage
