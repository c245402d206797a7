/*
 * Keeps trees of keys with id lists in store pages, where doubly linked leaves hold the entries
 * and internal pages the separators. Lookups first try descendInPlace, over pages where the store
 * holds them and with copy_ serving internal pages, and turn to decoded pages through descend when
 * that cannot answer. Changes edit page copies through index_page and store them with savePage; an
 * overfull leaf goes through splitLeaf and insertIntoParent up the tree, an underfull one through
 * handleUnderflow. Callers pass the root id in and, as a change may replace the root, must go on
 * with the id they get back.
 */
#include "storage/btree/index_tree_manager.hpp"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "core/blob.hpp"
#include "storage/btree/index_page.hpp"
#include "storage/btree/index_page_store.hpp"
#include "storage/chains/blob_chain_manager.hpp"

namespace graph::query::indexes {

namespace {

using index_payload::KeyProbe;
using NodeType = Index::NodeType;
using Entry = Index::Entry;
using ChildEntry = Index::ChildEntry;

constexpr uint64_t PAGE_CAPACITY = Index::PAYLOAD_SIZE;
// Leaves written by a batch keep room for later single insertions.
constexpr uint64_t BATCH_FILL_BYTES = 184;
// A page is tended to when isUnderflow holds for the first fraction, but it lends only when
// isUnderflow does not hold for the second. The gap matters because redistribute does not look at
// the lender again after taking an entry or child from it. Despite its name the first fraction
// also decides for internal pages, in mergeNodes.
constexpr double LEAF_UNDERFLOW = 0.4;
constexpr double LENDER_UNDERFLOW = 0.5;
constexpr uint8_t MAX_LEVEL = 255;

std::runtime_error treeDamaged(const std::string& what) {
    return std::runtime_error("Index tree is damaged: " + what);
}

std::string pageName(int64_t id) { return "page " + std::to_string(id); }

// The position doubles as the index of the child's separator, so callers use it to find the key on
// the child's left and the siblings on both sides. A page that names a parent which does not list
// it is damage, not a miss.
size_t childPosition(const std::vector<ChildEntry>& children, int64_t childId, const Index& parent) {
    for (size_t i = 0; i < children.size(); ++i) {
        if (children[i].childId == childId) return i;
    }
    throw treeDamaged(pageName(parent.getId()) + " does not list " + pageName(childId) + " as a child.");
}

// The split point nearest to the middle at which both halves fit a page.
template <class Item, class SizeOf>
size_t fittingSplit(const std::vector<Item>& items, size_t firstRight, SizeOf sizeOf) {
    // Tries the middle, then one step left, one step right, two steps left and so on. With five
    // items and firstRight 1 the order is 2, 1, 3, 4; split 0 is refused because the left half
    // would be empty. The middle itself is not compared with firstRight, so callers need at least
    // two items when firstRight is 1.
    const size_t n = items.size();
    size_t split = n / 2;
    auto fits = [&](size_t s) { return sizeOf(0, s) <= PAGE_CAPACITY && sizeOf(s, n) <= PAGE_CAPACITY; };
    if (fits(split)) return split;
    for (size_t delta = 1; delta < n; ++delta) {
        if (split >= delta && split - delta >= firstRight && fits(split - delta)) return split - delta;
        if (split + delta < n && fits(split + delta)) return split + delta;
    }
    throw std::runtime_error("FATAL: An index page cannot be split into two pages that fit.");
}

// What a child's checks need of the page that lists it.
struct ParentFacts {
    int64_t id = 0;
    uint8_t level = 0;
    NodeType nodeType = NodeType::LEAF;
};

// The checks below run on every page of every descent: each is a few
// compares inline, with the message made out of line where one fails.
[[noreturn, gnu::cold, gnu::noinline]] void throwBadRoot(int64_t root, const Index::View& page, uint32_t treeTag) {
    if (page.treeTag != treeTag) {
        throw treeDamaged("root " + pageName(root) + " carries tree tag " + std::to_string(page.treeTag) +
                          " instead of " + std::to_string(treeTag) + ".");
    }
    if (page.parentId != 0) {
        throw treeDamaged("root " + pageName(root) + " names " + pageName(page.parentId) + " as its parent.");
    }
    if ((page.level == 0) != (page.nodeType == NodeType::LEAF)) {
        throw treeDamaged(pageName(root) + " has level " + std::to_string(page.level) +
                          ", which does not fit its node type.");
    }
    // Reached only when the conditions here and in checkRoot have drifted apart; a condition added
    // there needs its message above.
    throw std::logic_error("throwBadRoot needs a root that fails a check.");
}

// Level 0 and the leaf type must go together. A page that becomes the root must have its parent
// link cleared, as collapseRoot does, or the next descent throws here.
inline void checkRoot(int64_t root, const Index::View& page, uint32_t treeTag) {
    if (page.treeTag != treeTag || page.parentId != 0 || (page.level == 0) != (page.nodeType == NodeType::LEAF))
        [[unlikely]] {
        throwBadRoot(root, page, treeTag);
    }
}

[[noreturn]] void throwNoRoot(int64_t root) {
    throw std::runtime_error("Index tree root " + pageName(root) + " does not exist.");
}

[[noreturn, gnu::cold, gnu::noinline]] void throwBadChildId(int64_t childId, const ParentFacts& parent) {
    if (parent.nodeType != NodeType::INTERNAL || parent.level == 0) {
        throw treeDamaged(pageName(parent.id) + " at level " + std::to_string(parent.level) +
                          " cannot have children.");
    }
    if (childId == 0) throw treeDamaged(pageName(parent.id) + " leads to no child page.");
    throw std::logic_error("throwBadChildId needs a child id that fails a check.");
}

// The checks of a child id before its page is read.
inline void checkChildId(int64_t childId, const ParentFacts& parent) {
    // Id 0 is what findChild gives for a page without children, so an empty internal page is
    // reported as damage here instead of being looked up in the store.
    if (parent.nodeType != NodeType::INTERNAL || parent.level == 0 || childId == 0) [[unlikely]] {
        throwBadChildId(childId, parent);
    }
}

[[noreturn]] void throwNoChild(int64_t childId, const ParentFacts& parent) {
    throw treeDamaged(pageName(parent.id) + " names child " + pageName(childId) + ", which does not exist.");
}

[[noreturn, gnu::cold, gnu::noinline]] void throwBadChild(int64_t childId, const Index::View& child,
                                                          const ParentFacts& parent, uint32_t treeTag) {
    if (child.treeTag != treeTag) {
        throw treeDamaged(pageName(childId) + " carries tree tag " + std::to_string(child.treeTag) + " instead of " +
                          std::to_string(treeTag) + ".");
    }
    if (child.level + 1 != parent.level) {
        throw treeDamaged(pageName(childId) + " has level " + std::to_string(child.level) + " under " +
                          pageName(parent.id) + " at level " + std::to_string(parent.level) + ".");
    }
    if ((child.level == 0) != (child.nodeType == NodeType::LEAF)) {
        throw treeDamaged(pageName(childId) + " has level " + std::to_string(child.level) +
                          ", which does not fit its node type.");
    }
    if (child.parentId != parent.id) {
        throw treeDamaged(pageName(childId) + " names " + pageName(child.parentId) + " as its parent, but " +
                          pageName(parent.id) + " lists it.");
    }
    throw std::logic_error("throwBadChild needs a child that fails a check.");
}

// The level is added to as an int, so a child at level 255 asks for 256 and matches no parent
// instead of wrapping to 0. The parent link must agree as well, which is why each change that
// moves a child to another page also has to save the child.
inline void checkChild(int64_t childId, const Index::View& child, const ParentFacts& parent, uint32_t treeTag) {
    if (child.treeTag != treeTag || child.level + 1 != parent.level ||
        (child.level == 0) != (child.nodeType == NodeType::LEAF) || child.parentId != parent.id) [[unlikely]] {
        throwBadChild(childId, child, parent, treeTag);
    }
}

[[noreturn]] void throwNoNextLeaf(int64_t nextId, int64_t leafId) {
    throw treeDamaged("leaf " + pageName(leafId) + " names next leaf " + pageName(nextId) + ", which does not exist.");
}

void checkNextLeaf(int64_t nextId, const Index::View& next, int64_t leafId, uint32_t treeTag) {
    if (next.nodeType != NodeType::LEAF || next.treeTag != treeTag) {
        throw treeDamaged("leaf " + pageName(leafId) + " names " + pageName(nextId) +
                          " as its next leaf, which is not a leaf of this tree.");
    }
    // The back link is checked on each step along the leaves, so a split or merge that changes a
    // next link must also save the following leaf with its new previous leaf, or range scans stop
    // here with an error.
    if (next.prevLeafId != leafId) {
        throw treeDamaged("leaf " + pageName(nextId) + " follows " + pageName(leafId) + " but names " +
                          pageName(next.prevLeafId) + " as its previous leaf.");
    }
}

// The descent of descend over pages where the store holds them, with the
// same checks: atLeaf(view) runs on the key's leaf and says whether it
// could answer there. False where a page on the way cannot be searched in
// place; the caller then takes the decoded pages, which give the same
// answer or name the damage the same way. With a copy, internal pages come
// from it where it holds them and are copied into it where it does not,
// once their checks passed and their search in place answered; the checks
// and the search run on a copied page as on the stored one.
template <class AtLeaf>
bool descendInPlace(const storage::IndexPageStore& store, uint32_t treeTag, int64_t root, const KeyProbe& key,
                    AtLeaf& atLeaf, InnerPageCopy* copy, uint64_t version) {
    // parent describes the page one step up. For the root it still has its default values, against
    // which checkChild would fail on any page, so isRoot selects the root's own checks instead.
    int64_t pageId = root;
    ParentFacts parent;
    bool isRoot = true;
    // Each step goes one level down (checkChild), so the walk ends.
    while (true) {
        bool searched = false;
        bool leaf = false;
        bool copyIt = false;
        int64_t childId = 0;
        ParentFacts facts;
        auto visit = [&](const Index::View& page) {
            if (isRoot) {
                checkRoot(pageId, page, treeTag);
            } else {
                checkChild(pageId, page, parent, treeTag);
            }
            if (page.nodeType == NodeType::LEAF) {
                leaf = true;
                searched = atLeaf(page);
                return;
            }
            // The view ends with the visit, so what the next step must know is copied out. It goes
            // to facts first because parent still has to describe the page above while this one is
            // being checked.
            facts = {page.id, page.level, page.nodeType};
            searched = index_page::findChildInPlace(page, key, childId);
        };
        if (const InnerPageCopy::Page* copied = copy != nullptr ? copy->find(pageId) : nullptr) {
            // A copied page that can answer for the key's type finds the child through its own
            // lookup, so the checks that visit would make are repeated by hand on this path. For
            // other keys the copied bytes are searched just as a stored page would be.
            const bool integers = copied->integerSeparators && key.type() == PropertyType::INTEGER;
            if (integers || (copied->stringSeparators && key.type() == PropertyType::STRING)) {
                const Index::View& page = copied->view;
                if (isRoot) {
                    checkRoot(pageId, page, treeTag);
                } else {
                    checkChild(pageId, page, parent, treeTag);
                }
                facts = {page.id, page.level, page.nodeType};
                childId = integers ? copied->childFor(key.integer()) : copied->childForText(key);
                searched = true;
            } else {
                visit(copied->view);
            }
        } else {
            // Taken while the store holds the page, added once it no longer
            // does (add may wait for another adder).
            Index::View staged;
            uint8_t stagedBytes[Index::PAYLOAD_SIZE];
            auto visitStored = [&](const Index::View& page) {
                visit(page);
                // Leaves never enter the copy, and savePage relies on that when it evicts internal
                // pages only. A page whose search did not apply is left out too.
                copyIt = copy != nullptr && searched && !leaf;
                if (copyIt) {
                    // The view points at bytes the store owns. They are copied first and staged is
                    // then aimed at the local array; without that last step add would read the
                    // store's bytes after the visit has ended.
                    staged = page;
                    std::memcpy(stagedBytes, page.payload, Index::PAYLOAD_SIZE);
                    staged.payload = stagedBytes;
                }
            };
            if (!store.visitIndexWith(pageId, visitStored)) {
                if (isRoot) throwNoRoot(pageId);
                throwNoChild(pageId, parent);
            }
            if (copyIt) copy->add(staged, version);
        }
        // Must come before the check of the child id: a search that does not apply can leave
        // childId at 0, and checkChildId would then report damage instead of letting the caller
        // fall back to the decoded pages.
        if (!searched) return false;
        if (leaf) return true;
        checkChildId(childId, facts);
        parent = facts;
        pageId = childId;
        isRoot = false;
    }
}

} // namespace

// Returns a strict order for one key type; two keys are taken as the same key when neither is less
// than the other. By that rule 0.0 and -0.0 share one entry. The searches in the page bytes must
// keep the same order, since descend mixes both kinds on one path.
KeyComparator makeComparator(PropertyType keyType) {
    switch (keyType) {
    case PropertyType::BOOLEAN:
        return [](const PropertyValue& a, const PropertyValue& b) {
            const bool x = a.get<bool>();
            const bool y = b.get<bool>();
            return !x && y;
        };
    // Both values are compared, never subtracted, so keys at the two ends of the 64-bit range
    // cannot overflow.
    case PropertyType::INTEGER:
        return [](const PropertyValue& a, const PropertyValue& b) {
            const int64_t x = a.get<int64_t>();
            return x < b.get<int64_t>();
        };
    case PropertyType::DOUBLE:
        // A plain < would make NaN equivalent to every key and break the
        // order of the tree; NaNs sort last instead, all equivalent.
        return [](const PropertyValue& a, const PropertyValue& b) {
            const double x = a.get<double>();
            const double y = b.get<double>();
            if (std::isnan(x)) return false;
            if (std::isnan(y)) return true;
            return x < y;
        };
    case PropertyType::STRING:
        // std::string compares char by char as unsigned values and knows no locale, so "Z" (90)
        // sorts before "a" (97), and a prefix sorts before the longer string.
        return [](const PropertyValue& a, const PropertyValue& b) {
            const std::string& x = a.get<std::string>();
            return x < b.get<std::string>();
        };
    default:
        throw std::logic_error("Unsupported key type for comparison.");
    }
}

// Sorts a copy by key and then by id, which puts equivalent keys side by side and equal ids next
// to each other, so one look at the last entry and its last id is enough to merge. The pairs
// (5,2), (3,1), (5,2), (5,1) become key 3 with ids 1 and key 5 with ids 1, 2.
std::vector<Entry> coalesceRawEntries(const std::vector<std::pair<PropertyValue, int64_t>>& pairs,
                                      const KeyComparator& less) {
    std::vector<std::pair<PropertyValue, int64_t>> sorted = pairs;
    std::sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
        if (less(a.first, b.first)) return true;
        if (less(b.first, a.first)) return false;
        return a.second < b.second;
    });
    std::vector<Entry> out;
    out.reserve(sorted.size());
    for (auto& [key, id] : sorted) {
        if (out.empty() || less(out.back().key, key) || less(key, out.back().key)) {
            Entry e;
            e.key = std::move(key);
            e.values.push_back(id);
            out.push_back(std::move(e));
        } else if (out.back().values.back() != id) {
            out.back().values.push_back(id);
        }
    }
    return out;
}

