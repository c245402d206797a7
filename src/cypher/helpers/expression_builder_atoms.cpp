// Atoms, accessors and the special forms.
#include <cctype>
#include <set>
#include <stdexcept>

#include "cypher/helpers/ast_extractor.hpp"
#include "cypher/helpers/expression_builder.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/expression_utils.hpp"
#include "query/expressions/list_expressions.hpp"
#include "query/expressions/pattern_expressions.hpp"

namespace graph::parser::cypher::helpers {

using namespace query::expressions;
using ExpressionPtr = ExpressionBuilder::ExpressionPtr;

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// plain char can give for bytes above 127. The text is taken by value, so the caller's spelling
// stays untouched.
std::string lowerCase(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The element itself, or the one written inside parentheses.
CypherParser::PatternElementContext* innermost(CypherParser::PatternElementContext* element) {
    while (element && !element->nodePattern() && element->patternElement()) element = element->patternElement();
    // For ((a)-->(b)) the loop steps inwards until it meets an element with its own first node. It
    // also stops when nothing is nested, so the result can be null or an element without a node
    // pattern; readOneHop tests for the latter.
    return element;
}

// One arrowhead decides the direction; --, <--> and a missing relationship all give BOTH. For
// (a)<--(b) only LT is present, so the result is INCOMING as seen from a.
PatternDirection directionOf(CypherParser::RelationshipPatternContext* relationship) {
    if (!relationship) return PatternDirection::BOTH;
    bool in = relationship->LT() != nullptr;
    bool out = relationship->GT() != nullptr;
    if (out && !in) return PatternDirection::OUTGOING;
    if (in && !out) return PatternDirection::INCOMING;
    return PatternDirection::BOTH;
}

// The parts of a one-hop pattern that the pattern expressions hold.
struct OneHop {
    // The pattern as written, outer parentheses included; error messages quote it and the pattern
    // expressions receive it.
    std::string text;
    std::string sourceVariable;
    std::string targetVariable;
    std::string relationshipType;
    std::string targetLabel;
    std::string relationshipVariable;
    PatternDirection direction = PatternDirection::BOTH;
    // Borrowed from the parse tree and not owned, so it may be read only while that tree is alive.
    // Null when no range was written.
    CypherParser::RangeLiteralContext* range = nullptr;
    // False for a lone node such as (a); the target and relationship fields then keep their empty
    // defaults and the direction stays BOTH.
    bool hasChain = false;
};

// Reads a pattern of at most one relationship for a form that holds no
// more than OneHop does; anything it cannot hold is refused rather than
// silently dropped.
OneHop readOneHop(CypherParser::PatternElementContext* written, const std::string& form, bool allowRange) {
    auto* element = innermost(written);
    OneHop hop;
    // Must be set before the first refusal, because the lambda below reads hop.text by reference
    // for its message.
    hop.text = AstExtractor::textOf(written);
    // It throws on every call, so the code after a refused check may rely on the condition: first,
    // for instance, is not null past its test.
    auto refuse = [&](const std::string& what) {
        throw std::runtime_error(form + " cannot hold " + what + " (in " + hop.text + ").");
    };
    auto* first = element->nodePattern();
    if (!first) refuse("this pattern");
    hop.sourceVariable = AstExtractor::extractVariable(first->variable());
    // OneHop has a label field for the target only, so (a:X)-->(b) is refused while (a)-->(b:X)
    // can be held.
    if (first->nodeLabels()) refuse("labels on the first node");
    if (first->properties()) refuse("a property map");
    auto chain = element->patternElementChain();
    // Each chain entry is one relationship with the node after it: (a)-->(b) has one entry,
    // (a)-->(b)-->(c) has two and is refused.
    if (chain.size() > 1) refuse("more than one relationship");
    if (chain.empty()) return hop;
    hop.hasChain = true;
    auto* relationship = chain[0]->relationshipPattern();
    hop.direction = directionOf(relationship);
    // A bare arrow such as --> has no detail, which leaves the variable and type empty and the
    // range null.
    if (auto* detail = relationship->relationshipDetail()) {
        hop.relationshipVariable = AstExtractor::extractVariable(detail->variable());
        // The count is tested before the extraction because relationshipType holds a single name;
        // [:A|B] would otherwise lose one of its types.
        if (detail->relationshipTypes() && detail->relationshipTypes()->relTypeName().size() > 1) {
            refuse("several relationship types");
        }
        hop.relationshipType = AstExtractor::extractRelType(detail->relationshipTypes());
        if (detail->properties()) refuse("a property map");
        // Only buildShortestPathExpression passes allowRange as true, as it alone reads hop.range
        // afterwards.
        if (detail->rangeLiteral() && !allowRange) refuse("a variable-length relationship");
        hop.range = detail->rangeLiteral();
    }
    auto* target = chain[0]->nodePattern();
    hop.targetVariable = AstExtractor::extractVariable(target->variable());
    if (target->nodeLabels()) {
        // As with types, one name fits in the field, so (b:X:Y) is refused before extractLabel
        // runs.
        if (target->nodeLabels()->nodeLabel().size() > 1) refuse("several labels on the target node");
        hop.targetLabel = AstExtractor::extractLabel(target->nodeLabels());
    }
    if (target->properties()) refuse("a property map");
    return hop;
}

}  // namespace

// Dispatches on whichever alternative the parser filled in and hands over to the matching builder,
// which may come back here for nested expressions. A null context gives a null tree, the
// convention the builders below share.
ExpressionPtr ExpressionBuilder::buildAtomExpression(CypherParser::AtomContext* context) {
    if (!context) return nullptr;
    if (auto* literal = context->literal()) {
        // Maps must leave before parseValue, which yields only constant values. Building entry by
        // entry keeps a value such as the one in {x: n.age} as an expression.
        if (literal->mapLiteral()) return buildMapLiteral(literal->mapLiteral());
        PropertyValue value = parseValue(literal);
        // The null test comes first, then one test per scalar type. The last return takes the
        // value as a string without asking, so a new kind of literal needs its own branch above
        // it.
        if (value.isNull()) return std::make_unique<LiteralExpression>();
        if (value.holds<bool>()) return std::make_unique<LiteralExpression>(value.get<bool>());
        if (value.holds<int64_t>()) return std::make_unique<LiteralExpression>(value.get<int64_t>());
        if (value.holds<double>()) return std::make_unique<LiteralExpression>(value.get<double>());
        return std::make_unique<LiteralExpression>(value.get<std::string>());
    }
    // A nested expression gets no wrapper node; grouping survives only in the shape of the tree,
    // so (1 + 2) * 3 keeps the sum as one operand.
    if (context->expression()) return buildExpression(context->expression());
    if (context->listLiteral()) return buildListLiteral(context->listLiteral());
    if (context->functionInvocation()) return buildFunctionCall(context->functionInvocation());
    if (context->caseExpression()) return buildCaseExpression(context->caseExpression());
    // count(*) becomes a count call with an empty argument list, which is what distinguishes it
    // from count(x) with one argument.
    if (context->K_COUNT() && context->MULTIPLY()) {
        return std::make_unique<FunctionCallExpression>("count", std::vector<ExpressionPtr>{}, false);
    }
    if (auto* parameter = context->parameter()) {
        // A numbered parameter keeps its digits as its name: $1 looks up the name "1", not a
        // position.
        std::string name = parameter->symbolicName() ? AstExtractor::nameOf(parameter->symbolicName())
                                                     : parameter->DecimalInteger()->getText();
        return std::make_unique<ParameterExpression>(std::move(name));
    }
    if (context->quantifierExpression()) return buildQuantifierExpression(context->quantifierExpression());
    if (context->listComprehension()) {
        return buildListComprehensionExpression(context->listComprehension(), evaluateLiteralExpression);
    }
    if (context->reduceExpression()) return buildReduceExpression(context->reduceExpression());
    if (context->patternComprehension()) return buildPatternComprehension(context->patternComprehension());
    if (context->existsExpression()) return buildExistsExpression(context->existsExpression());
    if (context->shortestPathExpression()) return buildShortestPathExpression(context->shortestPathExpression());
    if (context->mapProjection()) return buildMapProjectionExpression(context->mapProjection());
    // Reached when no alternative above matched, so a form added to the grammar fails here with
    // its text until it gets a branch.
    throw std::runtime_error("Unsupported atom expression: " + context->getText());
}

// Elements are folded one by one, so in [1 + 2, n.x] the first becomes the constant 3 while the
// second is still computed per row.
ExpressionPtr ExpressionBuilder::buildListLiteral(CypherParser::ListLiteralContext* context) {
    if (!context) return nullptr;
    std::vector<ExpressionPtr> elements;
    for (auto* element : context->expression()) elements.push_back(foldConstant(buildExpression(element)));
    return std::make_unique<ListLiteralExpression>(std::move(elements));
}

// Shares its node type with lists; the vector of MapEntry selects the map constructor. Entries go
// in as written, in order, with each value folded on its own.
ExpressionPtr ExpressionBuilder::buildMapLiteral(CypherParser::MapLiteralContext* context) {
    if (!context) return nullptr;
    std::vector<ListLiteralExpression::MapEntry> entries;
    auto keys = context->propertyKeyName();
    auto values = context->expression();
    // Keys and values are two parallel lists paired by position, and the double bound keeps the
    // index inside both.
    for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
        entries.emplace_back(AstExtractor::nameOf(keys[i]), foldConstant(buildExpression(values[i])));
    }
    return std::make_unique<ListLiteralExpression>(std::move(entries));
}

