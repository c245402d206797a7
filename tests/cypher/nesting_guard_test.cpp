// Deeply nested or hostile text ends in an error, never in a stack overflow.
#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>
#include <string>

#include "cypher/grammar/grammar_limits.hpp"
#include "cypher/grammar/syntax_checker.hpp"
#include "grammar_fixture.hpp"

namespace graph::parser::cypher {
namespace {

using test::ParsedQuery;

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string nestingError(const std::string& text) {
  try {
    ParsedQuery q(text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

const std::string TOO_DEEP = "Query nesting is too deep";

TEST(NestingGuard, RejectsTenThousandNestedBrackets) {
  const size_t n = 10000;
  const std::vector<std::string> texts = {
      "RETURN " + repeat("(", n) + "1" + repeat(")", n),
      "RETURN " + repeat("[", n) + "1" + repeat("]", n),
      "RETURN " + repeat("{a: ", n) + "1" + repeat("}", n),
      // Inside a clause whose prediction looks far ahead.
      "MATCH (n) WHERE " + repeat("(", n) + "1" + repeat(")", n) + " RETURN n",
      "MATCH " + repeat("(", n) + "n" + repeat(")", n) + " RETURN n",
      "RETURN " + repeat("CASE WHEN x THEN ", n) + "1" + repeat(" END", n),
      "RETURN " + repeat("f(", n) + repeat(")", n),
      "RETURN " + repeat("(", n),
  };
  for (const auto& text : texts) {
    EXPECT_EQ(nestingError(text).rfind(TOO_DEEP, 0), 0u) << text.substr(0, 40);
  }
}

TEST(NestingGuard, ReportsWhereTheLimitWasPassed) {
  const std::string text = "RETURN " + repeat("(", MAX_QUERY_NESTING + 5) + "1";
  EXPECT_EQ(nestingError(text),
            "Query nesting is too deep at line 1, column " +
                std::to_string(7 + MAX_QUERY_NESTING) +
                ": at most 100 levels of parentheses, brackets, braces and CASE expressions "
                "are allowed.");
}

TEST(NestingGuard, AcceptsNestingUpToTheLimit) {
  const size_t n = MAX_QUERY_NESTING;
  ParsedQuery parens("RETURN " + repeat("(", n) + "1" + repeat(")", n));
  EXPECT_TRUE(parens.ok());
  // Mixed kinds, each opener counting once.
  const size_t third = 8;
  ParsedQuery mixed("RETURN " + repeat("[", third) + repeat("{a: ", third) + repeat("(", third) +
                    "1" + repeat(")", third) + repeat("}", third) + repeat("]", third));
  EXPECT_TRUE(mixed.ok());
  EXPECT_EQ(nestingError("RETURN " + repeat("(", n + 1) + "1" + repeat(")", n + 1))
                .rfind(TOO_DEEP, 0),
            0u);
}

// CASE is also a name, so telling nested CASEs apart needs look-ahead to the
// matching ENDs; they have a bound of their own.
TEST(NestingGuard, BoundsNestedCaseExpressionsMoreTightly) {
  const size_t n = MAX_CASE_NESTING;
  ParsedQuery q("RETURN " + repeat("CASE WHEN x THEN ", n) + "1" + repeat(" END", n));
  EXPECT_TRUE(q.ok());
  const std::string deeper = "RETURN " + repeat("CASE WHEN x THEN ", n + 1) + "1" +
                             repeat(" END", n + 1);
  EXPECT_EQ(nestingError(deeper), "Query nesting is too deep at line 1, column " +
                                      std::to_string(7 + 17 * n) + ": at most " +
                                      std::to_string(n) + " CASE expressions may be nested.");
  // Brackets between them do not reset the count.
  const std::string bracketed = "RETURN " + repeat("CASE WHEN x THEN [", n + 1) + "1" +
                                repeat("] END", n + 1);
  EXPECT_EQ(nestingError(bracketed).rfind(TOO_DEEP, 0), 0u);
}

// Stacked forms that each need look-ahead past their nested content make
// prediction cost grow far faster than the text; the parser's work budget
// ends such a parse instead of letting it run for seconds or minutes.
TEST(PredictionBudget, EndsParsesWhoseLookAheadExplodes) {
  auto anyReduce = [](size_t k) {
    return "RETURN " + repeat("any(x IN ", k) + repeat("reduce(s = ", k) + "1" +
           repeat(", x IN xs | s)", k) + repeat(" WHERE x)", k);
  };
  const std::vector<std::string> texts = {
      anyReduce(16),
      "RETURN " + repeat("[", 50) + repeat("(", 50) + "1" + repeat(")", 50) + repeat("]", 50),
  };
  for (const auto& text : texts) {
    try {
      ParsedQuery q(text);
      ADD_FAILURE() << "parsed " << text.substr(0, 40);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("The query is too complex to parse", 0), 0u)
          << e.what();
    }
  }
  // Moderate stacking stays within the budget.
  ParsedQuery small(anyReduce(4));
  EXPECT_TRUE(small.ok());
  EXPECT_LT(small.parser().predictionWork(), PREDICTION_WORK_BASE);
}

TEST(PredictionBudget, LongOrdinaryQueriesUseLittleOfIt) {
  std::string where;
  for (int i = 0; i < 500; ++i) where += (i ? " AND " : "") + ("n.p" + std::to_string(i) + " = 1");
  std::string items;
  for (int i = 0; i < 100; ++i) {
    items += (i ? ", " : "") + std::string("CASE WHEN n.a > 1 THEN [x IN n.l WHERE x > 1 | x * 2] "
                                           "ELSE reduce(s = 0, y IN n.l | s + y) END");
  }
  ParsedQuery q("MATCH (n:Person) WHERE " + where + " RETURN " + items);
  ASSERT_TRUE(q.ok());
  EXPECT_LT(q.parser().predictionWork(), PREDICTION_WORK_BASE);
}

TEST(NestingGuard, CountsDepthNotTotal) {
  // Many closed groups side by side are fine.
  std::string items;
  for (int i = 0; i < 2000; ++i) items += (i ? ", " : "") + std::string("[(1), {a: CASE WHEN x THEN 1 END}]");
  ParsedQuery q("RETURN " + items);
  EXPECT_TRUE(q.ok());
}

TEST(NestingGuard, EndUsedAsANameDoesNotHideNesting) {
  // "end" here is a variable, not the close of the CASE.
  const std::string text = "RETURN " + repeat("CASE WHEN end THEN ", 5000) + "1";
  EXPECT_EQ(nestingError(text).rfind(TOO_DEEP, 0), 0u);
  // A CASE whose branches end in keyword-named properties still closes.
  std::string closed;
  for (int i = 0; i < 300; ++i) closed += (i ? ", " : "") + std::string("CASE WHEN n.end THEN n.count END");
  ParsedQuery q("RETURN " + closed);
  EXPECT_TRUE(q.ok());
}

// Error recovery can keep descending on text whose brackets never match; the
// rule-depth guard stops it.
TEST(NestingGuard, ErrorRecoveryCannotDescendWithoutBound) {
  const std::vector<std::string> texts = {
      "RETURN " + repeat("(]", 20000),
      "RETURN " + repeat("[}", 20000),
      "MATCH " + repeat("(-", 20000),
      repeat("CALL {", 20000),
  };
  SyntaxChecker checker;
  for (const auto& text : texts) {
    try {
      checker.check(text);
      EXPECT_GT(checker.issueCount(), 0u) << text.substr(0, 20);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(TOO_DEEP, 0), 0u) << e.what();
    }
  }
}

// Runs fn on a thread with the given stack size and returns once it is done.
template <class Fn>
void runWithStack(size_t bytes, Fn fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<Fn*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t STACK_BUDGET = 8 << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t STACK_BUDGET = 8 << 20;
#else
constexpr size_t STACK_BUDGET = 1 << 20;
#endif
#else
constexpr size_t STACK_BUDGET = 1 << 20;
#endif

// The deepest text the guard lets through parses within a modest stack, so
// a host thread with an ordinary stack never overflows in the parser.
TEST(NestingGuard, DeepestAcceptedTextFitsInAModestStack) {
  const size_t n = MAX_QUERY_NESTING;
  const std::vector<std::string> texts = {
      "MATCH (n) WHERE " + repeat("(", n) + "1" + repeat(")", n) + " RETURN n",
      "RETURN " + repeat("[x IN ", n - 1) + "[1]" + repeat(" | x]", n - 1),
      "RETURN " + repeat("{a: ", n) + "1" + repeat("}", n),
      "RETURN " + repeat("CASE WHEN x THEN ", MAX_CASE_NESTING) + "1" +
          repeat(" END", MAX_CASE_NESTING),
      "RETURN " + repeat("CASE WHEN x THEN (", MAX_CASE_NESTING) + "1" +
          repeat(") END", MAX_CASE_NESTING),
      repeat("CALL { ", n) + "RETURN 1" + repeat(" } RETURN 1", n),
  };
  for (const auto& text : texts) {
    bool ok = false;
    runWithStack(STACK_BUDGET, [&] {
      ParsedQuery q(text);
      ok = q.ok();
    });
    EXPECT_TRUE(ok) << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace graph::parser::cypher