IndexTreeManager::IndexTreeManager(std::shared_ptr<storage::IndexPageStore> store, uint32_t treeTag,
                                   PropertyType keyType)
    : store_(std::move(store)), treeTag_(treeTag), keyType_(keyType), less_(makeComparator(keyType)) {
    // The initializers have run by now, so a key type without a comparator throws std::logic_error
    // before the store is looked at.
    if (!store_) throw std::invalid_argument("An index tree manager needs a data manager.");
}

// --- Page access --------------------------------------------------------------

Index IndexTreeManager::makePage(NodeType nodeType) const {
    // The page has id 0 until the store adds it. Blob chains are owned by page id, so callers make
    // the page here first and only then write long keys or id lists into it.
    Index page(0, nodeType, treeTag_);
    const storage::IndexPageStore::TreeWriteScope own;
    store_->addIndexEntity(page);
    // The id may have been an internal page's that another way deleted.
    copy_.evict(page.getId());
    return page;
}

void IndexTreeManager::savePage(const Index& page) const {
    // Marks the write as the tree's own, so that it does not raise the store's count of foreign
    // changes. A raised count would make copyForLookup throw away the whole copy, where evicting
    // this one page is enough.
    const storage::IndexPageStore::TreeWriteScope own;
    store_->updateIndexEntity(page);
    // A page never changes its node type, so a leaf was never copied.
    if (page.getNodeType() == NodeType::INTERNAL) copy_.evict(page.getId());
}

