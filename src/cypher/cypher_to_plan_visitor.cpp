/*
 * Walks a parse tree and grows a logical plan in root_, the one slot the visit methods share. A
 * clause visitor turns its context into a clause record, moves root_ into the plan builder and
 * stores the returned plan back, so clauses stack up in the order they are visited. UNION, CALL
 * subqueries and FOREACH borrow root_ to build a branch or body, then combine it with the plan
 * they set aside. Names in scope are tracked beside the plan, in scopes_ and in the builder, and
 * must be restored after each body. getQueryPlan finally takes the plan out and adds the write
 * flags.
 */
#include "cypher/cypher_to_plan_visitor.hpp"

#include <stdexcept>
#include <unordered_set>

#include "cypher/helpers/ast_extractor.hpp"
#include "cypher/helpers/expression_builder.hpp"
#include "cypher/ir/cypher_ast_builder.hpp"
#include "query/expressions/expression.hpp"
#include "query/logical/control_operators.hpp"
#include "query/logical/semantic_analyzer.hpp"
#include "query/planner/procedure_registry.hpp"
#include "query/query_planner.hpp"

namespace graph::parser::cypher {

using query::ir::CypherASTBuilder;
using query::logical::LogicalOperator;

namespace {

// Gives no names for a null plan, which is what a FOREACH or CALL subquery in first position has
// in front of it.
std::vector<std::string> outputsOf(const LogicalOperator* op) {
    return op != nullptr ? op->getOutputVariables() : std::vector<std::string>{};
}

}  // namespace

// The builder gets only the address of the shared registry instance, so it does not own it.
CypherToPlanVisitor::CypherToPlanVisitor(std::shared_ptr<query::QueryPlanner> planner)
    : planner_(std::move(planner)), builder_(&query::planner::ProcedureRegistry::instance()) {}

CypherToPlanVisitor::~CypherToPlanVisitor() = default;

// Consumes the plan: root_ is moved out, so a second call finds it null and returns an empty plan.
// Data changes are reported from two places, because LOAD CSV and FOREACH build their nodes here
// and set mutatesData_, while the builder keeps its own flag for the clauses it builds. A null
// planner is allowed and means that no optimizer is passed on.
query::QueryPlan CypherToPlanVisitor::getQueryPlan() {
    if (!root_) return {};
    return query::finalizeQueryPlan(std::move(root_), mutatesData_ || builder_.mutatesData(),
                                    builder_.mutatesSchema(), planner_ ? planner_->getOptimizer() : nullptr);
}

// Goes through getQueryPlan, so it consumes the plan in the same way; the write flags are dropped.
std::unique_ptr<LogicalOperator> CypherToPlanVisitor::getLogicalPlan() { return getQueryPlan().root; }

// This and the next three only descend. Children are visited left to right, which is what puts the
// clauses on root_ in query order.
antlrcpp::Any CypherToPlanVisitor::visitCypher(CypherParser::CypherContext* ctx) { return visitChildren(ctx); }
antlrcpp::Any CypherToPlanVisitor::visitRegularStatement(CypherParser::RegularStatementContext* ctx) {
    return visitChildren(ctx);
}
antlrcpp::Any CypherToPlanVisitor::visitAdminStatement(CypherParser::AdminStatementContext* ctx) {
    return visitChildren(ctx);
}
antlrcpp::Any CypherToPlanVisitor::visitSingleQuery(CypherParser::SingleQueryContext* ctx) {
    return visitChildren(ctx);
}

// Left-deep: A UNION B UNION ALL C is Union(Union(A, B, false), C, true),
// each branch built from nothing.
antlrcpp::Any CypherToPlanVisitor::visitRegularQuery(CypherParser::RegularQueryContext* ctx) {
    std::unique_ptr<LogicalOperator> accumulated;
    bool first = true;
    bool all = false;
    for (antlr4::tree::ParseTree* child : ctx->children) {
        if (auto* terminal = dynamic_cast<antlr4::tree::TerminalNode*>(child)) {
            const size_t type = terminal->getSymbol()->getType();
            // UNION clears the flag and a following ALL sets it again, so each branch sees only
            // the keyword in front of itself. In A UNION ALL B UNION C, B is joined with true and
            // C with false.
            if (type == CypherParser::K_UNION) all = false;
            if (type == CypherParser::K_ALL) all = true;
            continue;
        }
        auto* single = dynamic_cast<CypherParser::SingleQueryContext*>(child);
        if (single == nullptr) continue;
        // A null root_ cuts the branch off from the one before it; otherwise B's first clause
        // would be built on top of A's plan.
        root_.reset();
        visitSingleQuery(single);
        // The first branch is kept as it is, so a query without UNION gets no extra node.
        if (first) {
            accumulated = std::move(root_);
            first = false;
        } else {
            accumulated = std::make_unique<query::logical::LogicalUnion>(std::move(accumulated), std::move(root_), all);
        }
    }
    root_ = std::move(accumulated);
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitExplainStatement(CypherParser::ExplainStatementContext* ctx) {
    // The inner statement has to be visited first, as it leaves the plan to be wrapped in root_.
    // Any write flags it raised stay raised.
    visitChildren(ctx);
    root_ = std::make_unique<query::logical::LogicalExplain>(std::move(root_));
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitProfileStatement(CypherParser::ProfileStatementContext* ctx) {
    visitChildren(ctx);
    // Same order as for EXPLAIN: the statement's plan is complete before it becomes the child.
    root_ = std::make_unique<query::logical::LogicalProfile>(std::move(root_));
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitTxnBegin(CypherParser::TxnBeginContext* /*ctx*/) {
    // Stands alone as a leaf; the assignment discards whatever root_ held. COMMIT and ROLLBACK
    // below do the same.
    root_ = std::make_unique<query::logical::LogicalTransactionControl>(
        query::execution::operators::TransactionCommand::BEGIN);
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitTxnCommit(CypherParser::TxnCommitContext* /*ctx*/) {
    root_ = std::make_unique<query::logical::LogicalTransactionControl>(
        query::execution::operators::TransactionCommand::COMMIT);
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitTxnRollback(CypherParser::TxnRollbackContext* /*ctx*/) {
    root_ = std::make_unique<query::logical::LogicalTransactionControl>(
        query::execution::operators::TransactionCommand::ROLLBACK);
    return antlrcpp::Any();
}

// Clauses that continue the pipeline: record, then the plan builder over
// the root built so far.
antlrcpp::Any CypherToPlanVisitor::visitMatchStatement(CypherParser::MatchStatementContext* ctx) {
    auto clause = CypherASTBuilder::buildMatchClause(ctx);
    // root_ is empty while the builder runs and is filled again by its result. If the builder
    // throws, the plan so far is lost with it, which is why a visitor is not reused after a
    // failure.
    root_ = builder_.buildMatch(clause, std::move(root_));
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitUnwindStatement(CypherParser::UnwindStatementContext* ctx) {
    auto clause = CypherASTBuilder::buildUnwindClause(ctx);
    root_ = builder_.buildUnwind(clause, std::move(root_));
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitInQueryCallStatement(CypherParser::InQueryCallStatementContext* ctx) {
    auto clause = CypherASTBuilder::buildInQueryCallClause(ctx);
    root_ = builder_.buildCall(clause, std::move(root_));
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitStandaloneCallStatement(CypherParser::StandaloneCallStatementContext* ctx) {
    auto clause = CypherASTBuilder::buildStandaloneCallClause(ctx);
    // Both forms of CALL end in buildCall; they differ only in how the clause record is read from
    // the tree.
    root_ = builder_.buildCall(clause, std::move(root_));
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitCreateStatement(CypherParser::CreateStatementContext* ctx) {
    auto clause = CypherASTBuilder::buildCreateClause(ctx);
    root_ = builder_.buildCreate(clause, std::move(root_));
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitMergeStatement(CypherParser::MergeStatementContext* ctx) {
    auto clause = CypherASTBuilder::buildMergeClause(ctx);
    root_ = builder_.buildMerge(clause, std::move(root_));
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitSetStatement(CypherParser::SetStatementContext* ctx) {
    auto clause = CypherASTBuilder::buildSetClause(ctx);
    root_ = builder_.buildSet(clause, std::move(root_));
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitDeleteStatement(CypherParser::DeleteStatementContext* ctx) {
    auto clause = CypherASTBuilder::buildDeleteClause(ctx);
    root_ = builder_.buildDelete(clause, std::move(root_));
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitRemoveStatement(CypherParser::RemoveStatementContext* ctx) {
    auto clause = CypherASTBuilder::buildRemoveClause(ctx);
    root_ = builder_.buildRemove(clause, std::move(root_));
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitWithClause(CypherParser::WithClauseContext* ctx) {
    auto clause = CypherASTBuilder::buildWithClause(ctx);
    // Runs before the build and on the same body object that the builder reads next, so a
    // projection refused here never reaches the builder.
    query::ir::SemanticAnalyzer::analyzeProjection(clause.body);
    root_ = builder_.buildWith(clause, std::move(root_));
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitReturnStatement(CypherParser::ReturnStatementContext* ctx) {
    auto body = CypherASTBuilder::buildReturnClause(ctx);
    // The clause built for RETURN is passed whole, where WITH passes its body member. The order is
    // the same: analysis, then build.
    query::ir::SemanticAnalyzer::analyzeProjection(body);
    root_ = builder_.buildReturn(body, std::move(root_));
    return antlrcpp::Any();
}

// Schema statements: one leaf, whatever stood before.
antlrcpp::Any CypherToPlanVisitor::visitShowIndexesStatement(CypherParser::ShowIndexesStatementContext* /*ctx*/) {
    // Unlike the clauses above, root_ is not handed to the builder.
    root_ = builder_.buildShowIndexes(CypherASTBuilder::buildShowIndexesClause());
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitShowConstraintsStatement(
    CypherParser::ShowConstraintsStatementContext* /*ctx*/) {
    root_ = builder_.buildShowConstraints(CypherASTBuilder::buildShowConstraintsClause());
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitCreateIndexByPattern(CypherParser::CreateIndexByPatternContext* ctx) {
    root_ = builder_.buildCreateIndex(CypherASTBuilder::buildCreateIndexByPatternClause(ctx));
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitCreateIndexByLabel(CypherParser::CreateIndexByLabelContext* ctx) {
    root_ = builder_.buildCreateIndex(CypherASTBuilder::buildCreateIndexByLabelClause(ctx));
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitCreateVectorIndex(CypherParser::CreateVectorIndexContext* ctx) {
    root_ = builder_.buildCreateVectorIndex(CypherASTBuilder::buildCreateVectorIndexClause(ctx));
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitDropIndexByName(CypherParser::DropIndexByNameContext* ctx) {
    root_ = builder_.buildDropIndex(CypherASTBuilder::buildDropIndexByNameClause(ctx));
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitDropIndexByLabel(CypherParser::DropIndexByLabelContext* ctx) {
    root_ = builder_.buildDropIndex(CypherASTBuilder::buildDropIndexByLabelClause(ctx));
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitCreateNodeConstraint(CypherParser::CreateNodeConstraintContext* ctx) {
    root_ = builder_.buildCreateConstraint(CypherASTBuilder::buildCreateNodeConstraintClause(ctx));
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitCreateEdgeConstraint(CypherParser::CreateEdgeConstraintContext* ctx) {
    root_ = builder_.buildCreateConstraint(CypherASTBuilder::buildCreateEdgeConstraintClause(ctx));
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitDropConstraintByName(CypherParser::DropConstraintByNameContext* ctx) {
    // The false says that IF EXISTS was not written; the next method passes true and is otherwise
    // the same.
    root_ = builder_.buildDropConstraint(CypherASTBuilder::buildDropConstraintClause(ctx->symbolicName()->getText(), false));
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitDropConstraintIfExists(CypherParser::DropConstraintIfExistsContext* ctx) {
    root_ = builder_.buildDropConstraint(CypherASTBuilder::buildDropConstraintClause(ctx->symbolicName()->getText(), true));
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitCallSubquery(CypherParser::CallSubqueryContext* ctx) {
    // Set aside because the body is about to be built in the same root_. It is null when CALL
    // opens the query.
    std::unique_ptr<LogicalOperator> outer = std::move(root_);
    std::unordered_set<std::string> outerNames;
    for (auto& name : outputsOf(outer.get())) outerNames.insert(std::move(name));
    // Remembered rather than assumed false: a subquery nested in another must put back true when
    // it ends.
    const bool inSubquery = builder_.inSubqueryBody();

    // Checked before the body is built: a batch needs at least one row.
    int64_t batchSize = 0;
    // Without IN TRANSACTIONS, or without a row count after it, batchSize stays 0. OF 500 ROWS
    // gives 500, and OF 0 ROWS throws.
    CypherParser::InTransactionsClauseContext* inTransactions = ctx->inTransactionsClause();
    if (inTransactions != nullptr && inTransactions->expression() != nullptr) {
        const PropertyValue value = helpers::ExpressionBuilder::evaluateLiteralExpression(inTransactions->expression());
        if (value.getType() == PropertyType::INTEGER) {
            batchSize = value.get<int64_t>();
            if (batchSize < 1) {
                throw std::runtime_error("IN TRANSACTIONS OF n ROWS needs a row count of at least 1, not " +
                                         std::to_string(batchSize) + ".");
            }
        }
    }

    // The body's rows carry the outer names its WITH clauses import.
    std::vector<std::string> imported;
    // Each WITH directly in the body is searched, not just the first. With a and b bound outside,
    // WITH a imports a alone, while WITH * replaces the list with both names and ends the search.
    // A body without WITH imports nothing.
    for (CypherParser::WithClauseContext* with : ctx->singleQuery()->withClause()) {
        CypherParser::ProjectionItemsContext* items = with->projectionBody()->projectionItems();
        if (items->MULTIPLY() != nullptr) {
            imported.assign(outerNames.begin(), outerNames.end());
            break;
        }
        for (CypherParser::ProjectionItemContext* item : items->projectionItem()) {
            // This is the text of the expression without its alias, so WITH a AS b imports a. The
            // whole text has to be an outer name: WITH a.x does not match a.
            const std::string source = item->expression()->getText();
            if (outerNames.count(source) != 0) imported.push_back(source);
        }
    }

    scopes_.pushFrame(true);
    // Starting from a single row instead of null gives the body's first clause an input to build
    // on.
    root_ = std::make_unique<query::logical::LogicalSingleRow>();
    builder_.setInSubqueryBody(true);
    // The enclosing subquery's imports are saved for the same reason as the flag: a nested CALL
    // replaces them for its own body only.
    const std::vector<std::string> enclosingImports = builder_.importedVariables();
    builder_.setImportedVariables(imported);
    visitSingleQuery(ctx->singleQuery());
    // Both settings are put back on the normal path only. An exception abandons the visitor, and
    // parseToLogical creates a new one per query.
    builder_.setImportedVariables(enclosingImports);
    builder_.setInSubqueryBody(inSubquery);
    std::unique_ptr<LogicalOperator> body = std::move(root_);
    // A body without RETURN is a unit subquery: it returns nothing, so every
    // outer row passes on once, whatever the body matched.
    std::vector<std::string> returned;
    if (ctx->singleQuery()->returnStatement() != nullptr) returned = outputsOf(body.get());
    scopes_.popFrame();

    // Declared after the frame is popped, so the returned names land in the enclosing scope while
    // the body's other names vanish with the frame. For a body ending in RETURN x, later clauses
    // can see x but not what was matched to find it.
    for (const auto& name : returned) scopes_.declare(name);

    // The name lists are moved here, so this has to stay behind their last use above.
    root_ = std::make_unique<query::logical::LogicalCallSubquery>(std::move(outer), std::move(body), std::move(imported),
                                                                  std::move(returned), inTransactions != nullptr,
                                                                  batchSize);
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitLoadCsvStatement(CypherParser::LoadCsvStatementContext* ctx) {
    // Set here because this node bypasses the builder's clause methods, so the builder's own flag
    // would not cover it. It applies even if no updating clause follows.
    mutatesData_ = true;
    std::string variable = helpers::AstExtractor::extractVariable(ctx->variable());
    std::shared_ptr<query::expressions::Expression> file = helpers::ExpressionBuilder::buildExpression(ctx->expression());
    const bool withHeaders = ctx->K_HEADERS() != nullptr;
    std::string terminator = ",";
    if (ctx->K_FIELDTERMINATOR() != nullptr) {
        terminator = ctx->StringLiteral()->getText();
        // The token text still has its quotes: ';' arrives as three characters and is cut to one,
        // and '' is cut to the empty text refused below.
        if (terminator.size() > 1) terminator = terminator.substr(1, terminator.size() - 2);
        // The literal is not unescaped here, so '\t' is still a backslash and a t after the quotes
        // are gone; this pair is turned into one tab character. Other escapes stay as written.
        if (terminator == "\\t") terminator = "\t";
        // An empty terminator would split no field off and never advance.
        if (terminator.empty()) throw std::runtime_error("LOAD CSV FIELDTERMINATOR must not be empty.");
    }
    // Checked against the plan before the new variable is declared, so the file expression is
    // judged by the names of earlier clauses and not by the row variable it is about to produce.
    builder_.requireReadable(file.get(), root_.get(), "LOAD CSV");
    scopes_.declare(variable);
    // The earlier plan becomes the child, and may be null when LOAD CSV comes first.
    root_ = std::make_unique<query::logical::LogicalLoadCsv>(std::move(root_), std::move(file), std::move(variable),
                                                             withHeaders, std::move(terminator));
    return antlrcpp::Any();
}

antlrcpp::Any CypherToPlanVisitor::visitForeachStatement(CypherParser::ForeachStatementContext* ctx) {
    // Marks the plan as writing whatever the list holds, even an empty one, since the body
    // consists of updating clauses.
    mutatesData_ = true;
    std::string variable = helpers::AstExtractor::extractVariable(ctx->variable());
    std::shared_ptr<query::expressions::Expression> list = helpers::ExpressionBuilder::buildExpression(ctx->expression());
    // Done while root_ is still the outer plan and before the loop variable is bound, because the
    // list is evaluated outside the loop.
    builder_.requireReadable(list.get(), root_.get(), "FOREACH");
    std::unique_ptr<LogicalOperator> outer = std::move(root_);

    // The body runs on the outer row plus the loop variable: those names are
    // bound there although the body's own plan starts from a single row.
    const std::vector<std::string> enclosing = outerVariables_;
    std::vector<std::string> bound = enclosing;
    for (auto& name : outputsOf(outer.get())) bound.push_back(std::move(name));
    bound.push_back(variable);
    outerVariables_ = bound;
    // The builder holds the list separately from outerVariables_, so the two are changed together
    // here and again after the body.
    builder_.setOuterVariables(bound);

    scopes_.pushFrame(false);
    scopes_.declare(variable);
    // The body gets its own starting row, so its clauses form a separate plan and not a
    // continuation of the outer one.
    root_ = std::make_unique<query::logical::LogicalSingleRow>();
    // Visiting the children dispatches to the visitor of the actual clause, such as SET or CREATE.
    // Each extends root_, so several clauses in one body become a single chain in written order.
    for (CypherParser::UpdatingClauseContext* clause : ctx->updatingClause()) visitChildren(clause);
    std::unique_ptr<LogicalOperator> body = std::move(root_);
    // Ends the loop variable's scope: a clause after the FOREACH no longer sees it.
    scopes_.popFrame();

    outerVariables_ = enclosing;
    // Without this, later clauses of the query would still count the loop variable as bound.
    builder_.setOuterVariables(enclosing);
    // Outer plan and body stay separate children, and nothing from the body is declared outside,
    // unlike the returned names of a CALL subquery. The variable is moved only now, after the
    // copies made for bound and the scope.
    root_ = std::make_unique<query::logical::LogicalForeach>(std::move(outer), std::move(variable), std::move(list),
                                                             std::move(body));
    return antlrcpp::Any();
}

}  // namespace graph::parser::cypher
