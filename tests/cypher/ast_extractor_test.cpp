/*
 * Checks that AstExtractor reads the same text from a parse tree as the ANTLR runtime's own
 * getText, and that names come out without back quotes. The first test walks whole trees from the
 * root through a recursive helper, so a mismatch at any depth is reported with its query. The
 * second picks single contexts out of one parse.
 */
#include <gtest/gtest.h>

#include <string>

#include "cypher/helpers/ast_extractor.hpp"
#include "grammar_fixture.hpp"

namespace graph::parser::cypher::test {
namespace {

using helpers::AstExtractor;

// Every subtree of the parse, the error nodes of a broken text included.
void expectSameTextEverywhere(antlr4::tree::ParseTree* node, const std::string& query) {
    // Ends this branch alone on a null node; the caller's loop goes on with the siblings.
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(AstExtractor::textOf(node), node->getText()) << query;
    for (antlr4::tree::ParseTree* child : node->children) expectSameTextEverywhere(child, query);
}

TEST(AstExtractorText, TextOfEveryNodeIsTheRuntimesText) {
    const char* const queries[] = {
        "MATCH (a:Person {id: 42, name: 'A\\'b'})-[:KNOWS*1..3]->(`my var`) WHERE a.x >= -1.5e3 RETURN count(*)",
        "UNWIND $rows AS r MATCH (a {id: r.s}), (b {id: r.d}) CREATE (a)-[:KNOWS {since: 2019}]->(b)",
        "MATCH (n) /* a comment */ RETURN n.name AS `the name`, [x IN range(1, 3) | x * 2] // trailing",
        "CREATE INDEX FOR (p:Person) ON (p.id)",
        "MATCH (n RETURN n",  // a syntax error leaves error nodes in the tree
    };
    for (const char* query : queries) {
        ParsedQuery parsed(query);
        expectSameTextEverywhere(parsed.root(), query);
    }
    // A null node gives empty text rather than a crash.
    EXPECT_EQ(AstExtractor::textOf(nullptr), "");
}

TEST(AstExtractorText, NamesLoseTheirBackQuotes) {
    ParsedQuery parsed("MATCH (`my var`:`Odd Label`) RETURN `my var`");
    // Fatal, because the lookups below need the contexts of a complete parse.
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(AstExtractor::nameOf(parsed.first<CypherParser::VariableContext>()), "my var");
    EXPECT_EQ(AstExtractor::extractLabel(parsed.first<CypherParser::NodeLabelsContext>()), "Odd Label");
}

}  // namespace
}  // namespace graph::parser::cypher::test