void IndexTreeManager::removePage(Index& page) const {
    // Taken before the deletion, because deleteIndex gets the page by a changeable reference and
    // the eviction still needs the id.
    const int64_t id = page.getId();
    const storage::IndexPageStore::TreeWriteScope own;
    store_->deleteIndex(page);
    copy_.evict(id);
}

// Gives the copy only when its content fits what this thread reads, and null otherwise, in which
// case the descent simply visits the stored pages. The caller's shared lock may be released and
// taken again on the way, so this has to be called before any page of the lookup is read.
InnerPageCopy* IndexTreeManager::copyForLookup(std::shared_lock<concurrent::ScalableSharedMutex>& lock,
                                               uint64_t& version) const {
    storage::IndexPageStore::CommittedView view;
    if (!store_->committedView(view)) return nullptr;
    if (copy_.stamp() != view.foreignChanges) {
        // A shared lock cannot be turned into an exclusive one, and asking for the exclusive one
        // while still holding it would block forever. The stamp is compared again under the
        // exclusive lock, since another lookup may have reset the copy in between.
        lock.unlock();
        {
            std::unique_lock alone(treeMutex_);
            if (copy_.stamp() != view.foreignChanges) copy_.reset(view.foreignChanges);
        }
        lock.lock();
        // Between the two locks further foreign changes may have been counted. The lookup then
        // goes on without the copy rather than trying again.
        if (!store_->committedView(view) || copy_.stamp() != view.foreignChanges) return nullptr;
    }
    // A snapshot older than the newest version the copy knows could be led by separators it must
    // not see yet, so it reads the stored pages.
    if (view.version < copy_.newestVersion()) return nullptr;
    version = view.version;
    return &copy_;
}

int64_t IndexTreeManager::createNewNode(NodeType nodeType) const { return makePage(nodeType).getId(); }

int64_t IndexTreeManager::initialize() const {
    std::unique_lock lock(treeMutex_);
    return createNewNode(NodeType::LEAF);
}

Index IndexTreeManager::readRoot(int64_t root) const {
    Index page = store_->getIndex(root);
    if (page.getId() == 0) throwNoRoot(root);
    checkRoot(root, Index::View::of(page), treeTag_);
    return page;
}

// The link is checked from both ends: the parent led here, and the child must name that parent. A
// child that is about to move therefore has to be read through its old parent, before its parent
// id is changed.
Index IndexTreeManager::readChild(int64_t childId, const Index& parent) const {
    const ParentFacts facts{parent.getId(), parent.getLevel(), parent.getNodeType()};
    checkChildId(childId, facts);
    Index child = store_->getIndex(childId);
    if (child.getId() == 0) throwNoChild(childId, facts);
    checkChild(childId, Index::View::of(child), facts, treeTag_);
    return child;
}

// Checks the upward link alone: tag, type and a level exactly one higher. Whether the parent lists
// the page in return comes out later, when childPosition looks for it.
Index IndexTreeManager::readParent(const Index& page) const {
    const int64_t parentId = page.getParentId();
    Index parent = store_->getIndex(parentId);
    if (parent.getId() == 0) {
        throw treeDamaged(pageName(page.getId()) + " names parent " + pageName(parentId) + ", which does not exist.");
    }
    if (parent.getTreeTag() != treeTag_ || parent.getNodeType() != NodeType::INTERNAL ||
        parent.getLevel() != page.getLevel() + 1) {
        throw treeDamaged(pageName(parentId) + " cannot be the parent of " + pageName(page.getId()) + " at level " +
                          std::to_string(page.getLevel()) + ".");
    }
    return parent;
}

Index IndexTreeManager::readSibling(int64_t siblingId, const Index& parent, const Index& page) const {
    Index sibling = readChild(siblingId, parent);
    if (sibling.getNodeType() != page.getNodeType()) {
        throw treeDamaged(pageName(siblingId) + " and " + pageName(page.getId()) + " are siblings of different kinds.");
    }
    return sibling;
}

Index IndexTreeManager::readNextLeaf(int64_t nextId, const Index& leaf) const {
    Index next = store_->getIndex(nextId);
    if (next.getId() == 0) throwNoNextLeaf(nextId, leaf.getId());
    checkNextLeaf(nextId, Index::View::of(next), leaf.getId(), treeTag_);
    return next;
}

// Each step goes one level down, so a walk ends after at most 256 pages.
Index IndexTreeManager::descend(int64_t root, const PropertyValue& key) const {
    Index page = readRoot(root);
    // Keys of the tree's own type are compared in the page bytes; the
    // comparator's order is the one those comparisons keep.
    const bool inPlace = key.getType() == keyType_;
    // The choice between the two searches is made anew on each page, so one long separator that
    // lies in a chain costs a general search on its own page only. A key of another type goes
    // through the comparator on each page.
    while (page.getNodeType() == NodeType::INTERNAL) {
        int64_t childId = 0;
        if (!inPlace || !index_page::findChildInPlace(page, key, childId))
            childId = index_page::findChild(page, key, store_, less_);
        page = readChild(childId, page);
    }
    return page;
}

