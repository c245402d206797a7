// Context classes, their accessors and the visitor interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CypherParserBaseVisitor.h"
#include "grammar_fixture.hpp"

namespace graph::parser::cypher {
namespace {

using test::ParsedQuery;
using P = CypherParser;

// Parses short texts and inspects the trees they give: which context class a rule yields, what its
// accessors return for present, repeated and absent elements, where errors are recorded, and how
// visitors walk the tree. The usual path is to build a ParsedQuery, reach one context through
// first or find, and call accessors on it. A single or indexed accessor answers null for an
// element that is not there, while a list accessor answers a vector to be counted. The contexts
// are used only while their ParsedQuery is in scope.
TEST(ParseContexts, LabeledAlternativesYieldTheirOwnClasses) {
  struct Case {
    const char* text;
    // Index of the rule to look up in the tree. Several texts share one rule and differ only in
    // the label class expected for it.
    size_t rule;
    // The target of a dynamic_cast has to be known at compile time, so each row brings its own
    // check; a lambda without captures converts to this plain function pointer.
    bool (*isLabel)(antlr4::ParserRuleContext*);
  };
  // CREATE CONSTRAINT texts serve two lookups: the statement rule tells node from edge constraints
  // by the pattern after FOR, and the body rule inside it tells the kinds apart by what follows
  // REQUIRE.
  const std::vector<Case> cases = {
      {"EXPLAIN RETURN 1", P::RuleStatement,
       [](antlr4::ParserRuleContext* c) { return dynamic_cast<P::ExplainStatementContext*>(c) != nullptr; }},
      {"PROFILE RETURN 1", P::RuleStatement,
       [](antlr4::ParserRuleContext* c) { return dynamic_cast<P::ProfileStatementContext*>(c) != nullptr; }},
      {"RETURN 1", P::RuleStatement,
       [](antlr4::ParserRuleContext* c) { return dynamic_cast<P::RegularStatementContext*>(c) != nullptr; }},
      {"SHOW INDEX", P::RuleStatement,
       [](antlr4::ParserRuleContext* c) { return dynamic_cast<P::AdminStatementContext*>(c) != nullptr; }},
      {"begin", P::RuleTransactionStatement,
       [](antlr4::ParserRuleContext* c) { return dynamic_cast<P::TxnBeginContext*>(c) != nullptr; }},
      {"Commit", P::RuleTransactionStatement,
       [](antlr4::ParserRuleContext* c) { return dynamic_cast<P::TxnCommitContext*>(c) != nullptr; }},
      {"ROLLBACK transaction", P::RuleTransactionStatement,
       [](antlr4::ParserRuleContext* c) { return dynamic_cast<P::TxnRollbackContext*>(c) != nullptr; }},
      {"DROP INDEX idx", P::RuleDropIndexStatement,
       [](antlr4::ParserRuleContext* c) { return dynamic_cast<P::DropIndexByNameContext*>(c) != nullptr; }},
      {"DROP INDEX ON :A(b)", P::RuleDropIndexStatement,
       [](antlr4::ParserRuleContext* c) { return dynamic_cast<P::DropIndexByLabelContext*>(c) != nullptr; }},
      {"CREATE INDEX FOR (a:A) ON (a.b)", P::RuleCreateIndexStatement,
       [](antlr4::ParserRuleContext* c) { return dynamic_cast<P::CreateIndexByPatternContext*>(c) != nullptr; }},
      {"CREATE INDEX ON :A(b)", P::RuleCreateIndexStatement,
       [](antlr4::ParserRuleContext* c) { return dynamic_cast<P::CreateIndexByLabelContext*>(c) != nullptr; }},
      {"CREATE VECTOR INDEX v ON :A(b)", P::RuleCreateIndexStatement,
       [](antlr4::ParserRuleContext* c) { return dynamic_cast<P::CreateVectorIndexContext*>(c) != nullptr; }},
      {"CREATE CONSTRAINT c FOR (a:A) REQUIRE a.b IS UNIQUE", P::RuleCreateConstraintStatement,
       [](antlr4::ParserRuleContext* c) { return dynamic_cast<P::CreateNodeConstraintContext*>(c) != nullptr; }},
      {"CREATE CONSTRAINT c FOR ()-[r:R]-() REQUIRE r.b IS UNIQUE", P::RuleCreateConstraintStatement,
       [](antlr4::ParserRuleContext* c) { return dynamic_cast<P::CreateEdgeConstraintContext*>(c) != nullptr; }},
      {"CREATE CONSTRAINT c FOR (a:A) REQUIRE a.b IS UNIQUE", P::RuleConstraintBody,
       [](antlr4::ParserRuleContext* c) { return dynamic_cast<P::UniqueConstraintBodyContext*>(c) != nullptr; }},
      {"CREATE CONSTRAINT c FOR (a:A) REQUIRE a.b IS NOT NULL", P::RuleConstraintBody,
       [](antlr4::ParserRuleContext* c) { return dynamic_cast<P::NotNullConstraintBodyContext*>(c) != nullptr; }},
      {"CREATE CONSTRAINT c FOR (a:A) REQUIRE a.b IS :: LIST", P::RuleConstraintBody,
       [](antlr4::ParserRuleContext* c) { return dynamic_cast<P::PropertyTypeConstraintBodyContext*>(c) != nullptr; }},
      {"CREATE CONSTRAINT c FOR (a:A) REQUIRE (a.b) IS NODE KEY", P::RuleConstraintBody,
       [](antlr4::ParserRuleContext* c) { return dynamic_cast<P::NodeKeyConstraintBodyContext*>(c) != nullptr; }},
      {"DROP CONSTRAINT c", P::RuleDropConstraintStatement,
       [](antlr4::ParserRuleContext* c) { return dynamic_cast<P::DropConstraintByNameContext*>(c) != nullptr; }},
      {"DROP CONSTRAINT c IF EXISTS", P::RuleDropConstraintStatement,
       [](antlr4::ParserRuleContext* c) { return dynamic_cast<P::DropConstraintIfExistsContext*>(c) != nullptr; }},
  };
  for (const auto& c : cases) {
    ParsedQuery q(c.text);
    // A text with errors can still leave contexts behind, so the lookup means something only after
    // this check.
    ASSERT_TRUE(q.ok()) << c.text;
    auto* ctx = q.find(c.rule);
    ASSERT_NE(ctx, nullptr) << c.text;
    // find gives the context under its base type; the row's cast decides whether the object really
    // is the label class.
    EXPECT_TRUE(c.isLabel(ctx)) << c.text;
    // Label classes answer their rule's index.
    EXPECT_EQ(ctx->getRuleIndex(), c.rule) << c.text;
  }
}

// The expected indexes are written as numbers so that a rule added, removed or moved in the
// grammar shows up here: ANTLR numbers rules from 0 in the order of their definition, and a new
// one shifts those after it.
TEST(ParseContexts, RuleIndexesFollowTheRuleTable) {
  ParsedQuery q("CREATE VECTOR INDEX v ON :A(b)");
  auto* vector = q.first<P::CreateVectorIndexContext>();
  ASSERT_NE(vector, nullptr);
  EXPECT_EQ(vector->getRuleIndex(), 6u);
  // Searching for a context the text does not contain gives null and does not fail.
  EXPECT_EQ(q.first<P::ExplainStatementContext>(), nullptr);

  // One text holds both a pattern comprehension and a function with a namespace, so a single parse
  // serves both rule lookups.
  ParsedQuery r("RETURN [(a)-->(b) | a.x], ns.f(1)");
  ASSERT_NE(r.first<P::PatternComprehensionContext>(), nullptr);
  EXPECT_EQ(r.first<P::PatternComprehensionContext>()->getRuleIndex(), 98u);
  EXPECT_EQ(r.first<P::NamespaceContext>()->getRuleIndex(), 83u);
  // The start rule is the first in the table, hence 0.
  EXPECT_EQ(r.root()->getRuleIndex(), 0u);
}

// The accessor is declared with the rule's base type but the object behind it is the label class,
// so code that needs the label's own tokens has to cast.
TEST(ParseContexts, AdministrationStatementHoldsTheChosenLabelContext) {
  ParsedQuery q("BEGIN");
  auto* admin = q.first<P::AdministrationStatementContext>();
  ASSERT_NE(admin, nullptr);
  P::TransactionStatementContext* txn = admin->transactionStatement();
  ASSERT_NE(txn, nullptr);
  auto* begin = dynamic_cast<P::TxnBeginContext*>(txn);
  ASSERT_NE(begin, nullptr);
  EXPECT_NE(begin->K_BEGIN(), nullptr);
  // The word TRANSACTION is optional and the text is only BEGIN, so its accessor gives null.
  EXPECT_EQ(begin->K_TRANSACTION(), nullptr);
  // An alternative of the rule that was not taken reads as null, which is how a reader finds out
  // which statement is present.
  EXPECT_EQ(admin->showIndexesStatement(), nullptr);
  // The rule's own context never stays in the tree.
  EXPECT_EQ(admin->children.size(), 1u);
  // This compares pointers: the list of children and the typed accessor lead to the same object.
  EXPECT_EQ(admin->children[0], begin);
}

// With one bound the list has one entry whether the number stands before or after the dots, so
// index 0 alone does not say if it is a minimum or a maximum.
TEST(ParseContexts, RangeLiteralKeepsItsBoundsInOrder) {
  ParsedQuery upper("MATCH (a)-[*..5]->(b) RETURN a");
  auto* range = upper.first<P::RangeLiteralContext>();
  ASSERT_NE(range, nullptr);
  ASSERT_EQ(range->integerLiteral().size(), 1u);
  ASSERT_NE(range->RANGE(), nullptr);
  // Token order settles it: in *..5 the number comes after the dots and is therefore the maximum.
  EXPECT_GT(range->integerLiteral(0)->getStart()->getTokenIndex(),
            range->RANGE()->getSymbol()->getTokenIndex());

  ParsedQuery both("MATCH (a)-[*2..5]->(b) RETURN a");
  auto* r2 = both.first<P::RangeLiteralContext>();
  ASSERT_EQ(r2->integerLiteral().size(), 2u);
  // With two bounds the list follows the text: index 0 is the minimum 2, index 1 the maximum 5.
  EXPECT_EQ(r2->integerLiteral(0)->getText(), "2");
  EXPECT_EQ(r2->integerLiteral(1)->getText(), "5");
  // An index one past the last entry gives null and does not throw.
  EXPECT_EQ(r2->integerLiteral(2), nullptr);
}

// The list of ALL tokens does not run parallel to the list of UNION tokens: here ALL 0 goes with
// UNION 1.
TEST(ParseContexts, UnionAllTokensOnlyForTheUnionsThatCarryThem) {
  ParsedQuery q("RETURN 1 UNION RETURN 2 UNION ALL RETURN 3");
  auto* regular = q.first<P::RegularQueryContext>();
  ASSERT_NE(regular, nullptr);
  EXPECT_EQ(regular->singleQuery().size(), 3u);
  ASSERT_EQ(regular->K_UNION().size(), 2u);
  ASSERT_EQ(regular->K_ALL().size(), 1u);
  // ALL belongs to the second UNION: tell by token position.
  const auto all = regular->K_ALL(0)->getSymbol()->getTokenIndex();
  // Counting tokens from 0, the second UNION has index 5 and ALL has index 6. The difference is
  // exactly 1 because the space between them takes no token index.
  EXPECT_EQ(all, regular->K_UNION(1)->getSymbol()->getTokenIndex() + 1);
}

// Parts left out of the text read as null next to parts of the same rule that are present, so a
// reader can test each one on its own.
TEST(ParseContexts, OptionalElementsReadAsNull) {
  ParsedQuery q("MATCH (:Label) RETURN x ORDER BY x");
  auto* node = q.first<P::NodePatternContext>();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->variable(), nullptr);
  EXPECT_NE(node->nodeLabels(), nullptr);
  EXPECT_EQ(node->properties(), nullptr);
  auto* sort = q.first<P::SortItemContext>();
  ASSERT_NE(sort, nullptr);
  // ASC and DESC both null means that no direction was written, which differs from an explicit
  // ASC.
  EXPECT_EQ(sort->K_DESC(), nullptr);
  EXPECT_EQ(sort->K_ASC(), nullptr);
  auto* root = q.root();
  EXPECT_EQ(root->SEMI(), nullptr);
  // The end of input is a real terminal in the tree, unlike the semicolon, which is optional and
  // absent here.
  ASSERT_NE(root->EOF(), nullptr);
  EXPECT_EQ(root->EOF()->getSymbol()->getType(), antlr4::Token::EOF);
  EXPECT_NE(root->statement(), nullptr);
}

// Each list holds only elements of the kind asked for, in text order, so the sizes can differ
// within one context.
TEST(ParseContexts, ListAccessorsCountRepeatedElements) {
  ParsedQuery q("MATCH (n:A:B:C) RETURN n");
  auto* labels = q.first<P::NodeLabelsContext>();
  ASSERT_NE(labels, nullptr);
  EXPECT_EQ(labels->nodeLabel().size(), 3u);
  EXPECT_EQ(labels->nodeLabel(2)->labelName()->getText(), "C");
  EXPECT_EQ(labels->nodeLabel(3), nullptr);

  // In :A|B|:C the colon before a later type is optional: three names come with two pipes but only
  // two colons, so the names are what tells the number of types.
  ParsedQuery t("MATCH (a)-[:A|B|:C]->(b) RETURN a");
  auto* types = t.first<P::RelationshipTypesContext>();
  ASSERT_NE(types, nullptr);
  EXPECT_EQ(types->relTypeName().size(), 3u);
  EXPECT_EQ(types->COLON().size(), 2u);
  EXPECT_EQ(types->PIPE().size(), 2u);

  ParsedQuery e("CREATE CONSTRAINT c FOR ()-[r:KNOWS]-() REQUIRE r.x IS UNIQUE");
  auto* edge = e.first<P::ConstraintEdgePatternContext>();
  ASSERT_NE(edge, nullptr);
  // The two empty node patterns around the relationship give the two pairs of parentheses, and the
  // dashes on either side of the brackets give the two minus tokens.
  EXPECT_EQ(edge->LPAREN().size(), 2u);
  EXPECT_EQ(edge->RPAREN().size(), 2u);
  EXPECT_EQ(edge->MINUS().size(), 2u);
  EXPECT_EQ(edge->labelName()->getText(), "KNOWS");
}

// Keywords can serve as names: match is a variable and Match a label here, and both keep the
// keyword token under symbolicName.
TEST(ParseContexts, NamesKeepKeywordsAndBackQuotes) {
  ParsedQuery q("MATCH (match:Match) RETURN match, $`a b`");
  auto* var = q.first<P::VariableContext>();
  ASSERT_NE(var, nullptr);
  ASSERT_NE(var->symbolicName()->K_MATCH(), nullptr);
  // The keyword token is recognized in any letter case, but its text stays as written, so the
  // variable reads in lower case.
  EXPECT_EQ(var->getText(), "match");
  // A keyword label goes through symbolicName; schemaName's keyword
  // alternatives never win.
  auto* schema = q.first<P::SchemaNameContext>();
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(schema->children.size(), 1u);
  EXPECT_EQ(schema->K_MATCH(), nullptr);
  ASSERT_NE(schema->symbolicName(), nullptr);
  EXPECT_NE(schema->symbolicName()->K_MATCH(), nullptr);
  auto* param = q.first<P::ParameterContext>();
  ASSERT_NE(param, nullptr);
  // getText gives the token as written, so a quoted name still has its back quotes at this level.
  EXPECT_EQ(param->symbolicName()->getText(), "`a b`");
  // A parameter is either a name or a number, and the form not used reads as null.
  EXPECT_EQ(param->DecimalInteger(), nullptr);
}

// The last name is the procedure; the names before it, each with the dot that follows it, belong
// to the namespace.
TEST(ParseContexts, ProcedureAndFunctionNamesSplitTheirNamespace) {
  ParsedQuery q("CALL db.index.vector.queryNodes('i', 2, [1.0]) YIELD node, score");
  auto* name = q.first<P::ProcedureNameContext>();
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->symbolicName()->getText(), "queryNodes");
  // The accessor ends in an underscore because namespace is a reserved word in C++.
  auto* ns = name->namespace_();
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(ns->symbolicName().size(), 3u);
  // db, index and vector each bring their own dot, so names and dots are equal in number and the
  // namespace text ends in a dot.
  EXPECT_EQ(ns->DOT().size(), 3u);
  EXPECT_EQ(ns->getText(), "db.index.vector.");

