#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace graph::storage {

// A hash map from entity id to V for the change registry, which holds up to
// millions of entries at a time and is asked on every read and write.
//
// Layout: the entries (id, value) lie densely in fixed-size chunks, in
// insertion order, so growing never moves them and a whole map is freed a
// chunk at a time. An open-addressed index of 64-bit slots finds them: the
// low half of a slot is the entry's position + 1 (0: free slot), the high
// half the top 32 bits of the id's hash, from which the slot's home is
// known without touching the entry. Collisions probe linearly; an erase
// shifts later slots of the run back instead of leaving a tombstone, so
// lookups never slow down after erases, and moves the last entry into the
// erased one's place, so entries stay dense. The index doubles once three
// quarters of it are used.
//
// Iteration visits every entry once, in insertion order until an erase
// moves the last entry. Inserting never moves an entry and erasing moves
// only the last one; the rehash of a full index moves no entry at all.
// The id of an entry must never be changed through an iterator.
template <class V>
class FlatIdMap {
public:
    using key_type = int64_t;
    using mapped_type = V;
    using value_type = std::pair<int64_t, V>;
    using size_type = size_t;

private:
    using Chunk = std::vector<value_type>;
    // About 96 KiB of entries a chunk: few enough allocations for millions
    // of entries, below the size at which the allocator maps pages per call.
    static constexpr size_t kChunkShift =
        static_cast<size_t>(std::countr_zero(std::bit_floor(std::max<size_t>(16, (96u << 10) / sizeof(value_type)))));
    static constexpr size_t kChunkSize = size_t{1} << kChunkShift;
    static constexpr size_t kChunkMask = kChunkSize - 1;
    static constexpr size_t kMinSlots = 16;
    // Positions live in 32 bits and the index has at most 2^32 slots.
    static constexpr size_t kMaxSize = size_t{1} << 31;
    // An index this large goes when the map is cleared; a smaller one stays
    // for the next round of changes.
    static constexpr size_t kKeptSlots = size_t{1} << 14;

    template <bool Const>
    class Iter {
    public:
        using Map = std::conditional_t<Const, const FlatIdMap, FlatIdMap>;
        using iterator_category = std::forward_iterator_tag;
        using value_type = FlatIdMap::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;

        Iter() = default;
        Iter(Map* map, size_t pos) : map_(map), pos_(pos) {}
        // A mutable iterator converts to a const one.
        operator Iter<true>() const
            requires(!Const)
        {
            return Iter<true>(map_, pos_);
        }

        reference operator*() const { return map_->entryAt(pos_); }
        pointer operator->() const { return &map_->entryAt(pos_); }
        Iter& operator++() {
            ++pos_;
            return *this;
        }
        Iter operator++(int) {
            Iter before = *this;
            ++pos_;
            return before;
        }
        friend bool operator==(const Iter& a, const Iter& b) { return a.pos_ == b.pos_; }

    private:
        friend class FlatIdMap;
        Map* map_ = nullptr;
        size_t pos_ = 0;
    };

public:
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    FlatIdMap() = default;
    FlatIdMap(std::initializer_list<value_type> entries) {
        reserve(entries.size());
        for (const value_type& entry : entries) try_emplace(entry.first, entry.second);
    }
    FlatIdMap(const FlatIdMap& other) : slots_(other.slots_), shift_(other.shift_), size_(other.size_) {
        // Copied chunk by chunk at full capacity, so that the copy grows like
        // the original without moving its entries.
        chunks_.reserve(other.chunks_.size());
        for (const Chunk& chunk : other.chunks_) {
            if (chunk.empty()) break;
            Chunk copy;
            copy.reserve(chunk.capacity());
            copy.insert(copy.end(), chunk.begin(), chunk.end());
            chunks_.push_back(std::move(copy));
        }
    }
    FlatIdMap(FlatIdMap&& other) noexcept
        : chunks_(std::move(other.chunks_)),
          slots_(std::move(other.slots_)),
          shift_(std::exchange(other.shift_, 64)),
          size_(std::exchange(other.size_, 0)) {
        other.chunks_.clear();
        other.slots_.clear();
    }
    FlatIdMap& operator=(const FlatIdMap& other) {
        if (this != &other) {
            FlatIdMap copy(other);
            swap(copy);
        }
        return *this;
    }
    FlatIdMap& operator=(FlatIdMap&& other) noexcept {
        if (this != &other) {
            FlatIdMap taken(std::move(other));
            swap(taken);
        }
        return *this;
    }
    ~FlatIdMap() = default;