// Besides the leaf this gives the first key that no longer belongs to it, as an exclusive bound,
// or nothing on the right edge of the tree. Deeper separators are tighter and replace the bound
// from above. With separators 10 and 20 in the root and 12 and 15 below, key 12 ends with bound
// 15, while key 17 takes the last child below and keeps 20.
int64_t IndexTreeManager::findLeafBounded(int64_t root, const PropertyValue& key,
                                          std::optional<PropertyValue>& upper) const {
    upper.reset();
    Index page = readRoot(root);
    const bool inPlace = key.getType() == keyType_;
    while (page.getNodeType() == NodeType::INTERNAL) {
        int64_t childId = 0;
        if (!inPlace || !index_page::findChildInPlace(page, key, childId))
            childId = index_page::findChild(page, key, store_, less_);
        // A child's range ends at the next separator of its page, or where
        // the page's own range ends.
        const std::vector<int64_t> ids = page.getChildIds();
        const auto at = std::find(ids.begin(), ids.end(), childId);
        const size_t position = static_cast<size_t>(at - ids.begin());
        if (at != ids.end() && position + 1 < ids.size()) upper = index_page::getSeparator(page, position + 1, store_);
        page = readChild(childId, page);
    }
    return page.getId();
}

// --- Lookups ----------------------------------------------------------------------

int64_t IndexTreeManager::findLeafNode(int64_t root, const PropertyValue& key) const {
    if (root == 0) return 0;
    return descend(root, key).getId();
}

std::vector<int64_t> IndexTreeManager::find(int64_t root, const PropertyValue& key) const {
    std::vector<int64_t> ids;
    find(root, key, ids);
    return ids;
}

// The leaf visit only records where the match lies and copies inline ids. A chained list is read
// after descendInPlace has returned, because a visit must not call back into the store. ids is
// cleared at the start, so an empty tree or an absent key leaves it empty.
void IndexTreeManager::find(int64_t root, const PropertyValue& key, std::vector<int64_t>& ids) const {
    ids.clear();
    std::shared_lock lock(treeMutex_);
    if (root == 0) return;
    if (key.getType() == keyType_) {
        // Searched where the pages lie; an id chain is read once the leaf
        // is no longer held.
        const KeyProbe probe(key);
        index_page::LeafMatch match;
        int64_t leafId = 0;
        auto atLeaf = [&](const Index::View& leaf) {
            const std::optional<index_page::LeafMatch> found = index_page::matchLeafInPlace(leaf, probe);
            if (!found) return false;
            match = *found;
            leafId = leaf.id;
            ids.clear();
            if (match.found && match.chainHead == 0) index_page::appendInlineIds(leaf, match, ids);
            return true;
        };
        uint64_t version = 0;
        InnerPageCopy* const copy = copyForLookup(lock, version);
        if (descendInPlace(*store_, treeTag_, root, probe, atLeaf, copy, version)) {
            // The chain belongs to the leaf, so its page id goes along with the head. The count
            // from the leaf says how many ids the chain has to hold, and a chain that holds
            // another number throws.
            if (match.found && match.chainHead != 0)
                ids = index_page::readIdChain(store_, leafId, match.chainHead, match.count);
            return;
        }
    }
    const Index leaf = descend(root, key);
    if (key.getType() == keyType_ && index_page::findValuesInPlace(leaf, key, store_, ids)) return;
    ids = index_page::findValues(leaf, key, store_, less_);
}

std::vector<int64_t> IndexTreeManager::findRange(int64_t root, const PropertyValue& lower,
                                                 const PropertyValue& upper) const {
    return collectFrom(root, lower, &upper);
}

std::vector<int64_t> IndexTreeManager::findFrom(int64_t root, const PropertyValue& lower) const {
    return collectFrom(root, lower, nullptr);
}

// Finds the leaf of the lower bound and follows the next links until a key above upper or the end
// of the chain. A null upper means no upper limit. The whole range is tried in place first; after
// that each decoded leaf still decides for itself which search it can take.
std::vector<int64_t> IndexTreeManager::collectFrom(int64_t root, const PropertyValue& lower,
                                                   const PropertyValue* upper) const {
    std::shared_lock lock(treeMutex_);
    std::vector<int64_t> out;
    if (root == 0) return out;
    if (lower.getType() == keyType_ && (upper == nullptr || upper->getType() == keyType_)) {
        uint64_t version = 0;
        InnerPageCopy* const copy = copyForLookup(lock, version);
        if (collectInPlace(root, lower, upper, out, copy, version)) return out;
        // The attempt may have collected ids from several leaves before it met one it could not
        // search. Keeping them would return those ids twice.
        out.clear();
    }
    Index leaf = descend(root, lower);
    // Most ranges end on their first leaf: the set is made on the first step.
    std::unordered_set<int64_t> visited;
    const bool inPlace = lower.getType() == keyType_ && (upper == nullptr || upper->getType() == keyType_);
    while (true) {
        const std::optional<bool> goesOn =
            inPlace ? index_page::appendRangeInPlace(leaf, lower, upper, store_, out) : std::nullopt;
        if (goesOn && !*goesOn) return out;
        if (!goesOn) {
            for (const Entry& e : index_page::getAllEntries(leaf, store_)) {
                if (less_(e.key, lower)) continue;
                // Keys rise along the chain, so the first key above upper ends the whole scan.
                // With lower 9 and upper 3, the first key that is not below 9 is already above 3,
                // and the result is empty.
                if (upper != nullptr && less_(*upper, e.key)) return out;
                out.insert(out.end(), e.values.begin(), e.values.end());
            }
        }
        const int64_t next = leaf.getNextLeafId();
        if (next == 0) return out;
        if (visited.empty()) visited.insert(leaf.getId());
        if (!visited.insert(next).second) {
            throw treeDamaged("the leaf chain loops back to " + pageName(next) + ".");
        }
        leaf = readNextLeaf(next, leaf);
    }
}

// Collects inline ids at once and notes each chained list with the place where its ids belong,
// then fills in all the chains at the end. A false result can leave part of the range in out,
// which the caller has to clear.
bool IndexTreeManager::collectInPlace(int64_t root, const PropertyValue& lower, const PropertyValue* upper,
                                      std::vector<int64_t>& out, InnerPageCopy* copy, uint64_t version) const {
    const KeyProbe low(lower);
    std::optional<KeyProbe> high;
    if (upper != nullptr) high.emplace(*upper);
    // Chained id lists are read once no page is held.
    std::vector<index_page::ChainedIds> chained;
    bool goesOn = false;
    int64_t leafId = 0;
    int64_t next = 0;
    auto collect = [&](const Index::View& leaf) {
        const std::optional<bool> more =
            index_page::collectRangeInPlace(leaf, low, high ? &*high : nullptr, out, chained);
        if (!more) return false;
        goesOn = *more;
        leafId = leaf.id;
        next = leaf.nextLeafId;
        return true;
    };
    if (!descendInPlace(*store_, treeTag_, root, low, collect, copy, version)) return false;
    // Most ranges end on their first leaf: the set is made on the first step.
    std::unordered_set<int64_t> visited;
    while (goesOn && next != 0) {
        if (visited.empty()) visited.insert(leafId);
        // The starting leaf is put in first, so a chain that leads 7, 9, 7 inserts 7 and 9 on the
        // first step and fails on the second, before leaf 7 is read again. The check of the back
        // link alone would accept such a ring when its previous links agree.
        if (!visited.insert(next).second) throw treeDamaged("the leaf chain loops back to " + pageName(next) + ".");
        // collect overwrites next and leafId inside the visit, so the id being visited is kept
        // apart for the lookup and for the error when the page is missing.
        const int64_t nextId = next;
        bool served = false;
        auto visit = [&](const Index::View& leaf) {
            checkNextLeaf(nextId, leaf, leafId, treeTag_);
            served = collect(leaf);
        };
        if (!store_->visitIndexWith(nextId, visit)) throwNoNextLeaf(nextId, leafId);
        if (!served) return false;
    }
    index_page::spliceChainedIds(store_, out, chained, 0);
    return true;
}

