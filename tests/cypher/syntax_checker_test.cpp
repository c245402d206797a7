/*
 * Runs the syntax checker on well-formed, malformed and overlong queries and reads back its
 * issues, issue count and tree text. One checker serves several calls in a row, so state left by a
 * failed check would show in the next one. The last two tests turn to what checkers share: several
 * threads parse at once with a checker each, and a query is parsed again after the shared caches
 * were cleared.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cypher/grammar/grammar_init.hpp"
#include "cypher/grammar/syntax_checker.hpp"

namespace graph::parser::cypher {
namespace {

TEST(SyntaxChecker, ReportsNothingForAWellFormedStatement) {
  SyntaxChecker checker;
  EXPECT_TRUE(checker.check("MATCH (n:Person) WHERE n.age > 30 RETURN n.name").empty());
  EXPECT_EQ(checker.issueCount(), 0u);
  // rfind with start 0 can match only at index 0, so this tests the prefix and leaves the rest of
  // the tree open.
  EXPECT_EQ(checker.treeText().rfind("(cypher (statement (query", 0), 0u);
}

TEST(SyntaxChecker, ReportsLexerAndParserErrorsWithPositions) {
  SyntaxChecker checker;
  const auto issues = checker.check("MATCH (n)\nRETURN n ! 1");
  ASSERT_GE(issues.size(), 1u);
  EXPECT_EQ(issues[0].line, 2u);
  // Lines count from 1 and columns from 0: in "RETURN n ! 1" the '!' stands at index 9.
  EXPECT_EQ(issues[0].column, 9u);
  EXPECT_EQ(issues[0].message, "token recognition error at: '!'");
  // Recovery still yields a tree.
  EXPECT_FALSE(checker.treeText().empty());
}

TEST(SyntaxChecker, KeepsTheFirstIssuesAndCountsTheRest) {
  SyntaxChecker checker;
  const auto issues = checker.check(std::string(500, '#'));
  EXPECT_EQ(issues.size(), SyntaxChecker::MAX_ISSUES);
  EXPECT_GT(checker.issueCount(), SyntaxChecker::MAX_ISSUES);
}

TEST(SyntaxChecker, IsReusableAfterAFailure) {
  SyntaxChecker checker;
  // A lead byte with no continuation byte is invalid UTF-8, which throws instead of becoming an
  // issue.
  EXPECT_THROW(checker.check("RETURN '\xC3'"), std::runtime_error);
  EXPECT_EQ(checker.treeText(), "");
  EXPECT_THROW(checker.check("RETURN " + std::string(5000, '(')), std::runtime_error);
  EXPECT_FALSE(checker.check("RETURN").empty());
  EXPECT_TRUE(checker.check("RETURN 1").empty());
  EXPECT_EQ(checker.issueCount(), 0u);
}

// Each thread has its own checker; the shared tables are built once and
// their caches filled under the runtime's locks.
TEST(SyntaxChecker, CheckersOnSeveralThreadsShareTheTables) {
  const std::vector<std::string> queries = {
      "MATCH (a)-[:KNOWS*1..3]->(b) RETURN b", "CREATE (n:L {k: [1, 2, {a: 'x'}]})",
      "RETURN [x IN range(1, 10) WHERE x % 2 = 0 | x * x]", "CALL db.labels() YIELD label",
      "MERGE (n:L {k: 1}) ON CREATE SET n.c = 1 RETURN n"};
  std::vector<std::thread> threads;
  // One int per thread, so the increments need no lock; the vector is read after the joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      initializeGrammar();
      SyntaxChecker checker;
      for (int round = 0; round < 50; ++round) {
        for (const auto& q : queries) {
          if (!checker.check(q).empty()) ++failures[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(SyntaxChecker, ParsesTheSameAfterTheSharedCachesAreCleared) {
  SyntaxChecker checker;
  const std::string query = "MATCH (n) WHERE n.x IN [1, 2] RETURN count(*) AS c";
  ASSERT_TRUE(checker.check(query).empty());
  const std::string tree = checker.treeText();
  SyntaxChecker::clearSharedCaches();
  ASSERT_TRUE(checker.check(query).empty());
  EXPECT_EQ(checker.treeText(), tree);
}

}  // namespace
}  // namespace graph::parser::cypher