  // A standalone call may leave out the parentheses; it is then held under the implicit
  // invocation, with its name split in the same way.
  ParsedQuery implicit("CALL dbms.listConfig");
  auto* call = implicit.first<P::StandaloneCallStatementContext>();
  ASSERT_NE(call, nullptr);
  ASSERT_NE(call->implicitProcedureInvocation(), nullptr);
  EXPECT_EQ(call->implicitProcedureInvocation()->procedureName()->namespace_()->getText(), "dbms.");

  ParsedQuery count("RETURN count(n)");
  auto* fn = count.first<P::FunctionNameContext>();
  ASSERT_NE(fn, nullptr);
  // A name without a namespace still has a namespace context, one with no children. The pointer is
  // not null, so absence has to be read from the empty children.
  EXPECT_TRUE(fn->namespace_()->children.empty());
  EXPECT_NE(fn->symbolicName()->K_COUNT(), nullptr);
}

// The variable is set in both forms, the result field only when AS renames it. For name AS n they
// read name and n; for value the field is null and the variable alone names the result.
TEST(ParseContexts, YieldItemsSplitResultFieldAndVariable) {
  ParsedQuery q("CALL p() YIELD name AS n, value");
  auto* items = q.first<P::YieldItemsContext>();
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->yieldItem().size(), 2u);
  EXPECT_EQ(items->yieldItem(0)->procedureResultField()->getText(), "name");
  EXPECT_EQ(items->yieldItem(0)->variable()->getText(), "n");
  EXPECT_EQ(items->yieldItem(1)->procedureResultField(), nullptr);
  EXPECT_EQ(items->yieldItem(1)->variable()->getText(), "value");
}

