#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/index.hpp"
#include "core/property_value.hpp"
#include "storage/btree/inner_page_copy.hpp"
#include "util/scalable_shared_mutex.hpp"

namespace graph::storage {
class IndexPageStore;
}

namespace graph::query::indexes {

using KeyComparator = Index::KeyComparator;

// A strict weak order on keys of one type: booleans false before true,
// integers and doubles numerically (every NaN after all numbers and
// equivalent to each other NaN), strings byte by byte. Operands of another
// alternative throw std::bad_variant_access. Key types other than boolean,
// integer, double and string throw std::logic_error.
KeyComparator makeComparator(PropertyType keyType);

// The pairs as entries in ascending key order, one per key, each key's ids
// ascending without repeats, no blob ids.
std::vector<Index::Entry> coalesceRawEntries(const std::vector<std::pair<PropertyValue, int64_t>>& pairs,
                                             const KeyComparator& less);

// The B+tree algorithms over index pages of one tree tag and one key type.
// The manager keeps no root: every operation takes the root page id, and
// those that can replace the root hand the new one back (0 = no tree).
//
// Invariants kept: leaves hold entries in key order, one per key, each with
// at least one id, and form a doubly linked chain in key order; an internal
// page's first child is keyless and each further child leads to the keys from
// its separator (inclusive) to the next one; every non-root page names as
// parent the page that lists it, children sit one level below their parent,
// and every page carries the manager's tree tag.
//
// Damaged trees end in std::runtime_error, never a hang: every descent checks
// each child's existence, tag, level and parent, walks up the tree check the
// levels, and the leaf chain is walked with a visited set.
//
// Lookups by readers of the committed pages (see
// IndexPageStore::committedView) take the internal pages they meet from the
// manager's InnerPageCopy where it holds them, and copy those it lacks. The
// manager's own writes evict the internal pages they change; any other write
// of an index page (the store counts those) resets the copy at the next
// lookup. Stored pages change only when a write transaction is saved, which
// no read-only transaction runs beside.
class IndexTreeManager {
public:
    using Pairs = std::vector<std::pair<PropertyValue, int64_t>>;

    IndexTreeManager(std::shared_ptr<storage::IndexPageStore> store, uint32_t treeTag, PropertyType keyType);

    uint32_t getTreeTag() const { return treeTag_; }
    PropertyType getKeyType() const { return keyType_; }
    const KeyComparator& getComparator() const { return less_; }
    // How many internal pages the copy holds now.
    size_t copiedInnerPages() const { return copy_.size(); }

    // Adds an empty page of the kind with the manager's tag; returns its id.
    int64_t createNewNode(Index::NodeType nodeType) const;
    // The root of a new tree: one empty leaf.
    int64_t initialize() const;

    // The leaf whose range holds the key; 0 for root 0.
    int64_t findLeafNode(int64_t root, const PropertyValue& key) const;
    // The ids stored under the key, in stored order.
    std::vector<int64_t> find(int64_t root, const PropertyValue& key) const;
    // The same into ids, which it replaces: a caller that keeps the vector
    // looks up again without allocating.
    void find(int64_t root, const PropertyValue& key, std::vector<int64_t>& ids) const;
    // The ids of every key from lower to upper, both inclusive, in key order.
    std::vector<int64_t> findRange(int64_t root, const PropertyValue& lower, const PropertyValue& upper) const;
    // The ids of every key from lower on, in key order.
    std::vector<int64_t> findFrom(int64_t root, const PropertyValue& lower) const;
    // How many ids the key holds, read from its leaf without its id chain.
    uint64_t countValues(int64_t root, const PropertyValue& key) const;
    // At most limit keys in ascending order.
    std::vector<PropertyValue> scanKeys(int64_t root, unsigned long limit) const;
    // Deletes every page of the tree and every chain its pages reference.
    // Links that do not lead to a page of this tree are not followed.
    void clear(int64_t root) const;

