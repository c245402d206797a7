// MATCH, OPTIONAL MATCH and UNWIND.
#include "cypher/clauses/reading_clause_handler.hpp"

#include "cypher/helpers/ast_extractor.hpp"
#include "cypher/helpers/expression_builder.hpp"
#include "cypher/helpers/pattern_builder.hpp"
#include "cypher/helpers/pattern_builder_support.hpp"
#include "query/expressions/expression.hpp"
#include "query/logical/pipeline_validator.hpp"
#include "query/logical/update_operators.hpp"

namespace graph::parser::cypher::clauses {

using helpers::AstExtractor;
using helpers::ExpressionBuilder;
using helpers::PatternBuilder;
using OperatorPtr = ReadingClauseHandler::OperatorPtr;

OperatorPtr ReadingClauseHandler::handleMatch(CypherParser::MatchStatementContext* match, OperatorPtr input,
                                              const PlannerPtr& planner) {
    // The pattern and its WHERE go to the builder together instead of a filter being stacked on
    // the result here; match->where() is null when none was written.
    return PatternBuilder::buildMatchPattern(match->pattern(), std::move(input), planner, match->where(), false);
}

OperatorPtr ReadingClauseHandler::handleOptionalMatch(CypherParser::MatchStatementContext* match, OperatorPtr input,
                                                      const PlannerPtr& planner) {
    // The last argument is the only difference from handleMatch. In Cypher the WHERE of an
    // OPTIONAL MATCH is part of the matching: a row whose candidates fail it is kept with nulls,
    // so the condition must not become a filter over the finished rows.
    return PatternBuilder::buildMatchPattern(match->pattern(), std::move(input), planner, match->where(), true);
}

OperatorPtr ReadingClauseHandler::handleUnwind(CypherParser::UnwindStatementContext* unwind, OperatorPtr input,
                                               const PlannerPtr& /*planner*/) {
    std::string alias = AstExtractor::extractVariable(unwind->variable());
    // The rows would keep the old binding beside the new value.
    if (helpers::pattern_support::isBound(helpers::pattern_support::boundBy(input.get()), alias)) {
        helpers::pattern_support::unsupported("UNWIND", "the bound variable " + alias + " as its alias");
    }
    // Values only when every element is a constant; [1, y] needs y per row.
    std::vector<PropertyValue> values = ExpressionBuilder::extractListFromExpression(unwind->expression());
    std::shared_ptr<query::expressions::Expression> list;
    // An empty vector means "no constant values found", which covers the literal [] too, so UNWIND
    // [] also takes the expression path. [1, 2] leaves list null and is passed on as values.
    if (values.empty()) list = ExpressionBuilder::buildExpression(unwind->expression());
    // Has to follow the bound-name check above, which still reads input; the move leaves it empty
    // until the result is assigned back.
    input = query::PipelineValidator::ensureValidLogicalPipeline(std::move(input), "UNWIND",
                                                                query::PipelineValidator::ValidationMode::AllowEmpty);
    if (!values.empty()) {
        return std::make_unique<query::logical::LogicalUnwind>(std::move(input), std::move(alias), std::move(values));
    }
    return std::make_unique<query::logical::LogicalUnwind>(std::move(input), std::move(alias), std::move(list));
}

}  // namespace graph::parser::cypher::clauses
