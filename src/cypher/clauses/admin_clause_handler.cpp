/*
 * Turns the parse-tree nodes of index and constraint statements into logical operators; nothing is
 * executed here. Each handler pulls names, labels and keys out of its node, checks what the
 * grammar leaves open, and returns one new operator, without using the planner it is given. The
 * anonymous helpers do the shared checking: keyOf ties a property to the pattern's variable,
 * dimensionOf and metricOf read vector options, and readBody reduces a constraint body to a kind,
 * its keys and a type name for both the node and the edge handler.
 */
#include "cypher/clauses/admin_clause_handler.hpp"

#include <limits>
#include <optional>
#include <stdexcept>

#include "cypher/helpers/ast_extractor.hpp"
#include "cypher/helpers/expression_builder.hpp"
#include "cypher/helpers/pattern_builder_support.hpp"
#include "query/logical/schema_operators.hpp"

namespace graph::parser::cypher::clauses {

using helpers::AstExtractor;
using helpers::ExpressionBuilder;
using helpers::pattern_support::unsupported;
using OperatorPtr = AdminClauseHandler::OperatorPtr;

namespace {

// The name is optional in the index statements; an absent one is passed on as an empty string.
std::string optionalName(CypherParser::SymbolicNameContext* name) { return name ? AstExtractor::nameOf(name) : ""; }

// The key of variable.key, where variable must be the pattern's.
std::string keyOf(CypherParser::PropertyExpressionContext* property, const std::string& patternVariable,
                  const std::string& clause) {
    auto [variable, key] = helpers::pattern_support::variableAndKey(property, clause, "a key");
    // A statement such as FOR (n:User) ON (m.name) is turned down here, since m is not bound by
    // the pattern.
    if (variable != patternVariable) {
        unsupported(clause, "a key of a variable other than the pattern's (" + property->getText() + ")");
    }
    return key;
}

// Null when the expression does not come down to a single atom or that atom is no literal, so
// callers can test for both at once.
CypherParser::LiteralContext* literalOf(CypherParser::ExpressionContext* expression) {
    auto* atom = ExpressionBuilder::getAtomFromExpression(expression);
    return atom ? atom->literal() : nullptr;
}

// A dimension written as a non-negative integer literal; 0 stays 0 and is
// refused by the caller as a missing dimension.
int32_t dimensionOf(CypherParser::ExpressionContext* expression) {
    const std::string clause = "CREATE VECTOR INDEX";
    auto* literal = literalOf(expression);
    auto* number = literal ? literal->numberLiteral() : nullptr;
    // The code below dereferences number, so it relies on unsupported not returning.
    if (!number || !number->integerLiteral()) {
        unsupported(clause, "a dimension that is not a positive integer literal (" + expression->getText() + ")");
    }
    int64_t value = 0;
    try {
        value = AstExtractor::parseNumber(number->getText()).get<int64_t>();
    } catch (const std::out_of_range&) {
        // A literal too large for parseNumber is mapped to -1, so that it meets the same range
        // check and message as one that only exceeds 32 bits.
        value = -1;
    }
    if (value < 0 || value > std::numeric_limits<int32_t>::max()) {
        unsupported(clause, "a dimension that is not a positive 32-bit integer (" + expression->getText() + ")");
    }
    return static_cast<int32_t>(value);
}

std::string metricOf(CypherParser::ExpressionContext* expression) {
    auto* literal = literalOf(expression);
    if (!literal || !literal->StringLiteral()) {
        unsupported("CREATE VECTOR INDEX", "a metric that is not a string literal (" + expression->getText() + ")");
    }
    // Only the form is checked here; whether the metric name is a known one is not.
    return AstExtractor::unescapeStringLiteral(literal->StringLiteral()->getText());
}

// A constraint body in the form that LogicalCreateConstraint takes. typeName is filled for
// "property_type" alone and is empty for the other kinds.
struct ConstraintBody {
    std::string kind;
    std::vector<std::string> properties;
    std::string typeName;
};

// Nothing when the body is of none of the four kinds.
std::optional<ConstraintBody> readBody(CypherParser::ConstraintBodyContext* body, const std::string& variable) {
    const std::string clause = "CREATE CONSTRAINT";
    // The generated context class tells the kind of body, so the casts are tried in turn. A new
    // kind needs a branch here, or both constraint handlers will reject it.
    if (auto* unique = dynamic_cast<CypherParser::UniqueConstraintBodyContext*>(body)) {
        return ConstraintBody{"unique", {keyOf(unique->propertyExpression(), variable, clause)}, ""};
    }
    if (auto* notNull = dynamic_cast<CypherParser::NotNullConstraintBodyContext*>(body)) {
        return ConstraintBody{"not_null", {keyOf(notNull->propertyExpression(), variable, clause)}, ""};
    }
    if (auto* typed = dynamic_cast<CypherParser::PropertyTypeConstraintBodyContext*>(body)) {
        return ConstraintBody{"property_type", {keyOf(typed->propertyExpression(), variable, clause)},
                              typed->constraintTypeName()->getText()};
    }
    if (auto* key = dynamic_cast<CypherParser::NodeKeyConstraintBodyContext*>(body)) {
        ConstraintBody result{"node_key", {}, ""};
        // A node key can span several properties; they are kept in the order written, and each
        // must belong to the pattern's variable.
        for (auto* property : key->propertyExpression()) result.properties.push_back(keyOf(property, variable, clause));
        return result;
    }
    return std::nullopt;
}

}  // namespace

OperatorPtr AdminClauseHandler::handleShowIndexes(CypherParser::ShowIndexesStatementContext* /*show*/,
                                                  const PlannerPtr& /*planner*/) {
    return std::make_unique<query::logical::LogicalShowIndexes>();
}

OperatorPtr AdminClauseHandler::handleShowConstraints(const PlannerPtr& /*planner*/) {
    return std::make_unique<query::logical::LogicalShowConstraints>();
}

// The handler does not look the constraint up; ifExists travels with the operator.
OperatorPtr AdminClauseHandler::handleDropConstraint(const std::string& name, bool ifExists,
                                                     const PlannerPtr& /*planner*/) {
    return std::make_unique<query::logical::LogicalDropConstraint>(name, ifExists);
}

OperatorPtr AdminClauseHandler::handleDropIndexByName(CypherParser::DropIndexByNameContext* drop,
                                                      const PlannerPtr& /*planner*/) {
    // LogicalDropIndex serves both ways of naming an index: here the name is set and label and key
    // stay empty, while handleDropIndexByLabel leaves the name empty and sets the other two.
    return std::make_unique<query::logical::LogicalDropIndex>(AstExtractor::nameOf(drop->symbolicName()), "", "");
}

OperatorPtr AdminClauseHandler::handleDropIndexByLabel(CypherParser::DropIndexByLabelContext* drop,
                                                       const PlannerPtr& /*planner*/) {
    return std::make_unique<query::logical::LogicalDropIndex>(
        "", AstExtractor::extractLabelFromNodeLabel(drop->nodeLabel()), AstExtractor::nameOf(drop->propertyKeyName()));
}

OperatorPtr AdminClauseHandler::handleCreateIndexByLabel(CypherParser::CreateIndexByLabelContext* create,
                                                         const PlannerPtr& /*planner*/) {
    return std::make_unique<query::logical::LogicalCreateIndex>(
        optionalName(create->symbolicName()), AstExtractor::extractLabelFromNodeLabel(create->nodeLabel()),
        AstExtractor::nameOf(create->propertyKeyName()));
}

OperatorPtr AdminClauseHandler::handleCreateIndexByPattern(CypherParser::CreateIndexByPatternContext* create,
                                                           const PlannerPtr& /*planner*/) {
    const std::string clause = "CREATE INDEX";
    auto* node = create->nodePattern();
    auto labels = AstExtractor::extractLabels(node->nodeLabels());
    // An index covers exactly one label, so a pattern with none and a pattern with several are
    // both refused, before any property is read.
    if (labels.empty()) throw std::runtime_error("CREATE INDEX pattern must specify a Label (e.g. :User)");
    if (labels.size() > 1) unsupported(clause, "a pattern with several labels (" + node->getText() + ")");
    const std::string variable = AstExtractor::extractVariable(node->variable());
    std::vector<std::string> properties;
    for (auto* property : create->propertyExpression()) properties.push_back(keyOf(property, variable, clause));
    std::string name = optionalName(create->symbolicName());
    // One key goes to the constructor taking a single property and several go to the one taking a
    // list: ON (n.name) uses the first, ON (n.first, n.last) the second.
    if (properties.size() == 1) {
        return std::make_unique<query::logical::LogicalCreateIndex>(std::move(name), std::move(labels[0]),
                                                                    std::move(properties[0]));
    }
    return std::make_unique<query::logical::LogicalCreateIndex>(std::move(name), std::move(labels[0]),
                                                                std::move(properties));
}

OperatorPtr AdminClauseHandler::handleCreateVectorIndex(CypherParser::CreateVectorIndexContext* create,
                                                        const PlannerPtr& /*planner*/) {
    std::string metric = "L2";
    // 0 means that no dimension was given. dimensionOf also lets a literal 0 through, so both
    // cases end in the same error below.
    int32_t dimension = 0;
    if (create->K_OPTIONS() && create->mapLiteral()) {
        auto keys = create->mapLiteral()->propertyKeyName();
        auto values = create->mapLiteral()->expression();
        // Keys and values are separate lists matched by position. Key names are compared exactly,
        // including case; "dim" is short for "dimension", a later entry replaces an earlier one,
        // and other keys have no effect.
        for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
            const std::string key = keys[i]->getText();
            if (key == "dimension" || key == "dim") {
                dimension = dimensionOf(values[i]);
            } else if (key == "metric") {
                metric = metricOf(values[i]);
            }
        }
    }
    // Since the dimension has no default, a statement without OPTIONS fails here as well; the
    // metric falls back to "L2".
    if (dimension == 0) throw std::runtime_error("Vector Index requires 'dimension'");
    return std::make_unique<query::logical::LogicalCreateVectorIndex>(
        optionalName(create->symbolicName()), AstExtractor::extractLabelFromNodeLabel(create->nodeLabel()),
        AstExtractor::nameOf(create->propertyKeyName()), dimension, std::move(metric));
}