uint64_t IndexTreeManager::countValues(int64_t root, const PropertyValue& key) const {
    std::shared_lock lock(treeMutex_);
    if (root == 0) return 0;
    if (key.getType() == keyType_) {
        const KeyProbe probe(key);
        uint64_t count = 0;
        auto atLeaf = [&](const Index::View& leaf) {
            const std::optional<index_page::LeafMatch> found = index_page::matchLeafInPlace(leaf, probe);
            // An absent key is an answer too, count 0, and must not be mixed up with a leaf that
            // cannot be searched in place, which gives no match object at all. The id chain is not
            // read in either case.
            if (found) count = found->found ? found->count : 0;
            return found.has_value();
        };
        uint64_t version = 0;
        InnerPageCopy* const copy = copyForLookup(lock, version);
        if (descendInPlace(*store_, treeTag_, root, probe, atLeaf, copy, version)) return count;
    }
    const Index leaf = descend(root, key);
    uint64_t count = 0;
    if (key.getType() == keyType_ && index_page::countValuesInPlace(leaf, key, count)) return count;
    return index_page::countValues(leaf, key, store_, less_);
}

// Goes down the first child of each page to the leftmost leaf and takes keys along the next links,
// in rising order. Whole leaves are decoded, so the limit is tested inside a leaf as well as
// between leaves. A limit of 0 returns nothing, though the path to the first leaf is still read
// and checked.
std::vector<PropertyValue> IndexTreeManager::scanKeys(int64_t root, unsigned long limit) const {
    std::shared_lock lock(treeMutex_);
    std::vector<PropertyValue> out;
    if (root == 0) return out;
    Index page = readRoot(root);
    while (page.getNodeType() == NodeType::INTERNAL) {
        const std::vector<int64_t> ids = page.getChildIds();
        // A page without children passes id 0 on, which readChild reports as damage.
        page = readChild(ids.empty() ? 0 : ids.front(), page);
    }
    std::unordered_set<int64_t> visited{page.getId()};
    while (out.size() < limit) {
        for (Entry& e : index_page::getAllEntries(page, store_)) {
            if (out.size() >= limit) break;
            out.push_back(std::move(e.key));
        }
        const int64_t next = page.getNextLeafId();
        if (next == 0 || out.size() >= limit) break;
        if (!visited.insert(next).second) {
            throw treeDamaged("the leaf chain loops back to " + pageName(next) + ".");
        }
        page = readNextLeaf(next, page);
    }
    return out;
}

// Deletes the tree from the top down with a growing work list in place of recursion. Pages that
// are missing, already seen or do not match their link are skipped without an error, so a damaged
// tree is cleared as far as its links hold.
void IndexTreeManager::clear(int64_t root) const {
    if (root == 0) return;
    struct Pending {
        int64_t id;
        int64_t parentId;
        int level;  // expected level; -1 for the root
    };
    std::vector<Pending> pages{{root, 0, -1}};
    std::unordered_set<int64_t> visited;
    BlobChainManager chains(store_);
    auto dropChain = [&](int64_t head) {
        // Head 0 means the data is inline. A chain whose first blob is already gone is passed
        // over, so it does not stop the rest of the deletion.
        if (head != 0 && store_->getBlob(head).getId() != 0) chains.deleteBlobChain(head);
    };
    for (size_t pos = 0; pos < pages.size(); ++pos) {
        // Copied, not referenced, because the pushes below can move the vector's storage while the
        // entry is still in use.
        const Pending p = pages[pos];
        Index page = store_->getIndex(p.id);
        if (page.getId() == 0 || !visited.insert(page.getId()).second) continue;
        // A link that leads out of this tree is not followed, so a damaged
        // page can never make clear delete another tree's pages.
        if (page.getTreeTag() != treeTag_) continue;
        if (p.level >= 0 && (page.getParentId() != p.parentId || page.getLevel() != p.level)) continue;
        if (page.getNodeType() == NodeType::LEAF) {
            for (const Index::StoredEntry& s : page.decodeLeafPayload()) {
                dropChain(s.entry.keyBlobId);
                dropChain(s.entry.valuesBlobId);
            }
        } else {
            for (const ChildEntry& c : page.decodeInternalPayload()) {
                dropChain(c.keyBlobId);
                if (page.getLevel() > 0) pages.push_back({c.childId, page.getId(), page.getLevel() - 1});
            }
        }
        // Comes last, when the page's children and chains have been taken from its payload.
        removePage(page);
    }
}

// --- Insertion ----------------------------------------------------------------------

int64_t IndexTreeManager::insert(int64_t root, const PropertyValue& key, int64_t id) {
    if (root == 0) root = initialize();
    Index leaf = descend(root, key);
    // A pair that is already stored counts as taken as well. When it does not fit, the leaf is
    // unchanged and entries holds the complete list with the new pair, so splitLeaf can work from
    // it without reading the leaf again.
    auto [taken, entries] = index_page::tryInsertEntry(leaf, key, id, store_, less_);
    if (taken) {
        savePage(leaf);
    } else {
        splitLeaf(leaf, entries, root);
    }
    return root;
}

// The left half stays in the old page, so its id and the link from the previous leaf remain valid,
// and only the following leaf needs a new back link. The entries passed in replace the leaf's
// content, and root changes when the split reaches the top.
void IndexTreeManager::splitLeaf(Index& leaf, std::vector<Entry>& entries, int64_t& root) {
    if (entries.size() < 2) throw std::logic_error("A leaf split needs at least two entries.");
    // Running sums make the size of any range one subtraction. Sizes 40, 60, 50 and 70 give 0, 40,
    // 100, 150, 220, so a split at 2 costs 100 bytes on the left and 220 - 100 = 120 on the right.
    std::vector<uint64_t> prefix(entries.size() + 1, 0);
    for (size_t i = 0; i < entries.size(); ++i) prefix[i + 1] = prefix[i] + Index::getEntrySerializedSize(entries[i]);
    const size_t split =
        fittingSplit(entries, 1, [&](size_t from, size_t to) { return prefix[to] - prefix[from]; });
    std::vector<Entry> left(std::make_move_iterator(entries.begin()),
                            std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(split)));
    std::vector<Entry> right(std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(split)),
                             std::make_move_iterator(entries.end()));

    std::optional<Index> next;
    // Read and checked before the new page is made, so a broken link stops the split while nothing
    // has been written.
    if (leaf.getNextLeafId() != 0) next = readNextLeaf(leaf.getNextLeafId(), leaf);

    Index fresh = makePage(NodeType::LEAF);
    const int64_t freshId = fresh.getId();
    fresh.setNextLeafId(leaf.getNextLeafId());
    fresh.setPrevLeafId(leaf.getId());
    // The new page takes over its neighbour's parent id. insertIntoParent counts on this: when it
    // splits the parent and the new page stays in the left half, the id is already right and is
    // not written again.
    fresh.setParentId(leaf.getParentId());
    index_page::setAllEntries(fresh, right, store_);
    index_page::setAllEntries(leaf, left, store_);
    // The separator is the smallest key on the right. The descent takes the last child whose
    // separator is not greater than the key, so a search for exactly this key goes to the new
    // page.
    const PropertyValue separator = right.front().key;

    if (next) {
        next->setPrevLeafId(freshId);
        savePage(*next);
    }
    leaf.setNextLeafId(freshId);
    savePage(leaf);
    savePage(fresh);
    insertIntoParent(leaf, separator, freshId, root);
}

