/*
 * Checks expression trees from the outside: enum numbers, node kinds, printed text, deep copies,
 * constant folding in list literals, the depth limit and visitor dispatch. Trees are put together
 * with short builders such as lit, bin and slice, plus local helpers for nodes that are filled in
 * after construction. Ownership moves inward, since a parent takes its children as ExprPtr and a
 * test keeps just the root. Two tables, one of kinds and one of texts, also put every row through
 * clone, so a row covers the copy as well as the source.
 */
#include <gtest/gtest.h>

#include <limits>

#include <thread>

#include "evaluation_support.hpp"

namespace graph::query::expressions::test {
namespace {

// The enumerators are compared as plain integers, so a new one slipped in ahead of IN, moving it
// from 10 to 11, fails here, while one appended after the last leaves these lines true.
TEST(ExpressionKinds, EnumNumbersAreFixed) {
    EXPECT_EQ(static_cast<int>(ExpressionType::LITERAL), 0);
    EXPECT_EQ(static_cast<int>(ExpressionType::PROPERTY_ACCESS), 2);
    EXPECT_EQ(static_cast<int>(ExpressionType::IN), 10);
    EXPECT_EQ(static_cast<int>(ExpressionType::SHORTEST_PATH), 12);
    EXPECT_EQ(static_cast<int>(ExpressionType::PATTERN_COMPREHENSION), 17);
    EXPECT_EQ(static_cast<int>(ExpressionType::LIST_LITERAL), 18);
    EXPECT_EQ(static_cast<int>(BinaryOperatorType::REGEX_MATCH), 16);
    EXPECT_EQ(static_cast<int>(BinaryOperatorType::XOR), 19);
    EXPECT_EQ(static_cast<int>(UnaryOperatorType::NOT), 1);
    EXPECT_EQ(static_cast<int>(PatternDirection::BOTH), 2);
}

TEST(ExpressionKinds, EveryClassReportsItsKind) {
    // Rows are emplaced one by one because ExprPtr is move-only and an initializer list would have
    // to copy its elements.
    std::vector<std::pair<ExprPtr, ExpressionType>> cases;
    cases.emplace_back(lit(1), ExpressionType::LITERAL);
    cases.emplace_back(var("n"), ExpressionType::VARIABLE);
    cases.emplace_back(prop("n", ""), ExpressionType::PROPERTY_ACCESS);
    cases.emplace_back(bin(lit(1), Op::ADD, lit(2)), ExpressionType::BINARY_OP);
    cases.emplace_back(un(UnaryOperatorType::NOT, lit(true)), ExpressionType::UNARY_OP);
    cases.emplace_back(call("f"), ExpressionType::FUNCTION_CALL);
    cases.emplace_back(std::make_unique<CaseExpression>(), ExpressionType::CASE);
    cases.emplace_back(slice(var("l"), lit(0), nullptr, false), ExpressionType::LIST_SLICE);
    cases.emplace_back(comprehension("x", var("l"), nullptr, nullptr), ExpressionType::LIST_COMPREHENSION);
    cases.emplace_back(std::make_unique<IsNullExpression>(var("x"), false), ExpressionType::IS_NULL);
    cases.emplace_back(inValues(var("x"), {}), ExpressionType::IN);
    cases.emplace_back(param("p"), ExpressionType::PARAMETER);
    cases.emplace_back(std::make_unique<ShortestPathExpression>(), ExpressionType::SHORTEST_PATH);
    cases.emplace_back(std::make_unique<MapProjectionExpression>("n"), ExpressionType::MAP_PROJECTION);
    cases.emplace_back(reduce("s", lit(0), "x", var("l"), var("s")), ExpressionType::REDUCE);
    cases.emplace_back(std::make_unique<QuantifierFunctionExpression>("all", "x", var("l"), lit(true)),
                       ExpressionType::QUANTIFIER_FUNCTION);
    cases.emplace_back(std::make_unique<ExistsExpression>("", nullptr), ExpressionType::EXISTS);
    cases.emplace_back(std::make_unique<PatternComprehensionExpression>("(a)-->(b)", "b", nullptr, nullptr),
                       ExpressionType::PATTERN_COMPREHENSION);
    cases.emplace_back(constList({}), ExpressionType::LIST_LITERAL);
    // The kinds run from LITERAL, 0, to LIST_LITERAL, 18, which makes 19 rows. A new kind needs a
    // row above and a higher count here.
    ASSERT_EQ(cases.size(), 19u);
    for (const auto& [expression, kind] : cases) {
        EXPECT_EQ(expression->getExpressionType(), kind) << expression->toString();
        // A clone answers as the original and outlives it.
        auto copy = expression->clone();
        EXPECT_EQ(copy->getExpressionType(), kind);
        EXPECT_EQ(copy->toString(), expression->toString());
    }
}

TEST(ExpressionKinds, OperatorTextAndClasses) {
    // The casts make values with no operator behind them: 20 is one past XOR (19) and 2 is one
    // past NOT (1). The text for such a value is a question mark, not an exception.
    EXPECT_EQ(toString(static_cast<BinaryOperatorType>(20)), "?");
    EXPECT_EQ(toString(static_cast<UnaryOperatorType>(2)), "?");
    EXPECT_EQ(toString(Op::STARTS_WITH), "STARTS WITH");
    // IN belongs to none of the three classes, so code that branches on the class has to treat it
    // separately.
    EXPECT_FALSE(isArithmeticOperator(Op::IN) || isComparisonOperator(Op::IN) || isLogicalOperator(Op::IN));
    EXPECT_TRUE(isComparisonOperator(Op::REGEX_MATCH));
    EXPECT_TRUE(isArithmeticOperator(Op::POWER));
    EXPECT_TRUE(isLogicalOperator(Op::XOR));
}

// The searched form has no operand, so each branch condition is a full predicate. No else part is
// set, and the text then shows ELSE null.
ExprPtr searchedCase() {
    auto e = std::make_unique<CaseExpression>();
    e->addBranch(bin(var("x"), Op::GREATER_THAN, lit(1)), lit("big"));
    return e;
}

// The simple form passes its operand x to the constructor, and the branches hold values to compare
// with it instead of predicates.
ExprPtr simpleCase() {
    auto e = std::make_unique<CaseExpression>(var("x"));
    e->addBranch(lit(1), lit("one"));
    e->setElseExpression(lit("other"));
    return e;
}

// The pattern goes in twice, as text and as separate parts. The printed form repeats the text,
// while the clone test reads the parts through getters, so the two must be kept in step by hand.
ExprPtr existsWithWhere() {
    return std::make_unique<ExistsExpression>("(n)-[:KNOWS]->(m)", "n", "KNOWS", "", PatternDirection::OUTGOING,
                                              bin(prop("m", "age"), Op::GREATER_THAN, lit(30)), "m");
}

// The node is default-constructed and its public fields are filled afterwards. Direction and
// maxHops do not show in the printed form, which is shortestPath(a-[KNOWS]-b) with no arrow and no
// bound.
ExprPtr shortest(bool all, const std::string& type) {
    auto e = std::make_unique<ShortestPathExpression>();
    e->startVariable = "a";
    e->endVariable = "b";
    e->relationshipType = type;
    e->allShortestPaths = all;
    e->direction = PatternDirection::OUTGOING;
    e->maxHops = 3;
    return e;
}

// Covers three item kinds. Only the KEY_EXPRESSION item carries an expression, the other two pass
// null, and the items print in the order they were added.
ExprPtr projection() {
    auto e = std::make_unique<MapProjectionExpression>("n");
    e->addItem({MapProjectionItem::ItemType::PROPERTY, "name", nullptr});
    e->addItem({MapProjectionItem::ItemType::ALL_PROPERTIES, "", nullptr});
    e->addItem({MapProjectionItem::ItemType::KEY_EXPRESSION, "age", bin(prop("n", "age"), Op::ADD, lit(1))});
    return e;
}

TEST(ExpressionText, FormsAreExact) {
    // Holds a move-only member, so each row is built as a temporary and moved into the vector.
    struct Case {
        ExprPtr expression;
        std::string text;
    };
    std::vector<Case> cases;
    cases.push_back({lit(1.0), "1"});
    cases.push_back({lit(2.5), "2.5"});
    // Doubles print with six significant digits, so 1234567.0 loses its last digit, and 1.0 prints
    // as 1 just like an integer. The text therefore can't be used to recover the value or its
    // type.
    cases.push_back({lit(1234567.0), "1.23457e+06"});
    cases.push_back({lit(1e20), "1e+20"});
    cases.push_back({lit(-0.5), "-0.5"});
    // The lowest int64_t has no positive counterpart, so printing it by negating first would
    // overflow.
    cases.push_back({lit(std::numeric_limits<int64_t>::min()), "-9223372036854775808"});
    cases.push_back({lit(true), "true"});
    cases.push_back({nullLit(), "null"});
    // The inner quote is printed as it is, without an escape, so the text is meant for reading and
    // need not parse back.
    cases.push_back({lit("O'Brien"), "'O'Brien'"});
    cases.push_back({lit(""), "''"});
    cases.push_back({prop("n", "name"), "n.name"});
    cases.push_back({prop("n", ""), "n."});
    cases.push_back({param("limit"), "$limit"});
    cases.push_back({param("0"), "$0"});
    // Each binary node brings its own parentheses, whatever the precedence. That is also why the
    // NOT below shows a double pair, one from NOT and one from the comparison.
    cases.push_back({bin(var("a"), Op::ADD, bin(var("b"), Op::MULTIPLY, var("c"))), "(a + (b * c))"});
    cases.push_back({un(UnaryOperatorType::NOT, bin(var("a"), Op::EQUAL, lit(1))), "NOT((a = 1))"});
    cases.push_back({un(UnaryOperatorType::MINUS, var("x")), "-(x)"});
    cases.push_back({call("count"), "count()"});
    // The argument vector is filled inside a lambda because a braced list can't move a unique_ptr.
    // The final true marks the call as DISTINCT, which the text count(x) does not reveal.
    cases.push_back({std::make_unique<FunctionCallExpression>(
                         "count", [] {
                             std::vector<ExprPtr> v;
                             v.push_back(var("x"));
                             return v;
                         }(),
                         true),
                     "count(x)"});
    cases.push_back({searchedCase(), "CASE WHEN (x > 1) THEN 'big' ELSE null END"});
    cases.push_back({simpleCase(), "CASE x WHEN 1 THEN 'one' ELSE 'other' END"});
    // Strings in a value list print without quotes, as a, while a string literal node prints as
    // 'a'.
    cases.push_back({inValues(var("x"), {1, "a", PropertyValue(), 2.5}), "(x IN [1, a, null, 2.5])"});
    cases.push_back({inValues(var("x"), {}), "(x IN [])"});
    cases.push_back({inList(var("x"), param("list")), "(x IN $list)"});
    cases.push_back({existsWithWhere(), "EXISTS((n)-[:KNOWS]->(m) WHERE (m.age > 30))"});
    cases.push_back({std::make_unique<ExistsExpression>("", nullptr), "EXISTS()"});
    cases.push_back({shortest(false, "KNOWS"), "shortestPath(a-[KNOWS]-b)"});
    cases.push_back({shortest(true, "KNOWS"), "allShortestPaths(a-[KNOWS]-b)"});
    cases.push_back({shortest(false, ""), "shortestPath(a-[]-b)"});
    cases.push_back({projection(), "n {.name, .*, age: (n.age + 1)}"});
    // A missing operand is accepted and prints as nothing, which leaves the leading space.
    cases.push_back({std::make_unique<IsNullExpression>(nullptr, false), " IS NULL"});
    cases.push_back({std::make_unique<IsNullExpression>(var("x"), true), "x IS NOT NULL"});
    cases.push_back({slice(var("l"), lit(1), nullptr, false), "l[1]"});
    cases.push_back({slice(var("l"), nullptr, nullptr, false), "l[]"});
    // The last argument selects the range form. When it is false the end, 2, is stored but not
    // printed; with true the same bounds give l[1..2].
    cases.push_back({slice(var("l"), lit(1), lit(2), false), "l[1]"});
    cases.push_back({slice(var("l"), lit(1), lit(2), true), "l[1..2]"});
    cases.push_back({slice(var("l"), lit(1), nullptr, true), "l[1..]"});
    cases.push_back({slice(var("l"), nullptr, lit(2), true), "l[..2]"});
    cases.push_back({slice(var("l"), nullptr, nullptr, true), "l[..]"});
    // The comprehension type decides which parts are printed. FILTER leaves out the mapped
    // expression although one was given, and REDUCE in the next row leaves out the condition.
    cases.push_back({std::make_unique<ListComprehensionExpression>(
                         "x", var("l"), lit(true), var("x"), ListComprehensionExpression::ComprehensionType::FILTER),
                     "[x IN l WHERE true]"});
    cases.push_back({std::make_unique<ListComprehensionExpression>(
                         "x", var("l"), lit(true), var("x"), ListComprehensionExpression::ComprehensionType::REDUCE),
                     "reduce(x = l | x)"});
    cases.push_back({comprehension("x", var("l"), nullptr, nullptr), "[x IN l]"});
    // The cast yields a type for which toString has no form, and the expected result is empty
    // text.
    cases.push_back({std::make_unique<ListComprehensionExpression>(
                         "x", var("l"), nullptr, nullptr, static_cast<ListComprehensionExpression::ComprehensionType>(7)),
                     ""});
    // The quantifier name prints in the letter case it was given, so ANY is not turned into any.
    cases.push_back({std::make_unique<QuantifierFunctionExpression>("ANY", "x", var("l"), lit(true)),
                     "ANY(x IN l WHERE true)"});
    cases.push_back({reduce("s", lit(0), "x", var("l"), bin(var("s"), Op::ADD, var("x"))),
                     "reduce(s = 0, x IN l | (s + x))"});
    cases.push_back({std::make_unique<PatternComprehensionExpression>("(a)-->(b)", "b", nullptr, nullptr),
                     "[(a)-->(b)]"});
    // The constructor takes the mapped expression before the condition, while the text shows the
    // condition first. Swapping the two arguments would still compile, as both are ExprPtr.
    cases.push_back({std::make_unique<PatternComprehensionExpression>("(a)-->(b)", "b", prop("b", "x"), lit(true)),
                     "[(a)-->(b) WHERE true | b.x]"});
    cases.push_back({constList({}), "[]"});
    cases.push_back({constList({"a", "b"}), "[a, b]"});
    for (const auto& c : cases) {
        EXPECT_EQ(c.expression->toString(), c.text);
        auto copy = c.expression->clone();
        EXPECT_EQ(copy->toString(), c.text);
    }
}

// A const char* turns into bool by a built-in conversion, which C++ prefers to the user-defined
// one to std::string, and a plain int converts equally well to bool, double or int64_t. Both
// argument types therefore have to be resolved by the constructors themselves.
TEST(ExpressionText, LiteralTakesCharPointerAndInt) {
    LiteralExpression text("x");
    EXPECT_TRUE(text.isString());
    EXPECT_EQ(text.getStringValue(), "x");
    LiteralExpression number(7);
    EXPECT_TRUE(number.isInteger());
    EXPECT_EQ(number.getIntegerValue(), 7);
    // A getter of the wrong type returns a neutral value and does not convert: 2.5 read as an
    // integer gives 0, not 2. Callers must check the type first.
    EXPECT_EQ(LiteralExpression(2.5).getIntegerValue(), 0);
    EXPECT_EQ(LiteralExpression(int64_t{3}).getStringValue(), "");
    EXPECT_TRUE(LiteralExpression().isNull());
}

TEST(ExpressionClone, SharesNothingWithTheSource) {
    auto original = existsWithWhere();
    auto copy = original->clone();
    // The source is destroyed before the copy is read, so a child shared between the two would be
    // a dangling pointer in the lines that follow.
    original.reset();
    const auto* exists = static_cast<const ExistsExpression*>(copy.get());
    EXPECT_EQ(exists->getRelationshipType(), "KNOWS");
    EXPECT_EQ(exists->getTargetVariable(), "m");
    EXPECT_EQ(exists->getDirection(), PatternDirection::OUTGOING);
    EXPECT_EQ(copy->toString(), "EXISTS((n)-[:KNOWS]->(m) WHERE (m.age > 30))");

    // A copy of an index-form slice keeps the end it does not print.
    auto sliced = slice(var("l"), lit(1), lit(2), false);
    auto slicedCopy = sliced->clone();
    // The text can't show a lost end, since l[1] is printed with or without it, so the pointer
    // itself is checked.
    EXPECT_NE(static_cast<const ListSliceExpression*>(slicedCopy.get())->getEndExpression(), nullptr);

    // Without a source variable only the text and the predicate are kept.
    ExistsExpression bare("(x)", "", "T", "L", PatternDirection::INCOMING, lit(true), "y");
    auto bareCopy = bare.clone();
    const auto* c = static_cast<const ExistsExpression*>(bareCopy.get());
    EXPECT_EQ(c->getRelationshipType(), "");
    // INCOMING went in and OUTGOING comes out, so the direction of a copy carries meaning only
    // when a source variable was set.
    EXPECT_EQ(c->getDirection(), PatternDirection::OUTGOING);
    EXPECT_NE(c->getWhereExpression(), nullptr);
}

// A list literal has two forms, one folded value or a vector of expressions, and isConstant tells
// which accessor applies.
TEST(ListLiteral, FoldsConstantsAndKeepsExpressions) {
    // Every element constant: one folded value.
    auto folded = list(lit(1), lit("a"), list(lit(2), nullLit()));
    const auto* f = static_cast<const ListLiteralExpression*>(folded.get());
    ASSERT_TRUE(f->isConstant());
    // Folding works from the inside out: [2, null] has already become one constant when the outer
    // list is built, and null counts as a constant too.
    EXPECT_EQ(f->getListValue(), PropertyValue(PropertyValue::List{1, "a", PropertyValue(PropertyValue::List{2, PropertyValue()})}));
    EXPECT_EQ(folded->toString(), "[1, a, [2, null]]");

    // A row value keeps the elements as expressions.
    auto mixed = list(prop("n", "name"), lit(1));
    const auto* m = static_cast<const ListLiteralExpression*>(mixed.get());
    // One element that depends on a row is enough to keep them all as expressions, including the
    // constant 1.
    EXPECT_FALSE(m->isConstant());
    EXPECT_EQ(m->getElements().size(), 2u);
    EXPECT_EQ(mixed->toString(), "[n.name, 1]");
    EXPECT_EQ(mixed->clone()->toString(), "[n.name, 1]");

    std::vector<ListLiteralExpression::MapEntry> entries;
    entries.emplace_back("name", prop("n", "name"));
    // The entries own their expressions, so the vector has to be moved in.
    ListLiteralExpression map(std::move(entries));
    EXPECT_TRUE(map.isMap());
    EXPECT_EQ(map.toString(), "{name: n.name}");

    EXPECT_NO_THROW(ListLiteralExpression(PropertyValue(PropertyValue::Map{{"a", 1}})));
    for (const PropertyValue& bad : {PropertyValue(1), PropertyValue("s"), PropertyValue()}) {
        try {
            ListLiteralExpression e(bad);
            // Records the failure and lets the loop go on to the other values, where FAIL would
            // leave the test at once.
            ADD_FAILURE() << "accepted " << bad.toString();
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "ListLiteralExpression requires a LIST or MAP type PropertyValue");
        }
    }
}

TEST(ExpressionDepth, BuildingRefusesTooDeepTrees) {
    ExprPtr chain = lit(0);
    // A single literal has depth 1 and each pass adds one level, so MAX_EXPRESSION_DEPTH - 1
    // passes end exactly on the limit.
    for (size_t i = 1; i < MAX_EXPRESSION_DEPTH; ++i) chain = bin(std::move(chain), Op::ADD, lit(1));
    EXPECT_EQ(chain->getDepth(), MAX_EXPRESSION_DEPTH);
    // The deepest tree allowed prints, copies and evaluates, on a thread of
    // its own too.
    std::thread worker([&chain] {
        EXPECT_EQ(chain->clone()->getDepth(), MAX_EXPRESSION_DEPTH);
        // Each level adds six characters, two parentheses, the three of " + " and the digit 1,
        // around the initial 0. With a limit of 1000 that is 6 * 999 + 1 = 5995.
        EXPECT_EQ(chain->toString().size(), 6 * (MAX_EXPRESSION_DEPTH - 1) + 1);
        EXPECT_EQ(evaluateAlone(*chain), PropertyValue(static_cast<int64_t>(MAX_EXPRESSION_DEPTH - 1)));
    });
    // The worker holds the chain by reference, so it has to finish before the chain is moved
    // below.
    worker.join();
    try {
        // The move gives the chain away even though building the parent throws, so it must not be
        // used after this.
        chain = bin(std::move(chain), Op::ADD, lit(1));
        FAIL() << "a tree one level too deep was built";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Expression is nested too deeply: more than 1000 levels.");
    }
    // Builders that fill a node after construction are bounded too.
    auto deep = un(UnaryOperatorType::MINUS, var("x"));
    // The first negation of x already has depth 2, hence the start at 2. The loop ends at the
    // limit itself, and the CASE node above it would be one level more.
    for (size_t i = 2; i < MAX_EXPRESSION_DEPTH; ++i) deep = un(UnaryOperatorType::MINUS, std::move(deep));
    auto branch = std::make_unique<CaseExpression>();
    EXPECT_THROW(branch->addBranch(std::move(deep), lit(1)), std::runtime_error);
}

// Counts two node kinds and gives the other overloads empty bodies, so a visit to a literal child
// would show up in the literal counter.
struct CountingVisitor : ExpressionVisitor {
    int literals = 0;
    int binaries = 0;
    void visit(LiteralExpression*) override { ++literals; }
    void visit(VariableReferenceExpression*) override {}
    void visit(BinaryOpExpression*) override { ++binaries; }
    void visit(UnaryOpExpression*) override {}
    void visit(FunctionCallExpression*) override {}
    void visit(CaseExpression*) override {}
    void visit(InExpression*) override {}
    void visit(ListSliceExpression*) override {}
    void visit(ListComprehensionExpression*) override {}
    void visit(ListLiteralExpression*) override {}
    void visit(IsNullExpression*) override {}
    void visit(QuantifierFunctionExpression*) override {}
    void visit(ExistsExpression*) override {}
    void visit(PatternComprehensionExpression*) override {}
    void visit(ReduceExpression*) override {}
    void visit(ParameterExpression*) override {}
    void visit(ShortestPathExpression*) override {}
    void visit(MapProjectionExpression*) override {}
};

// The tree has three nodes but accept leads to one visit, that of the root. A visitor that wants
// the operands has to call accept on them itself.
TEST(ExpressionVisitorProtocol, AcceptVisitsOnlyTheNodeItself) {
    auto tree = bin(lit(1), Op::ADD, lit(2));
    CountingVisitor visitor;
    tree->accept(visitor);
    EXPECT_EQ(visitor.binaries, 1);
    EXPECT_EQ(visitor.literals, 0);
}

}  // namespace
}  // namespace graph::query::expressions::test
