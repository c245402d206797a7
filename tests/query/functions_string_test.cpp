/*
 * Checks the built-in text functions through tables handed to expectCalls, where a row gives a
 * function name, its arguments and the expected result. A fourth entry, where present, is the
 * error message the call must produce. The rows are independent of one another, so a case can be
 * added anywhere in its table.
 */
#include "function_support.hpp"

namespace graph::query::expressions::test {
namespace {

// Default-constructed, so it holds no value; the tables use it both as an argument and as an
// expected result.
const PropertyValue null;

// toString turns null into text, while upper, length and contains pass null on. Length is in
// bytes: the five letters of the accented word give 6, since one of them takes two bytes.
TEST(StringFunctions, NullsConversionsAndEdges) {
    expectCalls({
        {"toString", {null}, "null"},
        {"toString", {1.0}, "1"},
        {"toString", {L({1, "a"})}, "[1, a]"},
        {"TOSTRING", {true}, "true"},
        {"upper", {null}, null},
        {"upper", {12}, "12"},
        // Only the ASCII letters change; the two bytes of the sharp s stay.
        {"upper", {"stra\xc3\x9f" "e"}, "STRA\xc3\x9f" "E"},
        {"toLower", {"AbC"}, "abc"},
        {"length", {null}, null},
        {"length", {"h\xc3\xa9llo"}, 6},
        {"length", {L({1, 2, 3})}, 3},
        // A path counts its hops; lists of maps that are no path count
        // their elements.
        {"length", {L({M({{"_type", "node"}})})}, 0},
        {"length", {L({M({{"_type", "node"}}), M({{"_type", "relationship"}}), M({{"_type", "node"}})})}, 1},
        {"length", {L({M({{"_type", "node"}}), M({{"_type", "node"}}), M({{"_type", "node"}})})}, 3},
        {"length", {L({M({{"_type", "node"}}), M({{"_type", "relationship"}})})}, 2},
        {"length", {M({{"a", 1}})}, 0},
        {"length", {42}, 0},
        {"contains", {"abc", ""}, true},
        {"startsWith", {"", ""}, true},
        {"endsWith", {"abc", ""}, true},
        {"contains", {"", "a"}, false},
        {"startsWith", {"abc", "abcd"}, false},
        {"endsWith", {"abc", "bc"}, true},
        {"contains", {null, "a"}, null},
        {"contains", {123, 2}, true},
    });
}

// A negative start counts from the end, so -3 on five letters starts at 2, and -10 is held at 0. A
// negative length stops short of the end instead: start 1 with length -1 gives "ell". A start past
// the end gives "" even when the length is null.
TEST(StringFunctions, SubstringLeftAndRight) {
    expectCalls({
        {"substring", {"hello", 1}, "ello"},
        {"substring", {"hello", -3}, "llo"},
        {"substring", {"hello", -10}, "hello"},
        {"substring", {"hello", 5}, ""},
        {"substring", {"hello", 7, 2}, ""},
        {"substring", {"hello", 1, 3}, "ell"},
        {"substring", {"hello", 1, -1}, "ell"},
        {"substring", {"hello", 1, -10}, ""},
        {"substring", {"hello", 1, 100}, "ello"},
        {"substring", {"hello", 1, null}, null},
        {"substring", {"hello", 9, null}, ""},
        {"substring", {"hello", 1.9}, "ello"},
        {"substring", {null, 1}, null},
        {"substring", {"hello", "x"}, null, "Cannot convert string 'x' to integer"},
        {"substring", {"hello", L({1})}, null, "Cannot convert LIST to INTEGER"},
        {"left", {"hello", 0}, ""},
        {"left", {"hello", 99}, "hello"},
        {"left", {"hello", -1}, null},
        {"left", {"hello", "2x"}, "he"},
        {"right", {"hello", -1}, null},
        {"right", {"hello", 2}, "lo"},
        {"right", {"hello", 99}, "hello"},
        {"right", {null, 2}, null},
    });
}

// replace goes on after the text it has put in, so "aaa" becomes "ba" and replacing "a" by "aa"
// ends. An empty separator splits into letters, hence no elements for empty text, where "," gives
// one empty element.
TEST(StringFunctions, ReplaceSplitTrimReverse) {
    expectCalls({
        {"replace", {"aaa", "aa", "b"}, "ba"},
        {"replace", {"abc", "", "x"}, "abc"},
        {"replace", {"ab", "a", "aa"}, "aab"},
        {"replace", {"a.b.c", ".", ""}, "abc"},
        {"replace", {"abc", null, "x"}, null},
        {"split", {"a,b,,c,", ","}, L({"a", "b", "", "c", ""})},
        {"split", {"", ","}, L({""})},
        {"split", {"abc", ""}, L({"a", "b", "c"})},
        {"split", {"", ""}, L({})},
        {"split", {"a--b", "--"}, L({"a", "b"})},
        {"split", {1.5, "."}, L({"1", "5"})},
        {"split", {null, ","}, null},
        {"split", {"a", null}, null},
        {"trim", {" \t "}, ""},
        {"trim", {"\n a b \r"}, "a b"},
        {"lTrim", {" a "}, "a "},
        {"ltrim", {" a"}, "a"},
        {"rTrim", {" a "}, " a"},
        {"trim", {null}, null},
        {"reverse", {L({1, L({2, 3})})}, L({L({2, 3}), 1})},
        {"reverse", {""}, ""},
        {"reverse", {123}, "321"},
        {"reverse", {true}, "eurt"},
        {"reverse", {null}, null},
    });
}

}  // namespace
}  // namespace graph::query::expressions::test
