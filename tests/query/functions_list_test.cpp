/*
 * Checks head, last, tail, size, coalesce and range, and the two functions that pick the nodes or
 * relationships out of a path. Each test is a table for expectCalls.
 */
#include <limits>

#include "function_support.hpp"

namespace graph::query::expressions::test {
namespace {

const PropertyValue null;
// Limits for range(), where one step too many would overflow.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// head and tail give null for text, but size accepts it and counts bytes: the accented letter
// takes two in UTF-8, so five letters give 6. An empty list has a null head and an empty tail.
// coalesce skips only null, so 0 is a result.
TEST(ListFunctions, HeadTailLastSizeCoalesce) {
    expectCalls({
        {"head", {L({1, 2})}, 1},
        {"head", {L({})}, null},
        {"head", {null}, null},
        {"head", {"abc"}, null},
        {"last", {L({1, 2, 3})}, 3},
        {"last", {L({})}, null},
        {"tail", {L({1})}, L({})},
        {"tail", {L({})}, L({})},
        {"tail", {L({1, 2, 3})}, L({2, 3})},
        {"tail", {null}, null},
        {"tail", {"abc"}, null},
        {"size", {"h\xc3\xa9llo"}, 6},
        {"size", {L({1, 2, 3})}, 3},
        {"size", {M({{"a", 1}})}, null},
        {"size", {5}, null},
        {"size", {null}, null},
        {"coalesce", {null, 0, 1}, 0},
        {"coalesce", {null, null}, null},
        {"COALESCE", {null, 2}, 2},
    });
}

// Bounds are converted first, so text 2 becomes 2 and 1.9 becomes 1. A null or a failed conversion
// takes precedence over a zero step.
TEST(ListFunctions, RangeIsInclusiveAndEndsWithoutWrapping) {
    // From kMax - 3 in steps of 2 the element after kMax - 1 would not fit, so the sequence ends
    // there. From kMin, adding kMax gives -1 and then kMax - 1. The end is included, so 0 to
    // 10,000,000 is one element over the cap.
    expectCalls({
        {"range", {1, 5}, L({1, 2, 3, 4, 5})},
        {"range", {0, 10, 3}, L({0, 3, 6, 9})},
        {"range", {5, 1}, L({})},
        {"range", {5, 1, -2}, L({5, 3, 1})},
        {"range", {1, 5, -1}, L({})},
        {"range", {1, 1}, L({1})},
        {"range", {"2", 4}, L({2, 3, 4})},
        {"range", {1.9, 3}, L({1, 2, 3})},
        {"range", {null, 5, 0}, null},
        {"range", {1, null}, null},
        {"range", {1, 5, 0}, null, "range() step cannot be zero"},
        {"range", {"x", 5, 0}, null, "Cannot convert string 'x' to integer"},
        {"range", {1, L({}), 0}, null, "Cannot convert LIST to INTEGER"},
        // Near the 64-bit limits the sequence stops at end.
        {"range", {kMax - 1, kMax}, L({kMax - 1, kMax})},
        {"range", {kMax - 3, kMax, 2}, L({kMax - 3, kMax - 1})},
        {"range", {kMin + 1, kMin, -1}, L({kMin + 1, kMin})},
        {"range", {kMax, kMax - 10, kMin}, L({kMax})},
        {"range", {kMin, kMax, kMax}, L({kMin, -1, kMax - 1})},
        // The cap is checked before anything is built.
        {"range", {0, 10'000'000}, null, "range() would produce more than 10000000 elements"},
        {"range", {kMin, kMax}, null, "range() would produce more than 10000000 elements"},
        {"range", {kMax, kMin, -1}, null, "range() would produce more than 10000000 elements"},
    });
}

// A path is a list of maps told apart by the text under _type, and the order is kept. Elements
// that are no map, or whose _type is missing or not text, are skipped without an error. A single
// map outside a list gives null.
TEST(ListFunctions, NodesAndRelationshipsPickPathElements) {
    const PropertyValue a = M({{"_type", "node"}, {"_id", 1}});
    const PropertyValue r = M({{"_type", "relationship"}, {"_id", 7}});
    const PropertyValue b = M({{"_type", "node"}, {"_id", 2}});
    const PropertyValue path = L({a, r, b});
    expectCalls({
        {"nodes", {path}, L({a, b})},
        {"relationships", {path}, L({r})},
        {"nodes", {L({1, M({{"_type", "node"}})})}, L({M({{"_type", "node"}})})},
        {"nodes", {L({M({{"_type", 1}}), M({{"type", "node"}})})}, L({})},
        {"nodes", {M({{"_type", "node"}})}, null},
        {"relationships", {null}, null},
    });
}

}  // namespace
}  // namespace graph::query::expressions::test
