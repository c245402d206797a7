#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CypherParser.h"

namespace graph::query {
class QueryPlanner;
}
namespace graph::query::logical {
class LogicalOperator;
}
namespace graph::query::execution::operators {
struct SetItem;
}

namespace graph::parser::cypher::helpers {

// Patterns of parse-tree contexts turned straight into logical operators,
// for the direct clause handlers. Stateless; the planner argument is passed
// through unread, and no plan flags are set.
//
// Reading a pattern:
// - Names: an element without a variable keeps the empty name; nothing
//   here makes one up. The operators find elements by name in the row, so
//   where an unnamed element would need a name of its own it is refused: a
//   computed property on it, a named path over it, a second unnamed node
//   (or relationship) in the same rows, a relationship created between two
//   unnamed nodes.
// - Property maps: a constant value (null in any letter case, 1 + 2) is a
//   literal; any other value is computed per row: in MATCH an equality
//   filter on the element, in CREATE and MERGE an expression property. A
//   map written as a parameter is refused.
// - Direction: "in" for <-, "out" for ->, "both" for neither or both heads.
// - Relationship types: one at most; A|B is refused.
// - Hops: no range is one hop; * alone is 1..15; *n is n..n; *n.. is
//   n..15; *..m is 1..m; a written maximum is capped at 100. Bounds are
//   decimal 32-bit integers, and a minimum above the maximum is refused.
//
// Bound names (the input's output variables, and those bound earlier in the
// same clause) are never bound again: a bound first node of a MATCH part
// without labels or properties continues from the rows so far, a bound
// CREATE or MERGE node without labels or properties is reused, and every
// other bound use throws. Every refused form throws std::runtime_error
// "<CLAUSE>: <form> is not supported by the direct clause handlers".
class PatternBuilder {
public:
    using OperatorPtr = std::unique_ptr<query::logical::LogicalOperator>;
    using SetItem = query::execution::operators::SetItem;

    PatternBuilder() = delete;

    // MATCH (optional false) over input (may be null): node scans,
    // traversals and one filter per computed property, each part built on
    // the rows so far (a part that binds nothing shared becomes a join),
    // LogicalNamedPath for a path variable, and where on top.
    // OPTIONAL MATCH (optional true) matches the pattern and where apart
    // from input and pairs the two in LogicalOptionalMatch, over
    // LogicalSingleRow when input is null; a condition there that reads a
    // name only input binds is refused. A null pattern, or one without
    // parts, returns input unchanged and where is not applied.
    static OperatorPtr buildMatchPattern(CypherParser::PatternContext* pattern, OperatorPtr input,
                                         const std::shared_ptr<query::QueryPlanner>& planner,
                                         CypherParser::WhereContext* where, bool optional);
    // The scans and traversals of one element, joined to input or, when
    // input binds the first node, continuing from it.
    static OperatorPtr processMatchPatternElement(CypherParser::PatternElementContext* element, OperatorPtr input);
    // input under a LogicalFilter for the WHERE expression; input when where
    // is null. A predicate that fails to build is reported on standard
    // error ("Warning: Failed to parse WHERE clause: ...") and rethrown.
    static OperatorPtr applyWhereFilter(OperatorPtr input, CypherParser::WhereContext* where);
    // Appends the element's variables not yet in the list, in written order.
    static void collectVariablesFromPatternElement(CypherParser::PatternElementContext* element,
                                                   std::vector<std::string>& variables);

    // input with the create operators of every part chained above it: a
    // LogicalCreateNode per new node and a LogicalCreateEdge per
    // relationship, which runs the way its arrow points. A relationship
    // needs exactly one type, one direction and no range; path variables
    // are refused.
    static OperatorPtr buildCreatePattern(CypherParser::PatternContext* pattern, OperatorPtr input,
                                          const std::shared_ptr<query::QueryPlanner>& planner);
    // op replaced by the chain of one element built above it.
    static void processCreatePatternElement(CypherParser::PatternElementContext* element, OperatorPtr& op);

    // The merge operators of one part over input (may be null), which
    // becomes the innermost child: a LogicalMergeNode per new node, then a
    // LogicalMergeEdge per relationship (one type, no range). The ON CREATE
    // and ON MATCH items, their kinds kept, go to the outermost operator. A
    // single node already bound and path variables are refused. Null for a
    // null part.
    static OperatorPtr buildMergePattern(CypherParser::PatternPartContext* part, OperatorPtr input,
                                         const std::vector<SetItem>& onCreate, const std::vector<SetItem>& onMatch,
                                         const std::shared_ptr<query::QueryPlanner>& planner);

    // The items of a SET statement in written order; empty for null.
    // v.k = e gives (0, v, k, e); v += {k: e, ...} written as a map literal
    // gives one (0, v, k, e) per entry, any other v += e gives (2, v, "", e);
    // v:L:M gives (1, v, L) and (1, v, M). v = e and nested keys (v.a.b)
    // are refused.
    static std::vector<SetItem> extractSetItems(CypherParser::SetStatementContext* set);
};

}  // namespace graph::parser::cypher::helpers