    void swap(FlatIdMap& other) noexcept {
        chunks_.swap(other.chunks_);
        slots_.swap(other.slots_);
        std::swap(shift_, other.shift_);
        std::swap(size_, other.size_);
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, size_); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size_); }

    iterator find(int64_t id) {
        const size_t pos = findPos(id);
        return iterator(this, pos == kNone ? size_ : pos);
    }
    const_iterator find(int64_t id) const {
        const size_t pos = findPos(id);
        return const_iterator(this, pos == kNone ? size_ : pos);
    }
    bool contains(int64_t id) const { return findPos(id) != kNone; }
    size_t count(int64_t id) const { return contains(id) ? 1 : 0; }
    const V& at(int64_t id) const {
        const size_t pos = findPos(id);
        if (pos == kNone) throw std::out_of_range("The map holds no entry for this id.");
        return entryAt(pos).second;
    }
    V& at(int64_t id) { return const_cast<V&>(std::as_const(*this).at(id)); }

    // Inserts (id, V(args...)) unless the id has an entry; the flag says
    // whether it did.
    template <class... Args>
    std::pair<iterator, bool> try_emplace(int64_t id, Args&&... args) {
        growFor(size_ + 1);
        const uint64_t hash = hashOf(id);
        size_t slot = homeOf(hash);
        for (;; slot = next(slot)) {
            const uint64_t s = slots_[slot];
            if (s == 0) break;
            if ((s >> 32) == (hash >> 32)) {
                const size_t pos = static_cast<size_t>(s & 0xffffffffu) - 1;
                if (entryAt(pos).first == id) return {iterator(this, pos), false};
            }
        }
        const size_t pos = size_;
        appendEntry(id, std::forward<Args>(args)...);
        slots_[slot] = (hash & ~uint64_t{0xffffffffu}) | (pos + 1);
        return {iterator(this, pos), true};
    }
    template <class M>
    std::pair<iterator, bool> insert_or_assign(int64_t id, M&& value) {
        auto result = try_emplace(id, std::forward<M>(value));
        if (!result.second) result.first->second = std::forward<M>(value);
        return result;
    }
    V& operator[](int64_t id) { return try_emplace(id).first->second; }

    size_t erase(int64_t id) {
        if (size_ == 0) return 0;
        const uint64_t hash = hashOf(id);
        for (size_t slot = homeOf(hash);; slot = next(slot)) {
            const uint64_t s = slots_[slot];
            if (s == 0) return 0;
            if ((s >> 32) == (hash >> 32)) {
                const size_t pos = static_cast<size_t>(s & 0xffffffffu) - 1;
                if (entryAt(pos).first == id) {
                    eraseAt(slot, pos);
                    return 1;
                }
            }
        }
    }

    // Erases every entry for which pred(entry) holds, in one pass.
    template <class Pred>
    size_t erase_if(Pred pred) {
        size_t kept = 0;
        for (size_t pos = 0; pos < size_; ++pos) {
            value_type& entry = entryAt(pos);
            if (pred(std::as_const(entry))) continue;
            if (kept != pos) entryAt(kept) = std::move(entry);
            ++kept;
        }
        const size_t erased = size_ - kept;
        if (erased == 0) return 0;
        while (size_ > kept) popEntry();
        reindex();
        return erased;
    }

    // The last entry in iteration order; the map must not be empty.
    value_type& back() { return entryAt(size_ - 1); }
    // Erases the last entry in iteration order, which moves no other.
    void pop_back() {
        const uint64_t hash = hashOf(back().first);
        const uint64_t want = size_;  // the last position + 1
        size_t slot = homeOf(hash);
        while ((slots_[slot] & 0xffffffffu) != want) slot = next(slot);
        eraseAt(slot, size_ - 1);
    }

    // Room for n entries without growing the index.
    void reserve(size_t n) {
        growFor(n);
        chunks_.reserve((n + kChunkMask) >> kChunkShift);
    }

    // Drops every entry. A large map gives its memory back; a small one
    // keeps its index and first chunk for the next round.
    void clear() {
        if (slots_.size() > kKeptSlots) {
            FlatIdMap().swap(*this);
            return;
        }
        if (!chunks_.empty()) {
            chunks_.resize(1);
            chunks_[0].clear();
        }
        std::fill(slots_.begin(), slots_.end(), 0);
        size_ = 0;
    }

