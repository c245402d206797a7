/*
 * Pins how a PropertyValue reports its alternative, prints itself, and compares with others.
 * Equality and order are tested apart because they follow different rules: two values can be
 * neither less nor greater and still be unequal, as with one month and thirty days. Most tests
 * walk a table whose entries rely on implicit conversion from plain C++ values. The last block
 * covers references to nodes and edges, which nodeRef and edgeRef build from nothing but an id.
 */
#include "core/property_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"

namespace graph {
namespace {

using List = PropertyValue::List;
using Map = PropertyValue::Map;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The index also decides the order between alternatives, so moving one changes how mixed values
// sort. It is not the stored tag: a date has index 7 here but is written with tag 09. Both int and
// int64_t arrive at index 2.
TEST(PropertyValue, AlternativesHaveFixedIndexTypeAndName) {
    struct Case {
        PropertyValue v;
        size_t index;
        PropertyType type;
        const char* name;
    };
    const std::vector<Case> cases = {
        {PropertyValue(), 0, PropertyType::NULL_TYPE, "NULL"},
        {true, 1, PropertyType::BOOLEAN, "BOOLEAN"},
        {int64_t{5}, 2, PropertyType::INTEGER, "INTEGER"},
        {5, 2, PropertyType::INTEGER, "INTEGER"},
        {2.5, 3, PropertyType::DOUBLE, "DOUBLE"},
        {"text", 4, PropertyType::STRING, "STRING"},
        {std::string("text"), 4, PropertyType::STRING, "STRING"},
        {List{}, 5, PropertyType::LIST, "LIST"},
        {Map{}, 6, PropertyType::MAP, "MAP"},
        {TemporalDate(3), 7, PropertyType::DATE, "DATE"},
        {TemporalDateTime(3), 8, PropertyType::DATETIME, "DATETIME"},
        {TemporalDuration(1, 2, 3), 9, PropertyType::DURATION, "DURATION"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.v.index(), c.index);
        EXPECT_EQ(c.v.getType(), c.type);
        EXPECT_EQ(c.v.typeName(), c.name);
        EXPECT_EQ(c.v.isNull(), c.index == 0);
    }
}

TEST(PropertyValue, StringLiteralIsAStringNotABool) {
    // C++ prefers the built-in conversion from a character pointer to bool over the one to
    // std::string, so without special handling a literal would be stored as true.
    const PropertyValue v("x");
    ASSERT_TRUE(v.holds<std::string>());
    EXPECT_EQ(v.get<std::string>(), "x");
}

TEST(PropertyValue, AccessorRefusesAnotherAlternative) {
    const PropertyValue v(int64_t{1});
    // Access never converts: an integer 1 cannot be read as a double, and a null refuses a bool as
    // well.
    EXPECT_THROW(v.get<double>(), std::bad_variant_access);
    EXPECT_THROW(PropertyValue().get<bool>(), std::bad_variant_access);
}

TEST(PropertyValue, CopiesOwnNestedPayload) {
    PropertyValue original(List{1, Map{{"k", List{"deep"}}}});
    const PropertyValue copy = original;
    // Overwriting the source must leave the list, map and inner list in the copy untouched.
    original = PropertyValue();
    EXPECT_EQ(copy.toString(), "[1, {k: [deep]}]");
}

TEST(PropertyValueText, MatchesTheTextForm) {
    struct Case {
        PropertyValue v;
        const char* text;
    };
    // Doubles print with six significant digits, so 100000 stays plain while 1000000 becomes
    // 1e+06. The text does not keep the type: 1, 1.0 and "1" all print as 1. Strings get no
    // quotes, so a list holding "a, b" looks like a list of "a" and "b". In the duration, 14'706
    // seconds are 4 h 5 min 6 s.
    const std::vector<Case> cases = {
        {PropertyValue(), "null"},
        {true, "true"},
        {false, "false"},
        {int64_t{-42}, "-42"},
        {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
        {1.0, "1"},
        {0.5, "0.5"},
        {1234567.0, "1.23457e+06"},
        {123456789.0, "1.23457e+08"},
        {100000.0, "100000"},
        {1000000.0, "1e+06"},
        {0.00001, "1e-05"},
        {0.0001, "0.0001"},
        {-0.0, "-0"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        {kNaN, "nan"},
        {-kNaN, "-nan"},
        {"plain \"text\"", "plain \"text\""},
        {List{}, "[]"},
        {Map{}, "{}"},
        {List{PropertyValue()}, "[null]"},
        {List{"a, b"}, "[a, b]"},
        {List{"a", "b"}, "[a, b]"},
        {Map{{"k", List{1, 2}}}, "{k: [1, 2]}"},
        {List{1, 1.0, "1", List{true}}, "[1, 1, 1, [true]]"},
        {TemporalDate::fromYMD(2024, 3, 5), "2024-03-05"},
        {TemporalDateTime::fromComponents(2024, 3, 5, 14, 7, 9, 0), "2024-03-05T14:07:09"},
        {TemporalDuration(14, 3, 14'706'000'000'000), "P1Y2M3DT4H5M6S"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.v.toString(), c.text);
    }
}

TEST(PropertyValueText, MapEntriesFollowKeyOrder) {
    // Entries go in as b, a, aa and must print as a, aa, b, in the inner map too, so the text does
    // not depend on how the map stores them.
    Map m;
    m["b"] = "x";
    m["a"] = 1;
    m["aa"] = Map{{"z", 1}, {"y", 2}};
    EXPECT_EQ(PropertyValue(m).toString(), "{a: 1, aa: {y: 2, z: 1}, b: x}");
}

// Two maps with the same entries inserted in opposite orders.
std::pair<Map, Map> sameEntriesDifferentOrder() {
    Map a, b;
    // The larger table and the reversed insertion make it likely that the two maps iterate
    // differently, which equality must not notice.
    b.reserve(1024);
    for (int i = 0; i < 50; ++i) a.emplace("k" + std::to_string(i), i);
    for (int i = 49; i >= 0; --i) b.emplace("k" + std::to_string(i), i);
    return {a, b};
}

TEST(PropertyValueEquality, ComparesAlternativeAndPayload) {
    auto [ma, mb] = sameEntriesDifferentOrder();
    struct Case {
        PropertyValue a, b;
        bool equal;
    };
    // Values of different alternatives are unequal even when their numbers agree, as with 1 and
    // 1.0. Doubles follow the floating-point rules, so -0.0 equals 0.0 and a NaN equals nothing,
    // not even inside a list. Strings are compared past an embedded zero byte, and durations field
    // by field, so one month is not thirty days.
    const std::vector<Case> cases = {
        {PropertyValue(), PropertyValue(), true},
        {PropertyValue(), false, false},
        {1, 1.0, false},
        {1, "1", false},
        {1.0, "1", false},
        {int64_t{7}, 7, true},
        {0.0, -0.0, true},
        {kNaN, kNaN, false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {std::string("a\0b", 3), std::string("a\0b", 3), true},
        {"ab", "abc", false},
        {List{1, 2}, List{1, 2}, true},
        {List{1, 2}, List{2, 1}, false},
        {List{1, 2}, List{1, 2, 3}, false},
        {List{kNaN}, List{kNaN}, false},
        {ma, mb, true},
        {Map{{"a", 1}}, Map{{"a", 2}}, false},
        {Map{{"a", 1}}, Map{{"b", 1}}, false},
        {Map{{"a", 1}}, Map{{"a", 1}, {"b", 1}}, false},
        {TemporalDate(1), TemporalDateTime(1), false},
        {TemporalDuration(1, 0, 0), TemporalDuration(0, 30, 0), false},
        {TemporalDuration(1, 2, 3), TemporalDuration(1, 2, 3), true},
        {TemporalDuration(1, 2, 3), TemporalDuration(1, 2, 4), false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal);
        EXPECT_EQ(cases[i].b == cases[i].a, cases[i].equal);
        // For a pair of NaNs this expects != to be true, since it must be the exact opposite of
        // ==.
        EXPECT_EQ(cases[i].a != cases[i].b, !cases[i].equal);
    }
}

// The alternative is compared first, so the largest integer still comes before minus infinity, and
// the list 1, 3 before the list 1, 2.0. Strings compare as unsigned bytes, which puts "\x80" after
// "z", and a list that is a prefix of another comes first. Durations count a month as 30 days and
// use the nanoseconds to break ties: 30 days, then one month and 1 ns, then 31 days.
TEST(PropertyValueOrder, SortsByAlternativeThenPayload) {
    // Strictly ascending: every earlier value is less than every later one.
    const std::vector<PropertyValue> ascending = {
        PropertyValue(),
        false,
        true,
        std::numeric_limits<int64_t>::min(),
        -1,
        0,
        std::numeric_limits<int64_t>::max(),
        -kInf,
        -1e300,
        0.5,
        kInf,
        "",
        "a",
        "ab",
        "b",
        "z",
        "\x80",
        "\xff",
        List{},
        List{PropertyValue()},
        List{1, 2},
        List{1, 2, 3},
        List{1, 3},
        List{1, 2.0},
        List{"a"},
        Map{{"z", 1}},
        TemporalDate(-1),
        TemporalDate(0),
        TemporalDateTime(-5),
        TemporalDateTime(5),
        TemporalDuration(0, 0, 5),
        TemporalDuration(0, 29, 0),
        TemporalDuration(0, 30, 0),
        TemporalDuration(1, 0, 1),
        TemporalDuration(0, 31, 0),
    };
    for (size_t i = 0; i < ascending.size(); ++i) {
        for (size_t j = 0; j < ascending.size(); ++j) {
            // Running over all pairs also checks that no value is less than itself and that no
            // pair is less in both directions.
            EXPECT_EQ(ascending[i] < ascending[j], i < j) << ascending[i].toString() << " vs " << ascending[j].toString();
        }
    }
}

TEST(PropertyValueOrder, EquivalentButPossiblyUnequalPairs) {
    struct Case {
        PropertyValue a, b;
    };
    // Neither value of a pair may be less than the other. Maps tie whatever they hold, a NaN ties
    // with 1.0 and with itself, and one month ties with thirty days because both total 30 days.
    const std::vector<Case> cases = {
        {PropertyValue(), PropertyValue()},
        {Map{{"a", 1}}, Map{{"b", 2}}},
        {TemporalDuration(1, 0, 0), TemporalDuration(0, 30, 0)},
        {kNaN, 1.0},
        {kNaN, kNaN},
        {List{Map{{"a", 1}}}, List{Map{{"b", 2}}}},
        {0.0, -0.0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(cases[i].a < cases[i].b);
        EXPECT_FALSE(cases[i].b < cases[i].a);
    }
    // A tie in the order does not mean equality, so code that finds duplicates through < would
    // merge these two different maps.
    EXPECT_FALSE(PropertyValue(Map{{"a", 1}}) == PropertyValue(Map{{"b", 2}}));
}

TEST(PropertyValueOrder, ListsSkipEquivalentMapsAndNaNStaysBetweenIntegersAndStrings) {
    // The maps tie, so the comparison has to go on to the next element, where 1 and 2 decide.
    EXPECT_TRUE(PropertyValue(List{Map{{"a", 1}}, 1}) < PropertyValue(List{Map{{"b", 2}}, 2}));
    EXPECT_FALSE(PropertyValue(List{Map{{"a", 1}}, 2}) < PropertyValue(List{Map{{"b", 2}}, 1}));
    const PropertyValue nan(kNaN);
    // A NaN keeps the place of its alternative, index 3, between integers at 2 and strings at 4.
    EXPECT_TRUE(PropertyValue(std::numeric_limits<int64_t>::max()) < nan);
    EXPECT_TRUE(nan < PropertyValue(""));
}

TEST(PropertyValueOrder, DeeplyNestedListsCompareInOneWalk) {
    // Asking a < b and then b < a at every level of [[[...]]] would double
    // the work per level and never finish.
    auto build = [](int innermost) {
        PropertyValue v(innermost);
        for (int i = 0; i < 200; ++i) {
            List l;
            // Moving the value into the new list keeps the build at one step per level; copying
            // would repeat the whole inner chain each time.
            l.push_back(std::move(v));
            v = PropertyValue(std::move(l));
        }
        return v;
    };
    const PropertyValue one = build(1), alsoOne = build(1), two = build(2);
    // The two lists are built separately, so the walk has to reach the innermost value before it
    // can find them equivalent.
    EXPECT_FALSE(one < alsoOne);
    EXPECT_TRUE(one < two);
    EXPECT_FALSE(two < one);
}

TEST(PropertyValueOrder, HugeDurationFieldsDoNotTrap) {
    // months * 30 + days wraps in 64 bits instead of being undefined.
    const PropertyValue a(TemporalDuration(INT64_MAX, INT64_MAX, 0));
    const PropertyValue b(TemporalDuration(INT64_MIN, 0, 0));
    // With wrapping, a totals INT64_MAX - 30 and b totals 0. The test asks only that exactly one
    // direction holds, not which.
    EXPECT_NE(a < b, b < a);
}

} // namespace
} // namespace graph

namespace graph {
namespace {

PropertyValue nodeRef(int64_t id) {
    Node node;
    node.setId(id);
    // The local node is copied into shared ownership, so the reference stays valid after this
    // function returns.
    return PropertyValue(EntityReference(std::make_shared<const Node>(node)));
}

PropertyValue edgeRef(int64_t id) {
    Edge edge;
    edge.setId(id);
    return PropertyValue(EntityReference(std::make_shared<const Edge>(edge)));
}

TEST(PropertyValueEntity, IdentityIsKindAndId) {
    // References take the index after the stored alternatives and report UNKNOWN as their type,
    // although typeName still tells the two kinds apart.
    EXPECT_EQ(nodeRef(1).index(), 10u);
    EXPECT_EQ(nodeRef(1).getType(), PropertyType::UNKNOWN);
    EXPECT_EQ(nodeRef(1).typeName(), "NODE");
    EXPECT_EQ(edgeRef(1).typeName(), "RELATIONSHIP");
    // Each call makes a new object, so this passes only if ids are compared and not pointers.
    EXPECT_EQ(nodeRef(1), nodeRef(1));
    EXPECT_NE(nodeRef(1), edgeRef(1));
    EXPECT_NE(nodeRef(1), PropertyValue(int64_t{1}));
    // After every stored kind, nodes before relationships, then by id.
    EXPECT_LT(PropertyValue(TemporalDuration(1, 0, 0)), nodeRef(0));
    EXPECT_LT(nodeRef(2), nodeRef(3));
    // The kind outranks the id, so node 9 comes before relationship 1.
    EXPECT_LT(nodeRef(9), edgeRef(1));
    EXPECT_FALSE(nodeRef(3) < nodeRef(3));
    EXPECT_EQ(nodeRef(4).toString(), "(#4)");
    // The outer brackets belong to the list and the inner ones to the relationship; a node prints
    // in round brackets.
    EXPECT_EQ(PropertyValue(List{edgeRef(5)}).toString(), "[[#5]]");
}

TEST(PropertyValueEntity, ContainsEntityLooksAtEveryDepth) {
    EXPECT_FALSE(PropertyValue(List{1, Map{{"a", List{2}}}}).containsEntity());
    // The node sits in a list in a map in a list, so the search has to go through both container
    // kinds. The line above has the same shape with a plain 2 and must give false.
    EXPECT_TRUE(PropertyValue(List{1, Map{{"a", List{nodeRef(1)}}}}).containsEntity());
    EXPECT_TRUE(edgeRef(1).containsEntity());
}

}  // namespace
}  // namespace graph
