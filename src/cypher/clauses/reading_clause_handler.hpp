#pragma once

#include <memory>

#include "CypherParser.h"

namespace graph::query {
class QueryPlanner;
}
namespace graph::query::logical {
class LogicalOperator;
}

namespace graph::parser::cypher::clauses {

// Reading clauses turned straight into logical operators, for a caller that
// walks a parse tree itself: one handler per clause, in clause order, each
// given the tree built so far (null before the first clause) and returning
// the new one. The planner is never read; no plan flags are set. Forms the
// operators cannot express throw std::runtime_error
// "<CLAUSE>: <form> is not supported by the direct clause handlers".
class ReadingClauseHandler {
public:
    using OperatorPtr = std::unique_ptr<query::logical::LogicalOperator>;
    using PlannerPtr = std::shared_ptr<query::QueryPlanner>;

    ReadingClauseHandler() = delete;

    // The caller picks the handler; the OPTIONAL keyword is not read.
    static OperatorPtr handleMatch(CypherParser::MatchStatementContext* match, OperatorPtr input,
                                   const PlannerPtr& planner);
    static OperatorPtr handleOptionalMatch(CypherParser::MatchStatementContext* match, OperatorPtr input,
                                           const PlannerPtr& planner);

    // A procedure call: its arguments are constants, or computed without a
    // row (parameters); an argument that reads a variable is refused. CALL
    // name alone calls it without arguments. YIELD items project the fields;
    // the call's rows are joined to the rows before it, and the items' WHERE
    // filters the joined rows.
    static OperatorPtr handleStandaloneCall(CypherParser::StandaloneCallStatementContext* call, OperatorPtr input,
                                            const PlannerPtr& planner);
    static OperatorPtr handleInQueryCall(CypherParser::InQueryCallStatementContext* call, OperatorPtr input,
                                         const PlannerPtr& planner);

    // A list of constants unwinds as values, anything else as an expression
    // computed per row; a null input becomes a single empty row.
    static OperatorPtr handleUnwind(CypherParser::UnwindStatementContext* unwind, OperatorPtr input,
                                    const PlannerPtr& planner);
};

}  // namespace graph::parser::cypher::clauses
