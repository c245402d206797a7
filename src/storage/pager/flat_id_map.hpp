#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace graph::storage {

// A hash map from entity id to V for the change registry, which holds up to
// millions of entries at a time and is asked on every read and write.
//
// Layout: the entries lie densely in fixed-size chunks, in insertion order,
// so growing never moves them and a whole map is freed a chunk at a time.
// A power-of-two array of buckets holds the position + 1 of the first entry
// of each chain (0: none). Beside each entry a small link holds the
// position + 1 of the next one in its chain and the low half of the
// entry's id, so that a chain is walked over the links alone and a lookup
// reads an entry only when it is most likely the one asked for. Erasing
// unlinks the entry and moves the last entry into its place, so entries
// stay dense and nothing is left behind to slow later lookups. The buckets
// double once there are more entries than buckets.
//
// Ids come mostly dense from the allocators and are often visited in
// order. Within each window of 2^bits consecutive ids the bucket is the id
// itself, rotated by a Fibonacci hash of the window's number: dense ids get
// a bucket each and neighbouring ids neighbouring buckets, while ids of
// different windows or with a large stride spread like hashed ones. A
// chain holds at most one id per window.
//
// Iteration visits every entry once, in insertion order until an erase
// moves the last entry. Inserting or growing the buckets never moves an
// entry, erasing moves only the last one. The id of an entry must never be
// changed through an iterator.
template <class V>
class FlatIdMap {
public:
    using key_type = int64_t;
    using mapped_type = V;
    using value_type = std::pair<int64_t, V>;
    using size_type = size_t;

private:
    struct Link {
        uint32_t next = 0;  // position + 1 of the next entry of the chain
        uint32_t low = 0;   // the low 32 bits of this entry's id
    };
    struct Chunk {
        std::vector<value_type> entries;
        std::vector<Link> links;  // as many as entries
    };
    // About 32 KiB of entries a chunk: few enough allocations for millions
    // of entries, below the size at which the allocator maps pages per call.
    static constexpr size_t kChunkShift = static_cast<size_t>(
        std::countr_zero(std::bit_floor(std::max<size_t>(16, (32u << 10) / sizeof(value_type)))));
    static constexpr size_t kChunkSize = size_t{1} << kChunkShift;
    static constexpr size_t kChunkMask = kChunkSize - 1;
    static constexpr int kMinBits = 4;
    // Positions + 1 live in 32 bits.
    static constexpr size_t kMaxSize = size_t{1} << 31;
    // Buckets this many go when the map is cleared; fewer stay for the next
    // round of changes.
    static constexpr size_t kKeptBuckets = size_t{1} << 14;

    // The bucket array, aligned to cache lines.
    class Buckets {
    public:
        Buckets() = default;
        explicit Buckets(size_t count)
            : data_(static_cast<uint32_t*>(::operator new(count * sizeof(uint32_t), std::align_val_t{64}))),
              count_(count) {
            zero();
        }
        Buckets(const Buckets& other) : Buckets(other.count_) {
            if (count_ != 0) std::memcpy(data_, other.data_, count_ * sizeof(uint32_t));
        }
        Buckets(Buckets&& other) noexcept
            : data_(std::exchange(other.data_, nullptr)), count_(std::exchange(other.count_, 0)) {}
        Buckets& operator=(Buckets other) noexcept {
            swap(other);
            return *this;
        }
        ~Buckets() {
            if (data_ != nullptr) ::operator delete(data_, std::align_val_t{64});
        }
        void swap(Buckets& other) noexcept {
            std::swap(data_, other.data_);
            std::swap(count_, other.count_);
        }
        size_t size() const { return count_; }
        uint32_t& operator[](size_t i) { return data_[i]; }
        uint32_t operator[](size_t i) const { return data_[i]; }
        const uint32_t* address(size_t i) const { return data_ + i; }
        void zero() {
            if (count_ != 0) std::memset(data_, 0, count_ * sizeof(uint32_t));
        }

