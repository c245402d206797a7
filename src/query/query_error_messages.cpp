/*
 * Joins the caller's words into the fixed sentences of query errors and returns each as a new
 * string, keeping no state and leaving the throw to the caller.
 */
#include "query/query_error_messages.hpp"

namespace graph::query {

std::string QueryErrorMessages::mustFollowClause(const std::string& clause, const std::string& requiredClause) {
    return clause + " clause must follow a " + requiredClause + " clause.";
}

std::string QueryErrorMessages::invalidContext(const std::string& action, const std::string& explanation) {
    // The final full stop is added here, so an explanation that brings its own ends in two.
    return "Cannot " + action + " in this context" + ". " + explanation + ".";
}

std::string QueryErrorMessages::requiresLiteral(const std::string& construct, const std::string& expectedLiteral) {
    return construct + " requires a literal " + expectedLiteral + ".";
}

std::string QueryErrorMessages::undefinedVariable(const std::string& name) { return "Undefined variable: " + name; }

std::string QueryErrorMessages::invalidSyntax(const std::string& place, const std::string& detail) {
    // An empty detail leaves the text ending in a colon and a space.
    return "Invalid syntax in " + place + ": " + detail;
}

}  // namespace graph::query
