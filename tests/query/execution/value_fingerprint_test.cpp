/*
 * Feeds keys one after another into FingerprintSet and checks which inserts report a new key, then
 * how many keys the set holds. Each expectation depends on what was inserted before it, so the
 * order of the inserts is part of the tests. The last test ties fingerprintHash, which reads
 * values through pointers, to the hash that RecordFingerprint computes over values it is given,
 * because a lookup by one must find what the other stored.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/temporal.hpp"
#include "query/execution/operators/value_fingerprint.hpp"

namespace graph::query::execution::operators {
namespace {

// null, false, 0, 0.0, -0.0 and temporal values all hash to 0: one chain of
// the index, told apart by equality alone.
TEST(FingerprintSet, KeysOfOneHashAreToldApartByValue) {
    const double nan = std::nan("");
    struct Case {
        PropertyValue value;
        // Expected result of FingerprintSet<true>, for which a second NaN repeats the first; the
        // next field is for FingerprintSet<false>, where each NaN is new.
        bool newWithNanEqual;
        bool newWithoutNanEqual;
    };
    // A row is false when an earlier row holds an equal value: -0.0 repeats 0.0, while 0, 0.0 and
    // false stay three keys. Moving a row can change its expected result.
    const std::vector<Case> cases = {
        {PropertyValue(), true, true},
        {PropertyValue(false), true, true},
        {PropertyValue(int64_t{0}), true, true},
        {PropertyValue(0.0), true, true},
        {PropertyValue(-0.0), false, false},
        {PropertyValue(TemporalDate(0)), true, true},
        {PropertyValue(TemporalDate(1)), true, true},
        {PropertyValue(TemporalDate(0)), false, false},
        {PropertyValue(nan), true, true},
        {PropertyValue(nan), false, true},
        {PropertyValue(int64_t{1}), true, true},
        {PropertyValue(1.0), true, true},
        {PropertyValue("1"), true, true},
        {PropertyValue(true), true, true},
        {PropertyValue(int64_t{0}), false, false},
        {PropertyValue(), false, false},
    };
    FingerprintSet<true> grouping;
    FingerprintSet<false> distinct;
    size_t groups = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(grouping.insert(cases[i].value), cases[i].newWithNanEqual) << "case " << i;
        EXPECT_EQ(distinct.insert(cases[i].value), cases[i].newWithoutNanEqual) << "case " << i;
        // Counts the rows expected to be new, 11 of the 16.
        groups += cases[i].newWithNanEqual ? 1 : 0;
    }
    EXPECT_EQ(grouping.size(), groups);
}

TEST(FingerprintSet, ColumnsCountInOrderAndTheSetGrows) {
    FingerprintSet<true> set;
    const PropertyValue one(int64_t{1});
    const PropertyValue a("a");
    const PropertyValue* oneA[] = {&one, &a};
    const PropertyValue* aOne[] = {&a, &one};
    const PropertyValue* justOne[] = {&one};
    EXPECT_TRUE(set.insert(oneA, 2));
    EXPECT_TRUE(set.insert(aOne, 2));
    EXPECT_TRUE(set.insert(justOne, 1));
    // With a count of 0 the key has no columns. It is a key of its own, so aOne with count 0
    // repeats it below.
    EXPECT_TRUE(set.insert(oneA, 0));
    EXPECT_FALSE(set.insert(oneA, 2));
    EXPECT_FALSE(set.insert(aOne, 0));

    // Dense ids, strings and their repeats across many rehashes.
    for (int round = 0; round < 2; ++round) {
        for (int64_t i = 0; i < 20000; ++i) {
            // These values die with the iteration, so round 1 finds its keys only if the set does
            // not lean on the pointers it was given.
            const PropertyValue id(i);
            const PropertyValue text("k" + std::to_string(i));
            const PropertyValue* key[] = {&id, &text};
            EXPECT_EQ(set.insert(key, 2), round == 0) << i;
            // Stops at the first failure instead of printing up to 40,000 of them.
            if (::testing::Test::HasFailure()) return;
        }
    }
    // The 20,000 pairs plus the four keys inserted above them.
    EXPECT_EQ(set.size(), 20004u);
    set.clear();
    EXPECT_TRUE(set.insert(oneA, 2));
}

TEST(FingerprintSet, ProbeHashEqualsTheFingerprintsOwn) {
    const std::vector<std::vector<PropertyValue>> keys = {
        {},
        {PropertyValue("x")},
        {PropertyValue(int64_t{-5}), PropertyValue(2.5), PropertyValue(PropertyValue::List{1, "a"})},
        {PropertyValue(PropertyValue::Map{{"b", 2}, {"a", 1}}), PropertyValue()},
    };
    for (const auto& values : keys) {
        RecordFingerprint f{values};
        // The hash field is read below, so it has to be computed first.
        f.computeHash();
        std::vector<const PropertyValue*> probe;
        // The loop variable is a reference, so each pointer leads to the element in values and not
        // to a copy that is gone after the step.
        for (const auto& v : values) probe.push_back(&v);
        EXPECT_EQ(fingerprintHash(probe.data(), probe.size()), f.hash);
    }
}

}  // namespace
}  // namespace graph::query::execution::operators
