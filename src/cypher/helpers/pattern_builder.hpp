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
// through unread. Unnamed elements keep the empty name: nothing here makes
// up a variable.
//
// Names already bound (the input's output variables, and those bound
// earlier in the same clause) are never bound again: a bound first node of
// a MATCH part without labels or properties continues from the rows so
// far, a bound CREATE or MERGE node without labels or properties is reused,
// and every other bound use throws. A form the logical operators cannot
// express throws std::runtime_error
// "<CLAUSE>: <form> is not supported by the direct clause handlers".
class PatternBuilder {
public:
    using OperatorPtr = std::unique_ptr<query::logical::LogicalOperator>;
    using SetItem = query::execution::operators::SetItem;

    PatternBuilder() = delete;

    // MATCH (optional false) or OPTIONAL MATCH over input (may be null). A
    // null pattern, or one without parts, returns input unchanged.
    static OperatorPtr buildMatchPattern(CypherParser::PatternContext* pattern, OperatorPtr input,
                                         const std::shared_ptr<query::QueryPlanner>& planner,
                                         CypherParser::WhereContext* where, bool optional);
    // The scans and traversals of one element, joined to input or, when
    // input binds the first node, continuing from it.
    static OperatorPtr processMatchPatternElement(CypherParser::PatternElementContext* element, OperatorPtr input);
    // input under a filter for the WHERE expression; input when where is null.
    static OperatorPtr applyWhereFilter(OperatorPtr input, CypherParser::WhereContext* where);
    // Appends the element's variables not yet in the list, in written order.
    static void collectVariablesFromPatternElement(CypherParser::PatternElementContext* element,
                                                   std::vector<std::string>& variables);

    // input with the create operators of every part above it.
    static OperatorPtr buildCreatePattern(CypherParser::PatternContext* pattern, OperatorPtr input,
                                          const std::shared_ptr<query::QueryPlanner>& planner);
    // op replaced by the chain of one element built above it.
    static void processCreatePatternElement(CypherParser::PatternElementContext* element, OperatorPtr& op);

    // The merge operators of one part over input (may be null); the ON
    // CREATE and ON MATCH items go to the outermost operator. Null for a
    // null part.
    static OperatorPtr buildMergePattern(CypherParser::PatternPartContext* part, OperatorPtr input,
                                         const std::vector<SetItem>& onCreate, const std::vector<SetItem>& onMatch,
                                         const std::shared_ptr<query::QueryPlanner>& planner);

    // The items of a SET statement in written order; empty for null.
    static std::vector<SetItem> extractSetItems(CypherParser::SetStatementContext* set);
};

}  // namespace graph::parser::cypher::helpers
