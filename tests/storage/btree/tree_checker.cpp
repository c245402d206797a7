/*
 * Walks a stored index tree from its root and reports the first rule it breaks. checkTree starts a
 * Walker, whose walk descends depth first, narrows the allowed key range at each separator and
 * collects pages, leaves, entries and chains in a TreeShape. The links between leaves are then
 * compared with the left-to-right order that the walk found. A broken rule throws, checkTree turns
 * the exception into its error text, and TreeIsValid turns that text into a test result.
 */
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include "core/blob.hpp"
#include "core/entity_type.hpp"
#include "core/serializer.hpp"
#include "storage/file/id_allocator.hpp"
#include "tree_fixture.hpp"

namespace graph::test {

// Head 0 means no chain, and a blob that comes back with id 0 does not exist.
bool IndexStorageTest::chainLive(int64_t head) const { return head != 0 && dm->getBlob(head).getId() != 0; }

std::string IndexStorageTest::image(int64_t id) const {
    std::ostringstream os(std::ios::binary);
    dm->getIndex(id).serialize(os);
    return os.str();
}

int64_t IndexStorageTest::maxId(EntityType type) const { return dm->getIdAllocator(type)->getCurrentMaxId(); }

namespace {

using query::indexes::IndexTreeManager;

// Refers to the caller's tree and data manager, so it must not outlive them. The two sets span the
// whole tree, so a Walker is good for one walk only.
struct Walker {
    const IndexTreeManager& tree;
    const std::shared_ptr<storage::DataManager>& dm;
    TreeShape shape;
    std::unordered_set<int64_t> seen;
    std::unordered_set<int64_t> chainSet;

    [[noreturn]] static void fail(const std::string& what) { throw std::runtime_error(what); }
    std::string at(int64_t id) const { return "page " + std::to_string(id) + ": "; }

    void chain(int64_t head, bool expected, int64_t id, const std::string& what) {
        // Fails in both directions: five ids with head 0 are as wrong as four ids with a chain.
        if ((head != 0) != expected) {
            fail(at(id) + what + (expected ? " should lie in a blob chain" : " should be inline"));
        }
        if (head == 0) return;
        if (dm->getBlob(head).getId() == 0) fail(at(id) + what + " names a chain that does not exist");
        // Keys, id lists and separators share this set, so a chain can have only one owner in the
        // whole tree.
        if (!chainSet.insert(head).second) fail(at(id) + "chain " + std::to_string(head) + " is named twice");
        shape.chains.push_back(head);
    }