// Handles exists and the four quantifier names written as ordinary calls first, and turns
// everything else into a generic call node.
ExpressionPtr ExpressionBuilder::buildFunctionCall(CypherParser::FunctionInvocationContext* context) {
    if (!context) return nullptr;
    auto* nameContext = context->functionName();
    const std::string name = nameContext ? AstExtractor::extractQualifiedName(nameContext->namespace_(),
                                                                              nameContext->symbolicName())
                                         : std::string();
    // The lower-case copy serves to recognise the special names, so ANY and any are equal here;
    // the generic call below receives the name as written.
    const std::string lower = lowerCase(name);
    auto arguments = context->expression();
    if (lower == "exists") {
        // The same empty node that buildExistsExpression gives when it has no pattern.
        if (arguments.empty()) return std::make_unique<ExistsExpression>("", nullptr);
        // A pattern argument is an EXISTS form of its own; what reaches the
        // call is a value, which exists when it is not null.
        return std::make_unique<IsNullExpression>(buildExpression(arguments[0]), true);
    }
    // The call form needs a plain variable as its first argument. When that is something else, or
    // fewer than two arguments are given, control falls through to the generic call, which builds
    // the arguments afresh.
    if ((lower == "all" || lower == "any" || lower == "none" || lower == "single") && arguments.size() >= 2) {
        ExpressionPtr first = buildExpression(arguments[0]);
        if (first && first->getExpressionType() == ExpressionType::VARIABLE) {
            // The cast is valid only because the expression type was tested just above. The name
            // is copied out, since the node itself is dropped.
            std::string variable = static_cast<const VariableReferenceExpression*>(first.get())->getVariableName();
            ExpressionPtr list = buildExpression(arguments[1]);
            // With two arguments the predicate is the literal true, so the condition holds for
            // every element.
            ExpressionPtr predicate = arguments.size() >= 3 ? buildExpression(arguments[2])
                                                            : std::make_unique<LiteralExpression>(true);
            return std::make_unique<QuantifierFunctionExpression>(lower, std::move(variable), std::move(list),
                                                                  std::move(predicate));
        }
    }
    std::vector<ExpressionPtr> built;
    built.reserve(arguments.size());
    for (auto* argument : arguments) built.push_back(buildExpression(argument));
    return std::make_unique<FunctionCallExpression>(name, std::move(built), context->K_DISTINCT() != nullptr);
}

