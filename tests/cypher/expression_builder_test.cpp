// Expression trees built from query text: precedence, chains, accessors,
// literals and escapes, what folds at build time and what stays per row,
// and the errors of the special forms.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "cypher/helpers/expression_builder.hpp"
#include "grammar_fixture.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/list_expressions.hpp"
#include "query/expressions/pattern_expressions.hpp"

namespace graph::parser::cypher {
namespace {

using helpers::ExpressionBuilder;
using query::expressions::Expression;
using query::expressions::ExpressionType;
using test::ParsedQuery;

// The tree of the first projection item of "RETURN <text>".
std::unique_ptr<Expression> build(const std::string& text) {
  // The parse tree belongs to this local and is gone once build returns, so the built expression
  // must own all it needs; callers render and fold it afterwards.
  ParsedQuery query("RETURN " + text);
  // EXPECT rather than ASSERT, since ASSERT can only be used in functions that return void. After
  // a syntax error the failure is recorded and building still goes ahead.
  EXPECT_TRUE(query.ok()) << text;
  // The search visits a node before its children, so the hit is the outermost expression and not
  // one of its operands.
  return ExpressionBuilder::buildExpression(query.first<CypherParser::ExpressionContext>());
}

// Turns the outcome of a build into text, so that refused and accepted queries fit in one table:
// the exception's message, or "no error" when nothing was thrown. A syntax error does not throw
// here; it goes to the listener of ParsedQuery and fails the EXPECT in build instead.
std::string buildError(const std::string& text) {
  try {
    build(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

struct ExpressionCase {
  const char* text;
  const char* tree;      // toString() of the built tree
  const char* constant;  // the folded value's text, or nullptr when per row
};

class ExpressionTreeTest : public ::testing::TestWithParam<ExpressionCase> {};

// Checks one row twice over: the shape through toString(), then the constant through
// tryConstantValue. The two can differ in how much is folded: "1 + 2 * 3" keeps its operators in
// the tree and becomes 7 only in the second step, while "[1, 1 + 1]" already renders as [1, 2].
TEST_P(ExpressionTreeTest, BuildsTreeAndConstant) {
  const auto& c = GetParam();
  auto tree = build(c.text);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->toString(), c.tree) << c.text;
  auto value = ExpressionBuilder::tryConstantValue(tree.get());
  if (c.constant == nullptr) {
    // The message dereferences value, which is fine only because gtest evaluates streamed text on
    // failure, and this check fails just when a value is there.
    EXPECT_FALSE(value.has_value()) << c.text << " folded to " << value->toString();
  } else {
    ASSERT_TRUE(value.has_value()) << c.text;
    // Only the text is compared, not the type of the value. Strings come without quotes here,
    // though the tree shows them: 'It\'s' is "'It's'" above and "It's" here.
    EXPECT_EQ(value->toString(), c.constant) << c.text;
  }
}

// Operands are picked so that wrong grouping changes the result: 10 - 4 - 3 is 3 from the left but
// 9 from the right, 7 % 4 * 2 is 6 and not 7, and 2 ^ 3 ^ 2 is 512 and not 64. A nullptr constant
// also covers expressions that cannot be evaluated: 1 / 0 must build without an error and simply
// yield no value. The escapes D83D and DE00 are a surrogate pair that joins into the single code
// point U+1F600, four bytes in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Expressions, ExpressionTreeTest,
    ::testing::Values(
        // * / % bind tighter than + -, each level left to right; ^ to the right.
        ExpressionCase{"1 + 2 * 3", "(1 + (2 * 3))", "7"},
        ExpressionCase{"10 - 4 - 3", "((10 - 4) - 3)", "3"},
        ExpressionCase{"2 * 3 + 4 * 5 - 6 / 2", "(((2 * 3) + (4 * 5)) - (6 / 2))", "23"},
        ExpressionCase{"7 % 4 * 2", "((7 % 4) * 2)", "6"},
        ExpressionCase{"2 ^ 3 ^ 2", "(2 ^ (3 ^ 2))", "512"},
        ExpressionCase{"a OR b XOR c AND NOT d", "(a OR (b XOR (c AND NOT(d))))", nullptr},
        // Comparison chains test each pair; predicates bind tighter.
        ExpressionCase{"1 < 2 < 3", "((1 < 2) AND (2 < 3))", "true"},
        ExpressionCase{"3 > 2 > 1", "((3 > 2) AND (2 > 1))", "true"},
        ExpressionCase{"1 < 3 < 2", "((1 < 3) AND (3 < 2))", "false"},
        ExpressionCase{"a < b <= c = d", "(((a < b) AND (b <= c)) AND (c = d))", nullptr},
        ExpressionCase{"x BETWEEN 1 AND 5", "((x >= 1) AND (x <= 5))", nullptr},
        ExpressionCase{"'ab' STARTS WITH 'a' = true", "(('ab' STARTS WITH 'a') = true)", "true"},
        ExpressionCase{"x IN [1, 'a', -2]", "(x IN [1, a, -2])", nullptr},
        ExpressionCase{"x IS NOT NULL", "x IS NOT NULL", nullptr},
        ExpressionCase{"x = 1 IS NULL", "(x = 1) IS NULL", nullptr},
        // Accessors: every one applies, brackets nest.
        ExpressionCase{"[[1, 2], [3]][0][1]", "[[1, 2], [3]][0][1]", "2"},
        ExpressionCase{"n.name", "n.name", nullptr},
        ExpressionCase{"n.tags[0][1]", "n.tags[0][1]", nullptr},
        ExpressionCase{"list[1..3]", "list[1..3]", nullptr},
        // A property of anything but a variable reads from what the accessors before it yield.
        ExpressionCase{"$p.name", "$p.name", nullptr},
        ExpressionCase{"a.b.c", "a.b.c", nullptr},
        ExpressionCase{"a[0].b", "a[0].b", nullptr},
        ExpressionCase{"{k: {v: 4}}.k.v", "{k: {v: 4}}.k.v", "4"},
        ExpressionCase{"-[5, 6][0]", "-([5, 6][0])", "-5"},
        ExpressionCase{"-5", "-5", "-5"},
        ExpressionCase{"-x", "-(x)", nullptr},
        // Literals: escapes to UTF-8, numbers in three bases.
        ExpressionCase{"'\\u00e9'", "'\xC3\xA9'", "\xC3\xA9"},
        ExpressionCase{"'\\U00E9\\N\\T'", "'\xC3\xA9\n\t'", "\xC3\xA9\n\t"},
        ExpressionCase{"'\\uD83D\\uDE00'", "'\xF0\x9F\x98\x80'", "\xF0\x9F\x98\x80"},
        ExpressionCase{"'It\\'s'", "'It's'", "It's"},
        ExpressionCase{"0x1F + 0o17", "(31 + 15)", "46"},
        // Lists and maps fold only when nothing in them needs a row.
        ExpressionCase{"[1, 1 + 1]", "[1, 2]", "[1, 2]"},
        ExpressionCase{"[1, n.name]", "[1, n.name]", nullptr},
        ExpressionCase{"{name: n.name}", "{name: n.name}", nullptr},
        ExpressionCase{"[1, $x]", "[1, $x]", nullptr},
        ExpressionCase{"rand()", "rand()", nullptr},
        ExpressionCase{"[randomUUID()]", "[randomUUID()]", nullptr},
        ExpressionCase{"count(*)", "count()", nullptr},
        ExpressionCase{"1 / 0", "(1 / 0)", nullptr},
        ExpressionCase{"`my var` + 1", "(my var + 1)", nullptr},
        ExpressionCase{"exists(n.name)", "n.name IS NOT NULL", nullptr}));

// Each text here must be valid syntax, because build also expects a clean parse; the refusal has
// to come from the builder.
TEST(ExpressionBuilderErrors, RefusesWhatNoTreeCanHold) {
  struct Case {
    const char* text;
    const char* message;  // a prefix of the error text
  };
  // The "no error" rows mark where refusal must stop: EXISTS takes a condition on its end node b
  // but not on its relationship r, and a CASE condition that is no boolean still builds.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
  const Case cases[] = {
      {"x IN [1, y]", "IN list only supports literal values"},
      {"'\\uD83D'", "The string literal holds the escape \\uD83D"},
      {"'\\uDE00x'", "The string literal holds the escape \\uDE00"},
      {"9223372036854775808", "The integer literal 9223372036854775808 is out of range"},
      {"-1e309", "The number literal -1e309 is out of range"},
      {"[(a)-->(b)-->(c) | c]", "A pattern comprehension cannot hold more than one relationship"},
      {"[(a)-[:R|S]->(b) | b]", "A pattern comprehension cannot hold several relationship types"},
      {"[(a)-->(b:A:B) | b]", "A pattern comprehension cannot hold several labels"},
      {"[(a)-->(b {x: 1}) | b]", "A pattern comprehension cannot hold a property map"},
      {"EXISTS((a)-[:R*1..3]->(b))", "EXISTS cannot hold a variable-length relationship"},
      {"EXISTS((a:L)-->(b))", "EXISTS cannot hold labels on the first node"},
      {"EXISTS((a)-[r]->(b) WHERE r.w > 1)", "EXISTS cannot hold a condition on its relationship r"},
      {"EXISTS((a)-[r]->(b) WHERE b.w > 1)", "no error"},
      {"shortestPath((a)-->(b)-->(c))", "shortestPath cannot hold more than one relationship"},
      {"shortestPath((a)-[:R|S*]-(b))", "shortestPath cannot hold several relationship types"},
      {"CASE WHEN 1 THEN 2 END", "no error"},
  };
  for (const auto& c : cases) {
    // rfind with position 0 can match only at the very start, so it returns 0 for a prefix and
    // npos otherwise. The second buildError call runs only when the check fails.
    EXPECT_EQ(buildError(c.text).rfind(c.message, 0), 0u) << c.text << ": " << buildError(c.text);
  }
}

// Casts each built tree to the class its form should produce and reads the parts back. The cast
// pointers only borrow, so the unique_ptr beside each must stay alive while they are used.
TEST(ExpressionBuilderForms, SpecialFormsKeepTheirParts) {
  auto shortest = build("shortestPath((a)-[:R*..5]->(b))");
  auto* path = dynamic_cast<query::expressions::ShortestPathExpression*>(shortest.get());
  // The cast yields null if the builder chose another class, so the test has to stop before
  // reading fields.
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->startVariable, "a");
  EXPECT_EQ(path->endVariable, "b");
  EXPECT_EQ(path->relationshipType, "R");
  // "*..5" gives no lower bound, which must come out as 1; the upper bound is the written 5.
  EXPECT_EQ(path->minHops, 1);
  EXPECT_EQ(path->maxHops, 5);
  EXPECT_EQ(path->direction, query::expressions::PatternDirection::OUTGOING);

  auto comprehension = build("[(a)-[:KNOWS]->(b:Person) WHERE b.age > 30 | b.name]");
  auto* pc = dynamic_cast<query::expressions::PatternComprehensionExpression*>(comprehension.get());
  ASSERT_NE(pc, nullptr);
  EXPECT_EQ(pc->getSourceVariable(), "a");
  EXPECT_EQ(pc->getTargetVariable(), "b");
  EXPECT_EQ(pc->getRelationshipType(), "KNOWS");
  EXPECT_EQ(pc->getTargetLabel(), "Person");
  ASSERT_NE(pc->getWhereExpression(), nullptr);
  EXPECT_EQ(pc->getProjectionExpression()->toString(), "b.name");

  // The pattern stands in an extra pair of parentheses, which must not hide it. Direction is seen
  // from the first node, so an arrow pointing at a is INCOMING.
  auto exists = build("EXISTS(((a)<-[:R]-(b)))");
  auto* ex = dynamic_cast<query::expressions::ExistsExpression*>(exists.get());
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->getDirection(), query::expressions::PatternDirection::INCOMING);
  EXPECT_EQ(ex->getRelationshipType(), "R");

