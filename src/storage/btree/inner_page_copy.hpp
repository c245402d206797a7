#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/index.hpp"
#include "core/index_payload.hpp"

namespace graph::query::indexes {

// Copies of the internal pages of one tree manager's trees, as descents
// read them from the committed pages, so that a later descent by a reader of
// the committed state finds them without the page cache. A copy is taken
// only from a page whose checks passed and that was searched in place; its
// user runs the same checks and the same search on it.
//
// Readers (find) take no lock. Adders serialise on a mutex of their own;
// adds come only on misses. evict and reset need the tree alone: no find
// or add may run beside them (the tree manager calls them while its lock is
// held alone, or from writes its owner serialises against every lookup).
//
// Bounded: a page takes its fixed fields and the used part of its payload
// (about 190 bytes for a page of integer keys), and the pages with the slot
// tables (the current one and those a find may still read) at most
// kMaxBytes in all; once full, further pages are not copied until pages
// are evicted or the copy is reset.
class InnerPageCopy {
public:
    static constexpr size_t kMaxBytes = size_t{12} << 20;

    // Allocated with its payload bytes right behind it.
    struct Page {
        Index::View view;  // payload points at the bytes behind the page
        // Every separator an inline integer, the payload exactly their
        // items: the child for an integer key is then found by childFor,
        // with the answer of index_page::findChildInPlace and without its
        // check of each item's bytes, made once when the page was copied.
        bool integerSeparators = false;
        // The same for inline string separators (childForText).
        bool stringSeparators = false;

        // The last child whose separator is not above the key, the walk
        // ending at the first separator above it.
        int64_t childFor(int64_t key) const;
        int64_t childForText(const index_payload::KeyProbe& key) const;
    };

    InnerPageCopy() = default;
    ~InnerPageCopy();
    InnerPageCopy(const InnerPageCopy&) = delete;
    InnerPageCopy& operator=(const InnerPageCopy&) = delete;

    // The copy of the page, or null.
    const Page* find(int64_t id) const {
        const Table* t = table_.load(std::memory_order_acquire);
        if (t == nullptr) return nullptr;
        for (size_t i = slotOf(id, t->mask);; i = (i + 1) & t->mask) {
            const Page* p = t->slots[i].load(std::memory_order_acquire);
            if (p == nullptr) return nullptr;
            if (p->view.id == id) return p;
        }
    }
    // Copies an internal page read in the committed state by a reader of
    // the given snapshot version; a page copied already, or a full copy,
    // is left as it is.
    void add(const Index::View& page, uint64_t version);
    // Drops the page's copy. Needs the tree alone.
    void evict(int64_t id);
    // Drops every copy; from then on the copy stands for the stored pages
    // as stamp names them. Needs the tree alone.
    void reset(uint64_t stamp);

    // The store's count of foreign page changes the copy stands for
    // (UINT64_MAX before the first reset).
    uint64_t stamp() const { return stamp_.load(std::memory_order_acquire); }
    // The highest snapshot version a copied page was read in: a reader of
    // an older snapshot may not use the copy.
    uint64_t newestVersion() const { return newestVersion_.load(std::memory_order_acquire); }
    size_t size() const { return count_.load(std::memory_order_relaxed); }
    // The memory of the pages and slot tables, counted against kMaxBytes.
    size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

private:
    struct Table {
        size_t mask;
        std::atomic<const Page*>* slots;
    };
    static size_t slotOf(int64_t id, size_t mask) {
        return static_cast<size_t>((static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> 20) & mask;
    }
    static Table* makeTable(size_t capacity);
    static void freeTable(Table* t);
    static void place(Table& t, const Page* page);
    static size_t payloadBytes(const Index::View& page);
    static size_t charge(const Index::View& page);
    static void freePage(const Page* page);
    void clearAll();

    std::atomic<Table*> table_{nullptr};
    std::atomic<size_t> count_{0};
    std::atomic<size_t> bytes_{0};
    std::atomic<uint64_t> stamp_{UINT64_MAX};
    std::atomic<uint64_t> newestVersion_{0};
    // Serialises add; guards retired_.
    std::mutex addMutex_;
    // Tables replaced by a larger one, which a find may still be reading;
    // freed by the next evict or reset.
    std::vector<Table*> retired_;
};

} // namespace graph::query::indexes
