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

// Updating clauses turned straight into logical operators; the same shape
// and rules as ReadingClauseHandler. SET, DELETE and REMOVE read their items
// first and then need an input: "<CLAUSE> clause must follow a MATCH or
// CREATE clause." otherwise.
class WritingClauseHandler {
public:
    using OperatorPtr = std::unique_ptr<query::logical::LogicalOperator>;
    using PlannerPtr = std::shared_ptr<query::QueryPlanner>;

    WritingClauseHandler() = delete;

    static OperatorPtr handleCreate(CypherParser::CreateStatementContext* create, OperatorPtr input,
                                    const PlannerPtr& planner);
    static OperatorPtr handleSet(CypherParser::SetStatementContext* set, OperatorPtr input, const PlannerPtr& planner);
    // Targets are variables.
    static OperatorPtr handleDelete(CypherParser::DeleteStatementContext* deletion, OperatorPtr input,
                                    const PlannerPtr& planner);
    static OperatorPtr handleRemove(CypherParser::RemoveStatementContext* remove, OperatorPtr input,
                                    const PlannerPtr& planner);
    // The merge operators over input (input becomes the innermost child).
    static OperatorPtr handleMerge(CypherParser::MergeStatementContext* merge, OperatorPtr input,
                                   const PlannerPtr& planner);
};

}  // namespace graph::parser::cypher::clauses
