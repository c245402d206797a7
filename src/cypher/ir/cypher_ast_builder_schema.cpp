// Index and constraint statements.
#include <stdexcept>

#include "CypherParser.h"
#include "cypher/helpers/ast_extractor.hpp"
#include "cypher/helpers/expression_builder.hpp"
#include "cypher/ir/cypher_ast_builder.hpp"

namespace graph::query::ir {

using parser::cypher::helpers::AstExtractor;
using parser::cypher::helpers::ExpressionBuilder;

namespace {

// The number at the start of text as a 32-bit integer, in base 16 after
// 0x, base 8 after 0o, else base 10; text without one fails as "stoi".
int32_t leadingInteger(const std::string& text) {
    size_t at = 0;
    std::string sign;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) sign = text.substr(at++, 1);
    try {
        if (text.size() > at + 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
            return std::stoi(sign + text.substr(at + 2), nullptr, 16);
        }
        if (text.size() > at + 2 && text[at] == '0' && (text[at + 1] == 'o' || text[at + 1] == 'O')) {
            return std::stoi(sign + text.substr(at + 2), nullptr, 8);
        }
        return std::stoi(text, nullptr, 10);
    } catch (const std::out_of_range&) {
        throw std::out_of_range("The number " + text +
                                " is out of range: it must lie between -2147483648 and 2147483647.");
    }
}

void fillConstraintBody(CypherParser::ConstraintBodyContext* body, CreateConstraintClause& clause) {
    if (auto* unique = dynamic_cast<CypherParser::UniqueConstraintBodyContext*>(body)) {
        clause.constraintType = "unique";
        clause.properties.push_back(AstExtractor::extractPropertyKeyFromExpr(unique->propertyExpression()));
    } else if (auto* notNull = dynamic_cast<CypherParser::NotNullConstraintBodyContext*>(body)) {
        clause.constraintType = "not_null";
        clause.properties.push_back(AstExtractor::extractPropertyKeyFromExpr(notNull->propertyExpression()));
    } else if (auto* typed = dynamic_cast<CypherParser::PropertyTypeConstraintBodyContext*>(body)) {
        clause.constraintType = "property_type";
        clause.properties.push_back(AstExtractor::extractPropertyKeyFromExpr(typed->propertyExpression()));
        clause.propertyType = typed->constraintTypeName() ? typed->constraintTypeName()->getText() : std::string();
    } else if (auto* key = dynamic_cast<CypherParser::NodeKeyConstraintBodyContext*>(body)) {
        clause.constraintType = "node_key";
        for (auto* property : key->propertyExpression()) {
            clause.properties.push_back(AstExtractor::extractPropertyKeyFromExpr(property));
        }
    } else {
        throw std::runtime_error("Unknown constraint body type");
    }
}

}  // namespace

ShowIndexesClause CypherASTBuilder::buildShowIndexesClause() { return {}; }
ShowConstraintsClause CypherASTBuilder::buildShowConstraintsClause() { return {}; }

DropIndexClause CypherASTBuilder::buildDropIndexByNameClause(void* context) {
    auto* statement = static_cast<CypherParser::DropIndexByNameContext*>(context);
    DropIndexClause clause;
    if (statement) clause.name = AstExtractor::nameOf(statement->symbolicName());
    return clause;
}

DropIndexClause CypherASTBuilder::buildDropIndexByLabelClause(void* context) {
    auto* statement = static_cast<CypherParser::DropIndexByLabelContext*>(context);
    DropIndexClause clause;
    if (!statement) return clause;
    clause.label = AstExtractor::extractLabelFromNodeLabel(statement->nodeLabel());
    clause.property = AstExtractor::nameOf(statement->propertyKeyName());
    return clause;
}

