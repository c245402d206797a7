#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CypherParserBaseVisitor.h"
#include "query/logical/logical_plan_builder.hpp"
#include "query/planner/scope_stack.hpp"
#include "query/query_plan.hpp"

namespace graph::query {
class QueryPlanner;
}

namespace graph::parser::cypher {

// Walks the parse tree of one statement and folds its clauses, in text
// order, into one logical plan: each clause takes the plan built so far as
// its input and leaves the new root. Front-end internal: only the parser
// facade's .cpp includes this header. One visitor serves one query.
//
// Visits return antlrcpp::Any, as the generator of this runtime makes them;
// results travel through the members only, so every visit returns an empty one.
class CypherToPlanVisitor : public CypherParserBaseVisitor {
public:
    explicit CypherToPlanVisitor(std::shared_ptr<query::QueryPlanner> planner);
    ~CypherToPlanVisitor() override;

    // The plan with its flags, optimized in passes where its root admits it.
    // Moves the root out: a second call gives the empty plan.
    query::QueryPlan getQueryPlan();
    std::unique_ptr<query::logical::LogicalOperator> getLogicalPlan();

    antlrcpp::Any visitCypher(CypherParser::CypherContext* ctx) override;
    antlrcpp::Any visitRegularStatement(CypherParser::RegularStatementContext* ctx) override;
    antlrcpp::Any visitAdminStatement(CypherParser::AdminStatementContext* ctx) override;
    antlrcpp::Any visitSingleQuery(CypherParser::SingleQueryContext* ctx) override;
    antlrcpp::Any visitRegularQuery(CypherParser::RegularQueryContext* ctx) override;

    antlrcpp::Any visitExplainStatement(CypherParser::ExplainStatementContext* ctx) override;
    antlrcpp::Any visitProfileStatement(CypherParser::ProfileStatementContext* ctx) override;
    antlrcpp::Any visitTxnBegin(CypherParser::TxnBeginContext* ctx) override;
    antlrcpp::Any visitTxnCommit(CypherParser::TxnCommitContext* ctx) override;
    antlrcpp::Any visitTxnRollback(CypherParser::TxnRollbackContext* ctx) override;

    antlrcpp::Any visitMatchStatement(CypherParser::MatchStatementContext* ctx) override;
    antlrcpp::Any visitUnwindStatement(CypherParser::UnwindStatementContext* ctx) override;
    antlrcpp::Any visitInQueryCallStatement(CypherParser::InQueryCallStatementContext* ctx) override;
    antlrcpp::Any visitStandaloneCallStatement(CypherParser::StandaloneCallStatementContext* ctx) override;
    antlrcpp::Any visitCreateStatement(CypherParser::CreateStatementContext* ctx) override;
    antlrcpp::Any visitMergeStatement(CypherParser::MergeStatementContext* ctx) override;
    antlrcpp::Any visitSetStatement(CypherParser::SetStatementContext* ctx) override;
    antlrcpp::Any visitDeleteStatement(CypherParser::DeleteStatementContext* ctx) override;
    antlrcpp::Any visitRemoveStatement(CypherParser::RemoveStatementContext* ctx) override;
    antlrcpp::Any visitWithClause(CypherParser::WithClauseContext* ctx) override;
    antlrcpp::Any visitReturnStatement(CypherParser::ReturnStatementContext* ctx) override;

    antlrcpp::Any visitShowIndexesStatement(CypherParser::ShowIndexesStatementContext* ctx) override;
    antlrcpp::Any visitShowConstraintsStatement(CypherParser::ShowConstraintsStatementContext* ctx) override;
    antlrcpp::Any visitCreateIndexByPattern(CypherParser::CreateIndexByPatternContext* ctx) override;
    antlrcpp::Any visitCreateIndexByLabel(CypherParser::CreateIndexByLabelContext* ctx) override;
    antlrcpp::Any visitCreateVectorIndex(CypherParser::CreateVectorIndexContext* ctx) override;
    antlrcpp::Any visitDropIndexByName(CypherParser::DropIndexByNameContext* ctx) override;
    antlrcpp::Any visitDropIndexByLabel(CypherParser::DropIndexByLabelContext* ctx) override;
    antlrcpp::Any visitCreateNodeConstraint(CypherParser::CreateNodeConstraintContext* ctx) override;
    antlrcpp::Any visitCreateEdgeConstraint(CypherParser::CreateEdgeConstraintContext* ctx) override;
    antlrcpp::Any visitDropConstraintByName(CypherParser::DropConstraintByNameContext* ctx) override;
    antlrcpp::Any visitDropConstraintIfExists(CypherParser::DropConstraintIfExistsContext* ctx) override;

    antlrcpp::Any visitCallSubquery(CypherParser::CallSubqueryContext* ctx) override;
    antlrcpp::Any visitLoadCsvStatement(CypherParser::LoadCsvStatementContext* ctx) override;
    antlrcpp::Any visitForeachStatement(CypherParser::ForeachStatementContext* ctx) override;

private:
    std::shared_ptr<query::QueryPlanner> planner_;
    std::unique_ptr<query::logical::LogicalOperator> root_;
    query::planner::ScopeStack scopes_;
    query::ir::LogicalPlanBuilder builder_;
    // Raised by LOAD CSV and FOREACH, which the visitor builds itself; the
    // plan's flag is this or the builder's.
    bool mutatesData_ = false;
    // Variables a FOREACH body's rows bind besides the body's own plan.
    std::vector<std::string> outerVariables_;
};

}  // namespace graph::parser::cypher
