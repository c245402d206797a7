/*
 * Keeps private copies of internal index pages in an open-addressed hash table keyed by page id,
 * and picks the child for a key inside such a copy. A lookup reads the table pointer, then probes
 * slot by slot without a lock, while add builds a page completely before it publishes the pointer
 * with a release store. When the table grows, the old one is kept aside because a lookup may still
 * be walking it, and evict or reset frees it later. evict, reset and the destructor free memory at
 * once, so they need every other user to be gone.
 */
#include "storage/btree/inner_page_copy.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/binary_io.hpp"
#include "core/index_payload.hpp"
#include "core/property_value.hpp"

namespace graph::query::indexes {

namespace {

constexpr size_t kFirstCapacity = 64;
// Flags, tagged integer key, child id.
constexpr size_t kIntegerItem = 1 + 9 + 8;

// Compares the size first: 3 children need FIRST_CHILD_BYTES + 2 * 18 bytes, no more and no fewer.
// After that the loop can step through the items without a bounds check. The product is taken in
// 64 bits, so a huge childCount cannot wrap round to a matching size.
bool onlyIntegerSeparators(const Index::View& page) {
    if (page.nodeType != Index::NodeType::INTERNAL || page.childCount == 0 ||
        index_payload::FIRST_CHILD_BYTES + (uint64_t{page.childCount} - 1) * kIntegerItem != page.dataSize) {
        return false;
    }
    const uint8_t* at = page.payload + index_payload::FIRST_CHILD_BYTES;
    for (uint32_t i = 1; i < page.childCount; ++i, at += kIntegerItem) {
        if (at[0] != 0 || at[1] != static_cast<uint8_t>(PropertyType::INTEGER)) return false;
    }
    return true;
}

// Flags, tag and length, child id around each string separator's bytes.
constexpr size_t kStringFixed = 1 + 5 + 8;

// String items vary in length, so each one is measured against the bytes left before it is stepped
// over. A 5-byte separator takes 14 + 5 = 19 bytes.
bool onlyStringSeparators(const Index::View& page) {
    if (page.nodeType != Index::NodeType::INTERNAL || page.childCount == 0 ||
        page.dataSize < index_payload::FIRST_CHILD_BYTES) {
        return false;
    }
    const uint8_t* at = page.payload + index_payload::FIRST_CHILD_BYTES;
    const uint8_t* const end = page.payload + page.dataSize;
    for (uint32_t i = 1; i < page.childCount; ++i) {
        const size_t left = static_cast<size_t>(end - at);
        // The size test stands first because the flag, tag and length reads below need these 14
        // bytes to be there.
        if (left < kStringFixed || at[0] != 0 || at[1] != static_cast<uint8_t>(PropertyType::STRING)) return false;
        const uint64_t n = utils::loadLE<uint32_t>(reinterpret_cast<const char*>(at + 2));
        // Compared by subtraction, which cannot go below zero after the test above, so no pointer
        // is ever formed past the end.
        if (n > left - kStringFixed) return false;
        at += kStringFixed + n;
    }
    // Bytes left over after the last item also refuse the page.
    return at == end;
}

}  // namespace

// Walks without bounds checks, so it may be called only when stringSeparators is set:
// onlyStringSeparators has then stepped over the same items. In each item the length is at byte 2,
// the text at byte 6 and the child id right after the text.
int64_t InnerPageCopy::Page::childForText(const index_payload::KeyProbe& key) const {
    const uint8_t* const bytes = view.payload;
    const uint8_t* at = bytes + index_payload::FIRST_CHILD_BYTES;
    int64_t chosen = utils::loadLE<int64_t>(reinterpret_cast<const char*>(bytes));
    for (uint32_t i = 1; i < view.childCount; ++i) {
        const uint64_t n = utils::loadLE<uint32_t>(reinterpret_cast<const char*>(at + 2));
        if (key.compareText(at + 6, n) > 0) break;
        chosen = utils::loadLE<int64_t>(reinterpret_cast<const char*>(at + 6 + n));
        at += kStringFixed + n;
    }
    return chosen;
}

// Needs integerSeparators set, as it checks neither tag nor size. With first child A and
// separators 10 for B and 20 for C, key 9 gives A, key 10 gives B and key 25 gives C. A page with
// a single child skips the loop and gives that child.
int64_t InnerPageCopy::Page::childFor(int64_t key) const {
    const uint8_t* const bytes = view.payload;
    const uint8_t* at = bytes + index_payload::FIRST_CHILD_BYTES;
    int64_t chosen = utils::loadLE<int64_t>(reinterpret_cast<const char*>(bytes));
    for (uint32_t i = 1; i < view.childCount; ++i, at += kIntegerItem) {
        if (utils::loadLE<int64_t>(reinterpret_cast<const char*>(at + 2)) > key) break;
        chosen = utils::loadLE<int64_t>(reinterpret_cast<const char*>(at + 10));
    }
    return chosen;
}

InnerPageCopy::~InnerPageCopy() { clearAll(); }

// The capacity must be a power of two, since capacity - 1 serves as the bit mask for slots: 64
// gives mask 63. Relaxed stores are enough here because add publishes the table afterwards with a
// release store.
InnerPageCopy::Table* InnerPageCopy::makeTable(size_t capacity) {
    Table* t = new Table{capacity - 1, new std::atomic<const Page*>[capacity]};
    for (size_t i = 0; i < capacity; ++i) t->slots[i].store(nullptr, std::memory_order_relaxed);
    return t;
}

// Frees the slots but not the pages they point at, which a larger table may share.
void InnerPageCopy::freeTable(Table* t) {
    delete[] t->slots;
    delete t;
}

// Linear probing from the page's home slot, wrapping at the end. It needs a free slot to stop and
// does not look for a duplicate id; add sees to both. The release store lets a find that loads the
// pointer see the page's contents too.
void InnerPageCopy::place(Table& t, const Page* page) {
    size_t i = slotOf(page->view.id, t.mask);
    while (t.slots[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & t.mask;
    t.slots[i].store(page, std::memory_order_release);
}

// The used payload, and never less than the first child's id, which the
// searches read before they look at the size.
size_t InnerPageCopy::payloadBytes(const Index::View& page) {
    return std::max<size_t>(std::min<size_t>(page.dataSize, Index::PAYLOAD_SIZE), index_payload::FIRST_CHILD_BYTES);
}

// The page's block and the allocator's word or two.
size_t InnerPageCopy::charge(const Index::View& page) { return sizeof(Page) + payloadBytes(page) + 16; }

// add builds the page in a raw block with placement new, so the destructor and the release of the
// block are separate steps. The payload lies in the same block and goes with it.
void InnerPageCopy::freePage(const Page* page) {
    page->~Page();
    ::operator delete(const_cast<Page*>(page));
}

void InnerPageCopy::add(const Index::View& page, uint64_t version) {
    std::lock_guard lock(addMutex_);
    // Looked up again under the mutex: two readers can miss the same page and both come here, and
    // the second must not place it twice.
    if (find(page.id) != nullptr) return;
    Table* t = table_.load(std::memory_order_relaxed);
    // At most half full, so every probe of a find meets an empty slot.
    const size_t capacity = t == nullptr ? 0 : t->mask + 1;
    // 64 slots hold 32 pages; the 33rd gives 2 * 33 = 66 > 64 and doubles the table to 128.
    const bool grow = 2 * (count_.load(std::memory_order_relaxed) + 1) > capacity;
    const size_t grownCapacity = capacity == 0 ? kFirstCapacity : 2 * capacity;
    // A growing add pays for the new table as well. The old table stays counted until evict frees
    // it, and the limit is tested before anything is allocated.
    const size_t cost = charge(page) + (grow ? grownCapacity * sizeof(void*) : 0);
    if (bytes_.load(std::memory_order_relaxed) + cost > kMaxBytes) return;
    if (grow) {
        Table* grown = makeTable(grownCapacity);
        if (t != nullptr) {
            for (size_t i = 0; i <= t->mask; ++i) {
                // Both tables point at the same pages. A find still on the old table can only miss
                // pages added later.
                if (const Page* p = t->slots[i].load(std::memory_order_relaxed)) place(*grown, p);
            }
            retired_.push_back(t);
        }
        // Published only once it is filled, or a find could miss pages that were already copied.
        table_.store(grown, std::memory_order_release);
        t = grown;
    }
    const size_t n = payloadBytes(page);
    void* block = ::operator new(sizeof(Page) + n);
    Page* copy = new (block) Page;
    uint8_t* bytes = static_cast<uint8_t*>(block) + sizeof(Page);
    std::memcpy(bytes, page.payload, n);
    copy->view = page;
    // The view must point at the copied bytes before the separator checks run, so that they pass
    // judgement on the very bytes childFor and childForText will walk.
    copy->view.payload = bytes;
    copy->integerSeparators = onlyIntegerSeparators(copy->view);
    copy->stringSeparators = !copy->integerSeparators && onlyStringSeparators(copy->view);
    // Raised before the page is placed: a reader that finds the page and then asks for
    // newestVersion gets at least this page's version.
    if (version > newestVersion_.load(std::memory_order_relaxed))
        newestVersion_.store(version, std::memory_order_release);
    place(*t, copy);
    count_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(cost, std::memory_order_relaxed);
}

void InnerPageCopy::evict(int64_t id) {
    Table* t = table_.load(std::memory_order_relaxed);
    // With no find running, nobody can still be reading the replaced tables. Their slots come off
    // bytes_ as they were charged in add.
    for (Table* r : retired_) {
        bytes_.fetch_sub((r->mask + 1) * sizeof(void*), std::memory_order_relaxed);
        freeTable(r);
    }
    retired_.clear();
    if (t == nullptr) return;
    size_t i = slotOf(id, t->mask);
    for (;; i = (i + 1) & t->mask) {
        const Page* p = t->slots[i].load(std::memory_order_relaxed);
        if (p == nullptr) return;
        if (p->view.id == id) break;
    }
    const Page* const gone = t->slots[i].load(std::memory_order_relaxed);
    // Worked out from the copied view, which gives the same amount add charged, and before the
    // page is freed. The table's own share stays counted.
    bytes_.fetch_sub(charge(gone->view), std::memory_order_relaxed);
    freePage(gone);
    t->slots[i].store(nullptr, std::memory_order_relaxed);
    count_.fetch_sub(1, std::memory_order_relaxed);
    // The pages after it in its run go back where a probe finds them.
    for (size_t j = (i + 1) & t->mask;; j = (j + 1) & t->mask) {
        const Page* p = t->slots[j].load(std::memory_order_relaxed);
        if (p == nullptr) break;
        // Emptied before placing, or the page would meet itself while probing and end up in two
        // slots. With pages whose home slots are 5, 5 and 6 lying in 5, 6 and 7, evicting the
        // first moves the others to 5 and 6.
        t->slots[j].store(nullptr, std::memory_order_relaxed);
        place(*t, p);
    }
}

void InnerPageCopy::clearAll() {
    // Only the tables are freed here; their pages are also in the current table and are freed
    // once, through it.
    for (Table* r : retired_) freeTable(r);
    retired_.clear();
    Table* t = table_.load(std::memory_order_relaxed);
    if (t == nullptr) return;
    for (size_t i = 0; i <= t->mask; ++i) {
        if (const Page* p = t->slots[i].load(std::memory_order_relaxed)) freePage(p);
    }
    freeTable(t);
    // With no table left, the next add starts again at kFirstCapacity.
    table_.store(nullptr, std::memory_order_relaxed);
    count_.store(0, std::memory_order_relaxed);
    bytes_.store(0, std::memory_order_relaxed);
}

void InnerPageCopy::reset(uint64_t stamp) {
    clearAll();
    // No copied page remains, so no version restricts readers. The stamp goes last, with release,
    // so that whoever reads the new stamp also sees the cleared state.
    newestVersion_.store(0, std::memory_order_relaxed);
    stamp_.store(stamp, std::memory_order_release);
}

} // namespace graph::query::indexes