// The parser returns all the expressions of a CASE in one flat list: an optional subject, then
// WHEN and THEN pairs, then an optional ELSE. Their roles are worked out here from position and
// from the number of WHEN tokens.
ExpressionPtr ExpressionBuilder::buildCaseExpression(CypherParser::CaseExpressionContext* context) {
    if (!context) return nullptr;
    auto expressions = context->expression();
    auto whens = context->K_WHEN();
    size_t base = 0;
    std::unique_ptr<CaseExpression> node;
    // A subject is recognised by standing before the first WHEN: in CASE x WHEN 1 the x comes
    // earlier, in CASE WHEN x the first expression comes later. It shifts the pairs by one through
    // base.
    if (!expressions.empty() && !whens.empty() &&
        expressions[0]->getStart()->getTokenIndex() < whens[0]->getSymbol()->getTokenIndex()) {
        node = std::make_unique<CaseExpression>(buildExpression(expressions[0]));
        base = 1;
    } else {
        node = std::make_unique<CaseExpression>();
    }
    for (size_t i = 0; i < whens.size(); ++i) {
        // For CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' ELSE 'c' END there are six expressions and
        // base is 1, so the pairs start at 1 and 3 and the ELSE sits at 5.
        size_t at = base + 2 * i;
        if (at + 1 >= expressions.size()) throw std::runtime_error("Invalid CASE expression: missing THEN expression");
        // Built in its own statement so that WHEN comes before THEN; C++ does not fix the order in
        // which the arguments of one call are evaluated.
        ExpressionPtr when = buildExpression(expressions[at]);
        node->addBranch(std::move(when), buildExpression(expressions[at + 1]));
    }
    size_t elseAt = base + 2 * whens.size();
    // An index past the end means no ELSE was written, and the node is left without one.
    if (elseAt < expressions.size()) node->setElseExpression(buildExpression(expressions[elseAt]));
    return node;
}

