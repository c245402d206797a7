#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace graph::query::logical {
class LogicalOperator;
}
namespace graph::query::execution {
class PhysicalOperator;
}

namespace graph::query {

class QueryPlanner;

// Decides in one place what a clause that reads rows does when it stands
// first in a query: start from one empty row, or be rejected. The logical
// and the physical form follow the same rules.
class PipelineValidator {
public:
    enum class ValidationMode : int32_t { AllowEmpty = 0, RequireInput = 1 };

    PipelineValidator() = delete;

    // "<clause> clause must follow a <expected> clause."
    static std::string errorMessage(const std::string& clause, const std::string& expected);

    // A present input is returned unchanged whatever the mode. An empty one
    // becomes a LogicalSingleRow (AllowEmpty) or raises std::runtime_error.
    static std::unique_ptr<logical::LogicalOperator> ensureValidLogicalPipeline(
        std::unique_ptr<logical::LogicalOperator> input, const std::string& clause, ValidationMode mode);

    // The same for an operator pipeline: an empty one becomes a single-row
    // operator. The planner is not consulted.
    static std::unique_ptr<execution::PhysicalOperator> ensureValidPipeline(
        std::unique_ptr<execution::PhysicalOperator> input, const std::shared_ptr<QueryPlanner>& planner,
        const std::string& clause, ValidationMode mode);
};

}  // namespace graph::query
