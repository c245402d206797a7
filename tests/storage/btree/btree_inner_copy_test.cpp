// Lookups by a reader of the committed pages take the internal pages from
// the tree manager's copy: they must answer as the plain descent after every
// kind of change the tree makes, and a change made past the tree (as
// compaction's moves are) must not leave them reading an old copy.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/pager/flush_snapshot.hpp"
#include "storage/pager/persistence_manager.hpp"
#include "tree_fixture.hpp"

namespace graph::test {
namespace {

using query::indexes::IndexTreeManager;

class BTreeInnerCopyTest : public IndexStorageTest {
protected:
    void saveAll() {
        fileStorage->save();
        ASSERT_FALSE(dm->getPersistenceManager()->hasPending<Index>());
        ++snapshot.version;
    }
    // A read-only transaction's view on this thread: the snapshot holds no
    // page, so the committed pages are the stored ones.
    storage::DataManager::ThreadView committed() { return {true, &snapshot}; }

    // Every probe, plain and twice in the committed view (the first fills
    // the copy, the second reads it), against the model.
    void expectAnswers(const IndexTreeManager& tree, int64_t root, const std::string& when) {
        std::vector<int64_t> probes{-1, 0, 1, 2, 999, 1000, 1001, 2998, 2999, 3000, 5000};
        for (int64_t k = 3; k < 3000; k += 97) probes.push_back(k);
        for (int pass = 0; pass < 3; ++pass) {
            std::optional<storage::DataManager::ScopedThreadView> view;
            if (pass > 0) view.emplace(committed());
            for (int64_t k : probes) {
                const auto it = model.find(k);
                const std::vector<int64_t> expected = it == model.end() ? std::vector<int64_t>{} : it->second;
                ASSERT_EQ(tree.find(root, PropertyValue(k)), expected) << when << ", key " << k << ", pass " << pass;
                ASSERT_EQ(tree.countValues(root, PropertyValue(k)), expected.size()) << when << ", key " << k;
            }
            std::vector<int64_t> range;
            for (const auto& [k, ids] : model) {
                if (k >= 500 && k <= 1500) range.insert(range.end(), ids.begin(), ids.end());
            }
            ASSERT_EQ(tree.findRange(root, PropertyValue(int64_t{500}), PropertyValue(int64_t{1500})), range) << when;
        }
    }
    void insert(IndexTreeManager& tree, int64_t& root, int64_t k, int64_t id) {
        root = tree.insert(root, PropertyValue(k), id);
        model[k].push_back(id);
    }
    void remove(IndexTreeManager& tree, int64_t& root, int64_t k) {
        for (int64_t id : model[k]) ASSERT_TRUE(tree.remove(root, PropertyValue(k), id));
        model.erase(k);
    }

    storage::CommittedSnapshot snapshot;
    std::map<int64_t, std::vector<int64_t>> model;
};

TEST_F(BTreeInnerCopyTest, CopiedPagesAnswerAsThePlainDescentAfterEachChange) {
    IndexTreeManager tree(dm, 2, PropertyType::INTEGER);
    int64_t root = 0;
    // Enough keys for a tree of four levels; every 50th key holds a chained
    // id list.
    for (int64_t k = 0; k < 3000; ++k) {
        for (int i = 0; i < (k % 50 == 0 ? 6 : 1); ++i) insert(tree, root, k, 10 * k + i + 1);
    }
    saveAll();
    expectAnswers(tree, root, "after inserts that split");
    EXPECT_GT(tree.copiedInnerPages(), 10u);

    for (int64_t k = 1000; k < 2000; ++k) remove(tree, root, k);
    saveAll();
    expectAnswers(tree, root, "after deletes that merge");

    for (int64_t k = 1000; k < 1400; k += 2) insert(tree, root, k, 10 * k + 1);
    IndexTreeManager::Pairs batch;
    for (int64_t k = 1401; k < 1900; k += 2) {
        batch.emplace_back(PropertyValue(k), 10 * k + 1);
        model[k].push_back(10 * k + 1);
    }
    root = tree.insertBatch(root, batch);
    saveAll();
    expectAnswers(tree, root, "after single and batch inserts into the emptied range");

    // Nearly everything removed: the root collapses down to a leaf.
    std::vector<int64_t> keys;
    for (const auto& [k, ids] : model) keys.push_back(k);
    for (size_t i = 3; i < keys.size(); ++i) remove(tree, root, keys[i]);
    saveAll();
    expectAnswers(tree, root, "after the root collapsed");
    EXPECT_EQ(tree.copiedInnerPages(), 0u);
}

TEST_F(BTreeInnerCopyTest, PendingPagesAreNotCopied) {
    IndexTreeManager tree(dm, 2, PropertyType::INTEGER);
    int64_t root = 0;
    for (int64_t k = 0; k < 1500; ++k) insert(tree, root, k, k + 1);
    // Readers of the stored pages only: none is stored yet, and a snapshot
    // that holds a page of the tree reads it pending.
    {
        const storage::DataManager::ScopedThreadView view({true, nullptr});
        EXPECT_EQ(tree.find(root, PropertyValue(int64_t{700})), std::vector<int64_t>{701});
    }
    EXPECT_EQ(tree.copiedInnerPages(), 0u);
    saveAll();
    storage::CommittedSnapshot holding;
    holding.indexes[root] = storage::DirtyEntityInfo<Index>{storage::EntityChangeType::MODIFIED, page(root)};
    {
        const storage::DataManager::ScopedThreadView view({true, &holding});
        EXPECT_EQ(tree.find(root, PropertyValue(int64_t{700})), std::vector<int64_t>{701});
    }
    EXPECT_EQ(tree.copiedInnerPages(), 0u);
}

TEST_F(BTreeInnerCopyTest, APageChangedPastTheTreeIsReadAgain) {
    IndexTreeManager tree(dm, 2, PropertyType::INTEGER);
    int64_t root = 0;
    for (int64_t k = 0; k < 1500; ++k) insert(tree, root, k, k + 1);
    saveAll();
    expectAnswers(tree, root, "before");
    ASSERT_GT(tree.copiedInnerPages(), 0u);

    // The root rewritten by another way than the tree (as compaction
    // rewrites the links of pages it moves), here to children that do not
    // exist: the lookup must meet the stored root, not its copy.
    Index rootPage = page(root);
    ASSERT_EQ(rootPage.getNodeType(), Index::NodeType::INTERNAL);
    std::vector<Index::ChildEntry> children = index_page::getAllChildren(rootPage, dm);
    for (Index::ChildEntry& c : children) c.childId = 900000 + c.childId;
    index_page::setAllChildren(rootPage, children, dm);
    dm->updateIndexEntity(rootPage);
    saveAll();
    const storage::DataManager::ScopedThreadView view(committed());
    try {
        tree.find(root, PropertyValue(int64_t{700}));
        FAIL() << "the copy of a page changed past the tree was read";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("which does not exist"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace graph::test