// Maps the keyword to the same lower-case names that buildFunctionCall uses, so both spellings end
// in the same node type. Without a condition the predicate is null here, where the call form
// supplies the literal true.
ExpressionPtr ExpressionBuilder::buildQuantifierExpression(CypherParser::QuantifierExpressionContext* context) {
    if (!context) return nullptr;
    std::string name;
    if (context->K_ALL()) {
        name = "all";
    } else if (context->K_ANY()) {
        name = "any";
    } else if (context->K_NONE()) {
        name = "none";
    } else if (context->K_SINGLE()) {
        name = "single";
    } else {
        throw std::runtime_error("Unknown quantifier function in: " + context->getText());
    }
    auto expressions = context->expression();
    ExpressionPtr list = expressions.size() > 0 ? buildExpression(expressions[0]) : nullptr;
    ExpressionPtr predicate = expressions.size() > 1 ? buildExpression(expressions[1]) : nullptr;
    return std::make_unique<QuantifierFunctionExpression>(name, AstExtractor::extractVariable(context->variable()),
                                                          std::move(list), std::move(predicate));
}

ExpressionPtr ExpressionBuilder::buildListComprehensionExpression(
    CypherParser::ListComprehensionContext* context,
    const std::function<PropertyValue(CypherParser::ExpressionContext*)>&) {
    if (!context) return nullptr;
    ExpressionPtr list = buildExpression(context->expression(0));
    // The condition and the projection are read through their grammar labels, because with only
    // one of them present its position among the expressions would not tell which it is.
    ExpressionPtr predicate = context->whereExpr ? buildExpression(context->whereExpr) : nullptr;
    ExpressionPtr projection = context->projectionExpr ? buildExpression(context->projectionExpr) : nullptr;
    // [x IN l WHERE x > 1] is a FILTER. With a projection, with or without a condition, it is an
    // EXTRACT, and so is the form with neither, whose projection stays null.
    auto type = (predicate && !projection) ? ListComprehensionExpression::ComprehensionType::FILTER
                                           : ListComprehensionExpression::ComprehensionType::EXTRACT;
    return std::make_unique<ListComprehensionExpression>(AstExtractor::extractVariable(context->variable()),
                                                         std::move(list), std::move(predicate),
                                                         std::move(projection), type);
}

