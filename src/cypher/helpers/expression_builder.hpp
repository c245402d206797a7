#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CypherParser.h"
#include "core/property_value.hpp"

namespace graph::query::expressions {
class Expression;
}

namespace graph::parser::cypher::helpers {

// Turns expression contexts of the parse tree into expression trees, and
// constant expressions into values while a clause is built. Front-end
// internal: only the builders' .cpp files include this header.
//
// Precedence, loosest first: OR, XOR, AND, NOT, comparison (=, <>, <, >,
// <=, >= chain pairwise: a < b < c is a < b AND b < c), the predicates IN,
// STARTS WITH, ENDS WITH, CONTAINS and =~ (left to right), + and -, then *,
// / and %, then ^ (right to left), then the unary sign and the accessors.
//
// An expression is folded to a constant at build time only when it reads no
// variable, parameter or pattern, calls no aggregate and no function whose
// value changes between calls (rand, randomUUID, timestamp, date and
// datetime without arguments), and evaluates without error over an empty
// row; everything else stays an expression evaluated per row.
class ExpressionBuilder {
public:
    using ExpressionPtr = std::unique_ptr<query::expressions::Expression>;

    ExpressionBuilder() = delete;

    static ExpressionPtr buildExpression(CypherParser::ExpressionContext* context);
    static ExpressionPtr buildOrExpression(CypherParser::OrExpressionContext* context);
    static ExpressionPtr buildXorExpression(CypherParser::XorExpressionContext* context);
    static ExpressionPtr buildAndExpression(CypherParser::AndExpressionContext* context);
    static ExpressionPtr buildNotExpression(CypherParser::NotExpressionContext* context);
    static ExpressionPtr buildComparisonExpression(CypherParser::ComparisonExpressionContext* context);
    static ExpressionPtr buildArithmeticExpression(CypherParser::ArithmeticExpressionContext* context);
    static ExpressionPtr buildPowerExpression(CypherParser::PowerExpressionContext* context);
    static ExpressionPtr buildUnaryExpression(CypherParser::UnaryExpressionContext* context);

    static ExpressionPtr buildAtomExpression(CypherParser::AtomContext* context);
    static ExpressionPtr buildVariableOrProperty(CypherParser::UnaryExpressionContext* context);
    static ExpressionPtr buildListSliceFromAccessor(CypherParser::AccessorContext* context, ExpressionPtr list);
    static ExpressionPtr buildListLiteral(CypherParser::ListLiteralContext* context);
    static ExpressionPtr buildMapLiteral(CypherParser::MapLiteralContext* context);
    static ExpressionPtr buildFunctionCall(CypherParser::FunctionInvocationContext* context);
    static ExpressionPtr buildCaseExpression(CypherParser::CaseExpressionContext* context);
    static ExpressionPtr buildQuantifierExpression(CypherParser::QuantifierExpressionContext* context);
    static ExpressionPtr buildListComprehensionExpression(
        CypherParser::ListComprehensionContext* context,
        const std::function<PropertyValue(CypherParser::ExpressionContext*)>& valueOf);
    static ExpressionPtr buildReduceExpression(CypherParser::ReduceExpressionContext* context);
    static ExpressionPtr buildPatternComprehension(CypherParser::PatternComprehensionContext* context);
    static ExpressionPtr buildExistsExpression(CypherParser::ExistsExpressionContext* context);
    static ExpressionPtr buildMapProjectionExpression(CypherParser::MapProjectionContext* context);
    static ExpressionPtr buildShortestPathExpression(CypherParser::ShortestPathExpressionContext* context);

    static bool isAggregateFunction(const std::string& name);
    static bool containsAggregateFunction(const query::expressions::Expression* expression);

    // Whether the tree may be folded (see above; evaluation not tried).
    static bool isFoldable(const query::expressions::Expression* expression);
    // The tree's constant value, or nothing when it must be computed per row.
    static std::optional<PropertyValue> tryConstantValue(const query::expressions::Expression* expression);
    // As tryConstantValue, but nothing for a value that takes more than a
    // thousand steps to build (range(1, 9000000)): folding runs before the
    // statement's limits exist, so such a value is left to be built per row,
    // under them. Only for callers that keep the tree when nothing comes back.
    static std::optional<PropertyValue> tryFoldValue(const query::expressions::Expression* expression);

    // A foldable tree replaced by its constant node; anything else as is.
    static ExpressionPtr foldConstant(ExpressionPtr expression);

    // Literal value; a map literal gives the map of its constant values.
    static PropertyValue parseValue(CypherParser::LiteralContext* context);
    // The atom the expression consists of alone, or null.
    static CypherParser::AtomContext* getAtomFromExpression(CypherParser::ExpressionContext* context);
    // The constant value, or null when the expression is computed per row.
    static PropertyValue evaluateLiteralExpression(CypherParser::ExpressionContext* context);
    static PropertyValue parseListLiteral(CypherParser::ListLiteralContext* context);
    // The elements of a list literal written alone whose elements are all
    // constants that fold (tryFoldValue); empty otherwise.
    static std::vector<PropertyValue> extractListFromExpression(CypherParser::ExpressionContext* context);

    // A hop bound of a range literal as a 32-bit integer (fails as "stoi").
    static int32_t parseHopBound(const std::string& text);
};

}  // namespace graph::parser::cypher::helpers