private:
    static constexpr size_t kNone = ~size_t{0};

    // Fibonacci hashing: the top bits of the product spread dense and
    // strided ids alike over the index.
    static uint64_t hashOf(int64_t id) { return static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull; }
    size_t homeOf(uint64_t hash) const { return static_cast<size_t>(hash >> shift_); }
    size_t homeOfSlot(uint64_t slot) const { return static_cast<size_t>((slot & ~uint64_t{0xffffffffu}) >> shift_); }
    size_t next(size_t slot) const { return (slot + 1) & (slots_.size() - 1); }

    value_type& entryAt(size_t pos) { return chunks_[pos >> kChunkShift][pos & kChunkMask]; }
    const value_type& entryAt(size_t pos) const { return chunks_[pos >> kChunkShift][pos & kChunkMask]; }

    size_t findPos(int64_t id) const {
        if (size_ == 0) return kNone;
        const uint64_t hash = hashOf(id);
        for (size_t slot = homeOf(hash);; slot = next(slot)) {
            const uint64_t s = slots_[slot];
            if (s == 0) return kNone;
            if ((s >> 32) == (hash >> 32)) {
                const size_t pos = static_cast<size_t>(s & 0xffffffffu) - 1;
                if (entryAt(pos).first == id) return pos;
            }
        }
    }

    template <class... Args>
    void appendEntry(int64_t id, Args&&... args) {
        if (size_ >= kMaxSize) throw std::length_error("The map cannot hold more entries.");
        const size_t chunk = size_ >> kChunkShift;
        if (chunk == chunks_.size()) {
            // The first chunk grows as a vector, so that small maps stay
            // small; later ones are allocated whole and never move.
            Chunk fresh;
            fresh.reserve(chunk == 0 ? std::min<size_t>(4, kChunkSize) : kChunkSize);
            chunks_.push_back(std::move(fresh));
        }
        Chunk& target = chunks_[chunk];
        if (target.size() == target.capacity()) {
            target.reserve(std::min(std::max<size_t>(4, 2 * target.capacity()), kChunkSize));
        }
        target.emplace_back(std::piecewise_construct, std::forward_as_tuple(id),
                            std::forward_as_tuple(std::forward<Args>(args)...));
        ++size_;
    }

    // Destroys the last entry; its slot must be gone or about to be.
    void popEntry() {
        --size_;
        Chunk& chunk = chunks_[size_ >> kChunkShift];
        chunk.pop_back();
        // One empty chunk stays as a spare; more would only hold memory.
        if (chunk.empty() && chunks_.size() > (size_ >> kChunkShift) + 2) chunks_.pop_back();
    }

    // Frees slot and erases the entry at pos, moving the last entry there.
    void eraseAt(size_t slot, size_t pos) {
        // Close the gap: a later slot of the run moves back into the free
        // one unless the free one lies before its home.
        size_t hole = slot;
        for (size_t j = next(hole);; j = next(j)) {
            const uint64_t s = slots_[j];
            if (s == 0) break;
            const size_t mask = slots_.size() - 1;
            if (((j - homeOfSlot(s)) & mask) >= ((j - hole) & mask)) {
                slots_[hole] = s;
                hole = j;
            }
        }
        slots_[hole] = 0;

        const size_t last = size_ - 1;
        if (pos != last) {
            const uint64_t hash = hashOf(entryAt(last).first);
            size_t s = homeOf(hash);
            while ((slots_[s] & 0xffffffffu) != last + 1) s = next(s);
            entryAt(pos) = std::move(entryAt(last));
            slots_[s] = (slots_[s] & ~uint64_t{0xffffffffu}) | (pos + 1);
        }
        popEntry();
    }

    void growFor(size_t n) {
        if (n * 4 <= slots_.size() * 3) return;
        size_t slots = std::max(kMinSlots, slots_.size());
        while (n * 4 > slots * 3) slots *= 2;
        if (slots > (size_t{1} << 32)) throw std::length_error("The map cannot hold more entries.");
        rebuildIndex(slots);
    }

    // An index of the given size, from the tags of the present one: no
    // entry is touched.
    void rebuildIndex(size_t slots) {
        std::vector<uint64_t> fresh(slots, 0);
        const int shift = 64 - std::countr_zero(slots);
        for (const uint64_t s : slots_) {
            if (s != 0) placeInto(fresh, shift, s);
        }
        slots_.swap(fresh);
        shift_ = shift;
    }
    // The index again from the entries, after their positions changed.
    void reindex() {
        std::fill(slots_.begin(), slots_.end(), 0);
        for (size_t pos = 0; pos < size_; ++pos) {
            placeInto(slots_, shift_, (hashOf(entryAt(pos).first) & ~uint64_t{0xffffffffu}) | (pos + 1));
        }
    }
    static void placeInto(std::vector<uint64_t>& slots, int shift, uint64_t s) {
        const size_t mask = slots.size() - 1;
        size_t at = static_cast<size_t>((s & ~uint64_t{0xffffffffu}) >> shift);
        while (slots[at] != 0) at = (at + 1) & mask;
        slots[at] = s;
    }

    std::vector<Chunk> chunks_;
    std::vector<uint64_t> slots_;  // size 0 or a power of two
    int shift_ = 64;               // 64 - log2(slots_.size())
    size_t size_ = 0;
};

}  // namespace graph::storage
