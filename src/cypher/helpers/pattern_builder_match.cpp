// MATCH and OPTIONAL MATCH patterns: scans, traversals, joins and filters.
#include <algorithm>
#include <charconv>
#include <iostream>
#include <limits>
#include <set>
#include <stdexcept>

#include "cypher/helpers/ast_extractor.hpp"
#include "cypher/helpers/expression_builder.hpp"
#include "cypher/helpers/pattern_builder.hpp"
#include "cypher/helpers/pattern_builder_support.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/expression_utils.hpp"
#include "query/logical/control_operators.hpp"
#include "query/logical/match_operators.hpp"

namespace graph::parser::cypher::helpers {

using namespace pattern_support;
using query::logical::LogicalFilter;
using query::logical::LogicalJoin;
using OperatorPtr = PatternBuilder::OperatorPtr;

namespace {

// An open range has no upper bound: the walk ends where the paths end, or at
// the query's time, memory and depth limits, which fail the query.
constexpr int32_t kOpenRangeMaxHops = std::numeric_limits<int32_t>::max();

// One decimal integer literal as a hop bound. Hexadecimal and octal bounds
// and values beyond 32 bits are refused rather than read as something else.
int32_t hopBound(CypherParser::IntegerLiteralContext* literal, const std::string& clause) {
    // from_chars reads base 10 and stops at the first character that does not fit. For 0x1F it
    // takes the 0 and leaves ptr short of end, and for 3000000000 it sets ec. The DecimalInteger
    // test adds the grammar's own view of the literal, so a form made of digits alone still has to
    // be a decimal token.
    const std::string text = literal->getText();
    int32_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (!literal->DecimalInteger() || ec != std::errc() || ptr != end) {
        unsupported(clause, "a hop bound that is not a decimal 32-bit integer (" + text + ")");
    }
    return value;
}

// Turns the text after the star into an inclusive minimum and maximum. A bare * gives 1 to
// kOpenRangeMaxHops, *3 gives 3 to 3, *2.. raises just the minimum, *..4 lowers just the maximum,
// and *2..4 sets both.
std::pair<int32_t, int32_t> hopRange(CypherParser::RangeLiteralContext* range, const std::string& clause) {
    int32_t minHops = 1;
    int32_t maxHops = kOpenRangeMaxHops;
    auto bounds = range->integerLiteral();
    if (!range->RANGE()) {
        if (!bounds.empty()) {
            minHops = hopBound(bounds[0], clause);
            maxHops = minHops;
        }
    } else {
        // The bounds arrive as a flat list, so *2.. and *..4 both hold one literal. Its token
        // position relative to the dots is what tells a minimum from a maximum.
        const size_t rangeToken = range->RANGE()->getSymbol()->getTokenIndex();
        for (auto* bound : bounds) {
            const int32_t value = hopBound(bound, clause);
            if (bound->getStart()->getTokenIndex() < rangeToken) {
                minHops = value;
            } else {
                maxHops = value;
            }
        }
    }
    // The test runs after the defaults are filled in. For *..0 the minimum stays at 1, giving
    // 1..0, which is refused; *0 gives 0..0 and passes. The message quotes the bounds as read
    // because the written text may show just one of them.
    if (minHops > maxHops) {
        unsupported(clause, "a hop range whose minimum exceeds its maximum (" + range->getText() + " reads as " +
                                std::to_string(minHops) + ".." + std::to_string(maxHops) + ")");
    }
    return {minHops, maxHops};
}

// variable.key = value, on its own filter.
void addEqualityFilters(OperatorPtr& current, const std::string& variable,
                        const std::vector<std::pair<std::string, SharedExpression>>& computed) {
    using namespace query::expressions;
    // Each pair wraps the plan built so far in one more filter, so the first pair ends up
    // innermost and a key written twice must satisfy both values. An empty list leaves current as
    // it was. The value tree is shared with the property entries, so the predicate gets a clone of
    // it.
    for (const auto& [key, value] : computed) {
        SharedExpression predicate = std::make_shared<BinaryOpExpression>(
            std::make_unique<VariableReferenceExpression>(variable, key), BinaryOperatorType::EQUAL, value->clone());
        current = std::make_unique<LogicalFilter>(std::move(current), std::move(predicate));
    }
}

// A computed property needs a name to test it on; none is made up.
void requireNameForComputed(const std::string& variable, const PropertyEntries& entries, const std::string& clause,
                            const std::string& what, antlr4::ParserRuleContext* written) {
    // Constant entries pass here even without a name, because they are handed to the scan or
    // traversal itself. Computed ones become a filter on variable.key, which cannot be written for
    // an empty name.
    if (variable.empty() && !entries.computed().empty()) {
        unsupported(clause, "a computed property on an unnamed " + what + " (" + written->getText() + ")");
    }
}

// An unnamed element the operators would take for one the rows hold: a
// join or a traversal matches the names both sides bind.
void claimUnnamed(bool& held, const std::string& clause, const std::string& what, antlr4::ParserRuleContext* written) {
    // The flag is shared by all elements of a clause and is not cleared between them. In ()-->()
    // the start node claims it and the target is refused, while ()-->(b) passes with one unnamed
    // node and one unnamed relationship.
    if (held) unsupported(clause, "another unnamed " + what + " while one is bound (" + written->getText() + ")");
    held = true;
}

// The operator chain of one element over input. bound holds every name the
// plan binds so far and receives the element's names; unnamed, what the
// rows hold under the empty name.
OperatorPtr matchElement(CypherParser::PatternElementContext* element, OperatorPtr input, Bound& bound,
                         Unnamed& unnamed, const std::string& clause) {
    // Works left to right: the first node becomes a scan or continues the rows of input, then each
    // chain step puts one traversal on top of the plan. For (a)-[r]->(b)-[s]->(c) that is a scan
    // of a, a traversal from a over r to b, and one from b over s to c. Checks for a step run
    // before its operator is built, and bound grows as names appear, so later elements and parts
    // see them.
    auto* node = firstNodeOf(element, clause);
    const std::string first = AstExtractor::extractVariable(node->variable());
    auto labels = AstExtractor::extractLabels(node->nodeLabels());
    auto properties = readProperties(node->properties(), clause);

    OperatorPtr current;
    // A repeated first node, as in MATCH (a) MATCH (a)-[r]->(b), adds no scan. Labels and constant
    // properties are given to a scan in the last branch, so this branch has no place for them and
    // refuses them.
    if (isBound(bound, first) && input) {
        // The rows so far carry the node: continue from them.
        if (!labels.empty() || !properties.empty()) {
            unsupported(clause, "labels or properties on the bound variable " + first + " (" + node->getText() + ")");
        }
        current = std::move(input);
    } else if (isBound(bound, first)) {
        unsupported(clause, "the bound variable " + first + " as the start of a separate pattern part");
    } else {
        requireNameForComputed(first, properties, clause, "node", node);
        if (first.empty()) claimUnnamed(unnamed.node, clause, "node", node);
        OperatorPtr scan = std::make_unique<query::logical::LogicalNodeScan>(first, std::move(labels),
                                                                             properties.constants());
        // With rows already present, the new scan is joined to them: MATCH (a), (b) becomes a join
        // of the scan of a with the scan of b.
        current = input ? std::make_unique<LogicalJoin>(std::move(input), std::move(scan)) : std::move(scan);
        // The computed filters sit above the join, not on the scan, because a value such as a.x in
        // (b {x: a.x}) needs a row that already carries a.
        addEqualityFilters(current, first, properties.computed());
        if (!first.empty()) bound.insert(first);
    }

    // Holds the name the next traversal starts from. It is empty when that node is unnamed, and
    // the traversal then starts from the node held under the empty name; claimUnnamed keeps that
    // to one node.
    std::string source = first;
    for (auto* step : element->patternElementChain()) {
        auto* relationship = step->relationshipPattern();
        const std::string direction = directionOf(relationship);
        std::string edge;
        std::string type;
        PropertyEntries edgeProperties;
        bool variableLength = false;
        std::pair<int32_t, int32_t> hops{1, 1};
        // A plain --> has no detail, so edge, type and edgeProperties stay empty and the step
        // counts as one unnamed single hop.
        if (auto* detail = relationship->relationshipDetail()) {
            edge = AstExtractor::extractVariable(detail->variable());
            type = singleTypeOf(detail, clause);
            edgeProperties = readProperties(detail->properties(), clause);
            if (detail->rangeLiteral()) {
                variableLength = true;
                hops = hopRange(detail->rangeLiteral(), clause);
                // This refusal also means that edgeProperties is empty in the variable-length
                // branch below, whose operator takes no property map.
                if (!edgeProperties.empty()) {
                    unsupported(clause, "properties on a variable-length relationship (" + detail->getText() + ")");
                }
            }
            requireNameForComputed(edge, edgeProperties, clause, "relationship", detail);
        }
        if (isBound(bound, edge)) {
            unsupported(clause, "the bound variable " + edge + " as a relationship (" + relationship->getText() + ")");
        }
        // A path of any length binds its relationships only under a name.
        if (edge.empty() && !variableLength) claimUnnamed(unnamed.edge, clause, "relationship", relationship);

        auto* targetNode = step->nodePattern();
        const std::string target = AstExtractor::extractVariable(targetNode->variable());
        auto targetLabels = AstExtractor::extractLabels(targetNode->nodeLabels());
        auto targetProperties = readProperties(targetNode->properties(), clause);
        // A traversal introduces its target as a new name, so a pattern that returns to an earlier
        // node, such as (a)-[r]->(b)-[s]->(a), is refused here instead of being read as a second
        // a.
        if (isBound(bound, target)) {
            unsupported(clause, "the bound variable " + target + " at the end of a relationship (" +
                                    relationship->getText() + targetNode->getText() + ")");
        }
        requireNameForComputed(target, targetProperties, clause, "node", targetNode);
        if (target.empty()) claimUnnamed(unnamed.node, clause, "node", targetNode);

        if (variableLength) {
            current = std::make_unique<query::logical::LogicalVarLengthTraversal>(
                std::move(current), source, edge, target, type, direction, hops.first, hops.second,
                std::move(targetLabels), targetProperties.constants());
        } else {
            PropertyMap edgeMap;
            // The relationship takes a map, so for a key written twice the later value wins: {x:
            // 1, x: 2} leaves x at 2. The target's constants go in as a list that keeps both
            // entries. constants() returns copies, so moving the values out leaves edgeProperties
            // intact for the computed filters below.
            for (auto& [key, value] : edgeProperties.constants()) edgeMap.insert_or_assign(key, std::move(value));
            current = std::make_unique<query::logical::LogicalTraversal>(
                std::move(current), source, edge, target, type, direction, std::move(targetLabels),
                targetProperties.constants(), std::move(edgeMap));
        }
        // These filters go above the traversal because the rows carry target and edge from there
        // on.
        addEqualityFilters(current, target, targetProperties.computed());
        addEqualityFilters(current, edge, edgeProperties.computed());
        if (!edge.empty()) bound.insert(edge);
        if (!target.empty()) bound.insert(target);
        source = target;
    }
    return current;
}

// A path lists node i before relationship i, so every element needs a name.
OperatorPtr namePath(OperatorPtr plan, CypherParser::PatternPartContext* part, const std::string& path,
                     const std::string& clause) {
    // Collects the names in written order, giving one more node than relationships: p =
    // (a)-[r]->(b)-[s]->(c) yields a, b, c and r, s. A variable-length relationship counts as one
    // name.
    auto* element = part->patternElement();
    std::vector<std::string> nodes{AstExtractor::extractVariable(firstNodeOf(element, clause)->variable())};
    std::vector<std::string> edges;
    bool unnamed = nodes.front().empty();
    for (auto* step : element->patternElementChain()) {
        auto* detail = step->relationshipPattern()->relationshipDetail();
        edges.push_back(detail ? AstExtractor::extractVariable(detail->variable()) : std::string());
        nodes.push_back(AstExtractor::extractVariable(step->nodePattern()->variable()));
        unnamed = unnamed || edges.back().empty() || nodes.back().empty();
    }
    // matchElement accepts a single unnamed relationship, so p = (a)-->(b) gets through there and
    // is refused at this point.
    if (unnamed) unsupported(clause, "a named path with an unnamed node or relationship (" + part->getText() + ")");
    return std::make_unique<query::logical::LogicalNamedPath>(std::move(plan), path, std::move(nodes),
                                                              std::move(edges));
}

// The optional side is matched apart from the input rows, so a condition
// there that reads a name only the input binds would read null.
void requireOwnNames(const query::logical::LogicalOperator* plan, const Bound& input, const Bound& own,
                     const std::string& clause) {
    // Walks the whole plan through its children, since filters from computed properties lie deep
    // in it while the WHERE filter is on top.
    if (!plan) return;
    if (plan->getType() == query::logical::LogicalOpType::Filter) {
        const auto& predicate = static_cast<const LogicalFilter*>(plan)->predicate;
        std::set<std::string> names;
        query::expressions::ExpressionUtils::collectVariables(predicate.get(), names);
        for (const auto& name : names) {
            // After MATCH (a), the clause OPTIONAL MATCH (b {x: a.x}) is refused, because a comes
            // from the input and the optional side does not bind it. In OPTIONAL MATCH
            // (a)-[r]->(b) WHERE a.x = 1 both sides bind a, so it passes. A name neither side
            // binds is not reported here.
            if (isBound(input, name) && !isBound(own, name)) {
                unsupported(clause, "a condition reading the variable " + name + " from before the clause (" +
                                        predicate->toString() + ")");
            }
        }
    }
    for (auto* child : plan->getChildren()) requireOwnNames(child, input, own, clause);
}

}  // namespace

OperatorPtr PatternBuilder::processMatchPatternElement(CypherParser::PatternElementContext* element,
                                                       OperatorPtr input) {
    // Both facts are read from the plan before the last line moves input away.
    Bound bound = boundBy(input.get());
    Unnamed unnamed = unnamedIn(input.get());
    return matchElement(element, std::move(input), bound, unnamed, "MATCH");
}

OperatorPtr PatternBuilder::applyWhereFilter(OperatorPtr input, CypherParser::WhereContext* where) {
    if (!where) return input;
    SharedExpression predicate;
    try {
        predicate = ExpressionBuilder::buildExpression(where->expression());
    } catch (const std::exception& e) {
        // The failure is logged and the same exception is rethrown, so a condition that cannot be
        // built stops the clause instead of dropping the filter.
        std::cerr << "Warning: Failed to parse WHERE clause: " << e.what() << std::endl;
        throw;
    }
    return std::make_unique<LogicalFilter>(std::move(input), std::move(predicate));
}

void PatternBuilder::collectVariablesFromPatternElement(CypherParser::PatternElementContext* element,
                                                        std::vector<std::string>& variables) {
    // Appends names in order of first appearance and skips those already in the list. The list is
    // not cleared, so a caller can gather several parts into one.
    if (!element) return;
    auto visit = [&](CypherParser::VariableContext* context) {
        std::string name = AstExtractor::extractVariable(context);
        if (name.empty()) return;
        for (const auto& seen : variables) {
            if (seen == name) return;
        }
        variables.push_back(std::move(name));
    };
    // buildMatchPattern calls this before matchElement has checked the element, so one written
    // inside parentheses, which has no node of its own, must be tolerated here.
    if (element->nodePattern()) visit(element->nodePattern()->variable());
    for (auto* step : element->patternElementChain()) {
        if (auto* detail = step->relationshipPattern()->relationshipDetail()) visit(detail->variable());
        visit(step->nodePattern()->variable());
    }
}

OperatorPtr PatternBuilder::buildMatchPattern(CypherParser::PatternContext* pattern, OperatorPtr input,
                                              const std::shared_ptr<query::QueryPlanner>& /*planner*/,
                                              CypherParser::WhereContext* where, bool optional) {
    if (!pattern || pattern->patternPart().empty()) return input;
    auto parts = pattern->patternPart();

    if (!optional) {
        const std::string clause = "MATCH";
        // Names from earlier clauses count as bound from the start, which lets a part continue
        // from them. Both locals are read before the loop begins to move input.
        Bound bound = boundBy(input.get());
        Unnamed unnamed = unnamedIn(input.get());
        for (auto* part : parts) {
            const std::string path = AstExtractor::extractVariable(part->variable());
            if (isBound(bound, path)) unsupported(clause, "the bound variable " + path + " as a path");
            // Each part is built on the rows so far, so that its property
            // filters see the names bound before it ({x: a.x}).
            input = matchElement(part->patternElement(), std::move(input), bound, unnamed, clause);
            if (!path.empty()) {
                input = namePath(std::move(input), part, path, clause);
                bound.insert(path);
            }
        }
        // The condition goes on top of the finished plan, so it can read names from each part,
        // from named paths and from the clauses before.
        return applyWhereFilter(std::move(input), where);
    }

    // The optional side is matched on its own; LogicalOptionalMatch pairs its
    // rows with the input rows they agree with, and a leading OPTIONAL MATCH
    // still owes its one row of nulls.
    const std::string clause = "OPTIONAL MATCH";
    // This must come before the reads of input below, so that they and LogicalOptionalMatch have
    // an operator to work with.
    if (!input) input = std::make_unique<query::logical::LogicalSingleRow>();
    std::vector<std::string> variables;
    OperatorPtr optionalPlan;
    // Unlike in MATCH, this starts empty. After MATCH (a), the clause OPTIONAL MATCH (a)-[r]->(b)
    // scans a again on its own side, and the two sides are then paired on a.
    Bound bound;
    // The optional rows are paired with the input rows on the names both
    // bind, the empty one included.
    Unnamed unnamed = unnamedIn(input.get());
    for (auto* part : parts) {
        const std::string path = AstExtractor::extractVariable(part->variable());
        if (isBound(bound, path)) unsupported(clause, "the bound variable " + path + " as a path");
        // The path name goes in ahead of the names of its elements, so p = (a)-[r]->(b) gives p,
        // a, r, b.
        if (!path.empty()) variables.push_back(path);
        collectVariablesFromPatternElement(part->patternElement(), variables);
        // optionalPlan is null for the first part, which therefore starts with a bare scan. Later
        // parts are joined to it or continue from a node it binds.
        optionalPlan = matchElement(part->patternElement(), std::move(optionalPlan), bound, unnamed, clause);
        if (!path.empty()) {
            optionalPlan = namePath(std::move(optionalPlan), part, path, clause);
            bound.insert(path);
        }
    }
    optionalPlan = applyWhereFilter(std::move(optionalPlan), where);
    // Runs after the WHERE filter is in place so that its condition is checked too, and before
    // input is moved into the operator below.
    requireOwnNames(optionalPlan.get(), boundBy(input.get()), bound, clause);
    return std::make_unique<query::logical::LogicalOptionalMatch>(std::move(input), std::move(optionalPlan),
                                                                  std::move(variables));
}

}  // namespace graph::parser::cypher::helpers