// The filter and the projection are both expressions, so position cannot tell them apart when one
// is missing; the labeled members whereExpr and projectionExpr can.
TEST(ParseContexts, ListComprehensionLabelsItsFilterAndProjection) {
  struct Case {
    const char* text;
    // Null stands for a part the text leaves out and has to meet a null member in the context.
    const char* where;
    const char* projection;
  };
  const std::vector<Case> cases = {
      {"RETURN [x IN xs WHERE x > 1]", "x>1", nullptr},
      {"RETURN [x IN xs | x * 2]", nullptr, "x*2"},
      {"RETURN [x IN xs WHERE x > 1 | x * 2]", "x>1", "x*2"},
  };
  for (const auto& c : cases) {
    ParsedQuery q(c.text);
    auto* lc = q.first<P::ListComprehensionContext>();
    ASSERT_NE(lc, nullptr) << c.text;
    // Null needs a branch of its own because comparing a string with a null character pointer is
    // undefined behavior.
    if (c.where == nullptr) {
      EXPECT_EQ(lc->whereExpr, nullptr) << c.text;
    } else {
      ASSERT_NE(lc->whereExpr, nullptr) << c.text;
      // getText joins the tokens without the spaces between them, so x > 1 is expected as x>1.
      EXPECT_EQ(lc->whereExpr->getText(), c.where);
    }
    if (c.projection == nullptr) {
      EXPECT_EQ(lc->projectionExpr, nullptr) << c.text;
    } else {
      ASSERT_NE(lc->projectionExpr, nullptr) << c.text;
      EXPECT_EQ(lc->projectionExpr->getText(), c.projection);
    }
  }
}

