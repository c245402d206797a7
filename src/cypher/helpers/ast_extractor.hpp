#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "CypherParser.h"
#include "core/property_value.hpp"

namespace graph::parser::cypher::helpers {

// Names and literal values read straight from parse-tree contexts. Front-end
// internal: only the builders' .cpp files include this header. A null
// context gives an empty result. Names lose the back quotes that quote them.
class AstExtractor {
public:
    AstExtractor() = delete;

    // A subtree's text, the same as getText() gives, without the runtime's
    // string stream at every rule level.
    static std::string textOf(antlr4::tree::ParseTree* tree);
    // The text of a name context, without back quotes: `my var` is my var.
    static std::string nameOf(antlr4::ParserRuleContext* context);
    // Back quotes removed from one name token's text.
    static std::string unquoteName(const std::string& text);

    static std::string extractVariable(CypherParser::VariableContext* context);
    static std::string extractLabel(CypherParser::NodeLabelsContext* context);
    static std::string extractLabelFromNodeLabel(CypherParser::NodeLabelContext* context);
    // The first type; patterns refuse several types before asking.
    static std::string extractRelType(CypherParser::RelationshipTypesContext* context);
    // The last key of a property access (a.b.c gives c).
    static std::string extractPropertyKeyFromExpr(CypherParser::PropertyExpressionContext* context);
    static std::vector<std::string> extractLabels(CypherParser::NodeLabelsContext* context);
    // A dotted function or procedure name, each part unquoted.
    static std::string extractQualifiedName(CypherParser::NamespaceContext* space,
                                            CypherParser::SymbolicNameContext* name);

    // Strings, numbers, booleans and null; null for a map literal.
    static PropertyValue parseValue(CypherParser::LiteralContext* context);
    // A string literal token's text (quotes included) unescaped to UTF-8.
    static std::string unescapeStringLiteral(const std::string& tokenText);
    // A number literal's text: hex, octal, decimal integer or double. An
    // integer beyond 64 bits, or a double that overflows, fails with
    // std::out_of_range naming the literal; a double that underflows reads
    // as the nearest double.
    static PropertyValue parseNumber(const std::string& text);
    // The number written after a unary minus, negated. Its integer form may
    // be one past the largest integer: -9223372036854775808 is the smallest.
    static PropertyValue parseNegatedNumber(const std::string& text);

    static PropertyMap extractProperties(
        CypherParser::PropertiesContext* context,
        const std::function<PropertyValue(CypherParser::ExpressionContext*)>& valueOf);

private:
    // parseNumber, its errors naming literal (the text as the query wrote it).
    static PropertyValue parseNumberAs(const std::string& text, const std::string& literal);
};

}  // namespace graph::parser::cypher::helpers
