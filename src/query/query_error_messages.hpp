#pragma once

#include <string>

namespace graph::query {

// The shared wording of query errors. The arguments are inserted unchanged.
class QueryErrorMessages {
public:
    // "<clause> clause must follow a <required> clause."
    static std::string mustFollowClause(const std::string& clause, const std::string& requiredClause);
    // "Cannot <action> in this context. <explanation>."
    static std::string invalidContext(const std::string& action, const std::string& explanation);
    // "<construct> requires a literal <expected>."
    static std::string requiresLiteral(const std::string& construct, const std::string& expectedLiteral);
    // "Undefined variable: <name>", no final full stop.
    static std::string undefinedVariable(const std::string& name);
    // "Invalid syntax in <place>: <detail>", no final full stop.
    static std::string invalidSyntax(const std::string& place, const std::string& detail);
};

}  // namespace graph::query
