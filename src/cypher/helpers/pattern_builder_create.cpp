// CREATE and MERGE patterns, and the items of SET.
#include <stdexcept>

#include "cypher/helpers/ast_extractor.hpp"
#include "cypher/helpers/expression_builder.hpp"
#include "cypher/helpers/operator_chain.hpp"
#include "cypher/helpers/pattern_builder.hpp"
#include "cypher/helpers/pattern_builder_support.hpp"
#include "query/execution/operators/set_item.hpp"
#include "query/expressions/expression.hpp"
#include "query/logical/create_merge_operators.hpp"

namespace graph::parser::cypher::helpers {

using namespace pattern_support;
using query::logical::ExpressionMap;
using query::logical::MergeSetAction;
using OperatorPtr = PatternBuilder::OperatorPtr;
using LiteralMap = PropertyMap;

namespace {

// The entries as the write operators take them; a key written twice keeps
// the later value, whichever map the earlier one went to.
std::pair<LiteralMap, ExpressionMap> propertiesOf(CypherParser::PropertiesContext* properties,
                                                  const std::string& clause) {
    // Both maps are filled in one pass, in written order, and each insertion is paired with an
    // erase from the other map, so a key ends up in exactly one of them.
    LiteralMap literals;
    ExpressionMap expressions;
    for (auto& entry : readProperties(properties, clause).entries) {
        if (entry.constant) {
            // For {k: n.x, k: 1} the first entry puts k among the expressions; without this erase
            // the operator would receive k both as n.x and as 1.
            expressions.erase(entry.key);
            literals.insert_or_assign(entry.key, std::move(*entry.constant));
        } else {
            literals.erase(entry.key);
            expressions.insert_or_assign(entry.key, std::move(entry.tree));
        }
    }
    // The moves are needed because locals named inside a braced return would otherwise be copied
    // into the pair.
    return {std::move(literals), std::move(expressions)};
}

// A node pattern read in full before any operator exists, so that the bound-name checks can run
// first. Callers move the labels and maps into the operator but may still need the name
// afterwards.
struct NodeSpec {
    std::string variable;
    std::vector<std::string> labels;
    LiteralMap literals;
    ExpressionMap expressions;
    // Judged by what was collected, so a name alone, or nothing at all, counts as plain.
    bool plain() const { return labels.empty() && literals.empty() && expressions.empty(); }
};

NodeSpec readNode(CypherParser::NodePatternContext* node, const std::string& clause) {
    NodeSpec spec;
    spec.variable = AstExtractor::extractVariable(node->variable());
    spec.labels = AstExtractor::extractLabels(node->nodeLabels());
    std::tie(spec.literals, spec.expressions) = propertiesOf(node->properties(), clause);
    return spec;
}

// The direction is kept as written, "in", "out" or "both"; swapping the ends is left to the code
// that builds the operator.
struct EdgeSpec {
    std::string variable;
    std::string type;
    std::string direction;
    LiteralMap literals;
    ExpressionMap expressions;
};

// A relationship that CREATE or MERGE writes: one type, a fixed length, and
// for CREATE a direction.
EdgeSpec readWrittenEdge(CypherParser::RelationshipPatternContext* relationship, const std::string& clause,
                         bool needsDirection) {
    EdgeSpec spec;
    spec.direction = directionOf(relationship);
    auto* detail = relationship->relationshipDetail();
    // A bare arrow such as --> has no detail, so name, type and maps stay empty and the type check
    // below refuses it.
    if (detail) {
        spec.variable = AstExtractor::extractVariable(detail->variable());
        spec.type = singleTypeOf(detail, clause);
        // The presence of a range is what counts, so even *1, which means a single hop, is
        // refused.
        if (detail->rangeLiteral()) {
            unsupported(clause, "a variable-length relationship (" + relationship->getText() + ")");
        }
        std::tie(spec.literals, spec.expressions) = propertiesOf(detail->properties(), clause);
    }
    // Placed after the block so that one check covers both a missing detail and a detail that
    // names no type.
    if (spec.type.empty()) unsupported(clause, "a relationship without a type (" + relationship->getText() + ")");
    // MERGE passes false and hands "both" on to its operator; CREATE needs an arrow to tell the
    // source from the target.
    if (needsDirection && spec.direction == "both") {
        unsupported(clause, "a relationship without one direction (" + relationship->getText() + ")");
    }
    return spec;
}

// A bound node is reused as it is; giving it labels or properties here
// would silently do nothing.
bool reuseBound(const NodeSpec& node, const Bound& bound, const std::string& clause,
                CypherParser::NodePatternContext* written) {
    // False tells the caller to make the node and true to skip making it. With a bound, (b) gives
    // false, (a) gives true and (a:L) throws.
    if (!isBound(bound, node.variable)) return false;
    if (!node.plain()) {
        unsupported(clause, "labels or properties on the bound variable " + node.variable + " (" +
                                written->getText() + ")");
    }
    return true;
}

// Has to run before the relationship's own name joins the bound set. In (a)-[r:R]->(b)-[r:S]->(c)
// the second r throws because the first step has already added it.
void requireUnboundEdge(const EdgeSpec& edge, const Bound& bound, const std::string& clause) {
    if (isBound(bound, edge.variable)) {
        unsupported(clause, "the bound variable " + edge.variable + " as a new relationship");
    }
}

// Kinds 1 (label) and 2 (+= with a computed map) pass through; any other number becomes 0, a
// single property.
int32_t actionKind(int32_t kind) { return kind == 1 || kind == 2 ? kind : 0; }

// The items are const, so their values are copied, and the written order of the assignments is
// kept.
std::vector<MergeSetAction> toActions(const std::vector<PatternBuilder::SetItem>& items) {
    std::vector<MergeSetAction> actions;
    actions.reserve(items.size());
    for (const auto& item : items) {
        actions.push_back(MergeSetAction{item.variable, item.key, item.value, actionKind(item.kind)});
    }
    return actions;
}

// The element's create operators above op; bound grows with each name made.
void createElement(CypherParser::PatternElementContext* element, OperatorPtr& op, Bound& bound) {
    const std::string clause = "CREATE";
    auto* firstNode = firstNodeOf(element, clause);
    NodeSpec first = readNode(firstNode, clause);
    if (reuseBound(first, bound, clause, firstNode)) {
        // CREATE (a) over a bound a would create nothing.
        if (element->patternElementChain().empty()) {
            unsupported(clause, "a single node that is already bound (" + firstNode->getText() + ")");
        }
    } else {
        // The name is passed without a move because the bound set and the first relationship still
        // need it. The result must go back into op, which the call has emptied.
        op = OperatorChain::chain(std::move(op), std::make_unique<query::logical::LogicalCreateNode>(
                                                     first.variable, std::move(first.labels),
                                                     std::move(first.literals), std::move(first.expressions)));
        // Unnamed nodes stay out of the set, since an empty name cannot be referred to again later
        // in the clause.
        if (!first.variable.empty()) bound.insert(first.variable);
    }
    // Name of the left end of the coming relationship; it moves one node to the right with each
    // step.
    std::string previous = first.variable;
    for (auto* step : element->patternElementChain()) {
        EdgeSpec edge = readWrittenEdge(step->relationshipPattern(), clause, true);
        requireUnboundEdge(edge, bound, clause);
        NodeSpec node = readNode(step->nodePattern(), clause);
        // The right-hand node goes on before its relationship, so the edge operator sits above
        // both ends. CREATE (a)-[:R]->(b) stacks node a, then node b, then the edge on top.
        if (!reuseBound(node, bound, clause, step->nodePattern())) {
            op = OperatorChain::chain(std::move(op), std::make_unique<query::logical::LogicalCreateNode>(
                                                         node.variable, std::move(node.labels),
                                                         std::move(node.literals), std::move(node.expressions)));
            // Adding the name at once lets a later step close a loop: in (a)-[:R]->(b)-[:S]->(a)
            // the last a is reused, not created again.
            if (!node.variable.empty()) bound.insert(node.variable);
        }
        // The relationship finds its ends by name; two empty names are one.
        if (previous.empty() && node.variable.empty()) {
            unsupported(clause, "a relationship between two unnamed nodes (" + step->relationshipPattern()->getText() +
                                    ")");
        }
        // readWrittenEdge has already refused "both", so anything other than "in" is "out". For
        // (a)<-[:R]-(b) the ends are swapped and the edge runs from b to a.
        const bool reversed = edge.direction == "in";
        op = OperatorChain::chain(std::move(op), std::make_unique<query::logical::LogicalCreateEdge>(
                                                     edge.variable, edge.type, std::move(edge.literals),
                                                     reversed ? node.variable : previous,
                                                     reversed ? previous : node.variable,
                                                     std::move(edge.expressions)));
        if (!edge.variable.empty()) bound.insert(edge.variable);
        previous = node.variable;
    }
}

// The first element of a map literal written alone, or null.
CypherParser::MapLiteralContext* wholeMapLiteral(CypherParser::ExpressionContext* expression) {
    auto* atom = ExpressionBuilder::getAtomFromExpression(expression);
    if (!atom || !atom->literal()) return nullptr;
    // Null again for other literals such as numbers or strings, so callers need only one test.
    return atom->literal()->mapLiteral();
}

}  // namespace

void PatternBuilder::processCreatePatternElement(CypherParser::PatternElementContext* element, OperatorPtr& op) {
    // The names are read from op afresh on each call, as no set is carried from one call to the
    // next.
    Bound bound = boundBy(op.get());
    createElement(element, op, bound);
}

OperatorPtr PatternBuilder::buildCreatePattern(CypherParser::PatternContext* pattern, OperatorPtr input,
                                               const std::shared_ptr<query::QueryPlanner>& /*planner*/) {
    if (!pattern) return input;
    // One set serves every part, so CREATE (a), (a)-[:R]->(b) makes a once and reuses it in the
    // second part, while CREATE (a), (a) throws.
    Bound bound = boundBy(input.get());
    for (auto* part : pattern->patternPart()) {
        if (part->variable()) unsupported("CREATE", "a path variable (" + part->getText() + ")");
        // input is passed by reference and replaced, which stacks each part's operators above
        // those of the part before.
        createElement(part->patternElement(), input, bound);
    }
    return input;
}

OperatorPtr PatternBuilder::buildMergePattern(CypherParser::PatternPartContext* part, OperatorPtr input,
                                              const std::vector<SetItem>& onCreate,
                                              const std::vector<SetItem>& onMatch,
                                              const std::shared_ptr<query::QueryPlanner>& /*planner*/) {
    // input is released here, unlike in buildCreatePattern, which hands it back when the pattern
    // is null.
    if (!part) return nullptr;
    const std::string clause = "MERGE";
    if (part->variable()) unsupported(clause, "a path variable (" + part->getText() + ")");
    auto* element = part->patternElement();
    auto* firstNode = firstNodeOf(element, clause);
    NodeSpec first = readNode(firstNode, clause);
    // Bound names and unnamed elements must both be read before the first merge operator takes
    // input over.
    Bound bound = boundBy(input.get());
    // A merge takes a node the row holds under its name, the empty one too,
    // as already merged.
    Unnamed unnamed = unnamedIn(input.get());
    auto chain = element->patternElementChain();

    // Puts one merge operator on top of input and updates unnamed. It leaves bound alone: callers
    // add the name themselves, before the call, because the spec is moved in.
    auto mergeNode = [&](NodeSpec node, std::vector<MergeSetAction> created, std::vector<MergeSetAction> matched,
                         CypherParser::NodePatternContext* written) {
        if (node.variable.empty()) {
            // MERGE (:A)-[:R]->(:B) stops here: the first node sets the flag and the second finds
            // it set.
            if (unnamed.node) {
                unsupported(clause, "another unnamed node while one is bound (" + written->getText() + ")");
            }
            unnamed.node = true;
        }
        auto merge = std::make_unique<query::logical::LogicalMergeNode>(
            node.variable, std::move(node.labels), std::move(node.literals), std::move(created), std::move(matched),
            std::move(node.expressions));
        // With no input the innermost merge is simply left without a child.
        if (input) merge->setChild(0, std::move(input));
        input = std::move(merge);
    };

    // A lone node is itself the outermost operator, so it carries both action lists.
    if (chain.empty()) {
        if (isBound(bound, first.variable)) {
            unsupported(clause, "a single node that is already bound (" + firstNode->getText() + ")");
        }
        mergeNode(std::move(first), toActions(onCreate), toActions(onMatch), firstNode);
        return input;
    }

    // Copied now because first may be moved away below, which would leave its name unspecified.
    std::string previous = first.variable;
    if (!reuseBound(first, bound, clause, firstNode)) {
        if (!first.variable.empty()) bound.insert(first.variable);
        // No actions here, since at least one relationship will stand above this node and the last
        // one takes them.
        mergeNode(std::move(first), {}, {}, firstNode);
    }
    for (size_t i = 0; i < chain.size(); ++i) {
        auto* step = chain[i];
        NodeSpec node = readNode(step->nodePattern(), clause);
        EdgeSpec edge = readWrittenEdge(step->relationshipPattern(), clause, false);
        requireUnboundEdge(edge, bound, clause);
        // Taken before node is moved into mergeNode; the edge and the next step both use it.
        const std::string target = node.variable;
        if (!reuseBound(node, bound, clause, step->nodePattern())) {
            if (!node.variable.empty()) bound.insert(node.variable);
            mergeNode(std::move(node), {}, {}, step->nodePattern());
        }
        // With two relationships, i = 0 gives false and i = 1 gives true, so only the top edge
        // receives the ON CREATE and ON MATCH actions and they are not applied once per step.
        const bool last = i + 1 == chain.size();
        // By now input holds the first node's merge or the rows that bound it. The ends go in as
        // written with the direction beside them, not swapped as in CREATE: (a)<-[:R]-(b) passes
        // a, b and "in".
        input = std::make_unique<query::logical::LogicalMergeEdge>(
            std::move(input), previous, edge.variable, target, edge.type, edge.direction, std::move(edge.literals),
            last ? toActions(onCreate) : std::vector<MergeSetAction>{},
            last ? toActions(onMatch) : std::vector<MergeSetAction>{}, std::move(edge.expressions));
        if (!edge.variable.empty()) bound.insert(edge.variable);
        previous = target;
    }
    return input;
}

std::vector<PatternBuilder::SetItem> PatternBuilder::extractSetItems(CypherParser::SetStatementContext* set) {
    std::vector<SetItem> items;
    if (!set) return items;
    const std::string clause = "SET";
    for (auto* item : set->setItem()) {
        // The branches are told apart by which tokens and subtrees are present. PLUS separates v
        // += e from v = e, which also has EQ and falls through to the refusal at the end.
        if (item->propertyExpression() && item->EQ()) {
            auto [variable, key] = variableAndKey(item->propertyExpression(), clause, "setting a property");
            items.push_back(SetItem{0, variable, key, ExpressionBuilder::buildExpression(item->expression())});
        } else if (item->variable() && item->PLUS() && item->EQ() && item->expression()) {
            const std::string variable = AstExtractor::extractVariable(item->variable());
            // A literal map has known keys, so n += {a: 1, b: 2} unfolds into (0, n, a, 1) and (0,
            // n, b, 2), and an empty map adds no item.
            if (auto* map = wholeMapLiteral(item->expression())) {
                auto keys = map->propertyKeyName();
                auto values = map->expression();
                // Keys and values are separate lists matched by position; testing both sizes keeps
                // the index inside the shorter one.
                for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
                    items.push_back(
                        SetItem{0, variable, AstExtractor::nameOf(keys[i]), ExpressionBuilder::buildExpression(values[i])});
                }
            } else {
                // The keys are unknown until the expression is evaluated, so the key stays empty
                // and kind 2 marks the whole value as the source.
                items.push_back(SetItem{2, variable, "", ExpressionBuilder::buildExpression(item->expression())});
            }
        } else if (item->variable() && item->nodeLabels()) {
            const std::string variable = AstExtractor::extractVariable(item->variable());
            for (auto& label : AstExtractor::extractLabels(item->nodeLabels())) {
                // The label travels in the key field and there is no value, so code reading items
                // must check the kind before using the expression.
                items.push_back(SetItem{1, variable, std::move(label), nullptr});
            }
        } else {
            unsupported(clause, "replacing every property of a variable (" + item->getText() + ")");
        }
    }
    return items;
}

}  // namespace graph::parser::cypher::helpers
