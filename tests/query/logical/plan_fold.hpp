/*
 * Parses a query text, walks the parse tree with a PlanFold and returns the finished plan together
 * with the builder's two mutation flags. The plan grows from the bottom: root starts out null, and
 * each clause hands it to the builder and stores the operator that comes back. Clauses therefore
 * have to be visited in the order of the text, and the flags read after the last one.
 */
#pragma once

// Folds the clauses of a query text into a logical plan the way the plan
// visitor will: each clause's record, built by the front end, and the plan
// so far go to the builder, which returns the new root.
#include <memory>
#include <string>

#include "cypher/grammar_fixture.hpp"
#include "cypher/ir/cypher_ast_builder.hpp"
#include "query/logical/logical_operator.hpp"
#include "query/logical/logical_plan_builder.hpp"
#include "query/logical/semantic_analyzer.hpp"

namespace graph::query::logical::test {

// The result owns its plan and outlives the parser and builder that made it. root stays null if
// the tree holds no clause that PlanFold knows.
struct FoldedPlan {
    std::unique_ptr<LogicalOperator> root;
    bool mutatesData = false;
    bool mutatesSchema = false;
};

class PlanFold {
public:
    explicit PlanFold(ir::LogicalPlanBuilder& builder) : builder_(builder) {}

    // The first matching context type wins, and its subtree is left to the AST builder; any other
    // node is only passed through to its children. The tree must not be null, since the last
    // branch reads its children.
    void visit(antlr4::tree::ParseTree* tree) {
        using ir::CypherASTBuilder;
        if (auto* c = dynamic_cast<CypherParser::MatchStatementContext*>(tree)) {
            root = builder_.buildMatch(CypherASTBuilder::buildMatchClause(c), std::move(root));
        } else if (auto* c = dynamic_cast<CypherParser::CreateStatementContext*>(tree)) {
            root = builder_.buildCreate(CypherASTBuilder::buildCreateClause(c), std::move(root));
        } else if (auto* c = dynamic_cast<CypherParser::MergeStatementContext*>(tree)) {
            root = builder_.buildMerge(CypherASTBuilder::buildMergeClause(c), std::move(root));
        } else if (auto* c = dynamic_cast<CypherParser::SetStatementContext*>(tree)) {
            root = builder_.buildSet(CypherASTBuilder::buildSetClause(c), std::move(root));
        } else if (auto* c = dynamic_cast<CypherParser::RemoveStatementContext*>(tree)) {
            root = builder_.buildRemove(CypherASTBuilder::buildRemoveClause(c), std::move(root));
        } else if (auto* c = dynamic_cast<CypherParser::DeleteStatementContext*>(tree)) {
            root = builder_.buildDelete(CypherASTBuilder::buildDeleteClause(c), std::move(root));
        } else if (auto* c = dynamic_cast<CypherParser::ReturnStatementContext*>(tree)) {
            auto body = CypherASTBuilder::buildReturnClause(c);
            // Has to run before buildReturn: it marks the aggregates and rewrites the sort keys
            // inside body, and the builder works from that record. WITH follows the same order.
            ir::SemanticAnalyzer::analyzeProjection(body);
            root = builder_.buildReturn(body, std::move(root));
        } else if (auto* c = dynamic_cast<CypherParser::WithClauseContext*>(tree)) {
            auto clause = CypherASTBuilder::buildWithClause(c);
            ir::SemanticAnalyzer::analyzeProjection(clause.body);
            root = builder_.buildWith(clause, std::move(root));
        } else if (auto* c = dynamic_cast<CypherParser::UnwindStatementContext*>(tree)) {
            root = builder_.buildUnwind(CypherASTBuilder::buildUnwindClause(c), std::move(root));
        } else if (auto* c = dynamic_cast<CypherParser::StandaloneCallStatementContext*>(tree)) {
            root = builder_.buildCall(CypherASTBuilder::buildStandaloneCallClause(c), std::move(root));
        } else if (auto* c = dynamic_cast<CypherParser::InQueryCallStatementContext*>(tree)) {
            root = builder_.buildCall(CypherASTBuilder::buildInQueryCallClause(c), std::move(root));
        } else {
            // Children are visited left to right, which keeps the clauses in text order.
            for (auto* child : tree->children) visit(child);
        }
    }

    std::unique_ptr<LogicalOperator> root;

private:
    // Borrowed, so the builder must outlive the fold; its hidden-name counter and flags carry over
    // from clause to clause.
    ir::LogicalPlanBuilder& builder_;
};

// Throws std::runtime_error on a syntax error or a build failure.
inline FoldedPlan foldQuery(const std::string& text, const planner::ProcedureRegistry* registry = nullptr) {
    parser::cypher::test::ParsedQuery parsed(text);
    // Stops before any folding, and reports only the first syntax error.
    if (!parsed.ok()) throw std::runtime_error("syntax: " + parsed.errors().front());
    ir::LogicalPlanBuilder builder(registry);
    PlanFold fold(builder);
    fold.visit(parsed.root());
    return {std::move(fold.root), builder.mutatesData(), builder.mutatesSchema()};
}

}  // namespace graph::query::logical::test
