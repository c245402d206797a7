#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/index.hpp"
#include "core/index_payload.hpp"
#include "core/property_value.hpp"

namespace graph::storage {
class IndexPageStore;
}

// What the tree does with one page beyond its codec: its entries and
// children with the blob chains of long keys and id lists followed and
// written, and the searches over its encoded payload. The page is the
// caller's copy; a changed page reaches the file only when the caller
// stores it, while the chains it writes are pending changes of the store
// at once.
namespace graph::index_page {

using StorePtr = std::shared_ptr<storage::IndexPageStore>;

// --- Entries of a leaf, blob chains followed -----------------------------
// Chains of a page are owned by (page id, Index). Every operation that
// searches takes the tree's comparator; its exceptions pass through before
// the page changes. A page whose keys and ids are all inline needs no store.

// The entries in payload order with the keys and ids read from their
// chains. A chain that does not hold what the page says throws
// std::runtime_error.
std::vector<Index::Entry> getAllEntries(const Index& page, const StorePtr& store);
// Writes entries in the order given. Keys and id lists over 32 bytes go to
// chains: one that already holds the bytes is kept, any other is replaced
// by a new chain, and chains no longer needed are deleted; the blob ids in
// entries are updated. Over 205 bytes: std::runtime_error before any chain
// is touched. A chain that cannot be written throws with the page and
// every chain as they were.
void setAllEntries(Index& page, std::vector<Index::Entry>& entries, const StorePtr& store);
// As above, and deletes the released chains (of entries that left the
// page for good) once the page is encoded; heads already gone are skipped.
void setAllEntries(Index& page, std::vector<Index::Entry>& entries, const StorePtr& store,
                   const std::vector<int64_t>& releasedChains);
// The ids stored under the key, in stored order; empty when none.
std::vector<int64_t> findValues(const Index& page, const PropertyValue& key, const StorePtr& store,
                                const Index::KeyComparator& less);
// How many ids the key holds, from the page alone (the id chain is not
// read); 0 when the key is absent.
uint64_t countValues(const Index& page, const PropertyValue& key, const StorePtr& store,
                     const Index::KeyComparator& less);
// Adds id under key (appended to the key's ids, or a new entry in key
// order). (true, {}) when the page took the pair or already held it;
// (false, every entry with the pair merged in) when the result would not
// fit, the page and its chains unchanged.
std::pair<bool, std::vector<Index::Entry>> tryInsertEntry(Index& page, const PropertyValue& key, int64_t id,
                                                          const StorePtr& store, const Index::KeyComparator& less);
// As tryInsertEntry, but always rewrites the page; a list that does not
// fit ends in the capacity error.
void insertEntry(Index& page, const PropertyValue& key, int64_t id, const StorePtr& store,
                 const Index::KeyComparator& less);
// Removes id from the key's ids, and the key with its chains when no id
// is left. False, and nothing written, when the pair is not stored.
bool removeEntry(Index& page, const PropertyValue& key, int64_t id, const StorePtr& store,
                 const Index::KeyComparator& less);

// --- Searches over the encoded payload --------------------------------------
// The answers of findChild, findValues and countValues under the order of
// the index comparator for the key's own type, read from the page bytes
// without decoding its entries. False, with nothing read beyond the page,
// when a stored key cannot be compared in place (a key in a chain, of
// another type, or damaged): the caller then takes the general search,
// which also reports the damage. Payload errors the general search would
// meet first are thrown the same way.
bool findChildInPlace(const Index& page, const PropertyValue& key, int64_t& childId);
bool findValuesInPlace(const Index& page, const PropertyValue& key, const StorePtr& store, std::vector<int64_t>& ids);
bool countValuesInPlace(const Index& page, const PropertyValue& key, uint64_t& count);
// Appends, in key order, the ids of the entries from lower on and, when
// upper is given, up to it (both inclusive). Nothing, and out unchanged,
// where the search in place does not apply; otherwise whether the walk
// goes on past this leaf (no key above upper was met).
std::optional<bool> appendRangeInPlace(const Index& page, const PropertyValue& lower, const PropertyValue* upper,
                                       const StorePtr& store, std::vector<int64_t>& out);

// The same searches on a page where it lies (Index::View), the key made
// ready once (KeyProbe); nothing here reads a blob chain, so they may run
// while the store holds the page.
using index_payload::KeyProbe;
bool findChildInPlace(const Index::View& page, const KeyProbe& key, int64_t& childId);
// Where the entry of a key lies in a leaf, found by one walk that checks
// the payload as decoding it does; nothing where the search in place does
// not apply.
struct LeafMatch {
    bool found = false;
    uint32_t count = 0;
    int64_t chainHead = 0;  // 0: the ids are inline
    size_t idsAt = 0;       // payload offset of inline ids
};
std::optional<LeafMatch> matchLeafInPlace(const Index::View& page, const KeyProbe& key);
// Appends a match's inline ids to out.
void appendInlineIds(const Index::View& page, const LeafMatch& match, std::vector<int64_t>& out);
// The ids of a leaf entry's id chain; a chain that does not hold count ids
// throws std::runtime_error.
std::vector<int64_t> readIdChain(const StorePtr& store, int64_t pageId, int64_t head, uint32_t count);
// An id list the range walk found in a chain, to be read once the page is
// no longer held: its ids go before ids[at].
struct ChainedIds {
    size_t at;
    int64_t head;
    uint32_t count;
    int64_t pageId;
};
// appendRangeInPlace on a view: inline ids go to ids, chained lists to
// chained.
std::optional<bool> collectRangeInPlace(const Index::View& page, const KeyProbe& lower, const KeyProbe* upper,
                                        std::vector<int64_t>& ids, std::vector<ChainedIds>& chained);
// Reads the chains and puts their ids in place, ids before from untouched.
void spliceChainedIds(const StorePtr& store, std::vector<int64_t>& ids, std::vector<ChainedIds>& chained,
                      size_t from);

// --- Children of an internal page ------------------------------------------
// The children, first (keyless) first, keys read from their chains.
std::vector<Index::ChildEntry> getAllChildren(const Index& page, const StorePtr& store);
// Writes children in the order given, with the chain rules of
// setAllEntries; the first child's key is not stored.
void setAllChildren(Index& page, std::vector<Index::ChildEntry>& children, const StorePtr& store);
void setAllChildren(Index& page, std::vector<Index::ChildEntry>& children, const StorePtr& store,
                    const std::vector<int64_t>& releasedChains);
// The child whose range holds the key: the last child whose separator is
// not greater than it; 0 for a page without children.
int64_t findChild(const Index& page, const PropertyValue& key, const StorePtr& store, const Index::KeyComparator& less);
// Inserts the child after every smaller separator and before an equivalent
// one; on a page without children it becomes the first child.
void addChild(Index& page, Index::ChildEntry& child, const StorePtr& store, const Index::KeyComparator& less);
// Removes the child whose separator is equivalent to key (never the first
// child) and the chain of its key.
bool removeChild(Index& page, const PropertyValue& key, const StorePtr& store, const Index::KeyComparator& less);
// Whether adding the child would take the page over 205 bytes. Reads no
// chain; false for a leaf.
bool wouldInternalOverflowOnAddChild(const Index& page, const Index::ChildEntry& child, const StorePtr& store);
// The separator of the child at position (1 to childCount - 1), read from
// its chain when it lies in one. std::logic_error for a leaf or a position
// without a separator.
PropertyValue getSeparator(const Index& page, size_t position, const StorePtr& store);

}  // namespace graph::index_page
