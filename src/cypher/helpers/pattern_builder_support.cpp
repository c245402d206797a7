/*
 * Reads parse-tree pieces into the plain values that pattern code works with, and stops with an
 * exception at forms it does not take. Property maps become entries that hold the expression tree
 * plus a constant where one can be folded; the two accessors then split them into values for an
 * operator and values to test per row. Two further helpers look at a plan already built and report
 * which names, and which unnamed elements, its rows hold. Nothing is kept between calls, and a
 * refusal leaves through one throwing function, so code after a check can rely on the form it
 * tested.
 */
#include "cypher/helpers/pattern_builder_support.hpp"

#include <stdexcept>

#include "cypher/helpers/ast_extractor.hpp"
#include "cypher/helpers/expression_builder.hpp"
#include "query/expressions/expression.hpp"
#include "query/logical/create_merge_operators.hpp"
#include "query/logical/logical_operator.hpp"
#include "query/logical/match_operators.hpp"

namespace graph::parser::cypher::helpers::pattern_support {

void unsupported(const std::string& clause, const std::string& form) {
    throw std::runtime_error(clause + ": " + form + " is not supported by the direct clause handlers");
}

Bound boundBy(const query::logical::LogicalOperator* op) {
    Bound bound;
    if (!op) return bound;
    for (auto& name : op->getOutputVariables()) {
        // Unnamed elements are dropped here; unnamedIn reports them separately.
        if (!name.empty()) bound.insert(std::move(name));
    }
    return bound;
}

Unnamed unnamedIn(const query::logical::LogicalOperator* op) {
    using namespace query::logical;
    Unnamed found;
    if (!op) return found;
    // The operator's own elements are read first. A traversal answers for its relationship and
    // target alone, since its source comes from an operator below.
    switch (op->getType()) {
        case LogicalOpType::NodeScan: found.node = static_cast<const LogicalNodeScan*>(op)->variable.empty(); break;
        case LogicalOpType::Traversal: {
            auto* traversal = static_cast<const LogicalTraversal*>(op);
            found.node = traversal->targetVariable.empty();
            found.edge = traversal->edgeVariable.empty();
            break;
        }
        // A path of any length binds its relationships only under a name.
        case LogicalOpType::VarLengthTraversal:
            found.node = static_cast<const LogicalVarLengthTraversal*>(op)->targetVariable.empty();
            break;
        case LogicalOpType::CreateNode: found.node = static_cast<const LogicalCreateNode*>(op)->variable.empty(); break;
        case LogicalOpType::CreateEdge:
            found.edge = static_cast<const LogicalCreateEdge*>(op)->edgeVariable.empty();
            break;
        case LogicalOpType::MergeNode: found.node = static_cast<const LogicalMergeNode*>(op)->variable.empty(); break;
        default: break;
    }
    // The results are merged with or, so one unnamed element anywhere below is enough. An operator
    // that falls to default, such as a filter, adds nothing itself but still passes on what its
    // children hold.
    for (auto* child : op->getChildren()) {
        const Unnamed below = unnamedIn(child);
        found.node = found.node || below.node;
        found.edge = found.edge || below.edge;
    }
    return found;
}

std::vector<std::pair<std::string, PropertyValue>> PropertyEntries::constants() const {
    std::vector<std::pair<std::string, PropertyValue>> out;
    for (const auto& entry : entries) {
        // This test and its opposite in computed() put each entry in exactly one of the two lists.
        // For {x: 1, y: a.x}, x lands here and y there.
        if (entry.constant) out.emplace_back(entry.key, *entry.constant);
    }
    return out;
}

std::vector<std::pair<std::string, SharedExpression>> PropertyEntries::computed() const {
    std::vector<std::pair<std::string, SharedExpression>> out;
    for (const auto& entry : entries) {
        if (!entry.constant) out.emplace_back(entry.key, entry.tree);
    }
    return out;
}

PropertyEntries readProperties(CypherParser::PropertiesContext* properties, const std::string& clause) {
    PropertyEntries entries;
    if (!properties) return entries;
    auto* map = properties->mapLiteral();
    // unsupported does not return, so map is not null below.
    if (!map) unsupported(clause, "a property map given as a parameter (" + properties->getText() + ")");
    auto keys = map->propertyKeyName();
    auto values = map->expression();
    for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
        std::string key = AstExtractor::nameOf(keys[i]);
        SharedExpression tree = ExpressionBuilder::buildExpression(values[i]);
        // The constant is folded from the tree before the tree is moved into the entry. When
        // folding yields nothing, the entry counts as computed.
        auto constant = ExpressionBuilder::tryFoldValue(tree.get());
        entries.entries.push_back(PropertyEntry{std::move(key), std::move(constant), std::move(tree)});
    }
    return entries;
}

CypherParser::NodePatternContext* firstNodeOf(CypherParser::PatternElementContext* element,
                                              const std::string& clause) {
    // A missing element is a mistake in the calling code, hence logic_error; a form the user wrote
    // is reported through unsupported as a runtime_error.
    if (!element) throw std::logic_error("A pattern part without its element was handed to the pattern builder.");
    if (!element->nodePattern()) {
        unsupported(clause, "a pattern element written inside parentheses (" + element->getText() + ")");
    }
    return element->nodePattern();
}

std::string directionOf(CypherParser::RelationshipPatternContext* relationship) {
    const bool in = relationship->LT() != nullptr;
    const bool out = relationship->GT() != nullptr;
    if (in && !out) return "in";
    if (out && !in) return "out";
    return "both";
}

std::string singleTypeOf(CypherParser::RelationshipDetailContext* detail, const std::string& clause) {
    auto* types = detail ? detail->relationshipTypes() : nullptr;
    // Both a relationship without brackets and one with brackets but no type end here with an
    // empty type. [:A|B] has two names and is refused below.
    if (!types) return {};
    if (types->relTypeName().size() > 1) {
        unsupported(clause, "a relationship with several types (" + types->getText() + ")");
    }
    return AstExtractor::extractRelType(types);
}

std::pair<std::string, std::string> variableAndKey(CypherParser::PropertyExpressionContext* property,
                                                   const std::string& clause, const std::string& what) {
    auto* atom = property->atom();
    // Accepts n.x and refuses a key taken from anything but a variable. It must come first, as the
    // return line dereferences atom and its variable.
    if (!atom || !atom->variable()) {
        unsupported(clause, what + " on something other than a variable (" + property->getText() + ")");
    }
    // n.x.y has two keys and is refused. Exactly one key also makes index 0 valid below.
    if (property->propertyKeyName().size() != 1) {
        unsupported(clause, what + " of a nested property (" + property->getText() + ")");
    }
    return {AstExtractor::extractVariable(atom->variable()), AstExtractor::nameOf(property->propertyKeyName(0))};
}

}  // namespace graph::parser::cypher::helpers::pattern_support
