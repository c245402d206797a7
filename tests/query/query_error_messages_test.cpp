/*
 * Compares complete messages built by QueryErrorMessages with their expected text, one table row
 * per call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/query_error_messages.hpp"

namespace graph::query {
namespace {

TEST(QueryErrorMessages, InsertArgumentsUnchanged) {
    struct Case {
        std::string actual;
        std::string expected;
    };
    // Arguments go in as they are: quotes and the newline are not escaped, and an empty argument
    // leaves the text around it standing, hence the double space after "Cannot". invalidContext
    // adds the closing period itself, so "It needs rows" is passed without one.
    const std::vector<Case> cases = {
        {QueryErrorMessages::mustFollowClause("UNWIND", "MATCH"), "UNWIND clause must follow a MATCH clause."},
        {QueryErrorMessages::invalidContext("", ""), "Cannot  in this context. ."},
        {QueryErrorMessages::invalidContext("use SKIP", "It needs rows"),
         "Cannot use SKIP in this context. It needs rows."},
        {QueryErrorMessages::requiresLiteral("LIMIT", "integer"), "LIMIT requires a literal integer."},
        {QueryErrorMessages::undefinedVariable(""), "Undefined variable: "},
        {QueryErrorMessages::undefinedVariable("a'b\nc"), "Undefined variable: a'b\nc"},
        {QueryErrorMessages::invalidSyntax("WHERE", "\"x\" unexpected"), "Invalid syntax in WHERE: \"x\" unexpected"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

}  // namespace
}  // namespace graph::query