CreateIndexClause CypherASTBuilder::buildCreateIndexByPatternClause(void* context) {
    auto* statement = static_cast<CypherParser::CreateIndexByPatternContext*>(context);
    CreateIndexClause clause;
    if (!statement) return clause;
    clause.name = AstExtractor::nameOf(statement->symbolicName());
    auto* node = statement->nodePattern();
    if (!node || !node->nodeLabels() || node->nodeLabels()->nodeLabel().empty()) {
        throw std::runtime_error("CREATE INDEX pattern must specify a Label (e.g. :User)");
    }
    clause.label = AstExtractor::extractLabelFromNodeLabel(node->nodeLabels()->nodeLabel(0));
    for (auto* property : statement->propertyExpression()) {
        clause.properties.push_back(AstExtractor::extractPropertyKeyFromExpr(property));
    }
    return clause;
}

CreateIndexClause CypherASTBuilder::buildCreateIndexByLabelClause(void* context) {
    auto* statement = static_cast<CypherParser::CreateIndexByLabelContext*>(context);
    CreateIndexClause clause;
    if (!statement) return clause;
    clause.name = AstExtractor::nameOf(statement->symbolicName());
    clause.label = AstExtractor::extractLabelFromNodeLabel(statement->nodeLabel());
    clause.properties.push_back(AstExtractor::nameOf(statement->propertyKeyName()));
    return clause;
}

CreateVectorIndexClause CypherASTBuilder::buildCreateVectorIndexClause(void* context) {
    auto* statement = static_cast<CypherParser::CreateVectorIndexContext*>(context);
    CreateVectorIndexClause clause;
    if (!statement) return clause;
    clause.name = AstExtractor::nameOf(statement->symbolicName());
    clause.label = AstExtractor::extractLabelFromNodeLabel(statement->nodeLabel());
    clause.property = AstExtractor::nameOf(statement->propertyKeyName());
    if (auto* options = statement->mapLiteral()) {
        auto keys = options->propertyKeyName();
        auto values = options->expression();
        for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
            const std::string key = keys[i]->getText();
            if (key == "dimension" || key == "dim") {
                clause.dimension = leadingInteger(values[i]->getText());
            } else if (key == "metric") {
                auto* atom = ExpressionBuilder::getAtomFromExpression(values[i]);
                if (!atom || !atom->literal() || !atom->literal()->StringLiteral()) {
                    throw std::runtime_error("The vector index metric must be a string literal, such as 'cosine', but " +
                                             values[i]->getText() + " was given.");
                }
                clause.metric = AstExtractor::unescapeStringLiteral(atom->literal()->StringLiteral()->getText());
            }
        }
    }
    if (clause.dimension < 1) throw std::runtime_error("Vector Index requires 'dimension'");
    return clause;
}

CreateConstraintClause CypherASTBuilder::buildCreateNodeConstraintClause(void* context) {
    auto* statement = static_cast<CypherParser::CreateNodeConstraintContext*>(context);
    CreateConstraintClause clause;
    if (!statement) return clause;
    clause.name = AstExtractor::nameOf(statement->symbolicName());
    clause.entityType = "node";
    if (statement->constraintNodePattern()) {
        clause.label = AstExtractor::nameOf(statement->constraintNodePattern()->labelName());
    }
    fillConstraintBody(statement->constraintBody(), clause);
    return clause;
}

CreateConstraintClause CypherASTBuilder::buildCreateEdgeConstraintClause(void* context) {
    auto* statement = static_cast<CypherParser::CreateEdgeConstraintContext*>(context);
    CreateConstraintClause clause;
    if (!statement) return clause;
    clause.name = AstExtractor::nameOf(statement->symbolicName());
    clause.entityType = "edge";
    if (statement->constraintEdgePattern()) {
        clause.label = AstExtractor::nameOf(statement->constraintEdgePattern()->labelName());
    }
    fillConstraintBody(statement->constraintBody(), clause);
    return clause;
}

DropConstraintClause CypherASTBuilder::buildDropConstraintClause(const std::string& name, bool ifExists) {
    return DropConstraintClause{name, ifExists};
}

}  // namespace graph::query::ir
