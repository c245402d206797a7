// MATCH, CREATE and MERGE: patterns of nodes and relationships.
#include <stdexcept>

#include "CypherParser.h"
#include "cypher/helpers/ast_extractor.hpp"
#include "cypher/helpers/expression_builder.hpp"
#include "cypher/ir/cypher_ast_builder.hpp"
#include "query/expressions/expression.hpp"

namespace graph::query::ir {

using parser::cypher::helpers::AstExtractor;
using parser::cypher::helpers::ExpressionBuilder;

namespace {

// Calls store(key, constant) or storeExpression(key, tree) per entry.
template <class Constant, class Computed>
void readPropertyMap(CypherParser::PropertiesContext* properties, Constant&& store, Computed&& storeExpression) {
    // Without a property map neither callback runs, so the record keeps its empty properties.
    if (!properties) return;
    if (!properties->mapLiteral()) {
        throw std::runtime_error("A property map given as a parameter (" + properties->getText() +
                                 ") is not supported in a pattern; write the properties as a map literal.");
    }
    auto keys = properties->mapLiteral()->propertyKeyName();
    auto values = properties->mapLiteral()->expression();
    // Keys and values are two parallel lists matched by position, in written order.
    for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
        const std::string key = AstExtractor::nameOf(keys[i]);
        std::shared_ptr<expressions::Expression> tree = ExpressionBuilder::buildExpression(values[i]);
        auto constant = ExpressionBuilder::tryFoldValue(tree.get());
        // NULL in another letter case stays an expression, as written.
        if (constant && (!constant->isNull() || values[i]->getText() == "null")) {
            store(key, std::move(*constant));
        } else {
            storeExpression(key, std::move(tree));
        }
    }
}

NodePatternAST buildNodePattern(CypherParser::NodePatternContext* context) {
    NodePatternAST node;
    if (!context) return node;
    node.variable = AstExtractor::extractVariable(context->variable());
    node.labels = AstExtractor::extractLabels(context->nodeLabels());
    readPropertyMap(
        context->properties(), [&](const std::string& key, PropertyValue value) {
            // Constants are appended, so a key written twice keeps both entries in order.
            // Expressions are stored by key, so there the later one replaces the earlier.
            node.properties.emplace_back(key, std::move(value));
        },
        [&](const std::string& key, ExpressionPtr tree) { node.propertyExpressions[key] = std::move(tree); });
    return node;
}

RelationshipPatternAST buildRelationshipPattern(CypherParser::RelationshipPatternContext* context) {
    RelationshipPatternAST relationship;
    // Without a context the record keeps its defaults. A relationship without brackets returns a
    // little further down with just its direction set.
    if (!context) return relationship;
    bool in = context->LT() != nullptr;
    bool out = context->GT() != nullptr;
    relationship.direction = (in && !out) ? "in" : (out && !in) ? "out" : "both";
    auto* detail = context->relationshipDetail();
    if (!detail) return relationship;
    relationship.variable = AstExtractor::extractVariable(detail->variable());
    if (auto* types = detail->relationshipTypes()) {
        // The record has room for one type, so [:A|B] is refused instead of losing one of its
        // names.
        if (types->relTypeName().size() > 1) {
            throw std::runtime_error("A relationship pattern with several types (" + types->getText() +
                                     ") is not supported; write one type per relationship.");
        }
        relationship.type = AstExtractor::extractRelType(types);
    }
    readPropertyMap(
        detail->properties(),
        [&](const std::string& key, PropertyValue value) { relationship.properties.insert_or_assign(key, std::move(value)); },
        [&](const std::string& key, ExpressionPtr tree) { relationship.propertyExpressions[key] = std::move(tree); });
    if (auto* range = detail->rangeLiteral()) {
        relationship.variableLength = true;
        // The open bounds are set first and then overwritten by whatever is written: * keeps both,
        // *2.. replaces the minimum and *..4 the maximum. Without a range, variableLength and the
        // hop fields keep the record's defaults.
        relationship.minHops = OPEN_RANGE_MIN_HOPS;
        relationship.maxHops = OPEN_RANGE_MAX_HOPS;
        auto bounds = range->integerLiteral();
        if (range->RANGE()) {
            size_t rangeIndex = range->RANGE()->getSymbol()->getTokenIndex();
            for (auto* bound : bounds) {
                int32_t value = ExpressionBuilder::parseHopBound(bound->getText());
                // A single literal can stand on either side of the dots, so its token position
                // decides which bound it is.
                if (bound->getStart()->getTokenIndex() < rangeIndex) {
                    relationship.minHops = value;
                } else {
                    relationship.maxHops = value;
                }
            }
        } else if (bounds.size() == 1) {
            // A lone number is an exact length: *3 sets both bounds to 3.
            relationship.minHops = relationship.maxHops = ExpressionBuilder::parseHopBound(bounds[0]->getText());
        }
    }
    return relationship;
}

}  // namespace

