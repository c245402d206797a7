/*
 * Drives a persistent B-tree and an in-memory multimap through the same random inserts, removals
 * and batches, and compares the two after each step. A key family supplies random keys and two
 * bounds; the multimap decides what the tree must return, down to the order of ids under one key.
 * Roots and models outlive the trees that produced them, so after a save and reopen fresh trees
 * can be checked and changed against the same models.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tree_fixture.hpp"

namespace graph::test {
namespace {

using query::indexes::IndexTreeManager;
using Pairs = IndexTreeManager::Pairs;

// Wraps the index's own comparator, so model and tree agree on which keys are equal and on where
// NaN sorts.
struct ModelLess {
    Index::KeyComparator less;
    bool operator()(const PropertyValue& a, const PropertyValue& b) const { return less(a, b); }
};
using Model = std::multimap<PropertyValue, int64_t, ModelLess>;

// One key family: how to draw keys and the bounds that hold them all.
struct Family {
    const char* name;
    PropertyType type;
    std::function<PropertyValue(std::mt19937&)> key;
    // matches() passes these to findRange and expects every stored pair back. For doubles the
    // upper bound is NaN, which relies on NaN sorting after all numbers.
    PropertyValue lowest, highest;
};

std::vector<Family> families() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {
        {"integers", PropertyType::INTEGER,
         [](std::mt19937& rng) -> PropertyValue {
             if (rng() % 5 == 0) return int64_t{7};  // a hot key that gathers many ids
             // The cast precedes the subtraction because rng() is unsigned: a remainder of 0 must
             // give -80, not wrap around. Scaled keys reach 80 * 10^12 at most, well inside
             // int64_t.
             const int64_t k = static_cast<int64_t>(rng() % 161) - 80;
             return rng() % 40 == 0 ? k * int64_t{1000000000000} : k;
         },
         std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()},
        {"doubles", PropertyType::DOUBLE,
         [nan](std::mt19937& rng) -> PropertyValue {
             if (rng() % 60 == 0) return nan;
             if (rng() % 5 == 0) return 2.5;
             return (static_cast<double>(rng() % 201) - 100.0) * 0.37;
         },
         -std::numeric_limits<double>::infinity(), nan},
        {"strings", PropertyType::STRING,
         [](std::mt19937& rng) -> PropertyValue {
             if (rng() % 5 == 0) return std::string(30, 'h');  // hot, and in a chain
             // Lengths around the 27/28-byte step into chains, short and long.
             static const int lengths[] = {0, 1, 2, 3, 25, 26, 27, 28, 29, 33, 45, 60};
             const int len = lengths[rng() % 12];
             std::string s(static_cast<size_t>(len), 'a');
             // With two letters, short keys repeat often and long ones tend to differ late. Drawn
             // keys hold only a, b or h, so they stay below the 'z' bound.
             for (char& c : s) c = "ab"[rng() % 2];
             return s;
         },
         std::string(), std::string(70, 'z')},
    };
}

class BTreeProperty : public IndexStorageTest {
protected:
    ::testing::AssertionResult matches(const IndexTreeManager& tree, int64_t root, const Model& model,
                                       const Family& f) {
        // A multimap keeps equal keys in insertion order, so this also fixes the order in which
        // findRange must list the ids of one key.
        std::vector<int64_t> expected;
        std::vector<PropertyValue> keys;
        for (const auto& [k, id] : model) {
            expected.push_back(id);
            // The model is sorted, so a key is new exactly when the previous one is less than it.
            // This also folds repeated NaN keys into one.
            if (keys.empty() || tree.getComparator()(keys.back(), k)) keys.push_back(k);
        }
        if (tree.findRange(root, f.lowest, f.highest) != expected) {
            return ::testing::AssertionFailure() << "range over all keys differs";
        }
        const auto scanned = tree.scanKeys(root, 1u << 20);
        if (scanned.size() != keys.size()) return ::testing::AssertionFailure() << "scanKeys count differs";
        for (size_t i = 0; i < keys.size(); ++i) {
            const auto& less = tree.getComparator();
            // Keys match when neither sorts before the other; a plain == on doubles would reject
            // NaN against itself.
            if (less(scanned[i], keys[i]) || less(keys[i], scanned[i])) {
                return ::testing::AssertionFailure() << "key " << i << " differs";
            }
        }
        return TreeIsValid(tree, dm, root);
    }

    static std::vector<int64_t> idsOf(const Model& model, const PropertyValue& key) {
        std::vector<int64_t> out;
        auto [b, e] = model.equal_range(key);
        for (auto it = b; it != e; ++it) out.push_back(it->second);
        return out;
    }
};

TEST_F(BTreeProperty, RandomInsertsAndRemovesMatchAMultimap) {
    struct Run {
        Family family;
        int64_t root = 0;
        Model model;
    };
    std::vector<Run> runs;
    for (const Family& f : families()) runs.push_back({f, 0, Model(ModelLess{query::indexes::makeComparator(f.type)})});
    // The fixed seed makes a failing step repeatable, and taking remainders instead of using
    // library distributions keeps the sequence the same across standard libraries.
    std::mt19937 rng(20240611);
    constexpr int kSteps = 700;

    for (Run& run : runs) {
        SCOPED_TRACE(run.family.name);
        IndexTreeManager tree(dm, 2, run.family.type);
        Model& model = run.model;
        for (int step = 0; step < kSteps; ++step) {
            // Out of 100: 55 inserts, 30 removals of a stored pair, 7 removals of a random pair, 8
            // batches. With an empty model, values 55 to 84 fall through to the random removal.
            const unsigned op = rng() % 100;
            PropertyValue key = run.family.key(rng);
            if (op < 55) {
                const int64_t id = 1 + static_cast<int64_t>(rng() % 60);
                const auto ids = idsOf(model, key);
                // A pair already present is left out of the model but still sent to the tree,
                // which must then ignore the duplicate.
                if (std::find(ids.begin(), ids.end(), id) == ids.end()) model.emplace(key, id);
                run.root = tree.insert(run.root, key, id);
            } else if (op < 85 && !model.empty()) {
                auto it = std::next(model.begin(), static_cast<std::ptrdiff_t>(rng() % model.size()));
                // Copied before the erase invalidates the iterator, and reused by the find check
                // after the branches.
                key = it->first;
                const int64_t id = it->second;
                model.erase(it);
                ASSERT_TRUE(tree.remove(run.root, key, id)) << "step " << step;
            } else if (op < 92) {
                const int64_t id = 1 + static_cast<int64_t>(rng() % 60);
                auto [b, e] = model.equal_range(key);
                // The pair may be absent; then remove must return false and the tree must still
                // match the unchanged model.
                auto hit = std::find_if(b, e, [&](const auto& kv) { return kv.second == id; });
                const bool stored = hit != e;
                if (stored) model.erase(hit);
                ASSERT_EQ(tree.remove(run.root, key, id), stored) << "step " << step;
            } else {
                Pairs pairs;
                std::map<PropertyValue, std::vector<int64_t>, ModelLess> added(ModelLess{tree.getComparator()});
                const int n = 1 + static_cast<int>(rng() % 30);
                for (int i = 0; i < n; ++i) {
                    // Every third entry, starting with the first, uses the step's key, so the
                    // batch repeats a key and the later find looks at one it touched.
                    const PropertyValue k = i % 3 == 0 ? key : run.family.key(rng);
                    const int64_t id = 1 + static_cast<int64_t>(rng() % 60);
                    pairs.emplace_back(k, id);
                    added[k].push_back(id);
                }
                // A batch leaves every key it touches with its ids sorted.
                for (auto& [k, more] : added) {
                    // If the model holds 9, 4 and the batch adds 4, 2, the list becomes 2, 4, 9.
                    // Erasing and re-adding in that order makes the multimap return it sorted.
                    std::vector<int64_t> ids = idsOf(model, k);
                    ids.insert(ids.end(), more.begin(), more.end());
                    std::sort(ids.begin(), ids.end());
                    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
                    model.erase(k);
                    for (int64_t id : ids) model.emplace(k, id);
                }
                run.root = tree.insertBatch(run.root, pairs);
            }
            ASSERT_EQ(tree.find(run.root, key), idsOf(model, key)) << "step " << step;
            ASSERT_TRUE(matches(tree, run.root, model, run.family)) << "step " << step;
        }
        // Guards against a run that passes only because the tree stayed almost empty.
        EXPECT_GT(model.size(), 50u);
    }

    // The trees of the loop above are gone by now; each new one starts from just the root id kept
    // in its Run.
    fileStorage->save();
    reopen();
    for (Run& run : runs) {
        SCOPED_TRACE(run.family.name);
        IndexTreeManager tree(dm, 2, run.family.type);
        EXPECT_TRUE(matches(tree, run.root, run.model, run.family));
        // And the reopened tree still changes correctly.
        for (int i = 0; i < 50 && !run.model.empty(); ++i) {
            auto it = run.model.begin();
            ASSERT_TRUE(tree.remove(run.root, it->first, it->second));
            run.model.erase(it);
        }
        EXPECT_TRUE(matches(tree, run.root, run.model, run.family));
    }
}

} // namespace
} // namespace graph::test