ExpressionPtr ExpressionBuilder::buildReduceExpression(CypherParser::ReduceExpressionContext* context) {
    if (!context) return nullptr;
    auto variables = context->variable();
    auto expressions = context->expression();
    // In reduce(s = 0, x IN l | s + x) the variables are s and x and the expressions are 0, l and
    // s + x. The fixed indexes below rely on these counts.
    if (variables.size() != 2 || expressions.size() != 3) throw std::runtime_error("Invalid reduce expression.");
    ExpressionPtr initial = buildExpression(expressions[0]);
    ExpressionPtr list = buildExpression(expressions[1]);
    ExpressionPtr body = buildExpression(expressions[2]);
    return std::make_unique<ReduceExpression>(AstExtractor::extractVariable(variables[0]), std::move(initial),
                                              AstExtractor::extractVariable(variables[1]), std::move(list),
                                              std::move(body));
}

ExpressionPtr ExpressionBuilder::buildPatternComprehension(CypherParser::PatternComprehensionContext* context) {
    if (!context) return nullptr;
    OneHop hop = readOneHop(context->patternElement(), "A pattern comprehension", false);
    auto expressions = context->expression();
    ExpressionPtr predicate;
    ExpressionPtr projection;
    // In [(a)-->(b) WHERE b.x > 1 | b.y] the condition comes first and the projection second;
    // without WHERE the last expression is the projection.
    if (context->K_WHERE() && expressions.size() >= 2) {
        predicate = buildExpression(expressions[0]);
        projection = buildExpression(expressions[1]);
    } else if (!expressions.empty()) {
        projection = buildExpression(expressions.back());
    }
    auto comprehension = std::make_unique<PatternComprehensionExpression>(
        hop.text, hop.sourceVariable, hop.targetVariable, hop.relationshipType, hop.targetLabel, hop.direction,
        std::move(projection), std::move(predicate));
    // Passed separately because the constructor call does not carry it; without this step the name
    // written in [r] would be lost to the condition and the projection.
    comprehension->setRelationshipVariable(hop.relationshipVariable);
    return comprehension;
}

ExpressionPtr ExpressionBuilder::buildExistsExpression(CypherParser::ExistsExpressionContext* context) {
    if (!context) return nullptr;
    if (!context->patternElement()) return std::make_unique<ExistsExpression>("", nullptr);
    OneHop hop = readOneHop(context->patternElement(), "EXISTS", false);
    ExpressionPtr predicate = context->K_WHERE() ? buildExpression(context->expression()) : nullptr;
    // The test binds its second node for the condition, never its relationship.
    if (predicate && !hop.relationshipVariable.empty()) {
        std::set<std::string> read;
        // A relationship may still be named as long as the condition does not read it:
        // (a)-[r]->(b) WHERE b.x > 1 passes, WHERE r.x > 1 is refused. The name is not handed to
        // the node.
        ExpressionUtils::collectFreeVariables(predicate.get(), read);
        if (read.count(hop.relationshipVariable) != 0) {
            throw std::runtime_error("EXISTS cannot hold a condition on its relationship " +
                                     hop.relationshipVariable + " (in " + hop.text +
                                     "); test the relationship in a MATCH or a pattern comprehension instead.");
        }
    }
    // A lone node has no type, label or target to pass on, only its own variable and the
    // condition.
    if (!hop.hasChain) {
        return std::make_unique<ExistsExpression>(hop.text, hop.sourceVariable, "", "", PatternDirection::BOTH,
                                                  std::move(predicate));
    }
    return std::make_unique<ExistsExpression>(hop.text, hop.sourceVariable, hop.relationshipType, hop.targetLabel,
                                              hop.direction, std::move(predicate), hop.targetVariable);
}