    // Adds the pair (kept once when stored already); returns the root. Takes
    // no lock: the owner serialises it against all other operations.
    int64_t insert(int64_t root, const PropertyValue& key, int64_t id);
    // Adds all pairs in one pass, new leaves filled to 184 bytes; returns the
    // root.
    int64_t insertBatch(int64_t root, const Pairs& pairs);
    // Removes the pair and rebalances; false when it was not stored. root
    // follows a root collapse (or a split, when a shrinking id list moves
    // back into a full leaf).
    bool remove(int64_t& root, const PropertyValue& key, int64_t id);

    // --- Steps of insertion and removal (no lock; used by the above) -------
    // Splits an overflowing leaf whose entries (with the new pair) are given.
    void splitLeaf(Index& leaf, std::vector<Index::Entry>& entries, int64_t& root);
    // Puts (separator, rightId) into left's parent, splitting upward.
    void insertIntoParent(Index& left, const PropertyValue& separator, int64_t rightId, int64_t& root);
    // Rebalances a page that fell under its fill threshold.
    void handleUnderflow(Index& page, int64_t& root);
    // Moves one entry or child from the sibling to the page. False, and
    // nothing changed, when a page would not fit the result.
    bool redistribute(Index& page, Index& sibling, Index& parent, bool fromLeft);
    // Merges right into left and deletes right. False, and nothing changed,
    // when the merged page would not fit.
    bool mergeNodes(Index& left, Index& right, Index& parent, const PropertyValue& separator, int64_t& root);

private:
    // Values of the keys from lower on, up to upper when it is given.
    std::vector<int64_t> collectFrom(int64_t root, const PropertyValue& lower, const PropertyValue* upper) const;
    // collectFrom over the pages where they lie; false, out partly filled,
    // where a page cannot be searched in place. copy as copyForLookup gave it.
    bool collectInPlace(int64_t root, const PropertyValue& lower, const PropertyValue* upper,
                        std::vector<int64_t>& out, InnerPageCopy* copy, uint64_t version) const;
    Index readRoot(int64_t root) const;
    Index readChild(int64_t childId, const Index& parent) const;
    Index readParent(const Index& page) const;
    Index readSibling(int64_t siblingId, const Index& parent, const Index& page) const;
    Index readNextLeaf(int64_t nextId, const Index& leaf) const;
    Index makePage(Index::NodeType nodeType) const;
    // The leaf whose range holds the key, every page on the way checked.
    Index descend(int64_t root, const PropertyValue& key) const;
    // As findLeafNode, and the first key above the leaf's range (empty for
    // the last leaf): every key from key up to it belongs to the same leaf.
    int64_t findLeafBounded(int64_t root, const PropertyValue& key, std::optional<PropertyValue>& upper) const;
    void collapseRoot(Index& rootPage, int64_t& root);
    // The store writes of the tree, as its own (TreeWriteScope), with the
    // copy of an internal page evicted.
    void savePage(const Index& page) const;
    void removePage(Index& page) const;
    // The copy a lookup of the calling thread may use, with the thread's
    // snapshot version; null when the thread does not read the committed
    // pages or its snapshot is older than a copied page. lock holds
    // treeMutex_ shared; a copy that the store's foreign changes made stale
    // is reset first, with the lock let go and treeMutex_ taken alone for
    // the reset.
    InnerPageCopy* copyForLookup(std::shared_lock<concurrent::ScalableSharedMutex>& lock, uint64_t& version) const;

    std::shared_ptr<storage::IndexPageStore> store_;
    // Guards every tree of this manager: lookups share it, removal, batch
    // insertion and initialize hold it alone. Not recursive.
    mutable concurrent::ScalableSharedMutex treeMutex_;
    mutable InnerPageCopy copy_;
    uint32_t treeTag_;
    PropertyType keyType_;
    KeyComparator less_;
};

} // namespace graph::query::indexes