// Rule names of the contexts that recorded a recognition error.
void collectFailed(antlr4::tree::ParseTree* node, const P& parser, std::vector<std::string>& out) {
  // Terminals are not rule contexts, so the cast gives null and the walk ends there.
  auto* ctx = dynamic_cast<antlr4::ParserRuleContext*>(node);
  if (ctx == nullptr) return;
  // A context is recorded before its children, so an outer rule comes ahead of failed rules nested
  // in it.
  if (ctx->exception != nullptr) out.push_back(parser.getRuleNames()[ctx->getRuleIndex()]);
  for (auto* child : ctx->children) collectFailed(child, parser, out);
}

// The default strategy reports a syntax error and goes on, so a tree exists even for broken text
// and the failure can be read from it.
TEST(ParseContexts, DefaultStrategyRecordsTheErrorInTheFailedRule) {
  struct Case {
    const char* text;
    // Order matters: the names stand in the order of collectFailed's walk, and the vectors are
    // compared element by element.
    std::vector<std::string> failed;
  };
  // The rule whose decision met the bad token keeps the exception.
  const std::vector<Case> cases = {
      {"MATCH (n) RETURN n LIMIT", {"notExpression"}},
      {"DROP INDEX ON :Person", {"dropIndexStatement"}},
      {"RETURN [1, 2,]", {"comparisonExpression", "notExpression"}},
  };
  for (const auto& c : cases) {
    ParsedQuery q(c.text);
    ASSERT_FALSE(q.ok()) << c.text;
    std::vector<std::string> failed;
    collectFailed(q.root(), q.parser(), failed);
    EXPECT_EQ(failed, c.failed) << c.text;
  }
}