    private:
        uint32_t* data_ = nullptr;
        size_t count_ = 0;
    };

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
    FlatIdMap(const FlatIdMap& other) : buckets_(other.buckets_), bits_(other.bits_), size_(other.size_) {
        // Copied chunk by chunk at full capacity, so that the copy grows like
        // the original without moving its entries.
        chunks_.reserve(other.chunks_.size());
        for (const Chunk& chunk : other.chunks_) {
            if (chunk.entries.empty()) break;
            Chunk copy;
            copy.entries.reserve(chunk.entries.capacity());
            copy.links.reserve(chunk.entries.capacity());
            copy.entries.insert(copy.entries.end(), chunk.entries.begin(), chunk.entries.end());
            copy.links = chunk.links;
            chunks_.push_back(std::move(copy));
        }
    }
    FlatIdMap(FlatIdMap&& other) noexcept
        : chunks_(std::move(other.chunks_)),
          buckets_(std::move(other.buckets_)),
          bits_(std::exchange(other.bits_, 0)),
          size_(std::exchange(other.size_, 0)) {
        other.chunks_.clear();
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
        buckets_.swap(other.buckets_);
        std::swap(bits_, other.bits_);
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

    // Hints for a run of lookups, which the memory can then serve side by
    // side instead of one miss after another: first the bucket of an id
    // some lookups ahead, then, once that is cached, the link and entry its
    // chain starts with.
    void prefetchBucket(int64_t id) const {
        if (size_ != 0) prefetch(buckets_.address(bucketOf(id)));
    }
    void prefetchChain(int64_t id) const {
        if (size_ == 0) return;
        if (const uint32_t p = buckets_[bucketOf(id)]; p != 0) {
            prefetch(&linkAt(p - 1));
            const char* entry = reinterpret_cast<const char*>(&entryAt(p - 1));
            for (size_t at = 0; at < sizeof(value_type); at += 64) prefetch(entry + at);
        }
    }

    // Inserts (id, V(args...)) unless the id has an entry; the flag says
    // whether it did.
    template <class... Args>
    std::pair<iterator, bool> try_emplace(int64_t id, Args&&... args) {
        if (const size_t pos = findPos(id); pos != kNone) return {iterator(this, pos), false};
        if (size_ >= kMaxSize) throw std::length_error("The map cannot hold more entries.");
        if (size_ + 1 > buckets_.size()) rehash(std::max(kMinBits, bits_ + 1));
        const size_t pos = size_;
        uint32_t& head = buckets_[bucketOf(id)];
        appendEntry(head, id, std::forward<Args>(args)...);
        head = static_cast<uint32_t>(pos + 1);
        return {iterator(this, pos), true};
    }
    template <class M>
    std::pair<iterator, bool> insert_or_assign(int64_t id, M&& value) {
        if (const size_t pos = findPos(id); pos != kNone) {
            entryAt(pos).second = std::forward<M>(value);
            return {iterator(this, pos), false};
        }
        return try_emplace(id, std::forward<M>(value));
    }
    V& operator[](int64_t id) { return try_emplace(id).first->second; }

    size_t erase(int64_t id) {
        if (size_ == 0) return 0;
        for (uint32_t* link = &buckets_[bucketOf(id)]; *link != 0; link = &linkAt(*link - 1).next) {
            const size_t pos = *link - 1;
            if (linkAt(pos).low == static_cast<uint32_t>(id) && entryAt(pos).first == id) {
                *link = linkAt(pos).next;
                removeUnlinked(pos);
                return 1;
            }
        }
        return 0;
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
        relink();
        return erased;
    }

    // The last entry in iteration order; the map must not be empty.
    value_type& back() { return entryAt(size_ - 1); }
    // Erases the last entry in iteration order, which moves no other.
    void pop_back() {
        const size_t last = size_ - 1;
        *linkTo(last) = linkAt(last).next;
        popEntry();
    }

    // Room for n entries without growing the buckets.
    void reserve(size_t n) {
        if (n > buckets_.size()) rehash(std::max(kMinBits, static_cast<int>(std::bit_width(n - 1))));
        chunks_.reserve((n + kChunkMask) >> kChunkShift);
    }

    // Drops every entry. A large map gives its memory back; a small one
    // keeps its buckets and first chunk for the next round.
    void clear() {
        if (buckets_.size() > kKeptBuckets) {
            FlatIdMap().swap(*this);
            return;
        }
        if (!chunks_.empty()) {
            chunks_.resize(1);
            chunks_[0].entries.clear();
            chunks_[0].links.clear();
        }
        buckets_.zero();
        size_ = 0;
    }

private:
    static constexpr size_t kNone = ~size_t{0};

    // g++ drops a prefetch of an address it computed through the bucket
    // hash; handing the address to an empty asm first keeps it.
    static void prefetch(const void* address) {
        asm volatile("" : : "r"(address));
        __builtin_prefetch(address);
    }

    static size_t bucketIn(int bits, int64_t id) {
        const auto u = static_cast<uint64_t>(id);
        const uint64_t rotation = ((u >> bits) * 0x9E3779B97F4A7C15ull) >> (64 - bits);
        return static_cast<size_t>((u + rotation) & ((uint64_t{1} << bits) - 1));
    }
    size_t bucketOf(int64_t id) const { return bucketIn(bits_, id); }

    value_type& entryAt(size_t pos) { return chunks_[pos >> kChunkShift].entries[pos & kChunkMask]; }
    const value_type& entryAt(size_t pos) const { return chunks_[pos >> kChunkShift].entries[pos & kChunkMask]; }
    Link& linkAt(size_t pos) { return chunks_[pos >> kChunkShift].links[pos & kChunkMask]; }
    const Link& linkAt(size_t pos) const { return chunks_[pos >> kChunkShift].links[pos & kChunkMask]; }

    size_t findPos(int64_t id) const {
        if (size_ == 0) return kNone;
        const auto low = static_cast<uint32_t>(id);
        for (uint32_t p = buckets_[bucketOf(id)]; p != 0;) {
            const Link& link = linkAt(p - 1);
            if (link.low == low && entryAt(p - 1).first == id) return p - 1;
            p = link.next;
        }
        return kNone;
    }

    // The link that holds pos + 1: its bucket or the previous entry's next.
    uint32_t* linkTo(size_t pos) {
        uint32_t* link = &buckets_[bucketOf(entryAt(pos).first)];
        while (*link != pos + 1) link = &linkAt(*link - 1).next;
        return link;
    }

    template <class... Args>
    void appendEntry(uint32_t next, int64_t id, Args&&... args) {
        const size_t chunk = size_ >> kChunkShift;
        if (chunk == chunks_.size()) {
            // The first chunk grows as a vector, so that small maps stay
            // small; later ones are allocated whole and never move.
            Chunk fresh;
            fresh.entries.reserve(chunk == 0 ? std::min<size_t>(4, kChunkSize) : kChunkSize);
            chunks_.push_back(std::move(fresh));
        }
        Chunk& target = chunks_[chunk];
        if (target.entries.size() == target.entries.capacity()) {
            target.entries.reserve(std::min(std::max<size_t>(4, 2 * target.entries.capacity()), kChunkSize));
        }
        // Room for the link first, so that nothing fails once the entry is in.
        target.links.reserve(target.entries.capacity());
        target.entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(id),
                                    std::forward_as_tuple(std::forward<Args>(args)...));
        target.links.push_back(Link{next, static_cast<uint32_t>(id)});
        ++size_;
    }