// Links a freshly split-off right page into the level above. There are three cases: no parent, so
// a new root is made; room in the parent; or a full parent, which is split and calls this again
// one level higher. Both pages must already be saved, since they are read back from the store by
// id.
void IndexTreeManager::insertIntoParent(Index& left, const PropertyValue& separator, int64_t rightId, int64_t& root) {
    if (left.getParentId() == 0) {
        // Levels are stored in 8 bits, so the level above 255 would wrap to 0 and look like a
        // leaf.
        if (left.getLevel() >= MAX_LEVEL) throw std::runtime_error("An index tree cannot grow beyond 255 levels.");
        Index newRoot = makePage(NodeType::INTERNAL);
        newRoot.setLevel(static_cast<uint8_t>(left.getLevel() + 1));
        Index leftPage = store_->getIndex(left.getId());
        Index rightPage = store_->getIndex(rightId);
        if (leftPage.getId() == 0 || rightPage.getId() == 0) {
            throw std::logic_error("Both halves of a split must exist before they get a parent.");
        }
        leftPage.setParentId(newRoot.getId());
        rightPage.setParentId(newRoot.getId());
        std::vector<ChildEntry> children(2);
        children[0].childId = leftPage.getId();
        children[1].key = separator;
        children[1].childId = rightId;
        index_page::setAllChildren(newRoot, children, store_);
        savePage(leftPage);
        savePage(rightPage);
        savePage(newRoot);
        // Brings the caller's copy in line with the page that was just saved through leftPage; a
        // later save of the old copy would otherwise undo the parent link.
        left.setParentId(newRoot.getId());
        root = newRoot.getId();
        return;
    }

    Index parent = readParent(left);
    ChildEntry added;
    added.key = separator;
    added.childId = rightId;
    if (!index_page::wouldInternalOverflowOnAddChild(parent, added, store_)) {
        Index rightPage = store_->getIndex(rightId);
        if (rightPage.getId() == 0) throw std::logic_error("The new right page of a split must exist.");
        index_page::addChild(parent, added, store_, less_);
        rightPage.setParentId(parent.getId());
        savePage(parent);
        savePage(rightPage);
        return;
    }

    std::vector<ChildEntry> children = index_page::getAllChildren(parent, store_);
    // The search starts at the second child because the first has no key to compare. The new child
    // lands before an equivalent separator, as addChild does it.
    auto at = std::lower_bound(children.begin() + (children.empty() ? 0 : 1), children.end(), separator,
                               [&](const ChildEntry& c, const PropertyValue& k) { return less_(c.key, k); });
    children.insert(at, added);
    const size_t m = children.size();
    // Child mid's key goes up; it is stored in neither half.
    const size_t mid = fittingSplit(children, 1, [&](size_t from, size_t to) {
        const std::vector<ChildEntry> half(children.begin() + static_cast<std::ptrdiff_t>(from),
                                           children.begin() + static_cast<std::ptrdiff_t>(to));
        return Index::getInternalSerializedSize(half);
    });
    const PropertyValue promoted = children[mid].key;
    // The promoted key gets a chain of its own in the page above if it needs one, so the chain it
    // had in this page is released once the page is encoded.
    const std::vector<int64_t> released{children[mid].keyBlobId};

    std::vector<ChildEntry> leftHalf(children.begin(), children.begin() + static_cast<std::ptrdiff_t>(mid));
    std::vector<ChildEntry> rightHalf;
    rightHalf.reserve(m - mid);
    ChildEntry first;
    first.childId = children[mid].childId;
    rightHalf.push_back(first);
    rightHalf.insert(rightHalf.end(), children.begin() + static_cast<std::ptrdiff_t>(mid + 1), children.end());

    // Every child that moves is read (and checked) before anything changes.
    std::vector<Index> moved;
    moved.reserve(rightHalf.size());
    for (const ChildEntry& c : rightHalf) {
        Index child = store_->getIndex(c.childId);
        if (child.getId() == 0) {
            throw treeDamaged(pageName(parent.getId()) + " names child " + pageName(c.childId) +
                              ", which does not exist.");
        }
        moved.push_back(std::move(child));
    }

    Index sibling = makePage(NodeType::INTERNAL);
    sibling.setParentId(parent.getParentId());
    sibling.setLevel(parent.getLevel());
    index_page::setAllChildren(sibling, rightHalf, store_);
    index_page::setAllChildren(parent, leftHalf, store_, released);
    // The children that moved still name the old parent, and checkChild would reject them on the
    // next descent. Those in the left half keep their parent and are not touched.
    for (Index& child : moved) {
        child.setParentId(sibling.getId());
        savePage(child);
    }
    savePage(parent);
    savePage(sibling);
    insertIntoParent(parent, promoted, sibling.getId(), root);
}

// Sorts and merges the pairs, finds the target leaf of each run of keys, and then rewrites each
// leaf once. All descents are done before the first leaf changes; the ids found stay valid because
// a split leaves the first part in the old page.
int64_t IndexTreeManager::insertBatch(int64_t root, const Pairs& pairs) {
    if (pairs.empty()) return root;
    std::unique_lock lock(treeMutex_);
    if (root == 0) root = createNewNode(NodeType::LEAF);
    std::vector<Entry> entries = coalesceRawEntries(pairs, less_);

    // The entries are in key order: one descent finds the leaf of a whole
    // run of them.
    std::map<int64_t, std::vector<Entry>> groups;
    std::optional<PropertyValue> upper;
    for (size_t i = 0; i < entries.size();) {
        // The first entry is taken without a test, which guarantees progress. The following ones
        // join it as long as they are below the exclusive bound, and without a bound all the
        // remaining entries belong to this leaf.
        std::vector<Entry>& group = groups[findLeafBounded(root, entries[i].key, upper)];
        do {
            group.push_back(std::move(entries[i++]));
        } while (i < entries.size() && (!upper || less_(entries[i].key, *upper)));
    }

    for (auto& [leafId, added] : groups) {
        // Read only now, as a split for an earlier group may have given this leaf another previous
        // leaf or another parent.
        Index leaf = store_->getIndex(leafId);
        if (leaf.getId() == 0 || leaf.getNodeType() != NodeType::LEAF) {
            throw treeDamaged(pageName(leafId) + " is no longer a leaf of the tree.");
        }
        std::vector<Entry> existing = index_page::getAllEntries(leaf, store_);
        std::vector<Entry> merged;
        merged.reserve(existing.size() + added.size());
        size_t i = 0, j = 0;
        while (i < existing.size() || j < added.size()) {
            if (j == added.size() || (i < existing.size() && less_(existing[i].key, added[j].key))) {
                merged.push_back(std::move(existing[i++]));
            } else if (i == existing.size() || less_(added[j].key, existing[i].key)) {
                merged.push_back(std::move(added[j++]));
            } else {
                // The stored entry is the one kept, so its key chain can stay in use. Its ids are
                // sorted and made unique: stored ids 7, 2 and new ids 2, 5 become 2, 5, 7.
                Entry e = std::move(existing[i++]);
                const Entry& more = added[j++];
                e.values.insert(e.values.end(), more.values.begin(), more.values.end());
                std::sort(e.values.begin(), e.values.end());
                e.values.erase(std::unique(e.values.begin(), e.values.end()), e.values.end());
                merged.push_back(std::move(e));
            }
        }

        // A leaf that still fits is written whole, even above BATCH_FILL_BYTES; the lower limit
        // applies only once the entries have to be spread over several leaves.
        if (Index::getLeafSerializedSize(merged) <= PAGE_CAPACITY) {
            index_page::setAllEntries(leaf, merged, store_);
            savePage(leaf);
            continue;
        }

        std::vector<std::vector<Entry>> runs(1);
        uint64_t runBytes = 0;
        for (Entry& e : merged) {
            const uint64_t size = Index::getEntrySerializedSize(e);
            // Entries of 100, 80 and 10 bytes make two runs, since 180 + 10 is over 184. The test
            // for an empty run keeps a single large entry from opening runs without end or leaving
            // an empty leaf.
            if (!runs.back().empty() && runBytes + size > BATCH_FILL_BYTES) {
                runs.emplace_back();
                runBytes = 0;
            }
            runBytes += size;
            runs.back().push_back(std::move(e));
        }

        index_page::setAllEntries(leaf, runs.front(), store_);
        savePage(leaf);
        // Only the id is kept from round to round. insertIntoParent may split the parent and save
        // the previous leaf with a new parent id, so prev has to be read from the store each time
        // or its save would bring back the old link.
        int64_t prevId = leaf.getId();
        for (size_t r = 1; r < runs.size(); ++r) {
            const PropertyValue separator = runs[r].front().key;
            Index fresh = makePage(NodeType::LEAF);
            fresh.setLevel(leaf.getLevel());
            index_page::setAllEntries(fresh, runs[r], store_);

            Index prev = store_->getIndex(prevId);
            std::optional<Index> next;
            if (prev.getNextLeafId() != 0) next = readNextLeaf(prev.getNextLeafId(), prev);
            fresh.setPrevLeafId(prev.getId());
            fresh.setNextLeafId(prev.getNextLeafId());
            fresh.setParentId(prev.getParentId());
            prev.setNextLeafId(fresh.getId());
            if (next) {
                next->setPrevLeafId(fresh.getId());
                savePage(*next);
            }
            savePage(prev);
            savePage(fresh);
            // The parent learns of each new leaf before the next one is made, so a full parent is
            // split step by step and each new leaf starts from its neighbour's current parent.
            insertIntoParent(prev, separator, fresh.getId(), root);
            prevId = fresh.getId();
        }
    }
    return root;
}