// Records which visit operations a walk reaches.
class RecordingVisitor : public CypherParserBaseVisitor {
public:
  // An override replaces the default walk for its node, so what happens to the children is decided
  // here.
  antlrcpp::Any visitMatchStatement(P::MatchStatementContext* ctx) override {
    visited.push_back("match:" + ctx->pattern()->getText());
    // Without this call the walk would stop at the clause and nothing below it would be visited.
    return visitChildren(ctx);
  }
  antlrcpp::Any visitIntegerLiteral(P::IntegerLiteralContext* ctx) override {
    // Returns an int without descending further; the default walk above can then carry the value
    // upward.
    return std::stoi(ctx->getText());
  }
  std::vector<std::string> visited;
};

// The clauses sit on both sides of a WITH, and no operation between the root and them is
// overridden, so the default ones have to pass the walk down. Visiting in text order fixes the
// order of the records.
TEST(ParseVisitor, DefaultWalkReachesOverriddenOperationsAtAnyDepth) {
  ParsedQuery q("MATCH (a) WITH a MATCH (b)-->(c) RETURN 1");
  RecordingVisitor visitor;
  q.root()->accept(&visitor);
  EXPECT_EQ(visitor.visited, (std::vector<std::string>{"match:(a)", "match:(b)-->(c)"}));
}

