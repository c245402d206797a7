/*
 * Builds B-trees page by page, with chosen keys and separators, to put internal pages right at the
 * point where a removal forces a rebalance. A nested shape is turned into linked pages, one key is
 * removed, and the tests then inspect the pages themselves: which child moved, which separator
 * went up or down, and whether key chains were reused. The last two tests cover a merge that is
 * too big for one page and must leave the pages as they were. Byte sizes are part of the setup, so
 * changing a key's length can change which path runs.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tree_fixture.hpp"

namespace graph::test {
namespace {

using query::indexes::IndexTreeManager;
using NodeType = Index::NodeType;

// A tree written page by page: a leaf lists its keys, an internal page its
// separators (one fewer than its children).
struct Shape {
    // Read only when there are no children; otherwise separators and children are used. Children
    // must all have the same depth, because height() follows just the first one.
    std::vector<std::string> keys;
    std::vector<std::string> separators;
    std::vector<Shape> children;
};

Shape leaf(std::vector<std::string> keys) { return {std::move(keys), {}, {}}; }
Shape node(std::vector<std::string> separators, std::vector<Shape> children) {
    return {{}, std::move(separators), std::move(children)};
}

class RebalanceTest : public IndexStorageTest {
protected:
    RebalanceTest() : tree(dm, 2, PropertyType::STRING) {}

    // Builds the shape and links its leaves; every key k gets the id ids[k].
    int64_t build(const Shape& shape) {
        std::vector<int64_t> leaves;
        // The root gets level height - 1, which puts leaves at level 0. Leaves are collected from
        // left to right.
        const int64_t root = buildPage(shape, 0, height(shape) - 1, leaves);
        // Linking needs a second pass, since a leaf's right neighbour has no id until it is
        // created. An id of 0 marks either end.
        for (size_t i = 0; i < leaves.size(); ++i) {
            Index p = page(leaves[i]);
            p.setPrevLeafId(i == 0 ? 0 : leaves[i - 1]);
            p.setNextLeafId(i + 1 < leaves.size() ? leaves[i + 1] : 0);
            dm->updateIndexEntity(p);
        }
        return root;
    }
    static int height(const Shape& s) { return s.children.empty() ? 1 : 1 + height(s.children.front()); }

    int64_t buildPage(const Shape& s, int64_t parent, int level, std::vector<int64_t>& leaves) {
        // The page is created before its children because they store its id as parent. The
        // recursion writes only pages below, so saving the local copy p at the end overwrites
        // nothing.
        const int64_t id = tree.createNewNode(s.children.empty() ? NodeType::LEAF : NodeType::INTERNAL);
        Index p = page(id);
        p.setParentId(parent);
        p.setLevel(static_cast<uint8_t>(level));
        if (s.children.empty()) {
            std::vector<Index::Entry> entries;
            for (const std::string& k : s.keys) {
                Index::Entry e;
                e.key = k;
                // Ids count up from 1 in order of first use; emplace leaves an existing entry
                // alone, so a repeated key keeps its id.
                e.values = {ids.emplace(k, static_cast<int64_t>(ids.size()) + 1).first->second};
                entries.push_back(e);
            }
            index_page::setAllEntries(p, entries, dm);
            leaves.push_back(id);
        } else {
            std::vector<Index::ChildEntry> kids;
            for (size_t i = 0; i < s.children.size(); ++i) {
                Index::ChildEntry c;
                // The first child has no separator. With separators b and c, child 1 gets b and
                // child 2 gets c.
                if (i > 0) c.key = s.separators[i - 1];
                c.childId = buildPage(s.children[i], id, level - 1, leaves);
                kids.push_back(c);
            }
            index_page::setAllChildren(p, kids, dm);
        }
        dm->updateIndexEntity(p);
        return id;
    }

    // Maps each page id to its image, so comparing two snapshots reveals changed pages as well as
    // added ones.
    std::map<int64_t, std::string> images() {
        std::map<int64_t, std::string> out;
        for (int64_t id = 1; id <= maxIndexId(); ++id) out[id] = image(id);
        return out;
    }
    Index::ChildEntry childAt(int64_t id, size_t i) { return index_page::getAllChildren(page(id), dm).at(i); }

    IndexTreeManager tree;
    std::map<std::string, int64_t> ids;
};

const std::string M(40, 'm');  // separators over 32 bytes live in chains
// Gives 40 characters for a one-digit n. Keep n below 10: as text, 10 would sort before 2.
std::string longKey(char c, int n) { return std::string(39, c) + std::to_string(n); }

TEST_F(RebalanceTest, RightSiblingLendsAChildAndTheKeysKeepTheirChains) {
    std::vector<std::string> rseps;
    std::vector<Shape> rkids{leaf({M})};
    for (int i = 1; i <= 6; ++i) {
        rseps.push_back(longKey('r', i));
        rkids.push_back(leaf({longKey('r', i)}));
    }
    int64_t root = build(node({M}, {node({"b", "c"}, {leaf({"0"}), leaf({"b"}), leaf({"c"})}), node(rseps, rkids)}));
    ASSERT_TRUE(TreeIsValid(tree, dm, root));
    const int64_t left = childAt(root, 0).childId, right = childAt(root, 1).childId;
    // Seven children: 8 bytes for the first, which has no key, and 17 for each of the six with a
    // chained separator, 110 in all.
    ASSERT_EQ(page(right).getDataSize(), 8u + 6 * 17);
    // Chain ids are noted before the removal so the checks can tell a chain that moved from one
    // copied to a new place.
    const int64_t parentChain = childAt(root, 1).keyBlobId;
    const int64_t lentChain = childAt(right, 1).keyBlobId;
    const int64_t lentChild = childAt(right, 0).childId;
    const int64_t blobs = maxId(EntityType::Blob);

    // Emptying leaf "c" merges it away; the left internal page underflows.
    ASSERT_TRUE(tree.remove(root, "c", ids["c"]));
    EXPECT_TRUE(TreeIsValid(tree, dm, root));
    // The keys rotate through the root: the right page's first separator moves up, and the old
    // root separator M moves down to sit before the lent child.
    EXPECT_EQ(childAt(root, 1).key, PropertyValue(longKey('r', 1)));
    EXPECT_EQ(childAt(root, 1).keyBlobId, lentChain);
    EXPECT_EQ(page(left).getChildIds().back(), lentChild);
    EXPECT_EQ(index_page::getAllChildren(page(left), dm).back().key, PropertyValue(M));
    EXPECT_EQ(index_page::getAllChildren(page(left), dm).back().keyBlobId, parentChain);
    // The lent leaf must point to its new parent as well, or later walks up from it would reach
    // the wrong page.
    EXPECT_EQ(page(lentChild).getParentId(), left);
    EXPECT_EQ(maxId(EntityType::Blob), blobs);  // no chain was rewritten
    EXPECT_EQ(tree.find(root, M), std::vector<int64_t>{ids[M]});
}

// Mirror of the previous case: removing "o" shrinks the right page, the left page's last separator
// goes up to the root, and M comes down.
TEST_F(RebalanceTest, LeftSiblingLendsItsLastChild) {
    std::vector<std::string> lseps;
    std::vector<Shape> lkids{leaf({"0"})};
    for (int i = 1; i <= 6; ++i) {
        lseps.push_back(longKey('a', i));
        lkids.push_back(leaf({longKey('a', i)}));
    }
    int64_t root = build(node({M}, {node(lseps, lkids), node({"n", "o"}, {leaf({M}), leaf({"n"}), leaf({"o"})})}));
    const int64_t left = childAt(root, 0).childId, right = childAt(root, 1).childId;
    const int64_t lentChild = page(left).getChildIds().back();
    // Index 6 is the last of the seven children, the one about to be lent.
    const int64_t lentChain = childAt(left, 6).keyBlobId;
    const int64_t parentChain = childAt(root, 1).keyBlobId;

    ASSERT_TRUE(tree.remove(root, "o", ids["o"]));
    EXPECT_TRUE(TreeIsValid(tree, dm, root));
    EXPECT_EQ(childAt(root, 1).key, PropertyValue(longKey('a', 6)));
    EXPECT_EQ(childAt(root, 1).keyBlobId, lentChain);
    EXPECT_EQ(page(right).getChildIds().front(), lentChild);
    // The right page's former first child had no separator; now in second place, it needs one and
    // takes M with its chain.
    EXPECT_EQ(childAt(right, 1).key, PropertyValue(M));
    EXPECT_EQ(childAt(right, 1).keyBlobId, parentChain);
    EXPECT_EQ(page(lentChild).getParentId(), right);
    EXPECT_EQ(tree.find(root, longKey('a', 6)), std::vector<int64_t>{ids[longKey('a', 6)]});
}

// Left internal page 81 bytes after a merge below it, right 101 bytes: the
// merge would need 81 + 41 + 93 = 215 bytes, and the right page cannot lend.
class FailingMergeTest : public RebalanceTest {
protected:
    // An inline separator costs 14 bytes plus its length, so 27 characters take 41. After "dd"
    // goes, the left page holds 8 + 41 + 16 + 16 = 81 bytes; the right one holds 8 + 41 + 37 + 15
    // = 101. In a merge, S comes down as the key of the right page's first child, so 41 replaces
    // that child's 8 and 93 remain.
    const std::string A = std::string(27, 'a');
    const std::string N = "n" + std::string(26, 'n');
    const std::string O = "o" + std::string(22, 'o');
    const std::string S = "m" + std::string(26, 'm');

    int64_t buildTree() {
        return build(node({S}, {node({A, "bb", "cc", "dd"},
                                     {leaf({"0"}), leaf({A}), leaf({"bb"}), leaf({"cc"}), leaf({"dd"})}),
                                node({N, O, "q"}, {leaf({S}), leaf({N}), leaf({O}), leaf({"q"})})}));
    }
};

TEST_F(FailingMergeTest, MergeThatDoesNotFitChangesNothing) {
    int64_t root = buildTree();
    const int64_t left = childAt(root, 0).childId, right = childAt(root, 1).childId;
    ASSERT_TRUE(tree.remove(root, "dd", ids["dd"]));
    ASSERT_EQ(page(left).getDataSize(), 81u);
    ASSERT_EQ(page(right).getDataSize(), 101u);
    // Taken after the removal, so the comparison covers only the direct mergeNodes call below.
    const auto before = images();
    const int64_t blobs = maxId(EntityType::Blob);
    Index l = page(left), r = page(right), p = page(root);
    EXPECT_FALSE(tree.mergeNodes(l, r, p, S, root));
    // Compares stored pages, not the local copies l, r and p, so a partial write before the
    // refusal would show up.
    EXPECT_EQ(images(), before);
    EXPECT_EQ(maxId(EntityType::Blob), blobs);
}

TEST_F(FailingMergeTest, RemovalLeavesTheUnderfullPageValid) {
    int64_t root = buildTree();
    const int64_t right = childAt(root, 1).childId;
    // The removal may change the left side only; an equal root image means its separator and child
    // ids also stayed put.
    const std::string rightBefore = image(right);
    const std::string rootBefore = image(root);
    ASSERT_TRUE(tree.remove(root, "dd", ids["dd"]));
    EXPECT_TRUE(TreeIsValid(tree, dm, root));
    EXPECT_EQ(image(right), rightBefore);
    EXPECT_EQ(image(root), rootBefore);
    for (const auto& [key, id] : ids) {
        EXPECT_EQ(tree.find(root, key), key == "dd" ? std::vector<int64_t>{} : std::vector<int64_t>{id}) << key;
    }
    // Once the left page shrinks to 65 bytes the merge fits (199 bytes) and
    // the root collapses into the merged page.
    const int64_t left = childAt(root, 0).childId;
    ASSERT_TRUE(tree.remove(root, "cc", ids["cc"]));
    // remove() updates root through its argument. The left page keeps its id and becomes the root,
    // while the right page is released.
    EXPECT_EQ(root, left);
    EXPECT_FALSE(pageLive(right));
    EXPECT_TRUE(TreeIsValid(tree, dm, root));
}

} // namespace
} // namespace graph::test