std::pair<NodePatternAST, std::vector<PatternChainAST>> CypherASTBuilder::extractPatternElement(void* context) {
    // The cast from void* checks nothing, so the caller must pass a pointer that was a
    // PatternElementContext* when it was converted.
    auto* element = static_cast<CypherParser::PatternElementContext*>(context);
    // ((a)-->(b)) is the element written inside the parentheses.
    while (element && !element->nodePattern() && element->patternElement()) element = element->patternElement();
    std::pair<NodePatternAST, std::vector<PatternChainAST>> result;
    if (!element) return result;
    result.first = buildNodePattern(element->nodePattern());
    // Each step pairs a relationship with the node at its far end. For (a)-[r]->(b)-[s]->(c) the
    // result is a, followed by the steps r with b and s with c.
    for (auto* link : element->patternElementChain()) {
        PatternChainAST step;
        step.relationship = buildRelationshipPattern(link->relationshipPattern());
        step.node = buildNodePattern(link->nodePattern());
        result.second.push_back(std::move(step));
    }
    return result;
}

namespace {

PatternPartAST buildPart(CypherParser::PatternPartContext* part, bool readPathVariable) {
    PatternPartAST result;
    // The MATCH builder passes true; CREATE and MERGE pass false, which leaves pathVariable at its
    // default.
    if (readPathVariable) result.pathVariable = AstExtractor::extractVariable(part->variable());
    auto [start, chain] = CypherASTBuilder::extractPatternElement(part->patternElement());
    result.startNode = std::move(start);
    result.chain = std::move(chain);
    return result;
}

}  // namespace

MatchClause CypherASTBuilder::buildMatchClause(void* context) {
    auto* statement = static_cast<CypherParser::MatchStatementContext*>(context);
    MatchClause clause;
    if (!statement) return clause;
    // The same grammar rule covers both forms, so the OPTIONAL token alone tells them apart.
    clause.optional = statement->K_OPTIONAL() != nullptr;
    if (statement->pattern()) {
        for (auto* part : statement->pattern()->patternPart()) clause.patternParts.push_back(buildPart(part, true));
    }
    // The condition is kept as one expression for the whole clause, beside the parts and not
    // inside them. Without a WHERE the field keeps its default.
    if (statement->where()) clause.where = ExpressionBuilder::buildExpression(statement->where()->expression());
    return clause;
}

CreateClause CypherASTBuilder::buildCreateClause(void* context) {
    auto* statement = static_cast<CypherParser::CreateStatementContext*>(context);
    CreateClause clause;
    // Without a statement or a pattern the clause comes back with no parts.
    if (!statement || !statement->pattern()) return clause;
    for (auto* part : statement->pattern()->patternPart()) clause.patternParts.push_back(buildPart(part, false));
    return clause;
}

MergeClause CypherASTBuilder::buildMergeClause(void* context) {
    auto* statement = static_cast<CypherParser::MergeStatementContext*>(context);
    MergeClause clause;
    if (!statement) return clause;
    if (statement->patternPart()) clause.pattern = buildPart(statement->patternPart(), false);
    // target points at the list that receives the next SET items. It starts at onCreate and moves
    // when an ON is read, so the children must be visited in written order.
    std::vector<SetItemAST>* target = &clause.onCreate;
    bool afterOn = false;
    for (auto* child : statement->children) {
        if (auto* terminal = dynamic_cast<antlr4::tree::TerminalNode*>(child)) {
            size_t type = terminal->getSymbol()->getType();
            if (type == CypherParser::K_ON) {
                // ON just arms the flag, and the terminal that follows picks the list. Other
                // terminals, such as the MERGE keyword itself, find the flag down and change
                // nothing.
                afterOn = true;
            } else if (afterOn) {
                target = type == CypherParser::K_MATCH ? &clause.onMatch : &clause.onCreate;
                afterOn = false;
            }
        } else if (auto* set = dynamic_cast<CypherParser::SetStatementContext*>(child)) {
            // In ON MATCH SET n.x = 1 ON CREATE SET n.y = 2, the first SET goes to onMatch and the
            // second to onCreate. Items are appended, so repeating ON MATCH adds to the earlier
            // ones.
            for (auto& item : extractSetItems(set)) target->push_back(std::move(item));
        }
    }
    return clause;
}

}  // namespace graph::query::ir