OperatorPtr AdminClauseHandler::handleCreateNodeConstraint(CypherParser::CreateNodeConstraintContext* create,
                                                           const PlannerPtr& /*planner*/) {
    auto* pattern = create->constraintNodePattern();
    // The pattern's variable is handed to readBody so that every key in the body can be checked
    // against it.
    auto body = readBody(create->constraintBody(), AstExtractor::extractVariable(pattern->variable()));
    if (!body) throw std::runtime_error("Unknown constraint body type");
    return std::make_unique<query::logical::LogicalCreateConstraint>(
        AstExtractor::nameOf(create->symbolicName()), "node", std::move(body->kind),
        AstExtractor::nameOf(pattern->labelName()), std::move(body->properties), std::move(body->typeName));
}

OperatorPtr AdminClauseHandler::handleCreateEdgeConstraint(CypherParser::CreateEdgeConstraintContext* create,
                                                           const PlannerPtr& /*planner*/) {
    auto* pattern = create->constraintEdgePattern();
    // A node key names nodes; there is no such key for relationships.
    const bool nodeKey = dynamic_cast<CypherParser::NodeKeyConstraintBodyContext*>(create->constraintBody()) != nullptr;
    // readBody itself accepts a node key, so it must not be called for one. An empty result
    // instead leads to the same error as an unknown kind.
    auto body = nodeKey ? std::nullopt
                        : readBody(create->constraintBody(), AstExtractor::extractVariable(pattern->variable()));
    if (!body) throw std::runtime_error("Unknown constraint body type for edge constraint");
    // Apart from the "edge" tag, the operator is filled just as in handleCreateNodeConstraint, so
    // a change to its arguments has to be made in both places.
    return std::make_unique<query::logical::LogicalCreateConstraint>(
        AstExtractor::nameOf(create->symbolicName()), "edge", std::move(body->kind),
        AstExtractor::nameOf(pattern->labelName()), std::move(body->properties), std::move(body->typeName));
}

}  // namespace graph::parser::cypher::clauses