ExpressionPtr ExpressionBuilder::buildMapProjectionExpression(CypherParser::MapProjectionContext* context) {
    if (!context) return nullptr;
    auto node = std::make_unique<MapProjectionExpression>(AstExtractor::extractVariable(context->variable()));
    for (auto* element : context->mapProjectionElement()) {
        MapProjectionItem item;
        // The three forms, as in n {.*, .name, total: n.a + n.b}, are told apart by their tokens.
        // The star carries neither key nor expression, the colon form both, and whatever remains
        // is a property key alone.
        if (element->MULTIPLY()) {
            item.itemType = MapProjectionItem::ItemType::ALL_PROPERTIES;
        } else if (element->COLON()) {
            item.itemType = MapProjectionItem::ItemType::KEY_EXPRESSION;
            item.key = AstExtractor::nameOf(element->propertyKeyName());
            item.expression = buildExpression(element->expression());
        } else {
            item.itemType = MapProjectionItem::ItemType::PROPERTY;
            item.key = AstExtractor::nameOf(element->propertyKeyName());
        }
        node->addItem(std::move(item));
    }
    return node;
}

ExpressionPtr ExpressionBuilder::buildShortestPathExpression(CypherParser::ShortestPathExpressionContext* context) {
    if (!context) return nullptr;
    if (!context->patternElement()) throw std::runtime_error("shortestPath requires a pattern argument");
    OneHop hop = readOneHop(context->patternElement(), "shortestPath", true);
    // readOneHop accepts one target label because the other pattern forms can hold it. This node
    // is given none, so the label is refused here rather than dropped.
    if (!hop.targetLabel.empty()) {
        throw std::runtime_error("shortestPath cannot hold labels on the target node (in " + hop.text + ").");
    }
    auto node = std::make_unique<ShortestPathExpression>();
    node->allShortestPaths = context->K_ALLSHORTESTPATHS() != nullptr;
    node->startVariable = hop.sourceVariable;
    node->endVariable = hop.targetVariable;
    node->relationshipType = hop.relationshipType;
    node->direction = hop.hasChain ? hop.direction : PatternDirection::BOTH;
    // The defaults go in first, so a bound left unwritten keeps its default: *..5 changes only
    // maxHops, and a bare * changes neither.
    node->minHops = ShortestPathExpression::DEFAULT_MIN_HOPS;
    node->maxHops = ShortestPathExpression::DEFAULT_MAX_HOPS;
    if (auto* range = hop.range) {
        auto bounds = range->integerLiteral();
        if (!range->RANGE()) {
            // A single number without dots is an exact length: *3 sets both bounds to 3.
            if (bounds.size() == 1) node->minHops = node->maxHops = parseHopBound(bounds[0]->getText());
        } else {
            // *2.. and *..5 each hold one number, so the count cannot tell the lower bound from
            // the upper; its place before or after the dots does. For *2..5 this gives 2 and 5.
            size_t rangeIndex = range->RANGE()->getSymbol()->getTokenIndex();
            for (auto* bound : bounds) {
                int32_t value = parseHopBound(bound->getText());
                if (bound->getStart()->getTokenIndex() < rangeIndex) {
                    node->minHops = value;
                } else {
                    node->maxHops = value;
                }
            }
        }
    }
    return node;
}

}  // namespace graph::parser::cypher::helpers
