#pragma once

// Reading rules shared by the MATCH, CREATE and MERGE halves of the pattern
// builder and by the clause handlers. Internal to the direct clause
// handlers.
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "CypherParser.h"
#include "core/property_value.hpp"

namespace graph::query::expressions {
class Expression;
}
namespace graph::query::logical {
class LogicalOperator;
}

namespace graph::parser::cypher::helpers::pattern_support {

using SharedExpression = std::shared_ptr<query::expressions::Expression>;
using Bound = std::unordered_set<std::string>;

// Throws std::runtime_error
// "<clause>: <form> is not supported by the direct clause handlers".
[[noreturn]] void unsupported(const std::string& clause, const std::string& form);

// The non-empty output variables of op (none for null).
Bound boundBy(const query::logical::LogicalOperator* op);
inline bool isBound(const Bound& bound, const std::string& name) { return !name.empty() && bound.count(name) > 0; }

// Unnamed elements all go by the empty name, and the operators find their
// names in the row: a second unnamed node (or relationship) bound in the
// same rows would be taken for the first one. What the rows of op hold
// under the empty name.
struct Unnamed {
    bool node = false;
    bool edge = false;
};
Unnamed unnamedIn(const query::logical::LogicalOperator* op);

// The entries of a property map in written order, split by whether each
// value is a constant (null in any letter case included) or must be
// computed per row. A map written as a parameter is refused: it cannot be
// split into keys while the clause is built.
struct PropertyEntry {
    std::string key;
    std::optional<PropertyValue> constant;  // set when no row is needed
    SharedExpression tree;                  // always set
};
struct PropertyEntries {
    std::vector<PropertyEntry> entries;  // written order, duplicates kept
    bool empty() const { return entries.empty(); }
    std::vector<std::pair<std::string, PropertyValue>> constants() const;
    std::vector<std::pair<std::string, SharedExpression>> computed() const;
};
PropertyEntries readProperties(CypherParser::PropertiesContext* properties, const std::string& clause);

// The element's first node; the parenthesised form ((a)-->(b)) is refused.
CypherParser::NodePatternContext* firstNodeOf(CypherParser::PatternElementContext* element,
                                              const std::string& clause);

// "in" for <-, "out" for ->, "both" for neither or both heads.
std::string directionOf(CypherParser::RelationshipPatternContext* relationship);

// The one written type, empty when none; several alternatives are refused.
std::string singleTypeOf(CypherParser::RelationshipDetailContext* detail, const std::string& clause);

// The variable of a property access written as variable.key, one key only;
// anything else is refused with the form text.
std::pair<std::string, std::string> variableAndKey(CypherParser::PropertyExpressionContext* property,
                                                   const std::string& clause, const std::string& what);

}  // namespace graph::parser::cypher::helpers::pattern_support
