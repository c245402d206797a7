/*
 * Feeds PipelineValidator::ensureValidPipeline a table of present and absent input operators,
 * modes and clause names. A row with an error text must throw a std::runtime_error with exactly
 * that text; the other rows must return an operator. Given input must come back as the same
 * object, while missing input is replaced by a source that is opened and read to its end.
 */
#include "query/logical/pipeline_validator.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "query/execution/operators/limit_operator.hpp"
#include "query/execution/physical_operator.hpp"
#include "query/query_planner.hpp"

namespace graph::query {
namespace {

using Mode = PipelineValidator::ValidationMode;

TEST(PhysicalPipelineValidation, PresentInputPassesAndEmptyInputStartsFromOneRowOrFails) {
    struct Case {
        std::string name;
        bool withInput;
        std::string clause;
        Mode mode;
        std::string error;  // empty: no error
    };
    // The value 7 is no mode the validator accepts, yet only the row without input expects an
    // error: a present input passes whatever the mode.
    const std::vector<Case> cases = {
        {"present, allow empty", true, "RETURN", Mode::AllowEmpty, ""},
        {"present, require input", true, "WITH", Mode::RequireInput, ""},
        {"present, invalid mode", true, "RETURN", static_cast<Mode>(7), ""},
        {"empty, allow empty", false, "UNWIND", Mode::AllowEmpty, ""},
        {"empty, require input", false, "WITH", Mode::RequireInput, "WITH clause must follow a MATCH or CREATE clause."},
        {"empty, require input, no clause name", false, "", Mode::RequireInput,
         " clause must follow a MATCH or CREATE clause."},
        {"empty, invalid mode", false, "RETURN", static_cast<Mode>(7), "Invalid validation mode for clause: RETURN"},
    };
    // The planner is not consulted, so none is needed.
    const std::shared_ptr<QueryPlanner> noPlanner;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<execution::PhysicalOperator> input;
        if (c.withInput) input = std::make_unique<execution::operators::LimitOperator>(QueryPlanner::singleRowOp(), 1);
        // The address is taken before the move empties input, so the returned operator can be
        // compared with the one handed in.
        const execution::PhysicalOperator* given = input.get();
        if (!c.error.empty()) {
            try {
                PipelineValidator::ensureValidPipeline(std::move(input), noPlanner, c.clause, c.mode);
                // Reached only when nothing was thrown; without it such a row would pass.
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
            continue;
        }
        auto out = PipelineValidator::ensureValidPipeline(std::move(input), noPlanner, c.clause, c.mode);
        ASSERT_NE(out, nullptr);
        if (c.withInput) {
            EXPECT_EQ(out.get(), given);
            continue;
        }
        EXPECT_EQ(out->toString(), "SingleRow");
        out->open();
        const execution::RecordBatch first = out->next();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->size(), 1u);
        // The second call must find no batch, which tells one row from a source that repeats it.
        const execution::RecordBatch second = out->next();
        EXPECT_FALSE(second.has_value());
        out->close();
    }
}

}  // namespace
}  // namespace graph::query