  // A simple CASE whose test stands at a larger column than the WHEN below.
  auto simple = build("CASE          x\n  WHEN 1 THEN 'a' ELSE 'b' END");
  // Here x stands far right on the first line and WHEN at column 2 of the next. Telling the parts
  // apart by column alone would take x for something after WHEN and lose the test of the CASE.
  EXPECT_EQ(simple->toString(), "CASE x WHEN 1 THEN 'a' ELSE 'b' END");
  // The short form with a comma is rendered as the full one, with IN and a condition of true.
  EXPECT_EQ(build("all(x, [1, 2])")->toString(), "all(x IN [1, 2] WHERE true)");
  EXPECT_EQ(build("$1")->toString(), "$1");
}

// Builds a sum of 601 terms and compares the folded value with a running total: 1 + 600 * 6 =
// 3601. If a product leaked out of its term, the first step would already give (1 + 2) * 3 = 9 in
// place of 7.
TEST(ExpressionBuilderScale, LongSumsBuildIntoShallowTrees) {
  // 1 + 2 * 3 + 4 * 5 ...: products stay inside their terms.
  std::string text = "1";
  int64_t expected = 1;
  for (int i = 0; i < 600; ++i) {
    text += " + 2 * 3";
    expected += 6;
  }
  auto tree = build(text);
  auto value = ExpressionBuilder::tryConstantValue(tree.get());
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->toString(), std::to_string(expected));
}

}  // namespace
}  // namespace graph::parser::cypher
