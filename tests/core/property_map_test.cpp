/*
 * Holds PropertyMap to the behaviour expected of an ordered map with string keys: iteration in
 * bytewise key order, inserts that keep a present value, assignments that replace it, and at()
 * throwing for a missing key. Keys go in shuffled with fixed seeds, and the contents are then
 * compared with a sorted list or an index range, so the result may not depend on insertion order.
 * Lookups also use near misses of real keys, and later tests cover erasing, duplicate entries and
 * nested copies.
 */
#include "core/property_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/property_value.hpp"

namespace graph {
namespace {

// Returns the keys as iteration meets them, without sorting, so a comparison reveals wrong order,
// lost keys and duplicates alike.
std::vector<std::string> keysOf(const PropertyMap& m) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    return keys;
}

TEST(PropertyMap, IteratesInBytewiseKeyOrderWhateverTheInsertionOrder) {
    // Bytes >= 0x80 sort after ASCII; a prefix sorts before its extensions,
    // short keys or long ones differing only past their 16th byte.
    const std::vector<std::string> sorted = {"",
                                             "A",
                                             "a",
                                             "ab",
                                             "abcdefghijklmnop",
                                             "abcdefghijklmnop\x01",
                                             "abcdefghijklmnopq",
                                             "abcdefghijklmnopq\x80",
                                             "abcdefghijklmnopr",
                                             "b",
                                             std::string("b\0", 2),
                                             "\xc3\xa9",
                                             "\xff"};
    std::vector<std::string> order = sorted;
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        std::shuffle(order.begin(), order.end(), rng);
        PropertyMap m;
        for (const auto& k : order) m[k] = PropertyValue(k);
        EXPECT_EQ(keysOf(m), sorted);
        for (const auto& k : sorted) EXPECT_EQ(m.at(k), PropertyValue(k));
        // A near miss in the 16th byte: it has the length of "abcdefghijklmnop" and differs only
        // in its last letter. The next one shares 16 bytes with stored keys and differs in the
        // 17th.
        EXPECT_FALSE(m.contains("abcdefghijklmnoq"));
        EXPECT_FALSE(m.contains("abcdefghijklmnopp"));
        // Building from a range must give the same map as inserting key by key in random order.
        PropertyMap built(m.begin(), m.end());
        EXPECT_EQ(built, m);
    }
}

TEST(PropertyMap, FindsEveryKeyOfALargeMapAndNoOther) {
    std::vector<int> ids(5000);
    for (int i = 0; i < 5000; ++i) ids[i] = i;
    std::shuffle(ids.begin(), ids.end(), std::mt19937(11));
    PropertyMap m;
    for (int i : ids) m.emplace("k" + std::to_string(i), i);
    ASSERT_EQ(m.size(), 5000u);
    for (int i = 0; i < 5000; ++i) {
        const std::string key = "k" + std::to_string(i);
        ASSERT_TRUE(m.contains(key)) << key;
        EXPECT_EQ(m.at(key), PropertyValue(i));
    }
    // These lie close to real keys: "k" is a prefix of them all, "k5000" is one past the last
    // number, and "j1" and "l1" sort before and after every stored key.
    for (const char* missing : {"", "k", "k5000", "k-1", "j1", "l1"}) {
        EXPECT_FALSE(m.contains(missing)) << missing;
        EXPECT_EQ(m.count(missing), 0u);
        EXPECT_EQ(m.find(missing), m.end());
    }
    // Erase the even keys, half by key and half through an iterator.
    for (int i = 0; i < 5000; i += 2) {
        const std::string key = "k" + std::to_string(i);
        // Multiples of 4 go by key; 2, 6, 10 and so on go through find. Either way a second erase
        // must report 0.
        if (i % 4 == 0) {
            EXPECT_EQ(m.erase(key), 1u);
        } else {
            m.erase(m.find(key));
        }
        EXPECT_EQ(m.erase(key), 0u);
    }
    ASSERT_EQ(m.size(), 2500u);
    for (int i = 0; i < 5000; ++i) EXPECT_EQ(m.contains("k" + std::to_string(i)), i % 2 == 1) << i;
    // Erasing must keep the order, which is bytewise and not numeric: "k11" comes before "k3".
    EXPECT_TRUE(std::is_sorted(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; }));
}

TEST(PropertyMap, InsertsKeepThePresentValueAndAssignmentsReplaceIt) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; they get the map
        // by reference so that their change can be checked afterwards.
        void (*write)(PropertyMap&, const std::string& key);
        bool inserted;  // what the call reports for a present key
        PropertyValue after;
    };
    const std::vector<Case> cases = {
        {"emplace", [](PropertyMap& m, const std::string& k) { EXPECT_FALSE(m.emplace(k, 2).second); }, false, 1},
        {"try_emplace", [](PropertyMap& m, const std::string& k) { EXPECT_FALSE(m.try_emplace(k, 2).second); }, false,
         1},
        {"insert", [](PropertyMap& m, const std::string& k) { EXPECT_FALSE(m.insert({k, 2}).second); }, false, 1},
        {"insert_or_assign",
         [](PropertyMap& m, const std::string& k) { EXPECT_FALSE(m.insert_or_assign(k, 2).second); }, false, 2},
        {"operator[]", [](PropertyMap& m, const std::string& k) { m[k] = 2; }, false, 2},
    };
    for (const auto& c : cases) {
        // The three keys sit at the start, middle and end of the map, the positions where a search
        // for a present key can go wrong.
        for (const std::string key : {"a", "m", "z"}) {
            // Built anew for each write, so every case starts from the value 1 and none sees the
            // change of an earlier one.
            PropertyMap m{{"a", 1}, {"m", 1}, {"z", 1}};
            c.write(m, key);
            EXPECT_EQ(m.size(), 3u) << c.name;
            EXPECT_EQ(m.at(key), c.after) << c.name << " " << key;
        }
    }
    // operator[] on a missing key inserts null.
    PropertyMap m;
    EXPECT_TRUE(m["x"].isNull());
    EXPECT_EQ(m.size(), 1u);
}

TEST(PropertyMap, BuildingFromEntriesKeepsTheFirstOfEachKey) {
    const PropertyMap m{{"b", 1}, {"a", 2}, {"b", 3}, {"a", 4}, {"c", 5}};
    // Five entries shrink to three keys: the later pairs {"b", 3} and {"a", 4} are dropped, and
    // the rest are sorted.
    EXPECT_EQ(keysOf(m), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(m.at("a"), PropertyValue(2));
    EXPECT_EQ(m.at("b"), PropertyValue(1));
}

TEST(PropertyMap, AtAMissingKeyThrows) {
    PropertyMap m{{"a", 1}};
    // The const reference selects the const overload of at(), so both overloads are checked.
    const PropertyMap& c = m;
    EXPECT_THROW(m.at("b"), std::out_of_range);
    EXPECT_THROW(c.at(""), std::out_of_range);
}

TEST(PropertyMap, CopiesAreDeepAndIndependent) {
    PropertyMap inner{{"x", "deep"}};
    PropertyMap outer{{"m", inner}, {"n", 1}};
    PropertyMap copy = outer;
    // Changing the nested entry and erasing another in the source must not reach the copy, which
    // still has both entries and the inner map with its value.
    outer["m"] = PropertyValue();
    outer.erase("n");
    EXPECT_EQ(copy.at("m"), PropertyValue(inner));
    EXPECT_EQ(copy.size(), 2u);
    EXPECT_NE(copy, outer);
}

}  // namespace
}  // namespace graph