    // Destroys the last entry, already unlinked.
    void popEntry() {
        --size_;
        Chunk& chunk = chunks_[size_ >> kChunkShift];
        chunk.entries.pop_back();
        chunk.links.pop_back();
        // One empty chunk stays as a spare; more would only hold memory.
        if (chunk.entries.empty() && chunks_.size() > (size_ >> kChunkShift) + 2) chunks_.pop_back();
    }

    // Erases the entry at pos, already unlinked, moving the last one there.
    void removeUnlinked(size_t pos) {
        const size_t last = size_ - 1;
        if (pos != last) {
            *linkTo(last) = static_cast<uint32_t>(pos + 1);
            entryAt(pos) = std::move(entryAt(last));
            linkAt(pos) = linkAt(last);
        }
        popEntry();
    }

    void rehash(int bits) {
        Buckets fresh(size_t{1} << bits);
        buckets_.swap(fresh);
        bits_ = bits;
        relink();
    }
    // Every chain again from the entries, after the buckets or positions
    // changed.
    void relink() {
        buckets_.zero();
        for (size_t pos = 0; pos < size_; ++pos) {
            const int64_t id = entryAt(pos).first;
            uint32_t& head = buckets_[bucketOf(id)];
            linkAt(pos) = Link{head, static_cast<uint32_t>(id)};
            head = static_cast<uint32_t>(pos + 1);
        }
    }

    std::vector<Chunk> chunks_;
    Buckets buckets_;
    int bits_ = 0;  // log2(buckets_.size())
    size_t size_ = 0;
};

}  // namespace graph::storage
