/*
 * Gives a clause that has nothing before it either a single row to start from or an error. The
 * logical and the physical entry point both forward to one template, ensureInput, and differ only
 * in the operator type and in the callable that makes the single-row operator. The choice between
 * substituting and throwing is thus written once for both plan levels.
 */
#include "query/logical/pipeline_validator.hpp"

#include <stdexcept>

#include "query/execution/physical_operator.hpp"
#include "query/logical/control_operators.hpp"
#include "query/query_planner.hpp"

namespace graph::query {

namespace {

// Both forms: a present input passes untouched, an empty one is made by
// singleRow or refused.
template <typename Operator, typename MakeSingleRow>
std::unique_ptr<Operator> ensureInput(std::unique_ptr<Operator> input, const std::string& clause,
                                      PipelineValidator::ValidationMode mode, MakeSingleRow singleRow) {
    // Tested before the mode, so the mode has no influence once an input exists.
    if (input) return input;
    switch (mode) {
        case PipelineValidator::ValidationMode::AllowEmpty:
            return singleRow();
        case PipelineValidator::ValidationMode::RequireInput:
            throw std::runtime_error(PipelineValidator::errorMessage(clause, "MATCH or CREATE"));
    }
    // Reached only with a mode outside the enum, such as 2 cast to ValidationMode, since both
    // named cases leave the function above.
    throw std::runtime_error("Invalid validation mode for clause: " + clause);
}

}  // namespace

// For clause "WITH" and expected "MATCH or CREATE" this gives "WITH clause must follow a MATCH or
// CREATE clause."
std::string PipelineValidator::errorMessage(const std::string& clause, const std::string& expected) {
    return clause + " clause must follow a " + expected + " clause.";
}

std::unique_ptr<logical::LogicalOperator> PipelineValidator::ensureValidLogicalPipeline(
    std::unique_ptr<logical::LogicalOperator> input, const std::string& clause, ValidationMode mode) {
    return ensureInput(std::move(input), clause, mode,
                       [] { return std::make_unique<logical::LogicalSingleRow>(); });
}

std::unique_ptr<execution::PhysicalOperator> PipelineValidator::ensureValidPipeline(
    std::unique_ptr<execution::PhysicalOperator> input, const std::shared_ptr<QueryPlanner>& /*planner*/,
    const std::string& clause, ValidationMode mode) {
    return ensureInput(std::move(input), clause, mode, [] { return QueryPlanner::singleRowOp(); });
}

}  // namespace graph::query