// Default aggregation keeps the result of the child visited last, so a value travels upward only
// as long as it comes from the last child at each level.
TEST(ParseVisitor, DefaultResultIsTheLastChildsResult) {
  ParsedQuery q("EXPLAIN RETURN 7");
  RecordingVisitor visitor;
  auto* explain = q.first<P::ExplainStatementContext>();
  ASSERT_NE(explain, nullptr);
  // The EXPLAIN terminal gives nothing; the query's result comes through.
  antlrcpp::Any result = explain->accept(&visitor);
  // The type is checked before the value is taken out, since reading an int is valid only if one
  // is held.
  ASSERT_TRUE(result.is<int>());
  EXPECT_EQ(result.as<int>(), 7);
  // The root's last child is the EOF terminal, whose result is empty.
  EXPECT_TRUE(q.root()->accept(&visitor).isNull());
}

// A runtime visitor of no particular grammar: accept falls back to a generic
// walk over the children.
class GenericVisitor : public antlr4::tree::AbstractParseTreeVisitor {
public:
  // Counts the leaves reached and returns the empty default, so the walk carries no values.
  antlrcpp::Any visitTerminal(antlr4::tree::TerminalNode*) override {
    ++terminals;
    return defaultResult();
  }
  int terminals = 0;
};

// The visitor does not derive from the Cypher visitor, so the contexts cannot call an operation of
// their own on it. The count shows that the walk still reaches each token, end of input included.
TEST(ParseVisitor, OtherVisitorsWalkTheTreeGenerically) {
  ParsedQuery q("MATCH (n) RETURN n");
  GenericVisitor visitor;
  q.root()->accept(&visitor);
  // MATCH ( n ) RETURN n <EOF>
  EXPECT_EQ(visitor.terminals, 7);
}

}  // namespace
}  // namespace graph::parser::cypher
