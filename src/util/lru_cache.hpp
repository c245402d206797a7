#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace graph::storage {

// A bounded map that forgets its least recently used entry when full. A
// capacity of 0 turns it off: every get misses and put keeps nothing.
// Safe to share between threads.
template <class K, class V>
class LRUCache {
public:
    explicit LRUCache(uint64_t capacity = 0) : capacity_(capacity) {}
    LRUCache(const LRUCache&) = delete;
    LRUCache& operator=(const LRUCache&) = delete;

    // A copy of the value, which becomes the most recently used.
    std::optional<V> get(const K& key) {
        if (capacity_ == 0) return std::nullopt;
        std::unique_lock lock(lock_);
        auto found = index_.find(key);
        if (found == index_.end()) return std::nullopt;
        items_.splice(items_.begin(), items_, found->second);
        return found->second->second;
    }

    void put(const K& key, const V& value) {
        if (capacity_ == 0) return;
        std::unique_lock lock(lock_);
        auto found = index_.find(key);
        if (found != index_.end()) {
            found->second->second = value;
            items_.splice(items_.begin(), items_, found->second);
            return;
        }
        if (items_.size() >= capacity_) {
            index_.erase(items_.back().first);
            items_.pop_back();
        }
        items_.emplace_front(key, value);
        index_.emplace(key, items_.begin());
    }

    void clear() {
        std::unique_lock lock(lock_);
        index_.clear();
        items_.clear();
    }

    uint64_t capacity() const { return capacity_; }
    uint64_t size() const {
        std::shared_lock lock(lock_);
        return items_.size();
    }

private:
    using Items = std::list<std::pair<K, V>>;

    const uint64_t capacity_;
    // Taken exclusively by get as well: a hit reorders the list.
    mutable std::shared_mutex lock_;
    Items items_;  // most recently used first
    std::unordered_map<K, typename Items::iterator> index_;
};

}  // namespace graph::storage
