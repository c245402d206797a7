#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace graph {

// Byte equality of two strings. Property keys and variable names are mostly a
// few bytes long: word loads settle those without a call into memcmp.
inline bool sameShortText(std::string_view a, std::string_view b) noexcept {
    const size_t n = a.size();
    if (n != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    const auto load64 = [](const char* p) {
        uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    const auto load32 = [](const char* p) {
        uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    if (n > 16) return std::memcmp(x, y, n) == 0;
    // Two overlapping loads cover every byte of 4..16.
    if (n >= 8) return load64(x) == load64(y) && load64(x + n - 8) == load64(y + n - 8);
    if (n >= 4) return load32(x) == load32(y) && load32(x + n - 4) == load32(y + n - 4);
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return false;
    return true;
}

// A map from string keys to values kept as one vector of entries sorted by
// key, bytewise. Property maps hold a handful of short keys: one allocation
// for the whole map and a contiguous walk beat a hash map's node per entry.
// Lookups scan small maps and bisect larger ones, so maps of thousands of
// keys stay fast. Inserting in ascending key order appends; any other insert
// shifts the entries after it, and a bulk build sorts once.
//
// The interface follows std::unordered_map where the engine uses it, with two
// differences callers must mind:
//  - inserting or erasing invalidates references and iterators to entries;
//  - iteration is in ascending key order.
// Keys must not be changed through an iterator: that would break the order.
template <class Value>
class BasicPropertyMap {
public:
    using key_type = std::string;
    using mapped_type = Value;
    using value_type = std::pair<std::string, Value>;
    using size_type = std::size_t;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    BasicPropertyMap() = default;
    BasicPropertyMap(std::initializer_list<value_type> entries) { assign(entries.begin(), entries.end()); }
    template <std::input_iterator InputIt>
    BasicPropertyMap(InputIt first, InputIt last) {
        assign(first, last);
    }

    iterator begin() noexcept { return entries_.begin(); }
    iterator end() noexcept { return entries_.end(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    const_iterator cbegin() const noexcept { return entries_.begin(); }
    const_iterator cend() const noexcept { return entries_.end(); }

    size_type size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    void clear() noexcept { entries_.clear(); }
    void reserve(size_type n) { entries_.reserve(n); }

    iterator find(std::string_view key) {
        // A few entries are faster to scan than to bisect: most keys differ
        // in length, which settles the comparison without reading bytes.
        if (entries_.size() <= kScanLimit) {
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (sameShortText(it->first, key)) return it;
            }
            return entries_.end();
        }
        auto it = lowerBound(key);
        return it != entries_.end() && it->first == key ? it : entries_.end();
    }
    const_iterator find(std::string_view key) const { return const_cast<BasicPropertyMap*>(this)->find(key); }
    bool contains(std::string_view key) const { return find(key) != end(); }
    size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }

    Value& at(std::string_view key) {
        auto it = find(key);
        if (it == end()) throw std::out_of_range("The map has no key '" + std::string(key) + "'.");
        return it->second;
    }
    const Value& at(std::string_view key) const { return const_cast<BasicPropertyMap*>(this)->at(key); }

    // K is anything a std::string can be made of (std::string, string_view,
    // a literal); the key is copied or moved in only when it is new.
    template <class K>
    Value& operator[](K&& key) {
        return try_emplace(std::forward<K>(key)).first->second;
    }

    template <class K, class... Args>
    std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
        const std::string_view k(key);
        // Appending in key order is the decoder's and the builders' usual case.
        if (entries_.empty() || keyBefore(entries_.back().first, k)) {
            entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                                  std::forward_as_tuple(std::forward<Args>(args)...));
            return {std::prev(entries_.end()), true};
        }
        auto it = lowerBound(k);
        if (it != entries_.end() && it->first == k) return {it, false};
        it = entries_.emplace(it, std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                              std::forward_as_tuple(std::forward<Args>(args)...));
        return {it, true};
    }
    // Keeps the present value when the key exists, as std::unordered_map does.
    template <class K, class... Args>
    std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
        return try_emplace(std::forward<K>(key), std::forward<Args>(args)...);
    }
    std::pair<iterator, bool> insert(const value_type& entry) { return try_emplace(entry.first, entry.second); }
    std::pair<iterator, bool> insert(value_type&& entry) {
        return try_emplace(std::move(entry.first), std::move(entry.second));
    }
    template <std::input_iterator InputIt>
    void insert(InputIt first, InputIt last) {
        for (; first != last; ++first) try_emplace(first->first, first->second);
    }
    template <class K, class M>
    std::pair<iterator, bool> insert_or_assign(K&& key, M&& value) {
        auto [it, inserted] = try_emplace(std::forward<K>(key), std::forward<M>(value));
        if (!inserted) it->second = std::forward<M>(value);
        return {it, inserted};
    }

    iterator erase(const_iterator pos) { return entries_.erase(pos); }
    iterator erase(const_iterator first, const_iterator last) { return entries_.erase(first, last); }
    size_type erase(std::string_view key) {
        auto it = find(key);
        if (it == end()) return 0;
        entries_.erase(it);
        return 1;
    }

    // Both sides are sorted by key, so equal maps hold equal entries at the
    // same positions whatever order they were built in.
    friend bool operator==(const BasicPropertyMap& a, const BasicPropertyMap& b) { return a.entries_ == b.entries_; }

private:
    static constexpr size_type kScanLimit = 16;
    static constexpr size_t kShortKey = 16;

    // Bytewise, as std::string_view compares. Keys are mostly a few bytes
    // long: comparing those here beats a library call per key.
    static bool keyBefore(std::string_view a, std::string_view b) noexcept {
        const size_t n = a.size() < b.size() ? a.size() : b.size();
        if (n > kShortKey) return a < b;
        for (size_t i = 0; i < n; ++i) {
            const auto x = static_cast<unsigned char>(a[i]);
            const auto y = static_cast<unsigned char>(b[i]);
            if (x != y) return x < y;
        }
        return a.size() < b.size();
    }

    iterator lowerBound(std::string_view key) {
        return std::lower_bound(entries_.begin(), entries_.end(), key,
                                [](const value_type& e, std::string_view k) { return std::string_view(e.first) < k; });
    }

    // Bulk build: append everything, then sort once and keep the first entry
    // of each key, as inserting one by one would.
    template <class InputIt>
    void assign(InputIt first, InputIt last) {
        for (; first != last; ++first) entries_.emplace_back(first->first, first->second);
        const auto byKey = [](const value_type& a, const value_type& b) { return a.first < b.first; };
        if (!std::is_sorted(entries_.begin(), entries_.end(), byKey)) {
            std::stable_sort(entries_.begin(), entries_.end(), byKey);
        }
        const auto sameKey = [](const value_type& a, const value_type& b) { return a.first == b.first; };
        entries_.erase(std::unique(entries_.begin(), entries_.end(), sameKey), entries_.end());
    }

    std::vector<value_type> entries_;
};

// The entries of from whose keys are listed, for reads that ask only for a
// few keys of a map already in memory; absent keys are skipped.
template <class Value>
BasicPropertyMap<Value> selectKeys(const BasicPropertyMap<Value>& from, const std::vector<std::string>& keys) {
    BasicPropertyMap<Value> selected;
    for (const std::string& key : keys) {
        const auto it = from.find(key);
        if (it != from.end()) selected.insert_or_assign(key, it->second);
    }
    return selected;
}

} // namespace graph
