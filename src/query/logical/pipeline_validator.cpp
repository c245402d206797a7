#include "query/logical/pipeline_validator.hpp"

#include <stdexcept>

#include "query/logical/control_operators.hpp"

namespace graph::query {

std::string PipelineValidator::errorMessage(const std::string& clause, const std::string& expected) {
    return clause + " clause must follow a " + expected + " clause.";
}

std::unique_ptr<logical::LogicalOperator> PipelineValidator::ensureValidLogicalPipeline(
    std::unique_ptr<logical::LogicalOperator> input, const std::string& clause, ValidationMode mode) {
    if (input) return input;
    switch (mode) {
        case ValidationMode::AllowEmpty:
            return std::make_unique<logical::LogicalSingleRow>();
        case ValidationMode::RequireInput:
            throw std::runtime_error(errorMessage(clause, "MATCH or CREATE"));
    }
    throw std::runtime_error("Invalid validation mode for clause: " + clause);
}

}  // namespace graph::query