// --- Removal ----------------------------------------------------------------------

bool IndexTreeManager::remove(int64_t& root, const PropertyValue& key, int64_t id) {
    std::unique_lock lock(treeMutex_);
    if (root == 0) return false;
    Index leaf = descend(root, key);
    std::vector<Entry> entries = index_page::getAllEntries(leaf, store_);
    std::vector<int64_t> released;
    // Absent pairs end here with nothing written. released collects the chains of a key that goes
    // away completely; they are handed to setAllEntries, which deletes them once the page is
    // encoded.
    if (!Index::removeIdFromEntries(entries, key, id, less_, released)) return false;
    // An id list that falls to four ids moves back into the page and grows
    // by up to 24 bytes; when the leaf cannot hold that, it splits.
    if (Index::getLeafSerializedSize(entries) > PAGE_CAPACITY) {
        splitLeaf(leaf, entries, root);
        return true;
    }
    index_page::setAllEntries(leaf, entries, store_, released);
    savePage(leaf);
    // A leaf that is the root has no sibling to borrow from or merge with, so it may shrink down
    // to no entries at all.
    if (leaf.getId() == root) return true;
    if (leaf.isUnderflow(LEAF_UNDERFLOW)) handleUnderflow(leaf, root);
    return true;
}

// While the root is an internal page with a single child, that child takes its place and the tree
// loses a level. A root above one internal page that itself has one leaf goes away in two rounds,
// and the leaf becomes the root. At the end both references describe the page that is left.
void IndexTreeManager::collapseRoot(Index& rootPage, int64_t& root) {
    Index current = rootPage;
    while (current.getNodeType() == NodeType::INTERNAL && current.getChildCount() == 1) {
        const std::vector<int64_t> ids = current.getChildIds();
        Index child = readChild(ids.front(), current);
        // Cleared and saved before the old root is deleted, since checkRoot refuses a root that
        // names a parent.
        child.setParentId(0);
        savePage(child);
        root = child.getId();
        std::vector<ChildEntry> none;
        index_page::setAllChildren(current, none, store_);
        removePage(current);
        current = child;
    }
    rootPage = current;
}

// Tries the mildest step first: a loan from the right sibling, then from the left, then a merge
// with the right, then with the left. A refused loan or merge returns before anything is written,
// so the page copies and the child list read here stay valid for the next attempt.
void IndexTreeManager::handleUnderflow(Index& page, int64_t& root) {
    if (page.getParentId() == 0) {
        collapseRoot(page, root);
        return;
    }
    Index parent = readParent(page);
    const std::vector<ChildEntry> children = index_page::getAllChildren(parent, store_);
    const size_t i = childPosition(children, page.getId(), parent);
    // An only child has no sibling to turn to and is left as it is.
    if (children.size() < 2) return;

    std::optional<Index> right, left;
    if (i + 1 < children.size()) {
        right = readSibling(children[i + 1].childId, parent, page);
        if (!right->isUnderflow(LENDER_UNDERFLOW) && redistribute(page, *right, parent, false)) return;
    }
    if (i >= 1) {
        left = readSibling(children[i - 1].childId, parent, page);
        if (!left->isUnderflow(LENDER_UNDERFLOW) && redistribute(page, *left, parent, true)) return;
    }
    // A step that would overflow a page is skipped; the page stays underfull,
    // which breaks no invariant.
    if (right && mergeNodes(page, *right, parent, children[i + 1].key, root)) return;
    // A child's key is the border on its left. Merging into the left sibling therefore passes the
    // page's own key, while the merge with the right sibling passes the key of that sibling.
    if (left) mergeNodes(*left, page, parent, children[i].key, root);
}