    // Keys of the subtree must lie in [lo, hi); null bounds are open.
    void walk(int64_t id, int64_t parent, int level, const PropertyValue* lo, const PropertyValue* hi) {
        const auto& less = tree.getComparator();
        // Recorded before any child is visited, so a cycle among the pages ends here and not in
        // endless recursion.
        if (!seen.insert(id).second) fail(at(id) + "reached twice");
        const Index p = dm->getIndex(id);
        if (p.getId() != id) fail(at(id) + "does not exist");
        if (p.getTreeTag() != tree.getTreeTag()) fail(at(id) + "wrong tree tag");
        if (p.getParentId() != parent) fail(at(id) + "parent " + std::to_string(p.getParentId()) +
                                            " instead of " + std::to_string(parent));
        if (level >= 0 && p.getLevel() != level) fail(at(id) + "wrong level");
        if (p.getDataSize() > Index::PAYLOAD_SIZE) fail(at(id) + "data size over capacity");
        shape.pages.push_back(id);
        // Needs only less: a key equal to lo passes and one equal to hi fails, so a key equal to a
        // separator belongs to the child on its right.
        auto inBounds = [&](const PropertyValue& k) {
            return !(lo && less(k, *lo)) && !(hi && !less(k, *hi));
        };
        if (p.getNodeType() == Index::NodeType::LEAF) {
            if (p.getLevel() != 0) fail(at(id) + "leaf above level 0");
            const auto entries = index_page::getAllEntries(p, dm);
            for (size_t i = 0; i < entries.size(); ++i) {
                const Index::Entry& e = entries[i];
                // The order is strict, so a duplicate key fails as well.
                if (i > 0 && !less(entries[i - 1].key, e.key)) fail(at(id) + "entries out of order");
                if (!inBounds(e.key)) fail(at(id) + "key " + e.key.toString() + " outside its separators");
                if (e.values.empty()) fail(at(id) + "entry without ids");
                std::unordered_set<int64_t> ids(e.values.begin(), e.values.end());
                if (ids.size() != e.values.size()) fail(at(id) + "repeated id under " + e.key.toString());
                chain(e.keyBlobId, utils::getSerializedSize(e.key) > Index::MAX_INLINE_BYTES, id, "key");
                chain(e.valuesBlobId, e.values.size() > 4, id, "id list");
                shape.entries.push_back(e);
            }
            // Children are visited from left to right, so this list is in key order, which the
            // link check in checkTree relies on.
            shape.leaves.push_back(id);
            return;
        }
        if (p.getLevel() == 0) fail(at(id) + "internal page at level 0");
        const auto children = index_page::getAllChildren(p, dm);
        if (children.empty()) fail(at(id) + "internal page without children");
        if (children.front().keyBlobId != 0) fail(at(id) + "first child names a key chain");
        // Starts at 1 because the first child has no separator.
        for (size_t i = 1; i < children.size(); ++i) {
            const auto& k = children[i].key;
            if (i > 1 && !less(children[i - 1].key, k)) fail(at(id) + "separators out of order");
            if (!inBounds(k)) fail(at(id) + "separator " + k.toString() + " outside its range");
            chain(children[i].keyBlobId, utils::getSerializedSize(k) > Index::MAX_INLINE_BYTES, id, "separator");
        }
        for (size_t i = 0; i < children.size(); ++i) {
            // The first child inherits lo and the last one hi. With separators 10 and 20 and open
            // bounds, the ranges are below 10, [10, 20) and 20 upward. The pointers stay valid
            // because children lives until the recursion returns.
            const PropertyValue* clo = i == 0 ? lo : &children[i].key;
            const PropertyValue* chi = i + 1 < children.size() ? &children[i + 1].key : hi;
            walk(children[i].childId, id, p.getLevel() - 1, clo, chi);
        }
    }
};

} // namespace

TreeShape checkTree(const IndexTreeManager& tree, const std::shared_ptr<storage::DataManager>& dm, int64_t root,
                    std::string& error) {
    Walker w{tree, dm, {}, {}, {}};
    error.clear();
    if (root == 0) return w.shape;  // no tree yet
    try {
        const Index r = dm->getIndex(root);
        if (r.getId() == 0) throw std::runtime_error("root " + std::to_string(root) + " does not exist");
        // Leaves are at level 0, so a tree whose root is a leaf has height 1.
        w.shape.height = r.getLevel() + 1;
        w.walk(root, 0, r.getLevel(), nullptr, nullptr);
        const auto& leaves = w.shape.leaves;
        for (size_t i = 0; i < leaves.size(); ++i) {
            const Index leaf = dm->getIndex(leaves[i]);
            // The outermost leaves must have 0 on their open side.
            const int64_t prev = i == 0 ? 0 : leaves[i - 1];
            const int64_t next = i + 1 < leaves.size() ? leaves[i + 1] : 0;
            if (leaf.getPrevLeafId() != prev || leaf.getNextLeafId() != next) {
                throw std::runtime_error("leaf " + std::to_string(leaves[i]) + " is linked to " +
                                         std::to_string(leaf.getPrevLeafId()) + " / " +
                                         std::to_string(leaf.getNextLeafId()) + " instead of " +
                                         std::to_string(prev) + " / " + std::to_string(next));
            }
        }
    } catch (const std::exception& e) {
        // Also takes in errors thrown while a page is read or decoded. The returned shape then
        // holds only what was collected so far, so callers should look at error first.
        error = e.what();
    }
    return w.shape;
}

::testing::AssertionResult TreeIsValid(const IndexTreeManager& tree, const std::shared_ptr<storage::DataManager>& dm,
                                       int64_t root) {
    std::string error;
    checkTree(tree, dm, root, error);
    if (error.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << error;
}

} // namespace graph::test
