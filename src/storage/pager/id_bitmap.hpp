#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace graph::storage {

// A set of the dense low ids the allocators hand out, one bit per id below
// kLimit, for sets asked on every write of a large transaction where a hash
// set missed the cache each time. Clearing costs what was set since the last
// clear, not the id range; the bits stay allocated for the next round.
// Ids outside the range are never members: callers keep those elsewhere or
// take the slow road for them.
class IdBitmap {
public:
    static constexpr int64_t kLimit = int64_t{1} << 26;
    static bool covers(int64_t id) { return id >= 0 && id < kLimit; }

    bool contains(int64_t id) const {
        if (!covers(id)) return false;
        const auto word = static_cast<size_t>(id) / 64;
        return word < words_.size() && (words_[word] >> (id % 64) & 1) != 0;
    }
    // Only for covered ids.
    void insert(int64_t id) {
        const auto word = static_cast<size_t>(id) / 64;
        if (word >= words_.size()) words_.resize(std::max(word + 1, 2 * words_.size()), 0);
        if (words_[word] == 0) used_.push_back(static_cast<uint32_t>(word));
        words_[word] |= uint64_t{1} << (id % 64);
    }
    void erase(int64_t id) {
        if (!covers(id)) return;
        const auto word = static_cast<size_t>(id) / 64;
        // The word stays listed in used_: clearing it again is harmless.
        if (word < words_.size()) words_[word] &= ~(uint64_t{1} << (id % 64));
    }
    void clear() {
        for (const uint32_t word : used_) words_[word] = 0;
        used_.clear();
    }

private:
    std::vector<uint64_t> words_;
    // Words set since the last clear; a word emptied by erase and set again
    // is listed twice, which clear does not mind.
    std::vector<uint32_t> used_;
};

}  // namespace graph::storage
