#pragma once

#include <memory>
#include <string>

#include "CypherParser.h"

namespace graph::query {
class QueryPlanner;
}
namespace graph::query::logical {
class LogicalOperator;
}

namespace graph::parser::cypher::clauses {

// Schema statements turned straight into one schema operator each. Nothing
// is checked against the stored schema: that happens when the operator
// runs. The planner is never read.
class AdminClauseHandler {
public:
    using OperatorPtr = std::unique_ptr<query::logical::LogicalOperator>;
    using PlannerPtr = std::shared_ptr<query::QueryPlanner>;

    AdminClauseHandler() = delete;

    static OperatorPtr handleShowIndexes(CypherParser::ShowIndexesStatementContext* show, const PlannerPtr& planner);
    static OperatorPtr handleShowConstraints(const PlannerPtr& planner);
    // The caller reads the name and whether IF EXISTS was written.
    static OperatorPtr handleDropConstraint(const std::string& name, bool ifExists, const PlannerPtr& planner);
    static OperatorPtr handleDropIndexByName(CypherParser::DropIndexByNameContext* drop, const PlannerPtr& planner);
    static OperatorPtr handleDropIndexByLabel(CypherParser::DropIndexByLabelContext* drop, const PlannerPtr& planner);
    static OperatorPtr handleCreateIndexByLabel(CypherParser::CreateIndexByLabelContext* create,
                                                const PlannerPtr& planner);
    // One label, and the pattern's variable in front of every key.
    static OperatorPtr handleCreateIndexByPattern(CypherParser::CreateIndexByPatternContext* create,
                                                  const PlannerPtr& planner);
    // OPTIONS: "dimension" (or "dim"), a positive integer literal, required;
    // "metric", a string literal, "L2" when absent.
    static OperatorPtr handleCreateVectorIndex(CypherParser::CreateVectorIndexContext* create,
                                               const PlannerPtr& planner);
    // The pattern's variable in front of every key.
    static OperatorPtr handleCreateNodeConstraint(CypherParser::CreateNodeConstraintContext* create,
                                                  const PlannerPtr& planner);
    static OperatorPtr handleCreateEdgeConstraint(CypherParser::CreateEdgeConstraintContext* create,
                                                  const PlannerPtr& planner);
};

}  // namespace graph::parser::cypher::clauses
