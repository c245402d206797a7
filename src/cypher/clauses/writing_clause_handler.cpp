/*
 * Extends a logical plan with one updating clause at a time, the plan passed in becoming part of
 * the plan returned. CREATE and MERGE leave the work to PatternBuilder and hand it the input as it
 * came, null included. SET, DELETE and REMOVE flatten their parse tree into a vector of items,
 * then put a single operator holding that vector over the input. Because ownership travels through
 * the unique_ptr, a caller must carry on with the returned plan and not with the one it gave away.
 */
#include "cypher/clauses/writing_clause_handler.hpp"

#include "cypher/helpers/ast_extractor.hpp"
#include "cypher/helpers/expression_builder.hpp"
#include "cypher/helpers/pattern_builder.hpp"
#include "cypher/helpers/pattern_builder_support.hpp"
#include "query/execution/operators/set_item.hpp"
#include "query/logical/pipeline_validator.hpp"
#include "query/logical/update_operators.hpp"

namespace graph::parser::cypher::clauses {

using helpers::AstExtractor;
using helpers::ExpressionBuilder;
using helpers::PatternBuilder;
using helpers::pattern_support::unsupported;
using query::PipelineValidator;
using OperatorPtr = WritingClauseHandler::OperatorPtr;

namespace {

// Shared by the clauses that cannot start a query; the clause name is there for the error text.
// The argument is moved from, so callers assign the result back to their own input.
OperatorPtr requireInput(OperatorPtr input, const std::string& clause) {
    return PipelineValidator::ensureValidLogicalPipeline(std::move(input), clause,
                                                         PipelineValidator::ValidationMode::RequireInput);
}

}  // namespace

OperatorPtr WritingClauseHandler::handleCreate(CypherParser::CreateStatementContext* create, OperatorPtr input,
                                               const PlannerPtr& planner) {
    return PatternBuilder::buildCreatePattern(create->pattern(), std::move(input), planner);
}

OperatorPtr WritingClauseHandler::handleSet(CypherParser::SetStatementContext* set, OperatorPtr input,
                                            const PlannerPtr& /*planner*/) {
    // Reading the items before checking the input means a malformed item is reported ahead of a
    // missing MATCH or CREATE.
    auto setItems = PatternBuilder::extractSetItems(set);
    input = requireInput(std::move(input), "SET");
    std::vector<query::logical::LogicalSetItem> items;
    items.reserve(setItems.size());
    for (auto& item : setItems) {
        // Only 1 and 2 pass through as they are; any other kind becomes 0, so the operator
        // receives one of three values.
        const int kind = item.kind == 1 || item.kind == 2 ? item.kind : 0;
        items.push_back(query::logical::LogicalSetItem{kind, std::move(item.variable), std::move(item.key),
                                                       std::move(item.value)});
    }
    return std::make_unique<query::logical::LogicalSet>(std::move(items), std::move(input));
}

OperatorPtr WritingClauseHandler::handleDelete(CypherParser::DeleteStatementContext* deletion, OperatorPtr input,
                                               const PlannerPtr& /*planner*/) {
    // Applies to the whole clause, so DETACH DELETE a, b detaches for both targets.
    const bool detach = deletion->K_DETACH() != nullptr;
    std::vector<std::string> targets;
    for (auto* target : deletion->expression()) {
        // The delete operator looks its targets up by name.
        auto* atom = ExpressionBuilder::getAtomFromExpression(target);
        // The atom can be null for a compound expression, so it is tested before its variable is
        // read. One refused target throws and abandons the clause, including targets already
        // collected.
        if (!atom || !atom->variable()) {
            unsupported("DELETE", "a target that is not a variable (" + target->getText() + ")");
        }
        targets.push_back(AstExtractor::extractVariable(atom->variable()));
    }
    input = requireInput(std::move(input), "DELETE");
    return std::make_unique<query::logical::LogicalDelete>(std::move(targets), detach, std::move(input));
}

OperatorPtr WritingClauseHandler::handleRemove(CypherParser::RemoveStatementContext* remove, OperatorPtr input,
                                               const PlannerPtr& /*planner*/) {
    std::vector<query::logical::LogicalRemoveItem> items;
    for (auto* item : remove->removeItem()) {
        // Two written forms become one flat list: kind 0 carries a property key, kind 1 a label.
        // REMOVE n.age, n:A:B gives (0, n, age), (1, n, A), (1, n, B), in the order written.
        if (auto* property = item->propertyExpression()) {
            auto [variable, key] =
                helpers::pattern_support::variableAndKey(property, "REMOVE", "removing a property");
            items.push_back(query::logical::LogicalRemoveItem{0, std::move(variable), std::move(key)});
        } else if (item->variable() && item->nodeLabels()) {
            // Copied into each item, not moved, because several labels can share the one variable.
            const std::string variable = AstExtractor::extractVariable(item->variable());
            for (auto& label : AstExtractor::extractLabels(item->nodeLabels())) {
                items.push_back(query::logical::LogicalRemoveItem{1, variable, std::move(label)});
            }
        }
    }
    input = requireInput(std::move(input), "REMOVE");
    return std::make_unique<query::logical::LogicalRemove>(std::move(items), std::move(input));
}

OperatorPtr WritingClauseHandler::handleMerge(CypherParser::MergeStatementContext* merge, OperatorPtr input,
                                              const PlannerPtr& planner) {
    std::vector<PatternBuilder::SetItem> onCreate;
    std::vector<PatternBuilder::SetItem> onMatch;
    bool afterOn = false;
    bool matching = false;
    // The ON CREATE and ON MATCH parts are siblings in the tree, so the children are walked in
    // source order with two flags. In MERGE (n) ON MATCH SET n.a = 1 ON CREATE SET n.b = 2, the
    // first ON arms afterOn, MATCH sets matching, and n.a goes to onMatch; the second ON and
    // CREATE clear matching, and n.b goes to onCreate.
    for (auto* child : merge->children) {
        if (auto* terminal = dynamic_cast<antlr4::tree::TerminalNode*>(child)) {
            const size_t type = terminal->getSymbol()->getType();
            if (type == CypherParser::K_ON) {
                afterOn = true;
            } else if (afterOn) {
                // Only the terminal directly after ON chooses the side. The MERGE keyword itself
                // comes before any ON and changes nothing.
                afterOn = false;
                if (type == CypherParser::K_MATCH) matching = true;
                if (type == CypherParser::K_CREATE) matching = false;
            }
        } else if (auto* set = dynamic_cast<CypherParser::SetStatementContext*>(child)) {
            auto items = PatternBuilder::extractSetItems(set);
            // Items are appended, so a repeated ON CREATE part adds to the earlier one and keeps
            // its order.
            auto& target = matching ? onMatch : onCreate;
            target.insert(target.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        }
    }
    // Either list may be empty, as both are for a MERGE without ON parts.
    return PatternBuilder::buildMergePattern(merge->patternPart(), std::move(input), onCreate, onMatch, planner);
}

}  // namespace graph::parser::cypher::clauses