// Moves one entry or child across the border to the page and adjusts the separator in the parent.
// All lists are changed as local copies first, so returning false leaves the three pages and their
// chains untouched.
bool IndexTreeManager::redistribute(Index& page, Index& sibling, Index& parent, bool fromLeft) {
    std::vector<ChildEntry> pc = index_page::getAllChildren(parent, store_);
    const size_t d = childPosition(pc, page.getId(), parent);
    // For d = 0 the subtraction wraps to a huge value, but the condition below catches that case
    // before s is used as an index.
    const size_t s = fromLeft ? d - 1 : d + 1;
    if ((fromLeft && d == 0) || s >= pc.size() || pc[s].childId != sibling.getId()) {
        throw std::logic_error("redistribute needs the page's direct sibling under the same parent.");
    }

    if (page.getNodeType() == NodeType::LEAF) {
        std::vector<Entry> pe = index_page::getAllEntries(page, store_);
        std::vector<Entry> se = index_page::getAllEntries(sibling, store_);
        if (se.size() < 2) return false;
        if (fromLeft) {
            pe.insert(pe.begin(), std::move(se.back()));
            se.pop_back();
            pc[d].key = pe.front().key;
        } else {
            pe.push_back(std::move(se.front()));
            se.erase(se.begin());
            // The separator has to equal the smallest key of the right-hand page. If the page
            // holds 1, 2 and its right sibling 5, 6, 7, key 5 moves over and the separator becomes
            // 6.
            pc[d + 1].key = se.front().key;
        }
        // The parent is measured as well, because the new separator can be longer than the old one
        // and push a nearly full parent over its capacity.
        if (Index::getLeafSerializedSize(pe) > PAGE_CAPACITY || Index::getLeafSerializedSize(se) > PAGE_CAPACITY ||
            Index::getInternalSerializedSize(pc) > PAGE_CAPACITY) {
            return false;
        }
        index_page::setAllEntries(page, pe, store_);
        index_page::setAllEntries(sibling, se, store_);
        index_page::setAllChildren(parent, pc, store_);
        savePage(parent);
        savePage(page);
        savePage(sibling);
        return true;
    }

    std::vector<ChildEntry> pcs = index_page::getAllChildren(page, store_);
    std::vector<ChildEntry> scs = index_page::getAllChildren(sibling, store_);
    if (scs.size() < 2 || pcs.empty()) return false;
    // Keys change places with their chains, so no chain is rewritten: the
    // lent key moves up into the parent and the parent's key moves down.
    int64_t movedId = 0;
    if (fromLeft) {
        // With left sibling A, 10:B, 20:C, separator 30 and page D, 40:E, child C moves over. Key
        // 20 goes up to the parent, 30 comes down to D, which had no key as the first child, and
        // the page becomes C, 30:D, 40:E.
        ChildEntry last = std::move(scs.back());
        scs.pop_back();
        ChildEntry down = std::move(pc[d]);
        pc[d].key = std::move(last.key);
        pc[d].keyBlobId = last.keyBlobId;
        pc[d].childId = down.childId;
        ChildEntry oldFirst;
        oldFirst.key = std::move(down.key);
        oldFirst.keyBlobId = down.keyBlobId;
        oldFirst.childId = pcs.front().childId;
        pcs.front() = oldFirst;
        ChildEntry newFirst;
        newFirst.childId = last.childId;
        pcs.insert(pcs.begin(), newFirst);
        movedId = last.childId;
    } else {
        // The mirror case: page A, 10:B, separator 20 and right sibling C, 30:D, 40:E become page
        // A, 10:B, 20:C, separator 30 and sibling D, 40:E. D is now a first child, so its key and
        // chain id are cleared after they have gone up.
        const ChildEntry first = scs.front();
        scs.erase(scs.begin());
        ChildEntry down = std::move(pc[d + 1]);
        pc[d + 1].key = std::move(scs.front().key);
        pc[d + 1].keyBlobId = scs.front().keyBlobId;
        pc[d + 1].childId = down.childId;
        scs.front().key = PropertyValue();
        scs.front().keyBlobId = 0;
        ChildEntry appended;
        appended.key = std::move(down.key);
        appended.keyBlobId = down.keyBlobId;
        appended.childId = first.childId;
        pcs.push_back(std::move(appended));
        movedId = first.childId;
    }
    if (Index::getInternalSerializedSize(pcs) > PAGE_CAPACITY ||
        Index::getInternalSerializedSize(scs) > PAGE_CAPACITY ||
        Index::getInternalSerializedSize(pc) > PAGE_CAPACITY) {
        return false;
    }
    // Has to be read while the child still names the sibling as its parent, since readChild checks
    // that link. A missing or damaged child also stops the loan here, before any page is changed.
    Index moved = readChild(movedId, sibling);
    index_page::setAllChildren(page, pcs, store_);
    index_page::setAllChildren(sibling, scs, store_);
    index_page::setAllChildren(parent, pc, store_);
    moved.setParentId(page.getId());
    savePage(moved);
    savePage(parent);
    savePage(page);
    savePage(sibling);
    return true;
}

// Moves everything from the right page into the left one, takes the right page out of the parent
// and deletes it. False means the result would not fit, with nothing written. After a merge the
// parent has one child fewer, so it may need the same treatment.
bool IndexTreeManager::mergeNodes(Index& left, Index& right, Index& parent, const PropertyValue& separator,
                                  int64_t& root) {
    std::vector<ChildEntry> pc = index_page::getAllChildren(parent, store_);
    const size_t r = childPosition(pc, right.getId(), parent);
    if (r == 0 || pc[r - 1].childId != left.getId()) {
        throw std::logic_error("mergeNodes needs two adjacent children of the same parent.");
    }
    const ChildEntry removed = pc[r];

    if (left.getNodeType() == NodeType::LEAF) {
        std::vector<Entry> merged = index_page::getAllEntries(left, store_);
        std::vector<Entry> moving = index_page::getAllEntries(right, store_);
        merged.insert(merged.end(), std::make_move_iterator(moving.begin()), std::make_move_iterator(moving.end()));
        if (Index::getLeafSerializedSize(merged) > PAGE_CAPACITY) return false;
        std::optional<Index> next;
        // The leaf after right must point back to left from now on. It is read before the changes,
        // so a broken link cannot leave the merge half done.
        if (right.getNextLeafId() != 0) next = readNextLeaf(right.getNextLeafId(), right);

        pc.erase(pc.begin() + static_cast<std::ptrdiff_t>(r));
        index_page::setAllEntries(left, merged, store_);
        index_page::setAllChildren(parent, pc, store_, {removed.keyBlobId});
        left.setNextLeafId(right.getNextLeafId());
        if (next) {
            next->setPrevLeafId(left.getId());
            savePage(*next);
        }
        savePage(parent);
        savePage(left);
        std::vector<Entry> none;
        index_page::setAllEntries(right, none, store_);
    } else {
        std::vector<ChildEntry> merged = index_page::getAllChildren(left, store_);
        std::vector<ChildEntry> moving = index_page::getAllChildren(right, store_);
        if (moving.empty()) throw treeDamaged("internal " + pageName(right.getId()) + " has no children.");
        // The separator comes down from the parent together with its chain.
        const bool reuse = removed.key == separator;
        ChildEntry down;
        down.key = separator;
        down.keyBlobId = reuse ? removed.keyBlobId : 0;
        down.childId = moving.front().childId;
        merged.push_back(std::move(down));
        merged.insert(merged.end(), moving.begin() + 1, moving.end());
        if (Index::getInternalSerializedSize(merged) > PAGE_CAPACITY) return false;

        std::vector<Index> children;
        children.reserve(moving.size());
        // All moving children are read through right while their parent links still name it; after
        // the loop below they name left.
        for (const ChildEntry& c : moving) children.push_back(readChild(c.childId, right));

        pc.erase(pc.begin() + static_cast<std::ptrdiff_t>(r));
        index_page::setAllChildren(left, merged, store_);
        std::vector<int64_t> released;
        if (!reuse) released.push_back(removed.keyBlobId);
        index_page::setAllChildren(parent, pc, store_, released);
        for (Index& child : children) {
            child.setParentId(left.getId());
            savePage(child);
        }
        savePage(parent);
        savePage(left);
        std::vector<ChildEntry> none;
        // right is emptied first, so that the page handed to the deletion no longer lists children
        // that now belong to left.
        index_page::setAllChildren(right, none, store_);
    }
    removePage(right);

    // A root is passed on whatever its fill, because it may be down to one child and collapse.
    // Other pages go up only when underfull. The two methods thus call each other one level higher
    // each time, and root is updated if the top level disappears.
    if (parent.getParentId() == 0 || parent.isUnderflow(LEAF_UNDERFLOW)) handleUnderflow(parent, root);
    return true;
}

} // namespace graph::query::indexes
